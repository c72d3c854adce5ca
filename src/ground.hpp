#pragma once
// Ground paint: four ground materials blended per terrain node by four 8-bit weights
// (channels R, G, B, A for the document's four `ground` names). Weights come from the
// painted layer, resampled to the terrain when its grid differs, or from the terrain's
// slope until anything is painted. From them come the terrain's multilayer material, whose
// mask texture is named after a hash of its pixels, and the four per-material meshes the
// export writes.

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "assets.hpp"
#include "grid.hpp"
#include "image_codec.hpp"
#include "mesh.hpp"

namespace korvath {

using PaintWeights = std::array<std::uint8_t, 4>;  // one PaintGrid node: R, G, B, A

// The terrain's material, the Multilayer form of MaterialRef: `diffuse` is the "macro"
// variation texture, `mask` the weights as an RGBA image (not `shared`: its name follows
// the paint), `detail` the four layer textures R, G, B, A and `mult` how often each repeats
// across the terrain.
using GroundMaterial = MultilayerMaterial;

// The weights for `terrain`, a PaintGrid of exactly its origin, spacing, nx and nz:
// - a copy of `paint` when it has that shape (origin and spacing equal as floats, same nx
//   and nz, one value per node);
// - with a paint layer of another shape, each terrain node takes the nearest paint node
//   (rounding halves away from zero; positions outside the paint's extent take its border);
// - without one (null, or a layer without one value per node), the automatic paint from
//   the slope by neighbour differences (one-sided at the border): up to 30 degrees all R,
//   from 40 all A, smoothstep between, weights summing to 255; NaN heights give all R.
PaintGrid ground_paint_for_terrain(const HeightGrid& terrain, const PaintGrid* paint);

// Paints `layer` (0 .. 3) into the weights of the nodes within `radius` m of (x, z): with
// f = 1 - d / radius and w = clamp(smoothstep(f) * strength * dt, 0, 1) the four weights
// are scaled by 1 - w and the layer gains 255 w; after rounding (halves away from zero)
// the heaviest channel before rounding (the later one among equals) takes up the
// difference to 255, so every brushed node sums to 255 unless a clamp to 0 .. 255 bites.
// A layer outside 0 .. 3, a paint grid without one value per node, or a centre farther
// than the radius outside the grid changes nothing.
void paint_ground_brush(PaintGrid& paint, float x, float z, float radius, int layer, float strength, float dt);

// An nx x nz RGBA image whose pixel (x, y) holds the weights of node (column x, row y).
// Nodes the grid does not hold read as (0, 0, 0, 0); sides beyond max_image_side give an
// empty image.
Rgba8Image paint_grid_to_image(std::uint64_t nx, std::uint64_t nz, const PaintGrid& paint);

// "ground_mask_{:x}": the name of a mask image, from SipHash-1-3 under the all-zero key of
// the pixel byte count (unsigned 64-bit, little-endian) followed by the pixel bytes. Equal
// pixels give equal names; any changed byte gives another.
std::string ground_mask_name(const Rgba8Image& mask);

// The terrain's ground material for `paint` (a PaintGrid of the terrain's shape) and the
// four `ground` names: the mask is paint_grid_to_image, with a node of no weight at all made
// all A (the layer split_terrain_mesh_by_paint gives it), resized to multiples of 4 (513 x 513
// nodes give 512 x 512 pixels) and named by ground_mask_name; each layer texture comes from
// texture_by_name under its material's name; `mult` is the terrain's extent,
// spacing * max(nx - 1, nz - 1), over the material's metres per repeat (3 m for a name the
// library lacks).
GroundMaterial build_ground_material(const HeightGrid& terrain, const PaintGrid& paint,
                                     const std::array<std::string, 4>& names);

// Cuts a terrain mesh (one vertex per node in node order, build_terrain_mesh) into four
// meshes R, G, B, A: each triangle goes to the channel with the largest weight summed over
// its three vertices, ties to the later channel. Each mesh copies a vertex once, at its
// first use; a mesh without triangles is empty. Leftover indices past the last whole
// triangle are ignored, and a triangle with an index past the vertices or the weights is
// left out. With `workers`, the triangles are sorted in runs and the four meshes made side
// by side, into the same meshes.
std::array<MeshData, 4> split_terrain_mesh_by_paint(const MeshData& terrain_mesh,
                                                    std::span<const PaintWeights> weights,
                                                    Workers* workers = nullptr);

}  // namespace korvath
