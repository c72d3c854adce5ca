/*
 * Turns one frame's pointer response into road edits and picks, and draws the overlays that show
 * them. The path starts at prepare_view_marks, which fills the screen marks, offered roads and
 * hovered road in app.view; the handlers and drawing functions read those, so it has to run before
 * them. Marks and offered roads are matched to document points and area roads by index alone.
 * Selections are plain indexes too, so they are checked against the current lists before an edit
 * uses them.
 */
#include "road_tools.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "actions.hpp"
#include "picking.hpp"
#include "polyline.hpp"
#include "preview.hpp"

namespace korvath {

namespace {

ImU32 colour(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return IM_COL32(r, g, b, 255); }
bool finite(Vec2 p) { return std::isfinite(p.x) && std::isfinite(p.y); }

// The pointer reaches into app.doc.roads, so it must not be kept across an edit that may add or
// replace roads.
const Road* selected_road(const App& app) {
    return app.selected_road < app.doc.roads.size() ? &app.doc.roads[app.selected_road] : nullptr;
}

// No roads yet (the first edit makes one), or a selection that names a road.
bool road_selection_usable(const App& app) { return app.doc.roads.empty() || selected_road(app); }

// True means both indexes can be used as subscripts: the road exists and the point lies inside its
// list.
bool point_selected(const App& app) {
    const Road* road = selected_road(app);
    return road && app.selected_point && *app.selected_point < road->points.size();
}

// The nearest mark within `radius` of `pos`: the first one in reach, then the search
// continued past it (of equal distances the earlier).
std::optional<std::size_t> nearest_mark(std::span<const Vec2> marks, Vec2 pos, float radius) {
    for (std::size_t i = 0; i < marks.size(); ++i) {
        const float d = glm::length(marks[i] - pos);
        // With the first hit at index 2, the search gets the marks from 3 on, 3 as their offset in
        // the whole list, and mark 2 with its distance as the candidate to beat. A NaN distance
        // fails the comparison above, so such a mark is passed over here.
        if (d <= radius) return nearest_vec2_within_radius(marks.subspan(i + 1), i + 1, pos, radius, d, i);
    }
    return std::nullopt;
}

// A non-finite point splits the line instead of being joined across: A, B, bad, C, D is drawn as
// A-B and C-D. `line` is a scratch buffer lent by the caller to save allocations; its old contents
// are dropped.
void draw_polyline(ImDrawList& draw, std::vector<ImVec2>& line, std::span<const Vec2> points, ImU32 col,
                   float thickness) {
    line.clear();
    const auto flush = [&] {
        add_polyline_in_pieces(draw, line, col, 0, thickness);
        line.clear();
    };
    for (const Vec2 p : points) {
        if (finite(p)) {
            line.push_back({p.x, p.y});
        } else {
            flush();
        }
    }
    // The last run has no bad point after it to trigger a flush.
    flush();
}

void draw_pieces(ImDrawList& draw, std::vector<ImVec2>& line, std::span<const ScreenPolyline> pieces, ImU32 col,
                 float thickness) {
    for (const ScreenPolyline& piece : pieces) {
        if (piece.size() >= 2) draw_polyline(draw, line, piece, col, thickness);
    }
}

// Text of the GUI's font at `size` with its top-left corner at `pos`.
void draw_text(ImDrawList& draw, Vec2 pos, float size, ImU32 col, const char* text) {
    draw.AddText(ImGui::GetFont(), size, ImVec2{pos.x, pos.y}, col, text);
}

}  // namespace

void prepare_view_marks(App& app, const ViewFrame& frame) {
    ViewState& v = app.view;
    if (const Road* road = selected_road(app)) {
        project_control_points_to_screen(road->points, app.camera, frame.aspect, frame.rect, v.point_marks);
    } else {
        // Old marks left here would let a click select a point of a road that is not selected.
        v.point_marks.clear();
    }
    project_props_to_screen(app.doc.props, app.camera, frame.aspect, frame.rect, v.prop_marks);

    // Cleared first, so that without area roads or terrain no roads from an earlier frame stay on
    // offer.
    v.offered.clear();
    if (!app.area_roads.empty() && frame.terrain) {
        std::vector<std::vector<Vec2>> inside;
        inside.reserve(app.area_roads.size());
        for (const AreaRoad& road : app.area_roads) inside.push_back(road.inside);
        v.offered = project_osm_roads_to_screen(inside, *frame.terrain, app.camera, frame.aspect, frame.rect);
    }
    v.hovered_road.reset();
    const ViewResponse& r = frame.response;
    if (app.tool == Tool::PickRoads && r.hovered && r.latest_pointer) {
        if (const std::optional<PolylineHit> first = polyline_set_distances(v.offered, *r.latest_pointer)) {
            // The search resumes just past the first hit, which is passed along as the one to
            // beat. If that hit is the last road, the span is simply empty.
            const std::span<const std::vector<ScreenPolyline>> rest = std::span(v.offered).subspan(first->index + 1);
            v.hovered_road = nearest_polyline_set_within(rest, *first, *r.latest_pointer);
        }
    }
    // A half-drawn stroke is dropped on a change of tool, so it can't be continued later.
    if (app.tool != Tool::SketchRoad) app.sketch_points.clear();
}

void handle_select(App& app, const ViewFrame& frame) {
    const ViewResponse& r = frame.response;
    ViewState& v = app.view;
    if (r.started(Button::Primary) && r.held(Button::Primary) && r.press) {
        // Marks exist only for a road that exists, so the point is a real one.
        if (const std::optional<std::size_t> i = pick_nearest_screen_point(v.point_marks, *r.press, kPointPickRadius)) {
            app.selected_point = *i;
            app.selected_prop.reset();
            app.dragging_point = true;
            // Taken once, before the first move, so undo returns the point to where the drag found
            // it rather than one frame back.
            push_edit_snapshot(app);
        }
    }
    // dragging_point separates a drag that began on a point from one that began elsewhere. The
    // selection is checked again on each frame because the road or point may have gone since the
    // drag started.
    if (app.dragging_point && r.dragging(Button::Primary) && r.held(Button::Primary) && r.pointer &&
        point_selected(app)) {
        if (const std::optional<Vec3> hit = ground_hit_under_pointer(app, frame, *r.pointer)) {
            app.doc.roads[app.selected_road].points[*app.selected_point].pos = *hit;
            finish_doc_change(app);
        }
    }
    if (r.any_drag_stopped()) app.dragging_point = false;
    if (!r.clicked) return;
    if (!r.pointer) {
        app.selected_point.reset();
        app.selected_prop.reset();
        return;
    }
    // Control points win over props.
    if (const std::optional<std::size_t> i = nearest_mark(v.point_marks, *r.pointer, kPointPickRadius)) {
        app.selected_point = *i;
        app.selected_prop.reset();
        return;
    }
    // A click that reaches neither a point nor a prop ends with both selections empty.
    app.selected_point.reset();
    app.selected_prop = pick_nearest_screen_point(v.prop_marks, *r.pointer, kPropPickRadius);
}

void handle_place_points(App& app, const ViewFrame& frame) {
    const ViewResponse& r = frame.response;
    if (!r.clicked || !r.pointer || !road_selection_usable(app)) return;
    // A click within reach of a point returns below whether or not it closes the loop, so no new
    // point lands on top of an old one.
    const std::optional<std::size_t> on_point = nearest_mark(app.view.point_marks, *r.pointer, kPointPickRadius);
    const Road* road = selected_road(app);
    if (on_point) {
        // Only point 0 of an open Main road of 3 or more points does something: it closes it.
        if (road && road->kind == RoadKind::Main && !road->closed && *on_point == 0 && road->points.size() >= 3) {
            close_road_loop(app, app.selected_road);
        }
        return;
    }
    if (const std::optional<Vec3> hit = ground_hit_under_pointer(app, frame, *r.pointer)) {
        append_point_to_selected_road(app, *hit);
    }
}

void handle_sketch_road(App& app, const ViewFrame& frame) {
    const ViewResponse& r = frame.response;
    if (r.dragging(Button::Primary) && r.held(Button::Primary) && r.pointer) {
        if (const std::optional<Vec3> hit = ground_hit_under_pointer(app, frame, *r.pointer)) {
            std::vector<Vec3>& stroke = app.sketch_points;
            // The distance is measured from the last recorded point, not the last frame, so slow
            // movement adds up: at 0.2 m a frame, the third frame (0.6 m) is recorded.
            if (stroke.empty() || glm::length(*hit - stroke.back()) > kSketchMinStep) stroke.push_back(*hit);
        }
    }
    if (!r.any_drag_stopped()) return;
    // The stroke is emptied before the early returns, so a refused or too short sketch leaves
    // nothing behind for the next one.
    const std::vector<Vec3> stroke = std::exchange(app.sketch_points, {});
    if (!road_selection_usable(app)) return;
    // Worked out before the edit begins, so a stroke that is too short changes nothing and adds no
    // undo step.
    const std::optional<SketchedRoad> sketch = polyline_to_control_points(stroke);
    if (!sketch) {
        report_failure(app, kSketchTooShort);
        return;
    }
    // The road made inside the edit will have index 0, and the old selection may hold some other
    // number.
    if (app.doc.roads.empty()) app.selected_road = 0;
    commit_click_edit(app, [&](Doc& doc) {
        if (doc.roads.empty()) {
            Road road;
            road.kind = RoadKind::Main;
            road.profile = default_profile();
            doc.roads.push_back(std::move(road));
        }
        Road& road = doc.roads[app.selected_road];
        // The sketch replaces the road's former points as a whole; an existing road keeps its kind
        // and profile.
        road.points = positions_to_control_points(sketch->points, road.kind);
        // A ring closes a main road (its last point repeats the first); a pit lane or a
        // shortcut always stays open with every point.
        road.closed = sketch->closed && road.kind == RoadKind::Main;
        // A closed road stores its start once: A, B, C, D, A becomes A, B, C, D.
        if (road.closed) road.points.pop_back();
    });
    // The old index referred to the points just replaced.
    app.selected_point.reset();
}

void handle_pick_roads(App& app, const ViewFrame& frame) {
    if (!frame.response.clicked || !app.view.hovered_road) return;
    const std::uint64_t road = *app.view.hovered_road;
    std::vector<std::uint64_t>& picks = app.picked_roads;
    const auto at = std::find(picks.begin(), picks.end(), road);
    if (at != picks.end()) {
        // Order matters, as draw_offered_roads numbers picks by position: removing 7 from 4, 7, 2
        // turns road 2 from number 3 into number 2.
        picks.erase(at);
    } else {
        picks.push_back(road);
    }
}

void delete_selected_point(App& app) {
    if (!point_selected(app)) return;
    const std::uint64_t point = *app.selected_point;
    // Reset because the following point moves into the freed index and would otherwise appear
    // selected; the copy above keeps the index for the edit.
    app.selected_point.reset();
    commit_click_edit(app, [&](Doc& doc) {
        std::vector<CtrlPt>& points = doc.roads[app.selected_road].points;
        points.erase(points.begin() + static_cast<std::ptrdiff_t>(point));
    });
}

void draw_offered_roads(ImDrawList& draw, App& app) {
    ViewState& v = app.view;
    const std::vector<std::vector<ScreenPolyline>>& offered = v.offered;
    const auto picked = [&](std::size_t i) {
        return std::find(app.picked_roads.begin(), app.picked_roads.end(), i) != app.picked_roads.end();
    };
    for (std::size_t i = 0; i < offered.size(); ++i) {
        // An empty hovered_road compares unequal to every index, so with nothing hovered this
        // draws all unpicked roads.
        if (!picked(i) && v.hovered_road != i) draw_pieces(draw, v.line, offered[i], colour(140, 190, 255), 1.5f);
    }
    const ImU32 orange = colour(255, 140, 0);
    std::size_t n = 0;
    for (const std::uint64_t i : app.picked_roads) {
        // Counted before the skip, so a pick that isn't on offer still uses up its number: with 10
        // roads offered, picks 5, 90, 2 show 1 and 3.
        ++n;
        if (i >= offered.size()) continue;
        const bool hovered = v.hovered_road == i;
        draw_pieces(draw, v.line, offered[i], hovered ? colour(255, 255, 255) : orange, 4.0f);
        // The number sits on the longest piece (the last of equal ones), at its middle point.
        const ScreenPolyline* longest = nullptr;
        for (const ScreenPolyline& piece : offered[i]) {
            // Length here is the number of points, not the distance on screen.
            if (!piece.empty() && (!longest || piece.size() >= longest->size())) longest = &piece;
        }
        if (!longest) continue;
        const Vec2 at = (*longest)[longest->size() / 2];
        if (!finite(at)) continue;
        char label[24];
        std::snprintf(label, sizeof label, "%zu", n);
        draw.AddCircleFilled(ImVec2{at.x, at.y}, 10.0f, orange);
        const ImVec2 size = ImGui::GetFont()->CalcTextSizeA(13.0f, FLT_MAX, 0.0f, label);
        draw_text(draw, Vec2{at.x - size.x * 0.5f, at.y - size.y * 0.5f}, 13.0f, colour(0, 0, 0), label);
    }
    if (!v.hovered_road || *v.hovered_road >= offered.size()) return;
    const std::size_t h = *v.hovered_road;
    // A picked road was already drawn white above; drawing it again would cover its number.
    if (!picked(h)) draw_pieces(draw, v.line, offered[h], colour(255, 255, 255), 3.0f);
    if (h < app.area_roads.size() && ImGui::IsMousePosValid()) {
        const ImVec2 mouse = ImGui::GetIO().MousePos;
        const char* text = app.area_roads[h].road_class.c_str();
        const float text_h = ImGui::GetFont()->CalcTextSizeA(13.0f, FLT_MAX, 0.0f, text).y;
        // The text sits up and to the right of the pointer: with the mouse at y 300 and text 13
        // high, its top is at 275 and its bottom 12 above the pointer.
        draw_text(draw, Vec2{mouse.x + 12.0f, mouse.y - 12.0f - text_h}, 13.0f, colour(255, 255, 255), text);
    }
}

void draw_sketch_stroke(ImDrawList& draw, App& app, const ViewFrame& frame) {
    if (app.sketch_points.empty()) return;
    ViewState& v = app.view;
    // The stroke is kept as ground points and projected anew on each draw, so it stays in place
    // when the camera moves.
    project_points_to_screen(app.sketch_points, app.camera, frame.aspect, frame.rect, v.screen);
    draw_polyline(draw, v.line, v.screen, colour(255, 140, 0), 3.0f);
}

void draw_control_points(ImDrawList& draw, App& app) {
    const std::vector<Vec2>& marks = app.view.point_marks;
    for (std::size_t i = 0; i < marks.size(); ++i) {
        if (!finite(marks[i])) continue;
        // Mark i stands for point i, so the index is compared directly; with no selection this is
        // false for each mark.
        const bool selected = app.selected_point == i;
        draw.AddCircleFilled(ImVec2{marks[i].x, marks[i].y}, 6.0f, selected ? colour(255, 165, 0) : colour(255, 255, 255));
    }
}

}  // namespace korvath
