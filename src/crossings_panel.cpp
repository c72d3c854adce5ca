/*
 * Draws one block per road crossing and turns clicks into edits of the document's bridges. A
 * crossing stores no link to its bridge: each block looks it up with nearest_bridge in every
 * frame, so an index holds only until the next edit and is tested again before use. Changes to the
 * document go through commit_click_edit or commit_continuous_edit, while "Show" only fills a slot
 * for apply_crossing_look_at.
 */
#include "crossings_panel.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

#include <fmt/format.h>
#include <imgui.h>

#include "actions.hpp"
#include "panel_widgets.hpp"

namespace korvath {
namespace {

constexpr float kBridgeClearance = 5.0f;  // m, a new bridge's
constexpr float kLookDistance = 120.0f;   // m at most after "Show"

}  // namespace

Vec3 crossing_look_point(const RoadCrossing& c) {
    // fmax leaves out one NaN; both NaN give NaN, which would send the camera nowhere.
    const float h = std::fmax(c.a.height, c.b.height);
    // The crossing's point is a ground-plane pair, so its y becomes the world z and the height
    // takes the middle place: point (10, 20) with heights 3 and 7 gives (10, 7, 20).
    return Vec3{c.point.x, std::isnan(h) ? 0.0f : h, c.point.y};
}

std::string crossing_label(std::size_t i, const RoadCrossing& c, std::span<const Road> roads) {
    if (c.a.road == c.b.road) return fmt::format("{}. {} crosses itself", i + 1, road_display_name(roads, c.a.road));
    // Labels count from 1, while the ImGui ids and the loop count from 0.
    return fmt::format("{}. {} × {}", i + 1, road_display_name(roads, c.a.road), road_display_name(roads, c.b.road));
}

void apply_crossing_look_at(OrbitCamera& camera, const std::optional<Vec3>& look_at) {
    if (!look_at) return;
    camera.target = *look_at;
    camera.distance = std::min(camera.distance, kLookDistance);
}

void show_crossing_row(std::size_t i, const RoadCrossing& c, std::span<const Road> roads,
                       std::optional<Vec3>& look_at) {
    if (ImGui::Button("Show")) look_at = crossing_look_point(c);
    ImGui::SameLine();
    const std::string label = crossing_label(i, c, roads);
    // TextUnformatted reads no format codes, so a "%" in a road's name is shown as it is.
    ImGui::TextUnformatted(label.c_str(), label.c_str() + label.size());
}

void show_bridge_over_row(App& app, std::size_t bridge, const RoadCrossing& c, std::span<const Road> roads) {
    if (bridge >= app.doc.bridges.size()) return;
    const bool a_up = upper_is_a(c, app.doc.bridges[bridge].over);
    const CrossingEnd& upper = a_up ? c.a : c.b;
    // Copied out here because a swap stores this direction as the bridge's new `over`, which
    // upper_is_a then judges the ends by.
    const Vec2 lower_dir = a_up ? c.b.dir : c.a.dir;
    const std::string label = fmt::format("Over: {} at {:.0f} m", road_display_name(roads, upper.road), upper.s);
    ImGui::TextUnformatted(label.c_str(), label.c_str() + label.size());
    ImGui::SameLine();
    const bool swap = ImGui::Button("Swap");
    item_tooltip("Carry the other stretch over instead");
    if (swap) {
        commit_click_edit(app, [&](Doc& doc) {
            // The index was tested against app.doc; the edit tests it again against the document
            // it is given.
            if (bridge < doc.bridges.size()) doc.bridges[bridge].over = lower_dir;
        });
    }
}

void show_crossings_list(App& app, std::span<const RoadCrossing> crossings, std::span<const Road> roads,
                         std::optional<Vec3>& look_at) {
    for (std::size_t i = 0; i < crossings.size(); ++i) {
        const RoadCrossing& c = crossings[i];
        // The clamp keeps the cast to int within range for any index.
        ImGui::PushID(static_cast<int>(std::min<std::size_t>(i, INT32_MAX)));
        show_crossing_row(i, c, roads, look_at);
        // Searched inside the loop, since a block drawn earlier in the same frame may have added
        // or removed a bridge and shifted the indices.
        const std::optional<std::size_t> bridge = nearest_bridge(app.doc.bridges, c.point);
        bool ticked = bridge.has_value();
        const bool toggled = ImGui::Checkbox("Bridge", &ticked);
        item_tooltip("One stretch is raised over the other on a deck with parapets, piers and ramps");
        if (toggled) {
            commit_click_edit(app, [&](Doc& doc) {
                if (const std::optional<std::size_t> now = nearest_bridge(doc.bridges, c.point)) {
                    doc.bridges.erase(doc.bridges.begin() + static_cast<std::ptrdiff_t>(*now));
                } else {
                    doc.bridges.push_back(Bridge{c.point, c.a.dir, kBridgeClearance});
                }
            });
        } else if (bridge) {
            show_bridge_over_row(app, *bridge, c, roads);
            // "Swap" in the row above may just have committed an edit, so the index is tested once
            // more before it is read.
            if (*bridge < app.doc.bridges.size()) {
                // The widget drags this local copy; the document gets the value only through the
                // commit below.
                float clearance = app.doc.bridges[*bridge].clearance_m;
                ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x);
                const WidgetResponse r = drag_float("##clearance", clearance, 0.05f, 2.0f, 15.0f, "Clearance %.1f m");
                commit_continuous_edit(app, r, [&](Doc& doc) {
                    if (*bridge < doc.bridges.size()) doc.bridges[*bridge].clearance_m = clearance;
                });
            }
        }
        ImGui::PopID();
    }
}

}  // namespace korvath
