/*
 * Builds the terrain heights of a square from colour-coded elevation tiles. fetch_elevation_grid
 * chooses and downloads the tiles, build_elevation_mosaic decodes them into one image,
 * sample_elevation_grid reads that image at the grid nodes, and elevation_grid_from_tiles lowers
 * the result to start at 0. NaN marks a missing height along the whole path and is replaced only
 * in the last step, so a gap neither pulls its neighbours down nor counts as the lowest point.
 */
#include "geo/dem.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>

#include "grid.hpp"
#include "numeric.hpp"
#include "terrain.hpp"

namespace korvath {

float elevation_at_latlon(const ElevationMosaic& mosaic, double lat, double lon) {
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    const std::uint64_t w = mosaic.width;
    const std::uint64_t h = mosaic.height;
    // Dividing rather than multiplying keeps this test free of overflow. It has to come first,
    // because the pixel reads below are unchecked.
    if (w == 0 || h == 0 || mosaic.heights.size() / w < h) return kNaN;

    const double scale = std::ldexp(256.0, mosaic.zoom);
    const double phi = lat * std::numbers::pi / 180.0;
    // The logarithm is 0 at the equator, which gives half of scale, and grows northwards, so py
    // shrinks towards the north just as the row numbers do.
    const double py = (1.0 - std::log(std::tan(phi) + 1.0 / std::cos(phi)) / std::numbers::pi) / 2.0 * scale -
                      static_cast<double>(mosaic.origin_y) * 256.0 - 0.5;
    // The 0.5 moves from pixel edges to pixel centres. At zoom 15, longitude 0 is world pixel
    // 4194304; with origin_x 16383 px is 255.5, midway between pixels 255 and 256.
    const double px = (lon + 180.0) / 360.0 * scale - static_cast<double>(mosaic.origin_x) * 256.0 - 0.5;
    const AxisCell<double> cx = axis_cell(px, w);
    const AxisCell<double> cy = axis_cell(py, h);
    const double fx = cx.frac;
    const double fy = cy.frac;
    const float* d = mosaic.heights.data();
    const std::array<float, 4> values{d[cy.lo * w + cx.lo], d[cy.lo * w + cx.hi], d[cy.hi * w + cx.lo],
                                    d[cy.hi * w + cx.hi]};
    const std::array<double, 4> weights{(1.0 - fx) * (1.0 - fy), fx * (1.0 - fy), (1.0 - fx) * fy, fx * fy};
    double sum = 0.0;
    double weight = 0.0;
    for (int k = 0; k < 4; ++k) {
        // A skipped pixel leaves the divisor too: with four weights of 0.25 and one NaN, the sum
        // is divided by 0.75 instead of sinking towards 0.
        if (!std::isfinite(values[k])) continue;
        sum += weights[k] * static_cast<double>(values[k]);
        weight += weights[k];
    }
    // Written as a negation so that a NaN weight ends here as well, as do finite pixels whose
    // weights are all 0.
    if (!(weight > 0.0)) return kNaN;
    return static_cast<float>(sum / weight);
}

// For example (131, 232, 128) is 33536 + 232 + 0.5 - 32768 = 1000.5 m, and (128, 0, 0) is 0 m.
float terrarium_height(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return static_cast<float>(r) * 256.0f + static_cast<float>(g) + static_cast<float>(b) / 256.0f - 32768.0f;
}

Result<ElevationMosaic> build_elevation_mosaic(std::span<const ElevationTile> tiles) {
    std::uint32_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    if (!tiles.empty()) {
        x0 = x1 = tiles[0].x;
        y0 = y1 = tiles[0].y;
        for (const ElevationTile& t : tiles) {
            x0 = std::min(x0, t.x);
            x1 = std::max(x1, t.x);
            y0 = std::min(y0, t.y);
            y1 = std::max(y1, t.y);
        }
    }
    // Both ends are included: columns 5 to 7 make 3. Widening before the subtraction keeps the + 1
    // from wrapping in 32 bits.
    const std::uint64_t cols = std::uint64_t{x1} - x0 + 1;
    const std::uint64_t rows = std::uint64_t{y1} - y0 + 1;
    // Checked before the allocation, because two tiles far apart claim the whole rectangle between
    // them.
    if (cols * rows > max_area_tiles) {
        return fail("elevation tiles span {} x {} tiles; at most {} fit one mosaic", cols, rows, max_area_tiles);
    }
    ElevationMosaic m;
    m.width = static_cast<std::uint32_t>(cols * 256);
    m.height = static_cast<std::uint32_t>(rows * 256);
    m.origin_x = x0;
    m.origin_y = y0;
    m.zoom = static_cast<std::uint8_t>(elevation_zoom);
    m.heights.assign(std::uint64_t{m.width} * m.height, std::numeric_limits<float>::quiet_NaN());
    for (const ElevationTile& t : tiles) {
        const std::uint64_t w = std::min<std::uint32_t>(t.width, 256);
        const std::uint64_t h = std::min<std::uint32_t>(t.height, 256);
        const std::uint64_t left = std::uint64_t{t.x - x0} * 256;
        const std::uint64_t top = std::uint64_t{t.y - y0} * 256;
        for (std::uint64_t py = 0; py < h; ++py) {
            for (std::uint64_t px = 0; px < w; ++px) {
                // Rows are stepped by the tile's own width, even where only 256 pixels are used:
                // in a tile 512 wide, row 1 starts at byte 1536.
                const std::uint64_t i = (py * t.width + px) * 3;
                if (i + 2 >= t.rgb.size()) break;
                // If two tiles share a column and row, the later one overwrites the pixels it
                // supplies.
                m.heights[(top + py) * m.width + left + px] = terrarium_height(t.rgb[i], t.rgb[i + 1], t.rgb[i + 2]);
            }
        }
    }
    return m;
}

HeightGrid sample_elevation_grid(float size_m, const ElevationMosaic& mosaic, const GeoOrigin& origin) {
    // Up to 1024 m the 2 m floor decides, so 100 m gives 51 nodes; beyond that the spacing grows
    // instead of the node count, so 2048 m gives 4 m.
    const float spacing = std::max(size_m / 512.0f, 2.0f);
    const std::uint64_t n = saturating_cast<std::uint64_t>(std::ceil(size_m / spacing)) + 1;
    const GridShape shape{{-size_m / 2.0f, -size_m / 2.0f}, spacing, n, n};
    return dem_heights_at_nodes(shape, [&](float x, float z) {
        const TilePoint ll = local_to_latlon(origin, x, z);
        // In this point x carries the latitude and y the longitude.
        return elevation_at_latlon(mosaic, ll.x, ll.y);
    });
}

Result<HeightGrid> elevation_grid_from_tiles(double lat, double lon, float size_m, std::vector<ElevationTile> tiles) {
    HeightGrid grid;
    {
        Result<ElevationMosaic> mosaic = build_elevation_mosaic(tiles);
        if (!mosaic) return std::move(mosaic).take_error();
        // The mosaic already holds the heights, so the tiles go before the grid is made.
        tiles = {};
        grid = sample_elevation_grid(size_m, *mosaic, geo_origin(lat, lon));
    }  // the mosaic is dropped as soon as the grid exists
    float lowest = std::numeric_limits<float>::infinity();
    for (float h : grid.data) {
        if (std::isfinite(h)) lowest = std::min(lowest, h);
    }
    // Still infinite means that no node had a finite height.
    if (!std::isfinite(lowest)) return fail("Elevation data for this area is empty.");
    // Heights of 120, NaN and 135 become 0, 0 and 15.
    for (float& h : grid.data) h = std::isfinite(h) ? h - lowest : 0.0f;
    return grid;
}

Result<HeightGrid> fetch_elevation_grid(double lat, double lon, float size_m, const GeoSources& s) {
    Result<std::vector<TileId>> tiles = area_tiles(lat, lon, size_m, elevation_zoom, elevation_max_index);
    if (!tiles) return std::move(tiles).take_error();
    Result<std::vector<ElevationTile>> fetched = fetch_elevation_tiles(*tiles, s);
    if (!fetched) return std::move(fetched).take_error();
    return elevation_grid_from_tiles(lat, lon, size_m, std::move(*fetched));
}

}  // namespace korvath
