#pragma once
// The elevation tiles of one area as one image of heights, and the height at a latitude and
// longitude read from it.

#include <cstdint>
#include <span>
#include <vector>

#include "geo/projection.hpp"
#include "geo/tiles.hpp"
#include "grid.hpp"
#include "result.hpp"

namespace korvath {

// Mosaic pixel (px, py) is world pixel (origin_x * 256 + px, origin_y * 256 + py) of the
// Web-Mercator pyramid at `zoom`. A well-formed mosaic holds exactly width * height heights.
struct ElevationMosaic {
    std::vector<float> heights;  // metres, rows north to south, west to east; NaN = no data
    std::uint32_t width = 0;     // pixels, a multiple of 256
    std::uint32_t height = 0;
    std::uint32_t origin_x = 0;  // column and row of the top-left tile
    std::uint32_t origin_y = 0;
    std::uint8_t zoom = 15;
};

// Height in metres at (lat, lon) in degrees: the point's Web-Mercator pixel position, pixel
// centres on whole numbers, clamped into the image, blended bilinearly from the four
// surrounding pixels, leaving out those that are not finite and dividing by the remaining
// weight. NaN when none of the four is finite, for a NaN coordinate, and for a mosaic whose
// heights do not fill width * height (never read then).
float elevation_at_latlon(const ElevationMosaic& mosaic, double lat, double lon);

// ---- Elevation import: terrarium tiles at zoom 15 to a height grid ----

// Height of one terrarium pixel: r * 256 + g + b / 256 - 32768 metres.
float terrarium_height(std::uint8_t r, std::uint8_t g, std::uint8_t b);

// The tiles as one mosaic spanning their smallest to largest column and row (an empty list
// counts as the single tile (0, 0)), NaN where no tile supplied a pixel. Each tile fills its
// pixels below 256 in both directions (a smaller tile leaves the rest NaN; rgb shorter than
// width x height x 3 is read as far as it goes). Fails when the span holds more than
// max_area_tiles tiles ("elevation tiles span {} x {} tiles; at most 400 fit one mosaic").
Result<ElevationMosaic> build_elevation_mosaic(std::span<const ElevationTile> tiles);

// The height grid of the square of side size_m around the origin, before the shift:
// spacing max(size_m / 512, 2) m, n = ceil(size_m / spacing) + 1 nodes a side from
// (-size_m / 2, -size_m / 2), each node's height elevation_at_latlon of its position
// (NaN kept). 1500 m gives 513 nodes 2.9296875 m apart; 500 m gives 251 nodes 2 m apart.
HeightGrid sample_elevation_grid(float size_m, const ElevationMosaic& mosaic, const GeoOrigin& origin);

// The terrain of the square of side size_m around (lat, lon) from its tiles, already in
// hand: mosaic, sampled and shifted as fetch_elevation_grid describes. The tiles are
// released as soon as the mosaic holds them.
Result<HeightGrid> elevation_grid_from_tiles(double lat, double lon, float size_m, std::vector<ElevationTile> tiles);

// The terrain of the square of side size_m around (lat, lon): its zoom-15 tiles (one of
// margin) fetched by the elevation pool and cache of `s`, sampled, and shifted so that the
// lowest finite height is 0 and every non-finite height becomes 0. Fails with the area's
// or the pool's first message, or "Elevation data for this area is empty." when no node
// has a height. Blocks until every tile is in.
Result<HeightGrid> fetch_elevation_grid(double lat, double lon, float size_m, const GeoSources& s);

}  // namespace korvath
