// The test drive's world and car: building the collision world of a large track and of the
// 5 km dressed project (tests/road_mesh_fixtures.hpp), ground queries, preparing the compiled-in car, and the car's step at 240 Hz with its parts
// (ground queries, wall and trunk tests; the rest of the step is the drivetrain and tyres).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "drive/car_model.hpp"
#include "drive/physics.hpp"
#include "drive/session.hpp"
#include "drive/world.hpp"
#include "alloc_counter.hpp"
#include "drive_fixtures.hpp"
#include "resolve.hpp"
#include "road_mesh_fixtures.hpp"
#include "terrain.hpp"

namespace korvath {
namespace {

using bench::big_track_parts;

double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

constexpr float kDt = 1.0f / 240.0f;

const DriveWorld& big_world() {
    static const DriveWorld world = assemble_drive_world(big_track_parts());
    return world;
}

void BM_AssembleDriveWorld(benchmark::State& state) {
    const DriveWorldParts parts = big_track_parts();
    std::size_t tris = 0, walls = 0;
    for (auto _ : state) {
        DriveWorld world = assemble_drive_world(parts);
        tris = world.ground_tris.size();
        walls = world.walls.size();
        benchmark::DoNotOptimize(world.tri_entries.size());
    }
    state.counters["ground_tris"] = static_cast<double>(tris);
    state.counters["walls"] = static_cast<double>(walls);
}
BENCHMARK(BM_AssembleDriveWorld)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);

// The world of the resolved 5 km project (main road, pit lane, shortcut, furniture) with
// 20 solid grandstands and trees at 20 per hectare over a flat 513 x 513 terrain: the
// whole build, and the part before the cells (the track items, props, trees and paint).
Doc five_km_drive_project() {
    Doc doc = test::five_km_doc();
    for (int i = 0; i < 20; ++i) {
        const float a = 6.2831855f * float(i) / 20.0f;
        doc.props.push_back(Prop{"gen/grandstand", {980.0f * std::cos(a), 0, 980.0f * std::sin(a)},
                                 Quat(1, 0, 0, 0), {1, 1, 1}, true, {}});
    }
    doc.trees.per_ha = 20.0f;
    return resolve_doc(doc);
}

HeightGrid flat_513() {
    HeightGrid g;
    g.origin = {-1000.0f, -1000.0f};
    g.spacing = 3.90625f;
    g.nx = g.nz = 513;
    g.data.assign(513 * 513, 0.0f);
    return g;
}

void BM_BuildDriveWorldFiveKm(benchmark::State& state) {
    const Doc doc = five_km_drive_project();
    std::size_t tris = 0, walls = 0, trunks = 0;
    for (auto _ : state) {
        DriveWorld world = build_drive_world(doc, 0, flat_513());
        tris = world.ground_tris.size();
        walls = world.walls.size();
        trunks = world.trunks.size();
        benchmark::DoNotOptimize(world.tri_entries.size());
    }
    state.counters["ground_tris"] = static_cast<double>(tris);
    state.counters["walls"] = static_cast<double>(walls);
    state.counters["trunks"] = static_cast<double>(trunks);
}
BENCHMARK(BM_BuildDriveWorldFiveKm)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);

void BM_BuildDriveWorldFiveKmParts(benchmark::State& state) {
    const Doc doc = five_km_drive_project();
    for (auto _ : state) {
        DriveWorldParts parts = drive_world_parts(doc, 0, flat_513());
        benchmark::DoNotOptimize(parts.track.size());
    }
}
BENCHMARK(BM_BuildDriveWorldFiveKmParts)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);

// A whole drive set-up of the 5 km project (unresolved, as the editor hands it over) on a
// 513 x 513 terrain, with the prepared compiled-in car; its conform step alone beside it
// (the world is the benchmark above; the rest is the difference).
void BM_NewDriveSessionFiveKm(benchmark::State& state) {
    Doc doc = test::five_km_doc();
    doc.trees.per_ha = 20.0f;
    const auto terrain = std::make_shared<const HeightGrid>(flat_513());
    const auto car = prepare_car(std::nullopt).value();
    const std::vector<AcDummy> dummies = layout_ac_dummies(resolve_doc(doc), 0).value();
    for (auto _ : state) {
        DriveSession s = new_drive_session(clone_doc(doc), 0, terrain, dummies, car);
        benchmark::DoNotOptimize(s.road_points.size());
    }
}
BENCHMARK(BM_NewDriveSessionFiveKm)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);

void BM_NewDriveSessionPartConform(benchmark::State& state) {
    const Doc doc = resolve_doc(test::five_km_doc());
    const HeightGrid terrain = flat_513();
    for (auto _ : state) {
        std::vector<float> heights = conform_terrain_to_roads(terrain, doc.roads);
        benchmark::DoNotOptimize(heights.data());
    }
}
BENCHMARK(BM_NewDriveSessionPartConform)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);

// A million ground queries along the road.
void BM_QueryGroundMillion(benchmark::State& state) {
    const DriveWorld& world = big_world();
    std::vector<Vec3> points;
    for (int i = 0; i < 1000000; ++i) {
        const float a = 6.2831855f * float(i) / 1e6f;
        const float r = 700.0f + 6.0f * std::sin(float(i) * 0.37f);
        points.push_back({r * std::cos(a), 2.0f, r * std::sin(a)});
    }
    for (auto _ : state) {
        float sum = 0.0f;
        for (const Vec3& p : points) sum += query_ground(world, p).height;
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_QueryGroundMillion)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);

CarState car_on_ring(const DriveWorld& world) {
    const std::array<Vec3, 4> wheels = {Vec3{0.8f, 0.33f, 1.3f}, Vec3{-0.8f, 0.33f, 1.3f}, Vec3{0.8f, 0.33f, -1.3f},
                                        Vec3{-0.8f, 0.33f, -1.3f}};
    CarState car = new_car_state(wheels, 0.33f, Vec3{0.95f, 0.7f, 2.3f});
    const Vec3 spot{700.0f, 0.0f, 0.0f};
    reset_car(car, Vec3{spot.x, query_ground(world, spot + Vec3{0, 2, 0}).height + 0.05f, spot.z}, {0, 0, 1});
    return car;
}

// The whole step, driving round the ring at part throttle (the wall tests run every step).
void BM_StepCar(benchmark::State& state) {
    const DriveWorld& world = big_world();
    CarState car = car_on_ring(world);
    DriveInput in;
    in.throttle = 0.4f;
    in.steer = 0.05f;
    std::int64_t steps = 0;
    long step_allocations = 0;  // the step keeps its lists' capacity: none expected
    for (auto _ : state) {
        const long before = bench::allocation_count();
        step_car(car, in, world, kDt);
        step_allocations += bench::allocation_count() - before;
        if (++steps % 2400 == 0) car = car_on_ring(world);  // stay on the ring
    }
    state.counters["real_time_factor"] =
        benchmark::Counter(static_cast<double>(state.iterations()) / 240.0, benchmark::Counter::kIsRate);
    state.counters["allocs_per_step"] = static_cast<double>(step_allocations) / static_cast<double>(steps);
}
BENCHMARK(BM_StepCar)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);

// The step of a car lying on its roof on the ring: no suspension, the body's eight corners
// against the ground instead of the four wheels.
void BM_StepCarRolled(benchmark::State& state) {
    const DriveWorld& world = big_world();
    const CarState start = [&] {
        CarState car = car_on_ring(world);
        car.rot = glm::angleAxis(3.14159265f, Vec3{0.0f, 0.0f, 1.0f});
        car.pos.y += 0.6f;
        DriveInput none;
        for (int i = 0; i < 480; ++i) step_car(car, none, world, kDt);  // settled
        return car;
    }();
    CarState car = start;
    DriveInput in;
    in.throttle = 1.0f;
    std::int64_t steps = 0;
    for (auto _ : state) {
        step_car(car, in, world, kDt);
        if (++steps % 2400 == 0) car = start;
    }
}
BENCHMARK(BM_StepCarRolled)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);

// The step's four ground queries alone.
void BM_StepPartGroundQueries(benchmark::State& state) {
    const DriveWorld& world = big_world();
    const CarState car = car_on_ring(world);
    const Mat4 body = body_world_matrix(car);
    for (auto _ : state) {
        for (const Wheel& w : car.wheels) {
            const Vec3 top = Vec3(body * Vec4(w.mount + Vec3{0.0f, 0.1f, 0.0f}, 1.0f));
            benchmark::DoNotOptimize(query_ground(world, top));
        }
    }
}
BENCHMARK(BM_StepPartGroundQueries)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);

// The step's wall and trunk tests alone, next to a wall.
void BM_StepPartCollisions(benchmark::State& state) {
    const DriveWorld& world = big_world();
    CarState car = car_on_ring(world);
    car.pos.x += 14.0f;  // the outer edge, walls in the cells of the hull points
    car_points_to_world(car.hull_points, car, car.prev_hull_world);
    for (auto _ : state) {
        collide_hull_with_walls(car, world);
        benchmark::DoNotOptimize(car.pos);
    }
}
BENCHMARK(BM_StepPartCollisions)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);

// The step's terrain contact alone, on the ring over the terrain (nothing below it).
void BM_StepPartTerrain(benchmark::State& state) {
    const DriveWorld& world = big_world();
    CarState car = car_on_ring(world);
    for (auto _ : state) {
        collide_body_with_terrain(car, world, true);
        benchmark::DoNotOptimize(car.pos);
    }
}
BENCHMARK(BM_StepPartTerrain)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);

// Preparing the compiled-in car for a first drive: reading, converting, straightening.
void BM_PrepareCompiledInCar(benchmark::State& state) {
    for (auto _ : state) {
        auto car = prepare_car(std::nullopt);
        benchmark::DoNotOptimize(car);
    }
}
BENCHMARK(BM_PrepareCompiledInCar)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);

}  // namespace
}  // namespace korvath
