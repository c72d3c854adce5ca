#pragma once
// Props in the 3D view: placing the chosen model on the ground, the transform gizmo of the
// selected prop, and the prop marks. The view does its own ground pick on a Place-props
// click and projects the marks (Select picks from them); these draw and edit.

#include <span>

#include <imgui.h>

#include "app.hpp"
#include "camera.hpp"
#include "gizmo.hpp"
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

// The prop marks (one per prop, kOffScreen behind the eye): circles of radius 5, orange for
// the selected prop, purple for the others.
void draw_prop_marks(ImDrawList& draw, const App& app, std::span<const Vec2> marks);

// ---- The gizmo's parts, for the view and its tests ----

// The gizmo's configuration for the camera over `rect`: the camera's view and projection in
// 64-bit floats (60 degree field of view, the camera's near plane, far plane 20000 m), every
// mode, the look of the editor.
GizmoConfig prop_gizmo_config(const OrbitCamera& camera, const ScreenRect& rect);

// The prop's scale, rotation as stored and position.
GizmoTransform prop_gizmo_transform(const Prop& prop);

// The gizmo's transform written into a prop: each scale component at least 0.01 (NaN gives
// 0.01), the rotation at unit length (a rotation of zero or non-finite length keeps the
// prop's own), the position (a non-finite one keeps the prop's own).
void apply_gizmo_transform(Prop& prop, const GizmoTransform& t);

// A change of the selected prop by the gizmo: the first change of a press pushes one undo
// snapshot, sets gizmo_dragging and clears the export error; then the transform, then the
// preview. Nothing without a selected prop.
void apply_prop_gizmo_change(App& app, const GizmoTransform& changed);

// The gizmo's input from the view's response and the primary button (pressed this frame,
// held): the pointer on the view, or wherever it is while a handle is held.
GizmoInput prop_gizmo_input(const App& app, const ViewResponse& response, bool pressed, bool down);

}  // namespace korvath
