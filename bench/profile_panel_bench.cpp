// One headless frame of the profile widget over a 30 km loop (30,000 samples, 400 handles),
// the pointer over the plot so the cursor and readout are drawn too.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>

#include <imgui.h>

#include "host_null.hpp"
#include "profile_panel.hpp"
#include "terrain.hpp"

namespace korvath {
namespace {

Road long_loop() {
    Road road;
    road.closed = true;
    road.profile = default_profile();
    const float radius = 30000.0f / (2.0f * std::numbers::pi_v<float>);
    for (int i = 0; i < 400; ++i) {
        const float a = static_cast<float>(i) * 2.0f * std::numbers::pi_v<float> / 400.0f;
        road.points.push_back(CtrlPt{{radius * std::cos(a), 20.0f * std::sin(7.0f * a), radius * std::sin(a)}, 12.0f,
                                     14.0f * std::sin(5.0f * a), std::nullopt});
    }
    return road;
}

void BM_ProfileWidgetFrame(benchmark::State& state) {
    const RoadProfile profile = build_road_profile(long_loop(), flat_terrain());
    NullHost host;
    host.io().MousePos = ImVec2{800.0f, 900.0f};
    ProfileDrag drag;
    for (auto _ : state) {
        host.begin_frame();
        ImGui::SetNextWindowPos(ImVec2{0.0f, 790.0f});
        ImGui::SetNextWindowSize(ImVec2{1600.0f, 210.0f});
        ImGui::Begin("profile", nullptr, ImGuiWindowFlags_NoDecoration);
        const ProfileAction a = show_profile_widget(profile, drag, std::nullopt);
        benchmark::DoNotOptimize(a);
        ImGui::End();
        host.end_frame();
    }
    state.counters["samples"] = static_cast<double>(profile.samples.size());
    state.counters["handles"] = static_cast<double>(profile.handles.size());
}

}  // namespace

BENCHMARK(BM_ProfileWidgetFrame)->Unit(benchmark::kMillisecond);

}  // namespace korvath
