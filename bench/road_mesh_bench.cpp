// Dressing the roads' cross-sections after an edit: the 5 km fully dressed track with its
// pit road (tests/road_mesh_fixtures.hpp), one 100 km road against the same road cut into
// 10 roads of 10 km and 100 roads of 1 km, and the part of the preview rebuild that runs on the UI thread.
//
// The pool is the program's own (shared_workers), sized by the processors the process may
// use: run under `taskset -c 0` for the one-core figures and `taskset -c 0-3` for four.
#include <benchmark/benchmark.h>

#include <cmath>
#include <span>
#include <vector>

#include "bridge.hpp"
#include "lap.hpp"
#include "resolve.hpp"
#include "road.hpp"
#include "road_mesh.hpp"
#include "road_mesh_fixtures.hpp"
#include "workers.hpp"

namespace korvath {
namespace {

struct Track {
    std::vector<Road> roads;
    std::vector<std::vector<RoadSample>> samples;
};

Track sampled(std::vector<Road> roads) {
    Track t;
    t.samples = sample_all_roads_1m(roads);
    t.roads = std::move(roads);
    return t;
}

const Track& five_km() {
    static const Track t = sampled(test::five_km_track());
    return t;
}

// Every road with at least 2 points, one by one, each beside every other road's samples:
// how track assembly dressed the roads before the shared lookup.
std::vector<SceneMesh> road_by_road(std::span<const Road> roads, std::span<const std::vector<RoadSample>> samples) {
    std::vector<SceneMesh> out;
    std::vector<std::span<const RoadSample>> others;
    for (std::size_t r = 0; r < roads.size(); ++r) {
        if (roads[r].points.size() < 2) continue;
        others.clear();
        for (std::size_t o = 0; o < samples.size(); ++o) {
            if (o != r) others.emplace_back(samples[o]);
        }
        for (SceneMesh& m : build_road_section_meshes(roads[r], samples[r], others)) out.push_back(std::move(m));
    }
    return out;
}

void report(benchmark::State& state, const Track& t, const std::vector<SceneMesh>& items) {
    std::size_t vertices = 0, triangles = 0, samples = 0;
    for (const SceneMesh& m : items) vertices += m.mesh.vertices.size(), triangles += m.mesh.indices.size() / 3;
    for (const auto& list : t.samples) samples += list.size();
    state.counters["roads"] = static_cast<double>(t.roads.size());
    state.counters["samples"] = static_cast<double>(samples);
    state.counters["items"] = static_cast<double>(items.size());
    state.counters["vertices"] = static_cast<double>(vertices);
    state.counters["triangles"] = static_cast<double>(triangles);
}

void BM_RoadSectionMeshes(benchmark::State& state) {
    const Track& t = five_km();
    const auto road = static_cast<std::size_t>(state.range(0));
    const std::span<const RoadSample> other = t.samples[1 - road];
    const std::span<const std::span<const RoadSample>> others(&other, 1);
    // The first build decodes the materials' textures into the process-wide cache.
    std::vector<SceneMesh> items = build_road_section_meshes(t.roads[road], t.samples[road], others);
    for (auto _ : state) {
        items.clear();
        items = build_road_section_meshes(t.roads[road], t.samples[road], others);
        benchmark::DoNotOptimize(items.data());
    }
    state.counters["samples"] = static_cast<double>(t.samples[road].size());
    state.counters["items"] = static_cast<double>(items.size());
}
// 0: the main road beside the pit road; 1: the pit road beside the main road.
BENCHMARK(BM_RoadSectionMeshes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The main road again, with the previous result still held while the next is built, as a
// scene is replaced after an edit: twice the memory is in use at the peak.
void BM_RoadSectionMeshesKeepingPrevious(benchmark::State& state) {
    const Track& t = five_km();
    const std::span<const RoadSample> other = t.samples[1];
    std::vector<SceneMesh> items = build_road_section_meshes(t.roads[0], t.samples[0], std::span(&other, 1));
    for (auto _ : state) {
        items = build_road_section_meshes(t.roads[0], t.samples[0], std::span(&other, 1));
        benchmark::DoNotOptimize(items.data());
    }
}
BENCHMARK(BM_RoadSectionMeshesKeepingPrevious)->Unit(benchmark::kMillisecond);

// Every road of `t` one after the other on the calling thread.
void time_road_by_road(benchmark::State& state, const Track& t) {
    std::vector<SceneMesh> items = road_by_road(t.roads, t.samples);
    for (auto _ : state) {
        items = road_by_road(t.roads, t.samples);
        benchmark::DoNotOptimize(items.data());
    }
    report(state, t, items);
}

// Every road of `t` as the track rebuild dresses them: one lookup, on the program's pool.
void time_all_roads(benchmark::State& state, const Track& t) {
    Workers& workers = shared_workers();
    std::vector<SceneMesh> items = build_all_road_section_meshes(t.roads, t.samples, workers);
    for (auto _ : state) {
        items = build_all_road_section_meshes(t.roads, t.samples, workers);
        benchmark::DoNotOptimize(items.data());
    }
    report(state, t, items);
    state.counters["threads"] = static_cast<double>(workers.helpers() + 1);
}

void BM_RoadSectionMeshesBothRoads(benchmark::State& state) { time_road_by_road(state, five_km()); }
BENCHMARK(BM_RoadSectionMeshesBothRoads)->Unit(benchmark::kMillisecond);

void BM_AllRoadSectionMeshes(benchmark::State& state) { time_all_roads(state, five_km()); }
BENCHMARK(BM_AllRoadSectionMeshes)->Unit(benchmark::kMillisecond);

// The junction search alone, the hot loop of the build.
void BM_JunctionLimits(benchmark::State& state) {
    const Track& t = five_km();
    const std::span<const RoadSample> other = t.samples[1];
    for (auto _ : state) {
        auto limits = junction_limits(t.samples[0], true, std::span(&other, 1));
        benchmark::DoNotOptimize(limits.data());
    }
    state.counters["samples"] = static_cast<double>(t.samples[0].size());
}
BENCHMARK(BM_JunctionLimits)->Unit(benchmark::kMillisecond);

// ---- Many roads ----

// An Archimedean spiral from 1000 m out, its turns 200 m apart (beyond the junction search),
// a control point every 50 m, 100 km long, with the default dressing (asphalt, grass
// verges, edge lines): cut into `pieces` roads of equal length, each piece starting where
// the one before ends.
std::vector<Road> spiral_roads(int pieces) {
    constexpr float kTurnSpacing = 200.0f, kStep = 50.0f;
    constexpr int kPoints = 2000;  // 100 km at 50 m
    std::vector<Vec3> points;
    float theta = 0.0f;
    for (int k = 0; k <= kPoints; ++k) {
        const float r = 1000.0f + kTurnSpacing * theta / 6.2831855f;
        points.push_back(Vec3{r * std::cos(theta), 0.0f, r * std::sin(theta)});
        theta += kStep / r;
    }
    std::vector<Road> roads;
    const int per = kPoints / pieces;
    for (int p = 0; p < pieces; ++p) {
        Road road;
        road.profile = default_profile();
        for (int k = p * per; k <= (p + 1) * per; ++k) {
            road.points.push_back(CtrlPt{points[static_cast<std::size_t>(k)], 10.0f, 0.0f, std::nullopt});
        }
        roads.push_back(road);
    }
    return roads;
}

const Track& spiral(int pieces) {
    static const Track one = sampled(spiral_roads(1));
    static const Track ten = sampled(spiral_roads(10));
    static const Track hundred = sampled(spiral_roads(100));
    return pieces == 1 ? one : pieces == 10 ? ten : hundred;
}

// Arg: the number of roads the 100 km are cut into (1 against 10: one 100 km road against
// ten of 10 km).
void BM_SpiralSectionMeshes(benchmark::State& state) { time_all_roads(state, spiral(static_cast<int>(state.range(0)))); }
BENCHMARK(BM_SpiralSectionMeshes)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

// The same, road by road, each road searching a lookup of its own.
void BM_SpiralSectionMeshesRoadByRoad(benchmark::State& state) {
    time_road_by_road(state, spiral(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_SpiralSectionMeshesRoadByRoad)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

// ---- The rebuild's UI-thread part ----

// What the preview rebuild does on the UI thread for the road network after an edit: the
// resolved copy (the pit road joined), sampling (but for the main road, which resolving
// sampled), the lap, the section meshes of every road,
// the crossings and the bridges. Arg 0: all of it in order on this thread, the section
// meshes road by road. Arg 1: as the editor's rebuild runs it, the section meshes on the
// program's pool and the crossings on a task of that pool started before them, taken when
// the track is done.
void BM_RebuildUiPart(benchmark::State& state) {
    Doc doc = default_doc();
    doc.roads = test::five_km_track();
    const bool pool = state.range(0) != 0;
    Workers& workers = shared_workers();
    const auto rebuild = [&] {
        ResolvedSamples main_samples;
        const Doc resolved = resolve_doc(doc, main_samples);
        const std::vector<std::vector<RoadSample>> samples = sample_all_roads_1m(
            resolved.roads, main_samples.road.value_or(resolved.roads.size()), std::move(main_samples.samples));
        Result<Lap> lap = build_layout_lap(resolved, samples, layout_by_index(resolved, 0));
        std::vector<SceneMesh> items;
        std::vector<RoadCrossing> crossings;
        if (pool) {
            Task<std::vector<RoadCrossing>> found =
                workers.start([&] { return find_road_crossings(resolved.roads, samples); });
            items = build_all_road_section_meshes(resolved.roads, samples, workers);
            crossings = found.get();
        } else {
            items = road_by_road(resolved.roads, samples);
            crossings = find_road_crossings(resolved.roads, samples);
        }
        std::vector<SceneMesh> bridges = build_bridge_meshes(resolved.roads, samples);
        benchmark::DoNotOptimize(lap);
        benchmark::DoNotOptimize(items.data());
        benchmark::DoNotOptimize(crossings.data());
        benchmark::DoNotOptimize(bridges.data());
        return items.size();
    };
    std::size_t items = rebuild();
    for (auto _ : state) items = rebuild();
    state.counters["items"] = static_cast<double>(items);
    state.counters["threads"] = static_cast<double>(pool ? workers.helpers() + 1 : 1);
}
BENCHMARK(BM_RebuildUiPart)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvath
