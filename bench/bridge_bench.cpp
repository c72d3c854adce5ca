// The work that follows every edit: the resolved copy and the crossings of its roads, for a
// 10 km figure-eight main road with a pit lane, two crossing shortcuts and three bridges.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "bridge.hpp"
#include "resolve.hpp"
#include "road.hpp"

namespace korvath {
namespace {

// A closed figure eight (x = a sin t, z = a sin t cos t), a control point about every
// 50 m, starting at the tip of a lobe; it crosses itself at the origin.
Road figure_eight(float a) {
    Road r;
    r.closed = true;
    constexpr int kPoints = 200;
    for (int k = 0; k < kPoints; ++k) {
        const float t = 1.5707964f + 6.2831855f * static_cast<float>(k) / kPoints;
        r.points.push_back(CtrlPt{{a * std::sin(t), 2.0f * std::sin(3.0f * t), a * std::sin(t) * std::cos(t)},
                                  12.0f, 2.0f * std::sin(5.0f * t), std::nullopt});
    }
    return r;
}

// Points every 50 m from a to b.
std::vector<CtrlPt> chord(Vec3 a, Vec3 b, float width) {
    std::vector<CtrlPt> pts;
    const int pieces = std::max(1, static_cast<int>(glm::length(b - a) / 50.0f));
    for (int i = 0; i <= pieces; ++i) {
        pts.push_back(CtrlPt{glm::mix(a, b, static_cast<float>(i) / static_cast<float>(pieces)), width, 0.0f, std::nullopt});
    }
    return pts;
}

Doc figure_eight_doc() {
    // Scale the figure to 10 km.
    float a = 1600.0f;
    a *= 10000.0f / sample_road_by_arc_length(figure_eight(a), 1.0f).back().s;
    Doc doc = default_doc();
    Road main = figure_eight(a);
    main.profile.runoff = Runoff{};
    doc.roads.push_back(main);
    const std::vector<RoadSample> m = sample_road_by_arc_length(main, 1.0f);
    const float length = m.back().s;
    const auto at = [&](float fraction) { return m[static_cast<std::size_t>(fraction * length)]; };

    // A 500 m pit lane 14 m to the left of the main road, points every 50 m.
    Road pit;
    pit.kind = RoadKind::Pit;
    for (float s = 1000.0f; s <= 1500.0f; s += 50.0f) {
        const RoadSample& q = m[static_cast<std::size_t>(s)];
        pit.points.push_back(CtrlPt{q.pos + q.left * 14.0f, 8.0f, 0.0f, std::nullopt});
    }
    doc.roads.push_back(pit);

    // Two chords across the second lobe whose ends interleave, so they cross.
    for (const auto& [from, to] : {std::pair{0.35f, 0.6f}, std::pair{0.4f, 0.65f}}) {
        Road shortcut;
        shortcut.kind = RoadKind::Shortcut;
        shortcut.points = chord(at(from).pos + at(from).left * 3.0f, at(to).pos + at(to).left * 3.0f, 10.0f);
        doc.roads.push_back(shortcut);
    }

    const std::vector<RoadCrossing> crossings = find_road_crossings(doc.roads);
    for (const RoadCrossing& c : crossings) doc.bridges.push_back(Bridge{c.point + Vec2{3.0f, -2.0f}, c.a.dir, 5.0f});
    doc.bridges.push_back(Bridge{{a * 2.0f, a * 2.0f}, {1.0f, 0.0f}, 5.0f});  // near no crossing
    return doc;
}

void report(benchmark::State& state, const Doc& doc) {
    const Doc resolved = resolve_doc(doc);
    std::size_t lifts = 0;
    for (const Road& r : resolved.roads) lifts += r.profile.bridge_lifts.size();
    state.counters["bridges"] = static_cast<double>(doc.bridges.size());
    state.counters["lifts"] = static_cast<double>(lifts);
    state.counters["crossings"] = static_cast<double>(find_road_crossings(resolved.roads).size());
}

// What the preview rebuild runs after every edit: both together stay under 10 ms.
void BM_ResolveAndFindCrossings(benchmark::State& state) {
    const Doc doc = figure_eight_doc();
    for (auto _ : state) {
        const Doc resolved = resolve_doc(doc);
        const std::vector<RoadCrossing> crossings = find_road_crossings(resolved.roads);
        benchmark::DoNotOptimize(crossings.data());
    }
    report(state, doc);
}
BENCHMARK(BM_ResolveAndFindCrossings)->Unit(benchmark::kMillisecond);

void BM_ResolveDoc(benchmark::State& state) {
    const Doc doc = figure_eight_doc();
    for (auto _ : state) {
        const Doc resolved = resolve_doc(doc);
        benchmark::DoNotOptimize(resolved.roads.data());
    }
}
BENCHMARK(BM_ResolveDoc)->Unit(benchmark::kMillisecond);

// The crossings of the resolved roads, sampling them first.
void BM_FindRoadCrossings(benchmark::State& state) {
    const Doc resolved = resolve_doc(figure_eight_doc());
    for (auto _ : state) {
        const std::vector<RoadCrossing> crossings = find_road_crossings(resolved.roads);
        benchmark::DoNotOptimize(crossings.data());
    }
}
BENCHMARK(BM_FindRoadCrossings)->Unit(benchmark::kMillisecond);

// The crossings of roads already sampled, as the preview has them.
void BM_FindRoadCrossingsOfSamples(benchmark::State& state) {
    const Doc resolved = resolve_doc(figure_eight_doc());
    const auto samples = sample_all_roads_1m(resolved.roads);
    for (auto _ : state) {
        const std::vector<RoadCrossing> crossings = find_road_crossings(resolved.roads, samples);
        benchmark::DoNotOptimize(crossings.data());
    }
}
BENCHMARK(BM_FindRoadCrossingsOfSamples)->Unit(benchmark::kMillisecond);

void BM_BuildBridgeMeshes(benchmark::State& state) {
    const Doc resolved = resolve_doc(figure_eight_doc());
    const auto samples = sample_all_roads_1m(resolved.roads);
    for (auto _ : state) {
        const std::vector<SceneMesh> meshes = build_bridge_meshes(resolved.roads, samples);
        benchmark::DoNotOptimize(meshes.data());
    }
}
BENCHMARK(BM_BuildBridgeMeshes)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvath
