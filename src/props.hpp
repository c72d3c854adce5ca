#pragma once
// Props: the built-in catalogue of prop models with its labels and default solidity, the
// per-owner table through which every feature gets a model by its id, the merged meshes of
// placed props (billboard faces showing each prop's own picture), and the ground circle
// each prop keeps clear of trees.
//
// A model id is a catalogue id ("gen/grandstand", "tovrin/pylon"), one of the two
// compiled-in trees ("tovrin/treeSmall", "tovrin/treeLarge"), or the path of a glTF file.
// Ids compare as exact, case-sensitive text.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "doc.hpp"
#include "mesh.hpp"
#include "prop_models.hpp"
#include "result.hpp"
#include "section.hpp"
#include "vec.hpp"

namespace korvath {

// ---- The catalogue ----

struct CatalogueEntry {
    std::string_view id;
    std::string_view label;  // shown in the Scenery tab's model list
    bool solid = false;      // what a newly placed prop of this model gets
};

// The 18 built-in models in the order of the model list.
inline constexpr std::array<CatalogueEntry, 18> PROP_CATALOGUE = {{
    {"gen/grandstand", "Grandstand (40 m)", true},
    {"gen/grandstand_small", "Grandstand (20 m)", true},
    {"gen/pit_building", "Pit building (8 garages)", true},
    {"gen/tyre_stack", "Tyre stack", true},
    {"gen/marshal_post", "Marshal post", true},
    {"gen/crowd", "Standing crowd (12 m)", false},
    {"gen/billboard", "Billboard (6 \u00d7 3 m)", true},
    {"gen/floodlight", "Floodlight tower (22 m)", true},
    {"gen/lamp", "Trackside lamp (9 m)", true},
    {"gen/banner_bridge", "Banner bridge (over the road)", true},
    {"gen/banner_tyres", "Tyre-wall banner", false},
    {"gen/banner_fence", "Fence banner", false},
    {"tovrin/barrierWall", "Barrier wall", true},
    {"tovrin/barrierRed", "Barrier (red)", true},
    {"tovrin/billboard", "Billboard", true},
    {"tovrin/grandStand", "Grandstand", true},
    {"tovrin/pylon", "Cone", false},
    {"tovrin/tent", "Tent", false},
}};

// Whether `id` is one of the 18 catalogue ids (the compiled-in trees are not). The Scenery
// tab lists the other ids of placed props as custom models.
bool is_builtin_prop_id(std::string_view id);

// The catalogue's solid column for `id`; false for every other id.
bool catalogue_default_solid(std::string_view id);

// The name a model is shown by: its catalogue label, else the file stem of the id read as a
// path, else the id itself.
std::string prop_model_label(std::string_view id);

// ---- The model table ----

// Hashes model ids as text, so a table is searched with a view of an id, never a copy.
struct ModelIdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Model id -> what building that model gave, failures kept like successes, for one owner on
// one thread (no lock): the editor keeps one for its whole run, each export and test drive
// makes its own. Nothing is ever removed, so a file is read once per table.
using ModelTable = std::unordered_map<std::string, Result<PropModel>, ModelIdHash, std::equal_to<>>;

// The model of `id` from the table, built with build_catalogue_model on the first request
// and kept, or the message that building gave (passed on as it is).
Result<PropModel> model_by_id(ModelTable& table, std::string_view id);

// Whether the model of `id` loads and has a part named exactly "face".
bool model_has_face_mesh(ModelTable& table, std::string_view id);

// Whether `model` loaded and has a part named exactly "face".
bool has_face_mesh(const Result<PropModel>& model);

// ---- Prop meshes ----

// Props sharing (model, part, solid, image on a "face" part) merged into one mesh in world
// coordinates, their copies in prop order.
struct PropBatch {
    std::string model;
    std::uint32_t mesh_index = 0;  // the part's index in the model's meshes
    bool solid = false;
    MaterialRef material;  // a face with an image shows "img_{id}"
    MeshData mesh;
};

// The batches of `props`, in the order their keys first occur. A prop whose model fails, or
// whose position, rotation or scale holds a number that is not finite or places its copy
// beyond the range of floats, is left out without a message. A "face" part of a prop with
// an image found in `images` (the first record of that id) shows it, decoded through
// decode_stored_image; a face without one shows "billboard_blank"; every other part keeps
// its own material.
std::vector<PropBatch> build_prop_meshes(ModelTable& table, std::span<const Prop> props,
                                         std::span<const PackedImage> images);

// The same, with the batches of the first `built` props at hand: `built_batches` must be
// what build_prop_meshes gave props.first(built) with this table and these images. Only
// the later props are placed, appended to the batches of their keys, so an editor whose
// automatic props move keeps its own props' copies. The same bytes as the whole build.
std::vector<PropBatch> build_prop_meshes_after(ModelTable& table, std::span<const Prop> props, std::size_t built,
                                               std::span<const PropBatch> built_batches,
                                               std::span<const PackedImage> images);

// The same for a caller that keeps the built batches' meshes apart: `built_batches` name
// the batches (their meshes are not read) and `built_meshes[b]` is batch b's mesh. A built
// batch that no later prop adds to comes back with an empty mesh and grew[b] = 0 (its mesh
// is built_meshes[b] as it is); one that grew, whole, with grew[b] = 1.
std::vector<PropBatch> build_prop_meshes_after(ModelTable& table, std::span<const Prop> props, std::size_t built,
                                               std::span<const PropBatch> built_batches,
                                               std::span<const MeshData* const> built_meshes,
                                               std::span<const PackedImage> images, std::vector<std::uint8_t>& grew);

// The vertex positions that build_prop_meshes gives `prop` placed as a model of `model`,
// part after part in the model's order (one prop's batches, in order), appended to `out`:
// for callers that read only positions, without the meshes.
void append_placed_positions(const PropModelData& model, const Prop& prop, std::vector<Vec3>& out);

// The rotation of a stored quaternion (x, y, z, w) as it stands, not normalised: columns
// (1 - 2(y^2 + z^2), 2(xy + zw), 2(xz - yw)), (2(xy - zw), 1 - 2(x^2 + z^2), 2(yz + xw)),
// (2(xz + yw), 2(yz - xw), 1 - 2(x^2 + y^2)).
glm::mat3 prop_rotation_matrix(Quat rot);

// A prop's placement T x R x S: scale by `scale`, turn by `rot` as stored, move to `pos`.
Mat4 prop_transform(Vec3 pos, Quat rot, Vec3 scale);

// `vertices` placed by `transform` (positions), with normals divided by `scale` per axis,
// turned by `rot` and brought to unit length ((0, 1, 0) when that fails: a zero or NaN
// scale), tangents turned by `rot` only, uvs kept.
VertexList transform_model_vertices(std::span<const Vertex> vertices, const Mat4& transform, Quat rot,
                                    Vec3 scale);

// One ground circle per prop whose model loads, in prop order: at the prop's (x, z), of
// radius the model's largest horizontal reach from its origin (NaN positions skipped) times
// the larger of scale x and z (their sizes: a mirrored prop covers its ground too). The
// rotation is not applied.
std::vector<ClearanceCircle> prop_footprint_circles(ModelTable& table, std::span<const Prop> props);

// The same with each prop's model from `model_of` (as model_by_id gives it), for a caller
// whose models are not one table of its own.
std::vector<ClearanceCircle> prop_footprint_circles(std::span<const Prop> props,
                                                    const std::function<Result<PropModel>(std::string_view)>& model_of);

}  // namespace korvath
