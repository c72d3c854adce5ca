/*
 * Checks the generated tree models, the cache that shares them, the tube builder and the impostor
 * pictures rendered from the models. The model tests pin what a caller can rely on: vertex counts
 * per kind, indices in range, unit normals, and equal output for equal kind and variant. Both
 * caches are indexed as kind * 4 + variant, so slots 0 to 3 hold the four variants of kind 0. The
 * last test writes files only when an environment variable names a directory.
 */
#include "tree_models.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_bytes.hpp"
#include "trees.hpp"

namespace korvath {
namespace {

TEST(GenerateTreeModel, VertexCountsPerKind) {
    struct Row {
        std::string name;
        std::uint8_t kind;
        std::size_t bark, foliage;
    };
    // A foliage card takes 8 vertices and 12 indices, so the pine's 584 vertices make 73 cards and
    // 876 indices. An unknown kind such as 9 must get the broadleaf's counts.
    const std::vector<Row> rows = {
        {"pine", 0, 16, 584}, {"broadleaf", 1, 52, 720}, {"bush", 2, 0, 192}, {"any other kind", 9, 52, 720}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (std::uint64_t variant = 0; variant < 4; ++variant) {
            const TreeModel m = generate_tree_model(row.kind, variant);
            EXPECT_EQ(m.bark.vertices.size(), row.bark);
            EXPECT_EQ(m.foliage.vertices.size(), row.foliage);
            EXPECT_EQ(m.foliage.indices.size(), row.foliage / 8 * 12);
            EXPECT_GT(m.height, 0.0f);
            EXPECT_GT(m.radius, 0.0f);
            // The bush's empty bark passes through here too: it must have no indices either, since
            // any index would fail against a size of 0.
            for (const MeshData* mesh : {&m.bark, &m.foliage}) {
                for (const std::uint32_t i : mesh->indices) ASSERT_LT(i, mesh->vertices.size());
                for (const Vertex& v : mesh->vertices) ASSERT_NEAR(glm::length(v.normal), 1.0f, 1e-5f);
            }
        }
    }
    // Heights of the kinds' ranges.
    EXPECT_GE(generate_tree_model(0, 0).height, 13.0f);
    EXPECT_LT(generate_tree_model(2, 0).height, 3.5f);
}

TEST(GenerateTreeModel, SameInputsSameModelVariantsDiffer) {
    const TreeModel a = generate_tree_model(1, 2);
    const TreeModel b = generate_tree_model(1, 2);
    EXPECT_EQ(a.bark, b.bark);
    EXPECT_EQ(a.foliage, b.foliage);
    EXPECT_EQ(a.height, b.height);
    EXPECT_EQ(a.radius, b.radius);
    EXPECT_NE(generate_tree_model(1, 3).height, a.height);
    EXPECT_NE(generate_tree_model(0, 0).foliage, generate_tree_model(0, 1).foliage);
}

TEST(GenerateTreeModel, EveryCardTwiceWithOppositeWinding) {
    for (std::uint8_t kind = 0; kind < 3; ++kind) {
        const MeshData& f = generate_tree_model(kind, 1).foliage;
        for (std::size_t card = 0; card < f.vertices.size() / 8; ++card) {
            const std::size_t v = card * 8;
            // Vertices v + 4 to v + 7 repeat v to v + 3, and the four corners share one normal, so
            // a card is flat-shaded.
            for (std::size_t k = 0; k < 4; ++k) {
                ASSERT_EQ(f.vertices[v + k], f.vertices[v + 4 + k]);
                ASSERT_EQ(f.vertices[v + k].normal, f.vertices[v].normal);
            }
            const auto* idx = &f.indices[card * 12];
            const auto base = static_cast<std::uint32_t>(v);
            // The second half swaps two corners of each triangle (4, 6, 5 against 0, 1, 2), so
            // with back-face culling one copy shows from either side. Card 1 has base 8 and starts
            // 8, 9, 10.
            EXPECT_EQ(std::vector<std::uint32_t>(idx, idx + 12),
                      (std::vector<std::uint32_t>{base, base + 1, base + 2, base, base + 2, base + 3, base + 4, base + 6,
                                                  base + 5, base + 4, base + 7, base + 6}));
        }
    }
}

TEST(CachedTreeModel, TwelveSharedModels) {
    EXPECT_EQ(cached_tree_model(0, 1).get(), tree_model_cache()[1].get());
    // 7 & 3 is 3, so this is slot 2 * 4 + 3 = 11, the last of the twelve.
    EXPECT_EQ(cached_tree_model(2, 7).get(), tree_model_cache()[2 * 4 + 3].get());  // variant & 3
    EXPECT_EQ(cached_tree_model(1, 2)->foliage, generate_tree_model(1, 2).foliage);
    const auto outside = cached_tree_model(5, 0);  // not cached: made on each call
    // `outside` still holds the first model, so the second cannot reuse its address and different
    // pointers do mean different objects.
    EXPECT_NE(outside.get(), cached_tree_model(5, 0).get());
    EXPECT_EQ(outside->bark.vertices.size(), 52u);
}

TEST(PushTaperedTube, CountsAxisAndSideRules) {
    MeshData m;
    m.vertices.resize(2, Vertex{});
    // The two vertices already present show that new indices are offset: the first one is 2. Four
    // sides need 5 x 2 = 10 vertices, because the seam corner is doubled, and 4 x 6 = 24 indices.
    push_tapered_tube(m, Vec3{1, 0, 0}, Vec3{1, 0, 0}, 0.5f, 0.5f, 4, 0.0f);  // coinciding ends
    ASSERT_EQ(m.vertices.size(), 2u + 10u);
    ASSERT_EQ(m.indices.size(), 24u);
    EXPECT_EQ(m.indices[0], 2u);
    EXPECT_EQ(m.vertices[2].tangent, (Vec3{0, 1, 0}));
    // A vertical axis: side from the x rule, s = (0, axis.z, -axis.y) = (0, 0, -1).
    EXPECT_NEAR(m.vertices[2].normal.z, -1.0f, 1e-6f);
    // A horizontal tube: side (-axis.z, 0, axis.x) = (0, 0, 1); the top v is v_start + length.
    MeshData h;
    // Even at its thicker end this tube measures only 2 x pi x 0.05 = 0.31 m around, which brings
    // the 0.4 m minimum into play.
    push_tapered_tube(h, Vec3{0, 0, 0}, Vec3{3, 0, 0}, 0.05f, 0.02f, 3, 2.0f);
    EXPECT_NEAR(h.vertices[0].normal.z, 1.0f, 1e-6f);
    EXPECT_EQ(h.vertices[0].uv, (Vec2{0.0f, 2.0f}));
    EXPECT_EQ(h.vertices[1].uv, (Vec2{0.0f, 5.0f}));
    // Thin tubes take at least 0.4 m of texture around.
    EXPECT_FLOAT_EQ(h.vertices.back().uv.x, 0.4f);
}

TEST(RenderTreeImpostor, OpaqueOrTransparentCarryingTheAverage) {
    for (std::uint8_t kind = 0; kind < 3; ++kind) {
        SCOPED_TRACE(int(kind));
        const Rgba8Image& img = *tree_impostor_cache()[kind * 4u];
        ASSERT_EQ(img.width, 256u);
        ASSERT_EQ(img.height, 512u);
        std::uint64_t opaque = 0, sum[3] = {0, 0, 0};
        for (std::size_t p = 0; p < img.pixels.size(); p += 4) {
            ASSERT_TRUE(img.pixels[p + 3] == 0 || img.pixels[p + 3] == 255);
            if (img.pixels[p + 3] == 255) {
                ++opaque;
                for (int c = 0; c < 3; ++c) sum[c] += img.pixels[p + c];
            }
        }
        // Of 256 x 512 = 131,072 pixels more than 6,553 must be opaque, yet not all of them, or
        // the loop below would have no transparent pixel to check.
        EXPECT_GT(opaque, img.pixels.size() / 4 / 20);
        EXPECT_LT(opaque, img.pixels.size() / 4);
        for (std::size_t p = 0; p < img.pixels.size(); p += 4) {
            if (img.pixels[p + 3] != 0) continue;
            // The average covers opaque pixels only and is truncated by the integer division: a
            // channel sum of 500 over 3 pixels gives 166, not 167.
            for (int c = 0; c < 3; ++c) ASSERT_EQ(img.pixels[p + c], sum[c] / opaque);
        }
        // The foot stands at the bottom centre; the top row of a pine is nearly empty.
        const std::size_t foot = (511u * 256u + 128u) * 4u;
        // A bush has no bark mesh, so nothing guarantees an opaque pixel at its foot.
        if (kind != 2) {
            EXPECT_EQ(img.pixels[foot + 3], 255);
        }
    }
    // A model without extent draws nothing: every pixel transparent black.
    const Rgba8Image empty = render_tree_impostor(TreeModel{}, 0);
    EXPECT_TRUE(std::all_of(empty.pixels.begin(), empty.pixels.end(), [](std::uint8_t b) { return b == 0; }));
}

// With KORVATH_IMPOSTOR_DIR set, the twelve pictures are written there as
// impostor_<kind>_<variant>.png, to be looked at.
TEST(RenderTreeImpostor, WrittenAsPngWhenAsked) {
    const char* dir = std::getenv("KORVATH_IMPOSTOR_DIR");
    // An empty value counts as unset. The skip returns here, before this test asks for the cached
    // pictures.
    if (dir == nullptr || *dir == '\0') GTEST_SKIP() << "KORVATH_IMPOSTOR_DIR not set";
    for (std::size_t slot = 0; slot < tree_impostor_cache().size(); ++slot) {
        const auto png = encode_png(*tree_impostor_cache()[slot]);
        ASSERT_TRUE(png.ok());
        // Slot 7 is kind 7 / 4 = 1 and variant 7 % 4 = 3, the reverse of the cache's indexing.
        const std::string name = std::string(dir) + "/impostor_" +
                                 std::string(tree_kind_name(static_cast<TreeKind>(slot / 4))) + "_" +
                                 std::to_string(slot % 4) + ".png";
        test::write_bytes(name, *png);
    }
}

}  // namespace
}  // namespace korvath
