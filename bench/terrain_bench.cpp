// The terrain mesh, the viewport's ground pick and the terrain conformed to the roads on
// the 513 x 513 terrain.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "road.hpp"
#include "terrain.hpp"

namespace korvath {
namespace {

HeightGrid hilly_terrain() {
    HeightGrid g = flat_terrain();
    for (std::uint64_t i = 0; i < g.data.size(); ++i) {
        const float x = float(i % g.nx), z = float(i / g.nx);
        g.data[i] = 20.0f * std::sin(x * 0.02f) * std::cos(z * 0.03f);
    }
    return g;
}

void BM_BuildTerrainMesh513(benchmark::State& state) {
    const HeightGrid g = hilly_terrain();
    for (auto _ : state) {
        MeshData mesh = build_terrain_mesh(g, g.data);
        benchmark::DoNotOptimize(mesh);
    }
}
BENCHMARK(BM_BuildTerrainMesh513)->Unit(benchmark::kMillisecond);

// A ray that grazes over the hills and misses: the longest march (20 km).
void BM_IntersectRayMiss513(benchmark::State& state) {
    const HeightGrid g = hilly_terrain();
    for (auto _ : state) {
        auto hit = intersect_ray_with_terrain(g, {0.0f, 100.0f, 0.0f}, {0.0f, 1.0f, 0.0f});
        benchmark::DoNotOptimize(hit);
    }
}
BENCHMARK(BM_IntersectRayMiss513)->Unit(benchmark::kMicrosecond);

// The fastest of the repetitions: on a shared machine the other runs mostly measure the
// neighbours.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

constexpr float kPi = 3.14159265f;

// The ground point of the wavy loop r(a) = radius + 90 sin(3a) at angle a, 1.5 m up.
Vec3 loop_point(float radius, float a) {
    const float r = radius + 90.0f * std::sin(3.0f * a);
    return {r * std::cos(a), 1.5f, r * std::sin(a)};
}

// A closed main road around the wavy loop (about 5 km for radius 750), 12 m wide with
// run-off, a control point every 1.5 degrees.
Road main_loop(float radius) {
    Road road;
    road.closed = true;
    road.profile.runoff = Runoff{};
    for (int k = 0; k < 240; ++k) {
        road.points.push_back(CtrlPt{loop_point(radius, 2.0f * kPi * float(k) / 240.0f), 12.0f, 0.0f, std::nullopt});
    }
    return road;
}

// A straight road of `kind` from a to b, 8 m wide, a point every 50 m.
Road straight(RoadKind kind, Vec3 a, Vec3 b) {
    Road road;
    road.kind = kind;
    const int n = std::max(2, int(std::ceil(glm::length(b - a) / 50.0f)) + 1);
    for (int k = 0; k < n; ++k) {
        road.points.push_back(CtrlPt{a + (b - a) * (float(k) / float(n - 1)), 8.0f, 0.0f, std::nullopt});
    }
    return road;
}

// The track of the shaping job: the 5 km main loop, a pit lane 30 m inside it along about
// 450 m (joined to the main road's edge) and a shortcut across one lobe, resolved as the
// document's copy would be (the pit lane joined, the shortcut ends snapped).
std::vector<Road> five_km_track() {
    const float radius = 750.0f;
    std::vector<Road> roads{main_loop(radius)};
    const float r_in = radius - 30.0f;
    roads.push_back(straight(RoadKind::Pit, {r_in, 1.5f, -230.0f}, {r_in, 1.5f, 230.0f}));
    roads.push_back(straight(RoadKind::Shortcut, loop_point(radius, 1.2f), loop_point(radius, 2.2f)));
    roads = join_pit_lanes_to_track(roads);
    snap_shortcut_ends_to_main_road(roads);
    return roads;
}

// Conforms the hilly 513 x 513 terrain to `roads`, counting their 1 m samples.
void conform_each_iteration(benchmark::State& state, const std::vector<Road>& roads) {
    const HeightGrid g = hilly_terrain();
    for (auto _ : state) {
        std::vector<float> heights = conform_terrain_to_roads(g, roads);
        benchmark::DoNotOptimize(heights.data());
    }
    std::uint64_t samples = 0;
    for (const auto& list : sample_all_roads_1m(roads)) samples += list.size();
    state.counters["samples"] = static_cast<double>(samples);
}

void BM_ConformTerrainToRoads513(benchmark::State& state) { conform_each_iteration(state, five_km_track()); }
BENCHMARK(BM_ConformTerrainToRoads513)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);

// How the cost grows with road length: the track plus 1 or 3 more main loops of other
// radii (9 or 16 km of road in all).
void BM_ConformMoreRoads513(benchmark::State& state) {
    std::vector<Road> roads = five_km_track();
    const float radii[] = {550.0f, 350.0f, 180.0f};
    for (std::int64_t k = 0; k < state.range(0); ++k) roads.push_back(main_loop(radii[k]));
    conform_each_iteration(state, roads);
}
BENCHMARK(BM_ConformMoreRoads513)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);

// How the cost grows with the dressing: the track with every verge w m wide (8 by default).
void BM_ConformWideVerges513(benchmark::State& state) {
    std::vector<Road> roads = five_km_track();
    for (Road& r : roads) r.profile.verge_m = static_cast<float>(state.range(0));
    conform_each_iteration(state, roads);
}
BENCHMARK(BM_ConformWideVerges513)->Arg(30)->Arg(60)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);

}  // namespace
}  // namespace korvath
