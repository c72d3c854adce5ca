/*
 * Checks how props turn into merged meshes and ground circles. Each prop's model is looked up in a
 * ModelTable, its vertices are moved by the prop's transform, and copies with the same model,
 * part, solidity and face image are joined into one batch. The table fills as models are asked for
 * and keeps failures too, so tests reuse one table to compare a batch with the model it came from,
 * and take a new one where a fresh read matters. The last tests cover batches built in two stages
 * and the arithmetic of rotation, scale and normals.
 */
#include "props.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <variant>

#include <gtest/gtest.h>

#include "dressing.hpp"
#include "file_bytes.hpp"
#include "images.hpp"
#include "resources.hpp"
#include "temp_dir.hpp"

namespace korvath {
namespace {

// Solid unless told otherwise, and solidity splits batches, so props that should share one must
// agree on it. Rotation and scale keep the defaults of Prop.
Prop prop_of(std::string model, Vec3 pos = Vec3(0.0f), bool solid = true) {
    Prop p;
    p.model = std::move(model);
    p.pos = pos;
    p.solid = solid;
    return p;
}

// For batches with a SingleMaterial: std::get throws on any other kind.
const std::string& colour_name(const PropBatch& b) { return std::get<SingleMaterial>(b.material).colour.name; }

// Goes through PNG encoding and import, as a user's file would. The shade is the red value, so it
// tells two images apart and can be read back from the first pixel byte.
PackedImage small_image(std::uint8_t shade) {
    return *import_user_image("pic.png", *encode_png(filled_image(8, 8, shade, 0, 0, 255)));
}

TEST(PropCatalogue, LabelsAndSolidity) {
    struct Row {
        const char* id;
        const char* label;
        bool solid;
        bool builtin;
    };
    // An id outside the catalogue is labelled by its file stem, or by itself when it has none, as
    // with "..". It is neither solid nor built in. That holds for tovrin/treeSmall as well,
    // although build_catalogue_model can build it.
    const std::vector<Row> rows = {
        {"gen/grandstand", "Grandstand (40 m)", true, true},
        {"gen/crowd", "Standing crowd (12 m)", false, true},
        {"gen/billboard", "Billboard (6 \u00d7 3 m)", true, true},
        {"gen/banner_tyres", "Tyre-wall banner", false, true},
        {"gen/banner_fence", "Fence banner", false, true},
        {"tovrin/pylon", "Cone", false, true},
        {"tovrin/tent", "Tent", false, true},
        {"tovrin/barrierRed", "Barrier (red)", true, true},
        {"tovrin/treeSmall", "treeSmall", false, false},
        {"gen/LAMP", "LAMP", false, false},
        {"D:\\assets\\tower.glb", "tower", false, false},
        {"..", "..", false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        EXPECT_EQ(prop_model_label(row.id), row.label);
        EXPECT_EQ(catalogue_default_solid(row.id), row.solid);
        EXPECT_EQ(is_builtin_prop_id(row.id), row.builtin);
    }
    int solid = 0;
    // Adds each bool as 0 or 1. A new solid entry in the catalogue changes the total of 13.
    for (const CatalogueEntry& e : PROP_CATALOGUE) solid += catalogue_default_solid(e.id);
    EXPECT_EQ(solid, 13);
}

TEST(ModelTable, FaceMeshesAndCachedFailures) {
    ModelTable table;
    for (const char* id : {"gen/billboard", "gen/banner_bridge", "gen/banner_tyres", "gen/banner_fence"}) {
        EXPECT_TRUE(model_has_face_mesh(table, id)) << id;
    }
    // Has a picture of its own on a part named "banner", but no part named "face", so it takes no
    // user image.
    EXPECT_FALSE(model_has_face_mesh(table, "tovrin/billboard"));
    EXPECT_FALSE(model_has_face_mesh(table, "gen/lamp"));

    // A missing file fails once; the second answer is the same, though the file is there now.
    test::TempDir dir;
    const std::string path = (dir.path() / "later.glb").string();
    Result<PropModel> first = model_by_id(table, path);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "Could not load model " + path + ": No such file or directory");
    const std::span<const std::uint8_t> glb = resource_bytes("models/pylon.glb");
    // From here on the path would load, so an error can come just from the table's memory of the
    // first try.
    test::write_bytes(path, glb);
    Result<PropModel> second = model_by_id(table, path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), first.error());
    // A model that failed to load counts as having no face, and the question does not read the
    // file again.
    EXPECT_FALSE(model_has_face_mesh(table, path));
    // A fresh table reads the file afresh; one model is shared by every answer.
    ModelTable fresh;
    EXPECT_TRUE(model_by_id(fresh, path));
    EXPECT_EQ(*model_by_id(fresh, path), *model_by_id(fresh, path));
}

TEST(PropMeshes, BatchesBySolidityAndFirstOccurrence) {
    ModelTable table;
    const std::vector<Prop> lamps = {prop_of("gen/lamp"), prop_of("gen/lamp", {5, 0, 0}, false)};
    const std::vector<PropBatch> b = build_prop_meshes(table, lamps, {});
    // The lamp has two parts, post and glass, and the two lamps differ in solidity: 2 * 2 = 4
    // batches, with the first prop's ahead.
    ASSERT_EQ(b.size(), 4u);
    EXPECT_TRUE(b[0].solid && b[0].mesh_index == 0 && b[1].solid && b[1].mesh_index == 1);
    EXPECT_TRUE(!b[2].solid && b[2].mesh_index == 0 && !b[3].solid && b[3].mesh_index == 1);

    const std::vector<Prop> mixed = {prop_of("gen/lamp"), prop_of("gen/crowd"), prop_of("gen/lamp", {9, 0, 0}),
                                     prop_of("/no/such/model.glb")};
    const std::vector<PropBatch> m = build_prop_meshes(table, mixed, {});
    std::vector<std::pair<std::string, std::uint32_t>> order;
    for (const PropBatch& batch : m) order.emplace_back(batch.model, batch.mesh_index);
    // Two lamp parts and three crowd parts make five batches. The second lamp joins the first two
    // instead of opening new ones, and the model that cannot be loaded adds nothing.
    EXPECT_EQ(order, (std::vector<std::pair<std::string, std::uint32_t>>{
                         {"gen/lamp", 0}, {"gen/lamp", 1}, {"gen/crowd", 0}, {"gen/crowd", 1}, {"gen/crowd", 2}}));
    // Both lamps in one mesh, in prop order, indices re-based onto the second copy.
    const MeshData& posts = m[0].mesh;
    const MeshData& one = (*model_by_id(table, "gen/lamp"))->meshes[0].mesh;
    ASSERT_EQ(posts.vertices.size(), 2 * one.vertices.size());
    EXPECT_EQ(posts.vertices[one.vertices.size()].pos, one.vertices[0].pos + Vec3(9, 0, 0));
    // The second copy's indices are raised by the vertex count of the first, or its triangles
    // would point back into that copy.
    EXPECT_EQ(posts.indices[one.indices.size()], one.indices[0] + one.vertices.size());

    EXPECT_TRUE(build_prop_meshes(table, {}, {}).empty());
    EXPECT_TRUE(build_prop_meshes(table, std::vector<Prop>{prop_of("/no/such/model.glb")}, {}).empty());

    // Props a damaged file placed at NaN or infinity are left out; the others keep their batches.
    std::vector<Prop> damaged(4, prop_of("gen/lamp"));
    damaged[0].pos.y = NAN;
    damaged[1].rot.w = INFINITY;
    damaged[2].scale.x = -INFINITY;
    const std::vector<PropBatch> kept = build_prop_meshes(table, damaged, {});
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].mesh.vertices.size(), one.vertices.size());

    // So are props whose scale or rotation is finite but so large that their copy would
    // overflow to infinities and NaN; a large prop that fits in floats stays.
    std::vector<Prop> huge(5, prop_of("gen/lamp"));
    huge[0].scale.y = 1e38f;  // a lamp is several metres tall
    // The rotation matrix multiplies quaternion components with each other, and 1e20 squared is
    // 1e40, above the largest float of about 3.4e38.
    huge[1].rot.x = 1e20f;
    // Position and scale each fit in a float, but not their sum: a vertex 0.1 m out in z would
    // land at 3.4e38 + 1e36, past the limit of about 3.403e38.
    huge[2].pos.z = 3.4e38f;
    huge[2].scale.z = 1e37f;
    // Large but kept: a few metres times 1e30 is far below the limit. With the untouched fifth
    // lamp it makes the two copies expected below.
    huge[3].scale = Vec3(1e30f);
    const std::vector<PropBatch> fit = build_prop_meshes(table, huge, {});
    ASSERT_EQ(fit.size(), 2u);
    EXPECT_EQ(fit[0].mesh.vertices.size(), 2 * one.vertices.size());
    for (const PropBatch& batch : fit) {
        for (const Vertex& v : batch.mesh.vertices) {
            ASSERT_TRUE(std::isfinite(v.pos.x) && std::isfinite(v.pos.y) && std::isfinite(v.pos.z));
            // Tangents are scaled with the prop and not brought back to length 1, so they can
            // overflow as positions can.
            ASSERT_TRUE(std::isfinite(v.tangent.x) && std::isfinite(v.tangent.y) && std::isfinite(v.tangent.z));
        }
    }

    // A model whose own vertices are not numbers is left out like one placed at NaN: the
    // guard's extent passed NaN over and kept an all-NaN batch.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* name;
        Vertex vertex;
    } broken[] = {
        {"NaN position", Vertex{Vec3(nan, 0, 0), Vec3(0, 1, 0), Vec2(0), Vec3(1, 0, 0)}},
        {"NaN after a finite vertex", Vertex{Vec3(0, 1, nan), Vec3(0, 1, 0), Vec2(0), Vec3(1, 0, 0)}},
        {"NaN tangent", Vertex{Vec3(0, 1, 0), Vec3(0, 1, 0), Vec2(0), Vec3(nan, 0, 0)}},
    };
    for (const auto& row : broken) {
        SCOPED_TRACE(row.name);
        auto model = std::make_shared<PropModelData>();
        ModelMesh part;
        part.name = "body";
        // The broken vertex sits between two finite ones, so a check of just the first or last
        // vertex would miss it.
        part.mesh.vertices = {Vertex{Vec3(1, 0, 0), Vec3(0, 1, 0), Vec2(0), Vec3(1, 0, 0)}, row.vertex,
                              Vertex{Vec3(0, 0, 1), Vec3(0, 1, 0), Vec2(0), Vec3(1, 0, 0)}};
        part.mesh.indices = {0, 1, 2};
        part.material = (*model_by_id(table, "gen/lamp"))->meshes[0].material;
        model->meshes.push_back(std::move(part));
        ModelTable own;
        // Put into the table under its id by hand, so the build finds the model there and needs no
        // file of that name.
        own.emplace("nan.glb", PropModel(std::move(model)));
        EXPECT_TRUE(build_prop_meshes(own, std::vector<Prop>{prop_of("nan.glb")}, {}).empty());
    }
}

TEST(PropMeshes, FacesShowTheirImages) {
    ModelTable table;
    const PackedImage a = small_image(10), b = small_image(200);
    // With equal ids both images would share one batch, and the counts below would be wrong.
    ASSERT_NE(a.id, b.id);
    std::vector<Prop> boards(5, prop_of("gen/billboard"));
    boards[0].image = a.id;
    boards[1].image = a.id;
    boards[2].image = b.id;
    // boards[3] has no image; boards[4] names one the document does not hold.
    boards[4].image = "0123456789abcdef";
    const std::vector<PackedImage> images = {a, b};
    const std::vector<PropBatch> out = build_prop_meshes(table, boards, images);
    // One batch of frames, one of faces for each of the two images, and two blank ones. Boards 3
    // and 4 look the same but are not merged: no image and a missing image stay apart.
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[0].mesh_index, 0u);
    EXPECT_EQ(out[0].mesh.vertices.size(), 5 * (*model_by_id(table, "gen/billboard"))->meshes[0].mesh.vertices.size())
        << "one frame batch for all";
    EXPECT_EQ(colour_name(out[1]), "img_" + a.id);
    EXPECT_EQ(out[1].mesh.vertices.size(), 8u) << "the two faces of A";
    const SingleMaterial& shown = std::get<SingleMaterial>(out[1].material);
    EXPECT_FALSE(shown.colour.shared);
    // The red value given to small_image for a, so the batch holds that picture and not the other.
    EXPECT_EQ(shown.colour.image->pixels[0], 10);
    EXPECT_EQ(colour_name(out[2]), "img_" + b.id);
    EXPECT_EQ(colour_name(out[3]), "billboard_blank");
    EXPECT_EQ(colour_name(out[4]), "billboard_blank") << "an image the document lacks";

    // An image on a model without a face changes nothing: one batch with the others.
    std::vector<Prop> lamps = {prop_of("gen/lamp"), prop_of("gen/lamp")};
    lamps[0].image = a.id;
    // Just the lamp's two parts: the image id does not split a batch when no part can show it.
    EXPECT_EQ(build_prop_meshes(table, lamps, images).size(), 2u);
}

// The batches continued after those of the first props are the whole build's, byte for
// byte, wherever the list is cut: the later props join batches of the earlier ones and open
// their own, a damaged or unloadable prop on either side included. With the built meshes
// kept apart, exactly the built batches no later prop joins come back empty, their kept
// meshes standing for them.
TEST(PropMeshes, BatchesContinuedAfterTheFirstPropsAreTheWholeBuilds) {
    ModelTable table;
    const PackedImage a = small_image(10), b = small_image(200);
    const std::vector<PackedImage> images = {a, b};
    // The whole build has seven batches: two for the solid lamps, the billboard frames, the faces
    // with a, two for the lamp that is not solid, and the faces with b. The crowd gets NaN below
    // and opens none.
    std::vector<Prop> props = {prop_of("gen/lamp"), prop_of("gen/billboard", {3, 0, 0}),
                               prop_of("/no/such/model.glb"), prop_of("gen/lamp", {9, 0, 0}, false),
                               prop_of("gen/billboard", {0, 0, 7}), prop_of("gen/crowd", {4, 1, 2}),
                               prop_of("gen/lamp", {2, 0, 2}), prop_of("gen/billboard", {8, 0, 1})};
    props[1].image = a.id;
    props[4].image = b.id;
    props[5].pos.x = NAN;
    // GLM takes w first, so this is y = 1 with the rest 0: a half turn about the vertical axis.
    props[6].rot = Quat{0.0f, 0.0f, 1.0f, 0.0f};
    props[7].image = a.id;
    // Compares memory and not values, so 0.0 and -0.0 count as different. Empty lists skip memcmp,
    // whose pointers must not be null even for a length of zero.
    const auto same_bytes = [](const auto& x, const auto& y) {
        return x.size() == y.size() && (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(x[0])) == 0);
    };
    const std::vector<PropBatch> whole = build_prop_meshes(table, props, images);
    // Both ends are included: 0 starts from no batches at all, and props.size() leaves nothing to
    // add.
    for (std::size_t built = 0; built <= props.size(); ++built) {
        SCOPED_TRACE(built);
        const std::span<const Prop> first = std::span(props).first(built);
        const std::vector<PropBatch> got =
            build_prop_meshes_after(table, props, built, build_prop_meshes(table, first, images), images);
        ASSERT_EQ(got.size(), whole.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].model, whole[i].model) << "batch " << i;
            EXPECT_EQ(got[i].mesh_index, whole[i].mesh_index) << "batch " << i;
            EXPECT_EQ(got[i].solid, whole[i].solid) << "batch " << i;
            EXPECT_EQ(colour_name(got[i]), colour_name(whole[i])) << "batch " << i;
            EXPECT_TRUE(same_bytes(got[i].mesh.vertices, whole[i].mesh.vertices)) << "batch " << i;
            EXPECT_TRUE(same_bytes(got[i].mesh.indices, whole[i].mesh.indices)) << "batch " << i;
        }

        std::vector<PropBatch> keys = build_prop_meshes(table, first, images);
        std::vector<MeshData> kept_meshes;
        // The exchange moves each mesh out and leaves an empty one, so the keys keep just what
        // identifies a batch: model, part, solidity and material.
        for (PropBatch& k : keys) kept_meshes.push_back(std::exchange(k.mesh, {}));
        std::vector<const MeshData*> meshes;
        // Pointers are taken once kept_meshes is complete, as a push_back that reallocates would
        // leave earlier ones dangling.
        for (const MeshData& m : kept_meshes) meshes.push_back(&m);
        std::vector<std::uint8_t> grew;
        // With built = 4 there are six keys. Later props join the solid lamps, the frames and the
        // faces with a, so grew is nonzero for those four and 0 for the two batches of the lamp
        // that is not solid. The faces with b come back as a seventh batch.
        const std::vector<PropBatch> apart = build_prop_meshes_after(table, props, built, keys, meshes, images, grew);
        ASSERT_EQ(apart.size(), whole.size());
        ASSERT_EQ(grew.size(), keys.size());
        for (std::size_t i = 0; i < apart.size(); ++i) {
            // Batches past the end of grew are new. They have no kept mesh, so their own is
            // compared.
            const bool stands = i < grew.size() && grew[i] == 0;
            const MeshData& mesh = stands ? kept_meshes[i] : apart[i].mesh;
            if (stands) {
                EXPECT_TRUE(apart[i].mesh.vertices.empty() && apart[i].mesh.indices.empty()) << "batch " << i;
                // Catches a joined batch reported as unchanged: the kept mesh would then lack the
                // later copies.
                EXPECT_EQ(kept_meshes[i], whole[i].mesh) << "batch " << i << " was joined, yet not marked";
            }
            // A batch that grew comes back in full, with the copies already built included, not
            // just the added ones.
            EXPECT_TRUE(same_bytes(mesh.vertices, whole[i].mesh.vertices)) << "batch " << i;
            EXPECT_TRUE(same_bytes(mesh.indices, whole[i].mesh.indices)) << "batch " << i;
        }
    }
}

TEST(PropMeshes, ScaleRotationAndFootprints) {
    ModelTable table;
    const PropModel stack = *model_by_id(table, "gen/tyre_stack");
    const MeshData& part = stack->meshes[0].mesh;

    Prop wide = prop_of("gen/tyre_stack", {10, 0, 20});
    wide.scale = {2, 1, 1};
    const MeshData placed = build_prop_meshes(table, std::vector<Prop>{wide}, {}).at(0).mesh;
    for (std::size_t i = 0; i < part.vertices.size(); ++i) {
        // Scale comes before the move: a vertex at x = 0.5 lands at 10 + 2 * 0.5 = 11. In z the
        // scale is 1, so just the move shows.
        EXPECT_FLOAT_EQ(placed.vertices[i].pos.x, 10 + 2 * part.vertices[i].pos.x);
        EXPECT_FLOAT_EQ(placed.vertices[i].pos.z, 20 + part.vertices[i].pos.z);
        // Normals are brought back to length 1 although the scale differs between the axes.
        EXPECT_NEAR(glm::length(placed.vertices[i].normal), 1.0f, 1e-6f);
    }
    Prop tall = prop_of("gen/tyre_stack");
    tall.scale = {1, 3, 1};
    Prop mirrored = prop_of("gen/tyre_stack");
    mirrored.scale = {-2, 1, -1};
    // Five props but four circles: the one whose model cannot be loaded is skipped, so the
    // mirrored prop is at index 3.
    const std::vector<ClearanceCircle> circles = prop_footprint_circles(
        table, std::vector<Prop>{prop_of("gen/tyre_stack", {1, 2, 3}), wide, tall, prop_of("/no/such.glb"), mirrored});
    ASSERT_EQ(circles.size(), 4u);
    EXPECT_EQ(circles[0].x, 1.0f);
    EXPECT_EQ(circles[0].z, 3.0f);
    EXPECT_NEAR(circles[0].radius, kTyreStackRadius, 1e-6f);
    // The larger of the two ground scales counts, here 2 in x against 1 in z. The height scale of
    // the tall stack below has no effect.
    EXPECT_FLOAT_EQ(circles[1].radius, 2 * circles[0].radius);
    EXPECT_FLOAT_EQ(circles[2].radius, circles[0].radius);
    EXPECT_FLOAT_EQ(circles[3].radius, 2 * circles[0].radius) << "a mirrored prop keeps its ground clear";

    // The quaternion is used as stored: (x, y, z, w) = (0, 0, 2, 0) turns and scales by -7
    // in x and y; (0, 0, 0, 2) leaves everything as it is.
    const Vertex v{{1, 2, 3}, {0, 0, 1}, {0.5f, 0.5f}, {1, 0, 0}};
    const Quat unnormalised(0.0f, 0.0f, 0.0f, 2.0f);  // GLM takes w first
    const VertexList turned = transform_model_vertices(
        std::span(&v, 1), prop_transform(Vec3(0.0f), unnormalised, Vec3(1.0f)), unnormalised, Vec3(1.0f));
    // With z = 2 the matrix entries for x and y are 1 - 2 * 2 * 2 = -7, and the one for z stays 1.
    // So (1, 2, 3) becomes (-7, -14, 3).
    EXPECT_EQ(turned[0].pos, Vec3(-7, -14, 3));
    EXPECT_EQ(turned[0].normal, Vec3(0, 0, 1));
    EXPECT_EQ(turned[0].tangent, Vec3(-7, 0, 0)) << "not renormalised";
    EXPECT_EQ(turned[0].uv, v.uv);
    const Quat w_only(2.0f, 0.0f, 0.0f, 0.0f);
    // In the matrix w appears just in products with x, y or z. Those are 0, so a w of 2 changes
    // nothing.
    EXPECT_EQ(prop_rotation_matrix(w_only), glm::mat3(1.0f));

    // A zero or NaN scale leaves normals at (0, 1, 0), never NaN.
    for (const Vec3 scale : {Vec3(0, 1, 1), Vec3(std::numeric_limits<float>::quiet_NaN(), 1, 1)}) {
        const VertexList flat =
            transform_model_vertices(std::span(&v, 1), prop_transform(Vec3(0.0f), Quat(1, 0, 0, 0), scale),
                                     Quat(1, 0, 0, 0), scale);
        // Its normal lies along x, the axis with the zero or NaN scale, so no direction is left to
        // normalise. The normal of v lies along z, where the scale is 1.
        const Vertex side{{1, 2, 3}, {1, 0, 0}, {0, 0}, {1, 0, 0}};
        const VertexList flat_side =
            transform_model_vertices(std::span(&side, 1), Mat4(1.0f), Quat(1, 0, 0, 0), scale);
        EXPECT_EQ(flat_side[0].normal, Vec3(0, 1, 0));
        EXPECT_FALSE(std::isnan(flat[0].normal.x));
    }
}

}  // namespace
}  // namespace korvath
