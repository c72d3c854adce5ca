/*
 * Draws the side panel for the current tab: the track and scenery tabs are handed to their own
 * functions, and the terrain tab is drawn here as a sculpt section followed by a paint section.
 * Everything is redrawn from App on each call. Tool, mode, radius, strength and channel are
 * written straight into App, while changes to the document go through commit_click_edit.
 */
#include "panels.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <imgui.h>

#include "actions.hpp"
#include "material_picker.hpp"
#include "panel_widgets.hpp"
#include "track_tab.hpp"

namespace korvath {

namespace {

constexpr float kMinRadiusM = 3.0f;
constexpr float kMaxRadiusM = 300.0f;
constexpr float kMinStrength = 0.1f;

// The position is the SculptMode value, since show_sculpt_mode_row casts the index; a reordered
// enum needs the same order here.
constexpr std::array<const char*, 5> kModeLabels = {"Raise", "Lower", "Smooth", "Flatten", "Noise"};
constexpr std::array<const char*, 4> kLayerLabels = {"R", "G", "B", "A"};

// A selectable sized to its text, so that several share a row.
bool small_selectable(const char* label, bool selected) {
    const ImVec2 size{ImGui::CalcTextSize(label).x, 0.0f};
    return ImGui::Selectable(label, selected, ImGuiSelectableFlags_None, size);
}

// Keeps the next item on this line while it fits in the panel, like a wrapping row.
void wrap_before(const char* label, bool first) {
    // Measures from the previous item, so the first of a row must skip it. An item ending at x =
    // 200 with spacing 8 and a 50 wide label needs the content edge at 258 or beyond to stay on
    // the line.
    if (first) return;
    const ImGuiStyle& style = ImGui::GetStyle();
    const float next = ImGui::GetItemRectMax().x + style.ItemSpacing.x + ImGui::CalcTextSize(label).x;
    const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
    if (next <= right) ImGui::SameLine();
}

void tool_button(App& app, Tool tool) {
    const std::string label(tool_label(tool));
    if (ImGui::Selectable(label.c_str(), app.tool == tool)) app.tool = tool;
}

void brush_settings(App& app) {
    slider_float("Radius  [ ]", app.brush_radius_m, kMinRadiusM, kMaxRadiusM, "%.0f");
    const float ceiling = brush_strength_ceiling(app.tool, app.sculpt_mode);
    // Clamped before the slider is drawn, because the ceiling moves with tool and mode: a strength
    // of 12 set for Raise becomes 5 on switching to Smooth.
    if (app.brush_strength > ceiling) app.brush_strength = ceiling;
    slider_float("Strength", app.brush_strength, kMinStrength, ceiling, "%.1f");
}

}  // namespace

float brush_strength_ceiling(Tool tool, SculptMode mode) {
    if (tool != Tool::Sculpt) return 5.0f;
    return mode == SculptMode::Smooth || mode == SculptMode::Flatten ? 5.0f : 20.0f;
}

void show_sculpt_mode_row(SculptMode& mode) {
    for (std::size_t i = 0; i < kModeLabels.size(); ++i) {
        wrap_before(kModeLabels[i], i == 0);
        const auto m = static_cast<SculptMode>(i);
        if (small_selectable(kModeLabels[i], mode == m)) mode = m;
    }
}

void show_ground_layer_row(App& app, Host& host, std::uint32_t k) {
    // Returns before PushID, so the ID stack stays balanced; k also indexes doc.ground below.
    if (k >= kLayerLabels.size()) return;
    ImGui::PushID(static_cast<int>(k));
    if (small_selectable(kLayerLabels[k], app.paint_channel == k)) app.paint_channel = k;
    ImGui::SameLine();
    const std::string salt = fmt::format("layer{}", k);
    const std::optional<std::string> picked =
        show_material_picker(app, host, salt.c_str(), app.doc.ground[k], kGroundThenRoad);
    // Runs only on a pick, so drawing the row alone makes no edit.
    if (picked) commit_click_edit(app, [&](Doc& doc) { doc.ground[k] = *picked; });
    ImGui::PopID();
}

void show_terrain_tab(App& app, Host& host) {
    switch (app.tab) {
        case SideTab::Track: show_track_tab(app, host); return;
        case SideTab::Scenery: show_scenery_tab(app, host); return;
        case SideTab::Terrain: break;
    }

    tool_button(app, Tool::Sculpt);
    if (app.tool == Tool::Sculpt) {
        // The mode row first, so that a change to Smooth or Flatten lowers the strength in
        // the same frame.
        show_sculpt_mode_row(app.sculpt_mode);
        brush_settings(app);
        hint_text("Drag on the ground. Roads stay on their bed; the terrain around them follows the sculpt.");
    }
    if (app.doc.sculpt && ImGui::Button("Reset sculpting")) {
        commit_click_edit(app, [](Doc& doc) { doc.sculpt.reset(); });
    }

    tool_button(app, Tool::PaintGround);
    // The layer rows show whichever tool is active; only the brush settings wait for PaintGround.
    for (std::uint32_t k = 0; k < 4; ++k) show_ground_layer_row(app, host, k);
    if (app.tool == Tool::PaintGround) {
        brush_settings(app);
        hint_text("Unpainted ground is automatic: layer R, rock (A) on steep slopes.");
    }
    if (app.doc.paint && ImGui::Button("Reset painting")) {
        commit_click_edit(app, [](Doc& doc) { doc.paint.reset(); });
    }
}

}  // namespace korvath
