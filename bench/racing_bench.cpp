// The racing line of a 5000-sample closed lap, as the preview rebuilds it while shown.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "racing.hpp"

namespace korvath {
namespace {

// A closed lap of a little over 5 km: a wavy ring, its closing copy dropped.
std::vector<RoadSample> wavy_lap() {
    Road road;
    road.closed = true;
    for (int i = 0; i < 250; ++i) {
        const float a = 6.2831855f * static_cast<float>(i) / 250.0f;
        const float r = 780.0f + 60.0f * std::sin(7.0f * a) + 25.0f * std::sin(23.0f * a);
        road.points.push_back(CtrlPt{{r * std::cos(a), 3.0f * std::sin(5.0f * a), r * std::sin(a)}, 12.0f, 0.0f, std::nullopt});
    }
    std::vector<RoadSample> s = sample_road_by_arc_length(road, 1.0f);
    s.resize(5000);
    return s;
}

void BM_RacingLine5000(benchmark::State& state) {
    const std::vector<RoadSample> lap = wavy_lap();
    for (auto _ : state) {
        RacingLine line = optimise_racing_line(lap, lap.size(), true);
        benchmark::DoNotOptimize(line.speeds.data());
    }
}
BENCHMARK(BM_RacingLine5000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvath
