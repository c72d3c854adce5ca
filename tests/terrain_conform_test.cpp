#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "resolve.hpp"
#include "road.hpp"
#include "terrain.hpp"
#include "workers.hpp"

namespace korvath {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// n x m nodes `spacing` apart from `origin`, at height h(x, z).
template <class H>
HeightGrid terrain(Vec2 origin, float spacing, std::uint64_t nx, std::uint64_t nz, H&& h) {
    return dem_heights_at_nodes(GridShape{origin, spacing, nx, nz}, h);
}

HeightGrid level(Vec2 origin, float spacing, std::uint64_t nx, std::uint64_t nz, float h) {
    return terrain(origin, spacing, nx, nz, [h](float, float) { return h; });
}

// The index of the node at (x, z), which must be a node position.
std::size_t node_at(const HeightGrid& g, float x, float z) {
    const auto col = static_cast<std::size_t>(std::lround((x - g.origin.x) / g.spacing));
    const auto row = static_cast<std::size_t>(std::lround((z - g.origin.y) / g.spacing));
    return row * g.nx + col;
}

// A straight road from a to b through their midpoint, `width` m wide and banked bank_deg;
// with the default profile (kerbs, 8 m verges, no barrier) its outer half width is
// width / 2 + 8.
Road straight_road(Vec3 a, Vec3 b, float width = 10.0f, float bank_deg = 0.0f) {
    Road road;
    for (const Vec3 p : {a, (a + b) * 0.5f, b}) road.points.push_back(CtrlPt{p, width, bank_deg, std::nullopt});
    return road;
}

// The reach of a default-profile road of width 10 on a grid of spacing 1: W + diagonal.
constexpr float kReach10 = 13.0f + 1.4142135f;

TEST(ConformTerrain, NoRoadsOrNoSamplesLeaveTheHeights) {
    const HeightGrid g = terrain({-20, -20}, 1.0f, 41, 41, [](float x, float z) { return 0.3f * x - 0.1f * z; });
    Road one_point;
    one_point.points.push_back(CtrlPt{{0, 0, 0}, 10, 0, std::nullopt});
    struct Row {
        std::string name;
        std::vector<Road> roads;
    };
    const std::vector<Row> rows = {
        {"no roads", {}},
        {"one point", {one_point}},
        {"points 0.3 m apart", {straight_road({0, 0, 0}, {0.3f, 0, 0})}},
        {"far off the grid", {straight_road({5000, 0, 0}, {5100, 0, 0})}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(conform_terrain_to_roads(g, row.roads), g.data);
    }
}

TEST(ConformTerrain, FlatRoadLaysTheFormationJustBelowItsSurface) {
    // Natural ground at 3 m; the road at 2.5 m along x. Away from its ends every node within
    // the reach (13 m formation + one cell diagonal) sits 5 cm below the road.
    const HeightGrid g = level({-60, -30}, 1.0f, 121, 61, 3.0f);
    const std::vector<float> out = conform_terrain_to_roads(g, std::vector{straight_road({-50, 2.5f, 0}, {50, 2.5f, 0})});
    for (float x = -35.0f; x <= 35.0f; x += 1.0f) {
        for (float z = -14.0f; z <= 14.0f; z += 1.0f) {
            ASSERT_EQ(out[node_at(g, x, z)], 2.5f - 0.05f) << x << ", " << z;
        }
    }
}

TEST(ConformTerrain, BankedRoadTiltsTheNodesAcrossIt) {
    // Banked so that the surface rises 0.1 m per metre to the left.
    const float bank = std::atan(0.1f) * 180.0f / 3.14159265f;
    const Road road = straight_road({-50, 2.5f, 0}, {50, 2.5f, 0}, 10.0f, bank);
    const float left_z = sample_road_by_arc_length(road, 1.0f)[50].left.z > 0.0f ? 1.0f : -1.0f;
    const HeightGrid g = level({-60, -30}, 1.0f, 121, 61, 0.0f);
    const std::vector<float> out = conform_terrain_to_roads(g, std::vector{road});
    for (float x : {-20.0f, 0.0f, 17.0f}) {
        EXPECT_NEAR(out[node_at(g, x, 0.0f)], 2.45f, 1e-5f);
        EXPECT_NEAR(out[node_at(g, x, 3.0f * left_z)], 2.5f + 0.3f - 0.05f, 1e-4f);
        EXPECT_NEAR(out[node_at(g, x, -3.0f * left_z)], 2.5f - 0.3f - 0.05f, 1e-4f);
        // The tilt carries on over the verges to the edge of the reach (14.4 m).
        EXPECT_NEAR(out[node_at(g, x, 14.0f * left_z)], 2.5f + 1.4f - 0.05f, 1e-4f);
    }
}

TEST(ConformTerrain, BlendReachesTheNaturalGroundTwentyMetresOut) {
    // Natural ground at 5 m, roads at 0 (target -0.05): half-way is 2.475, and from 20 m of
    // excess on the height is the ground's own. A deck's excess counts double.
    const float mean = (5.0f - 0.05f) / 2.0f;
    Road deck = straight_road({-100, 0, 0}, {100, 0, 0});
    deck.profile.bridge_lifts.push_back(BridgeLift{100.0f, 0.0f, 20.0f, 10.0f, 0.0f});  // deck over x -20 .. 20
    struct Row {
        std::string name;
        Road road;
        Vec2 node;
        float expected;
        float tolerance;
    };
    // The road's centre line lies 0.41 m off the grid's rows, so that the node at z = 24 is
    // 10 m beyond the reach.
    const float z0 = 24.0f - (kReach10 + 10.0f);
    const Road beside = straight_road({-60, 0, z0}, {60, 0, z0});
    const Road open = straight_road({-40, 0, 0}, {40, 0, 0});
    const std::vector<Row> rows = {
        {"10 m beside the reach", beside, {0, 24}, mean, 1e-4f},
        {"21 m beside the reach", beside, {0, 35}, 5.0f, 0.0f},
        {"10 m past an open end", open, {50, 0}, mean, 1e-4f},
        {"21 m past an open end", open, {61, 0}, 5.0f, 0.0f},
        {"5 m past a deck's first sample", deck, {-15, 0}, mean, 1e-3f},
        {"11 m past a deck's first sample", deck, {-9, 0}, 5.0f, 0.0f},
    };
    const HeightGrid g = level({-60, -60}, 1.0f, 121, 121, 5.0f);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<float> out = conform_terrain_to_roads(g, std::vector{row.road});
        EXPECT_NEAR(out[node_at(g, row.node.x, row.node.y)], row.expected, row.tolerance);
    }

    // Across the first road: the formation, then a rise that never overshoots, then the
    // ground itself. (Nodes 0 and 20 m beyond the reach sit on the edges, give or take
    // rounding, and are passed over.)
    const std::vector<float> out = conform_terrain_to_roads(g, std::vector{beside});
    float previous = -kInf;
    for (float z = 0.0f; z <= 60.0f; z += 1.0f) {
        const float excess = z - 14.0f;
        const float h = out[node_at(g, 0.0f, z)];
        if (excess < 0.0f) {
            EXPECT_EQ(h, -0.05f) << z;
        } else if (excess > 0.0f && excess < 20.0f) {
            EXPECT_TRUE(h > previous && h < 5.0f) << z;
        } else if (excess > 20.0f) {
            EXPECT_EQ(h, 5.0f) << z;
        }
        previous = h;
    }
}

// The drive, the export and the shaping job conform on the pool: its bands of rows give the
// heights of the conform made alone, bit for bit, where roads cross, overlap the grid's
// edge and bank.
TEST(ConformTerrain, OnAPoolTheHeightsOfTheConformAlone) {
    const HeightGrid g = terrain({-150, -150}, 1.5f, 201, 201, [](float x, float z) { return 0.04f * x - 0.02f * z; });
    const std::vector<Road> roads = {straight_road({-200, 2, -40}, {200, 6, 60}, 12.0f, 4.0f),
                                     straight_road({10, 0, -200}, {-30, 3, 200}), straight_road({90, 1, 90}, {160, 1, 95})};
    Workers pool(3);
    const std::vector<float> alone = conform_terrain_to_roads(g, roads);
    const std::vector<float> pooled = conform_terrain_to_roads(g, roads, pool);
    ASSERT_EQ(pooled.size(), alone.size());
    EXPECT_EQ(std::memcmp(pooled.data(), alone.data(), alone.size() * sizeof(float)), 0);
    EXPECT_NE(alone, g.data) << "the roads reach the grid";
}

TEST(ConformTerrain, NodesUnderABridgeDeckKeepTheirHeight) {
    // A road at 1 m over sloping ground, lifted 6 m over a deck 50 m long at x = 0 with 30 m
    // ramps. Samples on the deck pull nothing; those before and after it stop pulling 10 m
    // into it.
    Road road = straight_road({-100, 1, 0}, {100, 1, 0});
    road.profile.bridge_lifts.push_back(BridgeLift{100.0f, 6.0f, 25.0f, 30.0f, 0.0f});
    const HeightGrid g = terrain({-120, -60}, 1.0f, 241, 121, [](float x, float z) { return 0.02f * x - 0.03f * z + 1.7f; });
    const std::vector<float> out = conform_terrain_to_roads(g, std::vector{road});
    for (float x = -14.0f; x <= 14.0f; x += 1.0f) {
        for (float z = -40.0f; z <= 40.0f; z += 1.0f) {
            const std::size_t i = node_at(g, x, z);
            ASSERT_EQ(out[i], g.data[i]) << x << ", " << z;
        }
    }
    // Well away from the deck the road carries the ground as usual.
    EXPECT_NEAR(out[node_at(g, -80.0f, 0.0f)], 0.95f, 1e-4f);
    // The ramps are formations too: under the lifted end of a ramp the ground is raised.
    EXPECT_GT(out[node_at(g, -27.0f, 0.0f)], 6.0f);
}

TEST(ConformTerrain, GroundUnderAResolvedBridgeFollowsTheRoadBelow) {
    // Two roads at 0 m crossing at (0, 300); the bridge carries the first over the other.
    // Its deck pulls nothing, so the ground under it lies under the lower road's surface
    // where that road's formation reaches; the same lift without a deck would pull the
    // ground up to the raised road.
    Doc doc = default_doc();
    doc.roads = {straight_road({0, 0, 0}, {0, 0, 600}), straight_road({-200, 0, 300}, {200, 0, 300})};
    doc.bridges = {{{0, 300}, {0, 1}, 5.0f}};
    const Doc resolved = resolve_doc(doc);
    ASSERT_EQ(resolved.roads[0].profile.bridge_lifts.size(), 1u);
    ASSERT_GT(resolved.roads[0].profile.bridge_lifts[0].lift, 5.0f);

    const HeightGrid g = level({-100, 150}, 2.0f, 101, 101, 3.0f);
    const std::size_t crossing = node_at(g, 0.0f, 300.0f);
    const std::size_t beside = node_at(g, 0.0f, 310.0f);  // under the deck, 10 m off the lower road
    const std::vector<float> out = conform_terrain_to_roads(g, resolved.roads);
    EXPECT_EQ(out[crossing], -0.05f);
    EXPECT_EQ(out[beside], -0.05f);
    // Where the upper road is back on the ground beyond its ramp, it carries the ground.
    EXPECT_NEAR(out[node_at(g, 0.0f, 160.0f)], -0.05f, 1e-4f);

    std::vector<Road> without_deck = resolved.roads;
    without_deck[0].profile.bridge_lifts[0].half_deck = 0.0f;
    EXPECT_GT(conform_terrain_to_roads(g, without_deck)[beside], 5.0f);
}

TEST(ConformTerrain, StopsRunToTheNearestDeckOrOpenEnd) {
    // 11 samples 1 m apart; sample 6 on a deck.
    std::vector<RoadSample> samples(11);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i].s = static_cast<float>(i);
    std::vector<std::uint8_t> mask(11, 0);
    mask[6] = 1;
    struct Row {
        std::size_t sample;
        SampleStops open;
        SampleStops closed;
    };
    const std::vector<Row> rows = {
        {0, {6, 2, 0, 1}, {6, 2, kInf, 1}},
        {5, {1, 2, 5, 1}, {1, 2, kInf, 1}},
        {6, {4, 1, 6, 1}, {kInf, 1, kInf, 1}},  // an excluded sample sees past itself
        {7, {3, 1, 1, 2}, {kInf, 1, 1, 2}},
        {10, {0, 1, 4, 2}, {kInf, 1, 4, 2}},  // a closed road's sweeps do not wrap
    };
    for (const bool closed : {false, true}) {
        Road road;
        road.closed = closed;
        const std::vector<std::vector<RoadSample>> lists{samples};
        const std::vector<std::vector<std::uint8_t>> masks{mask};
        const auto stops = road_sample_stop_distances(std::vector{road}, lists, masks, 2.0f);
        ASSERT_EQ(stops.size(), 1u);
        ASSERT_EQ(stops[0].size(), 11u);
        for (const Row& row : rows) {
            SCOPED_TRACE(testing::Message() << (closed ? "closed" : "open") << " sample " << row.sample);
            EXPECT_EQ(stops[0][row.sample], closed ? row.closed : row.open);
        }
    }
}

TEST(ConformTerrain, ExclusionMaskMeasuresTheShortWayRoundAClosedRoad) {
    std::vector<RoadSample> samples(101);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i].s = static_cast<float>(i);
    Road road;
    road.profile.bridge_lifts.push_back(BridgeLift{2.0f, 5.0f, 4.0f, 10.0f, 0.0f});
    const auto flagged = [&](bool closed) {
        road.closed = closed;
        std::vector<std::size_t> out;
        const std::vector<std::uint8_t> mask = sample_exclusion_mask(samples, road, 100.0f);
        for (std::size_t i = 0; i < mask.size(); ++i) {
            if (mask[i]) out.push_back(i);
        }
        return out;
    };
    EXPECT_EQ(flagged(false), (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(flagged(true), (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 98, 99, 100}));
}

TEST(ConformTerrain, CrestTakesTheLowestTargetAlongTheRoadNearby) {
    // Over a crest the nearest sample is the highest: an inside node takes the lowest
    // target of its road's samples within two cell diagonals (here 2 x 2.83 m) along it.
    const Road road = straight_road({-60, 0, 0}, {60, 0, 0});
    Road crest = road;
    crest.points[1].pos.y = 12.0f;
    const HeightGrid g = level({-80, -40}, 2.0f, 81, 41, 0.0f);
    const std::vector<float> out = conform_terrain_to_roads(g, std::vector{crest});

    const std::vector<RoadSample> samples = sample_road_by_arc_length(crest, 1.0f);
    std::size_t nearest = 0;
    const auto dist = [](Vec3 p) { return std::sqrt(p.x * p.x + p.z * p.z); };  // from the node at (0, 0)
    for (std::size_t j = 0; j < samples.size(); ++j) {
        if (dist(samples[j].pos) < dist(samples[nearest].pos)) nearest = j;
    }
    float lowest = kInf;
    for (const RoadSample& s : samples) {
        if (std::fabs(s.s - samples[nearest].s) <= 2.0f * 2.0f * 1.4142135f) lowest = std::min(lowest, s.pos.y - 0.05f);
    }
    const float top = out[node_at(g, 0.0f, 0.0f)];
    EXPECT_FLOAT_EQ(top, lowest);
    EXPECT_LT(top, samples[nearest].pos.y - 0.05f - 0.01f);
}

TEST(ConformTerrain, ClosedRoadWindowWrapsAcrossTheStart) {
    // A loop starting on a hilltop (10 m) that falls away gently ahead (9.5 m at the next
    // point) and steeply behind (6 m at the last): the node at the start also hears the
    // samples just before the end, and takes their lower target.
    Road loop;
    loop.closed = true;
    for (int k = 0; k < 12; ++k) {
        const float a = 2.0f * 3.14159265f * static_cast<float>(k) / 12.0f;
        const float y = k == 0 ? 10.0f : k == 1 ? 9.5f : k == 11 ? 6.0f : 8.0f;
        loop.points.push_back(CtrlPt{{60.0f * std::cos(a), y, 60.0f * std::sin(a)}, 10.0f, 0.0f, std::nullopt});
    }
    const HeightGrid g = level({-80, -80}, 2.0f, 81, 81, 0.0f);
    const std::vector<float> out = conform_terrain_to_roads(g, std::vector{loop});

    const std::vector<RoadSample> samples = sample_road_by_arc_length(loop, 1.0f);
    const float length = samples.back().s;
    const float window = 2.0f * 2.0f * 1.4142135f;
    float ahead = kInf, wrapped = kInf;
    for (const RoadSample& s : samples) {
        if (s.s <= window) ahead = std::min(ahead, s.pos.y - 0.05f);
        if (length - s.s <= window) wrapped = std::min(wrapped, s.pos.y - 0.05f);
    }
    ASSERT_LT(wrapped, ahead - 0.01f);
    EXPECT_FLOAT_EQ(out[node_at(g, 60.0f, 0.0f)], wrapped);
}

TEST(ConformTerrain, FormationCoversGroundWithoutHeights) {
    // A real place whose elevation tiles hold nothing (NaN): under the road the ground gets
    // the road's target; where it would blend with the missing ground it stays missing.
    const HeightGrid g = level({-60, -60}, 1.0f, 121, 121, kNaN);
    const std::vector<float> out = conform_terrain_to_roads(g, std::vector{straight_road({-50, 1, 0}, {50, 1, 0})});
    EXPECT_EQ(out[node_at(g, 0.0f, 0.0f)], 1.0f - 0.05f);
    EXPECT_EQ(out[node_at(g, 0.0f, 14.0f)], 1.0f - 0.05f);
    EXPECT_TRUE(std::isnan(out[node_at(g, 0.0f, 20.0f)]));
    EXPECT_TRUE(std::isnan(out[node_at(g, 0.0f, 50.0f)]));
}

TEST(ConformTerrain, OverlappingFormationsFollowInsideThenNearestThenFirst) {
    // Two parallel roads 20 m apart, at 1 m (z = 0) and 3 m (z = 20); each reaches 14.4 m.
    const Road low = straight_road({-40, 1, 0}, {40, 1, 0});
    const Road high = straight_road({-40, 3, 20}, {40, 3, 20});
    const HeightGrid g = level({-10, -10}, 1.0f, 21, 41, 0.0f);
    struct Row {
        std::string name;
        std::vector<Road> roads;
        float z;
        float expected;
    };
    const std::vector<Row> rows = {
        {"inside one only", {high, low}, 4.0f, 1.0f - 0.05f},
        {"inside both, nearer the low road", {high, low}, 8.0f, 1.0f - 0.05f},
        {"inside both, nearer the high road", {low, high}, 12.0f, 3.0f - 0.05f},
        {"equally near: the first road", {low, high}, 10.0f, 1.0f - 0.05f},
        {"equally near: the first road, swapped", {high, low}, 10.0f, 3.0f - 0.05f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<float> out = conform_terrain_to_roads(g, row.roads);
        EXPECT_NEAR(out[node_at(g, 0.0f, row.z)], row.expected, 1e-5f);
    }
}

TEST(ConformTerrain, BadRoadsNeverCrashOrMakeNaN) {
    // Ground at 5 m.
    const HeightGrid g = level({-400, -400}, 4.0f, 201, 201, 5.0f);
    const auto with = [](Road road, auto&& change) {
        for (CtrlPt& p : road.points) change(p);
        return road;
    };
    const Road base = straight_road({-100, 1, 0}, {100, 1, 0});
    struct Row {
        std::string name;
        Road road;
    };
    const std::vector<Row> rows = {
        {"NaN coordinates", with(base, [](CtrlPt& p) { p.pos.y = kNaN; })},
        {"NaN in one point", with(base, [](CtrlPt& p) { p.pos.x = p.pos.x == 0.0f ? kNaN : p.pos.x; })},
        {"huge coordinates", with(base, [](CtrlPt& p) { p.pos *= 1e30f; })},
        {"huge heights", with(base, [](CtrlPt& p) { p.pos.y = 3e38f; })},
        {"zero widths", with(base, [](CtrlPt& p) { p.width = 0.0f; })},
        {"negative widths", with(base, [](CtrlPt& p) { p.width = -1e6f; })},
        {"NaN widths", with(base, [](CtrlPt& p) { p.width = kNaN; })},
        {"huge widths", with(base, [](CtrlPt& p) { p.width = 1e30f; })},
        {"NaN banking", with(base, [](CtrlPt& p) { p.bank_deg = kNaN; })},
        {"banked upright", with(base, [](CtrlPt& p) { p.bank_deg = 90.0f; })},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<float> out = conform_terrain_to_roads(g, std::vector{row.road});
        ASSERT_EQ(out.size(), g.data.size());
        for (const float h : out) ASSERT_TRUE(std::isfinite(h));
    }
    // A huge width counts as kMaxConformHalfWidth: 300 m beside the road is out of reach.
    const std::vector<float> out = conform_terrain_to_roads(g, std::vector{rows[7].road});
    EXPECT_EQ(out[node_at(g, 0.0f, 0.0f)], 1.0f - 0.05f);
    EXPECT_EQ(out[node_at(g, 0.0f, 300.0f)], 5.0f);
}

TEST(ConformTerrain, GridsOfAnyShape) {
    const std::vector<Road> roads{straight_road({-50, 1, 0}, {50, 1, 0})};
    // The smallest grid: four nodes, all under the road.
    const HeightGrid two = level({-2, -2}, 4.0f, 2, 2, 3.0f);
    EXPECT_EQ(conform_terrain_to_roads(two, roads), std::vector<float>(4, 1.0f - 0.05f));
    // Grids that are not well formed come back unchanged.
    HeightGrid short_data = level({-10, -10}, 1.0f, 21, 21, 3.0f);
    short_data.data.resize(100);
    HeightGrid no_spacing = level({-10, -10}, 1.0f, 21, 21, 3.0f);
    no_spacing.spacing = 0.0f;
    HeightGrid nan_origin = level({-10, -10}, 1.0f, 21, 21, 3.0f);
    nan_origin.origin.x = kNaN;
    HeightGrid one_row = level({-10, -10}, 1.0f, 21, 21, 3.0f);
    one_row.nz = 1;
    one_row.data.resize(21);
    for (const HeightGrid* grid : {&short_data, &no_spacing, &nan_origin, &one_row}) {
        EXPECT_EQ(conform_terrain_to_roads(*grid, roads), grid->data);
    }
}

TEST(ConformTerrain, RoadsPastTheWorkBudgetAreLeftOut) {
    // A 0.5 m square of 513 x 513 nodes: every sample within 220 m of it walks all of its
    // nodes in both passes, so the 940 m loop around it would walk nearly 500 million.
    const HeightGrid g = level({0, 0}, 0.001f, 513, 513, 5.0f);
    Road expensive;
    expensive.closed = true;
    for (int k = 0; k < 24; ++k) {
        const float a = 2.0f * 3.14159265f * static_cast<float>(k) / 24.0f;
        expensive.points.push_back(CtrlPt{{150.0f * std::cos(a), 1.0f, 150.0f * std::sin(a)}, 1e30f, 0.0f, std::nullopt});
    }
    const Road cheap = straight_road({-0.1f, 1, 0.25f}, {0.6f, 1, 0.25f}, 0.01f);
    EXPECT_EQ(conform_terrain_to_roads(g, std::vector{expensive, cheap}), g.data);
    const std::vector<float> cheap_alone = conform_terrain_to_roads(g, std::vector{cheap});
    EXPECT_NE(cheap_alone, g.data);
    EXPECT_EQ(conform_terrain_to_roads(g, std::vector{cheap, expensive}), cheap_alone);
}

}  // namespace
}  // namespace korvath
