/*
 * Checks the ground from its height grid up to what is picked and drawn on it: grids filled
 * through a callback, sculpted offsets added to them, rays cast at them, roads projected over them
 * and meshes built from them. Heights lie row by row with x running fastest, so an expected list
 * reads as rows of growing z, and the loops that fill a grid by hand must push columns inside
 * rows. Equality is asked for where float arithmetic comes out exact, and a tolerance is given
 * where a search, a projection or a normalisation rounds. The cases share no state, as each builds
 * its own grid.
 */
#include "terrain.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvath {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(FlatTerrain, TwoKilometreSquareAtZero) {
    const HeightGrid g = flat_terrain();
    EXPECT_EQ(g.nx, 513u);
    EXPECT_EQ(g.nz, 513u);
    EXPECT_EQ(g.origin, Vec2(-1000.0f, -1000.0f));
    // 513 nodes span 512 intervals, so the spacing is 2000 / 512 = 3.90625 m, which a float holds
    // exactly; that is why equality works here.
    EXPECT_EQ(g.spacing * 512.0f, 2000.0f);
    EXPECT_EQ(g.data, std::vector<float>(263169, 0.0f));
    // Each count is brought into 2 .. 1025 on its own: 0 becomes 2 and 1000000000 becomes 1025.
    EXPECT_EQ(flat_terrain_heights(0, 1000000000).size(), 2u * 1025u);
}

TEST(DemHeightsAtNodes, VisitsNodesInOrderAtTheirPositions) {
    std::vector<Vec2> visited;
    // The height weighs z a hundred times as much as x, so swapped axes or a wrong order show in
    // the data: the fourth node is (-1, -1.5) and gives -1 - 150 = -151.
    const HeightGrid g = dem_heights_at_nodes(GridShape{{-1.0f, -2.0f}, 0.5f, 3, 2}, [&](float x, float z) {
        visited.push_back({x, z});
        return x + 100.0f * z;
    });
    const std::vector<Vec2> positions = {{-1, -2}, {-0.5f, -2}, {0, -2}, {-1, -1.5f}, {-0.5f, -1.5f}, {0, -1.5f}};
    EXPECT_EQ(visited, positions);
    EXPECT_EQ(g.data, (std::vector<float>{-201, -200.5f, -200, -151, -150.5f, -150}));
    EXPECT_EQ(grid_shape(g), (GridShape{{-1.0f, -2.0f}, 0.5f, 3, 2}));
}

TEST(DemHeightsAtNodes, ShapeFromBadSizesIsBounded) {
    // What an area of size 0, NaN or 1e9 m could ask for before any check.
    struct Row {
        std::string name;
        GridShape asked;
        std::uint64_t nx, nz;
    };
    const std::vector<Row> rows = {
        {"size 0", {{0, 0}, 2, 1, 1}, 2, 2},
        {"size NaN", {{kNaN, kNaN}, kNaN, 0, 0}, 2, 2},
        {"size 1e9 at fine spacing", {{-5e8f, -5e8f}, 2, 500000001, 500000001}, 1025, 1025},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Counting the calls shows that the callback runs once per node of the bounded shape, not
        // of the one asked for. The positions it gets must be finite even when the origin and
        // spacing asked for are NaN.
        std::uint64_t calls = 0;
        bool positions_finite = true;
        const HeightGrid g = dem_heights_at_nodes(row.asked, [&](float x, float z) {
            ++calls;
            positions_finite = positions_finite && std::isfinite(x) && std::isfinite(z);
            return kNaN;  // no elevation data: kept as NaN
        });
        EXPECT_EQ(g.nx, row.nx);
        EXPECT_EQ(g.nz, row.nz);
        EXPECT_EQ(g.data.size(), row.nx * row.nz);
        EXPECT_EQ(calls, row.nx * row.nz);
        EXPECT_TRUE(positions_finite);
        // Missing elevation has to stay recognisable when the grid is read, and not turn into a
        // height of 0.
        EXPECT_TRUE(std::isnan(grid_height_at(g, 0.0f, 0.0f)));
    }
}

// 3 x 3 nodes 1 m apart from (0, 0), heights 10 * row.
HeightGrid base_3x3() { return {{0, 0}, 1.0f, 3, 3, {0, 0, 0, 10, 10, 10, 20, 20, 20}}; }

TEST(ApplySculptToTerrain, AddsSameShapeAndResamplesOtherShapes) {
    const HeightGrid base = base_3x3();
    EXPECT_EQ(apply_sculpt_to_terrain(base, nullptr), base);

    SculptGrid same = base;
    // With equal shapes the offsets are added node by node: the fourth node becomes 10 + 4 = 14.
    same.data = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(apply_sculpt_to_terrain(base, &same).data, (std::vector<float>{1, 2, 3, 14, 15, 16, 27, 28, 29}));

    struct Row {
        std::string name;
        SculptGrid sculpt;
        std::vector<float> expected;
    };
    // With the coarser spacing, base column 1 lies half-way between sculpt nodes holding 0 and 4
    // and gets 2. The sculpt one node wide gives the same offset to all columns, and base row 2,
    // past its last row, reads the border's 3: 20 + 3 = 23.
    const std::vector<Row> rows = {
        // Offsets equal to the sculpt column; shifted half a metre east, so base column c
        // reads c - 0.5, clamped to the sculpt's border.
        {"origin shifted", {{0.5f, 0}, 1.0f, 3, 3, {0, 1, 2, 0, 1, 2, 0, 1, 2}},
         {0, 0.5f, 1.5f, 10, 10.5f, 11.5f, 20, 20.5f, 21.5f}},
        {"coarser spacing", {{0, 0}, 2.0f, 2, 2, {0, 4, 0, 4}}, {0, 2, 4, 10, 12, 14, 20, 22, 24}},
        {"one node wide", {{0, 0}, 1.0f, 1, 2, {1, 3}}, {1, 1, 1, 13, 13, 13, 23, 23, 23}},
        {"data too short, never read", {{0, 0}, 1.0f, 3, 3, {5}}, {0, 0, 0, 10, 10, 10, 20, 20, 20}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const HeightGrid out = apply_sculpt_to_terrain(base, &row.sculpt);
        EXPECT_EQ(grid_shape(out), grid_shape(base));
        EXPECT_EQ(out.data, row.expected);
    }

    // Offsets that are not finite, as a damaged project file may hold, add nothing.
    SculptGrid damaged = same;
    // A bad offset counts as 0 for its own node only: the fourth node keeps its 10, while the
    // fifth still gets 10 + 5 = 15.
    damaged.data = {1, NAN, 3, INFINITY, 5, -INFINITY, 7, 8, NAN};
    EXPECT_EQ(apply_sculpt_to_terrain(base, &damaged).data, (std::vector<float>{1, 0, 3, 10, 15, 10, 27, 28, 20}));
    // Here the shapes differ, so the offsets are interpolated and one NaN node could spread to
    // every base node that blends it in.
    const SculptGrid coarse_damaged{{0, 0}, 2.0f, 2, 2, {0, NAN, 0, 4}};
    for (const float h : apply_sculpt_to_terrain(base, &coarse_damaged).data) EXPECT_TRUE(std::isfinite(h));
}

TEST(IntersectRayWithTerrain, StraightDownOnFlatGround) {
    const HeightGrid g = flat_terrain();
    const float step = g.spacing / 2.0f;
    const std::optional<Vec3> hit = intersect_ray_with_terrain(g, {0.3f, 100.0f, 0.7f}, {0.0f, -1.0f, 0.0f});
    ASSERT_TRUE(hit);
    EXPECT_LE(hit->y, 0.0f);
    // The hit may lie on the ground or just under it, never above. 1048576 is 2^20, so the allowed
    // depth is half a cell halved twenty times: 1.953125 m / 2^20, about 0.000002 m.
    EXPECT_GE(hit->y, -step / 1048576.0f);
    // The ray has no sideways part, so x and z must come back unchanged to the last bit.
    EXPECT_EQ(hit->x, 0.3f);
    EXPECT_EQ(hit->z, 0.7f);
}

TEST(IntersectRayWithTerrain, HitsAKnownHill) {
    // A Gaussian hill 10 m high at the origin; a level ray at 5 m from the west meets its
    // flank where 10 exp(-r^2 / 50) = 5, r = sqrt(50 ln 2).
    HeightGrid g{{-32, -32}, 1.0f, 65, 65, {}};
    for (int row = 0; row < 65; ++row) {
        for (int col = 0; col < 65; ++col) {
            const float x = -32.0f + float(col), z = -32.0f + float(row);
            g.data.push_back(10.0f * std::exp(-(x * x + z * z) / 50.0f));
        }
    }
    const std::optional<Vec3> hit = intersect_ray_with_terrain(g, {-30.0f, 5.0f, 0.0f}, {1.0f, 0.0f, 0.0f});
    ASSERT_TRUE(hit);
    // The expected crossing is at x = -5.89. The tolerance leaves room for the grid, which knows
    // the hill only at nodes 1 m apart.
    EXPECT_NEAR(hit->x, -std::sqrt(50.0f * std::log(2.0f)), 0.1f);
    EXPECT_EQ(hit->y, 5.0f);
}

TEST(IntersectRayWithTerrain, NoHitBelowGroundOutsideOrBadSpacing) {
    const HeightGrid flat = flat_terrain();
    // This ray starts 5 m under the ground and climbs through it at x = 50, inside the grid:
    // coming out from below is not a hit.
    EXPECT_FALSE(intersect_ray_with_terrain(flat, {0, -5, 0}, glm::normalize(Vec3{1, 0.1f, 0})));
    EXPECT_FALSE(intersect_ray_with_terrain(flat, {0, 5, 0}, {0, 1, 0}));
    // Crosses the flat continuation only, west of the grid.
    EXPECT_FALSE(intersect_ray_with_terrain(flat, {-3000, 50, 0}, glm::normalize(Vec3{0.1f, -1, 0})));
    // Ray and heights stay the same through the loop, so only the spacing changes. Values that are
    // positive and finite but far too small or too large are turned down as well.
    for (const float spacing : {0.0f, -1.0f, kNaN, 1e-30f, 50000.0f}) {
        SCOPED_TRACE(spacing);
        const HeightGrid g{{0, 0}, spacing, 2, 2, {0, 0, 0, 0}};
        EXPECT_FALSE(intersect_ray_with_terrain(g, {0, 10, 0}, {0, -1, 0}));
    }
}

TEST(IntersectRayWithTerrain, CrossingOutsideExtentSkippedLaterCrossingHits) {
    // Heights by column, constant along z: 2.5 on the west border, 0 from column 1 to 5,
    // rising 0.6 per column to 3 at column 10. The ray y = 2 - 0.1 x dips under the flat
    // continuation at x = -5, clears the ground inside and meets the rise at x = 5 / 0.7.
    HeightGrid g{{0, 0}, 1.0f, 11, 3, {}};
    for (int row = 0; row < 3; ++row) {
        for (int col = 0; col <= 10; ++col) g.data.push_back(col == 0 ? 2.5f : col <= 5 ? 0.0f : 0.6f * float(col - 5));
    }
    // The ray enters the grid already under the ground, at 2 m against 2.5 m on the border, and
    // comes out near x = 0.21. A search that stopped at its first sample below ground would report
    // the border instead of the rise. The direction is not of unit length.
    const std::optional<Vec3> hit = intersect_ray_with_terrain(g, {-10.0f, 3.0f, 1.0f}, {1.0f, -0.1f, 0.0f});
    ASSERT_TRUE(hit);
    EXPECT_NEAR(hit->x, 5.0f / 0.7f, 1e-3f);
}

TEST(ProjectOsmRoadsToScreen, SplitsWhereRoadsPassBehindTheEye) {
    const OrbitCamera camera;  // target at the origin
    const Vec3 eye = camera_eye(camera);
    const Vec2 behind{eye.x * 3.0f, eye.z * 3.0f};   // beyond the eye, seen from the target
    const Vec2 behind2{eye.x * 4.0f, eye.z * 4.0f};
    const ScreenRect rect{{100, 50}, {900, 650}};
    const HeightGrid ground = grid_filled_with(flat_terrain(), -0.5f);  // raised 0.5: y = 0

    const std::vector<std::vector<Vec2>> roads = {
        {behind, behind2},
        {{0, 0}, behind, behind2, {10, 10}},
        {},
    };
    const auto out = project_osm_roads_to_screen(roads, ground, camera, 1.5f, rect);
    ASSERT_EQ(out.size(), 3u);
    // A road with no point in view still gives one piece, an empty one, and so does a road without
    // points, so the output keeps one entry per road.
    EXPECT_EQ(out[0], std::vector<ScreenPolyline>(1));
    // The two neighbouring points behind the eye make a single break, with no empty piece between
    // the visible ends.
    ASSERT_EQ(out[1].size(), 2u);
    ASSERT_EQ(out[1][0].size(), 1u);
    EXPECT_EQ(out[1][1].size(), 1u);
    EXPECT_NEAR(out[1][0][0].x, 500.0f, 1e-2f);  // the target lands mid-rectangle
    EXPECT_NEAR(out[1][0][0].y, 350.0f, 1e-2f);
    EXPECT_EQ(out[2], std::vector<ScreenPolyline>(1));
}

}  // namespace
}  // namespace korvath

namespace korvath {
namespace {

TEST(BuildTerrainMesh, TwoByTwoGridFacesUp) {
    const HeightGrid g{{5, 6}, 2.0f, 2, 2, {0, 0, 0, 0}};
    const MeshData mesh = build_terrain_mesh(g, g.data);
    ASSERT_EQ(mesh.vertices.size(), 4u);
    // Both triangles turn so that their normals point up: for 0, 2, 1 the edges are (0, 0, 2) and
    // (2, 0, 0), whose cross product is (0, 4, 0). The cell is split along the diagonal from node
    // 1 to node 2.
    EXPECT_EQ(mesh.indices, (std::vector<std::uint32_t>{0, 2, 1, 1, 2, 3}));
    const Vertex& last = mesh.vertices[3];
    EXPECT_EQ(last.pos, Vec3(7, 0, 8));
    EXPECT_EQ(last.uv, Vec2(1, 1));
    EXPECT_EQ(last.tangent, Vec3(1, 0, 0));
    for (const Vertex& v : mesh.vertices) EXPECT_EQ(v.normal, Vec3(0, 1, 0));
}

TEST(BuildTerrainMesh, PlaneNormalsIncludingBorders) {
    // h = a x on 4 x 3 nodes: every normal, the one-sided border ones too, is (-a, 1, 0)
    // normalised.
    const float a = 0.25f;
    HeightGrid g{{-3, 0}, 1.5f, 4, 3, {}};
    for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 4; ++col) g.data.push_back(a * (-3.0f + 1.5f * float(col)));
    }
    const MeshData mesh = build_terrain_mesh(g, g.data);
    const Vec3 expected = glm::normalize(Vec3(-a, 1, 0));
    for (std::size_t i = 0; i < mesh.vertices.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(mesh.vertices[i].normal.x, expected.x, 1e-6f);
        EXPECT_NEAR(mesh.vertices[i].normal.y, expected.y, 1e-6f);
        // All rows are alike, so the slope along z is exactly 0 and needs no tolerance.
        EXPECT_EQ(mesh.vertices[i].normal.z, 0.0f);
        // A vertex computed alone by its index must equal the one in the whole mesh exactly, so
        // the two ways of building can stand in for each other.
        EXPECT_EQ(mesh.vertices[i], terrain_mesh_vertices(g, g.data, i));
    }
}

TEST(BuildTerrainMesh, BumpyGroundHasUnitNormalsAndUpFacingTriangles) {
    HeightGrid g{{0, 0}, 2.0f, 17, 9, {}};
    for (int row = 0; row < 9; ++row) {
        for (int col = 0; col < 17; ++col) g.data.push_back(3.0f * std::sin(0.7f * float(col)) * std::cos(0.4f * float(row)));
    }
    const MeshData mesh = build_terrain_mesh(g, g.data);
    ASSERT_EQ(mesh.vertices.size(), 17u * 9u);
    // Two triangles for each of the 16 x 8 cells between the 17 x 9 nodes.
    ASSERT_EQ(mesh.indices.size(), 6u * 16u * 8u);
    for (const Vertex& v : mesh.vertices) {
        EXPECT_NEAR(glm::length(v.normal), 1.0f, 1e-6f);
        EXPECT_GT(v.normal.y, 0.0f);
    }
    for (std::size_t t = 0; t < mesh.indices.size(); t += 3) {
        const Vec3 p0 = mesh.vertices.at(mesh.indices[t]).pos;
        const Vec3 p1 = mesh.vertices.at(mesh.indices[t + 1]).pos;
        const Vec3 p2 = mesh.vertices.at(mesh.indices[t + 2]).pos;
        // The y part of the cross product is positive just when the triangle faces up, however
        // steep it is; reversing the order of its indices would flip the sign.
        EXPECT_GT(glm::cross(p1 - p0, p2 - p0).y, 0.0f) << "triangle " << t / 3;
    }
}

TEST(BuildTerrainMesh, FlatTerrainCountsAndUnusableInput) {
    const HeightGrid flat = flat_terrain();
    const MeshData mesh = build_terrain_mesh(flat, flat.data);
    EXPECT_EQ(mesh.vertices.size(), 263169u);
    // 512 x 512 cells with 6 indices each.
    EXPECT_EQ(mesh.indices.size(), 1572864u);
    EXPECT_EQ(mesh.vertices.back().pos, Vec3(1000, 0, 1000));

    // One height too few for the grid gives an empty mesh rather than a partial one.
    const std::vector<float> short_heights(flat.data.size() - 1, 0.0f);
    EXPECT_EQ(build_terrain_mesh(flat, short_heights), MeshData{});
    // The heights match the shape here, but a single row of nodes encloses no cell, so the result
    // is empty too.
    const HeightGrid one_row{{0, 0}, 1.0f, 3, 1, {0, 0, 0}};
    EXPECT_EQ(build_terrain_mesh(one_row, one_row.data), MeshData{});
}

}  // namespace
}  // namespace korvath
