// Picked real-world roads to one track road.
#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "geo/osm.hpp"

namespace korvath {
namespace {

// With 401 samples 10 m apart from -2000, the grid reaches 2000 on both axes, so the roads laid on
// it here, at most about 300 m from the origin, lie well inside.
HeightGrid level(float h) { return HeightGrid{{-2000.0f, -2000.0f}, 10.0f, 401, 401, std::vector<float>(401 * 401, h)}; }

// A circle of `n` points, radius r, its last point `gap_m` short of the first along x.
std::vector<Vec2> loop(int n, float r) {
    std::vector<Vec2> pts;
    for (int i = 0; i < n; ++i) {
        // The angle stops one step short of a full turn, so no point repeats the first. With 64
        // points and a radius of 300 m, neighbours, and so the last and first points, are about
        // 29.4 m apart.
        const float a = static_cast<float>(i) * 2.0f * std::numbers::pi_v<float> / static_cast<float>(n);
        pts.push_back({r * std::cos(a), r * std::sin(a)});
    }
    return pts;
}

TEST(RoadFromOsmPolyline, ClosedWhenTheEndsLieWithin30m) {
    struct Row {
        const char* name;
        std::vector<Vec2> points;
        bool closed;
    };
    // The limit is strict: a gap of 29 m closes the road, exactly 30 m leaves it open. Two points
    // stay open even 1 m apart, since they cannot enclose a loop.
    const std::vector<Row> rows = {
        {"ends 29 m apart", {{0, 0}, {200, 0}, {200, 200}, {29, 0}}, true},
        {"ends 30 m apart", {{0, 0}, {200, 0}, {200, 200}, {30, 0}}, false},
        {"two points", {{0, 0}, {1, 0}}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Road road = road_from_osm_polyline(row.points, level(0.0f), 9.0f);
        EXPECT_EQ(road.closed, row.closed);
        EXPECT_EQ(road.kind, RoadKind::Main);
        EXPECT_EQ(road.profile, default_profile());
        ASSERT_FALSE(road.points.empty());
        for (const CtrlPt& p : road.points) {
            EXPECT_EQ(p.width, 9.0f);
            EXPECT_EQ(p.bank_deg, 0.0f);
            EXPECT_FALSE(p.style);
        }
    }
    // Too few points for a road are not an error: no input gives no control points, and a single
    // point gives one.
    EXPECT_TRUE(road_from_osm_polyline({}, level(0.0f), 9.0f).points.empty());
    EXPECT_EQ(road_from_osm_polyline(std::vector<Vec2>{{3, 4}}, level(5.0f), 9.0f).points.size(), 1u);
}

TEST(ResampleSegmentPoints, PartsOfAtMost2m) {
    // 5 m divided by 2 m is 2.5, rounded up to 3 parts of 1.667 m, which takes 4 points.
    const std::vector<Vec2> five = resample_segment_points(std::vector<Vec2>{{0, 0}, {5, 0}});
    ASSERT_EQ(five.size(), 4u) << "3 parts";
    EXPECT_NEAR(five[1].x, 5.0f / 3.0f, 1e-6f);
    EXPECT_EQ(five[3], (Vec2{5, 0})) << "the end appended exactly";
    EXPECT_EQ(resample_segment_points(std::vector<Vec2>{{0, 0}, {0.4f, 0}}).size(), 2u);
    // At 2 m per part this segment would need 5 million parts; the result is then empty, not a
    // shortened line. The NaN end below still yields two points.
    EXPECT_TRUE(resample_segment_points(std::vector<Vec2>{{0, 0}, {1e7f, 0}}).empty()) << "past the sample bound";
    EXPECT_EQ(resample_segment_points(std::vector<Vec2>{{0, 0}, {NAN, 0}}).size(), 2u);
}

TEST(DefaultWidthForClass, WidestPickDecides) {
    EXPECT_EQ(std::max(default_width_for_class("primary"), default_width_for_class("service")), 9.0f);
    EXPECT_EQ(default_width_for_class("minor"), 6.0f);
    EXPECT_EQ(default_width_for_class("raceway"), 12.0f);
    EXPECT_EQ(default_width_for_class("track"), 4.0f);
}

TEST(JoinPickedPolylines, SharedPointsOnceGapsBridgedDirectionByNearestEnds) {
    using Line = std::vector<Vec2>;
    // The first piece drawn backwards: its start is nearer the second piece.
    const std::vector<Line> shared = {{{10, 0}, {0, 0}}, {}, {{10.5f, 0}, {20, 0}}};
    // The first piece is turned round to end at (10,0), and the empty piece is skipped. The next
    // start (10.5,0) is only 0.5 m away, so it counts as the same point and is dropped.
    EXPECT_EQ(join_picked_polylines(shared), (Line{{0, 0}, {10, 0}, {20, 0}}));
    const std::vector<Line> gap = {{{0, 0}, {10, 0}}, {{25, 0}, {15, 0}}};
    // The second piece is reversed because (15,0) is nearer to (10,0) than (25,0) is. A gap of 5 m
    // is too wide to merge, so both its ends stay and a straight stretch joins them.
    EXPECT_EQ(join_picked_polylines(gap), (Line{{0, 0}, {10, 0}, {15, 0}, {25, 0}}));
    EXPECT_TRUE(join_picked_polylines(std::vector<Line>{{}, {}}).empty());
}

TEST(RoadFromOsmPolyline, GradeIsLimitedOverACliff) {
    // Terrain 0 m west of x = 500 and 10 m east of it; a straight 1 km road across.
    HeightGrid cliff{{0.0f, -100.0f}, 1.0f, 1001, 201, std::vector<float>(1001 * 201, 0.0f)};
    // Samples are stored row by row, 1001 to a row and 1 m apart from x = 0, so a column number is
    // also its x in metres. The whole 10 m step falls between columns 500 and 501.
    for (std::uint64_t z = 0; z < 201; ++z) {
        for (std::uint64_t x = 501; x < 1001; ++x) cliff.data[z * 1001 + x] = 10.0f;
    }
    const std::vector<Vec2> line = resample_segment_points(std::vector<Vec2>{{0, 0}, {1000, 0}});
    std::vector<float> s(line.size()), h(line.size());
    for (std::size_t j = 0; j < line.size(); ++j) {
        // The line runs straight along x from 0, so x is already the distance travelled.
        s[j] = line[j].x;
        h[j] = grid_height_at(cliff, line[j].x, line[j].y);
    }
    std::vector<float> smooth = smooth_heights_local_linear(s, h, false, 0.0f, 25.0f);
    // The heights are limited in place, and the return value is the number of passes taken.
    const int passes = limit_grade(smooth, s, false, 0.0f);
    EXPECT_LT(passes, 100);
    for (std::size_t j = 0; j + 1 < smooth.size(); ++j) {
        // For samples 2 m apart the limit is a change of 0.34 m, so the 10 m climb needs at least
        // about 59 m of road. The small addition absorbs float rounding.
        EXPECT_LE(std::abs(smooth[j + 1] - smooth[j]), 0.17f * (s[j + 1] - s[j]) + 1e-4f) << j;
    }
    const Road road = road_from_osm_polyline(std::vector<Vec2>{{0, 0}, {1000, 0}}, cliff, 7.0f);
    EXPECT_GE(road.points.size(), 3u) << "the climb keeps points";
    // Both ends are about 500 m from the cliff, so smoothing and limiting must leave their heights
    // alone.
    EXPECT_NEAR(road.points.front().pos.y, 0.0f, 0.01f);
    EXPECT_NEAR(road.points.back().pos.y, 10.0f, 0.01f);
}

TEST(SmoothHeightsLocalLinear, UnderFourSamplesKeepRawHeights) {
    const std::vector<float> s = {0, 2, 4};
    const std::vector<float> h = {0, 5, 1};
    // The comparison is exact: with three samples the input comes back unchanged, even the 5 m
    // spike.
    EXPECT_EQ(smooth_heights_local_linear(s, h, false, 0.0f, 25.0f), h);
    // A straight slope is its own best line.
    const std::vector<float> s8 = {0, 2, 4, 6, 8, 10, 12, 14};
    std::vector<float> h8;
    for (float d : s8) h8.push_back(0.1f * d);
    const std::vector<float> out = smooth_heights_local_linear(s8, h8, false, 0.0f, 25.0f);
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], h8[i], 1e-5f);
}

TEST(RoadFromOsmPolyline, AClosedLoopDropsItsClosingPoint) {
    std::vector<Vec2> pts = loop(64, 300.0f);
    // This point lies 0.5 m from the first, so the road closes and the point would only double the
    // start.
    pts.push_back(pts.front() + Vec2{0.5f, 0.0f});
    const Road road = road_from_osm_polyline(pts, level(3.0f), 8.0f);
    ASSERT_TRUE(road.closed);
    ASSERT_GE(road.points.size(), 3u);
    const Vec3 a = road.points.front().pos, b = road.points.back().pos;
    // Had the closing point been kept, this distance would be 0.5 m. The horizontal plane of a
    // Vec3 is x and z; y is the height.
    EXPECT_GE(std::hypot(a.x - b.x, a.z - b.z), 1.0f);
    for (const CtrlPt& p : road.points) EXPECT_NEAR(p.pos.y, 3.0f, 1e-3f);
}

}  // namespace
}  // namespace korvath
