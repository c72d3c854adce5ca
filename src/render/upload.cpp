/*
 * Turns scene items into GPU meshes and their materials into cached textures. Pure helpers work
 * out texture slots, uniforms, bounds and mip levels; upload_scene_meshes builds everything from
 * nothing, while update_scene_meshes compares items with the previous set by index and reuses
 * buffers where it can. Both paths get textures through gpu_texture_for_name, which fills the
 * renderer's name-keyed cache, and prune_texture_cache drops names no longer wanted. GL calls stay
 * on the calling thread, which needs a current context; the workers compare, copy and measure
 * memory.
 */
#include "render/upload.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <utility>
#include <variant>

#include "render/gl.hpp"

namespace korvath {

namespace {

// The 64-bit product keeps large sides from overflowing: a 3 x 2 image must hold exactly 24 bytes.
// Zero sides are refused, which downsample_mip_level relies on.
bool well_formed(const Rgba8Image& image) {
    return image.width > 0 && image.height > 0 &&
           image.pixels.size() == std::uint64_t{image.width} * image.height * 4;
}

// The slot carries a bare image pointer, so the material must stay alive until the slot has been
// used.
std::optional<TextureSlot> slot_of(const TextureRef& ref) { return TextureSlot{ref.name, ref.image.get()}; }

// Restores the unpack state and the 2D texture of the active unit that an upload changes.
class UploadBindings {
public:
    UploadBindings()
        : texture_(gl::get_int(GL_TEXTURE_BINDING_2D)),
          unpack_buffer_(gl::get_int(GL_PIXEL_UNPACK_BUFFER_BINDING)),
          alignment_(gl::get_int(GL_UNPACK_ALIGNMENT)),
          row_length_(gl::get_int(GL_UNPACK_ROW_LENGTH)),
          skip_rows_(gl::get_int(GL_UNPACK_SKIP_ROWS)),
          skip_pixels_(gl::get_int(GL_UNPACK_SKIP_PIXELS)) {
        // With an unpack buffer bound, glTexImage2D would take the pixel pointer as an offset into
        // that buffer.
        glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);  // RGBA8 rows are always whole words
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        glPixelStorei(GL_UNPACK_SKIP_ROWS, 0);
        glPixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
    }
    ~UploadBindings() {
        // This binds to whichever unit is active now, so the active unit must not change during
        // the object's life.
        glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(texture_));
        glBindBuffer(GL_PIXEL_UNPACK_BUFFER, static_cast<GLuint>(unpack_buffer_));
        glPixelStorei(GL_UNPACK_ALIGNMENT, alignment_);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, row_length_);
        glPixelStorei(GL_UNPACK_SKIP_ROWS, skip_rows_);
        glPixelStorei(GL_UNPACK_SKIP_PIXELS, skip_pixels_);
    }
    UploadBindings(const UploadBindings&) = delete;
    UploadBindings& operator=(const UploadBindings&) = delete;

private:
    GLint texture_, unpack_buffer_, alignment_, row_length_, skip_rows_, skip_pixels_;
};

}  // namespace

// ---- Pure parts ----

std::array<std::optional<TextureSlot>, 6> mesh_texture_slots(const MaterialRef& material) {
    // Slots left empty are later resolved to the white texture: a single material without a normal
    // map fills slot 0 only, a multilayer one fills all six.
    std::array<std::optional<TextureSlot>, 6> slots;
    if (const auto* single = std::get_if<SingleMaterial>(&material)) {
        slots[0] = slot_of(single->colour);
        if (single->normal) slots[1] = slot_of(*single->normal);
    } else {
        const auto& multi = std::get<MultilayerMaterial>(material);
        slots[0] = slot_of(multi.diffuse);
        slots[1] = slot_of(multi.mask);
        for (std::size_t i = 0; i < 4; ++i) slots[2 + i] = slot_of(multi.detail[i]);
    }
    return slots;
}

MeshUniform mesh_uniform_for(const SceneItem& item) {
    // params holds the material kind (1 single, 2 multilayer), then the alpha test, grid and
    // normal map flags. finish.w uses the same opacity < 1 test as GpuMesh::blended, so the two
    // agree.
    MeshUniform u;
    const float grid = item.grid ? 1.0f : 0.0f;
    if (const auto* single = std::get_if<SingleMaterial>(&item.material)) {
        u.params = Vec4{1.0f, single->alpha_test ? 1.0f : 0.0f, grid, single->normal ? 1.0f : 0.0f};
    } else {
        const auto& multi = std::get<MultilayerMaterial>(item.material);
        u.params = Vec4{2.0f, 0.0f, grid, 0.0f};
        u.mult = Vec4{multi.mult[0], multi.mult[1], multi.mult[2], multi.mult[3]};
    }
    u.finish = Vec4{item.gloss, item.metalness, item.opacity, item.opacity < 1.0f ? 1.0f : 0.0f};
    return u;
}

bool mesh_is_uploadable(const MeshData& mesh) {
    // Both counts have to fit 32 bits, as index_count does. The empty test comes first because
    // max_element would return end, which must not be dereferenced.
    constexpr std::uint64_t most = std::numeric_limits<std::uint32_t>::max();
    if (mesh.indices.empty() || mesh.indices.size() > most || mesh.vertices.size() > most) return false;
    const std::uint32_t top = *std::max_element(mesh.indices.begin(), mesh.indices.end());
    // With 4 vertices a largest index of 3 passes and 4 fails; with no vertices nothing passes.
    return top < mesh.vertices.size();
}

Vec3 mesh_centre(std::span<const Vertex> vertices) {
    if (vertices.empty()) return Vec3{0.0f};
    // The bounds start reversed at the float limits, so the first ordinary position replaces both.
    // For x from -2 to 6 the centre is 2.
    Vec3 lo{3.4028235e38f}, hi{-3.4028235e38f};
    bool nan[3] = {false, false, false};
    for (const Vertex& v : vertices) {
        for (int a = 0; a < 3; ++a) {
            const float p = v.pos[a];
            nan[a] = nan[a] || p != p;
            // The argument order matters: std::min and std::max return their first argument when a
            // comparison with NaN is false.
            lo[a] = std::min(lo[a], p);  // a NaN p leaves both as they are
            hi[a] = std::max(hi[a], p);
        }
    }
    Vec3 centre = (lo + hi) * 0.5f;
    for (int a = 0; a < 3; ++a) {
        // The bounds skipped the NaN, so it is put back here: one bad coordinate makes that axis
        // of the centre NaN and leaves the others alone.
        if (nan[a]) centre[a] = std::numeric_limits<float>::quiet_NaN();
    }
    return centre;
}

std::uint32_t mip_level_count(std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0) return 0;
    // The full-size level counts too: 8 x 2, 4 x 1, 2 x 1, 1 x 1 gives 4. upload_texture_with_mips
    // walks the same sizes, so both must halve alike.
    std::uint32_t levels = 1;
    while (width > 1 || height > 1) {
        width = std::max<std::uint32_t>(1, width / 2);
        height = std::max<std::uint32_t>(1, height / 2);
        ++levels;
    }
    return levels;
}

Rgba8Image downsample_mip_level(std::uint32_t width, std::uint32_t height, const Rgba8Image& image) {
    Rgba8Image out;
    out.width = width;
    out.height = height;
    out.pixels.resize(std::uint64_t{width} * height * 4);
    // Each output pixel averages a 2 x 2 block. The source must not be empty, or w - 1 and h - 1
    // would wrap round.
    const std::uint32_t w = image.width, h = image.height;
    const std::uint8_t* src = image.pixels.data();
    std::uint8_t* dst = out.pixels.data();
    for (std::uint32_t y = 0; y < height; ++y) {
        // The clamp reads a row twice when the side is already 1: for a 4 x 1 image row0 and row1
        // are both row 0.
        const std::uint8_t* row0 = src + std::uint64_t{std::min(2 * y, h - 1)} * w * 4;
        const std::uint8_t* row1 = src + std::uint64_t{std::min(2 * y + 1, h - 1)} * w * 4;
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint32_t x0 = std::min(2 * x, w - 1) * 4, x1 = std::min(2 * x + 1, w - 1) * 4;
            for (std::uint32_t c = 0; c < 4; ++c) {
                // Adding 2 before dividing by 4 rounds to nearest: 0, 0, 1, 1 gives 4 / 4 = 1
                // rather than 2 / 4 = 0.
                const unsigned sum = unsigned{row0[x0 + c]} + row0[x1 + c] + row1[x0 + c] + row1[x1 + c] + 2;
                *dst++ = static_cast<std::uint8_t>(sum / 4);
            }
        }
    }
    return out;
}

void collect_texture_names(std::span<const SceneItem> items, std::set<std::string_view, std::less<>>& names) {
    for (const SceneItem& item : items) {
        for (const std::optional<TextureSlot>& slot : mesh_texture_slots(item.material)) {
            // The set keeps views, not copies, so the names must outlive it.
            if (slot) names.insert(slot->name);
        }
    }
}

// ---- Textures ----

SharedTexture upload_texture_with_mips(const Rgba8Image& image, std::uint32_t max_side) {
    // A max_side of 0 has to be refused, as sides stop at 1 and the reduction loop below would not
    // end.
    if (!well_formed(image) || max_side == 0) return nullptr;
    // Levels too large for GL are made on the CPU only, each from the one before.
    const Rgba8Image* level = &image;
    // step_down alternates between these two, leaving the caller's image untouched. With max_side
    // 2048, 5000 x 100 goes to 2500 x 50 and then 1250 x 25, which becomes level 0.
    Rgba8Image scratch[2];
    int next = 0;
    const auto step_down = [&] {
        const std::uint32_t w = std::max<std::uint32_t>(1, level->width / 2);
        const std::uint32_t h = std::max<std::uint32_t>(1, level->height / 2);
        scratch[next] = downsample_mip_level(w, h, *level);
        level = &scratch[next];
        next ^= 1;
    };
    while (level->width > max_side || level->height > max_side) step_down();

    auto texture = std::make_shared<GpuTexture>();
    texture->width = level->width;
    texture->height = level->height;
    texture->levels = mip_level_count(level->width, level->height);
    GLuint name = 0;
    glGenTextures(1, &name);
    texture->texture = GlObject(GlObject::Kind::Texture, name);

    // Made before the bind below so that it saves the caller's texture.
    const UploadBindings restore;
    glBindTexture(GL_TEXTURE_2D, name);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 0);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, static_cast<GLint>(texture->levels - 1));
    for (std::uint32_t n = 0;; ++n) {
        glTexImage2D(GL_TEXTURE_2D, static_cast<GLint>(n), GL_RGBA8, static_cast<GLsizei>(level->width),
                     static_cast<GLsizei>(level->height), 0, GL_RGBA, GL_UNSIGNED_BYTE, level->pixels.data());
        if (level->width == 1 && level->height == 1) break;
        step_down();
    }
    return texture;
}

SharedTexture gpu_texture_for_name(Renderer& renderer, const std::optional<TextureSlot>& slot) {
    const std::string_view key = slot ? slot->name : kWhiteTexture;
    // The name alone is the key: a slot whose name is already cached gets that texture, and its
    // image is not looked at.
    if (auto it = renderer.textures.find(key); it != renderer.textures.end()) return it->second;

    SharedTexture texture;
    if (key == kWhiteTexture) {
        texture = upload_texture_with_mips(filled_image(1, 1, 255, 255, 255, 255), renderer.max_texture_size);
        ++renderer.stats.textures_uploaded;
    } else if (slot->image != nullptr && well_formed(*slot->image)) {
        texture = upload_texture_with_mips(*slot->image, renderer.max_texture_size);
        ++renderer.stats.textures_uploaded;
    } else {
        // This goes one level deep at most, since an empty slot takes the white branch. White is
        // then cached under the broken name as well, so later lookups stop at the find.
        texture = gpu_texture_for_name(renderer, std::nullopt);  // broken pixels sample white
    }
    renderer.textures.emplace(std::string(key), texture);
    return texture;
}

std::array<SharedTexture, 6> resolve_mesh_textures(Renderer& renderer,
                                                   const std::array<std::optional<TextureSlot>, 6>& slots) {
    std::array<SharedTexture, 6> out;
    for (std::size_t i = 0; i < 6; ++i) out[i] = gpu_texture_for_name(renderer, slots[i]);
    return out;
}

void prune_texture_cache(Renderer& renderer, const std::set<std::string_view, std::less<>>& keep) {
    ++renderer.stats.prunes;
    // Erasing drops the cache's share; a mesh that holds the texture in its bind group keeps it
    // alive. White goes too unless keep names it, and is made again on the next request.
    std::erase_if(renderer.textures, [&](const auto& entry) { return !keep.contains(entry.first); });
}

// ---- Meshes ----

MeshBindGroup create_mesh_bind_group(Renderer& renderer, const MeshUniform& uniform,
                                     const std::array<std::optional<TextureSlot>, 6>& slots) {
    MeshBindGroup group;
    group.uniform_buffer = gl::make_buffer(&uniform, sizeof(MeshUniform), GL_DYNAMIC_DRAW);
    group.textures = resolve_mesh_textures(renderer, slots);
    return group;
}

void write_mesh_uniform(const GpuMesh& mesh) {
    gl::write_buffer(mesh.bind_group.uniform_buffer, 0, &mesh.uniform, sizeof(MeshUniform));
}

std::optional<GpuMesh> upload_mesh_buffers(Renderer& renderer, const SceneItem& item) {
    // Refused before any GL object is made, so a bad mesh leaves the counters and the texture
    // cache alone.
    if (!mesh_is_uploadable(*item.mesh)) return std::nullopt;
    const MeshData& m = *item.mesh;
    GpuMesh g;
    g.uniform = mesh_uniform_for(item);
    g.vertex_buffer = gl::make_buffer(m.vertices.data(), m.vertices.size() * sizeof(Vertex), GL_STATIC_DRAW);
    g.index_buffer = gl::make_buffer(m.indices.data(), m.indices.size() * sizeof(std::uint32_t), GL_STATIC_DRAW);
    g.vertex_array = gl::make_vertex_array(g.vertex_buffer, g.index_buffer);
    g.bind_group = create_mesh_bind_group(renderer, g.uniform, mesh_texture_slots(item.material));
    g.index_count = static_cast<std::uint32_t>(m.indices.size());
    g.vertex_capacity = m.vertices.size() * sizeof(Vertex);
    g.index_capacity = m.indices.size() * sizeof(std::uint32_t);
    g.centre = mesh_centre(m.vertices);
    g.lod = item.range;
    g.blended = item.opacity < 1.0f;
    ++renderer.stats.meshes_uploaded;
    return g;
}

std::vector<GpuMesh> upload_scene_meshes(Renderer& renderer, std::span<const SceneItem> items) {
    std::vector<GpuMesh> out;
    out.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (std::optional<GpuMesh> g = upload_mesh_buffers(renderer, items[i])) {
            // Refused items leave no gap in out, so each mesh notes its item's index: if item 1 of
            // 3 is refused, out holds items 0 and 2.
            g->item = i;
            out.push_back(std::move(*g));
        }
    }
    return out;
}

namespace {

// Stretches of about 64k vertices or indices, so that a long road's mesh is spread over the
// workers.
constexpr std::size_t kStretch = 65536;

// One stretch of an item's vertices or indices, looked at on a worker.
struct MeshStretch {
    // Index into the items; first and last are a half-open range counted in vertices or indices,
    // not bytes.
    std::size_t item = 0;
    bool vertices = true;
    std::size_t first = 0, last = 0;
    bool equal = false;                  // to the previous item's same stretch
    void* target = nullptr;              // the mapped buffer it is copied into
    Vec3 lo{3.4028235e38f}, hi{-3.4028235e38f};  // the vertex positions' bounds
    bool nan[3] = {false, false, false};
    std::uint32_t top = 0;               // the largest index
};

std::vector<MeshStretch> stretches_of(std::size_t item, const MeshData& mesh) {
    // 150000 vertices give 0 to 65536, 65536 to 131072 and 131072 to 150000. An empty array gives
    // no stretch, so none is empty, as max_element in copy_and_measure needs.
    std::vector<MeshStretch> out;
    for (std::size_t k = 0; k < mesh.vertices.size(); k += kStretch) {
        out.push_back({.item = item, .vertices = true, .first = k, .last = std::min(mesh.vertices.size(), k + kStretch)});
    }
    for (std::size_t k = 0; k < mesh.indices.size(); k += kStretch) {
        out.push_back({.item = item, .vertices = false, .first = k, .last = std::min(mesh.indices.size(), k + kStretch)});
    }
    return out;
}

bool stretch_equal(const MeshStretch& s, const MeshData& mesh, const MeshData& before) {
    // Needs both meshes to have the same counts, which update_scene_meshes checks first. Bytes are
    // compared, not values, so identical NaNs count as equal while 0 and -0 count as a change.
    if (s.vertices) {
        return std::memcmp(mesh.vertices.data() + s.first, before.vertices.data() + s.first,
                           (s.last - s.first) * sizeof(Vertex)) == 0;
    }
    return std::memcmp(mesh.indices.data() + s.first, before.indices.data() + s.first,
                       (s.last - s.first) * sizeof(std::uint32_t)) == 0;
}

// Copies the stretch into its mapped buffer (when it has one) and takes its bounds: the same
// as mesh_centre's in any order of stretches, since a NaN changes neither bound and min and
// max of the rest do not depend on the order.
void copy_and_measure(MeshStretch& s, const MeshData& mesh) {
    if (s.vertices) {
        const Vertex* v = mesh.vertices.data();
        if (s.target != nullptr) {
            // The target is the start of the whole mapping, so first is added on both sides.
            std::memcpy(static_cast<Vertex*>(s.target) + s.first, v + s.first, (s.last - s.first) * sizeof(Vertex));
        }
        for (std::size_t k = s.first; k < s.last; ++k) {
            for (int a = 0; a < 3; ++a) {
                const float p = v[k].pos[a];
                s.nan[a] = s.nan[a] || p != p;
                s.lo[a] = std::min(s.lo[a], p);
                s.hi[a] = std::max(s.hi[a], p);
            }
        }
    } else {
        const std::uint32_t* i = mesh.indices.data();
        if (s.target != nullptr) {
            std::memcpy(static_cast<std::uint32_t*>(s.target) + s.first, i + s.first,
                        (s.last - s.first) * sizeof(std::uint32_t));
        }
        s.top = *std::max_element(i + s.first, i + s.last);
    }
}

// A buffer of `capacity` bytes, contents undefined.
GlObject buffer_of(std::size_t capacity) { return gl::make_buffer(nullptr, capacity, GL_STATIC_DRAW); }

}  // namespace

// Pairs and compares, then moves or makes buffers and fills them, then finishes the changed items
// and packs the result. previous comes by value so that its buffers can be moved out; those not
// reused go with it on return. previous_meshes must still hold, at the same indices, the data
// previous was uploaded from.
std::vector<GpuMesh> update_scene_meshes(Renderer& renderer, std::vector<GpuMesh> previous,
                                         std::span<const SharedMesh> previous_meshes, std::span<const SceneItem> items,
                                         Workers& workers) {
    constexpr std::uint64_t most = std::numeric_limits<std::uint32_t>::max();
    // The previous item at each index that has buffers, and whether its mesh has the counts
    // of the item's.
    std::vector<GpuMesh*> before(items.size(), nullptr);
    // previous has no entries for refused items, so it is matched by stored item index, not by
    // position. The pointers stay valid because previous is not resized.
    for (GpuMesh& g : previous) {
        if (g.item < items.size() && g.item < previous_meshes.size()) before[g.item] = &g;
    }
    std::vector<std::uint8_t> candidate(items.size(), 0), equal(items.size(), 0);
    std::vector<MeshStretch> compared;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const MeshData& m = *items[i].mesh;
        if (m.indices.empty() || m.vertices.empty() || m.indices.size() > most || m.vertices.size() > most) continue;
        candidate[i] = 1;
        // A new item stays unequal, as does one refused last time, which has no buffers to keep.
        if (before[i] == nullptr) continue;
        const MeshData& was = *previous_meshes[i];
        if (was.vertices.size() != m.vertices.size() || was.indices.size() != m.indices.size()) continue;
        equal[i] = 1;
        // The very mesh uploaded last time (a rebuild hands unchanged ones on) needs no look.
        if (items[i].mesh.same(previous_meshes[i])) continue;
        for (MeshStretch& s : stretches_of(i, m)) compared.push_back(s);
    }
    // First only the comparisons: a changed mesh usually differs early, an equal one needs
    // nothing more.
    workers.for_each_index(compared.size(), [&](std::size_t k) {
        // Each call writes its own stretch. Clearing equal[s.item] here would let two workers
        // write one element at once.
        MeshStretch& s = compared[k];
        s.equal = stretch_equal(s, *items[s.item].mesh, *previous_meshes[s.item]);
    });
    for (const MeshStretch& s : compared) {
        if (!s.equal) equal[s.item] = 0;
    }

    // The changed items' buffers: the previous item's where they are large enough, else new
    // ones (exactly as large for a new item, an eighth larger for one that outgrew its
    // buffers), mapped and filled on the workers, which also take the bounds.
    std::vector<GpuMesh> out(items.size());
    std::vector<MeshStretch> copied;
    std::vector<std::size_t> changed;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (candidate[i] == 0) continue;
        GpuMesh& g = out[i];
        const MeshData& m = *items[i].mesh;
        const std::size_t vertex_bytes = m.vertices.size() * sizeof(Vertex);
        const std::size_t index_bytes = m.indices.size() * sizeof(std::uint32_t);
        GpuMesh* was = before[i];
        // Both buffers have to fit, because the vertex array refers to the pair and moves with it.
        // An equal mesh has the same counts, so it fits.
        if (was != nullptr && (equal[i] != 0 || (was->vertex_capacity >= vertex_bytes && was->index_capacity >= index_bytes))) {
            g.vertex_buffer = std::move(was->vertex_buffer);
            g.index_buffer = std::move(was->index_buffer);
            g.vertex_array = std::move(was->vertex_array);
            g.vertex_capacity = was->vertex_capacity;
            g.index_capacity = was->index_capacity;
            if (equal[i] != 0) {
                // Equal positions give an equal centre, so nothing is mapped or copied; the
                // remaining fields are filled in the last loop.
                g.centre = was->centre;
                continue;
            }
        } else {
            // 100 vertices of 44 bytes need 4400 bytes; an item that outgrew its buffers gets
            // 4950, room for 112 vertices.
            g.vertex_capacity = was != nullptr ? vertex_bytes + vertex_bytes / 8 : vertex_bytes;
            g.index_capacity = was != nullptr ? index_bytes + index_bytes / 8 : index_bytes;
            g.vertex_buffer = buffer_of(g.vertex_capacity);
            g.index_buffer = buffer_of(g.index_capacity);
            g.vertex_array = gl::make_vertex_array(g.vertex_buffer, g.index_buffer);
        }
        changed.push_back(i);
        // Mapped here rather than on the workers, as the GL context is current on this thread. A
        // null result is allowed: the stretches are then just measured, and the data is written
        // after the copy pass.
        void* vertices = gl::map_for_write(g.vertex_buffer, vertex_bytes);
        void* indices = gl::map_for_write(g.index_buffer, index_bytes);
        for (MeshStretch& s : stretches_of(i, m)) {
            s.target = s.vertices ? vertices : indices;
            copied.push_back(s);
        }
    }
    // Stretches do not overlap, so the workers need no lock. All copies must be finished before
    // the buffers are unmapped below.
    workers.for_each_index(copied.size(), [&](std::size_t k) { copy_and_measure(copied[k], *items[copied[k].item].mesh); });

    // Bounds and largest index item by item; mappings ended, anything the driver refused or
    // lost written the plain way.
    std::vector<Vec3> lo(items.size(), Vec3{3.4028235e38f}), hi(items.size(), Vec3{-3.4028235e38f});
    std::vector<std::array<bool, 3>> nan(items.size(), {false, false, false});
    std::vector<std::uint32_t> top(items.size(), 0);
    std::vector<std::uint8_t> vertices_mapped(items.size(), 0), indices_mapped(items.size(), 0);
    for (const MeshStretch& s : copied) {
        if (s.vertices) {
            vertices_mapped[s.item] = s.target != nullptr ? 1 : 0;
            for (int a = 0; a < 3; ++a) {
                nan[s.item][a] = nan[s.item][a] || s.nan[a];
                lo[s.item][a] = std::min(lo[s.item][a], s.lo[a]);
                hi[s.item][a] = std::max(hi[s.item][a], s.hi[a]);
            }
        } else {
            indices_mapped[s.item] = s.target != nullptr ? 1 : 0;
            top[s.item] = std::max(top[s.item], s.top);
        }
    }
    for (const std::size_t i : changed) {
        GpuMesh& g = out[i];
        const MeshData& m = *items[i].mesh;
        // unmap is reached only for a buffer that was mapped; if it reports failure, the whole
        // range is written again from the mesh.
        if (vertices_mapped[i] == 0 || !gl::unmap(g.vertex_buffer)) {
            gl::write_buffer(g.vertex_buffer, 0, m.vertices.data(), m.vertices.size() * sizeof(Vertex));
        }
        if (indices_mapped[i] == 0 || !gl::unmap(g.index_buffer)) {
            gl::write_buffer(g.index_buffer, 0, m.indices.data(), m.indices.size() * sizeof(std::uint32_t));
        }
        // Tested after both buffers are unmapped, so none is left mapped. With no entry in the
        // result, the item starts with new buffers next time.
        if (top[i] >= m.vertices.size()) {
            candidate[i] = 0;  // an index past the vertices: never drawn
            continue;
        }
        // The same formula as in mesh_centre, so an updated mesh gets the centre a fresh upload
        // would.
        g.centre = (lo[i] + hi[i]) * 0.5f;
        for (int a = 0; a < 3; ++a) {
            if (nan[i][a]) g.centre[a] = std::numeric_limits<float>::quiet_NaN();
        }
    }

    std::vector<GpuMesh> next;
    next.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (candidate[i] == 0) continue;
        GpuMesh& g = out[i];
        const SceneItem& item = items[i];
        ++(equal[i] != 0 ? renderer.stats.meshes_kept : renderer.stats.meshes_uploaded);
        g.uniform = mesh_uniform_for(item);
        // Made anew even for a kept mesh, so a change of material, gloss or opacity takes effect
        // without touching the vertices.
        g.bind_group = create_mesh_bind_group(renderer, g.uniform, mesh_texture_slots(item.material));
        g.index_count = static_cast<std::uint32_t>(item.mesh->indices.size());
        g.item = i;
        g.lod = item.range;
        g.blended = item.opacity < 1.0f;
        next.push_back(std::move(g));
    }
    return next;
}

}  // namespace korvath
