// The terrain-shaping job end to end, as it runs after every edit: the 513 x 513 terrain
// under the 5 km fully dressed track with its pit road (tests/road_mesh_fixtures.hpp),
// resolved, with about 20,000 trees; and the job's steps one by one beside it.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "ground.hpp"
#include "jobs.hpp"
#include "resolve.hpp"
#include "road_mesh_fixtures.hpp"
#include "terrain.hpp"
#include "trees.hpp"

namespace korvath {
namespace {

double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// Trees per hectare near the roads that fill the track's 20,000 trees.
constexpr float kTreesPerHa = 90.0f;

ShapeJobInput bench_input() {
    static const ShapeJobInput input = [] {
        HeightGrid g = flat_terrain();
        for (std::uint64_t i = 0; i < g.data.size(); ++i) {
            const float x = float(i % g.nx), z = float(i / g.nx);
            g.data[i] = 20.0f * std::sin(x * 0.02f) * std::cos(z * 0.03f);
        }
        Doc doc = default_doc();
        doc.roads = test::five_km_track();
        ShapeJobInput in;
        in.terrain = std::make_shared<const HeightGrid>(std::move(g));
        in.roads = resolve_doc(doc).roads;
        in.trees.per_ha = kTreesPerHa;
        in.ground = doc.ground;
        return in;
    }();
    return input;
}

void run_job(std::size_t& items) {
    Channel<ShapeResult> ch;
    shape_terrain_job(bench_input(), std::move(ch.sender));
    Received<ShapeResult> got = ch.receiver.try_recv();
    items = got.value->scenery_items.size();
    benchmark::DoNotOptimize(got);
}

// The first job of the process also builds the process-wide caches (tree models and
// impostors, the ground textures): timed once, apart.
void BM_ShapeTerrainJob513(benchmark::State& state) {
    std::size_t trees = 0, items = 0;
    static const double first_ms = [&] {
        const auto t0 = std::chrono::steady_clock::now();
        run_job(items);
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }();
    state.counters["first_job_ms"] = first_ms;
    for (auto _ : state) run_job(items);
    const ShapeJobInput in = bench_input();
    HeightGrid conformed = *in.terrain;
    conformed.data = conform_terrain_to_roads(*in.terrain, in.roads);
    trees = scatter_trees(conformed, in.roads, in.trees, nullptr, {}).size();
    state.counters["trees"] = static_cast<double>(trees);
    state.counters["tree_items"] = static_cast<double>(items);
}

// The steps one by one, on the same input.
void BM_ShapeStep(benchmark::State& state) {
    const ShapeJobInput in = bench_input();
    HeightGrid conformed = *in.terrain;
    conformed.data = conform_terrain_to_roads(*in.terrain, in.roads);
    const PaintGrid weights = ground_paint_for_terrain(conformed, nullptr);
    const std::vector<TreeInstance> trees = scatter_trees(conformed, in.roads, in.trees, nullptr, {});
    for (auto _ : state) {
        switch (state.range(0)) {
            case 0: benchmark::DoNotOptimize(conform_terrain_to_roads(*in.terrain, in.roads)); break;
            case 1: benchmark::DoNotOptimize(ground_paint_for_terrain(conformed, nullptr)); break;
            case 2: benchmark::DoNotOptimize(build_terrain_mesh(conformed, conformed.data)); break;
            case 3: benchmark::DoNotOptimize(build_ground_material(conformed, weights, in.ground)); break;
            case 4: benchmark::DoNotOptimize(scatter_trees(conformed, in.roads, in.trees, nullptr, {})); break;
            case 5: benchmark::DoNotOptimize(meshes_to_scene_items(batch_tree_meshes(trees))); break;
        }
    }
    static const char* const names[] = {"conform", "paint", "mesh", "material", "scatter", "batch"};
    state.SetLabel(names[state.range(0)]);
}

// The same job with (argument 1) one control point of the main road 3.4e38 m wide, a
// damaged file's width that the checks refuse for export (its opening was reported to take
// 1.88 GB and 3.6 s), beside the track as drawn (argument 0): the width costs no more than
// the road does. Its peak is the process's: run each alone.
void BM_ShapeTerrainJobOfAHugeWidth(benchmark::State& state) {
    ShapeJobInput in = bench_input();
    Doc doc = default_doc();
    doc.roads = test::five_km_track();
    if (state.range(0) != 0) doc.roads[0].points[doc.roads[0].points.size() / 2].width = 3.4e38f;
    in.roads = resolve_doc(doc).roads;
    for (auto _ : state) {
        Channel<ShapeResult> ch;
        shape_terrain_job(in, std::move(ch.sender));
        benchmark::DoNotOptimize(ch.receiver.try_recv());
    }
    rusage use{};
    ::getrusage(RUSAGE_SELF, &use);
    state.counters["peak_MiB"] = double(use.ru_maxrss) / 1024.0;
}

}  // namespace

BENCHMARK(BM_ShapeTerrainJobOfAHugeWidth)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ShapeTerrainJob513)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
BENCHMARK(BM_ShapeStep)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);

}  // namespace korvath
