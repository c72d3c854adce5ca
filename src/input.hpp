#pragma once
// Mouse input shared by the 3D view and the panels.

#include <imgui.h>

namespace korvath {

// Points of scrolling per mouse-wheel notch: ImGui 1.86 reports notches, the view and the
// panels work in points.
inline constexpr float kWheelPointsPerNotch = 50.0f;

// The vertical scroll of the frame in points (positive: away from the user).
inline float wheel_points(const ImGuiIO& io) { return io.MouseWheel * kWheelPointsPerNotch; }

}  // namespace korvath
