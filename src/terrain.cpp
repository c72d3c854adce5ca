#include "terrain.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>

namespace korvath {
namespace {

bool same_shape(const HeightGrid& a, const SculptGrid& b) {
    return a.origin.x == b.origin.x && a.origin.y == b.origin.y && a.spacing == b.spacing && a.nx == b.nx &&
           a.nz == b.nz && a.data.size() == b.data.size();
}

// Whether p lies over the grid's extent: 0 <= cell coordinate <= n - 1 on both axes.
bool within_extent(const HeightGrid& grid, Vec3 p) {
    const float u = (p.x - grid.origin.x) / grid.spacing;
    const float v = (p.z - grid.origin.y) / grid.spacing;
    return u >= 0.0f && u <= static_cast<float>(grid.nx - 1) && v >= 0.0f && v <= static_cast<float>(grid.nz - 1);
}

// The vertex of node (col, row); see terrain_mesh_vertices.
Vertex node_vertex(const HeightGrid& g, const float* h, std::uint64_t col, std::uint64_t row) {
    const std::uint64_t nx = g.nx;
    const std::uint64_t nz = g.nz;
    const std::uint64_t c0 = col > 0 ? col - 1 : 0;
    const std::uint64_t c1 = std::min(col + 1, nx - 1);
    const std::uint64_t r0 = row > 0 ? row - 1 : 0;
    const std::uint64_t r1 = std::min(row + 1, nz - 1);
    const float dhdx = (h[row * nx + c1] - h[row * nx + c0]) / (static_cast<float>(c1 - c0) * g.spacing);
    const float dhdz = (h[r1 * nx + col] - h[r0 * nx + col]) / (static_cast<float>(r1 - r0) * g.spacing);
    const float len = std::sqrt(dhdx * dhdx + 1.0f + dhdz * dhdz);

    Vertex v;
    v.pos = {g.origin.x + static_cast<float>(col) * g.spacing, h[row * nx + col],
             g.origin.y + static_cast<float>(row) * g.spacing};
    v.normal = {-dhdx / len, 1.0f / len, -dhdz / len};
    v.uv = {static_cast<float>(col) / static_cast<float>(nx - 1), static_cast<float>(row) / static_cast<float>(nz - 1)};
    v.tangent = {1.0f, 0.0f, 0.0f};
    return v;
}

}  // namespace

std::vector<float> flat_terrain_heights(std::uint64_t nx, std::uint64_t nz) {
    const GridShape shape = bounded_grid_shape({{0.0f, 0.0f}, 1.0f, nx, nz});
    return std::vector<float>(shape.nx * shape.nz, 0.0f);
}

HeightGrid flat_terrain() {
    return {kFlatTerrainOrigin, kFlatTerrainSpacing, kFlatTerrainNodes, kFlatTerrainNodes,
            flat_terrain_heights(kFlatTerrainNodes, kFlatTerrainNodes)};
}

HeightGrid apply_sculpt_to_terrain(const HeightGrid& base, const SculptGrid* sculpt) {
    HeightGrid out = base;
    if (!sculpt) return out;
    if (same_shape(base, *sculpt)) {
        for (std::size_t i = 0; i < out.data.size(); ++i) out.data[i] += sculpt->data[i];
        return out;
    }
    if (base.nx == 0) return out;
    // grid_height_at samples a one-node-wide axis as constant, as a resampled layer must.
    for (std::size_t i = 0; i < out.data.size(); ++i) {
        const std::uint64_t col = i % base.nx;
        const std::uint64_t row = i / base.nx;
        const float x = base.origin.x + static_cast<float>(col) * base.spacing;
        const float z = base.origin.y + static_cast<float>(row) * base.spacing;
        out.data[i] += grid_height_at(*sculpt, x, z);
    }
    return out;
}

MeshData build_terrain_mesh(const HeightGrid& grid, std::span<const float> heights) {
    MeshData mesh;
    const std::uint64_t nx = grid.nx;
    const std::uint64_t nz = grid.nz;
    std::uint64_t count = 0;
    if (nx < 2 || nz < 2 || !checked_mul(nx, nz, count) || heights.size() < count ||
        count > std::numeric_limits<std::uint32_t>::max()) {
        return mesh;
    }
    // Both lists are sized once and filled in one pass over the nodes.
    mesh.vertices.resize(count);
    Vertex* v = mesh.vertices.data();
    for (std::uint64_t row = 0; row < nz; ++row) {
        for (std::uint64_t col = 0; col < nx; ++col) *v++ = node_vertex(grid, heights.data(), col, row);
    }
    mesh.indices.resize(6 * (nx - 1) * (nz - 1));
    std::uint32_t* out = mesh.indices.data();
    const auto w = static_cast<std::uint32_t>(nx);
    for (std::uint64_t j = 0; j + 1 < nz; ++j) {
        for (std::uint64_t c = 0; c + 1 < nx; ++c) {
            const auto g = static_cast<std::uint32_t>(j * nx + c);
            out[0] = g;
            out[1] = g + w;
            out[2] = g + 1;
            out[3] = g + 1;
            out[4] = g + w;
            out[5] = g + w + 1;
            out += 6;
        }
    }
    return mesh;
}

Vertex terrain_mesh_vertices(const HeightGrid& grid, std::span<const float> heights, std::uint64_t index) {
    assert(grid.nx >= 2 && grid.nz >= 2 && index < grid.nx * grid.nz && heights.size() >= grid.nx * grid.nz &&
           "terrain_mesh_vertices: a node of a well-formed grid");
    return node_vertex(grid, heights.data(), index % grid.nx, index / grid.nx);
}

std::optional<Vec3> intersect_ray_with_terrain(const HeightGrid& grid, Vec3 o, Vec3 d) {
    constexpr float kMaxT = 20000.0f;
    const float step = grid.spacing / 2.0f;
    if (!(step > 0.0f) || step > kMaxT) return std::nullopt;

    float prev_t = 0.0f;
    float prev_above = o.y - grid_height_at(grid, o.x, o.z);
    float t = step;
    for (std::uint32_t n = 0; n < kMaxRaySteps && t <= kMaxT; ++n, t += step) {
        const Vec3 p = o + t * d;
        const float above = p.y - grid_height_at(grid, p.x, p.z);
        if (prev_above > 0.0f && above <= 0.0f && within_extent(grid, p)) {
            float lo = prev_t;
            float hi = t;
            for (int k = 0; k < 20; ++k) {
                const float mid = (lo + hi) / 2.0f;
                const float y = o.y + mid * d.y;
                if (y > grid_height_at(grid, o.x + mid * d.x, o.z + mid * d.z)) {
                    lo = mid;
                } else {
                    hi = mid;
                }
            }
            return o + hi * d;
        }
        prev_t = t;
        prev_above = above;
    }
    return std::nullopt;
}

std::vector<std::vector<ScreenPolyline>> project_osm_roads_to_screen(std::span<const std::vector<Vec2>> roads,
                                                                     const HeightGrid& terrain,
                                                                     const OrbitCamera& camera, float aspect,
                                                                     const ScreenRect& rect) {
    const Mat4 m = camera_view_projection(camera, aspect);
    const Vec2 size = rect.max - rect.min;
    std::vector<std::vector<ScreenPolyline>> out;
    out.reserve(roads.size());
    for (const std::vector<Vec2>& road : roads) {
        std::vector<ScreenPolyline> lines(1);
        for (const Vec2 p : road) {
            const float y = grid_height_at(terrain, p.x, p.y) + 0.5f;
            const Vec4 clip = m * Vec4{p.x, y, p.y, 1.0f};
            if (clip.w > 1e-6f) {
                const Vec2 ndc{clip.x / clip.w, clip.y / clip.w};
                lines.back().push_back(rect.min + Vec2{(ndc.x + 1.0f) / 2.0f, (1.0f - ndc.y) / 2.0f} * size);
            } else if (!lines.back().empty()) {
                lines.emplace_back();
            }
        }
        out.push_back(std::move(lines));
    }
    return out;
}

}  // namespace korvath
