#pragma once
// kn5 model files, the game's container for a track's geometry: the materials that name a
// game shader with its constants and textures, the in-memory scene of one file, and the
// writer that turns a scene into the file's bytes, splitting meshes into chunks that 16-bit
// indices can address.
//
// File layout (all numbers little-endian; a string is a u32 byte count and its bytes):
// "sc6969", version 6, a zero word, the textures (each a whole DDS file), the materials,
// then the node tree: one root dummy node holding the scene's dummies and then every mesh
// chunk, none with children of its own. Nothing follows the last node.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assets.hpp"
#include "export/dds.hpp"
#include "export/dummies.hpp"
#include "file_io.hpp"
#include "mesh.hpp"
#include "result.hpp"
#include "vec.hpp"

namespace korvath {

class Workers;

// ---- Records ----

// One shader constant.
struct Kn5Property {
    std::string name;
    float value = 0.0f;
};

// One texture bound to a shader slot; `texture` names a Kn5Texture of the same scene.
struct Kn5Sampler {
    std::string name;  // the shader's slot name ("txDiffuse", ...)
    std::uint32_t slot = 0;
    std::string texture;
};

// shader: "ksPerPixel", "ksPerPixelNM", "ksPerPixelAT" or "ksMultilayer".
struct Kn5Material {
    std::string name;
    std::string shader;
    std::vector<Kn5Property> properties;
    std::vector<Kn5Sampler> samplers;
    bool alpha_tested = false;  // true only for ksPerPixelAT
};

inline constexpr std::uint32_t kNoKn5MeshGroup = 0xFFFFFFFFu;

struct Kn5MeshChunks;  // how a mesh is cut into chunks (kn5_mesh_chunks)

// One mesh before splitting. `material` is a position in the scene's materials; `visible`
// is 0 only for an invisible collider. A mesh with a `group` holds no vertices or indices:
// its geometry is mesh `part` of that group of the scene's made_meshes, made only while
// the file is written; `chunks` and `bytes` are what it comes to (split_mesh_u16's chunk
// count, and its vertex and index bytes). A mesh with `shared` holds its geometry there,
// with other scenes, and none in `vertices` and `indices`.
struct Kn5Mesh {
    std::string name;  // unique within the scene
    VertexList vertices;
    std::vector<std::uint32_t> indices;
    std::shared_ptr<const MeshData> shared;
    // Its chunks worked out ahead of the writing, from the geometry it holds (kn5_mesh_chunks):
    // by a scene made while another is written, and once for geometry that several share.
    std::shared_ptr<const Kn5MeshChunks> planned;
    std::uint32_t material = 0;
    float lod_in = 0.0f;
    float lod_out = 0.0f;
    std::uint8_t visible = 1;
    std::uint32_t group = kNoKn5MeshGroup;
    std::uint32_t part = 0;
    std::uint64_t chunks = 0;
    std::uint64_t bytes = 0;
};

// How a mesh's geometry is cut into the file's chunks, with their bounds. The writer works
// it out for a mesh that does not come with it (Kn5Mesh::planned).
std::shared_ptr<const Kn5MeshChunks> kn5_mesh_chunks(std::span<const Vertex> vertices,
                                                     std::span<const std::uint32_t> indices);

// The geometry a mesh without a group holds, its own or shared.
inline std::span<const Vertex> kn5_vertices(const Kn5Mesh& m) {
    return m.shared ? std::span<const Vertex>(m.shared->vertices) : std::span<const Vertex>(m.vertices);
}
inline std::span<const std::uint32_t> kn5_indices(const Kn5Mesh& m) {
    return m.shared ? std::span<const std::uint32_t>(m.shared->indices) : std::span<const std::uint32_t>(m.indices);
}

// The meshes of group `group`, in order: always the same for the same group. Groups are
// made one at a time, in order, so that the geometry is never held whole.
using Kn5MeshGroupMaker = std::function<std::vector<MeshData>(std::size_t group)>;

// A piece of a mesh that 16-bit indices address: at most 65535 vertices.
struct U16Mesh {
    std::vector<Vertex> vertices;
    std::vector<std::uint16_t> indices;
};

// One mesh node of the file: a U16Mesh with the source mesh's name (or "{name}_SUB{n}")
// and its material, LOD distances and visibility.
struct Kn5MeshChunk {
    std::string name;
    std::vector<Vertex> vertices;
    std::vector<std::uint16_t> indices;
    std::uint32_t material = 0;
    float lod_in = 0.0f;
    float lod_out = 0.0f;
    std::uint8_t visible = 1;
};

// Everything one kn5 file holds. `material_colours` (average colour of each material's
// base texture, in material order) is read by the preview image and not written.
struct Kn5Scene {
    std::vector<Kn5Texture> textures;  // in order of first use
    std::vector<Kn5Material> materials;
    std::vector<Kn5Mesh> meshes;
    std::vector<AcDummy> dummies;  // empty in the shared scene of a multi-layout export
    std::vector<Vec4> material_colours;
    // The meshes with a group, made while the file is written; the meshes of one group
    // come one after the other.
    Kn5MeshGroupMaker made_meshes;
};

// The meshes of `scene` that have a group made and put in place, so that every mesh holds
// its geometry.
void make_kn5_mesh_groups(Kn5Scene& scene, Workers& workers);

// Called with each mesh of a scene as it is written, in order: its position in the scene's
// meshes, its geometry (made for it when it has a group) and what holds that geometry. A
// visitor that keeps `owner` may read the spans after the call, while the writer goes on
// (drawing them on the pool); a null owner means the scene itself holds them, a mesh's
// `shared` is the owner of the geometry it shares.
using Kn5MeshVisitor = std::function<void(std::size_t mesh, std::span<const Vertex>, std::span<const std::uint32_t>,
                                          const std::shared_ptr<const void>& owner)>;

// ---- Materials ----

// A material with copies of the texts, taking the two lists.
Kn5Material new_kn5_material(std::string_view name, std::string_view shader, bool alpha_tested,
                             std::vector<Kn5Property> properties, std::vector<Kn5Sampler> samplers);

// The pairs as properties with owned names, in the same order.
std::vector<Kn5Property> kn5_property_list(std::initializer_list<std::pair<std::string_view, float>> pairs);

// The kn5 material named `name` for `material`, registering the textures it samples in
// `textures` (register_kn5_texture). First rule that applies:
//   Multilayer               -> ksMultilayer: txDiffuse, txMask (with alpha), txDetailR..A
//                               in slots 0..5; 12 properties with the four repeat counts
//   Single with alpha_test   -> ksPerPixelAT: txDiffuse with alpha (a normal map is not used)
//   Single with a normal map -> ksPerPixelNM: txDiffuse, txNormal; 11 properties
//   any other Single         -> ksPerPixel: txDiffuse; 6 properties
// A texture that cannot be registered ends the call with its error; textures registered
// before it stay in the list.
Result<Kn5Material> build_kn5_material(std::string_view name, const MaterialRef& material,
                                       std::vector<Kn5Texture>& textures);

// ---- The file ----

// The complete kn5 file of `scene`, whose root node is named `root_name` ("FBX: {}.fbx"
// with the file name less ".kn5"). Dummies come before the mesh chunks of
// split_scene_meshes; each chunk carries its bounding sphere (centre of the position
// box, radius the farthest position; NaN positions are skipped). Cannot fail.
std::vector<std::uint8_t> write_kn5(const Kn5Scene& scene, std::string_view root_name);

// The same bytes as write_kn5, handed to `sink` in order in pieces of about a megabyte
// (a texture's payload in one piece), so that the file is never held whole in memory. The
// first failure of the sink ends the writing and is the result.
Status write_kn5_streamed(const Kn5Scene& scene, std::string_view root_name, const ByteSink& sink);

// The same, handing every mesh to `visit` as it is written (see Kn5MeshVisitor).
Status write_kn5_streamed(const Kn5Scene& scene, std::string_view root_name, const ByteSink& sink,
                          const Kn5MeshVisitor& visit);

// The chunk count of split_mesh_u16 of a mesh of `vertex_count` vertices, without its chunks.
std::size_t kn5_chunk_count(std::size_t vertex_count, std::span<const std::uint32_t> indices);

// The chunks of all meshes, mesh by mesh in order. A mesh of one chunk keeps its name;
// one of several names them "{name}_SUB0", "{name}_SUB1", ...; a mesh with no whole
// triangle gives none.
std::vector<Kn5MeshChunk> split_scene_meshes(std::span<const Kn5Mesh> meshes);

// Splits a triangle list into chunks of at most 65535 vertices in triangle order, never
// splitting a triangle; vertices used by triangles of two chunks are copied into both.
// One or two trailing indices are ignored, and a triangle with an index past the vertex
// list is dropped.
std::vector<U16Mesh> split_mesh_u16(std::span<const Vertex> vertices, std::span<const std::uint32_t> indices);

}  // namespace korvath
