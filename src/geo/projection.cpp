/*
 * Carries coordinates through the import: degrees to fractional tile units, a square of land to a
 * clamped list of tiles, and the points of a tile line to world pixels and on to local metres. The
 * functions keep no state and share only constants, so they can run on several threads at once.
 * Pieces from different tiles line up only when all of them are converted with the same GeoOrigin.
 * The last functions read a typed coordinate pair and size an area's square for a map view.
 */
#include "geo/projection.hpp"

#include <charconv>
#include <cmath>
#include <numbers>

#include "numeric.hpp"

namespace korvath {
namespace {

constexpr double deg = std::numbers::pi / 180.0;

// floor(max(v, 0)) in 64 bits: NaN counts as 0, huge values saturate.
std::int64_t floor_nonneg(double v) {
    return saturating_cast<std::int64_t>(std::floor(std::fmax(v, 0.0)));  // fmax drops a NaN
}

// Widens lo..hi by one tile at each end and cuts it to 0..max_index. With max_index 16383,
// 5.2..6.9 becomes 4..7, and a low end inside tile 0 stays at 0.
void axis_bounds(double lo, double hi, std::uint32_t max_index, std::uint32_t& first,
                 std::uint32_t& last, bool& empty) {
    const std::int64_t f = floor_nonneg(lo);
    const std::int64_t l = floor_nonneg(hi);
    const std::int64_t m = max_index;
    const std::int64_t a = f == 0 ? 0 : f - 1;
    // Comparing before adding keeps l + 1 from overflowing when l is saturated.
    const std::int64_t b = l >= m ? m : l + 1;
    // Happens when the square starts well past the last tile: with max_index 10, 12.0..13.0 gives
    // a = 11 and b = 10. The flag is set here but not cleared, so a good second axis cannot hide
    // an empty first one.
    if (b < a) {
        empty = true;
        return;
    }
    first = static_cast<std::uint32_t>(a);
    last = static_cast<std::uint32_t>(b);
}

}  // namespace

GeoOrigin geo_origin(double lat, double lon) {
    return GeoOrigin{lat, lon, std::cos(lat * deg)};
}

Vec2 latlon_to_local(const GeoOrigin& o, double lat, double lon) {
    // The centre's cosine serves every point, which keeps the mapping linear and exactly
    // invertible. At a centre latitude of 60 degrees, one degree of longitude is about 55.7 km
    // instead of 111.3 km.
    const double x = (lon - o.lon0) * deg * earth_radius_m * o.cos_lat0;
    const double z = -(lat - o.lat0) * deg * earth_radius_m;
    return {static_cast<float>(x), static_cast<float>(z)};
}

TilePoint local_to_latlon(const GeoOrigin& o, double x, double z) {
    const double lat = o.lat0 - z / earth_radius_m * (180.0 / std::numbers::pi);
    const double lon = o.lon0 + x / (earth_radius_m * o.cos_lat0) * (180.0 / std::numbers::pi);
    // Latitude comes first, so here x holds the latitude and y the longitude.
    return {lat, lon};
}

TilePoint latlon_to_tile_units(double lat, double lon, std::uint32_t zoom) {
    const double n = std::ldexp(1.0, static_cast<int>(zoom));
    const double phi = lat * deg;
    const double x = (lon + 180.0) / 360.0 * n;
    // The logarithm is 0 at the equator, giving y = n / 2 (8192 at zoom 14), and grows northwards,
    // so y shrinks towards the north.
    const double y = (1.0 - std::log(std::tan(phi) + 1.0 / std::cos(phi)) / std::numbers::pi) / 2.0 * n;
    return {x, y};
}

TileSquare square_in_tile_units(double lat, double lon, float size_m, std::uint32_t zoom) {
    const double half = static_cast<double>(size_m / 2.0f);
    const double dlat = half / earth_radius_m * (180.0 / std::numbers::pi);
    const double dlon = half / (earth_radius_m * std::cos(lat * deg)) * (180.0 / std::numbers::pi);
    return TileSquare{latlon_to_tile_units(lat + dlat, lon - dlon, zoom),
                      latlon_to_tile_units(lat - dlat, lon + dlon, zoom)};
}

TileRange tile_range_of(const TileSquare& s, std::uint32_t max_index) {
    TileRange r;
    // A new range starts out empty, and axis_bounds can only set the flag, so it must be cleared
    // first.
    r.empty = false;
    axis_bounds(s.north_west.y, s.south_east.y, max_index, r.y_first, r.y_last, r.empty);
    axis_bounds(s.north_west.x, s.south_east.x, max_index, r.x_first, r.x_last, r.empty);
    return r;
}

std::uint64_t tile_count(const TileRange& r) {
    if (r.empty) return 0;
    return (std::uint64_t{r.x_last} - r.x_first + 1) * (std::uint64_t{r.y_last} - r.y_first + 1);
}

std::vector<TileId> tiles_of_range(const TileRange& r) {
    std::vector<TileId> out;
    if (r.empty) return out;
    out.reserve(tile_count(r));
    // Both loops test after the push: the last index is included, and the counter cannot wrap even
    // if that index is the largest 32-bit value.
    for (std::uint32_t y = r.y_first;; ++y) {
        for (std::uint32_t x = r.x_first;; ++x) {
            out.push_back({x, y});
            if (x == r.x_last) break;
        }
        if (y == r.y_last) break;
    }
    return out;
}

std::vector<TileId> collect_tile_range(const TileSquare& s, std::uint32_t max_index) {
    return tiles_of_range(tile_range_of(s, max_index));
}

std::vector<TilePoint> tile_points_to_world_pixels(std::span<const Vec2> points, TileId tile,
                                                   float half) {
    const double h = static_cast<double>(half);
    const double ox = static_cast<double>(tile.x) * 256.0;
    const double oy = static_cast<double>(tile.y) * 256.0;
    std::vector<TilePoint> out;
    out.reserve(points.size());
    for (const Vec2& p : points) {
        // With half 2048 and column 3, x = 0 gives 768 + 128 = 896. Points beyond the tile's edge
        // are not cut; they land in the neighbour's pixels.
        out.push_back({ox + (static_cast<double>(p.x) + h) * 128.0 / h,
                       oy + (static_cast<double>(p.y) + h) * 128.0 / h});
    }
    return out;
}

std::vector<Vec2> world_pixels_to_local_metres(std::span<const TilePoint> pixels,
                                               const GeoOrigin& o) {
    constexpr double world = 4194304.0;  // 2^22 pixels around the globe at zoom 14
    std::vector<Vec2> out;
    out.reserve(pixels.size());
    for (const TilePoint& p : pixels) {
        const double lon = p.x / world * 360.0 - 180.0;
        // Undoes the logarithm of latlon_to_tile_units; the middle row, 2097152, gives latitude 0.
        const double lat =
            std::atan(std::sinh(std::numbers::pi * (1.0 - 2.0 * p.y / world))) * (180.0 / std::numbers::pi);
        out.push_back(latlon_to_local(o, lat, lon));
    }
    return out;
}

namespace {

std::string_view trim_ascii_space(std::string_view t) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!t.empty() && space(t.front())) t.remove_prefix(1);
    while (!t.empty() && space(t.back())) t.remove_suffix(1);
    return t;
}

std::optional<double> read_whole_number(std::string_view t) {
    t = trim_ascii_space(t);
    // People type a plus sign; from_chars takes none.
    if (!t.empty() && t.front() == '+') {
        t.remove_prefix(1);
        // Without this, "+-5" would pass as -5, since from_chars accepts a minus.
        if (!t.empty() && (t.front() == '+' || t.front() == '-')) return std::nullopt;
    }
    double v = 0.0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
    // Requiring the end of the text refuses "12abc", and an empty piece fails with an error code.
    if (ec != std::errc{} || end != t.data() + t.size()) return std::nullopt;
    return v;
}

}  // namespace

std::optional<LatLon> parse_lat_lon(std::string_view text) {
    const std::size_t comma = text.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    const std::optional<double> lat = read_whole_number(text.substr(0, comma));
    const std::optional<double> lon = read_whole_number(text.substr(comma + 1));
    if (!lat || !lon) return std::nullopt;
    // The comparisons are negated so that NaN, which from_chars can read, is refused too.
    if (!(std::abs(*lat) <= 85.0) || !(std::abs(*lon) <= 180.0)) return std::nullopt;
    return LatLon{*lat, *lon};
}

double area_square_side_points(double size_m, double zoom, double lat_deg) {
    const double phi = std::abs(lat_deg) * std::numbers::pi / 180.0;
    // The map is 2^zoom x 256 points wide, and zoom may be fractional. At 60 degrees the square is
    // drawn twice as wide as at the equator.
    return size_m * std::exp2(zoom) * 256.0 / (40075016.686 * std::cos(phi));
}

}  // namespace korvath
