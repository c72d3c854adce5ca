#pragma once
// The place picker's slippy map of raster tiles (Web-Mercator, 256-pixel tiles), which
// fetches and caches its tiles on a thread of its own.

#include <filesystem>
#include <memory>
#include <string>

namespace korvath {

// The map's view between frames.
struct MapView {
    double zoom = 14.0;
};

// Where the map's tiles come from. (Made by make_map_tile_source with the map widget.)
class MapTileSource {};

// The OpenStreetMap raster tiles, cached in `folder`, fetched with `user_agent`.
std::unique_ptr<MapTileSource> make_map_tile_source(std::filesystem::path folder, std::string user_agent);

}  // namespace korvath
