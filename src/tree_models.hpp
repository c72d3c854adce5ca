#pragma once
// The twelve generated tree models (three kinds x four variants) and their impostor
// pictures. Nothing is loaded from files: every model comes from its kind and variant
// through one SplitMix64 stream, so it is the same in every run. Both sets are built once
// per process on first use (std::call_once) and only read afterwards, from any thread.
//
// Model space: metres, y up, the foot of the trunk at the origin, the trunk along +y.

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "image_codec.hpp"
#include "mesh.hpp"
#include "vec.hpp"

namespace korvath {

// Trunk and branches (tapered tubes) and foliage (double-sided alpha-tested cards).
struct TreeModel {
    MeshData bark;     // empty for bushes
    MeshData foliage;  // cards; each card twice, with opposite winding
    float height = 0.0f;  // largest vertex y of both meshes, at least 0
    float radius = 0.0f;  // largest horizontal distance of a vertex from the trunk axis, at least 0
};

inline constexpr int kTreeKinds = 3;
inline constexpr int kTreeVariants = 4;

// Kind 0 builds a pine, 2 a bush, any other value a broadleaf tree; every variant value is
// a seed of its own (the caches use 0..3). Vertex counts: pine 16 bark + 584 foliage,
// broadleaf 52 + 720, bush 0 + 192. Never fails.
TreeModel generate_tree_model(std::uint8_t kind, std::uint64_t variant);

// The cached model of (kind, variant & 3); a kind above 2 is not cached and is generated
// on every call (as a broadleaf tree).
std::shared_ptr<const TreeModel> cached_tree_model(std::uint8_t kind, std::uint64_t variant);

// The twelve models, index kind * 4 + variant; built on the first call.
const std::array<std::shared_ptr<const TreeModel>, 12>& tree_model_cache();

// Appends a tube of `sides` faces around p0 -> p1, radius r0 at p0 and r1 at p1: 2 (sides
// + 1) vertices and 6 sides indices. The texture repeats once per metre along the tube and
// around it (at least 0.4 m of texture around thin tubes); v starts at v_start. Coinciding
// ends use the axis +y; a near-vertical axis takes its side vector from +x. `sides` must be
// at least 1.
void push_tapered_tube(MeshData& mesh, Vec3 p0, Vec3 p1, float r0, float r1, int sides, float v_start);

// Appends one double-sided card (8 vertices, 12 indices): corners C -/+ (width / 2) side
// at the base and the same + height up, normal `normal` (normalised, +y when it cannot be)
// on both faces, tangent `side`, texture quadrant q (0..3) of a 2 x 2 atlas.
void push_foliage_card(MeshData& mesh, Vec3 base_centre, Vec3 up, Vec3 side, float height, float width, Vec3 normal,
                       std::uint32_t quadrant);

// The impostor picture of a model: 256 x 512 RGBA, an orthographic view along -z (viewer
// on +z) scaled so the model fits, its foot on the bottom edge and the trunk axis on the
// centre column, software-rasterised with a depth buffer, alpha-tested textures (kind 0:
// the pine's bark and foliage, else the birch bark and broad foliage) and a fixed light.
// Alpha is only 0 or 255; transparent pixels carry the average colour of the opaque ones
// so that filtering at the edges does not darken the silhouette. A model with no height
// or no radius draws nothing.
Rgba8Image render_tree_impostor(const TreeModel& model, std::uint8_t kind);

// render_tree_impostor of the twelve cached models, index kind * 4 + variant; built on the
// first call, from the installed pictures when there are some.
const std::array<SharedImage, 12>& tree_impostor_cache();

inline constexpr std::uint32_t kImpostorWidth = 256;
inline constexpr std::uint32_t kImpostorHeight = 512;

// The twelve impostor pictures drawn ahead by the build (their RGBA pixels one after the
// other, in cache order), for tree_impostor_cache to copy rather than draw; their bytes
// must live as long as the process (a compiled-in array). Taken only before the cache is
// built, and only when the size is exactly twelve pictures' worth. Whether they were taken.
bool install_tree_impostor_pixels(std::span<const std::uint8_t> pixels);

}  // namespace korvath
