#include "gltf.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <variant>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "export/dds.hpp"
#include "gltf_builder.hpp"
#include "hostile_images.hpp"
#include "image_codec.hpp"
#include "temp_dir.hpp"

namespace korvath {
namespace {

using test::GltfBuilder;

Result<PropModel> load_bytes(const std::vector<std::uint8_t>& glb, std::string_view id = "m.glb") {
    return load_gltf_model(GltfSource(std::span<const std::uint8_t>(glb)), id);
}

const SingleMaterial& single(const ModelMesh& m) { return std::get<SingleMaterial>(m.material); }

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(bytes.data(), std::streamsize(bytes.size()));
}

// A model of one primitive under one root node.
GltfBuilder one_node(const std::function<tinygltf::Primitive(GltfBuilder&)>& make) {
    GltfBuilder b;
    b.root(b.node(b.mesh({make(b)})));
    return b;
}

TEST(GltfModel, OnlyLineStripsHasNoTriangleMeshes) {
    GltfBuilder b;
    tinygltf::Primitive lines = b.triangles({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}});
    lines.mode = TINYGLTF_MODE_LINE_STRIP;
    b.root(b.node(b.mesh({lines})));
    Result<PropModel> r = load_bytes(b.glb(), "lines.glb");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Could not load model lines.glb: it has no triangle meshes");

    GltfBuilder empty;
    empty.doc.scenes.clear();
    empty.doc.buffers.clear();
    empty.doc.defaultScene = -1;
    Result<PropModel> none = load_bytes(empty.glb(), "empty.glb");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "Could not load model empty.glb: no scene");
}

TEST(GltfModel, CubeWithoutNormalsIsFlatShaded) {
    const auto pos = test::cube_positions();
    const auto idx = test::cube_indices();
    Result<PropModel> flat = load_bytes(one_node([&](GltfBuilder& b) { return b.triangles(pos, {}, idx); }).glb());
    ASSERT_TRUE(flat) << flat.error();
    const MeshData& m = (*flat)->meshes.at(0).mesh;
    ASSERT_EQ(m.vertices.size(), 36u);
    ASSERT_EQ(m.indices.size(), 36u);
    for (std::size_t t = 0; t < 36; t += 3) {
        const Vertex& a = m.vertices[m.indices[t]];
        const Vertex& b = m.vertices[m.indices[t + 1]];
        const Vertex& c = m.vertices[m.indices[t + 2]];
        const Vec3 face = glm::normalize(glm::cross(b.pos - a.pos, c.pos - a.pos));
        for (const Vertex* v : {&a, &b, &c}) {
            EXPECT_NEAR(glm::distance(v->normal, face), 0.0f, 1e-6f);
            // Without TEXCOORD_0 the uv is the (x, z) of the position.
            EXPECT_EQ(v->uv, Vec2(v->pos.x, v->pos.z));
            EXPECT_EQ(v->tangent, Vec3(1, 0, 0));
        }
        EXPECT_GT(glm::dot(face, (a.pos + b.pos + c.pos) / 3.0f), 0.0f) << "faces outward";
    }

    // With NORMAL: one vertex per position, indices as given.
    std::vector<Vec3> normals;
    for (const Vec3& p : pos) normals.push_back(glm::normalize(p));
    Result<PropModel> smooth = load_bytes(one_node([&](GltfBuilder& b) { return b.triangles(pos, normals, idx); }).glb());
    ASSERT_TRUE(smooth);
    EXPECT_EQ((*smooth)->meshes.at(0).mesh.vertices.size(), 8u);
    EXPECT_EQ((*smooth)->meshes.at(0).mesh.indices, idx);
}

TEST(GltfModel, DegenerateTriangleGetsUpNormal) {
    Result<PropModel> r = load_bytes(one_node([](GltfBuilder& b) { return b.triangles({{0, 0, 0}, {1, 1, 1}, {2, 2, 2}}); }).glb());
    ASSERT_TRUE(r);
    for (const Vertex& v : (*r)->meshes.at(0).mesh.vertices) EXPECT_EQ(v.normal, Vec3(0, 1, 0));
}

TEST(GltfModel, MirroringNodeKeepsFacesAndNormalsOutward) {
    const auto pos = test::cube_positions();
    std::vector<Vec3> normals;
    for (const Vec3& p : pos) normals.push_back(glm::normalize(p));
    GltfBuilder mirrored;
    const int n = mirrored.node(mirrored.mesh({mirrored.triangles(pos, normals, test::cube_indices())}));
    mirrored.doc.nodes[std::size_t(n)].scale = {-1.0, 1.0, 1.0};
    mirrored.doc.nodes[std::size_t(n)].translation = {10.0, 0.0, 0.0};
    mirrored.root(n);
    Result<PropModel> r = load_bytes(mirrored.glb());
    ASSERT_TRUE(r) << r.error();
    const MeshData& m = (*r)->meshes.at(0).mesh;
    const Vec3 centre(10, 0, 0);
    EXPECT_EQ(m.vertices[1].pos, Vec3(9, -1, -1)) << "x mirrored, then moved";
    for (std::size_t t = 0; t < m.indices.size(); t += 3) {
        const Vec3 a = m.vertices[m.indices[t]].pos, b2 = m.vertices[m.indices[t + 1]].pos,
                   c = m.vertices[m.indices[t + 2]].pos;
        EXPECT_GT(glm::dot(glm::cross(b2 - a, c - a), (a + b2 + c) / 3.0f - centre), 0.0f);
    }
    for (const Vertex& v : m.vertices) {
        EXPECT_GT(glm::dot(v.normal, v.pos - centre), 0.0f);
        EXPECT_NEAR(glm::length(v.normal), 1.0f, 1e-6f);
    }
}

TEST(GltfModel, SingularTransformGivesUpNormals) {
    GltfBuilder b;
    const int n = b.node(b.mesh({b.triangles({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}})}));
    b.doc.nodes[std::size_t(n)].scale = {0.0, 1.0, 1.0};
    b.root(n);
    Result<PropModel> r = load_bytes(b.glb());
    ASSERT_TRUE(r);
    for (const Vertex& v : (*r)->meshes.at(0).mesh.vertices) EXPECT_EQ(v.normal, Vec3(0, 1, 0));
}

TEST(GltfModel, BaseColourMaths) {
    // No texture: the factor raised to 1 / 2.2 (0.5 gives 186), alpha 255.
    GltfBuilder b;
    const int grey = b.material("grey", {0.5, 0.5, 0.5, 1.0});
    b.root(b.node(b.mesh({b.triangles({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {}, {}, grey)})));
    Result<PropModel> r = load_bytes(b.glb());
    ASSERT_TRUE(r);
    const SingleMaterial& solid = single((*r)->meshes.at(0));
    EXPECT_EQ((*r)->meshes.at(0).name, "grey");
    EXPECT_TRUE(solid.colour.shared);
    EXPECT_EQ(solid.colour.image->pixels, filled_image(4, 4, 186, 186, 186, 255).pixels);

    // A texture pixel (200, 100, 50, 255) times (0.5, 1, 1, 1) gives (100, 100, 50, 255); the
    // texture is the model's own, named after the id and the part.
    GltfBuilder t;
    const int tex = t.texture(*encode_png(filled_image(4, 4, 200, 100, 50, 255)));
    const int mat = t.material("", {0.5, 1.0, 1.0, 1.0}, tex);
    t.root(t.node(t.mesh({t.triangles({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {}, {}, mat),
                          t.triangles({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {}, {}, mat)})));
    Result<PropModel> tr = load_bytes(t.glb(), "C:\\a\\Track Barn.glb");
    ASSERT_TRUE(tr) << tr.error();
    ASSERT_EQ((*tr)->meshes.size(), 2u);
    const SingleMaterial& textured = single((*tr)->meshes[0]);
    EXPECT_EQ(textured.colour.image->pixels, filled_image(4, 4, 100, 100, 50, 255).pixels);
    EXPECT_FALSE(textured.colour.shared);
    // Two primitives of one nameless material: the same name, textures of their own.
    EXPECT_EQ((*tr)->meshes[0].name, "mat0");
    EXPECT_EQ((*tr)->meshes[1].name, "mat0");
    EXPECT_EQ(textured.colour.name, "track_barn_5b24f21a_0");
    EXPECT_EQ(single((*tr)->meshes[1]).colour.name, "track_barn_5b24f21a_1");
}

TEST(GltfModel, TextureNamesPinnedToSipHash) {
    // 5b24f21a: the low 32 bits of SipHash-1-3 (keys 0) of the id's bytes and 0xFF, worked
    // out by a separate implementation of the algorithm.
    EXPECT_EQ(gltf_texture_name("C:\\a\\Track Barn.glb", 0, ""), "track_barn_5b24f21a_0");
    EXPECT_EQ(gltf_texture_name("C:\\a\\Track Barn.glb", 3, "_nm"), "track_barn_5b24f21a_3_nm");
    EXPECT_TRUE(gltf_texture_name("..", 0, "").starts_with("korvath_track_"));
}

TEST(GltfModel, NormalMapGreenFlipped) {
    GltfBuilder b;
    const int tex = b.texture(*encode_png(filled_image(4, 4, 128, 30, 255, 255)));
    const int mat = b.material("n");
    b.doc.materials[std::size_t(mat)].normalTexture.index = tex;
    b.doc.materials[std::size_t(mat)].alphaMode = "MASK";
    b.root(b.node(b.mesh({b.triangles({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {}, {}, mat)})));
    Result<PropModel> r = load_bytes(b.glb(), "n.glb");
    ASSERT_TRUE(r);
    const SingleMaterial& m = single((*r)->meshes.at(0));
    ASSERT_TRUE(m.normal);
    EXPECT_EQ(m.normal->image->pixels, filled_image(4, 4, 128, 225, 255, 255).pixels);
    EXPECT_EQ(m.normal->name, gltf_texture_name("n.glb", 0, "_nm"));
    EXPECT_TRUE(m.alpha_test);
}

// Parts on one textured material share its pixels, each texture under a name of its own,
// so a model of many parts holds each picture once. A cache at its budget makes no more:
// the part falls back to its base colour and no normal map.
TEST(GltfModel, PartsShareTexturePixels) {
    GltfBuilder b;
    const int tex = b.texture(*encode_png(filled_image(4, 4, 200, 100, 50, 255)));
    const int mat = b.material("m", {0.5, 1, 1, 1}, tex);
    b.doc.materials[std::size_t(mat)].normalTexture.index = tex;
    const std::vector<Vec3> tri = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    b.root(b.node(b.mesh({b.triangles(tri, {}, {}, mat), b.triangles(tri, {}, {}, mat)})));
    const std::vector<std::uint8_t> glb = b.glb();
    Result<PropModel> r = load_bytes(glb);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ((*r)->meshes.size(), 2u);
    const SingleMaterial& first = single((*r)->meshes[0]);
    const SingleMaterial& second = single((*r)->meshes[1]);
    EXPECT_EQ(first.colour.name, gltf_texture_name("m.glb", 0, ""));
    EXPECT_EQ(second.colour.name, gltf_texture_name("m.glb", 1, ""));
    ASSERT_TRUE(first.colour.image && first.normal && second.normal);
    EXPECT_EQ(first.colour.image, second.colour.image);
    EXPECT_EQ(first.normal->image, second.normal->image);
    EXPECT_EQ(first.colour.image->pixels.at(0), 100);
    EXPECT_EQ(first.normal->image->pixels.at(0), 200);  // no factor on the normal map

    Result<GltfDocument> doc = read_gltf_document(GltfSource(std::span<const std::uint8_t>(glb)));
    ASSERT_TRUE(doc);
    GltfPixelCache full;
    full.bytes = kMaxModelTextureBytes;
    std::optional<ModelMesh> part = import_gltf_meshes("m.glb", 0, (*doc)->meshes.at(0).primitives.at(0),
                                                       Mat4(1.0f), **doc, &full);
    ASSERT_TRUE(part);
    EXPECT_TRUE(single(*part).colour.name.starts_with("solid_")) << single(*part).colour.name;
    EXPECT_FALSE(single(*part).normal);
}

// Every texture a part takes counts against the model's budget, the editor's own copy of it
// (one per texture name, with its mip levels) included, also when the pixels are shared: a
// picture on eight parts was counted once and uploaded sixteen times.
TEST(GltfModel, TextureBudgetCountsEveryTexture) {
    GltfBuilder b;
    const int tex = b.texture(*encode_png(filled_image(4, 4, 200, 100, 50, 255)));
    const int mat = b.material("m", {1, 1, 1, 1}, tex);
    b.root(b.node(b.mesh({b.triangles({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {}, {}, mat)})));
    const std::vector<std::uint8_t> glb = b.glb();
    Result<GltfDocument> doc = read_gltf_document(GltfSource(std::span<const std::uint8_t>(glb)));
    ASSERT_TRUE(doc);
    const tinygltf::Primitive& prim = (*doc)->meshes.at(0).primitives.at(0);
    constexpr std::uint64_t pixels = 4 * 4 * 4, mips = pixels + 2 * 2 * 4 + 4;

    const struct {
        const char* name;
        std::uint64_t room;  // left in the budget
        bool made_before;    // the pixels are already in the cache
        bool textured;
    } rows[] = {
        {"room for pixels and copy", pixels + mips, false, true},
        {"room for the pixels alone", pixels, false, false},
        {"shared pixels, room for the copy", mips, true, true},
        {"shared pixels, no room for the copy", mips - 1, true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        GltfPixelCache cache;
        if (row.made_before) {
            ASSERT_TRUE(import_gltf_meshes("m.glb", 0, prim, Mat4(1.0f), **doc, &cache));
            ASSERT_EQ(cache.made.size(), 1u);
        }
        cache.bytes = kMaxModelTextureBytes - row.room;
        std::optional<ModelMesh> part = import_gltf_meshes("m.glb", 1, prim, Mat4(1.0f), **doc, &cache);
        ASSERT_TRUE(part);
        EXPECT_EQ(single(*part).colour.name.starts_with("solid_"), !row.textured) << single(*part).colour.name;
        EXPECT_LE(cache.bytes, kMaxModelTextureBytes);
    }
}

// A picture larger than the export writes is brought to its size once, as it is decoded:
// one 16384 x 4096 picture on eight parts, with eight factors and as their normal map, made
// every copy at full size (68 s and 1.5 GB for the model). The export's own scaling of the
// picture gives the same bytes.
TEST(GltfModel, LargePictureScaledOnceForAllParts) {
    Rgba8Image picture = filled_image(4096, 1024, 0, 0, 0, 255);
    for (std::size_t i = 0; i < picture.pixels.size(); ++i) picture.pixels[i] = std::uint8_t(i * 7 % 251);
    GltfBuilder b;
    const int tex = b.texture(*encode_png(picture));
    std::vector<tinygltf::Primitive> prims;
    for (int k = 0; k < 8; ++k) {
        const int mat = b.material("m" + std::to_string(k), {1.0 - k * 0.1, 1, 1, 1}, tex);
        b.doc.materials[std::size_t(mat)].normalTexture.index = tex;
        prims.push_back(b.triangles({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {}, {}, mat));
    }
    b.root(b.node(b.mesh(std::move(prims))));
    Result<PropModel> r = load_bytes(b.glb());
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ((*r)->meshes.size(), 8u);
    const SingleMaterial& first = single((*r)->meshes[0]);
    for (const ModelMesh& part : (*r)->meshes) {
        SCOPED_TRACE(part.name);
        const SingleMaterial& m = single(part);
        ASSERT_TRUE(m.colour.image && m.normal);
        EXPECT_EQ(m.colour.image->width, 2048u);
        EXPECT_EQ(m.colour.image->height, 512u);
        EXPECT_EQ(m.normal->image, first.normal->image) << "one normal map for all";
    }
    EXPECT_EQ(first.normal->image->width, 2048u);
    // Factor 1: the export writes what it wrote when it scaled the full picture itself.
    EXPECT_EQ(encode_texture_dds(*first.colour.image, false).value(), encode_texture_dds(picture, false).value());
}

// A PNG whose header promises w x h RGBA pixels, `padding` bytes of an unknown chunk, and
// rows that do not inflate: the decoder gives up on it at once, as it does on a cut-short
// file after its rows.
std::vector<std::uint8_t> png_of_broken_rows(std::uint32_t w, std::uint32_t h, std::size_t padding) {
    std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
    auto be32 = [&](std::uint32_t v) {
        for (int k = 3; k >= 0; --k) png.push_back(std::uint8_t(v >> (8 * k)));
    };
    auto chunk = [&](const char* type, const std::vector<std::uint8_t>& data) {
        be32(std::uint32_t(data.size()));
        const std::size_t at = png.size();
        png.insert(png.end(), type, type + 4);
        png.insert(png.end(), data.begin(), data.end());
        be32(std::uint32_t(crc32(0, png.data() + at, uInt(png.size() - at))));
    };
    std::vector<std::uint8_t> ihdr;
    for (std::uint32_t v : {w, h}) {
        for (int k = 3; k >= 0; --k) ihdr.push_back(std::uint8_t(v >> (8 * k)));
    }
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
    chunk("IHDR", ihdr);
    chunk("prVt", std::vector<std::uint8_t>(padding, 0));
    chunk("IDAT", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
    chunk("IEND", {});
    return png;
}

// A picture is counted against the model's budget from its header, before it is decoded: a
// picture that then failed to decode cost nothing, so a model could ask for it again and
// again (200 entries naming one cut-short 16384 x 4096 PNG took 200 s). The failed picture
// here takes the whole budget; the small one after it is then not decoded.
TEST(GltfModel, PictureThatFailsIsChargedBeforeItIsDecoded) {
    const struct {
        const char* name;
        std::uint32_t w, h;
        bool later_textured;
    } rows[] = {
        {"16384 x 4096, the whole budget", 16384, 4096, false},
        {"64 x 64", 64, 64, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        GltfBuilder b;
        const int broken = b.material("broken", {1, 0, 0, 1}, b.texture(png_of_broken_rows(row.w, row.h, 250000)));
        const int good = b.material("good", {0, 0, 1, 1}, b.texture(*encode_png(filled_image(4, 4, 1, 2, 3, 255))));
        const std::vector<Vec3> tri = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
        b.root(b.node(b.mesh({b.triangles(tri, {}, {}, broken), b.triangles(tri, {}, {}, good)})));
        Result<PropModel> r = load_bytes(b.glb());
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(single((*r)->meshes.at(0)).colour.name, "solid_ff0000ff");
        EXPECT_EQ(single((*r)->meshes.at(1)).colour.name.starts_with("solid_"), !row.later_textured);
    }
}

// Image entries of one picture (the same bytes in three views) share one decoding of it,
// and each shows it, also in a document read twice because the reader refused one of its
// images: the second reading takes the pictures the first decoded.
TEST(GltfModel, EntriesOfOnePictureShowIt) {
    GltfBuilder b;
    const std::vector<std::uint8_t> png = *encode_png(filled_image(4, 4, 10, 20, 30, 255));
    std::vector<tinygltf::Primitive> parts;
    const std::vector<Vec3> tri = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    for (int k = 0; k < 3; ++k) parts.push_back(b.triangles(tri, {}, {}, b.material("m", {1, 1, 1, 1}, b.texture(png))));
    const int refused = b.material("refused", {0, 1, 0, 1}, b.texture(png));
    b.doc.images.back().bufferView = 99;
    parts.push_back(b.triangles(tri, {}, {}, refused));
    b.root(b.node(b.mesh(std::move(parts))));
    Result<PropModel> r = load_bytes(b.glb());
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ((*r)->meshes.size(), 4u);
    for (std::size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        const TextureRef& t = single((*r)->meshes[k]).colour;
        ASSERT_TRUE(t.image);
        EXPECT_EQ(t.image->pixels, filled_image(4, 4, 10, 20, 30, 255).pixels);
    }
    EXPECT_EQ(single((*r)->meshes[3]).colour.name, "solid_00ff00ff");
}

// Positions that are not numbers, or that a transform takes past the range of floats, loaded
// "OK" and reached the scene and the export.
TEST(GltfModel, NonFiniteVerticesRefused) {
    const std::vector<Vec3> tri = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    struct Row {
        const char* name;
        std::function<void(GltfBuilder&)> make;
    };
    // 48 vertices with normals on an unmoved node: their 144 floats are checked where they
    // lie, 32 at a time, the NaN in the fourth group. And 400 vertices, which are made and
    // checked a few hundred at a time, the NaN in a later block than the first.
    std::vector<Vec3> strip, long_strip;
    for (int i = 0; i < 48; ++i) strip.push_back({float(i), float(i % 2), 0});
    strip[37].y = NAN;
    for (int i = 0; i < 400; ++i) long_strip.push_back({float(i), float(i % 2), 0});
    long_strip[390].z = INFINITY;
    const std::vector<Row> rows = {
        {"NaN position", [](GltfBuilder& b) { b.root(b.node(b.mesh({b.triangles({{0, 0, 0}, {NAN, 0, 0}, {0, 1, 0}})}))); }},
        {"NaN position of a large part",
         [&](GltfBuilder& b) { b.root(b.node(b.mesh({b.triangles(strip, std::vector<Vec3>(48, Vec3{0, 0, 1}))}))); }},
        {"infinite position past the first block of vertices",
         [&](GltfBuilder& b) { b.root(b.node(b.mesh({b.triangles(long_strip, std::vector<Vec3>(400, Vec3{0, 0, 1}))}))); }},
        {"infinite position",
         [](GltfBuilder& b) { b.root(b.node(b.mesh({b.triangles({{0, 0, 0}, {1, 0, 0}, {0, -INFINITY, 0}})}))); }},
        {"node matrix of 1e39", [&](GltfBuilder& b) {
             b.root(b.node(b.mesh({b.triangles(tri)})));
             b.doc.nodes.back().matrix = {1e39, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}; }},
        {"rotation of 1e300", [&](GltfBuilder& b) {
             b.root(b.node(b.mesh({b.triangles(tri)})));
             b.doc.nodes.back().rotation = {1e300, 0, 0, 1}; }},
        {"two nested scales of 1e38", [&](GltfBuilder& b) {
             const int child = b.node(b.mesh({b.triangles(tri)}));
             b.doc.nodes.back().scale = {1e38, 1e38, 1e38};
             b.root(b.node(-1, {child}));
             b.doc.nodes.back().scale = {1e38, 1e38, 1e38}; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        GltfBuilder b;
        row.make(b);
        Result<PropModel> r = load_bytes(b.glb());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Could not load model m.glb: it has vertices that are not finite numbers");
    }
    // The largest finite transform that stays in floats still loads.
    GltfBuilder big;
    big.root(big.node(big.mesh({big.triangles(tri)})));
    big.doc.nodes.back().scale = {1e38, 1e38, 1e38};
    EXPECT_TRUE(load_bytes(big.glb()));
}

// A uv that is not a number reached the kn5's vertices; it becomes 0, with and without
// normals (the faceted path reads uvs apart), and the finite ones stay as they were. Also
// in a part large enough that its uvs are checked 32 floats at a time (48 uvs, the bad ones
// past the first 32 floats), and in one whose vertices are made a few hundred at a time (402
// uvs, the bad ones in a later block than the first, whose uvs stay).
TEST(GltfModel, NonFiniteUvsBecomeZero) {
    for (const std::size_t count : {std::size_t{3}, std::size_t{48}, std::size_t{402}}) {
        for (const bool with_normals : {true, false}) {
            SCOPED_TRACE(fmt::format("{} vertices, {}", count, with_normals ? "normals" : "faceted"));
            std::vector<Vec3> pos;
            std::vector<Vec2> uv, expected;
            for (std::size_t i = 0; i < count; ++i) {
                pos.push_back({float(i % 3 == 1), float(i % 3 == 2), float(i / 3)});
                uv.push_back({0.25f, 0.75f});
                expected.push_back({0.25f, 0.75f});
            }
            uv[count - 3] = {NAN, 0.5f};
            uv[count - 2] = {INFINITY, -INFINITY};
            expected[count - 3] = {0.0f, 0.5f};
            expected[count - 2] = {0.0f, 0.0f};
            GltfBuilder b;
            tinygltf::Primitive p =
                b.triangles(pos, with_normals ? std::vector<Vec3>(count, Vec3{0, 0, 1}) : std::vector<Vec3>{});
            p.attributes["TEXCOORD_0"] = b.vec2s(uv);
            b.root(b.node(b.mesh({p})));
            Result<PropModel> r = load_bytes(b.glb());
            ASSERT_TRUE(r) << r.error();
            std::vector<Vec2> uvs;
            for (const Vertex& v : (*r)->meshes.at(0).mesh.vertices) uvs.push_back(v.uv);
            EXPECT_EQ(uvs, expected);
        }
    }
}

// The walk visits each node once, the last root and the last child first and a node's
// parts before those of its descendants.
TEST(GltfModel, NodeWalkOrderCyclesAndSharedChildren) {
    GltfBuilder b;
    auto named = [&](const char* name) {
        return b.mesh({b.triangles({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {}, {}, b.material(name))});
    };
    //   root A -> [C, D]      root B -> [C]       D -> [A] (a cycle back to the root)
    const int c = b.node(named("C"));
    const int a = b.node(named("A"), {c});
    const int d = b.node(named("D"), {a});
    b.doc.nodes[std::size_t(a)].children.push_back(d);
    const int bb = b.node(named("B"), {c});
    b.root(a);
    b.root(bb);
    Result<PropModel> r = load_bytes(b.glb());
    ASSERT_TRUE(r);
    std::vector<std::string> names;
    for (const ModelMesh& m : (*r)->meshes) names.push_back(m.name);
    EXPECT_EQ(names, (std::vector<std::string>{"B", "C", "A", "D"}));
}

TEST(GltfModel, MalformedPrimitivesLeftOut) {
    const std::vector<Vec3> tri = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    struct Row {
        const char* name;
        std::function<void(GltfBuilder&, tinygltf::Primitive&)> spoil;
        std::size_t meshes;  // of the good primitive and the spoilt one
    };
    const std::vector<Row> rows = {
        {"accessor past its view", [](GltfBuilder& b, tinygltf::Primitive& p) {
             b.doc.accessors[std::size_t(p.attributes["POSITION"])].count = 4; }, 1},
        {"view past its buffer", [](GltfBuilder& b, tinygltf::Primitive& p) {
             const int acc = p.attributes["POSITION"];
             b.doc.bufferViews[std::size_t(b.doc.accessors[std::size_t(acc)].bufferView)].byteOffset = 1u << 20; }, 1},
        {"huge count", [](GltfBuilder& b, tinygltf::Primitive& p) {
             b.doc.accessors[std::size_t(p.attributes["POSITION"])].count = std::size_t{1} << 62; }, 1},
        {"offset far past", [](GltfBuilder& b, tinygltf::Primitive& p) {
             b.doc.accessors[std::size_t(p.attributes["POSITION"])].byteOffset = std::size_t{1} << 20; }, 1},
        {"non-float positions", [](GltfBuilder& b, tinygltf::Primitive& p) {
             b.doc.accessors[std::size_t(p.attributes["POSITION"])].componentType = TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT; }, 1},
        {"no positions", [](GltfBuilder&, tinygltf::Primitive& p) { p.attributes.erase("POSITION"); }, 1},
        {"accessor index out of range", [](GltfBuilder&, tinygltf::Primitive& p) { p.attributes["POSITION"] = 99; }, 1},
        {"indices past their view", [](GltfBuilder& b, tinygltf::Primitive& p) {
             p.indices = b.indices({0, 1, 2});
             b.doc.accessors[std::size_t(p.indices)].count = 100; }, 1},
        {"signed indices", [](GltfBuilder& b, tinygltf::Primitive& p) {
             p.indices = b.indices({0, 1, 2});
             b.doc.accessors[std::size_t(p.indices)].componentType = TINYGLTF_COMPONENT_TYPE_INT; }, 1},
        {"index accessor out of range", [](GltfBuilder&, tinygltf::Primitive& p) { p.indices = 99; }, 1},
        {"index accessor without a view", [](GltfBuilder& b, tinygltf::Primitive& p) {
             p.indices = b.accessor(-1, TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT, TINYGLTF_TYPE_SCALAR, 3); }, 1},
        {"material out of range", [](GltfBuilder&, tinygltf::Primitive& p) { p.material = 42; }, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        GltfBuilder b;
        tinygltf::Primitive good = b.triangles(tri);
        tinygltf::Primitive bad = b.triangles(tri);
        row.spoil(b, bad);
        b.root(b.node(b.mesh({good, bad})));
        Result<PropModel> r = load_bytes(b.glb());
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ((*r)->meshes.size(), row.meshes);
        if (row.meshes == 2) {
            EXPECT_EQ((*r)->meshes[1].name, "mat0");
        }
    }
}

TEST(GltfModel, ShortAttributesAndStrayIndices) {
    const std::vector<Vec3> quad = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    GltfBuilder b;
    // NORMAL and TEXCOORD_0 one short: both absent, so faceted with (x, z) uvs; the second
    // triangle names position 7 and is dropped, and a stray index at the end too.
    tinygltf::Primitive p = b.triangles(quad, {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}}, {0, 1, 2, 0, 2, 7, 3});
    p.attributes["TEXCOORD_0"] = b.vec2s({{0, 0}, {1, 0}, {1, 1}});
    b.root(b.node(b.mesh({p})));
    Result<PropModel> r = load_bytes(b.glb());
    ASSERT_TRUE(r);
    const MeshData& m = (*r)->meshes.at(0).mesh;
    ASSERT_EQ(m.vertices.size(), 3u);
    EXPECT_EQ(m.indices, (std::vector<std::uint32_t>{0, 1, 2}));
    EXPECT_EQ(m.vertices[2].uv, Vec2(1, 0));

    // Stray indices anywhere in a longer list, 32- and 16-bit: only their triangles go.
    for (const int component : {TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT, TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT}) {
        SCOPED_TRACE(component);
        GltfBuilder s;
        const std::vector<std::uint32_t> idx = {0, 1, 2, 9, 1, 2, 0, 2, 3, 3, 4, 1, 2, 3, 0};
        std::vector<std::uint16_t> idx16(idx.begin(), idx.end());
        tinygltf::Primitive q = s.triangles(quad, {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}});
        q.indices = component == TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT
                        ? s.indices(idx)
                        : s.accessor(s.view(idx16.data(), idx16.size() * 2), component, TINYGLTF_TYPE_SCALAR, idx16.size());
        s.root(s.node(s.mesh({q})));
        Result<PropModel> kept = load_bytes(s.glb());
        ASSERT_TRUE(kept);
        EXPECT_EQ((*kept)->meshes.at(0).mesh.indices, (std::vector<std::uint32_t>{0, 1, 2, 0, 2, 3, 2, 3, 0}));
    }
}

// Index lists far longer than the reader's working blocks, in every width and on plain and
// mirroring nodes, against the rule worked out here: whole triangles whose three corners
// name a position, in order, turned when mirrored. Stray corners are spread over the list,
// so they fall inside blocks, on their edges and in the vector loops' tails.
TEST(GltfModel, LongIndexListsKeepWholeTrianglesInRange) {
    struct Row {
        const char* name;
        int component;
        std::size_t positions;
        std::uint32_t stray_every;  // 0: every index in range
        std::size_t offset;         // bytes before the first index in its view
    };
    const std::vector<Row> rows = {
        {"32-bit, all in range", TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT, 1000, 0, 0},
        {"32-bit, strays", TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT, 1000, 389, 0},
        {"32-bit, misaligned", TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT, 1000, 0, 2},
        {"16-bit, strays", TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT, 1000, 97, 0},
        {"8-bit, strays", TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE, 200, 13, 0},
    };
    constexpr std::size_t count = 3 * 5000 + 2;  // past three blocks, and two loose indices
    for (const Row& row : rows) {
        for (const bool mirrored : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (mirrored ? ", mirrored" : ""));
            std::vector<std::uint32_t> idx(count);
            std::uint32_t state = 12345;
            for (std::size_t i = 0; i < count; ++i) {
                state = state * 1103515245u + 12345u;
                idx[i] = (state >> 8) % std::uint32_t(row.positions);
                if (row.stray_every != 0 && (state >> 4) % row.stray_every == 0) {
                    idx[i] = std::uint32_t(row.positions) + (state >> 20) % 5;
                }
            }
            const std::size_t width = row.component == TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT     ? 4
                                      : row.component == TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT ? 2
                                                                                                : 1;
            std::vector<std::uint8_t> bytes(row.offset);
            for (const std::uint32_t x : idx) {
                for (std::size_t k = 0; k < width; ++k) bytes.push_back(std::uint8_t(x >> (8 * k)));
            }
            std::vector<std::uint32_t> want;
            for (std::size_t t = 0; t + 3 <= count; t += 3) {
                if (idx[t] < row.positions && idx[t + 1] < row.positions && idx[t + 2] < row.positions) {
                    want.insert(want.end(), {idx[t], mirrored ? idx[t + 2] : idx[t + 1], mirrored ? idx[t + 1] : idx[t + 2]});
                }
            }

            GltfBuilder b;
            std::vector<Vec3> pos(row.positions), nrm(row.positions, Vec3(0, 1, 0));
            for (std::size_t i = 0; i < pos.size(); ++i) pos[i] = Vec3(float(i), 0, float(i % 7));
            tinygltf::Primitive p = b.triangles(pos, nrm);
            p.indices = b.accessor(b.view(bytes.data(), bytes.size()), row.component, TINYGLTF_TYPE_SCALAR, count,
                                   row.offset);
            const int node = b.node(b.mesh({p}));
            if (mirrored) b.doc.nodes[std::size_t(node)].scale = {-1, 1, 1};
            b.root(node);
            Result<PropModel> r = load_bytes(b.glb());
            ASSERT_TRUE(r) << r.error();
            const MeshData& m = (*r)->meshes.at(0).mesh;
            EXPECT_EQ(m.vertices.size(), row.positions);
            EXPECT_EQ(m.indices, want);
        }
    }
}

TEST(GltfModel, BrokenImagesFallBackToBaseColour) {
    const std::vector<std::uint8_t> junk = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 1, 2, 3};
    struct Row {
        const char* name;
        std::function<int(GltfBuilder&)> texture;
    };
    const std::vector<Row> rows = {
        {"undecodable bytes", [&](GltfBuilder& b) { return b.texture(junk); }},
        {"texture out of range", [](GltfBuilder&) { return 7; }},
        {"image out of range", [&](GltfBuilder& b) {
             const int t = b.texture(junk);
             b.doc.textures[std::size_t(t)].source = 5;
             return t; }},
        {"image view past its buffer", [&](GltfBuilder& b) {
             const int t = b.texture(*encode_png(filled_image(4, 4, 1, 2, 3, 255)));
             b.doc.bufferViews[std::size_t(b.doc.images.back().bufferView)].byteLength = 1u << 30;
             return t; }},
        {"progressive JPEG of 2000 scans",
         [](GltfBuilder& b) { return b.texture(test::jpeg_scan_bomb(16, 16, 2000), "image/jpeg"); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        GltfBuilder b;
        const int mat = b.material("m", {1.0, 0.0, 0.0, 1.0}, row.texture(b));
        b.root(b.node(b.mesh({b.triangles({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {}, {}, mat)})));
        Result<PropModel> r = load_bytes(b.glb());
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(single((*r)->meshes.at(0)).colour.name, "solid_ff0000ff");
    }
}

// Images for which tinygltf would give up the whole document: the document is read again
// without them, so only their own material loses its picture.
TEST(GltfModel, ImagesTheReaderRefusesFallBackToBaseColour) {
    // JSON documents: one triangle, its material red with the texture of image 0.
    auto doc = [](const std::string& image, const std::string& more_views = "") {
        return R"({"asset":{"version":"2.0"},"buffers":[{"byteLength":36,)"
               R"("uri":"data:application/octet-stream;base64,AAAAAAAAAAAAAAAAAACAPwAAAAAAAAAAAAAAAAAAgD8AAAAA"}],)"
               R"("bufferViews":[{"buffer":0,"byteLength":36})" + more_views + R"(],)"
               R"("accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3"}],)"
               R"("images":[)" + image + R"(],"textures":[{"source":0}],)"
               R"("materials":[{"pbrMetallicRoughness":{"baseColorFactor":[1,0,0,1],"baseColorTexture":{"index":0}}}],)"
               R"("meshes":[{"primitives":[{"attributes":{"POSITION":0},"material":0}]}],"nodes":[{"mesh":0}],)"
               R"("scenes":[{"nodes":[0]}]})";
    };
    struct Row {
        const char* name;
        std::string json;
    };
    const std::vector<Row> rows = {
        {"empty data URI", doc(R"({"uri":"data:image/png;base64,"})")},
        {"data URI decoding to nothing", doc(R"({"uri":"data:application/gltf-buffer;base64,Q=="})")},
        {"both uri and view", doc(R"({"uri":"x.png","bufferView":0})")},
        {"neither uri nor view", doc(R"({"name":"x"})")},
        {"uri not text", doc(R"({"uri":5})")},
        {"view not an integer", doc(R"({"bufferView":0.5})")},
        {"view out of range", doc(R"({"bufferView":9})")},
        {"view's buffer out of range", doc(R"({"bufferView":1})", R"(,{"buffer":7,"byteLength":4})")},
        {"not an object", doc("7")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Result<PropModel> r = load_bytes({row.json.begin(), row.json.end()}, "m.gltf");
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ((*r)->meshes.at(0).mesh.vertices.at(1).pos, Vec3(1, 0, 0));
        EXPECT_EQ(single((*r)->meshes.at(0)).colour.name, "solid_ff0000ff");
    }
    // Nothing to replace: the reader's own message stands.
    const std::string broken = doc(R"({"uri":"x.png"})").replace(0, 1, "[");
    EXPECT_FALSE(load_bytes({broken.begin(), broken.end()}));

    // Binary: the good image keeps its picture and the buffer its bytes.
    GltfBuilder b;
    const int good = b.material("good", {1, 1, 1, 1}, b.texture(*encode_png(filled_image(4, 4, 1, 2, 3, 255))));
    const int bad = b.material("bad", {0, 0, 1, 1}, b.texture(*encode_png(filled_image(4, 4, 1, 2, 3, 255))));
    b.doc.images.back().bufferView = 99;
    const std::vector<Vec3> tri = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    b.root(b.node(b.mesh({b.triangles(tri, {}, {}, good), b.triangles(tri, {}, {}, bad)})));
    Result<PropModel> r = load_bytes(b.glb());
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ((*r)->meshes.size(), 2u);
    EXPECT_EQ((*r)->meshes[0].mesh.vertices.at(1).pos, Vec3(1, 0, 0));
    const TextureRef& picture = single((*r)->meshes[0]).colour;
    EXPECT_EQ(picture.name, gltf_texture_name("m.glb", 0, ""));
    ASSERT_TRUE(picture.image);
    EXPECT_EQ(picture.image->pixels.at(0), 1);
    EXPECT_EQ(single((*r)->meshes[1]).colour.name, "solid_0000ffff");

    // Cut short as well: the second reading keeps the header's length, so the file stays
    // refused rather than read past its end.
    std::vector<std::uint8_t> cut = b.glb();
    cut.resize(cut.size() - 4);
    EXPECT_FALSE(load_bytes(cut));
}

TEST(GltfModel, ReaderErrorsAndDeepNesting) {
    const std::vector<std::uint8_t> truncated = {'g', 'l', 'T', 'F', 2, 0, 0, 0};
    Result<PropModel> bytes = load_bytes(truncated, "tovrin/x");
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error(), "Too short data size for glTF Binary.") << "compiled-in: the reader's text alone";

    // A BIN chunk and its buffer claiming 4 bytes more than the file holds: tinygltf's own
    // check would let it read them past the end.
    GltfBuilder b;
    b.root(b.node(b.mesh({b.triangles({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}})})));
    std::vector<std::uint8_t> glb = b.glb();
    std::string text(glb.begin(), glb.end());
    const std::size_t at = text.find(R"("buffers":[{"byteLength":36})");
    ASSERT_NE(at, std::string::npos);
    text.replace(at + 25, 2, "40");
    std::uint32_t json_length = 0;
    std::memcpy(&json_length, text.data() + 12, 4);
    ASSERT_EQ(text.size(), 20 + json_length + 8 + 36);
    const std::uint32_t claimed = 40;
    std::memcpy(text.data() + 20 + json_length, &claimed, 4);
    Result<PropModel> overlong = load_bytes({text.begin(), text.end()});
    ASSERT_FALSE(overlong);
    EXPECT_EQ(overlong.error(), "BIN Chunk data length exceeds the GLB size.");

    std::string deep = R"({"asset":{"version":"2.0"},"extras":)";
    deep += std::string(100000, '[') + std::string(100000, ']') + "}";
    const std::vector<std::uint8_t> deep_bytes(deep.begin(), deep.end());
    Result<PropModel> nested = load_bytes(deep_bytes);
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error(), "its JSON nests more than 512 levels deep");
}

// A one-triangle model whose JSON holds `padding` unused: the reader's tree and records of
// it once took gigabytes for a file of megabytes (32 M zeros in "extras": 6.5 GB, 83 s).
std::string padded_triangle(const std::string& padding) {
    GltfBuilder b;
    b.root(b.node(b.mesh({b.triangles({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}})})));
    std::string json = b.json();
    return json.insert(json.find('{') + 1, padding + ",");
}

std::string repeated(std::string_view item, std::size_t n) {
    std::string out;
    out.reserve(n * (item.size() + 1));
    for (std::size_t i = 0; i < n; ++i) out.append(i == 0 ? "" : ",").append(item);
    return out;
}

// What the JSON of a model may cost is bounded before it is read, whatever asks for the
// memory: values under "extras" or "extensions", records of the document's lists (an empty
// material is 2 KB), members of a map. Each bomb row is a file of 1 to 9 MB.
TEST(GltfFile, JsonThatWouldTakeGigabytesRefused) {
    test::TempDir dir;
    const std::filesystem::path model = dir.path() / "bomb.gltf";
    std::string keys;
    for (int i = 0; i < 700000; ++i) keys.append(i == 0 ? "" : ",").append(fmt::format("\"k{}\":0", i));
    const struct {
        const char* name;
        std::string padding;
        bool refused;
    } rows[] = {
        {"a million zeros in extras", R"("extras":[)" + repeated("0", 1000000) + "]", true},
        {"a million zeros in an extension", R"("extensions":{"X":[)" + repeated("0", 1000000) + "]}", true},
        {"a million zeros in an escaped extras", R"("extr\u0061s":[)" + repeated("0", 1000000) + "]", true},
        {"150 000 empty materials", R"("materials":[)" + repeated("{}", 150000) + "]", true},
        {"700 000 keys in extras", R"("extras":{)" + keys + "}", true},
        {"ten thousand empty nodes", R"("nodes":[)" + repeated("{}", 10000) + "]", false},
        {"a hundred thousand zeros in extras", R"("extras":[)" + repeated("0", 100000) + "]", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        write_file(model, padded_triangle(row.padding));
        Result<PropModel> r = load_gltf_model(GltfSource(model), model.string());
        if (!row.refused) {
            EXPECT_TRUE(r) << r.error();
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Could not load model " + model.string() + ": its JSON would take more than 256 MiB to read");
    }
}

TEST(GltfFile, JsonWithExternalAndEmbeddedBuffers) {
    test::TempDir dir;
    std::filesystem::create_directories(dir.path() / "models");
    std::filesystem::create_directories(dir.path() / "bin");
    const float tri[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    write_file(dir.path() / "bin" / "tri.bin", {reinterpret_cast<const char*>(tri), sizeof tri});
    auto doc_with_uri = [](const std::string& uri) {
        return R"({"asset":{"version":"2.0"},"buffers":[{"uri":")" + uri +
               R"(","byteLength":36}],"bufferViews":[{"buffer":0,"byteLength":36}],)"
               R"("accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3"}],)"
               R"("meshes":[{"primitives":[{"attributes":{"POSITION":0}}]}],"nodes":[{"mesh":0}],)"
               R"("scenes":[{"nodes":[0]}]})";
    };
    const std::filesystem::path model = dir.path() / "models" / "tri.gltf";

    // A path below the model's folder is ordinary; one reaching out of it is refused
    // (see UrisLeavingTheFolderRefused).
    std::filesystem::create_directories(dir.path() / "models" / "bin");
    std::filesystem::copy_file(dir.path() / "bin" / "tri.bin", dir.path() / "models" / "bin" / "tri.bin");
    write_file(model, doc_with_uri("bin/tri.bin"));
    Result<PropModel> ok = load_gltf_model(GltfSource(model), model.string());
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ((*ok)->meshes.at(0).mesh.vertices[1].pos, Vec3(1, 0, 0));
    write_file(model, doc_with_uri("../bin/tri.bin"));
    EXPECT_FALSE(load_gltf_model(GltfSource(model), model.string()));

    // Absolute paths and other schemes are never opened, though the file is there.
    const std::string absolute = (dir.path() / "bin" / "tri.bin").string();
    for (const std::string& uri : std::vector<std::string>{absolute, "file://" + absolute, "http://127.0.0.1/tri.bin"}) {
        SCOPED_TRACE(uri);
        write_file(model, doc_with_uri(uri));
        Result<PropModel> refused = load_gltf_model(GltfSource(model), "tri");
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().starts_with("Could not load model tri: ")) << refused.error();
    }

    // A folder with the buffer's name beside the model is no file.
    std::filesystem::create_directories(dir.path() / "models" / "dir.bin");
    write_file(model, doc_with_uri("dir.bin"));
    EXPECT_FALSE(load_gltf_model(GltfSource(model), "tri"));

    // The JSON form of a builder document embeds its buffer as a data URI.
    GltfBuilder b;
    b.root(b.node(b.mesh({b.triangles({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}})})));
    write_file(model, b.json());
    EXPECT_TRUE(load_gltf_model(GltfSource(model), "tri"));
}

// A one-triangle document whose buffers are `buffers` (JSON objects) and whose one
// primitive reads the first; with `image_uri`, its material is red with that picture.
std::string document_with_buffers(const std::vector<std::string>& buffers, const std::string& image_uri = "") {
    std::string list;
    for (const std::string& b : buffers) list += (list.empty() ? "" : ",") + b;
    std::string out = R"({"asset":{"version":"2.0"},"buffers":[)" + list +
                      R"(],"bufferViews":[{"buffer":0,"byteLength":36}],)"
                      R"("accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3"}],)"
                      R"("meshes":[{"primitives":[{"attributes":{"POSITION":0},"material":0}]}],"nodes":[{"mesh":0}],)"
                      R"("scenes":[{"nodes":[0]}],"materials":[{"pbrMetallicRoughness":{"baseColorFactor":[1,0,0,1])";
    if (!image_uri.empty()) {
        out += R"(,"baseColorTexture":{"index":0}}}],"textures":[{"source":0}],"images":[{"uri":")" + image_uri + R"("}]})";
    } else {
        out += "}}]}";
    }
    return out;
}

std::string buffer_of(const std::string& uri, std::uint64_t bytes = 36) {
    return R"({"uri":")" + uri + R"(","byteLength":)" + std::to_string(bytes) + "}";
}

// Buffer and image URIs that leave the model's folder read any file on the disk into the
// model (and into a shared export): refused whatever their spelling, and through links.
TEST(GltfFile, UrisLeavingTheFolderRefused) {
    test::TempDir dir;
    const std::filesystem::path pkg = dir.path() / "pkg";
    std::filesystem::create_directories(pkg / "sub" / "deeper");
    const float tri[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    const std::string_view tri_bytes(reinterpret_cast<const char*>(tri), sizeof tri);
    write_file(dir.path() / "secret.bin", tri_bytes);
    write_file(pkg / "sub" / "tri.bin", tri_bytes);
    const std::vector<std::uint8_t> white = *encode_png(filled_image(4, 4, 255, 255, 255, 255));
    write_file(dir.path() / "secret.png", {reinterpret_cast<const char*>(white.data()), white.size()});
    write_file(pkg / "sub" / "pic.png", {reinterpret_cast<const char*>(white.data()), white.size()});
    std::filesystem::create_symlink("../secret.bin", pkg / "link.bin");
    std::filesystem::create_symlink("../secret.png", pkg / "link.png");
    const std::filesystem::path model = pkg / "m.gltf";

    const struct {
        const char* uri;
        const char* named;  // as the message names it: percent-decoded
    } outside[] = {
        {"../secret.bin", "../secret.bin"},
        {"%2e%2e/secret.bin", "../secret.bin"},
        {"sub/deeper/../../../secret.bin", "sub/deeper/../../../secret.bin"},
        {"link.bin", "link.bin"},
    };
    for (const auto& row : outside) {
        SCOPED_TRACE(row.uri);
        write_file(model, document_with_buffers({buffer_of(row.uri)}));
        Result<PropModel> r = load_gltf_model(GltfSource(model), "m");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), fmt::format("Could not load model m: its buffer \"{}\" lies outside the model's folder", row.named));
    }
    // A refused picture leaves its texture out: the material keeps its base colour.
    for (const char* uri : {"../secret.png", "%2e%2e/secret.png", "sub/deeper/../../../secret.png", "link.png"}) {
        SCOPED_TRACE(uri);
        write_file(model, document_with_buffers({buffer_of("sub/tri.bin")}, uri));
        Result<PropModel> r = load_gltf_model(GltfSource(model), "m");
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(single((*r)->meshes.at(0)).colour.name, "solid_ff0000ff");
    }
    // Inside the folder, by any spelling, both are read.
    write_file(model, document_with_buffers({buffer_of("sub/deeper/../tri.bin")}, "sub/%70ic.png"));
    Result<PropModel> inside = load_gltf_model(GltfSource(model), "m");
    ASSERT_TRUE(inside) << inside.error();
    EXPECT_EQ((*inside)->meshes.at(0).mesh.vertices[1].pos, Vec3(1, 0, 0));
    EXPECT_EQ(single((*inside)->meshes.at(0)).colour.name, gltf_texture_name("m", 0, ""));
}

// One large file listed as many buffers took 167 s and 5 GB; a model's buffers together
// are held to what one file may hold, and to a number of files.
TEST(GltfFile, BuffersBoundedInCountAndSum) {
    test::TempDir dir;
    const float tri[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    write_file(dir.path() / "tri.bin", {reinterpret_cast<const char*>(tri), sizeof tri});
    const std::uint64_t large = kMaxModelFileBytes / 2 + 1;
    {
        std::ofstream(dir.path() / "large.bin").put('x');
    }
    std::filesystem::resize_file(dir.path() / "large.bin", large);

    std::vector<std::string> two_large = {buffer_of("tri.bin"), buffer_of("large.bin", large), buffer_of("large.bin", large)};
    std::vector<std::string> many(kMaxModelFiles + 1, buffer_of("tri.bin"));
    const struct {
        const char* name;
        std::vector<std::string> buffers;
        std::string message;
    } rows[] = {
        {"two halves of the bound", two_large, "Could not load model m: its buffers hold more than 268435456 bytes"},
        {"one buffer too many", many, "Could not load model m: it has more than 1024 buffers"},
    };
    const std::filesystem::path model = dir.path() / "m.gltf";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        write_file(model, document_with_buffers(row.buffers));
        Result<PropModel> r = load_gltf_model(GltfSource(model), "m");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), row.message);
    }
    many.pop_back();
    write_file(model, document_with_buffers(many));
    EXPECT_TRUE(load_gltf_model(GltfSource(model), "m")) << "as many as allowed";
}

TEST(GltfFile, GuardedRead) {
    test::TempDir dir;
    const std::filesystem::path missing = dir.path() / "missing.glb";
    Result<PropModel> r = load_gltf_model(GltfSource(missing), "missing.glb");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Could not load model missing.glb: No such file or directory");

    const std::filesystem::path fifo = dir.path() / "pipe.glb";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Result<std::vector<std::uint8_t>> pipe = read_model_file(fifo);
    ASSERT_FALSE(pipe);
    EXPECT_EQ(pipe.error(), "not a regular file");
    EXPECT_FALSE(read_model_file(dir.path()));
    EXPECT_FALSE(read_model_file("/dev/zero"));

    // A sparse file past the bound is refused by its size alone.
    const std::filesystem::path big = dir.path() / "big.glb";
    { std::ofstream(big).put('x'); }
    std::filesystem::resize_file(big, kMaxModelFileBytes + 1);
    Result<std::vector<std::uint8_t>> huge = read_model_file(big);
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error(), "file of 268435457 bytes is larger than allowed (268435456 bytes)");
}

}  // namespace
}  // namespace korvath
