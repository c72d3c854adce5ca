#pragma once
// The 3D picture of a view inside the GUI's frame: the callback that draws the scene into
// a rectangle of the window, queued by the viewport and the drive view.

#include <imgui.h>

#include "host.hpp"
#include "scene.hpp"
#include "terrain.hpp"
#include "vec.hpp"

namespace korvath {

// A test drive's posed car and tyre marks.
struct DriveOverlay;

// Queues the scene's drawing into `rect` of the draw list: the sky, then the scene as a
// paint callback drawn with `view_proj` from `eye`, with the drive overlay when given
// (null: none) and the ground grid when `grid`.
void add_view_callback(Host& host, ImDrawList& draw, const ScreenRect& rect, const Mat4& view_proj, Vec3 eye,
                       SharedScene scene, const DriveOverlay* overlay, bool grid);

}  // namespace korvath
