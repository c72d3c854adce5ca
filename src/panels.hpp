#pragma once
// The side panel's body: the tab chosen by app.tab.

#include "app.hpp"
#include "host.hpp"

namespace korvath {

// Draws the Track, Terrain or Scenery tab, as app.tab chooses, inside the side panel's
// scroll area.
void show_terrain_tab(App& app, Host& host);

}  // namespace korvath
