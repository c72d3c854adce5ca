#include "render/gl_context.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <SDL.h>
#include <dlfcn.h>
#include <link.h>

namespace korvath::test {

namespace {

struct GlProgramContext {
    SDL_Window* window = nullptr;
    SDL_GLContext context = nullptr;
};

void close_program_context();

// Mesa's DRI driver is unloaded when the display closes, before the leak check at exit names
// the modules of its allocations; kept loaded, its own leaks can be suppressed by its name
// (tests/render/lsan.supp).
int keep_driver_loaded(dl_phdr_info* info, std::size_t, void*) {
    if (info->dlpi_name != nullptr && std::strstr(info->dlpi_name, "_dri.so") != nullptr) {
        dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    }
    return 0;
}

// Made once and kept for the whole run; closed at exit, where SDL_Quit also ends SDL's D-Bus
// connection (whose buffers would otherwise show as leaks).
GlProgramContext& program_context() {
    static GlProgramContext* made = [] {
        auto* c = new GlProgramContext;
        if (SDL_Init(SDL_INIT_VIDEO) != 0) {
            std::fprintf(stderr, "SDL_Init: %s (GL programs need a display: run them under xvfb-run)\n",
                         SDL_GetError());
            std::abort();
        }
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
        SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 24);
        SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);
        c->window = SDL_CreateWindow("korvath GL", 0, 0, 64, 64, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
        if (c->window != nullptr) c->context = SDL_GL_CreateContext(c->window);
        if (c->context == nullptr) {
            std::fprintf(stderr, "no OpenGL 3.3 core context: %s\n", SDL_GetError());
            std::abort();
        }
        dl_iterate_phdr(keep_driver_loaded, nullptr);
        std::atexit(close_program_context);
        return c;
    }();
    return *made;
}

void close_program_context() {
    GlProgramContext& c = program_context();
    SDL_GL_DeleteContext(c.context);
    SDL_DestroyWindow(c.window);
    SDL_Quit();
    delete &c;
}

}  // namespace

SDL_Window* gl_window() {
    GlProgramContext& c = program_context();
    SDL_GL_MakeCurrent(c.window, c.context);
    return c.window;
}

}  // namespace korvath::test
