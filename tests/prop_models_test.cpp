/*
 * Checks the generated and built-in prop models by their geometry: the names and order of their
 * parts, vertex counts, and the extents of the boxes they are made of. Small helpers reduce vertex
 * lists to bounding boxes, and the tests compare those with expected sizes and positions. Tests
 * reach a part by its index in the model, so a changed part order fails here even when the shapes
 * are the same. The path table for file_stem stands apart from the geometry.
 */
#include "prop_models.hpp"

#include <algorithm>
#include <limits>

#include <gtest/gtest.h>

#include "vec_near.hpp"

namespace korvath {
namespace {

// Starts inside out, with lo at the largest float and hi at the smallest, so the first vertex
// replaces both. A box that met no vertex stays that way, and its size() is minus infinity on each
// axis.
struct Box {
    Vec3 lo{std::numeric_limits<float>::max()};
    Vec3 hi{-std::numeric_limits<float>::max()};
    Vec3 size() const { return hi - lo; }
    Vec3 centre() const { return (lo + hi) * 0.5f; }
};

// Takes the minimum and maximum of each axis on its own, so a corner need not be a vertex: (1, 5,
// 0) and (3, 2, 0) give lo (1, 2, 0) and hi (3, 5, 0).
Box bounds(std::span<const Vertex> vertices) {
    Box b;
    for (const Vertex& v : vertices) {
        b.lo = glm::min(b.lo, v.pos);
        b.hi = glm::max(b.hi, v.pos);
    }
    return b;
}

// Merges the boxes of the parts. A part without vertices yields the inside-out box, which leaves
// the merged one as it was.
Box model_bounds(const PropModel& m) {
    Box b;
    for (const ModelMesh& part : m->meshes) {
        const Box p = bounds(part.mesh.vertices);
        b.lo = glm::min(b.lo, p.lo);
        b.hi = glm::max(b.hi, p.hi);
    }
    return b;
}

// The k-th box (24 vertices each) of a part made of boxes.
Box box_of(const MeshData& mesh, std::size_t k) {
    // The mesh must hold at least (k + 1) * 24 vertices, as subspan does not check the range. Box
    // 2 covers vertices 48 to 71.
    return bounds(std::span(mesh.vertices).subspan(k * 24, 24));
}

std::vector<std::string> part_names(const PropModel& m) {
    std::vector<std::string> out;
    for (const ModelMesh& part : m->meshes) out.push_back(part.name);
    return out;
}

using test::expect_near;

TEST(FileStem, Table) {
    struct Row {
        const char* path;
        std::optional<std::string> stem;
    };
    // Both kinds of slash separate folders, and trailing ones are dropped along with "." entries.
    // Just the last extension goes, and a leading dot does not start one. A path that names no
    // file has no stem, and a byte that is not UTF-8 turns into the replacement character.
    const std::vector<Row> rows = {
        {"C:\\models\\arch.glb", "arch"},
        {"barn.old.gltf", "barn.old"},
        {"archive.tar.gz", "archive.tar"},
        {".hidden", ".hidden"},
        {"D:\\assets\\tower.glb", "tower"},
        {"/home/me/props/Track Barn.glb", "Track Barn"},
        {"C:\\models\\", "models"},
        {"models/./", "models"},
        {"C:arch.glb", "arch"},
        {"noext", "noext"},
        {"..", std::nullopt},
        {"a/..", std::nullopt},
        {"C:", std::nullopt},
        {"C:\\", std::nullopt},
        {"/", std::nullopt},
        {"", std::nullopt},
        {".", std::nullopt},
        {"bad\xff.glb", "bad\xef\xbf\xbd"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(file_stem(row.path), row.stem);
    }
}

TEST(CatalogueBuilders, BoxFacesUvsAndWinding) {
    MeshData m;
    push_box_between(m, {0, 0, 0}, {2, 1, 4}, 2.0f);
    // Six faces with four vertices of their own make 24, as each face needs its own normals and
    // uvs. Two triangles a face make 36 indices.
    ASSERT_EQ(m.vertices.size(), 24u);
    ASSERT_EQ(m.indices.size(), 36u);
    // The +z face is the fifth: uvs (0, 0) to (1, -0.5) in corner order.
    const std::vector<Vec2> front = {m.vertices[16].uv, m.vertices[17].uv, m.vertices[18].uv, m.vertices[19].uv};
    // Two units of length make one unit of uv: the face is 2 wide and 1 tall, which gives 1 and
    // 0.5.
    EXPECT_EQ(front, (std::vector<Vec2>{{0, 0}, {1, 0}, {1, -0.5f}, {0, -0.5f}}));
    EXPECT_EQ(m.vertices[16].normal, Vec3(0, 0, 1));
    const Vec3 centre(1, 0.5f, 2);
    // The cross product of two edges must agree with the stored normal, and that normal must point
    // away from the box's centre. Both checks are needed: with winding and normals flipped
    // together, the first alone would still pass.
    for (std::size_t t = 0; t < m.indices.size(); t += 3) {
        const Vertex& a = m.vertices[m.indices[t]];
        const Vec3 n = glm::cross(m.vertices[m.indices[t + 1]].pos - a.pos, m.vertices[m.indices[t + 2]].pos - a.pos);
        EXPECT_GT(glm::dot(n, a.normal), 0.0f) << "counter-clockwise seen from outside";
        EXPECT_GT(glm::dot(a.normal, a.pos - centre), 0.0f);
    }
}

TEST(CatalogueBuilders, Grandstands) {
    const PropModel big = build_grandstand_model(40.0f, 10);
    ASSERT_EQ(part_names(big), (std::vector<std::string>{"steps", "seats", "roof", "posts", "crowd"}));
    EXPECT_EQ(big->meshes[0].mesh.vertices.size(), 11u * 24) << "10 rows and the back wall";
    // Each row has one seat box and, in the crowd part, one flat quad of four vertices.
    EXPECT_EQ(big->meshes[1].mesh.vertices.size(), 10u * 24);
    EXPECT_EQ(big->meshes[4].mesh.vertices.size(), 10u * 4);
    const Box roof = box_of(big->meshes[2].mesh, 0);
    // The roof is 41 long over a stand of 40, so it reaches past the ends by 1 in all.
    expect_near(roof.size(), {41.0f, 0.25f, 10.0f});
    EXPECT_FLOAT_EQ(roof.lo.y, 7.5f);
    ASSERT_EQ(big->meshes[3].mesh.vertices.size(), 5u * 24);
    // Posts stand every 10 m with one at both ends: 40 / 10 + 1 = 5, from x = -20 to x = 20. The
    // stand of 20 m below gets 3 by the same count.
    for (std::size_t k = 0; k < 5; ++k) EXPECT_NEAR(box_of(big->meshes[3].mesh, k).centre().x, -20.0f + 10.0f * k, 1e-4f);

    const PropModel small = build_grandstand_model(20.0f, 6);
    EXPECT_EQ(small->meshes[0].mesh.vertices.size(), 7u * 24);
    ASSERT_EQ(small->meshes[3].mesh.vertices.size(), 3u * 24);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(box_of(small->meshes[3].mesh, k).centre().x, -10.0f + 10.0f * k, 1e-4f);
    // Four rows fewer than the big stand lower the roof from 7.5 to 5.7, which is 0.45 a row.
    EXPECT_FLOAT_EQ(box_of(small->meshes[2].mesh, 0).lo.y, 5.7f);

    // A negative length still yields a model with its posts part in place at index 3, just without
    // vertices.
    EXPECT_TRUE(build_grandstand_model(-5.0f, 3)->meshes[3].mesh.vertices.empty()) << "no posts";
}

TEST(CatalogueBuilders, ImageFaces) {
    const PropModel billboard = *build_catalogue_model("gen/billboard");
    ASSERT_EQ(part_names(billboard), (std::vector<std::string>{"frame", "face"}));
    const MeshData& face = billboard->meshes[1].mesh;
    ASSERT_EQ(face.vertices.size(), 4u);
    // One flat quad, hence no extent in z.
    expect_near(bounds(face.vertices).size(), {6.0f, 3.0f, 0.0f});
    // Lower left seen from +z carries uv (0, 1); the face looks along +z.
    EXPECT_EQ(face.vertices[0].pos, Vec3(-3, 2, 0));
    EXPECT_EQ(face.vertices[0].uv, Vec2(0, 1));
    EXPECT_EQ(face.vertices[0].normal, Vec3(0, 0, 1));

    const PropModel bridge = *build_catalogue_model("gen/banner_bridge");
    // The part names are not checked first here, so at() is used: it throws if the bridge has
    // fewer than two parts.
    const MeshData& faces = bridge->meshes.at(1).mesh;
    ASSERT_EQ(faces.vertices.size(), 8u);
    // Two quads back to back: vertices 0 to 3 are the front and 4 to 7 the back, 0.12 m behind it.
    EXPECT_NEAR(faces.vertices[0].pos.z - faces.vertices[4].pos.z, 0.12f, 1e-6f);
    EXPECT_EQ(faces.vertices[0].normal, Vec3(0, 0, 1));
    EXPECT_EQ(faces.vertices[4].normal, Vec3(0, 0, -1));
    // The back face, seen from -z, shows the picture unmirrored: its lower left is at +x.
    EXPECT_EQ(faces.vertices[4].pos.x, 8.0f);
    EXPECT_EQ(faces.vertices[4].uv, Vec2(0, 1));
}

TEST(CatalogueBuilders, PitBuilding) {
    const PropModel pit = *build_catalogue_model("gen/pit_building");
    ASSERT_EQ(part_names(pit), (std::vector<std::string>{"walls", "doors", "roof"}));
    const MeshData& doors = pit->meshes[1].mesh;
    ASSERT_EQ(doors.vertices.size(), 8u * 24);
    EXPECT_NEAR(box_of(doors, 0).centre().x, -21.0f, 1e-4f) << "3 m from the walls' end";
    // Starting at -21, seven steps of 6 m put the last door at 21, so the row is centred on x = 0.
    for (std::size_t k = 1; k < 8; ++k) {
        EXPECT_NEAR(box_of(doors, k).centre().x - box_of(doors, k - 1).centre().x, 6.0f, 1e-4f);
    }
    const Box walls = box_of(pit->meshes[0].mesh, 0), roof = box_of(pit->meshes[2].mesh, 0);
    // The roof reaches 2.5 m past the walls towards +z, but 0.3 m at the back and at the low x
    // end.
    EXPECT_NEAR(roof.hi.z - walls.hi.z, 2.5f, 1e-5f);
    EXPECT_NEAR(walls.lo.z - roof.lo.z, 0.3f, 1e-5f);
    EXPECT_NEAR(walls.lo.x - roof.lo.x, 0.3f, 1e-5f);
}

TEST(CatalogueBuilders, GenModelParts) {
    const std::vector<std::pair<const char*, std::vector<std::string>>> rows = {
        {"gen/lamp", {"post", "glass"}},
        {"gen/crowd", {"steps", "hoarding", "crowd"}},
        {"gen/tyre_stack", {"tyres"}},
        {"gen/floodlight", {"mast", "glass"}},
        {"gen/banner_tyres", {"frame", "face"}},
        {"gen/banner_fence", {"frame", "face"}},
        {"gen/marshal_post", {"legs", "cabin", "roof"}},
        {"gen/grandstand_small", {"steps", "seats", "roof", "posts", "crowd"}},
    };
    for (const auto& [id, names] : rows) {
        SCOPED_TRACE(id);
        Result<PropModel> m = build_catalogue_model(id);
        ASSERT_TRUE(m);
        EXPECT_EQ(part_names(*m), names);
        // Nothing may lie below y = 0, the level a model stands on.
        EXPECT_GE(model_bounds(*m).lo.y, 0.0f);
        for (const ModelMesh& part : (*m)->meshes) {
            EXPECT_FALSE(part.mesh.indices.empty());
            EXPECT_EQ(part.mesh.indices.size() % 3, 0u);
        }
    }
    const PropModel marshal = build_marshal_post_model();
    expect_near(model_bounds(marshal).size(), {2.6f, 3.3f, 2.7f});
    EXPECT_EQ(build_floodlight_model()->meshes[1].mesh.vertices.size(), 8u * 24);
}

TEST(CatalogueBuilders, BuiltinModelsNormalised) {
    struct Row {
        const char* id;
        std::vector<std::string> names;
        Vec3 size;
    };
    const std::vector<Row> rows = {
        {"tovrin/barrierWall", {"grey", "red"}, {8, 1.05f, 0.984f}},
        {"tovrin/barrierRed", {"red"}, {2, 1.05f, 0.984f}},
        {"tovrin/billboard", {"bark", "road", "banner", "grey"}, {8, 8, 3.81f}},
        {"tovrin/grandStand", {"grey", "_defaultMat", "red", "road"}, {8, 7.17f, 8}},
        {"tovrin/pylon", {"pylon"}, {0.96f, 1.056f, 0.96f}},
        {"tovrin/tent", {"red", "grey"}, {8, 5.6f, 8}},
        {"tovrin/treeSmall", {"grass", "bark"}, {2.026f, 8.559f, 2.34f}},
        {"tovrin/treeLarge", {"grass", "bark"}, {2.854f, 12.054f, 3.295f}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        Result<PropModel> m = build_catalogue_model(row.id);
        ASSERT_TRUE(m) << m.error();
        EXPECT_EQ(part_names(*m), row.names);
        const Box b = model_bounds(*m);
        // The tolerance is one hundredth of the expected extent, so 0.08 for a side of 8 and about
        // 0.01 for the cone.
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(b.size()[k], row.size[k], row.size[k] * 0.01f);
        // Each model rests on y = 0 and is centred in x and z, so a prop's position is the middle
        // of its base.
        EXPECT_NEAR(b.lo.y, 0.0f, 1e-5f);
        EXPECT_NEAR(b.centre().x, 0.0f, 1e-4f);
        EXPECT_NEAR(b.centre().z, 0.0f, 1e-4f);
    }
    const Box wall = model_bounds(*build_catalogue_model("tovrin/barrierWall"));
    EXPECT_NEAR(wall.lo.x, -4.0f, 1e-4f);
    EXPECT_NEAR(wall.hi.x, 4.0f, 1e-4f);
    EXPECT_NEAR(wall.hi.y, 1.05f, 1e-4f);

    // The banner carries its own 256 x 128 picture; the flat parts are solid colours.
    const PropModel board = *build_catalogue_model("tovrin/billboard");
    // Indices follow the part names in the table above: 2 is "banner" and 1 is "road". std::get
    // throws if the part holds another kind of material.
    const SingleMaterial& banner = std::get<SingleMaterial>(board->meshes[2].material);
    EXPECT_EQ(banner.colour.image->width, 256u);
    EXPECT_EQ(banner.colour.image->height, 128u);
    EXPECT_FALSE(banner.colour.shared);
    EXPECT_EQ(std::get<SingleMaterial>(board->meshes[1].material).colour.name, "solid_8c8c8cff");
}

TEST(CatalogueBuilders, UnknownIdIsAFilePath) {
    Result<PropModel> r = build_catalogue_model("/nonexistent/korvath/prop.glb");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Could not load model /nonexistent/korvath/prop.glb: No such file or directory");
    // The wrong case makes it an unknown id, which is then tried as a relative file path and fails
    // to load.
    EXPECT_FALSE(build_catalogue_model("gen/LAMP")) << "ids compare exactly";
}

}  // namespace
}  // namespace korvath
