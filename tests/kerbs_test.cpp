/*
 * Checks kerb building in stages, mostly on synthetic roads sampled every metre. Flags mark
 * samples in tight bends, short runs are dropped and long ones widened, and the settled mask
 * becomes fade weights from 0 to 1, which scale the strip and sausage cross-sections; the last
 * tests place sausages round a corner and read the finished meshes. On closed roads the stages
 * differ in length: sample flags leave out the closing sample, settling appends a copy of the
 * first entry, and the ramp expects that copy in its input. Expected numbers therefore depend on
 * both the spacing and the closed flag.
 */
#include "kerbs.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "road_mesh_fixtures.hpp"

namespace korvath {
namespace {

using test::arc_samples;
using test::plain_road;
using test::straight_samples;

// "0011" -> {0, 0, 1, 1}
std::vector<std::uint8_t> mask_of(const std::string& bits) {
    std::vector<std::uint8_t> out;
    for (char c : bits) out.push_back(c == '1' ? 1 : 0);
    return out;
}

// Any non-zero byte becomes '1', so masks are compared by whether a flag is set, and a failed
// comparison prints the two patterns.
std::string bits_of(const std::vector<std::uint8_t>& mask) {
    std::string out;
    for (std::uint8_t b : mask) out.push_back(b ? '1' : '0');
    return out;
}

// The threshold is exercised from both sides, with radius 100 flagged and 200 not, and in both
// turning directions, so the sign of the curvature must not matter.
TEST(KerbSampleFlags, TighterThanRadius150) {
    struct Case {
        const char* name;
        std::vector<RoadSample> samples;
        bool flagged;
    };
    std::vector<RoadSample> coincident = arc_samples(100.0f, 60, 10.0f, true);
    for (RoadSample& s : coincident) s.s = 0.0f;
    const Case cases[] = {
        {"radius 100", arc_samples(100.0f, 60, 10.0f, true), true},
        {"radius 100 to the right", arc_samples(100.0f, 60, 10.0f, false), true},
        {"radius 200", arc_samples(200.0f, 60, 10.0f, true), false},
        {"straight", straight_samples(60, 10.0f), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> f = kerb_sample_flags(c.samples, false, 1.0f);
        ASSERT_EQ(f.size(), c.samples.size());
        // Sample 30 is the middle of the 61 that 60 steps produce, far from the ends, where an
        // open road has neighbours on one side only. The size assertion above keeps this index in
        // range.
        EXPECT_EQ(f[30] != 0, c.flagged);
    }
    EXPECT_EQ(bits_of(kerb_sample_flags(arc_samples(100.0f, 20, 10.0f, true), false, 0.0f)),
              std::string(21, '0'));  // no spacing, no arc
    // 20 steps give 21 samples, but a closed road gets 20 flags because its last sample stands for
    // the first one again.
    EXPECT_EQ(kerb_sample_flags(arc_samples(100.0f, 20, 10.0f, true), true, 1.0f).size(), 20u);
}

TEST(SettleKerbFlags, ShortRunsGoTheRestWidens) {
    struct Case {
        const char* name;
        std::string flags;
        bool closed;
        // Metres between samples. The 10 m minimum run and the 5 m widening are converted to
        // sample counts with it, so the same mask settles differently at another spacing.
        float ds;
        std::string expected;
    };
    const std::string z20(20, '0');
    // Input and output have equal length on open roads, and a run touching an end widens inwards
    // only: 12 set flags at the start become 17. Closed results are one longer than their input.
    // In the seam case 7 flags at the start and 5 at the end count as one run of 12, which grows
    // to 12 and 10, and the final "1" repeats the first entry.
    const Case cases[] = {
        {"run of 9 cleared", z20 + std::string(9, '1') + z20, false, 1.0f, std::string(49, '0')},
        {"run of 10 widened by 5", z20 + std::string(10, '1') + z20, false, 1.0f,
         std::string(15, '0') + std::string(20, '1') + std::string(15, '0')},
        {"run at the open start", std::string(12, '1') + z20, false, 1.0f, std::string(17, '1') + std::string(15, '0')},
        // At 2 m spacing 10 m are 5 samples and 5 m are 3 (2.5 rounds away from zero).
        {"2 m spacing", std::string(10, '0') + "11111" + std::string(10, '0'), false, 2.0f,
         "0000000" + std::string(11, '1') + "0000000"},
        {"closed, all set", std::string(30, '1'), true, 1.0f, std::string(31, '1')},
        {"closed, run across the seam", std::string(7, '1') + std::string(28, '0') + std::string(5, '1'), true, 1.0f,
         std::string(12, '1') + std::string(18, '0') + std::string(10, '1') + "1"},
        {"closed, short run across the seam", "11" + std::string(30, '0') + "1111", true, 1.0f,
         std::string(37, '0')},
        {"NaN spacing keeps runs as they are", z20 + "1" + z20, false, std::nanf(""), z20 + "1" + z20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bits_of(settle_kerb_flags(mask_of(c.flags), c.closed, c.ds)), c.expected);
    }
}

TEST(MaskRampWeights, SmoothstepOfTheDistanceToTheNearestGap) {
    struct Case {
        const char* name;
        // For a closed road the last character repeats the first, as settle_kerb_flags returns it,
        // so "1111" describes three distinct samples.
        std::string mask;
        bool closed;
        float ramp;
        std::vector<float> expected;
    };
    // Each weight is 3t² - 2t³, with t the distance to the nearest gap divided by the ramp, capped
    // at 1. One metre into a 4 m ramp t is 0.25, giving 0.1875 - 0.03125 = 0.15625. With a 1.5 m
    // ramp, one metre gives t = 2/3 and 0.7407, and two metres already reach 1.
    const Case cases[] = {
        {"long run", "0111111111", false, 4.0f,
         {0.0f, 0.15625f, 0.5f, 0.84375f, 1.0f, 1.0f, 1.0f, 0.84375f, 0.5f, 0.15625f}},
        {"open ends count as gaps", "111", false, 4.0f, {0.15625f, 0.5f, 0.15625f}},
        {"closed, all set", "1111", true, 4.0f, {1.0f, 1.0f, 1.0f, 1.0f}},
        {"closed, fewer than two", "1", true, 4.0f, {0.0f}},
        // Unique entries 1 1 0 1 1: the counts wrap round the loop (2 1 0 1 2), then the
        // first is repeated.
        {"closed, wrapping", "110111", true, 4.0f, {0.5f, 0.15625f, 0.0f, 0.15625f, 0.5f, 0.5f}},
        {"ramp of 1.5 m", "01110", false, 1.5f, {0.0f, 0.7407408f, 1.0f, 0.7407408f, 0.0f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> w = mask_ramp_weights(mask_of(c.mask), c.closed, 1.0f, c.ramp);
        ASSERT_EQ(w.size(), c.expected.size());
        for (std::size_t i = 0; i < c.expected.size(); ++i) EXPECT_NEAR(w[i], c.expected[i], 1e-6f) << i;
    }
    EXPECT_TRUE(mask_ramp_weights({}, false, 1.0f, 4.0f).empty());
}

TEST(RoadKerbWeights, KerbsInTightBendsOnly) {
    const Road on = plain_road(RoadKind::Main, true);
    const Road off = plain_road(RoadKind::Main, false);
    // Starts from 0, so an empty result and one of all zeros both read as "no kerb".
    const auto peak = [](const std::vector<float>& w) {
        float m = 0.0f;
        for (float x : w) m = std::max(m, x);
        return m;
    };
    EXPECT_EQ(peak(road_kerb_weights(on, arc_samples(100.0f, 80, 10.0f, true), 1.0f)), 1.0f);
    EXPECT_EQ(peak(road_kerb_weights(on, arc_samples(200.0f, 80, 10.0f, true), 1.0f)), 0.0f);
    EXPECT_EQ(peak(road_kerb_weights(off, arc_samples(100.0f, 80, 10.0f, true), 1.0f)), 0.0f);
    // One step makes only two samples, too few for a bend to be measured, so no kerb appears even
    // at radius 10.
    EXPECT_EQ(peak(road_kerb_weights(on, arc_samples(10.0f, 1, 10.0f, true), 1.0f)), 0.0f);

    // On an open road a kerb reaching the end still fades out there.
    const std::vector<float> open = road_kerb_weights(on, arc_samples(100.0f, 80, 10.0f, true), 1.0f);
    EXPECT_EQ(open.front(), 0.15625f);
    EXPECT_EQ(open.back(), 0.15625f);

    // A closed circle of radius 50, flagged everywhere: kerb everywhere, with no fade.
    std::vector<RoadSample> circle = arc_samples(50.0f, 314, 10.0f, true);
    // 314 steps of one metre stop about 0.16 m short of the full circumference of 314.16 m.
    // Copying the first sample over the last closes the loop exactly, but also copies its distance
    // of 0, so the length has to be put back afterwards.
    circle.back() = circle.front();
    circle.back().s = 314.0f;
    Road loop = on;
    loop.closed = true;
    for (float w : road_kerb_weights(loop, circle, 1.0f)) ASSERT_EQ(w, 1.0f);
}

TEST(KerbProfiles, StripAndSausageShapes) {
    // Points run from the outer side in to the road edge at 5 m. The weight scales the width:
    // offsets of 1, 0.6, 0.25 and 0 m at weight 1 are halved at 0.5. A raised strip's heights
    // scale too, while a flat one lies at 0.02 m.
    const std::array<Vec2, 4> flat = kerb_strip_profile(5.0f, 1.0f, false);
    const std::array<Vec2, 4> raised = kerb_strip_profile(5.0f, 0.5f, true);
    const std::array<Vec2, 4> flat_expected{Vec2{6.0f, 0.02f}, Vec2{5.6f, 0.02f}, Vec2{5.25f, 0.02f},
                                            Vec2{5.0f, 0.02f}};
    const std::array<Vec2, 4> raised_expected{Vec2{5.5f, 0.0f}, Vec2{5.3f, 0.025f}, Vec2{5.125f, 0.0225f},
                                              Vec2{5.0f, 0.01f}};
    EXPECT_EQ(flat, flat_expected);
    EXPECT_EQ(raised, raised_expected);

    // The sausage stands 1.05 .. 1.40 m off the edge of a 10 m road, 0.12 m on its 0.02 m base.
    const SausageShape& sausage = sausage_shapes()[0];
    EXPECT_EQ(sausage.material, "kerb_sausage");
    EXPECT_EQ(sausage_shapes()[1].material, "kerb_baguette");
    // Takes the full road width of 10 m, where kerb_strip_profile above takes the edge distance of
    // 5 m. The outer foot is at 5 + 1.40 = 6.40 m and the inner at 5 + 1.05 = 6.05 m.
    const std::array<Vec2, 5> p = sausage_profile(sausage, 10.0f, 1.0f);
    EXPECT_NEAR(p[0].x, 6.40f, 1e-6f);
    EXPECT_NEAR(p[4].x, 6.05f, 1e-6f);
    EXPECT_NEAR(p[2].y, 0.14f, 1e-6f);
    EXPECT_EQ(p[0].y, 0.02f);
    // At weight 0 it keeps 5 % of its width and no height.
    const std::array<Vec2, 5> gone = sausage_profile(sausage, 10.0f, 0.0f);
    // The full width is 1.40 - 1.05 = 0.35 m, and 5 % of it is 0.0175 m.
    EXPECT_NEAR(gone[0].x - gone[4].x, 0.0175f, 1e-6f);
    for (const Vec2& q : gone) EXPECT_EQ(q.y, 0.02f);

    // Either the flag or the Raised shape raises the strip, except that the Sausage shape
    // overrides the flag.
    Style st;
    EXPECT_FALSE(kerb_is_raised(st));
    st.kerb_raised = true;
    EXPECT_TRUE(kerb_is_raised(st));
    st.kerb_shape = KerbShape::Sausage;
    EXPECT_FALSE(kerb_is_raised(st));
    st.kerb_shape = KerbShape::Raised;
    st.kerb_raised = false;
    EXPECT_TRUE(kerb_is_raised(st));
}

// A straight lead-in, a 90 degree left bend of radius 50 and a straight lead-out.
std::vector<RoadSample> left_corner() {
    std::vector<RoadSample> out = straight_samples(40, 10.0f);
    for (RoadSample s : arc_samples(50.0f, 79, 10.0f, true)) {
        // The first sample of each later piece coincides with the last one already stored. Keeping
        // it would put two samples at the same distance along the road.
        if (s.s == 0.0f) continue;
        s.pos += Vec3{0.0f, 0.0f, 40.0f};
        s.s += 40.0f;
        out.push_back(s);
    }
    // Taken by value, since the push_back calls below may reallocate the vector and leave a
    // reference dangling.
    const RoadSample end = out.back();
    for (RoadSample s : straight_samples(60, 10.0f, end.pos, end.tangent)) {
        if (s.s == 0.0f) continue;
        s.s += end.s;
        out.push_back(s);
    }
    return out;
}

TEST(CornerSausageFlags, InsideAroundTheApexOutsideAfterIt) {
    const std::vector<RoadSample> s = left_corner();
    const std::vector<Corner> corners = detect_corners(s, false);
    ASSERT_EQ(corners.size(), 1u);
    const Corner& c = corners[0];
    const auto flags = corner_sausage_flags(s, false, 1.0f);
    for (std::size_t i = 0; i < s.size(); ++i) {
        SCOPED_TRACE(i);
        // Signed, so that the comparison with apex - 8 also holds when that bound is negative.
        const auto k = static_cast<std::int64_t>(i);
        // At one metre per sample this is 8 m either side of the apex, 17 flags in all. The
        // outside run starts 10 m after the apex and lasts until 15 m past the corner's end.
        EXPECT_EQ(flags[0][i] != 0, k >= c.apex - 8 && k <= c.apex + 8);  // left: the inside
        EXPECT_EQ(flags[1][i] != 0, k >= c.apex + 10 && k <= c.last + 15);
    }
    for (const auto& side : corner_sausage_flags(std::span(s).first(2), false, 1.0f)) {
        EXPECT_EQ(bits_of(side), "00");
    }
}

TEST(KerbItems, OneItemPerStyleAndRaisedPairSausagesInShapeOrder) {
    // The left corner, with a raised Baguette style from the apex on (control point 1).
    std::vector<RoadSample> s = left_corner();
    const std::int64_t apex = detect_corners(s, false)[0].apex;
    // Each sample's point selects the control point whose style applies, so the style changes at
    // the apex, between the inside sausage and the outside one.
    for (std::size_t i = static_cast<std::size_t>(apex); i < s.size(); ++i) s[i].point = 1;
    Road road = plain_road(RoadKind::Main, true);
    road.points.resize(2);
    Style first;
    first.kerb_shape = KerbShape::Sausage;
    Style second;
    second.kerb_shape = KerbShape::Baguette;
    second.kerb_raised = true;  // does not raise a baguette's strip
    Style third = second;
    third.kerb_shape = KerbShape::Raised;
    road.points[0].style = first;
    road.points[1].style = second;

    const SectionContext ctx = make_section_context(road, s, {});
    std::vector<SectionItem> items;
    push_kerb_items(ctx, items);
    // Neither style raises its strip, so one flat strip item covers both, followed by one item for
    // each sausage shape.
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].material, "kerb_red");
    EXPECT_EQ(items[0].object, "kerb");
    EXPECT_EQ(*items[0].physics, "KERB");
    EXPECT_EQ(items[1].material, "kerb_sausage");
    EXPECT_EQ(items[2].material, "kerb_baguette");
    for (std::size_t k = 1; k < 3; ++k) {
        EXPECT_EQ(items[k].object, "sausage");
        EXPECT_EQ(*items[k].physics, "WALL");
        EXPECT_FALSE(items[k].mesh.indices.empty());
    }
    // The inside sausage stands 1.05 .. 1.40 m beyond the edge: 56.05 .. 56.40 m from the
    // bend's centre is the outside, 43.60 .. 43.95 m the inside.
    const Vec3 centre{50.0f, 0.0f, 40.0f};
    // Goes through the indices, so only vertices that triangles use are checked.
    for (std::uint32_t i : items[1].mesh.indices) {
        const Vec3 p = items[1].mesh.vertices[i].pos;
        // Distance from the bend's centre measures the offset from the road only within the arc.
        // The lead-in lies at z below 40 and the lead-out at x above 50.
        if (p.z < 40.0f || p.x > 50.0f) continue;  // the bend only
        const float r = std::hypot(p.x - centre.x, p.z - centre.z);
        const bool inside = r < 50.0f;
        EXPECT_GE(inside ? 50.0f - r : r - 50.0f, 6.05f - 1e-3f);
        EXPECT_LE(inside ? 50.0f - r : r - 50.0f, 6.40f + 1e-3f);
        EXPECT_LE(p.y, 0.14f + 1e-5f);
    }

    // A raised shape from the apex on splits the strip into a flat and a raised item.
    road.points[1].style = third;
    const SectionContext split = make_section_context(road, s, {});
    items.clear();
    push_kerb_items(split, items);
    // Only the two strips are examined, as the first style's sausage may add an item behind them.
    ASSERT_GE(items.size(), 2u);
    EXPECT_EQ(items[0].material, "kerb_red");
    EXPECT_EQ(items[1].material, "kerb_red");
    EXPECT_EQ(test::extent_of(items[0].mesh).y1, 0.02f);
    // 0.05 m is the raised profile's peak at full weight, twice the 0.025 m expected at weight 0.5
    // in the profile test.
    EXPECT_NEAR(test::extent_of(items[1].mesh).y1, 0.05f, 1e-5f);
}

}  // namespace
}  // namespace korvath
