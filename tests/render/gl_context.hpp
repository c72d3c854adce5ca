#pragma once
// One hidden SDL window with an OpenGL 3.3 core context (24-bit depth, no stencil) for a
// whole test or benchmark program: under the test command's Xvfb, Mesa's software GL.

#include <memory>

struct SDL_Window;

namespace korvath {
struct Renderer;
}

namespace korvath::test {

// Makes the program's context current, creating it on first use, and returns its window.
// Without a display or a 3.3 core context the program stops with a message.
SDL_Window* gl_window();

// A fresh renderer on the program's context, on the depth path the context offers. Where none
// can be built the program stops with the message: a benchmark has no assertion to fail.
std::shared_ptr<Renderer> new_renderer_or_stop();

}  // namespace korvath::test
