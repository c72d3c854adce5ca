/*
 * Draws the controls for choosing, naming and changing a track layout, and for reversing or
 * removing a shortcut road, with ImGui. show_layout_section runs the rows top to bottom: the
 * layout row may change app.layout_index, which rebuilds the preview, and the rows after it work
 * on a scratch copy of the chosen layout. Changes go back to the document through callbacks handed
 * to commit_click_edit for single clicks and commit_continuous_edit for drags and typing.
 */
#include <algorithm>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_stdlib.h>

#include "actions.hpp"
#include "material_picker.hpp"
#include "picking.hpp"
#include "track_tab.hpp"

namespace korvath {

namespace {

bool has_closed_main(std::span<const Road> roads) {
    return std::any_of(roads.begin(), roads.end(), [](const Road& r) { return r.kind == RoadKind::Main && r.closed; });
}

bool has_pit(std::span<const Road> roads) {
    return std::any_of(roads.begin(), roads.end(), [](const Road& r) { return r.kind == RoadKind::Pit; });
}

}  // namespace

void show_layout_row(App& app, std::span<const std::string> names, std::uint64_t current, std::uint64_t& new_index) {
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("Layout");
    ImGui::SameLine();
    // Room kept for the buttons right of the combo, measured before it is drawn because its width
    // must be set first; "Remove" counts only when two or more names make it appear.
    const float buttons = ImGui::CalcTextSize("Add").x + (names.size() >= 2 ? ImGui::CalcTextSize("Remove").x : 0.0f) +
                          4.0f * ImGui::GetStyle().ItemSpacing.x + 4.0f * ImGui::GetStyle().FramePadding.x;
    ImGui::SetNextItemWidth(std::max(60.0f, ImGui::GetContentRegionAvail().x - buttons));
    const char* shown = current < names.size() ? names[current].c_str() : "";
    if (ImGui::BeginCombo("##layout", shown)) {
        std::uint64_t chosen = current;
        if (layout_choices(names, chosen)) new_index = chosen;
        ImGui::EndCombo();
    }
    ImGui::SameLine();
    if (ImGui::SmallButton("Add")) {
        commit_click_edit(app, [current](Doc& doc) {
            // A copy, taken before push_back can move the list's elements. The name counts the
            // layouts after this call: with one in the list the new one is "Layout 2".
            Layout added = ensure_default_layout(doc, current);
            added.name = fmt::format("Layout {}", doc.layouts.size() + 1);
            doc.layouts.push_back(std::move(added));
        });
        // Needs the edit above to have run already: the new layout is then the last one.
        new_index = app.doc.layouts.size() - 1;
    } else {
        item_tooltip("Another way round: GP, National, Club…");
    }
    if (names.size() >= 2) {
        ImGui::SameLine();
        if (ImGui::SmallButton("Remove")) {
            commit_click_edit(app, [current](Doc& doc) {
                if (current < doc.layouts.size()) doc.layouts.erase(doc.layouts.begin() + static_cast<std::ptrdiff_t>(current));
            });
            // Selects the layout before the removed one; removing the first keeps index 0, now the
            // layout that followed it.
            new_index = current == 0 ? 0 : current - 1;
        }
    }
}

WidgetResponse show_layout_name_row(std::string& name) {
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("Name");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(-FLT_MIN);
    ImGui::InputText("##layout_name", &name);
    return last_item_response();
}

void show_layout_section(App& app) {
    // At least 1, so a document without layouts still shows one entry and count - 1 cannot wrap
    // below zero.
    const std::uint64_t count = std::max<std::uint64_t>(app.doc.layouts.size(), 1);
    const std::uint64_t current = std::min(app.layout_index, count - 1);
    TrackTabScratch& scratch = app.track_scratch;
    std::vector<std::string>& names = scratch.layout_names;
    collect_layout_names(app.doc, 0, count, names);
    std::uint64_t new_index = current;
    show_layout_row(app, names, current, new_index);
    // Compared with the stored index, not with `current`, so an index that was out of range and
    // got clamped is also written back: 5 with three layouts becomes 2.
    if (new_index != app.layout_index) {
        app.layout_index = new_index;
        rebuild_preview_scene(app);
    }

    // The rows below work on the layout chosen at the start of this frame's section, which
    // a row above may just have removed: stop until the next frame then.
    const std::uint64_t index = std::min(app.layout_index, std::max<std::uint64_t>(app.doc.layouts.size(), 1) - 1);
    // A copy (the rows below edit the document), assigned into one that keeps its memory.
    Layout& layout = scratch.layout;
    // After the clamp this fails only when the document has no layouts.
    if (index < app.doc.layouts.size()) {
        layout = app.doc.layouts[index];
    } else {
        layout = layout_by_index(app.doc, index);
    }

    if (!app.doc.layouts.empty()) {
        std::string& name = scratch.layout_name;
        name.assign(layout.name);
        const WidgetResponse r = show_layout_name_row(name);
        commit_continuous_edit(app, r, [&](Doc& doc) { ensure_default_layout(doc, index).name = name; });
    }

    // The shortcut roads in order (a row's edit changes the layout, never the roads).
    for (std::uint64_t road = 0; road < app.doc.roads.size(); ++road) {
        if (app.doc.roads[road].kind != RoadKind::Shortcut) continue;
        // The road index keeps the checkbox ids apart when two shortcuts show the same name.
        ImGui::PushID(static_cast<int>(road));
        bool takes = std::find(layout.shortcuts.begin(), layout.shortcuts.end(), road) != layout.shortcuts.end();
        const InlineText label("Takes {}", road_display_name(app.doc.roads, road));
        if (ImGui::Checkbox(label.c_str(), &takes)) {
            commit_click_edit(app, [&](Doc& doc) {
                std::vector<std::uint64_t>& list = ensure_default_layout(doc, index).shortcuts;
                // Erased first either way, so the list holds the road at most once; ticking 3 in
                // {4, 2} gives {4, 2, 3}.
                std::erase(list, road);
                if (takes) list.push_back(road);
            });
        }
        ImGui::PopID();
    }

    // build_layout_lap turns only a closed lap to start_m, so an open road gets no such row.
    if (has_closed_main(app.doc.roads)) {
        float start = layout.start_m;
        ImGui::SetNextItemWidth(-FLT_MIN);
        const WidgetResponse r =
            drag_float("##start_line", start, 1.0f, -FLT_MAX, FLT_MAX, "Start line moved %.0f m along the lap");
        commit_continuous_edit(app, r, [&](Doc& doc) { ensure_default_layout(doc, index).start_m = start; });
    }

    // Capped before the cast so a huge unsigned count cannot turn negative as an int.
    int pits = static_cast<int>(std::min<std::uint32_t>(app.doc.layouts.empty() ? app.doc.pits : layout.pits, 1000));
    ImGui::SetNextItemWidth(-FLT_MIN);
    const WidgetResponse p = drag_int("##pits", pits, 0.25f, 1, 32, "Pit boxes / grid slots %d");
    commit_continuous_edit(app, p, [&](Doc& doc) {
        // Keeps the stored count within 1 to 32 whatever the widget hands back.
        const auto value = static_cast<std::uint32_t>(std::clamp(pits, 1, 32));
        // Without layouts the count belongs to the document, the same place it was read from
        // above.
        if (doc.layouts.empty()) {
            doc.pits = value;
        } else {
            ensure_default_layout(doc, index).pits = value;
        }
    });

    if (has_pit(app.doc.roads)) {
        bool uses = layout.pit_lane;
        if (ImGui::Checkbox("Uses the pit lane", &uses)) {
            commit_click_edit(app, [&](Doc& doc) { ensure_default_layout(doc, index).pit_lane = uses; });
        }
        item_tooltip("Without it, cars start their stops from the grid");
    }
}

void show_shortcut_row(App& app, std::uint64_t road) {
    if (road >= app.doc.roads.size()) return;
    if (ImGui::Button("Reverse")) {
        commit_click_edit(app, [road](Doc& doc) {
            std::vector<CtrlPt>& points = doc.roads[road].points;
            // A shortcut runs from its first point to its last, so reversing the points turns its
            // driving direction, which has to follow the main road where that is open.
            std::reverse(points.begin(), points.end());
        });
    } else if (ImGui::IsItemHovered()) {
        ImGui::SetTooltip("Swap the ends it leaves and rejoins the main road at");
    }
    ImGui::SameLine();
    // Kept last: once the road is removed, `road` may name another road or none.
    if (ImGui::Button("Remove shortcut")) remove_road(app, road);
}

}  // namespace korvath
