#include "racing.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace korvath {
namespace {

Road road_through(std::vector<Vec3> pts, bool closed, float width) {
    Road r;
    r.closed = closed;
    for (Vec3 p : pts) r.points.push_back(CtrlPt{p, width, 0.0f, std::nullopt});
    return r;
}

// A closed lap without its closing copy, as every caller passes it.
std::vector<RoadSample> closed_lap(const Road& road) {
    std::vector<RoadSample> s = sample_road_by_arc_length(road, 1.0f);
    if (!s.empty()) s.pop_back();
    return s;
}

// A rounded rectangle: two 300 m straights joined by tight half circles of radius 30 m,
// starting 50 m before the end of the first straight (`first` rotates the point list).
Road stadium(float width, int first = 5) {
    std::vector<Vec3> pts;
    for (int i = 0; i <= 6; ++i) pts.push_back({50.0f * i, 0, 0});
    for (int i = 1; i < 6; ++i) {
        const float a = 3.1415927f * i / 6.0f;
        pts.push_back({300.0f + 30.0f * std::sin(a), 0, 30.0f - 30.0f * std::cos(a)});
    }
    for (int i = 6; i >= 0; --i) pts.push_back({50.0f * i, 0, 60});
    for (int i = 1; i < 6; ++i) {
        const float a = 3.1415927f * i / 6.0f;
        pts.push_back({-30.0f * std::sin(a), 0, 30.0f + 30.0f * std::cos(a)});
    }
    std::rotate(pts.begin(), pts.begin() + first, pts.end());
    return road_through(pts, true, width);
}

TEST(RacingLine, ShortAndEmptyLaps) {
    const std::vector<RoadSample> none;
    const RacingLine empty = optimise_racing_line(none, 0, true);
    EXPECT_TRUE(empty.points.empty() && empty.offsets.empty() && empty.radii.empty() && empty.speeds.empty());

    const auto four = sample_road_by_arc_length(road_through({{0, 0, 0}, {1.2f, 0, 0.4f}, {2.4f, 0, 0}}, false, 10.0f), 1.0f);
    ASSERT_LT(four.size(), 5u);
    const RacingLine line = optimise_racing_line(four, four.size(), false);
    ASSERT_EQ(line.points.size(), four.size());
    for (std::size_t i = 0; i < four.size(); ++i) {
        EXPECT_EQ(line.offsets[i], 0.0f);
        EXPECT_EQ(line.points[i], four[i].pos);
        EXPECT_GT(line.radii[i], 0.0f);
        EXPECT_LE(line.speeds[i], 80.0f);
    }

    const RacingLine one = optimise_racing_line(four, 1, false);
    ASSERT_EQ(one.points.size(), 1u);
    EXPECT_EQ(one.points[0], four[0].pos);
    EXPECT_EQ(one.radii[0], 10000.0f);
    EXPECT_EQ(one.speeds[0], 80.0f);
}

TEST(RacingLine, StraightRoadStaysCentredAtFullSpeed) {
    const auto s = sample_road_by_arc_length(road_through({{0, 0, 0}, {0, 0, 39}}, false, 10.0f), 1.0f);
    ASSERT_EQ(s.size(), 40u);  // the 16 m stage has only 4 coarse points and is left out
    const RacingLine line = optimise_racing_line(s, s.size(), false);
    for (std::size_t i = 0; i < s.size(); ++i) {
        EXPECT_NEAR(line.offsets[i], 0.0f, 1e-4f);
        EXPECT_EQ(line.radii[i], 10000.0f);
        EXPECT_EQ(line.speeds[i], 80.0f);
    }
    EXPECT_EQ(line.offsets.front(), 0.0f);
    EXPECT_EQ(line.offsets.back(), 0.0f);
}

TEST(RacingLine, CutsCornersWithinTheRoad) {
    Road road = stadium(12.0f);
    road.points[3].width = 2.0f;  // a narrow point mid-straight: limit 0
    const std::vector<RoadSample> lap = closed_lap(road);
    ASSERT_GT(lap.size(), 700u);
    ASSERT_NE(lap.size() % 16, 0u);  // the fill must bridge the end of the lap
    const RacingLine line = optimise_racing_line(lap, lap.size(), true);
    ASSERT_EQ(line.points.size(), lap.size());
    float inside = 0.0f, outside = 0.0f;
    for (std::size_t i = 0; i < lap.size(); ++i) {
        const float limit = std::max(lap[i].width * 0.5f - 1.0f, 0.0f);
        EXPECT_LE(std::fabs(line.offsets[i]), limit) << i;
        EXPECT_LE(line.radii[i], 10000.0f);
        EXPECT_LE(line.speeds[i], 80.0f);
        if (limit == 0.0f) {
            EXPECT_EQ(line.points[i], lap[i].pos);
        }
        inside = std::max(inside, line.offsets[i]);
        outside = std::min(outside, line.offsets[i]);
    }
    // The corners turn right (east, then south): the line uses the width, the apexes to
    // the right and the entries and exits to the left.
    EXPECT_GT(inside, 3.0f);
    EXPECT_LT(outside, -3.0f);
}

TEST(RacingLine, IsFasterThanTheCentreLine) {
    const std::vector<RoadSample> lap = closed_lap(stadium(12.0f));
    std::vector<Vec3> centre;
    for (const RoadSample& s : lap) centre.push_back(s.pos);
    const std::vector<float> limits(centre.size(), 80.0f);
    const std::vector<float> centre_speeds =
        speed_profile_from_radius(centre, turn_radii_from_points(centre, true, 4), true, limits);
    const RacingLine line = optimise_racing_line(lap, lap.size(), true);
    const auto lap_time = [](const std::vector<Vec3>& p, const std::vector<float>& v) {
        float t = 0.0f;
        for (std::size_t i = 0; i < p.size(); ++i) t += glm::length(p[(i + 1) % p.size()] - p[i]) / v[i];
        return t;
    };
    EXPECT_LT(lap_time(line.points, line.speeds), 0.95f * lap_time(centre, centre_speeds));
}

// The smoothing written out step by step as specified, each update read off the current
// points with nothing expanded in advance: the optimised sweep must land on the same line.
std::vector<float> literal_racing_offsets(const std::vector<RoadSample>& s, bool closed) {
    const std::size_t n = s.size();
    std::vector<Vec2> centre(n), side(n);
    std::vector<float> limit(n), off(n, 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
        centre[i] = {s[i].pos.x, s[i].pos.z};
        side[i] = {s[i].left.x, s[i].left.z};
        limit[i] = std::max(s[i].width * 0.5f - 1.0f, 0.0f);
    }
    if (n < 5) return off;
    const std::pair<std::size_t, int> stages[] = {{16, 400}, {8, 300}, {4, 200}, {2, 150}, {1, 120}};
    for (const auto& [u, sweeps] : stages) {
        std::vector<std::size_t> coarse;
        for (std::size_t i = 0; i < n; i += u) coarse.push_back(i);
        if (!closed && coarse.back() != n - 1) coarse.push_back(n - 1);
        if (coarse.size() < 5) continue;
        const auto count = static_cast<long>(coarse.size());
        const auto point = [&](long k) {
            k = closed ? ((k % count) + count) % count : std::clamp(k, 0L, count - 1);
            const std::size_t d = coarse[static_cast<std::size_t>(k)];
            return centre[d] + side[d] * off[d];
        };
        for (int sweep = 0; sweep < sweeps; ++sweep) {
            for (long m = 0; m < count; ++m) {
                if (!closed && (m == 0 || m == count - 1)) continue;
                const std::size_t d = coarse[static_cast<std::size_t>(m)];
                const Vec2 v = point(m - 2) - 4.0f * point(m - 1) + 6.0f * centre[d] - 4.0f * point(m + 1) + point(m + 2);
                const float o = -glm::dot(v, side[d]) / (6.0f * std::max(glm::dot(side[d], side[d]), 0.000001f));
                off[d] = std::clamp(o, -limit[d], limit[d]);
            }
        }
        for (std::size_t k = 0; k < coarse.size(); ++k) {
            const std::size_t a = coarse[k];
            if (k + 1 == coarse.size() && !closed) break;
            const std::size_t b = k + 1 < coarse.size() ? coarse[k + 1] : n;
            for (std::size_t j = 1; j < b - a; ++j) {
                const std::size_t i = (a + j) % n;
                const float f = off[a] + (off[b % n] - off[a]) * static_cast<float>(j) / static_cast<float>(b - a);
                off[i] = std::clamp(f, -limit[i], limit[i]);
            }
        }
    }
    return off;
}

TEST(RacingLine, AgreesWithTheSweepWrittenOutLiterally) {
    struct Case {
        const char* name;
        std::vector<RoadSample> lap;
        bool closed;
    };
    // The open lap: an S through two bends of different radius, whose last sample is no
    // multiple of any step (so it is appended to every coarse list).
    std::vector<RoadSample> open = sample_road_by_arc_length(
        road_through({{0, 0, 0}, {80, 0, 0}, {130, 0, 40}, {200, 0, 50}, {260, 0, 10}, {330, 0, 20}}, false, 11.0f),
        1.0f);
    const Case cases[] = {
        {"closed stadium", closed_lap(stadium(12.0f)), true},
        {"open S", open, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Coarse lists that miss the end: filled across the seam, or ending on an appended point.
        ASSERT_NE((c.closed ? c.lap.size() : c.lap.size() - 1) % 16, 0u);
        const RacingLine line = optimise_racing_line(c.lap, c.lap.size(), c.closed);
        const std::vector<float> want = literal_racing_offsets(c.lap, c.closed);
        ASSERT_EQ(line.offsets.size(), want.size());
        float widest = 0.0f;
        for (std::size_t i = 0; i < want.size(); ++i) {
            SCOPED_TRACE(i);
            ASSERT_NEAR(line.offsets[i], want[i], 0.01f);
            const Vec3 p = c.lap[i].pos + c.lap[i].left * want[i];
            ASSERT_NEAR(glm::length(line.points[i] - p), 0.0f, 0.01f);
            widest = std::max(widest, std::fabs(want[i]));
        }
        EXPECT_GT(widest, 3.0f);  // the line does leave the centre

        // The points alone, for callers that work out radii and speeds of their own: the
        // same line, to the bit.
        const RacingLine bare = racing_line_points(c.lap, c.lap.size(), c.closed);
        EXPECT_TRUE(bare.offsets == line.offsets);
        EXPECT_TRUE(bare.points == line.points);
        EXPECT_TRUE(bare.radii.empty() && bare.speeds.empty());
    }
}

TEST(RacingLine, SpeedsRiseAndFallAtTheirRates) {
    const std::vector<RoadSample> lap = closed_lap(stadium(12.0f));
    const RacingLine line = optimise_racing_line(lap, lap.size(), true);
    const std::size_t n = lap.size();
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t j = (i + 1) % n;
        const float d = glm::length(line.points[j] - line.points[i]);
        const float v2 = line.speeds[i] * line.speeds[i], w2 = line.speeds[j] * line.speeds[j];
        EXPECT_LE(w2 - v2, 12.0f * d * 1.001f + 1e-3f) << i;
        EXPECT_LE(v2 - w2, 20.0f * d * 1.001f + 1e-3f) << i;
        EXPECT_LE(line.speeds[i], std::sqrt(11.772001f * line.radii[i]) + 1e-4f);
    }
    // The lap starts 50 m before a corner: its last metres, on the straight, already brake
    // for it across the end of the lap.
    EXPECT_LT(line.speeds[n - 1], 60.0f);
    const float seam = glm::length(line.points[0] - line.points[n - 1]);
    EXPECT_LE(line.speeds[n - 1] * line.speeds[n - 1], line.speeds[0] * line.speeds[0] + 20.0f * seam + 1e-3f);
}

TEST(RacingLine, SpeedProfileDirectly) {
    const std::vector<Vec3> pts = {{0, 0, 0}, {10, 0, 0}, {20, 0, 0}, {30, 0, 0}};
    const std::vector<float> radii = {10000, 10000, 10000, 10000};
    const std::vector<float> limits = {0, 80, 80, std::nanf("")};
    const auto v = speed_profile_from_radius(pts, radii, false, limits);
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[0], 0.0f);
    EXPECT_FLOAT_EQ(v[1], std::sqrt(120.0f));
    EXPECT_FLOAT_EQ(v[2], std::sqrt(240.0f));
    EXPECT_FLOAT_EQ(v[3], std::sqrt(360.0f));  // a NaN limit is passed over
    // The shorter list decides the count; a tight radius caps the speed at sqrt(a r).
    EXPECT_EQ(speed_profile_from_radius(pts, std::vector<float>{1.0f, 1.0f}, false, limits).size(), 2u);
    EXPECT_FLOAT_EQ(speed_profile_from_radius(pts, std::vector<float>{4}, false, std::vector<float>{80})[0],
                    std::sqrt(11.772001f * 4.0f));
}

TEST(RacingLine, RadiusOfThreePoints) {
    // Points on a circle of radius 25 around the origin, 4 apart; a straight row gives 10000.
    std::vector<Vec3> circle;
    for (int i = 0; i < 40; ++i) {
        const float a = 6.2831855f * i / 40.0f;
        circle.push_back({25.0f * std::cos(a), 3.0f * i, 25.0f * std::sin(a)});
    }
    EXPECT_NEAR(racing_line_radius_at(circle, 0, true), 25.0f, 1e-3f);
    EXPECT_NEAR(turn_radius_at(circle, 10, 1, false), 25.0f, 1e-3f);
    const std::vector<Vec3> row = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}, {5, 0, 0}};
    for (float r : turn_radii_from_points(row, false, 4)) EXPECT_EQ(r, 10000.0f);
    const std::vector<Vec3> bad = {{0, 0, 0}, {std::nanf(""), 0, 1}, {2, 0, 0}};
    EXPECT_EQ(turn_radius_at(bad, 1, 1, false), 10000.0f);
}

}  // namespace
}  // namespace korvath
