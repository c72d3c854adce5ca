// One frame of the 3D view over three 5 km roads, as the editor draws it every frame: the
// roads sampled anew at 1 m and projected for their centre lines, the selected road's
// control points and the props projected and drawn, the tools run, on the null host (the
// scene's GPU drawing is not part of it). Once the scratch lists have grown, nothing may
// allocate.
#include <benchmark/benchmark.h>

#include <imgui.h>

#include "actions.hpp"
#include "alloc_counter.hpp"
#include "host_null.hpp"
#include "road_mesh_fixtures.hpp"
#include "viewport.hpp"

namespace korvath {
namespace {

using bench::allocation_count;

// The 5 km loop, scaled about the origin.
Road scaled_loop(float scale) {
    Road road = test::five_km_track()[0];
    for (CtrlPt& p : road.points) p.pos *= scale;
    return road;
}

struct Editor {
    NullHost host;
    App app = create_app(host);
    Editor() {
        app.doc.roads = {scaled_loop(1.0f), scaled_loop(0.9f), scaled_loop(1.1f)};
        app.resolved_roads = app.doc.roads;
        for (int i = 0; i < 50; ++i) {
            Prop prop;
            prop.model = "gen/lamp";
            prop.pos = Vec3{static_cast<float>(i) * 20.0f - 500.0f, 0.0f, 0.0f};
            app.doc.props.push_back(prop);
        }
        app.selected_road = 0;
        app.selected_point = 3;
        app.tool = Tool::Select;
        frame_camera_on_roads(app);
        host.io().MousePos = ImVec2{700.0f, 450.0f};
    }
    void frame() {
        host.begin_frame();
        ImGui::SetNextWindowPos(ImVec2{0.0f, 0.0f});
        ImGui::SetNextWindowSize(ImVec2{1350.0f, 770.0f});
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2{0.0f, 0.0f});
        ImGui::Begin("central", nullptr, ImGuiWindowFlags_NoDecoration);
        ImGui::PopStyleVar();
        show_viewport(app, host);
        ImGui::End();
        host.end_frame();
    }
};

void BM_ViewportFrameThreeFiveKmRoads(benchmark::State& state) {
    ImGui::SetAllocatorFunctions(bench::counting_imgui_alloc, bench::counting_imgui_free);
    Editor editor;
    for (int i = 0; i < 10; ++i) editor.frame();  // the scratch lists and draw lists grow
    const long before = allocation_count();
    for (auto _ : state) editor.frame();
    const long in_loop = allocation_count() - before;
    const long after = allocation_count();
    for (int i = 0; i < 100; ++i) editor.frame();
    const long outside = allocation_count() - after;
    std::size_t samples = 0;
    for (const Road& road : editor.app.resolved_roads) samples += sample_road_by_arc_length(road, 1.0f).size();
    state.counters["samples"] = static_cast<double>(samples);
    state.counters["allocs_per_frame"] =
        benchmark::Counter(static_cast<double>(in_loop) / static_cast<double>(state.iterations()));
    state.counters["allocs_in_100_frames"] = static_cast<double>(outside);
}
BENCHMARK(BM_ViewportFrameThreeFiveKmRoads)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvath
