/*
 * Tests the meshes that the dressing and loft builders append to a MeshData, and the quaternions
 * from shortest_arc_rotation. One table-driven test runs the builders on a mesh that already holds
 * a vertex and checks index offsets, unit normals and winding. The tests after it pin vertex
 * counts, positions, UVs and index order of single shapes. They read vertices by fixed index, so a
 * change in the order in which a builder pushes its faces breaks them even if the shape stays the
 * same.
 */
#include "dressing.hpp"

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loft.hpp"
#include "road.hpp"

namespace korvath {
namespace {

// The tolerance bounds the length of the difference, not each component. A NaN in either vector
// fails as well, since NaN compares false.
void expect_near(Vec3 a, Vec3 b, float tol = 1e-5f) { EXPECT_LE(glm::length(a - b), tol) << a.x << " " << a.y << " " << a.z; }

// Height is ignored: only x and z count, so the axis is a vertical line through the given point.
float distance_from_axis(Vec3 p, Vec3 axis) { return std::hypot(p.x - axis.x, p.z - axis.z); }

// A marker vertex, so that every builder below appends to a mesh that is not empty.
MeshData one_vertex() {
    MeshData m;
    m.vertices.push_back(Vertex{});
    return m;
}

TEST(Dressing, EveryTriangleIsCounterClockwiseFromItsNormalSide) {
    // A banked road with a bend, for the lofts.
    Road road;
    for (const Vec3 p : {Vec3{0, 0, 0}, Vec3{0, 1, 40}, Vec3{30, 2, 70}, Vec3{70, 2, 75}})
        road.points.push_back(CtrlPt{p, 9.0f, 8.0f, std::nullopt});
    // The control points lie about 40, 42 and 40 apart, so a spacing of 1 gives far more than the
    // ten samples asked for below.
    const auto samples = sample_road_by_arc_length(road, 1.0f);
    // Has to hold before the mask is sized: with no samples, size() - 1 would wrap round to a huge
    // count.
    ASSERT_GT(samples.size(), 10u);
    // One entry for each gap between neighbouring samples, hence one fewer than the samples.
    const std::vector<std::uint8_t> mask(samples.size() - 1, 1);
    // The four points run from the outside in to half the width: for a width of 8, x goes 10, 6,
    // 4.5, 4.
    const auto verge = [](std::size_t, const RoadSample& s) {
        const float e = s.width * 0.5f;
        return std::array<Vec2, 4>{Vec2{e + 6.0f, -0.3f}, Vec2{e + 2.0f, 0.0f}, Vec2{e + 0.5f, 0.1f}, Vec2{e, 0.0f}};
    };
    const std::vector<LimitPair> limits(samples.size());
    const Vec3 a1 = glm::normalize(Vec3{1, 0, 2});
    // a1 turned by a quarter in the ground plane. The dot product a1.x * a1.z - a1.z * a1.x is
    // zero, and a1 cross a2 is +y, the same handedness as the plain box's {1, 0, 0} and {0, 0,
    // -1}.
    const Vec3 a2{a1.z, 0.0f, -a1.x};

    struct Row {
        std::string name;
        std::function<void(MeshData&)> build;
    };
    // The lambdas hold the samples, mask, limits and axes by reference, so the table must not
    // outlive this scope. The lofts return a mesh of their own, so those rows also test that
    // append_mesh shifts the indices.
    const std::vector<Row> rows = {
        {"quad", [](MeshData& m) {
             push_quad_vertices(m, {Vec3{0, 0, 0}, Vec3{1, 0, 0}, Vec3{1, 1, 0}, Vec3{0, 1, 0}}, {0, 0, 1},
                                {Vec2{0, 0}, Vec2{1, 0}, Vec2{1, 1}, Vec2{0, 1}}, {1, 0, 0});
         }},
        {"paint quad", [](MeshData& m) { push_paint_quad(m, {3, 1, 2}, {1, 0, 0}, {0, 0, -1}, {0, 1, 0}, 2.0f, 0.5f); }},
        {"tilted paint quad", [](MeshData& m) {
             // u and v are not quite perpendicular (their dot product is about 0.02), so the
             // normal comes from the cross product and has to be normalised again.
             const Vec3 u = glm::normalize(Vec3{1, 0.2f, 0}), v = glm::normalize(Vec3{0, 0.1f, -1});
             push_paint_quad(m, {0, 0, 0}, u, v, glm::normalize(glm::cross(u, v)), 0.6f, 3.0f);
         }},
        {"box", [](MeshData& m) { push_box(m, {1, 2, 3}, {1, 0, 0}, {0, 0, -1}, {2.0f, 1.0f, 3.0f}); }},
        {"skewed box", [&](MeshData& m) { push_box(m, {-4, 0, 9}, a1, a2, {0.3f, 1.7f, 0.9f}); }},
        {"tyre stack", [](MeshData& m) { push_cylinder(m, {5, -1, 2}); }},
        {"road loft, left", [&](MeshData& m) { append_mesh(m, loft_profiles_road(samples, mask, verge, false, limits, 3, 3)); }},
        {"road loft, right", [&](MeshData& m) { append_mesh(m, loft_profiles_road(samples, mask, verge, true, limits, 3, 3)); }},
        {"bridge deck", [&](MeshData& m) { append_mesh(m, loft_profiles_bridge(samples, mask, 2.5f, 2.5f)); }},
        {"preview strip", [&](MeshData& m) { append_mesh(m, loft_profiles_preview(samples, mask, 4, 4)); }},
        {"pit strip", [&](MeshData& m) { append_mesh(m, loft_profiles_pit_strip(samples, mask, true, 2.5f, 2.5f)); }},
        {"pit wall, left", [&](MeshData& m) { append_mesh(m, loft_profiles_pit_wall(samples, mask, false, 2.5f, 2.5f)); }},
        {"pit wall, right", [&](MeshData& m) { append_mesh(m, loft_profiles_pit_wall(samples, mask, true, 2.5f, 2.5f)); }},
        {"pit fence", [&](MeshData& m) { append_mesh(m, loft_profiles_pit_fence(samples, mask, true, 2.0f, 2.0f)); }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        MeshData m = one_vertex();
        r.build(m);
        // Without this, a builder that adds nothing would pass, as the loops below would have no
        // triangle to look at.
        ASSERT_FALSE(m.indices.empty());
        ASSERT_EQ(m.indices.size() % 3, 0u);
        // New indices name only the vertices of this call.
        for (std::uint32_t i : m.indices) {
            // Index 0 is the marker vertex. A builder that counts from zero instead of from the
            // mesh's current size is caught here.
            ASSERT_GE(i, 1u);
            // Also keeps the vertex reads in the triangle loop within bounds.
            ASSERT_LT(i, m.vertices.size());
        }
        for (std::size_t v = 1; v < m.vertices.size(); ++v) EXPECT_NEAR(glm::length(m.vertices[v].normal), 1.0f, 1e-5f);
        for (std::size_t t = 0; t < m.indices.size(); t += 3) {
            const Vertex& a = m.vertices[m.indices[t]];
            const Vertex& b = m.vertices[m.indices[t + 1]];
            const Vertex& c = m.vertices[m.indices[t + 2]];
            // The cross product points to the side from which a, b, c run counter-clockwise. For
            // the first quad, (1,0,0) cross (1,1,0) is (0,0,1), and its dot product with the
            // normal is 1. A triangle without area gives 0 and fails the strict comparison.
            const Vec3 face = glm::cross(b.pos - a.pos, c.pos - a.pos);
            for (const Vertex* x : {&a, &b, &c}) EXPECT_GT(glm::dot(face, x->normal), 0.0f) << "triangle " << t / 3;
        }
    }
}

TEST(Dressing, DressingVerticesWriteOnlyTheirRange) {
    MeshData m;
    const std::array<Vec3, 4> pos = {Vec3{0, 0, 0}, Vec3{1, 0, 0}, Vec3{2, 0, 0}, Vec3{3, 0, 0}};
    const std::array<Vec2, 4> uv = {Vec2{0, 0}, Vec2{1, 0}, Vec2{2, 0}, Vec2{3, 0}};
    // The range is half open: 1 to 3 takes entries 1 and 2. They are appended at the end of the
    // mesh, so entry 1 becomes vertex 0.
    push_dressing_vertices(m, pos, {0, 1, 0}, uv, {1, 0, 0}, 1, 3);
    ASSERT_EQ(m.vertices.size(), 2u);
    EXPECT_TRUE(m.indices.empty());
    EXPECT_EQ(m.vertices[0], (Vertex{{1, 0, 0}, {0, 1, 0}, {1, 0}, {1, 0, 0}}));
    EXPECT_EQ(m.vertices[1].uv, (Vec2{2, 0}));

    push_quad_vertices(m, pos, {0, 1, 0}, uv, {1, 0, 0});
    // Two vertices are there already, so the quad's corners are 2 to 5, split along the diagonal
    // 2-4.
    EXPECT_EQ(m.indices, (std::vector<std::uint32_t>{2, 3, 4, 2, 4, 5}));
}

TEST(Dressing, PaintQuadLiesSixMillimetresAbove) {
    // U east, V north, N up on flat ground: faces up, UVs 0..b across V, 0..a along U.
    MeshData m;
    push_paint_quad(m, {10, 2, 20}, {1, 0, 0}, {0, 0, -1}, {0, 1, 0}, 4.0f, 1.0f);
    ASSERT_EQ(m.vertices.size(), 4u);
    // Corner 0 lies half of a back along U and half of b forward along V: x = 10 - 2 = 8, z = 20 -
    // 0.5 = 19.5, with the height raised from 2 to 2.006.
    const Vec3 want[4] = {{8, 2.006f, 19.5f}, {8, 2.006f, 20.5f}, {12, 2.006f, 20.5f}, {12, 2.006f, 19.5f}};
    const Vec2 uv[4] = {{0, 0}, {1, 0}, {1, 4}, {0, 4}};
    for (std::size_t k = 0; k < 4; ++k) {
        expect_near(m.vertices[k].pos, want[k]);
        EXPECT_EQ(m.vertices[k].uv, uv[k]);
        EXPECT_EQ(m.vertices[k].normal, (Vec3{0, 1, 0}));
        EXPECT_EQ(m.vertices[k].tangent, (Vec3{0, 0, -1}));
    }
    EXPECT_EQ(m.indices, (std::vector<std::uint32_t>{0, 1, 2, 0, 2, 3}));
}

TEST(Dressing, BoxIsAPostWithoutABottom) {
    MeshData m;
    const Vec3 c{2, 5, -3};
    push_box(m, c, {0, 0, 1}, {1, 0, 0}, {0.1f, 0.1f, 1.05f});
    // Five faces with four vertices each; corners are not shared because each face has its own
    // normal. Two triangles a face make 30 indices.
    ASSERT_EQ(m.vertices.size(), 20u);
    ASSERT_EQ(m.indices.size(), 30u);
    float lo = INFINITY, hi = -INFINITY;
    for (const Vertex& v : m.vertices) {
        lo = std::min(lo, v.pos.y);
        hi = std::max(hi, v.pos.y);
        EXPECT_LE(std::fabs(v.pos.x - c.x), 0.05f + 1e-6f);
        EXPECT_LE(std::fabs(v.pos.z - c.z), 0.05f + 1e-6f);
        EXPECT_GE(v.normal.y, 0.0f);  // nothing faces down
    }
    // The given point is the middle of the base, not of the box: the base is at 5 and the top at 5
    // + 1.05.
    EXPECT_EQ(lo, 5.0f);
    EXPECT_FLOAT_EQ(hi, 6.05f);
    // The top face comes last, facing up, with UVs in metres.
    EXPECT_EQ(m.vertices[16].normal, (Vec3{0, 1, 0}));
    // Vertex 18 is corner 2 of the top, diagonally across from its UV origin, so it holds both
    // side lengths. Vertex 2 is the same corner of the first side: 0.1 wide, 1.05 high.
    EXPECT_EQ(m.vertices[18].uv, (Vec2{0.1f, 0.1f}));
    EXPECT_EQ(m.vertices[2].uv, (Vec2{0.1f, 1.05f}));
}

TEST(Dressing, BoxSidesStayVertical) {
    MeshData m;
    const Vec3 a1 = glm::normalize(Vec3{3, 0, -1});
    push_box(m, {0, 0, 0}, a1, {a1.z, 0.0f, -a1.x}, {4.0f, 2.0f, 1.5f});
    // The sides fill the first 16 vertices, four by four. In each, corners 0 and 1 are at the
    // base, with 3 and 2 straight above them.
    for (std::size_t f = 0; f < 4; ++f) {
        const Vertex* q = &m.vertices[4 * f];
        EXPECT_EQ(q[0].normal.y, 0.0f);
        expect_near(q[3].pos - q[0].pos, {0, 1.5f, 0});
        expect_near(q[2].pos - q[1].pos, {0, 1.5f, 0});
    }
    // The +a1 face stands 2 m out along a1.
    EXPECT_NEAR(glm::dot(m.vertices[0].pos, a1), 2.0f, 1e-5f);
}

TEST(Dressing, TyreStackAtTheOrigin) {
    MeshData m;
    push_cylinder(m, {0, 0, 0});
    // Ten sides of four vertices make 40, and the cap adds 12. The indices are 10 * 6 for the
    // sides and 10 * 3 for the cap, 90 in all.
    ASSERT_EQ(m.vertices.size(), 52u);
    ASSERT_EQ(m.indices.size(), 90u);
    float lo = INFINITY, hi = -INFINITY, outer = 0.0f;
    for (const Vertex& v : m.vertices) {
        lo = std::min(lo, v.pos.y);
        hi = std::max(hi, v.pos.y);
        outer = std::max(outer, distance_from_axis(v.pos, {0, 0, 0}));
    }
    EXPECT_EQ(lo, 0.0f);
    EXPECT_EQ(hi, 0.75f);
    EXPECT_NEAR(outer, 0.3f, 1e-6f);
    // The cap: a centre and 11 ring vertices at 0.165 m, the last where the first is.
    EXPECT_EQ(m.vertices[40].pos, (Vec3{0, 0.75f, 0}));
    for (std::size_t k = 41; k < 52; ++k) EXPECT_NEAR(distance_from_axis(m.vertices[k].pos, {0, 0, 0}), 0.165f, 1e-6f);
    expect_near(m.vertices[41].pos, m.vertices[51].pos);
    // The cap's indices start at 60, after those of the sides. Swapping 42 and 41 would turn the
    // triangle over.
    EXPECT_EQ((std::vector<std::uint32_t>(m.indices.begin() + 60, m.indices.begin() + 63)),
              (std::vector<std::uint32_t>{40, 42, 41}));
    // Side 0 wraps u from 0.2 back to 0 and v from 0 to 3.
    EXPECT_EQ(m.vertices[0].uv, (Vec2{0.2f, 0.0f}));
    EXPECT_EQ(m.vertices[2].uv, (Vec2{0.0f, 3.0f}));
}

TEST(ShortestArcRotation, TurnsFromOntoToAndKeepsPropsUpright) {
    const Vec3 up{0, 1, 0};
    struct Row {
        const char* name;
        Vec3 from, to;
        bool upright;  // world up stays up
    };
    // For opposite directions the cross product is zero and gives no axis, so one has to be
    // chosen; the upright rows demand the vertical one. Up onto down cannot keep up in place,
    // whatever the axis.
    const std::vector<Row> rows = {
        {"a quarter turn", {0, 0, 1}, {1, 0, 0}, true},
        {"facing -z", {0, 0, 1}, {0, 0, -1}, true},
        {"nearly -z", {0, 0, 1}, glm::normalize(Vec3{1e-4f, 0, -1}), true},
        {"+x onto -x", {1, 0, 0}, {-1, 0, 0}, true},
        {"any lengths", {0, 0, 3}, {0.5f, 0, 0.5f}, true},
        {"same direction", {0, 0, 1}, {0, 0, 2}, true},
        {"up onto down", {0, 1, 0}, {0, -1, 0}, false},
        {"tilted", {0, 0, 1}, glm::normalize(Vec3{0, 1, 1}), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Quat q = shortest_arc_rotation(row.from, row.to);
        EXPECT_NEAR(glm::length(q), 1.0f, 1e-5f);
        // Only directions matter, so both are normalised: {0, 0, 3} onto {0.5, 0, 0.5} is a turn
        // of 45 degrees.
        expect_near(q * glm::normalize(row.from), glm::normalize(row.to), 1e-4f);
        if (row.upright) expect_near(q * up, up, 1e-4f);
    }
    // Nothing to turn toward: no turn.
    for (const Vec3 bad : {Vec3{0, 0, 0}, Vec3{NAN, 0, 1}, Vec3{INFINITY, 0, 0}}) {
        // Checked with the bad vector on either side, and exactly: Quat takes w first, so this is
        // the identity.
        EXPECT_EQ(shortest_arc_rotation({0, 0, 1}, bad), Quat(1, 0, 0, 0));
        EXPECT_EQ(shortest_arc_rotation(bad, {0, 0, 1}), Quat(1, 0, 0, 0));
    }
}

}  // namespace
}  // namespace korvath
