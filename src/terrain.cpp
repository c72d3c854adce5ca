#include "terrain.hpp"

#include <cmath>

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
