// The place picker's map: tiles fetched from a server on 127.0.0.1 into a temporary cache,
// served again from disk with the server gone, and grey where a tile is missing or broken.
#include "map_widget.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <imgui.h>

#include "geo/test_server.hpp"
#include "host_null.hpp"
#include "temp_dir.hpp"

namespace korvath {
namespace {

// Copying through iterators keeps zero bytes inside the PNG, which a C-string copy would cut off.
// The default side of 256 is the one the loading tests serve; the broken-tile test passes 512 to
// get a valid picture of the wrong size.
std::string png_tile(std::uint32_t side = 256) {
    const Result<std::vector<std::uint8_t>> png = encode_png(filled_image(side, side, 10, 200, 30, 255));
    return std::string(png->begin(), png->end());
}

HttpSettings quick_http() {
    HttpSettings s;
    // Zero pauses keep a failing request from adding waiting time to a test.
    s.pauses = {std::chrono::milliseconds(0), std::chrono::milliseconds(0), std::chrono::milliseconds(0),
                std::chrono::milliseconds(0)};
    s.timeout = std::chrono::milliseconds(60000);  // a loaded machine's local server may be slow
    return s;
}

// A new fixture starts with a fresh view and no textures, while the tile source comes in from
// outside, so two fixtures can share one disk cache. Each test declares its source after the
// fixture, so the source is destroyed before the host it drew through.
struct MapFixture {
    NullHost host;
    MapView view;

    // Frames of a 700 x 500 map until the source has been idle for a few frames in a row, for
    // up to a minute.
    void settle(MapTileSource& tiles) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // One busy reading sets the count back: idle, idle, busy, idle gives 1, 2, 0, 1. Running
        // into the deadline is not reported here; the caller's expectations have to catch it.
        for (int calm = 0; calm < 5 && std::chrono::steady_clock::now() < deadline;) {
            frame(tiles);
            // Asked after the frame, so tiles that this very frame requested already count as
            // work.
            calm = tiles.idle() ? calm + 1 : 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    MapFrame frame(MapTileSource& tiles) {
        host.begin_frame();
        ImGui::SetNextWindowPos(ImVec2{0.0f, 0.0f});
        // Larger than the map plus its padding, so nothing is clipped. Without decoration the
        // map's corner lies at the window padding, (8, 8), which the drag test relies on.
        ImGui::SetNextWindowSize(ImVec2{760.0f, 600.0f});
        ImGui::Begin("map", nullptr, ImGuiWindowFlags_NoDecoration);
        // The caller's point is handed over on each frame; whether the view takes it as its centre
        // depends on view.following.
        const MapFrame f = show_map_view(host, view, tiles, LatLon{45.6156, 9.2811}, ImVec2{700.0f, 500.0f});
        ImGui::End();
        host.end_frame();
        return f;
    }
};

TEST(MapTiles, FetchedOnceThenServedFromDiskWithTheServerGone) {
    test::TempDir cache;
    MapFixture fx;
    // Kept outside the block so that the second source asks for the same URLs after the server has
    // been destroyed.
    std::string url;
    int loaded = 0;
    {
        test::TestServer server([](const httplib::Request&, httplib::Response& res) {
            res.set_content(png_tile(), "image/png");
        });
        url = server.url("/{z}/{x}/{y}.png");
        MapTileSource tiles(cache.path(), "korvath/0.1", url, quick_http());
        fx.settle(tiles);
        loaded = tiles.tiles_loaded();
        // 700 / 256 is 2.7 and 500 / 256 is 1.95, so three columns and two rows are the least that
        // can cover the map.
        EXPECT_GE(loaded, 6) << "a 700 x 500 map shows at least 3 x 2 tiles";
        EXPECT_EQ(server.requests(), loaded) << "every tile fetched once";
        EXPECT_EQ(tiles.tiles_failed(), 0);
        EXPECT_EQ(fx.host.live_textures(), loaded);
        for (int i = 0; i < 5; ++i) fx.frame(tiles);
        EXPECT_EQ(server.requests(), loaded) << "held tiles are not fetched again";
        // The tile under the centre at zoom 14: x is (9.2811 + 180) / 360 * 16384 = 8614.39,
        // rounded down.
        EXPECT_TRUE(std::filesystem::exists(map_tile_cache_path(cache.path(), MapTileKey{14, 8614, 5853})));
    }
    MapFixture again;
    MapTileSource reopened(cache.path(), "korvath/0.1", url, quick_http());
    again.settle(reopened);
    // Tiles read from disk count as loaded too, and the same centre and size need the same tiles,
    // so the totals must match.
    EXPECT_EQ(reopened.tiles_loaded(), loaded) << "all from disk";
    EXPECT_EQ(reopened.tiles_failed(), 0);
}

TEST(MapTiles, MissingOrBrokenTilesStayGrey) {
    struct Row {
        const char* name;
        int status;
        std::string body;
    };
    // All three are sent as image/png, so the refusal has to come from the status or the bytes.
    // The last row decodes well and fails by its size alone.
    const Row rows[] = {{"404", 404, "no"}, {"not a PNG", 200, "<html>"}, {"512 pixels", 200, png_tile(512)}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir cache;
        test::TestServer server([&](const httplib::Request&, httplib::Response& res) {
            res.status = row.status;
            res.set_content(row.body, "image/png");
        });
        MapFixture fx;
        MapTileSource tiles(cache.path(), "korvath/0.1", server.url("/{z}/{x}/{y}.png"), quick_http());
        fx.settle(tiles);
        EXPECT_EQ(tiles.tiles_loaded(), 0);
        EXPECT_GE(tiles.tiles_failed(), 6);
        EXPECT_EQ(fx.host.live_textures(), 0);
        // A baseline rather than a fixed number, since the test does not assume how many requests
        // one failed tile costs.
        const int asked = server.requests();
        for (int i = 0; i < 5; ++i) fx.frame(tiles);
        EXPECT_EQ(server.requests(), asked) << "a failed tile waits 30 s before it is asked again";
    }
}

TEST(MapTiles, TilesThatComeInAskForAFrameToShowThem) {
    test::TempDir cache;
    MapFixture fx;
    test::TestServer server([](const httplib::Request&, httplib::Response& res) {
        res.set_content(png_tile(), "image/png");
    });
    // The repaint signal is the extra argument here; the other tests leave it out because they
    // keep drawing frames themselves.
    MapTileSource tiles(cache.path(), "korvath/0.1", server.url("/{z}/{x}/{y}.png"), quick_http(),
                        fx.host.repaint_signal());
    fx.frame(tiles);  // asks for the visible tiles, then no frame comes unless asked for
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // No frame is drawn in this loop, so the loaded count can only rise through work done outside
    // the frames.
    while (!(tiles.idle() && tiles.tiles_loaded() >= 6) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(tiles.tiles_loaded(), 6);
    EXPECT_GE(fx.host.repaint_requests(), 1) << "a user keeping still would look at a grey map";
    fx.frame(tiles);
    EXPECT_EQ(fx.host.live_textures(), tiles.tiles_loaded()) << "the next frame shows them";
}

TEST(MapTiles, ClosingTheMapDoesNotWaitOutAServerThatNeverAnswers) {
    test::TempDir cache;
    test::SilentPort hanging;
    MapFixture fx;
    HttpSettings slow = quick_http();
    slow.timeout = std::chrono::minutes(10);
    // Held by pointer so that reset() runs the destructor at a chosen moment and its duration can
    // be measured.
    auto tiles = std::make_unique<MapTileSource>(cache.path(), "korvath/0.1", hanging.url("/{z}/{x}/{y}.png"), slow);
    fx.frame(*tiles);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the requests are out
    // Without a request under way the destructor would have nothing to give up, and the timing
    // below would prove nothing.
    ASSERT_FALSE(tiles->idle());
    const auto start = std::chrono::steady_clock::now();
    tiles.reset();
    // Far above a loaded machine's need, far below the download's ten minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60))
        << "the window that closes would hang for minutes";
}

TEST(MapTiles, ATileThatHangsHoldsBackNoOther) {
    test::TempDir cache;
    MapFixture fx;
    // Declared before the server because its handler uses all three by reference; the server is
    // then destroyed first.
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    const std::string stuck = "/14/8614/5853.png";  // the tile under the map's centre
    test::TestServer server([&](const httplib::Request& req, httplib::Response& res) {
        if (req.path == stuck) {
            std::unique_lock lock(m);
            // The predicate is checked before sleeping and after each wakeup, so a release that
            // came earlier or a spurious wakeup does no harm.
            cv.wait_for(lock, std::chrono::minutes(10), [&] { return released; });
        }
        res.set_content(png_tile(), "image/png");
    });
    {
        HttpSettings slow = quick_http();
        slow.timeout = std::chrono::minutes(10);
        MapTileSource tiles(cache.path(), "korvath/0.1", server.url("/{z}/{x}/{y}.png"), slow);
        int shown = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (MapFrame f = fx.frame(tiles); std::chrono::steady_clock::now() < deadline; f = fx.frame(tiles)) {
            shown = fx.host.live_textures();
            // With 12 requests, 11 tiles must be shown. The minimum of 6 keeps the start from
            // passing, when one request and no texture would also satisfy the subtraction; the
            // loaded count excludes a tile that has arrived but has no texture yet.
            if (server.requests() >= 6 && shown == server.requests() - 1 &&
                tiles.tiles_loaded() == shown) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_GE(server.requests(), 6);
        EXPECT_EQ(shown, server.requests() - 1) << "the map shows every tile but the one that hangs";
        EXPECT_EQ(tiles.tiles_loaded(), shown);
    }  // closing the map gives the hanging download up
    {
        // Set under the mutex so the handler cannot miss it between its check and its sleep.
        // Without this release the handler would stay in its wait for up to ten minutes.
        std::lock_guard lock(m);
        released = true;
    }
    cv.notify_all();
}

TEST(MapTiles, UrlsAndCachePathsFromTheNumbersAlone) {
    // The key is given as z, x, y, and a placeholder that occurs twice is filled in twice.
    EXPECT_EQ(map_tile_url("https://t/{z}/{x}/{y}.png?{z}", MapTileKey{3, 4, 5}), "https://t/3/4/5.png?3");
    EXPECT_EQ(map_tile_cache_path("/c", MapTileKey{19, 7, 8}), std::filesystem::path("/c/19/7/8.png"));
}

TEST(MapView, DragPansAndStopsFollowingWheelZoomsHeldToRange) {
    test::TempDir cache;
    MapFixture fx;
    MapTileSource tiles(cache.path(), "korvath/0.1", "http://127.0.0.1:1/{z}/{x}/{y}.png", quick_http());
    ImGuiIO& io = fx.host.io();
    io.MousePos = ImVec2{350.0f, 250.0f};
    // A frame with the button up comes first, so ImGui sees the pointer over the map before the
    // press.
    fx.frame(tiles);
    io.MouseDown[0] = true;
    fx.frame(tiles);
    // Five steps of 20 pixels make the 100 pixels that the expected position below subtracts.
    for (int i = 0; i < 5; ++i) {
        io.MousePos.x -= 20.0f;
        fx.frame(tiles);
    }
    io.MouseDown[0] = false;
    const MapFrame f = fx.frame(tiles);
    EXPECT_FALSE(fx.view.following);
    EXPECT_GT(fx.view.centre.lon, 9.2811) << "dragged left: the map moves east";
    const ImVec2 p = map_latlon_to_screen(f, LatLon{45.6156, 9.2811});
    // The map begins at the padding of 8 and its middle is 350 further on, so 358 - 100 = 258.
    EXPECT_NEAR(p.x, 350.0f + 8.0f - 100.0f, 1.0f) << "the old centre moved with the pointer";
    const LatLon back = map_screen_to_latlon(f, p);
    EXPECT_NEAR(back.lat, 45.6156, 1e-6);
    EXPECT_NEAR(back.lon, 9.2811, 1e-6);

    for (int i = 0; i < 10; ++i) {
        // Set again on each pass because ImGui clears the wheel at the end of a frame.
        io.MouseWheel = 1.0f;
        fx.frame(tiles);
    }
    EXPECT_EQ(fx.view.zoom, kMapMaxZoom);
    recenter(fx.view, LatLon{1.0, 2.0});
    EXPECT_TRUE(fx.view.following);
    // The point given to recenter() lasts only until this frame, which puts the caller's point in
    // its place.
    fx.frame(tiles);
    EXPECT_EQ(fx.view.centre, (LatLon{45.6156, 9.2811})) << "following the caller's point again";
}

}  // namespace
}  // namespace korvath
