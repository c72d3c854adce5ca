#pragma once
// Scene items to GPU meshes, and the renderer's texture cache. A mesh's vertices and
// indices go up once, as the buffers' first contents, or into the buffers of the mesh it
// follows in a list's next version; its MeshUniform goes into a 128-byte
// uniform buffer; its six texture slots resolve through the cache, where each name is
// uploaded once with a mip chain built on the CPU (2 x 2 box filter) and kept until a prune
// finds no published item naming it. A name stands for its pixels: a second image under a
// cached name is never uploaded.
//
// Untrusted sizes: an image with a zero side or a pixel count other than width x height x 4
// resolves to "__white"; an image larger than GL_MAX_TEXTURE_SIZE starts from the first mip
// level that fits; a mesh with an index past its vertices is not uploaded, so GL never reads
// out of range. Everything here but the pure functions needs the renderer's context current.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "image_codec.hpp"
#include "render/renderer.hpp"
#include "scene.hpp"
#include "workers.hpp"

namespace korvath {

inline constexpr std::string_view kWhiteTexture = "__white";

// A texture slot: the name that identifies the pixels, and the pixels.
struct TextureSlot {
    std::string_view name;
    const Rgba8Image* image = nullptr;
};

// The six slots of an item, in unit order; empty slots sample white. A single material:
// colour, normal map (when present), four empty. A multilayer one: variation, splat mask,
// the four detail textures.
std::array<std::optional<TextureSlot>, 6> mesh_texture_slots(const MaterialRef& material);

// The MeshUniform of an item: model identity, colour white; mode 1 (single: alpha test and
// normal map from the material, tilings 1) or 2 (multilayer: its tilings); grid from the
// item; finish (gloss, metalness, opacity, 1 when opacity < 1). NaN opacity is not below 1
// and counts as opaque.
MeshUniform mesh_uniform_for(const SceneItem& item);

// Whether the item can be drawn: at least one index, every index below the vertex count,
// both counts within 32 bits.
bool mesh_is_uploadable(const MeshData& mesh);

// Midpoint of the bounding box of the vertex positions; (0, 0, 0) without vertices; a NaN
// coordinate makes that axis NaN.
Vec3 mesh_centre(std::span<const Vertex> vertices);

// ---- Uploads ----

// One GpuMesh per uploadable item, in input order; the others are skipped.
std::vector<GpuMesh> upload_scene_meshes(Renderer& renderer, std::span<const SceneItem> items);

// The GpuMeshes of the next version of a list, made from `previous`, the GpuMeshes of the
// items whose meshes were `previous_meshes` (as upload_scene_meshes or this function made
// them; empty: none; an empty mesh where one is no longer known). What is drawn is what
// upload_scene_meshes(items) draws. An item whose vertices and indices equal, bit for bit,
// those of the previous mesh at its index keeps that item's buffers (counted in
// meshes_kept, not uploaded); another is written into them where they are large enough, else
// into new buffers: of its size for an item new at its index, an eighth larger for one that
// outgrew its buffers, so that a mesh growing a little from one drag frame to the next fits
// the next time. The comparisons, copies and bounds run on `workers` into mapped buffers
// (written the plain way where the driver maps none); the GL calls stay on the calling
// thread.
std::vector<GpuMesh> update_scene_meshes(Renderer& renderer, std::vector<GpuMesh> previous,
                                         std::span<const SharedMesh> previous_meshes, std::span<const SceneItem> items,
                                         Workers& workers);

// The item's GpuMesh, or none when it is not uploadable.
std::optional<GpuMesh> upload_mesh_buffers(Renderer& renderer, const SceneItem& item);

// Writes the mesh's `uniform` into its uniform buffer (after a change of its model matrix).
void write_mesh_uniform(const GpuMesh& mesh);

// The uniform buffer holding `uniform` and the six textures of the slots.
MeshBindGroup create_mesh_bind_group(Renderer& renderer, const MeshUniform& uniform,
                                     const std::array<std::optional<TextureSlot>, 6>& slots);

// The six textures of the slots through gpu_texture_for_name.
std::array<SharedTexture, 6> resolve_mesh_textures(Renderer& renderer,
                                                   const std::array<std::optional<TextureSlot>, 6>& slots);

// The cached texture of the slot's name, uploaded on a miss; an empty slot gives "__white".
// A slot whose image is not well formed caches "__white"'s texture under its name.
SharedTexture gpu_texture_for_name(Renderer& renderer, const std::optional<TextureSlot>& slot);

// A texture of the image and its mip chain down to 1 x 1, from the first level whose sides
// are at most `max_side`; null when the image is not well formed or `max_side` is 0.
SharedTexture upload_texture_with_mips(const Rgba8Image& image, std::uint32_t max_side);

// The next mip level of `image`, `width` x `height` (each max(1, side / 2) of the image):
// each channel of each pixel the rounded mean (a + b + c + d + 2) / 4 of the 2 x 2 source
// pixels at columns min(2x, w - 1), min(2x + 1, w - 1) and rows likewise (an odd side's last
// column or row is not sampled; a side of 1 samples its pixel twice). Nothing premultiplied,
// no gamma. The image must be well formed.
Rgba8Image downsample_mip_level(std::uint32_t width, std::uint32_t height, const Rgba8Image& image);

// The number of levels of a chain from width x height down to 1 x 1 (1 for 1 x 1; 0 for a
// zero side).
std::uint32_t mip_level_count(std::uint32_t width, std::uint32_t height);

// Keeps only the cache entries whose names are in `keep`; an empty set empties the cache.
// Meshes keep the textures they hold.
void prune_texture_cache(Renderer& renderer, const std::set<std::string_view, std::less<>>& keep);

// Adds the names of every texture slot of the items to `names`.
void collect_texture_names(std::span<const SceneItem> items, std::set<std::string_view, std::less<>>& names);

}  // namespace korvath
