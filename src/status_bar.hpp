#pragma once
// The frames around the panels' contents: the menu panel's bar, the status bar with its job
// indicators and Retry, and the side panel with its tab row and the scroll area around the
// tab shown. Redrawn every frame from the App; nothing is kept but `tab`.

#include <string_view>

#include "app.hpp"
#include "host.hpp"

namespace korvath {

// The job texts of the status bar.
inline constexpr std::string_view kExportingLabel = "Exporting\u2026";
inline constexpr std::string_view kLoadingAreaLabel = "Loading elevation and roads\u2026";
inline constexpr std::string_view kShapingLabel = "Shaping terrain\u2026";
inline constexpr std::string_view kPreparingDriveLabel = "Preparing test drive\u2026";

// What the status row shows, left to right: the status text (possibly empty), Retry while a
// failed area load is kept, the first of export, area load and shaping that runs (the first
// two with a spinner), and the test drive's preparation with a spinner.
struct StatusRow {
    std::string_view status;
    bool retry = false;
    std::string_view job;  // empty: none of the three runs
    bool job_spinner = false;
    bool preparing_drive = false;
};

StatusRow status_row(const App& app);

// The Retry button's action: set_terrain_source with the failed load's source and roads
// flag (which clears failed_area). Nothing when no load failed.
void retry_area_load(App& app);

// The bar of the "menu" panel: the menus inside the window's menu bar.
void show_menu_panel(App& app, Host& host);

// The "status" panel: one row, show_status_bar.
void show_status_panel(App& app, Host& host);

// The widgets of status_row; Retry calls set_terrain_source with the failed load's source
// and roads flag. While a spinner shows, the host is asked for frames so that it turns.
void show_status_bar(App& app, Host& host);

// The side panel: the tab row, a separator and a vertical scroll area holding
// show_terrain_tab (which draws the tab chosen).
void show_side_panel(App& app, Host& host);

// "Track", "Terrain", "Scenery" as selectable labels on one row, the current one selected;
// a click sets `tab` at once, so a label drawn after it already shows the new choice.
void show_tab_bar(SideTab& tab);

// A small turning arc of one text line's height at the cursor, its angle from ImGui's time.
void spinner();

}  // namespace korvath
