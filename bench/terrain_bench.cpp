// The terrain mesh, the viewport's ground pick, the terrain conformed to the roads and the
// trees of the shaping job (scattered, then batched) on the 513 x 513 terrain.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "numeric.hpp"
#include "road.hpp"
#include "terrain.hpp"
#include "tree_models.hpp"
#include "trees.hpp"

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

// ---- Trees ----

// Trees per hectare around the roads that give the track about 20,000 trees, half of them
// full (within 120 m of a road).
constexpr float kBenchTreesPerHa = 85.0f;

// The first build of the twelve tree models and their impostors, once per process (so it
// is registered first and measured with one iteration).
void BM_TreeCachesFirstBuild(benchmark::State& state) {
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(tree_model_cache().data());
        const auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(tree_impostor_cache().data());
        const auto t2 = std::chrono::steady_clock::now();
        state.counters["models_ms"] = std::chrono::duration<double, std::milli>(t1 - t0).count();
        state.counters["impostors_ms"] = std::chrono::duration<double, std::milli>(t2 - t1).count();
    }
}

// Scattering on the shaping job's terrain and roads: compare with BM_ConformTerrainToRoads513.
void BM_ScatterTrees513(benchmark::State& state) {
    const HeightGrid g = hilly_terrain();
    const std::vector<Road> roads = five_km_track();
    Trees settings;
    settings.per_ha = kBenchTreesPerHa;
    std::vector<TreeInstance> trees;
    for (auto _ : state) {
        trees = scatter_trees(g, roads, settings, nullptr, {});
        benchmark::DoNotOptimize(trees.data());
    }
    state.counters["trees"] = static_cast<double>(trees.size());
    state.counters["full"] = static_cast<double>(std::count_if(trees.begin(), trees.end(), [](auto& t) { return t.full; }));
}

std::vector<TreeInstance> bench_trees() {
    Trees settings;
    settings.per_ha = kBenchTreesPerHa;
    return scatter_trees(hilly_terrain(), five_km_track(), settings, nullptr, {});
}

std::size_t batch_bytes(const std::vector<TreeBatch>& batches) {
    std::size_t bytes = 0;
    for (const TreeBatch& b : batches) bytes += b.mesh.vertices.size() * sizeof(Vertex) + b.mesh.indices.size() * 4;
    return bytes;
}

double max_rss_mb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

void BM_BatchTreeMeshes(benchmark::State& state) {
    const std::vector<TreeInstance> trees = bench_trees();
    tree_impostor_cache();  // the caches, built once per process
    // The high-water mark of the process grows by the batches' peak on the first call
    // (the harness calls this function several times).
    static const double peak_growth = [&] {
        const double rss_before = max_rss_mb();
        batch_tree_meshes(trees);
        return max_rss_mb() - rss_before;
    }();
    state.counters["peak_rss_growth_MB"] = peak_growth;
    std::size_t bytes = 0, count = 0;
    for (auto _ : state) {
        std::vector<TreeBatch> batches = batch_tree_meshes(trees);
        bytes = batch_bytes(batches);
        count = batches.size();
        benchmark::DoNotOptimize(batches.data());
    }
    state.counters["batches"] = static_cast<double>(count);
    state.counters["out_MB"] = static_cast<double>(bytes) / 1048576.0;
}

// A memcpy of as many bytes as the batches hold: the bound the batching is compared with.
void BM_MemcpyOfTreeBatchBytes(benchmark::State& state) {
    const std::size_t bytes = batch_bytes(batch_tree_meshes(bench_trees()));
    std::vector<unsigned char> from(bytes, 1), to(bytes, 0);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.counters["MB"] = static_cast<double>(bytes) / 1048576.0;
}

}  // namespace

BENCHMARK(BM_TreeCachesFirstBuild)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScatterTrees513)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
BENCHMARK(BM_BatchTreeMeshes)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
BENCHMARK(BM_MemcpyOfTreeBatchBytes)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);

}  // namespace korvath
