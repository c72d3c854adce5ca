/*
 * Runs one frame of the 3D view, from mouse and keys to camera, tool and overlays. ImGui's state
 * is condensed into a ViewResponse, which a ViewFrame carries together with the rectangle,
 * projection and terrain to the handlers. The order matters: the camera settles first, then the
 * projection is rebuilt, the marks are projected with it, and the tool runs on those same marks.
 * Picking goes through ground_hit_under_pointer, which gives nothing until the loaded terrain
 * matches the document.
 */
#include "viewport.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include <imgui.h>

#include "actions.hpp"
#include "brush_tools.hpp"
#include "input.hpp"
#include "jobs.hpp"
#include "picking.hpp"
#include "polyline.hpp"
#include "prop_tools.hpp"
#include "render/view.hpp"
#include "road_tools.hpp"

namespace korvath {

namespace {

constexpr float kTanHalfFov = 0.5773503f;  // tan 30 deg: half the vertical field of view
constexpr float kOrbitPerPoint = 0.005f;   // rad
// The pitch limits are about 2.9 and 88.8 degrees, so the camera stays short of both the
// horizontal and the vertical.
constexpr float kMinPitch = 0.05f;
constexpr float kMaxPitch = 1.55f;
constexpr float kMinDistance = 5.0f;
constexpr float kMaxDistance = 10000.0f;
constexpr float kClearancePitchStep = 0.02f;
constexpr float kEyeClearance = 2.0f;  // m above the ground under the eye
constexpr float kFocusDistance = 120.0f;
constexpr float kRacingLineLift = 0.1f;

ImU32 colour(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return IM_COL32(r, g, b, 255); }
ImU32 colour(Rgb8 c) { return colour(c.r, c.g, c.b); }
ImVec2 im(Vec2 p) { return {p.x, p.y}; }
bool finite(Vec2 p) { return std::isfinite(p.x) && std::isfinite(p.y); }

// The view's input of this frame, read right after its InvisibleButton (`pressed` what it
// returned). Drag starts and stops come from comparing with last frame's drags.
ViewResponse read_view_response(ViewState& view, bool pressed) {
    const ImGuiIO& io = ImGui::GetIO();
    ViewResponse r;
    // ImGui answers these two for the last submitted item, so no other widget may come between the
    // button and this call.
    r.hovered = ImGui::IsItemHovered();
    const bool active = ImGui::IsItemActive();
    for (int b = 0; b < 3; ++b) {
        const auto k = static_cast<std::size_t>(b);
        // Comparing with last frame gives the edges: dragging frames no, yes, yes, no report a
        // start on the second and a stop on the fourth. The stored flag is overwritten last
        // because both comparisons need the old value.
        const bool now = active && ImGui::IsMouseDragging(b);
        r.dragged[k] = now;
        r.drag_started[k] = now && !view.dragging[k];
        r.drag_stopped[k] = !now && view.dragging[k];
        // This is the global button state, not tied to the view: it is also true when the button
        // was pressed over a panel.
        r.down[k] = io.MouseDown[b];
        view.dragging[k] = now;
    }
    // A primary release without a drag, or Enter or Space on the focused view; never the
    // release of another button (the button reacts to all three).
    r.clicked = pressed && !io.MouseReleased[1] && !io.MouseReleased[2] &&
                !(io.MouseReleased[0] && io.MouseDragMaxDistanceSqr[0] >= io.MouseDragThreshold * io.MouseDragThreshold);
    // An active press keeps `pointer` set after the mouse leaves the rectangle, so a drag can
    // continue outside the view.
    if (ImGui::IsMousePosValid()) {
        const Vec2 mouse{io.MousePos.x, io.MousePos.y};
        r.latest_pointer = mouse;
        if (r.hovered || active) r.pointer = mouse;
    }
    // The release frame is included so that a handler that acts at the end of a drag can still
    // read where it began.
    if (io.MouseDown[0] || io.MouseReleased[0]) r.press = Vec2{io.MouseClickedPos[0].x, io.MouseClickedPos[0].y};
    r.drag_delta = Vec2{io.MouseDelta.x, io.MouseDelta.y};
    if (!finite(r.drag_delta)) r.drag_delta = Vec2{0.0f};  // the first frame after the pointer came back
    r.scroll = wheel_points(io);
    r.dt = io.DeltaTime;
    r.shift = io.KeyShift;
    r.ctrl = io.KeyCtrl;
    return r;
}

// Runs of consecutive drawable points as polylines.
template <class Visible, class At>
void draw_runs(ImDrawList& draw, std::vector<ImVec2>& line, std::size_t count, Visible&& visible, At&& at,
               ImU32 col, float thickness) {
    // The line buffer is shared scratch and is emptied on entry and after each flush. A point that
    // is not visible ends the run instead of being bridged: visible, visible, hidden, visible,
    // visible gives two polylines. `at` is called just for points that passed `visible`.
    line.clear();
    const auto flush = [&] {
        add_polyline_in_pieces(draw, line, col, 0, thickness);
        line.clear();
    };
    for (std::size_t i = 0; i < count; ++i) {
        if (visible(i)) {
            line.push_back(im(at(i)));
        } else {
            flush();
        }
    }
    flush();
}

// Samples are cached by the road's index, so removing a road from the front shifts the others and
// makes those that differ from their slot's old road sample again. The projection is redone every
// frame because the camera may have moved; v.projected holds one road at a time.
void draw_centre_lines(ImDrawList& draw, App& app, const ViewFrame& frame) {
    ViewState& v = app.view;
    const std::size_t count = app.resolved_roads.size();
    v.centre_roads.resize(count);
    v.centre_samples.resize(count);
    for (std::size_t r = 0; r < count; ++r) {
        const Road& road = app.resolved_roads[r];
        // The whole road is compared, so an edit to whatever its equality covers triggers
        // resampling. The copy must be updated together with the samples, or stale points would be
        // taken for current ones.
        if (!(v.centre_roads[r] == road)) {
            v.sampler.sample(road, 1.0f, v.centre_samples[r]);
            v.centre_roads[r] = road;
        }
        project_road_samples_to_screen(v.centre_samples[r], app.camera, frame.aspect, frame.rect, v.projected);
        draw_runs(
            draw, v.line, v.projected.size(),
            [&](std::size_t i) { return v.projected[i].visible && finite(v.projected[i].pos); },
            [&](std::size_t i) { return v.projected[i].pos; }, colour(255, 255, 0), 2.0f);
    }
}

// Draws the line as a closed loop, each segment in the colour of its starting point's speed. The
// end of one segment is carried over as the start of the next, and the last one ends at the stored
// `first`, so each point is projected once.
void draw_racing_line(ImDrawList& draw, const App& app, const ViewFrame& frame) {
    const std::vector<RacingPoint>& line = app.racing_line;
    if (line.empty()) return;
    const SpeedRange range = racing_speed_range(line);
    const Vec3 lift{0.0f, kRacingLineLift, 0.0f};
    std::optional<Vec2> first = project_to_screen(frame.view_proj, line[0].pos + lift, frame.rect);
    std::optional<Vec2> a = first;
    for (std::size_t k = 0; k < line.size(); ++k) {
        const std::size_t next = k + 1 < line.size() ? k + 1 : 0;
        const std::optional<Vec2> b =
            next == 0 ? first : project_to_screen(frame.view_proj, line[next].pos + lift, frame.rect);
        // A segment with an end that has no finite screen position is left out whole, not cut at
        // the edge.
        if (a && b && finite(*a) && finite(*b)) {
            draw.AddLine(im(*a), im(*b), colour(racing_colour(line[k].speed_mps, range)), 3.0f);
        }
        a = b;
    }
}

// The "_R" dummy that closes the gate of dummy i when its name ends in "_L".
std::optional<std::size_t> gate_partner(std::span<const AcDummy> dummies, std::size_t i) {
    const std::string_view name = dummies[i].name;
    if (!(name.size() >= 2 && name.ends_with("_L"))) return std::nullopt;
    const std::string_view prefix = name.substr(0, name.size() - 2);
    for (std::size_t j = 0; j < dummies.size(); ++j) {
        const std::string_view other = dummies[j].name;
        // Equal length, shared prefix and the "_R" ending together mean that the name is exactly
        // prefix + "_R": "GATE_1_L" matches "GATE_1_R" but not "GATE_10_R". The first match wins.
        if (other.size() == name.size() && other.ends_with("_R") && other.starts_with(prefix)) return j;
    }
    return std::nullopt;
}

// Gates are drawn in a first pass and the start and pit discs in a second, so a disc is not
// covered by a gate line. Starting from the "_L" dummy alone keeps a gate from being drawn twice.
void draw_layout_markers(ImDrawList& draw, const App& app, const ViewFrame& frame) {
    const std::vector<AcDummy>& dummies = app.dummies;
    const auto screen = [&](std::size_t i) -> std::optional<Vec2> {
        const std::optional<Vec2> p = project_to_screen(frame.view_proj, dummy_position(dummies[i]), frame.rect);
        return p && finite(*p) ? p : std::nullopt;
    };
    for (std::size_t i = 0; i < dummies.size(); ++i) {
        const std::optional<std::size_t> j = gate_partner(dummies, i);
        if (!j) continue;
        const std::optional<Vec2> a = screen(i);
        const std::optional<Vec2> b = screen(*j);
        if (a && b) draw.AddLine(im(*a), im(*b), colour(255, 255, 255), 2.0f);
    }
    for (std::size_t i = 0; i < dummies.size(); ++i) {
        const std::string_view name = dummies[i].name;
        const bool start = name.starts_with("AC_START_");
        const bool pit = name.starts_with("AC_PIT_");
        if (!start && !pit) continue;
        if (const std::optional<Vec2> p = screen(i)) {
            draw.AddCircleFilled(im(*p), 4.0f, start ? colour(80, 140, 255) : colour(60, 200, 90));
        }
    }
}

// The selection is kept as indices, which are checked against the current document here. The road
// index has to be tested before it is used to reach the points.
bool point_selected(const App& app) {
    return app.selected_point && app.selected_road < app.doc.roads.size() &&
           *app.selected_point < app.doc.roads[app.selected_road].points.size();
}

bool prop_selected(const App& app) { return app.selected_prop && *app.selected_prop < app.doc.props.size(); }

// Step 6: the view keys.
void handle_view_keys(App& app, Host& host, const ViewFrame& frame) {
    // Tool shortcuts come first, so a tool changed by a key is already the current one when
    // handle_tool runs later in the frame.
    FrameKeys& keys = host.keys();
    bool test_drive = false;
    handle_tool_shortcuts(keys, test_drive, app);
    if (test_drive) start_test_drive(app, host);
    const ViewResponse& r = frame.response;
    if (keys.pressed(Key::G) && r.hovered && r.pointer) {
        if (const std::optional<Vec3> hit = ground_hit_under_pointer(app, frame, *r.pointer)) {
            app.camera.target = *hit;
            // G brings a distant camera in to 120 m but leaves a closer one where it is. Ground
            // clearance has already run this frame, so the new target gets it on the next one.
            app.camera.distance = std::min(app.camera.distance, kFocusDistance);
        }
    }
    if (keys.pressed(Key::Delete) || keys.pressed(Key::Backspace)) {
        // A selected prop takes precedence, so one key press does not delete both a prop and a
        // point.
        if (prop_selected(app)) {
            delete_prop(app, *app.selected_prop);
        } else if (point_selected(app)) {
            delete_selected_point(app);
        }
    }
}

// Step 8: the tool's handler, unless the gizmo has the pointer.
void handle_tool(App& app, const ViewFrame& frame) {
    // A brush stroke ends with its drag, also when the tool changed or the gizmo took over.
    if (!is_brush_tool(app.tool) || !frame.response.dragging(Button::Primary)) finish_brush_stroke(app);
    // gizmo_dragging is cleared after this handler has run, in step 11. On the frame that releases
    // the gizmo it is therefore still set, which keeps that release from reaching the tool as a
    // click or the end of a drag.
    if (app.gizmo_dragging || (prop_selected(app) && gizmo_owns_pointer(app, frame))) return;
    switch (app.tool) {
        case Tool::Select: handle_select(app, frame); break;
        case Tool::PlacePoints: handle_place_points(app, frame); break;
        case Tool::PickRoads: handle_pick_roads(app, frame); break;
        case Tool::SketchRoad: handle_sketch_road(app, frame); break;
        case Tool::PlaceProps: {
            const ViewResponse& r = frame.response;
            // A click made with the keyboard can arrive while the mouse is elsewhere; without a
            // pointer there is no place for the prop.
            if (!r.clicked || !r.pointer) break;
            if (const std::optional<Vec3> hit = ground_hit_under_pointer(app, frame, *r.pointer)) {
                place_selected_prop(app, *hit);
            }
            break;
        }
        case Tool::Sculpt:
        case Tool::PaintGround:
        case Tool::PaintTrees: handle_brush_tool(app, frame); break;
    }
}

}  // namespace

// Mirrors the conditions under which the tools ask for ground, so that the refusal message appears
// when an action needed the terrain and not on every frame. A tool that starts to need a ground
// point must be added here as well.
bool input_wants_ground(const App& app, const ViewFrame& frame, bool g_pressed) {
    const ViewResponse& r = frame.response;
    if (g_pressed && r.hovered && r.pointer) return true;
    switch (app.tool) {
        case Tool::PlacePoints:
            // A click on a point closes the loop or does nothing; neither needs the ground.
            return r.clicked && r.pointer && !pick_nearest_screen_point(app.view.point_marks, *r.pointer, kPointPickRadius);
        case Tool::PlaceProps: return r.clicked && r.pointer.has_value();
        // show_viewport calls this after handle_tool, so dragging_point is read as the tool left
        // it this frame.
        case Tool::Select: return app.dragging_point && r.started(Button::Primary);
        case Tool::SketchRoad: return r.stopped(Button::Primary);
        case Tool::Sculpt:
        case Tool::PaintGround:
        case Tool::PaintTrees: return r.started(Button::Primary) && r.held(Button::Primary);
        case Tool::PickRoads: return false;
    }
    return false;
}

// A terrain can be present while this is false, for example the previous one during a load.
// Picking then stops, while the ground clearance goes on using the terrain at hand.
bool terrain_ready(const App& app) {
    return !app.area_rx && terrain_sources_equal(app.loaded_terrain, app.doc.terrain);
}

// The projection is that of the camera at the time of the call. Whoever moves the camera
// afterwards must rebuild view_proj, as show_viewport does before the marks.
ViewFrame make_view_frame(const App& app, const ScreenRect& rect, const ViewResponse& response) {
    ViewFrame frame;
    frame.rect = rect;
    frame.aspect = (rect.max.x - rect.min.x) / std::max(rect.max.y - rect.min.y, 1.0f);
    frame.view_proj = camera_view_projection(app.camera, frame.aspect);
    frame.terrain = app.terrain;
    frame.terrain_ready = frame.terrain && terrain_ready(app);
    frame.response = response;
    return frame;
}

std::optional<Vec3> ground_hit_under_pointer(const App& app, const ViewFrame& frame, Vec2 pos) {
    if (!frame.terrain_ready || !frame.terrain) return std::nullopt;
    const ScreenRect& r = frame.rect;
    // Maps the rectangle to -1 .. 1, with y turned over because screen y grows downwards. In a
    // view 800 wide and 400 high, a point 200 from the left and 100 from the top gives (-0.5,
    // 0.5). A point outside the rectangle is not rejected; it gives values beyond 1 in size.
    const float ndc_x = (pos.x - r.min.x) / (r.max.x - r.min.x) * 2.0f - 1.0f;
    const float ndc_y = 1.0f - (pos.y - r.min.y) / (r.max.y - r.min.y) * 2.0f;
    // A rectangle without width or height divides by zero above, which ends here.
    if (!std::isfinite(ndc_x) || !std::isfinite(ndc_y)) return std::nullopt;
    // The ray uses app.camera, not frame.view_proj, so it is right even between a camera move and
    // the rebuilding of the matrix.
    const PickRay ray = camera_pick_ray(app.camera, ndc_x, ndc_y, frame.aspect);
    return intersect_ray_with_terrain(*frame.terrain, ray.origin, ray.direction);
}

void apply_camera_drag(OrbitCamera& camera, const ViewResponse& r, float view_height) {
    const bool pan = r.held(Button::Middle) || (r.shift && r.held(Button::Secondary));
    const float dx = r.drag_delta.x;
    const float dy = r.drag_delta.y;
    if (pan) {
        // Metres per point at the target's distance: the visible height there, 2 x distance x
        // tan(half the field of view), over the view's height. At 100 m in a view 800 high that is
        // about 0.144 m.
        const float k = camera.distance * 2.0f * kTanHalfFov / std::max(view_height, 1.0f);
        const float c = std::cos(camera.yaw);
        const float s = std::sin(camera.yaw);
        // The drag is turned by the yaw, and the target moves against it so that the ground
        // follows the pointer. At yaw 0 a drag of 10 points to the right moves the target by -10k
        // in x and leaves z alone.
        camera.target.x += k * (-dx * c - dy * s);
        camera.target.z += k * (dx * s - dy * c);
    } else if (r.held(Button::Secondary)) {
        camera.yaw -= kOrbitPerPoint * dx;
        camera.pitch = std::clamp(camera.pitch + kOrbitPerPoint * dy, kMinPitch, kMaxPitch);
    }
}

void apply_zoom(OrbitCamera& camera, float scroll) {
    if (scroll == 0.0f || !std::isfinite(scroll)) return;
    // The factor is exponential, so equal scrolls change the distance by equal ratios and opposite
    // ones cancel, apart from the clamp. A scroll of 100 takes 120 m to about 98 m.
    camera.distance = std::clamp(camera.distance * std::exp(-0.002f * scroll), kMinDistance, kMaxDistance);
}

void apply_ground_clearance(OrbitCamera& camera, const HeightGrid& terrain) {
    const float ground = grid_height_at(terrain, camera.target.x, camera.target.z);
    if (std::isfinite(ground)) camera.target.y = ground;
    // Each step raises the pitch until the eye is clear or the limit is reached. The min below
    // lands exactly on kMaxPitch, which ends the loop; from the lowest pitch that takes about 75
    // steps. At the limit the clearance may still be missed.
    while (camera.pitch < kMaxPitch) {
        // The eye is worked out anew in each step, since a change of pitch also moves it sideways,
        // over other ground.
        const Vec3 eye = camera_eye(camera);
        const float under = grid_height_at(terrain, eye.x, eye.z);
        // No height under the eye (a NaN node) asks for nothing.
        if (!(eye.y < under + kEyeClearance)) break;
        camera.pitch = std::min(camera.pitch + kClearancePitchStep, kMaxPitch);
    }
}

// The nearest sample is sought in 3D so that, where a road passes over itself, the level closer to
// the hit is chosen. The limit is then horizontal: a road 10 m wide reaches 25 m from its centre
// line. Samples with a NaN distance lose every comparison and are passed over.
std::optional<float> profile_cursor_for_hit(std::span<const RoadSample> samples, Vec3 hit) {
    const RoadSample* best = nullptr;
    float best_d2 = std::numeric_limits<float>::infinity();
    for (const RoadSample& s : samples) {
        const Vec3 d = s.pos - hit;
        const float d2 = glm::dot(d, d);
        if (d2 < best_d2) best_d2 = d2, best = &s;
    }
    if (!best) return std::nullopt;
    const float dx = best->pos.x - hit.x;
    const float dz = best->pos.z - hit.z;
    if (std::sqrt(dx * dx + dz * dz) < best->width * 0.5f + 20.0f) return best->s;
    return std::nullopt;
}

SpeedRange racing_speed_range(std::span<const RacingPoint> points) {
    float lo = std::numeric_limits<float>::infinity();
    float hi = -std::numeric_limits<float>::infinity();
    for (const RacingPoint& p : points) {
        if (std::isnan(p.speed_mps)) continue;
        lo = std::min(lo, p.speed_mps);
        hi = std::max(hi, p.speed_mps);
    }
    // With no usable speed lo is still +infinity and hi -infinity, so the default range is
    // returned.
    if (!(lo <= hi)) return {};
    // The minimum of 0.001 keeps racing_colour from dividing by zero when all speeds are equal.
    return {lo, std::max(hi - lo, 0.001f)};
}

// Blends linearly between neighbouring stops. With min 20 and range 40, a speed of 50 gives t =
// 2.25, a quarter of the way from the third stop to the fourth: (246, 177, 40).
Rgb8 racing_colour(float speed, SpeedRange range) {
    static constexpr float kStops[4][3] = {{40, 110, 255}, {40, 200, 90}, {250, 220, 40}, {235, 50, 40}};
    float u = (speed - range.min) / range.range;
    // This has to come before the clamp, which lets NaN through, and the conversion of NaN to int
    // would be undefined.
    if (std::isnan(u)) u = 0.0f;
    const float t = std::clamp(u, 0.0f, 1.0f) * 3.0f;
    // The cap at 2 keeps i + 1 inside the table: the fastest speed has t = 3 and reaches the last
    // stop with i = 2 and f = 1.
    const int i = std::min(static_cast<int>(std::floor(t)), 2);
    const float f = t - static_cast<float>(i);
    const auto channel = [&](int c) {
        const float v = kStops[i][c] + f * (kStops[i + 1][c] - kStops[i][c]);
        return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
    };
    return {channel(0), channel(1), channel(2)};
}

// Pairs come in the order of their "_L" dummies, and those without a partner are left out. Each
// one searches the whole list, so the cost grows with the square of its length.
std::vector<std::pair<std::size_t, std::size_t>> gate_pairs(std::span<const AcDummy> dummies) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    for (std::size_t i = 0; i < dummies.size(); ++i) {
        if (const std::optional<std::size_t> j = gate_partner(dummies, i)) out.emplace_back(i, *j);
    }
    return out;
}

Vec3 dummy_position(const AcDummy& dummy) { return {dummy.matrix[12], dummy.matrix[13], dummy.matrix[14]}; }

void show_viewport(App& app, Host& host) {
    // 1. The whole space left, sensing clicks and drags of all three buttons.
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    // ImGui asserts on an invisible button of zero size, so a collapsed panel still gets one point
    // each way.
    const ImVec2 size{std::max(avail.x, 1.0f), std::max(avail.y, 1.0f)};
    const bool pressed = ImGui::InvisibleButton(
        "##viewport", size,
        ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight | ImGuiButtonFlags_MouseButtonMiddle);
    const ViewResponse response = read_view_response(app.view, pressed);
    const ScreenRect rect{Vec2{origin.x, origin.y}, Vec2{origin.x + size.x, origin.y + size.y}};
    ViewFrame frame = make_view_frame(app, rect, response);
    const float height = rect.max.y - rect.min.y;

    // 2, 3. Camera drag and zoom.
    if (response.dragged[0] || response.dragged[1] || response.dragged[2]) {
        // The check on `dragged` ties camera movement to drags that belong to the view, because
        // apply_camera_drag itself looks at the global button state.
        apply_camera_drag(app.camera, response, height);
    }
    if (response.hovered) apply_zoom(app.camera, response.scroll);

    // 4. The profile cursor, from the ground under the pointer.
    app.profile_marker.reset();
    // The marker was cleared just above, so it disappears as soon as the pointer leaves the view
    // or finds no ground near the road.
    if (response.hovered && response.pointer) {
        if (const std::optional<Vec3> hit = ground_hit_under_pointer(app, frame, *response.pointer)) {
            app.profile_marker = profile_cursor_for_hit(app.profile_cache, *hit);
        }
    }

    // 5. On the ground, and above it.
    if (frame.terrain) apply_ground_clearance(app.camera, *frame.terrain);

    // 6. Keys, unless a text field takes typing.
    if (!host.text_input_focused()) handle_view_keys(app, host, frame);

    // 7, 8. Marks, then the tool, with the camera as it now stands.
    frame.view_proj = camera_view_projection(app.camera, frame.aspect);
    // The marks must be projected before the tool runs: input_wants_ground, called after it, picks
    // among these same points.
    prepare_view_marks(app, frame);
    handle_tool(app, frame);
    // Said after the tool, whose own word (a sketch too short) the terrain's reason replaces.
    // A failed load says its own failure again, in case another message has replaced it.
    if (!frame.terrain_ready && (!app.failed_area || !app.failed_area_error.empty()) &&
        input_wants_ground(app, frame, !host.text_input_focused() && host.keys().pressed(Key::G))) {
        report_failure(app, terrain_refusal(app, kTerrainNotReadyForPick));
    }

    // 9. The scene.
    ImDrawList& draw = *ImGui::GetWindowDrawList();
    // The scene is queued in the window's draw list, so it has to be added before the overlays or
    // it would be drawn over them.
    add_view_callback(host, draw, rect, frame.view_proj, camera_eye(app.camera), app.scene, nullptr, app.show_grid);

    // 10. Overlays over the scene, later ones on top.
    draw.PushClipRect(im(rect.min), im(rect.max), true);
    draw_offered_roads(draw, app);
    draw_centre_lines(draw, app, frame);
    draw_racing_line(draw, app, frame);
    draw_layout_markers(draw, app, frame);
    draw_sketch_stroke(draw, app, frame);
    draw_control_points(draw, app);
    draw_prop_marks(draw, app, app.view.prop_marks);
    draw.PopClipRect();

    // 11. The gizmo of the selected prop.
    if (!ImGui::GetIO().MouseDown[0]) app.gizmo_dragging = false;
    // The gizmo comes after the release check above, so it starts this frame without a drag whose
    // button is already up.
    show_prop_gizmo(app, frame);

    // 12. The brush outline.
    draw_brush_circle(draw, app, frame);
}

}  // namespace korvath
