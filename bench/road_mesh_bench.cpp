// Dressing a road's cross-section after an edit: a 5 km closed main road with every kind of
// verge, barrier and kerb, run-off on its corners, and a pit road running beside it.
#include <benchmark/benchmark.h>

#include <cmath>
#include <span>
#include <vector>

#include "road.hpp"
#include "road_mesh.hpp"
#include "road_mesh_fixtures.hpp"

namespace korvath {
namespace {

using test::style_of;

struct Track {
    std::vector<Road> roads;
    std::vector<std::vector<RoadSample>> samples;
};

// The main road: a lobed loop r = 700 + 190 sin(5 a) of about 5 km with a control point
// every 7.5 degrees, dressed stretch by stretch with every verge, barrier, kerb style and
// kerb shape (tyre walls on two short stretches, as at the ends of run-off areas), run-off
// on its corners; the pit road follows 600 m of it 25 m to its right.
Track five_km_track() {
    const Side grass_armco{Verge::Grass, 8.0f, Barrier::Armco, 3.0f};
    const Side grass_concrete{Verge::Grass, 8.0f, Barrier::Concrete, 3.0f};
    const struct {
        int point;
        Style style;
    } stretches[] = {
        {0, style_of({Verge::Grass, 8.0f, Barrier::WallAndFence, 3.0f}, grass_armco)},
        {6, style_of({Verge::Gravel, 6.0f, Barrier::Armco, 3.0f}, grass_concrete, KerbStyle::RedWhite,
                     KerbShape::Sausage)},
        {10, style_of({Verge::Grass, 8.0f, Barrier::Tyres, 3.0f}, {Verge::Sand, 5.0f, Barrier::Fence, 3.0f},
                      KerbStyle::RedWhite, KerbShape::Sausage)},
        {12, style_of({Verge::Dirt, 3.0f, Barrier::Concrete, 3.0f}, {Verge::AsphaltGravel, 10.0f, Barrier::Armco, 3.0f},
                      KerbStyle::BlueWhite, KerbShape::Raised)},
        {20, style_of({Verge::PaintedRed, 5.0f, Barrier::Armco, 3.0f},
                      {Verge::PaintedGreen, 5.0f, Barrier::Concrete, 3.0f}, KerbStyle::YellowBlack,
                      KerbShape::Baguette)},
        {28, style_of({Verge::Astroturf, 4.0f, Barrier::Fence, 3.0f}, {Verge::Runoff, 6.0f, Barrier::Tyres, 3.0f},
                      KerbStyle::YellowBlack, KerbShape::Baguette)},
        {30, style_of(grass_armco, grass_armco, KerbStyle::GreenWhite)},
        {40, style_of(grass_concrete, grass_concrete, KerbStyle::RedWhite, KerbShape::Sausage)},
    };
    Road main;
    main.closed = true;
    main.profile = default_profile();
    main.profile.runoff = Runoff{Verge::Gravel, 1.0f, 3.0f};
    for (int k = 0; k < 48; ++k) {
        const float a = static_cast<float>(k) * 6.2831855f / 48.0f;
        const float r = 700.0f + 190.0f * std::sin(5.0f * a);
        main.points.push_back(CtrlPt{Vec3{r * std::cos(a), 0.0f, r * std::sin(a)}, 12.0f, 0.0f, std::nullopt});
    }
    for (const auto& st : stretches) main.points[static_cast<std::size_t>(st.point)].style = st.style;
    Track t;
    t.roads.push_back(main);
    const std::vector<RoadSample> along = sample_road_by_arc_length(main, 1.0f);
    Road pit;
    pit.kind = RoadKind::Pit;
    pit.profile = default_profile();
    for (std::size_t i = 200; i <= 800; i += 50) {
        pit.points.push_back(CtrlPt{along[i].pos - along[i].left * 25.0f, 8.0f, 0.0f, std::nullopt});
    }
    t.roads.push_back(pit);
    t.samples = sample_all_roads_1m(t.roads);
    return t;
}

void report(benchmark::State& state, const Track& t, const std::vector<SceneMesh>& items, std::size_t road) {
    std::size_t vertices = 0, triangles = 0;
    for (const SceneMesh& m : items) vertices += m.mesh.vertices.size(), triangles += m.mesh.indices.size() / 3;
    state.counters["samples"] = static_cast<double>(t.samples[road].size());
    state.counters["items"] = static_cast<double>(items.size());
    state.counters["vertices"] = static_cast<double>(vertices);
    state.counters["triangles"] = static_cast<double>(triangles);
}

void BM_RoadSectionMeshes(benchmark::State& state) {
    const Track t = five_km_track();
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
    report(state, t, items, road);
}
// 0: the main road beside the pit road; 1: the pit road beside the main road.
BENCHMARK(BM_RoadSectionMeshes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The main road again, with the previous result still held while the next is built, as a
// scene is replaced after an edit: twice the memory is in use at the peak.
void BM_RoadSectionMeshesKeepingPrevious(benchmark::State& state) {
    const Track t = five_km_track();
    const std::span<const RoadSample> other = t.samples[1];
    std::vector<SceneMesh> items = build_road_section_meshes(t.roads[0], t.samples[0], std::span(&other, 1));
    for (auto _ : state) {
        items = build_road_section_meshes(t.roads[0], t.samples[0], std::span(&other, 1));
        benchmark::DoNotOptimize(items.data());
    }
}
BENCHMARK(BM_RoadSectionMeshesKeepingPrevious)->Unit(benchmark::kMillisecond);

// Both roads, as the track rebuild dresses them after an edit.
void BM_RoadSectionMeshesBothRoads(benchmark::State& state) {
    const Track t = five_km_track();
    const std::span<const RoadSample> main = t.samples[0], pit = t.samples[1];
    build_road_section_meshes(t.roads[0], main, std::span(&pit, 1));
    for (auto _ : state) {
        auto a = build_road_section_meshes(t.roads[0], main, std::span(&pit, 1));
        auto b = build_road_section_meshes(t.roads[1], pit, std::span(&main, 1));
        benchmark::DoNotOptimize(a.data());
        benchmark::DoNotOptimize(b.data());
    }
}
BENCHMARK(BM_RoadSectionMeshesBothRoads)->Unit(benchmark::kMillisecond);

// The junction search alone, the hot loop of the build.
void BM_JunctionLimits(benchmark::State& state) {
    const Track t = five_km_track();
    const std::span<const RoadSample> other = t.samples[1];
    for (auto _ : state) {
        auto limits = junction_limits(t.samples[0], true, std::span(&other, 1));
        benchmark::DoNotOptimize(limits.data());
    }
    state.counters["samples"] = static_cast<double>(t.samples[0].size());
}
BENCHMARK(BM_JunctionLimits)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvath
