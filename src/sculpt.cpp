/*
 * Applies one time step of the sculpt brush to a grid of height offsets. apply_sculpt_brush checks
 * the shapes, collects the nodes under the brush, and turns each node's distance into a weight
 * that scales the change for the chosen mode. The base grid is only read: the height a mode works
 * from is base plus offset, and the result is stored by changing the offset alone. Smooth takes
 * its targets from blur_heights_3x3 and Noise its pattern from sculpt_noise_at.
 */
#include "sculpt.hpp"

#include "noise.hpp"
#include "numeric.hpp"

namespace korvath {
namespace {

// Whether base and layer hold one value per node of the layer's shape.
bool sizes_agree(const SculptGrid& layer, const HeightGrid& base) {
    std::uint64_t count = 0;
    // Matching counts are not enough: 2 x 6 and 3 x 4 grids both hold 12 values but put them in
    // different rows.
    return checked_mul(layer.nx, layer.nz, count) && layer.data.size() == count && base.data.size() == count &&
           base.nx == layer.nx && base.nz == layer.nz;
}

}  // namespace

std::string_view sculpt_mode_label(SculptMode mode) {
    switch (mode) {
        case SculptMode::Raise: return "Raise";
        case SculptMode::Lower: return "Lower";
        case SculptMode::Smooth: return "Smooth";
        case SculptMode::Flatten: return "Flatten";
        case SculptMode::Noise: return "Noise";
    }
    // Reached only by a value outside the enumerators, such as a byte of 9 cast to SculptMode.
    return "Raise";
}

float sculpt_noise_at(float x, float z) {
    // The texture generators' lattice noise, unwrapped, is exactly this noise in 12 m cells.
    return tiling_value_noise(x / 12.0f, z / 12.0f, 0);
}

std::vector<float> blur_heights_3x3(std::span<const NodeEntry> nodes, const SculptGrid& layer,
                                    const HeightGrid& base) {
    std::vector<float> targets;
    targets.reserve(nodes.size());
    const std::uint64_t nx = layer.nx;
    const std::uint64_t nz = layer.nz;
    for (const NodeEntry& node : nodes) {
        const std::uint64_t col = node.index % nx;
        const std::uint64_t row = node.index / nx;
        // The indices are unsigned, so row - 1 at row 0 would wrap to a huge number. With nx 5 and
        // nz 4, index 19 is row 3, column 4: the block shrinks to rows 2 to 3 and columns 3 to 4,
        // and the sum is divided by 4.
        const std::uint64_t r0 = row > 0 ? row - 1 : 0;
        const std::uint64_t r1 = row + 1 < nz ? row + 1 : row;
        const std::uint64_t c0 = col > 0 ? col - 1 : 0;
        const std::uint64_t c1 = col + 1 < nx ? col + 1 : col;
        float sum = 0.0f;
        for (std::uint64_t r = r0; r <= r1; ++r) {
            for (std::uint64_t c = c0; c <= c1; ++c) {
                const std::uint64_t j = r * nx + c;
                sum += base.data[j] + layer.data[j];
            }
        }
        targets.push_back(sum / static_cast<float>((r1 - r0 + 1) * (c1 - c0 + 1)));
    }
    return targets;
}

void apply_sculpt_brush(SculptGrid& layer, const HeightGrid& base, float x, float z, const SculptBrush& brush,
                        float dt) {
    // A zero radius would turn the centre node's falloff into 0 / 0 and store NaN.
    if (!sizes_agree(layer, base) || !(brush.radius > 0.0f)) return;
    const std::vector<NodeEntry> nodes = grid_nodes_within_radius(layer, x, z, brush.radius);
    if (nodes.empty()) return;

    std::vector<float> smooth_targets;
    // The loop below changes offsets in place; blurring inside it would mix already smoothed
    // neighbours into later nodes.
    if (brush.mode == SculptMode::Smooth) smooth_targets = blur_heights_3x3(nodes, layer, base);

    for (std::size_t n = 0; n < nodes.size(); ++n) {
        const std::uint64_t i = nodes[n].index;
        const float h = base.data[i] + layer.data[i];
        // Halfway out, at 15 m of a 30 m radius, f and w are both 0.5; strength 3 and dt 0.1 then
        // give k = 0.15.
        const float f = 1.0f - nodes[n].distance / brush.radius;
        const float w = f * f * (3.0f - 2.0f * f);
        const float k = w * brush.strength * dt;
        // Without the cap, k = 3 would carry a height past its target by twice the original gap;
        // capped, it lands on it.
        const float c = clamp_lenient(k, 0.0f, 1.0f);
        float& offset = layer.data[i];
        switch (brush.mode) {
            case SculptMode::Raise: offset += k; break;
            case SculptMode::Lower: offset += -k; break;
            // Targets are indexed by position in the node list, n, not by grid index i.
            case SculptMode::Smooth: offset += (smooth_targets[n] - h) * c; break;
            // Base 10, offset 2, target 8 and c 0.25 change the offset by -1, so the height goes
            // from 12 to 11.
            case SculptMode::Flatten: offset += (brush.target - h) * c; break;
            case SculptMode::Noise: {
                const float px = layer.origin.x + static_cast<float>(i % layer.nx) * layer.spacing;
                // The origin is a ground-plane pair, so its y holds the z coordinate.
                const float pz = layer.origin.y + static_cast<float>(i / layer.nx) * layer.spacing;
                offset += (2.0f * sculpt_noise_at(px, pz) - 1.0f) * k;
                break;
            }
        }
    }
}

}  // namespace korvath
