#pragma once
// The view frame the brush benchmarks step their strokes with.

#include "app.hpp"
#include "viewport.hpp"

namespace korvath::bench {

inline constexpr ScreenRect kBrushViewRect{Vec2{0.0f, 0.0f}, Vec2{1350.0f, 790.0f}};

// A primary-button drag over the view's middle: its first step with `start`.
inline ViewFrame brush_frame(const App& app, bool start) {
    ViewResponse r;
    r.hovered = true;
    r.dragged[0] = true;
    r.drag_started[0] = start;
    r.down[0] = true;
    r.pointer = (kBrushViewRect.min + kBrushViewRect.max) * 0.5f;
    r.dt = 1.0f / 60.0f;
    return make_view_frame(app, kBrushViewRect, r);
}

}  // namespace korvath::bench
