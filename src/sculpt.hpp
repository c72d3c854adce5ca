#pragma once
// The sculpt brush: raises, lowers, smooths, flattens or roughens the document's sculpt
// layer (height offsets over the base terrain) under a round brush with a smoothstep
// falloff, scaled by the frame's time step so a stroke acts at the same speed at any frame
// rate. The layer is changed in place; callers hand it over through edit_layer so that
// every change yields a new layer handle.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "grid.hpp"

namespace korvath {

// Stored in one byte; the values are the order of the Terrain tab's choices.
enum class SculptMode : std::uint8_t {
    Raise = 0,    // + k
    Lower = 1,    // - k
    Smooth = 2,   // towards the mean of the 3 x 3 block, fraction c of the way
    Flatten = 3,  // towards `target`, fraction c of the way
    Noise = 4,    // + (2n - 1) k, n the fixed value noise of sculpt_noise_at
};

// The application's brush settings. For a node at distance d from the centre:
// f = 1 - d / radius, w = f^2 (3 - 2f), k = w * strength * dt, c = k clamped to [0, 1].
struct SculptBrush {
    float radius = 30.0f;   // m; the Terrain tab holds it to 3 .. 300
    float strength = 3.0f;  // m/s for Raise, Lower, Noise; fraction per second for Smooth, Flatten
    float target = 0.0f;    // m: the height Flatten pulls towards, set when a stroke starts
    SculptMode mode = SculptMode::Raise;

    bool operator==(const SculptBrush&) const = default;
};

// "Raise", "Lower", "Smooth", "Flatten", "Noise": the labels the Terrain tab shows.
std::string_view sculpt_mode_label(SculptMode mode);

// Changes the offsets of the layer's nodes within brush.radius of (x, z), each once, in
// the order of grid_nodes_within_radius on the layer's own shape; h below is base + offset.
// Raise and Lower add +-k without limit; Smooth and Flatten move h the fraction c of the
// way to the node's 3 x 3 mean (taken before any change of this call) or to brush.target,
// and reach it when c is 1; Noise adds between -k and +k, the same sign at the same place
// on every call. `base` is the unsculpted terrain of the layer's shape (same nx, nz and
// value count; the caller replaces a layer of another shape first). dt in seconds (the
// viewport caps it at 0.1); dt 0, a centre farther than the radius outside the grid, a
// radius that is not above 0, or a base or layer of another size changes nothing.
void apply_sculpt_brush(SculptGrid& layer, const HeightGrid& base, float x, float z, const SculptBrush& brush,
                        float dt);

// For each listed node, the mean of base + layer over the nodes of its 3 x 3 block that lie
// in the grid (4 at a corner, 6 on an edge, 9 inside), summed row by row from the row above,
// each row from the left. One target per node, in the list's order. Nodes must lie in the
// layer, and base and layer must hold nx * nz values.
std::vector<float> blur_heights_3x3(std::span<const NodeEntry> nodes, const SculptGrid& layer,
                                    const HeightGrid& base);

// The brush noise at ground position (x, z), in [0, 1]: value noise on a lattice of 12 m
// cells fixed in space, smoothstep-blended between lattice values
// ((a XOR b) * 1274126177 >> 16) / 65535 with a = cell x * 374761393 and
// b = cell z * 668265263 in wrapping unsigned 32-bit arithmetic (cells saturate to signed
// 32-bit, NaN as cell 0). At a lattice point it is that point's value exactly.
float sculpt_noise_at(float x, float z);

}  // namespace korvath
