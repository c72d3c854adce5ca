/*
 * Draws the controls for track furniture, night lighting and trees, then hands over to the props
 * and billboards sections. Document values are edited through local copies, and a change reaches
 * the document only through commit_click_edit for a single click or commit_continuous_edit for a
 * drag or slider. The active tool and the paint brush's density, radius and strength are
 * application state instead, so they are written directly and no commit is made. Which controls
 * appear follows from the current document and tool, read afresh on each call.
 */
#include <array>
#include <cmath>

#include <imgui.h>

#include "actions.hpp"
#include "billboards_panel.hpp"
#include "panel_widgets.hpp"
#include "panels.hpp"
#include "props_panel.hpp"

namespace korvath {

namespace {

// Ties a checkbox label to the flag it edits by pointer to member, so one loop serves the whole
// table. ImGui also derives the widget's ID from the label, so two rows must not share one.
struct FurnitureSwitch {
    const char* label;
    bool Furniture::*field;
};
constexpr std::array<FurnitureSwitch, 6> kFurniture = {{
    {"Start gantry and lights", &Furniture::start_gantry},
    {"Braking boards (150 / 100 / 50)", &Furniture::braking_boards},
    {"Corner numbers", &Furniture::corner_signs},
    {"Marshal posts", &Furniture::marshal_posts},
    {"Pit wall and team stands", &Furniture::pit_wall},
    {"Pit signs", &Furniture::pit_signs},
}};

constexpr float kNewNightSpacingM = 60.0f;

void furniture_section(App& app) {
    heading("Track furniture");
    hint_text("Placed from the track and updated as you edit it.");
    Furniture copy = app.doc.furniture;
    for (const FurnitureSwitch& s : kFurniture) ImGui::Checkbox(s.label, &(copy.*s.field));
    // The comparison limits commits to calls where a box was toggled; the edit then replaces the
    // whole Furniture value.
    if (!(copy == app.doc.furniture)) commit_click_edit(app, [&](Doc& doc) { doc.furniture = copy; });

    bool night = app.doc.night.has_value();
    if (ImGui::Checkbox("Night lighting", &night)) {
        // Switching off discards the spacing too, so switching on again starts at 60 m whatever
        // was set before.
        commit_click_edit(app, [night](Doc& doc) {
            if (night) {
                doc.night = Night{kNewNightSpacingM};
            } else {
                doc.night.reset();
            }
        });
    }
    // Refers to the last item drawn, so it must stay directly after the checkbox.
    if (ImGui::IsItemHovered()) {
        ImGui::SetTooltip("Lamp posts along the lap behind the barrier, lit at night under Custom Shaders Patch");
    }
    if (app.doc.night) {
        float every = app.doc.night->every_m;
        const WidgetResponse r = drag_float("##lamp_spacing", every, 0.5f, 20.0f, 300.0f, "A lamp every %.0f m");
        // Night is rebuilt from the spacing alone: a further field added to it would be reset by
        // this drag.
        commit_continuous_edit(app, r, [every](Doc& doc) { doc.night = Night{every}; });
    }
}

void trees_section(App& app) {
    heading("Trees");
    float per_ha = app.doc.trees.per_ha;
    const WidgetResponse around = drag_float("##around_roads", per_ha, 0.2f, 0.0f, 60.0f, "Around roads %.1f per ha");
    commit_continuous_edit(app, around, [per_ha](Doc& doc) { doc.trees.per_ha = per_ha; });

    const std::string paint_label(tool_label(Tool::PaintTrees));
    if (ImGui::Selectable(paint_label.c_str(), app.tool == Tool::PaintTrees)) app.tool = Tool::PaintTrees;
    if (app.tool == Tool::PaintTrees) {
        slider_float("Density per ha", app.paint_trees_per_ha, 1.0f, 250.0f, "%.0f");
        slider_float("Radius  [ ]", app.brush_radius_m, 3.0f, 300.0f, "%.0f");
        // Lowers the stored strength itself, not just the slider's view: 8 becomes 5 as soon as
        // this tool's controls are drawn.
        if (app.brush_strength > 5.0f) app.brush_strength = 5.0f;
        slider_float("Strength", app.brush_strength, 0.1f, 5.0f, "%.1f");
        hint_text("Drag to paint trees at this density anywhere; Shift-drag erases painted trees. "
                  "Set \"Around roads\" to 0 to have only painted forest.");
    }
    if (app.doc.tree_density && ImGui::Button("Clear painted trees")) {
        commit_click_edit(app, [](Doc& doc) { doc.tree_density.reset(); });
    }

    // Labels match trees.mix by index, so their order must follow it.
    constexpr std::array<const char*, 3> kShares = {"Pine", "Broadleaf", "Bush"};
    std::array<float, 3> mix = app.doc.trees.mix;
    for (std::size_t i = 0; i < kShares.size(); ++i) {
        const WidgetResponse r = slider_float(kShares[i], mix[i], 0.0f, 1.0f, "%.2f");
        // Each slider commits the whole mix. Nothing here makes the three shares add up to 1.
        commit_continuous_edit(app, r, [mix](Doc& doc) { doc.trees.mix = mix; });
    }
    if (ImGui::Button("Reseed trees")) commit_click_edit(app, [](Doc& doc) { doc.trees.seed += 1; });
}

}  // namespace

void show_scenery_tab(App& app, Host& host) {
    furniture_section(app);
    ImGui::Separator();
    trees_section(app);
    ImGui::Separator();
    show_props_section(app, host);
    ImGui::Separator();
    show_billboards_section(app, host);
}

}  // namespace korvath
