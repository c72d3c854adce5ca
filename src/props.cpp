#include "props.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "images.hpp"

namespace korvath {
namespace {

const CatalogueEntry* catalogue_entry(std::string_view id) {
    for (const CatalogueEntry& e : PROP_CATALOGUE) {
        if (e.id == id) return &e;
    }
    return nullptr;
}

// A batch key. The views point into the props and model of one build_prop_meshes call.
struct BatchKey {
    std::string_view model;
    std::uint32_t mesh = 0;
    bool solid = false;
    bool has_image = false;
    std::string_view image;
    bool operator==(const BatchKey&) const = default;
};

struct BatchKeyHash {
    std::size_t operator()(const BatchKey& k) const {
        std::size_t h = std::hash<std::string_view>{}(k.model);
        h = h * 1000003u ^ (std::size_t{k.mesh} << 2 | std::size_t{k.solid} << 1 | std::size_t{k.has_image});
        if (k.has_image) h = h * 1000003u ^ std::hash<std::string_view>{}(k.image);
        return h;
    }
};

// A placement worked out once per prop: the turn with the move, the scale and its inverse.
struct Placement {
    Affine turn_and_move;
    Vec3 scale;
    Vec3 inv_scale;
};

Placement placement(Vec3 pos, Quat rot, Vec3 scale) {
    Mat4 m(prop_rotation_matrix(rot));
    m[3] = glm::vec4(pos, 1.0f);
    return {affine(m), scale, Vec3(1.0f / scale.x, 1.0f / scale.y, 1.0f / scale.z)};
}

// The largest size of a model's vertex positions along each axis, and of any tangent
// component.
struct ModelExtent {
    Vec3 pos{0.0f};
    float tangent = 0.0f;
};

ModelExtent model_extent(const PropModelData& model) {
    ModelExtent e;
    for (const ModelMesh& part : model.meshes) {
        for (const Vertex& v : part.mesh.vertices) {
            for (int k = 0; k < 3; ++k) {
                // A NaN is kept once met: std::max(e, NaN) gives e, and a model of NaN
                // vertices would pass the guard below and be placed as an all-NaN batch.
                const float p = std::fabs(v.pos[k]), t = std::fabs(v.tangent[k]);
                if (p > e.pos[k] || std::isnan(p)) e.pos[k] = p;
                if (t > e.tangent || std::isnan(t)) e.tangent = t;
            }
        }
    }
    return e;
}

// Whether every placed position and tangent of a model of extent `e` surely stays a finite
// float. A damaged file's scale or rotation can be finite and still so large that the copy
// overflows (a rotation is stored as it was read, not made unit), and its copy would then
// be infinities and NaN like one placed at NaN. Bounded in doubles with room for rounding.
bool placed_copy_stays_finite(const Prop& prop, const ModelExtent& e) {
    const glm::mat3 r = prop_rotation_matrix(prop.rot);
    constexpr double kLimit = 0.5 * static_cast<double>(std::numeric_limits<float>::max());
    for (int row = 0; row < 3; ++row) {
        double pos = std::fabs(static_cast<double>(prop.pos[row]));
        double tangent = 0.0;
        for (int col = 0; col < 3; ++col) {
            const double m = std::fabs(static_cast<double>(r[col][row]));
            pos += m * std::fabs(static_cast<double>(prop.scale[col])) * static_cast<double>(e.pos[col]);
            tangent += m * static_cast<double>(e.tangent);
        }
        if (!(pos < kLimit && tangent < kLimit)) return false;  // NaN from an infinite entry too
    }
    return true;
}

// Writes the placed copy of `v` into `out` field by field: building the whole vertex first
// and copying it made the compiler pass it through the stack in pieces of mismatched width,
// and the reloads stalled on every vertex.
inline Vec3 placed_position(const Vertex& v, const Placement& p) {
    return p.turn_and_move.point(Vec3(v.pos.x * p.scale.x, v.pos.y * p.scale.y, v.pos.z * p.scale.z));
}

inline void place_vertex(Vertex& out, const Vertex& v, const Placement& p) {
    const Affine& a = p.turn_and_move;
    const Vec3 pos = placed_position(v, p);
    const Vec3 normal = unit_or_up(
        a.vector(Vec3(v.normal.x * p.inv_scale.x, v.normal.y * p.inv_scale.y, v.normal.z * p.inv_scale.z)));
    const Vec3 tangent = a.vector(v.tangent);
    out.pos.x = pos.x;
    out.pos.y = pos.y;
    out.pos.z = pos.z;
    out.normal.x = normal.x;
    out.normal.y = normal.y;
    out.normal.z = normal.z;
    out.uv.x = v.uv.x;
    out.uv.y = v.uv.y;
    out.tangent.x = tangent.x;
    out.tangent.y = tangent.y;
    out.tangent.z = tangent.z;
}

// Appends one placed copy of `part` to `dst`, its indices re-based.
void append_placed(MeshData& dst, const MeshData& part, const Placement& p) {
    const auto base = static_cast<std::uint32_t>(dst.vertices.size());
    for (const Vertex& v : part.vertices) place_vertex(dst.vertices.emplace_back(), v, p);
    for (const std::uint32_t i : part.indices) dst.indices.push_back(base + i);
}

MaterialRef face_material(const std::optional<std::string>& image, std::span<const PackedImage> images) {
    if (image) {
        const auto it = std::find_if(images.begin(), images.end(), [&](const PackedImage& p) { return p.id == *image; });
        if (it != images.end()) {
            return SingleMaterial{TextureRef{fmt::format("img_{}", it->id), decode_stored_image(*it), false},
                                  std::nullopt, false};
        }
    }
    return material_by_name("billboard_blank");
}

}  // namespace

bool is_builtin_prop_id(std::string_view id) { return catalogue_entry(id) != nullptr; }

bool catalogue_default_solid(std::string_view id) {
    const CatalogueEntry* e = catalogue_entry(id);
    return e != nullptr && e->solid;
}

std::string prop_model_label(std::string_view id) {
    if (const CatalogueEntry* e = catalogue_entry(id)) return std::string(e->label);
    if (std::optional<std::string> stem = file_stem(id)) return *stem;
    return std::string(id);
}

Result<PropModel> model_by_id(ModelTable& table, std::string_view id) {
    auto it = table.find(id);
    if (it == table.end()) it = table.emplace(std::string(id), build_catalogue_model(id)).first;
    return it->second;
}

bool model_has_face_mesh(ModelTable& table, std::string_view id) { return has_face_mesh(model_by_id(table, id)); }

bool has_face_mesh(const Result<PropModel>& model) {
    if (!model) return false;
    return std::any_of((*model)->meshes.begin(), (*model)->meshes.end(),
                       [](const ModelMesh& m) { return m.name == "face"; });
}

std::vector<PropBatch> build_prop_meshes(ModelTable& table, std::span<const Prop> props,
                                         std::span<const PackedImage> images) {
    return build_prop_meshes_after(table, props, 0, {}, images);
}

std::vector<PropBatch> build_prop_meshes_after(ModelTable& table, std::span<const Prop> props, std::size_t built,
                                               std::span<const PropBatch> built_batches,
                                               std::span<const PackedImage> images) {
    std::vector<const MeshData*> meshes;
    meshes.reserve(built_batches.size());
    for (const PropBatch& b : built_batches) meshes.push_back(&b.mesh);
    std::vector<std::uint8_t> grew;
    std::vector<PropBatch> batches = build_prop_meshes_after(table, props, built, built_batches, meshes, images, grew);
    for (std::size_t b = 0; b < built_batches.size(); ++b) {
        if (grew[b] == 0) batches[b].mesh = built_batches[b].mesh;
    }
    return batches;
}

std::vector<PropBatch> build_prop_meshes_after(ModelTable& table, std::span<const Prop> props, std::size_t built,
                                               std::span<const PropBatch> built_batches,
                                               std::span<const MeshData* const> built_meshes,
                                               std::span<const PackedImage> images, std::vector<std::uint8_t>& grew) {
    assert(built <= props.size() && "the props already built are some of the list");
    assert(built_meshes.size() == built_batches.size() && "one mesh per built batch");
    // First the batches and their sizes, so every batch is allocated once; then the copies.
    // The props already built only name their batches again: their copies are taken over
    // whole, into batches of the final size.
    std::vector<PropBatch> batches;
    batches.reserve(built_batches.size());
    for (const PropBatch& b : built_batches) {
        batches.push_back(PropBatch{b.model, b.mesh_index, b.solid, b.material, MeshData{}});
    }
    const std::size_t kept_batches = batches.size();
    std::size_t named = 0;  // batches the built props named so far
    std::unordered_map<BatchKey, std::size_t, BatchKeyHash> where;
    struct Placed {
        const Prop* prop;
        const PropModelData* model;
        std::size_t first_batch;  // into `parts`: the batch of each of the model's parts
    };
    std::vector<Placed> placed;
    std::vector<std::size_t> parts;
    std::vector<std::pair<std::size_t, std::size_t>> sizes(batches.size());  // vertices, indices per batch
    for (std::size_t b = 0; b < batches.size(); ++b) {
        sizes[b] = {built_meshes[b]->vertices.size(), built_meshes[b]->indices.size()};
    }
    std::vector<PropModel> held;  // the models stay alive for the call: keys view their ids
    std::string_view last_id;
    const PropModelData* last = nullptr;
    ModelExtent last_extent;
    std::unordered_map<const PropModelData*, ModelExtent> extents;  // once per model, however props alternate
    const auto finite = [](auto v) {
        for (int k = 0; k < v.length(); ++k) {
            if (!std::isfinite(v[k])) return false;
        }
        return true;
    };
    for (std::size_t n = 0; n < props.size(); ++n) {
        const Prop& prop = props[n];
        const bool is_built = n < built;
        // A damaged project file's prop placed at a NaN or infinity has no place to show:
        // its copy would be all NaN (a wall of them in the game's physics when solid).
        if (!finite(prop.pos) || !finite(prop.rot) || !finite(prop.scale)) continue;
        if (last == nullptr || prop.model != last_id) {
            Result<PropModel> model = model_by_id(table, prop.model);
            if (!model) continue;
            held.push_back(std::move(model).value());
            last = held.back().get();
            last_id = prop.model;
            const auto [known, fresh] = extents.try_emplace(last);
            if (fresh) known->second = model_extent(*last);
            last_extent = known->second;
        }
        if (!placed_copy_stays_finite(prop, last_extent)) continue;
        if (!is_built) placed.push_back({&prop, last, parts.size()});
        for (std::size_t i = 0; i < last->meshes.size(); ++i) {
            const ModelMesh& part = last->meshes[i];
            const bool face = part.name == "face";
            const bool has_image = face && prop.image.has_value();
            const BatchKey key{prop.model, static_cast<std::uint32_t>(i), prop.solid, has_image,
                               has_image ? std::string_view(*prop.image) : std::string_view()};
            auto [it, fresh] = where.try_emplace(key, is_built ? named : batches.size());
            if (is_built) {
                if (fresh) ++named;
                continue;
            }
            if (fresh) {
                batches.push_back(PropBatch{prop.model, static_cast<std::uint32_t>(i), prop.solid,
                                            face ? face_material(prop.image, images) : part.material, MeshData{}});
                sizes.emplace_back(0, 0);
            }
            parts.push_back(it->second);
            sizes[it->second].first += part.mesh.vertices.size();
            sizes[it->second].second += part.mesh.indices.size();
        }
    }
    assert(named == kept_batches && "the built batches are those of the built props");
    grew.assign(kept_batches, 0);
    for (const Placed& pl : placed) {
        for (std::size_t i = 0; i < pl.model->meshes.size(); ++i) {
            const std::size_t b = parts[pl.first_batch + i];
            if (b < kept_batches) grew[b] = 1;
        }
    }
    for (std::size_t b = 0; b < batches.size(); ++b) {
        if (b < kept_batches && grew[b] == 0) continue;  // the caller's mesh stands as it is
        batches[b].mesh.vertices.reserve(sizes[b].first);
        batches[b].mesh.indices.reserve(sizes[b].second);
        if (b < kept_batches) {
            const MeshData& kept = *built_meshes[b];
            batches[b].mesh.vertices.insert(batches[b].mesh.vertices.end(), kept.vertices.begin(), kept.vertices.end());
            batches[b].mesh.indices.insert(batches[b].mesh.indices.end(), kept.indices.begin(), kept.indices.end());
        }
    }
    for (const Placed& pl : placed) {
        const Placement p = placement(pl.prop->pos, pl.prop->rot, pl.prop->scale);
        for (std::size_t i = 0; i < pl.model->meshes.size(); ++i) {
            append_placed(batches[parts[pl.first_batch + i]].mesh, pl.model->meshes[i].mesh, p);
        }
    }
    return batches;
}

void append_placed_positions(const PropModelData& model, const Prop& prop, std::vector<Vec3>& out) {
    const Placement p = placement(prop.pos, prop.rot, prop.scale);
    for (const ModelMesh& part : model.meshes) {
        for (const Vertex& v : part.mesh.vertices) out.push_back(placed_position(v, p));
    }
}

glm::mat3 prop_rotation_matrix(Quat rot) {
    const float x = rot.x, y = rot.y, z = rot.z, w = rot.w;
    return glm::mat3(Vec3(1 - 2 * (y * y + z * z), 2 * (x * y + z * w), 2 * (x * z - y * w)),
                     Vec3(2 * (x * y - z * w), 1 - 2 * (x * x + z * z), 2 * (y * z + x * w)),
                     Vec3(2 * (x * z + y * w), 2 * (y * z - x * w), 1 - 2 * (x * x + y * y)));
}

Mat4 prop_transform(Vec3 pos, Quat rot, Vec3 scale) {
    const glm::mat3 r = prop_rotation_matrix(rot);
    Mat4 m(1.0f);
    for (int c = 0; c < 3; ++c) m[c] = glm::vec4(r[c] * scale[c], 0.0f);
    m[3] = glm::vec4(pos, 1.0f);
    return m;
}

VertexList transform_model_vertices(std::span<const Vertex> vertices, const Mat4& transform, Quat rot, Vec3 scale) {
    const Placement p = placement(Vec3(0.0f), rot, scale);
    VertexList out;
    out.reserve(vertices.size());
    const Affine move = affine(transform);
    for (const Vertex& v : vertices) {
        Vertex& placed = out.emplace_back(Vertex{});
        place_vertex(placed, v, p);
        placed.pos = move.point(v.pos);
    }
    return out;
}

std::vector<ClearanceCircle> prop_footprint_circles(ModelTable& table, std::span<const Prop> props) {
    return prop_footprint_circles(props, [&table](std::string_view id) { return model_by_id(table, id); });
}

std::vector<ClearanceCircle> prop_footprint_circles(std::span<const Prop> props,
                                                    const std::function<Result<PropModel>(std::string_view)>& model_of) {
    std::vector<ClearanceCircle> out;
    for (const Prop& prop : props) {
        const Result<PropModel> model = model_of(prop.model);
        if (!model) continue;
        float reach = 0.0f;
        for (const ModelMesh& part : (*model)->meshes) {
            for (const Vertex& v : part.mesh.vertices) {
                const float d = std::sqrt(v.pos.x * v.pos.x + v.pos.z * v.pos.z);
                if (d > reach) reach = d;  // NaN never is
            }
        }
        // A mirrored prop (a negative scale, only from a file: the gizmo keeps scales
        // positive) covers as much ground as its mirror image, not a circle of negative
        // radius that keeps nothing clear.
        out.push_back({prop.pos.x, prop.pos.z, reach * std::fmax(std::fabs(prop.scale.x), std::fabs(prop.scale.z))});
    }
    return out;
}

}  // namespace korvath
