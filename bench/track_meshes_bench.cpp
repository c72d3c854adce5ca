// The track assembly after an edit on the 5 km track with its pit lane, a shortcut, two
// layouts and every piece of furniture, on one core: what the lap, the furniture and the
// closures add to the road sections and bridges that dominate it.
#include <benchmark/benchmark.h>

#include <vector>

#include "bridge.hpp"
#include "export/dummies.hpp"
#include "furniture.hpp"
#include "lap.hpp"
#include "resolve.hpp"
#include "road.hpp"
#include "road_mesh.hpp"
#include "road_mesh_fixtures.hpp"
#include "track_meshes.hpp"

namespace korvath {
namespace {

struct Fixture {
    Doc doc = resolve_doc(test::five_km_doc());
    std::vector<AcDummy> dummies[2];
    Workers one_core{0};
    Fixture() {
        for (std::uint64_t l = 0; l < 2; ++l) {
            if (Result<std::vector<AcDummy>> d = layout_ac_dummies(doc, l)) dummies[l] = std::move(*d);
        }
    }
};

void report(benchmark::State& state, const std::vector<SceneMesh>& items) {
    std::size_t vertices = 0;
    for (const SceneMesh& m : items) vertices += m.mesh.vertices.size();
    state.counters["items"] = static_cast<double>(items.size());
    state.counters["vertices"] = static_cast<double>(vertices);
}

// The reference: every road sampled, dressed and bridged, as build_track_meshes does first.
void BM_SectionsAndBridges(benchmark::State& state) {
    Fixture f;
    std::vector<SceneMesh> items;
    for (auto _ : state) {
        const std::vector<std::vector<RoadSample>> lists = sample_all_roads_1m(f.doc.roads);
        items = build_all_road_section_meshes(f.doc.roads, lists, f.one_core);
        std::vector<SceneMesh> bridges = build_bridge_meshes(f.doc.roads, lists);
        benchmark::DoNotOptimize(bridges.data());
    }
    report(state, items);
}
BENCHMARK(BM_SectionsAndBridges)->Unit(benchmark::kMillisecond);

// The whole track of layout 0 (the full lap) or 1 (the lap taking the shortcut).
void BM_BuildTrackMeshes(benchmark::State& state) {
    Fixture f;
    const auto layout = static_cast<std::uint64_t>(state.range(0));
    std::vector<SceneMesh> items;
    for (auto _ : state) items = build_track_meshes(f.doc, layout, f.dummies[layout], f.one_core);
    report(state, items);
}
BENCHMARK(BM_BuildTrackMeshes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The part this assembly adds, on its own: the lap, the furniture and the closures.
void BM_LapFurnitureAndClosures(benchmark::State& state) {
    Fixture f;
    const std::vector<std::vector<RoadSample>> lists = sample_all_roads_1m(f.doc.roads);
    const Layout layout = layout_by_index(f.doc, 0);
    for (auto _ : state) {
        const Result<Lap> lap = build_layout_lap(f.doc, lists, layout);
        const RoadPointHash hash = build_road_point_hash(lap->samples);
        std::vector<SceneMesh> items = place_trackside_furniture(f.doc, lists, *lap, hash, true, f.dummies[0]);
        MeshData closures = build_closures(f.doc, lists, *lap, hash);
        benchmark::DoNotOptimize(items.data());
        benchmark::DoNotOptimize(closures.vertices.data());
    }
}
BENCHMARK(BM_LapFurnitureAndClosures)->Unit(benchmark::kMillisecond);

// The same parts one at a time, to see which dominates: 0 the lap and its point hash,
// 1 all furniture, 2 the marshal posts alone, 3 the closures.
void BM_AddedPart(benchmark::State& state) {
    Fixture f;
    const std::vector<std::vector<RoadSample>> lists = sample_all_roads_1m(f.doc.roads);
    const Layout layout = layout_by_index(f.doc, 0);
    const Result<Lap> lap = build_layout_lap(f.doc, lists, layout);
    const RoadPointHash hash = build_road_point_hash(lap->samples);
    Doc posts_only = f.doc;
    posts_only.furniture = Furniture{false, false, false, true, false, false};
    for (auto _ : state) {
        switch (state.range(0)) {
            case 0: {
                const Result<Lap> again = build_layout_lap(f.doc, lists, layout);
                const RoadPointHash h = build_road_point_hash(again->samples);
                benchmark::DoNotOptimize(&h);
                break;
            }
            case 1: {
                std::vector<SceneMesh> items = place_trackside_furniture(f.doc, lists, *lap, hash, true, f.dummies[0]);
                benchmark::DoNotOptimize(items.data());
                break;
            }
            case 2: {
                std::vector<SceneMesh> items = place_trackside_furniture(posts_only, lists, *lap, hash, true, {});
                benchmark::DoNotOptimize(items.data());
                break;
            }
            default: {
                MeshData closures = build_closures(f.doc, lists, *lap, hash);
                benchmark::DoNotOptimize(closures.vertices.data());
            }
        }
    }
}
BENCHMARK(BM_AddedPart)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvath
