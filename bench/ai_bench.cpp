// The AI line files of a 5 km lap: the nearest-ids grid against the tests' brute-force
// search over the same cells (on the shared workers and on one thread), and the pit lane
// beside the racing line it starts from.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "export/ai.hpp"
#include "export/ai_reader.hpp"
#include "racing.hpp"
#include "workers.hpp"

namespace korvath {
namespace {

// The racing benchmark's closed lap: a wavy ring (about 1.7 km across at scale 1), its
// closing copy dropped, `count` samples 1 m apart.
std::vector<RoadSample> wavy_lap(float scale, std::size_t count) {
    Road road;
    road.closed = true;
    for (int i = 0; i < 250; ++i) {
        const float a = 6.2831855f * static_cast<float>(i) / 250.0f;
        const float r = scale * (780.0f + 60.0f * std::sin(7.0f * a) + 25.0f * std::sin(23.0f * a));
        road.points.push_back(CtrlPt{{r * std::cos(a), 3.0f * std::sin(5.0f * a), r * std::sin(a)}, 12.0f, 0.0f, std::nullopt});
    }
    std::vector<RoadSample> s = sample_road_by_arc_length(road, 1.0f);
    s.resize(count);
    return s;
}

std::vector<AiPoint> points_of(const std::vector<RoadSample>& lap) {
    std::vector<AiPoint> points(lap.size());
    for (std::size_t i = 0; i < lap.size(); ++i) {
        points[i].pos = lap[i].pos;
        points[i].speed = 40.0f;
    }
    return points;
}

// 600 pit samples 15 m inside the lap beside lap samples 1000 ... 1599, narrowing at
// both ends.
std::vector<RoadSample> pit_beside(const std::vector<RoadSample>& lap) {
    std::vector<RoadSample> pit;
    for (std::size_t i = 0; i < 600; ++i) {
        RoadSample s = lap[1000 + i];
        s.pos += 15.0f * s.left;
        s.s = static_cast<float>(i);
        s.width = 4.0f + 4.0f * std::min<float>({float(i), float(599 - i), 20.0f}) / 20.0f;
        pit.push_back(s);
    }
    return pit;
}

void BM_WriteAiFile(benchmark::State& state) {
    const std::vector<AiPoint> points = points_of(wavy_lap(static_cast<float>(state.range(0)), 5000 * state.range(0)));
    for (auto _ : state) {
        auto file = write_ai_file(points, true);
        benchmark::DoNotOptimize(file->data());
    }
}
BENCHMARK(BM_WriteAiFile)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

// The same on the calling thread alone.
void BM_WriteAiFileOneThread(benchmark::State& state) {
    const std::vector<AiPoint> points = points_of(wavy_lap(static_cast<float>(state.range(0)), 5000 * state.range(0)));
    Workers none(0);
    for (auto _ : state) {
        auto file = write_ai_file(points, true, none);
        benchmark::DoNotOptimize(file->data());
    }
}
BENCHMARK(BM_WriteAiFileOneThread)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

// The same cells searched by measuring every point.
void BM_BruteForceGrid(benchmark::State& state) {
    const std::vector<AiPoint> points = points_of(wavy_lap(static_cast<float>(state.range(0)), 5000 * state.range(0)));
    const test::ReadAi grid = test::read_ai(*write_ai_file(points, true)).value();
    std::vector<Vec3> positions;
    for (const AiPoint& p : points) positions.push_back(p.pos);
    for (auto _ : state) {
        for (std::uint32_t c = 0; c < grid.nx; ++c) {
            for (std::uint32_t r = 0; r < grid.nz; ++r) {
                auto ids = test::brute_force_nearest(positions, grid.centre_x(c), grid.centre_z(r), 10);
                benchmark::DoNotOptimize(ids.data());
            }
        }
    }
    state.counters["cells"] = double(grid.nx) * grid.nz;
}
BENCHMARK(BM_BruteForceGrid)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PitLaneAi(benchmark::State& state) {
    const std::vector<RoadSample> lap = wavy_lap(1.0f, 5000);
    const std::vector<RoadSample> pit = pit_beside(lap);
    for (auto _ : state) {
        auto file = build_pit_lane_ai(lap, true, pit);
        benchmark::DoNotOptimize(file->data());
    }
}
BENCHMARK(BM_PitLaneAi)->Unit(benchmark::kMillisecond);

void BM_RacingLineOfTheSameLap(benchmark::State& state) {
    const std::vector<RoadSample> lap = wavy_lap(1.0f, 5000);
    for (auto _ : state) {
        RacingLine line = optimise_racing_line(lap, lap.size(), true);
        benchmark::DoNotOptimize(line.speeds.data());
    }
}
BENCHMARK(BM_RacingLineOfTheSameLap)->Unit(benchmark::kMillisecond);

// The fast lane's file of the same lap: the racing line and the file writer, the two costs
// the pit lane shares, so what the pit road itself adds shows beside it.
void BM_FastLaneAiOfTheSameLap(benchmark::State& state) {
    const std::vector<RoadSample> lap = wavy_lap(1.0f, 5000);
    for (auto _ : state) {
        auto file = build_fast_lane_ai(lap, true);
        benchmark::DoNotOptimize(file->data());
    }
}
BENCHMARK(BM_FastLaneAiOfTheSameLap)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvath
