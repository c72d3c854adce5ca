/*
 * Carries out the small document edits and view commands that panels and the 3D view call. An edit
 * checks its index or compares values first, adjusts the selection, then changes the document
 * inside commit_click_edit, which takes the undo copy before the change and rebuilds the preview
 * after it. Returning before that call is what keeps a refused or empty edit out of the undo
 * history. The name helpers and the camera framing only read the document, and the key handler
 * changes view state alone.
 */
#include "actions.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>

namespace korvath {

namespace {

// Cuts one piece per pass off the front of the view. After the last comma find gives npos, so
// substr takes the whole rest and the loop ends: "a, ,b c," yields "a" and "b c".
std::vector<std::string> split_tags(std::string_view text) {
    std::vector<std::string> tags;
    while (true) {
        const std::size_t comma = text.find(',');
        const std::string_view piece = trim_unicode_space(text.substr(0, comma));
        if (!piece.empty()) tags.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return tags;
}

bool finite(Vec3 p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }

}  // namespace

void commit_name_edit(App& app) {
    if (app.name_edit != app.doc.meta.name) {
        // The name and the tags are committed separately, so changing both makes two undo steps
        // and two preview rebuilds.
        commit_click_edit(app, [&](Doc& doc) { doc.meta.name = app.name_edit; });
    }
    commit_tags_edit(app);
}

void commit_tags_edit(App& app) {
    // The parsed lists are compared, not the typed text: "a,b" and "a, b," give the same tags, so
    // a change of spacing or a trailing comma makes no undo step.
    std::vector<std::string> tags = split_tags(app.tags_edit);
    if (tags == app.doc.meta.tags) return;
    commit_click_edit(app, [&](Doc& doc) { doc.meta.tags = std::move(tags); });
}

void delete_prop(App& app, std::uint64_t index) {
    if (index >= app.doc.props.size()) return;
    // Cleared before the commit because the commit ends with a preview rebuild, which must not
    // meet an index that now names another prop or none.
    app.selected_prop.reset();
    commit_click_edit(app, [&](Doc& doc) { doc.props.erase(doc.props.begin() + static_cast<std::ptrdiff_t>(index)); });
}

void append_point_to_selected_road(App& app, Vec3 ground) {
    if (app.doc.roads.empty()) {
        // The commit below creates the first road at index 0, so a stale selection has to point
        // there before the lambda indexes the list.
        app.selected_road = 0;
    } else if (app.selected_road >= app.doc.roads.size()) {
        return;
    }
    commit_click_edit(app, [&](Doc& doc) {
        if (doc.roads.empty()) {
            Road road;
            road.kind = RoadKind::Main;
            road.closed = false;
            road.profile = default_profile();
            doc.roads.push_back(std::move(road));
        }
        // Taken only after the possible push_back, which may move the list's storage and leave an
        // earlier reference dangling.
        Road& road = doc.roads[app.selected_road];
        CtrlPt point;
        point.pos = ground;
        point.width = road.kind == RoadKind::Pit ? 8.0f : 12.0f;
        point.bank_deg = 0.0f;
        road.points.push_back(point);
    });
}

void close_road_loop(App& app, std::uint64_t index) {
    if (index >= app.doc.roads.size()) return;
    commit_click_edit(app, [&](Doc& doc) { doc.roads[index].closed = true; });
}

void remove_road(App& app, std::uint64_t index) {
    if (index >= app.doc.roads.size()) return;
    app.selected_road = 0;
    app.selected_point.reset();
    commit_click_edit(app, [&](Doc& doc) {
        doc.roads.erase(doc.roads.begin() + static_cast<std::ptrdiff_t>(index));
        for (Layout& layout : doc.layouts) {
            // Dropping the index comes before the shift. With road 3 removed, shortcuts {1, 3, 4}
            // become {1, 4} and then {1, 3}; shifting first would turn 4 into 3 and the erase
            // would take it too.
            std::erase(layout.shortcuts, index);
            for (std::uint64_t& s : layout.shortcuts) {
                if (s > index) --s;
            }
        }
    });
}

void frame_camera_on_roads(App& app) {
    // The box starts inside out, so the first finite point sets both corners; `any` guards against
    // using it in that state.
    Vec3 lo{std::numeric_limits<float>::max()};
    Vec3 hi{std::numeric_limits<float>::lowest()};
    bool any = false;
    for (const Road& road : app.doc.roads) {
        for (const CtrlPt& p : road.points) {
            if (!finite(p.pos)) continue;
            lo = glm::min(lo, p.pos);
            hi = glm::max(hi, p.pos);
            any = true;
        }
    }
    if (!any) return;
    app.camera.target = (lo + hi) * 0.5f;
    // Points 200 m apart give a distance of 180 m; a single point has a zero diagonal and gets 60
    // m.
    app.camera.distance = std::max(0.9f * glm::length(hi - lo), 60.0f);
}

Layout& ensure_default_layout(Doc& doc, std::uint64_t index) {
    if (doc.layouts.empty()) {
        Layout layout;
        layout.name = "Full circuit";
        layout.start_m = 0.0f;
        layout.pits = doc.pits;
        layout.pit_lane = true;
        doc.layouts.push_back(std::move(layout));
    }
    // The list has at least one layout here, so size() - 1 cannot wrap. The reference lasts only
    // until the list of layouts changes.
    return doc.layouts[std::min<std::uint64_t>(index, doc.layouts.size() - 1)];
}

std::string road_display_name(std::span<const Road> roads, std::uint64_t index) {
    if (index >= roads.size()) return "Main road";
    switch (roads[index].kind) {
        case RoadKind::Pit:
            return "Pit lane";
        case RoadKind::Shortcut: {
            // Counts only the shortcuts ahead of this road: in the order Main, Shortcut, Pit,
            // Shortcut, index 3 has one before it and is "Shortcut 2".
            const auto before = std::count_if(roads.begin(), roads.begin() + static_cast<std::ptrdiff_t>(index),
                                              [](const Road& r) { return r.kind == RoadKind::Shortcut; });
            return fmt::format("Shortcut {}", before + 1);
        }
        case RoadKind::Main:
            break;
    }
    return "Main road";
}

std::string layout_display_name(const Doc& doc, std::uint64_t index) {
    std::string name;
    assign_layout_display_name(doc, index, name);
    return name;
}

void assign_layout_display_name(const Doc& doc, std::uint64_t index, std::string& out) {
    // layout_by_index's default layout has no name.
    const std::string_view name = index < doc.layouts.size() ? std::string_view(doc.layouts[index].name) : "";
    // Trimming only decides whether the name is blank; a name with other text is written with its
    // spaces as stored.
    out.assign(trim_unicode_space(name).empty() ? std::string_view("Full circuit") : name);
}

void handle_tool_shortcuts(const FrameKeys& keys, bool& test_drive, App& app) {
    if (keys.pressed(Key::V)) test_drive = true;
    if (keys.pressed(Key::P)) app.tool = Tool::PlacePoints;
    if (keys.pressed(Key::S) || keys.pressed(Key::Escape)) app.tool = Tool::Select;
    if (keys.pressed(Key::R) && !app.area_roads.empty()) app.tool = Tool::PickRoads;
    if (keys.pressed(Key::O)) app.tool = Tool::PlaceProps;
    if (keys.pressed(Key::K)) app.tool = Tool::SketchRoad;
    if (keys.pressed(Key::F)) frame_camera_on_roads(app);
    if (keys.pressed(Key::T)) app.tool = Tool::Sculpt;
    if (keys.pressed(Key::B)) app.tool = Tool::PaintGround;
    if (keys.pressed(Key::J)) app.tool = Tool::PaintTrees;
    // Clamped after scaling: 30 m goes to 24 m, while 3.5 m would go to 2.8 m and stops at 3 m.
    if (keys.pressed(Key::LeftBracket)) app.brush_radius_m = std::max(app.brush_radius_m / 1.25f, 3.0f);
    if (keys.pressed(Key::RightBracket)) app.brush_radius_m = std::min(app.brush_radius_m * 1.25f, 300.0f);
}

}  // namespace korvath
