#include "drive/session.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "drive/drive_fixtures.hpp"
#include "resolve.hpp"
#include "road.hpp"
#include "terrain.hpp"
#include "vec_near.hpp"

namespace korvath {
namespace {

using test::road_through;

TEST(RoadSamplePoses, OnlyRoadsOfTwoOrMorePointsOneMetreApart) {
    const Road five = road_through({{0, 0, 0}, {40, 0, 0}, {80, 0, 30}, {120, 2, 30}, {150, 0, -10}});
    const std::vector<Road> roads = {road_through({}), road_through({{5, 0, 5}}), five};
    const std::vector<DrivePose> poses = road_sample_poses(roads);
    const std::vector<RoadSample> samples = sample_road_by_arc_length(five, 1.0f);
    ASSERT_EQ(poses.size(), samples.size());
    ASSERT_GT(poses.size(), 150u);
    EXPECT_EQ(poses.front().position, (Vec3{0, 0, 0})) << "the first metre of the five-point road";
    for (std::size_t i = 0; i < poses.size(); ++i) {
        EXPECT_EQ(poses[i].position, samples[i].pos);
        EXPECT_NEAR(glm::length(poses[i].direction), 1.0f, 1e-5f);
        if (i > 0) {
            EXPECT_LE(glm::distance(poses[i - 1].position, poses[i].position), 1.0f + 1e-4f);
        }
    }
    EXPECT_TRUE(road_sample_poses(std::span(roads).first(2)).empty());
}

// A car of 2.6 m wheelbase and 1.6 m track, wheels of 0.33 m.
std::shared_ptr<const CarModel> small_car() {
    auto car = std::make_shared<CarModel>();
    car->wheel_positions = {Vec3{0.8f, 0.33f, 1.3f}, Vec3{-0.8f, 0.33f, 1.3f}, Vec3{0.8f, 0.33f, -1.3f},
                            Vec3{-0.8f, 0.33f, -1.3f}};
    car->wheel_radius = 0.33f;
    car->half_extents = {0.95f, 0.7f, 2.3f};
    return car;
}

AcDummy dummy(std::string name, Vec3 pos, Vec3 forward) {
    AcDummy d;
    d.name = std::move(name);
    const Vec3 up{0, 1, 0}, side = glm::cross(up, forward);
    for (int k = 0; k < 3; ++k) {
        d.matrix[k] = side[k];
        d.matrix[4 + k] = up[k];
        d.matrix[8 + k] = forward[k];
        d.matrix[12 + k] = pos[k];
    }
    d.matrix[15] = 1.0f;
    return d;
}

Vec3 model_origin(const CarState& car) { return Vec3(body_world_matrix(car)[3]); }
Vec3 heading(const CarState& car) { return car.rot * Vec3{0, 0, 1}; }

using test::expect_near;

// The car on its start pose, 0.05 m over the ground found 2 m above it, with the chase
// camera 5.8 m behind and 1.9 m above its model origin, looking at it.
void expect_put_down(const DriveSession& s, Vec3 at, Vec3 dir) {
    const float ground = query_ground(s.world, at + Vec3{0, 2, 0}).height;
    const Vec3 o = model_origin(s.car);
    expect_near(o, Vec3{at.x, ground + 0.05f, at.z}, 1e-4f);
    expect_near(heading(s.car), dir, 1e-5f);
    expect_near(s.chase_eye, o - 5.8f * dir + Vec3{0, 1.9f, 0}, 1e-4f);
    expect_near(s.chase_target, o, 1e-6f);
}

TEST(NewDriveSession, StartsOnTheStartDummy) {
    Doc doc = default_doc();
    doc.roads.push_back(road_through({{-80, 3, -60}, {80, 3, -60}}));
    const auto terrain = test::level_ground(3.0f);
    const std::vector<float> before = terrain->data;
    const std::vector<AcDummy> dummies = {dummy("AC_PIT_0", {0, 3, 0}, {0, 0, 1}),
                                          dummy("AC_START_0", {10, 5, 20}, {1, 0, 0})};
    const DriveSession s = new_drive_session(doc, 0, terrain, dummies, small_car());
    EXPECT_EQ(s.start.position, (Vec3{10, 5, 20}));
    EXPECT_EQ(s.start.direction, (Vec3{1, 0, 0}));
    expect_put_down(s, {10, 5, 20}, {1, 0, 0});
    EXPECT_NEAR(model_origin(s.car).y, 3.05f, 1e-4f);
    EXPECT_EQ(terrain->data, before) << "the editor's terrain is not touched";

    // The reset targets are the roads' 1 m samples, the marks empty with their full room.
    EXPECT_EQ(s.road_points, road_sample_poses(resolve_doc(doc).roads));
    EXPECT_EQ(s.road_points.size(), 161u);
    ASSERT_TRUE(s.tyre_marks.store);
    EXPECT_EQ(s.tyre_marks.store->capacity, kTyreMarkCapacity);
    EXPECT_EQ(s.tyre_marks.store->written, 0u);
    EXPECT_EQ(s.camera, DriveCamera::Chase);
    EXPECT_EQ(s.accumulator, 0.0f);
    EXPECT_EQ(s.orbit_yaw, 0.0f);
    EXPECT_EQ(s.orbit_pitch, 0.35f);
    EXPECT_EQ(s.orbit_distance, 8.0f);
    EXPECT_EQ(s.input.throttle, 0.0f);
    EXPECT_FALSE(s.input.handbrake);
    EXPECT_TRUE(s.car.tc_on);
}

TEST(NewDriveSession, FallbacksWithoutAStartDummy) {
    // Names that differ from "AC_START_0" only in case or length are no start.
    const std::vector<AcDummy> near_misses = {dummy("ac_start_0", {10, 5, 20}, {1, 0, 0}),
                                              dummy("AC_START_00", {10, 5, 20}, {1, 0, 0})};
    Doc doc = default_doc();
    Road closed_two = road_through({{0, 3, 50}, {30, 3, 50}});
    closed_two.closed = true;  // a closed road of two points has no samples
    doc.roads = {road_through({{5, 3, 5}}), closed_two, road_through({{-40, 3, 30}, {40, 3, 30}})};
    const DriveSession s = new_drive_session(doc, 0, test::level_ground(3.0f), near_misses, small_car());
    ASSERT_FALSE(s.road_points.empty());
    EXPECT_EQ(s.start, s.road_points.front()) << "the first metre of the first road with samples";
    EXPECT_EQ(s.start.position, (Vec3{-40, 3, 30}));
    expect_put_down(s, s.start.position, {1, 0, 0});

    // No road and no dummy: the origin facing +z, 0.05 m above the terrain, no targets; and
    // without a terrain the ground is flat at 0.
    const DriveSession bare = new_drive_session(default_doc(), 5, test::level_ground(3.0f), {}, small_car());
    EXPECT_TRUE(bare.road_points.empty());
    EXPECT_EQ(bare.start, DrivePose{});
    expect_put_down(bare, {0, 0, 0}, {0, 0, 1});
    EXPECT_NEAR(model_origin(bare.car).y, 3.05f, 1e-4f);
    const DriveSession flat = new_drive_session(default_doc(), 0, nullptr, {}, small_car());
    EXPECT_NEAR(model_origin(flat.car).y, 0.05f, 1e-4f);
}

}  // namespace
}  // namespace korvath
