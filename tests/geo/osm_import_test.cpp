/*
 * Tests the way from road tiles to finished roads: joining pieces, numbering their ends, taking
 * the version key from a tile address, and the whole import against a local server.
 * import_osm_roads asks the service for its index at /planet, fills in the tile template found
 * there, fetches the tiles around the area and joins the pieces they hold. Index and tiles are
 * kept in a cache folder, so the order of imports within a test matters: a later one can succeed
 * from disk. Each import test starts with a fresh folder.
 */
#include <cmath>
#include <cstdio>
#include <random>

#include <gtest/gtest.h>

#include "geo/geo_fixtures.hpp"
#include "geo/mvt_builder.hpp"
#include "geo/osm.hpp"
#include "geo/test_server.hpp"

namespace korvath {
namespace {

using namespace std::chrono_literals;
using Pts = std::vector<Vec2>;

OsmRoad way(const char* cls, Pts p) { return OsmRoad{cls, std::move(p)}; }

TEST(RoadMerge, JoinsPiecesEndToEnd) {
    struct Row {
        const char* name;
        std::vector<OsmRoad> ways;
        std::vector<OsmRoad> roads;
    };
    // The order of points is compared too, so a merged road runs in the direction of its first
    // piece. In the junction row three ends meet at (10, 0); no single continuation exists, so
    // none of them is joined. In the ring row the last point (0.5, 0.5) is about 0.71 m from the
    // start, within the tolerance of 1 m, yet both points stay in the result.
    const Row rows[] = {
        {"a border crossing joins, the border point once",
         {way("primary", {{0, 0}, {10, 0}}), way("primary", {{10, 0}, {20, 0}})},
         {way("primary", {{0, 0}, {10, 0}, {20, 0}})}},
        {"a reversed piece is turned",
         {way("primary", {{0, 0}, {10, 0}}), way("primary", {{20, 0}, {15, 1}, {10, 0}})},
         {way("primary", {{0, 0}, {10, 0}, {15, 1}, {20, 0}})}},
        {"growth at the start goes in front",
         {way("minor", {{10, 0}, {20, 0}}), way("minor", {{0, 0}, {5, 1}, {10, 0}}), way("minor", {{-5, 0}, {0, 0}})},
         {way("minor", {{-5, 0}, {0, 0}, {5, 1}, {10, 0}, {20, 0}})}},
        {"the chain keeps its own point at a join",
         {way("track", {{0, 0}, {10, 0}}), way("track", {{10.5f, 0}, {20, 0}})},
         {way("track", {{0, 0}, {10, 0}, {20, 0}})}},
        {"ends 1 m apart touch",
         {way("track", {{0, 0}, {10, 0}}), way("track", {{11, 0}, {20, 0}})},
         {way("track", {{0, 0}, {10, 0}, {20, 0}})}},
        {"ends 1.01 m apart do not",
         {way("track", {{0, 0}, {10, 0}}), way("track", {{11.01f, 0}, {20, 0}})},
         {way("track", {{0, 0}, {10, 0}}), way("track", {{11.01f, 0}, {20, 0}})}},
        {"a class change stops the merge",
         {way("primary", {{0, 0}, {10, 0}}), way("secondary", {{10, 0}, {20, 0}})},
         {way("primary", {{0, 0}, {10, 0}}), way("secondary", {{10, 0}, {20, 0}})}},
        {"a junction of three ends stops the merge",
         {way("minor", {{0, 0}, {10, 0}}), way("minor", {{10, 0}, {20, 0}}), way("minor", {{10, 0}, {10, 10}})},
         {way("minor", {{0, 0}, {10, 0}}), way("minor", {{10, 0}, {20, 0}}), way("minor", {{10, 0}, {10, 10}})}},
        {"a ring in pieces becomes one road",
         {way("service", {{0, 0}, {10, 0}}), way("service", {{10, 0}, {10, 10}}), way("service", {{10, 10}, {0.5f, 0.5f}})},
         {way("service", {{0, 0}, {10, 0}, {10, 10}, {0.5f, 0.5f}})}},
        {"a closed way comes out unchanged",
         {way("service", {{0, 0}, {10, 0}, {10, 10}, {0, 0}})},
         {way("service", {{0, 0}, {10, 0}, {10, 10}, {0, 0}})}},
        {"ways of one point are dropped",
         {way("service", {{3, 3}}), way("service", {{0, 0}, {1, 5}})},
         {way("service", {{0, 0}, {1, 5}})}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(merge_osm_ways(row.ways), row.roads);
    }
}

// The reference: every end matched by a scan of the whole node list.
std::vector<std::pair<std::uint32_t, std::uint32_t>> linear_end_nodes(const std::vector<OsmRoad>& ways, float tol) {
    std::vector<Vec2> nodes;
    auto find = [&](Vec2 p) {
        for (std::size_t k = 0; k < nodes.size(); ++k) {
            // The first node within the tolerance wins, even if a later one is nearer, and a node
            // keeps the position of the end that created it. A faster index has to reproduce both
            // rules to give the same numbers.
            if (glm::distance(nodes[k], p) <= tol) return static_cast<std::uint32_t>(k);
        }
        nodes.push_back(p);
        return static_cast<std::uint32_t>(nodes.size() - 1);
    };
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (const OsmRoad& w : ways) {
        // Looked up in a statement of its own because nodes are numbered in the order they are
        // first met. With both calls as arguments of emplace_back, the language would not fix
        // which runs first.
        const std::uint32_t a = find(w.points.front());
        out.emplace_back(a, find(w.points.back()));
    }
    return out;
}

TEST(RoadMerge, CellIndexMatchesTheLinearScan) {
    // Ends clustered around a few hundred points, many within a hair of the tolerance and
    // of cell borders, over coordinates up to 2 km where floats are coarse.
    std::mt19937 rng(11);
    // The generator's fixed seed gives the same ends on every run with a given standard library,
    // so a failure can be repeated.
    std::uniform_int_distribution<int> hub(0, 299);
    std::uniform_real_distribution<float> jitter(-1.05f, 1.05f);
    std::vector<Vec2> hubs;
    // Twenty columns 100 m apart, from x = -1000 to 900, and 15 rows 2 m apart, from y = -4 to 24.
    // With a jitter of up to 1.05 m either way, ends from neighbouring rows can also fall within
    // reach of each other.
    for (int k = 0; k < 300; ++k) hubs.push_back({static_cast<float>(k % 20) * 2.0f * 50.0f - 1000.0f, static_cast<float>(k / 20) * 2.0f - 4.0f});
    std::vector<OsmRoad> ways;
    for (int i = 0; i < 1500; ++i) {
        const Vec2 a = hubs[static_cast<std::size_t>(hub(rng))] + Vec2(jitter(rng), jitter(rng));
        const Vec2 b = hubs[static_cast<std::size_t>(hub(rng))] + Vec2(jitter(rng), 0.0f);
        // The reference looks only at the first and last points, so neither the class nor the
        // middle point may affect the node numbers.
        ways.push_back(way(i % 3 ? "minor" : "primary", {a, (a + b) * 0.5f, b}));
    }
    // A tolerance of 0 joins identical points only, and is the case where a cell size taken
    // straight from the tolerance would be zero.
    for (float tol : {1.0f, 3.0f, 0.0f}) {
        SCOPED_TRACE(tol);
        WayNodes nodes;
        nodes.tolerance = tol;
        EXPECT_EQ(way_end_nodes(ways, nodes), linear_end_nodes(ways, tol));
    }
}

TEST(RoadMerge, VersionKeyIsTheFourthPieceFromTheEnd) {
    // Counted from the end, the pieces are {y}.pbf, {x}, {z} and then the version. Underscores
    // stay, while the dot and the hyphen are dropped: "v1.2-b" gives "v12b".
    EXPECT_EQ(road_tile_version_key("https://tiles.example/planet/20250101_001001_pt/{z}/{x}/{y}.pbf"),
              "20250101_001001_pt");
    EXPECT_EQ(road_tile_version_key("https://t/v1.2-b/{z}/{x}/{y}.pbf"), "v12b");
    // With three pieces there is no fourth from the end, and the key is empty.
    EXPECT_EQ(road_tile_version_key("{z}/{x}/{y}"), "");
}

// A road service on 127.0.0.1: the index lists a template back to the same server; tile
// (x0, y0) and its east neighbour hold one primary road crossing their common edge, every
// other tile is empty.
struct RoadServer {
    // The handler captures this to ask the server for its own address, which it does only once a
    // request arrives. A copied or moved RoadServer would leave the handler pointing at the old
    // object.
    RoadServer(std::uint32_t x0, std::uint32_t y0)
        : server([x0, y0, this](const httplib::Request& req, httplib::Response& res) {
              if (req.path == "/planet") {
                  res.set_content(R"({"tiles": [")" + server.url("/tiles/v7.1/{z}/{x}/{y}.pbf") + R"("]})",
                                  "application/json");
                  return;
              }
              unsigned z = 0, x = 0, y = 0;
              // sscanf returns how many numbers it read, so fewer than 3 means a path of another
              // form. Zoom 14 is the only one this service has.
              if (std::sscanf(req.path.c_str(), "/tiles/v7.1/%u/%u/%u.pbf", &z, &x, &y) != 3 || z != 14) {
                  res.status = 404;
                  return;
              }
              test::TestLayer layer;
              layer.keys = {"class"};
              layer.values = {std::string("primary")};
              // One line as seen from two tiles: x = 1000 and 4296 in the west are -3096 and 200
              // in the east, 4096 less. Each tile thus yields a piece ending on the common edge.
              if (y == y0 && x == x0) layer.features.push_back({2, {0, 0}, test::lines_geometry({{{1000, 1000}, {4296, 3000}}})});
              if (y == y0 && x == x0 + 1) layer.features.push_back({2, {0, 0}, test::lines_geometry({{{-3096, 1000}, {200, 3000}}})});
              res.set_content(test::encode_tile({layer}), "application/x-protobuf");
          }) {}
    GeoSources sources(const test::TempDir& cache) const {
        GeoSources s;
        // The bare server address: the importer adds /planet itself.
        s.roads_url = server.url("");
        s.cache_dir = cache.path();
        s.http.pauses = {0ms, 1ms, 1ms, 1ms};
        return s;
    }
    test::TestServer server;
};

TEST(RoadImport, ARoadAcrossATileBorderArrivesAsOne) {
    // An area around the north-west corner of tile (8700, 5800)'s east neighbour.
    const double n = 16384.0;
    // At zoom 14, 2^14 = 16384 tiles span 360 degrees, so the edge between columns 8700 and 8701
    // lies at about 11.18 degrees east.
    const double lon = 8701.0 / n * 360.0 - 180.0;
    // The inverse of the Web Mercator row formula. Row 5800.5 is halfway down the tile, so the
    // centre of the area lies on the tile's west edge.
    const double lat = std::atan(std::sinh(M_PI * (1.0 - 2.0 * 5800.5 / n))) * 180.0 / M_PI;
    test::TempDir cache;
    RoadServer roads(8700, 5800);
    Result<std::vector<OsmRoad>> r = import_osm_roads(lat, lon, 200.0f, roads.sources(cache));
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->size(), 1u);
    const OsmRoad& road = r->front();
    EXPECT_EQ(road.road_class, "primary");
    // The two ends and the border point, which both tiles supply but the merge keeps once.
    ASSERT_EQ(road.points.size(), 3u);
    // The border point lies on the meridian of the tile edge: local x = 0.
    EXPECT_NEAR(road.points[1].x, 0.0f, 1e-3f);
    // The template's "v7.1" becomes the folder "v71" through the version key, followed by zoom,
    // column and row.
    EXPECT_TRUE(std::filesystem::exists(cache.path() / "openfreemap/v71/14/8701/5800.pbf"));
    EXPECT_EQ(roads.server.requests(), 1 + 12);  // the index, then 4 x 3 tiles

    // With the network down the cached index and tiles still serve.
    GeoSources down = roads.sources(cache);
    down.roads_url = "http://127.0.0.1:" + std::to_string(test::closed_port());
    Result<std::vector<OsmRoad>> again = import_osm_roads(lat, lon, 200.0f, down);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again->size(), 1u);
}

TEST(RoadImport, RefusesAreasWithTooManyRoadPoints) {
    // Every tile holds one track zig-zagging across its west edge: 150 pieces, 450 points.
    test::TestServer server([&server](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/planet") {
            res.set_content(R"({"tiles": [")" + server.url("/t/v1/{z}/{x}/{y}.pbf") + R"("]})", "application/json");
            return;
        }
        std::vector<test::IPoint> zigzag;
        // x swings between 10 and -10, so every segment crosses the edge at x = 0. Clipping drops
        // the points at -10 and leaves each point at 10 as a piece of its own, with a crossing
        // point on either side where the line goes on.
        for (int i = 0; i < 300; ++i) zigzag.push_back({i % 2 == 0 ? 10 : -10, 100 + 3 * i});
        test::TestLayer layer;
        layer.keys = {"class"};
        layer.values = {std::string("track")};
        layer.features.push_back({2, {0, 0}, test::lines_geometry({zigzag})});
        res.set_content(test::encode_tile({layer}), "application/x-protobuf");
    });
    test::TempDir cache;
    GeoSources s;
    s.roads_url = server.url("");
    s.cache_dir = cache.path();
    s.http.pauses = {0ms, 1ms, 1ms, 1ms};
    // The same area imports under the default limit, so the failure below comes from the lowered
    // limit alone.
    ASSERT_TRUE(import_osm_roads(45.0, 9.0, 200.0f, s).ok());  // 9 to 12 tiles: some 5,000 points

    // Even the smallest case exceeds this: 9 tiles of about 450 points make about 4,050.
    s.max_road_points = 3000;
    Result<std::vector<OsmRoad>> r = import_osm_roads(45.0, 9.0, 200.0f, s);
    ASSERT_FALSE(r.ok());
    // The number of points depends on how many tiles the area touches, so only the text around it
    // is fixed.
    EXPECT_TRUE(r.error().starts_with("This area holds too many roads to import (")) << r.error();
    EXPECT_TRUE(r.error().ends_with(" points); choose a smaller area.")) << r.error();
}

TEST(RoadImport, FailuresFailTheWholeImport) {
    test::TempDir cache;
    // Every path answers 503, the index included, so the import has no tile template to work with.
    test::TestServer server([](const httplib::Request&, httplib::Response& res) { res.status = 503; });
    GeoSources s;
    s.roads_url = server.url("");
    s.cache_dir = cache.path();
    s.http.pauses = {0ms, 1ms, 1ms, 1ms};
    Result<std::vector<OsmRoad>> r = import_osm_roads(45.0, 9.0, 500.0f, s);
    ASSERT_FALSE(r.ok());
    // The client's own error text follows the colon unchanged, which tells the user both the
    // service and the cause.
    EXPECT_EQ(r.error(), "Could not reach OpenFreeMap for roads: http status: 503");
}

}  // namespace
}  // namespace korvath
