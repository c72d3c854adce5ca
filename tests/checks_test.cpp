#include "checks.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lap.hpp"
#include "resolve.hpp"
#include "road_mesh_fixtures.hpp"
#include "section.hpp"

namespace korvath {
namespace {

using test::arc_samples;
using test::straight_samples;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

CtrlPt pt(float x, float z, float width = 12.0f, float y = 0.0f) {
    return CtrlPt{Vec3{x, y, z}, width, 0.0f, std::nullopt};
}

using test::road_of;

// Three points so that the road counts as the main road; the checks that take samples at
// hand read nothing else of the points.
Road main_stub(bool closed = false) { return road_of(RoadKind::Main, {pt(0, 0), pt(1, 0), pt(2, 0)}, closed); }

std::vector<std::string> messages_of(const std::vector<TrackIssue>& issues) {
    std::vector<std::string> out;
    for (const TrackIssue& i : issues) out.push_back(i.message);
    return out;
}

std::vector<TrackIssue> with_text(const std::vector<TrackIssue>& issues, std::string_view start) {
    std::vector<TrackIssue> out;
    for (const TrackIssue& i : issues) {
        if (i.message.starts_with(start)) out.push_back(i);
    }
    return out;
}

std::vector<TrackIssue> checks_of(const Doc& doc) {
    ModelTable table;
    return run_track_checks(doc, table);
}

std::vector<TrackIssue> checks_of(const Doc& doc, const std::vector<std::vector<RoadSample>>& samples) {
    ModelTable table;
    return run_track_checks(doc, table, samples);
}

TEST(TrackChecks, EmptyProjectGivesTheLapErrorPerLayoutAndTheNameWarning) {
    Doc doc = default_doc();
    doc.meta.name = "";
    const std::vector<TrackIssue> one = checks_of(doc);
    ASSERT_EQ(one.size(), 2u);
    EXPECT_EQ(one[0], (TrackIssue{"Draw a road first (at least 3 points).", std::nullopt, true}));
    EXPECT_EQ(one[1], (TrackIssue{"The track has no name.", std::nullopt, false}));

    doc.layouts = {Layout{"A", {}, 0.0f, 8, true}, Layout{"B", {}, 0.0f, 8, true}};
    EXPECT_EQ(messages_of(checks_of(doc)),
              (std::vector<std::string>{"Layout \"A\": Draw a road first (at least 3 points).",
                                        "Layout \"B\": Draw a road first (at least 3 points).",
                                        "The track has no name."}));

    const struct {
        const char* name;
        bool warned;
    } names[] = {{"   ", true}, {"\t\u3000 ", true}, {" Monza ", false}, {"x", false}};
    for (const auto& row : names) {
        SCOPED_TRACE(row.name);
        doc.meta.name = row.name;
        EXPECT_EQ(with_text(checks_of(doc), "The track has no name.").size(), row.warned ? 1u : 0u);
    }
}

TEST(TrackChecks, ADummyFailureOfABuiltLapIsPassedOn) {
    // A closed 150 m lap builds, but is too short for the dummies.
    Doc doc = default_doc();
    doc.roads.push_back(road_of(RoadKind::Main, {pt(0, 0), pt(25, 0), pt(25, 50), pt(0, 50)}, true));
    const std::vector<TrackIssue> issues = checks_of(doc);
    ASSERT_FALSE(issues.empty());
    EXPECT_TRUE(issues[0].is_error);
    EXPECT_TRUE(issues[0].message.starts_with("Track is ")) << issues[0].message;
    EXPECT_TRUE(issues[0].message.ends_with(" m; it must be at least 200 m.")) << issues[0].message;
    EXPECT_FALSE(issues[0].pos.has_value());
}

// A lap wider than the AI lines' grid was refused only at the end of an export, with a
// figure that held the grid's margins: it is a layout error naming the asphalt's own span.
TEST(TrackChecks, TrackTooWideForTheAiLinesIsALayoutError) {
    const struct {
        const char* name;
        float length_m;
        std::vector<std::string> errors;
    } rows[] = {
        {"20 km", 20000.0f, {"The track is 20012 m across, more than the 19780 m its AI lines can cover."}},
        {"19.7 km", 19700.0f, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Doc doc = default_doc();
        doc.meta.name = "Long";
        doc.roads.push_back(road_of(RoadKind::Main, {pt(0, 0), pt(row.length_m / 2, 0), pt(row.length_m, 0)}));
        std::vector<std::string> errors;
        for (const TrackIssue& i : checks_of(doc)) {
            if (i.is_error) errors.push_back(i.message);
        }
        EXPECT_EQ(errors, row.errors);
    }
}

// A straight 200 m road along +z with a climb: y rises at `grade` from sample `from` to
// sample `to` and stays level elsewhere.
std::vector<RoadSample> climb(std::vector<RoadSample> samples, int from, int to, float grade) {
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const int k = std::clamp(static_cast<int>(i), from, to);
        samples[i].pos.y += static_cast<float>(k - from) * grade;
    }
    return samples;
}

TEST(SteepStretches, OneRunOfSteepWindowsIsOneStretchAtItsFirstWindow) {
    // Climbing 0.3 from sample 50 to 150: window i (i to i + 10) rises 0.3 x its overlap
    // with the climb, steep once the overlap passes 6 m: windows 47 ... 143.
    std::vector<RoadSample> s = climb(straight_samples(200, 12.0f), 50, 150, 0.3f);
    s = climb(s, 100, 103, 0.2f);  // a steeper bit in the middle sets the run's grade
    const std::vector<SteepStretch> got = find_steep_stretches(s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].pos, s[47].pos);
    EXPECT_NEAR(got[0].grade, 0.36f, 1e-5f);

    EXPECT_TRUE(find_steep_stretches(std::span(s).first(10)).empty()) << "10 samples hold no window";
    EXPECT_TRUE(find_steep_stretches(climb(straight_samples(200, 12.0f), 50, 150, 0.17f)).empty());

    // Zero run (samples on one spot) counts as 0.001 m; NaN heights are not steep.
    std::vector<RoadSample> odd = straight_samples(20, 12.0f);
    for (RoadSample& smp : odd) smp.s = 0.0f;
    odd[20].pos.y = 1.0f;
    odd[12].pos.y = kNaN;
    const std::vector<SteepStretch> spot = find_steep_stretches(odd);
    ASSERT_EQ(spot.size(), 1u);
    EXPECT_EQ(spot[0].pos, odd[10].pos);
    EXPECT_EQ(spot[0].grade, 1.0f / 0.001f);
}

TEST(TrackChecks, GradientWarningsStopAtThree) {
    std::vector<RoadSample> s = straight_samples(1000, 12.0f);
    // Five climbs of 0.25 over 50 m, 100 m apart.
    for (int k = 0; k < 5; ++k) s = climb(s, 100 + 150 * k, 150 + 150 * k, 0.25f);
    Doc doc = default_doc();
    doc.roads = {main_stub()};
    const std::vector<TrackIssue> found = with_text(checks_of(doc, {s}), "");
    const std::vector<TrackIssue> steep = with_text(found, "25% gradient: steeper than most cars can manage.");
    ASSERT_EQ(steep.size(), 3u);
    // Steep once a window overlaps a climb by more than 7.2 m.
    EXPECT_EQ(steep[0].pos, s[98].pos);
    EXPECT_EQ(steep[2].pos, s[398].pos);
    EXPECT_FALSE(steep[0].is_error);
}

TEST(TrackChecks, CornerTighterThanTheRoadAndBarrierCloseOnItsOutside) {
    // A left turn: its outside is the right side.
    const Side close_concrete{Verge::Grass, 1.2f, Barrier::Concrete, 3.0f};
    const Side close_open{Verge::Grass, 1.2f, Barrier::None, 3.0f};
    const Side wide_concrete{Verge::Grass, 1.5f, Barrier::Concrete, 3.0f};
    const std::vector<RoadSample> bend = arc_samples(11.6f, 30, 12.0f, true);
    const std::vector<Corner> corners = detect_corners(bend, false);
    ASSERT_EQ(corners.size(), 1u);
    const float radius = corners[0].radius;
    ASSERT_NEAR(radius, 11.6f, 0.05f);
    ASSERT_EQ(corners[0].outside, 1u);

    const struct Row {
        const char* name;
        float width;
        Side left, right;
        std::vector<std::string> expected;
    } rows[] = {
        {"tighter than wide, barrier on the outside", 12.0f, close_open, close_concrete,
         {"Corner 1: 12 m radius is tighter than the road is wide.",
          "Corner 1: the barrier is only 1.2 m from the asphalt on the outside."}},
        {"radius equal to the width", radius, close_open, close_open, {}},
        {"barrier on the inside only", radius, close_concrete, close_open, {}},
        {"verge of 1.5 m", radius, wide_concrete, wide_concrete, {}},
        {"NaN width", kNaN, close_open, close_open, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<RoadSample> samples = bend;
        for (RoadSample& smp : samples) smp.width = row.width;
        Doc doc = default_doc();
        doc.roads = {main_stub()};
        doc.roads[0].profile.style = test::style_of(row.left, row.right);
        const std::vector<TrackIssue> got = with_text(checks_of(doc, {samples}), "Corner ");
        EXPECT_EQ(messages_of(got), row.expected);
        for (const TrackIssue& i : got) EXPECT_EQ(i.pos, samples[static_cast<std::size_t>(corners[0].apex)].pos);
    }
}

TEST(TrackChecks, CornersAreNumberedAlongAClosedRoadFromItsStart) {
    // A closed 100 x 60 rectangle starting on a corner, a wall 0.5 m beyond the asphalt: the
    // corner through the start ends the walk and is numbered last.
    Doc doc = default_doc();
    Road r = road_of(RoadKind::Main, {}, true);
    for (int k = 0; k < 5; ++k) r.points.push_back(pt(20.0f * k, 0));
    for (int k = 0; k < 3; ++k) r.points.push_back(pt(100, 20.0f * k));
    for (int k = 5; k > 0; --k) r.points.push_back(pt(20.0f * k, 60));
    for (int k = 3; k > 0; --k) r.points.push_back(pt(0, 20.0f * k));
    r.profile.verge_m = 0.5f;
    r.profile.wall = true;
    doc.roads = {r};
    const std::vector<TrackIssue> corners = with_text(checks_of(doc), "Corner ");
    const Vec2 apexes[] = {{100, 0}, {100, 60}, {0, 60}, {0, 0}};
    ASSERT_EQ(corners.size(), 8u);
    for (std::size_t k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        const std::string number = fmt::format("Corner {}: ", k + 1);
        EXPECT_EQ(corners[2 * k].message, number + "7 m radius is tighter than the road is wide.");
        EXPECT_EQ(corners[2 * k + 1].message, number + "the barrier is only 0.5 m from the asphalt on the outside.");
        EXPECT_NEAR(glm::length(Vec2{corners[2 * k].pos->x, corners[2 * k].pos->z} - apexes[k]), 0.0f, 0.1f);
    }
}

TEST(TrackChecks, PitLaneEndsFarFromTheMainRoadsEdge) {
    // Main road along +z, 12 m wide (edge at x = 6); the pit lane's entry 3 m beyond the
    // edge, its exit `exit_out` m beyond it at z = 100.
    const struct {
        float exit_out;
        std::vector<std::string> expected;
    } rows[] = {{25.0f, {"The pit lane exit is 25 m from the track."}}, {9.0f, {}}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.exit_out);
        const std::vector<RoadSample> main = straight_samples(200, 12.0f);
        const Vec3 entry{9.0f, 0.0f, 0.0f}, exit{6.0f + row.exit_out, 0.0f, 100.0f};
        const std::vector<RoadSample> pit = test::polyline_samples(std::vector<Vec3>{entry, exit}, 8.0f);
        Doc doc = default_doc();
        Road lane = road_of(RoadKind::Pit, {pt(9, 0, 8), pt(31, 100, 8)});
        lane.profile.join_track = false;
        doc.roads = {main_stub(), lane};
        const std::vector<TrackIssue> got = with_text(checks_of(doc, {main, pit}), "The pit lane");
        EXPECT_EQ(messages_of(got), row.expected);
        if (!got.empty()) {
            EXPECT_EQ(got[0].pos, exit);
        }
    }
}

// A layout whose shortcut leaves the pit entry behind is named, with how far beyond the
// edge of its lap the entry lies and where; the finding goes without the name when it is
// the only layout, and is not made for a layout that does not use the pit lane or whose
// lap passes the pit road.
TEST(TrackChecks, PitLaneEndsThatALayoutsShortcutLeavesOffItsLap) {
    const Doc both = test::pit_shortcut_doc();
    Doc alone = both;
    alone.layouts = {both.layouts[1]};
    Doc no_pits = both;
    no_pits.layouts[1].pit_lane = false;
    Doc passing = both;
    passing.layouts = {both.layouts[2]};
    const struct Row {
        const char* name;
        Doc doc;
        const char* prefix;  // none: no finding
    } rows[] = {{"three layouts", both, "Layout \"Short\": "},
                {"the shortcut layout alone", alone, ""},
                {"no pit lane on it", no_pits, nullptr},
                {"a shortcut that passes the pit road", passing, nullptr}};
    // Short's lap, and how far its entry lies beyond the lap's nearest edge.
    const Doc resolved = resolve_doc(both);
    const std::vector<std::vector<RoadSample>> samples = sample_all_roads_1m(resolved.roads);
    const Result<Lap> lap = build_layout_lap(resolved, samples, resolved.layouts[1]);
    ASSERT_TRUE(lap) << lap.error();
    const Vec3 entry = samples[1].front().pos;
    float beyond = std::numeric_limits<float>::infinity();
    for (const RoadSample& s : lap->samples) beyond = std::min(beyond, glm::length(entry - s.pos) - s.width * 0.5f);
    ASSERT_GT(beyond, 50.0f);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<TrackIssue> pit;
        for (const TrackIssue& i : checks_of(resolve_doc(row.doc))) {
            if (i.message.find("pit lane") != std::string::npos) pit.push_back(i);
        }
        if (row.prefix == nullptr) {
            EXPECT_TRUE(pit.empty()) << pit.front().message;
            continue;
        }
        const TrackIssue want{fmt::format("{}The pit lane entry is {:.0f} m from this layout's lap (its shortcuts leave "
                                          "that stretch out), so the layout gets no AI pit lane.",
                                          row.prefix, beyond),
                              entry, false};
        EXPECT_EQ(pit, std::vector<TrackIssue>{want});
    }
}

TEST(TrackChecks, UnbridgedCrossingsStopAtThreeAndHighOnesDoNotCount) {
    // Road 0 along +x; six roads across it every 100 m, the first 5 m above it.
    Doc doc = default_doc();
    doc.roads = {road_of(RoadKind::Main, {pt(-50, 0), pt(300, 0), pt(650, 0)})};
    for (int k = 0; k < 6; ++k) {
        const float x = 50.0f + 100.0f * static_cast<float>(k), y = k == 0 ? 5.0f : 0.0f;
        doc.roads.push_back(road_of(RoadKind::Shortcut, {pt(x, -100, 10, y), pt(x, 100, 10, y)}));
    }
    const std::vector<TrackIssue> got = with_text(checks_of(doc), "Two roads cross here without a bridge.");
    ASSERT_EQ(got.size(), 3u);
    for (int k = 0; k < 3; ++k) {
        ASSERT_TRUE(got[static_cast<std::size_t>(k)].pos.has_value());
        EXPECT_NEAR(got[static_cast<std::size_t>(k)].pos->x, 150.0f + 100.0f * static_cast<float>(k), 0.01f);
    }

    // A figure eight crossing itself on one level.
    Doc eight = default_doc();
    Road r = road_of(RoadKind::Main, {}, true);
    for (int k = 0; k < 24; ++k) {
        const float t = 1.5707964f + 6.2831855f * static_cast<float>(k) / 24.0f;
        r.points.push_back(pt(200.0f * std::sin(t), 200.0f * std::sin(t) * std::cos(t)));
    }
    eight.roads = {r};
    const std::vector<TrackIssue> self = with_text(checks_of(eight), "The road crosses itself here without a bridge.");
    ASSERT_EQ(self.size(), 1u);
    EXPECT_NEAR(glm::length(Vec2{self[0].pos->x, self[0].pos->z}), 0.0f, 0.5f);
}

// Road 0 along +z, road 1 along +x over it, a bridge on their crossing, resolved.
Doc bridged(float clearance) {
    Doc doc = default_doc();
    doc.roads = {road_of(RoadKind::Main, {pt(0, -300, 10), pt(0, 0, 10), pt(0, 300, 10)}),
                 road_of(RoadKind::Shortcut, {pt(-300, 0, 10), pt(0, 0, 10), pt(300, 0, 10)})};
    doc.bridges = {Bridge{Vec2{0.0f}, Vec2{1.0f, 0.0f}, clearance}};
    return resolve_doc(doc);
}

TEST(TrackChecks, BridgeClearanceUnderFourMetres) {
    const struct {
        float clearance;
        std::vector<std::string> expected;
    } rows[] = {{3.5f, {"Bridge: 3.5 m of clearance is under 4 m."}}, {4.0f, {}}, {kNaN, {}}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.clearance);
        const Doc doc = bridged(row.clearance);
        ASSERT_EQ(doc.roads[1].profile.bridge_lifts.size(), 1u);
        const std::vector<TrackIssue> got = with_text(checks_of(doc), "Bridge");
        EXPECT_EQ(messages_of(got), row.expected) << "the long ramps are gentle";
        if (!got.empty()) {
            ASSERT_TRUE(got[0].pos.has_value());
            EXPECT_NEAR(got[0].pos->y, 3.5f + 1.2f, 0.01f) << "at the upper road's height";
        }
        EXPECT_TRUE(with_text(checks_of(doc), "Two roads cross").empty());
    }
}

TEST(TrackChecks, SteepRampOfABridge) {
    // The upper road (1) along +x lifted 5 m over a 20 m deck around x = 0, its ramps
    // climbing at `grade`, built by hand; the crossing at s = 100 of road 1.
    for (const float grade : {0.25f, 0.17f}) {
        SCOPED_TRACE(grade);
        const float half_deck = 10.0f, lift = 5.0f, ramp = lift / grade;
        std::vector<RoadSample> upper = straight_samples(200, 10.0f, Vec3{-100, 0, 0}, Vec3{1, 0, 0});
        for (RoadSample& smp : upper) {
            const float off = std::fabs(smp.s - 100.0f) - half_deck;
            smp.pos.y = off <= 0.0f ? lift : std::max(lift - off * grade, 0.0f);
        }
        const std::vector<RoadSample> lower = straight_samples(200, 10.0f, Vec3{0, 0, -100});
        Doc doc = default_doc();
        doc.roads = {main_stub(), road_of(RoadKind::Shortcut, {pt(-100, 0, 10), pt(100, 0, 10)})};
        doc.roads[1].profile.bridge_lifts = {BridgeLift{100.0f, lift, half_deck, ramp, 0.0f}};
        doc.bridges = {Bridge{Vec2{0.0f}, Vec2{1.0f, 0.0f}, 5.0f}};
        const std::vector<TrackIssue> got = with_text(checks_of(doc, {lower, upper}), "Bridge");
        if (grade > 0.18f) {
            EXPECT_EQ(messages_of(got), (std::vector<std::string>{"Bridge: its ramp climbs 25%, steeper than 18%."}));
        } else {
            EXPECT_TRUE(got.empty());
        }
    }
    // Only the samples within half_deck + ramp of the lift, the short way round a loop.
    const std::vector<RoadSample> loop = straight_samples(100, 10.0f);
    const BridgeLift lift{2.0f, 5.0f, 3.0f, 2.0f, 0.0f};
    EXPECT_EQ(collect_ramp_samples(loop, lift, true, 100.0f).size(), 8u + 4u) << "0 ... 7 and 97 ... 100";
    EXPECT_EQ(collect_ramp_samples(loop, lift, false, 100.0f).size(), 8u);
}

TEST(TrackChecks, PropUnderADeckButNotOnIt) {
    const Doc base = bridged(5.0f);
    const float deck = base.roads[1].profile.bridge_lifts.at(0).lift;
    ASSERT_GT(deck, 6.0f);
    const struct {
        const char* name;
        Vec3 pos;
        bool warned;
    } rows[] = {
        {"on the lower road under the deck", {0.5f, 0.0f, 0.0f}, true},
        {"on the deck", {0.5f, deck, 0.0f}, false},
        {"beside the deck", {0.5f, 0.0f, 12.0f}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Doc doc = base;
        Prop stack;
        stack.model = "gen/tyre_stack";
        stack.pos = row.pos;
        doc.props = {stack, stack};
        const std::vector<TrackIssue> got = with_text(checks_of(doc), "A prop stands under a bridge deck.");
        EXPECT_EQ(got.size(), row.warned ? 2u : 0u) << "one finding per prop";
        if (!got.empty()) {
            EXPECT_EQ(got[0].pos, row.pos);
        }
    }
}

TEST(TrackChecks, BankingPastTwelveDegreesStopsAtThreePerRoad) {
    const struct {
        float bank;
        std::size_t expected;
    } rows[] = {{15.0f, 3}, {-15.0f, 3}, {12.0f, 0}, {kNaN, 0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.bank);
        Doc doc = default_doc();
        Road r = road_of(RoadKind::Shortcut, {});
        for (int k = 0; k < 5; ++k) r.points.push_back(CtrlPt{Vec3{20.0f * k, 0, 0}, 10.0f, row.bank, std::nullopt});
        doc.roads = {r, r};
        std::vector<TrackIssue> got;
        for (const TrackIssue& i : checks_of(doc)) {
            if (i.message.find("banking") != std::string::npos) got.push_back(i);
        }
        EXPECT_EQ(got.size(), 2 * row.expected);
        for (const TrackIssue& i : got) EXPECT_EQ(i.message, "15\u00b0 of banking: more than AC's cars are set up for.");
        if (!got.empty()) {
            EXPECT_EQ(got[1].pos, r.points[1].pos);
        }
    }
}

TEST(TrackChecks, SolidPropOnTheAsphaltGivesFindingsTwentyMetresApart) {
    // A 40 m grandstand stretched to 50 m, lying along a 12 m road down its middle.
    Prop stand;
    stand.model = "gen/grandstand";
    stand.pos = Vec3{100.0f, 0.0f, 0.0f};
    stand.scale = Vec3{1.25f, 1.0f, 1.0f};
    stand.solid = true;
    Doc doc = default_doc();
    doc.roads = {road_of(RoadKind::Main, {pt(0, 0), pt(100, 0), pt(200, 0)})};
    doc.props = {stand};
    const std::vector<TrackIssue> got = with_text(checks_of(doc), "A solid object stands on the asphalt.");
    ASSERT_GE(got.size(), 2u);
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_TRUE(got[i].pos.has_value());
        EXPECT_LT(std::fabs(got[i].pos->z), 6.0f - 0.2f);
        EXPECT_LT(got[i].pos->y, 2.0f);
        for (std::size_t j = 0; j < i; ++j) EXPECT_GT(glm::length(*got[i].pos - *got[j].pos), 20.0f);
    }

    doc.props[0].solid = false;
    EXPECT_TRUE(with_text(checks_of(doc), "A solid").empty());

    // Beside the road, its front 1 m past the edge.
    doc.props[0].solid = true;
    doc.props[0].pos.z = -7.0f;
    EXPECT_TRUE(with_text(checks_of(doc), "A solid").empty());
}

TEST(TrackChecks, ALargePropReachingTheRoadFromFarAwayIsStillSeen) {
    // Stretched to 160 m, its origin 60 m past the road's end: its near end covers the
    // road's last 20 m.
    Prop stand;
    stand.model = "gen/grandstand";
    stand.pos = Vec3{260.0f, 0.0f, 0.0f};
    stand.scale = Vec3{4.0f, 1.0f, 1.0f};
    stand.solid = true;
    Doc doc = default_doc();
    doc.roads = {road_of(RoadKind::Main, {pt(0, 0), pt(100, 0), pt(200, 0)})};
    doc.props = {stand};
    EXPECT_EQ(with_text(checks_of(doc), "A solid").size(), 1u);
    doc.props[0].scale.x = 2.0f;
    EXPECT_TRUE(with_text(checks_of(doc), "A solid").empty());
}

// The solid-prop findings as the rule reads, with none of the check's short cuts: every
// solid prop's meshes built alone, every examined vertex asked of every road in turn.
std::vector<TrackIssue> solid_findings_by_the_rule(const Doc& doc) {
    ModelTable table;
    const std::vector<std::vector<RoadSample>> samples = sample_all_roads_1m(doc.roads);
    const std::vector<RoadPointHash> hashes = build_road_point_hashes(samples);
    std::vector<Vec3> reported;
    std::vector<TrackIssue> out;
    for (const Prop& prop : collect_solid_props(doc.props)) {
        std::vector<Vec3> vertices;
        for (const PropBatch& b : build_prop_meshes(table, std::span(&prop, 1), doc.images)) {
            for (const Vertex& v : b.mesh.vertices) vertices.push_back(v.pos);
        }
        const std::size_t step = std::max<std::size_t>(vertices.size() / 400, 1);
        for (std::size_t i = 0; i < vertices.size(); i += step) {
            const Vec3 v = vertices[i];
            for (const RoadPointHash& hash : hashes) {
                const RoadSample* n = nearest_road_point_within(hash, v, 20.0f);
                if (n == nullptr) continue;
                const float dx = n->pos.x - v.x, dz = n->pos.z - v.z;
                if (!(std::sqrt(dx * dx + dz * dz) < n->width * 0.5f - 0.2f) || !(v.y - n->pos.y < 2.0f)) continue;
                if (std::none_of(reported.begin(), reported.end(), [&](Vec3 p) { return glm::length(p - v) <= 20.0f; })) {
                    reported.push_back(v);
                    out.push_back({"A solid object stands on the asphalt.", v, false});
                }
                break;
            }
        }
    }
    return out;
}

// The 5 km track over hills, resolved, and solid props of every kind around it: turned
// (some by quaternions that are not of unit length), scaled, beside, on and above the
// asphalt.
Doc hills_with_solid_props() {
    Doc doc = test::five_km_doc();
    for (Road& road : doc.roads) {
        for (CtrlPt& p : road.points) p.pos.y = 6.0f * std::sin(p.pos.x / 90.0f) + 4.0f * std::cos(p.pos.z / 70.0f);
    }
    doc = resolve_doc(doc);
    const std::vector<RoadSample> along = sample_road_by_arc_length(doc.roads[0], 1.0f);
    const char* models[] = {"gen/grandstand", "gen/tyre_stack",     "gen/billboard",      "gen/lamp",
                            "gen/pit_building", "gen/banner_bridge", "tovrin/barrierWall", "tovrin/grandStand",
                            "gen/floodlight",  "tovrin/billboard",   "gen/marshal_post",   "no/such/model.glb"};
    for (int i = 0; i < 150; ++i) {
        const RoadSample& s = along[static_cast<std::size_t>(i) * 37 % along.size()];
        Prop prop;
        prop.model = models[i % 12];
        prop.pos = s.pos + s.left * static_cast<float>(i % 9 - 4) * 3.5f + Vec3{0.0f, static_cast<float>(i % 4) - 1.0f, 0.0f};
        const float a = 0.3f * static_cast<float>(i);
        prop.rot = Quat(std::cos(a), 0.0f, std::sin(a), 0.0f) * (i % 5 == 0 ? 1.1f : 1.0f);
        prop.scale = Vec3{1.0f + 0.1f * static_cast<float>(i % 3), 1.0f, i % 7 == 0 ? 2.0f : 1.0f};
        prop.solid = i % 6 != 5;
        doc.props.push_back(prop);
    }
    return doc;
}

TEST(TrackChecks, SolidPropFindingsAreThoseOfTheRuleWithoutShortCuts) {
    const Doc doc = hills_with_solid_props();
    const std::vector<TrackIssue> expected = solid_findings_by_the_rule(doc);
    ASSERT_GT(expected.size(), 20u);
    EXPECT_EQ(with_text(checks_of(doc), "A solid object"), expected);
}

// A search that keeps the runs of props no changed road comes near finds what a search
// afresh finds: through a road far from every prop moved (every run kept), moved across
// the track under the props (the runs it reaches searched again), and the track itself
// moved aside, on one thread and on a pool.
TEST(TrackChecks, SolidPropsKeptFromTheLastSearchAreThoseFoundAfresh) {
    Doc doc = hills_with_solid_props();
    const std::vector<RoadSample> along = sample_road_by_arc_length(doc.roads[0], 1.0f);
    const Vec3 far = along[0].pos + Vec3{0.0f, 0.0f, 5000.0f};
    doc.roads.push_back(road_of(RoadKind::Main, {pt(far.x, far.z), pt(far.x + 300.0f, far.z)}));
    std::vector<std::uint64_t> stamps(doc.roads.size());
    for (std::size_t r = 0; r < stamps.size(); ++r) stamps[r] = r + 1;
    std::uint64_t next_stamp = stamps.size() + 1;
    const auto moved = [&](std::size_t r, Vec3 by) {
        for (CtrlPt& p : doc.roads[r].points) p.pos += by;
        stamps[r] = next_stamp++;
    };
    const Vec3 a = along[40 * 37].pos, b = along[41 * 37].pos;  // two props' places
    const struct Step {
        const char* name;
        std::function<void()> edit;
    } steps[] = {
        {"far road moved", [&] { moved(doc.roads.size() - 1, Vec3{40.0f, 0.0f, 0.0f}); }},
        {"far road under the props",
         [&] {
             doc.roads.back().points = {CtrlPt{a - (b - a) * 2.0f, 12.0f, 0.0f, std::nullopt},
                                        CtrlPt{b + (b - a) * 2.0f, 12.0f, 0.0f, std::nullopt}};
             stamps.back() = next_stamp++;
         }},
        {"track moved aside", [&] { moved(0, Vec3{6.0f, 0.0f, 0.0f}); }},
        {"nothing changed", [] {}},
    };
    for (const std::size_t helpers : {std::size_t{0}, std::size_t{3}}) {
        Workers pool(helpers);
        ModelTable table;
        SolidPropSearch last;
        std::vector<std::vector<RoadSample>> samples = sample_all_roads_1m(doc.roads);
        EXPECT_EQ(solid_prop_findings(doc, table, samples, stamps, &pool, nullptr, last), solid_findings_by_the_rule(doc));
        const Doc start = doc;
        const std::vector<std::uint64_t> start_stamps = stamps;
        std::size_t changes = 0;
        std::vector<TrackIssue> before = solid_findings_by_the_rule(doc);
        for (const Step& step : steps) {
            SCOPED_TRACE(step.name);
            step.edit();
            samples = sample_all_roads_1m(doc.roads);
            SolidPropSearch made;
            const std::vector<TrackIssue> kept = solid_prop_findings(doc, table, samples, stamps, &pool, &last, made);
            const std::vector<TrackIssue> afresh = solid_findings_by_the_rule(doc);
            EXPECT_EQ(kept, afresh);
            EXPECT_EQ(kept, solid_prop_findings(doc, table, samples, &pool));
            changes += kept != before;
            before = afresh;
            last = std::move(made);
        }
        EXPECT_GE(changes, 2u);  // the steps change what is found, and the kept runs follow
        doc = start;
        stamps = start_stamps;
    }
}

// The checks run on a pool with the crossings at hand (as the editor's rebuild runs them)
// say what they say in order on one thread: the layouts' laps and the solid props, whose
// findings near earlier ones are dropped across the runs of props examined apart.
TEST(TrackChecks, OnAPoolWithCrossingsAtHandTheFindingsAreTheSame) {
    Doc hills = hills_with_solid_props();
    hills.layouts[1].shortcuts = {7};  // no such road: a layout error
    hills.layouts.push_back(hills.layouts[0]);
    hills.layouts.back().name = "Again";
    hills.layouts.back().pits = 40;
    // Solid props crowding a few places, so that runs of props examined apart meet there.
    Doc crowded = resolve_doc(test::five_km_doc());
    const std::vector<RoadSample> along = sample_road_by_arc_length(crowded.roads[0], 1.0f);
    for (int i = 0; i < 300; ++i) {
        Prop prop;
        prop.model = i % 2 == 0 ? "gen/tyre_stack" : "gen/grandstand";
        prop.pos = along[static_cast<std::size_t>(i % 7) * 400].pos + Vec3{0.5f * static_cast<float>(i % 5), 0.0f, 0.0f};
        prop.solid = true;
        crowded.props.push_back(prop);
    }
    Doc crossing = default_doc();
    crossing.roads = {road_of(RoadKind::Main, {pt(-200, 0), pt(0, 0), pt(200, 0), pt(0, 150)}, true),
                      road_of(RoadKind::Main, {pt(0, -200), pt(0, 0), pt(0, 200)})};
    const struct Row {
        const char* name;
        Doc doc;
    } rows[] = {{"hills", hills}, {"crowded", crowded}, {"crossing", resolve_doc(crossing)}, {"empty", default_doc()}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<std::vector<RoadSample>> samples = sample_all_roads_1m(row.doc.roads);
        const std::vector<TrackIssue> alone = checks_of(row.doc, samples);
        EXPECT_EQ(with_text(alone, "A solid object"), solid_findings_by_the_rule(row.doc));
        for (const std::size_t helpers : {std::size_t{0}, std::size_t{3}}) {
            Workers pool(helpers);
            ModelTable table;
            EXPECT_EQ(run_track_checks(row.doc, table, samples, find_road_crossings(row.doc.roads, samples), pool), alone);
        }
    }
    EXPECT_GT(with_text(checks_of(hills), "A solid object").size(), 20u);
    EXPECT_GE(with_text(checks_of(crowded), "A solid object").size(), 7u);
    EXPECT_FALSE(with_text(checks_of(hills), "Layout \"").empty());
    EXPECT_FALSE(with_text(checks_of(resolve_doc(crossing)), "Two roads cross").empty());
}

TEST(TrackChecks, DamagedValuesGiveNoNumbersThatAreNotNumbers) {
    Doc doc = default_doc();
    Road r = road_of(RoadKind::Main, {pt(0, 0, kNaN), pt(100, 0, kNaN), pt(100, 100, kNaN), pt(0, 100, kNaN)}, true);
    r.points[1].bank_deg = std::numeric_limits<float>::infinity();
    r.points[2].bank_deg = kNaN;
    r.profile.verge_m = -std::numeric_limits<float>::infinity();
    r.profile.wall = true;
    Road lane = road_of(RoadKind::Pit, {pt(300, 0, kNaN), pt(400, 0, kNaN)});
    lane.profile.join_track = false;
    doc.roads = {r, lane};
    doc.bridges = {Bridge{Vec2{kNaN}, Vec2{kNaN}, -std::numeric_limits<float>::infinity()}};
    Prop p;
    p.model = "gen/grandstand";
    p.pos = Vec3{kNaN};
    p.scale = Vec3{std::numeric_limits<float>::infinity()};
    p.solid = true;
    doc.props = {p};
    for (const TrackIssue& i : checks_of(resolve_doc(doc))) {
        EXPECT_EQ(i.message.find("nan"), std::string::npos) << i.message;
        EXPECT_EQ(i.message.find("inf"), std::string::npos) << i.message;
    }
}

// The banking finding of a control point that a damaged file left without a place was put
// at NaN: its Show sent the camera there and the 3D view stayed empty.
TEST(TrackChecks, FindingsOfPointsWithoutAPlaceHaveNoPosition) {
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        const char* name;
        Vec3 pos;
    } rows[] = {{"x NaN", {kNaN, 0, 0}}, {"y NaN", {100, kNaN, 0}}, {"z NaN", {100, 0, kNaN}}, {"x infinite", {-inf, 0, 0}}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Doc doc = default_doc();
        Road r = road_of(RoadKind::Main, {pt(0, 0), pt(100, 0), pt(100, 100), pt(0, 100)}, true);
        r.points[1].pos = row.pos;
        r.points[1].bank_deg = 30.0f;
        r.points[2].bank_deg = 20.0f;
        doc.roads = {r};
        const std::vector<TrackIssue> banked = with_text(checks_of(resolve_doc(doc)), "30\u00b0 of banking");
        ASSERT_EQ(banked.size(), 1u);
        EXPECT_FALSE(banked[0].pos.has_value());
        for (const TrackIssue& i : checks_of(resolve_doc(doc))) {
            if (i.pos) {
                EXPECT_TRUE(is_finite(*i.pos)) << i.message;
            }
        }
    }
}

TEST(TrackChecks, OnlyLayoutFailuresAreErrorsAndTheyComeFirst) {
    Doc doc = test::five_km_doc();
    doc.meta.name = " ";
    doc.layouts[1].pits = 32;
    doc.layouts[1].shortcuts = {7};  // no such road
    doc.roads[0].points[3].bank_deg = 20.0f;
    const std::vector<TrackIssue> got = checks_of(resolve_doc(doc));
    ASSERT_GE(got.size(), 3u);
    const auto errors = std::count_if(got.begin(), got.end(), [](const TrackIssue& i) { return i.is_error; });
    EXPECT_GE(errors, 1);
    EXPECT_TRUE(std::is_partitioned(got.begin(), got.end(), [](const TrackIssue& i) { return i.is_error; }));
    for (std::size_t i = 0; i < static_cast<std::size_t>(errors); ++i) {
        EXPECT_TRUE(got[i].message.starts_with("Layout \"")) << got[i].message;
    }
    EXPECT_EQ(got[static_cast<std::size_t>(errors)].message, "The track has no name.");
    EXPECT_EQ(got.back().message, "20\u00b0 of banking: more than AC's cars are set up for.");
}

}  // namespace
}  // namespace korvath
