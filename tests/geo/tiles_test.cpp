/*
 * Runs tile loading against HTTP servers on the loopback address, with temporary cache
 * directories, so that the pool, retries, disk cache and error texts are tested together. An
 * elevation tile is looked for in the cache, downloaded if it is absent or unreadable, decoded,
 * and only then kept. Workers claim tiles from a list, and collect_pool_outcomes turns their
 * separate results into one list or one error. The tile index works the other way round: the
 * network is asked first and the cache is the fallback. Handlers run on server threads, so the
 * state they share with a test is declared before the server and outlives it.
 */
#include "geo/tiles.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <limits>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "geo/geo_fixtures.hpp"
#include "geo/mvt_builder.hpp"
#include "geo/test_server.hpp"

namespace korvath {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;
using test::TestServer;

GeoSources sources_for(const TestServer& server, const TempDir& cache) {
    GeoSources s;
    s.elevation_url = server.url("/");
    s.roads_url = server.url("");
    s.cache_dir = cache.path();
    // There is one pause for each attempt, so a failing request is tried four times; 1 ms keeps
    // the retries quick.
    s.http.pauses = {0ms, 1ms, 1ms, 1ms};
    // This must stay longer than the 10 s for which some handlers hold a reply back, or the client
    // would give up first and retry.
    s.http.timeout = 20s;
    return s;
}

// The tiles lie side by side in row 11000, so the column alone tells them apart.
std::vector<TileId> row_of_tiles(std::uint32_t n) {
    std::vector<TileId> t;
    for (std::uint32_t i = 0; i < n; ++i) t.push_back({17000 + i, 11000});
    return t;
}

const std::vector<std::uint8_t>& flat_tile() {
    // The image is built once and shared. Server threads may be the first to ask for it, and the
    // language guarantees that a local static is initialised by one thread while the others wait.
    static const std::vector<std::uint8_t> png = test::terrarium_tile([](std::uint32_t, std::uint32_t) { return 12.5f; });
    return png;
}

void serve_png(httplib::Response& res, const std::vector<std::uint8_t>& png) {
    res.set_content(std::string(png.begin(), png.end()), "image/png");
}

TEST(TilePool, AtMostSixRequestsInFlight) {
    struct Row {
        std::uint32_t tiles;
        int peak;
    };
    // Below six tiles the tile count sets the peak; with 14 tiles the pool's limit of six does.
    for (const Row& row : {Row{1, 1}, Row{4, 4}, Row{14, 6}}) {
        SCOPED_TRACE(row.tiles);
        TempDir cache;
        // The first `peak` requests wait for each other, so that many are surely in flight at
        // once however the threads are scheduled; a pool with more workers would show more.
        std::mutex m;
        std::condition_variable cv;
        int arrived = 0;
        TestServer server([&](const httplib::Request&, httplib::Response& res) {
            {
                std::unique_lock lock(m);
                const int n = ++arrived;
                cv.notify_all();
                // Later requests pass straight through. The 10 s bound makes a pool with too few
                // workers fail the peak check below instead of hanging the test.
                if (n <= row.peak) cv.wait_for(lock, 10s, [&] { return arrived >= row.peak; });
            }
            // The lock is released before the pause; sleeping with it held would make the handlers
            // run one after another. The pause keeps requests overlapping, so an extra worker
            // would raise the peak.
            std::this_thread::sleep_for(50ms);
            serve_png(res, flat_tile());
        });
        const std::vector<TileId> tiles = row_of_tiles(row.tiles);
        Result<std::vector<ElevationTile>> r = fetch_elevation_tiles(tiles, sources_for(server, cache));
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->size(), tiles.size());
        EXPECT_EQ(server.requests(), static_cast<int>(row.tiles));
        EXPECT_EQ(server.peak_in_flight(), row.peak);
        // No order of results is assumed. As many distinct columns as tiles means that none is
        // missing or doubled.
        std::set<std::uint32_t> columns;
        for (const ElevationTile& t : *r) {
            columns.insert(t.x);
            EXPECT_EQ(t.y, 11000u);
            EXPECT_EQ(t.width, 256u);
            EXPECT_EQ(t.rgb.size(), 256u * 256 * 3);
        }
        EXPECT_EQ(columns.size(), tiles.size());
    }
}

TEST(TilePool, FirstFailureStopsClaimingAndNamesTheTile) {
    TempDir cache;
    // The other tiles are held back until the failing tile has had its four attempts (and a
    // little longer, for the pool to note the failure), so no worker can claim a further
    // tile in between, however the threads are scheduled.
    std::mutex m;
    std::condition_variable cv;
    int failed_attempts = 0;
    TestServer server([&](const httplib::Request& req, httplib::Response& res) {
        // This is the third tile of the row. A 404 is retried like other failures, so it is
        // requested four times before the tile counts as failed.
        if (req.path == "/elevation-tiles-prod/terrarium/15/17002/11000.png") {
            {
                std::lock_guard lock(m);
                ++failed_attempts;
            }
            cv.notify_all();
            res.status = 404;
            return;
        }
        {
            std::unique_lock lock(m);
            // The wait ends at the fourth failed attempt, or after 10 s if those attempts do not
            // come, so the test cannot block for good.
            cv.wait_for(lock, 10s, [&] { return failed_attempts >= 4; });
        }
        std::this_thread::sleep_for(300ms);
        serve_png(res, flat_tile());
    });
    const std::vector<TileId> tiles = row_of_tiles(20);
    Result<std::vector<ElevationTile>> r = fetch_elevation_tiles(tiles, sources_for(server, cache));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Could not download elevation (tile 15/17002/11000): http status: 404");
    // Only the tiles claimed before the failure were fetched: at most six at once (fewer
    // when the failure comes before every worker has claimed one), the failing one four times.
    const std::vector<std::string> paths = server.paths();
    const std::set<std::string> distinct(paths.begin(), paths.end());
    // The failing tile is third in the list, so the two before it had been claimed as well.
    EXPECT_GE(distinct.size(), 3u);
    EXPECT_LE(distinct.size(), 6u);
    // The failing tile appears four times in the paths but once in the set, hence three more. With
    // six distinct tiles that makes nine requests.
    EXPECT_EQ(paths.size(), distinct.size() + 3);
}

TEST(TilePool, ThrowingStepBecomesAFailure) {
    const std::vector<TileId> tiles = row_of_tiles(3);
    std::vector<Result<int>> out = run_tile_pool<int>(tiles, [](TileId t) -> Result<int> {
        // The pool catches what a step throws on a worker thread and uses the exception's text as
        // the error; an exception leaving the thread would end the program.
        if (t.x == 17001) throw std::runtime_error("boom");
        return static_cast<int>(t.x);
    });
    Result<std::vector<int>> r = collect_pool_outcomes(std::move(out));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "boom");
    // An empty tile list gives an empty result, not a failure.
    EXPECT_TRUE(run_tile_pool<int>(std::span<const TileId>(), [](TileId) { return Result<int>(1); }).empty());
}

TEST(ElevationCache, SecondLoadOfTheSameAreaMakesNoRequest) {
    TempDir cache;
    const std::vector<TileId> tiles = row_of_tiles(9);
    {
        // The inner scope stops this server before the second load, so that load cannot be
        // answered by it.
        TestServer server([](const httplib::Request&, httplib::Response& res) { serve_png(res, flat_tile()); });
        ASSERT_TRUE(fetch_elevation_tiles(tiles, sources_for(server, cache)).ok());
        EXPECT_EQ(server.requests(), 9);
    }
    // This server refuses every request, so the second load can succeed only from the cache. The
    // request count also rules out a failed attempt hidden by a fallback.
    TestServer server([](const httplib::Request&, httplib::Response& res) { res.status = 500; });
    Result<std::vector<ElevationTile>> again = fetch_elevation_tiles(tiles, sources_for(server, cache));
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again->size(), 9u);
    EXPECT_EQ(server.requests(), 0);
    EXPECT_TRUE(fs::exists(cache.path() / "terrarium/15/17004/11000.png"));
}

TEST(ElevationCache, GarbageIsReplacedAndUndecodableDownloadsAreNotKept) {
    TempDir cache;
    const fs::path path = cache.path() / "terrarium/15/5/6.png";
    // A file that exists but does not decode must count as absent. The single request below shows
    // the new download, and the byte comparison shows that it replaced the junk.
    ASSERT_TRUE(write_cache_file_atomically(path, std::vector<std::uint8_t>{'j', 'u', 'n', 'k'}).ok());
    {
        TestServer server([](const httplib::Request&, httplib::Response& res) { serve_png(res, flat_tile()); });
        Result<ElevationTile> t = fetch_terrarium_tile(5, 6, 15, sources_for(server, cache));
        ASSERT_TRUE(t.ok()) << t.error();
        EXPECT_EQ(server.requests(), 1);
        EXPECT_EQ(test::read_bytes(path), flat_tile());
    }
    // The reply has a success status, so only decoding reveals that it is no tile. Were it stored
    // first, it would leave an unusable file in the cache.
    TestServer server([](const httplib::Request&, httplib::Response& res) { res.set_content("<html><body>busy</body></html>", "text/html"); });
    Result<ElevationTile> t = fetch_terrarium_tile(5, 7, 15, sources_for(server, cache));
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error(), "Could not download elevation (tile 15/5/7): elevation tile is not a PNG image");
    EXPECT_FALSE(fs::exists(cache.path() / "terrarium/15/5/7.png"));
}

TEST(ElevationImage, DecodesPngToRgbAndChecksTheSizeFirst) {
    // The image is two pixels wide and one high; its six bytes must come back unchanged, three to
    // a pixel.
    const auto rgb = test::encode_png_rgb(2, 1, {128, 0, 0, 127, 255, 128});
    Result<ElevationTile> t = decode_elevation_image(rgb);
    ASSERT_TRUE(t.ok()) << t.error();
    EXPECT_EQ(t->rgb, (std::vector<std::uint8_t>{128, 0, 0, 127, 255, 128}));

    // The image is one pixel over the width limit and otherwise well formed, so its size is the
    // only ground for refusal.
    Result<ElevationTile> wide = decode_elevation_image(test::encode_png_rgb(1025, 1, std::vector<std::uint8_t>(1025 * 3)));
    ASSERT_FALSE(wide.ok());
    EXPECT_EQ(wide.error(), "elevation image of 1025 x 1 pixels; at most 1024 x 1024 are read");
}

TEST(AreaTiles, RefusesBadAreasAndCapsTheTileCount) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        const char* name;
        double lat, lon;
        float size;
        const char* message;
    };
    // The centre and size are checked before tiles are counted. Near the pole a tile spans very
    // little ground, so even a 3 km square needs far more than 400.
    const Row rows[] = {
        {"NaN centre", nan, 9.0, 1500.0f, "The area centre nan, 9 is not a valid latitude and longitude."},
        {"negative size", 45.0, 9.0, -5.0f, "The area size must be a positive number of metres, not -5."},
        {"infinite size", 45.0, 9.0, std::numeric_limits<float>::infinity(),
         "The area size must be a positive number of metres, not inf."},
        {"a continent", 45.0, 9.0, 1.0e6f,
         "This area needs 1347917 tiles at zoom 15; at most 400 are loaded at once. Choose a smaller area."},
        {"next to the pole", 89.99, 0.0, 3000.0f,
         "This area needs 28116 tiles at zoom 15; at most 400 are loaded at once. Choose a smaller area."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Result<std::vector<TileId>> r = area_tiles(row.lat, row.lon, row.size, elevation_zoom, elevation_max_index);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), row.message);
    }
    Result<std::vector<TileId>> ok = area_tiles(45.6156, 9.2811, 3000.0f, elevation_zoom, elevation_max_index);
    ASSERT_TRUE(ok.ok()) << ok.error();
    // A tile here is about 855 m wide, so 3000 m touches four columns. One more on each side makes
    // six, and the rows work out the same.
    EXPECT_EQ(ok->size(), 36u);  // 6 x 6
}

TEST(TileIndex, NetworkFirstCacheSecond) {
    TempDir cache;
    // Two templates are listed, and the first is the one used. Nothing is fetched from either
    // address in this test; only the text is compared.
    const std::string doc = R"({"tiles": ["http://127.0.0.1:1/a/{z}/{x}/{y}.pbf", "http://other/{z}/{x}/{y}"]})";
    {
        TestServer server([&](const httplib::Request& req, httplib::Response& res) {
            EXPECT_EQ(req.path, "/planet");
            res.set_content(doc, "application/json");
        });
        Result<std::string> t = openfreemap_tile_template(sources_for(server, cache));
        ASSERT_TRUE(t.ok()) << t.error();
        EXPECT_EQ(*t, "http://127.0.0.1:1/a/{z}/{x}/{y}.pbf");
        // The index is cached byte for byte as received, not rewritten from its parsed form.
        EXPECT_EQ(test::read_bytes(cache.path() / "openfreemap/planet.json"), test::bytes_of(doc));
    }
    GeoSources down;
    // Nothing listens on this port, so connecting fails at once and the answer must come from the
    // cache directory filled above.
    down.roads_url = "http://127.0.0.1:" + std::to_string(test::closed_port());
    down.cache_dir = cache.path();
    down.http.pauses = {0ms, 1ms, 1ms, 1ms};
    Result<std::string> cached = openfreemap_tile_template(down);
    ASSERT_TRUE(cached.ok()) << cached.error();
    EXPECT_EQ(*cached, "http://127.0.0.1:1/a/{z}/{x}/{y}.pbf");

    TempDir empty;
    // With no cached index to fall back on, the network error is passed on. Only its beginning is
    // compared, as the port changes from run to run.
    down.cache_dir = empty.path();
    Result<std::string> none = openfreemap_tile_template(down);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().rfind("Could not reach OpenFreeMap for roads: Failed to connect to 127.0.0.1", 0), 0u)
        << none.error();
}

TEST(TileIndex, DocumentsWithoutAUsableTemplate) {
    struct Row {
        const char* doc;
        const char* message;
    };
    // The first five documents are valid JSON without a string at the head of a "tiles" array, and
    // share one message. The last is cut short, so the JSON reader's own message comes through.
    const Row rows[] = {
        {R"(["x"])", "OpenFreeMap's tile index lists no tiles"},
        {R"({"name": "planet"})", "OpenFreeMap's tile index lists no tiles"},
        {R"({"tiles": "x"})", "OpenFreeMap's tile index lists no tiles"},
        {R"({"tiles": []})", "OpenFreeMap's tile index lists no tiles"},
        {R"({"tiles": [3]})", "OpenFreeMap's tile index lists no tiles"},
        {R"({"tiles": )",
         "[json.exception.parse_error.101] parse error at line 1, column 11: syntax error while parsing value - "
         "unexpected end of input; expected '[', '{', or a literal"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.doc);
        TempDir cache;
        TestServer server([&](const httplib::Request&, httplib::Response& res) { res.set_content(row.doc, "text/plain"); });
        Result<std::string> t = openfreemap_tile_template(sources_for(server, cache));
        ASSERT_FALSE(t.ok());
        EXPECT_EQ(t.error(), row.message);
    }
}

TEST(TileIndex, AHugeStringInTheIndexGivesAShortMessage) {
    // An unterminated string of almost 10 MiB, which the JSON reader quotes back whole.
    const std::string doc = "{\"tiles\": [\"" + std::string(http_body_limit - 100, 'a');
    TempDir cache;
    TestServer server([&](const httplib::Request&, httplib::Response& res) { res.set_content(doc, "text/plain"); });
    Result<std::string> t = openfreemap_tile_template(sources_for(server, cache));
    ASSERT_FALSE(t.ok());
    EXPECT_LE(t.error().size(), 200u);
    EXPECT_TRUE(t.error().starts_with("[json.exception.parse_error.101] parse error at line 1, column ")) << t.error();
    // The three bytes at the end are the UTF-8 form of an ellipsis, which marks the cut; they
    // count towards the 200 bytes allowed.
    EXPECT_TRUE(t.error().ends_with("aaa\xe2\x80\xa6")) << t.error();
}

TEST(RoadPool, FetchesThroughTheTemplateAndCachesUnderTheVersionKey) {
    TempDir cache;
    test::TestLayer layer;
    layer.keys = {"class"};
    layer.values = {std::string("primary")};
    // In the vector tile format type 2 is a line, and the tag pair 0, 0 joins key 0 to value 0,
    // here class = primary. The line crosses the tile from edge to edge at half its height.
    layer.features.push_back({2, {0, 0}, test::lines_geometry({{{0, 2048}, {4096, 2048}}})});
    const std::string tile = test::encode_tile({layer});
    TestServer server([&](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/v9/14/8700/5800.pbf") {
            // The garbage is sent with a success status, so the failure has to come from decoding
            // the tile, not from HTTP.
            res.set_content("garbage", "application/x-protobuf");
        } else {
            res.set_content(tile, "application/x-protobuf");
        }
    });
    const std::string tmpl = server.url("/v9/{z}/{x}/{y}.pbf");
    const std::vector<TileId> tiles{{8701, 5800}, {8702, 5800}};
    // The version is passed separately from the template and names the cache folder, so tiles of
    // different versions are stored apart.
    auto outcomes = fetch_osm_tiles_parallel(tiles, tmpl, "v9", sources_for(server, cache));
    Result<std::vector<std::vector<TileWay>>> r = collect_pool_outcomes(std::move(outcomes));
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_TRUE(fs::exists(cache.path() / "openfreemap/v9/14/8701/5800.pbf"));
    EXPECT_EQ(server.paths().size(), 2u);

    // This tile was not among those loaded above, so it is not in the cache and has to be
    // requested.
    const std::vector<TileId> bad{{8700, 5800}};
    Result<std::vector<std::vector<TileWay>>> f =
        collect_pool_outcomes(fetch_osm_tiles_parallel(bad, tmpl, "v9", sources_for(server, cache)));
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error(), "Could not download roads (tile 14/8700/5800): unreadable road tile: unknown pbf field type exception");
    // Each placeholder is replaced wherever it occurs, so the second {z} in the query becomes 14
    // too.
    EXPECT_EQ(road_tile_url("https://t/{z}/{x}/{y}?z={z}", TileId{3, 4}), "https://t/14/3/4?z=14");
}

}  // namespace
}  // namespace korvath
