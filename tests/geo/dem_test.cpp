/*
 * Checks the height lookup by latitude and longitude on small mosaics built by hand. The ramp
 * gives each pixel a height that encodes its position, so a blend of the wrong pixels shows in the
 * number. Positions are chosen in pixels, converted to degrees by the inverse projection, and the
 * lookup has to find its way back.
 */
#include "geo/dem.hpp"

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvath {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// One zoom-15 tile just south-east of (0°, 0°); pixel (px, py) holds px + 1000 py.
ElevationMosaic ramp_tile() {
    ElevationMosaic m;
    m.width = 256;
    m.height = 256;
    // Zoom 15 has 32768 tiles per side, so tile 16384 starts exactly at the equator and the zero
    // meridian.
    m.origin_x = 16384;
    m.origin_y = 16384;
    m.zoom = 15;
    for (int py = 0; py < 256; ++py) {
        for (int px = 0; px < 256; ++px) m.heights.push_back(static_cast<float>(px + 1000 * py));
    }
    return m;
}

struct LatLonDeg {
    double lat, lon;
};

// Latitude and longitude of mosaic position (px, py), pixel centres on whole numbers.
LatLonDeg at_pixel(const ElevationMosaic& m, double px, double py) {
    const double scale = std::ldexp(256.0, m.zoom);
    // The added 0.5 moves from a pixel's edge to its centre: px = 0 lies at world pixel 16384 *
    // 256 + 0.5 = 4194304.5.
    const double wx = px + 0.5 + m.origin_x * 256.0;
    const double wy = py + 0.5 + m.origin_y * 256.0;
    const double lon = wx / scale * 360.0 - 180.0;
    const double lat = std::atan(std::sinh(std::numbers::pi * (1.0 - 2.0 * wy / scale))) * 180.0 / std::numbers::pi;
    return {lat, lon};
}

TEST(ElevationAtLatLon, BlendsFiniteNeighbours) {
    ElevationMosaic m = ramp_tile();
    m.heights[20 * 256 + 11] = kNaN;                  // right of (10, 20)
    for (int px = 100; px < 102; ++px) {              // a 2 x 2 hole at (100, 50)
        for (int py = 50; py < 52; ++py) m.heights[py * 256 + px] = kNaN;
    }
    struct Row {
        std::string name;
        double px, py;
        float expected;
    };
    const std::vector<Row> rows = {
        {"pixel centre", 40, 30, 30040},
        {"between pixels", 40.5, 30.25, 30290.5f},
        {"NaN neighbour left out", 10.5, 20, 20010},
        {"west of the tile clamps", -3000, 7, 7000},
        {"south-east of the tile clamps", 900, 900, 255255},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const LatLonDeg p = at_pixel(m, row.px, row.py);
        // The tolerance covers the trip through degrees and float rounding. At (10.5, 20) the NaN
        // pixel loses its weight and the other counts fully, giving 20010 instead of half of it.
        EXPECT_NEAR(elevation_at_latlon(m, p.lat, p.lon), row.expected, 0.05f);
    }
    const LatLonDeg hole = at_pixel(m, 100.5, 50.5);
    EXPECT_TRUE(std::isnan(elevation_at_latlon(m, hole.lat, hole.lon)));
    EXPECT_TRUE(std::isnan(elevation_at_latlon(m, std::nan(""), 0.01)));
}

TEST(ElevationAtLatLon, NeverReadsOutsideTheHeights) {
    // With 65535 heights for 256 x 256 pixels the lookup gives NaN, although the first pixel, the
    // one this query needs, is present.
    ElevationMosaic short_data = ramp_tile();
    short_data.heights.pop_back();
    ElevationMosaic empty;
    ElevationMosaic one_pixel;
    one_pixel.width = 1;
    one_pixel.height = 1;
    one_pixel.heights = {7.0f};
    EXPECT_TRUE(std::isnan(elevation_at_latlon(short_data, 0.0, 0.0)));
    EXPECT_TRUE(std::isnan(elevation_at_latlon(empty, 0.0, 0.0)));
    EXPECT_EQ(elevation_at_latlon(one_pixel, 51.5, -0.1), 7.0f);
}

}  // namespace
}  // namespace korvath
