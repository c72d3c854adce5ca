/*
 * Builds small glTF documents in memory and serialises them as GLB bytes or JSON text. Each adding
 * call appends to a list in the shared `doc` and returns the new entry's index, which the next
 * call takes: data goes through a view to an accessor, then a primitive, a mesh and a node. A node
 * belongs to the scene once `root` names it or it is a child of one that does. Indices, counts and
 * offsets are stored unchecked, so a test can write a broken document on purpose.
 */
#pragma once
// Small glTF documents for tests, written with tinygltf's own writer: one buffer, views and
// accessors added as the test lays them out (deliberately broken ones included).

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <tiny_gltf.h>

#include "vec.hpp"

namespace korvath::test {

class GltfBuilder {
public:
    // Buffer 0 and scene 0 must exist from the start, because `view` and `root` index them
    // directly. A test that clears those lists has to do so after its last call to either.
    GltfBuilder() {
        doc.asset.version = "2.0";
        doc.buffers.emplace_back();
        doc.scenes.emplace_back();
        doc.defaultScene = 0;
    }

    // Appends raw bytes (padded to 4) as a view; returns its index.
    int view(const void* data, std::size_t n, std::size_t stride = 0) {
        tinygltf::BufferView v;
        v.buffer = 0;
        // Taken before the bytes go in, and a multiple of 4 because every earlier view was padded.
        // The padding is not part of `byteLength`: a view of 6 bytes at offset 0 has length 6, and
        // the next one starts at 8.
        v.byteOffset = doc.buffers[0].data.size();
        v.byteLength = n;
        v.byteStride = stride;
        const auto* p = static_cast<const unsigned char*>(data);
        doc.buffers[0].data.insert(doc.buffers[0].data.end(), p, p + n);
        while (doc.buffers[0].data.size() % 4 != 0) doc.buffers[0].data.push_back(0);
        doc.bufferViews.push_back(v);
        return int(doc.bufferViews.size()) - 1;
    }

    // `offset` counts from the start of the view, not of the buffer. A `view_index` of -1 makes an
    // accessor with no view.
    int accessor(int view_index, int component, int type, std::size_t count, std::size_t offset = 0) {
        tinygltf::Accessor a;
        a.bufferView = view_index;
        a.componentType = component;
        a.type = type;
        a.count = count;
        a.byteOffset = offset;
        doc.accessors.push_back(a);
        return int(doc.accessors.size()) - 1;
    }

    // The elements are copied as they lie in memory with stride 0, which means tightly packed, so
    // Vec3 has to be exactly three floats.
    int vec3s(const std::vector<Vec3>& v) {
        return accessor(view(v.data(), v.size() * sizeof(Vec3)), TINYGLTF_COMPONENT_TYPE_FLOAT, TINYGLTF_TYPE_VEC3,
                        v.size());
    }
    int vec2s(const std::vector<Vec2>& v) {
        return accessor(view(v.data(), v.size() * sizeof(Vec2)), TINYGLTF_COMPONENT_TYPE_FLOAT, TINYGLTF_TYPE_VEC2,
                        v.size());
    }
    int indices(const std::vector<std::uint32_t>& v) {
        return accessor(view(v.data(), v.size() * 4), TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT, TINYGLTF_TYPE_SCALAR,
                        v.size());
    }

    // A triangle primitive (no NORMAL when `normals` is empty, no indices when empty).
    tinygltf::Primitive triangles(const std::vector<Vec3>& pos, const std::vector<Vec3>& normals = {},
                                  const std::vector<std::uint32_t>& idx = {}, int material = -1) {
        tinygltf::Primitive p;
        p.mode = TINYGLTF_MODE_TRIANGLES;
        p.attributes["POSITION"] = vec3s(pos);
        if (!normals.empty()) p.attributes["NORMAL"] = vec3s(normals);
        // Left alone, `indices` keeps tinygltf's -1, meaning the primitive is not indexed.
        if (!idx.empty()) p.indices = indices(idx);
        p.material = material;
        return p;
    }

    int mesh(std::vector<tinygltf::Primitive> prims) {
        tinygltf::Mesh m;
        m.primitives = std::move(prims);
        doc.meshes.push_back(m);
        return int(doc.meshes.size()) - 1;
    }

    // A `mesh_index` of -1 makes a node that only groups its children. Children must already have
    // indices, so a cycle is made by editing `doc.nodes` afterwards.
    int node(int mesh_index, std::vector<int> children = {}) {
        tinygltf::Node n;
        n.mesh = mesh_index;
        n.children = std::move(children);
        doc.nodes.push_back(n);
        return int(doc.nodes.size()) - 1;
    }

    int material(const std::string& name, std::vector<double> factor = {1, 1, 1, 1}, int texture = -1) {
        tinygltf::Material m;
        m.name = name;
        m.pbrMetallicRoughness.baseColorFactor = std::move(factor);
        m.pbrMetallicRoughness.baseColorTexture.index = texture;
        doc.materials.push_back(m);
        return int(doc.materials.size()) - 1;
    }

    // An image file stored in a view, and a texture of it.
    int texture(const std::vector<std::uint8_t>& file, const std::string& mime = "image/png") {
        tinygltf::Image image;
        image.mimeType = mime;
        // The file goes in still encoded, so whoever loads the document has to decode it.
        image.bufferView = view(file.data(), file.size());
        doc.images.push_back(image);
        tinygltf::Texture t;
        t.source = int(doc.images.size()) - 1;
        doc.textures.push_back(t);
        return int(doc.textures.size()) - 1;
    }

    void root(int node_index) { doc.scenes[0].nodes.push_back(node_index); }

    std::vector<std::uint8_t> glb() const { return write(true); }
    std::string json() const {
        const std::vector<std::uint8_t> b = write(false);
        return {b.begin(), b.end()};
    }

    // Public so that tests can set what the helpers don't cover, or spoil entries, before calling
    // `glb` or `json`.
    tinygltf::Model doc;

private:
    std::vector<std::uint8_t> write(bool binary) const {
        std::ostringstream out;
        tinygltf::TinyGLTF writer;
        // The writer gets a copy, so `doc` stays unchanged and can be edited and written again.
        tinygltf::Model copy = doc;
        writer.WriteGltfSceneToStream(&copy, out, false, binary);
        const std::string s = out.str();
        return {s.begin(), s.end()};
    }
};

// The 8 corners of the unit cube around the origin, and its 12 triangles wound
// counter-clockwise seen from outside.
inline std::vector<Vec3> cube_positions() {
    return {{-1, -1, -1}, {1, -1, -1}, {1, 1, -1}, {-1, 1, -1}, {-1, -1, 1}, {1, -1, 1}, {1, 1, 1}, {-1, 1, 1}};
}
// For example 4, 5, 6 has edges (2, 0, 0) and (2, 2, 0) from corner 4; their cross product (0, 0,
// 4) points out of the +z face.
inline std::vector<std::uint32_t> cube_indices() {
    return {4, 5, 6, 4, 6, 7, 1, 0, 3, 1, 3, 2, 5, 1, 2, 5, 2, 6, 0, 4, 7, 0, 7, 3, 7, 6, 2, 7, 2, 3, 0, 1, 5, 0, 5, 4};
}

}  // namespace korvath::test
