/*
 * Checks the conversions between latitude and longitude, local metres, tile units and world
 * pixels, along with the reading of typed coordinates and the on-screen size of an area. Local
 * metres are measured from a GeoOrigin, with y growing southwards as tile rows do. A square on the
 * ground becomes a TileSquare in tile units, then a TileRange clamped to the pyramid, then a list
 * of tiles. Results are compared with hand-worked numbers, or with a second route to the same
 * point.
 */
#include "geo/projection.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace korvath {
namespace {

TEST(Projection, LocalMetresAroundTheCentre) {
    const GeoOrigin o = geo_origin(45.6156, 9.2811);
    const Vec2 centre = latlon_to_local(o, 45.6156, 9.2811);
    EXPECT_EQ(centre.x, 0.0f);
    EXPECT_EQ(centre.y, 0.0f);

    // 100 m along a meridian is 100 / earth_radius_m radians, turned into degrees here. North
    // comes out as negative y, and x stays exactly 0 because the longitude is unchanged.
    const double north = 45.6156 + 100.0 / earth_radius_m * 180.0 / M_PI;
    const Vec2 p = latlon_to_local(o, north, 9.2811);
    EXPECT_NEAR(p.y, -100.0f, 1e-4f);
    EXPECT_EQ(p.x, 0.0f);

    // The inverse brings a local point back.
    const TilePoint ll = local_to_latlon(o, 250.0, -125.0);
    // The TilePoint returned holds the latitude in x and the longitude in y.
    const Vec2 back = latlon_to_local(o, ll.x, ll.y);
    EXPECT_NEAR(back.x, 250.0f, 1e-3f);
    EXPECT_NEAR(back.y, -125.0f, 1e-3f);
}

TEST(Projection, SquareInsideOneTileListsItAndItsEightNeighbours) {
    // A 10 m square around the centre of tile (16384 + 100, 16384 - 200) at zoom 15.
    const double n = 32768.0;
    // A fraction of .5 is the middle of a tile. The next two lines invert the Web Mercator
    // formulas to get its longitude and latitude; a tile is over 1 km wide there, so the 10 m
    // square cannot touch a neighbour.
    const double cx = 16484.5, cy = 16184.5;
    const double lon = cx / n * 360.0 - 180.0;
    const double lat = std::atan(std::sinh(M_PI * (1.0 - 2.0 * cy / n))) * 180.0 / M_PI;
    const std::vector<TileId> tiles =
        collect_tile_range(square_in_tile_units(lat, lon, 10.0f, elevation_zoom), elevation_max_index);
    ASSERT_EQ(tiles.size(), 9u);
    // The list runs along x first: entry 1 is one column further, entry 3 starts the second row.
    EXPECT_EQ(tiles.front(), (TileId{16483, 16183}));
    EXPECT_EQ(tiles[1], (TileId{16484, 16183}));
    EXPECT_EQ(tiles[3], (TileId{16483, 16184}));
    EXPECT_EQ(tiles.back(), (TileId{16485, 16185}));
}

TEST(Projection, TileRangeStaysInsideThePyramid) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        const char* name;
        TileSquare square;
        std::uint32_t max_index;
        TileRange expected;
    };
    // One tile is added on each side before clamping to 0 and max_index. In the second row 32766.2
    // gives 32766 - 1 = 32765 as the first index, while 40000 and 1e300 are cut to 32767.
    const Row rows[] = {
        {"past the top and left", {{-3.2, -5.0}, {0.5, 0.7}}, 32767, {0, 1, 0, 1, false}},
        {"past the bottom and right", {{32766.2, 32766.9}, {40000.0, 1e300}}, 32767, {32765, 32767, 32765, 32767, false}},
        {"at zoom 14", {{16383.5, 16383.5}, {16383.9, 16383.9}}, 16383, {16382, 16383, 16382, 16383, false}},
        {"wholly below the pyramid", {{10.0, 50000.0}, {11.0, 50001.0}}, 32767, {0, 0, 0, 0, true}},
        {"reversed corners", {{20.0, 20.0}, {10.0, 10.0}}, 32767, {0, 0, 0, 0, true}},
        {"non-finite corners count as 0", {{nan, nan}, {nan, 0.5}}, 32767, {0, 1, 0, 1, false}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const TileRange r = tile_range_of(row.square, row.max_index);
        EXPECT_EQ(r.empty, row.expected.empty);
        // The indices of an empty range carry no meaning, so only its count and list are checked.
        if (r.empty || row.expected.empty) {
            EXPECT_EQ(tile_count(r), 0u);
            EXPECT_TRUE(tiles_of_range(r).empty());
            continue;
        }
        EXPECT_EQ(r.x_first, row.expected.x_first);
        EXPECT_EQ(r.x_last, row.expected.x_last);
        EXPECT_EQ(r.y_first, row.expected.y_first);
        EXPECT_EQ(r.y_last, row.expected.y_last);
        EXPECT_EQ(tiles_of_range(r).size(), tile_count(r));
    }
}

TEST(Projection, TileCornersLandOnWorldPixelCorners) {
    const float half = 2048.0f;
    const Vec2 pts[] = {{-half, -half}, {half, half}, {0.0f, 0.0f}};
    // Tile-local points run from -half to half around the tile's centre. So -2048 maps to the
    // tile's first pixel edge, 2048 to the next tile's, and 0 to 128 pixels in.
    const std::vector<TilePoint> w = tile_points_to_world_pixels(pts, TileId{8000, 5000}, half);
    EXPECT_EQ(w[0], (TilePoint{8000.0 * 256, 5000.0 * 256}));
    EXPECT_EQ(w[1], (TilePoint{8001.0 * 256, 5001.0 * 256}));
    EXPECT_EQ(w[2], (TilePoint{8000.0 * 256 + 128, 5000.0 * 256 + 128}));
}

TEST(Projection, WorldPixelsToLocalMetresMatchesTheLocalProjection) {
    const double lat = 45.6156, lon = 9.2811;
    const GeoOrigin o = geo_origin(lat, lon);
    const TilePoint t = latlon_to_tile_units(lat + 0.001, lon - 0.002, road_zoom);
    // A tile is 256 world pixels wide, so both routes describe the same place and must agree
    // within a millimetre.
    const TilePoint px{t.x * 256.0, t.y * 256.0};
    const std::vector<Vec2> m = world_pixels_to_local_metres(std::span(&px, 1), o);
    const Vec2 expected = latlon_to_local(o, lat + 0.001, lon - 0.002);
    EXPECT_NEAR(m[0].x, expected.x, 1e-3f);
    EXPECT_NEAR(m[0].y, expected.y, 1e-3f);
}

}  // namespace
}  // namespace korvath

namespace korvath {
namespace {

TEST(ParseLatLon, ValidAndInvalidEntries) {
    struct Row {
        const char* text;
        std::optional<LatLon> expected;
    };
    // The limits of 85 and 180 degrees are themselves accepted. One leading plus and an exponent
    // are read; a second sign, hexadecimal, nan, inf, a missing comma or a third number is
    // refused.
    const Row rows[] = {
        {"45.6156, 9.2811", LatLon{45.6156, 9.2811}},
        {" 45.6156 , 9.2811 ", LatLon{45.6156, 9.2811}},
        {"85, 180", LatLon{85.0, 180.0}},
        {"-85, -180", LatLon{-85.0, -180.0}},
        {"+45, 9", LatLon{45.0, 9.0}},
        {"45.6156 9.2811", std::nullopt},
        {"45, 9, 3", std::nullopt},
        {"85.0001, 0", std::nullopt},
        {"0, 180.5", std::nullopt},
        {"nan, 0", std::nullopt},
        {"inf, 0", std::nullopt},
        {"0x1, 0", std::nullopt},
        {"+-1, 0", std::nullopt},
        {", 0", std::nullopt},
        {"1e1, 2", LatLon{10.0, 2.0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(parse_lat_lon(row.text), row.expected);
    }
}

TEST(AreaSquare, GroundSizeOnScreenDoublesPerZoomLevel) {
    const double at14 = area_square_side_points(1500.0, 14.0, 45.6156);
    // At this latitude and zoom one screen point covers about 6.68 m, and 1500 / 6.68 is about
    // 224.4.
    EXPECT_NEAR(at14, 224.4, 0.05);
    EXPECT_DOUBLE_EQ(area_square_side_points(1500.0, 15.0, 45.6156), 2.0 * at14);
    // The scale depends on the cosine of the latitude, which is the same north and south of the
    // equator.
    EXPECT_DOUBLE_EQ(area_square_side_points(1500.0, 14.0, -45.6156), at14);
}

}  // namespace
}  // namespace korvath
