// Sampling every road after an edit, one long road, and nearest-sample queries against one
// long road.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "road.hpp"
#include "workers.hpp"

namespace korvath {
namespace {

// A winding road of about `length_m` with a control point every 20 m, as drawn by hand.
Road winding_road(float length_m, std::uint32_t seed, Vec3 start) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> turn(-0.35f, 0.35f);
    std::uniform_real_distribution<float> grade(-0.04f, 0.04f);
    Road road;
    Vec3 p = start;
    float heading = 0.0f;
    for (float done = 0.0f; done <= length_m; done += 20.0f) {
        road.points.push_back(CtrlPt{p, 10.0f, 3.0f * turn(rng), std::nullopt});
        heading += turn(rng);
        p += Vec3{20.0f * std::cos(heading), 20.0f * grade(rng), 20.0f * std::sin(heading)};
    }
    return road;
}

std::vector<Road> roads_30km() {
    std::vector<Road> roads;
    for (std::uint32_t r = 0; r < 20; ++r) roads.push_back(winding_road(1500.0f, r, {0.0f, 0.0f, 100.0f * r}));
    return roads;
}

// 20 roads of 1.5 km: 30 km of road sampled at 1 m, every control point banked. The
// rebuild keeps the previous lists until the new ones replace them, as the editor does.
void BM_SampleAllRoads30km(benchmark::State& state) {
    const std::vector<Road> roads = roads_30km();
    std::vector<std::vector<RoadSample>> lists;
    for (auto _ : state) {
        lists = sample_all_roads_1m(roads);
        benchmark::DoNotOptimize(lists.data());
    }
    std::size_t samples = 0;
    for (const auto& l : lists) samples += l.size();
    state.counters["samples"] = static_cast<double>(samples);
}
BENCHMARK(BM_SampleAllRoads30km)->Unit(benchmark::kMillisecond);

// The same with the lists dropped before the next rebuild: the heap may hand the pages back
// to the system, and the next rebuild pays their first-touch faults.
void BM_SampleAllRoads30kmColdPages(benchmark::State& state) {
    const std::vector<Road> roads = roads_30km();
    for (auto _ : state) {
        auto lists = sample_all_roads_1m(roads);
        benchmark::DoNotOptimize(lists.data());
    }
}
BENCHMARK(BM_SampleAllRoads30kmColdPages)->Unit(benchmark::kMillisecond);

// One 14 km road (a big project's lap) sampled at 1 m: Arg 0 in order on this thread (a
// pool without helpers), Arg 1 in runs on the program's pool, as the rebuild samples it.
void BM_SampleLongRoad(benchmark::State& state) {
    const Road road = winding_road(14000.0f, 3, Vec3{0.0f});
    Workers in_order(0);
    Workers& workers = state.range(0) != 0 ? shared_workers() : in_order;
    std::vector<RoadSample> samples;
    for (auto _ : state) {
        samples = sample_road_by_arc_length(road, 1.0f, workers);
        benchmark::DoNotOptimize(samples.data());
    }
    state.counters["samples"] = static_cast<double>(samples.size());
}
BENCHMARK(BM_SampleLongRoad)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// 1 M nearest-sample queries within 20 m against a 10 km road, at points scattered up to
// 40 m around the road (props and furniture stand near it).
void BM_NearestSample20m(benchmark::State& state) {
    const std::vector<RoadSample> samples = sample_road_by_arc_length(winding_road(10000.0f, 3, {0, 0, 0}), 1.0f);
    const RoadPointHash hash = build_road_point_hash(samples);
    std::mt19937 rng(5);
    std::uniform_int_distribution<std::size_t> pick(0, samples.size() - 1);
    std::uniform_real_distribution<float> off(-40.0f, 40.0f);
    std::vector<Vec3> queries(1'000'000);
    for (Vec3& q : queries) q = samples[pick(rng)].pos + Vec3{off(rng), 0.1f * off(rng), off(rng)};
    std::size_t found = 0;
    for (auto _ : state) {
        found = 0;
        for (const Vec3& q : queries) found += nearest_road_point_within(hash, q, 20.0f) != nullptr;
        benchmark::DoNotOptimize(found);
    }
    state.counters["found"] = static_cast<double>(found);
    state.counters["per_query"] = benchmark::Counter(static_cast<double>(queries.size()),
                                                      benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
}
BENCHMARK(BM_NearestSample20m)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvath
