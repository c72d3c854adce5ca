/*
 * Checks how a lap is put together from sampled roads and a chosen layout. Small builders make
 * documents with a straight road or a ring; these are sampled at about 1 m and handed to
 * build_layout_lap along with the same document, because roads and samples are matched by index.
 * The tests then compare the lap's points, the source recorded for each point and the spans left
 * unused, or the exact message when no lap can be built. The last test covers the wrapping index
 * ranges alone.
 */
#include "lap.hpp"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace korvath {
namespace {

// Gives every point the same width; a test that needs a damaged or different one overwrites it in
// the finished road.
Road road_of(RoadKind kind, std::vector<Vec3> pts, bool closed = false, float width = 10.0f) {
    Road r;
    r.kind = kind;
    r.closed = closed;
    for (Vec3 p : pts) r.points.push_back(CtrlPt{p, width, 0.0f, std::nullopt});
    return r;
}

// A closed ring of radius 100 m driven with increasing angle from (100, 0, 0).
Road ring() {
    // The 24 points stand 15 degrees apart, so i = 6 lands at (0, 0, 100). The last stands at 345
    // degrees: the first is not repeated, as the closed flag joins the two.
    std::vector<Vec3> pts;
    for (int i = 0; i < 24; ++i) {
        const float a = 6.2831855f * static_cast<float>(i) / 24.0f;
        pts.push_back({100.0f * std::cos(a), 0.0f, 100.0f * std::sin(a)});
    }
    return road_of(RoadKind::Main, pts, true, 12.0f);
}

// Takes degrees and turns the same way as ring(), so on_ring(30) falls on the ring's point 2 and a
// negative angle lies just before its start.
Vec3 on_ring(float deg) {
    const float a = deg * 0.017453292f;
    return {100.0f * std::cos(a), 0.0f, 100.0f * std::sin(a)};
}

// An open straight main road from x = 0 to 200 and a shortcut that leaves it at x = 50 and
// rejoins at x = 150 through z = 30:
//
//          .-----------.        shortcut (road 1)
//   0 ----50----------150---- 200   main (road 0)
Doc straight_with_shortcut() {
    // The tests name these roads by their index in the document, so the order of the two push_back
    // calls matters.
    Doc d = default_doc();
    d.roads.push_back(road_of(RoadKind::Main, {{0, 0, 0}, {100, 0, 0}, {200, 0, 0}}));
    d.roads.push_back(road_of(RoadKind::Shortcut, {{50, 0, 0}, {100, 0, 30}, {150, 0, 0}}, false, 8.0f));
    return d;
}

// The shortcut numbers are indices into the document's roads, not a count among shortcuts: with
// straight_with_shortcut(), {1} takes the shortcut and {0} would name the main road.
Layout layout_named(std::string name, std::vector<std::uint64_t> shortcuts, float start_m = 0.0f) {
    Layout l;
    l.name = std::move(name);
    l.shortcuts = std::move(shortcuts);
    l.start_m = start_m;
    return l;
}

// Sampling the very document that is passed on keeps samples[i] in step with roads[i].
Result<Lap> lap_of(const Doc& d, const Layout& l) {
    const auto samples = sample_all_roads_1m(d.roads);
    return build_layout_lap(d, samples, l);
}

// For laps that were resampled: n samples must split the length into n - 1 equal gaps of at most 1
// m. A lap needs at least two samples here, since the spacing divides by n - 1. A failed ASSERT
// leaves only this helper, and the calling test goes on.
void expect_even_lap(const Lap& lap) {
    ASSERT_EQ(lap.samples.size(), lap.sources.size());
    const float length = lap.samples.back().s;
    const float spacing = length / static_cast<float>(lap.samples.size() - 1);
    EXPECT_LE(spacing, 1.0f);
    for (std::size_t i = 1; i < lap.samples.size(); ++i) {
        // The straight line between neighbours may be shorter than the step in s on a bend, so it
        // has only an upper limit, with 1 mm for rounding.
        EXPECT_LE(glm::length(lap.samples[i].pos - lap.samples[i - 1].pos), 1.0f + 1e-3f) << i;
        EXPECT_NEAR(lap.samples[i].s - lap.samples[i - 1].s, spacing, 1e-3f) << i;
        EXPECT_NEAR(glm::length(lap.samples[i].tangent), 1.0f, 1e-5f);
        EXPECT_NEAR(glm::dot(lap.samples[i].tangent, lap.samples[i].left), 0.0f, 1e-5f);
    }
}

TEST(Lap, RefusedLayoutsSayWhy) {
    // Each row is one document and layout that must be turned down, with the whole message the
    // user is to see.
    struct Row {
        std::string name;
        Doc doc;
        Layout layout;
        std::string message;
    };
    std::vector<Row> rows;
    {
        // The pit road has three points but is no main road, so it cannot stand in for the main
        // road of two.
        Doc d = default_doc();
        d.roads.push_back(road_of(RoadKind::Main, {{0, 0, 0}, {50, 0, 0}}));
        d.roads.push_back(road_of(RoadKind::Pit, {{0, 0, 0}, {50, 0, 0}, {90, 0, 0}}));
        rows.push_back({"no main road of 3 points", d, {}, "Draw a road first (at least 3 points)."});
    }
    {
        // Three points but only 0.2 m of road. The choice goes by the number of points, so the
        // good second main road is not tried instead.
        Doc d = default_doc();
        d.roads.push_back(road_of(RoadKind::Main, {{0, 0, 0}, {0.1f, 0, 0}, {0.2f, 0, 0}}));
        d.roads.push_back(road_of(RoadKind::Main, {{0, 0, 0}, {50, 0, 0}, {90, 0, 0}}));
        rows.push_back({"first main road samples to nothing", d, {}, "Draw a road first (at least 3 points)."});
    }
    // The first value puts the last point 3000 km out on each axis, beyond the 2000 km of the
    // message. The second is close to the largest float, so squaring it for a length overflows to
    // infinity.
    for (const auto& [name, far] : {std::pair{"a road too long to sample", 3.0e6f}, std::pair{"huge coordinates", 3.0e38f}}) {
        Doc d = default_doc();
        d.roads.push_back(road_of(RoadKind::Main, {{0, 0, 0}, {50, 0, 0}, {far, 0, far}}));
        rows.push_back({name, d, {},
                        "Draw a road first (at least 3 points). The main road runs more than 2000 km, too far to "
                        "build."});
    }
    for (const auto& [name, bad] : {std::pair{"a NaN first point", Vec3{std::nanf(""), 0, 0}},
                                    std::pair{"an infinite point", Vec3{40, 0, INFINITY}}}) {
        // A damaged file: its three points do not make "draw a road" the fault, though the
        // two left once the damaged one is left out lie too close for a lap.
        std::vector<Vec3> points = {{0, 0, 0}, {0, 0, 1}};
        // The NaN goes in at index 0 and the infinite point at index 2; the message counts from 1,
        // hence points 1 and 3.
        points.insert(points.begin() + (std::isnan(bad.x) ? 0 : 2), bad);
        Doc d = default_doc();
        d.roads.push_back(road_of(RoadKind::Main, points));
        rows.push_back({name, d, {},
                        fmt::format("Point {} of the main road has no valid position (the project file is damaged "
                                    "there).",
                                    std::isnan(bad.x) ? 1 : 3)});
    }
    {
        // The widths become 0, NaN and 0, so both kinds must count as invalid.
        Doc d = default_doc();
        d.roads.push_back(road_of(RoadKind::Main, {{0, 0, 0}, {50, 0, 0}, {90, 0, 0}}));
        for (CtrlPt& p : d.roads.back().points) p.width = 0.0f;
        d.roads.back().points[1].width = std::nanf("");
        rows.push_back({"no width anywhere", d, {},
                        "No point of the main road has a valid width (the project file is damaged there)."});
    }
    // Rows below edit their own copy of this document, so no change carries over to the next row.
    const Doc base = straight_with_shortcut();
    // The document has two roads, so 5 is past the end. Index 0 in the next row does exist but is
    // no shortcut, and gets the same message, worded for a layout without a name.
    rows.push_back({"index past the roads", base, layout_named("Club", {5}),
                    "The shortcut layout \"Club\" takes is missing; pick its shortcuts again."});
    rows.push_back({"the main road as a shortcut, unnamed", base, layout_named("", {0}),
                    "The shortcut this layout takes is missing; pick its shortcuts again."});
    {
        Doc d = base;
        d.roads[1].points.front().pos = {50, 0, 20};
        rows.push_back({"start off the road", d, layout_named("Club", {1}),
                        "A shortcut of layout \"Club\" doesn't reach the main road at its start; move that end onto the road."});
    }
    {
        // The half widths of the two roads add up to 5 + 4 = 9 m, and this end lies 9.5 m from the
        // centre line, just too far.
        Doc d = base;
        d.roads[1].points.back().pos = {150, 0, -9.5f};
        rows.push_back({"end off the road", d, layout_named("Club", {1}),
                        "A shortcut of layout \"Club\" doesn't reach the main road at its end; move that end onto the road."});
    }
    {
        // Comparisons with NaN are false, so a check that only asked whether the distance exceeds
        // the reach would let this end pass, 40 m away.
        Doc d = base;
        d.roads[1].points.back().width = std::nanf("");
        d.roads[1].points.back().pos = {150, 0, -40};
        rows.push_back({"a NaN width does not reach", d, layout_named("Club", {1}),
                        "A shortcut of layout \"Club\" doesn't reach the main road at its end; move that end onto the road."});
    }
    {
        // Reversed, the shortcut leaves at x = 150 and rejoins at x = 50, and an open road has no
        // way round from its end to its start.
        Doc d = base;
        std::reverse(d.roads[1].points.begin(), d.roads[1].points.end());
        rows.push_back({"against an open road", d, layout_named("Club", {1}),
                        "A shortcut of layout \"Club\" runs against the road; reverse it."});
    }
    {
        // Samples 50 and 51 are neighbours, so there is no main road sample between them to skip.
        Doc d = base;
        d.roads[1] = road_of(RoadKind::Shortcut, {{50, 0, 0}, {50, 0, 3}, {51, 0, 0}});
        rows.push_back({"adjacent leave and rejoin", d, layout_named("Club", {1}),
                        "A shortcut of layout \"Club\" leaves and rejoins the road at the same place."});
    }
    {
        // x = 50 and x = 50.2 both fall to sample 50. On an open road this counts as running
        // against it; the closed ring in the next row gives the other message.
        Doc d = base;
        d.roads[1] = road_of(RoadKind::Shortcut, {{50, 0, 0}, {55, 0, 3}, {50.2f, 0, 0}});
        rows.push_back({"same sample on an open road", d, layout_named("Club", {1}),
                        "A shortcut of layout \"Club\" runs against the road; reverse it."});
    }
    {
        // 0.2 degrees on a 100 m radius is about 0.35 m, less than the spacing of the samples.
        Doc d = default_doc();
        d.roads.push_back(ring());
        d.roads.push_back(road_of(RoadKind::Shortcut, {on_ring(40), on_ring(70) * 0.8f, on_ring(40.2f)}));
        rows.push_back({"same sample on a closed road", d, layout_named("Club", {1}),
                        "A shortcut of layout \"Club\" leaves and rejoins the road at the same place."});
    }
    rows.push_back({"listed twice", base, layout_named("Club", {1, 1}), "The shortcuts of layout \"Club\" overlap."});
    {
        // The shortcuts run on opposite sides of the road and do not meet; what clashes is the
        // main road they skip, 50 to 150 and 100 to 180, which share 100 to 150.
        Doc d = base;
        d.roads.push_back(road_of(RoadKind::Shortcut, {{100, 0, 0}, {140, 0, -30}, {180, 0, 0}}));
        rows.push_back({"crossing stretches", d, layout_named("Club", {1, 2}), "The shortcuts of layout \"Club\" overlap."});
    }
    // The ASSERT ends the test before error() is read from a lap that was built.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Result<Lap> lap = lap_of(row.doc, row.layout);
        ASSERT_FALSE(lap.ok());
        EXPECT_EQ(lap.error(), row.message);
    }
}

TEST(Lap, MainRoadAsSampled) {
    Doc d = straight_with_shortcut();
    // A Main road of 2 points is passed over for the next with 3; a later Main road plays no
    // part, and the shortcut not taken is listed whole.
    d.roads.insert(d.roads.begin(), road_of(RoadKind::Main, {{0, 0, 50}, {60, 0, 50}}));
    // The insertion at the front moves the straight main road to index 1 and its shortcut to index
    // 2, which the expected sources and spans below rely on.
    d.roads.push_back(road_of(RoadKind::Main, {{0, 0, 90}, {60, 0, 90}, {99, 0, 90}}));
    d.roads.push_back(road_of(RoadKind::Shortcut, {{9, 0, 9}}));  // no samples: not listed
    const auto samples = sample_all_roads_1m(d.roads);
    // A start of 25 m has no effect on an open road. The samples are taken over without
    // resampling, so positions and distances are compared exactly.
    const Result<Lap> lap = build_layout_lap(d, samples, layout_named("", {}, 25.0f));
    ASSERT_TRUE(lap.ok()) << lap.error();
    ASSERT_EQ(lap->samples.size(), samples[1].size());
    for (std::size_t i = 0; i < samples[1].size(); ++i) {
        EXPECT_EQ(lap->samples[i].s, samples[1][i].s);
        EXPECT_EQ(lap->samples[i].pos, samples[1][i].pos);
        EXPECT_EQ(lap->sources[i], (LapSource{1, i}));
    }
    EXPECT_FALSE(lap->closed);
    // The last index of a span is inclusive, hence size - 1.
    EXPECT_EQ(lap->unused, (std::vector<RoadSpan>{{2, 0, samples[2].size() - 1}}));
}

TEST(Lap, ClosedRoadStartsWhereTheLayoutSays) {
    Doc d = default_doc();
    d.roads.push_back(ring());
    const auto samples = sample_all_roads_1m(d.roads);
    const std::vector<RoadSample>& main = samples[0];
    // The last sample of a closed road repeats the first, so there are n distinct ones and sample
    // n is sample 0 again.
    const std::size_t n = main.size() - 1;
    const float length = main.back().s;

    const Result<Lap> plain = build_layout_lap(d, samples, layout_named("", {}, 0.0f));
    ASSERT_TRUE(plain.ok());
    // With the start at 0 the road's own samples serve unchanged; the starts below cut between
    // them and get a resampled lap.
    ASSERT_EQ(plain->samples.size(), main.size());
    EXPECT_EQ(plain->sources.back(), (LapSource{0, 0}));
    EXPECT_TRUE(plain->closed);

    // -10 m wraps to L - 10; a full lap wraps to the start.
    for (const auto& [start, expect_s] : {std::pair{-10.0f, length - 10.0f}, std::pair{length, 0.0f}, std::pair{25.0f, 25.0f}}) {
        SCOPED_TRACE(start);
        const Result<Lap> lap = build_layout_lap(d, samples, layout_named("", {}, start));
        ASSERT_TRUE(lap.ok());
        expect_even_lap(*lap);
        EXPECT_EQ(lap->samples.front().pos, lap->samples.back().pos);
        EXPECT_EQ(lap->sources.front(), lap->sources.back());
        EXPECT_EQ(lap->samples.front().s, 0.0f);
        // Samples lie about 1 m apart, so the rounded distance serves as an index: 25 m gives
        // sample 25. The remainder folds a value that rounds up to n back to 0.
        const std::size_t at = static_cast<std::size_t>(std::lround(expect_s)) % n;
        EXPECT_LT(glm::length(lap->samples.front().pos - main[at].pos), 1.0f);
        // The resampled lap is a hair shorter than the road's curve: within one sample.
        EXPECT_LE(std::abs(static_cast<long>(lap->sources.front().sample) - static_cast<long>(at)), 1);
    }
    // A NaN start does not stop the lap from being built, unlike a NaN position in the main road.
    EXPECT_TRUE(build_layout_lap(d, samples, layout_named("", {}, std::nanf(""))).ok());
}

TEST(Lap, ShortcutSkipsExactlyTheMainRoadBetweenItsEnds) {
    const Doc d = straight_with_shortcut();
    const auto samples = sample_all_roads_1m(d.roads);
    const Result<Lap> lap = build_layout_lap(d, samples, layout_named("Club", {1}));
    ASSERT_TRUE(lap.ok()) << lap.error();
    expect_even_lap(*lap);
    // The main road leaves at x = 50 (sample 50) and rejoins at x = 150 (sample 150).
    ASSERT_EQ(lap->unused, (std::vector<RoadSpan>{{0, 51, 149}}));
    bool via_shortcut = false;
    // Samples 50 and 150, where the roads meet, stay part of the lap; only 51 to 149 may not
    // appear as a source.
    for (const LapSource& s : lap->sources) {
        if (s.road == 0) {
            EXPECT_TRUE(s.sample <= 50 || s.sample >= 150) << s.sample;
        }
        via_shortcut |= s.road == 1;
    }
    EXPECT_TRUE(via_shortcut);
    EXPECT_EQ(lap->sources.front(), (LapSource{0, 0}));
    EXPECT_EQ(lap->sources.back(), (LapSource{0, samples[0].size() - 1}));
    // The way over z = 30 is at least 2 * sqrt(50² + 30²), about 116.6 m, so this lap is longer
    // than the 200 m road. The tolerance covers ends that snap to samples and the resampling.
    const float shortcut_len = samples[1].back().s;
    EXPECT_NEAR(lap->samples.back().s, 50.0f + shortcut_len + 50.0f, 1.5f);
}

TEST(Lap, ClosedShortcutOverTheStart) {
    Doc d = default_doc();
    d.roads.push_back(ring());
    // Runs from 330 to 30 degrees through the inside of the ring, so the stretch it skips contains
    // the ring's sample 0.
    d.roads.push_back(road_of(RoadKind::Shortcut, {on_ring(-30), {80, 0, 0}, on_ring(30)}));
    d.roads.push_back(road_of(RoadKind::Shortcut, {on_ring(100), {0, 0, 0}, on_ring(200)}));  // not taken
    const auto samples = sample_all_roads_1m(d.roads);
    const std::uint64_t n = samples[0].size() - 1;
    const Result<Lap> lap = build_layout_lap(d, samples, layout_named("Club", {1}));
    ASSERT_TRUE(lap.ok()) << lap.error();
    expect_even_lap(*lap);
    ASSERT_EQ(lap->unused.size(), 3u);
    // The shortcut not taken comes first and whole, ahead of the two runs of the main road.
    EXPECT_EQ(lap->unused[0], (RoadSpan{2, 0, samples[2].size() - 1}));
    // The skipped stretch wraps past the end of the ring: two runs.
    const RoadSpan tail = lap->unused[1], head = lap->unused[2];
    // The tail ends at n - 1, as sample n would list sample 0 twice. The head reaches to 30
    // degrees, a twelfth of the ring, and the sample after it is where the shortcut rejoins.
    EXPECT_EQ(tail.road, 0u);
    EXPECT_EQ(tail.last, n - 1);
    EXPECT_EQ(head.first, 0u);
    EXPECT_NEAR(static_cast<float>(head.last), static_cast<float>(n) / 12.0f, 2.0f);
    // The lap starts where the shortcut rejoins.
    EXPECT_EQ(lap->sources.front(), (LapSource{0, head.last + 1}));
    EXPECT_EQ(lap->sources.back(), lap->sources.front());
}

TEST(Lap, TwoSampleShortcutGoesStraightAcross) {
    // A hairpin whose legs run 0.9 m apart: a 0.9 m shortcut between them has 2 samples.
    Doc d = default_doc();
    // The main road is about 200.9 m long, out along z = 0 and back along z = 0.9; crossing at x =
    // 50 cuts the lap to about 101 m.
    d.roads.push_back(road_of(RoadKind::Main, {{0, 0, 0}, {100, 0, 0}, {100, 0, 0.9f}, {0, 0, 0.9f}}, false, 2.0f));
    d.roads.push_back(road_of(RoadKind::Shortcut, {{50, 0, 0}, {50, 0, 0.9f}}, false, 2.0f));
    const auto samples = sample_all_roads_1m(d.roads);
    ASSERT_EQ(samples[1].size(), 2u);
    const Result<Lap> lap = build_layout_lap(d, samples, layout_named("", {1}));
    ASSERT_TRUE(lap.ok()) << lap.error();
    // Both samples of the shortcut are its ends, where the main road's samples stand in, so no
    // point of the lap names road 1 as its source.
    for (const LapSource& src : lap->sources) EXPECT_EQ(src.road, 0u);
    ASSERT_EQ(lap->unused.size(), 1u);
    EXPECT_NEAR(lap->samples.back().s, 50.0f + 0.9f + 50.0f, 2.5f);  // the hairpin's ends overshoot a little
}

TEST(Lap, CyclicIndexRange) {
    // Base 8 plus the offsets 1 up to but not including 4, modulo 10: 9, 10 and 11 become 9, 0 and
    // 1. The next two calls have a first offset equal to or above the end, which gives an empty
    // range instead of wrapping round.
    EXPECT_EQ(cyclic_index_range(8, 1, 4, 10), (std::vector<std::uint64_t>{9, 0, 1}));
    EXPECT_TRUE(cyclic_index_range(3, 2, 2, 10).empty());
    EXPECT_TRUE(cyclic_index_range(3, 5, 2, 10).empty());
}

}  // namespace
}  // namespace korvath
