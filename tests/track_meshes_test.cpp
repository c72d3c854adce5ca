#include "track_meshes.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge.hpp"
#include "dressing.hpp"
#include "furniture.hpp"
#include "lap.hpp"
#include "resolve.hpp"
#include "road_mesh.hpp"
#include "road_mesh_fixtures.hpp"

namespace korvath {
namespace {

using test::polyline_samples;
using test::straight_samples;

// The centres of the tyre stacks of a closure mesh (each stack's cap centre, 0.75 m up).
std::vector<Vec3> stack_feet(const MeshData& m) {
    std::vector<Vec3> out;
    for (std::size_t v = 40; v < m.vertices.size(); v += 52) out.push_back(m.vertices[v].pos - Vec3{0, 0.75f, 0});
    return out;
}

// Stacks grouped into rows: a stack more than 2 m from the previous one starts a row.
std::vector<std::vector<Vec3>> rows_of(const std::vector<Vec3>& feet) {
    std::vector<std::vector<Vec3>> rows;
    for (const Vec3 p : feet) {
        if (rows.empty() || glm::length(p - rows.back().back()) > 2.0f) rows.emplace_back();
        rows.back().push_back(p);
    }
    return rows;
}

Road open_road(RoadKind kind) {
    Road r;
    r.kind = kind;
    r.profile = default_profile();
    return r;
}

// A lap along +z at x = 0 (0 .. 300 m, 10 m wide) from road 0, and road 1 left out.
struct ClosureCase {
    Doc doc;
    std::vector<std::vector<RoadSample>> lists;
    Lap lap;
};
ClosureCase closure_case(std::vector<RoadSample> left_out) {
    ClosureCase c;
    c.doc.roads = {open_road(RoadKind::Main), open_road(RoadKind::Shortcut)};
    c.lists = {straight_samples(300, 10.0f), std::move(left_out)};
    c.lap.samples = c.lists[0];
    for (std::uint64_t i = 0; i < c.lap.samples.size(); ++i) c.lap.sources.push_back({0, i});
    c.lap.unused = {{1, 0, c.lists[1].size() - 1}};
    return c;
}

TEST(Closures, RowsAcrossLeftOutRoads) {
    // An open shortcut leaving the lap at z = 100 and rejoining it at z = 200, 37 m out.
    const std::vector<Vec3> u = {{8, 0, 100}, {37, 0, 100}, {37, 0, 200}, {8, 0, 200}};
    const ClosureCase loop = closure_case(polyline_samples(u, 10.0f));
    const std::vector<std::vector<Vec3>> rows = rows_of(stack_feet(build_closures(loop.doc, loop.lists, loop.lap, build_road_point_hash(loop.lap.samples))));
    // A row near each end at the first sample whose distance to the lap passes 6 + 5 m:
    // x = 12; 21 stacks 0.6 m apart across the 10 m road (12 m of row).
    ASSERT_EQ(rows.size(), 2u);
    for (std::size_t r = 0; r < 2; ++r) {
        SCOPED_TRACE(r);
        ASSERT_EQ(rows[r].size(), 21u);
        EXPECT_NEAR(rows[r][0].x, 12.0f, 1e-4f);
        EXPECT_NEAR(std::fabs(rows[r][0].z - rows[r][20].z), 12.0f, 1e-4f);
        EXPECT_NEAR(std::fabs(rows[r][1].z - rows[r][0].z), 0.6f, 1e-4f);
    }

    // Beside the lap and parallel to it, 11.2 m out: the row reaches toward the lap, and
    // its stack 5.2 m from the lap's centre (within 5 + 0.4) is left out.
    const ClosureCase beside = closure_case(straight_samples(100, 10.0f, {11.2f, 0, 100}));
    const std::vector<std::vector<Vec3>> parallel = rows_of(stack_feet(build_closures(beside.doc, beside.lists, beside.lap, build_road_point_hash(beside.lap.samples))));
    ASSERT_EQ(parallel.size(), 2u);
    EXPECT_EQ(parallel[0].size(), 20u);
    for (const Vec3 p : parallel[0]) EXPECT_GT(p.x, 5.4f);

    // Never clear of the lap: no row at either end.
    const ClosureCase hugging = closure_case(straight_samples(100, 10.0f, {10.5f, 0, 100}));
    EXPECT_TRUE(build_closures(hugging.doc, hugging.lists, hugging.lap, build_road_point_hash(hugging.lap.samples)).vertices.empty());

    // A width that is not a number places no row (and never divides by a zero count).
    std::vector<RoadSample> broken = polyline_samples(u, 10.0f);
    for (RoadSample& s : broken) s.width = NAN;
    const ClosureCase damaged = closure_case(broken);
    const MeshData none = build_closures(damaged.doc, damaged.lists, damaged.lap, build_road_point_hash(damaged.lap.samples));
    for (const Vertex& v : none.vertices) EXPECT_TRUE(is_finite(v.pos));
}

// A closed circle of radius 200 m (start at angle 0, (200, 0, 0)) and a chord shortcut
// from -30 to +30 degrees: taking it bypasses the stretch across the start.
Doc circle_with_chord() {
    Doc doc = default_doc();
    Road main = open_road(RoadKind::Main);
    main.closed = true;
    for (int k = 0; k < 24; ++k) {
        const float a = static_cast<float>(k) * 6.2831855f / 24.0f;
        main.points.push_back(CtrlPt{{200.0f * std::cos(a), 0.0f, 200.0f * std::sin(a)}, 10.0f, 0.0f, std::nullopt});
    }
    Road chord = open_road(RoadKind::Shortcut);
    const float c = 200.0f * std::cos(0.5235988f), s = 200.0f * std::sin(0.5235988f);
    for (const Vec3 p : {Vec3{c, 0, -s}, Vec3{c - 20.0f, 0, 0}, Vec3{c, 0, s}}) {
        chord.points.push_back(CtrlPt{p, 10.0f, 0.0f, std::nullopt});
    }
    doc.roads = {main, chord};
    doc.layouts = {Layout{"Chord", {1}, 0.0f, 8, true}};
    return resolve_doc(doc);
}

TEST(Closures, ATakenShortcutClosesTheMainRoadItBypasses) {
    const Doc doc = circle_with_chord();
    const std::vector<std::vector<RoadSample>> lists = sample_all_roads_1m(doc.roads);
    const Result<Lap> lap = build_layout_lap(doc, lists, doc.layouts[0]);
    ASSERT_TRUE(lap) << lap.error();
    ASSERT_EQ(lap->unused.size(), 2u);  // the bypassed stretch crosses the start: two runs
    const std::vector<std::vector<Vec3>> rows = rows_of(stack_feet(build_closures(doc, lists, *lap, build_road_point_hash(lap->samples))));
    // Two rows on the main road, one inside each junction; none where the runs meet at the
    // start.
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& row : rows) {
        const Vec3 mid = row[row.size() / 2];
        EXPECT_NEAR(std::hypot(mid.x, mid.z), 200.0f, 6.5f);
        EXPECT_GT(glm::length(mid - Vec3{200, 0, 0}), 40.0f);
    }
}

// A lap along +z at x = 0, 10 m wide, and a gate at z = 100.
TEST(StartGantry, LegsClearOfForeignRoads) {
    const std::vector<RoadSample> lap = straight_samples(300, 10.0f);
    const TimingGate gate{{0, 0, 100}, {0, 0, 1}};
    const auto legs = [&](std::vector<std::vector<RoadSample>> foreign) {
        std::vector<std::span<const RoadSample>> spans(foreign.begin(), foreign.end());
        std::vector<SceneMesh> items;
        push_start_gantry(items, gate, lap, spans);
        return items;
    };
    const auto centre_x = [](const MeshData& m, std::size_t first, std::size_t count) {
        float x = 0.0f;
        for (std::size_t i = first; i < first + count; ++i) x += m.vertices[i].pos.x;
        return x / static_cast<float>(count);
    };
    struct Row {
        const char* name;
        std::vector<std::vector<RoadSample>> foreign;
        float left, right;  // leg offsets
    };
    const std::vector<Row> rows = {
        {"no other road", {}, 7.5f, 7.5f},
        // 2 m wide at x = 11: the left leg steps out until 1 + 3 m clear of it.
        {"a road beside the left leg", {straight_samples(300, 2.0f, {11, 0, 0})}, 15.5f, 7.5f},
        {"a road too wide to clear", {straight_samples(300, 200.0f, {-30, 0, 0})}, 45.0f, 45.0f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<SceneMesh> items = legs(row.foreign);
        ASSERT_EQ(items.size(), 4u);
        EXPECT_EQ(items[0].physics, std::optional<std::string>("WALL"));
        EXPECT_NEAR(centre_x(items[0].mesh, 0, 20), row.left, 1e-4f);
        EXPECT_NEAR(centre_x(items[0].mesh, 20, 20), -row.right, 1e-4f);
        // The beam spans both legs (0.3 m past each) and shifts with them; the housing stays.
        float lo = 1e9f, hi = -1e9f, top = -1e9f;
        for (const Vertex& v : items[1].mesh.vertices) lo = std::min(lo, v.pos.x), hi = std::max(hi, v.pos.x), top = std::max(top, v.pos.y);
        EXPECT_NEAR(lo, -row.right - 0.3f, 1e-4f);
        EXPECT_NEAR(hi, row.left + 0.3f, 1e-4f);
        EXPECT_NEAR(top, 7.0f, 1e-5f);
        EXPECT_NEAR(centre_x(items[2].mesh, 0, 20), 0.0f, 1e-4f);
        EXPECT_EQ(std::get<SingleMaterial>(items[3].material).colour.name, "start_lights");
        EXPECT_EQ(items[3].mesh.vertices[0].normal, (Vec3{0, 0, -1}));  // toward the approaching cars
        // Every top faces the sky: its triangles wind counter-clockwise seen from above.
        for (const SceneMesh& m : items) {
            for (std::size_t t = 0; t < m.mesh.indices.size(); t += 3) {
                const Vertex& a = m.mesh.vertices[m.mesh.indices[t]];
                const Vec3 n = glm::cross(m.mesh.vertices[m.mesh.indices[t + 1]].pos - a.pos,
                                          m.mesh.vertices[m.mesh.indices[t + 2]].pos - a.pos);
                EXPECT_GT(glm::dot(n, a.normal), 0.0f);
            }
        }
    }
    std::vector<RoadSample> broken = lap;
    for (RoadSample& s : broken) s.width = NAN;
    std::vector<SceneMesh> none;
    push_start_gantry(none, gate, broken, {});
    EXPECT_TRUE(none.empty());
}

AcDummy dummy(std::string name, Vec3 pos, Vec3 forward = {0, 0, 1}, Vec3 up = {0, 1, 0}) {
    const Vec3 side = glm::normalize(glm::cross(up, forward));
    return AcDummy{std::move(name),
                   {side.x, side.y, side.z, 0, up.x, up.y, up.z, 0, forward.x, forward.y, forward.z, 0, pos.x, pos.y,
                    pos.z, 1}};
}

TEST(StartGantry, TimingGates) {
    const std::vector<AcDummy> d = {dummy("AC_TIME_0_R", {-7, 0.5f, 10}), dummy("AC_TIME_0_L", {7, 0.5f, 12}, {0, 3, 2}),
                                    dummy("AC_TIME_1_L", {7, 0.5f, 50})};
    const std::optional<TimingGate> g = find_timing_gate(d, "AC_TIME_0");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->centre, (Vec3{0, 0.5f, 11}));
    EXPECT_EQ(g->forward, (Vec3{0, 0, 1}));  // the height dropped
    EXPECT_FALSE(find_timing_gate(d, "AC_TIME_1"));
    EXPECT_FALSE(find_timing_gate(d, "AC_TIME"));
    const std::vector<AcDummy> up = {dummy("G_L", {1, 0, 0}, {0, 1, 0}, {0, 0, -1}), dummy("G_R", {-1, 0, 0})};
    EXPECT_EQ(find_timing_gate(up, "G")->forward, (Vec3{0, 0, 1}));
}

TEST(StartGantry, AnOpenLapGetsItAtTheABStart) {
    Doc doc = default_doc();
    Road main = open_road(RoadKind::Main);
    for (const float z : {0.0f, 200.0f, 400.0f}) main.points.push_back(CtrlPt{{0, 0, z}, 10.0f, 0.0f, std::nullopt});
    doc.roads = {main};
    doc = resolve_doc(doc);
    const Result<std::vector<AcDummy>> dummies = layout_ac_dummies(doc, 0);
    ASSERT_TRUE(dummies) << dummies.error();
    ASSERT_FALSE(find_timing_gate(*dummies, "AC_TIME_0"));
    const std::optional<TimingGate> gate = find_timing_gate(*dummies, "AC_AB_START");
    ASSERT_TRUE(gate);
    Workers sequential(0);
    const std::vector<SceneMesh> items = build_track_meshes(doc, 0, *dummies, sequential);
    const auto legs = std::find_if(items.begin(), items.end(), [](const SceneMesh& m) { return m.object == "gantry"; });
    ASSERT_NE(legs, items.end());
    // The two legs, 5 + 2.5 m either side of the gate centre across the road.
    Vec3 mid{0.0f};
    for (const Vertex& v : legs->mesh.vertices) mid += v.pos;
    mid /= static_cast<float>(legs->mesh.vertices.size());
    EXPECT_NEAR(mid.x, gate->centre.x, 1e-3f);
    EXPECT_NEAR(mid.z, gate->centre.z, 1e-3f);
    float lo = 1e9f, hi = -1e9f;
    for (const Vertex& v : legs->mesh.vertices) lo = std::min(lo, v.pos.x), hi = std::max(hi, v.pos.x);
    EXPECT_NEAR(hi - lo, 2.0f * 7.5f + 0.5f, 1e-3f);
}

TEST(GateMarkings, ByDummyName) {
    struct Row {
        const char* name;
        std::vector<AcDummy> dummies;
        std::size_t quads;
    };
    const std::vector<Row> rows = {
        {"grid slot", {dummy("AC_START_0", {0, 0.5f, 0})}, 3},
        {"no slot number", {dummy("AC_START", {0, 0.5f, 0})}, 0},
        {"start/finish gate", {dummy("AC_TIME_0_L", {7, 0.5f, 0}), dummy("AC_TIME_0_R", {-7, 0.5f, 0})}, 1},
        {"split gate", {dummy("AC_TIME_1_L", {7, 0.5f, 0}), dummy("AC_TIME_1_R", {-7, 0.5f, 0})}, 0},
        {"left without right", {dummy("AC_TIME_0_L", {7, 0.5f, 0})}, 0},
        {"right alone", {dummy("AC_TIME_0_R", {-7, 0.5f, 0})}, 0},
        {"A to B gates pair by name",
         {dummy("AC_AB_START_L", {7, 0.5f, 0}), dummy("AC_AB_FINISH_R", {-7, 0.5f, 90}),
          dummy("AC_AB_START_R", {-7, 0.5f, 0}), dummy("AC_AB_FINISH_L", {7, 0.5f, 90})},
         2},
        {"not finite", {dummy("AC_START_1", {NAN, 0.5f, 0})}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const MeshData m = paint_gate_markings(row.dummies);
        EXPECT_EQ(m.vertices.size(), 4 * row.quads);
        EXPECT_EQ(m.indices.size(), 6 * row.quads);
    }
    EXPECT_TRUE(paint_gate_markings({}).vertices.empty());

    // The gate line: midway, 0.6 m deep, 14 - 4 m long; a partner nearer than 5 m gives 1 m.
    const auto extent = [](const MeshData& m) {
        Vec3 lo{1e9f}, hi{-1e9f};
        for (const Vertex& v : m.vertices) lo = glm::min(lo, v.pos), hi = glm::max(hi, v.pos);
        return std::pair{lo, hi};
    };
    const std::vector<AcDummy> wide = {dummy("AC_TIME_0_L", {7, 0.5f, 20}), dummy("AC_TIME_0_R", {-7, 0.5f, 20})};
    const auto [lo, hi] = extent(paint_gate_markings(wide));
    EXPECT_NEAR(hi.x - lo.x, 10.0f, 1e-5f);
    EXPECT_NEAR(hi.z - lo.z, 0.6f, 1e-5f);
    EXPECT_NEAR(lo.y, 0.006f, 1e-6f);
    EXPECT_NEAR((lo.z + hi.z) / 2, 20.0f, 1e-5f);
    const std::vector<AcDummy> near = {dummy("AC_AB_START_L", {2, 0.5f, 0}), dummy("AC_AB_START_R", {-2, 0.5f, 0})};
    const auto [nlo, nhi] = extent(paint_gate_markings(near));
    EXPECT_NEAR(nhi.x - nlo.x, 1.0f, 1e-5f);

    // The grid box on a slope: every mark 6 mm above the ground point along its up axis.
    const Vec3 up = glm::normalize(Vec3{0, 1, -0.3f}), forward = glm::normalize(Vec3{0, 0.3f, 1});
    const Vec3 ground{3, 2, 5};
    const MeshData slope = paint_gate_markings(std::vector<AcDummy>{dummy("AC_START_4", ground + 0.5f * up, forward, up)});
    ASSERT_EQ(slope.vertices.size(), 12u);
    for (const Vertex& v : slope.vertices) {
        EXPECT_NEAR(glm::dot(v.pos - ground, up), 0.006f, 1e-5f);
        EXPECT_LE(glm::length(v.normal - up), 1e-6f);
    }
    // Bar 0.15 m deep at 0.4 m ahead; side lines from 2 m behind to 0.4 m ahead.
    float ahead = -1e9f, behind = 1e9f;
    for (const Vertex& v : slope.vertices) {
        ahead = std::max(ahead, glm::dot(v.pos - ground, forward));
        behind = std::min(behind, glm::dot(v.pos - ground, forward));
    }
    EXPECT_NEAR(ahead, 0.475f, 1e-5f);
    EXPECT_NEAR(behind, -2.0f, 1e-5f);
}

// The track of a layout, with the layout's own dummies, as the preview and export build it.
std::vector<SceneMesh> furnished(const Doc& doc, std::uint64_t layout, Workers& workers) {
    const Result<std::vector<AcDummy>> dummies = layout_ac_dummies(doc, layout);
    return build_track_meshes(doc, layout, dummies ? *dummies : std::vector<AcDummy>{}, workers);
}

TEST(TrackMeshes, SectionsBridgesFurnitureClosureInOrder) {
    Doc doc = circle_with_chord();
    doc.bridges.clear();
    Workers sequential(0);
    const std::vector<std::vector<RoadSample>> lists = sample_all_roads_1m(doc.roads);
    std::vector<SceneMesh> expected = build_all_road_section_meshes(doc.roads, lists, sequential);
    for (SceneMesh& m : build_bridge_meshes(doc.roads, lists)) expected.push_back(std::move(m));
    const Result<Lap> lap = build_layout_lap(doc, lists, doc.layouts[0]);
    ASSERT_TRUE(lap);
    const Result<std::vector<AcDummy>> dummies = layout_ac_dummies(doc, 0);
    ASSERT_TRUE(dummies);
    for (SceneMesh& m : place_trackside_furniture(doc, lists, *lap, true, *dummies)) expected.push_back(std::move(m));
    expected.push_back(SceneMesh{build_closures(doc, lists, *lap, build_road_point_hash(lap->samples)), material_by_name("rubber"), "closure", "WALL"});

    // The furniture and closures are built beside the sections on a pool: the same items.
    Workers pool(3);
    for (Workers* workers : {&sequential, &pool}) {
        SCOPED_TRACE(workers->helpers());
        const std::vector<SceneMesh> got = build_track_meshes(doc, 0, *dummies, *workers);
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i].object, expected[i].object);
            EXPECT_EQ(got[i].physics, expected[i].physics);
            EXPECT_EQ(material_key(got[i].material), material_key(expected[i].material));
            EXPECT_TRUE(got[i].mesh == expected[i].mesh);
        }
    }
    const std::vector<SceneMesh> got = build_track_meshes(doc, 0, *dummies, sequential);
    EXPECT_EQ(got.back().object, "closure");
    EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const SceneMesh& m) { return m.object == "gantry"; }));

    // A lap that cannot be built (the layout takes a road that is no shortcut): sections and
    // bridges only. Every switch off: no furniture, the closure stays.
    doc.layouts[0].shortcuts = {0};
    EXPECT_EQ(build_track_meshes(doc, 0, *dummies, sequential).size(), build_all_road_section_meshes(doc.roads, lists, sequential).size());
    doc.layouts[0].shortcuts = {1};
    doc.furniture = Furniture{false, false, false, false, false, false};
    const std::vector<SceneMesh> bare = build_track_meshes(doc, 0, *dummies, sequential);
    EXPECT_TRUE(place_trackside_furniture(doc, lists, *lap, true, *dummies).empty());
    EXPECT_EQ(bare.back().object, "closure");
}

TEST(TrackMeshes, EveryItemOfAFurnishedTrackIsSound) {
    const Doc doc = resolve_doc(test::five_km_doc());
    Workers sequential(0);
    for (std::uint64_t layout = 0; layout < 2; ++layout) {
        SCOPED_TRACE(layout);
        const std::vector<SceneMesh> items = furnished(doc, layout, sequential);
        std::vector<std::string> objects;
        for (const SceneMesh& m : items) {
            SCOPED_TRACE(m.object);
            objects.push_back(m.object);
            EXPECT_FALSE(m.mesh.indices.empty());
            ASSERT_EQ(m.mesh.indices.size() % 3, 0u);
            for (std::uint32_t i : m.mesh.indices) ASSERT_LT(i, m.mesh.vertices.size());
            for (const Vertex& v : m.mesh.vertices) {
                ASSERT_TRUE(is_finite(v.pos) && is_finite(v.normal) && is_finite(v.tangent));
                ASSERT_TRUE(std::isfinite(v.uv.x) && std::isfinite(v.uv.y));
            }
        }
        for (const char* o : {"gantry", "boards", "signs", "marshal", "pitwall", "pitstand"}) {
            EXPECT_NE(std::find(objects.begin(), objects.end(), o), objects.end()) << o;
        }
        EXPECT_EQ(objects.back(), "closure");  // the untaken shortcut, or the stretch it bypasses
    }
}

}  // namespace
}  // namespace korvath
