/*
 * Builds kn5 scenes step by step and checks names, materials and written bytes. Meshes go into a
 * Kn5SceneBuilder, one at a time through add_scene_mesh or as terrain, trees and props through
 * build_shared_kn5_scene; finish_kn5_scene then turns the builder into a Kn5Scene and merges its
 * material sets into the caller's. Mesh order matters throughout, because names carry running
 * numbers and the file lists its nodes in that order. Several tests build the same scene in two
 * ways and require write_kn5 to give identical bytes, so a change that alters both ways alike
 * passes those comparisons.
 */
#include "export/scene.hpp"

#include <algorithm>
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "export/kn5_reader.hpp"
#include "terrain.hpp"
#include "workers.hpp"

namespace korvath {
namespace {

// One triangle, enough for a mesh to count.
MeshData triangle(float x = 0.0f) {
    // The corners are (x, 0, 0), (x + 1, 0, 1) and (x + 2, 0, 0), so another x gives different
    // geometry and two meshes cannot be mistaken for each other in the written bytes.
    MeshData m;
    for (int i = 0; i < 3; ++i) {
        Vertex v;
        v.pos = {x + static_cast<float>(i), 0.0f, static_cast<float>(i % 2)};
        m.vertices.push_back(v);
    }
    m.indices = {0, 1, 2};
    return m;
}

// A single material on a texture of its own name (any pixels).
MaterialRef named_material(std::string name) {
    // A new image is made on every call, so two materials of one name share no pixel pointer. A
    // test that expects them to become one material therefore shows that the name decides.
    return SingleMaterial{TextureRef{std::move(name), std::make_shared<Rgba8Image>(magenta_placeholder()), true},
                          std::nullopt, false};
}

// Keeps the order in which the meshes were added, so comparing the list checks the order as well
// as the names.
std::vector<std::string> mesh_names(const Kn5SceneBuilder& b) {
    std::vector<std::string> names;
    for (const Kn5Mesh& m : b.meshes) names.push_back(m.name);
    return names;
}

// Without a physics class a mesh is named after its prefix, as in verge_0; with one it takes the
// class and a leading 1, as in 1GRASS_0.
const std::optional<std::string> kNone;
std::optional<std::string> phys(const char* p) { return std::string(p); }

TEST(AddSceneMesh, NamesNodesAndSharesMaterials) {
    Kn5SceneBuilder b = new_kn5_scene_builder();
    const MaterialRef asphalt = material_by_name("asphalt_dark");
    const MaterialRef kerb = material_by_name("kerb_red");
    const MaterialRef grass = material_by_name("grass");
    const struct {
        std::optional<std::string> physics;
        const char* prefix;
        MaterialRef material;
        bool empty;
    } steps[] = {
        {phys("ROAD"), "road", asphalt, false},  {phys("ROAD"), "road", asphalt, false},
        {phys("ROAD"), "verge", asphalt, false}, {phys("KERB"), "kerb", kerb, false},
        {phys("ROAD"), "road", asphalt, true},  // an empty mesh numbers nothing
        {phys("ROAD"), "road", asphalt, false},  {phys("GRASS"), "verge", grass, false},
        {kNone, "verge", grass, false},          {kNone, "paint", material_by_name("paint_white"), false},
        // A base that is a prefix of another counts the other's names too.
        {kNone, "prop_lamp", grass, false},      {kNone, "prop_lamp_post", grass, false},
        {kNone, "prop_lamp", grass, false},
    };
    // An empty mesh must return success too: it is skipped, not refused.
    for (const auto& s : steps) {
        ASSERT_TRUE(add_scene_mesh(b, s.physics, s.prefix, s.empty ? MeshData{} : triangle(), s.material, 0.0f, 0.0f));
    }
    // The number counts the names so far that begin with the same base. The road-class verge is
    // thus 1ROAD_2, following two road meshes, and the later verge without physics still starts at
    // verge_0. The last lamp is prop_lamp_2 because prop_lamp_0 and prop_lamp_post_0 both begin
    // with prop_lamp.
    EXPECT_EQ(mesh_names(b), (std::vector<std::string>{"1ROAD_0", "1ROAD_1", "1ROAD_2", "1KERB_0", "1ROAD_3",
                                                       "1GRASS_0", "verge_0", "paint_0", "prop_lamp_0",
                                                       "prop_lamp_post_0", "prop_lamp_2"}));
    // Eleven meshes use four materials: asphalt, kerb, grass and paint. ASSERT stops the test
    // here, since the lines below index into the list.
    ASSERT_EQ(b.materials.size(), 4u);
    EXPECT_EQ(b.material_colours.size(), 4u);
    const std::string asphalt_name = material_key(asphalt);  // with its normal map
    EXPECT_EQ(b.materials[0].name, asphalt_name);
    EXPECT_EQ(b.meshes[0].material, b.meshes[4].material);
    EXPECT_EQ(b.meshes[5].material, b.meshes[6].material);  // grass with and without physics
    EXPECT_EQ(b.ext_sets.road_materials, (std::set<std::string>{asphalt_name}));
    EXPECT_EQ(b.ext_sets.kerb_materials, (std::set<std::string>{b.materials[1].name}));
    EXPECT_EQ(b.ext_sets.grass_materials, (std::set<std::string>{material_key(grass)}));
    EXPECT_EQ(b.ext_sets.line_materials, (std::set<std::string>{material_key(material_by_name("paint_white"))}));
    EXPECT_TRUE(b.ext_sets.emissive_materials.empty());
}

// The export's layouts share the road meshes, and their chunks worked out once: an item
// with shared geometry names, numbers and writes as the same item holding it, with its
// chunks worked out ahead or by the writer, and the scene keeps the geometry shared.
TEST(AddSceneMesh, ASharedItemWritesAsTheItemHoldingItsMesh) {
    const MaterialRef asphalt = material_by_name("asphalt_dark");
    const MeshData meshes[] = {triangle(0.0f), MeshData{}, triangle(5.0f)};
    Kn5SceneBuilder owned = new_kn5_scene_builder(), shared = new_kn5_scene_builder();
    std::vector<std::shared_ptr<const MeshData>> held;
    for (const MeshData& m : meshes) {
        ASSERT_TRUE(add_scene_mesh(owned, SceneMesh{m, asphalt, "road", phys("ROAD")}));
        held.push_back(std::make_shared<const MeshData>(m));
        // The item's own mesh stays empty and the geometry is reachable through `shared` alone, so
        // equal output shows that the writer reads it from there.
        SceneMesh item{MeshData{}, asphalt, "road", phys("ROAD")};
        item.shared = held.back();
        ASSERT_TRUE(add_scene_mesh(shared, std::move(item)));
    }
    EXPECT_EQ(mesh_names(shared), mesh_names(owned));
    ASSERT_EQ(shared.meshes.size(), 2u) << "the empty mesh adds nothing";
    // Compares pointers, not contents: the scene must hold the very same geometry object. The
    // empty second mesh was dropped, so scene mesh 1 pairs with input 2.
    EXPECT_EQ(shared.meshes[1].shared, held[2]);
    EXPECT_TRUE(shared.meshes[1].vertices.empty());
    ExtConfigMaterialSets sets;
    Kn5Scene scene = finish_kn5_scene(std::move(shared), sets);
    const std::vector<std::uint8_t> want = write_kn5(finish_kn5_scene(std::move(owned), sets), "root");
    EXPECT_EQ(write_kn5(scene, "root"), want);
    // The geometry is fetched through kn5_vertices and kn5_indices because the mesh's own vertices
    // are empty here. The scene is then written a second time and must match the bytes for which
    // the writer worked out the chunks.
    for (Kn5Mesh& m : scene.meshes) m.planned = kn5_mesh_chunks(kn5_vertices(m), kn5_indices(m));
    EXPECT_EQ(write_kn5(scene, "root"), want) << "chunks worked out ahead";
}

// The three spellings have different keys but all reduce to "white", so the later two get _2 and
// _3. The fourth mesh repeats the first key and must reuse material 0, not become white_4.
TEST(AddSceneMesh, DistinctKeysThatSanitiseAlikeGetUniqueNames) {
    Kn5SceneBuilder b = new_kn5_scene_builder();
    for (const char* name : {"white", "White", "WHITE", "white"}) {
        ASSERT_TRUE(add_scene_mesh(b, kNone, "x", triangle(), named_material(name), 0.0f, 0.0f));
    }
    ASSERT_EQ(b.materials.size(), 3u);
    EXPECT_EQ(b.materials[0].name, "white");
    EXPECT_EQ(b.materials[1].name, "white_2");
    EXPECT_EQ(b.materials[2].name, "white_3");
    EXPECT_EQ(b.meshes[3].material, 0u);
}

TEST(ClassifyExtConfigMaterial, FirstMatchWins) {
    // The rows pin which rule goes first. Kerb physics beats lamp glass, and so does paint without
    // physics. Road physics counts for the prefixes road, verge and none; with barrier it falls
    // through, so lamp glass can still make it emissive.
    const struct {
        const char* name;
        std::optional<std::string> physics;
        const char* prefix;
        const char* library;
        int set;  // 0 road, 1 kerb, 2 grass, 3 line, 4 emissive, -1 none
    } rows[] = {
        {"paint without physics", kNone, "paint", "lamp_glass", 3},
        {"paint with physics", phys("ROAD"), "paint", "", -1},
        {"road surface", phys("ROAD"), "road", "", 0},
        {"verge of road class", phys("ROAD"), "verge", "", 0},
        {"ground of road class", phys("ROAD"), "", "", 0},
        {"road class barrier", phys("ROAD"), "barrier", "", -1},
        {"road class barrier of lamp glass", phys("ROAD"), "barrier", "lamp_glass", 4},
        {"kerb", phys("KERB"), "anything", "lamp_glass", 1},
        {"grass", phys("GRASS"), "", "", 2},
        {"sand", phys("SAND"), "", "", -1},
        {"wall of lamp glass", phys("WALL"), "", "lamp_glass", 4},
        {"lamp glass", kNone, "prop_lamp_glass", "lamp_glass", 4},
        {"tree", kNone, "tree", "bark_pine", -1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ExtConfigMaterialSets sets;
        classify_ext_config_material(sets, "m", row.physics, row.prefix, row.library);
        // The order must match the numbers in the `set` column, since the loop below compares
        // positions.
        const std::set<std::string>* all[] = {&sets.road_materials, &sets.kerb_materials, &sets.grass_materials,
                                              &sets.line_materials, &sets.emissive_materials};
        // All five sets are checked, so a name that lands in a second set fails as well. For -1 no
        // index matches and all of them must be empty.
        for (int k = 0; k < 5; ++k) EXPECT_EQ(all[k]->size(), k == row.set ? 1u : 0u) << "set " << k;
    }
}

// 33 x 33 nodes 4 m apart around the origin, flat: all ground is the first layer.
HeightGrid small_terrain() {
    // 33 nodes a side make 32 cells of 4 m, so the ground runs from -64 to 64 m and holds the road
    // of small_doc, which ends at z = ±50. `data` needs one height for each node, 33 * 33 in all.
    HeightGrid g;
    g.origin = {-64.0f, -64.0f};
    g.spacing = 4.0f;
    g.nx = g.nz = 33;
    g.data.assign(33 * 33, 0.0f);
    return g;
}

// One road of three points along z at x = 0. No trees or props are set here; the tests that want
// them add them to the returned copy.
Doc small_doc() {
    Doc doc = default_doc();
    Road road;
    road.profile = default_profile();
    for (const float z : {-50.0f, 0.0f, 50.0f}) road.points.push_back(CtrlPt{{0.0f, 0.0f, z}, 8.0f, 0.0f, std::nullopt});
    doc.roads = {road};
    return doc;
}

TEST(BuildSharedKn5Scene, TerrainWithoutTreesHasNoCollider) {
    Kn5SceneBuilder b = new_kn5_scene_builder();
    ASSERT_TRUE(build_shared_kn5_scene(b, small_doc(), small_terrain()));
    // The document has a road, yet just the ground comes out: the shared scene leaves road meshes
    // to its caller, as the last test shows by adding one itself.
    EXPECT_EQ(mesh_names(b), (std::vector<std::string>{"1GRASS_0"}));
    ASSERT_EQ(b.materials.size(), 1u);
    EXPECT_EQ(b.materials[0].shader, "ksMultilayer");
    // rfind with start 0 finds the text at the very beginning or not at all, so this tests the
    // prefix and leaves the rest of the name open.
    EXPECT_EQ(b.materials[0].name.rfind("ml_ground_mask_", 0), 0u) << b.materials[0].name;
    // 32 x 32 cells of two triangles give 6144 indices, so the ground is whole and the road cuts
    // no hole in it.
    EXPECT_EQ(b.meshes[0].indices.size(), 6u * 32u * 32u);
    EXPECT_EQ(b.ext_sets.grass_materials, (std::set<std::string>{b.materials[0].name}));
}

TEST(BuildSharedKn5Scene, TreesGetOneInvisibleColliderBeforeTheirBatches) {
    Doc doc = small_doc();
    doc.trees.per_ha = 200.0f;
    Kn5SceneBuilder b = new_kn5_scene_builder();
    ASSERT_TRUE(build_shared_kn5_scene(b, doc, small_terrain()));
    // Ground, collider and at least one batch of trees; without a batch the loop below would check
    // nothing.
    ASSERT_GE(b.meshes.size(), 3u);
    EXPECT_EQ(b.meshes[0].name, "1GRASS_0");
    EXPECT_EQ(b.meshes[1].name, "1WALL_0");
    EXPECT_EQ(b.meshes[1].visible, 0);
    // Batches start at scene mesh 2, after ground and collider, while their own numbers start at
    // 0: mesh 2 is tree_0.
    for (std::size_t i = 2; i < b.meshes.size(); ++i) {
        EXPECT_EQ(b.meshes[i].name, "tree_" + std::to_string(i - 2));
        EXPECT_EQ(b.meshes[i].visible, 1);
        EXPECT_GT(b.meshes[i].lod_out, 0.0f);
    }
}

// The export builds the shared scene with the helpers; what it writes must not depend on
// how many there are.
TEST(BuildSharedKn5Scene, TheSameFileOnAnyNumberOfHelpers) {
    Doc doc = small_doc();
    doc.trees.per_ha = 200.0f;
    // A null pool picks the overload without one, which gives the reference file. Builder and sets
    // are made anew in each call, so nothing carries over between runs.
    const auto file = [&](Workers* pool) {
        Kn5SceneBuilder b = new_kn5_scene_builder();
        EXPECT_TRUE(pool ? build_shared_kn5_scene(b, doc, small_terrain(), *pool)
                         : build_shared_kn5_scene(b, doc, small_terrain()));
        ExtConfigMaterialSets sets;
        return write_kn5(finish_kn5_scene(std::move(b), sets), "FBX: t.fbx");
    };
    const std::vector<std::uint8_t> alone = file(nullptr);
    // Guards the comparison: two files that both lacked their trees would also be equal.
    ASSERT_GT(alone.size(), 100000u) << "trees and terrain";
    for (const std::size_t helpers : {0u, 1u, 3u}) {
        SCOPED_TRACE(helpers);
        Workers pool(helpers);
        EXPECT_EQ(file(&pool), alone);
    }
}

// Trees made a cell at a time while the kn5 is written give the file of trees held whole,
// and the same scene once they are made; every mesh goes to the writer's visitor with the
// geometry the held scene has.
TEST(BuildSharedKn5Scene, TreesMadeWhenWrittenGiveTheSameFile) {
    Doc doc = small_doc();
    doc.trees.per_ha = 200.0f;
    const auto scene = [&](TreeMeshes trees) {
        Kn5SceneBuilder b = new_kn5_scene_builder();
        EXPECT_TRUE(build_shared_kn5_scene(b, doc, small_terrain(), shared_workers(), trees));
        ExtConfigMaterialSets sets;
        return finish_kn5_scene(std::move(b), sets);
    };
    const Kn5Scene held = scene(TreeMeshes::Held);
    Kn5Scene made = scene(TreeMeshes::MadeWhenWritten);
    ASSERT_EQ(made.meshes.size(), held.meshes.size());
    std::size_t grouped = 0;
    for (std::size_t i = 0; i < made.meshes.size(); ++i) {
        EXPECT_EQ(made.meshes[i].name, held.meshes[i].name);
        // Meshes outside a group, such as the ground, are held in both scenes, so the checks on
        // absent geometry do not apply to them.
        if (made.meshes[i].group == kNoKn5MeshGroup) continue;
        ++grouped;
        EXPECT_TRUE(made.meshes[i].vertices.empty()) << "nothing held";
        // The chunk count has to be known while the vertices are still absent, so it is checked
        // against the count worked out from the held geometry.
        EXPECT_EQ(made.meshes[i].chunks, kn5_chunk_count(held.meshes[i].vertices.size(), held.meshes[i].indices));
    }
    ASSERT_GT(grouped, 1u) << "the trees' batches";
    const std::vector<std::uint8_t> file = write_kn5(held, "FBX: t.fbx");
    // Writing must leave the groups of `made` as they were: the visitor below and
    // make_kn5_mesh_groups still rely on them.
    EXPECT_TRUE(write_kn5(made, "FBX: t.fbx") == file);

    // Each visited mesh is kept with its owner and read only once the whole file is
    // written, as a visitor that draws on the pool reads it: the owner keeps it whole.
    struct Kept {
        // The spans own nothing. For a mesh made during writing, `owner` keeps the memory alive; a
        // mesh the scene holds comes with a null owner, so its spans are good only while `made`
        // stays unchanged.
        std::span<const Vertex> vertices;
        std::span<const std::uint32_t> indices;
        std::shared_ptr<const void> owner;
    };
    std::vector<std::uint8_t> streamed;
    std::vector<Kept> kept;
    const Kn5MeshVisitor visit = [&](std::size_t mesh, std::span<const Vertex> vertices,
                                     std::span<const std::uint32_t> indices, const std::shared_ptr<const void>& owner) {
        // kept.size() is the next index due, so this requires each mesh once and in scene order. A
        // failed ASSERT leaves this call of the visitor, not the whole test.
        ASSERT_EQ(mesh, kept.size());
        EXPECT_EQ(owner == nullptr, made.meshes[mesh].group == kNoKn5MeshGroup) << "made meshes come with their owner";
        kept.push_back({vertices, indices, owner});
    };
    ASSERT_TRUE(write_kn5_streamed(made, "FBX: t.fbx", [&](std::span<const std::uint8_t> b) -> Status {
        streamed.insert(streamed.end(), b.begin(), b.end());
        return Ok{};
    }, visit));
    ASSERT_EQ(kept.size(), held.meshes.size());
    for (std::size_t mesh = 0; mesh < kept.size(); ++mesh) {
        // The form of std::equal with both ends compares lengths too, so a span cut short fails.
        EXPECT_TRUE(std::equal(kept[mesh].vertices.begin(), kept[mesh].vertices.end(),
                               held.meshes[mesh].vertices.begin(), held.meshes[mesh].vertices.end()));
        EXPECT_TRUE(std::equal(kept[mesh].indices.begin(), kept[mesh].indices.end(), held.meshes[mesh].indices.begin(),
                               held.meshes[mesh].indices.end()));
    }
    // Lets go of the owners and the spans before make_kn5_mesh_groups changes `made`, which would
    // leave some of those spans pointing at old storage.
    kept.clear();
    EXPECT_TRUE(streamed == file);

    // Turns the scene into the held form: geometry filled in and no group left. The last write
    // then shows that the file stays the same after the change.
    make_kn5_mesh_groups(made, shared_workers());
    for (std::size_t i = 0; i < made.meshes.size(); ++i) {
        EXPECT_EQ(made.meshes[i].group, kNoKn5MeshGroup);
        EXPECT_TRUE(made.meshes[i].vertices == held.meshes[i].vertices);
        EXPECT_TRUE(made.meshes[i].indices == held.meshes[i].indices);
    }
    EXPECT_TRUE(write_kn5(made, "FBX: t.fbx") == file);
}

TEST(BuildSharedKn5Scene, PropsAreNamedAfterModelAndPart) {
    Doc doc = small_doc();
    Prop lamp;
    lamp.model = "gen/lamp";
    lamp.pos = {10.0f, 0.0f, 5.0f};
    Prop solid_lamp = lamp;
    solid_lamp.pos = {20.0f, 0.0f, 5.0f};
    solid_lamp.solid = true;
    doc.props = {lamp, solid_lamp};
    Kn5SceneBuilder b = new_kn5_scene_builder();
    ASSERT_TRUE(build_shared_kn5_scene(b, doc, small_terrain()));
    // The names take the last part of the model path and then the part's name. Both lamps share
    // one post mesh and one glass mesh, otherwise a second number would appear.
    EXPECT_EQ(mesh_names(b), (std::vector<std::string>{"1GRASS_0", "prop_lamp_post_0", "prop_lamp_glass_0",
                                                       "1WALL_0", "1WALL_1"}));
    EXPECT_EQ(b.ext_sets.emissive_materials, (std::set<std::string>{material_key(material_by_name("lamp_glass"))}));

    Prop missing;
    missing.model = "/no/such/model.glb";
    // The two good lamps stay in the document, so this shows that a single model that cannot be
    // loaded fails the whole build.
    doc.props.push_back(missing);
    Kn5SceneBuilder failing = new_kn5_scene_builder();
    const Status failed = build_shared_kn5_scene(failing, doc, small_terrain());
    ASSERT_FALSE(failed);
    // Only the start of the message is fixed; whatever the loader adds after the path is left
    // open.
    EXPECT_EQ(failed.error().rfind("Could not load model /no/such/model.glb", 0), 0u) << failed.error();
}

TEST(FinishKn5Scene, MergesSetsAndReadsBack) {
    ExtConfigMaterialSets all;
    // A name from an earlier scene must survive, which shows that finish_kn5_scene adds to the
    // caller's sets and does not replace them.
    all.road_materials = {"zz_earlier"};
    Kn5SceneBuilder b = new_kn5_scene_builder({AcDummy{"AC_START_0", {}}});
    ASSERT_TRUE(add_scene_mesh(b, phys("ROAD"), "road", triangle(), material_by_name("asphalt_grey"), 0.0f, 0.0f));
    ASSERT_TRUE(build_shared_kn5_scene(b, small_doc(), small_terrain()));
    const Kn5Scene scene = finish_kn5_scene(std::move(b), all);
    EXPECT_EQ(all.road_materials, (std::set<std::string>{"asphalt_grey_nm", "zz_earlier"}));
    // Colours are looked up by material index, so the two lists must stay the same length.
    EXPECT_EQ(scene.materials.size(), scene.material_colours.size());

    const Result<test::ReadKn5> read = test::read_kn5(write_kn5(scene, "FBX: t.fbx"));
    ASSERT_TRUE(read) << read.error();
    std::vector<std::string> names;
    for (const auto& n : read->nodes) names.push_back(n.name);
    // The root takes the name given to write_kn5, then come the dummies handed to the builder,
    // then the meshes in the order they were added.
    EXPECT_EQ(names, (std::vector<std::string>{"FBX: t.fbx", "AC_START_0", "1ROAD_0", "1GRASS_0"}));
    std::set<std::string> materials;
    for (const auto& m : read->materials) materials.insert(m.name);
    // The set drops repeats, so equal sizes mean that no two materials in the file share a name.
    EXPECT_EQ(materials.size(), read->materials.size());
}

}  // namespace
}  // namespace korvath
