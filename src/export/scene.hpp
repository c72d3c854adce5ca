#pragma once
// Turning meshes into kn5 scenes: every mesh of an export enters one builder per kn5 file,
// which names its node, finds or makes its kn5 material (textures and average colour
// included) and sorts that material into the sets the extension configuration needs.
//
// Two kinds of scene come out of an export: a layout scene (the layout's dummies, track
// meshes and painted markings) and the shared scene (terrain, tree colliders, trees and
// props). With one layout both go into one builder, the layout part first.

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assets.hpp"
#include "doc.hpp"
#include "export/dds.hpp"
#include "export/dummies.hpp"
#include "export/extras.hpp"
#include "export/kn5.hpp"
#include "grid.hpp"
#include "mesh.hpp"
#include "result.hpp"

namespace korvath {

class Workers;

// The scene of one kn5 file while meshes are added; used once, then finished.
struct Kn5SceneBuilder {
    std::vector<Kn5Material> materials;  // in order of creation; meshes refer by position
    std::vector<Kn5Mesh> meshes;         // in order of addition
    std::vector<AcDummy> dummies;        // the layout's dummies; empty for the shared scene
    std::vector<Kn5Texture> textures;    // each texture name once
    std::vector<Vec4> material_colours;  // one per material, same position
    std::map<std::string, std::uint32_t, std::less<>> material_keys;  // material key -> position
    ExtConfigMaterialSets ext_sets;

    // The node names given so far, ordered so that the names beginning with a base are one
    // range; and the kn5 material names, which must stay unique within a file.
    std::set<std::string, std::less<>> mesh_names;
    std::set<std::string, std::less<>> material_names;
    // For each base asked for so far, how many of mesh_names begin with it: counting the
    // range at every mesh made the thousands of tree cells' names quadratic.
    std::map<std::string, std::size_t, std::less<>> names_by_base;

    // What makes the meshes added with a group (Kn5Mesh), when there are any.
    Kn5MeshGroupMaker made_meshes;
};

// A builder holding `dummies` and nothing else.
Kn5SceneBuilder new_kn5_scene_builder(std::vector<AcDummy> dummies = {});

// Adds `mesh` (taken over) with `material`:
//  - a mesh without indices adds nothing, makes no material and takes no number;
//  - the material is found by its material_key, or made by build_kn5_material under the
//    sanitised key (a name another key already took gets "_2", "_3", ...: the game's tools
//    key materials by name), its average colour being that of the colour texture (the
//    first detail texture for a ground material); its error is returned unchanged;
//  - the material is classified on every call (classify_ext_config_material, the library
//    name being the colour texture's name, empty for a ground material);
//  - the node name is "1{physics}_" or "{prefix}_" followed by the count of the builder's
//    names that begin with that base (1ROAD_0, 1ROAD_1, tree_0, ...).
Status add_scene_mesh(Kn5SceneBuilder& builder, const std::optional<std::string>& physics, std::string_view prefix,
                      MeshData mesh, const MaterialRef& material, float lod_in, float lod_out);

// The same for a track item, its object the prefix, with no LOD distances; an item with
// shared geometry is added sharing it.
Status add_scene_mesh(Kn5SceneBuilder& builder, SceneMesh item);

// Puts `kn5_name` into at most one set, first match: no physics and prefix "paint" -> lines;
// physics ROAD with prefix "", "road" or "verge" -> road; KERB -> kerb; GRASS -> grass;
// otherwise library material "lamp_glass" -> emissive; otherwise none.
void classify_ext_config_material(ExtConfigMaterialSets& sets, std::string_view kn5_name,
                                  const std::optional<std::string>& physics, std::string_view prefix,
                                  std::string_view library_material);

// Adds what no layout changes, in this order: the terrain of `terrain` cut into its four
// ground layers (physics from each layer's material name, one shared ground material), the
// invisible trunk collider "1WALL_" when the trees have trunks, the tree batches ("tree")
// and the prop batches (solid ones as WALL, others "prop_{label}_{part}"). `doc` is the
// resolved project, `terrain` the shaped heights. The first prop model that cannot be
// loaded, or the first material that cannot be built, ends it with that message.
Status build_shared_kn5_scene(Kn5SceneBuilder& builder, const Doc& doc, const HeightGrid& terrain);

// The same, its terrain mesh and trees made on `pool`; the scene does not depend
// on the pool's size.
Status build_shared_kn5_scene(Kn5SceneBuilder& builder, const Doc& doc, const HeightGrid& terrain, Workers& pool);

// How the shared scene holds its tree batches: as meshes with their geometry, or as meshes
// made while the kn5 is written, a 200 m cell of trees to a group (TreeBatchCells), so that
// the merged trees (hundreds of megabytes) are never held whole. Either way the same file.
enum class TreeMeshes { Held, MadeWhenWritten };
Status build_shared_kn5_scene(Kn5SceneBuilder& builder, const Doc& doc, const HeightGrid& terrain, Workers& pool,
                              TreeMeshes trees);

// The shared textures that `materials` will register, each with the compression
// build_kn5_material gives its slot, in material order (repeats kept).
std::vector<DdsRequest> kn5_texture_requests(std::span<const MaterialRef> materials);

// Encodes the DDS files of the shared textures that `materials` will register (with the
// compression build_kn5_material gives each slot) on `workers`, largest first, into the
// process-wide DDS cache, so that adding them afterwards finds them there. What is cached
// already is skipped; textures that are not shared are left to their registration. Errors
// are left to the registration too.
void prefetch_kn5_textures(std::span<const MaterialRef> materials, Workers& workers);

// The finished scene; the builder's sets are merged into `export_sets`.
Kn5Scene finish_kn5_scene(Kn5SceneBuilder&& builder, ExtConfigMaterialSets& export_sets);

}  // namespace korvath
