#pragma once
// Conversions between latitude and longitude, the local metres of an area and the tiles of
// the Web-Mercator pyramid. Local metres: x east, z south, origin at the area centre, by an
// equirectangular projection around the centre. Tile units at zoom z: 2^z units around the
// globe, x east from the 180th meridian, y south from the pyramid's top; world pixels are
// tile units times 256. Everything is computed in 64-bit floats.

#include <cstdint>
#include <optional>
#include <string_view>
#include <span>
#include <vector>

#include "doc.hpp"
#include "vec.hpp"

namespace korvath {

// The one Earth radius of the import, m.
inline constexpr double earth_radius_m = 6378137.0;

// Zooms of the two tile sets and the largest tile index of each (2^z - 1).
inline constexpr std::uint32_t elevation_zoom = 15;
inline constexpr std::uint32_t road_zoom = 14;
inline constexpr std::uint32_t elevation_max_index = 32767;
inline constexpr std::uint32_t road_max_index = 16383;

// Projection origin of one area: its centre and the cosine of the centre latitude.
struct GeoOrigin {
    double lat0 = 0.0;  // degrees
    double lon0 = 0.0;  // degrees
    double cos_lat0 = 1.0;
};

// Column and row of one tile at the caller's zoom.
struct TileId {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    bool operator==(const TileId&) const = default;
};

// A point in tile units or world pixels.
struct TilePoint {
    double x = 0.0;
    double y = 0.0;
    bool operator==(const TilePoint&) const = default;
};

// The corners of a square of land in tile units: north-west and south-east.
struct TileSquare {
    TilePoint north_west;
    TilePoint south_east;
};

// Inclusive column and row bounds of a tile range; empty when a last lies before its first.
struct TileRange {
    std::uint32_t x_first = 0, x_last = 0;
    std::uint32_t y_first = 0, y_last = 0;
    bool empty = true;
};

// The origin of an area centred on (lat, lon) degrees.
GeoOrigin geo_origin(double lat, double lon);

// Local metres (x east, z south) of a latitude and longitude.
Vec2 latlon_to_local(const GeoOrigin& o, double lat, double lon);

// Latitude and longitude of a local point (the inverse of latlon_to_local), as (lat, lon).
TilePoint local_to_latlon(const GeoOrigin& o, double x, double z);

// Tile units of (lat, lon) at `zoom`. Latitudes at or past the poles give non-finite or
// meaningless y; collect_tile_range clamps them into the pyramid.
TilePoint latlon_to_tile_units(double lat, double lon, std::uint32_t zoom);

// The square of side size_m (its half computed from the 32-bit side) around (lat, lon) in
// tile units at `zoom`; the cosine of the centre latitude serves both sides.
TileSquare square_in_tile_units(double lat, double lon, float size_m, std::uint32_t zoom);

// The tiles covering the square with one tile of margin, clamped to [0, max_index] on both
// axes; columns never wrap across the 180th meridian. Non-finite corners count as 0.
TileRange tile_range_of(const TileSquare& s, std::uint32_t max_index);

// Number of tiles in a range (0 when empty); 64 bits, so any range fits.
std::uint64_t tile_count(const TileRange& r);

// Every tile of the range, row by row from north to south, west to east within a row.
// The caller bounds tile_count first: a range may hold a billion tiles.
std::vector<TileId> tiles_of_range(const TileRange& r);

// tile_range_of and tiles_of_range in one step, for squares the caller knows are small.
std::vector<TileId> collect_tile_range(const TileSquare& s, std::uint32_t max_index);

// Points of one tile line, in tile coordinates shifted so that the tile's centre is (0, 0),
// as zoom-14 world pixels: each coordinate scaled from -half..half to 0..256 and moved to
// the tile's place (column * 256, row * 256). half is half the layer's extent, > 0.
std::vector<TilePoint> tile_points_to_world_pixels(std::span<const Vec2> points, TileId tile,
                                                   float half);

// Zoom-14 world pixels to local metres around `o`, computed in 64 bits, stored as 32 bits.
std::vector<Vec2> world_pixels_to_local_metres(std::span<const TilePoint> pixels,
                                               const GeoOrigin& o);

// A typed "lat, lon": the text split at its first comma, each piece trimmed of ASCII white
// space and read whole as a decimal number (a leading "+" allowed; no hex, no locale), with
// |lat| <= 85 and |lon| <= 180. Anything else, NaN and infinities among it, is nothing.
std::optional<LatLon> parse_lat_lon(std::string_view text);

// Screen points of a square of side size_m at `zoom` on a Web-Mercator map of 256-point
// tiles, at latitude lat_deg: size_m x 2^zoom x 256 / (40075016.686 x cos |lat|).
double area_square_side_points(double size_m, double zoom, double lat_deg);

}  // namespace korvath
