#pragma once
// One hidden SDL window with an OpenGL 3.3 core context (24-bit depth, no stencil) for a
// whole test or benchmark program: under the test command's Xvfb, Mesa's software GL.

struct SDL_Window;

namespace korvath::test {

// Makes the program's context current, creating it on first use, and returns its window.
// Without a display or a 3.3 core context the program stops with a message.
SDL_Window* gl_window();

}  // namespace korvath::test
