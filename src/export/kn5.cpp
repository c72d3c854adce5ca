/*
 * Turns material references into kn5 materials and writes a scene of textures, materials, dummies
 * and meshes as one kn5 file. Meshes are split by plan_chunks into chunks that 16-bit indices can
 * address, and each written chunk carries a bounding sphere. The root node's child count precedes
 * the meshes, so the number of chunks must be known before the first node is written; meshes made
 * group by group during the writing therefore bring their count with them. Kn5Out holds the shared
 * buffer and the first sink error, and the writing stops early once that error is set.
 */
#include "export/kn5.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <variant>

#include <fmt/format.h>

#include "export/byte_writer.hpp"
#include "workers.hpp"

namespace korvath {
namespace {

// ---- Materials ----

struct SamplerRow {
    std::string_view name;
    // Borrowed from the material being built, which must outlive the register_samplers call.
    const TextureRef* texture;
    bool alpha;
};

// Registers the rows' textures in order, each sampler in the slot of its row.
Result<std::vector<Kn5Sampler>> register_samplers(std::initializer_list<SamplerRow> rows,
                                                  std::vector<Kn5Texture>& textures) {
    std::vector<Kn5Sampler> out;
    out.reserve(rows.size());
    // The first failure ends the loop, and nothing registered by earlier rows is taken back out of
    // `textures`.
    for (const SamplerRow& row : rows) {
        Result<std::string> name = register_kn5_texture(textures, *row.texture, row.alpha);
        if (!name) return std::move(name).take_error();
        // The slot is the number of samplers already in the list, so the first row gets 0 and a
        // txNormal in the second row gets 1. Reordering rows changes the slots in the file.
        out.push_back(Kn5Sampler{std::string(row.name), static_cast<std::uint32_t>(out.size()),
                                 std::move(name).value()});
    }
    return out;
}

// The first five constants of ksPerPixel and ksPerPixelNM.
std::vector<Kn5Property> per_pixel_common() {
    return kn5_property_list({{"ksAmbient", 0.4f},
                              {"ksDiffuse", 0.4f},
                              {"ksSpecular", 0.1f},
                              {"ksSpecularEXP", 10.0f},
                              {"ksEmissive", 0.0f}});
}

// ---- The file ----

constexpr std::uint32_t max_chunk_vertices = 65535;
constexpr std::uint32_t dummy_node = 1;
constexpr std::uint32_t mesh_node = 2;
// Written as the root's matrix; the dummies bring their own.
constexpr float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// One chunk as positions in the source vertex list, so that the writer can copy vertices
// straight from the mesh into the file.
struct Sphere {
    Vec3 centre{0.0f};
    float radius = 0.0f;
};

// `source` holds at most max_chunk_vertices entries, and each value in `indices` is a position in
// `source`, three per triangle. `source` refers to the mesh's vertex list, so a plan is meaningful
// only together with the list it was made from.
struct ChunkPlan {
    std::vector<std::uint32_t> source;  // chunk vertex -> source vertex
    std::vector<std::uint16_t> indices;
    // Still the default sphere when the plan comes straight from plan_chunks, as it does in
    // split_mesh_u16 and kn5_chunk_count.
    Sphere bounds;  // of the source vertices, once worked out (bounding_sphere)
};

// Fills a chunk with triangles in their given order and closes it when the next triangle's new
// vertices no longer fit. Vertices are numbered by first use: indices 7,9,8, 8,9,4 give source
// 7,9,8,4 and chunk indices 0,1,2, 2,1,3. Vertices that no kept triangle uses are left out.
std::vector<ChunkPlan> plan_chunks(std::size_t vertex_count, std::span<const std::uint32_t> indices) {
    std::vector<ChunkPlan> out;
    // Drops one or two indices left over after the last full triangle: 8 indices count as 6.
    const std::size_t n = indices.size() / 3 * 3;
    if (n == 0) return out;
    // Source index -> chunk index, emptied entry by entry (through the chunk's `source`)
    // when a chunk closes, so a long mesh costs one table, not one per chunk.
    constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();
    std::vector<std::uint32_t> table(vertex_count, none);
    ChunkPlan chunk;
    for (std::size_t t = 0; t < n; t += 3) {
        const std::uint32_t tri[3] = {indices[t], indices[t + 1], indices[t + 2]};
        // A triangle with an index past the vertex list is left out whole; the check has to
        // precede the table lookups below.
        if (tri[0] >= vertex_count || tri[1] >= vertex_count || tri[2] >= vertex_count) continue;
        // The new vertices, an index repeating the one before it counted once.
        std::uint32_t fresh[3];
        std::size_t k = 0;
        for (std::uint32_t i : tri) {
            // Only neighbouring repeats are caught, so new corners a, b, a count as 3 although
            // they add 2. The count can be too high but not too low, so a chunk may close slightly
            // early but cannot exceed the limit.
            if (table[i] == none && (k == 0 || fresh[k - 1] != i)) fresh[k++] = i;
        }
        // With 65533 vertices in the chunk, two new ones still fit (65535), while three would make
        // 65536 and close it. Testing before adding keeps a triangle from being divided between
        // chunks.
        if (chunk.source.size() + k > max_chunk_vertices) {
            // This must happen before the chunk is moved away, as its `source` lists the entries
            // to clear. Vertices the current triangle shared with the closed chunk become new
            // again and are copied into the next one.
            for (std::uint32_t u : chunk.source) table[u] = none;
            out.push_back(std::move(chunk));
            chunk = ChunkPlan{};
        }
        for (std::uint32_t i : tri) {
            // Looked up again rather than taken from `fresh`: closing a chunk clears entries, and
            // an earlier corner of this triangle may just have filled one.
            if (table[i] == none) {
                table[i] = static_cast<std::uint32_t>(chunk.source.size());
                chunk.source.push_back(i);
            }
            // At most 65534, as a chunk has at most 65535 vertices, so the narrowing loses
            // nothing.
            chunk.indices.push_back(static_cast<std::uint16_t>(table[i]));
        }
    }
    // Nothing is left to add when each triangle was skipped, so a chunk without triangles is never
    // returned.
    if (!chunk.indices.empty()) out.push_back(std::move(chunk));
    return out;
}

// A mesh that fits one chunk keeps its name; "wall" in two chunks becomes "wall_SUB0" and
// "wall_SUB1".
std::string chunk_name(const std::string& mesh, std::size_t i, std::size_t count) {
    return count == 1 ? mesh : fmt::format("{}_SUB{}", mesh, i);
}

// Takes the centre of the bounding box, then the greatest distance from it, which encloses the
// points but need not be the smallest sphere. Points (0,0,0) and (2,0,0) give centre (1,0,0) and
// radius 1. `used` must not be empty, or the centre becomes inf + -inf, a NaN; plan_chunks returns
// no chunk without vertices.
Sphere bounding_sphere(std::span<const Vertex> vertices, std::span<const std::uint32_t> used) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    Vec3 lo(inf), hi(-inf);
    for (std::uint32_t i : used) {
        const Vec3 p = vertices[i].pos;
        for (int k = 0; k < 3; ++k) {
            // Comparisons are false for NaN, so a NaN coordinate widens nothing.
            if (p[k] < lo[k]) lo[k] = p[k];
            // Not an else branch: the first point has to set both bounds, or `hi` could stay at
            // minus infinity.
            if (p[k] > hi[k]) hi[k] = p[k];
        }
    }
    Sphere s;
    s.centre = (lo + hi) * 0.5f;
    for (std::uint32_t i : used) {
        const float d = glm::length(vertices[i].pos - s.centre);
        // A NaN distance fails this comparison too and leaves the radius as it was.
        if (d > s.radius) s.radius = d;
    }
    return s;
}

void write_material(ByteWriter& w, const Kn5Material& m) {
    w.string(m.name);
    w.string(m.shader);
    w.u8(0);  // blend mode
    w.u8(m.alpha_tested ? 1 : 0);
    w.u32(0);  // depth mode
    w.count(m.properties.size());
    for (const Kn5Property& p : m.properties) {
        w.string(p.name);
        w.f32(p.value);
        // 2 + 3 + 4 floats of 4 bytes make the 36 bytes, which keep the record's length even
        // though only the single value is used.
        w.zeros(36);  // the 2-, 3- and 4-component values
    }
    w.count(m.samplers.size());
    for (const Kn5Sampler& s : m.samplers) {
        w.string(s.name);
        w.u32(s.slot);
        w.string(s.texture);
    }
}

// Where the file's bytes go: all into one buffer, or, with a sink, out through it in pieces
// of about kPiece bytes, so that a file of hundreds of megabytes (merged trees) is never
// held whole in memory. Texture payloads go to the sink as they lie, never copied.
class Kn5Out {
public:
    // A threshold, not a maximum: the buffer is handed on after it has reached this size, and a
    // large texture payload goes out as one piece of its own length.
    static constexpr std::size_t kPiece = std::size_t{1} << 20;

    // Null means that everything stays in `w` for the caller to take. Otherwise the sink is only
    // pointed to and must outlive this object.
    explicit Kn5Out(const ByteSink* sink) : sink_(sink) {}

    ByteWriter w;

    // Whether every piece so far was taken; after a failure the rest is not worked out.
    bool ok() const { return status_.ok(); }
    Status take_status() && { return std::move(status_); }

    // Hands the buffer on once it holds a piece.
    void maybe_flush() {
        if (sink_ != nullptr && w.size() >= kPiece) flush();
    }
    void flush() {
        if (sink_ == nullptr || w.size() == 0) return;
        // Skipped after a failure, so the first error is the one kept and the sink is not called
        // again.
        if (ok()) status_ = (*sink_)(w.view());
        // Cleared even after a failure, so the buffer stops growing. The view handed to the sink
        // refers to this buffer and must be used up within the call.
        w.clear();
    }
    void bulk(std::span<const std::uint8_t> bytes) {
        if (sink_ == nullptr || bytes.size() < kPiece) {
            w.raw(bytes);
            maybe_flush();
            return;
        }
        // The buffered bytes come before these in the file, so they must reach the sink first.
        flush();
        if (ok()) status_ = (*sink_)(bytes);
    }

private:
    const ByteSink* sink_;
    Status status_ = Ok{};
};

// Writes one chunk as a mesh node without children. The order and width of the fields are the
// file's layout, and the vertex and index counts must stand directly before their data.
void write_chunk(Kn5Out& out, const Kn5Mesh& mesh, std::span<const Vertex> vertices, const ChunkPlan& chunk,
                 const std::string& name) {
    ByteWriter& w = out.w;
    w.u32(mesh_node);
    w.string(name);
    w.u32(0);  // children
    w.u8(1);   // active
    w.u8(mesh.visible);  // casts shadows
    w.u8(mesh.visible);
    w.u8(0);  // transparent
    w.count(chunk.source.size());
    // A chunk holds up to 65535 vertices (almost 3 MB): handed on in parts.
    constexpr std::size_t part = 4096;
    const std::span<const std::uint32_t> source(chunk.source);
    for (std::size_t k = 0; k < source.size(); k += part) {
        // The last part is shorter: 10000 vertices go as 4096, 4096 and 1808.
        w.gathered(vertices, source.subspan(k, std::min(part, source.size() - k)));
        out.maybe_flush();
    }
    w.count(chunk.indices.size());
    w.records(std::span<const std::uint16_t>(chunk.indices));
    w.u32(mesh.material);
    w.u32(0);  // layer
    w.f32(mesh.lod_in);
    w.f32(mesh.lod_out);
    const Sphere& s = chunk.bounds;
    w.f32(s.centre.x);
    w.f32(s.centre.y);
    w.f32(s.centre.z);
    w.f32(s.radius);
    w.u8(mesh.visible);  // renderable
    out.maybe_flush();
}

std::vector<ChunkPlan> planned_with_bounds(std::span<const Vertex> vertices, std::span<const std::uint32_t> indices) {
    std::vector<ChunkPlan> plans = plan_chunks(vertices.size(), indices);
    for (ChunkPlan& c : plans) c.bounds = bounding_sphere(vertices, c.source);
    return plans;
}

}  // namespace

// Chunks worked out ahead of the writing. write_kn5_to takes them through a mesh's `planned`
// instead of planning again, so they must come from the same vertices and indices as that mesh.
struct Kn5MeshChunks {
    std::vector<ChunkPlan> plans;
};

std::shared_ptr<const Kn5MeshChunks> kn5_mesh_chunks(std::span<const Vertex> vertices,
                                                     std::span<const std::uint32_t> indices) {
    return std::make_shared<const Kn5MeshChunks>(Kn5MeshChunks{planned_with_bounds(vertices, indices)});
}

namespace {

// A group of made meshes with the chunks of each. The meshes are shared: a visitor may
// keep them past their writing, when their chunks are gone.
struct MadeGroup {
    std::shared_ptr<const std::vector<MeshData>> meshes;
    // Parallel to `meshes`: both are indexed by a mesh's `part`.
    std::vector<std::vector<ChunkPlan>> plans;
};

// Runs on the pool while another group is being written, so scene.made_meshes must tolerate being
// called from a worker thread.
MadeGroup make_group(const Kn5Scene& scene, std::size_t group) {
    MadeGroup made;
    auto meshes = std::make_shared<const std::vector<MeshData>>(scene.made_meshes(group));
    for (const MeshData& m : *meshes) made.plans.push_back(planned_with_bounds(m.vertices, m.indices));
    made.meshes = std::move(meshes);
    return made;
}

// The first mesh from `from` on of a group other than `group`, or the end.
std::size_t next_group_mesh(const Kn5Scene& scene, std::size_t from, std::uint32_t group) {
    // For groups none, 5, 5, none, 7 the first search, from 0 with kNoKn5MeshGroup, stops at 1;
    // the search from 1 with group 5 stops at 4.
    while (from < scene.meshes.size() &&
           (scene.meshes[from].group == kNoKn5MeshGroup || scene.meshes[from].group == group))
        ++from;
    return from;
}

// The whole file into `out`; the buffer is reserved for all of it when nothing streams.
void write_kn5_to(Kn5Out& out, const Kn5Scene& scene, std::string_view root_name, bool whole,
                  const Kn5MeshVisitor* visit) {
    // The chunks and their bounds first, as the root's child count needs them; each mesh's
    // on its own, on the pool (the helpers are idle while the files are written), unless it
    // comes with them. Made meshes come with their chunk count, their chunks are worked out
    // as they are made.
    std::vector<std::vector<ChunkPlan>> worked_out(scene.meshes.size());
    // Each call writes only its own entry of `worked_out`, which already has its full size, so no
    // lock is needed.
    shared_workers().for_each_index(scene.meshes.size(), [&](std::size_t i) {
        const Kn5Mesh& m = scene.meshes[i];
        if (m.group == kNoKn5MeshGroup && !m.planned) worked_out[i] = planned_with_bounds(kn5_vertices(m), kn5_indices(m));
    });
    std::vector<const std::vector<ChunkPlan>*> plans(scene.meshes.size());
    std::size_t chunks = 0;
    for (std::size_t i = 0; i < plans.size(); ++i) {
        const Kn5Mesh& m = scene.meshes[i];
        // Points into `worked_out`, which must not be resized from here on. For a made mesh
        // without `planned` this is an empty list, replaced by the group's plan when the mesh is
        // written.
        plans[i] = m.planned ? &m.planned->plans : &worked_out[i];
        chunks += m.group == kNoKn5MeshGroup ? plans[i]->size() : m.chunks;
    }

    ByteWriter& w = out.w;
    if (whole) {
        // Only a reservation to avoid regrowing the buffer; the bytes written do not depend on it.
        // A texture with an 8-character name and 1000 bytes adds 12 + 8 + 1000 = 1020.
        std::size_t estimate = 256 + root_name.size();
        for (const Kn5Texture& t : scene.textures) estimate += 12 + t.name.size() + t.bytes->size();
        for (const Kn5Material& m : scene.materials) estimate += 64 + 64 * (m.properties.size() + m.samplers.size());
        for (const AcDummy& d : scene.dummies) estimate += 80 + d.name.size();
        for (std::size_t i = 0; i < plans.size(); ++i) {
            for (const ChunkPlan& c : *plans[i]) {
                estimate +=
                    80 + scene.meshes[i].name.size() + c.source.size() * sizeof(Vertex) + c.indices.size() * 2;
            }
            if (scene.meshes[i].group != kNoKn5MeshGroup) estimate += scene.meshes[i].bytes;
        }
        w.reserve(estimate);
    } else {
        w.reserve(Kn5Out::kPiece + (std::size_t{64} << 10));
    }

    w.raw("sc6969");
    w.u32(6);  // version
    w.u32(0);  // the extra header word of version 6
    w.count(scene.textures.size());
    for (const Kn5Texture& t : scene.textures) {
        w.u32(1);  // active
        w.string(t.name);
        w.count(t.bytes->size());
        out.bulk(*t.bytes);
        if (!out.ok()) return;
    }
    w.count(scene.materials.size());
    for (const Kn5Material& m : scene.materials) write_material(w, m);

    w.u32(dummy_node);
    w.string(root_name);
    // Dummies and chunks are all direct children of the root, so this sum must equal the number of
    // nodes written below.
    w.count(scene.dummies.size() + chunks);
    w.u8(1);  // active
    w.records(std::span<const float>(identity));
    for (const AcDummy& d : scene.dummies) {
        w.u32(dummy_node);
        w.string(d.name);
        w.u32(0);  // children
        w.u8(1);   // active
        w.records(std::span<const float>(d.matrix));
    }
    // The group being written, and the next one made meanwhile on the pool.
    std::uint32_t made_id = kNoKn5MeshGroup;
    MadeGroup made;
    std::shared_ptr<const void> made_owner;  // what a visitor keeps of the group
    Task<MadeGroup> next_made;
    std::size_t next_made_at = next_group_mesh(scene, 0, kNoKn5MeshGroup);
    // Starts at most one group ahead, so making and writing overlap while the writer itself holds
    // no more than the current group and the next.
    const auto make_next = [&] {
        if (next_made_at >= scene.meshes.size()) return;
        next_made = shared_workers().start([&scene, group = scene.meshes[next_made_at].group] {
            return make_group(scene, group);
        });
    };
    make_next();
    for (std::size_t i = 0; i < plans.size(); ++i) {
        const Kn5Mesh& mesh = scene.meshes[i];
        std::span<const Vertex> vertices = kn5_vertices(mesh);
        std::span<const std::uint32_t> indices = kn5_indices(mesh);
        const std::vector<ChunkPlan>* plan = plans[i];
        if (mesh.group != kNoKn5MeshGroup) {
            if (mesh.group != made_id) {
                assert(i == next_made_at && "a group's meshes come one after the other");
                // Waits if the group is not finished yet. Assigning drops the previous group's
                // plans, and its meshes too unless a visitor kept their owner.
                made = next_made.get();
                made_owner = made.meshes;
                made_id = mesh.group;
                // Has to move on before make_next, which reads it to choose the group to start.
                next_made_at = next_group_mesh(scene, i, made_id);
                make_next();
            }
            // `part` is checked first because it indexes the plans in the second test.
            if (mesh.part >= made.meshes->size() || made.plans[mesh.part].size() != mesh.chunks) {
                // The root's child count was written for another geometry.
                assert(false && "a made mesh comes to the chunks it was counted at");
                throw std::logic_error("a made kn5 mesh changed");
            }
            vertices = (*made.meshes)[mesh.part].vertices;
            indices = (*made.meshes)[mesh.part].indices;
            plan = &made.plans[mesh.part];
        }
        // The visitor sees a mesh once, whole and before its chunks are written, even if it has no
        // chunks.
        if (visit != nullptr && *visit) {
            // What a visitor holds to keep using the spans after the call: the whole group for a
            // made mesh, otherwise whatever the mesh itself shares.
            const std::shared_ptr<const void> owner = mesh.group != kNoKn5MeshGroup ? made_owner : mesh.shared;
            (*visit)(i, vertices, indices, owner);
        }
        for (std::size_t k = 0; k < plan->size(); ++k) {
            write_chunk(out, mesh, vertices, (*plan)[k], chunk_name(mesh.name, k, plan->size()));
            if (!out.ok()) return;
        }
    }
    // Sends the rest that never reached a full piece; without a sink it does nothing and the file
    // stays in the buffer.
    out.flush();
}

}  // namespace

// ---- Materials ----

Kn5Material new_kn5_material(std::string_view name, std::string_view shader, bool alpha_tested,
                             std::vector<Kn5Property> properties, std::vector<Kn5Sampler> samplers) {
    return Kn5Material{std::string(name), std::string(shader), std::move(properties), std::move(samplers),
                       alpha_tested};
}

std::vector<Kn5Property> kn5_property_list(std::initializer_list<std::pair<std::string_view, float>> pairs) {
    std::vector<Kn5Property> out;
    out.reserve(pairs.size());
    for (const auto& [name, value] : pairs) out.push_back(Kn5Property{std::string(name), value});
    return out;
}

// Chooses the shader from the kind of material, registers its textures in `textures` and returns
// the first registration error instead of a material. The order of the rows and properties below
// is the order in the file.
Result<Kn5Material> build_kn5_material(std::string_view name, const MaterialRef& material,
                                       std::vector<Kn5Texture>& textures) {
    if (const auto* ml = std::get_if<MultilayerMaterial>(&material)) {
        // Only the mask is registered with the alpha flag set; the diffuse and detail textures are
        // not.
        auto samplers = register_samplers({{"txDiffuse", &ml->diffuse, false},
                                           {"txMask", &ml->mask, true},
                                           {"txDetailR", &ml->detail[0], false},
                                           {"txDetailG", &ml->detail[1], false},
                                           {"txDetailB", &ml->detail[2], false},
                                           {"txDetailA", &ml->detail[3], false}},
                                          textures);
        if (!samplers) return std::move(samplers).take_error();
        return new_kn5_material(name, "ksMultilayer", false,
                                kn5_property_list({{"ksAmbient", 0.45f},
                                                   {"ksDiffuse", 0.4f},
                                                   {"ksSpecular", 0.05f},
                                                   {"ksSpecularEXP", 15.0f},
                                                   {"ksEmissive", 0.0f},
                                                   {"ksAlphaRef", 0.0f},
                                                   {"multR", ml->mult[0]},
                                                   {"multG", ml->mult[1]},
                                                   {"multB", ml->mult[2]},
                                                   {"multA", ml->mult[3]},
                                                   {"magicMult", 1.0f},
                                                   {"boh", 0.0f}}),
                                std::move(samplers).value());
    }

    const auto& single = std::get<SingleMaterial>(material);
    // Tested before the normal map, so an alpha-tested material with a normal map becomes
    // ksPerPixelAT and its normal map is not registered.
    if (single.alpha_test) {
        auto samplers = register_samplers({{"txDiffuse", &single.colour, true}}, textures);
        if (!samplers) return std::move(samplers).take_error();
        return new_kn5_material(name, "ksPerPixelAT", true,
                                kn5_property_list({{"ksAmbient", 0.45f},
                                                   {"ksDiffuse", 0.45f},
                                                   {"ksSpecular", 0.0f},
                                                   {"ksSpecularEXP", 10.0f},
                                                   {"ksEmissive", 0.0f},
                                                   {"ksAlphaRef", 0.5f}}),
                                std::move(samplers).value());
    }
    if (single.normal) {
        auto samplers =
            register_samplers({{"txDiffuse", &single.colour, false}, {"txNormal", &*single.normal, false}}, textures);
        if (!samplers) return std::move(samplers).take_error();
        std::vector<Kn5Property> props = per_pixel_common();
        // Appended after the five common constants, all zero, so ksAlphaRef stands sixth here as
        // it does for ksPerPixel.
        for (std::string_view p : {"ksAlphaRef", "fresnelC", "fresnelEXP", "nmObjectSpace", "isAdditive",
                                   "fresnelMaxLevel"}) {
            props.push_back(Kn5Property{std::string(p), 0.0f});
        }
        return new_kn5_material(name, "ksPerPixelNM", false, std::move(props), std::move(samplers).value());
    }
    auto samplers = register_samplers({{"txDiffuse", &single.colour, false}}, textures);
    if (!samplers) return std::move(samplers).take_error();
    std::vector<Kn5Property> props = per_pixel_common();
    props.push_back(Kn5Property{"ksAlphaRef", 0.0f});
    return new_kn5_material(name, "ksPerPixel", false, std::move(props), std::move(samplers).value());
}

// ---- The file ----

std::vector<U16Mesh> split_mesh_u16(std::span<const Vertex> vertices, std::span<const std::uint32_t> indices) {
    // Copies the vertices of each plan out of the source list, so a vertex shared by two chunks
    // appears in both. Bounds are not worked out here.
    std::vector<U16Mesh> out;
    for (ChunkPlan& plan : plan_chunks(vertices.size(), indices)) {
        U16Mesh m;
        m.vertices.reserve(plan.source.size());
        for (std::uint32_t i : plan.source) m.vertices.push_back(vertices[i]);
        m.indices = std::move(plan.indices);
        out.push_back(std::move(m));
    }
    return out;
}

// Gives the pieces the same names and split as the writer, through chunk_name and plan_chunks, but
// as separate copies. A mesh without a usable triangle yields no piece.
std::vector<Kn5MeshChunk> split_scene_meshes(std::span<const Kn5Mesh> meshes) {
    std::vector<Kn5MeshChunk> out;
    for (const Kn5Mesh& m : meshes) {
        std::vector<U16Mesh> pieces = split_mesh_u16(kn5_vertices(m), kn5_indices(m));
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            out.push_back(Kn5MeshChunk{chunk_name(m.name, i, pieces.size()), std::move(pieces[i].vertices),
                                       std::move(pieces[i].indices), m.material, m.lod_in, m.lod_out, m.visible});
        }
    }
    return out;
}

std::vector<std::uint8_t> write_kn5(const Kn5Scene& scene, std::string_view root_name) {
    Kn5Out out(nullptr);
    write_kn5_to(out, scene, root_name, true, nullptr);
    // Without a sink nothing was flushed, so the buffer holds the complete file.
    return std::move(out.w).take();
}

Status write_kn5_streamed(const Kn5Scene& scene, std::string_view root_name, const ByteSink& sink) {
    Kn5Out out(&sink);
    write_kn5_to(out, scene, root_name, false, nullptr);
    // A failure arrives only through this status; the sink may already have taken earlier pieces
    // of the file by then.
    return std::move(out).take_status();
}

Status write_kn5_streamed(const Kn5Scene& scene, std::string_view root_name, const ByteSink& sink,
                          const Kn5MeshVisitor& visit) {
    Kn5Out out(&sink);
    write_kn5_to(out, scene, root_name, false, &visit);
    return std::move(out).take_status();
}

std::size_t kn5_chunk_count(std::size_t vertex_count, std::span<const std::uint32_t> indices) {
    // Runs the writer's own planning, so the result agrees with the chunks written for the same
    // geometry. It costs a full plan, not just a division of the vertex count.
    return plan_chunks(vertex_count, indices).size();
}

// Makes all groups at once and moves their geometry into the scene's meshes, which are then
// written like ordinary ones. Unlike the writer's one group ahead, this holds all the geometry in
// memory together.
void make_kn5_mesh_groups(Kn5Scene& scene, Workers& workers) {
    std::vector<std::uint32_t> groups;
    for (const Kn5Mesh& m : scene.meshes) {
        // Compared only with the last group noted, so groups 5, 5, none, 5, 7 give the list 5, 7.
        // The list follows mesh order, which lets the loop below walk it forwards only.
        if (m.group != kNoKn5MeshGroup && (groups.empty() || groups.back() != m.group)) groups.push_back(m.group);
    }
    std::vector<std::vector<MeshData>> made(groups.size());
    workers.for_each_index(groups.size(), [&](std::size_t g) { made[g] = scene.made_meshes(groups[g]); });
    std::size_t g = 0;
    for (std::size_t i = 0; i < scene.meshes.size(); ++i) {
        Kn5Mesh& m = scene.meshes[i];
        if (m.group == kNoKn5MeshGroup) continue;
        while (groups[g] != m.group) ++g;
        assert(m.part < made[g].size() && "a made mesh is part of its group");
        // Moved, not copied, so within a run of one group each part may belong to only one mesh; a
        // second would find it emptied.
        m.vertices = std::move(made[g][m.part].vertices);
        m.indices = std::move(made[g][m.part].indices);
        // Marks the mesh as ordinary, so the writer plans its chunks itself; the count and byte
        // size noted for a made mesh are then no longer needed.
        m.group = kNoKn5MeshGroup;
        m.part = 0;
        m.chunks = 0;
        m.bytes = 0;
    }
    // No mesh refers to a group any more, so the function and whatever it captured can go.
    scene.made_meshes = nullptr;
}

}  // namespace korvath
