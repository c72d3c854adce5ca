#include "ground.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "terrain.hpp"
#include "workers.hpp"

namespace korvath {
namespace {

constexpr PaintWeights kAllR{255, 0, 0, 0};

// A plane rising along x (or z) by `gradient` metres per metre on 4 x 3 nodes 1 m apart:
// its heights gradient * col are exact, so every node's differences give the gradient.
HeightGrid ramp(float gradient, bool along_z = false) {
    HeightGrid g{{0.0f, 0.0f}, 1.0f, 4, 3, {}};
    for (std::uint64_t row = 0; row < g.nz; ++row) {
        for (std::uint64_t col = 0; col < g.nx; ++col) {
            g.data.push_back(gradient * static_cast<float>(along_z ? row : col));
        }
    }
    return g;
}

PaintGrid paint_of(const HeightGrid& terrain, PaintWeights w) {
    return PaintGrid{terrain.origin, terrain.spacing, terrain.nx, terrain.nz,
                     std::vector<PaintWeights>(terrain.nx * terrain.nz, w)};
}

int weight_sum(const PaintWeights& w) { return w[0] + w[1] + w[2] + w[3]; }

TEST(GroundPaintForTerrain, AutomaticPaintFromTheSlope) {
    struct Row {
        std::string name;
        HeightGrid terrain;
        PaintWeights expected;
    };
    // 0x1.66819ap-1 is the float gradient whose slope computes to exactly 35.0 degrees.
    const float g35 = 0x1.66819ap-1f;
    const std::vector<Row> rows = {
        {"flat", ramp(0.0f), kAllR},
        {"20 degrees", ramp(std::tan(20.0f * 0.017453292f)), kAllR},
        {"35 degrees: A = round(127.5)", ramp(g35), {127, 0, 0, 128}},
        {"35 degrees along z", ramp(g35, true), {127, 0, 0, 128}},
        {"45 degrees", ramp(1.0f), {0, 0, 0, 255}},
        {"no heights (NaN)", ramp(std::numeric_limits<float>::quiet_NaN()), kAllR},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const PaintGrid paint = ground_paint_for_terrain(row.terrain, nullptr);
        EXPECT_EQ(grid_shape(paint), grid_shape(row.terrain));
        EXPECT_EQ(paint.data, std::vector<PaintWeights>(12, row.expected));
    }
    const HeightGrid flat = flat_terrain();
    EXPECT_EQ(ground_paint_for_terrain(flat, nullptr), paint_of(flat, kAllR));
}

TEST(GroundPaintForTerrain, PaintedLayerIsCopiedOrResampledByNearestNode) {
    // Paint: 2 x 2 nodes 10 m apart from (0, 0), each node its own weights.
    const PaintGrid paint{{0.0f, 0.0f}, 10.0f, 2, 2, {{1, 0, 0, 254}, {2, 0, 0, 253}, {3, 0, 0, 252}, {4, 0, 0, 251}}};

    HeightGrid same{{0.0f, 0.0f}, 10.0f, 2, 2, std::vector<float>(4, 50.0f)};
    EXPECT_EQ(ground_paint_for_terrain(same, &paint), paint);

    // Terrain nodes at x = -10, -5, 0, 5, 10, 15 (paint columns -1, -0.5, 0, 0.5, 1, 1.5)
    // and z = 0, 5 (paint rows 0, 0.5): halves round away from zero, outside takes the border.
    const HeightGrid other{{-10.0f, 0.0f}, 5.0f, 6, 2, std::vector<float>(12, 50.0f)};
    const PaintGrid got = ground_paint_for_terrain(other, &paint);
    EXPECT_EQ(grid_shape(got), grid_shape(other));
    std::vector<std::uint8_t> firsts;
    for (const PaintWeights& w : got.data) firsts.push_back(w[0]);
    EXPECT_EQ(firsts, (std::vector<std::uint8_t>{1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4}));

    // A layer of the flat terrain's shape on a real place of another shape is resampled;
    // the stored layer itself is not touched (it is read through a const pointer).
    const HeightGrid flat = flat_terrain();
    const PaintGrid stored = paint_of(flat, {0, 255, 0, 0});
    const HeightGrid place{{-500.0f, -400.0f}, 8.0f, 100, 90, std::vector<float>(9000, 0.0f)};
    EXPECT_EQ(ground_paint_for_terrain(place, &stored), paint_of(place, {0, 255, 0, 0}));

    // A layer without one value per node is no paint at all.
    PaintGrid short_layer = paint;
    short_layer.data.pop_back();
    EXPECT_EQ(ground_paint_for_terrain(same, &short_layer), paint_of(same, kAllR));
}

TEST(PaintGroundBrush, WorkedNodes) {
    // 3 x 3 nodes 1 m apart; the brush is centred on node (1, 1) with radius 1, so node
    // (1, 1) gets w = strength * dt and node (2, 1), at the radius, gets w = 0.
    struct Row {
        std::string name;
        PaintWeights before;
        std::uint64_t node;
        int layer;
        float strength;
        PaintWeights after;
    };
    const std::vector<Row> rows = {
        {"w 0.3 on A; R, the largest, gives back the surplus", kAllR, 4, 3, 3.0f, {178, 0, 0, 77}},
        {"empty node painted G", {0, 0, 0, 0}, 4, 1, 0.5f, {0, 255, 0, 0}},
        {"empty node at the radius: all tie, A takes 255", {0, 0, 0, 0}, 5, 1, 3.0f, {0, 0, 0, 255}},
        {"strength * dt >= 1 at the centre", {10, 20, 30, 195}, 4, 2, 20.0f, {0, 0, 255, 0}},
        {"layer outside 0 .. 3 changes nothing", {10, 20, 30, 195}, 4, 4, 3.0f, {10, 20, 30, 195}},
        {"negative layer changes nothing", {10, 20, 30, 195}, 4, -1, 3.0f, {10, 20, 30, 195}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PaintGrid paint{{0.0f, 0.0f}, 1.0f, 3, 3, std::vector<PaintWeights>(9, row.before)};
        paint_ground_brush(paint, 1.0f, 1.0f, 1.0f, row.layer, row.strength, 0.1f);
        EXPECT_EQ(paint.data[row.node], row.after);
        EXPECT_EQ(paint.data[0], row.before);  // corner node, 1.41 m away: outside
    }
}

TEST(PaintGroundBrush, StrokeKeepsEveryNodeSummingTo255) {
    HeightGrid hills = flat_terrain();
    for (std::uint64_t i = 0; i < hills.data.size(); ++i) {
        const float x = static_cast<float>(i % hills.nx), z = static_cast<float>(i / hills.nx);
        hills.data[i] = 60.0f * std::sin(x * 0.05f) * std::cos(z * 0.07f);
    }
    PaintGrid paint = ground_paint_for_terrain(hills, nullptr);
    const PaintGrid before = paint;
    // A stroke of dabs on every layer, at varied strengths, along a line.
    for (int step = 0; step < 40; ++step) {
        const float x = -200.0f + 10.0f * static_cast<float>(step);
        paint_ground_brush(paint, x, 0.5f * x, 50.0f, step % 4, 0.5f + 0.25f * static_cast<float>(step % 7),
                           0.1f);
    }
    int changed = 0;
    for (std::size_t i = 0; i < paint.data.size(); ++i) {
        if (paint.data[i] == before.data[i]) continue;
        ++changed;
        if (weight_sum(paint.data[i]) != 255) {
            ADD_FAILURE() << "node " << i << " sums to " << weight_sum(paint.data[i]);
            break;
        }
    }
    EXPECT_GT(changed, 1000);
}

TEST(PaintGridToImage, PixelXYIsNodeColumnRow) {
    const PaintGrid paint{{0.0f, 0.0f}, 1.0f, 3, 2, {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12},
                                                     {13, 14, 15, 16}, {17, 18, 19, 20}, {21, 22, 23, 24}}};
    const Rgba8Image img = paint_grid_to_image(3, 2, paint);
    EXPECT_EQ(img.width, 3u);
    EXPECT_EQ(img.height, 2u);
    std::vector<std::uint8_t> expected(24);
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<std::uint8_t>(i + 1);
    EXPECT_EQ(img.pixels, expected);

    // More nodes than the grid holds: the missing ones are zero, nothing is read past the end.
    const Rgba8Image wider = paint_grid_to_image(4, 2, paint);
    EXPECT_EQ(wider.pixels.size(), 32u);
    EXPECT_EQ(std::vector<std::uint8_t>(wider.pixels.begin() + 24, wider.pixels.end()), std::vector<std::uint8_t>(8, 0));
    EXPECT_EQ(paint_grid_to_image(std::uint64_t{1} << 40, 2, paint), Rgba8Image{});
}

TEST(GroundMaskName, SipHashOfCountAndPixels) {
    // Names worked out with an independent SipHash-1-3 (checked against the reference
    // vectors) over the 64-bit little-endian byte count followed by the pixels.
    EXPECT_EQ(ground_mask_name(filled_image(4, 4, 255, 0, 0, 0)), "ground_mask_7d022e588e3e7424");
    EXPECT_EQ(ground_mask_name(filled_image(4, 4, 0, 0, 0, 0)), "ground_mask_ae09095530e7c82b");

    Rgba8Image a = filled_image(8, 4, 255, 0, 0, 0);
    const Rgba8Image b = a;
    EXPECT_EQ(ground_mask_name(a), ground_mask_name(b));
    a.pixels[4 * 9 + 3] = 1;
    EXPECT_NE(ground_mask_name(a), ground_mask_name(b));
}

TEST(BuildGroundMaterial, FlatTerrainDefaults) {
    const HeightGrid flat = flat_terrain();
    const PaintGrid paint = ground_paint_for_terrain(flat, nullptr);
    const GroundMaterial m = build_ground_material(flat, paint, {"grass", "gravel", "dirt", "no_such_material"});

    EXPECT_EQ(m.diffuse.name, "macro");
    EXPECT_EQ(m.diffuse.image, texture_by_name("macro"));
    EXPECT_TRUE(m.diffuse.shared);

    // 513 x 513 nodes give 512 x 512 pixels, every one all R.
    EXPECT_EQ(*m.mask.image, filled_image(512, 512, 255, 0, 0, 0));
    EXPECT_EQ(m.mask.name, "ground_mask_30f245dd5baefe42");
    EXPECT_FALSE(m.mask.shared);

    const std::array<std::string, 4> names{"grass", "gravel", "dirt", "no_such_material"};
    for (std::size_t k = 0; k < 4; ++k) {
        SCOPED_TRACE(names[k]);
        EXPECT_EQ(m.detail[k].name, names[k]);
        EXPECT_EQ(m.detail[k].image, texture_by_name(names[k]));
        EXPECT_TRUE(m.detail[k].shared);
    }
    // Extent 2000 m over the library's metres per repeat (grass 3, gravel 2, dirt 3), and
    // over 3 m for a name outside the library.
    EXPECT_EQ(m.mult, (std::array<float, 4>{2000.0f / 3.0f, 1000.0f, 2000.0f / 3.0f, 2000.0f / 3.0f}));

    // One painted node renames the mask.
    PaintGrid painted = paint;
    paint_ground_brush(painted, 0.0f, 0.0f, 30.0f, 3, 3.0f, 0.1f);
    EXPECT_NE(build_ground_material(flat, painted, names).mask.name, m.mask.name);
}

// A node of no weight at all (a hand-edited file's last node) blended no layer and was drawn
// black; it shows the layer the export's split gives a triangle of such nodes.
TEST(BuildGroundMaterial, NodeWithoutWeightShowsTheLayerTheSplitGivesIt) {
    const HeightGrid terrain =
        dem_heights_at_nodes(GridShape{{0.0f, 0.0f}, 2.0f, 4, 4}, [](float, float) { return 0.0f; });
    PaintGrid paint = paint_of(terrain, kAllR);
    paint.data[15] = {0, 0, 0, 0};
    paint.data[5] = {0, 90, 0, 0};  // weights that do not sum to 255 stay as they are
    const GroundMaterial m = build_ground_material(terrain, paint, {"grass", "gravel", "dirt", "rock"});
    const std::vector<std::uint8_t>& px = m.mask.image->pixels;
    ASSERT_EQ(px.size(), 16u * 4u);

    const MeshData mesh = build_terrain_mesh(terrain, terrain.data);
    const std::array<MeshData, 4> parts =
        split_terrain_mesh_by_paint(mesh, std::vector<PaintWeights>(16, PaintWeights{0, 0, 0, 0}));
    const auto split_layer = static_cast<std::size_t>(
        std::find_if(parts.begin(), parts.end(), [](const MeshData& p) { return !p.indices.empty(); }) - parts.begin());
    PaintWeights shown{};
    std::copy(px.begin() + 15 * 4, px.begin() + 16 * 4, shown.begin());
    PaintWeights expected{};
    expected[split_layer] = 255;
    EXPECT_EQ(shown, expected);
    EXPECT_EQ((PaintWeights{px[5 * 4], px[5 * 4 + 1], px[5 * 4 + 2], px[5 * 4 + 3]}), (PaintWeights{0, 90, 0, 0}));
    EXPECT_EQ((PaintWeights{px[0], px[1], px[2], px[3]}), kAllR);
    EXPECT_EQ(paint.data[15], (PaintWeights{0, 0, 0, 0})) << "the paint itself is not changed";
}

// The triangles of a mesh as the 33 floats of their three vertices, so that meshes compare
// whatever their vertex numbering.
using TriangleKey = std::array<float, 33>;
std::vector<TriangleKey> triangles_of(const MeshData& mesh) {
    std::vector<TriangleKey> tris;
    for (std::size_t t = 0; t + 3 <= mesh.indices.size(); t += 3) {
        TriangleKey key{};
        for (std::size_t k = 0; k < 3; ++k) {
            std::memcpy(key.data() + 11 * k, &mesh.vertices[mesh.indices[t + k]], sizeof(Vertex));
        }
        tris.push_back(key);
    }
    std::sort(tris.begin(), tris.end());
    return tris;
}

TEST(SplitTerrainMeshByPaint, EveryTriangleLandsInExactlyOneMesh) {
    // 4 x 4 nodes; the paint mixes all four layers and leaves ties between them.
    const HeightGrid terrain = dem_heights_at_nodes(GridShape{{0.0f, 0.0f}, 2.0f, 4, 4},
                                                    [](float x, float z) { return 0.1f * x * z; });
    const MeshData mesh = build_terrain_mesh(terrain, terrain.data);
    std::vector<PaintWeights> weights;
    for (std::uint64_t i = 0; i < 16; ++i) {
        const std::uint8_t a = static_cast<std::uint8_t>(i * 17);
        weights.push_back({static_cast<std::uint8_t>(255 - a), static_cast<std::uint8_t>(i % 3 == 0 ? a : 0),
                           static_cast<std::uint8_t>(i % 5 == 0 ? a : 0), static_cast<std::uint8_t>(a / 2)});
    }
    const std::array<MeshData, 4> parts = split_terrain_mesh_by_paint(mesh, weights);

    std::vector<TriangleKey> all;
    std::size_t used_layers = 0;
    for (const MeshData& part : parts) {
        // Each vertex is copied once per mesh.
        for (std::size_t i = 0; i < part.vertices.size(); ++i) {
            for (std::size_t j = i + 1; j < part.vertices.size(); ++j) EXPECT_NE(part.vertices[i], part.vertices[j]);
        }
        const auto tris = triangles_of(part);
        all.insert(all.end(), tris.begin(), tris.end());
        used_layers += part.indices.empty() ? 0 : 1;
    }
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, triangles_of(mesh));
    EXPECT_GE(used_layers, 3u);
}

TEST(SplitTerrainMeshByPaint, OnAPoolTheSameMeshes) {
    // 200 x 200 nodes: more triangles than one run, the paint in bands across them, and
    // weights shorter than the vertices (the last nodes' triangles left out).
    const HeightGrid terrain = dem_heights_at_nodes(GridShape{{0.0f, 0.0f}, 1.0f, 200, 200},
                                                    [](float x, float z) { return 0.01f * x * z; });
    const MeshData mesh = build_terrain_mesh(terrain, terrain.data);
    std::vector<PaintWeights> weights;
    for (std::uint64_t i = 0; i + 150 < mesh.vertices.size(); ++i) {
        const auto a = static_cast<std::uint8_t>((i * 7 / 3) % 256);
        weights.push_back({a, static_cast<std::uint8_t>((i / 50) % 2 == 0 ? 255 - a : 0),
                           static_cast<std::uint8_t>((i / 90) % 3 == 0 ? a : 0), static_cast<std::uint8_t>(i % 200)});
    }
    Workers pool(3);
    const std::array<MeshData, 4> alone = split_terrain_mesh_by_paint(mesh, weights);
    const std::array<MeshData, 4> pooled = split_terrain_mesh_by_paint(mesh, weights, &pool);
    std::size_t used = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(pooled[k], alone[k]) << "layer " << k;
        used += alone[k].indices.empty() ? 0 : 1;
    }
    EXPECT_EQ(used, 4u);
}

TEST(SplitTerrainMeshByPaint, SummedWeightsPickTheLayer) {
    // One triangle over vertices 0, 1, 2; weights chosen per row.
    struct Row {
        std::string name;
        std::vector<PaintWeights> weights;
        std::size_t layer;
    };
    const std::vector<Row> rows = {
        {"R and A tie: A", {{200, 0, 0, 55}, {55, 0, 0, 200}, {100, 0, 0, 100}}, 3},
        {"R and G tie: G", {{100, 100, 55, 0}, {100, 100, 55, 0}, {100, 100, 55, 0}}, 1},
        {"B largest", {{0, 0, 255, 0}, {200, 0, 55, 0}, {0, 0, 255, 0}}, 2},
        {"all zero: A", {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}, 3},
        {"R largest", {{255, 0, 0, 0}, {255, 0, 0, 0}, {0, 0, 255, 0}}, 0},
    };
    MeshData mesh;
    for (int i = 0; i < 3; ++i) mesh.vertices.push_back(Vertex{{static_cast<float>(i), 0, 0}, {0, 1, 0}, {}, {1, 0, 0}});
    mesh.indices = {2, 0, 1, 2};  // one triangle and a leftover index
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::array<MeshData, 4> parts = split_terrain_mesh_by_paint(mesh, row.weights);
        for (std::size_t k = 0; k < 4; ++k) {
            SCOPED_TRACE(k);
            if (k == row.layer) {
                // Vertices in the order of first use.
                EXPECT_EQ(parts[k].vertices, (VertexList{mesh.vertices[2], mesh.vertices[0], mesh.vertices[1]}));
                EXPECT_EQ(parts[k].indices, (std::vector<std::uint32_t>{0, 1, 2}));
            } else {
                EXPECT_EQ(parts[k], MeshData{});
            }
        }
    }
    // Weights for only two of the three vertices: the triangle is left out, not read past.
    const std::vector<PaintWeights> two(2, kAllR);
    for (const MeshData& part : split_terrain_mesh_by_paint(mesh, two)) EXPECT_EQ(part, MeshData{});
}

}  // namespace
}  // namespace korvath
