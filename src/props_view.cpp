/*
 * Connects the viewport gizmo to the selected prop and draws the prop marks. show_prop_gizmo
 * builds the camera setup, pointer input and current transform, hands them to manipulate, and
 * passes a changed transform to apply_prop_gizmo_change. app.gizmo_dragging decides there whether
 * the change opens a new edit or continues the current one; these functions set the flag but do
 * not clear it, so it has to be cleared between drags for each to get its own edit.
 * gizmo_owns_pointer tests hits with the same setup and transform, so what is clickable matches
 * what is drawn.
 */
#include <cmath>
#include <optional>
#include <string>

#include <imgui.h>

#include "actions.hpp"
#include "camera.hpp"
#include "gizmo.hpp"
#include "picking.hpp"
#include "preview.hpp"
#include "prop_tools.hpp"
#include "props.hpp"

namespace korvath {

namespace {

// Floor for each scale axis: it keeps a prop from being flattened to zero or mirrored by a
// negative scale.
constexpr float kMinScale = 0.01f;
constexpr float kMarkRadius = 5.0f;
constexpr float kMarkStroke = 2.0f;

std::optional<std::size_t> selected_prop(const App& app) {
    if (app.selected_prop && *app.selected_prop < app.doc.props.size()) {
        return static_cast<std::size_t>(*app.selected_prop);
    }
    return std::nullopt;
}

}  // namespace

GizmoConfig prop_gizmo_config(const OrbitCamera& camera, const ScreenRect& rect) {
    GizmoConfig config;
    config.view = glm::dmat4(camera_view_matrix(camera));
    // The height is held to at least 1, so a collapsed view of 800 by 0 gives an aspect of 800
    // instead of a division by zero.
    const double aspect = (rect.max.x - rect.min.x) / std::max(rect.max.y - rect.min.y, 1.0f);
    // The view-projection's perspective in 64-bit floats, with the same near plane.
    const double n = camera_near_plane(camera.distance);
    const double f = kCameraFarPlane;
    glm::dmat4 p{0.0};
    p[0][0] = 1.7320508 / aspect;
    // This entry is 1 / tan(half the vertical field); 1.7320508 is 1 / tan(30°), so the view spans
    // 60 degrees from top to bottom.
    p[1][1] = 1.7320508;
    // With w = -z, these terms map depth to 0..1: z = -n gives 0 / n = 0 and z = -f gives f / f =
    // 1.
    p[2][2] = f / (n - f);
    p[2][3] = -1.0;
    p[3][2] = n * f / (n - f);
    config.projection = p;
    config.viewport_min = glm::dvec2(rect.min);
    config.viewport_max = glm::dvec2(rect.max);
    config.modes = kAllGizmoModes;
    return config;
}

GizmoTransform prop_gizmo_transform(const Prop& prop) {
    return {glm::dvec3(prop.scale), glm::dquat(prop.rot), glm::dvec3(prop.pos)};
}

void apply_gizmo_transform(Prop& prop, const GizmoTransform& t) {
    for (int i = 0; i < 3; ++i) {
        // Written out, not std::max: a NaN component must give 0.01 whatever the order.
        const float c = static_cast<float>(t.scale[i]);
        prop.scale[i] = std::isnan(c) || c < kMinScale ? kMinScale : c;
    }
    const double len = glm::length(t.rotation);
    // A zero or non-finite quaternion has no direction to normalise, so the prop keeps its old
    // rotation. Otherwise the length is divided out before narrowing to float: (2, 0, 0, 0)
    // becomes (1, 0, 0, 0).
    if (len > 0.0 && std::isfinite(len)) {
        const glm::dquat unit = t.rotation / len;
        prop.rot = Quat(static_cast<float>(unit.w), static_cast<float>(unit.x), static_cast<float>(unit.y),
                        static_cast<float>(unit.z));
    }
    const Vec3 pos(t.translation);
    // Tested after narrowing, so the check covers the value that is stored; a bad position is
    // dropped and the prop stays where it was.
    if (is_finite(pos)) prop.pos = pos;
}

void apply_prop_gizmo_change(App& app, const GizmoTransform& changed) {
    const std::optional<std::size_t> index = selected_prop(app);
    if (!index) return;
    // The first change of a drag is its undo step; the later ones are part of it.
    if (!app.gizmo_dragging) {
        app.gizmo_dragging = true;
        commit_click_edit(app, [&](Doc& doc) { apply_gizmo_transform(doc.props[*index], changed); });
        return;
    }
    apply_gizmo_transform(app.doc.props[*index], changed);
    // The direct write above bypasses commit_click_edit, so the preview is rebuilt here to follow
    // the drag.
    rebuild_preview_scene(app);
}

GizmoInput prop_gizmo_input(const App& app, const ViewResponse& response, bool pressed, bool down) {
    GizmoInput input;
    input.pointer = response.pointer;
    // While a handle is held, the latest known pointer stands in when the view reports none, so
    // the drag goes on outside the view.
    if (!input.pointer && app.gizmo.active) input.pointer = response.latest_pointer;
    if (input.pointer) input.pointer = glm::dvec2(*input.pointer);
    input.pressed = pressed;
    input.down = down;
    return input;
}

void place_selected_prop(App& app, Vec3 ground) {
    const std::string model = app.prop_model;
    std::optional<std::string> image;
    // A new prop takes the last image in the list, but only if its model has a face mesh to show
    // it.
    if (!app.doc.images.empty() && prop_model_has_face_mesh(app, model)) image = app.doc.images.back().id;
    commit_click_edit(app, [&](Doc& doc) {
        Prop prop;
        prop.model = model;
        prop.pos = ground;
        prop.image = image;
        prop.solid = catalogue_default_solid(model);
        doc.props.push_back(std::move(prop));
    });
    // Must follow the commit: only then is the new prop the last element.
    app.selected_prop = app.doc.props.size() - 1;
    app.selected_point.reset();
}

bool gizmo_owns_pointer(const App& app, const ViewFrame& frame) {
    const std::optional<std::size_t> index = selected_prop(app);
    if (!index) return false;
    // Comes before the pointer test, so a running drag keeps ownership even when the pointer
    // leaves the handle or the view.
    if (app.gizmo.active || app.gizmo_dragging) return true;
    const std::optional<Vec2> pointer = frame.response.pointer;
    if (!pointer) return false;
    return gizmo_hit_test(prop_gizmo_config(app.camera, frame.rect), prop_gizmo_transform(app.doc.props[*index]),
                          glm::dvec2(*pointer))
        .has_value();
}

void show_prop_gizmo(App& app, const ViewFrame& frame) {
    const std::optional<std::size_t> index = selected_prop(app);
    if (!index) {
        // Dropping the held handle keeps a prop selected later from inheriting this drag.
        app.gizmo.active.reset();
        return;
    }
    const ImGuiIO& io = ImGui::GetIO();
    const GizmoInput input = prop_gizmo_input(app, frame.response, io.MouseClicked[0], io.MouseDown[0]);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    // Keeps the handles inside the view; true intersects with the clip already set, and the pop
    // below must pair with this push.
    draw->PushClipRect(ImVec2(frame.rect.min.x, frame.rect.min.y), ImVec2(frame.rect.max.x, frame.rect.max.y), true);
    const GizmoResult result = manipulate(app.gizmo, prop_gizmo_config(app.camera, frame.rect), input,
                                          prop_gizmo_transform(app.doc.props[*index]), draw);
    draw->PopClipRect();
    if (result.changed) apply_prop_gizmo_change(app, *result.changed);
}

void draw_prop_marks(ImDrawList& draw, const App& app, std::span<const Vec2> marks) {
    const std::optional<std::size_t> selected = selected_prop(app);
    for (std::size_t i = 0; i < marks.size(); ++i) {
        const Vec2 m = marks[i];
        // Skipped rather than removed, because a mark's position in the span is its prop's index,
        // which the selection test below relies on.
        if (!std::isfinite(m.x) || !std::isfinite(m.y)) continue;
        const ImU32 colour = selected == i ? IM_COL32(255, 165, 0, 255) : IM_COL32(200, 90, 220, 255);
        draw.AddCircle(ImVec2(m.x, m.y), kMarkRadius, colour, 0, kMarkStroke);
    }
}

}  // namespace korvath
