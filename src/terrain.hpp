#pragma once
// Terrain height grids: the flat and real-place height makers, the sculpt layer applied to
// a terrain, the terrain mesh, the ray pick, the screen overlay of imported roads, and the
// terrain conformed to the roads. The bilinear height query and the node queries live in
// grid.hpp.
//
// Sections: Height grids | Conforming to the roads

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "camera.hpp"
#include "doc.hpp"
#include "grid.hpp"
#include "mesh.hpp"
#include "road.hpp"
#include "vec.hpp"

namespace korvath {

class Workers;

// ---------------------------------------------------------------------------------------
// Height grids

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
// shape. An offset that is not finite (a damaged file) adds nothing. Without a sculpt grid
// (null) an equal copy.
HeightGrid apply_sculpt_to_terrain(const HeightGrid& base, const SculptGrid* sculpt);

// One vertex per node in node order and the triangles (g, g + nx, g + 1) and
// (g + 1, g + nx, g + nx + 1) of every cell (g its north-west node), counter-clockwise seen
// from above so that they face up: 6 (nx - 1)(nz - 1) indices. Vertices as
// terrain_mesh_vertices. `heights` holds nx * nz values in node order (callers pass the
// grid's own); a grid under 2 x 2 nodes, with fewer heights, or with more nodes than 32-bit
// indices reach gives an empty mesh.
MeshData build_terrain_mesh(const HeightGrid& grid, std::span<const float> heights);

// The same, its bands of rows spread over `pool` as background work.
MeshData build_terrain_mesh(const HeightGrid& grid, std::span<const float> heights, Workers& pool);

// The six indices of each quad of grid row `row` (its nx - 1 quads, two triangles each,
// counter-clockwise seen from above) written from `out`, for a grid nx nodes wide.
void write_terrain_row_indices(std::uint32_t* out, std::uint64_t row, std::uint64_t nx);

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

// ---------------------------------------------------------------------------------------
// Conforming to the roads
//
// Under every road's formation (the road with its verges, kerbs and barriers, out to its
// outer half width W) the ground lies 5 cm below the banked road surface; beyond it the
// height blends back to the natural ground by a smoothstep over 20 m of lateral or along-road
// excess; samples on a bridge deck pull nothing, so the ground under a deck stays where it is.

inline constexpr float kConformBlendLength = 20.0f;  // m of blend back to the natural ground
inline constexpr float kConformBelowRoad = 0.05f;    // m the ground sits under the road surface
inline constexpr float kDeckStopFactor = 2.0f;       // a deck ends a formation twice as fast
inline constexpr float kOpenEndStopFactor = 1.0f;

// Outer half widths beyond this count as this much (the editor's widest dressing, a 30 m
// road with a 120 m run-off and a tyre wall, reaches about 136 m), so that a width from a
// file cannot make one sample's node search cover the whole grid.
inline constexpr float kMaxConformHalfWidth = 200.0f;

// Node visits of both passes that one call may make (some 3 s of work on one core): the
// road whose visits would pass it and every road after it are left out. The flat terrain
// under a 5 km track takes some 3 million.
inline constexpr std::uint64_t kMaxConformNodeVisits = 400'000'000;

// How far the formation runs on from one sample, along its road, before a stop: a bridge
// deck (factor kDeckStopFactor) or an open road's end (factor kOpenEndStopFactor). Without
// a stop in that direction the distance is +inf and the factor 1.
struct SampleStops {
    float ahead_dist = std::numeric_limits<float>::infinity();  // m towards increasing s
    float ahead_factor = 1.0f;
    float behind_dist = std::numeric_limits<float>::infinity();  // m towards decreasing s
    float behind_factor = 1.0f;
    bool operator==(const SampleStops&) const = default;
};

// New heights for every terrain node (nx * nz, node order) with the terrain shaped to carry
// `roads` (those of the resolved document: pit lanes joined, shortcut ends snapped, bridge
// decks marked by each upper road's BridgeLift list). Roads are sampled at 1 m. A node
// inside some sample's formation gets the nearest such sample's banked surface height less
// kConformBelowRoad, held level beyond the reach W + cell diagonal and lowered to the least
// target of the same road's samples within two cell diagonals along it whose reach covers
// the node (so a crest between samples is not cut into); a node outside every formation
// blends from the nearest sample's target to its own height over kConformBlendLength of
// excess past the reach or past a stop (a deck's excess counts double), and a node no
// sample reaches keeps its height. Samples on a bridge deck are skipped.
// No roads, or none that samples, gives the input heights. A grid that is not well formed
// (see Grid) comes back with its data unchanged. Samples with a non-finite position or
// frame, or a reach W + diagonal that is negative or NaN, do nothing; W is held to
// kMaxConformHalfWidth; roads past kMaxConformNodeVisits are left out. A node inside a
// formation gets its target even where the input height is NaN; other NaN heights reach
// only the nodes that blend with them.
std::vector<float> conform_terrain_to_roads(const HeightGrid& terrain, std::span<const Road> roads);

// The same, its bands of rows spread over `pool` as background work; the heights do not
// depend on the pool's size.
std::vector<float> conform_terrain_to_roads(const HeightGrid& terrain, std::span<const Road> roads, Workers& pool);

// One flag per sample (1 on a bridge deck): sample i is on a deck when some BridgeLift of
// the road has half_deck >= |s_i - lift s|, on a closed road the shorter way round a loop of
// `length` m (the s of the road's last sample).
std::vector<std::uint8_t> sample_exclusion_mask(std::span<const RoadSample> samples, const Road& road,
                                                float length);

// sample_exclusion_mask for every road paired with its sample list, over the shorter list.
std::vector<std::vector<std::uint8_t>> road_sample_exclusion_masks(std::span<const Road> roads,
                                                                   std::span<const std::vector<RoadSample>> lists);

// Per road and sample, the distance along the road to the nearest stop ahead and behind:
// the next excluded sample in that direction (factor deck_factor; an excluded sample looks
// past itself) or an open road's last sample ahead and first behind (factor 1; 0 at the
// end itself). The sweeps do not wrap across a closed road's start. One entry per sample,
// over the shorter of `roads` and `lists`; a sample without a mask entry counts as not
// excluded.
std::vector<std::vector<SampleStops>> road_sample_stop_distances(std::span<const Road> roads,
                                                                 std::span<const std::vector<RoadSample>> lists,
                                                                 std::span<const std::vector<std::uint8_t>> excluded,
                                                                 float deck_factor);

}  // namespace korvath
