/*
 * Draws the frame around the editor's panels with ImGui, anew on each call. For the status bar, a
 * read-only pass first turns the App's pending jobs into a StatusRow, and the drawing code then
 * works from that row alone. Clicks act at once: Retry restarts the failed load, and a tab label
 * writes the caller's tab. The tab row is drawn before the scroll area, so a new choice shows in
 * the same frame.
 */
#include "status_bar.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <numbers>
#include <utility>

#include "jobs.hpp"
#include "menus.hpp"
#include "panels.hpp"

namespace korvath {

namespace {

// How often a shown spinner asks for a frame.
constexpr std::chrono::milliseconds kSpinnerFrame{33};

// Passing the end pointer means the view needs no terminating zero.
void text_view(std::string_view text) { ImGui::TextUnformatted(text.data(), text.data() + text.size()); }

}  // namespace

StatusRow status_row(const App& app) {
    StatusRow row;
    row.status = app.status;
    row.retry = app.failed_area.has_value();
    if (app.export_rx) {
        row.job = kExportingLabel;
        row.job_spinner = true;
    } else if (app.area_rx) {
        row.job = kLoadingAreaLabel;
        row.job_spinner = true;
    } else if (app.shape_rx) {
        row.job = kShapingLabel;
    }
    row.preparing_drive = app.drive_prep_rx.has_value();
    return row;
}

void retry_area_load(App& app) {
    if (!app.failed_area) return;
    // Copied first: set_terrain_source clears failed_area.
    const AreaLoadRequest failed = *app.failed_area;
    set_terrain_source(app, failed.source, failed.with_roads);
}

void show_menu_panel(App& app, Host& host) {
    if (ImGui::BeginMenuBar()) {
        show_menu_bar(app, host);
        ImGui::EndMenuBar();
    }
}

void show_status_panel(App& app, Host& host) { show_status_bar(app, host); }

void show_status_bar(App& app, Host& host) {
    // The row is a snapshot taken before Retry can act, so a job started by that click appears
    // from the next frame.
    const StatusRow row = status_row(app);
    text_view(row.status);
    if (row.retry) {
        ImGui::SameLine();
        if (ImGui::SmallButton("Retry")) retry_area_load(app);
    }
    bool spinning = false;
    if (!row.job.empty()) {
        ImGui::SameLine();
        if (row.job_spinner) {
            spinner();
            ImGui::SameLine();
            spinning = true;
        }
        text_view(row.job);
    }
    if (row.preparing_drive) {
        ImGui::SameLine();
        spinner();
        ImGui::SameLine();
        text_view(kPreparingDriveLabel);
        spinning = true;
    }
    // One request serves both spinners; the shaping text alone asks for no frames.
    if (spinning) host.request_repaint_after(kSpinnerFrame);
}

void show_side_panel(App& app, Host& host) {
    show_tab_bar(app.tab);
    ImGui::Separator();
    if (ImGui::BeginChild("side_scroll")) show_terrain_tab(app, host);
    // ImGui wants EndChild even when BeginChild returns false, unlike the menu bar's pair.
    ImGui::EndChild();
}

void show_tab_bar(SideTab& tab) {
    constexpr std::array<std::pair<const char*, SideTab>, 3> kTabs = {{
        {"Track", SideTab::Track},
        {"Terrain", SideTab::Terrain},
        {"Scenery", SideTab::Scenery},
    }};
    bool first = true;
    for (const auto& [label, value] : kTabs) {
        if (!first) ImGui::SameLine();
        first = false;
        // An explicit size keeps each label as wide as its text; a zero width would stretch the
        // first across the row.
        const ImVec2 size = ImGui::CalcTextSize(label);
        if (ImGui::Selectable(label, tab == value, 0, size)) tab = value;
    }
}

void spinner() {
    const float size = ImGui::GetTextLineHeight();
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // Draw-list shapes take no layout space, so Dummy reserves the square, after the cursor
    // position is read.
    ImGui::Dummy(ImVec2{size, size});
    ImDrawList* draw = ImGui::GetWindowDrawList();
    const float r = size * 0.4f;
    const ImVec2 centre{at.x + size * 0.5f, at.y + size * 0.5f};
    const float start = static_cast<float>(ImGui::GetTime()) * 6.0f;
    constexpr int kSegments = 16;
    draw->PathClear();
    for (int i = 0; i <= kSegments; ++i) {
        // The angle runs to 1.5 pi past start, leaving a quarter of the circle open.
        const float a = start + static_cast<float>(i) / kSegments * 1.5f * std::numbers::pi_v<float>;
        draw->PathLineTo(ImVec2{centre.x + std::cos(a) * r, centre.y + std::sin(a) * r});
    }
    draw->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, std::max(1.5f, size * 0.12f));
}

}  // namespace korvath
