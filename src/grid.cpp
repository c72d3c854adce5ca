#include "grid.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>

#include "numeric.hpp"

namespace korvath {
namespace {

// The range lo..hi of node indices on one axis within [c - r, c + r]; empty when lo > hi.
struct NodeRange {
    std::int64_t lo = 0;
    std::int64_t hi = -1;
};

NodeRange nodes_within(float c, float r, float origin, float spacing, std::uint64_t n) {
    const std::int64_t last =
        saturating_cast<std::int64_t>(static_cast<double>(n)) - 1;  // n = 0 gives -1
    NodeRange range;
    range.lo = std::max<std::int64_t>(saturating_cast<std::int64_t>(std::ceil((c - r - origin) / spacing)), 0);
    range.hi = std::min(saturating_cast<std::int64_t>(std::floor((c + r - origin) / spacing)), last);
    return range;
}

}  // namespace

GridShape bounded_grid_shape(GridShape shape) {
    shape.nx = std::clamp(shape.nx, kGridMinNodesPerAxis, kGridMaxNodesPerAxis);
    shape.nz = std::clamp(shape.nz, kGridMinNodesPerAxis, kGridMaxNodesPerAxis);
    if (!(std::isfinite(shape.spacing) && shape.spacing > 0.0f)) shape.spacing = 1.0f;
    if (!std::isfinite(shape.origin.x)) shape.origin.x = 0.0f;
    if (!std::isfinite(shape.origin.y)) shape.origin.y = 0.0f;
    return shape;
}

std::vector<NodeEntry> grid_nodes_within_radius(const GridShape& shape, float x, float z, float r) {
    std::vector<NodeEntry> nodes;
    const NodeRange cols = nodes_within(x, r, shape.origin.x, shape.spacing, shape.nx);
    const NodeRange rows = nodes_within(z, r, shape.origin.y, shape.spacing, shape.nz);
    if (cols.lo > cols.hi || rows.lo > rows.hi) return nodes;
    for (std::int64_t row = rows.lo; row <= rows.hi; ++row) {
        const float dz = shape.origin.y + static_cast<float>(row) * shape.spacing - z;
        for (std::int64_t col = cols.lo; col <= cols.hi; ++col) {
            const float dx = shape.origin.x + static_cast<float>(col) * shape.spacing - x;
            const float d = std::sqrt(dx * dx + dz * dz);
            if (d <= r) {
                nodes.push_back({static_cast<std::uint64_t>(row) * shape.nx + static_cast<std::uint64_t>(col), d});
            }
        }
    }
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
    if (nx == 0 || nz == 0 || grid.data.size() / nx < nz) return 0.0f;

    const AxisCell<float> cu = axis_cell((x - grid.origin.x) / grid.spacing, nx);
    const AxisCell<float> cv = axis_cell((z - grid.origin.y) / grid.spacing, nz);
    const float* d = grid.data.data();
    const float h00 = d[cv.lo * nx + cu.lo];
    const float h10 = d[cv.lo * nx + cu.hi];
    const float h01 = d[cv.hi * nx + cu.lo];
    const float h11 = d[cv.hi * nx + cu.hi];
    const float top = h00 + (h10 - h00) * cu.frac;
    const float bottom = h01 + (h11 - h01) * cu.frac;
    return top + (bottom - top) * cv.frac;
}

}  // namespace korvath
