// The elevation profile of a 30 km closed road against sampling that road alone: the panel
// builds the profile every frame it shows.
#include <benchmark/benchmark.h>

#include "large_inputs.hpp"
#include "profile.hpp"
#include "terrain.hpp"

namespace korvath {
namespace {

const Road& loop() {
    static const Road r = bench::long_loop(4.0f);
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
