#include "mesh.hpp"

#include <gtest/gtest.h>

namespace korvath {
namespace {

// n vertices whose x is first, first + 1, ...: tells appended vertices apart.
MeshData mesh_of(std::uint32_t n, std::vector<std::uint32_t> indices, float first = 0.0f) {
    MeshData m;
    for (std::uint32_t i = 0; i < n; ++i) {
        Vertex v;
        v.pos = {first + float(i), 0.0f, 0.0f};
        m.vertices.push_back(v);
    }
    m.indices = std::move(indices);
    return m;
}

TEST(AppendMesh, RebasesSourceIndices) {
    struct Case {
        const char* name;
        MeshData dst, src;
        std::vector<std::uint32_t> indices;
        std::size_t vertices;
    };
    const Case cases[] = {
        {"onto ten vertices", mesh_of(10, {0, 1, 2}), mesh_of(4, {0, 1, 2, 1, 3, 2}, 100.0f),
         {0, 1, 2, 10, 11, 12, 11, 13, 12}, 14},
        {"empty source", mesh_of(3, {0, 1, 2}), MeshData{}, {0, 1, 2}, 3},
        {"onto empty", MeshData{}, mesh_of(4, {0, 1, 2, 1, 3, 2}), {0, 1, 2, 1, 3, 2}, 4},
        // A vertex-only destination still shifts the source's indices.
        {"onto vertices without indices", mesh_of(5, {}), mesh_of(3, {0, 1, 2}), {5, 6, 7}, 8},
        // Indices are not validated: one past the source's vertices is re-based all the same.
        {"out-of-range index kept", mesh_of(3, {}), mesh_of(3, {0, 1, 3}), {3, 4, 6}, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MeshData dst = c.dst;
        MeshData src = c.src;
        append_mesh(dst, std::move(src));
        EXPECT_EQ(dst.indices, c.indices);
        ASSERT_EQ(dst.vertices.size(), c.vertices);
        // Vertices keep their order: the destination's first, then the source's.
        for (std::size_t i = 0; i < c.dst.vertices.size(); ++i) EXPECT_EQ(dst.vertices[i], c.dst.vertices[i]);
        for (std::size_t i = 0; i < c.src.vertices.size(); ++i) {
            EXPECT_EQ(dst.vertices[c.dst.vertices.size() + i], c.src.vertices[i]);
        }
    }
}

TEST(AppendMesh, PiecesBuiltFromZeroAccumulate) {
    MeshData part;
    for (int piece = 0; piece < 3; ++piece) append_mesh(part, mesh_of(4, {0, 1, 2, 2, 1, 3}, 10.0f * piece));
    EXPECT_EQ(part.vertices.size(), 12u);
    EXPECT_EQ(part.indices, (std::vector<std::uint32_t>{0, 1, 2, 2, 1, 3, 4, 5, 6, 6, 5, 7, 8, 9, 10, 10, 9, 11}));
    EXPECT_EQ(part.vertices[4].pos.x, 10.0f);
}

}  // namespace
}  // namespace korvath
