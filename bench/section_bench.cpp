// The per-rebuild costs of road dressing: lofting a profile along a long road, and the
// cross-sections (corners and run-off included) of every road of a large project.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "loft.hpp"
#include "road.hpp"
#include "section.hpp"

namespace korvath {
namespace {

// The fastest of the repetitions: on a shared machine the other runs mostly measure the
// neighbours.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// A circuit-like road of about `length_m`: straights of 60..250 m and corners of radius
// 15..250 m turning 30..150 degrees either way, with a control point every 10 m of arc.
Road corner_course(float length_m, std::uint32_t seed, Vec3 start) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> straight_m(60.0f, 250.0f), radius(15.0f, 250.0f), turn(0.5f, 2.6f);
    Road road;
    road.profile.runoff = Runoff{};
    Vec3 p = start;
    float heading = 0.0f, done = 0.0f;
    const auto add = [&] { road.points.push_back(CtrlPt{p, 12.0f, 0.0f, std::nullopt}); };
    add();
    while (done < length_m) {
        const float s = straight_m(rng);
        p += s * Vec3{std::sin(heading), 0.0f, std::cos(heading)};
        add();
        const float r = radius(rng), a = turn(rng) * (rng() % 2 ? 1.0f : -1.0f);
        const int steps = std::max(2, static_cast<int>(r * std::fabs(a) / 10.0f));
        for (int k = 0; k < steps; ++k) {
            heading += a / static_cast<float>(steps);
            p += (r * std::fabs(a) / static_cast<float>(steps)) * Vec3{std::sin(heading), 0.0f, std::cos(heading)};
            add();
        }
        done += s + r * std::fabs(a);
    }
    // A change of dressing every eighth point.
    for (std::size_t i = 0; i < road.points.size(); i += 8) {
        Style st;
        st.left.barrier = i % 16 ? Barrier::Armco : Barrier::Tyres;
        road.points[i].style = st;
    }
    return road;
}

// A bridge deck (four points) lofted over 10,000 samples: every road rebuild lofts each
// part of the cross-section this way.
void BM_LoftBridgeDeck10k(benchmark::State& state) {
    const auto samples = sample_road_by_arc_length(corner_course(10000.0f, 1, {0, 0, 0}), 1.0f);
    const std::vector<RoadSample> part(samples.begin(), samples.begin() + 10000);
    const std::vector<std::uint8_t> mask(part.size() - 1, 1);
    MeshData mesh;
    for (auto _ : state) {
        mesh = loft_profiles_bridge(part, mask, 2.5f, 2.5f);
        benchmark::DoNotOptimize(mesh.vertices.data());
    }
    state.counters["vertices"] = static_cast<double>(mesh.vertices.size());
}
BENCHMARK(BM_LoftBridgeDeck10k)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);

// The road sections' loft: a caller's four-point profile, clamped to limits, over 10,000
// samples.
void BM_LoftRoadProfile10k(benchmark::State& state) {
    const auto samples = sample_road_by_arc_length(corner_course(10000.0f, 2, {0, 0, 0}), 1.0f);
    const std::vector<RoadSample> part(samples.begin(), samples.begin() + 10000);
    const std::vector<std::uint8_t> mask(part.size() - 1, 1);
    const std::vector<LimitPair> limits(part.size(), LimitPair{20.0f, 20.0f});
    const auto verge = [](std::size_t, const RoadSample& s) {
        const float e = s.width * 0.5f;
        return std::array<Vec2, 4>{Vec2{e + 8.0f, -0.2f}, Vec2{e + 2.0f, 0.0f}, Vec2{e + 0.5f, 0.05f}, Vec2{e, 0.0f}};
    };
    MeshData mesh;
    for (auto _ : state) {
        mesh = loft_profiles_road(part, mask, verge, true, limits, 3.0f, 3.0f);
        benchmark::DoNotOptimize(mesh.vertices.data());
    }
}
BENCHMARK(BM_LoftRoadProfile10k)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);

// 20 main roads of 1.5 km with run-off and styles: 30 km of cross-sections.
void BM_EvaluateSections30km(benchmark::State& state) {
    std::vector<Road> roads;
    for (std::uint32_t r = 0; r < 20; ++r) roads.push_back(corner_course(1500.0f, r + 10, {0.0f, 0.0f, 3000.0f * r}));
    const auto lists = sample_all_roads_1m(roads);
    std::size_t samples = 0, corners = 0;
    for (std::size_t r = 0; r < lists.size(); ++r) {
        samples += lists[r].size();
        corners += detect_corners(lists[r], false).size();
    }
    for (auto _ : state) {
        auto rows = evaluate_sections_for_roads(roads, lists);
        benchmark::DoNotOptimize(rows.data());
    }
    state.counters["samples"] = static_cast<double>(samples);
    state.counters["corners"] = static_cast<double>(corners);
}
BENCHMARK(BM_EvaluateSections30km)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);

void BM_OuterHalfWidths30km(benchmark::State& state) {
    std::vector<Road> roads;
    for (std::uint32_t r = 0; r < 20; ++r) roads.push_back(corner_course(1500.0f, r + 10, {0.0f, 0.0f, 3000.0f * r}));
    const auto lists = sample_all_roads_1m(roads);
    for (auto _ : state) {
        auto reach = outer_half_widths_for_roads(roads, lists);
        benchmark::DoNotOptimize(reach.data());
    }
}
BENCHMARK(BM_OuterHalfWidths30km)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);

}  // namespace
}  // namespace korvath
