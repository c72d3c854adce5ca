/*
 * Finds the nodes of a regular ground raster near a point, builds filled height grids and reads
 * heights between nodes. Positions become indices through origin and spacing, so anything outside
 * the grid is clamped first: grid_axis_range does this for the radius query, axis_cell for the
 * height lookup.
 */
#include "grid.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>

#include "numeric.hpp"

namespace korvath {

GridShape bounded_grid_shape(GridShape shape) {
    shape.nx = std::clamp(shape.nx, kGridMinNodesPerAxis, kGridMaxNodesPerAxis);
    shape.nz = std::clamp(shape.nz, kGridMinNodesPerAxis, kGridMaxNodesPerAxis);
    if (!(std::isfinite(shape.spacing) && shape.spacing > 0.0f)) shape.spacing = 1.0f;
    if (!std::isfinite(shape.origin.x)) shape.origin.x = 0.0f;
    if (!std::isfinite(shape.origin.y)) shape.origin.y = 0.0f;
    return shape;
}

// With origin 0, spacing 2, n = 5, c = 3 and r = 2 the bounds 0.5 and 2.5 round inwards to nodes 1
// and 2.
GridAxisRange grid_axis_range(float c, float r, float origin, float spacing, std::uint64_t n) {
    const std::int64_t last = saturating_cast<std::int64_t>(static_cast<double>(n)) - 1;  // n = 0 gives -1
    GridAxisRange range;
    range.lo = std::max<std::int64_t>(saturating_cast<std::int64_t>(std::ceil((c - r - origin) / spacing)), 0);
    range.hi = std::min(saturating_cast<std::int64_t>(std::floor((c + r - origin) / spacing)), last);
    return range;
}

std::vector<NodeEntry> grid_nodes_within_radius(const GridShape& shape, float x, float z, float r) {
    std::vector<NodeEntry> nodes;
    visit_grid_nodes_within_radius(shape, x, z, r, [&](std::uint64_t index, float, float, float d) {
        nodes.push_back({index, d});
    });
    return nodes;
}

HeightGrid grid_filled_with(const GridShape& shape, float value) {
    std::uint64_t count = 0;
    const bool fits = checked_mul(shape.nx, shape.nz, count);
    assert(fits && "grid_filled_with: a grid's node count always fits");
    (void)fits;
    HeightGrid grid{shape.origin, shape.spacing, shape.nx, shape.nz, {}};
    grid.data.assign(count, value);
    return grid;
}

float grid_height_at(const HeightGrid& grid, float x, float z) {
    const std::uint64_t nx = grid.nx;
    const std::uint64_t nz = grid.nz;
    // Dividing avoids an overflow in nx * nz: 6 values with nx = 4 and nz = 2 give 6 / 4 = 1, less
    // than 2, so the result is 0.
    if (nx == 0 || nz == 0 || grid.data.size() / nx < nz) return 0.0f;

    const AxisCell<float> cu = axis_cell((x - grid.origin.x) / grid.spacing, nx);
    const AxisCell<float> cv = axis_cell((z - grid.origin.y) / grid.spacing, nz);
    const float* d = grid.data.data();
    const float h00 = d[cv.lo * nx + cu.lo];
    const float h10 = d[cv.lo * nx + cu.hi];
    const float h01 = d[cv.hi * nx + cu.lo];
    const float h11 = d[cv.hi * nx + cu.hi];
    // Blends along x on both rows, then along z: heights 0, 10 and 20, 30 with fractions 0.5 and
    // 0.25 give 5 and 25, then 10.
    const float top = h00 + (h10 - h00) * cu.frac;
    const float bottom = h01 + (h11 - h01) * cu.frac;
    return top + (bottom - top) * cv.frac;
}

}  // namespace korvath
