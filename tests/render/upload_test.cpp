// Scene items to GPU meshes: the uniform of an item, mip chains and their box filter, the
// texture cache (one upload per name, pruning, what broken or oversized images get) and
// which items are uploaded at all.
#include "render/upload.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "render/gl.hpp"
#include "render/gl_fixture.hpp"
#include "workers.hpp"

namespace korvath {
namespace {

TextureRef solid(const std::string& name, std::uint8_t v) {
    return {name, std::make_shared<const Rgba8Image>(filled_image(1, 1, v, v, v, 255))};
}

// The bounding box runs from x - 1 to x + 1 and from z = 0 to 2, so the centre expected after
// upload is (x, 0, 1).
SceneItem triangle_at(float x, MaterialRef material) {
    SceneItem item;
    item.material = std::move(material);
    MeshData mesh;
    for (const Vec3 p : {Vec3{x - 1, 0, 0}, Vec3{x + 1, 0, 0}, Vec3{x, 0, 2}}) {
        mesh.vertices.push_back(Vertex{p, Vec3{0, 1, 0}, Vec2{0}, Vec3{1, 0, 0}});
    }
    mesh.indices = {0, 1, 2};
    item.mesh = std::move(mesh);
    return item;
}

// `item` with a changed copy of its mesh: the items it was copied from keep theirs.
template <class F>
void change_mesh(SceneItem& item, F change) {
    // Items share their meshes through a pointer, so the change is made on a copy that then
    // replaces the item's own pointer.
    MeshData mesh = *item.mesh;
    change(mesh);
    item.mesh = std::move(mesh);
}

Rgba8Image image_of(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> pixels) {
    return Rgba8Image{w, h, std::move(pixels)};
}

// A w x h image whose every byte differs from its neighbours'.
Rgba8Image ramp(std::uint32_t w, std::uint32_t h) {
    // The width is widened first so that the product is computed in size_t rather than 32 bits.
    Rgba8Image image{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
    // Modulo 256, the next channel differs by 37 and the next pixel by 148, so a filter that reads
    // a wrong column or channel gives another result.
    for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<std::uint8_t>(i * 37 + 11);
    return image;
}

// ---- Pure ----

TEST(MeshUniformFor, FillsEveryFieldFromTheItem) {
    SceneItem fence;
    fence.material = SingleMaterial{solid("fence", 200), solid("fence_nm", 128), true};
    fence.grid = true;
    fence.gloss = 0.4f;
    fence.metalness = 0.2f;
    MeshUniform fence_u;
    // In order: the mode (1 texture, 2 multilayer), alpha test, grid and normal map.
    fence_u.params = Vec4(1, 1, 1, 1);
    // In order: gloss, metalness, opacity, and 1 when the item is blended.
    fence_u.finish = Vec4(0.4f, 0.2f, 1.0f, 0.0f);

    // The copies inherit gloss and metalness, so those must come through unchanged while the flags
    // go off.
    SceneItem glass = fence;
    glass.material = SingleMaterial{solid("glass", 200), std::nullopt, false};
    glass.grid = false;
    glass.opacity = 0.999f;
    MeshUniform glass_u;
    glass_u.params = Vec4(1, 0, 0, 0);
    glass_u.finish = Vec4(0.4f, 0.2f, 0.999f, 1.0f);

    SceneItem solid_item = glass;
    solid_item.opacity = 1.0f;
    MeshUniform solid_u = glass_u;
    solid_u.finish = Vec4(0.4f, 0.2f, 1.0f, 0.0f);

    SceneItem ground;
    MultilayerMaterial ml;
    ml.mult = {4.0f, 8.0f, 16.0f, 32.5f};
    ground.material = ml;
    ground.grid = true;
    MeshUniform ground_u;
    ground_u.params = Vec4(2, 0, 1, 0);
    ground_u.mult = Vec4(4.0f, 8.0f, 16.0f, 32.5f);
    ground_u.finish = Vec4(0, 0, 1, 0);

    const struct {
        const char* name;
        const SceneItem& item;
        const MeshUniform& want;
    } rows[] = {
        {"alpha-tested with normal map and grid", fence, fence_u},
        {"opacity 0.999 is blended", glass, glass_u},
        {"opacity 1 is opaque", solid_item, solid_u},
        {"multilayer with its tilings", ground, ground_u},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const MeshUniform got = mesh_uniform_for(row.item);
        // Compares all 128 bytes, so a field that mesh_uniform_for should have left at its default
        // is checked as well.
        EXPECT_EQ(std::memcmp(&got, &row.want, sizeof(MeshUniform)), 0);
        EXPECT_EQ(got.model, Mat4(1.0f));
        EXPECT_EQ(got.color, Vec4(1.0f));
    }
}

TEST(MipChain, LevelsDownToOneByOne) {
    // Sides halve rounding down and stop at 1, so the longer one sets the count: 1024 = 2^10 takes
    // ten halvings, eleven levels with the first. A side of zero has no levels.
    EXPECT_EQ(mip_level_count(1, 1), 1u);
    EXPECT_EQ(mip_level_count(5, 3), 3u);  // 5 x 3, 2 x 1, 1 x 1
    EXPECT_EQ(mip_level_count(1024, 256), 11u);
    EXPECT_EQ(mip_level_count(0, 4), 0u);
}

TEST(DownsampleMipLevel, RoundedMeanOfTwoByTwo) {
    // The mean is (sum + 2) / 4 in integers. In the second row 1 + 1 + 1 + 2 = 5 gives 7 / 4 = 1,
    // and 1 + 2 + 2 + 2 = 7 gives 9 / 4 = 2. In the 3 x 1 row the single row is read twice: (10 +
    // 20 + 10 + 20 + 2) / 4 = 15.
    const struct {
        const char* name;
        Rgba8Image src;
        std::uint32_t w, h;
        std::vector<std::uint8_t> want;
    } rows[] = {
        {"black and white halves round up",
         image_of(2, 2, {0, 0, 0, 0, 255, 255, 255, 255, 255, 255, 255, 255, 0, 0, 0, 0}), 1, 1, {128, 128, 128, 128}},
        {"rounding of 5/4 and 9/4", image_of(2, 2, {1, 1, 0, 0, 1, 2, 0, 0, 1, 2, 0, 0, 2, 2, 0, 0}), 1, 1, {1, 2, 0, 0}},
        {"channels stay apart", image_of(1, 1, {10, 20, 30, 40}), 1, 1, {10, 20, 30, 40}},
        {"an odd side drops its last column; one row counts twice",
         image_of(3, 1, {10, 0, 0, 0, 20, 0, 0, 0, 250, 0, 0, 0}), 1, 1, {15, 0, 0, 0}},
        {"5 x 3 to 2 x 1 reads columns 2, 3 and rows 0, 1 for its second pixel", ramp(5, 3), 2, 1, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Rgba8Image got = downsample_mip_level(row.w, row.h, row.src);
        ASSERT_EQ(got.width, row.w);
        ASSERT_EQ(got.height, row.h);
        // An empty `want` marks the 5 x 3 row, whose values are worked out below from the source
        // pixels.
        if (!row.want.empty()) {
            EXPECT_EQ(got.pixels, row.want);
            continue;
        }
        const auto& p = row.src.pixels;
        const auto at = [&](int x, int y, int c) { return int{p[static_cast<std::size_t>((y * 5 + x) * 4 + c)]}; };
        for (int c = 0; c < 4; ++c) {
            // Bytes 4 to 7 are the second pixel. The samples are widened to int, so the sum of
            // four bytes can't overflow.
            EXPECT_EQ(got.pixels[static_cast<std::size_t>(4 + c)], (at(2, 0, c) + at(3, 0, c) + at(2, 1, c) + at(3, 1, c) + 2) / 4);
        }
    }
}

TEST(MeshCentre, BoxMidpointZeroWhenEmptyNanWhereNan) {
    const Vertex a{Vec3{-2, 1, 10}, Vec3{0}, Vec2{0}, Vec3{0}};
    const Vertex b{Vec3{4, 3, 12}, Vec3{0}, Vec2{0}, Vec3{0}};
    EXPECT_EQ(mesh_centre(std::vector<Vertex>{a, b}), (Vec3{1, 2, 11}));
    EXPECT_EQ(mesh_centre({}), Vec3{0.0f});
    Vertex n = a;
    // The NaN vertex goes between two finite ones: a running minimum or maximum that forgets a NaN
    // at the next finite value would return a number here. The other two axes must stay finite.
    n.pos.y = std::nanf("");
    const Vec3 c = mesh_centre(std::vector<Vertex>{a, n, b});
    EXPECT_EQ(c.x, 1.0f);
    EXPECT_TRUE(std::isnan(c.y));
    EXPECT_EQ(c.z, 11.0f);
}

// ---- With GL ----

class TextureCache : public test::RendererTest {
protected:
    // A slot with no texture gets the white one, which is uploaded at the first request and
    // counted like the others.
    SharedTexture white() { return gpu_texture_for_name(*renderer, std::nullopt); }
};

TEST_F(TextureCache, OneTexturePerNameWhateverImageComesLater) {
    // The two "asphalt" references hold separate images, so sharing must come from the name and
    // not from the image pointer.
    const std::vector<SceneItem> items = {
        triangle_at(0, SingleMaterial{solid("asphalt", 60), std::nullopt, false}),
        triangle_at(5, SingleMaterial{solid("asphalt", 60), solid("asphalt_nm", 128), false}),
    };
    const std::vector<GpuMesh> meshes = upload_scene_meshes(*renderer, items);
    ASSERT_EQ(meshes.size(), 2u);
    // Slot 0 holds the colour and slot 1 the normal map; the first item has no normal map, so its
    // slots 1 to 5 fall back to white.
    EXPECT_EQ(meshes[0].bind_group.textures[0], meshes[1].bind_group.textures[0]);
    EXPECT_EQ(meshes[0].bind_group.textures[1], meshes[0].bind_group.textures[5]) << "empty slots are white";
    EXPECT_EQ(meshes[0].bind_group.textures[1], renderer->textures.at("__white"));
    EXPECT_EQ(renderer->textures.size(), 3u);  // asphalt, asphalt_nm, __white
    EXPECT_EQ(renderer->stats.textures_uploaded, 3u);

    // Another picture under a cached name is not uploaded: the name stands for the pixels.
    const std::optional<GpuMesh> again =
        upload_mesh_buffers(*renderer, triangle_at(9, SingleMaterial{solid("asphalt", 250), std::nullopt, false}));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->bind_group.textures[0], meshes[0].bind_group.textures[0]);
    EXPECT_EQ(renderer->stats.textures_uploaded, 3u);
}

TEST_F(TextureCache, PruneKeepsTheNamedAndMeshesKeepTheirs) {
    std::optional<GpuMesh> mesh = upload_mesh_buffers(*renderer, triangle_at(0, SingleMaterial{solid("grass", 90), std::nullopt, false}));
    ASSERT_TRUE(mesh);
    // A weak pointer watches the texture without keeping it alive, so expiry shows when the cache
    // and the mesh have both let go.
    const std::weak_ptr<const GpuTexture> grass = renderer->textures.at("grass");

    prune_texture_cache(*renderer, {kWhiteTexture});
    ASSERT_EQ(renderer->textures.size(), 1u);
    EXPECT_TRUE(renderer->textures.contains("__white"));
    // Pruning drops the cache's reference only; the texture lives on through the mesh's bind group
    // until the mesh goes.
    EXPECT_FALSE(grass.expired()) << "the mesh still samples it";

    mesh.reset();
    EXPECT_TRUE(grass.expired()) << "released with its last mesh";

    // White has no special place: a prune that doesn't name it removes it too.
    prune_texture_cache(*renderer, {});
    EXPECT_TRUE(renderer->textures.empty());
}

TEST_F(TextureCache, BrokenImagesSampleWhite) {
    // Requested first, so that white is the one upload counted at the end; a broken image that
    // reached GL would raise the count.
    const SharedTexture w = white();
    const struct {
        const char* name;
        Rgba8Image image;
    } rows[] = {
        {"zero width", image_of(0, 4, {})},
        {"pixel count off by one", image_of(2, 2, std::vector<std::uint8_t>(15, 7))},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The slot points at the row's image without owning it, so the rows must outlive the call.
        // The second image has 15 bytes where 2 x 2 pixels need 16.
        const SharedTexture t = gpu_texture_for_name(*renderer, TextureSlot{row.name, &row.image});
        EXPECT_EQ(t, w);
    }
    EXPECT_EQ(gpu_texture_for_name(*renderer, TextureSlot{"no pixels", nullptr}), w);
    EXPECT_EQ(renderer->stats.textures_uploaded, 1u);
}

// Reads level `level` of a texture back.
Rgba8Image read_level(const GpuTexture& t, int level) {
    // Puts the caller's texture binding back afterwards, so that reading a level in the middle of
    // a test doesn't change what GL has bound.
    const GLint previous = gl::get_int(GL_TEXTURE_BINDING_2D);
    glBindTexture(GL_TEXTURE_2D, t.texture.name());
    GLint w = 0, h = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, level, GL_TEXTURE_WIDTH, &w);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, level, GL_TEXTURE_HEIGHT, &h);
    Rgba8Image out{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                   std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
    // Rows of four-byte pixels are multiples of 4 already, so this alignment adds no padding and
    // the buffer size above is exact.
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glGetTexImage(GL_TEXTURE_2D, level, GL_RGBA, GL_UNSIGNED_BYTE, out.pixels.data());
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
    return out;
}

TEST_F(TextureCache, EveryMipLevelIsUploadedFromTheFirstThatFits) {
    const Rgba8Image image = ramp(5, 3);
    // The expected levels come from the CPU filter, each made from the one before it. Equality is
    // exact, so GL has to store the bytes as given.
    const Rgba8Image l1 = downsample_mip_level(2, 1, image);
    const Rgba8Image l2 = downsample_mip_level(1, 1, l1);
    const struct {
        const char* name;
        std::uint32_t max_side;
        std::vector<const Rgba8Image*> levels;
    } rows[] = {
        {"whole chain", 16384, {&image, &l1, &l2}},
        {"too wide for GL starts at 2 x 1", 2, {&l1, &l2}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const SharedTexture t = upload_texture_with_mips(image, row.max_side);
        ASSERT_TRUE(t);
        ASSERT_EQ(t->levels, row.levels.size());
        EXPECT_EQ(t->width, row.levels[0]->width);
        EXPECT_EQ(t->height, row.levels[0]->height);
        for (std::size_t n = 0; n < row.levels.size(); ++n) {
            // Level n in GL is the n-th image of the row: with a limit of 2 the 5 x 3 image is
            // skipped and 2 x 1 becomes level 0.
            EXPECT_EQ(read_level(*t, static_cast<int>(n)), *row.levels[n]) << "level " << n;
        }
    }
    // No level has a side of 0, so there is nothing to upload and the result is null.
    EXPECT_EQ(upload_texture_with_mips(image, 0), nullptr);
}

TEST_F(TextureCache, OnlyItemsWithIndicesInRangeAreUploadedInOrder) {
    SceneItem no_indices = triangle_at(2, SingleMaterial{solid("a", 1), std::nullopt, false});
    change_mesh(no_indices, [](MeshData& m) { m.indices.clear(); });
    SceneItem past_end = triangle_at(3, SingleMaterial{solid("a", 1), std::nullopt, false});
    // Three vertices allow indices 0 to 2; a single index of 3 keeps the whole item out.
    change_mesh(past_end, [](MeshData& m) { m.indices = {0, 1, 3}; });
    SceneItem banded = triangle_at(4, SingleMaterial{solid("a", 1), std::nullopt, false});
    banded.range = DistanceBand{250.0f, 3000.0f};
    banded.opacity = 0.5f;
    const std::vector<SceneItem> items = {triangle_at(1, SingleMaterial{solid("a", 1), std::nullopt, false}), no_indices, past_end, banded};

    const std::vector<GpuMesh> meshes = upload_scene_meshes(*renderer, items);
    ASSERT_EQ(meshes.size(), 2u);
    EXPECT_EQ(meshes[0].centre, (Vec3{1, 0, 1}));
    // The skipped items leave no gap: the fourth item becomes the second mesh, and its centre at x
    // = 4 shows which one it is.
    EXPECT_EQ(meshes[1].centre, (Vec3{4, 0, 1}));
    EXPECT_EQ(meshes[0].index_count, 3u);
    EXPECT_FALSE(meshes[0].lod);
    EXPECT_FALSE(meshes[0].blended);
    EXPECT_EQ(meshes[1].lod, (DistanceBand{250.0f, 3000.0f}));
    EXPECT_TRUE(meshes[1].blended);
    EXPECT_EQ(renderer->stats.meshes_uploaded, 2u);
}

// ---- A list's next version ----

template <class T>
std::vector<T> read_back(const GlObject& buffer, std::size_t count) {
    std::vector<T> out(count);
    if (count == 0) return out;
    // Reads through the copy target, so neither the array buffer binding nor a vertex array's
    // element buffer is disturbed. T is filled byte by byte and must be trivially copyable.
    const GLint previous = gl::get_int(GL_COPY_READ_BUFFER_BINDING);
    glBindBuffer(GL_COPY_READ_BUFFER, buffer.name());
    glGetBufferSubData(GL_COPY_READ_BUFFER, 0, static_cast<GLsizeiptr>(count * sizeof(T)), out.data());
    glBindBuffer(GL_COPY_READ_BUFFER, static_cast<GLuint>(previous));
    return out;
}

// Everything a draw reads of a GpuMesh, against what a fresh upload of the same items gives.
void expect_draws_as_fresh(const std::vector<GpuMesh>& got, const std::vector<GpuMesh>& fresh,
                           std::span<const SceneItem> items) {
    // Stops here when the sizes differ, since the loop indexes both lists with k.
    ASSERT_EQ(got.size(), fresh.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
        SCOPED_TRACE(k);
        const GpuMesh& g = got[k];
        const GpuMesh& f = fresh[k];
        EXPECT_EQ(g.item, f.item);
        EXPECT_EQ(g.index_count, f.index_count);
        EXPECT_EQ(std::memcmp(&g.centre, &f.centre, sizeof g.centre), 0) << "bit for bit, NaN included";
        EXPECT_EQ(std::memcmp(&g.uniform, &f.uniform, sizeof g.uniform), 0);
        EXPECT_EQ(g.lod, f.lod);
        EXPECT_EQ(g.blended, f.blended);
        EXPECT_EQ(g.bind_group.textures, f.bind_group.textures);
        // At least as large, not equal: a buffer that was reused may be bigger than the fresh one,
        // and the index count keeps the draw from reading the rest.
        EXPECT_GE(g.vertex_capacity, f.vertex_capacity);
        EXPECT_GE(g.index_capacity, f.index_capacity);
        // `item` is an index into the list the meshes were made from, which differs from k once an
        // item has been skipped.
        const MeshData& m = *items[g.item].mesh;
        const std::vector<Vertex> vertices = read_back<Vertex>(g.vertex_buffer, m.vertices.size());
        EXPECT_EQ(std::memcmp(vertices.data(), m.vertices.data(), vertices.size() * sizeof(Vertex)), 0);
        EXPECT_EQ(read_back<std::uint32_t>(g.index_buffer, m.indices.size()), m.indices);
        EXPECT_EQ(read_back<MeshUniform>(g.bind_group.uniform_buffer, 1)[0].finish, f.uniform.finish);
        // The vertex array reads this mesh's own buffers.
        GLint array_buffer = 0, element_buffer = 0;
        // The element buffer binding belongs to the vertex array, so the array has to be bound to
        // ask for it. A mesh given new buffers must have both attached again, or it would go on
        // drawing from the old ones.
        const GLint previous = gl::get_int(GL_VERTEX_ARRAY_BINDING);
        glBindVertexArray(g.vertex_array.name());
        glGetVertexAttribiv(0, GL_VERTEX_ATTRIB_ARRAY_BUFFER_BINDING, &array_buffer);
        element_buffer = gl::get_int(GL_ELEMENT_ARRAY_BUFFER_BINDING);
        glBindVertexArray(static_cast<GLuint>(previous));
        EXPECT_EQ(static_cast<GLuint>(array_buffer), g.vertex_buffer.name());
        EXPECT_EQ(static_cast<GLuint>(element_buffer), g.index_buffer.name());
    }
}

// A strip of `quads` quads from x, its vertices' y at `y`.
SceneItem strip(std::uint32_t quads, float x, float y, MaterialRef material) {
    SceneItem item;
    item.material = std::move(material);
    MeshData mesh;
    // One more pair of vertices than quads, because neighbours share an edge. Quad q uses vertices
    // 2q to 2q + 3, so three quads take 8 vertices and 18 indices.
    for (std::uint32_t q = 0; q <= quads; ++q) {
        for (const float z : {0.0f, 2.0f}) mesh.vertices.push_back(Vertex{Vec3{x + float(q), y, z}, Vec3{0, 1, 0}, Vec2{0}, Vec3{1, 0, 0}});
    }
    for (std::uint32_t q = 0; q < quads; ++q) {
        for (const std::uint32_t i : {0u, 1u, 2u, 2u, 1u, 3u}) mesh.indices.push_back(2 * q + i);
    }
    item.mesh = std::move(mesh);
    return item;
}

// The pointers share ownership, so the previous meshes stay alive while the next version is
// compared with them.
std::vector<SharedMesh> meshes_of(std::span<const SceneItem> items) {
    std::vector<SharedMesh> out;
    for (const SceneItem& item : items) out.push_back(item.mesh);
    return out;
}

TEST_F(TextureCache, TheNextVersionKeepsEqualMeshesAndReusesRoomAndDrawsAsAFreshUpload) {
    const MaterialRef a = SingleMaterial{solid("a", 1), std::nullopt, false};
    const MaterialRef b = SingleMaterial{solid("b", 2), solid("b_nm", 128), true};
    const std::vector<SceneItem> first = {strip(3, 0, 0, a), strip(100000, 5, 0, a), strip(2, 9, 0, b)};
    std::vector<GpuMesh> gpu = upload_scene_meshes(*renderer, first);
    // Buffer names are noted before the update, because comparing them afterwards tells a rewrite
    // in place from a new allocation.
    const GLuint long_vertices = gpu[1].vertex_buffer.name(), third_vertices = gpu[2].vertex_buffer.name();

    // Item 0 as it was with other settings; item 1 (longer than one stretch) moved by a bit
    // of its last vertex; item 2 grown past its buffers; a new one after them.
    std::vector<SceneItem> second = first;
    second[0].material = b;
    second[0].opacity = 0.5f;
    second[0].range = DistanceBand{1.0f, 2.0f};
    // Moves a single value at the far end of 200,002 vertices, so a comparison that stops early
    // would take the mesh for unchanged.
    change_mesh(second[1], [](MeshData& m) { m.vertices.back().pos.y = 0.25f; });
    second[2] = strip(3, 9, 1, b);
    second.push_back(strip(1, -4, 0, a));
    const RendererStats before = renderer->stats;
    // The old GPU list is moved in and the new one returned; `meshes_of(first)` tells which CPU
    // mesh each old item had.
    gpu = update_scene_meshes(*renderer, std::move(gpu), meshes_of(first), second, shared_workers());
    expect_draws_as_fresh(gpu, upload_scene_meshes(*renderer, second), second);
    // Counted against the snapshot from before the update. Item 0 has another material, opacity
    // and range, yet keeps its buffers because only the mesh decides that.
    EXPECT_EQ(renderer->stats.meshes_kept - before.meshes_kept, 1u) << "item 0's mesh is unchanged";
    EXPECT_EQ(gpu[1].vertex_buffer.name(), long_vertices) << "a changed mesh that fits is written into its buffers";
    EXPECT_NE(gpu[2].vertex_buffer.name(), third_vertices) << "one that outgrew them gets new ones";
    EXPECT_GT(gpu[2].vertex_capacity, second[2].mesh->vertices.size() * sizeof(Vertex)) << "with room to grow";
    EXPECT_EQ(gpu[3].vertex_capacity, second[3].mesh->vertices.size() * sizeof(Vertex)) << "a new item gets its size";

    // Shrunk, an index past the end, a NaN, no indices, one item fewer; then items that are
    // all equal to the ones before, and a list whose items moved one place.
    std::vector<SceneItem> third = second;
    third[0] = strip(2, 0, 0, a);
    // An index equal to the vertex count is one past the last, so this item drops out. So does
    // item 3 with no indices, which leaves three meshes for the five items.
    change_mesh(third[1], [](MeshData& m) { m.indices[7] = static_cast<std::uint32_t>(m.vertices.size()); });
    change_mesh(third[2], [](MeshData& m) { m.vertices[0].pos.x = std::numeric_limits<float>::quiet_NaN(); });
    change_mesh(third[3], [](MeshData& m) { m.indices.clear(); });
    third.push_back(strip(4, 20, 0, a));
    std::vector<SceneItem> shifted = third;
    shifted.insert(shifted.begin(), strip(5, -9, 0, b));
    // Covers shrinking and skipping, an equal list, one where each item sits at a new index, an
    // empty list, and growth from nothing.
    const std::vector<std::vector<SceneItem>> steps = {third, third, shifted, {}, first};
    std::span<const SceneItem> previous = second;
    std::uint64_t kept = renderer->stats.meshes_kept;
    for (std::size_t k = 0; k < steps.size(); ++k) {
        SCOPED_TRACE(k);
        gpu = update_scene_meshes(*renderer, std::move(gpu), meshes_of(previous), steps[k], shared_workers());
        expect_draws_as_fresh(gpu, upload_scene_meshes(*renderer, steps[k]), steps[k]);
        if (k == 1) {
            // The mesh with the NaN is among those kept, although a NaN doesn't equal itself as a
            // float.
            EXPECT_EQ(renderer->stats.meshes_kept - kept, gpu.size()) << "an equal list keeps every mesh";
        }
        kept = renderer->stats.meshes_kept;
        // A span into `steps`, which outlives the loop and isn't changed by it.
        previous = steps[k];
    }

    // The meshes before no longer known (their lists freed them): each item is written into
    // the buffers at its index where it fits, none is taken for kept.
    const std::vector<SharedMesh> gone(first.size());
    const GLuint long_again = gpu[1].vertex_buffer.name();
    kept = renderer->stats.meshes_kept;
    gpu = update_scene_meshes(*renderer, std::move(gpu), gone, first, shared_workers());
    expect_draws_as_fresh(gpu, upload_scene_meshes(*renderer, first), first);
    EXPECT_EQ(renderer->stats.meshes_kept, kept);
    EXPECT_EQ(gpu[1].vertex_buffer.name(), long_again);
}

}  // namespace
}  // namespace korvath
