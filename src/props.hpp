#pragma once
// Props: the model table every owner keeps, the catalogue's predicates, and the merged
// meshes of placed props.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "assets.hpp"
#include "doc.hpp"
#include "mesh.hpp"
#include "prop_models.hpp"
#include "result.hpp"

namespace korvath {

// Model id -> the outcome of building that model, failures kept like successes. One per
// owner (the editor for its whole run, each export, each test drive); no lock.
using ModelTable = std::unordered_map<std::string, Result<PropModel>>;

// True for the 18 ids of the built-in prop catalogue (exact, case-sensitive).
bool is_builtin_prop_id(std::string_view id);

// A model id that is not a catalogue id: the path of the user's own glTF file.
inline bool is_custom_prop_id(std::string_view id) { return !is_builtin_prop_id(id); }

// One merged mesh of props sharing model, model part, solidity and (on a "face" part) image.
struct PropBatch {
    std::string model;
    std::uint64_t mesh_index = 0;
    bool solid = false;
    MaterialRef material;
    MeshData mesh;  // world coordinates
};

// The batches of the placed props in the order their keys first occur; props whose model
// fails are left out. Models are loaded into `table` on the way.
std::vector<PropBatch> build_prop_meshes(ModelTable& table, std::span<const Prop> props,
                                         std::span<const PackedImage> images);

}  // namespace korvath
