// The elevation profile of a 30 km closed road against sampling that road alone: the panel
// builds the profile every frame it shows.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>

#include "profile.hpp"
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
                                     4.0f * std::sin(5.0f * a), std::nullopt});
    }
    return road;
}

const Road& loop() {
    static const Road r = long_loop();
    return r;
}

const HeightGrid& ground() {
    static const HeightGrid g = flat_terrain();
    return g;
}

void BM_SampleRoad30km(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<RoadSample> s = sample_road_by_arc_length(loop(), 1.0f);
        benchmark::DoNotOptimize(s.data());
    }
}

void BM_BuildRoadProfile30km(benchmark::State& state) {
    std::size_t samples = 0;
    for (auto _ : state) {
        RoadProfile p = build_road_profile(loop(), ground());
        samples = p.samples.size();
        benchmark::DoNotOptimize(p.grades_pct.data());
    }
    state.counters["samples"] = static_cast<double>(samples);
}

}  // namespace

BENCHMARK(BM_SampleRoad30km)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildRoadProfile30km)->Unit(benchmark::kMillisecond);

}  // namespace korvath
