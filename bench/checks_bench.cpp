// The track checks as every preview rebuild runs them: the 5 km fully dressed track of the
// test fixtures with its pit lane and two layouts, three roads bridged over it, and 200
// solid props of mixed models beside it, through a warm model table.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "bridge.hpp"
#include "checks.hpp"
#include "resolve.hpp"
#include "road_mesh_fixtures.hpp"

namespace korvath {
namespace {

Doc checked_track() {
    Doc doc = test::five_km_doc();
    constexpr float pi = std::numbers::pi_v<float>;
    // Three radial roads across the lobed loop (radius 510 ... 890 m), ends far from it.
    for (const float a : {0.15f * pi, 0.85f * pi, 1.55f * pi}) {
        Road road;
        road.kind = RoadKind::Shortcut;
        road.profile = default_profile();
        const Vec3 dir{std::cos(a), 0.0f, std::sin(a)};
        for (float r = 350.0f; r <= 1150.0f; r += 100.0f) road.points.push_back(CtrlPt{dir * r, 9.0f, 0.0f, std::nullopt});
        doc.roads.push_back(road);
    }
    for (const RoadCrossing& c : find_road_crossings(doc.roads)) {
        if (c.a.road == 0 && c.b.road >= 3) doc.bridges.push_back(Bridge{c.point, c.b.dir, 5.0f});
    }
    const char* models[] = {"gen/grandstand", "gen/grandstand_small", "gen/pit_building", "gen/tyre_stack",
                            "gen/marshal_post", "gen/billboard", "gen/floodlight", "gen/lamp",
                            "tovrin/barrierWall", "tovrin/barrierRed", "tovrin/billboard", "tovrin/grandStand"};
    const std::vector<RoadSample> along = sample_road_by_arc_length(doc.roads[0], 1.0f);
    for (int i = 0; i < 200; ++i) {
        const RoadSample& s = along[static_cast<std::size_t>(i) * 25 % along.size()];
        Prop prop;
        prop.model = models[i % 12];
        prop.pos = s.pos + s.left * (i % 3 == 0 ? 4.0f : 14.0f);  // every third one on the road
        prop.solid = true;
        doc.props.push_back(prop);
    }
    return resolve_doc(doc);
}

void BM_RunTrackChecks(benchmark::State& state) {
    const Doc doc = checked_track();
    ModelTable table;
    const std::vector<TrackIssue> first = run_track_checks(doc, table);
    for (auto _ : state) benchmark::DoNotOptimize(run_track_checks(doc, table));
    state.counters["findings"] = static_cast<double>(first.size());
    std::size_t bridges = 0;
    for (const Road& r : doc.roads) bridges += r.profile.bridge_lifts.size();
    state.counters["lifts"] = static_cast<double>(bridges);
}
BENCHMARK(BM_RunTrackChecks)->Unit(benchmark::kMillisecond);

// The same without props: what the solid-prop check adds is the difference.
void BM_RunTrackChecksWithoutProps(benchmark::State& state) {
    Doc doc = checked_track();
    doc.props.clear();
    ModelTable table;
    for (auto _ : state) benchmark::DoNotOptimize(run_track_checks(doc, table));
}
BENCHMARK(BM_RunTrackChecksWithoutProps)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvath
