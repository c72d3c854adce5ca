#pragma once
// Regular rasters over the ground: terrain heights and the document's three layers.

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "numeric.hpp"
#include "vec.hpp"

namespace korvath {

// Node (col, row) lies at origin + (col, row) * spacing and holds data[col + row * nx]:
// rows of constant z follow each other, x varies fastest. A well-formed grid has nx >= 2,
// nz >= 2, a finite spacing > 0, a finite origin and exactly nx * nz values.
template <class T>
struct Grid {
    Vec2 origin{0.0f, 0.0f};  // (x, z) of node (0, 0)
    float spacing = 1.0f;
    std::uint64_t nx = 0;
    std::uint64_t nz = 0;
    std::vector<T> data;

    bool operator==(const Grid&) const = default;  // floats by IEEE ==
};

// Whether the grid is well formed, as the comment above Grid defines it.
template <class T>
bool grid_well_formed(const Grid<T>& g) {
    std::uint64_t count = 0;
    return g.nx >= 2 && g.nz >= 2 && checked_mul(g.nx, g.nz, count) && g.data.size() == count &&
           std::isfinite(g.spacing) && g.spacing > 0.0f && std::isfinite(g.origin.x) && std::isfinite(g.origin.y);
}

using HeightGrid = Grid<float>;
using SculptGrid = Grid<float>;                     // height offsets, m
using PaintGrid = Grid<std::array<std::uint8_t, 4>>;  // weights of ground channels R, G, B, A
using DensityGrid = Grid<std::uint8_t>;             // painted tree density

// A layer held by the document: shared and immutable; null when the layer is absent.
//
// The rule: every layer handle comes from make_layer or from edit_layer. edit_layer moves
// the grid out of a handle it holds alone, which is only sound for a grid that was created
// mutable; a grid created const (std::make_shared<const Grid<T>>, or an object a handle
// merely points into) must never be moved from. Both functions mark their handles with
// LayerDeleter, and edit_layer asserts that mark in debug builds; a handle without it (in a
// release build) has its grid copied, never moved.
template <class T>
using Layer = std::shared_ptr<const Grid<T>>;

// The deleter that marks a handle made by make_layer: std::get_deleter finds it.
struct LayerDeleter {
    template <class T>
    void operator()(const Grid<T>* grid) const {
        delete grid;
    }
};

// Moves a grid into a new shared layer handle, created mutable so that edit_layer may later
// move out of it.
template <class T>
Layer<T> make_layer(Grid<T> grid) {
    return Layer<T>(new Grid<T>(std::move(grid)), LayerDeleter{});
}

// Changes a layer through `edit` (called with a mutable Grid<T>&) and installs the result
// under a new handle, so that a change is visible by comparing handles. When `layer` is the
// only holder its grid is moved, not copied; otherwise the grid is copied and the other
// holders keep the old values. An absent layer stays absent and `edit` is not called. The
// layer must come from make_layer (asserted in debug builds; see Layer).
template <class T, class Edit>
void edit_layer(Layer<T>& layer, Edit&& edit) {
    if (!layer) return;
    const bool mutable_grid = std::get_deleter<LayerDeleter>(layer) != nullptr;
    assert(mutable_grid && "edit_layer: the layer must come from make_layer");
    // The new handle exists before anything is moved (an allocation that fails leaves the
    // layer as it was) and before the old one goes (the two never share an address).
    std::shared_ptr<Grid<T>> fresh(new Grid<T>(), LayerDeleter{});
    if (mutable_grid && layer.use_count() == 1) {
        *fresh = std::move(const_cast<Grid<T>&>(*layer));
    } else {
        *fresh = *layer;
    }
    layer.reset();
    edit(*fresh);
    layer = std::move(fresh);
}

// ---------------------------------------------------------------------------------------
// Shapes and node queries: they read only origin, spacing, nx and nz, so they serve height,
// paint and density grids alike.

// Node counts per axis of every grid this program builds from outside values (a size read
// from a project file or a download): never fewer than 2, never more than 1025 (513 is the
// largest that any terrain source asks for).
inline constexpr std::uint64_t kGridMinNodesPerAxis = 2;
inline constexpr std::uint64_t kGridMaxNodesPerAxis = 1025;

struct GridShape {
    Vec2 origin{0.0f, 0.0f};
    float spacing = 1.0f;
    std::uint64_t nx = 0;
    std::uint64_t nz = 0;
    bool operator==(const GridShape&) const = default;
};

template <class T>
GridShape grid_shape(const Grid<T>& grid) {
    return {grid.origin, grid.spacing, grid.nx, grid.nz};
}

// The shape clamped to what a grid may be: nx and nz held to kGridMinNodesPerAxis ..
// kGridMaxNodesPerAxis, a spacing that is not a finite number > 0 becomes 1 m, a
// non-finite origin component becomes 0.
GridShape bounded_grid_shape(GridShape shape);

// One node found by grid_nodes_within_radius.
struct NodeEntry {
    std::uint64_t index = 0;  // col + row * nx
    float distance = 0.0f;    // horizontal metres from the query centre
    bool operator==(const NodeEntry&) const = default;
};

// The node indices lo .. hi on one axis of n nodes whose coordinate origin + i * spacing
// lies within [c - r, c + r]: lo = max(ceil((c - r - origin) / spacing), 0),
// hi = min(floor((c + r - origin) / spacing), n - 1), saturating in 64 bits. Empty (lo > hi)
// when the interval misses the axis; a NaN centre or radius gives at most node 0.
struct GridAxisRange {
    std::int64_t lo = 0;
    std::int64_t hi = -1;
    bool empty() const { return lo > hi; }
    std::uint64_t count() const { return empty() ? 0 : static_cast<std::uint64_t>(hi - lo) + 1; }
};

GridAxisRange grid_axis_range(float c, float r, float origin, float spacing, std::uint64_t n);

// Calls visit(index, dx, dz, distance) for every node whose horizontal distance to (x, z)
// is at most r (dx, dz: node position - centre; a NaN distance is never at most r), rows
// ascending and columns ascending within a row, walking only the square of nodes
// grid_axis_range gives on both axes.
template <class Visit>
void visit_grid_nodes_within_radius(const GridShape& shape, float x, float z, float r, Visit&& visit) {
    visit_grid_nodes_within_radius(shape, x, z, r, GridAxisRange{0, std::numeric_limits<std::int64_t>::max()}, visit);
}

// The same, only in the rows of `within`: each node visited gets the values the whole
// visit gives it, so bands of rows can be visited apart.
template <class Visit>
void visit_grid_nodes_within_radius(const GridShape& shape, float x, float z, float r, GridAxisRange within,
                                    Visit&& visit) {
    const GridAxisRange cols = grid_axis_range(x, r, shape.origin.x, shape.spacing, shape.nx);
    GridAxisRange rows = grid_axis_range(z, r, shape.origin.y, shape.spacing, shape.nz);
    rows.lo = std::max(rows.lo, within.lo);
    rows.hi = std::min(rows.hi, within.hi);
    if (cols.empty() || rows.empty()) return;
    for (std::int64_t row = rows.lo; row <= rows.hi; ++row) {
        const float dz = shape.origin.y + static_cast<float>(row) * shape.spacing - z;
        const std::uint64_t row_start = static_cast<std::uint64_t>(row) * shape.nx;
        for (std::int64_t col = cols.lo; col <= cols.hi; ++col) {
            const float dx = shape.origin.x + static_cast<float>(col) * shape.spacing - x;
            const float d = std::sqrt(dx * dx + dz * dz);
            if (d <= r) visit(row_start + static_cast<std::uint64_t>(col), dx, dz, d);
        }
    }
}

// The nodes whose horizontal distance to (x, z) is at most r, rows ascending and columns
// ascending within a row. Visits only the square of nodes around the centre, clamped to the
// grid. Empty for a negative or NaN radius, a NaN centre, or a centre farther than r outside
// the grid.
std::vector<NodeEntry> grid_nodes_within_radius(const GridShape& shape, float x, float z, float r);

template <class T>
std::vector<NodeEntry> grid_nodes_within_radius(const Grid<T>& grid, float x, float z, float r) {
    return grid_nodes_within_radius(grid_shape(grid), x, z, r);
}

// A new height grid of the given grid's origin, spacing, nx and nz with every node `value`.
HeightGrid grid_filled_with(const GridShape& shape, float value);

template <class T>
HeightGrid grid_filled_with(const Grid<T>& grid, float value) {
    return grid_filled_with(grid_shape(grid), value);
}

// One axis of a bilinear lookup in a raster of n samples: u (in samples) clamped to
// [0, n - 1], the two samples around it (lo = min(floor(u), n - 2), hi = min(lo + 1, n - 1),
// so a one-sample axis reads its one sample twice) and the fraction u - lo, which is 1 on
// the last sample. NaN u gives samples 0 and a NaN fraction; n must be at least 1.
template <std::floating_point F>
struct AxisCell {
    std::uint64_t lo = 0;
    std::uint64_t hi = 0;
    F frac = 0;
};

template <std::floating_point F>
AxisCell<F> axis_cell(F u, std::uint64_t n) {
    // Comparisons rather than std::clamp, so that NaN passes through to the fraction.
    const F u_max = static_cast<F>(n - 1);
    if (u < F(0)) u = F(0);
    if (u > u_max) u = u_max;
    AxisCell<F> c;
    c.lo = n < 2 ? 0 : std::min(saturating_cast<std::uint64_t>(std::floor(u)), n - 2);
    c.hi = std::min(c.lo + 1, n - 1);
    c.frac = u - static_cast<F>(c.lo);
    return c;
}

// Height at (x, z) in metres: bilinear between the four nodes of the cell holding the
// point; a point outside the grid takes the height at the nearest border position on each
// axis independently (the surface continues flat). Exact at nodes, the last row and column
// included. A NaN coordinate gives NaN; infinities clamp like any other value; NaN heights
// pass through. A grid one node wide on an axis is constant along it; a grid whose data
// holds fewer than nx * nz values gives 0 and is never read.
float grid_height_at(const HeightGrid& grid, float x, float z);

// Layers compare by contents, never by handle; both absent is equal.
template <class T>
bool layers_equal(const Layer<T>& a, const Layer<T>& b) {
    if (!a || !b) return !a && !b;
    return *a == *b;
}

}  // namespace korvath
