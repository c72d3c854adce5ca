#pragma once
// Mesa's libraries are unloaded when the last display or GL library handle closes, before the
// leak check at exit names the modules of their allocations: a leak of theirs would then be
// reported under no module at all, which no suppression can match. Pinned once loaded, their
// own leaks carry their names and are suppressed as such (tests/render/lsan.supp).
#include <cstring>
#include <memory>
#include <utility>

#include <dlfcn.h>
#include <link.h>

#include "host_sdl.hpp"

namespace korvath::test {

inline void keep_gl_driver_loaded() {
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void*) {
            const char* name = info->dlpi_name;
            if (name == nullptr) return 0;
            for (const char* mesa : {"_dri.so", "libGLX_mesa.so", "libglapi.so", "libLLVM", "libgallium"}) {
                if (std::strstr(name, mesa) != nullptr) {
                    dlopen(name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
                    break;
                }
            }
            return 0;
        },
        nullptr);
}

// A window for a test: every one opens through this, so that Mesa stays loaded until the leak
// check.
inline Result<std::unique_ptr<SdlHost>> open_host(const WindowOptions& options, HostTestHooks hooks = {}) {
    Result<std::unique_ptr<SdlHost>> opened = SdlHost::open(options, std::move(hooks));
    if (opened) keep_gl_driver_loaded();
    return opened;
}

}  // namespace korvath::test
