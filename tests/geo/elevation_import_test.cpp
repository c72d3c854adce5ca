/*
 * Follows the elevation import from single pixels to the finished grid: decoding terrarium bytes,
 * joining tiles into a mosaic, sampling a grid from it, and the whole download against a local
 * HTTP server. That server computes its tiles from a known linear field, so the end-to-end test
 * can work out the right height for every node on its own. Tests that download use a fresh cache
 * folder each.
 */
#include <cmath>
#include <cstdio>
#include <limits>

#include <gtest/gtest.h>

#include "geo/dem.hpp"
#include "geo/geo_fixtures.hpp"
#include "geo/test_server.hpp"

namespace korvath {
namespace {

using namespace std::chrono_literals;
using test::TempDir;
using test::TestServer;

TEST(ElevationImport, TerrariumPixels) {
    EXPECT_EQ(terrarium_height(128, 0, 0), 0.0f);
    // 127 * 256 + 255 + 128 / 256 - 32768 = -0.5, so the blue byte carries the fraction.
    EXPECT_EQ(terrarium_height(127, 255, 128), -0.5f);
    EXPECT_EQ(terrarium_height(0, 0, 0), -32768.0f);
}

// Builds a tile of one uniform height. Width and height are free, so tests can pass tiles smaller
// or larger than the 256 pixels of a mosaic cell.
ElevationTile tile_of(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, float height) {
    ElevationTile t{x, y, {}, w, h};
    t.rgb.resize(std::size_t{w} * h * 3);
    for (std::size_t i = 0; i < t.rgb.size(); i += 3) test::terrarium_rgb(height, &t.rgb[i]);
    return t;
}

TEST(ElevationImport, MosaicPlacesTilesByColumnAndRow) {
    // The tiles are out of order on purpose. Columns 10 to 12 and rows 5 to 6 give 3 x 2 cells,
    // hence 768 x 512 pixels, with the smallest column and row as the origin.
    const std::vector<ElevationTile> tiles{tile_of(12, 5, 256, 256, 7.0f), tile_of(10, 6, 100, 50, 3.0f),
                                           tile_of(11, 5, 300, 300, 1.0f)};
    Result<ElevationMosaic> m = build_elevation_mosaic(tiles);
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(m->width, 768u);
    EXPECT_EQ(m->height, 512u);
    EXPECT_EQ(m->origin_x, 10u);
    EXPECT_EQ(m->origin_y, 5u);
    EXPECT_EQ(m->zoom, 15);
    auto at = [&](std::uint32_t px, std::uint32_t py) { return m->heights[std::size_t{py} * m->width + px]; };
    // Column 12 is two cells right of the origin column 10, so its pixels start at 2 * 256 = 512.
    EXPECT_EQ(at(512, 0), 7.0f);
    EXPECT_EQ(at(767, 255), 7.0f);
    EXPECT_EQ(at(256, 0), 1.0f);    // the 300-pixel tile is cut at 256
    EXPECT_EQ(at(511, 255), 1.0f);
    EXPECT_EQ(at(0, 256), 3.0f);    // the small tile fills its corner ...
    EXPECT_EQ(at(99, 305), 3.0f);
    EXPECT_TRUE(std::isnan(at(100, 256)));  // ... and leaves the rest empty
    EXPECT_TRUE(std::isnan(at(0, 306)));
    EXPECT_TRUE(std::isnan(at(0, 0)));      // no tile at (10, 5)

    // No tiles is not an error: the result is still a mosaic one cell wide, holding NaN.
    Result<ElevationMosaic> none = build_elevation_mosaic({});
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none->width, 256u);
    EXPECT_EQ(none->origin_x, 0u);
    EXPECT_TRUE(std::isnan(none->heights[0]));

    // The limit applies to the rectangle around the tiles, not to their number: two tiles in
    // columns 0 and 30000 already span 30001 columns.
    const std::vector<ElevationTile> far{tile_of(0, 0, 1, 1, 0.0f), tile_of(30000, 0, 1, 1, 0.0f)};
    Result<ElevationMosaic> wide = build_elevation_mosaic(far);
    ASSERT_FALSE(wide.ok());
    EXPECT_EQ(wide.error(), "elevation tiles span 30001 x 1 tiles; at most 400 fit one mosaic");
}

// The expected spacing is size / 512 but never below 2 m: 1500 / 512 = 2.9296875 with 513 nodes,
// while 500 m stays at 2 m with 251 nodes.
TEST(ElevationImport, GridSpacingAndNodeCount) {
    struct Row {
        float size;
        float spacing;
        std::uint64_t n;
    };
    ElevationMosaic m;  // no data: every node NaN
    m.width = m.height = 256;
    m.heights.assign(256 * 256, std::numeric_limits<float>::quiet_NaN());
    for (const Row& row : {Row{1500, 2.9296875f, 513}, Row{2000, 3.90625f, 513}, Row{500, 2.0f, 251},
                           Row{777, 2.0f, 390}, Row{3000, 5.859375f, 513}}) {
        SCOPED_TRACE(row.size);
        const HeightGrid g = sample_elevation_grid(row.size, m, geo_origin(45.0, 9.0));
        EXPECT_EQ(g.spacing, row.spacing);
        EXPECT_EQ(g.nx, row.n);
        EXPECT_EQ(g.nz, row.n);
        EXPECT_EQ(g.origin, Vec2(-row.size / 2, -row.size / 2));
        // The last node may lie beyond the square but not short of it. For 777 m, 389 steps of 2 m
        // reach 778 m, which makes 390 nodes.
        EXPECT_GE(g.origin.x + static_cast<float>(g.nx - 1) * g.spacing, row.size / 2);
        EXPECT_EQ(g.data.size(), row.n * row.n);
    }
}

// A height field linear in zoom-15 world pixels, exact in terrarium steps of 1/256 m, so
// that the bilinear blend reproduces it at every node.
double field(double wx, double wy) { return 40.0 + (wx - 4300000.0) * 0.0078125 + (wy - 2900000.0) * 0.015625; }

// Serves PNG tiles computed from field() and answers 404 to any path of another form, which the
// failure test relies on. With a side below 256 a tile holds only its north-western pixels, and
// the rest of its cell stays without data.
struct TileServer {
    explicit TileServer(std::uint32_t side = 256)
        : server([side](const httplib::Request& req, httplib::Response& res) {
              unsigned z = 0, x = 0, y = 0;
              if (std::sscanf(req.path.c_str(), "/elevation-tiles-prod/terrarium/%u/%u/%u.png", &z, &x, &y) != 3) {
                  res.status = 404;
                  return;
              }
              std::vector<std::uint8_t> rgb(std::size_t{side} * side * 3);
              for (std::uint32_t py = 0; py < side; ++py) {
                  for (std::uint32_t px = 0; px < side; ++px) {
                      // One pixel east adds 2/256 m and one pixel south 4/256 m, so no height is
                      // rounded when it is packed into bytes.
                      const double h = field(x * 256.0 + px, y * 256.0 + py);
                      test::terrarium_rgb(static_cast<float>(h), &rgb[(std::size_t{py} * side + px) * 3]);
                  }
              }
              const auto png = test::encode_png_rgb(side, side, rgb);
              res.set_content(std::string(png.begin(), png.end()), "image/png");
          }) {}
    // Directs the import to this server and to the caller's folder, so both must outlive the
    // fetch.
    GeoSources sources(const TempDir& cache) const {
        GeoSources s;
        s.elevation_url = server.url("/");
        s.cache_dir = cache.path();
        s.http.pauses = {0ms, 1ms, 1ms, 1ms};
        return s;
    }
    TestServer server;
};

TEST(ElevationImport, EndToEndGridFollowsTheFieldWithItsLowestPointAtZero) {
    TempDir cache;
    TileServer tiles;
    const double lat = 45.6156, lon = 9.2811;
    const float size = 600.0f;
    Result<HeightGrid> g = fetch_elevation_grid(lat, lon, size, tiles.sources(cache));
    ASSERT_TRUE(g.ok()) << g.error();
    EXPECT_EQ(g->nx, 301u);
    EXPECT_EQ(g->spacing, 2.0f);

    const GeoOrigin o = geo_origin(lat, lon);
    double lowest = std::numeric_limits<double>::infinity();
    std::vector<double> expected;
    // The rows must be the outer loop, because expected[i] is later compared with data[i] by plain
    // index.
    for (std::uint64_t row = 0; row < g->nz; ++row) {
        for (std::uint64_t col = 0; col < g->nx; ++col) {
            const float x = g->origin.x + static_cast<float>(col) * g->spacing;
            const float z = g->origin.y + static_cast<float>(row) * g->spacing;
            const TilePoint ll = local_to_latlon(o, x, z);
            const TilePoint t = latlon_to_tile_units(ll.x, ll.y, elevation_zoom);
            // Tile units count from a tile's edge, while field() takes whole numbers as pixel
            // centres, hence the half pixel taken off.
            expected.push_back(field(t.x * 256.0 - 0.5, t.y * 256.0 - 0.5));
            lowest = std::min(lowest, expected.back());
        }
    }
    float min_h = std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < g->data.size(); ++i) {
        ASSERT_TRUE(std::isfinite(g->data[i]));
        min_h = std::min(min_h, g->data[i]);
        // The import shifts the grid so that its lowest node is 0, so the same minimum is
        // subtracted from the expected heights.
        ASSERT_NEAR(g->data[i], expected[i] - lowest, 2e-3) << "node " << i;
    }
    EXPECT_EQ(min_h, 0.0f);
}

TEST(ElevationImport, NodesWithoutDataBecomeZeroOrFailTheImport) {
    // Tiles of one pixel: only nodes next to a tile's north-west pixel get data.
    TempDir cache;
    TileServer tiles(1);
    // A 10 m square in the middle of tile (17221, 11715): no node near any pixel.
    const double n = 32768.0;
    // The .5 puts the square at the middle of the tile, about 128 pixels from its only pixel in
    // both directions.
    const double lon = 17221.5 / n * 360.0 - 180.0;
    const double lat = std::atan(std::sinh(M_PI * (1.0 - 2.0 * 11715.5 / n))) * 180.0 / M_PI;
    Result<HeightGrid> empty = fetch_elevation_grid(lat, lon, 10.0f, tiles.sources(cache));
    // When no node has data the import fails instead of returning a flat grid of zeros.
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error(), "Elevation data for this area is empty.");

    // A square around a tile corner: some nodes see the corner pixel, the rest become 0.
    const double lon_c = 17221.0 / n * 360.0 - 180.0;
    // Whole tile numbers give the corner itself, and the tile's single pixel has its centre half a
    // pixel south-east of it, inside the 20 m square.
    const double lat_c = std::atan(std::sinh(M_PI * (1.0 - 2.0 * 11715.0 / n))) * 180.0 / M_PI;
    Result<HeightGrid> corner = fetch_elevation_grid(lat_c, lon_c, 20.0f, tiles.sources(cache));
    ASSERT_TRUE(corner.ok()) << corner.error();
    for (float h : corner->data) {
        EXPECT_TRUE(std::isfinite(h));
        EXPECT_GE(h, 0.0f);
    }
}

TEST(ElevationImport, AreaAndPoolFailuresAreTheResult) {
    TempDir cache;
    TileServer tiles;
    GeoSources s = tiles.sources(cache);
    Result<HeightGrid> bad = fetch_elevation_grid(45.0, 9.0, 0.0f, s);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "The area size must be a positive number of metres, not 0.");
    s.elevation_url = tiles.server.url("/missing/");
    Result<HeightGrid> missing = fetch_elevation_grid(45.0, 9.0, 100.0f, s);
    ASSERT_FALSE(missing.ok());
    // The tile's column and row are left open, so the test does not depend on which failed
    // download gets reported.
    EXPECT_EQ(missing.error().rfind("Could not download elevation (tile 15/", 0), 0u) << missing.error();
    EXPECT_TRUE(missing.error().ends_with("): http status: 404")) << missing.error();
}

}  // namespace
}  // namespace korvath
