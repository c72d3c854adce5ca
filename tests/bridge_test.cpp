#include "bridge.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "road.hpp"
#include "road_mesh_fixtures.hpp"
#include "section.hpp"
#include "workers.hpp"

namespace korvath {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

Road straight(Vec3 from, Vec3 to, float width = 10.0f, RoadKind kind = RoadKind::Main) {
    Road r;
    r.kind = kind;
    r.points = {CtrlPt{from, width, 0.0f, std::nullopt}, CtrlPt{to, width, 0.0f, std::nullopt}};
    return r;
}

// A closed figure eight (x = a sin t, z = a sin t cos t) through the origin twice, at right
// angles: at t = 0 heading (1, 1), at t = pi heading (-1, 1). Its first point lies at
// t = phase: by default the tip of a lobe, far from the crossing.
Road figure_eight(float a, int points, float phase = 1.5707964f, float width = 10.0f) {
    Road r;
    r.closed = true;
    for (int k = 0; k < points; ++k) {
        const float t = phase + 6.2831855f * static_cast<float>(k) / static_cast<float>(points);
        r.points.push_back(CtrlPt{{a * std::sin(t), 0.0f, a * std::sin(t) * std::cos(t)}, width, 0.0f, std::nullopt});
    }
    return r;
}

// Road 0 along +x at height 0, road 1 along +z at height 5, crossing at (0.5, 0).
TEST(RoadCrossings, TwoStraightRoadsCrossOnceAtTheirMeetingPoint) {
    const std::vector<Road> roads{straight({-100, 0, 0}, {100, 0, 0}), straight({0.5f, 5, -100}, {0.5f, 5, 100})};
    const std::vector<RoadCrossing> c = find_road_crossings(roads);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_NEAR(c[0].point.x, 0.5f, 1e-3f);
    EXPECT_NEAR(c[0].point.y, 0.0f, 1e-3f);
    EXPECT_EQ(c[0].a.road, 0u);
    EXPECT_EQ(c[0].b.road, 1u);
    EXPECT_NEAR(c[0].a.s, 100.5f, 1e-2f);
    EXPECT_NEAR(c[0].b.s, 100.0f, 1e-2f);
    EXPECT_NEAR(c[0].a.height, 0.0f, 1e-4f);
    EXPECT_NEAR(c[0].b.height, 5.0f, 1e-4f);
    EXPECT_NEAR(c[0].a.dir.x, 1.0f, 1e-5f);
    EXPECT_NEAR(c[0].b.dir.y, 1.0f, 1e-5f);
    // Half of 10 m plus the default 8 m verge.
    EXPECT_EQ(c[0].a.reach, 13.0f);
    EXPECT_EQ(c[0].b.reach, 13.0f);
}

TEST(RoadCrossings, AFigureEightCrossesItselfOnce) {
    // Starting at the crossing: the first and the last segment both meet the other pass
    // there, and the second report merges into the first.
    const std::vector<Road> roads{figure_eight(200.0f, 24, 0.0f)};
    const std::vector<RoadCrossing> c = find_road_crossings(roads);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].a.road, 0u);
    EXPECT_EQ(c[0].b.road, 0u);
    EXPECT_LT(c[0].a.s, c[0].b.s);
    EXPECT_NEAR(glm::length(c[0].point), 0.0f, 0.5f);
    EXPECT_NEAR(std::fabs(glm::dot(c[0].a.dir, c[0].b.dir)), 0.0f, 0.05f);
}

TEST(RoadCrossings, NearMissesAndMergesGiveNoCrossing) {
    struct Row {
        const char* name;
        std::vector<Road> roads;
        std::size_t crossings;
        std::optional<float> first_x = std::nullopt;  // x of the crossing kept, where it matters
    };
    Road u_turn;  // crosses z = 0 near x = -7.5 going +z and near x = 7.5 coming back
    for (const Vec3 p : {Vec3{-7.5f, 0, -60}, Vec3{-7.5f, 0, -20}, Vec3{-7.5f, 0, 20}, Vec3{-5, 0, 28},
                         Vec3{5, 0, 28}, Vec3{7.5f, 0, 20}, Vec3{7.5f, 0, -20}, Vec3{7.5f, 0, -60}}) {
        u_turn.points.push_back(CtrlPt{p, 6, 0, {}});
    }
    const Row rows[] = {
        {"T-junction: the meeting point is the open road's end",
         {straight({-100, 0, 0}, {100, 0, 0}), straight({0, 0, -100}, {0, 0, 0.2f})}, 0},
        {"meeting point 29 m from an open road's end",
         {straight({-100, 0, 0}, {100, 0, 0}), straight({0, 0, -100}, {0, 0, 29})}, 0},
        {"meeting point 31 m from an open road's end",
         {straight({-100, 0, 0}, {100, 0, 0}), straight({0, 0, -100}, {0, 0, 31})}, 1},
        {"overlapping collinear roads", {straight({-100, 0, 0}, {100, 0, 0}), straight({-50, 0, 0}, {150, 0, 0})}, 0},
        {"an open road shorter than 60 m", {straight({-100, 0, 0}, {100, 0, 0}), straight({0, 0, -29}, {0, 0, 29})}, 0},
        // Found first: road 0 runs along +x.
        {"two crossings about 15 m apart keep the first", {straight({-100, 0, 0}, {100, 0, 0}), u_turn}, 1, -7.5f},
        {"one road", {straight({-100, 0, 0}, {100, 0, 0})}, 0},
        {"no roads", {}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<RoadCrossing> c = find_road_crossings(row.roads);
        EXPECT_EQ(c.size(), row.crossings);
        if (row.first_x && !c.empty()) {
            EXPECT_NEAR(c[0].point.x, *row.first_x, 1.0f);
        }
    }
}

// 300 copies of one 100 m road and a road across them: some 10^8 segment pairs, which the
// search's bound on pairs cuts short after the first roads, keeping the crossing it found.
TEST(RoadCrossings, RoadsPiledOnEachOtherDoNotStallTheSearch) {
    std::vector<Road> roads(300, straight({0, 0, 0}, {100, 0, 0}));
    roads.push_back(straight({50, 0, -50}, {50, 0, 50}));
    const std::vector<RoadCrossing> c = find_road_crossings(roads);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].a.road, 0u);
    EXPECT_EQ(c[0].b.road, 300u);
}

// A crossing's numbers as bits, a zero's sign included.
std::vector<std::uint32_t> crossing_bits(const RoadCrossing& c) {
    std::vector<std::uint32_t> out;
    for (const CrossingEnd& e : {c.a, c.b}) {
        out.push_back(static_cast<std::uint32_t>(e.road));
        for (const float f : {e.dir.x, e.dir.y, e.s, e.height, e.reach}) out.push_back(std::bit_cast<std::uint32_t>(f));
    }
    out.push_back(std::bit_cast<std::uint32_t>(c.point.x));
    out.push_back(std::bit_cast<std::uint32_t>(c.point.y));
    return out;
}

// A comb of `teeth` parallel roads 12 m apart (near crossings merge) under a long wavy road
// that crosses them all, and figure eights large and small.
std::vector<Road> comb_under_a_wave(int teeth) {
    std::vector<Road> comb;
    for (int k = 0; k < teeth; ++k) {
        const float z = -300.0f + 12.0f * static_cast<float>(k) + (k % 3 == 0 ? 0.3f : 0.0f);
        comb.push_back(straight({-1500, 0, z}, {1500, 2, z}));
    }
    Road wave;
    for (int k = 0; k <= 60; ++k) {
        const float x = -1400.0f + 2800.0f * static_cast<float>(k) / 60.0f;
        wave.points.push_back(CtrlPt{{x, 4.0f, -260.0f + 240.0f * std::sin(static_cast<float>(k) * 1.1f)}, 9.0f, 0.0f, std::nullopt});
    }
    comb.push_back(wave);
    comb.push_back(figure_eight(900.0f, 40));
    comb.push_back(figure_eight(60.0f, 12, 0.4f));
    return comb;
}

// The search spread over a pool finds what the search in order finds, in its order and bit
// for bit: long roads cut into many stretches (crossings near a stretch's edge, merges of
// crossings found in different stretches, a closed road's own returns and wiggles), and the
// cases searched in order after all (NaN samples, the bound on pairs reached).
TEST(RoadCrossings, TheSearchOnAPoolFindsTheSameInTheSameOrder) {
    std::vector<Road> comb = comb_under_a_wave(8);
    std::vector<Road> damaged = comb;
    damaged[3].points[1].pos.x = kNaN;
    std::vector<Road> piled(300, straight({0, 0, 0}, {100, 0, 0}));
    piled.push_back(straight({50, 0, -50}, {50, 0, 50}));
    const struct Row {
        const char* name;
        std::vector<Road> roads;
    } rows[] = {{"comb", comb}, {"damaged", damaged}, {"piled", piled}, {"none", {}}};
    Workers pool(3);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<std::vector<RoadSample>> samples = sample_all_roads_1m(row.roads);
        const std::vector<RoadCrossing> alone = find_road_crossings(row.roads, samples);
        const std::vector<RoadCrossing> spread = find_road_crossings(row.roads, samples, pool);
        ASSERT_EQ(spread.size(), alone.size());
        for (std::size_t i = 0; i < alone.size(); ++i) {
            EXPECT_EQ(crossing_bits(spread[i]), crossing_bits(alone[i])) << "crossing " << i;
        }
        if (std::string_view(row.name) == "comb") {
            EXPECT_GT(alone.size(), 30u);
        }
    }
}

// Searching again after some roads changed gives what a search of the changed list gives,
// crossing for crossing and bit for bit, also where crossings of changed and unchanged
// roads lie within 20 m of each other and the earlier one found wins.
TEST(RoadCrossings, SearchingAgainAfterAChangeFindsWhatASearchFinds) {
    const std::vector<Road> comb = comb_under_a_wave(6);
    struct Row {
        const char* name;
        std::vector<std::size_t> changed;
        void (*change)(std::vector<Road>&);
    };
    const Row rows[] = {
        {"a comb road moved into its neighbour's crossings", {2}, [](std::vector<Road>& r) {
             for (CtrlPt& p : r[2].points) p.pos.z += 7.0f;
         }},
        {"the road across them all reshaped", {6}, [](std::vector<Road>& r) { r[6].points[20].pos.z += 60.0f; }},
        {"the first road and a figure eight", {0, 7}, [](std::vector<Road>& r) {
             r[0].points[1].pos.z += 30.0f;
             for (CtrlPt& p : r[7].points) p.pos.x += 4.0f;
         }},
        {"a road grown longer", {8}, [](std::vector<Road>& r) { r[8].points.push_back(CtrlPt{{0, 0, -290}, 8.0f, 0.0f, {}}); }},
        {"a road with no samples left", {3}, [](std::vector<Road>& r) { r[3].points.resize(1); }},
        {"flagged but the same", {1, 5}, [](std::vector<Road>&) {}},
        {"nothing", {}, [](std::vector<Road>&) {}},
    };
    Workers pool(3);
    const std::vector<std::vector<RoadSample>> samples = sample_all_roads_1m(comb);
    const std::vector<std::span<const RoadSample>> views(samples.begin(), samples.end());
    const CrossingSearch before = search_road_crossings(comb, views, pool);
    ASSERT_TRUE(before.complete);
    EXPECT_GT(before.crossings.size(), 20u);
    EXPECT_TRUE(before.crossings == find_road_crossings(comb, samples));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<Road> roads = comb;
        row.change(roads);
        std::vector<std::uint8_t> changed(roads.size(), 0);
        for (const std::size_t r : row.changed) changed[r] = 1;
        const std::vector<std::vector<RoadSample>> now = sample_all_roads_1m(roads);
        const std::vector<std::span<const RoadSample>> now_views(now.begin(), now.end());
        const std::vector<RoadCrossing> expected = find_road_crossings(roads, now);
        const std::vector<RoadCrossing> again = find_road_crossings_again(before, roads, now_views, changed, pool);
        ASSERT_EQ(again.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(crossing_bits(again[i]), crossing_bits(expected[i])) << "crossing " << i;
        }
    }
    // A search that reached its bound keeps nothing to search again from.
    std::vector<Road> piled(300, straight({0, 0, 0}, {100, 0, 0}));
    piled.push_back(straight({50, 0, -50}, {50, 0, 50}));
    const std::vector<std::vector<RoadSample>> piled_samples = sample_all_roads_1m(piled);
    const std::vector<std::span<const RoadSample>> piled_views(piled_samples.begin(), piled_samples.end());
    const CrossingSearch bounded = search_road_crossings(piled, piled_views, pool);
    EXPECT_FALSE(bounded.complete);
    std::vector<std::uint8_t> last(piled.size(), 0);
    last.back() = 1;
    EXPECT_TRUE(find_road_crossings_again(bounded, piled, piled_views, last, pool) == find_road_crossings(piled, piled_samples));
}

TEST(RoadCrossings, CellWalkVisitsNineCellsAndLaterSegmentsOnly) {
    const std::array<CrossingCell, 9> cells = crossing_neighbour_cells({INT32_MAX, -4});
    EXPECT_EQ(cells[0], (CrossingCell{std::int64_t{INT32_MAX} - 1, -5}));
    EXPECT_EQ(cells[5], (CrossingCell{std::int64_t{INT32_MAX} + 1, -4}));
    EXPECT_EQ(cells[8], (CrossingCell{std::int64_t{INT32_MAX} + 1, -3}));
    EXPECT_EQ(crossing_cell_coordinate(kNaN), 0);
    EXPECT_EQ(crossing_cell_coordinate(-0.5f), -1);
    EXPECT_EQ(crossing_cell_coordinate(3e38f), INT32_MAX);

    // Two roads' segments all in cell (0, 0): road 0 has segments 0 ... 4, road 1 0 ... 2.
    const std::vector<std::vector<RoadSample>> lists{
        sample_road_by_arc_length(straight({1, 0, 5}, {6, 0, 5}), 1.0f),
        sample_road_by_arc_length(straight({5, 0, 1}, {5, 0, 4}), 1.0f),
    };
    const CrossingSegmentHash hash = build_crossing_segment_hash(lists);
    const std::span<const SegmentRef> after = visit_crossing_hash_cell(hash, {0, 0}, 0, 1);
    ASSERT_EQ(after.size(), 2u + 3u);  // road 0's segments 3 and 4, then all of road 1
    EXPECT_EQ(after[0].road, 0u);
    EXPECT_EQ(after[0].segment, 3u);
    EXPECT_EQ(after[2].road, 1u);
    EXPECT_EQ(after[2].segment, 0u);
    EXPECT_TRUE(visit_crossing_hash_cell(hash, {1, 0}, 0, 0).empty());
    EXPECT_TRUE(visit_crossing_hash_cell(hash, {std::int64_t{INT32_MAX} + 1, 0}, 0, 0).empty());
}

TEST(BridgeAnchors, TheBridgeOfACrossingAndItsUpperEnd) {
    const auto at = [](float x) { return Bridge{{x, 0.0f}, {1.0f, 0.0f}, 5.0f}; };
    struct Row {
        const char* name;
        std::vector<Bridge> bridges;
        std::optional<std::size_t> expected;
    };
    const std::vector<Row> rows = {
        {"none", {}, std::nullopt},
        {"10 m beats 30 m", {at(30.0f), at(-10.0f)}, 1},
        {"a tie goes to the first", {at(20.0f), at(-20.0f)}, 0},
        {"40 m is in reach", {at(40.0f)}, 0},
        {"40.01 m is not", {at(40.01f)}, std::nullopt},
        {"a position that is not a number never is", {at(kNaN), at(39.0f)}, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(nearest_bridge(row.bridges, Vec2{0.0f}), row.expected);
    }

    RoadCrossing c;
    c.a.dir = {1.0f, 0.0f};
    c.b.dir = glm::normalize(Vec2{1.0f, 1.0f});
    EXPECT_TRUE(upper_is_a(c, {1.0f, 0.0f}));
    EXPECT_TRUE(upper_is_a(c, {-1.0f, 0.0f}));  // the sense does not matter
    EXPECT_FALSE(upper_is_a(c, c.b.dir));
    EXPECT_TRUE(upper_is_a(c, {0.0f, 0.0f}));  // a tie
    EXPECT_FALSE(upper_is_a(c, {kNaN, 0.0f}));
}

TEST(BridgeAnchors, BridgesMoveOntoTheirCrossingKeepingTheirSense) {
    Doc doc = default_doc();
    doc.roads = {straight({-100, 0, 0}, {100, 0, 0}), straight({0.5f, 5, -100}, {0.5f, 5, 100})};
    struct Row {
        const char* name;
        Bridge bridge;
        Bridge expected;
    };
    const Row rows[] = {
        {"10 m away, over road 1 reversed", {{10, 0}, {0.1f, -1}, 7}, {{0.5f, 0}, {0, -1}, 7}},
        {"over road 0", {{-20, 20}, {1, 0.2f}, 5}, {{0.5f, 0}, {1, 0}, 5}},
        {"40.5 m from the crossing", {{41, 0}, {1, 0}, 5}, {{41, 0}, {1, 0}, 5}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Doc d = doc;
        d.bridges = {row.bridge};
        reanchor_bridges_to_crossings(d);
        EXPECT_NEAR(d.bridges[0].at.x, row.expected.at.x, 1e-3f);
        EXPECT_NEAR(d.bridges[0].at.y, row.expected.at.y, 1e-3f);
        EXPECT_NEAR(d.bridges[0].over.x, row.expected.over.x, 1e-4f);
        EXPECT_NEAR(d.bridges[0].over.y, row.expected.over.y, 1e-4f);
        EXPECT_EQ(d.bridges[0].clearance_m, row.expected.clearance_m);
    }

    // A bridge already on its crossing, within the tolerances, is not written at all.
    Doc d = doc;
    d.bridges = {{{10, 0}, {1, 0}, 5}};
    reanchor_bridges_to_crossings(d);
    const Bridge anchored = d.bridges[0];
    d.bridges[0].at.x += 0.005f;
    d.bridges[0].over.y += 0.0005f;
    const Bridge nudged = d.bridges[0];
    reanchor_bridges_to_crossings(d);
    EXPECT_EQ(d.bridges[0], nudged);
    EXPECT_NE(d.bridges[0], anchored);

    // The nearest of two bridges moves; the other stays.
    d.bridges = {{{30, 0}, {1, 0}, 5}, {{3, 0}, {1, 0}, 5}};
    reanchor_bridges_to_crossings(d);
    EXPECT_EQ(d.bridges[0].at, Vec2(30, 0));
    EXPECT_NEAR(d.bridges[1].at.x, 0.5f, 1e-3f);
}

// Two crossings 35 m apart, within reach of one bridge:
//
//          x = 25    x = 60
//   z = 0 ---+---------+---------  road 0
//            |         |           roads 1 and 2
//
// A bridge that one crossing took is not handed on to the other, so re-anchoring what
// re-anchoring left changes nothing (handing on left the first crossing to another bridge
// on the next rebuild, so an Undo moved that one).
TEST(BridgeAnchors, ReanchoringTheResultAgainChangesNothing) {
    Doc doc = default_doc();
    doc.roads = {straight({-100, 0, 0}, {200, 0, 0}), straight({25, 5, -100}, {25, 5, 100}),
                 straight({60, 5, -100}, {60, 5, 100})};
    struct Row {
        const char* name;
        std::vector<Bridge> bridges;
        std::vector<Vec2> expected;  // where each bridge stands after
    };
    const Row rows[] = {
        {"one bridge between the two stays with the first", {{{40, 3}, {1, 0}, 5}}, {{25, 0}}},
        {"one bridge standing on the first is not taken by the second", {{{25, 0}, {1, 0}, 5}}, {{25, 0}}},
        {"of two bridges the first crossing takes the nearer, the second the other",
         {{{30, 0}, {1, 0}, 5}, {{50, 0}, {1, 0}, 5}},
         {{25, 0}, {60, 0}}},
        {"the second is out of reach of the bridge the first did not take", {{{0, 0}, {1, 0}, 5}, {{30, 0}, {1, 0}, 5}}, {{0, 0}, {25, 0}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Doc d = doc;
        d.bridges = row.bridges;
        reanchor_bridges_to_crossings(d);
        ASSERT_EQ(d.bridges.size(), row.expected.size());
        for (std::size_t i = 0; i < row.expected.size(); ++i) {
            EXPECT_NEAR(d.bridges[i].at.x, row.expected[i].x, 1e-3f) << i;
            EXPECT_NEAR(d.bridges[i].at.y, row.expected[i].y, 1e-3f) << i;
        }
        const std::vector<Bridge> once = d.bridges;
        reanchor_bridges_to_crossings(d);
        EXPECT_EQ(std::memcmp(d.bridges.data(), once.data(), once.size() * sizeof(Bridge)), 0);
    }
}

// Road 0 along z (at height 0, 10 m wide with `verge` m verges: reach 5 + verge), road 1
// along x from x = -upper_from to x = upper_to (10 m wide, 8 m verges: reach 13), crossing
// at the origin; a bridge 1.4 m from there.
struct LiftCase {
    const char* name;
    float verge = 2.0f;
    float upper_from = 150;
    float upper_to = 150;
    float upper_height = 0;
    float clearance = 5;
    Vec2 over{1, 0};
    std::uint64_t lifted_road = 1;
    BridgeLift expected;
};

TEST(BridgeLifts, LiftDeckAndRampOfTheWorkedCases) {
    const LiftCase rows[] = {
        {"square crossing: deck (7 + 13) / 1", 2, 150, 150, 0, 5, {1, 0}, 1, {150, 6.2f, 20, 80, 0}},
        {"lower reach 6.5 gives a 19.5 m half deck", 1.5f, 150, 150, 0, 5, {1, 0}, 1, {150, 6.2f, 19.5f, 80, 0}},
        {"already 10 m above: lift 0", 2, 150, 150, 10, 5, {1, 0}, 1, {150, 0, 20, 80, 0}},
        {"a high lift gets a long ramp", 2, 200, 200, 0, 10, {1, 0}, 1, {200, 11.2f, 20, 140, 0}},
        {"a long ramp fitted to the road", 2, 150, 150, 0, 10, {1, 0}, 1, {150, 11.2f, 20, 130, 0}},
        {"50 m from the upper road's end", 2, 150, 50, 0, 5, {1, 0}, 1, {150, 6.2f, 20, 30, 0}},
        {"35 m from the end with a 40 m deck", 22, 150, 35, 0, 5, {1, 0}, 1, {150, 6.2f, 34, 1, 0}},
        {"over along road 0 lifts road 0", 2, 150, 150, 0, 5, {0.1f, -1}, 0, {150, 6.2f, 26, 80, 0}},
        {"over across both: end a on top", 2, 150, 150, 0, 5, {0, 0}, 0, {150, 6.2f, 26, 80, 0}},
        {"over is NaN: end b on top", 2, 150, 150, 0, 5, {kNaN, 0}, 1, {150, 6.2f, 20, 80, 0}},
    };
    for (const LiftCase& row : rows) {
        SCOPED_TRACE(row.name);
        Road lower = straight({0, 0, -150}, {0, 0, 150});
        lower.profile.verge_m = row.verge;
        std::vector<Road> roads{lower, straight({-row.upper_from, row.upper_height, 0}, {row.upper_to, row.upper_height, 0})};
        const std::vector<Road> before = roads;
        raise_roads_over_bridges(roads, std::vector<Bridge>{{{1, 1}, row.over, row.clearance}});
        const std::uint64_t other = 1 - row.lifted_road;
        EXPECT_TRUE(roads[other] == before[other]);
        ASSERT_EQ(roads[row.lifted_road].profile.bridge_lifts.size(), 1u);
        const BridgeLift& got = roads[row.lifted_road].profile.bridge_lifts[0];
        EXPECT_NEAR(got.s, row.expected.s, 1e-2f);
        EXPECT_NEAR(got.lift, row.expected.lift, 1e-4f);
        EXPECT_NEAR(got.half_deck, row.expected.half_deck, 1e-2f);
        EXPECT_NEAR(got.ramp, row.expected.ramp, 1e-2f);
        EXPECT_EQ(got.lower_height, row.expected.lower_height);
    }
}

TEST(BridgeLifts, OnlyBridgesWithin40mOfACrossingLift) {
    const std::vector<Road> drawn{straight({0, 0, -150}, {0, 0, 150}), straight({-150, 0, 0}, {150, 0, 0})};
    std::vector<Road> roads = drawn;
    raise_roads_over_bridges(roads, std::vector<Bridge>{{{40.5f, 0}, {1, 0}, 5}, {{kNaN, 0}, {1, 0}, 5}});
    EXPECT_TRUE(roads == drawn);
    raise_roads_over_bridges(roads, {});
    EXPECT_TRUE(roads == drawn);

    // Two bridges on one crossing: the nearer decides which road goes over.
    raise_roads_over_bridges(roads, std::vector<Bridge>{{{0, 5}, {1, 0}, 5}, {{0, 2}, {0, 1}, 5}});
    EXPECT_EQ(roads[0].profile.bridge_lifts.size(), 1u);
    EXPECT_TRUE(roads[1].profile.bridge_lifts.empty());
}

TEST(BridgeLifts, FigureEightGetsTheClearanceOverItself) {
    std::vector<Road> roads{figure_eight(200.0f, 24)};
    raise_roads_over_bridges(roads, std::vector<Bridge>{{{0, 0}, {1, 1}, 5.5f}});
    ASSERT_EQ(roads[0].profile.bridge_lifts.size(), 1u);
    const std::vector<RoadCrossing> c = find_road_crossings(roads);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_NEAR(std::fabs(c[0].a.height - c[0].b.height), 5.5f + 1.2f, 1e-3f);
}

// Counting what build_bridge_meshes makes: a slab quad is 4 vertices per profile segment
// (3 of them), a box 20 vertices.
struct Structure {
    std::size_t slab_segments = 0;
    std::size_t boxes = 0;
};

std::size_t expected_vertices(Structure s) { return 12 * s.slab_segments + 20 * s.boxes; }

TEST(BridgeMeshes, DeckRunsAbutmentsAndPiers) {
    struct Row {
        const char* name;
        std::vector<BridgeLift> lifts;
        Structure expected;
    };
    // A straight 300 m road: sample i sits at s = i.
    const Row rows[] = {
        {"41 deck samples: one pier", {{150, 2, 20.5f, 80, 0}}, {40, 3}},
        {"61 deck samples: two piers", {{150, 2, 30.5f, 80, 0}}, {60, 4}},
        {"40 deck samples: no pier", {{150.5f, 2, 20, 80, 0}}, {39, 2}},
        {"two overlapping decks each built", {{150, 2, 20.5f, 80, 0}, {160, 2, 20.5f, 80, 0}}, {80, 6}},
        {"a deck of one sample: abutments only", {{150, 2, 0.2f, 80, 0}}, {0, 2}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<Road> roads{straight({0, 0, 0}, {300, 0, 0})};
        roads[0].profile.bridge_lifts = row.lifts;
        const auto samples = sample_all_roads_1m(roads);
        ASSERT_EQ(samples[0].size(), 301u);
        const std::vector<SceneMesh> out = build_bridge_meshes(roads, samples);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].object, "bridge");
        EXPECT_EQ(out[0].physics, "WALL");
        EXPECT_EQ(std::get<SingleMaterial>(out[0].material).colour.name, "concrete");
        EXPECT_EQ(out[0].mesh.vertices.size(), expected_vertices(row.expected));
        for (const std::uint32_t i : out[0].mesh.indices) ASSERT_LT(i, out[0].mesh.vertices.size());
    }
}

TEST(BridgeMeshes, AbutmentsAndPierStandThreeMetresBelowTheLowerRoad) {
    // A straight road 10 m wide, its deck over samples 130 .. 170 lifted 2 m: after the 40
    // slab segments come the abutments at the deck's first and last sample, then the pier at
    // the middle one. All stand on the lower road's height - 3.
    for (const float lower : {0.0f, -1.0f}) {
        SCOPED_TRACE(lower);
        std::vector<Road> roads{straight({0, 0, 0}, {300, 0, 0})};
        roads[0].profile.bridge_lifts = {{150, 2, 20.5f, 80, lower}};
        const auto samples = sample_all_roads_1m(roads);
        ASSERT_NEAR(samples[0][150].pos.y, 2.0f, 1e-5f);
        const std::vector<SceneMesh> out = build_bridge_meshes(roads, samples);
        ASSERT_EQ(out.size(), 1u);
        const VertexList& v = out[0].mesh.vertices;
        ASSERT_EQ(v.size(), expected_vertices({40, 3}));
        struct Box {
            const char* name;
            float x0, x1, top, across;
        };
        // Abutments: 1.5 m beyond each end of the deck, from the base to 5 cm under the road,
        // 12.6 m across; the pier: 1.2 m along the road, up to 1.2 m under it, 10.6 m across.
        const Box boxes[] = {{"first abutment", 128.5f, 130.0f, 1.95f, 12.6f},
                             {"last abutment", 170.0f, 171.5f, 1.95f, 12.6f},
                             {"pier", 149.4f, 150.6f, 0.8f, 10.6f}};
        for (std::size_t b = 0; b < 3; ++b) {
            SCOPED_TRACE(boxes[b].name);
            Vec3 lo{1e9f}, hi{-1e9f};
            for (std::size_t k = 12 * 40 + 20 * b; k < 12 * 40 + 20 * (b + 1); ++k) {
                lo = glm::min(lo, v[k].pos);
                hi = glm::max(hi, v[k].pos);
            }
            EXPECT_NEAR(lo.x, boxes[b].x0, 1e-3f);
            EXPECT_NEAR(hi.x, boxes[b].x1, 1e-3f);
            EXPECT_NEAR(lo.y, lower - 3.0f, 1e-4f);
            EXPECT_NEAR(hi.y, boxes[b].top, 1e-4f);
            EXPECT_NEAR(lo.z, -boxes[b].across / 2, 1e-3f);
            EXPECT_NEAR(hi.z, boxes[b].across / 2, 1e-3f);
        }
    }
}

TEST(BridgeMeshes, PierOverALowerRoadIsLeftOut) {
    struct Row {
        const char* name;
        float lower_x;
        std::size_t boxes;
    };
    // Lower road 10 m wide with 8 m verges (reach 13 + 2.1): it blocks the pier at x = 150
    // while its centre passes within 15.1 m of the pier's line.
    const Row rows[] = {{"under the pier", 150, 2}, {"15 m beside it", 165, 2}, {"16 m beside it", 166, 3}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<Road> roads{straight({0, 0, 0}, {300, 0, 0}), straight({row.lower_x, 0, -150}, {row.lower_x, 0, 150})};
        roads[0].points[0].pos.y = roads[0].points[1].pos.y = 6.2f;
        roads[0].profile.bridge_lifts = {{150, 0, 20.5f, 80, 0}};
        const auto samples = sample_all_roads_1m(roads);
        const std::vector<SceneMesh> out = build_bridge_meshes(roads, samples);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].mesh.vertices.size(), expected_vertices({40, row.boxes}));
    }
}

TEST(BridgeMeshes, DeckAcrossTheStartOfAClosedRoadIsOneRun) {
    // A closed road (600 m or so) with a deck reaching 20.5 m either side of s = 0.
    Road loop = figure_eight(200.0f, 24);
    loop.profile.bridge_lifts = {{0, 2, 20.5f, 80, 0}};
    const std::vector<Road> roads{loop};
    const auto samples = sample_all_roads_1m(roads);
    const std::vector<SceneMesh> out = build_bridge_meshes(roads, samples);
    ASSERT_EQ(out.size(), 1u);
    std::size_t deck_segments = 0;
    const float length = samples[0].back().s;
    for (std::size_t k = 0; k + 1 < samples[0].size(); ++k) {
        const auto on = [&](float s) { return std::min(s, length - s) <= 20.5f; };
        deck_segments += on(samples[0][k].s) && on(samples[0][k + 1].s);
    }
    // About 41 deck samples in one run: two abutments and one pier.
    EXPECT_EQ(out[0].mesh.vertices.size(), expected_vertices({deck_segments, 3}));
}

// A deck across the start of a closed road 2 km out, where the loop's first and last
// samples round apart, closes on its first sample's vertices, as the road on it does.
TEST(BridgeMeshes, DeckAcrossTheStartOfAClosedRoadHasNoCrack) {
    Road loop = figure_eight(200.0f, 24);
    for (CtrlPt& p : loop.points) p.pos += Vec3{2000.0f, 0.0f, -733.3f};
    loop.profile.bridge_lifts = {{0, 2, 20.5f, 80, 0}};
    const std::vector<Road> roads{loop};
    const auto samples = sample_all_roads_1m(roads);
    const std::vector<SceneMesh> out = build_bridge_meshes(roads, samples);
    ASSERT_EQ(out.size(), 1u);
    const auto [first, last] = test::seam_vertices(out[0].mesh, samples[0].front());
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(first, last);
}

TEST(BridgeMeshes, NothingWithoutLifts) {
    const std::vector<Road> roads{straight({0, 0, 0}, {300, 0, 0})};
    EXPECT_TRUE(build_bridge_meshes(roads, sample_all_roads_1m(roads)).empty());
    EXPECT_TRUE(build_bridge_meshes({}, {}).empty());
    std::vector<Road> lifted = roads;
    lifted[0].profile.bridge_lifts = {{150, 2, 20.5f, 80, 0}};
    EXPECT_TRUE(build_bridge_meshes(lifted, std::vector<std::vector<RoadSample>>{{}}).empty());
}

TEST(BridgeMeshes, SegmentMaskAndPierPoints) {
    const std::vector<std::uint8_t> flags{0, 1, 1, 1, 0, 1};
    EXPECT_EQ(bridge_segment_mask(flags, 0, 5), (std::vector<std::uint8_t>{0, 1, 1, 0, 0}));
    EXPECT_EQ(bridge_segment_mask(flags, 4, 8), (std::vector<std::uint8_t>{0, 0, 0, 0}));
    EXPECT_TRUE(bridge_segment_mask(flags, 3, 3).empty());

    RoadSample s;
    s.pos = {10, 3, 20};
    const std::array<Vec2, 9> p = pier_cross_points(s, {0, 1}, 4.0f);
    EXPECT_EQ(p[0], Vec2(10, 16));
    EXPECT_EQ(p[4], Vec2(10, 20));
    EXPECT_EQ(p[6], Vec2(10, 22));
    EXPECT_EQ(p[8], Vec2(10, 24));
}

}  // namespace
}  // namespace korvath
