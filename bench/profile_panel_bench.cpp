// One headless frame of the profile widget over a 30 km loop (30,000 samples, 400 handles),
// the pointer over the plot so the cursor and readout are drawn too.
#include <benchmark/benchmark.h>

#include <imgui.h>

#include "host_null.hpp"
#include "large_inputs.hpp"
#include "profile_panel.hpp"
#include "terrain.hpp"

namespace korvath {
namespace {

void BM_ProfileWidgetFrame(benchmark::State& state) {
    const RoadProfile profile = build_road_profile(bench::long_loop(14.0f), flat_terrain());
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
