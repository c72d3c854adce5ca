#pragma once
// Polylines of any length for ImGui draw lists.

#include <algorithm>
#include <cstddef>
#include <span>

#include <imgui.h>

namespace korvath {

// The most points one AddPolyline call is given. ImGui keeps three to five scratch vectors
// per point on the stack (alloca) and numbers a call's vertices with 16-bit indices, so one
// call for a road of some hundred thousand samples, which a project file can hold,
// overflows the stack.
inline constexpr std::size_t kMaxPolylinePiece = 4096;

// draw.AddPolyline through `points` (fewer than 2 draw nothing) in pieces of at most
// kMaxPolylinePiece points, each beginning at the point where the one before ends, so the
// line runs on unbroken. For open polylines: `flags` go to every piece.
inline void add_polyline_in_pieces(ImDrawList& draw, std::span<const ImVec2> points, ImU32 col, ImDrawFlags flags,
                                   float thickness) {
    for (std::size_t first = 0; first + 1 < points.size(); first += kMaxPolylinePiece - 1) {
        const std::size_t count = std::min(kMaxPolylinePiece, points.size() - first);
        draw.AddPolyline(points.data() + first, static_cast<int>(count), col, flags, thickness);
    }
}

}  // namespace korvath
