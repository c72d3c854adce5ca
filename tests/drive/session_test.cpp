#include "drive/session.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "road.hpp"

namespace korvath {
namespace {

Road road_through(std::vector<Vec3> points) {
    Road r;
    r.profile = default_profile();
    for (const Vec3& p : points) r.points.push_back(CtrlPt{p, 10.0f, 0.0f, std::nullopt});
    return r;
}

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

}  // namespace
}  // namespace korvath
