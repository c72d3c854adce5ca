/*
 * Turns the map roads the user picked into the project's track. The Create button joins the picked
 * pieces into one line, makes a road of it and commits that in place of the roads there were. The
 * picks live in the App, and either button empties them.
 */
#include <cmath>
#include <vector>

#include <imgui.h>

#include "actions.hpp"
#include "geo/osm.hpp"
#include "place_picker.hpp"
#include "preview.hpp"

namespace korvath {

namespace {

// The picks' pieces in click order and the widest class's width; a pick that names no
// offered road (a stale index) is left out.
std::vector<std::vector<Vec2>> picked_pieces(const App& app, float& width) {
    std::vector<std::vector<Vec2>> pieces;
    width = 0.0f;
    for (std::uint64_t i : app.picked_roads) {
        if (i >= app.area_roads.size()) continue;
        const AreaRoad& road = app.area_roads[i];
        pieces.push_back(road.inside);
        // A class without a default width gives NaN, which is passed over: 6, NaN and 9 give 9.
        const float w = default_width_for_class(road.road_class);
        if (!std::isnan(w)) width = std::max(width, w);
    }
    return pieces;
}

void create_track(App& app) {
    float width = 0.0f;
    const std::vector<Vec2> line = join_picked_polylines(picked_pieces(app, width));
    // The ground when the App has no terrain: a single sample of height 0.
    const HeightGrid flat{{0.0f, 0.0f}, 1.0f, 1, 1, {0.0f}};
    Road road = road_from_osm_polyline(line, app.terrain ? *app.terrain : flat, width);
    commit_click_edit(app, [&](Doc& doc) {
        doc.roads.clear();
        doc.roads.push_back(std::move(road));
        // Bridges and shortcuts go with the roads they belonged to.
        doc.bridges.clear();
        for (Layout& layout : doc.layouts) layout.shortcuts.clear();
    });
    app.picked_roads.clear();
    app.selected_road = 0;
    app.selected_point.reset();
    app.tool = Tool::Select;
}

}  // namespace

void show_real_world_roads_row(App& app) {
    ImGui::BeginDisabled(app.picked_roads.empty());
    const bool create = ImGui::Button("Create track");
    ImGui::EndDisabled();
    if (create) create_track(app);
    ImGui::SameLine();
    if (ImGui::Button("Clear")) app.picked_roads.clear();
}

}  // namespace korvath
