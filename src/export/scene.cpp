/*
 * Meshes are gathered in a builder and come out as one kn5 scene, with materials found by key and
 * node names numbered by base. Each mesh added goes through add_named_mesh, whether it owns its
 * geometry, shares it or only states its size. Meshes refer to materials by position, so the
 * material list may only grow and must keep its order. build_shared_kn5_scene first makes terrain,
 * trees and props, then has their textures encoded together, and only then adds the meshes; the
 * order of adding decides material positions and node numbers. finish_kn5_scene empties the
 * builder, so nothing may be added after it.
 */
#include "export/scene.hpp"

#include <iterator>
#include <memory>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "export/track.hpp"
#include "ground.hpp"
#include "prop_models.hpp"
#include "props.hpp"
#include "terrain.hpp"
#include "trees.hpp"
#include "workers.hpp"

namespace korvath {

namespace {

// The texture whose average colour the preview paints a material in, and the library name
// the extension configuration sorts it by (none for the ground material).
const TextureRef& colour_texture(const MaterialRef& material) {
    // The reference points into `material`, so it is good only while that lives.
    if (const auto* single = std::get_if<SingleMaterial>(&material)) return single->colour;
    return std::get<MultilayerMaterial>(material).detail[0];
}

std::string_view library_name(const MaterialRef& material) {
    if (const auto* single = std::get_if<SingleMaterial>(&material)) return single->colour.name;
    return {};
}

// The sanitised key, made unique among the file's material names: distinct keys can
// sanitise alike (an asphalt named "White" in a project beside the library's white).
std::string unique_material_name(const std::set<std::string, std::less<>>& taken, std::string_view key) {
    std::string base = sanitize_file_name(key);
    if (!taken.contains(base)) return base;
    // With "White" and "White_2" taken, a third key that sanitises to "White" fails at 2 and gets
    // "White_3".
    for (std::uint64_t n = 2;; ++n) {
        std::string name = fmt::format("{}_{}", base, n);
        if (!taken.contains(name)) return name;
    }
}

// Count of names beginning with `base`: every such name sorts in [base, base + "\xFF"),
// since node names are ASCII after their base.
std::size_t names_with_base(const std::set<std::string, std::less<>>& names, const std::string& base) {
    // Strings compare their characters as unsigned, so "\xFF" sorts after ASCII even where char is
    // signed. With 1ROAD_0, tree_0 and tree_1 in the set, "tree_" gives 2.
    const auto first = names.lower_bound(base);
    const auto last = names.lower_bound(base + '\xFF');
    return static_cast<std::size_t>(std::distance(first, last));
}

}  // namespace

Kn5SceneBuilder new_kn5_scene_builder(std::vector<AcDummy> dummies) {
    Kn5SceneBuilder builder;
    builder.dummies = std::move(dummies);
    return builder;
}

void classify_ext_config_material(ExtConfigMaterialSets& sets, std::string_view kn5_name,
                                  const std::optional<std::string>& physics, std::string_view prefix,
                                  std::string_view library_material) {
    const std::string name(kn5_name);
    // An empty `physics` equals no string, so the tests below need no check of their own. The rule
    // of one set holds for a single call: a material used by both a ROAD and a GRASS mesh ends up
    // in both sets.
    if (!physics && prefix == "paint") {
        sets.line_materials.insert(name);
    } else if (physics == "ROAD" && (prefix.empty() || prefix == "road" || prefix == "verge")) {
        sets.road_materials.insert(name);
    } else if (physics == "KERB") {
        sets.kerb_materials.insert(name);
    } else if (physics == "GRASS") {
        sets.grass_materials.insert(name);
    } else if (library_material == "lamp_glass") {
        sets.emissive_materials.insert(name);
    }
}

namespace {

// Adds `out` (its geometry or its group already set) under its material and node name.
Status add_named_mesh(Kn5SceneBuilder& builder, const std::optional<std::string>& physics, std::string_view prefix,
                      const MaterialRef& material, Kn5Mesh out) {
    // The key, not the name, decides whether a material is the same, so a second mesh with an
    // equal key takes the first one's position.
    const std::string key = material_key(material);
    std::uint32_t position = 0;
    if (const auto found = builder.material_keys.find(key); found != builder.material_keys.end()) {
        position = found->second;
    } else {
        std::string name = unique_material_name(builder.material_names, key);
        Result<Kn5Material> made = build_kn5_material(name, material, builder.textures);
        // Leaving here keeps materials, colours, keys and names in step, as none of them has been
        // touched yet.
        if (!made) return std::move(made).take_error();
        // Taken before the push, the size is the new material's index; the colour pushed below
        // lands at the same index.
        position = static_cast<std::uint32_t>(builder.materials.size());
        builder.materials.push_back(std::move(made).value());
        builder.material_colours.push_back(texture_average_colour(colour_texture(material)));
        builder.material_keys.emplace(key, position);
        builder.material_names.insert(std::move(name));
    }

    // Sorted by the name written to the kn5 rather than by the key, so two keys that sanitise
    // alike stay apart.
    classify_ext_config_material(builder.ext_sets, builder.materials[position].name, physics, prefix,
                                 library_name(material));

    // Physics wins over the prefix: a WALL mesh is named "1WALL_" whatever its prefix is.
    const std::string base = physics ? fmt::format("1{}_", *physics) : fmt::format("{}_", prefix);
    // The names are scanned only the first time a base comes up; after that the loop below keeps
    // its count equal to what a new scan would give.
    auto counted = builder.names_by_base.find(base);
    if (counted == builder.names_by_base.end())
        counted = builder.names_by_base.emplace(base, names_with_base(builder.mesh_names, base)).first;
    // The number is read before the name goes in. Bases can nest: once "prop_a_b_0" exists, the
    // first mesh of base "prop_a_" becomes "prop_a_1", not "prop_a_0".
    std::string node_name = fmt::format("{}{}", base, counted->second);
    // Every base the new name begins with counts it, its own among them.
    if (builder.mesh_names.insert(node_name).second) {
        for (auto& [other, count] : builder.names_by_base) {
            if (std::string_view(node_name).starts_with(other)) ++count;
        }
    }

    out.name = std::move(node_name);
    out.material = position;
    out.visible = 1;
    builder.meshes.push_back(std::move(out));
    return Ok{};
}

}  // namespace

Status add_scene_mesh(Kn5SceneBuilder& builder, const std::optional<std::string>& physics, std::string_view prefix,
                      MeshData mesh, const MaterialRef& material, float lod_in, float lod_out) {
    // This still returns Ok, so a caller cannot take success to mean that a mesh was added.
    if (mesh.indices.empty()) return Ok{};
    Kn5Mesh out;
    out.vertices = std::move(mesh.vertices);
    out.indices = std::move(mesh.indices);
    out.lod_in = lod_in;
    out.lod_out = lod_out;
    return add_named_mesh(builder, physics, prefix, material, std::move(out));
}

Status add_scene_mesh(Kn5SceneBuilder& builder, SceneMesh item) {
    if (!item.shared) {
        // Only the mesh member is moved from; physics, object and material are passed by reference
        // and stay intact for the call.
        return add_scene_mesh(builder, item.physics, item.object, std::move(item.mesh), item.material, 0.0f, 0.0f);
    }
    if (item.shared->indices.empty()) return Ok{};
    Kn5Mesh out;
    out.shared = std::move(item.shared);
    return add_named_mesh(builder, item.physics, item.object, item.material, std::move(out));
}

Status build_shared_kn5_scene(Kn5SceneBuilder& builder, const Doc& doc, const HeightGrid& terrain) {
    Workers alone(0);
    return build_shared_kn5_scene(builder, doc, terrain, alone);
}

Status build_shared_kn5_scene(Kn5SceneBuilder& builder, const Doc& doc, const HeightGrid& terrain, Workers& pool) {
    return build_shared_kn5_scene(builder, doc, terrain, pool, TreeMeshes::Held);
}

Status build_shared_kn5_scene(Kn5SceneBuilder& builder, const Doc& doc, const HeightGrid& terrain, Workers& pool,
                              TreeMeshes tree_meshes) {
    // The ground material and the split into layers both use this one grid, so they agree on where
    // each layer lies.
    const PaintGrid paint = ground_paint_for_terrain(terrain, doc.paint.get());
    const MaterialRef ground = build_ground_material(terrain, paint, doc.ground);
    std::array<MeshData, 4> layers =
        split_terrain_mesh_by_paint(build_terrain_mesh(terrain, terrain.data, pool), paint.data, &pool);

    // Loading the models first makes a bad one fail before any trees are scattered, and fills the
    // table that the footprints and prop meshes are built from.
    ModelTable models;
    for (const Prop& prop : doc.props) {
        if (Result<PropModel> model = model_by_id(models, prop.model); !model) return std::move(model).take_error();
    }
    // The footprints are an input to the scattering, so they must be worked out before it.
    const std::vector<ClearanceCircle> circles = prop_footprint_circles(models, doc.props);
    const std::vector<TreeInstance> trees =
        scatter_trees(terrain, doc.roads, doc.trees, doc.tree_density.get(), circles, pool);
    MeshData collider = tree_trunk_collider_mesh(trees);
    const MaterialRef bark = material_by_name("bark_pine");
    std::vector<TreeBatch> tree_batches;
    // Made when written: what each cell's batches come to is worked out here from their
    // indices, and the batches are made a cell at a time as the kn5 is written.
    struct Counted {
        MaterialRef material;
        float lod_in = 0.0f, lod_out = 0.0f;
        std::uint64_t chunks = 0, bytes = 0;
    };
    std::vector<std::vector<Counted>> counted;
    // Shared, because the maker stored in the builder needs the cells after this function has
    // returned.
    std::shared_ptr<const TreeBatchCells> cells;
    if (tree_meshes == TreeMeshes::Held) {
        tree_batches = batch_tree_meshes(trees, pool);
    } else {
        cells = std::make_shared<const TreeBatchCells>(trees);
        // Sized before the parallel loop, so each index writes only to its own inner vector and
        // needs no lock; the order within a cell follows cell_shapes whatever thread runs it.
        counted.resize(cells->cells());
        pool.for_each_index_in_background(counted.size(), [&](std::size_t c) {
            for (const TreeBatchShape& b : cells->cell_shapes(c)) {
                // The bytes are those of the raw geometry: 100 vertices and 300 indices come to
                // 100 * sizeof(Vertex) + 1200.
                counted[c].push_back({b.material, b.lod_in, b.lod_out, kn5_chunk_count(b.vertices, b.indices),
                                      b.vertices * sizeof(Vertex) + b.indices.size() * sizeof(std::uint32_t)});
            }
        });
    }
    std::vector<PropBatch> prop_batches = build_prop_meshes(models, doc.props, doc.images);

    // Everything is made before it is added, so that the textures of a cold cache are
    // encoded side by side rather than one by one as their materials come up.
    std::vector<MaterialRef> materials{ground, bark};
    for (const TreeBatch& batch : tree_batches) materials.push_back(batch.material);
    // Only one of `tree_batches` and `counted` is ever filled, so the loops for both modes can
    // simply follow each other, here and where the meshes are added.
    for (const std::vector<Counted>& cell : counted) {
        for (const Counted& c : cell) materials.push_back(c.material);
    }
    for (const PropBatch& batch : prop_batches) materials.push_back(batch.material);
    prefetch_kn5_textures(materials, shared_workers());
    materials.clear();

    // Layer i takes its physics from doc.ground[i], while all layers pass the same material: the
    // first one with indices makes it and the rest find it by key.
    for (std::size_t i = 0; i < layers.size(); ++i) {
        const std::optional<std::string> physics{std::string(surface_class_of_material(doc.ground[i]))};
        if (Status added = add_scene_mesh(builder, physics, "", std::move(layers[i]), ground, 0.0f, 0.0f); !added)
            return added;
    }

    // Without this check an empty collider would add nothing, and the line below that hides the
    // last mesh would hide a ground layer instead.
    if (!collider.indices.empty()) {
        const std::optional<std::string> wall{"WALL"};
        if (Status added = add_scene_mesh(builder, wall, "", std::move(collider), bark, 0.0f, 0.0f); !added)
            return added;
        // Must come right after the add, which sets every new mesh visible.
        builder.meshes.back().visible = 0;
    }

    for (TreeBatch& batch : tree_batches) {
        if (Status added = add_scene_mesh(builder, std::nullopt, "tree", std::move(batch.mesh), batch.material,
                                          batch.lod_in, batch.lod_out);
            !added)
            return added;
    }
    for (std::size_t c = 0; c < counted.size(); ++c) {
        for (std::size_t k = 0; k < counted[c].size(); ++k) {
            // This goes straight to add_named_mesh, since add_scene_mesh would drop a mesh that
            // has no indices yet.
            Kn5Mesh made;
            made.lod_in = counted[c][k].lod_in;
            made.lod_out = counted[c][k].lod_out;
            // Group c, part k stands for element k of what made_meshes(c) returns, so cell() has
            // to give its batches in the order of cell_shapes().
            made.group = static_cast<std::uint32_t>(c);
            made.part = static_cast<std::uint32_t>(k);
            made.chunks = counted[c][k].chunks;
            made.bytes = counted[c][k].bytes;
            if (Status added = add_named_mesh(builder, std::nullopt, "tree", counted[c][k].material, std::move(made));
                !added)
                return added;
        }
    }
    if (cells && cells->cells() > 0) {
        // The closure owns a share of the cells and no merged geometry. Assigning replaces any
        // earlier maker, while meshes already added would keep their group numbers, so a builder
        // can take only one such set of trees.
        builder.made_meshes = [cells](std::size_t group) {
            std::vector<MeshData> meshes;
            for (TreeBatch& b : cells->cell(group)) meshes.push_back(std::move(b.mesh));
            return meshes;
        };
    }

    for (PropBatch& batch : prop_batches) {
        Result<PropModel> model = model_by_id(models, batch.model);
        if (!model) return std::move(model).take_error();
        const std::string label = file_stem(batch.model).value_or(batch.model);
        const auto& parts = (*model)->meshes;
        // An index beyond the model's meshes gives an empty part name instead of a read out of
        // range.
        const std::string_view part = batch.mesh_index < parts.size() ? std::string_view(parts[batch.mesh_index].name)
                                                                      : std::string_view();
        const std::string prefix = sanitize_file_name(fmt::format("prop {} {}", label, part));
        // A solid batch ignores the prefix in its node name and continues the trunk collider's
        // numbering: after 1WALL_0 comes 1WALL_1.
        const std::optional<std::string> physics =
            batch.solid ? std::optional<std::string>{"WALL"} : std::optional<std::string>{};
        if (Status added = add_scene_mesh(builder, physics, prefix, std::move(batch.mesh), batch.material, 0.0f, 0.0f);
            !added)
            return added;
    }
    return Ok{};
}

std::vector<DdsRequest> kn5_texture_requests(std::span<const MaterialRef> materials) {
    std::vector<DdsRequest> requests;
    // The flag asks for alpha to be kept. It has to match what build_kn5_material asks for the
    // same slot, or the file encoded ahead is not the one wanted later.
    const auto want = [&](const TextureRef& texture, bool alpha) {
        if (texture.shared) requests.push_back(DdsRequest{texture, alpha});
    };
    for (const MaterialRef& material : materials) {
        if (const auto* ml = std::get_if<MultilayerMaterial>(&material)) {
            want(ml->diffuse, false);
            want(ml->mask, true);
            for (const TextureRef& detail : ml->detail) want(detail, false);
            continue;
        }
        const auto& single = std::get<SingleMaterial>(material);
        want(single.colour, single.alpha_test);
        // An alpha-tested material asks for no normal map: with both textures shared it yields one
        // request, otherwise two.
        if (!single.alpha_test && single.normal) want(*single.normal, false);
    }
    return requests;
}

void prefetch_kn5_textures(std::span<const MaterialRef> materials, Workers& workers) {
    const std::vector<DdsRequest> requests = kn5_texture_requests(materials);
    if (!requests.empty()) (void)dds_files(requests, workers);
}

Kn5Scene finish_kn5_scene(Kn5SceneBuilder&& builder, ExtConfigMaterialSets& export_sets) {
    // merge moves over only the names not yet in the target, so a material name used by several
    // kn5 files is listed once.
    export_sets.road_materials.merge(builder.ext_sets.road_materials);
    export_sets.kerb_materials.merge(builder.ext_sets.kerb_materials);
    export_sets.grass_materials.merge(builder.ext_sets.grass_materials);
    export_sets.line_materials.merge(builder.ext_sets.line_materials);
    export_sets.emissive_materials.merge(builder.ext_sets.emissive_materials);
    Kn5Scene scene;
    scene.textures = std::move(builder.textures);
    scene.materials = std::move(builder.materials);
    scene.meshes = std::move(builder.meshes);
    scene.dummies = std::move(builder.dummies);
    scene.material_colours = std::move(builder.material_colours);
    // Has to travel with the meshes, whose group numbers mean nothing without it.
    scene.made_meshes = std::move(builder.made_meshes);
    return scene;
}

}  // namespace korvath
