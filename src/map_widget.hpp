#pragma once
// The place picker's slippy map of raster tiles (Web-Mercator, 256-pixel tiles), which
// fetches and caches its tiles on a thread of its own.

namespace korvath {

// The map's view between frames.
struct MapView {
    double zoom = 14.0;
};

// Where the map's tiles come from. (Made by make_map_tile_source with the map widget.)
class MapTileSource {};

}  // namespace korvath
