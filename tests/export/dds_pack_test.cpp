// The pack of DDS files and impostor pictures the build compiles into the editor (linked
// into this test as into the editor): it must hold, for every texture an export takes from
// the library or the tree impostors, exactly what encoding that texture at run time gives,
// and the very pictures drawing the impostors and painting the generated textures give.
#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "assets.hpp"
#include "export/dds.hpp"
#include "export/scene.hpp"
#include "tree_models.hpp"
#include "trees.hpp"

namespace korvath {
namespace {

TEST(CompiledInDdsPack, HoldsWhatRunTimeEncodingGives) {
    std::vector<MaterialRef> materials;
    for (const MaterialEntry& e : material_library()) materials.push_back(material_by_name(e.name));
    for (MaterialRef& m : tree_batch_materials()) materials.push_back(std::move(m));
    const std::vector<DdsRequest> requests = kn5_texture_requests(materials);
    ASSERT_GT(requests.size(), 60u);
    std::set<std::pair<std::string, bool>> seen;
    for (const DdsRequest& r : requests) {
        if (!seen.emplace(r.texture.name, r.alpha).second) continue;
        SCOPED_TRACE(r.texture.name);
        const auto packed = packed_dds(r.texture.name, r.alpha);
        ASSERT_TRUE(packed) << "not in the pack";
        ASSERT_TRUE(r.texture.image);
        const Result<std::vector<std::uint8_t>> encoded = encode_texture_dds(*r.texture.image, r.alpha);
        ASSERT_TRUE(encoded) << encoded.error();
        EXPECT_TRUE(std::equal(packed->begin(), packed->end(), encoded->begin(), encoded->end()));
    }
}

// The impostor pictures compiled in are the ones drawn at run time.
TEST(CompiledInDdsPack, ImpostorPicturesAreTheDrawnOnes) {
    const auto& cache = tree_impostor_cache();
    for (std::size_t i = 0; i < cache.size(); ++i) {
        SCOPED_TRACE(i);
        const auto kind = static_cast<std::uint8_t>(i / kTreeVariants);
        ASSERT_TRUE(cache[i]);
        EXPECT_TRUE(*cache[i] == render_tree_impostor(*cached_tree_model(kind, i % kTreeVariants), kind));
    }
    EXPECT_FALSE(install_tree_impostor_pixels({})) << "too late once the cache is built";
}

// The generated library pictures compiled in are the ones painted at run time.
TEST(CompiledInDdsPack, GeneratedPicturesAreThePaintedOnes) {
    std::size_t generated = 0;
    for (const MaterialEntry& e : material_library()) {
        if (!e.albedo.empty()) continue;
        SCOPED_TRACE(e.name);
        ++generated;
        EXPECT_TRUE(*texture_by_name(e.name) == paint_generated_texture(e.name));
    }
    EXPECT_EQ(generated, 14u);
}

}  // namespace
}  // namespace korvath
