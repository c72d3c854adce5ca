#include "road.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sanitizers.hpp"
#include "vec_near.hpp"
#include "workers.hpp"

namespace korvath {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

Road make_road(std::vector<Vec3> positions, bool closed = false, float width = 8.0f, float bank = 0.0f) {
    Road r;
    r.closed = closed;
    for (Vec3 p : positions) r.points.push_back(CtrlPt{p, width, bank, std::nullopt});
    return r;
}

// A closed, roughly circular road of `count` control points.
Road circle_road(float radius, int count, float width = 10.0f, float bank = 0.0f) {
    std::vector<Vec3> pts;
    for (int i = 0; i < count; ++i) {
        const float a = 6.2831855f * static_cast<float>(i) / static_cast<float>(count);
        pts.push_back({radius * std::cos(a), 0.0f, radius * std::sin(a)});
    }
    return make_road(pts, true, width, bank);
}

using test::expect_near;

bool same_bytes(const std::vector<RoadSample>& a, const std::vector<RoadSample>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(RoadSample)) == 0);
}

TEST(RoadSampling, StraightTwoPointRoad) {
    const auto s = sample_road_by_arc_length(make_road({{0, 0, 0}, {0, 0, 10}}), 1.0f);
    ASSERT_EQ(s.size(), 11u);
    for (std::size_t i = 0; i < s.size(); ++i) {
        SCOPED_TRACE(i);
        const float z = static_cast<float>(i);
        EXPECT_NEAR(s[i].s, z, 1e-5f);
        expect_near(s[i].pos, {0, 0, z}, 1e-4f);
        expect_near(s[i].tangent, {0, 0, 1}, 1e-6f);
        expect_near(s[i].left, {1, 0, 0}, 1e-6f);
        expect_near(s[i].up, {0, 1, 0}, 1e-6f);
        EXPECT_EQ(s[i].width, 8.0f);
        EXPECT_EQ(s[i].point, 0u);
    }
}

TEST(RoadSampling, CulledPointsKeepTheirOriginalIndex) {
    // z = 0, 0.3 (culled: 0.3 m from 0), 0.6 (kept: 0.6 m from 0), 10.
    const auto s = sample_road_by_arc_length(make_road({{0, 0, 0}, {0, 0, 0.3f}, {0, 0, 0.6f}, {0, 0, 10}}), 1.0f);
    ASSERT_GE(s.size(), 3u);
    EXPECT_EQ(s[0].point, 0u);
    for (std::size_t i = 1; i < s.size(); ++i) EXPECT_EQ(s[i].point, 2u) << i;
}

TEST(RoadSampling, TooFewUsablePointsGiveNothing) {
    struct Row {
        std::string name;
        Road road;
    };
    const std::vector<Row> rows = {
        {"no points", make_road({})},
        {"one point", make_road({{1, 2, 3}})},
        {"two points 0.4 m apart", make_road({{0, 0, 0}, {0, 0, 0.4f}})},
        {"coincident points", make_road({{5, 0, 5}, {5, 0, 5}, {5, 0, 5}})},
        {"closed with two kept points", make_road({{0, 0, 0}, {10, 0, 0}}, true)},
        {"closed, third within 0.5 m of the first", make_road({{0, 0, 0}, {10, 0, 0}, {0.2f, 0, 0.2f}}, true)},
        {"all but one without a ground position", make_road({{0, 0, 0}, {kNaN, 0, 0}, {0, 0, kInf}})},
        {"no width to build with", make_road({{0, 0, 0}, {0, 0, 10}, {0, 0, 20}}, false, kNaN)},
        {"point at 1e9 m", make_road({{0, 0, 0}, {1e9f, 0, 0}})},
        {"closed, one of three infinite", make_road({{0, 0, 0}, {kInf, 0, 0}, {0, 0, 10}}, true)},
        {"distances overflow", make_road({{-3e38f, 0, 0}, {3e38f, 0, 0}, {3e38f, 0, 3e38f}})},
        {"just over the sample bound", make_road({{0, 0, 0}, {0, 0, 2'000'000.0f}})},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(sample_road_by_arc_length(row.road, 1.0f).empty());
    }
    EXPECT_TRUE(sample_road_by_arc_length(make_road({{0, 0, 0}, {0, 0, 10}}), 0.0f).empty());
    EXPECT_TRUE(sample_road_by_arc_length(make_road({{0, 0, 0}, {0, 0, 10}}), kNaN).empty());
}

TEST(RoadSampling, NaNPointInsideIsSkipped) {
    const auto s = sample_road_by_arc_length(make_road({{0, 0, 0}, {kNaN, 0, 0}, {0, 0, 10}}), 1.0f);
    ASSERT_EQ(s.size(), 11u);
    EXPECT_EQ(s.back().point, 0u);
    expect_near(s.back().pos, {0, 0, 10}, 1e-4f);
}

// A damaged project file's value (a width that is not a finite positive number, a bank or
// a height that is not finite) is the nearest usable point's, the earlier on a tie and round
// the seam of a closed road: the road stays whole, its samples those of the road drawn with
// that value. NaN widths, banks and heights were passed on into the samples, and from there
// into the dummies, the AI lines and the cameras.
TEST(RoadSampling, DamagedValuesAreTheNearestUsablePointsValues) {
    // Five points, each its own width, bank and height.
    auto road = [](bool closed) {
        Road r = make_road({{0, 0, 0}, {60, 1, 10}, {120, 2, 0}, {180, 3, -15}, {240, 4, 5}}, closed);
        if (closed) r.points.back().pos = {120, 4, 90};
        for (std::size_t i = 0; i < r.points.size(); ++i) {
            r.points[i].width = 8.0f + static_cast<float>(i);
            r.points[i].bank_deg = -2.0f + 1.5f * static_cast<float>(i);
        }
        return r;
    };
    struct Field {
        const char* name;
        float value;
        void (*set)(CtrlPt&, float);
    };
    const auto width = [](CtrlPt& p, float v) { p.width = v; };
    const auto bank = [](CtrlPt& p, float v) { p.bank_deg = v; };
    const auto height = [](CtrlPt& p, float v) { p.pos.y = v; };
    const Field fields[] = {
        {"NaN width", kNaN, width},         {"infinite width", kInf, width}, {"width -inf", -kInf, width},
        {"zero width", 0.0f, width},        {"negative width", -6.0f, width}, {"NaN bank", kNaN, bank},
        {"infinite bank", kInf, bank},      {"NaN height", kNaN, height},    {"infinite height", -kInf, height},
    };
    for (const bool closed : {false, true}) {
        for (const std::size_t at : {0u, 1u, 2u, 4u}) {
            // The nearest point: the one before, the next for an open road's first.
            const std::size_t from = at > 0 ? at - 1 : closed ? 4 : 1;
            for (const Field& f : fields) {
                SCOPED_TRACE(std::string(f.name) + " at point " + std::to_string(at) + (closed ? ", closed" : ", open"));
                Road damaged = road(closed);
                f.set(damaged.points[at], f.value);
                Road drawn = road(closed);
                CtrlPt& p = drawn.points[at];
                if (f.set == width) p.width = drawn.points[from].width;
                if (f.set == bank) p.bank_deg = drawn.points[from].bank_deg;
                if (f.set == height) p.pos.y = drawn.points[from].pos.y;
                const std::vector<RoadSample> got = sample_road_by_arc_length(damaged, 1.0f);
                ASSERT_FALSE(got.empty());
                EXPECT_TRUE(same_bytes(got, sample_road_by_arc_length(drawn, 1.0f)));
                const std::optional<CtrlPt> usable = usable_control_point(damaged, at);
                ASSERT_TRUE(usable);
                EXPECT_EQ(*usable, p);
            }
        }
    }
    // Across the seam, the earlier of two at equal distance.
    Road ring = road(true);
    ring.points[0].width = kNaN;
    ring.points[4].width = kNaN;
    EXPECT_EQ(usable_control_point(ring, 0)->width, 9.0f);   // point 1, one on
    EXPECT_EQ(usable_control_point(ring, 4)->width, 11.0f);  // point 3, one back
    // No usable value anywhere: a flat road, and one without a width or a height has none.
    Road unbanked = road(false);
    for (CtrlPt& p : unbanked.points) p.bank_deg = kNaN;
    EXPECT_EQ(usable_control_point(unbanked, 2)->bank_deg, 0.0f);
    Road widthless = road(false);
    for (CtrlPt& p : widthless.points) p.width = -1.0f;
    EXPECT_FALSE(usable_control_point(widthless, 2));
    EXPECT_TRUE(sample_road_by_arc_length(widthless, 1.0f).empty());
}

// A point without a ground position (x or z not finite) is left out, the first one too: a
// NaN first point left the road without any sample.
TEST(RoadSampling, PointsWithoutGroundPositionAreLeftOut) {
    const std::vector<Vec3> good = {{0, 0, 0}, {60, 1, 10}, {120, 2, 0}, {180, 3, -15}};
    for (const std::size_t at : {0u, 1u, 3u}) {
        for (const Vec3 bad : {Vec3{kNaN, 0, 0}, Vec3{0, 0, kInf}, Vec3{kNaN, kNaN, kNaN}}) {
            SCOPED_TRACE(at);
            std::vector<Vec3> with = good;
            with.insert(with.begin() + static_cast<std::ptrdiff_t>(at), bad);
            const std::vector<RoadSample> got = sample_road_by_arc_length(make_road(with), 1.0f);
            const std::vector<RoadSample> want = sample_road_by_arc_length(make_road(good), 1.0f);
            ASSERT_EQ(got.size(), want.size());
            for (std::size_t i = 0; i < got.size(); ++i) {
                ASSERT_EQ(got[i].pos, want[i].pos) << i;
                ASSERT_EQ(got[i].width, want[i].width) << i;
            }
            EXPECT_FALSE(usable_control_point(make_road(with), at));
        }
    }
}

TEST(RoadSampling, IntervalCountRoundsUp) {
    const auto s = sample_road_by_arc_length(make_road({{0, 0, 0}, {0, 0, 100.2f}}), 1.0f);
    ASSERT_EQ(s.size(), 102u);  // 101 intervals
    EXPECT_NEAR(s[1].s, 100.2f / 101.0f, 1e-5f);
    EXPECT_NEAR(s.back().s, 100.2f, 1e-3f);
}

TEST(RoadSampling, WidthBlendsBySmoothstepOfTheParameter) {
    // A two-point road is a straight line traversed uniformly: sample i of 4 is at u = i / 4.
    Road r = make_road({{0, 0, 0}, {0, 0, 4}});
    r.points[0].width = 8.0f;
    r.points[1].width = 12.0f;
    const auto s = sample_road_by_arc_length(r, 1.0f);
    ASSERT_EQ(s.size(), 5u);
    EXPECT_NEAR(s[1].width, 8.625f, 1e-4f);  // h(0.25) = 0.15625
    EXPECT_NEAR(s[2].width, 10.0f, 1e-4f);
}

TEST(RoadSampling, BankingRaisesTheLeftEdge) {
    const float c = std::cos(10.0f * 0.017453292f), sn = std::sin(10.0f * 0.017453292f);
    const auto pos = sample_road_by_arc_length(make_road({{0, 0, 0}, {0, 0, 10}}, false, 8, 10), 1.0f);
    ASSERT_FALSE(pos.empty());
    expect_near(pos[3].left, {c, sn, 0}, 1e-6f);
    expect_near(pos[3].up, {-sn, c, 0}, 1e-6f);
    const auto neg = sample_road_by_arc_length(make_road({{0, 0, 0}, {0, 0, 10}}, false, 8, -10), 1.0f);
    EXPECT_LT(neg[3].left.y, 0.0f);
    EXPECT_NEAR(glm::dot(neg[3].up, neg[3].tangent), 0.0f, 1e-6f);
}

TEST(RoadSampling, DegenerateDirections) {
    const RoadFrame none = road_frame({0, 0, 0}, 0.0f);
    expect_near(none.tangent, {0, 0, 1}, 0);
    expect_near(none.left, {1, 0, 0}, 0);
    const RoadFrame vertical = road_frame({0, 3, 0}, 0.0f);
    expect_near(vertical.tangent, {0, 1, 0}, 0);
    expect_near(vertical.left, {1, 0, 0}, 0);
    expect_near(vertical.up, {0, 0, -1}, 1e-7f);
    const RoadFrame nan_bank = road_frame({0, 0, 2}, kNaN);
    expect_near(nan_bank.left, {1, 0, 0}, 0);
    expect_near(nan_bank.up, {0, 1, 0}, 0);
}

TEST(RoadSampling, BridgeLiftRaisesAlongDeckAndRamps) {
    // 199.99 m: 200 intervals, so sample i lies at s = 0.99995 i (s ignores the lift).
    Road r = make_road({{0, 0, 0}, {0, 0, 199.99f}});
    r.profile.bridge_lifts.push_back(BridgeLift{100, 6, 20, 80, 0});
    const auto s = sample_road_by_arc_length(r, 1.0f);
    ASSERT_EQ(s.size(), 201u);
    struct Row {
        std::size_t at;
        float lift;
    };
    for (Row row : {Row{100, 6}, Row{81, 6}, Row{119, 6}, Row{60, 5.0625f}, Row{140, 5.0625f},
                    Row{40, 3}, Row{160, 3}, Row{0, 0}, Row{200, 0}}) {
        SCOPED_TRACE(row.at);
        EXPECT_NEAR(s[row.at].pos.y, row.lift, 1e-3f);
    }

    // Overlapping records: the larger term wins, they are never added.
    r.profile.bridge_lifts.push_back(BridgeLift{60, 4, 5, 10, 0});
    r.profile.bridge_lifts.push_back(BridgeLift{60, kNaN, 5, 10, 0});
    const auto two = sample_road_by_arc_length(r, 1.0f);
    EXPECT_NEAR(two[60].pos.y, 5.0625f, 1e-3f);
    EXPECT_NEAR(two[100].pos.y, 6.0f, 1e-3f);
}

TEST(RoadSampling, ClosedRoadLiftIsMeasuredTheShortWayRound) {
    Road r = circle_road(80.0f, 24);
    r.profile.bridge_lifts.push_back(BridgeLift{10, 6, 20, 30, 0});
    const auto s = sample_road_by_arc_length(r, 1.0f);
    ASSERT_GT(s.size(), 400u);
    const float length = s.back().s;
    for (const RoadSample& x : s) {
        if (x.s >= length - 9.5f || x.s <= 29.5f) {
            EXPECT_NEAR(x.pos.y, 6.0f, 1e-4f) << x.s;
        }
        if (std::fabs(x.s - length / 2) < 50) {
            EXPECT_EQ(x.pos.y, 0.0f) << x.s;
        }
    }
}

TEST(RoadSampling, ClosedRoadEndsWhereItStarts) {
    Road r = circle_road(50.0f, 7);
    r.points[0].width = 14.0f;
    r.points[0].bank_deg = 6.0f;
    const auto s = sample_road_by_arc_length(r, 1.0f);
    ASSERT_GT(s.size(), 3u);
    const RoadSample& first = s.front();
    const RoadSample& last = s.back();
    expect_near(last.pos, r.points[0].pos, 1e-3f);
    expect_near(first.pos, r.points[0].pos, 1e-3f);
    EXPECT_NEAR(last.width, 14.0f, 1e-4f);
    EXPECT_EQ(last.tangent, first.tangent);
    EXPECT_NEAR(last.left.y, first.left.y, 1e-5f);
    EXPECT_EQ(last.s, s.back().s);
    EXPECT_EQ(last.point, 6u);  // the closing segment starts at the last control point
}

// Random smooth roads: the properties every consumer relies on.
TEST(RoadSampling, PropertiesOnRandomRoads) {
    // Random walks of hand-placed-like control points: steps of 5 to 60 m, turns up to 70
    // degrees, gentle grades.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> step(5.0f, 60.0f);
    std::uniform_real_distribution<float> turn(-1.2f, 1.2f);
    std::uniform_real_distribution<float> grade(-0.1f, 0.1f);
    std::uniform_real_distribution<float> bank(-15.0f, 15.0f);
    for (int trial = 0; trial < 40; ++trial) {
        SCOPED_TRACE(trial);
        const bool closed = trial % 2 == 1;
        const float b = bank(rng);
        std::vector<Vec3> pts;
        const int count = 3 + trial % 6;
        Vec3 p{0.0f};
        float heading = 0.0f;
        for (int i = 0; i < count; ++i) {
            pts.push_back(p);
            heading += closed ? 6.2831855f / static_cast<float>(count) + 0.3f * turn(rng) : turn(rng);
            const float d = closed ? 40.0f : step(rng);
            p += Vec3{d * std::cos(heading), d * grade(rng), d * std::sin(heading)};
        }
        const Road road = make_road(pts, closed, 9.0f, b);
        const auto s = sample_road_by_arc_length(road, 1.0f);
        ASSERT_GE(s.size(), 2u);
        const float length = s.back().s;
        const float n = static_cast<float>(s.size() - 1);
        const float spacing = length / n;
        EXPECT_LE(spacing, 1.0f);
        for (std::size_t i = 0; i < s.size(); ++i) {
            const RoadSample& x = s[i];
            EXPECT_FLOAT_EQ(x.s, static_cast<float>(i) * length / n);
            EXPECT_NEAR(glm::length(x.tangent), 1.0f, 1e-5f);
            EXPECT_NEAR(glm::length(x.left), 1.0f, 1e-5f);
            EXPECT_NEAR(glm::length(x.up), 1.0f, 1e-5f);
            EXPECT_NEAR(glm::dot(x.tangent, x.left), 0.0f, 1e-5f);
            EXPECT_NEAR(glm::dot(x.tangent, x.up), 0.0f, 1e-5f);
            EXPECT_NEAR(glm::dot(x.left, x.up), 0.0f, 1e-5f);
            // The banking turns the level side vector by bank_deg about the tangent.
            const Vec3 l0 = glm::normalize(Vec3{x.tangent.z, 0, -x.tangent.x});
            const float turned = std::atan2(glm::dot(x.left, glm::cross(x.tangent, l0)), glm::dot(x.left, l0));
            EXPECT_NEAR(turned, b * 0.017453292f, 1e-4f);
            if (i > 0) {
                // In space the gap follows the spacing within the table's piecewise-linear
                // placement, which strays up to about 2 % in tight corners.
                const float gap = glm::length(x.pos - s[i - 1].pos);
                EXPECT_LE(gap, 1.03f * spacing);
                EXPECT_GE(gap, 0.95f * spacing);
            }
        }
        if (closed) expect_near(s.back().pos, s.front().pos, 1e-3f);
    }
}

// A sampler reused across roads of every size (longer, shorter, unusable, then usable again)
// gives what a fresh sampling does, bit for bit.
TEST(RoadSampling, ReusedSamplerGivesTheSameSamples) {
    const std::vector<Road> roads = {
        make_road({Vec3{0, 0, 0}, Vec3{300, 5, 40}, Vec3{500, 0, -60}, Vec3{900, 2, 0}}, false, 9.0f, 3.0f),
        make_road({Vec3{0, 0, 0}, Vec3{30, 0, 0}}, false, 6.0f, 0.0f),
        make_road({Vec3{0, 0, 0}}, false, 6.0f, 0.0f),
        make_road({Vec3{0, 0, 0}, Vec3{100, 0, 0}, Vec3{100, 0, 100}, Vec3{0, 0, 100}}, true, 12.0f, -4.0f),
    };
    RoadSampler sampler;
    std::vector<RoadSample> out{RoadSample{}};
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t r = 0; r < roads.size(); ++r) {
            SCOPED_TRACE(r);
            sampler.sample(roads[r], 1.0f, out);
            const std::vector<RoadSample> fresh = sample_road_by_arc_length(roads[r], 1.0f);
            ASSERT_EQ(out.size(), fresh.size());
            EXPECT_TRUE(out.empty() || std::memcmp(out.data(), fresh.data(), out.size() * sizeof(RoadSample)) == 0);
        }
    }
}

// Sampled without frames, a road runs through the same samples bit for bit but for the
// frames, which keep their defaults.
TEST(RoadSampling, CourseWithoutFramesIsTheSameCourse) {
    Road lifted = circle_road(80.0f, 7, 9.0f, 6.0f);
    lifted.profile.bridge_lifts.push_back(BridgeLift{20.0f, 5.0f, 10.0f, 20.0f, 0.0f});
    const std::vector<Road> roads = {
        make_road({Vec3{0, 0, 0}, Vec3{300, 5, 40}, Vec3{500, 0, -60}, Vec3{900, 2, 0}}, false, 9.0f, 3.0f),
        make_road({Vec3{0, 0, 0}, Vec3{30, 0, 0}}, false, 6.0f, 0.0f),
        make_road({Vec3{0, 0, 0}}, false, 6.0f, 0.0f),
        lifted,
    };
    const auto bits = [](const auto& v) {
        std::vector<unsigned char> out(sizeof v);
        std::memcpy(out.data(), &v, sizeof v);
        return out;
    };
    const RoadSample fresh{};
    for (std::size_t r = 0; r < roads.size(); ++r) {
        SCOPED_TRACE(r);
        const std::vector<RoadSample> full = sample_road_by_arc_length(roads[r], 1.0f);
        const std::vector<RoadSample> course = sample_road_course_by_arc_length(roads[r], 1.0f);
        ASSERT_EQ(course.size(), full.size());
        for (std::size_t i = 0; i < full.size(); ++i) {
            ASSERT_EQ(course[i].point, full[i].point);
            ASSERT_EQ(bits(course[i].pos), bits(full[i].pos));
            ASSERT_EQ(bits(course[i].width), bits(full[i].width));
            ASSERT_EQ(bits(course[i].s), bits(full[i].s));
            ASSERT_EQ(course[i].tangent, fresh.tangent);
            ASSERT_EQ(course[i].left, fresh.left);
            ASSERT_EQ(course[i].up, fresh.up);
        }
    }
}

// Asked about stretches of the course, the sampler keeps the samples of those wanted bit
// for bit and skips the rest; a stretch's bounds hold every sample on it, so a test near
// any sample (here: within its half width + 0.3 m of points strewn close to the road)
// never loses one.
TEST(RoadSampling, CourseWhereKeepsEverySampleNearWhatIsWanted) {
    Road lifted = circle_road(80.0f, 7, 9.0f, 6.0f);
    lifted.profile.bridge_lifts.push_back(BridgeLift{20.0f, 5.0f, 10.0f, 20.0f, 0.0f});
    Road widening = make_road({Vec3{0, 0, 0}, Vec3{300, 5, 40}, Vec3{500, 0, -60}, Vec3{900, 2, 0}}, false, 9.0f, 3.0f);
    widening.points[2].width = 30.0f;
    Road broken = make_road({Vec3{0, 0, 0}, Vec3{50, 0, 0}, Vec3{100, 0, 20}}, false, 6.0f, 0.0f);
    broken.points[1].width = kNaN;
    const std::vector<Road> roads = {
        widening,
        // Hairpins between close points next to long sweeps: the spline strays far from its
        // control points' hull.
        make_road({Vec3{0, 0, 0}, Vec3{0.6f, 0, 0}, Vec3{0.6f, 0, 400}, Vec3{1.3f, 0, 400}, Vec3{1.3f, 0, -50}}, false, 7.0f, 0.0f),
        make_road({Vec3{5000, 0, -3000}, Vec3{5030, 0, -3000}}, false, 6.0f, 0.0f),
        make_road({Vec3{0, 0, 0}}, false, 6.0f, 0.0f),
        lifted,
        broken,
    };
    std::mt19937 rng(3);
    for (std::size_t r = 0; r < roads.size(); ++r) {
        SCOPED_TRACE(r);
        const std::vector<RoadSample> full = sample_road_course_by_arc_length(roads[r], 1.0f);
        // Points a little off a few samples, and one far away.
        std::vector<Vec3> near{Vec3{1e5f, 0.0f, 1e5f}};
        for (std::size_t k = 0; k + 1 < full.size(); k += 251) {
            std::uniform_real_distribution<float> off(-0.6f, 0.6f);
            near.push_back(full[k].pos + Vec3{off(rng), 0.0f, off(rng)} * (0.5f * std::fabs(full[k].width)));
        }
        const auto within = [](const Vec3& q, double x0, double x1, double z0, double z1, double radius) {
            const double dx = std::max({x0 - q.x, q.x - x1, 0.0}), dz = std::max({z0 - q.z, q.z - z1, 0.0});
            return std::sqrt(dx * dx + dz * dz) <= radius;
        };
        std::size_t asked = 0;
        const PartialCourse some = sample_road_course_where(roads[r], 1.0f, [&](const CoursePiece& p) {
            ++asked;
            for (const Vec3& q : near) {
                if (within(q, p.x0, p.x1, p.z0, p.z1, p.width * 0.5 + 0.3)) return true;
            }
            return false;
        });
        ASSERT_EQ(some.count, full.size());
        if (full.empty()) continue;
        EXPECT_EQ(some.length, full.back().s);
        std::size_t j = 0, needed = 0;
        for (std::size_t i = 0; i < full.size(); ++i) {
            const bool kept = j < some.samples.size() && some.samples[j].s == full[i].s;
            bool near_one = false;
            for (const Vec3& q : near) {
                const float dx = q.x - full[i].pos.x, dz = q.z - full[i].pos.z;
                near_one = near_one || std::sqrt(dx * dx + dz * dz) <= std::fabs(full[i].width) * 0.5f + 0.3f;
            }
            if (near_one) {
                ++needed;
                ASSERT_TRUE(kept) << "sample " << i;
            }
            if (!kept) continue;
            EXPECT_EQ(std::memcmp(&some.samples[j], &full[i], sizeof(RoadSample)), 0) << "sample " << i;
            ++j;
        }
        EXPECT_EQ(j, some.samples.size());  // nothing but the course's own samples, in order
        EXPECT_GT(asked, 0u);
        if (r == 5) continue;  // a width that is not a number keeps its stretches
        EXPECT_GT(needed, 0u);
        EXPECT_LT(some.samples.size(), full.size() * 3 / 4);
    }
    // Wanting everything gives the whole course.
    const std::vector<RoadSample> full = sample_road_course_by_arc_length(lifted, 1.0f);
    const PartialCourse all = sample_road_course_where(lifted, 1.0f, [](const CoursePiece&) { return true; });
    ASSERT_EQ(all.samples.size(), full.size());
    EXPECT_EQ(std::memcmp(all.samples.data(), full.data(), full.size() * sizeof(RoadSample)), 0);
}

TEST(RoadSampling, AllRoadsKeepTheirIndex) {
    const std::vector<Road> roads = {make_road({{0, 0, 0}, {0, 0, 10}}), make_road({{1, 0, 1}}),
                                     make_road({{0, 0, 0}, {20, 0, 0}})};
    const auto lists = sample_all_roads_1m(roads);
    ASSERT_EQ(lists.size(), 3u);
    EXPECT_EQ(lists[0].size(), 11u);
    EXPECT_TRUE(lists[1].empty());
    EXPECT_EQ(lists[2].size(), 21u);
}

// An open road wandering east for `length_m`, a control point every 50 m, its widths and
// banking changing from point to point.
Road wandering_road(float length_m, Vec3 origin = Vec3{0.0f}) {
    Road road;
    const int count = static_cast<int>(length_m / 50.0f) + 1;
    for (int k = 0; k < count; ++k) {
        const float x = 50.0f * static_cast<float>(k);
        road.points.push_back(CtrlPt{origin + Vec3{x, 8.0f * std::sin(x / 300.0f), 120.0f * std::sin(x / 700.0f)},
                                     8.0f + 4.0f * static_cast<float>(k % 3), -6.0f + static_cast<float>(k % 13),
                                     std::nullopt});
    }
    return road;
}

// A road long enough to be sampled in runs on a pool gives, whatever the pool's size, the
// samples of the walk in order on one thread (a pool without helpers), bit for bit.
TEST(RoadSampling, LongRoadsSampledOnAPoolAreSampledAsInOrder) {
    struct Row {
        const char* name;
        Road road;
        float step = 1.0f;
    };
    std::vector<Row> rows;
    rows.push_back({"open", wandering_road(6000.0f)});
    Road lifted = circle_road(1200.0f, 150, 10.0f, 4.0f);
    lifted.profile.bridge_lifts = {{10.0f, 6.0f, 20.0f, 80.0f, 0.0f},    // across the seam
                                   {3000.0f, 4.0f, 30.0f, 90.0f, 0.0f},  // two decks overlapping
                                   {3050.0f, 7.0f, 15.0f, 80.0f, 0.0f},
                                   {5000.0f, kNaN, 15.0f, 80.0f, 0.0f}};
    rows.push_back({"closed, lifted across its seam", lifted});
    Road damaged = wandering_road(6000.0f);
    damaged.points[7].pos.y = kNaN;  // its neighbour's height
    damaged.points[20].width = kNaN;
    damaged.points[30].width = kInf;
    damaged.points[40].bank_deg = kNaN;
    damaged.points[50].bank_deg = kInf;
    damaged.points[60].pos = damaged.points[59].pos;  // culled: no distance from the last kept
    rows.push_back({"NaN, infinite and repeated values", damaged});
    rows.push_back({"far from the origin", wandering_road(6000.0f, Vec3{3.0e6f, 100.0f, -2.0e6f})});
    // So far out that consecutive samples share positions: the frames fall back.
    rows.push_back({"where floats are coarse", wandering_road(9000.0f, Vec3{4.0e7f, 0.0f, 4.0e7f})});
    rows.push_back({"vertical", make_road({{0, 0, 0}, {0, 5000, 0}, {0, 10000, 0}})});
    rows.push_back({"a short road at a fine step", wandering_road(1500.0f), 0.25f});
    rows.push_back({"past the sample bound", make_road({{0, 0, 0}, {0, 0, 2'000'010.0f}})});

    Workers in_order(0);
    Workers pool(3);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<RoadSample> expected = sample_road_by_arc_length(row.road, row.step, in_order);
        const std::vector<RoadSample> spread = sample_road_by_arc_length(row.road, row.step, pool);
        EXPECT_TRUE(same_bytes(spread, expected));
        // The program's pool, as the rebuild and the views sample.
        EXPECT_TRUE(same_bytes(sample_road_by_arc_length(row.road, row.step), expected));
        RoadSampler sampler;
        std::vector<RoadSample> reused;
        sampler.sample(row.road, row.step, reused);
        EXPECT_TRUE(same_bytes(reused, expected));
        // From inside the pool's own batch, which runs the road's runs as a nested one.
        std::vector<std::vector<RoadSample>> nested(2);
        pool.for_each_index(2, [&](std::size_t k) { nested[k] = sample_road_by_arc_length(row.road, row.step, pool); });
        EXPECT_TRUE(same_bytes(nested[0], expected));
        EXPECT_TRUE(same_bytes(nested[1], expected));
    }
    EXPECT_GE(rows[0].road.points.size(), 2u);
    EXPECT_GT(sample_road_by_arc_length(rows[0].road, 1.0f, in_order).size(), 4096u);  // long enough for runs
    EXPECT_TRUE(sample_road_by_arc_length(rows.back().road, 1.0f, pool).empty());
}

// The memo hands out the sampler's samples, keeps them for an equal record (whatever the
// fields the sampler does not read), samples a record that differs in one bit of what it
// reads again, and keeps from one round to the next only what the last round asked for.
TEST(RoadSampleMemo, EqualRecordsShareTheirSamples) {
    RoadSampleMemo memo;
    const Road road = wandering_road(3000.0f);
    const RoadSampleMemo::Samples first = memo.samples_1m(road);
    EXPECT_TRUE(same_bytes(*first, sample_road_by_arc_length(road, 1.0f)));
    Road renamed = road;
    renamed.kind = RoadKind::Pit;
    renamed.points[3].style = Style{};
    renamed.profile.join_track = !road.profile.join_track;
    EXPECT_EQ(memo.samples_1m(renamed), first);

    struct Row {
        const char* name;
        void (*change)(Road&);
    };
    const Row rows[] = {
        {"a zero's sign", [](Road& r) { r.points[0].pos.y = -r.points[0].pos.y; }},
        {"a width", [](Road& r) { r.points[5].width += 1.0f; }},
        {"a banking", [](Road& r) { r.points[5].bank_deg = std::nextafter(r.points[5].bank_deg, 100.0f); }},
        {"closed", [](Road& r) { r.closed = true; }},
        {"a point less", [](Road& r) { r.points.pop_back(); }},
        {"a lift", [](Road& r) { r.profile.bridge_lifts.push_back({500.0f, 6.0f, 20.0f, 80.0f, 0.0f}); }},
        {"a lift's ramp", [](Road& r) { r.profile.bridge_lifts = {{500.0f, 6.0f, 20.0f, 81.0f, 0.0f}}; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Road changed = road;
        row.change(changed);
        const RoadSampleMemo::Samples samples = memo.samples_1m(changed);
        EXPECT_NE(samples, first);
        EXPECT_TRUE(same_bytes(*samples, sample_road_by_arc_length(changed, 1.0f)));
    }
    // The lower height of a lift is not sampled.
    Road a = road, b = road;
    a.profile.bridge_lifts = {{500.0f, 6.0f, 20.0f, 80.0f, 1.0f}};
    b.profile.bridge_lifts = {{500.0f, 6.0f, 20.0f, 80.0f, 2.0f}};
    EXPECT_EQ(memo.samples_1m(a), memo.samples_1m(b));

    memo.next_round();  // everything was asked for in the round that ended
    EXPECT_EQ(memo.samples_1m(road), first);
    memo.next_round();  // only `road` was
    EXPECT_EQ(memo.remembered_roads(), 1u);
    EXPECT_EQ(memo.remembered_samples(), first->size());
    memo.next_round();
    memo.next_round();
    EXPECT_EQ(memo.remembered_roads(), 0u);
    EXPECT_NE(memo.samples_1m(road), first);

    // A road of more samples than the memo keeps is sampled, not kept.
    const Road long_road = make_road({{0, 0, 0}, {0, 0, 1.2e6f}});
    EXPECT_EQ(memo.samples_1m(long_road)->size(), 1'200'001u);
    EXPECT_EQ(memo.remembered_roads(), 1u);
    EXPECT_LE(memo.remembered_samples(), RoadSampleMemo::kMaxRememberedSamples);
}

// Through the memo, every road gets the lists of sample_all_roads_1m, the bound on all roads
// together included, whether a road's samples were kept or not.
// (Four million samples: too many for the sanitizer build, which keeps the small roads.)
TEST(RoadSampleMemo, AllRoadsGetTheirLists) {
    std::vector<Road> roads = {
        wandering_road(2000.0f), make_road({{1, 0, 1}}), circle_road(300.0f, 40),
        wandering_road(2000.0f),  // an equal record
    };
#if !defined(KORVATH_ADDRESS_SANITIZER)
    roads.push_back(make_road({{0, 0, 0}, {0, 0, 1'999'990.0f}}));  // more than a memo keeps
    roads.push_back(make_road({{1, 0, 0}, {1, 0, 1'999'990.0f}}));  // past kMaxTotalRoadSamples,
    roads.push_back(make_road({{0, 0, 0}, {0, 0, 500.0f}}));        // and so is every road after
#endif
    const std::vector<std::vector<RoadSample>> expected = sample_all_roads_1m(roads);
    if (roads.size() > 4) {
        ASSERT_TRUE(!expected[4].empty() && expected[5].empty() && expected[6].empty());
    }
    RoadSampleMemo memo;
    const std::vector<std::vector<RoadSample>> lists = sample_all_roads_1m(roads, memo);
    ASSERT_EQ(lists.size(), expected.size());
    for (std::size_t r = 0; r < lists.size(); ++r) EXPECT_TRUE(same_bytes(lists[r], expected[r])) << r;
    EXPECT_EQ(memo.remembered_roads(), 3u);  // the equal records share one list
}

TEST(RoadSampling, SplineHelpers) {
    const Vec3 a{0, 0, 0}, b{1, 0, 0}, c{3, 1, 0}, d{4, 4, 4};
    expect_near(eval_centripetal_catmull_rom(a, b, c, d, 0.0f), b, 1e-6f);
    expect_near(eval_centripetal_catmull_rom(a, b, c, d, 1.0f), c, 1e-5f);
    const std::vector<Vec3> kept = {{0, 0, 0}, {10, 0, 0}, {10, 0, 10}};
    expect_near(control_position_with_phantom_ends(kept, false, -1), {-10, 0, 0}, 0);
    expect_near(control_position_with_phantom_ends(kept, false, 4), {10, 0, 20}, 0);
    expect_near(control_position_with_phantom_ends(kept, true, -1), {10, 0, 10}, 0);
    expect_near(control_position_with_phantom_ends(kept, true, 4), {10, 0, 0}, 0);
}

}  // namespace
}  // namespace korvath
