#include "section.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "numeric.hpp"

namespace korvath {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

float deg(float d) { return d * kPi / 180.0f; }

// One piece of a synthetic course: a straight (radius 0) or an arc of the given radius,
// positive turning left.
struct Piece {
    float length = 0.0f;
    float radius = 0.0f;
};

Piece straight(float length) { return {length, 0.0f}; }
Piece arc(float radius, float angle_rad) { return {std::fabs(radius) * angle_rad, radius}; }

// Samples about 1 m apart along the pieces, with exact tangents: the heading at s is the
// integral of the curvature, tangent (sin h, 0, cos h) and left (cos h, 0, -sin h), so a
// rising heading turns left. A closed course repeats its first sample at the end.
std::vector<RoadSample> course(const std::vector<Piece>& pieces, bool closed = false, float width = 10.0f) {
    float total = 0.0f;
    for (const Piece& p : pieces) total += p.length;
    const int intervals = static_cast<int>(std::lround(total));
    const float ds = total / static_cast<float>(intervals);
    const auto heading = [&](float s) {
        double h = 0.0, start = 0.0;
        for (const Piece& p : pieces) {
            const double along = std::clamp(static_cast<double>(s) - start, 0.0, static_cast<double>(p.length));
            if (p.radius != 0.0f) h += along / p.radius;
            start += p.length;
        }
        return static_cast<float>(h);
    };
    std::vector<RoadSample> out;
    Vec3 pos{0.0f};
    for (int k = 0; k <= intervals; ++k) {
        RoadSample r;
        r.s = static_cast<float>(k) * ds;
        const float h = heading(r.s);
        r.pos = pos;
        r.tangent = {std::sin(h), 0.0f, std::cos(h)};
        r.left = {std::cos(h), 0.0f, -std::sin(h)};
        r.up = {0.0f, 1.0f, 0.0f};
        r.width = width;
        out.push_back(r);
        const float hm = heading(r.s + 0.5f * ds);
        pos += ds * Vec3{std::sin(hm), 0.0f, std::cos(hm)};
    }
    if (closed) {
        const float s = out.back().s;
        out.back() = out.front();
        out.back().s = s;
    }
    return out;
}

std::int64_t wrapped(std::int64_t k, std::int64_t m) { return ((k % m) + m) % m; }

// ---------------------------------------------------------------------------------------
// Corners

TEST(Corners, CoursesWithoutCorners) {
    struct Row {
        std::string name;
        std::vector<RoadSample> samples;
        bool closed = false;
    };
    const std::vector<Row> rows = {
        {"straight", course({straight(200)})},
        {"bend of radius 301", course({straight(50), arc(301, deg(90)), straight(50)})},
        {"bend of radius 400 to the right", course({straight(50), arc(-400, deg(90)), straight(50)})},
        {"two samples", std::vector<RoadSample>(2)},
        {"no samples", {}},
        {"15 degrees", course({straight(50), arc(50, deg(15)), straight(50)})},
        {"15 degrees, tight", course({straight(50), arc(12, deg(15)), straight(50)})},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_TRUE(detect_corners(r.samples, r.closed).empty());
    }
}

TEST(Corners, BendOfNinetyDegrees) {
    for (const float sign : {1.0f, -1.0f}) {
        SCOPED_TRACE(sign > 0 ? "left" : "right");
        const auto samples = course({straight(100), arc(sign * 50, deg(90)), straight(100)});
        const auto corners = detect_corners(samples, false);
        ASSERT_EQ(corners.size(), 1u);
        const Corner& c = corners[0];
        EXPECT_NEAR(c.radius, 50.0f, 0.05f);
        EXPECT_EQ(c.outside, sign > 0 ? 1 : 0);
        // The run covers the arc (100 .. 178.5 m) and the few samples whose window reaches it.
        EXPECT_GE(c.first, 94);
        EXPECT_LE(c.first, 101);
        EXPECT_GE(c.last, 178);
        EXPECT_LE(c.last, 185);
        EXPECT_LE(c.first, c.apex);
        EXPECT_LE(c.apex, c.last);
        // Constant radius: the apex is the middle of the arc.
        EXPECT_NEAR(static_cast<double>(c.apex), 139.3, 1.0);
    }
}

TEST(Corners, TwentyFiveDegreesIsKept) {
    const auto corners = detect_corners(course({straight(50), arc(-50, deg(25)), straight(50)}), false);
    ASSERT_EQ(corners.size(), 1u);
    EXPECT_EQ(corners[0].outside, 0);
}

TEST(Corners, SBendGivesOneCornerPerSign) {
    const auto corners = detect_corners(course({straight(60), arc(50, deg(90)), arc(-50, deg(90)), straight(60)}), false);
    ASSERT_EQ(corners.size(), 2u);
    EXPECT_EQ(corners[0].outside, 1);
    EXPECT_EQ(corners[1].outside, 0);
    EXPECT_LT(corners[0].last, corners[1].first);
}

TEST(Corners, RunsJoinAcrossGapsOfAtMostTenSamples) {
    // Two 30 degree bends of radius 30 the same way, straights between them of growing
    // length: the gap in tight samples decides whether they are one corner.
    int joined = 0, split = 0;
    for (int straight_m = 10; straight_m <= 26; ++straight_m) {
        SCOPED_TRACE(straight_m);
        const auto samples =
            course({straight(40), arc(30, deg(30)), straight(static_cast<float>(straight_m)), arc(30, deg(30)), straight(40)});
        const auto radii = signed_radius_per_sample(samples, false, samples[1].s - samples[0].s);
        // The gap: from the last tight sample of the first run to the first of the second.
        std::int64_t last_first_run = -1, gap = 0;
        bool in_gap = false;
        for (std::int64_t k = 0; k < static_cast<std::int64_t>(radii.size()); ++k) {
            if (radii[static_cast<std::size_t>(k)].flagged) {
                if (in_gap) {
                    gap = k - last_first_run;
                    break;
                }
                last_first_run = k;
            } else if (last_first_run >= 0) {
                in_gap = true;
            }
        }
        const auto corners = detect_corners(samples, false);
        if (gap == 0 || gap <= 10) {
            EXPECT_EQ(corners.size(), 1u) << "gap " << gap;
            ++joined;
        } else {
            EXPECT_EQ(corners.size(), 2u) << "gap " << gap;
            ++split;
        }
    }
    EXPECT_GT(joined, 0);
    EXPECT_GT(split, 0);
}

TEST(Corners, ClosedLoopStartingInsideABend) {
    // A stadium of two 180 degree bends of radius 50, starting halfway through one of them.
    const float half = 50.0f * kPi / 2.0f;
    const auto samples = course({{half, 50.0f}, straight(150), arc(50, kPi), straight(150), {half, 50.0f}}, true);
    const auto m = static_cast<std::int64_t>(samples.size() - 1);
    const auto corners = detect_corners(samples, true);
    ASSERT_EQ(corners.size(), 2u);
    std::int64_t past_end = 0;
    for (const Corner& c : corners) {
        EXPECT_NEAR(c.radius, 50.0f, 0.05f);
        EXPECT_EQ(c.outside, 1);
        EXPECT_LE(c.first, c.apex);
        EXPECT_LE(c.apex, c.last);
        past_end += c.last >= m;
    }
    // The bend through the start is reported once, whole, with indices running past m - 1,
    // its apex at the start of the loop.
    EXPECT_EQ(past_end, 1);
    const Corner& through = corners[1];
    EXPECT_GE(through.last, m);
    const std::int64_t apex = wrapped(through.apex, m);
    EXPECT_TRUE(apex <= 1 || apex >= m - 1) << apex;
}

TEST(Corners, CircleFlaggedEverywhereIsOneCornerFromZero) {
    const auto samples = course({arc(-80, 2.0f * kPi)}, true);
    const auto m = static_cast<std::int64_t>(samples.size() - 1);
    const auto corners = detect_corners(samples, true);
    ASSERT_EQ(corners.size(), 1u);
    EXPECT_EQ(corners[0].first, 0);
    EXPECT_EQ(corners[0].last, m - 1);
    EXPECT_EQ(corners[0].outside, 0);
    EXPECT_NEAR(corners[0].radius, 80.0f, 0.1f);
}

TEST(Corners, OpenEndsDivideByTheFullWindow) {
    // The road begins in a bend: at sample 0 the window is clamped to samples 0 .. 5, so the
    // angle is half of a full window's, and the radius twice the true one.
    const auto samples = course({arc(40, deg(90)), straight(50)});
    const auto radii = signed_radius_per_sample(samples, false, samples[1].s - samples[0].s);
    ASSERT_TRUE(radii[0].flagged);
    EXPECT_NEAR(radii[0].radius, 80.0f, 0.2f);
    EXPECT_NEAR(radii[10].radius, 40.0f, 0.1f);
}

TEST(Corners, AntiparallelTangentsRoundingPastMinusOneStillMeasure) {
    // dot(t, -t) / (|t| |t|) of this tangent rounds to -1.0000001: without the clamp its
    // arccosine is NaN and the hairpin would go unseen.
    const Vec3 t = glm::normalize(Vec3{std::cos(0.024f), 0.0f, std::sin(0.024f)});
    ASSERT_LT(glm::dot(t, -t) / (glm::length(t) * glm::length(-t)), -1.0f);
    std::vector<RoadSample> samples(11);
    for (std::size_t k = 0; k < samples.size(); ++k) {
        samples[k].s = static_cast<float>(k);
        samples[k].tangent = k < 5 ? t : -t;
        samples[k].left = glm::cross(Vec3{0, 1, 0}, samples[k].tangent);
    }
    const auto radii = signed_radius_per_sample(samples, false, 1.0f);
    ASSERT_EQ(radii.size(), 11u);
    ASSERT_TRUE(radii[5].flagged);
    EXPECT_FLOAT_EQ(std::fabs(radii[5].radius), 10.0f / kPi);
}

TEST(Corners, RadiiNearTheLimitMatchThePlainFormula) {
    // Arcs from just under to just over the 300 m limit, at several spacings: every flag and
    // radius is the one acos of every sample's cosine gives, whatever is skipped.
    for (const float spacing : {0.5f, 1.0f, 2.0f, 5.0f}) {
        std::vector<Piece> pieces;
        // The course's samples lie 1 m apart: relabelled `spacing` apart, a measured radius
        // is `spacing` times the drawn one.
        for (float r = 296.0f; r <= 304.0f; r += 0.25f) pieces.push_back({20.0f, r / spacing});
        std::vector<RoadSample> samples = course(pieces);
        for (std::size_t k = 0; k < samples.size(); ++k) samples[k].s = spacing * static_cast<float>(k);
        if (spacing == 2.0f) {
            // Tangents that are not unit length, and one that is not a number.
            for (std::size_t k = 0; k < samples.size(); k += 3) samples[k].tangent *= 1.0f + 0.01f * static_cast<float>(k % 7);
            samples[101].tangent.x = kNaN;
        }
        const auto radii = signed_radius_per_sample(samples, false, spacing);
        ASSERT_EQ(radii.size(), samples.size());
        std::size_t flagged = 0;
        for (std::size_t k = 0; k < samples.size(); ++k) {
            const RoadSample& a = samples[k < 5 ? 0 : k - 5];
            const RoadSample& b = samples[std::min(k + 5, samples.size() - 1)];
            const float c = std::clamp(glm::dot(a.tangent, b.tangent) / (glm::length(a.tangent) * glm::length(b.tangent)),
                                       -1.0f, 1.0f);
            const float r = 10.0f * spacing / std::max(std::acos(c), 1e-6f);
            SCOPED_TRACE(testing::Message() << "spacing " << spacing << ", sample " << k);
            ASSERT_EQ(radii[k].flagged, r < 300.0f);
            if (radii[k].flagged) {
                EXPECT_EQ(std::fabs(radii[k].radius), r);
                ++flagged;
            }
        }
        EXPECT_GT(flagged, 0u);
        EXPECT_LT(flagged, samples.size());
    }
}

TEST(Corners, SpacingThatIsNotPositiveGivesNone) {
    auto samples = course({straight(20), arc(20, kPi), straight(20)});
    for (RoadSample& s : samples) s.s = 0.0f;
    EXPECT_TRUE(detect_corners(samples, false).empty());
    for (RoadSample& s : samples) s.s = kNaN;
    EXPECT_TRUE(detect_corners(samples, false).empty());
}

TEST(Corners, ApexCentresOnTheStretchWithinOnePointThreeOfTheSmallest) {
    // A 40 m bend tightening from 60 to 45 and opening to 60 again: the stretch within
    // 1.3 x 45 = 58.5 m is the 45 m arc, whose middle is at 100 + 20 + 15 = 135 m.
    const auto samples =
        course({straight(100), arc(60, 20.0f / 60.0f), arc(45, 30.0f / 45.0f), arc(60, 20.0f / 60.0f), straight(100)});
    const auto corners = detect_corners(samples, false);
    ASSERT_EQ(corners.size(), 1u);
    EXPECT_NEAR(corners[0].radius, 45.0f, 0.1f);
    EXPECT_NEAR(static_cast<double>(corners[0].apex), 135.0, 2.0);
}

// The corners read plainly off the radius of every sample: the walk from the first untight
// sample (of a closed course) gathering the tight ones, then keep_significant_corners.
std::vector<Corner> corners_read_plainly(const std::vector<RoadSample>& samples, bool closed) {
    const float ds = samples[1].s - samples[0].s;
    const std::vector<SampleRadius> radii = signed_radius_per_sample(samples, closed, ds);
    const auto m = static_cast<std::int64_t>(radii.size());
    std::int64_t start = 0;
    if (closed) {
        while (start < m && radii[static_cast<std::size_t>(start)].flagged) ++start;
        if (start == m) start = 0;
    }
    std::vector<CornerCandidate> candidates;
    for (std::int64_t g = start; g < start + (closed ? m : m - start); ++g) {
        const SampleRadius& e = radii[static_cast<std::size_t>(wrapped(g, m))];
        if (!e.flagged) continue;
        const float r = std::fabs(e.radius);
        const std::uint8_t outside = e.radius > 0.0f ? 1 : 0;
        if (candidates.empty() || g - candidates.back().last > 10 || candidates.back().outside != outside) {
            candidates.push_back(CornerCandidate{g, g, g, r, outside, ds / r});
            continue;
        }
        CornerCandidate& c = candidates.back();
        c.last = g, c.turn += ds / r;
        if (r < c.radius) c.radius = r, c.apex = g;
    }
    return keep_significant_corners(candidates, radii);
}

// Courses of random bends, open and closed (some wholly tight, some starting inside a bend):
// the corners are those of the plain reading, index for index.
TEST(Corners, TheSameAsReadingEverySamplePlainly) {
    std::uint32_t state = 12345;
    const auto next = [&] { return (state = state * 1664525u + 1013904223u) >> 8 & 0xFFFF; };
    for (int t = 0; t < 60; ++t) {
        SCOPED_TRACE(t);
        std::vector<Piece> pieces;
        for (int k = 0, count = 2 + static_cast<int>(next() % 8); k < count; ++k) {
            if (next() % 3 == 0) pieces.push_back(straight(5.0f + static_cast<float>(next() % 200)));
            const float radius = (next() % 2 == 0 ? 1.0f : -1.0f) * (20.0f + static_cast<float>(next() % 400));
            pieces.push_back(arc(radius, 0.1f + static_cast<float>(next() % 300) / 100.0f));
        }
        if (t % 10 == 0) pieces = {arc(80.0f, 6.2831855f)};  // tight all round
        for (const bool closed : {false, true}) {
            const std::vector<RoadSample> samples = course(pieces, closed);
            const std::vector<Corner> corners = detect_corners(samples, closed), plain = corners_read_plainly(samples, closed);
            ASSERT_EQ(corners.size(), plain.size());
            for (std::size_t k = 0; k < plain.size(); ++k) {
                EXPECT_EQ(corners[k].first, plain[k].first);
                EXPECT_EQ(corners[k].last, plain[k].last);
                EXPECT_EQ(corners[k].apex, plain[k].apex);
                EXPECT_EQ(std::bit_cast<std::uint32_t>(corners[k].radius), std::bit_cast<std::uint32_t>(plain[k].radius));
                EXPECT_EQ(corners[k].outside, plain[k].outside);
            }
        }
    }
}

TEST(Corners, KeepSignificantCornersCentresTheApex) {
    // Radii 50, 40, 40, 52, 60 over samples 0..4; the first 40 sets the apex at 1; the
    // stretch within 52 m is samples 0..3, so the apex moves to (0 + 3) / 2 = 1; a NaN turn
    // and a small turn are dropped.
    const std::vector<SampleRadius> radii = {{true, 50}, {true, 40}, {true, 40}, {true, 52}, {true, 60}, {false, 0}};
    const std::vector<CornerCandidate> candidates = {
        {0, 4, 1, 40.0f, 1, 0.5f}, {2, 3, 2, 40.0f, 1, 0.3f}, {2, 3, 2, 40.0f, 1, kNaN}, {1, 2, 2, 40.0f, 0, 0.35f}};
    const auto corners = keep_significant_corners(candidates, radii);
    ASSERT_EQ(corners.size(), 2u);
    EXPECT_EQ(corners[0].apex, 1);
    EXPECT_EQ(corners[0].first, 0);
    EXPECT_EQ(corners[0].last, 4);
    EXPECT_EQ(corners[1].apex, 1);  // lo walks to 1, hi stays at 2: (1 + 2) / 2
    EXPECT_EQ(corners[1].outside, 0);
}

// ---------------------------------------------------------------------------------------
// Cross-sections

Road straight_road(int points, float spacing = 20.0f) {
    Road r;
    for (int i = 0; i < points; ++i) r.points.push_back(CtrlPt{{0.0f, 0.0f, spacing * static_cast<float>(i)}, 10.0f, 0.0f, std::nullopt});
    return r;
}

Style style_of(Verge verge, float verge_m, Barrier barrier) {
    Style s;
    s.left = s.right = Side{verge, verge_m, barrier, 2.0f};
    s.kerb = KerbStyle::BlueWhite;
    return s;
}

// A Main road with run-off and the given sides, its samples given by `samples`.
Road runoff_road(float verge_m, float scale = 1.0f) {
    Road r = straight_road(2);
    r.profile.verge_m = verge_m;
    r.profile.runoff = Runoff{Verge::Sand, scale, 4.5f};
    return r;
}

TEST(Sections, DefaultStyleWithoutAnyStyle) {
    for (const bool wall : {false, true}) {
        SCOPED_TRACE(wall ? "wall" : "no wall");
        Road road = straight_road(3);
        road.profile.verge_m = 4.5f;
        road.profile.wall = wall;
        const auto samples = sample_road_by_arc_length(road, 1.0f);
        const Side expected{Verge::Grass, 4.5f, wall ? Barrier::Concrete : Barrier::None, 3.0f};
        for (const SidePair& row : evaluate_sample_sections(road, samples)) {
            EXPECT_EQ(row[0], expected);
            EXPECT_EQ(row[1], expected);
        }
        for (const Style& s : styles_per_sample(road, samples)) {
            EXPECT_EQ(s.kerb, KerbStyle::RedWhite);
            EXPECT_EQ(s.kerb_shape, KerbShape::Flat);
            EXPECT_FALSE(s.kerb_raised);
        }
    }
}

TEST(Sections, StyleOnTheThirdPointTakesOverFromItsSegment) {
    Road road = straight_road(5);
    road.profile.style = style_of(Verge::Dirt, 2.0f, Barrier::None);
    road.points[2].style = style_of(Verge::Gravel, 6.0f, Barrier::Armco);
    const auto samples = sample_road_by_arc_length(road, 1.0f);
    const auto styles = styles_per_sample(road, samples);
    const auto rows = evaluate_sample_sections(road, samples);
    ASSERT_EQ(styles.size(), samples.size());
    ASSERT_EQ(rows.size(), samples.size());
    std::size_t changed_at = samples.size();
    for (std::size_t j = 0; j < samples.size(); ++j) {
        if (samples[j].point >= 2 && changed_at == samples.size()) changed_at = j;
        const Style& want = samples[j].point >= 2 ? *road.points[2].style : *road.profile.style;
        EXPECT_EQ(styles[j], want) << j;
        EXPECT_EQ(rows[j][0], want.left) << j;
        EXPECT_EQ(rows[j][1], want.right) << j;
    }
    EXPECT_NEAR(samples[changed_at].s, 40.0f, 1.0f);  // the third point stands at 40 m

    // A sample naming a point past the end of the list takes the road's own style.
    std::vector<RoadSample> odd(1);
    odd[0].point = 99;
    EXPECT_EQ(styles_per_sample(road, odd)[0], *road.profile.style);
    EXPECT_EQ(evaluate_sample_sections(road, odd)[0][0], road.profile.style->left);
}

TEST(Sections, RunoffWidthByCornerRadius) {
    struct Row {
        float radius;
        float full;  // metres at scale 1
    };
    const Row rows[] = {{20.0f, 6.0f}, {-100.0f, 14.1264f}, {290.0f, 40.0f}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.radius);
        const float angle = std::fabs(r.radius) > 200 ? deg(40) : deg(90);
        const auto samples = course({straight(100), arc(r.radius, angle), straight(100)});
        const Road road = runoff_road(0.5f, 1.5f);
        const auto corners = detect_corners(samples, false);
        ASSERT_EQ(corners.size(), 1u);
        const auto rows_out = evaluate_sample_sections(road, samples);
        const std::size_t out = corners[0].outside, in = 1 - out;
        const SidePair& apex = rows_out[static_cast<std::size_t>(corners[0].apex)];
        EXPECT_NEAR(apex[out].verge_m, r.full * 1.5f, 0.01f);
        EXPECT_EQ(apex[out].verge, Verge::Sand);
        EXPECT_EQ(apex[out].asphalt_m, 4.5f);
        EXPECT_EQ(apex[out].barrier, Barrier::None);
        EXPECT_EQ(apex[in], (Side{Verge::Grass, 0.5f, Barrier::None, 3.0f}));
        // Nothing before the range (15 m before the corner) or after it (60 m after).
        EXPECT_EQ(rows_out[static_cast<std::size_t>(corners[0].first - 16)][out].verge_m, 0.5f);
        EXPECT_EQ(rows_out[static_cast<std::size_t>(corners[0].last + 61)][out].verge_m, 0.5f);
    }
}

TEST(Sections, RunoffOnlyOnMainRoadsWithRunoff) {
    const auto samples = course({straight(50), arc(30, deg(90)), straight(50)});
    struct Row {
        std::string name;
        RoadKind kind;
        bool runoff;
        std::size_t count;
    };
    const Row rows[] = {
        {"pit", RoadKind::Pit, true, samples.size()},
        {"shortcut", RoadKind::Shortcut, true, samples.size()},
        {"main without run-off", RoadKind::Main, false, samples.size()},
        {"main with two samples", RoadKind::Main, true, 2},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Road road = runoff_road(0.5f);
        road.kind = r.kind;
        if (!r.runoff) road.profile.runoff.reset();
        const std::span<const RoadSample> part(samples.data(), r.count);
        for (const SidePair& row : evaluate_sample_sections(road, part)) {
            EXPECT_EQ(row[0].verge_m, 0.5f);
            EXPECT_EQ(row[1].verge_m, 0.5f);
        }
    }
}

TEST(Sections, RunoffReplacesOnlyAWiderVerge) {
    // A bend of radius 20 gets exactly 6 m of run-off at its apex.
    const auto samples = course({straight(60), arc(-20, deg(120)), straight(80)});
    const auto corners = detect_corners(samples, false);
    ASSERT_EQ(corners.size(), 1u);
    const auto apex = static_cast<std::size_t>(corners[0].apex);
    for (const float verge : {6.0f, 5.99f}) {
        SCOPED_TRACE(verge);
        Road road = runoff_road(0.0f);
        road.profile.style = style_of(Verge::Gravel, verge, Barrier::Tyres);
        const SidePair row = evaluate_sample_sections(road, samples)[apex];
        const Side& outside = row[corners[0].outside];
        if (verge == 6.0f) {
            EXPECT_EQ(outside, road.profile.style->left);
        } else {
            EXPECT_EQ(outside, (Side{Verge::Sand, 6.0f, Barrier::Tyres, 4.5f}));
        }
    }
}

TEST(Sections, RunoffWidensEachCornersOwnOutside) {
    // Left then right: the first widens the right side, the second the left, and where
    // the two ranges overlap each side keeps its own corner's width.
    const auto samples = course({straight(80), arc(25, deg(90)), straight(20), arc(-25, deg(90)), straight(80)});
    const auto corners = detect_corners(samples, false);
    ASSERT_EQ(corners.size(), 2u);
    const auto rows = evaluate_sample_sections(runoff_road(0.0f), samples);
    const auto a0 = static_cast<std::size_t>(corners[0].apex), a1 = static_cast<std::size_t>(corners[1].apex);
    EXPECT_EQ(rows[a0][1].verge_m, 6.0f);
    EXPECT_EQ(rows[a0][0].verge_m, 0.0f);
    EXPECT_EQ(rows[a1][0].verge_m, 6.0f);
    EXPECT_GT(rows[a1][1].verge_m, 0.0f);  // still inside the first corner's 60 m after it
}

TEST(Sections, OverlappingRangesOnOneSideKeepTheWider) {
    // Two left bends 30 m apart, of radius 20 (6 m) and 100 (about 14.1 m): between them
    // the right side takes the larger of the two ramps, never their sum.
    const auto samples =
        course({straight(80), arc(20, deg(90)), straight(30), arc(100, deg(60)), straight(80)});
    const auto corners = detect_corners(samples, false);
    ASSERT_EQ(corners.size(), 2u);
    const auto rows = evaluate_sample_sections(runoff_road(0.0f), samples);
    float widest = 0.0f;
    for (const SidePair& r : rows) widest = std::max(widest, r[1].verge_m);
    EXPECT_NEAR(widest, 0.141264f * corners[1].radius, 0.01f);
    EXPECT_NEAR(rows[static_cast<std::size_t>(corners[0].apex)][1].verge_m, 6.0f, 1e-5f);
}

// The run-off widths of one corner as the ranges are written: every k from a to b.
std::vector<float> reference_widths(std::size_t n, bool closed, const Corner& c, float full, float ds) {
    const auto m = static_cast<std::int64_t>(closed ? n - 1 : n);
    const std::int64_t a = c.first - std::lround(15.0f / ds), b = c.last + std::lround(60.0f / ds);
    std::vector<float> w(n, 0.0f);
    for (std::int64_t k = a; k <= b; ++k) {
        if (!closed && (k < 0 || k >= m)) continue;
        const std::int64_t i = closed ? wrapped(k, m) : k;
        const float t = static_cast<float>(std::min(k - a, b - k)) * ds / 25.0f;
        w[static_cast<std::size_t>(i)] = std::max(w[static_cast<std::size_t>(i)], full * smoothstep01(t));
    }
    if (closed) w[n - 1] = w[0];
    return w;
}

TEST(Sections, RunoffRangesClipOnOpenRoadsAndWrapOnClosedOnes) {
    struct Row {
        std::string name;
        std::vector<RoadSample> samples;
        bool closed;
    };
    const float half = 50.0f * kPi / 2.0f;
    const std::vector<Row> rows = {
        {"open, bend at the start", course({arc(-30, deg(90)), straight(100)}), false},
        {"open, bend at the end", course({straight(100), arc(30, deg(90)), straight(10)}), false},
        {"closed, starting in a bend",
         course({{half, 50.0f}, straight(150), arc(50, kPi), straight(150), {half, 50.0f}}, true), true},
        // A loop of 126 m whose one corner's range laps it more than once.
        {"closed, a small circle", course({arc(20, 2.0f * kPi)}, true), true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Road road = runoff_road(0.0f);
        road.closed = r.closed;
        const auto corners = detect_corners(r.samples, r.closed);
        ASSERT_FALSE(corners.empty());
        const auto sections = evaluate_sample_sections(road, r.samples);
        const float ds = r.samples[1].s - r.samples[0].s;
        for (const std::size_t side : {0u, 1u}) {
            std::vector<float> want(r.samples.size(), 0.0f);
            for (const Corner& c : corners) {
                if (c.outside != side) continue;
                const float full = std::min(40.0f, std::max(6.0f, 0.141264f * c.radius));
                const auto one = reference_widths(r.samples.size(), r.closed, c, full, ds);
                for (std::size_t j = 0; j < want.size(); ++j) want[j] = std::max(want[j], one[j]);
            }
            for (std::size_t j = 0; j < want.size(); ++j) EXPECT_EQ(sections[j][side].verge_m, want[j]) << side << " " << j;
        }
        if (r.closed) {
            EXPECT_EQ(sections.back(), sections.front());
        }
    }
}

TEST(Sections, BridgeDeckOverridesStyleAndRunoff) {
    // A closed stadium with run-off and a style; a lift 2 m after the start with a 10 m half
    // deck: samples within 10 m of it, the short way round, carry the deck dressing.
    const float half = 50.0f * kPi / 2.0f;
    const auto samples = course({{half, 50.0f}, straight(150), arc(50, kPi), straight(150), {half, 50.0f}}, true);
    Road road = runoff_road(0.0f);
    road.closed = true;
    road.profile.style = style_of(Verge::Astroturf, 0.0f, Barrier::Fence);
    road.profile.bridge_lifts.push_back(BridgeLift{2.0f, 6.0f, 10.0f, 30.0f, 0.0f});
    const float length = samples.back().s;
    const auto rows = evaluate_sample_sections(road, samples);
    const Side deck{Verge::Runoff, 1.0f, Barrier::Concrete, 3.0f};
    for (std::size_t j = 0; j < samples.size(); ++j) {
        const float d = std::fabs(samples[j].s - 2.0f);
        const bool on = std::min(d, length - d) <= 10.0f;
        if (on) {
            EXPECT_EQ(rows[j][0], deck) << j;
            EXPECT_EQ(rows[j][1], deck) << j;
        } else {
            EXPECT_EQ(rows[j][0].barrier, Barrier::Fence) << j;
        }
    }
    // The deck reaches back across the start: the last samples lie on it too.
    EXPECT_EQ(rows[samples.size() - 5][0], deck);
    // On the deck the reach is half the width + 1.3 m.
    const auto reach = road_outer_half_widths(road, samples);
    EXPECT_FLOAT_EQ(reach[0], 5.0f + 1.0f + 0.3f);
}

TEST(Sections, OuterHalfWidth) {
    struct Row {
        std::string name;
        Side left, right;
        bool kerbs;
        float want;  // for a 10 m sample
    };
    const Row rows[] = {
        {"grass both sides", {Verge::Grass, 3.0f, Barrier::None, 3.0f}, {Verge::Grass, 2.0f, Barrier::None, 3.0f}, false, 8.0f},
        {"kerbs lift a zero verge to 1 m", {Verge::Grass, 0.0f, Barrier::None, 3.0f}, {Verge::Grass, 0.0f, Barrier::None, 3.0f}, true, 6.0f},
        {"negative verge counts 0", {Verge::Grass, -4.0f, Barrier::None, 3.0f}, {Verge::Grass, -4.0f, Barrier::None, 3.0f}, false, 5.0f},
        {"negative verge with kerbs counts 1", {Verge::Grass, -4.0f, Barrier::None, 3.0f}, {Verge::Grass, -4.0f, Barrier::None, 3.0f}, true, 6.0f},
        {"NaN verge counts the least", {Verge::Grass, kNaN, Barrier::None, 3.0f}, {Verge::Grass, kNaN, Barrier::Armco, 3.0f}, true, 6.35f},
        {"tyres on the narrower side win", {Verge::Grass, 3.0f, Barrier::None, 3.0f}, {Verge::Grass, 2.0f, Barrier::Tyres, 3.0f}, false, 8.25f},
        {"larger side only, not the sum", {Verge::Grass, 3.0f, Barrier::Concrete, 3.0f}, {Verge::Grass, 3.0f, Barrier::Fence, 3.0f}, false, 8.3f},
        {"wall and fence", {Verge::Grass, 1.0f, Barrier::WallAndFence, 3.0f}, {Verge::Grass, 0.0f, Barrier::None, 3.0f}, false, 6.3f},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<RoadSample> samples(1);
        samples[0].width = 10.0f;
        const std::vector<SidePair> pairs = {{r.left, r.right}};
        const auto out = section_outer_half_widths(pairs, samples, r.kerbs);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_FLOAT_EQ(out[0], r.want);
    }
    // Over the shorter list.
    std::vector<RoadSample> three(3);
    const std::vector<SidePair> two(2);
    EXPECT_EQ(section_outer_half_widths(two, three, true).size(), 2u);
}

// The reach taken in one pass is the reach of the evaluated rows, bit for bit: styles
// changing along the road (NaN and negative verges among them), run-off on either side of
// corners that cross a closed road's start, bridge decks, with and without kerbs.
TEST(Sections, OuterHalfWidthsInOnePassMatchTheRows) {
    const float half = 50.0f * kPi / 2.0f;
    const auto stadium = course({{half, 50.0f}, straight(150), arc(50, kPi), straight(150), {half, 50.0f}}, true);
    const auto esses = course({straight(60), arc(40, 1.2f), straight(30), arc(-25, 1.5f), arc(120, 0.8f), straight(40)});
    for (const bool closed : {true, false}) {
        for (const bool kerbs : {true, false}) {
            for (const bool deck : {true, false}) {
                SCOPED_TRACE(::testing::Message() << closed << kerbs << deck);
                const auto& samples = closed ? stadium : esses;
                Road road = runoff_road(2.0f, closed ? 1.0f : 0.6f);
                road.closed = closed;
                road.profile.kerbs = kerbs;
                while (road.points.size() < 6) road.points.push_back(road.points.back());
                road.points[1].style = style_of(Verge::Gravel, 30.0f, Barrier::Tyres);
                road.points[2].style = style_of(Verge::Grass, kNaN, Barrier::Armco);
                road.points[3].style = style_of(Verge::Sand, -3.0f, Barrier::WallAndFence);
                road.points[3].style->right = Side{Verge::Grass, 0.5f, Barrier::None, 1.0f};
                if (deck) road.profile.bridge_lifts.push_back(BridgeLift{2.0f, 6.0f, 10.0f, 30.0f, 0.0f});
                std::vector<RoadSample> marked = samples;
                for (std::size_t j = 0; j < marked.size(); ++j) marked[j].point = (j * 7 / marked.size()) % 6;
                marked[marked.size() / 2].point = 99;  // past the points: the road's own style
                const std::vector<Corner> corners = detect_corners(marked, closed);
                ASSERT_FALSE(corners.empty());
                const auto rows = section_outer_half_widths(evaluate_sample_sections(road, marked, corners), marked, kerbs);
                const auto once = road_outer_half_widths(road, marked, corners);
                ASSERT_EQ(once.size(), rows.size());
                for (std::size_t j = 0; j < rows.size(); ++j) ASSERT_EQ(std::bit_cast<std::uint32_t>(once[j]), std::bit_cast<std::uint32_t>(rows[j])) << j;
                // Measured in one go: the same corners, reaches and ground positions.
                const auto same = [&](const MeasuredRoad& measured, const std::vector<Corner>& want_corners,
                                      const std::vector<float>& want_reach) {
                    ASSERT_EQ(measured.corners.size(), want_corners.size());
                    for (std::size_t k = 0; k < want_corners.size(); ++k) {
                        const Corner &a = measured.corners[k], &b = want_corners[k];
                        EXPECT_TRUE(a.first == b.first && a.last == b.last && a.apex == b.apex && a.outside == b.outside &&
                                    std::bit_cast<std::uint32_t>(a.radius) == std::bit_cast<std::uint32_t>(b.radius)) << k;
                    }
                    ASSERT_EQ(measured.reach.size(), want_reach.size());
                    for (std::size_t j = 0; j < want_reach.size(); ++j) {
                        ASSERT_EQ(std::bit_cast<std::uint32_t>(measured.reach[j]), std::bit_cast<std::uint32_t>(want_reach[j])) << j;
                        ASSERT_EQ(measured.x[j], marked[j].pos.x);
                        ASSERT_EQ(measured.z[j], marked[j].pos.z);
                    }
                };
                same(measure_road(road, marked, false), corners, once);
                road.kind = RoadKind::Shortcut;  // no run-off
                const auto plain = road_outer_half_widths(road, marked);
                same(measure_road(road, marked, false), {}, plain);
                same(measure_road(road, marked, true), corners, plain);
                EXPECT_EQ(plain, section_outer_half_widths(evaluate_sample_sections(road, marked), marked, kerbs));
                // Every third sample alone reaches as far, the decks found from the whole
                // road's length; none reaches past the bound beyond half its width.
                std::vector<RoadSample> some;
                for (std::size_t j = 0; j < marked.size(); j += 3) some.push_back(marked[j]);
                const auto of_some = road_outer_half_widths_of_some(road, some, marked.back().s);
                ASSERT_EQ(of_some.size(), some.size());
                const float beyond = road_reach_beyond_half_width(road);
                for (std::size_t j = 0; j < some.size(); ++j) {
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(of_some[j]), std::bit_cast<std::uint32_t>(plain[3 * j])) << j;
                    ASSERT_LE(of_some[j], some[j].width * 0.5f + beyond) << j;
                }
                EXPECT_EQ(beyond, 30.0f + 1.25f);  // the gravel verge with tyres
            }
        }
    }
}

TEST(Sections, PerRoadListsPairRoadsWithTheirSamples) {
    std::vector<Road> roads = {straight_road(3), straight_road(2), straight_road(4)};
    roads[1].profile.verge_m = 2.0f;
    roads[1].profile.kerbs = false;
    roads[1].profile.wall = true;
    const auto lists = sample_all_roads_1m(std::span<const Road>(roads.data(), 2));
    const auto sections = evaluate_sections_for_roads(roads, lists);
    const auto reach = outer_half_widths_for_roads(roads, lists);
    ASSERT_EQ(sections.size(), 2u);  // the shorter of the two lists
    ASSERT_EQ(reach.size(), 2u);
    ASSERT_EQ(reach[1].size(), lists[1].size());
    ASSERT_EQ(sections[1].size(), lists[1].size());
    EXPECT_EQ(sections[1][0][0], (Side{Verge::Grass, 2.0f, Barrier::Concrete, 3.0f}));
    EXPECT_FLOAT_EQ(reach[0][0], 5.0f + 8.0f);
    EXPECT_FLOAT_EQ(reach[1][0], 5.0f + 2.0f + 0.3f);
}

TEST(Sections, ClearanceCirclesRoadAfterRoad) {
    std::vector<Road> roads = {straight_road(2), Road{}, straight_road(3, 10.0f)};
    roads[2].points[0].pos.x = 50.0f;
    roads[2].points[1].pos.x = 50.0f;
    roads[2].points[2].pos.x = 50.0f;
    roads[2].profile.verge_m = 1.5f;
    const auto circles = road_clearance_circles(roads);
    ASSERT_EQ(circles.size(), 21u + 21u);  // 20 m and 20 m at 1 m; the empty road adds none
    EXPECT_FLOAT_EQ(circles[0].radius, 5.0f + 8.0f + 5.0f);
    EXPECT_FLOAT_EQ(circles[21].x, 50.0f);
    EXPECT_FLOAT_EQ(circles[21].radius, 5.0f + 1.5f + 5.0f);
    EXPECT_NEAR(circles[41].z, 20.0f, 1e-4f);
}

}  // namespace
}  // namespace korvath
