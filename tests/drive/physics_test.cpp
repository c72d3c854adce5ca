#include "drive/physics.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "numeric.hpp"

namespace korvath {
namespace {

constexpr float kDt = 1.0f / 240.0f;

// A flat square of `surface` ground at height 0, 2 km across, over flat terrain.
DriveWorldParts flat_world_parts(SurfaceClass surface = SurfaceClass::ROAD) {
    DriveWorldParts parts;
    parts.terrain.origin = {-1000.0f, -1000.0f};
    parts.terrain.spacing = 100.0f;
    parts.terrain.nx = parts.terrain.nz = 21;
    parts.terrain.data.assign(21 * 21, -1.0f);
    parts.paint = {parts.terrain.origin, 100.0f, 21, 21, std::vector<std::array<std::uint8_t, 4>>(21 * 21, {255, 0, 0, 0})};
    static const char* names[] = {"ROAD", "KERB", "GRASS", "SAND"};
    MeshData m;
    // 100 m tiles, so that no cell lists a triangle wider than the world's 4 m cells need.
    for (int tz = -10; tz < 10; ++tz) {
        for (int tx = -10; tx < 10; ++tx) {
            const float x0 = tx * 100.0f, z0 = tz * 100.0f, x1 = x0 + 100.0f, z1 = z0 + 100.0f;
            const auto base = static_cast<std::uint32_t>(m.vertices.size());
            for (const Vec3 p : {Vec3{x0, -0.02f, z0}, Vec3{x0, -0.02f, z1}, Vec3{x1, -0.02f, z1}, Vec3{x1, -0.02f, z0}}) {
                m.vertices.push_back(Vertex{p, Vec3{0, 1, 0}, Vec2{0}, Vec3{1, 0, 0}});
            }
            m.indices.insert(m.indices.end(), {base, base + 1, base + 2, base, base + 2, base + 3});
        }
    }
    parts.track.push_back(SceneMesh{std::move(m), MaterialRef{}, "road", names[static_cast<int>(surface)]});
    return parts;
}

// A WALL from (x0, z0) to (x1, z1), 1 m high on ground 0, facing the side its winding gives
// (for a wall along +x: -z).
MeshData wall_quad(float x0, float z0, float x1, float z1) {
    MeshData m;
    for (const Vec3 p : {Vec3{x0, 0.0f, z0}, Vec3{x0, 1.0f, z0}, Vec3{x1, 1.0f, z1}, Vec3{x1, 0.0f, z1}}) {
        m.vertices.push_back(Vertex{p, Vec3{0}, Vec2{0}, Vec3{1, 0, 0}});
    }
    m.indices = {0, 1, 2, 0, 2, 3};
    return m;
}

const std::array<Vec3, 4> kWheels = {Vec3{0.8f, 0.33f, 1.3f}, Vec3{-0.8f, 0.33f, 1.3f}, Vec3{0.8f, 0.33f, -1.3f},
                                     Vec3{-0.8f, 0.33f, -1.3f}};
constexpr Vec3 kHalfExtents{0.95f, 0.7f, 2.3f};

CarState car_at(Vec3 spot, Vec3 heading = {0, 0, 1}) {
    CarState car = new_car_state(kWheels, 0.33f, kHalfExtents);
    reset_car(car, spot, heading);
    return car;
}

void run(CarState& car, const DriveInput& in, const DriveWorld& world, int steps) {
    for (int i = 0; i < steps; ++i) step_car(car, in, world, kDt);
}

TEST(StepCar, SettlesAtMidTravelOnFlatRoad) {
    const DriveWorld world = assemble_drive_world(flat_world_parts());
    CarState car = car_at({0.0f, 0.05f, 0.0f});
    run(car, DriveInput{}, world, 480);
    for (const Wheel& w : car.wheels) {
        EXPECT_NEAR(w.len, 0.1f, 0.005f);
        EXPECT_TRUE(w.on_ground);
    }
    EXPECT_LT(glm::length(car.vel), 0.01f);
}

TEST(SteeringLimit, SpeedAndSlew) {
    EXPECT_FLOAT_EQ(steering_limit(2.6f, 0.0f), 0.56f);
    EXPECT_NEAR(steering_limit(2.6f, 20.0f), 0.1564f, 1e-4f);
    const DriveWorld world = assemble_drive_world(flat_world_parts());
    CarState car = car_at({0.0f, 0.05f, 0.0f});
    DriveInput in;
    in.steer = 1.0f;
    float prev = car.steer;
    for (int i = 0; i < 100; ++i) {
        step_car(car, in, world, kDt);
        EXPECT_LE(std::fabs(car.steer - prev), 2.6f * kDt * 1.0001f);
        prev = car.steer;
    }
    EXPECT_FLOAT_EQ(car.steer, 0.56f);
}

TEST(TorqueAtRpm, Table) {
    const std::vector<std::pair<float, float>> rows = {{-100, 200}, {0, 200},    {500, 230},  {1000, 260},
                                                       {6000, 470}, {9000, 300}, {10000, 300}};
    for (const auto& [rpm, nm] : rows) EXPECT_FLOAT_EQ(torque_at_rpm(rpm), nm) << rpm;
}

TEST(StepCar, ReverseRequestsTakeMoreThanAThirdOfASecond) {
    const DriveWorld world = assemble_drive_world(flat_world_parts());
    CarState car = car_at({0.0f, 0.05f, 0.0f});
    run(car, DriveInput{}, world, 240);  // settle
    DriveInput brake;
    brake.brake = 1.0f;
    int flipped = 0;
    for (int i = 1; i <= 80 && flipped == 0; ++i) {
        step_car(car, brake, world, kDt);
        if (car.gear == -1) flipped = i;
    }
    EXPECT_GE(flipped, 72);
    EXPECT_LE(flipped, 74);
    // The brake now drives backwards.
    run(car, brake, world, 120);
    EXPECT_LT(glm::dot(car.vel, Vec3{0, 0, 1}), -0.5f);
    DriveInput throttle;
    throttle.throttle = 1.0f;
    int back = 0;
    for (int i = 1; i <= 1000 && back == 0; ++i) {
        step_car(car, throttle, world, kDt);
        if (car.gear == 1) back = i;
    }
    EXPECT_GT(back, 72);
}

TEST(StepCar, GearboxTimelineAtFullThrottle) {
    const DriveWorld world = assemble_drive_world(flat_world_parts());
    CarState car = car_at({0.0f, 0.05f, -900.0f});
    DriveInput in;
    in.throttle = 1.0f;
    std::vector<int> upshifts;
    int prev_gear = car.gear;
    for (int i = 0; i < 240 * 30; ++i) {
        step_car(car, in, world, kDt);
        if (car.gear != prev_gear) {
            ASSERT_EQ(car.gear, prev_gear + 1) << "step " << i;
            upshifts.push_back(i);
        }
        // No drive torque for 0.12 s after an upshift.
        if (!upshifts.empty() && i - upshifts.back() < 28) {
            ASSERT_EQ(car.throttle, 0.0f) << "step " << i;
        }
        prev_gear = car.gear;
    }
    ASSERT_GE(upshifts.size(), 3u);
    for (std::size_t k = 1; k < upshifts.size(); ++k) EXPECT_GE(upshifts[k] - upshifts[k - 1], 148);

    // Seventh never upshifts; first never downshifts; a downshift cuts 0.096 s.
    CarState top = car_at({0.0f, 0.05f, 0.0f});
    top.gear = 7;
    top.shift_timer = -1.0f;
    top.vel = Vec3{0, 0, 80};  // fast enough for no downshift either
    top.wheels[2].spin_rate = top.wheels[3].spin_rate = 1000.0f;
    step_car(top, in, world, kDt);
    EXPECT_EQ(top.gear, 7);
    CarState low = car_at({0.0f, 0.05f, 0.0f});
    low.shift_timer = -1.0f;
    step_car(low, DriveInput{}, world, kDt);
    EXPECT_EQ(low.gear, 1);
    CarState down = car_at({0.0f, 0.05f, 0.0f});
    down.gear = 3;
    down.shift_timer = -0.5f;
    step_car(down, in, world, kDt);
    EXPECT_EQ(down.gear, 2);
    int cut = 0;  // steps without drive torque, the shift's own included
    while (down.throttle == 0.0f && cut < 100) {
        ++cut;
        step_car(down, in, world, kDt);
    }
    EXPECT_EQ(cut, 23);  // 0.096 s

    // At rest without throttle the next downshift waits until the timer has run down to
    // -0.5 s: 0.596 s after the last one.
    CarState coast = car_at({0.0f, 0.05f, 0.0f});
    coast.gear = 3;
    coast.shift_timer = -0.5f;
    step_car(coast, DriveInput{}, world, kDt);
    ASSERT_EQ(coast.gear, 2);
    int wait = 0;
    while (coast.gear == 2 && wait < 1000) {
        ++wait;
        step_car(coast, DriveInput{}, world, kDt);
    }
    EXPECT_EQ(coast.gear, 1);
    EXPECT_GE(wait, 143);  // 0.596 s = 143.04 steps
    EXPECT_LE(wait, 144);
}

TEST(StepCar, NanStaysUntilResetAndNothingBreaks) {
    DriveWorldParts parts = flat_world_parts();
    parts.track.push_back(SceneMesh{wall_quad(-10, 20, 10, 20), MaterialRef{}, "barrier", "WALL"});
    parts.trunks = {{0.0f, 15.0f, 0.3f}};
    const DriveWorld world = assemble_drive_world(std::move(parts));
    CarState car = car_at({0.0f, 0.05f, 10.0f});
    run(car, DriveInput{}, world, 10);
    car.pos.x = std::nanf("");
    car.vel.z = std::nanf("");
    DriveInput in;
    in.throttle = 1.0f;
    in.steer = 0.5f;
    run(car, in, world, 240);
    EXPECT_TRUE(std::isnan(car.pos.x));
    reset_car(car, {0.0f, 0.05f, 10.0f}, {0, 0, 1});
    run(car, DriveInput{}, world, 240);
    for (const float v : {car.pos.x, car.pos.y, car.pos.z, car.vel.x, car.vel.y, car.vel.z, car.rot.w, car.rpm}) {
        EXPECT_TRUE(std::isfinite(v));
    }
    EXPECT_NEAR(car.pos.z, 10.0f - 0.32f, 0.05f);
}

TEST(StepCar, SurfacesWheelsInTheAirAndBrakes) {
    EXPECT_FLOAT_EQ(tyre_grip(1, SurfaceClass::ROAD, 4000.0f), 1.32f);
    EXPECT_FLOAT_EQ(tyre_grip(1, SurfaceClass::SAND, 4000.0f), 1.32f * 0.45f);
    EXPECT_FLOAT_EQ(tyre_grip(0, SurfaceClass::ROAD, 100000.0f), 1.2f * 0.7f);

    // Coasting at 20 m/s: SAND's drag slows the car by at most 4 x 1812.5 N more than ROAD.
    auto coast = [](SurfaceClass s) {
        const DriveWorld world = assemble_drive_world(flat_world_parts(s));
        CarState car = car_at({0.0f, 0.05f, 0.0f});
        run(car, DriveInput{}, world, 240);
        car.vel = Vec3{0, 0, 20};
        for (Wheel& w : car.wheels) w.spin_rate = 20.0f / w.radius;
        const float before = car.vel.z;
        step_car(car, DriveInput{}, world, kDt);
        return (before - car.vel.z) / kDt;
    };
    const float extra = coast(SurfaceClass::SAND) - coast(SurfaceClass::ROAD);
    EXPECT_GT(extra, 0.0f);
    EXPECT_LE(extra, 4.0f * 1812.5f / 1450.0f * 1.001f);

    // In the air the wheels keep spin rate and angle.
    const DriveWorld world = assemble_drive_world(flat_world_parts());
    CarState air = car_at({0.0f, 3.0f, 0.0f});
    for (Wheel& w : air.wheels) w.spin_rate = 5.0f, w.spin = 1.0f, w.slip = 0.7f;
    DriveInput full;
    full.throttle = 1.0f;
    step_car(air, full, world, kDt);
    for (const Wheel& w : air.wheels) {
        EXPECT_FALSE(w.on_ground);
        EXPECT_EQ(w.spin_rate, 5.0f);
        EXPECT_EQ(w.spin, 1.0f);
        EXPECT_EQ(w.slip, 0.0f);
    }

    // Anti-lock reduces the foot brake but never the handbrake.
    auto rear_spin_after = [&](DriveInput in, float slip_ratio) {
        CarState car = car_at({0.0f, 0.05f, 0.0f});
        run(car, DriveInput{}, world, 240);
        car.vel = Vec3{0, 0, 10};
        for (Wheel& w : car.wheels) w.spin_rate = 10.0f / w.radius, w.slip_ratio = slip_ratio;
        car.gear = 2;
        step_car(car, in, world, kDt);
        return car.wheels[2].spin_rate;
    };
    DriveInput foot, hand;
    foot.brake = 1.0f;
    hand.handbrake = true;
    const float free = rear_spin_after(DriveInput{}, -0.5f);
    EXPECT_NEAR(free - rear_spin_after(foot, 0.0f), 1250.0f * kDt / 1.3f, 0.5f);
    EXPECT_NEAR(free - rear_spin_after(foot, -0.5f), 0.35f * 1250.0f * kDt / 1.3f, 0.5f);
    EXPECT_NEAR(free - rear_spin_after(hand, -0.5f), 3000.0f * kDt / 1.3f, 0.5f);
}

// ---- Steps, rolls and random drives ----

// ROAD ground at height 0 over [-100, 100] m in 10 m tiles over flat terrain at 0, and
// `extra` items on it.
DriveWorld arena(std::vector<SceneMesh> extra = {}, std::vector<ClearanceCircle> trunks = {}) {
    DriveWorldParts parts;
    parts.terrain.origin = {-150.0f, -150.0f};
    parts.terrain.spacing = 10.0f;
    parts.terrain.nx = parts.terrain.nz = 31;
    parts.terrain.data.assign(31 * 31, 0.0f);
    parts.paint = {parts.terrain.origin, 10.0f, 31, 31, std::vector<std::array<std::uint8_t, 4>>(31 * 31, {0, 255, 0, 0})};
    parts.layer_surface = {SurfaceClass::ROAD, SurfaceClass::GRASS, SurfaceClass::SAND, SurfaceClass::KERB};
    MeshData m;
    for (int tz = -10; tz < 10; ++tz) {
        for (int tx = -10; tx < 10; ++tx) {
            const float x0 = tx * 10.0f, z0 = tz * 10.0f, x1 = x0 + 10.0f, z1 = z0 + 10.0f;
            const auto base = static_cast<std::uint32_t>(m.vertices.size());
            for (const Vec3 p : {Vec3{x0, -0.02f, z0}, Vec3{x0, -0.02f, z1}, Vec3{x1, -0.02f, z1}, Vec3{x1, -0.02f, z0}}) {
                m.vertices.push_back(Vertex{p, Vec3{0, 1, 0}, Vec2{0}, Vec3{1, 0, 0}});
            }
            m.indices.insert(m.indices.end(), {base, base + 1, base + 2, base, base + 2, base + 3});
        }
    }
    parts.track.push_back(SceneMesh{std::move(m), MaterialRef{}, "road", "ROAD"});
    for (SceneMesh& item : extra) parts.track.push_back(std::move(item));
    parts.trunks = std::move(trunks);
    return assemble_drive_world(std::move(parts));
}

// A ROAD slab from (x0, z0) to (x1, z1) whose top rises from y0 at z0 to y1 at z1 (after
// the track lift), with its upright sides, which are neither ground nor walls.
SceneMesh slab(float x0, float z0, float x1, float z1, float y0, float y1) {
    MeshData m;
    y0 -= 0.02f, y1 -= 0.02f;
    for (const Vec3 p : {Vec3{x0, y0, z0}, Vec3{x0, y1, z1}, Vec3{x1, y1, z1}, Vec3{x1, y0, z0},  // top
                         Vec3{x0, -0.02f, z0}, Vec3{x1, -0.02f, z0}, Vec3{x0, -0.02f, z1}, Vec3{x1, -0.02f, z1}}) {
        m.vertices.push_back(Vertex{p, Vec3{0, 1, 0}, Vec2{0}, Vec3{1, 0, 0}});
    }
    m.indices = {0, 1, 2, 0, 2, 3,  4, 0, 3, 4, 3, 5,  6, 7, 2, 6, 2, 1,  4, 6, 1, 4, 1, 0,  5, 3, 2, 5, 2, 7};
    return SceneMesh{std::move(m), MaterialRef{}, "road", "ROAD"};
}

SceneMesh wall_item(float x0, float z0, float x1, float z1) {
    return SceneMesh{wall_quad(x0, z0, x1, z1), MaterialRef{}, "barrier", "WALL"};
}

// The car's body box in the world, and the lowest of its corners below the ground.
float deepest_body_corner(const CarState& car, const DriveWorld& world) {
    float deepest = 0.0f;
    for (const Vec3& p : car_points_to_world(car.body_corners, car)) {
        deepest = std::max(deepest, query_ground(world, p).height - p.y);
    }
    return deepest;
}

TEST(StepCar, FullThrottleIntoStepsNeverThrowsTheCar) {
    // From rest with the front wheels 9 m before the step's edge. A step below the wheel
    // centre is climbed; a higher one is passed as nothing (the car runs on under it).
    struct Row {
        float height;
        float ends_at;  // the centre of mass's height at the end
    };
    for (const Row row : {Row{0.10f, 0.57f}, Row{0.30f, 0.77f}, Row{0.75f, 0.45f}, Row{1.43f, 0.45f}}) {
        SCOPED_TRACE(row.height);
        const float edge = 9.0f + kWheels[0].z;
        const DriveWorld world = arena({slab(-50, edge, 50, 100, row.height, row.height)});
        CarState car = car_at({0.0f, 0.05f, 0.0f});
        DriveInput in;
        in.throttle = 1.0f;
        float top = 0.0f, spin = 0.0f;
        for (int i = 0; i < 240 * 5; ++i) {
            step_car(car, in, world, kDt);
            top = std::max(top, car.pos.y);
            spin = std::max(spin, glm::length(car.ang_vel));
        }
        EXPECT_GT(car.pos.z, edge + 20.0f) << "drove on";
        EXPECT_LT(top, 2.0f);
        EXPECT_LT(spin, 10.0f);
        EXPECT_NEAR(car.pos.y, row.ends_at, 0.05f);
    }
}

TEST(StepCar, RolledCarLiesOnItsBody) {
    // Upside down and on its side, let go just above flat ground: no wheel carries it, its
    // body never sinks into the ground nor gains speed, and it comes to rest.
    const DriveWorld world = arena();
    struct Row {
        std::string name;
        Quat rot;
        float drop;   // the centre of mass's height above the ground when let go
        float speed;  // m/s along +z
    };
    const float pi = 3.14159265f;
    const float roof = 2.0f * kHalfExtents.y - kCentreOfMass.y + 0.01f;
    const std::vector<Row> rows = {
        {"on its roof", glm::angleAxis(pi, Vec3{0, 0, 1}), roof, 0.0f},
        {"on its side", glm::angleAxis(pi / 2.0f, Vec3{0, 0, 1}), kHalfExtents.x + 0.01f, 0.0f},
        {"on its roof, sliding", glm::angleAxis(pi, Vec3{0, 0, 1}), roof, 8.0f},
        {"on its roof, dropped from 1 m", glm::angleAxis(pi, Vec3{0, 0, 1}), roof + 1.0f, 0.0f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CarState car = car_at({0.0f, 0.05f, 0.0f});
        car.rot = row.rot;
        car.pos = {0.0f, row.drop, 0.0f};
        const float start_speed = std::max(row.speed, std::sqrt(2.0f * 9.81f * (row.drop - roof)));
        car.vel = {0.0f, 0.0f, row.speed};
        DriveInput in;
        in.throttle = 1.0f;  // spinning wheels in the air move nothing
        float fastest = 0.0f;
        for (int i = 0; i < 240 * 6; ++i) {
            step_car(car, in, world, kDt);
            for (const Wheel& w : car.wheels) ASSERT_FALSE(w.on_ground) << "step " << i;
            ASSERT_LT(deepest_body_corner(car, world), 0.02f) << "step " << i;
            fastest = std::max(fastest, glm::length(car.vel));
        }
        EXPECT_LT(fastest, start_speed + 0.5f);
        EXPECT_LT(glm::length(car.vel), 0.05f);
        EXPECT_LT(glm::length(car.ang_vel), 0.05f);
        EXPECT_LT(glm::dot(glm::mat3_cast(car.rot) * Vec3{0, 1, 0}, Vec3{0, 1, 0}), kSuspensionTilt);
    }
}

// The drives in four blocks of their own, so that the sharded runs spread them: each block
// takes the seeds where the one before it left them, every drive draws the same 84 numbers.
constexpr int kDriveBlocks = 4;
using SeededRandomDrives = ::testing::TestWithParam<int>;

TEST_P(SeededRandomDrives, StayFiniteAndBelow100MetresPerSecond) {
    // Walls round the arena facing in, a few walls and trunks inside, two ramps that end in a
    // drop, and a slab whose edge stands 0.45 m over the ground.
    const DriveWorld world = arena(
        {wall_item(-95, -95, 95, -95), wall_item(95, -95, 95, 95), wall_item(95, 95, -95, 95),
         wall_item(-95, 95, -95, -95), wall_item(-40, 20, 0, 60), wall_item(30, -60, 30, -20),
         slab(-10, -40, 0, -10, 0.0f, 2.5f), slab(40, 20, 50, 40, 0.0f, 1.5f), slab(-70, -70, -30, -50, 0.45f, 0.45f)},
        {{10, 10, 0.4f}, {12, 14, 0.3f}, {-20, -5, 0.5f}, {60, -30, 0.35f}, {-60, 60, 0.3f}});
    ASSERT_EQ(world.walls.size(), 12u);
#if defined(__SANITIZE_ADDRESS__)
    const int drives = 100;  // the sanitizer's build is many times slower; the same seeds
#else
    const int drives = 1000;
#endif
    constexpr int kSteps = 240 * 10, kStepsPerChoice = 120;
    constexpr int kDrawsPerDrive = 4 + kSteps / kStepsPerChoice * 4;
    std::uint32_t seed = 62;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<float>(seed >> 8) / 16777216.0f;
    };
    const int first = drives * GetParam() / kDriveBlocks, end = drives * (GetParam() + 1) / kDriveBlocks;
    for (int k = 0; k < first * kDrawsPerDrive; ++k) (void)next();
    float fastest = 0.0f;
    for (int drive = first; drive < end; ++drive) {
        const std::uint32_t seed_at_start = seed;
        CarState car = car_at({-80.0f + 160.0f * next(), 0.05f, -80.0f + 160.0f * next()},
                              {next() - 0.5f, 0.0f, next() - 0.5f});
        DriveInput in;
        for (int i = 0; i < kSteps; ++i) {
            if (i % kStepsPerChoice == 0) {
                in.throttle = next() < 0.7f ? 1.0f : 0.0f;
                in.brake = next() < 0.2f ? 1.0f : 0.0f;
                in.steer = 2.0f * next() - 1.0f;
                in.handbrake = next() < 0.1f;
            }
            step_car(car, in, world, kDt);
            const float speed = glm::length(car.vel);
            fastest = std::max(fastest, speed);
            ASSERT_TRUE(car_state_finite(car)) << "drive " << drive << " step " << i;
            ASSERT_LT(speed, 100.0f) << "drive " << drive << " step " << i;
            ASSERT_GT(car.pos.y, -0.5f) << "drive " << drive << " step " << i << ": sank";
            ASSERT_LT(car.pos.y, 10.0f) << "drive " << drive << " step " << i << ": thrown";
        }
        // The skip of a later block counts on it.
        std::uint32_t counted = seed_at_start;
        for (int k = 0; k < kDrawsPerDrive; ++k) counted = counted * 1664525u + 1013904223u;
        ASSERT_EQ(seed, counted) << "drive " << drive << " drew another number of numbers";
    }
    EXPECT_GT(fastest, 20.0f) << "the drives went somewhere";
}

INSTANTIATE_TEST_SUITE_P(StepCar, SeededRandomDrives, ::testing::Range(0, kDriveBlocks));

// ---- Walls and trunks ----

// A car whose one hull point is its centre of mass, at rest high above the ground (no
// suspension forces), so that a test sees the collision alone.
CarState point_car(Vec3 pos, Vec3 vel) {
    CarState car = new_car_state(kWheels, 0.33f, kHalfExtents);
    car.hull_points = {Vec3{0.0f}};
    car.pos = pos;
    car.vel = vel;
    return car;
}

DriveWorld wall_world(bool trunk = false) {
    DriveWorldParts parts = flat_world_parts();
    parts.track.push_back(SceneMesh{wall_quad(-10, 0, 10, 0), MaterialRef{}, "barrier", "WALL"});  // faces -z
    if (trunk) parts.trunks = {{0.0f, -0.1f, 0.3f}};
    return assemble_drive_world(std::move(parts));
}

TEST(CollideHullWithWalls, PointCases) {
    const DriveWorld world = wall_world();
    struct Row {
        std::string name;
        Vec3 from, to, vel;
        bool pushed;
        float vel_z_after;  // when pushed
    };
    const std::vector<Row> rows = {
        {"straight in: v_n to -0.25 v_n", {0, 0.5f, -0.1f}, {0, 0.5f, 0.05f}, {0, 0, 4}, true, -1.0f},
        {"already 2 mm behind", {0, 0.5f, 0.002f}, {0, 0.5f, 0.05f}, {0, 0, 4}, false, 0},
        {"above the top", {0, 1.1f, -0.1f}, {0, 1.1f, 0.05f}, {0, 0, 4}, false, 0},
        {"0.31 m below the bottom", {0, -0.29f, -0.1f}, {0, -0.29f, 0.05f}, {0, 0, 4}, false, 0},
        {"0.29 m below the bottom", {0, -0.27f, -0.1f}, {0, -0.27f, 0.05f}, {0, 0, 4}, true, -1.0f},
        {"past the wall's end", {11, 0.5f, -0.1f}, {11, 0.5f, 0.05f}, {0, 0, 4}, false, 0},
        {"moving away: pushed, no impulse", {0, 0.5f, -0.1f}, {0, 0.5f, 0.05f}, {0, 0, -1}, true, -1.0f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CarState car = point_car(row.to, row.vel);
        car.prev_hull_world = {row.from};
        collide_hull_with_walls(car, world);
        if (!row.pushed) {
            EXPECT_EQ(car.pos, row.to);
            EXPECT_EQ(car.vel, row.vel);
            continue;
        }
        // Walls: bottom 0.02, top 1.02 after the track lift; pushed to 2 mm in front.
        EXPECT_NEAR(car.pos.z, -0.002f, 1e-5f);
        EXPECT_NEAR(car.vel.z, row.vel_z_after, 1e-4f);
        EXPECT_NEAR(car.vel.x, 0.0f, 1e-6f);
    }

    // The first step after a reset tests nothing.
    CarState fresh = point_car({0, 0.5f, 0.05f}, {0, 0, 4});
    collide_hull_with_walls(fresh, world);
    EXPECT_EQ(fresh.pos.z, 0.05f);
}

TEST(CollideHullWithWalls, TrunksAndTheDeeperPush) {
    // A trunk of radius 0.3 at (0, -0.1) just in front of the wall: a point ending at z 0.05
    // is 0.05 m behind the wall and 0.15 m inside the trunk, so the trunk's push wins.
    const DriveWorld world = wall_world(true);
    CarState car = point_car({0, 0.5f, 0.05f}, {0, 0, 4});
    car.prev_hull_world = {Vec3{0, 0.5f, -0.5f}};
    collide_hull_with_walls(car, world);
    EXPECT_NEAR(car.pos.z, 0.05f + 0.15f + 0.002f, 1e-5f);

    // A point landing on a trunk centre leaves the way it came (a - C).
    DriveWorldParts parts = flat_world_parts();
    parts.trunks = {{20.0f, 20.0f, 0.3f}};
    const DriveWorld trees = assemble_drive_world(std::move(parts));
    CarState centre = point_car({20, 0.5f, 20}, {4, 0, 0});
    centre.prev_hull_world = {Vec3{19.5f, 0.5f, 20}};
    collide_hull_with_walls(centre, trees);
    EXPECT_LT(centre.pos.x, 20.0f);
    EXPECT_NEAR(centre.pos.z, 20.0f, 1e-6f);
    EXPECT_LT(centre.vel.x, 0.0f);
}

TEST(StepCar, HeadOnIntoAWallNeverPasses) {
    DriveWorldParts parts = flat_world_parts();
    parts.track.push_back(SceneMesh{wall_quad(-10, 20, 10, 20), MaterialRef{}, "barrier", "WALL"});  // faces -z
    const DriveWorld world = assemble_drive_world(std::move(parts));
    ASSERT_LT(world.walls[0].nz, 0.0f);
    CarState car = car_at({0.0f, 0.05f, 10.0f});
    run(car, DriveInput{}, world, 120);
    car.vel = Vec3{0, 0, 10};
    for (Wheel& w : car.wheels) w.spin_rate = 10.0f / w.radius;
    for (int i = 0; i < 240; ++i) {
        step_car(car, DriveInput{}, world, kDt);
        for (const Vec3& p : car.prev_hull_world) ASSERT_LT(p.z, 20.0f) << "step " << i;
    }
}

TEST(CollideHullWithWalls, TwoSidedWallNeverPullsAPointThrough) {
    // One quad with both windings across z = 0: each side stops what comes from it, and a
    // point resting just in front of one side is never taken by the other as coming from its
    // side (it was, and the car went through in small surges).
    DriveWorldParts parts = flat_world_parts();
    MeshData quad = wall_quad(-10, 0, 10, 0);
    quad.indices.insert(quad.indices.end(), {0, 2, 1, 0, 3, 2});
    parts.track.push_back(SceneMesh{std::move(quad), MaterialRef{}, "barrier", "WALL"});
    const DriveWorld world = assemble_drive_world(std::move(parts));
    struct Row {
        std::string name;
        float from_z, to_z, vel_z;
        float pos_z_after;
    };
    const std::vector<Row> rows = {
        {"resting 0.5 mm in front, moving off", -0.0005f, -0.05f, -4.0f, -0.05f},
        {"resting 0.5 mm behind, moving off", 0.0005f, 0.05f, 4.0f, 0.05f},
        {"straight in from the front", -0.1f, 0.05f, 4.0f, -0.002f},
        {"straight in from the back", 0.1f, -0.05f, -4.0f, 0.002f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CarState car = point_car({0, 0.5f, row.to_z}, {0, 0, row.vel_z});
        car.prev_hull_world = {Vec3{0, 0.5f, row.from_z}};
        collide_hull_with_walls(car, world);
        EXPECT_NEAR(car.pos.z, row.pos_z_after, 1e-5f);
    }
}

// ---- Two-sided walls, rings of them, steep ground ----

// The horizontal direction `degrees` from +z toward +x.
Vec3 heading_at(float degrees) {
    const float a = glm::radians(degrees);
    return {std::sin(a), 0.0f, std::cos(a)};
}

// Level ROAD terrain everywhere and no track items: worlds that cost nothing to build.
DriveWorldParts open_ground() {
    DriveWorldParts parts;
    parts.terrain.origin = {-5000.0f, -5000.0f};
    parts.terrain.spacing = 10000.0f;
    parts.terrain.nx = parts.terrain.nz = 2;
    parts.terrain.data.assign(4, 0.0f);
    parts.paint = {parts.terrain.origin, 10000.0f, 2, 2, std::vector<std::array<std::uint8_t, 4>>(4, {255, 0, 0, 0})};
    parts.layer_surface[0] = SurfaceClass::ROAD;
    return parts;
}

enum class Faces { OneSided, TwoSided, TwoSidedBackFirst, Thick };

// A WALL 3 m high from p0 to p1 facing (p1 - p0) turned a quarter clockwise seen from
// above: one quad, the same quad with both windings (the facing one first, or the other),
// or a box 0.3 m thick about the line.
MeshData fence(Vec2 p0, Vec2 p1, Faces faces) {
    MeshData m;
    auto quad = [&](Vec2 a, Vec2 b) {
        const auto base = static_cast<std::uint32_t>(m.vertices.size());
        for (const Vec3 p : {Vec3{a.x, 0.0f, a.y}, Vec3{a.x, 3.0f, a.y}, Vec3{b.x, 3.0f, b.y}, Vec3{b.x, 0.0f, b.y}}) {
            m.vertices.push_back(Vertex{p, Vec3{0}, Vec2{0}, Vec3{1, 0, 0}});
        }
        const std::initializer_list<std::uint32_t> front{base, base + 1, base + 2, base, base + 2, base + 3};
        const std::initializer_list<std::uint32_t> back{base, base + 2, base + 1, base, base + 3, base + 2};
        if (faces == Faces::TwoSidedBackFirst) m.indices.insert(m.indices.end(), back);
        m.indices.insert(m.indices.end(), front);
        if (faces == Faces::TwoSided) m.indices.insert(m.indices.end(), back);
    };
    if (faces != Faces::Thick) {
        quad(p0, p1);
        return m;
    }
    const Vec2 d = glm::normalize(p1 - p0);
    const Vec2 h = Vec2{d.y, -d.x} * 0.15f;
    quad(p0 + h, p1 + h);
    quad(p1 - h, p0 - h);
    quad(p0 - h, p0 + h);
    quad(p1 + h, p1 - h);
    return m;
}

SceneMesh wall_item(MeshData m) { return SceneMesh{std::move(m), MaterialRef{}, "barrier", "WALL"}; }

// Whether the path from `from` to `to` on the plan crosses the segment through `at` along
// `along` (unit) reaching `half` to either side, from the side `n` faces.
bool crosses(Vec2 from, Vec2 to, Vec2 at, Vec2 n, Vec2 along, float half) {
    const float s0 = glm::dot(from - at, n), s1 = glm::dot(to - at, n);
    if (!(s0 > 0.0f && s1 <= 0.0f)) return false;
    const Vec2 q = from + (to - from) * (s0 / (s0 - s1));
    return std::fabs(glm::dot(q - at, along)) <= half;
}

class NoWallLetsTheCarThrough : public ::testing::TestWithParam<Faces> {};

TEST_P(NoWallLetsTheCarThrough, FullThrottleFromAnyAngle) {
    // The car at rest, its front 8 m before a 40 m wall that it meets at `angle` from the
    // wall's normal, heading `heading`; full throttle for 30 s. It may slide along and off
    // the end, never through.
    for (const float angle : {-45.0f, -20.0f, 0.0f, 10.0f, 35.0f, 60.0f}) {
        for (const float heading : {7.0f, 97.0f, 187.0f, 277.0f}) {
            SCOPED_TRACE(testing::Message() << "angle " << angle << ", heading " << heading);
            const Vec3 n3 = -heading_at(heading + angle);
            const Vec2 n{n3.x, n3.z}, along{-n3.z, n3.x};
            const Vec2 at = -(8.0f + kHalfExtents.z) * n;
            DriveWorldParts parts = open_ground();
            parts.track.push_back(wall_item(fence(at - 20.0f * along, at + 20.0f * along, GetParam())));
            const DriveWorld world = assemble_drive_world(std::move(parts));
            CarState car = car_at({0.0f, 0.05f, 0.0f}, heading_at(heading));
            DriveInput in;
            in.throttle = 1.0f;
            Vec2 prev{car.pos.x, car.pos.z};
            float nearest = 1e9f;
            for (int i = 0; i < 240 * 30; ++i) {
                step_car(car, in, world, kDt);
                const Vec2 now{car.pos.x, car.pos.z};
                ASSERT_FALSE(crosses(prev, now, at, n, along, 20.0f)) << "step " << i;
                nearest = std::min(nearest, std::fabs(glm::dot(now - at, n)));
                prev = now;
            }
            EXPECT_LT(nearest, 3.0f) << "met the wall";
        }
    }
}

std::string faces_name(const ::testing::TestParamInfo<Faces>& faces) {
    static const char* const names[] = {"OneSided", "TwoSided", "TwoSidedBackFirst", "Thick"};
    return names[static_cast<int>(faces.param)];
}

INSTANTIATE_TEST_SUITE_P(StepCar, NoWallLetsTheCarThrough,
                         ::testing::Values(Faces::OneSided, Faces::TwoSided, Faces::TwoSidedBackFirst, Faces::Thick),
                         faces_name);

TEST(StepCar, RingOfTwoSidedWallsKeepsTheCarOnItsSide) {
    // A ring of `segments` two-sided quads of radius 15 m. Inside, full throttle for 30 s with
    // the steering held: the car stays in. Outside, driven at it from 25 m: it stays out.
    constexpr float kRadius = 15.0f;
    struct Row {
        int segments;
        bool inside;
        float heading, steer;
    };
    std::vector<Row> rows;
    for (const int segments : {16, 64, 256}) {
        for (int k = 0; k < 8; ++k) rows.push_back({segments, true, 3.0f + 45.0f * k, k % 3 == 0 ? 0.0f : k % 3 == 1 ? 0.3f : -0.7f});
    }
    for (const int segments : {16, 256}) {
        for (int k = 0; k < 4; ++k) rows.push_back({segments, false, 5.0f * k, k % 2 == 0 ? 0.0f : 0.2f});
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.segments << " segments, " << (row.inside ? "inside" : "outside")
                                        << ", heading " << row.heading << ", steer " << row.steer);
        MeshData ring;
        for (int k = 0; k < row.segments; ++k) {
            const float a0 = kTwoPi * float(k) / float(row.segments), a1 = kTwoPi * float(k + 1) / float(row.segments);
            const MeshData quad = fence(kRadius * Vec2{std::cos(a0), std::sin(a0)}, kRadius * Vec2{std::cos(a1), std::sin(a1)},
                                        Faces::TwoSided);
            const auto base = static_cast<std::uint32_t>(ring.vertices.size());
            ring.vertices.insert(ring.vertices.end(), quad.vertices.begin(), quad.vertices.end());
            for (const std::uint32_t i : quad.indices) ring.indices.push_back(base + i);
        }
        DriveWorldParts parts = open_ground();
        parts.track.push_back(wall_item(std::move(ring)));
        const DriveWorld world = assemble_drive_world(std::move(parts));
        // From outside: from 25 m south, aimed a little past the ring's middle.
        CarState car = row.inside ? car_at({0.0f, 0.05f, 0.0f}, heading_at(row.heading))
                                  : car_at({0.0f, 0.05f, -25.0f}, heading_at(row.heading));
        DriveInput in;
        in.throttle = 1.0f;
        in.steer = row.steer;
        // The polygon's inner radius, less nothing: the car's middle never reaches a segment.
        const float inner = kRadius * std::cos(kPi / float(row.segments));
        for (int i = 0; i < 240 * 30; ++i) {
            step_car(car, in, world, kDt);
            const float r = std::hypot(car.pos.x, car.pos.z);
            if (row.inside) {
                ASSERT_LT(r, kRadius) << "step " << i;
            } else {
                ASSERT_GT(r, inner) << "step " << i;
            }
        }
    }
}

// Terrain of 101 x 101 nodes 2 m apart from (-100, -100): the heights of `height(col, row)`.
template <class Height>
DriveWorld steep_world(Height height) {
    DriveWorldParts parts;
    parts.terrain.origin = {-100.0f, -100.0f};
    parts.terrain.spacing = 2.0f;
    parts.terrain.nx = parts.terrain.nz = 101;
    for (int row = 0; row < 101; ++row) {
        for (int col = 0; col < 101; ++col) parts.terrain.data.push_back(height(col, row));
    }
    parts.paint = {parts.terrain.origin, 2.0f, 101, 101, std::vector<std::array<std::uint8_t, 4>>(101 * 101, {0, 255, 0, 0})};
    return assemble_drive_world(std::move(parts));
}

float random_unit(std::uint32_t n) {
    n = n * 1664525u + 1013904223u;
    n ^= n >> 15;
    n *= 2246822519u;
    n ^= n >> 13;
    return static_cast<float>(n >> 8) / 16777216.0f;
}

// The car's points the terrain must not keep: the body box's corners, the hull points and
// the centre of mass, in the world.
std::vector<Vec3> car_points(const CarState& car) {
    std::vector<Vec3> out = car_points_to_world(car.body_corners, car);
    for (const Vec3& p : car_points_to_world(car.hull_points, car)) out.push_back(p);
    out.push_back(car.pos);
    return out;
}

TEST(StepCar, SteepGroundNeverSwallowsTheCar) {
    // Terraces 16 m square whose heights differ by up to 20 m or 80 m, each step one 2 m
    // cell wide (cliffs of 10:1 and 40:1), and noise of 5 m and of 80 m on every node. Full
    // throttle for 30 s from (7, 7), the steering swung every second: the car sank tens of
    // metres into the cliffs and left them at over 100 m/s. Among the 80 m needles no place
    // holds the car without some needle through it; there only its middle is held to the
    // surface.
    struct Row {
        std::string name;
        DriveWorld world;
        bool every_point;  // no point deeper in than it moved in the step
    };
    const auto terraces = [](float height) {
        return steep_world([height](int col, int row) { return height * random_unit(std::uint32_t(row / 8 * 101 + col / 8)); });
    };
    const auto noise = [](float height) {
        return steep_world([height](int col, int row) { return height * random_unit(std::uint32_t(row * 101 + col)); });
    };
    std::vector<Row> rows;
    rows.push_back({"10:1 cliffs", terraces(20.0f), true});
    rows.push_back({"40:1 cliffs", terraces(80.0f), true});
    rows.push_back({"5 m of noise", noise(5.0f), true});
    rows.push_back({"80 m of noise", noise(80.0f), false});
    for (const Row& row : rows) {
        for (int k = 0; k < 8; ++k) {
            SCOPED_TRACE(testing::Message() << row.name << ", heading " << 10.0f + 45.0f * float(k));
            const Vec3 start{7.0f, 0.0f, 7.0f};
            CarState car = car_at(start + Vec3{0.0f, query_ground(row.world, start).height + 0.05f, 0.0f},
                                  heading_at(10.0f + 45.0f * float(k)));
            DriveInput in;
            in.throttle = 1.0f;
            in.steer = k % 2 == 0 ? 0.0f : 0.6f;
            std::vector<Vec3> before = car_points(car);
            for (int i = 0; i < 240 * 30; ++i) {
                if (i % 240 == 0) in.steer = -in.steer;
                step_car(car, in, row.world, kDt);
                ASSERT_TRUE(car_state_finite(car)) << "step " << i;
                ASSERT_LT(glm::length(car.vel), 100.0f) << "step " << i;
                ASSERT_LT(query_terrain(row.world, car.pos).height - car.pos.y, 1.0f) << "step " << i << ": under";
                if (!row.every_point) continue;
                // No point of the car is left deeper in than it moved in this step.
                const std::vector<Vec3> now = car_points(car);
                for (std::size_t j = 0; j < now.size(); ++j) {
                    const GroundHit ground = query_terrain(row.world, now[j]);
                    const float depth = (ground.height - now[j].y) * ground.normal.y;
                    ASSERT_LE(depth, glm::length(now[j] - before[j]) + 0.01f) << "step " << i << ", point " << j;
                }
                before = now;
            }
        }
    }
}

// ---- Golden run ----

std::string hex_state(const CarState& car) {
    std::string out;
    auto put = [&](float f) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%a ", static_cast<double>(f));
        out += buf;
    };
    for (int i = 0; i < 4; ++i) put(car.rot[i]);
    for (const Vec3& v : {car.pos, car.vel, car.ang_vel}) put(v.x), put(v.y), put(v.z);
    put(car.steer), put(car.rpm), put(car.throttle), put(car.tc_factor), put(car.shift_timer), put(car.reverse_timer);
    out += std::to_string(car.gear) + " ";
    for (const Wheel& w : car.wheels) {
        put(w.len), put(w.spin_rate), put(w.spin), put(w.slip), put(w.slip_ratio);
        out += std::to_string(static_cast<int>(w.surface)) + (w.on_ground ? "g " : "a ");
    }
    return out;
}

// 20 s on a fixture of walls: full throttle, a left turn into a wall's reach, braking into
// reverse, a reset, then throttle with steering and the handbrake.
std::string golden_drive() {
    DriveWorldParts parts = flat_world_parts();
    parts.track.push_back(SceneMesh{wall_quad(-40, 120, 40, 120), MaterialRef{}, "barrier", "WALL"});
    parts.track.push_back(SceneMesh{wall_quad(-30, 0, -30, 150), MaterialRef{}, "barrier", "WALL"});
    parts.trunks = {{-10.0f, 60.0f, 0.3f}, {5.0f, 90.0f, 0.36f}};
    const DriveWorld world = assemble_drive_world(std::move(parts));
    CarState car = car_at({0.0f, 0.05f, 0.0f});
    for (int i = 0; i < 240 * 20; ++i) {
        const float t = float(i) / 240.0f;
        DriveInput in;
        if (t < 6.0f) {
            in.throttle = 1.0f;
            in.steer = t > 3.0f ? 0.4f : 0.0f;
        } else if (t < 11.0f) {
            in.brake = 1.0f;
        } else {
            in.throttle = 0.8f;
            in.steer = -0.6f;
            in.handbrake = t > 16.0f && t < 16.5f;
        }
        if (i == 240 * 11) reset_car(car, {0.0f, 0.05f, 30.0f}, {1.0f, 0.0f, 1.0f});
        step_car(car, in, world, kDt);
    }
    return hex_state(car);
}

TEST(StepCar, GoldenRun) {
    const std::string a = golden_drive();
    EXPECT_EQ(a, golden_drive());
    // Regenerate only on purpose, saying why in the commit.
    const std::string golden =
        "0x1.2ae21cp-7 -0x1.93051ep-1 0x1.a75434p-8 -0x1.3bbb2ep-1 -0x1.9e99cap+2 0x1.ccdecep-2 0x1.ffefd8p+4 0x1.14f9f8p+4 0x1.b9b4d6p-9 -0x1.339b08p+2 0x1.2ef34p-5 -0x1.2727b2p-1 0x1.64bec4p-6 -0x1.ad995ap-4 0x1.41d8e8p+12 0x1.64b176p-1 0x1.bdddd4p-1 -0x1.7ae15ap-4 0x0p+0 2 0x1.5708ap-4 0x1.bc8804p+5 0x1.d3ce4ap+0 0x1.303eecp-1 -0x1.48b172p-11 0g 0x1.ea3968p-4 0x1.a544e8p+5 0x1.8ecf5ep+2 0x1.2c8c68p-1 -0x1.a580f4p-9 0g 0x1.4cdc08p-4 0x1.c9c14cp+5 0x1.247698p+2 0x1.05fd66p-1 0x1.a6c1dep-6 0g 0x1.e00cc8p-4 0x1.cb5afep+5 0x1.f85e1ap+0 0x1.07ab18p+0 0x1.5636c4p-4 0g ";
    EXPECT_EQ(a, golden);
}

}  // namespace
}  // namespace korvath
