#pragma once
// glTF 2.0 models (binary .glb and JSON .gltf) turned into prop models: the guarded read of a
// model file, the document read through tinygltf, the walk of a scene's node tree with every
// node's transform baked into its vertices, and one ModelMesh per triangle primitive with
// the program's vertices and a material of its own textures.
//
// A model file is outside input. Only regular files of at most kMaxModelFileBytes are read
// (no FIFO, device or folder). A file's external buffers and images are read from the
// model's own folder or below it ("textures/x.png"), as a model package keeps them, under
// the same guard: the URI percent-decoded and resolved with its links followed, so that
// "../x", "%2e%2e/x" or a link out of the folder is refused like an absolute path or a URI
// with a scheme other than "data:". All the files one model reads hold kMaxModelFileBytes
// at most, in kMaxModelFiles files at most. What reading the JSON may cost is bounded
// before it is read (512 levels of nesting; a memory bound of 256 MiB or four times the
// file, whichever is more). Accessors, views and indices are checked against what the
// document holds: what does not fit is left out, never read.
//
// tiny_gltf.h stays out of this header: only the callers that walk a document themselves
// (the car model) include it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "image_codec.hpp"
#include "prop_models.hpp"
#include "result.hpp"
#include "vec.hpp"

namespace tinygltf {
class Model;
struct Primitive;
struct Scene;
class Node;
}  // namespace tinygltf

namespace korvath {

// Largest model file, external buffer or image file read (256 MiB).
inline constexpr std::uint64_t kMaxModelFileBytes = std::uint64_t{256} << 20;

// Most files one model may read beside it (buffers, then images).
inline constexpr std::uint64_t kMaxModelFiles = 1024;

// Most vertices, and most indices, one model may produce: a document whose meshes would
// pass this (a mesh instanced by a million nodes, say) is refused.
inline constexpr std::uint64_t kMaxModelVertices = std::uint64_t{1} << 23;

// Most RGBA pixel bytes one document's images may decode to, each picture counted from its
// header before it is decoded (one that then fails to decode costs what it took); images
// past it stay empty (their materials fall back to the base colour) and are not decoded at
// all once the budget is spent. A picture, by its bytes, is decoded once however many image
// entries name it. A picture larger than the export writes (max_dds_side) is scaled down
// to that size as it is decoded, so its copies below are made of the smaller picture.
inline constexpr std::uint64_t kMaxModelImageBytes = std::uint64_t{1} << 28;

// The whole file at `path`, read only when it is a regular file of at most
// kMaxModelFileBytes (links are followed; opening never blocks). Errors carry the system's
// text ("No such file or directory"), "not a regular file" or "file of {} bytes is larger
// than allowed ({} bytes)".
Result<std::vector<std::uint8_t>> read_model_file(const std::filesystem::path& path);

// Where a document comes from: the bytes of a binary glTF (a compiled-in model; external
// references are never opened), or the path of a file on disk.
using GltfSource = std::variant<std::span<const std::uint8_t>, std::filesystem::path>;

// A read document, never changed afterwards. Images hold 8-bit RGBA pixels, or nothing for
// an image that could not be read.
using GltfDocument = std::shared_ptr<const tinygltf::Model>;

// The document of `source`: binary glTF when the bytes begin with "glTF", else JSON. A
// failure carries the reader's text alone ("Invalid glTF binary.", the file error, "its
// JSON nests more than 512 levels deep", "its JSON would take more than {} MiB to read");
// the callers add their own context. Throws nothing.
Result<GltfDocument> read_gltf_document(const GltfSource& source);

// Most bytes the textures of one model may take: the RGBA pixels made for its parts (parts
// that show an image with the same factor, or as a normal map, share them) and, for every
// colour texture and normal map, the editor's own copy with its mip levels. Past it,
// further parts' materials fall back to their base colour and no normal map.
inline constexpr std::uint64_t kMaxModelTextureBytes = std::uint64_t{1} << 30;

// The texture pixels made for the parts of one model, kept while its primitives are
// imported: parts that show the same image with the same base colour factor share one copy
// (their textures keep names of their own). One per document.
struct GltfPixelCache {
    // (image, normal map, the factor's bits) -> pixels
    std::map<std::tuple<std::size_t, bool, std::array<std::uint64_t, 4>>, SharedImage> made;
    std::uint64_t bytes = 0;  // held by `made`
};

// The scene to show: the default scene when it names one that exists, else the first;
// null when the document has none.
const tinygltf::Scene* gltf_scene(const tinygltf::Model& doc);

// One entry of the node walk: a node index and the world transform of its parent.
struct GltfWalkEntry {
    int node = 0;
    Mat4 parent{1.0f};
};

// The walk's start: every root node of the scene, in order, with the identity.
std::vector<GltfWalkEntry> gltf_root_nodes(const tinygltf::Scene& scene);

// A node's local transform: its matrix when it has 16 numbers, else translation x rotation
// x scale with the glTF defaults for what it lacks.
Mat4 gltf_local_transform(const tinygltf::Node& node);

// One triangle primitive as a model part, with `world` baked in; none when the primitive is
// not TRIANGLES or its POSITION cannot be read (sparse, not float VEC3, past its view or
// buffer). `mesh_index` is the number of parts the model had before this one (it names the
// part's textures). NORMAL or TEXCOORD_0 shorter than POSITION counts as absent; triangles
// with an index past the positions are dropped; a mirroring transform swaps the winding.
// Without NORMAL every triangle gets three vertices of its own with the face normal.
// With `pixels`, parts share texture pixels through it, within kMaxModelTextureBytes;
// without, every part makes its own.
std::optional<ModelMesh> import_gltf_meshes(std::string_view id, std::size_t mesh_index,
                                            const tinygltf::Primitive& primitive, const Mat4& world,
                                            const tinygltf::Model& doc, GltfPixelCache* pixels = nullptr);

// The parts of one document imported under the guards every model passes, the props' and
// the car alike: texture pixels shared through one GltfPixelCache (within
// kMaxModelTextureBytes), at most kMaxModelVertices vertices and as many indices in all
// (counted from the accessors, before a part is made) and no vertex that is not a finite
// number. One per document and load; `doc` outlives it.
class GltfPartImport {
public:
    GltfPartImport(std::string_view id, const tinygltf::Model& doc);

    // The primitive placed by `world` as a part named for `mesh_index`, as import_gltf_meshes
    // makes it; none when the primitive is not used. Errors, for the caller to put after its
    // "Could not load ... {}: ": "it has more than {} vertices"; "it has vertices that are not
    // finite numbers" (NaN or infinite positions, or a transform past the range of floats).
    Result<std::optional<ModelMesh>> part(std::size_t mesh_index, const tinygltf::Primitive& primitive,
                                          const Mat4& world);

private:
    std::string id_;
    const tinygltf::Model& doc_;
    GltfPixelCache pixels_;
    std::uint64_t vertices_ = 0, indices_ = 0;
};

// The model of a document: every node of the scene reached once (a node already seen, from
// a cycle or a second parent, is passed over), the last root and the last child first, a
// node's parts before its descendants'. Errors: the reader's text alone for bytes and
// "Could not load model {id}: {reader's text}" for a file; "Could not load model {}: no
// scene"; "Could not load model {}: it has no triangle meshes"; "Could not load model {}:
// it has more than {} vertices"; "Could not load model {}: it has vertices that are not
// finite numbers" (NaN or infinite positions, or a transform past the range of floats);
// from the file guard, "Could not load model {}: its buffer \"{uri}\" lies outside the
// model's folder", "...: its buffers hold more than {} bytes" and "...: it has more than {}
// buffers". Throws nothing.
Result<PropModel> load_gltf_model(const GltfSource& source, std::string_view id);

// The name of a texture made from a glTF image: the sanitised file stem of `id` (or `id`
// itself without one), "_", eight lowercase hex digits of the low 32 bits of SipHash-1-3
// (keys 0) over id's bytes and one 0xFF byte, "_", the mesh index, then `suffix` ("" or
// "_nm"). "C:\a\Track Barn.glb", 0, "" gives "track_barn_" + 8 hex digits + "_0".
std::string gltf_texture_name(std::string_view id, std::size_t mesh_index, std::string_view suffix);

}  // namespace korvath
