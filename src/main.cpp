// The editor's entry: the process settings before any thread, the window over the editor
// with the command line, and an end that leaves late jobs no destroyed static to meet.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "editor_app.hpp"
#include "geo/http.hpp"
#include "host_sdl.hpp"
#include "process.hpp"
#include "sanitizers.hpp"

#if defined(KORVATH_ADDRESS_SANITIZER)
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
    korvath::tune_allocator_for_rebuilds();
    korvath::http_init();
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));

    korvath::WindowOptions options;
    options.title = "korvath";
    options.inner_size = korvath::Vec2{1600.0f, 1000.0f};
    const korvath::Status run = korvath::run_window(
        options, [&args](korvath::Host& host) { return korvath::create_app_box(host, args); });
    if (!run) {
        std::fprintf(stderr, "Error: %s\n", run.error().c_str());
        std::fflush(stderr);
        return 1;
    }
    // The App and the window are gone; detached jobs may still run. Ending without static
    // destructors keeps them from caches torn down under them.
#if defined(KORVATH_ADDRESS_SANITIZER)
    // quick_exit skips the leak check that a normal exit runs: run it here.
    __lsan_do_leak_check();
#endif
    std::fflush(stdout);
    std::fflush(stderr);
    std::quick_exit(0);
}
