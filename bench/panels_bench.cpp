// One headless frame of each side-panel tab over a busy project: the Terrain tab with its
// lists closed and with the first ground list open, the Scenery tab (200 props, 40 roads),
// and the Track tab (a 10 km main road with a point selected, 40 roads, 30 crossings, 25
// findings, 8 layouts). Nothing is edited, so no frame rebuilds the preview.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <imgui.h>
#include <imgui_internal.h>

#include "geo/cache.hpp"
#include "host_null.hpp"
#include "map_widget.hpp"
#include "place_picker.hpp"
#include "panels.hpp"
#include "preview.hpp"
#include "track_tab.hpp"

namespace korvath {
namespace {

Road loop_road(float length_m, int points, Vec2 centre) {
    Road road;
    road.closed = true;
    road.profile = default_profile();
    const float radius = length_m / (2.0f * std::numbers::pi_v<float>);
    for (int i = 0; i < points; ++i) {
        const float a = static_cast<float>(i) * 2.0f * std::numbers::pi_v<float> / static_cast<float>(points);
        road.points.push_back(
            CtrlPt{{centre.x + radius * std::cos(a), 0.0f, centre.y + radius * std::sin(a)}, 12.0f, 0.0f, std::nullopt});
    }
    return road;
}

// 40 roads (a 10 km main loop, a pit lane and 38 shortcuts), 200 props, 8 layouts; the
// preview is not rebuilt (the frames measured edit nothing).
void busy_project(App& app) {
    app.doc.roads.push_back(loop_road(10000.0f, 200, {0.0f, 0.0f}));
    Road pit = loop_road(300.0f, 6, {0.0f, 0.0f});
    pit.kind = RoadKind::Pit;
    pit.closed = false;
    app.doc.roads.push_back(pit);
    for (int i = 0; i < 38; ++i) {
        Road s = loop_road(200.0f, 4, {50.0f * static_cast<float>(i), 100.0f});
        s.kind = RoadKind::Shortcut;
        s.closed = false;
        app.doc.roads.push_back(s);
    }
    for (int i = 0; i < 200; ++i) {
        Prop p;
        p.model = "gen/grandstand";
        p.pos = Vec3{static_cast<float>(i), 0.0f, 0.0f};
        app.doc.props.push_back(p);
    }
    for (int i = 0; i < 8; ++i) app.doc.layouts.push_back(Layout{"Layout " + std::to_string(i + 1), {2, 3}, 0.0f, 8, true});
    for (int i = 0; i < 25; ++i) {
        app.issues.push_back(TrackIssue{"Finding " + std::to_string(i), Vec3{1.0f, 0.0f, 1.0f}, i % 5 == 0});
    }
    for (int i = 0; i < 30; ++i) {
        RoadCrossing c;
        app.crossings.push_back(c);
    }
    app.selected_road = 0;
    app.selected_point = 10;
}

void side_frame(NullHost& host, App& app, bool open_ground_list) {
    host.begin_frame();
    ImGui::SetNextWindowPos(ImVec2{0.0f, 0.0f});
    ImGui::SetNextWindowSize(ImVec2{250.0f, 1000.0f});
    ImGui::Begin("side", nullptr, ImGuiWindowFlags_NoDecoration);
    if (open_ground_list && GImGui->OpenPopupStack.Size == 0) {
        const int layer = 0;
        ImGuiID id = ImHashData(&layer, sizeof(int), ImGui::GetCurrentWindow()->ID);
        id = ImHashStr("layer0", 0, id);
        id = ImHashStr("##material", 0, id);
        ImGui::OpenPopupEx(ImHashStr("##ComboPopup", 0, id));
    }
    show_terrain_tab(app, host);
    ImGui::End();
    host.end_frame();
}

void BM_SidePanelFrame(benchmark::State& state, SideTab tab, bool open_ground_list) {
    NullHost host;
    App app = create_app(host);
    busy_project(app);
    app.tab = tab;
    app.tool = tab == SideTab::Terrain ? Tool::PaintGround : Tool::PaintTrees;
    for (int i = 0; i < 3; ++i) side_frame(host, app, open_ground_list);  // thumbnails, lengths
    for (auto _ : state) side_frame(host, app, open_ground_list);
    state.counters["popups"] = GImGui->OpenPopupStack.Size;
}

// One frame of the "Pick a real place" body with every visible tile in the disk cache and
// uploaded: no download and no decoding on the UI thread.
void BM_PlacePickerFrameCached(benchmark::State& state) {
    std::string folder = (std::filesystem::temp_directory_path() / "korvath-bench-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const Result<std::vector<std::uint8_t>> png = encode_png(filled_image(256, 256, 90, 160, 90, 255));
    for (std::uint32_t x = 8608; x <= 8620; ++x) {
        for (std::uint32_t y = 5848; y <= 5858; ++y) {
            (void)write_cache_file_atomically(map_tile_cache_path(folder, MapTileKey{14, x, y}), *png);
        }
    }
    NullHost host;
    App app = create_app(host);
    HttpSettings quick;
    quick.pauses = {};
    // Nothing listens on port 1 of the loopback: a tile missing from the cache fails at once.
    MapTileSource tiles(folder, "korvath/0.1", "http://127.0.0.1:1/{z}/{x}/{y}.png", quick);
    const auto frame = [&] {
        host.begin_frame();
        ImGui::SetNextWindowPos(ImVec2{0.0f, 0.0f});
        ImGui::Begin("Pick a real place", nullptr, ImGuiWindowFlags_AlwaysAutoResize);
        const auto r = show_place_picker(host, app.picker_map, app.picker_center, app.picker_text,
                                         app.picker_text_invalid, app.picker_size_m, tiles);
        benchmark::DoNotOptimize(r);
        ImGui::End();
        host.end_frame();
    };
    for (int i = 0; i < 500 && !(tiles.idle() && tiles.tiles_loaded() > 0 && i > 5); ++i) {
        frame();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    frame();
    for (auto _ : state) frame();
    state.counters["tiles"] = tiles.tiles_loaded();
    state.counters["failed"] = tiles.tiles_failed();
    std::filesystem::remove_all(folder);
}

}  // namespace

BENCHMARK(BM_PlacePickerFrameCached)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SidePanelFrame, Terrain, SideTab::Terrain, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SidePanelFrame, TerrainGroundListOpen, SideTab::Terrain, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SidePanelFrame, Scenery, SideTab::Scenery, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SidePanelFrame, Track, SideTab::Track, false)->Unit(benchmark::kMicrosecond);

}  // namespace korvath
