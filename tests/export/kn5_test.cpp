/*
 * Tests the kn5 exporter from material rules to finished bytes. Small helpers build textures,
 * vertices and strip meshes; the tests pass them to build_kn5_material, split_scene_meshes,
 * split_mesh_u16 and the two writers. Written files are checked in three ways: against golden
 * bytes, against a digest, or by parsing them with read_kn5 and comparing records with the source
 * scene. Split meshes are compared as vertex values in triangle order, because a chunk renumbers
 * its indices. The streaming tests share one large scene whose exact contents are pinned by the
 * digest, so changing strip, vertex or that fixture changes the expected numbers.
 */
#include "export/kn5.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "export/kn5_reader.hpp"

namespace korvath {
namespace {

using test::read_kn5;
using test::ReadKn5;
using test::ReadKn5Node;

// Makes a one-colour square image. The default side of 4 is the smallest that meets the
// multiple-of-4 rule checked below. The pixels have the same alpha of 200 in each texture made
// here, so the DXT1 and DXT5 results expected for them cannot come from differing image contents.
TextureRef texture(std::string name, std::uint32_t side = 4, bool shared = true) {
    return TextureRef{std::move(name),
                      std::make_shared<const Rgba8Image>(filled_image(side, side, 120, 130, 140, 200)), shared};
}

// Reads the format code from a stored DDS payload: 4 bytes of DDS magic plus offset 80 in the
// header gives byte 84. An unknown name yields "missing", so a comparison fails with a readable
// value instead of reading through a bad pointer.
std::string fourcc(const std::vector<Kn5Texture>& textures, const std::string& name) {
    for (const Kn5Texture& t : textures) {
        if (t.name == name) return std::string(t.bytes->begin() + 84, t.bytes->begin() + 88);
    }
    return "missing";
}

// The uv follows from x and z, so vertices at different places on the ground plane also differ in
// uv. The factors 0.5 and 0.25 are powers of two and add no rounding for the small whole
// coordinates used here.
Vertex vertex(float x, float y, float z) {
    Vertex v;
    v.pos = {x, y, z};
    v.normal = {0.0f, 1.0f, 0.0f};
    v.uv = {x * 0.5f, z * 0.25f};
    v.tangent = {1.0f, 0.0f, 0.0f};
    return v;
}

// ---- Materials ----

using Props = std::vector<std::pair<std::string, float>>;

// One expected sampler together with the format of the texture it names, so a single row checks
// both the material and the texture list.
struct Sampler {
    std::string name;
    std::uint32_t slot;
    std::string texture;
    std::string fourcc;
};

// Runs a table of materials through build_kn5_material: a multilayer one, an alpha-tested one, one
// with a normal map, a plain one, and four taken from the library by name. Shader, samplers,
// texture formats and properties are compared exactly.
TEST(BuildKn5Material, FourShaderRules) {
    MultilayerMaterial ground{texture("ml_macro"), texture("ml_mask", 8, false),
                              {texture("ml_grass"), texture("ml_gravel"), texture("ml_dirt"), texture("ml_rock")},
                              {200.0f, 300.0f, 250.0f, 125.0f}};
    // Has a normal map as well as the alpha-test flag, so the two rules compete. The expected row
    // has only txDiffuse, which shows that the normal map is neither bound nor registered.
    const SingleMaterial cutout{texture("rule_leaves"), texture("rule_leaves_nm"), true};
    const SingleMaterial bumpy{texture("rule_stone"), texture("rule_stone_nm"), false};
    const SingleMaterial plain{texture("rule_paint"), std::nullopt, false};

    const Props per_pixel = {{"ksAmbient", 0.4f}, {"ksDiffuse", 0.4f}, {"ksSpecular", 0.1f},
                             {"ksSpecularEXP", 10.0f}, {"ksEmissive", 0.0f}, {"ksAlphaRef", 0.0f}};
    // The normal-map shader takes the plain property list and appends five zeros. The order
    // matters, because the lists are later compared element by element.
    Props per_pixel_nm = per_pixel;
    for (const char* p : {"fresnelC", "fresnelEXP", "nmObjectSpace", "isAdditive", "fresnelMaxLevel"}) {
        per_pixel_nm.emplace_back(p, 0.0f);
    }

    struct Case {
        const char* name;
        MaterialRef material;
        std::string shader;
        bool alpha_tested;
        std::vector<Sampler> samplers;
        Props properties;
    };
    const Case cases[] = {
        {"multilayer ground", ground, "ksMultilayer", false,
         {{"txDiffuse", 0, "ml_macro.dds", "DXT1"},
          {"txMask", 1, "ml_mask.dds", "DXT5"},
          {"txDetailR", 2, "ml_grass.dds", "DXT1"},
          {"txDetailG", 3, "ml_gravel.dds", "DXT1"},
          {"txDetailB", 4, "ml_dirt.dds", "DXT1"},
          {"txDetailA", 5, "ml_rock.dds", "DXT1"}},
         {{"ksAmbient", 0.45f}, {"ksDiffuse", 0.4f}, {"ksSpecular", 0.05f}, {"ksSpecularEXP", 15.0f},
          {"ksEmissive", 0.0f}, {"ksAlphaRef", 0.0f}, {"multR", 200.0f}, {"multG", 300.0f},
          {"multB", 250.0f}, {"multA", 125.0f}, {"magicMult", 1.0f}, {"boh", 0.0f}}},
        {"alpha test wins over a normal map", cutout, "ksPerPixelAT", true,
         {{"txDiffuse", 0, "rule_leaves.dds", "DXT5"}},
         {{"ksAmbient", 0.45f}, {"ksDiffuse", 0.45f}, {"ksSpecular", 0.0f}, {"ksSpecularEXP", 10.0f},
          {"ksEmissive", 0.0f}, {"ksAlphaRef", 0.5f}}},
        {"normal map", bumpy, "ksPerPixelNM", false,
         {{"txDiffuse", 0, "rule_stone.dds", "DXT1"}, {"txNormal", 1, "rule_stone_nm.dds", "DXT1"}}, per_pixel_nm},
        {"plain", plain, "ksPerPixel", false, {{"txDiffuse", 0, "rule_paint.dds", "DXT1"}}, per_pixel},
        {"library asphalt_dark", material_by_name("asphalt_dark"), "ksPerPixelNM", false,
         {{"txDiffuse", 0, "asphalt_dark.dds", "DXT1"}, {"txNormal", 1, "asphalt_dark_nm.dds", "DXT1"}},
         per_pixel_nm},
        {"library foliage_broad", material_by_name("foliage_broad"), "ksPerPixelAT", true,
         {{"txDiffuse", 0, "foliage_broad.dds", "DXT5"}},
         {{"ksAmbient", 0.45f}, {"ksDiffuse", 0.45f}, {"ksSpecular", 0.0f}, {"ksSpecularEXP", 10.0f},
          {"ksEmissive", 0.0f}, {"ksAlphaRef", 0.5f}}},
        {"library white", material_by_name("white"), "ksPerPixel", false,
         {{"txDiffuse", 0, "white.dds", "DXT1"}}, per_pixel},
        {"library lamp_glass", material_by_name("lamp_glass"), "ksPerPixel", false,
         {{"txDiffuse", 0, "lamp_glass.dds", "DXT1"}}, per_pixel},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh list for each case, so textures[i] lines up with sampler i. A list kept from the
        // previous case would shift the positions.
        std::vector<Kn5Texture> textures;
        Result<Kn5Material> r = build_kn5_material("the_name", c.material, textures);
        // Must stop the test here, since the lines below dereference the result.
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->name, "the_name");
        EXPECT_EQ(r->shader, c.shader);
        EXPECT_EQ(r->alpha_tested, c.alpha_tested);
        // Both sizes are asserted before the loop because it indexes the samplers and the textures
        // with the same i.
        ASSERT_EQ(r->samplers.size(), c.samplers.size());
        ASSERT_EQ(textures.size(), c.samplers.size()) << "one texture per sampler, in sampler order";
        for (std::size_t i = 0; i < c.samplers.size(); ++i) {
            SCOPED_TRACE(c.samplers[i].name);
            EXPECT_EQ(r->samplers[i].name, c.samplers[i].name);
            EXPECT_EQ(r->samplers[i].slot, c.samplers[i].slot);
            EXPECT_EQ(r->samplers[i].texture, c.samplers[i].texture);
            EXPECT_EQ(textures[i].name, c.samplers[i].texture);
            EXPECT_EQ(fourcc(textures, c.samplers[i].texture), c.samplers[i].fourcc);
        }
        // Turned into name and value pairs so that one comparison covers names, values, order and
        // count. The floats must match exactly.
        Props got;
        for (const Kn5Property& p : r->properties) got.emplace_back(p.name, p.value);
        EXPECT_EQ(got, c.properties);
    }
}

// The 4x4 colour texture is accepted and the 6x6 normal map is refused, as 6 leaves a remainder of
// 2 when divided by 4. The caller gets the texture's message unchanged, and the list is not rolled
// back.
TEST(BuildKn5Material, TextureErrorEndsTheMaterial) {
    std::vector<Kn5Texture> textures;
    const SingleMaterial m{texture("err_colour"), texture("err_normal", 6), false};
    Result<Kn5Material> r = build_kn5_material("broken", m, textures);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "texture is 6x6; both sides must be a multiple of 4");
    ASSERT_EQ(textures.size(), 1u) << "the colour texture registered before the failure stays";
    EXPECT_EQ(textures[0].name, "err_colour.dds");
}

// ---- The file ----

TEST(WriteKn5, EmptySceneGoldenBytes) {
    const std::vector<std::uint8_t> expected = {
        's', 'c', '6', '9', '6', '9',  // magic
        6, 0, 0, 0,                    // version
        0, 0, 0, 0,                    // header word of version 6
        0, 0, 0, 0,                    // textures
        0, 0, 0, 0,                    // materials
        1, 0, 0, 0,                    // root: class 1, a dummy node
        10, 0, 0, 0,                   // name length
        'F', 'B', 'X', ':', ' ', 't', '.', 'f', 'b', 'x',
        0, 0, 0, 0,                    // children
        1,                             // active
        0, 0, 0x80, 0x3f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // identity, row 1
        0, 0, 0, 0, 0, 0, 0x80, 0x3f, 0, 0, 0, 0, 0, 0, 0, 0,  // row 2
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x3f, 0, 0, 0, 0,  // row 3
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x3f,  // row 4
    };
    // Checks the table itself before it is used: 22 bytes of header and counts, then 4 + 4 + 10 +
    // 4 + 1 + 64 = 87 for the root node.
    ASSERT_EQ(expected.size(), 109u);
    EXPECT_EQ(write_kn5(Kn5Scene{}, "FBX: t.fbx"), expected);
}

// Triangles (k, k+1, k+2) over n vertices: every vertex used, neighbours shared.
Kn5Mesh strip(std::string name, std::uint32_t n) {
    Kn5Mesh m;
    m.name = std::move(name);
    // Lays the vertices out in rows of 1000, so each has its own position: vertex 1234 sits at x
    // 234, z 1. Distinct values are what let a later comparison notice a wrong index.
    for (std::uint32_t i = 0; i < n; ++i) m.vertices.push_back(vertex(float(i % 1000), 0.0f, float(i / 1000)));
    // Yields n - 2 triangles. Written as k + 2 < n because n - 2 would wrap for an unsigned n
    // below 2.
    for (std::uint32_t k = 0; k + 2 < n; ++k) m.indices.insert(m.indices.end(), {k, k + 1, k + 2});
    return m;
}

// The triangles as vertex values, so that chunks can be compared with their source.
std::vector<Vertex> triangle_corners(std::span<const Vertex> vertices, std::span<const std::uint32_t> indices) {
    std::vector<Vertex> out;
    // Leftover indices that do not fill a triangle are ignored: with 10 indices t takes 0, 3 and
    // 6, and 9 + 3 exceeds 10.
    for (std::size_t t = 0; t + 3 <= indices.size(); t += 3) {
        // A triangle with an index past the vertices is dropped whole, the same rule the splitter
        // is expected to follow, so the result can serve as the expected value.
        if (indices[t] < vertices.size() && indices[t + 1] < vertices.size() && indices[t + 2] < vertices.size()) {
            for (int k = 0; k < 3; ++k) out.push_back(vertices[indices[t + std::size_t(k)]]);
        }
    }
    return out;
}

// Covers the vertex limit from both sides and the malformed index lists. Each mesh is split
// directly and then also written and read back, so the chunk list and the file are held to the
// same names and count.
TEST(SplitSceneMeshes, ChunksAtTheSixteenBitLimit) {
    Kn5Mesh short_tail = strip("tail", 5);
    short_tail.indices.push_back(0);  // 3n + 1
    Kn5Mesh long_tail = strip("tail2", 5);
    long_tail.indices.insert(long_tail.indices.end(), {0, 1});  // 3n + 2
    Kn5Mesh two = strip("two", 3);
    two.indices = {0, 1};
    Kn5Mesh past_end = strip("past", 4);
    past_end.indices = {0, 1, 2, 1, 9, 3, 1, 3, 2};  // the middle triangle reads vertex 9 of 4

    struct Case {
        const char* name;
        Kn5Mesh mesh;
        std::vector<std::string> chunk_names;
        std::vector<std::size_t> chunk_vertices;
        std::size_t indices_written;
    };
    // A chunk holds at most 65535 vertices, so its highest index is 65534. The strip of 65536 has
    // 65534 triangles, and its last one, (65533, 65534, 65535), needs one vertex too many. It
    // opens a second chunk that copies all three corners, hence 65535 and 3 vertices. The _SUB
    // suffix appears only when a mesh is split. In the last case the two remaining triangles still
    // use all 4 vertices.
    const Case cases[] = {
        {"65535 vertices stay one node", strip("1ROAD_0", 65535), {"1ROAD_0"}, {65535}, 3 * 65533},
        {"65536 vertices make two", strip("1ROAD_0", 65536), {"1ROAD_0_SUB0", "1ROAD_0_SUB1"}, {65535, 3},
         3 * 65534},
        {"3n + 1 indices write 3n", short_tail, {"tail"}, {5}, 9},
        {"3n + 2 indices write 3n", long_tail, {"tail2"}, {5}, 9},
        {"two indices make no node", two, {}, {}, 0},
        {"a triangle past the vertices is dropped", past_end, {"past"}, {4}, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Kn5Mesh mesh = c.mesh;
        // Values set apart from the mesh's own, so the checks below show that each chunk carries
        // its source mesh's attributes.
        mesh.material = 3;
        mesh.lod_in = 10.0f;
        mesh.lod_out = 500.0f;
        mesh.visible = 0;
        const std::vector<Kn5MeshChunk> chunks = split_scene_meshes(std::span(&mesh, 1));
        ASSERT_EQ(chunks.size(), c.chunk_names.size());
        std::size_t indices = 0;
        std::vector<Vertex> corners;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            const Kn5MeshChunk& k = chunks[i];
            EXPECT_EQ(k.name, c.chunk_names[i]);
            EXPECT_EQ(k.vertices.size(), c.chunk_vertices[i]);
            EXPECT_EQ(k.material, 3u);
            EXPECT_EQ(k.lod_in, 10.0f);
            EXPECT_EQ(k.lod_out, 500.0f);
            EXPECT_EQ(k.visible, 0);
            indices += k.indices.size();
            for (std::uint16_t x : k.indices) {
                // An assertion rather than an expectation, because the next line indexes the
                // vertices with x.
                ASSERT_LT(x, k.vertices.size());
                corners.push_back(k.vertices[x]);
            }
        }
        EXPECT_EQ(indices, c.indices_written);
        // Chunk indices are local, so the corners are compared as vertex values. Joined in chunk
        // order they must equal the source triangles, which catches lost, repeated and reordered
        // ones.
        EXPECT_EQ(corners, triangle_corners(mesh.vertices, mesh.indices)) << "every triangle kept, in order";

        // Through the file: the root counts every chunk.
        Kn5Scene scene;
        scene.meshes = {mesh};
        // The written bytes are a temporary that ends with this statement. That is fine because
        // the records own copies of what they hold.
        Result<ReadKn5> file = read_kn5(write_kn5(scene, "FBX: x.fbx"));
        ASSERT_TRUE(file) << file.error();
        // The extra node is the root. The mesh of two indices gives no chunk, so its file has the
        // root alone with 0 children.
        ASSERT_EQ(file->nodes.size(), 1 + chunks.size());
        EXPECT_EQ(file->nodes[0].children, chunks.size());
        for (std::size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(file->nodes[1 + i].name, c.chunk_names[i]);
    }
}

// Stresses split_mesh_u16 with 60000 scattered triangles over 70000 vertices, more than one chunk
// can hold.
TEST(SplitMeshU16, TrianglesNeverStraddleChunks) {
    // Triangles drawn from all over a large vertex list: chunks close often and re-copy
    // shared vertices.
    Kn5Mesh m = strip("", 70000);
    m.indices.clear();
    for (std::uint32_t t = 0; t < 60000; ++t) {
        const std::uint32_t a = (t * 7919u) % 70000u;
        // Triangle 1 is (7919, 42919, 34729), so corners lie far apart in the list. The product
        // with 104729 passes 32 bits from t = 41011 on and wraps, which is defined for unsigned
        // values; the modulo still keeps the index below 70000.
        m.indices.insert(m.indices.end(), {a, (a + 35000u) % 70000u, (t * 104729u) % 70000u});
    }
    const std::vector<U16Mesh> chunks = split_mesh_u16(m.vertices, m.indices);
    ASSERT_GE(chunks.size(), 2u);
    std::vector<Vertex> corners;
    for (const U16Mesh& c : chunks) {
        EXPECT_LE(c.vertices.size(), 65535u);
        EXPECT_EQ(c.indices.size() % 3, 0u);
        // at throws on an index outside the chunk, so a bad index fails the test instead of
        // reading other memory.
        for (std::uint16_t x : c.indices) corners.push_back(c.vertices.at(x));
    }
    EXPECT_EQ(corners, triangle_corners(m.vertices, m.indices));
}

// Writes a scene with two materials, two dummies and two meshes, then compares the parsed records
// field by field with the source. The road is visible and the collider is not, so both sets of
// mesh flags are covered.
TEST(WriteKn5, RoundTripsASmallScene) {
    Kn5Scene scene;
    // Both calls append to scene.textures, one texture each because neither material has a normal
    // map. Their order fixes the texture order checked in the file.
    Result<Kn5Material> plain =
        build_kn5_material("trip_plain", SingleMaterial{texture("trip_a"), {}, false}, scene.textures);
    Result<Kn5Material> cut =
        build_kn5_material("trip_cut", SingleMaterial{texture("trip_b", 8), {}, true}, scene.textures);
    ASSERT_TRUE(plain && cut);
    scene.materials = {*plain, *cut};
    scene.material_colours = {Vec4(0.5f), Vec4(1.0f)};
    // The second matrix holds 16 different numbers, so a transposed or shifted matrix could not
    // pass.
    scene.dummies = {AcDummy{"AC_START_0", {0, 0, -1, 0, 0, 1, 0, 0, 1, 0, 0, 0, 10, 2.5f, -4, 1}},
                     AcDummy{"AC_PIT_0", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}}};
    Kn5Mesh road;
    road.name = "1ROAD_0";
    road.vertices = {vertex(0, 0, 0), vertex(4, 0, 0), vertex(4, 2, 6), vertex(0, 0, 6)};
    road.indices = {0, 1, 2, 0, 2, 3};
    road.material = 0;
    Kn5Mesh collider;
    collider.name = "1WALL_0";
    collider.vertices = {vertex(-1, 0, 0), vertex(1, 0, 0), vertex(0, 3, 0)};
    collider.indices = {0, 1, 2};
    collider.material = 1;
    collider.lod_in = 5.0f;
    collider.lod_out = 250.0f;
    collider.visible = 0;
    scene.meshes = {road, collider};

    Result<ReadKn5> r = read_kn5(write_kn5(scene, "FBX: trip.fbx"));
    ASSERT_TRUE(r) << r.error();  // the reader also insists that nothing follows the last node
    const ReadKn5& f = *r;
    EXPECT_EQ(f.magic, "sc6969");
    EXPECT_EQ(f.version, 6u);
    EXPECT_EQ(f.extra, 0u);

    ASSERT_EQ(f.textures.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(f.textures[i].active, 1u);
        EXPECT_EQ(f.textures[i].name, scene.textures[i].name);
        EXPECT_EQ(f.textures[i].bytes, *scene.textures[i].bytes);
    }

    ASSERT_EQ(f.materials.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(scene.materials[i].name);
        const Kn5Material& m = scene.materials[i];
        const test::ReadKn5Material& g = f.materials[i];
        EXPECT_EQ(g.name, m.name);
        EXPECT_EQ(g.shader, m.shader);
        EXPECT_EQ(g.blend_mode, 0);
        EXPECT_EQ(g.alpha_tested, m.alpha_tested ? 1 : 0);
        EXPECT_EQ(g.depth_mode, 0u);
        ASSERT_EQ(g.properties.size(), m.properties.size());
        for (std::size_t k = 0; k < m.properties.size(); ++k) {
            EXPECT_EQ(g.properties[k].name, m.properties[k].name);
            EXPECT_EQ(g.properties[k].value, m.properties[k].value);
            EXPECT_TRUE(g.properties[k].vectors_zero);
        }
        ASSERT_EQ(g.samplers.size(), m.samplers.size());
        for (std::size_t k = 0; k < m.samplers.size(); ++k) {
            EXPECT_EQ(g.samplers[k].name, m.samplers[k].name);
            EXPECT_EQ(g.samplers[k].slot, m.samplers[k].slot);
            EXPECT_EQ(g.samplers[k].texture, m.samplers[k].texture);
        }
    }
    // The loop compares the flag with the source material, so this line pins the actual value for
    // the alpha-tested one.
    EXPECT_EQ(f.materials[1].alpha_tested, 1);

    // The root, then two dummies, then two meshes. The four after the root are its direct children
    // and have none themselves.
    ASSERT_EQ(f.nodes.size(), 5u);
    const ReadKn5Node& root = f.nodes[0];
    EXPECT_EQ(root.node_class, 1u);
    EXPECT_EQ(root.name, "FBX: trip.fbx");
    EXPECT_EQ(root.children, 4u);
    EXPECT_EQ(root.active, 1);
    EXPECT_EQ(root.transform, (std::array<float, 16>{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}));
    for (std::size_t i = 0; i < 2; ++i) {
        const ReadKn5Node& d = f.nodes[1 + i];
        EXPECT_EQ(d.node_class, 1u);
        EXPECT_EQ(d.name, scene.dummies[i].name);
        EXPECT_EQ(d.children, 0u);
        EXPECT_EQ(d.active, 1);
        EXPECT_EQ(d.transform, scene.dummies[i].matrix) << "stored order, row-major";
    }

    const ReadKn5Node& a = f.nodes[3];
    EXPECT_EQ(a.node_class, 2u);
    EXPECT_EQ(a.name, "1ROAD_0");
    EXPECT_EQ(a.children, 0u);
    EXPECT_EQ(a.active, 1);
    EXPECT_EQ(a.casts_shadows, 1);
    EXPECT_EQ(a.visible, 1);
    EXPECT_EQ(a.transparent, 0);
    EXPECT_EQ(a.vertices, road.vertices);
    EXPECT_EQ(a.indices, (std::vector<std::uint16_t>{0, 1, 2, 0, 2, 3}));
    EXPECT_EQ(a.material, 0u);
    EXPECT_EQ(a.layer, 0u);
    EXPECT_EQ(a.lod_in, 0.0f);
    EXPECT_EQ(a.lod_out, 0.0f);
    // The sphere is built on the bounding box: half sizes 2, 1 and 3 give a radius of sqrt(4 + 1 +
    // 9) = sqrt(14).
    EXPECT_EQ(a.sphere_centre, Vec3(2, 1, 3));  // box (0, 0, 0) .. (4, 2, 6)
    EXPECT_EQ(a.sphere_radius, std::sqrt(14.0f));
    EXPECT_EQ(a.renderable, 1);

    const ReadKn5Node& b = f.nodes[4];
    EXPECT_EQ(b.name, "1WALL_0");
    // The collider sets only visible to 0, yet shadow casting and renderable are expected to be 0
    // too, while the road has all three at 1.
    EXPECT_EQ(b.casts_shadows, 0);
    EXPECT_EQ(b.visible, 0);
    EXPECT_EQ(b.renderable, 0);
    EXPECT_EQ(b.vertices, collider.vertices) << "an invisible collider keeps its geometry";
    EXPECT_EQ(b.material, 1u);
    EXPECT_EQ(b.lod_in, 5.0f);
    EXPECT_EQ(b.lod_out, 250.0f);
    EXPECT_EQ(b.sphere_centre, Vec3(0, 1.5f, 0));
    // The box runs from (-1, 0, 0) to (1, 3, 0), so the half sizes are 1, 1.5 and 0.
    EXPECT_EQ(b.sphere_radius, std::sqrt(1.0f + 1.5f * 1.5f));
}

// The middle vertex has a NaN x, which must not spread into the sphere. The remaining x values 0
// and 2 give centre 1 and radius 1. The vertices themselves are not compared, as NaN is unequal to
// itself.
TEST(WriteKn5, BoundingSphereSkipsNaNPositions) {
    Kn5Scene scene;
    Kn5Mesh m;
    m.name = "m";
    const float nan = std::numeric_limits<float>::quiet_NaN();
    m.vertices = {vertex(0, 0, 0), vertex(nan, 0, 0), vertex(2, 0, 0)};
    m.indices = {0, 1, 2};
    scene.meshes = {m};
    Result<ReadKn5> r = read_kn5(write_kn5(scene, "r"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->nodes.at(1).sphere_centre, Vec3(1, 0, 0));
    EXPECT_EQ(r->nodes.at(1).sphere_radius, 1.0f);
}

// ---- Streaming ----

// FNV-1a, 64 bits: a digest of a file too large to keep as golden bytes.
std::uint64_t fnv1a(std::span<const std::uint8_t> bytes) {
    std::uint64_t h = 14695981039346656037ull;
    // The xor comes before the multiplication, which is what separates FNV-1a from FNV-1. The
    // product wraps at 64 bits by design.
    for (std::uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
    return h;
}

// Several pieces' worth of file: a texture payload below the piece size and one above it,
// dummies, a mesh of three chunks whose triangles jump about the vertex list (chunk vertices
// gathered out of order) and a one-chunk mesh after it.
Kn5Scene streaming_fixture() {
    Kn5Scene scene;
    // The large payload is 1,572,871 bytes; the extra 7 keep its end off a round block boundary.
    std::vector<std::uint8_t> small(1000), large(1536 * 1024 + 7);
    for (std::size_t i = 0; i < small.size(); ++i) small[i] = static_cast<std::uint8_t>(i * 7);
    // The pattern repeats every 251 bytes, and 251 divides no power of two, so data displaced by a
    // power-of-two block would differ from the original.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 31 % 251);
    scene.textures = {Kn5Texture{"small.dds", std::make_shared<const std::vector<std::uint8_t>>(small)},
                      Kn5Texture{"large.dds", std::make_shared<const std::vector<std::uint8_t>>(large)}};
    scene.materials = {new_kn5_material("m", "ksPerPixel", false, kn5_property_list({{"ksAmbient", 0.4f}}),
                                        {Kn5Sampler{"txDiffuse", 0, "large.dds"}})};
    scene.dummies = {AcDummy{"AC_START_0", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 3, 4, 5, 1}}};
    Kn5Mesh trees = strip("tree_0", 150000);
    trees.indices.clear();
    for (std::uint32_t t = 0; t < 90000; ++t) {
        // Same scattering as in the split test, here over 150000 vertices. The wrapped products
        // are part of the fixture: doing this in 64 bits would change the indices and with them
        // the digest.
        const std::uint32_t a = (t * 7919u) % 150000u;
        trees.indices.insert(trees.indices.end(), {a, (a + 75000u) % 150000u, (t * 104729u) % 150000u});
    }
    trees.lod_out = 300.0f;
    scene.meshes = {trees, strip("1ROAD_0", 5000)};
    return scene;
}

// Holds write_kn5 to a fixed size and digest, then checks that the pieces from write_kn5_streamed
// join up to the same bytes.
TEST(WriteKn5, StreamedBytesAreTheWholeFile) {
    const Kn5Scene scene = streaming_fixture();
    const std::vector<std::uint8_t> whole = write_kn5(scene, "FBX: s.fbx");
    // The digest of the file as the writer made it before it could stream.
    EXPECT_EQ(whole.size(), 13028345u);
    // The size is checked first, so a digest mismatch with the right size points to changed
    // contents rather than changed length.
    EXPECT_EQ(fnv1a(whole), 0x10a88306a7eb1881ull);

    std::vector<std::uint8_t> streamed;
    std::size_t pieces = 0, largest = 0;
    const Status s = write_kn5_streamed(scene, "FBX: s.fbx", [&](std::span<const std::uint8_t> piece) -> Status {
        // Appends in call order, so the comparison also proves that the pieces arrive in file
        // order without gaps or overlap.
        streamed.insert(streamed.end(), piece.begin(), piece.end());
        ++pieces;
        largest = std::max(largest, piece.size());
        return Ok{};
    });
    ASSERT_TRUE(s) << s.error();
    EXPECT_TRUE(streamed == whole);
    EXPECT_GE(pieces, 5u);
    // The bound is 2,097,152 bytes, which leaves room for the large texture to travel in one
    // piece. A file of 13,028,345 bytes under this bound needs at least 7 pieces.
    EXPECT_LT(largest, std::size_t{2} << 20) << "never the whole file in one piece";
}

// The sink accepts the first piece and refuses the second. The writer must return that error
// unchanged, and a count of exactly 2 shows that it neither retried nor sent more afterwards.
TEST(WriteKn5, StreamingEndsAtTheSinksFirstFailure) {
    const Kn5Scene scene = streaming_fixture();
    std::size_t calls = 0;
    const Status s = write_kn5_streamed(scene, "FBX: s.fbx", [&](std::span<const std::uint8_t>) -> Status {
        if (++calls == 2) return Error{"No space left on device"};
        return Ok{};
    });
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "No space left on device");
    EXPECT_EQ(calls, 2u);
}

}  // namespace
}  // namespace korvath
