#pragma once
// Terrain height grids: the flat and real-place height makers, the sculpt layer applied to
// a terrain, the terrain mesh, the ray pick and the screen overlay of imported roads. The
// bilinear height query and the node queries live in grid.hpp.

#include <optional>
#include <span>
#include <vector>

#include "camera.hpp"
#include "grid.hpp"
#include "mesh.hpp"
#include "vec.hpp"

namespace korvath {

// The built-in flat square: 513 x 513 nodes 3.90625 m apart (2000 m / 512) from
// (-1000, -1000), covering the 2 km square around the local origin.
inline constexpr std::uint64_t kFlatTerrainNodes = 513;
inline constexpr float kFlatTerrainSpacing = 3.90625f;
inline constexpr Vec2 kFlatTerrainOrigin{-1000.0f, -1000.0f};

// A screen rectangle in GUI coordinates (x right, y down).
struct ScreenRect {
    Vec2 min{0.0f};
    Vec2 max{0.0f};
};

using ScreenPolyline = std::vector<Vec2>;

// nx * nz heights of 0 in node order, the counts held to the grid bounds of grid.hpp
// (2 .. kGridMaxNodesPerAxis each).
std::vector<float> flat_terrain_heights(std::uint64_t nx, std::uint64_t nz);

// The flat terrain as a grid.
HeightGrid flat_terrain();

// A height grid of the given shape, held to bounded_grid_shape (2 .. 1025 nodes a side,
// spacing a finite number > 0), whose node i (column i mod nx, row i div nx) gets
// height_at(x, z) at x = origin.x + col * spacing, z = origin.z + row * spacing (32-bit),
// nodes visited in index order. For a real place height_at projects the position to
// latitude and longitude and reads elevation_at_latlon; NaN heights are kept.
template <class HeightAt>
HeightGrid dem_heights_at_nodes(GridShape shape, HeightAt&& height_at) {
    shape = bounded_grid_shape(shape);
    HeightGrid grid{shape.origin, shape.spacing, shape.nx, shape.nz, {}};
    grid.data.reserve(shape.nx * shape.nz);
    for (std::uint64_t row = 0; row < shape.nz; ++row) {
        const float z = shape.origin.y + static_cast<float>(row) * shape.spacing;
        for (std::uint64_t col = 0; col < shape.nx; ++col) {
            const float x = shape.origin.x + static_cast<float>(col) * shape.spacing;
            grid.data.push_back(static_cast<float>(height_at(x, z)));
        }
    }
    return grid;
}

// A copy of `base` with the sculpt offsets added: node by node when the sculpt grid has the
// base's shape (origin and spacing equal as floats, same nx and nz, as many values),
// otherwise each base node adds the sculpt grid's bilinear value at its position (border
// values outside the sculpt's extent), so a layer keeps acting on a terrain of another
// shape. Without a sculpt grid (null) an equal copy.
HeightGrid apply_sculpt_to_terrain(const HeightGrid& base, const SculptGrid* sculpt);

// One vertex per node in node order and the triangles (g, g + nx, g + 1) and
// (g + 1, g + nx, g + nx + 1) of every cell (g its north-west node), counter-clockwise seen
// from above so that they face up: 6 (nx - 1)(nz - 1) indices. Vertices as
// terrain_mesh_vertices. `heights` holds nx * nz values in node order (callers pass the
// grid's own); a grid under 2 x 2 nodes, with fewer heights, or with more nodes than 32-bit
// indices reach gives an empty mesh.
MeshData build_terrain_mesh(const HeightGrid& grid, std::span<const float> heights);

// The terrain vertex of node `index` (col + row * nx, below nx * nz): position
// (origin.x + col * spacing, heights[index], origin.z + row * spacing); unit normal
// (-dh/dx, 1, -dh/dz) normalised from central differences inside the grid and one-sided
// differences on its border; uv (col / (nx - 1), row / (nz - 1)), spanning [0, 1] once over
// the terrain; tangent (1, 0, 0). Needs nx, nz >= 2 and nx * nz heights.
Vertex terrain_mesh_vertices(const HeightGrid& grid, std::span<const float> heights, std::uint64_t index);

// The first point where the ray o + t d (t in lengths of d, up to 20000) passes from above
// to at-or-below the ground inside the grid's extent, marched in steps of half a spacing
// and refined by 20 bisections; the hit is the lower end of the last bracket. No hit for a
// ray that starts below the ground and climbs, one that only crosses the flat continuation
// outside the extent, or a grid whose half spacing is not in (0, 20000]. The march takes at
// most kMaxRaySteps steps, so a grid with a tiny spacing ends early instead of hanging.
std::optional<Vec3> intersect_ray_with_terrain(const HeightGrid& grid, Vec3 o, Vec3 d);

inline constexpr std::uint32_t kMaxRaySteps = 1u << 17;

// For each imported road piece ((x, z) points in local metres), its screen polylines: every
// point raised 0.5 m above the terrain and projected with camera_view_projection into
// `rect`; a point behind the eye (clip w <= 1e-6) ends the current polyline, a run of them
// makes one break. One list per road in road order, each starting with one polyline; the
// last polyline may be empty. Nothing is clipped to the rectangle.
std::vector<std::vector<ScreenPolyline>> project_osm_roads_to_screen(std::span<const std::vector<Vec2>> roads,
                                                                     const HeightGrid& terrain,
                                                                     const OrbitCamera& camera, float aspect,
                                                                     const ScreenRect& rect);

}  // namespace korvath
