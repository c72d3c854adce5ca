/*
 * Makes the paint weights of a terrain's ground, changes them with a brush and turns them into a
 * material and one mesh per channel. ground_paint_for_terrain settles on one set of weights per
 * terrain node; the mask and the mesh split then read weights by plain index, so they need them in
 * the terrain's node and vertex order. The brush and the split both settle ties in favour of the
 * later channel, and the mask gives nodes without weight to the last one for the same reason.
 */
#include "ground.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "numeric.hpp"
#include "siphash.hpp"
#include "workers.hpp"

namespace korvath {
namespace {

// Whether the grid holds exactly one value per node of at least one node.
template <class T>
bool holds_every_node(const Grid<T>& grid) {
    std::uint64_t count = 0;
    return grid.nx > 0 && grid.nz > 0 && checked_mul(grid.nx, grid.nz, count) && grid.data.size() == count;
}

// The data stays empty, so callers must append exactly nx * nz values, row by row, before the grid
// can be indexed.
PaintGrid empty_paint_like(const HeightGrid& terrain) {
    return PaintGrid{terrain.origin, terrain.spacing, terrain.nx, terrain.nz, {}};
}

// Nearest node on one axis of the paint grid for a terrain coordinate; border outside.
std::uint64_t nearest_node(float coord, float origin, float spacing, std::uint64_t n) {
    const std::int64_t i = round_to<std::int64_t>((coord - origin) / spacing);
    // Needs n >= 1, or the upper bound would fall below 0. With origin 0, spacing 2 and n = 3,
    // coordinate 6.8 rounds to node 3 and is held to node 2.
    return static_cast<std::uint64_t>(clamp_lenient<std::int64_t>(i, 0, static_cast<std::int64_t>(n) - 1));
}

// Copies the nearest node's four weights whole instead of blending neighbours, so each result is a
// set that the old paint really held. The old paint must hold every node, since its data is
// indexed without a further check.
PaintGrid resampled_paint(const HeightGrid& terrain, const PaintGrid& paint) {
    PaintGrid out = empty_paint_like(terrain);
    out.data.reserve(terrain.nx * terrain.nz);
    for (std::uint64_t row = 0; row < terrain.nz; ++row) {
        const float z = terrain.origin.y + terrain.spacing * static_cast<float>(row);
        const std::uint64_t r = nearest_node(z, paint.origin.y, paint.spacing, paint.nz);
        for (std::uint64_t col = 0; col < terrain.nx; ++col) {
            const float x = terrain.origin.x + terrain.spacing * static_cast<float>(col);
            const std::uint64_t c = nearest_node(x, paint.origin.x, paint.spacing, paint.nx);
            out.data.push_back(paint.data[c + r * paint.nx]);
        }
    }
    return out;
}

// Paints by slope alone: channel 0 on flat ground, channel 3 on steep ground, with a smooth change
// between 30 and 40 degrees.
PaintGrid automatic_paint(const HeightGrid& terrain) {
    assert(holds_every_node(terrain) && "automatic paint: terrains hold one height per node");
    PaintGrid out = empty_paint_like(terrain);
    const std::uint64_t nx = terrain.nx;
    const std::uint64_t nz = terrain.nz;
    const float* h = terrain.data.data();
    out.data.reserve(nx * nz);
    for (std::uint64_t row = 0; row < nz; ++row) {
        // Border nodes have no neighbour on one side and use themselves instead. The divisor
        // follows the real gap: two spacings inside, one at the border. A single row has gap 0,
        // which is raised to 1 so that the slope becomes 0 and not 0 / 0.
        const std::uint64_t r0 = row > 0 ? row - 1 : 0;
        const std::uint64_t r1 = std::min(row + 1, nz - 1);
        const float dz = static_cast<float>(std::max<std::uint64_t>(r1 - r0, 1)) * terrain.spacing;
        for (std::uint64_t col = 0; col < nx; ++col) {
            const std::uint64_t c0 = col > 0 ? col - 1 : 0;
            const std::uint64_t c1 = std::min(col + 1, nx - 1);
            const float dx = static_cast<float>(std::max<std::uint64_t>(c1 - c0, 1)) * terrain.spacing;
            const float gx = (h[row * nx + c1] - h[row * nx + c0]) / dx;
            const float gz = (h[r1 * nx + col] - h[r0 * nx + col]) / dz;
            // The length of the gradient is the tangent of the slope angle; the factor turns
            // radians into degrees.
            const float slope_deg = std::atan(std::sqrt(gx * gx + gz * gz)) * 57.29578f;
            const int a = std::clamp(round_to<int>(smoothstep01((slope_deg - 30.0f) / 10.0f) * 255.0f), 0, 255);
            // The two weights add up to 255 by construction, whatever the rounding of a.
            out.data.push_back({static_cast<std::uint8_t>(255 - a), 0, 0, static_cast<std::uint8_t>(a)});
        }
    }
    return out;
}

}  // namespace

PaintGrid ground_paint_for_terrain(const HeightGrid& terrain, const PaintGrid* paint) {
    // The count is checked first because both ways of using the paint rely on it; absent or
    // incomplete paint falls through to the automatic one.
    if (paint && holds_every_node(*paint)) {
        // The shape includes origin and spacing, so paint with equal node counts but another
        // position is resampled too.
        if (grid_shape(*paint) == grid_shape(terrain)) return *paint;
        return resampled_paint(terrain, *paint);
    }
    return automatic_paint(terrain);
}

// Moves each node in reach towards the painted channel by a share w, which is largest at the
// centre and falls off to the rim. Old weights shrink by 1 - w and the painted one gains 255 * w,
// so a sum of 255 is kept: (255, 0, 0, 0) painted on channel 1 with w = 0.4 becomes (153, 102, 0,
// 0).
void paint_ground_brush(PaintGrid& paint, float x, float z, float radius, int layer, float strength, float dt) {
    if (layer < 0 || layer > 3 || !holds_every_node(paint)) return;
    const std::size_t painted = static_cast<std::size_t>(layer);
    for (const NodeEntry& node : grid_nodes_within_radius(paint, x, z, radius)) {
        const float f = 1.0f - node.distance / radius;
        const float w = clamp_lenient(smoothstep01(f) * strength * dt, 0.0f, 1.0f);
        PaintWeights& weights = paint.data[node.index];

        // Worked out in floats for all four channels before anything is stored, so that rounding
        // happens once per node and call.
        std::array<float, 4> scaled{};
        for (std::size_t k = 0; k < 4; ++k) scaled[k] = static_cast<float>(weights[k]) * (1.0f - w);
        scaled[painted] += 255.0f * w;

        std::size_t heaviest = 0;  // the later channel among equals
        for (std::size_t k = 1; k < 4; ++k) {
            if (scaled[k] >= scaled[heaviest]) heaviest = k;
        }
        std::array<int, 4> rounded{};
        int sum = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            rounded[k] = round_to<int>(scaled[k]);
            sum += rounded[k];
        }
        // Rounding may miss 255 by a little, and the heaviest channel takes the difference, where
        // it shows least: 102.4, 76.3, 76.3, 0 rounds to a sum of 254, so 102 becomes 103. A node
        // that had no weight at all is filled up to 255 in the same way.
        rounded[heaviest] += 255 - sum;
        for (std::size_t k = 0; k < 4; ++k) weights[k] = static_cast<std::uint8_t>(std::clamp(rounded[k], 0, 255));
    }
}

// Reads the paint in index order without looking at paint.nx, so the paint must already have nx
// nodes per row.
Rgba8Image paint_grid_to_image(std::uint64_t nx, std::uint64_t nz, const PaintGrid& paint) {
    // Tested before the sizes are narrowed to 32 bits; a grid that is too large gives an empty
    // image.
    if (nx > max_image_side || nz > max_image_side) return {};
    Rgba8Image image;
    image.width = static_cast<std::uint32_t>(nx);
    image.height = static_cast<std::uint32_t>(nz);
    const std::uint64_t count = nx * nz;
    image.pixels.assign(count * 4, 0);
    // Nodes past the end of the paint keep zero weights, and surplus paint is ignored.
    const std::uint64_t held = std::min<std::uint64_t>(count, paint.data.size());
    for (std::uint64_t i = 0; i < held; ++i) {
        std::copy(paint.data[i].begin(), paint.data[i].end(), image.pixels.begin() + static_cast<std::ptrdiff_t>(i * 4));
    }
    return image;
}

// The name depends on the pixels, so an edited mask gets a new name while equal pixel bytes give
// the same one. The byte count goes in front, lowest byte first, which makes the hashed bytes the
// same on every platform.
std::string ground_mask_name(const Rgba8Image& mask) {
    const std::uint64_t count = mask.pixels.size();
    std::vector<std::uint8_t> message(8 + mask.pixels.size());
    for (std::size_t k = 0; k < 8; ++k) message[k] = static_cast<std::uint8_t>(count >> (8 * k));
    std::copy(mask.pixels.begin(), mask.pixels.end(), message.begin() + 8);
    return fmt::format("ground_mask_{:x}", siphash13(message));
}

GroundMaterial build_ground_material(const HeightGrid& terrain, const PaintGrid& paint,
                                     const std::array<std::string, 4>& names) {
    GroundMaterial m;
    m.diffuse = TextureRef{"macro", texture_by_name("macro"), true};
    Rgba8Image weights = paint_grid_to_image(terrain.nx, terrain.nz, paint);
    // A node without weight (a hand-edited file's (0, 0, 0, 0)) blends no layer at all and
    // shows black; it is given the layer the export's split puts such a triangle in, the
    // last one on a tie, so the view shows what the game gets.
    for (std::size_t i = 0; i + 4 <= weights.pixels.size(); i += 4) {
        std::uint8_t* px = &weights.pixels[i];
        if ((px[0] | px[1] | px[2] | px[3]) == 0) px[3] = 255;
    }
    // Resized only after the empty nodes are filled, so that their zeros do not enter the resized
    // mask.
    Rgba8Image mask = resize_to_multiple_of_4(weights);
    // The name must be taken here, as the next statement moves the pixels away.
    std::string mask_name = ground_mask_name(mask);
    m.mask = TextureRef{std::move(mask_name), std::make_shared<const Rgba8Image>(std::move(mask)), false};

    // The longer axis sets the extent, and the guard keeps 0 nodes from wrapping around. With 513
    // nodes at spacing 2 the extent is 1024, so a tile of 8 gives a multiplier of 128.
    const std::uint64_t nodes = std::max(terrain.nx, terrain.nz);
    const float extent = terrain.spacing * static_cast<float>(nodes > 0 ? nodes - 1 : 0);
    for (std::size_t k = 0; k < 4; ++k) {
        m.detail[k] = TextureRef{names[k], texture_by_name(names[k]), true};
        m.mult[k] = extent / tile_or_default(names[k]);
    }
    return m;
}

// Works in two passes: the first picks a channel for each triangle and counts them, the second
// builds the four meshes at known sizes. Triangles keep their source order within a mesh.
std::array<MeshData, 4> split_terrain_mesh_by_paint(const MeshData& terrain_mesh,
                                                    std::span<const PaintWeights> weights, Workers* workers) {
    const VertexList& vertices = terrain_mesh.vertices;
    const std::vector<std::uint32_t>& idx = terrain_mesh.indices;
    // An index has to be valid for both the vertices and the weights; a triangle with one corner
    // past either is left out.
    const std::size_t usable = std::min(vertices.size(), weights.size());
    const std::size_t triangles = idx.size() / 3;

    // Each triangle's channel first, so that every mesh is allocated once at its final
    // size: growing four meshes of the whole terrain step by step costs far more than this.
    // In runs of triangles, each counting its own.
    constexpr std::uint8_t kLeftOut = 4;
    constexpr std::size_t kRun = 65536;
    std::vector<std::uint8_t> channel_of(triangles, kLeftOut);
    // Rounded up so that a shorter last run is included: 70000 triangles make two runs, the second
    // covering 65536 to 69999. Each run writes only its own counts and its own stretch of
    // channel_of, so runs need no lock.
    std::vector<std::array<std::size_t, 4>> run_counts((triangles + kRun - 1) / kRun);
    for_each_on(workers, run_counts.size(), [&](std::size_t run) {
        std::array<std::size_t, 4>& count = run_counts[run];
        count = {};
        for (std::size_t t = run * kRun, end = std::min(triangles, t + kRun); t < end; ++t) {
            const std::uint32_t* tri = &idx[3 * t];
            if (tri[0] >= usable || tri[1] >= usable || tri[2] >= usable) continue;
            std::array<int, 4> sum{};
            for (std::size_t v = 0; v < 3; ++v) {
                for (std::size_t k = 0; k < 4; ++k) sum[k] += weights[tri[v]][k];
            }
            std::uint8_t channel = 0;
            // Compared from the last channel down with >=, so the later one wins a tie: sums of
            // 300, 300, 165, 0 give channel 1.
            if (sum[3] >= std::max({sum[0], sum[1], sum[2]})) {
                channel = 3;
            } else if (sum[2] >= std::max(sum[0], sum[1])) {
                channel = 2;
            } else if (sum[1] >= sum[0]) {
                channel = 1;
            }
            channel_of[t] = channel;
            ++count[channel];
        }
    });
    std::array<std::size_t, 4> count{};
    for (const std::array<std::size_t, 4>& c : run_counts) {
        for (std::size_t k = 0; k < 4; ++k) count[k] += c[k];
    }

    // Each channel's mesh on its own, its triangles in order: per channel, the index each
    // source vertex got in that channel's mesh.
    std::array<MeshData, 4> meshes;
    constexpr std::uint32_t kUnset = std::numeric_limits<std::uint32_t>::max();
    // One table of vertices.size() entries per channel in a single block; each channel touches
    // only its own slice, so the four can be built side by side.
    std::vector<std::uint32_t> renumber(4 * vertices.size(), kUnset);
    for_each_on(workers, 4, [&](std::size_t channel) {
        MeshData& out = meshes[channel];
        out.indices.reserve(3 * count[channel]);
        // A mesh needs at most three vertices per triangle and never more than the source has, so
        // the smaller bound is enough.
        out.vertices.reserve(std::min(3 * count[channel], vertices.size()));
        std::uint32_t* map = renumber.data() + channel * vertices.size();
        for (std::size_t t = 0; t < triangles; ++t) {
            // Triangles marked kLeftOut are skipped here too, since 4 equals no channel.
            if (channel_of[t] != channel) continue;
            for (std::size_t v = 0; v < 3; ++v) {
                const std::uint32_t src = idx[3 * t + v];
                // A vertex is copied at its first use in this channel and reused afterwards; one
                // shared by triangles of different channels is copied into each of their meshes.
                if (map[src] == kUnset) {
                    map[src] = static_cast<std::uint32_t>(out.vertices.size());
                    out.vertices.push_back(vertices[src]);
                }
                out.indices.push_back(map[src]);
            }
        }
    });
    return meshes;
}

}  // namespace korvath
