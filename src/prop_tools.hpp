#pragma once
// Props in the 3D view: placing the chosen model on the ground, the transform gizmo of the
// selected prop, and the prop marks. The view does its own ground pick on a Place-props
// click and projects the marks (Select picks from them); these draw and edit.

#include <span>

#include <imgui.h>

#include "app.hpp"
#include "vec.hpp"
#include "viewport.hpp"

namespace korvath {

// Appends a prop of app.prop_model at `ground` (one undo step) and selects it.
void place_selected_prop(App& app, Vec3 ground);

// Whether the gizmo of the selected prop has the pointer on one of its handles or one in
// use this frame; false without a selected prop.
bool gizmo_owns_pointer(const App& app, const ViewFrame& frame);

// Shows the gizmo of the selected prop and applies its changes (one undo step per press).
void show_prop_gizmo(App& app, const ViewFrame& frame);

// The prop marks (one per prop, kOffScreen behind the eye), selected one apart.
void draw_prop_marks(ImDrawList& draw, const App& app, std::span<const Vec2> marks);

}  // namespace korvath
