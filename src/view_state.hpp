#pragma once
// What the 3D view keeps in the App between frames: which mouse buttons it was dragging
// (ImGui 1.86 reports a drag, not its start or end), and the scratch lists of its
// overlays, which keep their capacity so that a steady frame allocates nothing.

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include <imgui.h>

#include "picking.hpp"
#include "road.hpp"
#include "terrain.hpp"
#include "vec.hpp"

namespace korvath {

struct ViewState {
    std::array<bool, 3> dragging{};  // primary, secondary, middle: dragged last frame

    // Per-frame scratch, rebuilt every frame.
    std::vector<Vec2> point_marks;  // the selected road's control points, kOffScreen behind
    std::vector<Vec2> prop_marks;   // every prop, kOffScreen behind
    std::vector<std::vector<ScreenPolyline>> offered;  // the offered roads' screen pieces
    std::optional<std::size_t> hovered_road;           // Pick roads: the offered road under the pointer
    RoadSampler sampler;
    std::vector<RoadSample> samples;
    std::vector<ProjectedSample> projected;  // per sample
    std::vector<Vec2> screen;                // projected points in front of the eye
    std::vector<ImVec2> line;                // one polyline being drawn
};

}  // namespace korvath
