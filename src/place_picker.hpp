#pragma once
// The body of the "Pick a real place" window, and the Track tab's real-world roads row.

#include <optional>
#include <string>

#include "app.hpp"
#include "doc.hpp"
#include "host.hpp"
#include "map_widget.hpp"

namespace korvath {

// The map, the coordinate field and the area's side inside the current window; the chosen
// centre when "Use this area" was pressed this frame, else nothing.
std::optional<LatLon> show_place_picker(Host& host, MapView& map, LatLon& centre, std::string& text, bool& invalid,
                                        float& size_m, MapTileSource& tiles);

// "Create track" (disabled while nothing is picked): the picked roads joined into one Main
// road on the terrain, replacing every road, bridge and layout shortcut in one undo step;
// "Clear": the picks dropped, the document untouched.
void show_real_world_roads_row(App& app);

}  // namespace korvath
