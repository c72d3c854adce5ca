// The Track tab, top to bottom: export error | checks | test drive | track name | details |
// layout | tool | real-world roads | roads (list, pit lane and shortcut buttons, shortcut
// row, crossings, the selected road and its selected point) | hint.

#include "track_tab.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_stdlib.h>

#include "actions.hpp"
#include "crossings_panel.hpp"
#include "dressing_editor.hpp"
#include "material_picker.hpp"
#include "place_picker.hpp"
#include "preview.hpp"
#include "road.hpp"
#include "section.hpp"
#include "test_drive_row.hpp"

namespace korvath {

namespace {

// Returns the lowest index whose road has this kind, or nullopt when there is none, so with
// several pit lanes road_buttons acts on the first one in the list.
std::optional<std::uint64_t> first_of_kind(std::span<const Road> roads, RoadKind kind) {
    for (std::size_t i = 0; i < roads.size(); ++i) {
        if (roads[i].kind == kind) return i;
    }
    return std::nullopt;
}

// Counts the findings once for both the title and the header's default state: with 5 findings of
// which 2 are errors, the title gets 2 errors and 3 warnings and the header starts open.
void checks_section(App& app) {
    std::size_t errors = 0;
    for (const TrackIssue& issue : app.issues) errors += issue.is_error;
    fmt::memory_buffer title;
    append_checks_title(title, errors, app.issues.size() - errors);
    // ImGui derives the header's id from the part after "###", so the open state survives a change
    // in the counts. The memory buffer does not end its text itself, and CollapsingHeader reads up
    // to a NUL, hence the '\0'.
    fmt::format_to(std::back_inserter(title), "###checks{}", '\0');
    std::optional<Vec3> look_at;
    // ImGui reads the default only while the user has never toggled the header.
    if (ImGui::CollapsingHeader(title.data(), errors > 0 ? ImGuiTreeNodeFlags_DefaultOpen : 0)) {
        show_checks_list(app.issues, look_at);
    }
    apply_check_look_at(app.camera, look_at);
}

// Typing goes to app.name_edit, and commit_name_edit takes it over when the field is left.
// IsItemDeactivated asks about the last item drawn, so no widget may come between it and the
// field.
void track_name(App& app) {
    heading("Track");
    // A negative width is measured from the right edge in ImGui, so this tiny one stretches the
    // field across the panel.
    ImGui::SetNextItemWidth(-FLT_MIN);
    ImGui::InputText("##track_name", &app.name_edit);
    if (ImGui::IsItemDeactivated()) commit_name_edit(app);
}

void tool_list(App& app) {
    heading("Tool");
    for (Tool tool : {Tool::Select, Tool::PlacePoints, Tool::SketchRoad, Tool::PickRoads}) {
        // Picking needs roads to pick from, so this tool has no row while area_roads is empty.
        if (tool == Tool::PickRoads && app.area_roads.empty()) continue;
        // The labels are string literals, so their views end in a NUL.
        if (ImGui::Selectable(tool_label(tool).data(), app.tool == tool) && app.tool != tool) app.tool = tool;
    }
}

void real_world_roads(App& app) {
    if (app.area_roads.empty()) return;
    ImGui::Separator();
    heading("Real-world roads");
    ImGui::Text("%zu roads picked", app.picked_roads.size());
    show_real_world_roads_row(app);
}

// Appends `road`, selects it and switches to Place points, so that the next clicks in the
// 3D view place its points.
void add_road(App& app, Road road) {
    // The lambda moves `road` into the document, so it is good for one call: a second would append
    // an emptied road.
    commit_click_edit(app, [&](Doc& doc) { doc.roads.push_back(std::move(road)); });
    // Taken after the commit, when the new road is the last one: with 3 roads before, the new
    // index is 3.
    app.selected_road = app.doc.roads.size() - 1;
    // The index belonged to the road selected before and could point at an unrelated point of the
    // new one.
    app.selected_point.reset();
    app.tool = Tool::PlacePoints;
}

void road_list(App& app) {
    for (std::size_t i = 0; i < app.doc.roads.size(); ++i) {
        // The row number is the id scope, so that roads with equal display names remain separate
        // items for ImGui.
        ImGui::PushID(static_cast<int>(i));
        const std::string name = road_display_name(app.doc.roads, i);
        // A click on the row that is already selected changes nothing, which keeps the selected
        // point.
        if (ImGui::Selectable(name.c_str(), i == app.selected_road) && i != app.selected_road) {
            app.selected_road = i;
            app.selected_point.reset();
        }
        ImGui::PopID();
    }
}

// The pit lane button has three states: "Remove" while the first pit lane is the selected road,
// nothing while it exists but another road is selected, and "Add" when there is no pit lane but a
// main road exists. Both lookups are made before the buttons and are not repeated after a click.
void road_buttons(App& app) {
    const std::optional<std::uint64_t> pit = first_of_kind(app.doc.roads, RoadKind::Pit);
    const bool has_main = first_of_kind(app.doc.roads, RoadKind::Main).has_value();
    if (pit && app.selected_road == *pit) {
        if (ImGui::Button("Remove pit lane")) remove_road(app, *pit);
    } else if (!pit && has_main) {
        if (ImGui::Button("Add pit lane")) {
            add_road(app, new_pit_lane_road());
        } else {
            // Attaches to the button just drawn; in the frame of a click add_road runs instead.
            item_tooltip("Click points beside the main road; ends near the track join it with a taper.");
        }
    }
    if (has_main) {
        if (ImGui::Button("Add shortcut")) {
            add_road(app, new_shortcut_road());
        } else {
            item_tooltip("Click points from the main road across to it again; the ends snap onto it. Layouts that "
                    "take it skip the main road between its ends.");
        }
    }
    // The buttons above may have changed the road list and the selection, so index and kind are
    // read anew here.
    if (app.selected_road < app.doc.roads.size() && app.doc.roads[app.selected_road].kind == RoadKind::Shortcut) {
        show_shortcut_row(app, app.selected_road);
    }
}

void crossings_section(App& app) {
    if (app.crossings.empty()) return;
    ImGui::Separator();
    // As with the checks header, the id after "###" keeps the open state when the number of
    // crossings changes.
    const InlineText title("Crossings ({})###crossings", app.crossings.size());
    if (ImGui::CollapsingHeader(title.c_str(), ImGuiTreeNodeFlags_DefaultOpen)) {
        // Copies, since a row's edit rebuilds both; assigned into lists that keep their memory.
        TrackTabScratch& scratch = app.track_scratch;
        scratch.crossings = app.crossings;
        scratch.roads = app.doc.roads;
        std::optional<Vec3> look_at;
        // A scope of its own: the checks list above numbers its "Show" buttons the same way,
        // and ImGui gives a click on a second item of one id to the first.
        ImGui::PushID("crossings");
        show_crossings_list(app, scratch.crossings, scratch.roads, look_at);
        ImGui::PopID();
        apply_crossing_look_at(app.camera, look_at);
    }
}

// Expects `r` to be a valid road index, which selected_road has checked. A point index past the
// road's end draws nothing and is left as it is.
void selected_point(App& app, std::uint64_t r) {
    if (!app.selected_point || *app.selected_point >= app.doc.roads[r].points.size()) return;
    const std::uint64_t i = *app.selected_point;
    ImGui::Separator();
    // Points are numbered from 1 on screen, so index 0 reads "Point 1".
    heading(InlineText("Point {}", i + 1).view());
    ImGui::PushID("point");
    const CtrlPt& point = app.doc.roads[r].points[i];
    // The widget works on a local copy, and the document is written through
    // commit_continuous_edit, which gets the widget's response to decide by. The bank below
    // follows the same pattern.
    float width = point.width;
    ImGui::SetNextItemWidth(-FLT_MIN);
    const WidgetResponse w = drag_float("##width", width, 0.1f, 4.0f, 30.0f, "Width %.1f m");
    commit_continuous_edit(app, w, [&](Doc& doc) { doc.roads[r].points[i].width = width; });

    // Read through app.doc again, not through `point`, so nothing here relies on that reference
    // after the commit above.
    float bank = app.doc.roads[r].points[i].bank_deg;
    ImGui::SetNextItemWidth(-FLT_MIN);
    const WidgetResponse b = drag_float("##bank", bank, 0.1f, -15.0f, 15.0f, "Bank %.1f°");
    commit_continuous_edit(app, b, [&](Doc& doc) { doc.roads[r].points[i].bank_deg = bank; });

    bool own = app.doc.roads[r].points[i].style.has_value();
    if (ImGui::Checkbox("Change dressing from here", &own)) {
        // Looked up before the edit: ticking stores this style as the point's own, as the start
        // for further changes, and unticking clears the point's style.
        const Style in_force = style_at_point(app.doc.roads[r], i);
        commit_click_edit(app, [&](Doc& doc) {
            if (own) {
                doc.roads[r].points[i].style = in_force;
            } else {
                doc.roads[r].points[i].style.reset();
            }
        });
    }
    if (const std::optional<Style>& style = app.doc.roads[r].points[i].style) {
        show_side_editor(app, *style, DressingTarget{i});
    }
    ImGui::PopID();
}

// Works on a copy of the selected index. The paint and dressing editors get the whole app and may
// change the road list, so the index is checked again after each of them before the road is read.
// Every early return after PushID must pop the id, since ImGui needs the two balanced.
void selected_road(App& app, Host& host) {
    const std::uint64_t r = app.selected_road;
    if (r >= app.doc.roads.size()) return;
    ImGui::Separator();
    const RoadKind kind = app.doc.roads[r].kind;
    heading(kind == RoadKind::Pit ? "Pit lane" : "Road");
    ImGui::PushID("road");

    // A shortcut gets neither checkbox: closing applies to main roads and joining to pit lanes.
    if (kind == RoadKind::Main) {
        bool closed = app.doc.roads[r].closed;
        if (ImGui::Checkbox("Closed loop", &closed)) commit_click_edit(app, [&](Doc& doc) { doc.roads[r].closed = closed; });
    } else if (kind == RoadKind::Pit) {
        bool join = app.doc.roads[r].profile.join_track;
        if (ImGui::Checkbox("Join the track at both ends", &join)) {
            commit_click_edit(app, [&](Doc& doc) { doc.roads[r].profile.join_track = join; });
        }
        item_tooltip("Each end near the track grows out of its edge over a 70 m taper, at the track's height and banking");
    }
    bool kerbs = app.doc.roads[r].profile.kerbs;
    if (ImGui::Checkbox("Kerbs on corners", &kerbs)) {
        commit_click_edit(app, [&](Doc& doc) { doc.roads[r].profile.kerbs = kerbs; });
    }

    const std::string surface = app.doc.roads[r].profile.asphalt;
    if (std::optional<std::string> picked = show_material_picker(app, host, "surface", surface, kRoadOnly)) {
        commit_click_edit(app, [&](Doc& doc) { doc.roads[r].profile.asphalt = std::move(*picked); });
    }

    show_road_paint_and_runoff(app);
    if (r >= app.doc.roads.size()) {
        ImGui::PopID();
        return;
    }
    if (ImGui::CollapsingHeader("Dressing from the start")) show_road_dressing(app);
    if (r >= app.doc.roads.size()) {
        ImGui::PopID();
        return;
    }

    ImGui::TextUnformatted(InlineText("Length: {:.0f} m", cached_road_length(app, app.doc.roads[r])).c_str());
    ImGui::TextUnformatted(InlineText("Points: {}", app.doc.roads[r].points.size()).c_str());
    // Popped before the point's section, so the "point" ids do not lie inside the "road" scope.
    ImGui::PopID();
    selected_point(app, r);
}

}  // namespace

// Starts from default_profile and overrides what differs, with one Side value used for both sides.
// The points stay empty because add_road switches to the tool that places them.
Road new_pit_lane_road() {
    Road road;
    road.kind = RoadKind::Pit;
    road.profile = default_profile();
    road.profile.kerbs = false;
    road.profile.wall = false;
    road.profile.verge_m = 8.0f;
    const Side side{Verge::Grass, 2.0f, Barrier::None, 3.0f};
    road.profile.style = Style{side, side, KerbStyle::RedWhite, false, KerbShape::Flat};
    return road;
}

Road new_shortcut_road() {
    Road road;
    road.kind = RoadKind::Shortcut;
    road.profile = default_profile();
    return road;
}

// The cache holds one road with its length and compares the whole road, so a change that
// operator== sees leads to new sampling, and asking for two roads in turn samples both each time.
// A road without samples is cached too, as 0.
float cached_road_length(App& app, const Road& road) {
    if (app.road_length && app.road_length->first == road) return app.road_length->second;
    const std::vector<RoadSample> samples = sample_road_by_arc_length(road, 1.0f);
    const float length = samples.empty() ? 0.0f : samples.back().s;
    app.road_length.emplace(road, length);
    return length;
}

// Controls act while they are drawn, so order matters: the road list comes before selected_road,
// and a click on a row shows that road's settings further down in the same frame.
void show_track_tab(App& app, Host& host) {
    if (app.export_error) {
        error_text(*app.export_error);
        ImGui::Separator();
    }
    checks_section(app);
    ImGui::Separator();
    show_test_drive_row(app, host);
    ImGui::Separator();
    track_name(app);
    if (ImGui::CollapsingHeader("Details")) show_track_details(app);
    show_layout_section(app);
    ImGui::Separator();
    tool_list(app);
    real_world_roads(app);

    if (!app.doc.roads.empty()) {
        ImGui::Separator();
        heading("Roads");
        road_list(app);
        road_buttons(app);
        crossings_section(app);
        selected_road(app, host);
    }

    // Also true for an empty project, where no index is below a size of 0.
    if (app.selected_road >= app.doc.roads.size() && app.tool != Tool::PickRoads) {
        ImGui::Separator();
        ImGui::TextUnformatted("Click on the ground to place road points.");
    }
}

}  // namespace korvath
