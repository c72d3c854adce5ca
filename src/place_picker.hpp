#pragma once
// The body of the "Pick a real place" window.

#include <optional>
#include <string>

#include "doc.hpp"
#include "host.hpp"
#include "map_widget.hpp"

namespace korvath {

// The map, the coordinate field and the area's side inside the current window; the chosen
// centre when "Use this area" was pressed this frame, else nothing.
std::optional<LatLon> show_place_picker(Host& host, MapView& map, LatLon& centre, std::string& text, bool& invalid,
                                        float& size_m, MapTileSource& tiles);

}  // namespace korvath
