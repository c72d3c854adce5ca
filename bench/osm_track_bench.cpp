// Picked roads to a track road: a 10 km polyline over rough terrain through the whole
// builder (resampling, draping, smoothing, the grade limit and simplification), and the grade
// limit alone for 100 passes, its bound.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "geo/osm.hpp"

namespace korvath {
namespace {

// A wavy 10 km line across a 12 km square of hills and 40 m steps.
std::vector<Vec2> ten_km_line() {
    std::vector<Vec2> pts;
    for (int i = 0; i <= 1000; ++i) {
        const float x = -5000.0f + 10.0f * static_cast<float>(i);
        pts.push_back({x, 300.0f * std::sin(x / 700.0f)});
    }
    return pts;
}

HeightGrid rough_terrain() {
    const std::uint64_t n = 601;
    HeightGrid g{{-6000.0f, -6000.0f}, 20.0f, n, n, std::vector<float>(n * n)};
    for (std::uint64_t z = 0; z < n; ++z) {
        for (std::uint64_t x = 0; x < n; ++x) {
            const float fx = static_cast<float>(x), fz = static_cast<float>(z);
            g.data[z * n + x] = 80.0f * std::sin(fx * 0.05f) * std::cos(fz * 0.04f) + ((x / 7) % 2 ? 40.0f : 0.0f);
        }
    }
    return g;
}

void BM_RoadFromOsmPolyline10km(benchmark::State& state) {
    const std::vector<Vec2> line = ten_km_line();
    const HeightGrid terrain = rough_terrain();
    std::size_t points = 0;
    for (auto _ : state) {
        const Road road = road_from_osm_polyline(line, terrain, 9.0f);
        points = road.points.size();
        benchmark::DoNotOptimize(road);
    }
    state.counters["control_points"] = static_cast<double>(points);
}

// The grade limit's worst case is 100 passes. Open chains settle in a pass or two, so the
// bound is measured by running the limit until 100 passes were made in all, over 5000
// samples (10 km at 2 m) of 40 m steps every 100 m.
void BM_GradeLimit100Passes(benchmark::State& state) {
    const std::size_t n = 5001;
    std::vector<float> s(n), start(n);
    for (std::size_t i = 0; i < n; ++i) {
        s[i] = 2.0f * static_cast<float>(i);
        start[i] = (i / 50) % 2 ? 40.0f : 0.0f;
    }
    int passes = 0;
    for (auto _ : state) {
        passes = 0;
        while (passes < 100) {
            std::vector<float> h = start;
            passes += limit_grade(h, s, false, 0.0f);
            benchmark::DoNotOptimize(h.data());
        }
    }
    state.counters["passes"] = passes;
    state.counters["samples"] = static_cast<double>(n);
}

}  // namespace

BENCHMARK(BM_RoadFromOsmPolyline10km)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GradeLimit100Passes)->Unit(benchmark::kMillisecond);

}  // namespace korvath
