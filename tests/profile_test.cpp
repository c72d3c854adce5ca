/*
 * Checks how a road becomes a plot of height, gradient and banking, and how pointer input on that
 * plot becomes an edit. Control points from road_through and flat ground from level go into
 * build_road_profile; the profile feeds profile_scales, and scales plus a ProfileGeometry place
 * handles on screen and find them again. In the interaction tests a ProfileDrag carries state from
 * one simulated frame to the next, so the order of the frame calls matters. Simple roads over flat
 * ground keep the expected numbers workable by hand.
 */
#include "profile.hpp"

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

namespace korvath {
namespace {

using Kind = ProfileAction::Kind;

// Flat ground from -1000 to +1000 m on both axes: 21 nodes at 100 m make 20 steps, or 2000 m. The
// data must hold nx * nz values, hence 21 * 21. The test roads lie inside this square; a longer
// one may need a larger grid.
HeightGrid level(float height) {
    return HeightGrid{{-1000.0f, -1000.0f}, 100.0f, 21, 21, std::vector<float>(21 * 21, height)};
}

// Each point gets the same width and banking and no style of its own, so a test varies positions,
// closure and a single bank angle.
Road road_through(std::vector<Vec3> points, bool closed = false, float bank_deg = 0.0f) {
    Road r;
    r.closed = closed;
    r.profile = default_profile();
    for (Vec3 p : points) r.points.push_back(CtrlPt{p, 10.0f, bank_deg, {}});
    return r;
}

std::vector<float> heights(const std::vector<CtrlPt>& pts) {
    std::vector<float> h;
    for (const CtrlPt& p : pts) h.push_back(p.pos.y);
    return h;
}

// ---------------------------------------------------------------------------------------
// Data

TEST(RoadProfileData, ARoadWithoutSamplesHasAnEmptyProfile) {
    // Three points no more than about 0.28 m apart: having control points does not guarantee
    // samples, so code reading the first or last sample has to allow for empty lists.
    const RoadProfile p = build_road_profile(road_through({{0, 0, 0}, {0.2f, 0, 0.2f}, {0.1f, 0, 0}}), level(0));
    EXPECT_TRUE(p.samples.empty());
    EXPECT_TRUE(p.road_heights.empty());
    EXPECT_TRUE(p.grades_pct.empty());
    EXPECT_TRUE(p.handles.empty());
    EXPECT_EQ(p.length_m, 0.0f);
}

TEST(RoadProfileData, HandlesSitAtSegmentStartsAndAnOpenRoadsEnd) {
    const std::vector<Vec3> pts{{0, 0, 0}, {0, 0, 50}, {0, 0, 100}, {0, 0, 150}};
    // Four points make three 50 m segments on an open road, so handles are due at 0, 50, 100 and
    // 150 m. A metre of slack is allowed for where sampling puts them, but the end handle must
    // equal length_m exactly.
    const RoadProfile open = build_road_profile(road_through(pts), level(0));
    ASSERT_EQ(open.handles.size(), 4u);
    for (std::uint64_t i = 0; i < 4; ++i) {
        EXPECT_EQ(open.handles[i].point, i);
        EXPECT_NEAR(open.handles[i].s, 50.0f * static_cast<float>(i), 1.0f) << i;
    }
    EXPECT_EQ(open.handles[3].s, open.length_m);
    EXPECT_EQ(open.road_heights.size(), open.samples.size());
    EXPECT_EQ(open.terrain_heights.size(), open.samples.size());
    EXPECT_EQ(open.banks_deg.size(), open.samples.size());

    // On a loop the fourth point starts the segment back to the first. Four points therefore still
    // give four handles, and the last one lies a whole side short of the total length.
    const std::vector<Vec3> square{{0, 0, 0}, {100, 0, 0}, {100, 0, 100}, {0, 0, 100}};
    const RoadProfile closed = build_road_profile(road_through(square, true), level(0));
    ASSERT_EQ(closed.handles.size(), 4u);
    for (std::uint64_t i = 0; i < 4; ++i) EXPECT_EQ(closed.handles[i].point, i);
    EXPECT_LT(closed.handles[3].s, closed.length_m) << "no end handle on a loop";
}

TEST(RoadProfileData, GradientBankingAndTerrainPerSample) {
    // 10 m of rise over 100 m of run: 10 / sqrt(100^2 + 10^2) per metre of road.
    const RoadProfile ramp = build_road_profile(road_through({{0, 0, 0}, {0, 10, 100}}), level(42.0f));
    ASSERT_GT(ramp.samples.size(), 10u);
    // The tolerance separates the two ways of measuring slope: rise over distance along the road
    // gives 9.950, rise over horizontal run would give 10.0 and fail. Start, middle and end are
    // checked because the end samples have a neighbour on one side only.
    EXPECT_NEAR(ramp.grades_pct[0], 9.95f, 0.005f);
    EXPECT_EQ(ramp.grades_pct[0], profile_grade_at(ramp.road_heights, ramp.samples, 0));
    EXPECT_NEAR(ramp.grades_pct[ramp.samples.size() / 2], 9.95f, 0.005f);
    EXPECT_NEAR(ramp.grades_pct.back(), 9.95f, 0.005f);
    EXPECT_EQ(ramp.terrain_heights[7], 42.0f);
    EXPECT_EQ(ramp.road_heights.back(), ramp.samples.back().pos.y);
    // The span holds one sample while the height list is longer. With no second sample there is no
    // distance to divide by, and the answer must be 0 rather than NaN.
    EXPECT_EQ(profile_grade_at(ramp.road_heights, std::span(ramp.samples).first(1), 0), 0.0f) << "one sample";

    // The left edge raised by 5 degrees reads +5.
    const RoadProfile rolled = build_road_profile(road_through({{0, 0, 0}, {0, 0, 100}}, false, 5.0f), level(0));
    EXPECT_NEAR(rolled.banks_deg[3], 5.0f, 1e-4f);
}

// The panel's profile is rebuilt every frame into lists that keep their memory: nothing of
// a longer road, a loop's missing end handle or an earlier terrain may stay behind.
TEST(RoadProfileData, AProfileBuiltIntoReusedListsEqualsAFreshOne) {
    // The order of the rows matters: the longest road comes first so that later ones must shrink
    // the lists, and the road without samples sits before the last row so that lists are also
    // refilled from empty.
    const struct {
        const char* name;
        Road road;
        float ground;
    } rows[] = {
        {"a long open climb", road_through({{0, 0, 0}, {0, 5, 200}, {0, 30, 400}}), 3.0f},
        {"a short loop", road_through({{0, 0, 0}, {40, 0, 0}, {40, 2, 40}}, true, 8.0f), -1.0f},
        {"no samples", road_through({{0, 0, 0}, {0.2f, 0, 0.2f}}), 0.0f},
        {"a short straight", road_through({{0, 0, 0}, {0, 0, 30}}), 7.0f},
    };
    // Both objects live outside the loop on purpose. Moving them inside would give each row fresh
    // lists and leave nothing to test.
    RoadSampler sampler;
    RoadProfile reused;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const HeightGrid ground = level(row.ground);
        build_road_profile(row.road, ground, sampler, reused);
        const RoadProfile fresh = build_road_profile(row.road, ground);
        // An ASSERT, because the loop below indexes the reused samples by the size of the fresh
        // ones.
        ASSERT_EQ(reused.samples.size(), fresh.samples.size());
        for (std::size_t i = 0; i < fresh.samples.size(); ++i) {
            EXPECT_EQ(reused.samples[i].pos, fresh.samples[i].pos);
            EXPECT_EQ(reused.samples[i].s, fresh.samples[i].s);
        }
        // Floats are compared exactly: both overloads get the same road and ground, so a
        // difference of even one bit points to something left over.
        EXPECT_EQ(reused.road_heights, fresh.road_heights);
        EXPECT_EQ(reused.terrain_heights, fresh.terrain_heights);
        EXPECT_EQ(reused.grades_pct, fresh.grades_pct);
        EXPECT_EQ(reused.banks_deg, fresh.banks_deg);
        EXPECT_EQ(reused.handles, fresh.handles);
        EXPECT_EQ(reused.length_m, fresh.length_m);
    }
}

TEST(RoadProfileData, SmoothingRunsThreePassesOnTheRangeOnly) {
    struct Row {
        const char* name;
        std::uint64_t first, last;
        bool closed;
        std::vector<float> expected;
    };
    // Each pass sets a height to (previous + 2 * own + next) / 4 from the heights before that
    // pass. Index 1 alone goes 10, 5, 2.5, 1.25. For the whole road the inner pair goes (5, 5),
    // (3.75, 6.25), (3.4375, 6.5625); updating in place would give 3.75 for the second point in
    // the first pass. The ends of an open road stay fixed, so the range 2 to 99 moves index 2
    // alone: 0, 5, 7.5, 8.75.
    const std::vector<Row> rows{
        {"open, all", 0, 3, false, {0.0f, 3.4375f, 6.5625f, 10.0f}},
        {"open, index 1 alone", 1, 1, false, {0.0f, 1.25f, 0.0f, 10.0f}},
        {"past the end is skipped", 2, 99, false, {0.0f, 10.0f, 8.75f, 10.0f}},
        {"first > last", 3, 1, false, {0.0f, 10.0f, 0.0f, 10.0f}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Road r = road_through({{0, 0, 0}, {0, 10, 50}, {0, 0, 100}, {0, 10, 150}});
        smooth_point_heights(r.points, row.first, row.last, row.closed);
        const std::vector<float> got = heights(r.points);
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], row.expected[i], 1e-5f) << i;
    }

    Road loop = road_through({{0, 0, 0}, {0, 10, 50}, {50, 0, 50}, {50, 10, 0}}, true);
    // With wrapping each point lies between two neighbours of the other height: (10 + 0 + 10) / 4
    // and (0 + 20 + 0) / 4 are both 5, so the first pass levels the loop and the others leave it
    // so.
    smooth_point_heights(loop.points, 0, 3, true);
    for (float h : heights(loop.points)) EXPECT_NEAR(h, 5.0f, 1e-5f) << "wrapped neighbours: all four move";

    // Two points stay as they are even when closed, where both neighbours of a point would be the
    // same other point.
    Road two = road_through({{0, 0, 0}, {0, 10, 50}});
    smooth_point_heights(two.points, 0, 1, true);
    EXPECT_EQ(heights(two.points), (std::vector<float>{0.0f, 10.0f}));
}

TEST(RoadProfileData, SampleAtDistanceIsTheFirstNotBefore) {
    const RoadProfile p = build_road_profile(road_through({{0, 0, 0}, {0, 0, 10}}), level(0));
    // Distances before the start give the first sample and distances past the end give the last.
    // An empty profile also gives 0, which is no valid index there, so callers must check for
    // samples first.
    EXPECT_EQ(sample_at_distance(p, -5.0f), 0u);
    EXPECT_EQ(sample_at_distance(p, 0.5f), 1u);
    EXPECT_EQ(sample_at_distance(p, 1.0f), 1u);
    EXPECT_EQ(sample_at_distance(p, 1e9f), p.samples.size() - 1);
    EXPECT_EQ(sample_at_distance(RoadProfile{}, 3.0f), 0u);
}

// ---------------------------------------------------------------------------------------
// Scales and geometry

TEST(ProfilePlot, ScalesKeepSevenMetresAndWidenPastTheLimits) {
    const RoadProfile gentle = build_road_profile(road_through({{0, 100, 0}, {0, 103, 100}}), level(100.0f));
    // The heights run from 100 to 103 m. The lower bound sits 1 m below the lowest, and the upper
    // bound is raised until the range spans 7 m: 99 to 106. Gradient and banking fall back on
    // their least ranges of 18 % and 15 degrees.
    const ProfileScales sc = profile_scales(gentle);
    EXPECT_EQ(sc.lo, 99.0f);
    EXPECT_EQ(sc.hi, 106.0f);
    EXPECT_EQ(sc.grade_pct, 18.0f) << "a 3 % road";
    EXPECT_EQ(sc.bank_deg, 15.0f);

    const RoadProfile steep = build_road_profile(road_through({{0, 0, 0}, {0, 25, 100}}), level(0));
    const ProfileScales st = profile_scales(steep);
    // 25 m over 100 m of run is about 24.25 % along the road, past 18, so the strip widens to the
    // steepest gradient instead of cutting it off.
    EXPECT_NEAR(st.grade_pct, 25.0f * 100.0f / std::hypot(100.0f, 25.0f), 0.01f);
    EXPECT_GT(st.grade_pct, 18.0f);

    // Filled by hand with values that are not finite. They must be left out of the search for
    // extremes, since one NaN or infinity in the range would spoil each screen position computed
    // from it.
    RoadProfile broken;
    broken.road_heights = {std::numeric_limits<float>::quiet_NaN()};
    broken.terrain_heights = {std::numeric_limits<float>::infinity()};
    broken.grades_pct = {std::numeric_limits<float>::quiet_NaN()};
    broken.banks_deg = {std::numeric_limits<float>::quiet_NaN()};
    const ProfileScales none = profile_scales(broken);
    EXPECT_EQ(none.lo, 0.0f);
    EXPECT_EQ(none.hi, 7.0f);
    EXPECT_EQ(none.grade_pct, 18.0f);
    EXPECT_EQ(none.bank_deg, 15.0f);
}

TEST(ProfilePlot, GeometryStripsAndMappings) {
    // Margins are 54 px left, 8 right and 4 above and below, leaving 400 by 108 px. Two gaps of 6
    // px leave 96 for the strips: half for height (4 to 52), a quarter each for gradient (58 to
    // 82) and banking (88 to 112).
    const ProfileGeometry g = profile_geometry({0, 0}, {462, 116});
    EXPECT_EQ(g.left, 54.0f);
    EXPECT_EQ(g.right, 454.0f);
    EXPECT_EQ(g.top, 4.0f);
    EXPECT_EQ(g.bottom, 112.0f);
    // H = 108 - 12 = 96.
    EXPECT_EQ(g.height.bottom, 52.0f);
    EXPECT_EQ(g.grade.top, 58.0f);
    EXPECT_EQ(g.grade.bottom, 82.0f);
    EXPECT_EQ(g.bank.top, 88.0f);
    EXPECT_EQ(g.bank.bottom, 112.0f);
    // Screen y grows downwards, so the largest value belongs at the top of a strip and the
    // smallest at the bottom.
    EXPECT_EQ(height_to_screen_y(g.height, 99.0f, 106.0f, 106.0f), g.height.top);
    EXPECT_EQ(height_to_screen_y(g.height, 99.0f, 106.0f, 99.0f), g.height.bottom);
    EXPECT_EQ(grade_to_screen_y(g.grade, 18.0f, 18.0f), g.grade.top);
    EXPECT_EQ(bank_to_screen_y(g.bank, 15.0f, -15.0f), g.bank.bottom);
    // 54 + 150 / 200 * 400 = 354. profile_distance_at is the inverse, and a pointer left of the
    // plot is held to distance 0.
    EXPECT_EQ(profile_x(g, 200.0f, 150.0f), 354.0f);
    EXPECT_EQ(profile_x(g, 0.5f, 0.5f), 254.0f) << "lengths below 1 m count as 1";
    EXPECT_EQ(profile_distance_at(g, 200.0f, 354.0f), 150.0f);
    EXPECT_EQ(profile_distance_at(g, 200.0f, -50.0f), 0.0f);
}

TEST(ProfilePlot, DrawnSamplesTakeAboutOnePerPixelAndTheLast) {
    std::vector<std::size_t> idx;
    // The width is cut to 400 whole pixels, giving steps of 30000 / 400 = 75 samples: 0, 75, up to
    // 399 * 75 = 29925. The last sample is then added, making 401. The same list is reused below,
    // so each call must replace its contents.
    drawn_sample_indices(30000, 400.7f, idx);
    EXPECT_EQ(idx.size(), 401u);
    EXPECT_EQ(idx[1], 75u);
    EXPECT_EQ(idx[399], 29925u);
    EXPECT_EQ(idx.back(), 29999u);
    // Fewer samples than pixels: each is drawn once, and the last must not be added a second time.
    drawn_sample_indices(5, 400.0f, idx);
    EXPECT_EQ(idx, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
    drawn_sample_indices(7, 0.0f, idx);
    EXPECT_EQ(idx, (std::vector<std::size_t>{0, 6})) << "no width: first and last";
    drawn_sample_indices(0, 400.0f, idx);
    EXPECT_TRUE(idx.empty());
}

TEST(ProfilePlot, HitsWithinSevenPixelsKeepTheEarlierOnTies) {
    RoadProfile p = build_road_profile(road_through({{0, 0, 0}, {0, 0, 100}}), level(0));
    // The plot is 400 px wide for 100 m of road, so 1 m is about 4 px.
    const ProfileGeometry g = profile_geometry({0, 0}, {462, 216});
    const ProfileScales sc = profile_scales(p);
    // Three handles: two at the same spot, one 1 m (4 px) further on.
    p.handles = {{0, 50.0f}, {1, 50.0f}, {2, 51.0f}};
    const Vec2 at50 = profile_handle_screen_pos(g, sc, p, p.handles[0], HandleStrip::Height);
    const Vec2 at54 = profile_handle_screen_pos(g, sc, p, p.handles[2], HandleStrip::Height);
    // Both spots must be within reach of each other, or the checks below would not show that the
    // nearer handle wins over an earlier one.
    ASSERT_LT(at54.x - at50.x, 7.0f);
    EXPECT_EQ(hit_profile_handle(g, sc, p, HandleStrip::Height, at50), 0u) << "a tie keeps the earlier";
    EXPECT_EQ(hit_profile_handle(g, sc, p, HandleStrip::Height, at54), 2u) << "a later, strictly nearer one";
    EXPECT_EQ(hit_profile_handle(g, sc, p, HandleStrip::Height, at50 + Vec2(0, 7.5f)), std::nullopt);
    // The radius includes its edge: 7.0 px still hits, 7.5 px does not.
    EXPECT_EQ(hit_profile_handle(g, sc, p, HandleStrip::Height, at50 + Vec2(0, 7.0f)), 0u);
    const Vec2 bank = profile_handle_screen_pos(g, sc, p, p.handles[0], HandleStrip::Banking);
    EXPECT_EQ(bank.y, g.bank.middle());
    EXPECT_EQ(hit_profile_handle(g, sc, p, HandleStrip::Banking, bank), 0u);
}

// ---------------------------------------------------------------------------------------
// Interaction

struct Interaction : ::testing::Test {
    // Members are initialised in this order, and sc reads p, so p must stay above it. Handles lie
    // at about 0, 100, 200 and 300 m on a level road at 50 m.
    RoadProfile p = build_road_profile(road_through({{0, 50, 0}, {0, 50, 100}, {0, 50, 200}, {0, 50, 300}}), level(50.0f));
    ProfileGeometry g = profile_geometry({0, 0}, {462, 216});
    ProfileScales sc = profile_scales(p);
    // The one thing the drag logic itself carries from frame to frame within a test.
    ProfileDrag drag;

    // Runs one frame in the order the drag needs: the frozen range is laid over the scales first,
    // then the input is read against them. It works on a copy, so sc keeps the range a fresh frame
    // would have.
    ProfileAction frame(ProfileInput in) {
        ProfileScales s = sc;
        apply_frozen_range(drag, s);
        return profile_action_from_input(in, g, s, p, drag);
    }
    Vec2 handle(std::size_t i, HandleStrip strip) const {
        return profile_handle_screen_pos(g, sc, p, p.handles[i], strip);
    }
};

TEST_F(Interaction, HeightDragSetsTheHeightUnderThePointerInAFrozenRange) {
    const Vec2 h1 = handle(1, HandleStrip::Height);
    const float y55 = height_to_screen_y(g.height, sc.lo, sc.hi, 55.0f);
    // The input reads pressed, held, released, clicked, shift, then where the press began and
    // where the pointer is now. The press position picks the handle; the pointer position gives
    // the value.
    ProfileAction a = frame({true, true, false, false, false, h1, Vec2{h1.x, y55}});
    EXPECT_EQ(drag.mode, ProfileDragMode::Height);
    EXPECT_EQ(a.kind, Kind::SetHeight);
    EXPECT_EQ(a.point, 1u);
    EXPECT_NEAR(a.value, 55.0f, 1e-3f);

    // The profile rises under the drag; the range stays that of the drag's first frame.
    const ProfileScales first = sc;
    // Stands for a plot whose range has widened during the drag. Without the frozen range the same
    // pixel would now read as another height, and the point would run away from the pointer.
    sc.lo = 10.0f;
    sc.hi = 90.0f;
    a = frame({false, true, false, false, false, h1, Vec2{h1.x, y55}});
    EXPECT_NEAR(a.value, 55.0f, 1e-3f);
    EXPECT_EQ(drag.frozen_lo, first.lo);

    a = frame({false, true, false, false, false, h1, Vec2{h1.x, -500.0f}});
    EXPECT_NEAR(a.value, first.hi, 1e-3f) << "held to the strip";

    a = frame({false, false, true, false, false, h1, Vec2{h1.x, y55}});
    EXPECT_EQ(a.kind, Kind::DragEnded);
    EXPECT_EQ(drag.mode, ProfileDragMode::None);
    EXPECT_FALSE(drag.active);
    // After the release the frozen range must no longer be applied, so the scales pass through
    // unchanged.
    ProfileScales after = sc;
    apply_frozen_range(drag, after);
    EXPECT_EQ(after.lo, 10.0f) << "fresh again";
}

TEST_F(Interaction, BankingIsClampedToFifteenDegrees) {
    const Vec2 b2 = handle(2, HandleStrip::Banking);
    ProfileAction a = frame({true, true, false, false, false, b2, Vec2{b2.x, -2000.0f}});
    EXPECT_EQ(drag.mode, ProfileDragMode::Banking);
    EXPECT_EQ(a, (ProfileAction{Kind::SetBank, 2, 15.0f, 0.0f, 0.0f}));
    // A wider strip would put -40 at its bottom edge, but the value written is still held to 15
    // degrees either way.
    sc.bank_deg = 40.0f;  // even when the strip shows more
    a = frame({false, true, false, false, false, b2, Vec2{b2.x, 5000.0f}});
    EXPECT_EQ(a.value, -15.0f);
}

TEST_F(Interaction, ShiftDragSmoothsTheStretchEitherWay) {
    const float x1 = profile_x(g, p.length_m, 60.0f);
    const float x2 = profile_x(g, p.length_m, 240.0f);
    // The Smooth action comes on release, with the shorter distance first whichever way the
    // pointer went. The second drag also relies on the first release having cleared the state.
    frame({true, true, false, false, true, Vec2{x2, 30.0f}, Vec2{x2, 30.0f}});
    EXPECT_EQ(drag.mode, ProfileDragMode::Smoothing);
    const ProfileAction leftwards = frame({false, false, true, false, true, Vec2{x2, 30.0f}, Vec2{x1, 30.0f}});
    frame({true, true, false, false, true, Vec2{x1, 30.0f}, Vec2{x1, 30.0f}});
    const ProfileAction rightwards = frame({false, false, true, false, true, Vec2{x1, 30.0f}, Vec2{x2, 30.0f}});
    EXPECT_EQ(leftwards.kind, Kind::Smooth);
    EXPECT_EQ(leftwards, rightwards);
    EXPECT_NEAR(leftwards.from_m, 60.0f, 0.01f);
    EXPECT_NEAR(leftwards.to_m, 240.0f, 0.01f);
}

TEST_F(Interaction, ADragOverNothingEndsInNothingAndAClickLooks) {
    // 150 m lies midway between two handles, some 67 px from each, and in the gradient strip, so
    // nothing is in reach. The drag becomes active without a mode, and its release therefore
    // reports no DragEnded.
    const Vec2 empty{profile_x(g, p.length_m, 150.0f), g.grade.middle()};
    EXPECT_EQ(frame({true, true, false, false, false, empty, empty}).kind, Kind::None);
    EXPECT_EQ(drag.mode, ProfileDragMode::None);
    EXPECT_TRUE(drag.active);
    EXPECT_EQ(frame({false, false, true, false, false, empty, empty}).kind, Kind::None);

    const Vec2 three_quarters{g.left + 0.75f * g.width(), g.height.middle()};
    const ProfileAction look = frame({false, false, false, true, false, three_quarters, three_quarters});
    EXPECT_EQ(look.kind, Kind::LookAt);
    EXPECT_NEAR(look.value, 0.75f * p.length_m, 1e-3f);
    EXPECT_EQ(frame({false, false, false, true, false, three_quarters, std::nullopt}).kind, Kind::None)
        << "no pointer: no look";
}

TEST_F(Interaction, APlotWithoutHeightWritesNoHeight) {
    // Margins of 4 px above and below leave 2 px, less than the two gaps of 6 px, so no room
    // remains for the height strip. Reading a height there would divide by a size that is not
    // positive; the drag must yield no action.
    g = profile_geometry({0, 0}, {462, 10});  // smaller than its margins
    const Vec2 h1 = handle(1, HandleStrip::Height);
    drag.mode = ProfileDragMode::Height;
    drag.active = true;
    const ProfileAction a = frame({false, true, false, false, false, h1, h1});
    EXPECT_EQ(a.kind, Kind::None);
}

}  // namespace
}  // namespace korvath
