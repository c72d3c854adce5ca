#include "drive/world.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drive/physics.hpp"
#include "grid.hpp"
#include "props.hpp"
#include "resolve.hpp"
#include "trees.hpp"

namespace korvath {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A flat horizontal quad at height y over [x0, x1] x [z0, z1], facing up.
MeshData flat_quad(float x0, float x1, float z0, float z1, float y) {
    MeshData m;
    for (const Vec3 p : {Vec3{x0, y, z0}, Vec3{x0, y, z1}, Vec3{x1, y, z1}, Vec3{x1, y, z0}}) {
        m.vertices.push_back(Vertex{p, Vec3{0, 1, 0}, Vec2{0}, Vec3{1, 0, 0}});
    }
    m.indices = {0, 1, 2, 0, 2, 3};
    return m;
}

// A vertical quad from (x0, z0) to (x1, z1), from y0 up to y1; it faces the side its
// winding gives: for (0, 0) -> (10, 0) that is -z.
MeshData upright_quad(float x0, float z0, float x1, float z1, float y0, float y1) {
    MeshData m;
    for (const Vec3 p : {Vec3{x0, y0, z0}, Vec3{x0, y1, z0}, Vec3{x1, y1, z1}, Vec3{x1, y0, z1}}) {
        m.vertices.push_back(Vertex{p, Vec3{0}, Vec2{0}, Vec3{1, 0, 0}});
    }
    m.indices = {0, 1, 2, 0, 2, 3};
    return m;
}

SceneMesh item(MeshData mesh, std::string object, std::optional<std::string> physics) {
    return SceneMesh{std::move(mesh), MaterialRef{}, std::move(object), std::move(physics)};
}

// Terrain: 11 x 11 nodes 10 m apart from (-50, -50), height 0; paint all G (grass), with
// node (5, 5) (the origin) tied between G and A, and x >= 30 all B.
DriveWorldParts flat_parts() {
    DriveWorldParts parts;
    parts.terrain.origin = {-50.0f, -50.0f};
    parts.terrain.spacing = 10.0f;
    parts.terrain.nx = parts.terrain.nz = 11;
    parts.terrain.data.assign(121, 0.0f);
    parts.paint.origin = parts.terrain.origin;
    parts.paint.spacing = 10.0f;
    parts.paint.nx = parts.paint.nz = 11;
    parts.paint.data.assign(121, {0, 255, 0, 0});
    for (std::uint64_t row = 0; row < 11; ++row) {
        for (std::uint64_t col = 8; col < 11; ++col) parts.paint.data[row * 11 + col] = {0, 0, 255, 0};
    }
    parts.paint.data[5 * 11 + 5] = {0, 128, 0, 128};
    parts.layer_surface = {SurfaceClass::ROAD, SurfaceClass::GRASS, SurfaceClass::SAND, SurfaceClass::KERB};
    return parts;
}

TEST(QueryGround, TrackTrianglesOverTerrain) {
    DriveWorldParts parts = flat_parts();
    parts.track.push_back(item(flat_quad(-20, -10, -20, 20, 1.0f), "road", "ROAD"));
    // A deck at 6 over a road at 0.
    parts.track.push_back(item(flat_quad(10, 20, -20, 20, 0.0f), "road", "ROAD"));
    parts.track.push_back(item(flat_quad(10, 20, -5, 5, 6.0f), "bridge", "GRASS"));
    // A road 0.6 m below the terrain (ignored) and one 0.4 m below (taken), after the lift.
    parts.track.push_back(item(flat_quad(-40, -36, -40, -36, -0.62f), "road", "ROAD"));
    parts.track.push_back(item(flat_quad(-30, -26, -40, -36, -0.42f), "road", "ROAD"));
    // Seen only, and an unknown prefix: no ground.
    parts.track.push_back(item(flat_quad(-40, -36, 30, 34, 3.0f), "paint", std::nullopt));
    parts.track.push_back(item(flat_quad(-30, -26, 30, 34, 3.0f), "water", "WATER"));
    const DriveWorld world = assemble_drive_world(std::move(parts));

    struct Row {
        std::string name;
        Vec3 p;
        float height;
        SurfaceClass surface;
    };
    const std::vector<Row> rows = {
        {"over the road", {-15, 3, 0}, 1.02f, SurfaceClass::ROAD},
        {"on the road's edge", {-10, 3, 20}, 1.02f, SurfaceClass::ROAD},
        {"off the road: grass paint", {-5, 3, -20}, 0.0f, SurfaceClass::GRASS},
        {"off the road: sand paint", {35, 3, 0}, 0.0f, SurfaceClass::SAND},
        {"paint tie G = A: A", {0.5f, 3, 0.5f}, 0.0f, SurfaceClass::KERB},
        {"under the deck", {15, 2, 0}, 0.02f, SurfaceClass::ROAD},
        {"on the deck", {15, 8, 0}, 6.02f, SurfaceClass::GRASS},
        {"beside the deck", {15, 8, 10}, 0.02f, SurfaceClass::ROAD},
        {"road 0.6 m under the terrain", {-38, 3, -38}, 0.0f, SurfaceClass::GRASS},
        {"road 0.4 m under the terrain", {-28, 3, -38}, -0.4f, SurfaceClass::ROAD},
        {"item without physics", {-38, 5, 32}, 0.0f, SurfaceClass::GRASS},
        {"unknown prefix", {-28, 5, 32}, 0.0f, SurfaceClass::GRASS},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const GroundHit hit = query_ground(world, row.p);
        EXPECT_NEAR(hit.height, row.height, 1e-5f);
        EXPECT_EQ(hit.surface, row.surface);
        EXPECT_NEAR(hit.normal.y, 1.0f, 1e-6f);
    }
    EXPECT_TRUE(world.walls.empty());
}

// The query as first written: each triangle listed in plain 4 m cell lists by its exact plan
// box, the cell's list scanned in insertion order, the first triangle under the point taken
// and a later one only when strictly higher.
GroundHit plain_query(const DriveWorld& world, const DriveCellMap& cells, Vec3 p) {
    const GroundTri* best = nullptr;
    float best_h = 0.0f;
    const auto it = cells.find(drive_cell_key(p.x, p.z));
    if (it != cells.end()) {
        for (const std::uint32_t i : it->second) {
            const GroundTri& t = world.ground_tris[i];
            const Vec3 &a = t.a, &b = t.b, &c = t.c;
            const float d = (c.z - a.z) * (b.x - a.x) - (c.x - a.x) * (b.z - a.z);
            if (std::fabs(d) < 1e-9f) continue;
            const float wa = ((b.x - p.x) * (c.z - p.z) - (c.x - p.x) * (b.z - p.z)) / d;
            const float wb = ((a.z - p.z) * (c.x - p.x) - (c.z - p.z) * (a.x - p.x)) / d;
            const float wc = 1.0f - wa - wb;
            if (wa < -1e-4f || wb < -1e-4f || wc < -1e-4f) continue;
            const float h = wa * a.y + wb * b.y + wc * c.y;
            if (h > p.y + 1.0f) continue;
            if (best == nullptr || h > best_h) best = &t, best_h = h;
        }
    }
    if (best == nullptr || best_h < grid_height_at(world.terrain_grid, p.x, p.z) - 0.5f) {
        return query_ground(world, Vec3{1e6f, p.y, 1e6f});  // off every triangle: the terrain's answer
    }
    return {best_h, normalize_or(glm::cross(best->b - best->a, best->c - best->a), Vec3{0, 1, 0}), best->surface};
}

TEST(QueryGround, PackedQuartersAgreeWithPlainCellLists) {
    // A jumble of 400 overlapping upward triangles over 40 x 40 m in two items, ROAD and KERB,
    // a third of them level at heights 0.5 m apart (so the two items tie in places: the
    // earlier triangle wins), over flat terrain; points every 0.25 m (on every cell and
    // quarter edge) at three heights.
    DriveWorldParts parts = flat_parts();
    parts.paint.data.assign(121, {0, 255, 0, 0});
    std::uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<float>(seed >> 8) / 16777216.0f;
    };
    std::array<MeshData, 2> jumbles;
    for (int t = 0; t < 400; ++t) {
        MeshData& jumble = jumbles[static_cast<std::size_t>(t % 2)];
        const Vec3 o{-20.0f + 40.0f * next(), std::floor(next() * 4.0f) * 0.5f, -20.0f + 40.0f * next()};
        const Vec3 u{0.3f + 6.0f * next(), 0.0f, 6.0f * next() - 3.0f};
        const Vec3 v{6.0f * next() - 3.0f, t % 3 == 0 ? 0.0f : 0.3f * next(), 0.3f + 6.0f * next()};
        // Wound to face up: (b - a) x (c - a) has a positive y.
        const bool up = glm::cross(u, v).y > 0.0f;
        for (const Vec3 q : {o, up ? o + u : o + v, up ? o + v : o + u}) {
            jumble.vertices.push_back(Vertex{q, Vec3{0, 1, 0}, Vec2{0}, Vec3{1, 0, 0}});
        }
        const auto k = static_cast<std::uint32_t>(jumble.vertices.size() - 3);
        jumble.indices.insert(jumble.indices.end(), {k, k + 1, k + 2});
    }
    parts.track.push_back(item(std::move(jumbles[0]), "road", "ROAD"));
    parts.track.push_back(item(std::move(jumbles[1]), "kerb", "KERB"));
    // Far beyond the last cell (4 x 2^31 m), where every cell key saturates: still found.
    MeshData far;
    for (const Vec3 q : {Vec3{3e10f, 2, -1e5f}, Vec3{3e10f, 2, 1e5f}, Vec3{3.0001e10f, 2, 0}}) {
        far.vertices.push_back(Vertex{q, Vec3{0, 1, 0}, Vec2{0}, Vec3{1, 0, 0}});
    }
    far.indices = {0, 1, 2};
    parts.track.push_back(item(std::move(far), "road", "ROAD"));
    const DriveWorld world = assemble_drive_world(std::move(parts));
    ASSERT_GT(world.ground_tris.size(), 350u);
    EXPECT_EQ(query_ground(world, {3.00005e10f, 3, 0}).height, 2.02f);

    DriveCellMap plain;
    for (std::size_t i = 0; i < world.ground_tris.size(); ++i) {
        const GroundTri& t = world.ground_tris[i];
        insert_into_cells(plain, std::min({t.a.x, t.b.x, t.c.x}), std::min({t.a.z, t.b.z, t.c.z}),
                          std::max({t.a.x, t.b.x, t.c.x}), std::max({t.a.z, t.b.z, t.c.z}),
                          static_cast<std::uint32_t>(i));
    }
    int on_track = 0, kerb = 0;
    for (float z = -24.0f; z <= 24.0f; z += 0.25f) {
        for (float x = -24.0f; x <= 24.0f; x += 0.25f) {
            for (const float y : {0.3f, 1.1f, 5.0f}) {
                const Vec3 p{x, y, z};
                const GroundHit got = query_ground(world, p);
                const GroundHit want = plain_query(world, plain, p);
                ASSERT_EQ(got.height, want.height) << x << ", " << y << ", " << z;
                ASSERT_EQ(got.surface, want.surface) << x << ", " << y << ", " << z;
                ASSERT_EQ(got.normal, want.normal) << x << ", " << y << ", " << z;
                on_track += got.height > 0.01f;
                kerb += got.surface == SurfaceClass::KERB;
            }
            const std::vector<std::uint32_t> listed = ground_tris_near(world, x, z);
            const auto it = plain.find(drive_cell_key(x, z));
            EXPECT_EQ(listed, it == plain.end() ? std::vector<std::uint32_t>{} : it->second);
        }
    }
    EXPECT_GT(on_track, 5000);
    EXPECT_GT(kerb, 1000);
}

TEST(QueryGround, TerrainNormalAndNoTrack) {
    DriveWorldParts parts = flat_parts();
    // A slope of 0.1 along x.
    for (std::uint64_t i = 0; i < parts.terrain.data.size(); ++i) parts.terrain.data[i] = float(i % 11);
    const DriveWorld world = assemble_drive_world(std::move(parts));
    const GroundHit hit = query_ground(world, {2, 100, 3});
    EXPECT_NEAR(hit.height, 5.2f, 1e-5f);
    const Vec3 expect = glm::normalize(Vec3{-1.0f, 10.0f, 0.0f});
    EXPECT_NEAR(hit.normal.x, expect.x, 1e-6f);
    EXPECT_NEAR(hit.normal.y, expect.y, 1e-6f);
    EXPECT_NEAR(hit.normal.z, 0.0f, 1e-6f);
    EXPECT_TRUE(world.ground_tris.empty());
    EXPECT_TRUE(std::isnan(query_ground(world, {kNaN, 0, 0}).height));
}

TEST(AssembleDriveWorld, WallsFromSteepWallFacesOnly) {
    DriveWorldParts parts = flat_parts();
    // A barrier from (0, 0) to (10, 0), 1 m high, facing -z.
    parts.track.push_back(item(upright_quad(0, 0, 10, 0, 0.0f, 1.0f), "barrier", "WALL"));
    // A sausage kerb under WALL: its top is KERB ground, its steep face nothing.
    MeshData sausage = flat_quad(0, 4, 20, 24, 0.1f);
    MeshData side = upright_quad(0, 20, 4, 20, 0.0f, 0.1f);
    append_mesh(sausage, std::move(side));
    parts.track.push_back(item(std::move(sausage), "sausage", "WALL"));
    // A vertical ROAD face: neither ground nor wall.
    parts.track.push_back(item(upright_quad(20, 0, 30, 0, 0.0f, 1.0f), "road", "ROAD"));
    // A WALL sliver whose ends lie 0.005 m apart on the plan.
    parts.track.push_back(item(upright_quad(-30, 0, -30.005f, 0, 0.0f, 2.0f), "barrier", "WALL"));
    // A solid prop's box side: a wall, not raised.
    parts.solid_props.push_back(upright_quad(-20, 10, -20, 20, 0.0f, 3.0f));
    const DriveWorld world = assemble_drive_world(std::move(parts));

    ASSERT_EQ(world.walls.size(), 4u);  // two triangles each of the barrier and the prop
    const WallSeg& w = world.walls[0];
    EXPECT_FLOAT_EQ(std::min(w.x0, w.x1), 0.0f);
    EXPECT_FLOAT_EQ(std::max(w.x0, w.x1), 10.0f);
    EXPECT_FLOAT_EQ(w.nx, 0.0f);
    EXPECT_FLOAT_EQ(std::fabs(w.nz), 1.0f);
    EXPECT_FLOAT_EQ(w.top, 1.02f);
    EXPECT_FLOAT_EQ(w.bottom, 0.02f);
    EXPECT_FLOAT_EQ(world.walls[2].top, 3.0f);
    EXPECT_FLOAT_EQ(std::fabs(world.walls[2].nx), 1.0f);
    // The ends are the extreme corners along the wall.
    for (const WallSeg& s : world.walls) {
        EXPECT_GT(std::hypot(s.x1 - s.x0, s.z1 - s.z0), 9.9f);
    }

    ASSERT_EQ(world.ground_tris.size(), 2u);
    EXPECT_EQ(world.ground_tris[0].surface, SurfaceClass::KERB);
    EXPECT_EQ(query_ground(world, {2, 1, 22}).surface, SurfaceClass::KERB);
    // A point 0.9 m beside the wall finds it from the next cell; 1.5 m away it does not.
    EXPECT_FALSE(walls_near(world, 5.0f, -0.9f).empty());
    EXPECT_TRUE(walls_near(world, 5.0f, -5.5f).empty());
}

TEST(QueryTerrain, TheTerrainUnderTheTrack) {
    DriveWorldParts parts = flat_parts();
    parts.track.push_back(item(flat_quad(-10, 10, -10, 10, 1.0f), "road", "ROAD"));
    const DriveWorld world = assemble_drive_world(std::move(parts));
    EXPECT_FLOAT_EQ(query_ground(world, {7, 2, 3}).height, 1.02f);
    EXPECT_EQ(query_ground(world, {7, 2, 3}).surface, SurfaceClass::ROAD);
    const GroundHit terrain = query_terrain(world, {7, 2, 3});
    EXPECT_EQ(terrain.height, 0.0f);
    EXPECT_EQ(terrain.normal, (Vec3{0, 1, 0}));
    EXPECT_EQ(terrain.surface, SurfaceClass::GRASS);
}

TEST(AssembleDriveWorld, BothSidesOfOneFaceAreMarkedTwoSided) {
    // A quad from (0, 0) to (10, 0), 2 m high, as one WALL item.
    struct Row {
        std::string name;
        std::vector<std::uint32_t> indices;
        std::size_t walls;
        bool two_sided;
    };
    const std::vector<Row> rows = {
        {"one winding", {0, 1, 2, 0, 2, 3}, 2, false},
        {"both windings", {0, 1, 2, 0, 2, 3, 0, 2, 1, 0, 3, 2}, 4, true},
        {"the back split along the other diagonal", {0, 1, 2, 0, 2, 3, 1, 0, 3, 1, 3, 2}, 4, true},
        {"the same winding twice", {0, 1, 2, 0, 2, 3, 0, 1, 2, 0, 2, 3}, 4, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DriveWorldParts parts = flat_parts();
        MeshData quad = upright_quad(0, 0, 10, 0, 0.0f, 2.0f);
        quad.indices = row.indices;
        parts.track.push_back(item(std::move(quad), "fence", "WALL"));
        const DriveWorld world = assemble_drive_world(std::move(parts));
        ASSERT_EQ(world.walls.size(), row.walls);
        for (const WallSeg& w : world.walls) EXPECT_EQ(w.two_sided, row.two_sided);
    }
    // A thin box's two faces 1 cm apart stay one-sided; a solid prop's face on the ends of a
    // track wall, facing the other way, makes the two a two-sided face.
    DriveWorldParts parts = flat_parts();
    parts.track.push_back(item(upright_quad(0, 0, 10, 0, 0.0f, 2.0f), "fence", "WALL"));
    parts.track.push_back(item(upright_quad(10, 0.01f, 0, 0.01f, 0.0f, 2.0f), "fence", "WALL"));
    parts.solid_props.push_back(upright_quad(10, 20, 0, 20, 0.0f, 2.0f));
    parts.track.push_back(item(upright_quad(0, 20, 10, 20, 0.0f, 2.0f), "fence", "WALL"));
    const DriveWorld world = assemble_drive_world(std::move(parts));
    ASSERT_EQ(world.walls.size(), 8u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_FALSE(world.walls[i].two_sided) << i;
    for (std::size_t i = 4; i < 8; ++i) EXPECT_TRUE(world.walls[i].two_sided) << i;
}

TEST(AssembleDriveWorld, TrunksAndBrokenTriangles) {
    DriveWorldParts parts = flat_parts();
    parts.trunks = {{1.0f, 1.0f, 0.3f}, {kNaN, 0.0f, 0.3f}, {2.0f, 2.0f, 0.28f}};
    MeshData broken = flat_quad(0, 4, 0, 4, 0.0f);
    broken.indices.push_back(0);  // a trailing index is no triangle
    broken.indices[5] = 99;       // a triangle past the vertices is skipped
    parts.track.push_back(item(std::move(broken), "road", "ROAD"));
    const DriveWorld world = assemble_drive_world(std::move(parts));
    EXPECT_EQ(world.ground_tris.size(), 1u);
    EXPECT_EQ(world.trunks.size(), 3u);
    const auto near = trunks_near(world, 1.0f, 1.0f);
    ASSERT_EQ(near.size(), 2u);
    EXPECT_EQ(near[0], 0u);
    EXPECT_EQ(near[1], 2u);
    EXPECT_EQ(trunks_near(world, -1.5f, 1.0f).size(), 1u);
    EXPECT_TRUE(trunks_near(world, -6.0f, 1.0f).empty());
}

TEST(InsertIntoCells, RangesAndBadBoxes) {
    DriveCellMap cells;
    insert_into_cells(cells, 0.0f, 0.0f, 7.9f, 4.0f, 1);  // cells x 0..1, z 0..1
    EXPECT_EQ(cells.size(), 4u);
    insert_into_cells(cells, 8.0f, 0.0f, 0.0f, 0.0f, 2);  // reversed: nothing
    insert_into_cells(cells, kNaN, 0.0f, 1.0f, 1.0f, 3);
    insert_into_cells(cells, 0.0f, 0.0f, 1e9f, 1e9f, 4);   // a prop scaled by 1e6
    insert_into_cells(cells, -1e30f, 0.0f, 0.0f, 0.0f, 5);  // saturating cells, far too many
    EXPECT_EQ(cells.size(), 4u);
    EXPECT_EQ(cells[drive_cell_key(5.0f, 5.0f)], (std::vector<std::uint32_t>{1}));
    // Cells saturate; NaN is cell 0.
    EXPECT_EQ(drive_cell_key(kNaN, kNaN), drive_cell_key(0.5f, 0.5f));
    EXPECT_EQ(drive_cell_key(1e30f, 0.0f), drive_cell_key(3e38f, 0.0f));
}

TEST(QueryGround, TrianglesTooWideForTheCellsAreStillFound) {
    // Square ROAD quads 1 m over the terrain (1.02 after the lift), centred on (5, 5): a
    // 1,000 m one fits the cells' cap, a 1,100 m one does not, nor does one of 10,000 km.
    for (const float side : {1000.0f, 1100.0f, 1e7f}) {
        SCOPED_TRACE(side);
        DriveWorldParts parts = flat_parts();
        const float h = side / 2.0f;
        parts.track.push_back(item(flat_quad(5 - h, 5 + h, 5 - h, 5 + h, 1.0f), "road", "ROAD"));
        const DriveWorld world = assemble_drive_world(std::move(parts));
        for (const Vec3 p : {Vec3{5, 2, 5}, Vec3{5 - h + 1, 2, 5 + h - 1}, Vec3{-40, 2, 30}}) {
            const GroundHit hit = query_ground(world, p);
            EXPECT_FLOAT_EQ(hit.height, 1.02f) << p.x << ", " << p.z;
            EXPECT_EQ(hit.surface, SurfaceClass::ROAD);
        }
        EXPECT_FLOAT_EQ(query_ground(world, {5 + 1.01f * h, 2, 5}).height, 0.0f) << "beyond its edge: the terrain";
        EXPECT_EQ(ground_tris_near(world, 5.0f, 5.0f), (std::vector<std::uint32_t>{0, 1}));
        // Under it, more than 1 m below, the terrain answers as for any deck.
        EXPECT_FLOAT_EQ(query_ground(world, {5, 0.01f, 5}).height, 0.0f);
    }
}

TEST(CollideHullWithWalls, WallsAndTrunksTooWideForTheCellsStillStop) {
    // A solid tyre stack scaled a million times (its walls kilometres long) and a trunk of
    // 1 km radius: a point crossing a wall's face, or entering the trunk, is pushed out.
    Doc doc = default_doc();
    doc.props.push_back(Prop{"gen/tyre_stack", {0, 0, 0}, Quat(1, 0, 0, 0), {1e6f, 1, 1e6f}, true, {}});
    DriveWorldParts parts = flat_parts();
    ModelTable models;
    for (PropBatch& batch : build_prop_meshes(models, doc.props, doc.images)) {
        if (batch.solid) parts.solid_props.push_back(std::move(batch.mesh));
    }
    parts.trunks = {{5000.0f, 5000.0f, 1000.0f}};
    const DriveWorld world = assemble_drive_world(std::move(parts));
    ASSERT_FALSE(world.walls.empty());
    EXPECT_FALSE(world.wide_walls.empty());
    EXPECT_EQ(world.wide_trunks.size(), 1u);

    const std::array<Vec3, 4> wheels = {Vec3{0.8f, 0.33f, 1.3f}, Vec3{-0.8f, 0.33f, 1.3f}, Vec3{0.8f, 0.33f, -1.3f},
                                        Vec3{-0.8f, 0.33f, -1.3f}};
    auto pushed = [&](Vec3 from, Vec3 to) {
        CarState car = new_car_state(wheels, 0.33f, {0.95f, 0.7f, 2.3f});
        car.hull_points = {Vec3{0.0f}};
        car.pos = to;
        car.vel = to - from;
        car.prev_hull_world = {from};
        collide_hull_with_walls(car, world);
        return car.pos != to;
    };
    // Through the middle of the longest wall, from the side it faces, between its bottom and top.
    const WallSeg* longest = &world.walls[0];
    for (const WallSeg& w : world.walls) {
        if (std::hypot(w.x1 - w.x0, w.z1 - w.z0) > std::hypot(longest->x1 - longest->x0, longest->z1 - longest->z0)) {
            longest = &w;
        }
    }
    ASSERT_GT(std::hypot(longest->x1 - longest->x0, longest->z1 - longest->z0), 1000.0f);
    const Vec3 mid{(longest->x0 + longest->x1) / 2, (longest->top + longest->bottom) / 2, (longest->z0 + longest->z1) / 2};
    const Vec3 n{longest->nx, 0, longest->nz};
    EXPECT_TRUE(pushed(mid + 0.1f * n, mid - 0.1f * n));
    EXPECT_TRUE(pushed({5000, 0.5f, 3900}, {5000, 0.5f, 4000.1f}));
    EXPECT_FALSE(pushed({5000, 0.5f, 3900}, {5000, 0.5f, 3999.9f}));
}

// A resolved project on flat terrain at height 0 (101 x 101 nodes 4 m apart from (-200,
// -200)): a straight open road of 12 m from (-100, 0, 0) to (100, 0, 0) with grass verges, a solid
// tyre stack at (0, 0, 40), a crowd (not solid) at (60, 0, -60), trees at 150 per hectare
// and sand as the first ground material, which the flat terrain's automatic paint uses.
Doc road_project() {
    Doc doc = default_doc();
    Road road;
    road.profile = default_profile();
    road.points = {CtrlPt{Vec3{-100, 0, 0}, 12.0f, 0.0f, std::nullopt},
                   CtrlPt{Vec3{100, 0, 0}, 12.0f, 0.0f, std::nullopt}};
    doc.roads.push_back(road);
    doc.props.push_back(Prop{"gen/tyre_stack", {0, 0, 40}, Quat(1, 0, 0, 0), {1, 1, 1}, true, {}});
    doc.props.push_back(Prop{"gen/crowd", {60, 0, -60}, Quat(1, 0, 0, 0), {1, 1, 1}, false, {}});
    doc.trees.per_ha = 150.0f;
    doc.ground[0] = "sand";
    return resolve_doc(doc);
}

HeightGrid flat_terrain() {
    HeightGrid g;
    g.origin = {-200.0f, -200.0f};
    g.spacing = 4.0f;
    g.nx = g.nz = 101;
    g.data.assign(101 * 101, 0.0f);
    return g;
}

TEST(BuildDriveWorld, RoadPropsTreesAndPaintOfAProject) {
    const Doc doc = road_project();
    const DriveWorld world = build_drive_world(doc, 0, flat_terrain());

    // On the road: its surface lifted 0.02 m; beside it the grass verge; far off, the sand paint.
    const GroundHit road = query_ground(world, {0, 3, 0});
    EXPECT_EQ(road.surface, SurfaceClass::ROAD);
    EXPECT_NEAR(road.height, 0.02f, 0.03f);
    EXPECT_GT(road.height, 0.0f);
    EXPECT_NEAR(road.normal.y, 1.0f, 1e-4f);
    const GroundHit verge = query_ground(world, {0, 3, 9});
    EXPECT_EQ(verge.surface, SurfaceClass::GRASS);
    EXPECT_GT(verge.height, 0.0f);
    const GroundHit off = query_ground(world, {0, 3, -150});
    EXPECT_EQ(off.surface, SurfaceClass::SAND);
    EXPECT_FLOAT_EQ(off.height, 0.0f);

    // The solid prop stands as walls; the crowd is no obstacle.
    EXPECT_FALSE(walls_near(world, 0.0f, 40.0f).empty());
    EXPECT_TRUE(walls_near(world, 60.0f, -60.0f).empty());

    // The trunks are those of the trees the terrain job places: clear of the props.
    std::vector<ClearanceCircle> footprints;
    {
        ModelTable models;
        footprints = prop_footprint_circles(models, doc.props);
    }
    ASSERT_EQ(footprints.size(), 2u);
    const auto expected =
        tree_trunk_circles(scatter_trees(flat_terrain(), doc.roads, doc.trees, nullptr, footprints));
    ASSERT_FALSE(expected.empty());
    ASSERT_EQ(world.trunks.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(world.trunks[i].x, expected[i].x);
        EXPECT_EQ(world.trunks[i].z, expected[i].z);
        EXPECT_EQ(world.trunks[i].radius, expected[i].radius);
    }
    EXPECT_EQ(world.layer_surface, (std::array{SurfaceClass::SAND, SurfaceClass::SAND, SurfaceClass::GRASS,
                                               SurfaceClass::GRASS}));
}

TEST(BuildDriveWorld, NoTrackMeansTerrainEverywhere) {
    Doc doc = resolve_doc(default_doc());
    HeightGrid terrain = flat_terrain();
    for (std::size_t i = 0; i < terrain.data.size(); ++i) terrain.data[i] = float(i % 101) * 0.5f;  // 1 in 8 along x
    const DriveWorld world = build_drive_world(doc, 3, std::move(terrain));
    EXPECT_TRUE(world.ground_tris.empty());
    EXPECT_TRUE(world.walls.empty());
    EXPECT_TRUE(world.trunks.empty());
    const GroundHit hit = query_ground(world, {10, 50, 10});
    EXPECT_FLOAT_EQ(hit.height, 26.25f);
    EXPECT_EQ(hit.surface, SurfaceClass::GRASS);
    EXPECT_EQ(world.terrain_grid.data.size(), 101u * 101u);
}

}  // namespace
}  // namespace korvath
