/*
 * Checks the path from settings to drawable trees: scattering instances over a terrain, grouping
 * them into batches by 200 m cell, material and distance range, and deriving trunk circles and
 * colliders, besides the density brush. Small fixtures supply a sloping terrain, a painted density
 * layer and one straight road, so that expected positions can be worked out by hand. Scattering
 * has to be a pure function of its inputs, and several tests compare whole results bit for bit.
 * Damaged input, such as NaN values or grids whose data does not match their counts, must give an
 * empty result.
 */
#include "trees.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "terrain.hpp"
#include "tree_models.hpp"

namespace korvath {
namespace {

// Every ordered comparison with NaN is false, so a guard written as x <= 0 lets it through while
// !(x > 0) stops it.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// 101 x 101 nodes 4 m apart from (-200, -200): a 400 m square, heights y = 0.01 x.
HeightGrid small_terrain() {
    HeightGrid g;
    g.origin = {-200.0f, -200.0f};
    g.spacing = 4.0f;
    g.nx = g.nz = 101;
    g.data.resize(g.nx * g.nz);
    // The data is stored row by row along x, so i % nx is the column. Index 101 is column 0 of the
    // second row, x = -200 and height -2; column 100 is x = 200 and height 2.
    for (std::uint64_t i = 0; i < g.data.size(); ++i) g.data[i] = 0.01f * (-200.0f + 4.0f * float(i % g.nx));
    return g;
}

// A layer on the terrain's grid, zero except `value` inside the square [x0, x1] x [z0, z1].
DensityGrid painted_square(float x0, float x1, float z0, float z1, std::uint8_t value) {
    DensityGrid g;
    g.origin = {-200.0f, -200.0f};
    g.spacing = 4.0f;
    g.nx = g.nz = 101;
    g.data.assign(g.nx * g.nz, 0);
    for (std::uint64_t iz = 0; iz < g.nz; ++iz) {
        for (std::uint64_t ix = 0; ix < g.nx; ++ix) {
            const float x = -200.0f + 4.0f * float(ix), z = -200.0f + 4.0f * float(iz);
            // Both ends are inclusive and only nodes are painted. A square from 150 to 190 sets
            // the nodes at 152 to 188, and the ones at 148 and 192 stay zero.
            if (x >= x0 && x <= x1 && z >= z0 && z <= z1) g.data[iz * g.nx + ix] = value;
        }
    }
    return g;
}

// A straight 8 m road along z at x = 0 from z = -150 to 150.
std::vector<Road> one_road() {
    Road r;
    r.kind = RoadKind::Main;
    r.profile = default_profile();
    r.points = {CtrlPt{{0.0f, 0.0f, -150.0f}, 8.0f, 0.0f, std::nullopt},
                CtrlPt{{0.0f, 0.0f, 0.0f}, 8.0f, 0.0f, std::nullopt},
                CtrlPt{{0.0f, 0.0f, 150.0f}, 8.0f, 0.0f, std::nullopt}};
    return {r};
}

// Leaves every other setting at its default. A default `Trees` asks for no trees by itself, so
// tests that pass one rely on the painted layer alone.
Trees settings(float per_ha, std::uint64_t seed = 7) {
    Trees t;
    t.per_ha = per_ha;
    t.seed = seed;
    return t;
}

// FNV-1a over every field's bytes, in list order.
std::uint64_t hash_trees(const std::vector<TreeInstance>& trees) {
    std::uint64_t h = 1469598103934665603ull;
    auto mix = [&](const void* p, std::size_t n) {
        const auto* b = static_cast<const unsigned char*>(p);
        for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
    };
    for (const TreeInstance& t : trees) {
        // Fields are fed in one by one because a struct's padding bytes have no defined value and
        // would make equal trees hash differently. Adding, resizing or reordering a field here
        // changes the pinned hash below.
        mix(&t.variant, sizeof t.variant);
        mix(&t.pos, sizeof t.pos);
        mix(&t.rotation, sizeof t.rotation);
        mix(&t.size, sizeof t.size);
        mix(&t.kind, sizeof t.kind);
        mix(&t.full, sizeof t.full);
    }
    return h;
}

// The expected value is the top 24 bits of the 64-bit output times 2^-24: 14,819,496 / 16,777,216,
// about 0.8833. A float holds 24 bits exactly, so the largest result is 1 - 2^-24; with more bits,
// rounding could reach 1.0.
TEST(SplitmixUnit, MatchesTheReferenceGenerator) {
    // The first output of SplitMix64 seeded with 0 is 0xE220A8397B1DCDAF.
    EXPECT_EQ(splitmix_unit(0, 1), float(0xE220A8) * 5.9604645e-8f);
    for (std::uint64_t k = 0; k < 64; ++k) {
        const float u = splitmix_unit(0xDEADBEEFull, k);
        EXPECT_GE(u, 0.0f);
        EXPECT_LT(u, 1.0f);
    }
}

TEST(ScatterTrees, NothingAskedGivesNone) {
    const HeightGrid terrain = small_terrain();
    const auto roads = one_road();
    const DensityGrid zeros = painted_square(0, 0, 0, 0, 0);
    EXPECT_TRUE(scatter_trees(terrain, roads, Trees{}, nullptr, {}).empty());
    EXPECT_TRUE(scatter_trees(terrain, roads, Trees{}, &zeros, {}).empty());
    // A density that is NaN or negative counts as none; neither may reach the placing of trees.
    EXPECT_TRUE(scatter_trees(terrain, roads, settings(kNaN), nullptr, {}).empty());
    EXPECT_TRUE(scatter_trees(terrain, roads, settings(-5.0f), nullptr, {}).empty());
}

TEST(ScatterTrees, SameInputsSameTreesBitForBit) {
    const HeightGrid terrain = small_terrain();
    const auto roads = one_road();
    const auto a = scatter_trees(terrain, roads, settings(120.0f), nullptr, {});
    const auto b = scatter_trees(terrain, roads, settings(120.0f), nullptr, {});
    ASSERT_GT(a.size(), 500u);
    EXPECT_EQ(hash_trees(a), hash_trees(b));
    // Pins the exact bits of every field and the order of the list, so any change to the random
    // draws, the arithmetic or the order shows up here. On failure the message prints the new hash
    // in hex and the tree count.
    EXPECT_EQ(hash_trees(a), 0xC0FBE71F492FC8A5ull) << std::hex << hash_trees(a) << " trees " << std::dec << a.size();
    for (const TreeInstance& t : a) {
        EXPECT_LE(t.variant, 3u);
        EXPECT_GE(t.rotation, 0.0f);
        EXPECT_LT(t.rotation, 6.2831855f);
        EXPECT_GE(t.size, 0.8f);
        EXPECT_LT(t.size, 1.25f);
        // Trees stand 0.1 m below the ground height: at x = 50 the ground is at 0.5 and the tree
        // at 0.4.
        EXPECT_NEAR(t.pos.y, 0.01f * t.pos.x - 0.1f, 1e-5f);
    }
    // Rows by increasing z.
    EXPECT_TRUE(std::is_sorted(a.begin(), a.end(), [](auto& p, auto& q) { return p.pos.z < q.pos.z - 6.33f; }));
}

// A different seed must leave no tree at its old x and z. The empty case cannot slip through
// unnoticed, because the bit-for-bit test requires more than 500 trees from the same settings as
// `a`.
TEST(ScatterTrees, NewSeedMovesEveryTree) {
    const HeightGrid terrain = small_terrain();
    const auto a = scatter_trees(terrain, one_road(), settings(120.0f, 7), nullptr, {});
    const auto b = scatter_trees(terrain, one_road(), settings(120.0f, 8), nullptr, {});
    for (const TreeInstance& t : a) {
        EXPECT_EQ(std::count_if(b.begin(), b.end(), [&](auto& u) { return u.pos.x == t.pos.x && u.pos.z == t.pos.z; }), 0);
    }
}

TEST(ScatterTrees, PaintedOnlyAndPerHectareOnly) {
    const HeightGrid terrain = small_terrain();
    const auto roads = one_road();
    // Painted only, far from the road (x >= 150 lies beyond the 25 m cells' 120 m).
    const DensityGrid square = painted_square(150, 190, -190, -150, 255);
    const auto painted = scatter_trees(terrain, roads, Trees{}, &square, {});
    ASSERT_FALSE(painted.empty());
    for (const TreeInstance& t : painted) {
        // The bounds are wider than the painted square because density may fade from the last
        // painted node at 152 to the zero node at 148; the same holds for z.
        EXPECT_GE(t.pos.x, 148.0f);
        EXPECT_LE(t.pos.z, -148.0f);
        EXPECT_FALSE(t.full);
    }
    // 255 lets every candidate of the square stand: about 40 x 40 m / 40 m^2.
    EXPECT_NEAR(double(painted.size()), 1600.0 / 40.0 * 1.1, 15.0);

    // per_ha only without roads: nothing; with the road: only within 300 m cells of it,
    // never within the clearance (half width 4 + verge + 5 m).
    EXPECT_TRUE(scatter_trees(terrain, {}, settings(250.0f), nullptr, {}).empty());
    // 250 trees per hectare is one per 40 m^2, the spacing of the candidates themselves, so this
    // is the densest setting they can satisfy.
    const auto near = scatter_trees(terrain, roads, settings(250.0f), nullptr, {});
    ASSERT_FALSE(near.empty());
    const auto circles = road_clearance_circles(roads);
    for (const TreeInstance& t : near) {
        for (const ClearanceCircle& c : circles) {
            // The comparison is strict: a tree exactly on a circle's edge counts as inside it.
            ASSERT_GT(std::hypot(t.pos.x - c.x, t.pos.z - c.z), c.radius);
        }
    }
    EXPECT_TRUE(std::any_of(near.begin(), near.end(), [](auto& t) { return t.full; }));
    for (const TreeInstance& t : near) {
        // The distance from the tree's 25 m cell centre to the road's centre line.
        const float cx = (std::floor(t.pos.x / 25.0f) + 0.5f) * 25.0f;
        // A tree at x = 60 lies in cell 2, whose centre is 62.5. The decision is made per cell, so
        // `full` has to be judged from that centre and not from the tree's own position.
        const float cz = (std::floor(t.pos.z / 25.0f) + 0.5f) * 25.0f;
        const float d = std::hypot(cx, std::max(0.0f, std::fabs(cz) - 150.0f));
        // Cells within 1.5 m of the limit are left out, as the distance here is to an ideal
        // segment ending at z = 150 and -150. A centre at 112.5 m must be full and one at 137.5 m
        // must not.
        if (std::fabs(d - 120.0f) > 1.5f) {
            EXPECT_EQ(t.full, d <= 120.0f) << t.pos.x << " " << t.pos.z;
        }
    }
}

TEST(ScatterTrees, PaintingOnePlaceChangesNoTreeElsewhere) {
    const HeightGrid terrain = small_terrain();
    const auto roads = one_road();
    const auto before = scatter_trees(terrain, roads, settings(60.0f), nullptr, {});
    const DensityGrid square = painted_square(100, 150, 100, 150, 200);
    const auto after = scatter_trees(terrain, roads, settings(60.0f), &square, {});
    // Painted nodes run from 100 to 148, so their influence ends at the zero nodes at 96 and 152;
    // the band left out, 96 to 154, covers that.
    auto outside = [](const std::vector<TreeInstance>& v) {
        std::vector<TreeInstance> out;
        for (const TreeInstance& t : v) {
            if (!(t.pos.x >= 96 && t.pos.x <= 154 && t.pos.z >= 96 && t.pos.z <= 154)) out.push_back(t);
        }
        return out;
    };
    EXPECT_GT(after.size(), before.size());
    // Compares whole trees in list order. This holds only if a candidate's random values depend on
    // its own place and the seed; a generator shared along the list would shift every tree after
    // the first added one.
    EXPECT_EQ(outside(before), outside(after));
}

TEST(ScatterTrees, PropCirclesAndTheirEdgesStayClear) {
    const HeightGrid terrain = small_terrain();
    const DensityGrid all = painted_square(-200, 200, -200, 200, 255);
    const auto free = scatter_trees(terrain, {}, Trees{}, &all, {});
    ASSERT_GT(free.size(), 1000u);
    // A circle through a tree exactly: that tree is dropped, and so is every tree inside.
    const TreeInstance& edge = free[free.size() / 2];
    // Centres the circle 20 m east of a chosen tree, then takes the radius back from the rounded
    // floats, so that the tree lies on the edge exactly.
    const ClearanceCircle prop{edge.pos.x + 20.0f, edge.pos.z, 0.0f};
    const ClearanceCircle through{prop.x, prop.z, std::fabs(edge.pos.x - prop.x)};
    // Rounding could make the difference slightly more or less than 20, and the case would then no
    // longer test the edge; stop here if a change in placement causes that.
    ASSERT_EQ(through.radius, 20.0f) << "the fixture needs an exact edge";
    const std::vector<ClearanceCircle> props = {through};
    const auto kept = scatter_trees(terrain, {}, Trees{}, &all, props);
    EXPECT_LT(kept.size(), free.size());
    for (const TreeInstance& t : kept) {
        const float dx = t.pos.x - through.x, dz = t.pos.z - through.z;
        EXPECT_GT(std::sqrt(dx * dx + dz * dz), through.radius);
    }
    // A huge footprint (a prop scaled by 1e6) covers everything and does not hang.
    const std::vector<ClearanceCircle> huge = {{0.0f, 0.0f, 1e9f}};
    EXPECT_TRUE(scatter_trees(terrain, {}, Trees{}, &all, huge).empty());
}

TEST(ScatterTrees, MixWeights) {
    const HeightGrid terrain = small_terrain();
    const DensityGrid all = painted_square(-200, 200, -200, 200, 255);
    // Weights that sum to zero and weights containing NaN both have to fall back to bushes, not to
    // an empty list.
    for (const auto& mix : {std::array<float, 3>{0, 0, 0}, std::array<float, 3>{kNaN, 1, 1}}) {
        Trees t;
        t.mix = mix;
        const auto trees = scatter_trees(terrain, {}, t, &all, {});
        ASSERT_FALSE(trees.empty());
        EXPECT_TRUE(std::all_of(trees.begin(), trees.end(), [](auto& x) { return x.kind == TreeKind::Bush; }));
    }
    Trees pines;
    pines.mix = {1, 0, 0};
    const auto trees = scatter_trees(terrain, {}, pines, &all, {});
    EXPECT_TRUE(std::all_of(trees.begin(), trees.end(), [](auto& x) { return x.kind == TreeKind::Pine; }));
}

TEST(ScatterTrees, OverTheCapThinnedEvenly) {
    // 1.2 km square fully painted: about 36,000 candidates.
    DensityGrid layer;
    // 61 nodes 20 m apart span 1,200 m, and 1,440,000 m^2 at 40 m^2 per candidate gives the
    // 36,000.
    layer.origin = {-600.0f, -600.0f};
    layer.spacing = 20.0f;
    layer.nx = layer.nz = 61;
    layer.data.assign(61 * 61, 255);
    HeightGrid terrain = grid_filled_with(layer, 0.0f);
    const auto trees = scatter_trees(terrain, {}, Trees{}, &layer, {});
    EXPECT_LE(trees.size(), kMaxTrees);
    EXPECT_GT(trees.size(), 19000u);
    // Both halves of the square keep about half of the trees.
    const auto north = std::count_if(trees.begin(), trees.end(), [](auto& t) { return t.pos.z < 0.0f; });
    // The list runs by increasing z, so simply cutting it off would favour the north: the first
    // 20,000 of 36,000 would include all 18,000 northern trees, a share of 0.9.
    EXPECT_NEAR(double(north) / double(trees.size()), 0.5, 0.03);
}

TEST(ScatterTrees, DamagedTerrainsGiveNoTrees) {
    const DensityGrid all = painted_square(-200, 200, -200, 200, 255);
    HeightGrid huge = small_terrain();
    // The size has to be rejected up front, since walking that many candidates would never finish
    // in practice.
    huge.spacing = 1e6f;  // 10^16 candidates
    EXPECT_TRUE(scatter_trees(huge, {}, Trees{}, &all, {}).empty());
    HeightGrid short_data = small_terrain();
    // Leaves 10,200 heights for 101 x 101 = 10,201 nodes, so reading the last node would run past
    // the end.
    short_data.data.pop_back();
    EXPECT_TRUE(scatter_trees(short_data, {}, Trees{}, &all, {}).empty());
    // A layer whose data does not match its counts is no layer.
    DensityGrid bad = all;
    bad.nx = 1000;
    EXPECT_TRUE(scatter_trees(small_terrain(), {}, Trees{}, &bad, {}).empty());
}

TEST(RoadCellSet, CellsWhoseCentreIsNear) {
    // Only the circle's centre counts here: with its radius of 99 m taken into account, far more
    // than five cells would qualify.
    const std::vector<ClearanceCircle> one = {{10.0f, 10.0f, 99.0f}};
    const TreeCellSet s = road_cell_set(one, 30.0f);
    // Cell (0, 0) has its centre at (12.5, 12.5); (1, 1) at (37.5, 37.5), 38.9 m away.
    EXPECT_TRUE(s.contains(0, 0));
    // The centre of cell (1, 0) is (37.5, 12.5), 27.6 m from the point. Together with (0, 0), (-1,
    // 0), (0, 1) and (0, -1) that makes the five; (-1, -1) is 31.8 m away and misses.
    EXPECT_TRUE(s.contains(1, 0));
    EXPECT_TRUE(s.contains(-1, 0));
    EXPECT_FALSE(s.contains(1, 1));
    EXPECT_EQ(s.size(), 5u);
    EXPECT_EQ(road_cell_set(one, kNaN).size(), 0u);
    // Points far apart fall back to a sparse set with the same answers.
    const std::vector<ClearanceCircle> apart = {{10.0f, 10.0f, 1.0f}, {1e6f + 10.0f, 1e6f + 10.0f, 1.0f}};
    // The second point is 40,000 cells further along both axes, so a dense grid over both would
    // need about 1.6 billion cells. It sits at the same place within its cell and adds five more,
    // hence ten.
    const TreeCellSet sparse = road_cell_set(apart, 30.0f);
    EXPECT_TRUE(sparse.contains(0, 0));
    EXPECT_FALSE(sparse.contains(1, 1));
    EXPECT_EQ(sparse.size(), 10u);
    // A point so far that its cell number saturates (a damaged file's road) adds nothing
    // and leaves the others' cells as they were.
    for (const ClearanceCircle far : {ClearanceCircle{1e30f, 10.0f, 1.0f}, ClearanceCircle{10.0f, -1e30f, 1.0f},
                                      ClearanceCircle{3.4e38f, 3.4e38f, 1.0f}}) {
        SCOPED_TRACE(testing::Message() << far.x << ", " << far.z);
        // 1e30 / 25 is beyond any 64-bit integer, and converting such a float to an integer is
        // undefined in C++, so the range has to be limited before the conversion.
        EXPECT_EQ(road_cell_set(std::vector<ClearanceCircle>{far}, 30.0f).size(), 0u);
        const TreeCellSet with = road_cell_set(std::vector<ClearanceCircle>{one[0], far}, 30.0f);
        EXPECT_TRUE(with.contains(0, 0));
        EXPECT_EQ(with.size(), 5u);
    }
}

// ---- Batches ----

TreeInstance tree_at(float x, float z, TreeKind kind, bool full, std::uint64_t variant = 0) {
    // Height 1 and size 1 are fixed so that the tests below can work out positions and radii by
    // hand; the rotation keeps its default.
    TreeInstance t;
    t.pos = {x, 1.0f, z};
    t.kind = kind;
    t.full = full;
    t.variant = variant;
    t.size = 1.0f;
    return t;
}

// std::get throws if the batch holds another kind of material, which fails the calling test.
std::string colour_name(const TreeBatch& b) { return std::get<SingleMaterial>(b.material).colour.name; }

TEST(BatchTreeMeshes, BatchesByCellMaterialAndRange) {
    EXPECT_TRUE(batch_tree_meshes({}).empty());

    // materials[i] and ranges[i] describe batch i, so the rows fix the order of the batches as
    // well as their content.
    struct Row {
        std::string name;
        std::vector<TreeInstance> trees;
        std::vector<std::string> materials;
        std::vector<std::pair<float, float>> ranges;
    };
    // A full tree shows its mesh up to 250 m and its impostor from there to 3000 m; any other tree
    // is an impostor from 0. That is why one cell with both sorts has two batches of the same
    // impostor material: the ranges differ. Variant 6 becomes 6 & 3 = 2.
    const std::vector<Row> rows = {
        {"a full bush", {tree_at(5, 5, TreeKind::Bush, true, 2)},
         {"foliage_broad", "impostor_bush_2"}, {{0, 250}, {250, 3000}}},
        {"a full pine", {tree_at(5, 5, TreeKind::Pine, true)},
         {"bark_pine", "foliage_pine", "impostor_pine_0"}, {{0, 250}, {0, 250}, {250, 3000}}},
        {"full and not in one cell", {tree_at(5, 5, TreeKind::Broadleaf, true, 1), tree_at(9, 5, TreeKind::Broadleaf, false, 1)},
         {"bark_birch", "foliage_broad", "impostor_broadleaf_1", "impostor_broadleaf_1"},
         {{0, 250}, {0, 250}, {250, 3000}, {0, 3000}}},
        {"both sides of a cell border", {tree_at(200.0f, 5, TreeKind::Pine, false), tree_at(199.9f, 5, TreeKind::Pine, false)},
         {"impostor_pine_0", "impostor_pine_0"}, {{0, 3000}, {0, 3000}}},
        {"variant above 3", {tree_at(5, 5, TreeKind::Pine, false, 6)}, {"impostor_pine_2"}, {{0, 3000}}},
        {"non-finite tree left out", {tree_at(kNaN, 5, TreeKind::Pine, false)}, {}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto batches = batch_tree_meshes(row.trees);
        ASSERT_EQ(batches.size(), row.materials.size());
        for (std::size_t i = 0; i < batches.size(); ++i) {
            EXPECT_EQ(colour_name(batches[i]), row.materials[i]);
            EXPECT_EQ(batches[i].lod_in, row.ranges[i].first);
            EXPECT_EQ(batches[i].lod_out, row.ranges[i].second);
            EXPECT_EQ(batches[i].band(), (DistanceBand{row.ranges[i].first, row.ranges[i].second}));
            // One NaN or infinite coordinate makes the sum non-finite, so a single check covers
            // all three.
            for (const Vertex& v : batches[i].mesh.vertices) ASSERT_TRUE(std::isfinite(v.pos.x + v.pos.y + v.pos.z));
        }
    }
    // The cell border: x = 199.9 sorts into cell 0, before x = 200 in cell 1.
    const auto split = batch_tree_meshes(rows[3].trees);
    // An impostor's cards are centred on their tree, so the mean x of a batch with one tree is
    // that tree's x.
    auto mean_x = [](const MeshData& m) {
        double sum = 0;
        for (const Vertex& v : m.vertices) sum += v.pos.x;
        return sum / double(m.vertices.size());
    };
    EXPECT_NEAR(mean_x(split[0].mesh), 199.9, 1e-3);
    EXPECT_NEAR(mean_x(split[1].mesh), 200.0, 1e-3);
}

// The batches a cell at a time, joined, are batch_tree_meshes' batches, and their shapes
// are those batches without their vertices.
TEST(BatchTreeMeshes, CellsOneAtATimeJoinIntoTheBatches) {
    EXPECT_EQ(TreeBatchCells({}).cells(), 0u);
    // The trees are deliberately out of cell order, and the one at NaN belongs to no cell. Cells
    // are 200 m wide and rounded down: x = -30 gives -1 and z = 410 gives 2, while x = 200 and x =
    // 250 share cell 1.
    const std::vector<TreeInstance> trees = {
        tree_at(5, 5, TreeKind::Pine, true),           tree_at(250, 5, TreeKind::Broadleaf, false, 1),
        tree_at(9, 5, TreeKind::Bush, true, 2),         tree_at(-30, 410, TreeKind::Pine, false, 3),
        tree_at(kNaN, 5, TreeKind::Pine, false),        tree_at(199.9f, 5, TreeKind::Broadleaf, true, 1),
        tree_at(200.0f, 5, TreeKind::Pine, true, 2)};
    const TreeBatchCells cells(trees);
    EXPECT_EQ(cells.cells(), 3u);  // (-1, 2), (0, 0), (1, 0)
    std::vector<TreeBatch> joined;
    for (std::size_t c = 0; c < cells.cells(); ++c) {
        for (TreeBatch& b : cells.cell(c)) joined.push_back(std::move(b));
    }
    const std::vector<TreeBatch> batches = batch_tree_meshes(trees);
    ASSERT_EQ(joined.size(), batches.size());
    // Runs on across the cells instead of restarting, because the shapes of all cells in turn have
    // to line up with the one joined list.
    std::size_t at = 0;
    for (std::size_t c = 0; c < cells.cells(); ++c) {
        for (const TreeBatchShape& shape : cells.cell_shapes(c)) {
            ASSERT_LT(at, batches.size());
            SCOPED_TRACE(at);
            EXPECT_EQ(std::get<SingleMaterial>(shape.material).colour.name, colour_name(batches[at]));
            EXPECT_EQ((DistanceBand{shape.lod_in, shape.lod_out}), batches[at].band());
            EXPECT_EQ(shape.vertices, batches[at].mesh.vertices.size());
            EXPECT_TRUE(shape.indices == batches[at].mesh.indices);
            ++at;
        }
    }
    EXPECT_EQ(at, batches.size()) << "the shapes are the batches, one for one";
    for (std::size_t i = 0; i < batches.size(); ++i) {
        EXPECT_EQ(colour_name(joined[i]), colour_name(batches[i]));
        EXPECT_EQ(joined[i].band(), batches[i].band());
        EXPECT_TRUE(joined[i].mesh == batches[i].mesh);
    }
}

TEST(BatchTreeMeshes, GeometryIsTheModelMovedOntoTheTree) {
    TreeInstance t = tree_at(10, 20, TreeKind::Pine, true, 3);
    t.rotation = 1.5707964f;
    t.size = 1.2f;
    // A full pine yields bark, foliage and impostor in that order, which the indices 0 and 2 below
    // rely on.
    const auto batches = batch_tree_meshes(std::vector<TreeInstance>{t});
    const auto model = cached_tree_model(0, 3);
    ASSERT_EQ(batches[0].mesh.vertices.size(), model->bark.vertices.size());
    // The only tree in the batch starts at vertex 0, so its indices need no offset and stay as in
    // the model.
    EXPECT_EQ(batches[0].mesh.indices, model->bark.indices);
    for (std::size_t i = 0; i < model->bark.vertices.size(); ++i) {
        const Vec3 p = model->bark.vertices[i].pos;
        // A quarter turn maps (x, z) to (z, -x).
        const Vec3 expect = t.pos + 1.2f * Vec3{p.z, p.y, -p.x};
        const Vec3 got = batches[0].mesh.vertices[i].pos;
        EXPECT_NEAR(got.x, expect.x, 1e-4f);
        EXPECT_NEAR(got.y, expect.y, 1e-4f);
        EXPECT_NEAR(got.z, expect.z, 1e-4f);
    }
    // The impostor: two crossed cards, each twice, framing the model.
    const MeshData& imp = batches[2].mesh;
    ASSERT_EQ(imp.vertices.size(), 16u);
    ASSERT_EQ(imp.indices.size(), 24u);
    // b is half the card's width, and the card is 2b by 4b to match the 256 x 512 picture. For a
    // model 16 m high with radius 3, b is max(3, 4) = 4, a card of 8 by 16 m, which encloses the
    // model; the tree's size of 1.2 then scales it.
    const float b = std::max(model->radius, 0.25f * model->height) * 1.2f;
    EXPECT_NEAR(imp.vertices[2].pos.y - imp.vertices[0].pos.y, 4.0f * b, 1e-4f);
    EXPECT_NEAR(glm::length(imp.vertices[1].pos - imp.vertices[0].pos), 2.0f * b, 1e-4f);
    EXPECT_EQ(imp.vertices[0].pos.y, t.pos.y);
}

TEST(MergeMeshWithTransform, SameMaterialByNamesNotImages) {
    std::vector<TreeBatch> batches;
    MeshData tri;
    tri.vertices.resize(3, Vertex{});
    tri.indices = {0, 1, 2};
    const TreeInstance t = tree_at(0, 0, TreeKind::Pine, true);
    const MaterialRef a = SingleMaterial{TextureRef{"x", nullptr, true}, std::nullopt, true};
    // Differs from `a` in its image and in the texture's last flag, yet has to join the same
    // batch.
    const MaterialRef same_name = SingleMaterial{TextureRef{"x", std::make_shared<Rgba8Image>(), false}, std::nullopt, true};
    const MaterialRef no_alpha = SingleMaterial{TextureRef{"x", nullptr, true}, std::nullopt, false};
    const MaterialRef with_normal = SingleMaterial{TextureRef{"x", nullptr, true}, TextureRef{"n", nullptr, true}, true};
    merge_mesh_with_transform(batches, a, 0, 250, tri, t);
    merge_mesh_with_transform(batches, same_name, 0, 250, tri, t);
    merge_mesh_with_transform(batches, a, 250, 3000, tri, t);
    merge_mesh_with_transform(batches, no_alpha, 0, 250, tri, t);
    merge_mesh_with_transform(batches, with_normal, 0, 250, tri, t);
    // Five merges leave four batches: only the second joins an earlier one. A different distance
    // range, material flag or added second texture each opens a new batch.
    ASSERT_EQ(batches.size(), 4u);
    // The second triangle's indices are moved up by the three vertices already in the batch.
    EXPECT_EQ(batches[0].mesh.indices, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
}

// ---- Brush and trunks ----

TEST(PaintTreeDensity, SoftBrushTowardTheTarget) {
    DensityGrid g;
    g.origin = {0.0f, 0.0f};
    g.spacing = 1.0f;
    g.nx = g.nz = 11;
    g.data.assign(121, 100);
    // Centre node (5, 5) moves strength x dt of its way; the rim at 4 m stays.
    paint_tree_density(g, 5.0f, 5.0f, 4.0f, 200, 2.0f, 0.1f);
    // With a step of 2.0 x 0.1 = 0.2 the centre goes from 100 to 100 + 0.2 x (200 - 100) = 120.
    // The nodes 4 m away in x have a brush weight of zero.
    EXPECT_EQ(g.data[5 * 11 + 5], 120);
    EXPECT_EQ(g.data[5 * 11 + 9], 100);
    EXPECT_EQ(g.data[5 * 11 + 1], 100);
    EXPECT_EQ(g.data[0], 100);
    // A huge step never overshoots; erasing goes to 0.
    paint_tree_density(g, 5.0f, 5.0f, 4.0f, 200, 1000.0f, 1.0f);
    // The step of 1000 x 1 must be limited to the whole way, otherwise the value would leave the
    // range of a byte.
    EXPECT_EQ(g.data[5 * 11 + 5], 200);
    paint_tree_density(g, 5.0f, 5.0f, 4.0f, 0, 1000.0f, 1.0f);
    EXPECT_EQ(g.data[5 * 11 + 5], 0);
    // Radii that are not positive numbers change nothing.
    const DensityGrid before = g;
    for (float r : {0.0f, -1.0f, kNaN}) paint_tree_density(g, 5.0f, 5.0f, r, 255, 1.0f, 0.1f);
    EXPECT_EQ(g, before);
    // Through edit_layer every step is a new handle.
    Layer<std::uint8_t> layer = make_layer(g);
    const auto* old = layer.get();
    // Holding a second handle keeps the old grid alive, so its address cannot be reused and the
    // pointer comparison below means something. It also shows that the edit leaves earlier states
    // untouched, as undo needs.
    const Layer<std::uint8_t> undo = layer;
    edit_layer(layer, [](DensityGrid& d) { paint_tree_density(d, 5.0f, 5.0f, 4.0f, 255, 1.0f, 0.1f); });
    EXPECT_NE(layer.get(), old);
    EXPECT_EQ(*undo, before);
    EXPECT_GT(layer->data[5 * 11 + 5], 0);
}

TEST(TreeTrunks, CirclesAndColliders) {
    TreeInstance pine = tree_at(1, 2, TreeKind::Pine, false);
    TreeInstance broad = tree_at(3, 4, TreeKind::Broadleaf, false);
    broad.size = 1.2f;
    const TreeInstance bush = tree_at(5, 6, TreeKind::Bush, false);
    const std::vector<TreeInstance> trees = {pine, bush, broad};
    const auto circles = tree_trunk_circles(trees);
    // The bush has no trunk circle, so circles[1] belongs to the broadleaf, third in the list.
    // Radii scale with size: 0.3 x 1.2 = 0.36.
    ASSERT_EQ(circles.size(), 2u);
    EXPECT_FLOAT_EQ(circles[0].radius, 0.28f);
    EXPECT_FLOAT_EQ(circles[1].radius, 0.36f);
    EXPECT_EQ(circles[1].x, 3.0f);
    EXPECT_EQ(circles[1].z, 4.0f);

    const MeshData mesh = tree_trunk_collider_mesh(trees);
    // Each of the two trunks takes 18 vertices and 48 indices, which is a tube of 8 sides with the
    // seam corner doubled: 9 x 2 and 8 x 6.
    EXPECT_EQ(mesh.vertices.size(), 36u);
    EXPECT_EQ(mesh.indices.size(), 96u);
    float lo = 1e9f, hi = -1e9f;
    for (const Vertex& v : mesh.vertices) lo = std::min(lo, v.pos.y), hi = std::max(hi, v.pos.y);
    // Trunks reach from 0.5 m below the tree's position at y = 1 to 3 m above it. The height does
    // not scale with size: the broadleaf at 1.2 would otherwise reach 4.6.
    EXPECT_FLOAT_EQ(lo, 0.5f);
    EXPECT_FLOAT_EQ(hi, 4.0f);
    EXPECT_TRUE(tree_trunk_collider_mesh(std::vector<TreeInstance>{bush}).vertices.empty());
}

}  // namespace
}  // namespace korvath
