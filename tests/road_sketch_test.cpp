#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "road.hpp"

namespace korvath {
namespace {

void expect_points_near(const std::vector<Vec3>& got, const std::vector<Vec3>& want, float tol) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(got[i].x, want[i].x, tol);
        EXPECT_NEAR(got[i].y, want[i].y, tol);
        EXPECT_NEAR(got[i].z, want[i].z, tol);
    }
}

// A stroke drawn round a circle of radius 40 m, stopping `gap_m` short of its start.
std::vector<Vec3> loop_stroke(float gap_m) {
    const float radius = 40.0f;
    const float sweep = 6.2831855f - gap_m / radius;  // chord ~ arc for a small gap
    std::vector<Vec3> pts;
    for (int i = 0; i <= 300; ++i) {
        const float a = sweep * static_cast<float>(i) / 300.0f;
        pts.push_back({radius * std::sin(a), 0.0f, radius - radius * std::cos(a)});
    }
    return pts;
}

TEST(SketchedRoad, TooShortOrBrokenStrokesGiveNothing) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Row {
        std::string name;
        std::vector<Vec3> stroke;
    };
    const std::vector<Row> rows = {
        {"no points", {}},
        {"one point", {{1, 0, 1}}},
        {"19.9 m", {{0, 0, 0}, {19.9f, 0, 0}}},
        {"NaN point", {{0, 0, 0}, {nan, 0, 0}, {50, 0, 0}}},
        {"infinite point", {{0, 0, 0}, {inf, 0, 0}}},
        {"too long to resample", {{0, 0, 0}, {1e9f, 0, 0}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(polyline_to_control_points(row.stroke).has_value());
    }
    EXPECT_TRUE(polyline_to_control_points(std::vector<Vec3>{{0, 0, 0}, {20, 0, 0}}).has_value());
}

TEST(SketchedRoad, StraightStrokesAreCutIntoEqualSpans) {
    const auto hundred = polyline_to_control_points(std::vector<Vec3>{{0, 0, 0}, {100, 0, 0}});
    ASSERT_TRUE(hundred);
    expect_points_near(hundred->points, {{0, 0, 0}, {50, 0, 0}, {100, 0, 0}}, 1e-4f);
    EXPECT_FALSE(hundred->closed);

    // 130 m with a few coincident points on the way: three spans of 43.3 m.
    const auto long_one = polyline_to_control_points(
        std::vector<Vec3>{{0, 0, 0}, {30, 0, 0}, {30, 0, 0}, {77.7f, 0, 0}, {130, 0, 0}});
    ASSERT_TRUE(long_one);
    expect_points_near(long_one->points, {{0, 0, 0}, {130.0f / 3, 0, 0}, {260.0f / 3, 0, 0}, {130, 0, 0}}, 1e-3f);
}

TEST(SketchedRoad, LShapedStrokeIsResampledSmoothedAndSimplified) {
    // An L drawn as the mouse gives it, a point every 1.5 m: 30 m along +x, then 30 m along
    // +z. With the carry the 2 m resampling lands on x = 2, 4, ..., 30 (point 15 is the
    // corner), then z = 2, 4, ..., 30 (point 30), and the end once more (point 31); without
    // the carry no 1.5 m segment would hold a point at all.
    std::vector<Vec3> stroke;
    for (int i = 0; i <= 20; ++i) stroke.push_back({1.5f * static_cast<float>(i), 0, 0});
    for (int i = 1; i <= 20; ++i) stroke.push_back({30, 0, 1.5f * static_cast<float>(i)});
    const auto road = polyline_to_control_points(stroke);
    ASSERT_TRUE(road);
    // The seven-point mean of the resampled points 12 .. 18 moves the corner to
    // ((24 + 26 + 28 + 30 + 30 + 30 + 30) / 7, (0 + 0 + 0 + 0 + 2 + 4 + 6) / 7). The
    // simplification keeps it, the farthest point from the chord between the ends
    // (|x - z| / sqrt 2 = 18.8 m). Against the chord from the start to it, smoothed point
    // 12 at (24, 0) lies 24 x (12 / 7) / |(198 / 7, 12 / 7)| = 1.45 m off, within the 1.5 m
    // tolerance, and the second leg mirrors the first, so nothing else stays. Both spans are
    // 28.3 m long: one piece each.
    expect_points_near(road->points, {{0, 0, 0}, {198.0f / 7, 0, 12.0f / 7}, {30, 0, 30}}, 1e-4f);
    EXPECT_FALSE(road->closed);
}

TEST(SketchedRoad, LoopsCloseWithinThirtyMetres) {
    const auto near = polyline_to_control_points(loop_stroke(25.0f));
    ASSERT_TRUE(near);
    EXPECT_GE(near->points.size(), 4u);
    EXPECT_TRUE(near->closed);
    EXPECT_EQ(near->points.front(), loop_stroke(25.0f).front());

    const auto far = polyline_to_control_points(loop_stroke(31.0f));
    ASSERT_TRUE(far);
    EXPECT_FALSE(far->closed);

    // Every span of the result is at most 60 m, and the shape stays within the tolerance
    // of the circle (plus what the smoothing pulls in).
    for (const auto* r : {&*near, &*far}) {
        for (std::size_t i = 1; i < r->points.size(); ++i) {
            EXPECT_LE(glm::length(r->points[i] - r->points[i - 1]), 60.0f + 1e-3f);
        }
        for (const Vec3& p : r->points) EXPECT_NEAR(glm::length(p - Vec3{0, 0, 40}), 40.0f, 2.0f);
    }
}

TEST(SketchedRoad, SubdividesToTheEnd) {
    std::vector<Vec3> out;
    subdivide_control_span({0, 0, 0}, {9, 3, -6}, 3, out);
    expect_points_near(out, {{3, 1, -2}, {6, 2, -4}, {9, 3, -6}}, 1e-6f);
    EXPECT_EQ(out.back(), (Vec3{9, 3, -6}));
}

}  // namespace
}  // namespace korvath
