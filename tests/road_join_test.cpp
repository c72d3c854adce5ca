#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "road.hpp"
#include "vec_near.hpp"

namespace korvath {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

Road make_road(RoadKind kind, std::vector<Vec3> positions, float width, float bank = 0.0f, bool closed = false) {
    Road r;
    r.kind = kind;
    r.closed = closed;
    for (Vec3 p : positions) r.points.push_back(CtrlPt{p, width, bank, std::nullopt});
    return r;
}

// The main road of most cases: 400 m straight along +z, 10 m wide, so its left is +x and
// sample i lies at z = i.
Road straight_main(float bank = 0.0f) { return make_road(RoadKind::Main, {{0, 0, 0}, {0, 0, 400}}, 10.0f, bank); }

using test::expect_near;

//   main  |        pit lane 6 m wide, 12 m to the left, first point 11 m out
//   x = 0 |   x = 11 (z 150)  ->  x = 12 (z 200 ... 250)
TEST(PitJoin, StartTaperFollowsTheMainRoadEdge) {
    struct Row {
        const char* name;
        Vec3 first;
        bool first_kept;
    };
    // G7 stands at (8, 0, 150); the first point goes when it is nearer than max(10, 9) m.
    const Row rows[] = {
        {"3 m from G7: dropped", {11, 0, 150}, false},
        {"10.5 m from G7: kept", {18.5f, 0, 150}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<Road> roads{
            straight_main(),
            make_road(RoadKind::Pit, {row.first, {12, 0, 200}, {12, 0, 250}}, 6.0f),
        };
        const std::vector<Road> out = join_pit_lanes_to_track(roads);
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0], roads[0]);
        const std::vector<CtrlPt>& p = out[1].points;
        // Eight taper points at the start; the end at z 250 lies within reach too and goes
        // (4 m from its G7), so eight more there.
        ASSERT_EQ(p.size(), (row.first_kept ? 2u : 1u) + 16u);
        const float widths[8] = {0.48f, 1.2686f, 2.0571f, 2.8457f, 3.6343f, 4.4229f, 5.2114f, 6.0f};
        for (int a = 0; a < 8; ++a) {
            SCOPED_TRACE(a);
            const float z = 80.0f + 10.0f * static_cast<float>(a);
            EXPECT_NEAR(p[a].width, widths[a], 1e-3f);
            expect_near(p[a].pos, {(10.0f + widths[a]) / 2.0f, 0.0f, z}, 1e-3f);
            EXPECT_NEAR(p[a].bank_deg, 0.0f, 1e-4f);
            EXPECT_FALSE(p[a].style.has_value());
        }
        EXPECT_EQ(p[8].pos, row.first_kept ? row.first : Vec3(12, 0, 200));
    }
}

TEST(PitJoin, EndTaperRunsOnInTheDirectionOfTravel) {
    const std::vector<Road> roads{straight_main(),
                                  make_road(RoadKind::Pit, {{12, 0, 150}, {12, 0, 200}, {11, 0, 250}}, 6.0f)};
    const std::vector<CtrlPt> p = join_pit_lanes_to_track(roads)[1].points;
    ASSERT_EQ(p.size(), 17u);  // 8 + the middle point + 8; both drawn ends dropped
    expect_near(p[8].pos, {12, 0, 200}, 0.0f);
    expect_near(p[9].pos, {8, 0, 250}, 1e-3f);   // G7 beside the end's nearest sample
    expect_near(p[16].pos, {5.24f, 0, 320}, 1e-3f);  // G0 70 m further on
    EXPECT_NEAR(p[16].width, 0.48f, 1e-5f);
}

TEST(PitJoin, G7TakesTheStyleOfTheEndItReplaces) {
    Road pit = make_road(RoadKind::Pit, {{11, 0, 150}, {12, 0, 250}}, 6.0f);
    pit.points[0].style = Style{};
    pit.points[0].style->left.verge_m = 2.5f;
    const std::vector<CtrlPt> p = join_pit_lanes_to_track(std::vector<Road>{straight_main(), pit})[1].points;
    ASSERT_GE(p.size(), 8u);
    for (int a = 0; a < 7; ++a) EXPECT_FALSE(p[a].style.has_value());
    EXPECT_EQ(p[7].style, pit.points[0].style);
}

TEST(PitJoin, RoadsThatDoNotQualifyStayAsDrawn) {
    const Road far_pit = make_road(RoadKind::Pit, {{40, 0, 150}, {40, 0, 250}}, 6.0f);  // 40 m > 36 m
    Road not_joined = make_road(RoadKind::Pit, {{11, 0, 150}, {12, 0, 250}}, 6.0f);
    not_joined.profile.join_track = false;
    const Road single = make_road(RoadKind::Pit, {{11, 0, 150}}, 6.0f);
    Road no_position = make_road(RoadKind::Pit, {{11, 0, 150}, {12, 0, 250}}, 6.0f);
    no_position.points[0].pos.x = kNaN;  // left out: one point is no lane
    const Road shortcut = make_road(RoadKind::Shortcut, {{11, 0, 150}, {12, 0, 250}}, 6.0f);
    const std::vector<Road> roads{straight_main(), far_pit, not_joined, single, shortcut};
    EXPECT_TRUE(join_pit_lanes_to_track(roads) == roads);
    const std::vector<Road> out = join_pit_lanes_to_track(std::vector<Road>{straight_main(), no_position});
    ASSERT_EQ(out[1].points.size(), 2u);  // one point left: no lane to join
    EXPECT_TRUE(std::isnan(out[1].points[0].pos.x));

    // An end of a damaged width is joined as its neighbour's width has it: the lane stays
    // whole. Its NaN made it no evidence of reaching the track, and it stayed as drawn.
    const Road clean = make_road(RoadKind::Pit, {{11, 0, 150}, {12, 0, 250}}, 6.0f);
    for (const float width : {kNaN, std::numeric_limits<float>::infinity(), 0.0f, -6.0f}) {
        SCOPED_TRACE(width);
        Road damaged = clean;
        damaged.points[0].width = width;
        const std::vector<CtrlPt> joined = join_pit_lanes_to_track(std::vector<Road>{straight_main(), damaged})[1].points;
        const std::vector<CtrlPt> want = join_pit_lanes_to_track(std::vector<Road>{straight_main(), clean})[1].points;
        ASSERT_EQ(joined.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(joined[i].pos, want[i].pos) << i;
            // The drawn end, where it is kept, keeps its damaged width for the sampler.
            if (joined[i].pos != clean.points[0].pos) {
                EXPECT_EQ(joined[i].width, want[i].width) << i;
            }
        }
    }

    // No Main road of two points: a one-point main road, then a shortcut, then the pit lane.
    const std::vector<Road> no_main{make_road(RoadKind::Main, {{0, 0, 0}}, 10.0f),
                                    make_road(RoadKind::Pit, {{11, 0, 150}, {12, 0, 250}}, 6.0f)};
    EXPECT_TRUE(join_pit_lanes_to_track(no_main) == no_main);
    std::vector<Road> snapped = no_main;
    snap_shortcut_ends_to_main_road(snapped);
    EXPECT_TRUE(snapped == no_main);
}

// Control points every 50 m along the corners given, the last corner included.
std::vector<Vec3> every_50m(std::vector<Vec3> corners) {
    std::vector<Vec3> out{corners[0]};
    for (std::size_t k = 0; k + 1 < corners.size(); ++k) {
        const int pieces = static_cast<int>(glm::length(corners[k + 1] - corners[k]) / 50.0f);
        for (int i = 1; i <= pieces; ++i) {
            out.push_back(glm::mix(corners[k], corners[k + 1], static_cast<float>(i) / static_cast<float>(pieces)));
        }
    }
    return out;
}

TEST(PitJoin, TaperDistancesWrapOnClosedAndClampOnOpenMainRoads) {
    // A closed 400 x 100 m rectangle starting half-way along its first side (x = 0, going
    // +z), so s = 30 and s = L - 40 both lie on that straight side.
    std::vector<Vec3> pts =
        every_50m({{0, 0, 200}, {0, 0, 400}, {-100, 0, 400}, {-100, 0, 0}, {0, 0, 0}, {0, 0, 150}});
    const Road loop = make_road(RoadKind::Main, pts, 10.0f, 0.0f, true);
    const std::vector<RoadSample> m = sample_road_by_arc_length(loop, 1.0f);
    ASSERT_GT(m.size(), 900u);
    const float length = m.back().s;
    const Road pit = make_road(RoadKind::Pit, {{9, 0, 230}, {12, 0, 300}, {12, 0, 350}}, 6.0f);
    const std::vector<CtrlPt> closed_pts = join_pit_lanes_to_track(std::vector<Road>{loop, pit})[1].points;
    const RoadPointHash hash = build_road_point_hash(m);
    const std::size_t g0 = *nearest_road_point_index_within(hash, closed_pts[0].pos, 10.0f);
    EXPECT_NEAR(m[g0].s, length - 40.0f, 1.5f);
    const std::size_t g7 = *nearest_road_point_index_within(hash, closed_pts[7].pos, 10.0f);
    EXPECT_NEAR(m[g7].s, 30.0f, 1.5f);

    // Open, the distances 30 - 70 ... 30 - 30 all clamp to 0: G0 ... G4 at sample 0.
    Road open = loop;
    open.closed = false;
    const std::vector<CtrlPt> open_pts = join_pit_lanes_to_track(std::vector<Road>{open, pit})[1].points;
    for (int a = 1; a <= 4; ++a) {
        EXPECT_EQ(open_pts[a].pos.z, open_pts[0].pos.z) << a;
        EXPECT_NEAR(open_pts[a].pos.x, (10.0f + open_pts[a].width) / 2.0f, 1e-3f) << a;
    }
    EXPECT_NEAR(open_pts[0].pos.z, 200.0f, 1e-3f);
    EXPECT_NEAR(open_pts[5].pos.z, 210.0f, 0.1f);
}

TEST(PitJoin, TaperBankingFollowsTheMainRoadInTheLanesDirection) {
    struct Row {
        const char* name;
        std::vector<Vec3> pit;
        float bank;
    };
    const Row rows[] = {
        {"with the main road", {{11, 0, 150}, {12, 0, 200}, {12, 0, 250}}, 5.0f},
        {"against the main road", {{12, 0, 250}, {12, 0, 200}, {11, 0, 150}}, -5.0f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<Road> roads{straight_main(5.0f), make_road(RoadKind::Pit, row.pit, 6.0f)};
        const std::vector<CtrlPt> p = join_pit_lanes_to_track(roads)[1].points;
        ASSERT_EQ(p.size(), 17u);
        for (const CtrlPt& c : {p[0], p[7], p[9], p[16]}) EXPECT_NEAR(c.bank_deg, row.bank, 1e-3f);
        // Drawn against the main road, the lane starts 70 m beyond its first point's place
        // and runs back.
        EXPECT_NEAR(p[0].pos.z, row.bank > 0 ? 80.0f : 320.0f, 1e-3f);
    }
}

TEST(ShortcutSnap, EndsWithinReachMoveOntoTheMainRoad) {
    Road main = straight_main();
    main.points[1].pos.y = 40.0f;  // a climb: the snapped end takes the main road's height
    const std::vector<RoadSample> m = sample_road_by_arc_length(main, 1.0f);
    struct Row {
        const char* name;
        Vec3 end;
        bool moved;
    };
    // Half the width + 15 m = 20 m of reach.
    const Row rows[] = {
        {"19 m out", m[100].pos + Vec3{19, 0, 0}, true},
        {"21 m out", m[100].pos + Vec3{21, 0, 0}, false},
        {"NaN", {kNaN, 0, 100}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Road shortcut = make_road(RoadKind::Shortcut, {m[300].pos - Vec3{19, 0, 0}, {-30, 0, 200}, row.end}, 4.0f, 2.0f);
        std::vector<Road> roads{main, shortcut};
        snap_shortcut_ends_to_main_road(roads);
        EXPECT_EQ(roads[0], main);
        const std::vector<CtrlPt>& p = roads[1].points;
        EXPECT_EQ(p[0].pos, m[300].pos);
        EXPECT_EQ(p[1], shortcut.points[1]);
        if (row.moved) {
            EXPECT_EQ(p[2].pos, m[100].pos);
        } else {
            EXPECT_EQ(p[2].pos == row.end, !std::isnan(row.end.x));
        }
        EXPECT_EQ(p[2].width, 4.0f);
        EXPECT_EQ(p[2].bank_deg, 2.0f);
    }
}

// Distances that round to the same float are a tie even where their squares differ: the
// earlier sample wins, not the one with the smaller square.
TEST(ShortcutSnap, EquallyNearSamplesByDistanceKeepTheFirst) {
    const Road main = straight_main();
    const std::vector<RoadSample> m = sample_road_by_arc_length(main, 1.0f);
    const Vec3 a = m[100].pos, b = m[101].pos;
    std::optional<Vec3> end;
    for (int i = 0; !end && i < 1000; ++i) {
        for (float z = 100.4999f; !end && z < 100.5001f; z = std::nextafter(z, 101.0f)) {
            const Vec3 p{18.0f + 0.001f * static_cast<float>(i), 0.0f, z};
            const Vec3 da = a - p, db = b - p;
            if (glm::length(da) == glm::length(db) && glm::dot(db, db) < glm::dot(da, da)) end = p;
        }
    }
    ASSERT_TRUE(end.has_value());
    std::vector<Road> roads{main, make_road(RoadKind::Shortcut, {*end, {-30, 0, 50}}, 4.0f)};
    snap_shortcut_ends_to_main_road(roads);
    EXPECT_EQ(roads[1].points[0].pos, a);
}

TEST(ShortcutSnap, EndBesideALiftedStretchTakesTheLiftedHeight) {
    Road main = straight_main();
    main.profile.bridge_lifts.push_back(BridgeLift{200.0f, 6.5f, 20.0f, 80.0f, 0.0f});
    std::vector<Road> roads{main, make_road(RoadKind::Shortcut, {{3, 0, 205}, {-30, 0, 50}}, 4.0f)};
    snap_shortcut_ends_to_main_road(roads);
    EXPECT_NEAR(roads[1].points[0].pos.y, 6.5f, 1e-4f);
    EXPECT_NEAR(roads[1].points[0].pos.z, 205.0f, 1e-3f);
}

}  // namespace
}  // namespace korvath
