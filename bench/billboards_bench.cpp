// The automatic props after an edit: every resolve_doc places them, so their cost is set
// against resolve_doc itself on a 10 km main road with three other roads.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "billboards.hpp"
#include "resolve.hpp"
#include "road.hpp"

namespace korvath {
namespace {

Road road_of(RoadKind kind, bool closed, std::vector<Vec3> points, float width) {
    Road r;
    r.kind = kind;
    r.closed = closed;
    r.profile = default_profile();
    for (Vec3 p : points) r.points.push_back(CtrlPt{p, width, 0.0f, std::nullopt});
    return r;
}

// A lobed loop r = 1500 + 300 sin(5 a) of about 10 km with run-off on its corners, a pit
// lane joined to it, a shortcut across one lobe and an access road leading away; three
// images for the billboards and night lamps every 60 m.
Doc ten_km_doc() {
    Doc doc = default_doc();
    std::vector<Vec3> loop;
    for (int k = 0; k < 64; ++k) {
        const float a = static_cast<float>(k) * 6.2831855f / 64.0f;
        const float r = 1500.0f + 300.0f * std::sin(5.0f * a);
        loop.push_back(Vec3{r * std::cos(a), 0.0f, r * std::sin(a)});
    }
    doc.roads.push_back(road_of(RoadKind::Main, true, loop, 12.0f));
    doc.roads[0].profile.runoff = Runoff{};
    const std::vector<RoadSample> main = sample_road_by_arc_length(doc.roads[0], 1.0f);
    std::vector<Vec3> pit;
    for (std::size_t i = 100; i <= 700; i += 50) pit.push_back(main[i].pos - main[i].left * 25.0f);
    doc.roads.push_back(road_of(RoadKind::Pit, false, pit, 8.0f));
    const std::size_t a = main.size() / 5, b = main.size() * 3 / 10;
    doc.roads.push_back(road_of(RoadKind::Shortcut, false, {main[a].pos, main[a].pos * 0.6f, main[b].pos * 0.6f, main[b].pos}, 10.0f));
    const Vec3 out = main[main.size() / 2].pos;
    doc.roads.push_back(road_of(RoadKind::Main, false, {out * 1.02f, out * 1.2f, out * 1.4f}, 7.0f));
    for (const char* id : {"0123456789abcdef", "1123456789abcdef", "2123456789abcdef"}) {
        PackedImage image;
        image.id = id;
        doc.images.push_back(image);
    }
    return doc;
}

// What every edit pays today without automatic props.
void BM_ResolveWithoutAutomaticProps(benchmark::State& state) {
    const Doc doc = ten_km_doc();
    for (auto _ : state) benchmark::DoNotOptimize(resolve_doc(doc));
}
BENCHMARK(BM_ResolveWithoutAutomaticProps)->Unit(benchmark::kMillisecond);

// What they add inside resolve_doc, which hands over the main road's samples.
void BM_PlaceAutoBillboards(benchmark::State& state) {
    Doc doc = resolve_doc(ten_km_doc());
    doc.auto_billboards = true;
    doc.night = Night{60.0f};
    const std::vector<std::vector<RoadSample>> all = sample_all_roads_1m(doc.roads);
    std::size_t props = 0;
    for (auto _ : state) {
        state.PauseTiming();  // resolve_doc moves its samples in
        std::vector<RoadSample> known = all[0];
        state.ResumeTiming();
        const std::vector<Prop> placed = place_auto_billboards(doc, 0, std::move(known));
        props = placed.size();
        benchmark::DoNotOptimize(placed.data());
    }
    state.counters["props"] = static_cast<double>(props);
    state.counters["main_samples"] = static_cast<double>(all[0].size());
    state.counters["other_samples"] = static_cast<double>(all[1].size() + all[2].size() + all[3].size());
}
BENCHMARK(BM_PlaceAutoBillboards)->Unit(benchmark::kMillisecond);

// The same sampling every road itself.
void BM_PlaceAutoBillboardsSamplingAll(benchmark::State& state) {
    Doc doc = resolve_doc(ten_km_doc());
    doc.auto_billboards = true;
    doc.night = Night{60.0f};
    for (auto _ : state) benchmark::DoNotOptimize(place_auto_billboards(doc));
}
BENCHMARK(BM_PlaceAutoBillboardsSamplingAll)->Unit(benchmark::kMillisecond);

// The whole resolve with both kinds of automatic props.
void BM_ResolveWithAutomaticProps(benchmark::State& state) {
    Doc doc = ten_km_doc();
    doc.auto_billboards = true;
    doc.night = Night{60.0f};
    for (auto _ : state) benchmark::DoNotOptimize(resolve_doc(doc));
}
BENCHMARK(BM_ResolveWithAutomaticProps)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvath
