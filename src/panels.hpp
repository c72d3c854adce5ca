#pragma once
// The side panel's body: the tab chosen by app.tab, and the Terrain and Scenery tabs.
//
// Every document change here is a click edit or a continuous edit (actions.hpp); tool
// settings (tool, sculpt mode, brush, paint layer, tree paint density) change the App alone
// and make no undo step.

#include "app.hpp"
#include "host.hpp"
#include "sculpt.hpp"

namespace korvath {

// Draws the Track, Terrain or Scenery tab, as app.tab chooses, inside the side panel's
// scroll area. The Terrain tab: "Sculpt  (T)" with its modes and brush, "Reset sculpting"
// while a sculpt layer exists, "Paint ground  (B)", the four ground-layer rows (always),
// the paint brush, "Reset painting" while a paint layer exists.
void show_terrain_tab(App& app, Host& host);

// The five mode buttons "Raise" .. "Noise" on one wrapping row, bound to `mode`.
void show_sculpt_mode_row(SculptMode& mode);

// Ground layer k (0 .. 3): the layer button "R", "G", "B" or "A" bound to app.paint_channel
// and the material picker of Doc.ground[k] (ground materials, then road materials); a
// material picked that differs is one click edit.
void show_ground_layer_row(App& app, Host& host, std::uint32_t k);

// The strength ceiling of the current brush: 20 for Raise, Lower and Noise, 5 for Smooth
// and Flatten, 5 for Paint ground and Paint trees.
float brush_strength_ceiling(Tool tool, SculptMode mode);

// The Scenery tab: track furniture and night lighting, trees and the Paint trees tool,
// then the props and the billboards sections.
void show_scenery_tab(App& app, Host& host);

}  // namespace korvath
