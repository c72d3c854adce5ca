#include "grid.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>

#include "numeric.hpp"

namespace korvath {
namespace {

// Lower node of the cell holding cell coordinate u (already clamped to [0, n - 1] or NaN):
// min(floor(u), n - 2), and 0 for a one-node axis. NaN gives 0.
std::uint64_t lower_node(float u, std::uint64_t n) {
    if (n < 2) return 0;
    return std::min(saturating_cast<std::uint64_t>(std::floor(u)), n - 2);
}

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

    float u = (x - grid.origin.x) / grid.spacing;
    float v = (z - grid.origin.y) / grid.spacing;
    // Written as comparisons so that NaN passes through to the result.
    const float u_max = static_cast<float>(nx - 1);
    const float v_max = static_cast<float>(nz - 1);
    if (u < 0.0f) u = 0.0f;
    if (u > u_max) u = u_max;
    if (v < 0.0f) v = 0.0f;
    if (v > v_max) v = v_max;

    const std::uint64_t i = lower_node(u, nx);
    const std::uint64_t j = lower_node(v, nz);
    const std::uint64_t i1 = std::min(i + 1, nx - 1);
    const std::uint64_t j1 = std::min(j + 1, nz - 1);
    const float fu = u - static_cast<float>(i);
    const float fv = v - static_cast<float>(j);

    const float* d = grid.data.data();
    const float h00 = d[j * nx + i];
    const float h10 = d[j * nx + i1];
    const float h01 = d[j1 * nx + i];
    const float h11 = d[j1 * nx + i1];
    const float top = h00 + (h10 - h00) * fu;
    const float bottom = h01 + (h11 - h01) * fu;
    return top + (bottom - top) * fv;
}

}  // namespace korvath
