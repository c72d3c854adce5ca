#pragma once
// The 3D view's renderer (OpenGL 3.3 core through libepoxy), kept in the host's paint
// resources.

namespace korvath {

class Host;

// Builds the renderer and stores it in the host's paint resources, replacing an earlier
// one; does nothing when the host has no GPU.
void create_renderer(Host& host);

}  // namespace korvath
