/*
 * Creates a hidden window with an OpenGL context on first request and shares it with the whole
 * program. gl_window() and new_renderer_or_stop() both reach it through program_context(), whose
 * static initialiser does the setup once. If SDL, the context or the renderer can't be created, a
 * message is printed and the program aborts, so callers get no null to handle.
 */
#include "render/gl_context.hpp"
#include "render/keep_driver_loaded.hpp"
#include "render/renderer.hpp"

#include <cstdio>
#include <cstdlib>

#include <SDL.h>

namespace korvath::test {

namespace {

struct GlProgramContext {
    SDL_Window* window = nullptr;
    SDL_GLContext context = nullptr;
};

void close_program_context();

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
        // SDL reads these attributes when the window and context are created, so they have to be
        // set before both.
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
        SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 24);
        SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);
        c->window = SDL_CreateWindow("korvath GL", 0, 0, 64, 64, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
        // A failed window leaves the context null too, so the single test below catches either
        // failure.
        if (c->window != nullptr) c->context = SDL_GL_CreateContext(c->window);
        if (c->context == nullptr) {
            std::fprintf(stderr, "no OpenGL 3.3 core context: %s\n", SDL_GetError());
            std::abort();
        }
        // Pins libraries that are already loaded, hence after the context has brought the driver
        // in.
        keep_gl_driver_loaded();
        std::atexit(close_program_context);
        return c;
    }();
    return *made;
}

// Runs at exit. The context goes before its window, and both before SDL itself.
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

std::shared_ptr<Renderer> new_renderer_or_stop() {
    gl_window();
    auto made = build_renderer(detect_depth_path());
    if (!made) {
        std::fprintf(stderr, "%s\n", made.error().c_str());
        std::abort();
    }
    return std::move(*made);
}

}  // namespace korvath::test
