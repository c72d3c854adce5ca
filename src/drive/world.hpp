#pragma once
// The test drive's static collision world: drivable track triangles with their surface
// classes over the conformed terrain and its ground paint, wall segments from the steep
// faces of WALL meshes and solid props, and tree trunk circles, all listed in 4 m cells.
// Built once on the drive-preparation thread, then only read.
//
// Every query looks at the one cell of its point: items are listed in every cell their box
// covers (walls and trunks with 1 m to spare, so a point finds what overlaps it from the
// next cell). An item whose box covers more than kMaxCellsPerItem cells (a 1.1 km road quad,
// a prop scaled a million times) is listed in no cell but kept in a short list of wide items
// that every query also reads, so it is found wherever its box reaches.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "doc.hpp"
#include "drive/surface.hpp"
#include "grid.hpp"
#include "mesh.hpp"
#include "section.hpp"
#include "vec.hpp"

namespace korvath {

inline constexpr float kDriveCell = 4.0f;          // m
inline constexpr float kDriveTrackLift = 0.02f;    // m: track items are raised as the preview draws them
inline constexpr std::uint64_t kMaxCellsPerItem = 65536;

// What lies under a point.
struct GroundHit {
    float height = 0.0f;
    Vec3 normal{0.0f, 1.0f, 0.0f};  // unit, pointing up
    SurfaceClass surface = SurfaceClass::GRASS;
};

// A drivable triangle in world metres, in its source mesh's winding.
struct GroundTri {
    Vec3 a{0.0f}, b{0.0f}, c{0.0f};
    SurfaceClass surface = SurfaceClass::ROAD;
};

// A wall on the ground plan: from (x0, z0) to (x1, z1), facing (nx, nz) (unit; the side it
// stops the car from), standing from `bottom` to `top`. `two_sided`: another segment on the
// same two ends faces the other way (a fence or banner modelled from both sides, as one
// quad with both windings); of the two only the one facing the car stops it.
struct WallSeg {
    float x0 = 0.0f, z0 = 0.0f, x1 = 0.0f, z1 = 0.0f;
    float nx = 0.0f, nz = 0.0f;
    float top = 0.0f, bottom = 0.0f;
    bool two_sided = false;
};

// An item too large for the cells: the range of cells its box covers, inclusive, and its
// index into ground_tris, walls or trunks.
struct WideItem {
    std::int32_t cx0 = 0, cz0 = 0, cx1 = 0, cz1 = 0;
    std::uint32_t index = 0;
};

// 4 m cell (cx, cz) -> indices of the items listed there, in insertion order.
using DriveCellMap = std::unordered_map<std::uint64_t, std::vector<std::uint32_t>>;

// The ground triangles' cell lists, packed for the queries: per cell four runs of entries
// in DriveWorld::tri_entries, one per 2 m quarter (x then z: west-north, east-north,
// west-south, east-south), each entry a triangle's index with its plan box (min x, min z,
// max x, max z, grown by the query's tolerance) beside it, sorted by the box's min z. A
// triangle is in every quarter its box reaches, so the four runs together are the cell's
// list; a query reads the one run of its quarter.
inline constexpr float kDriveHalfCell = 2.0f;  // m
struct TriCellEntry {
    Vec4 box{0.0f};
    std::uint32_t index = 0;
};
struct CellRun {
    std::size_t first = 0;
    std::size_t count = 0;
};
struct CellRuns {
    std::array<CellRun, 4> quarter{};
};

struct DriveWorld {
    std::vector<GroundTri> ground_tris;
    std::vector<WallSeg> walls;
    std::vector<ClearanceCircle> trunks;  // (x, z, radius)
    HeightGrid terrain_grid;
    PaintGrid paint_grid;  // the terrain's shape, four weights per node
    DriveCellMap trunk_cells;
    std::unordered_map<std::uint64_t, CellRuns> tri_cells;  // cell -> its quarters' runs of tri_entries
    std::vector<TriCellEntry> tri_entries;
    DriveCellMap wall_cells;
    std::vector<WideItem> wide_tris;    // in index order, each also read by every query
    std::vector<WideItem> wide_walls;
    std::vector<WideItem> wide_trunks;
    std::array<SurfaceClass, 4> layer_surface{SurfaceClass::GRASS, SurfaceClass::GRASS, SurfaceClass::GRASS,
                                              SurfaceClass::GRASS};  // paint layers R, G, B, A
};

// The key of the 4 m cell holding (x, z): floor(x / 4), floor(z / 4) as signed 32-bit
// integers, saturating, NaN giving 0.
std::uint64_t drive_cell_key(float x, float z);

// Appends `index` to every cell from the cell of (x0, z0) to the cell of (x1, z1)
// inclusive. Nothing when a range is empty (x0's cell beyond x1's) or a corner is not
// finite. A box of more than kMaxCellsPerItem cells is not listed either (a prop scaled by
// 1e6 must not hang the start or fill the memory): then the result is that item as a wide
// item, which the caller keeps; otherwise nothing.
std::optional<WideItem> insert_into_cells(DriveCellMap& cells, float x0, float z0, float x1, float z1,
                                          std::uint32_t index);

// Whether the cell of (x, z) lies in the wide item's range (NaN is cell 0, as for the cells).
bool wide_item_covers(const WideItem& item, float x, float z);

// What the world is made of, once the track, the props and the trees are built.
struct DriveWorldParts {
    std::vector<SceneMesh> track;         // the layout's track items: only those with physics take part
    std::vector<MeshData> solid_props;    // meshes of solid props: walls where steep, never raised
    std::vector<ClearanceCircle> trunks;  // tree_trunk_circles
    HeightGrid terrain;                   // conformed, moved into the world
    PaintGrid paint;                      // ground_paint_for_terrain of the terrain
    std::array<SurfaceClass, 4> layer_surface{SurfaceClass::GRASS, SurfaceClass::GRASS, SurfaceClass::GRASS,
                                              SurfaceClass::GRASS};
};

// The world of the parts. Track items: "ROAD", "KERB", "GRASS", "SAND" faces pointing up
// (n.y > 0.2) become ground of that class, an item whose object is "sausage" counting as
// "KERB"; every vertex is raised 0.02 m first. "WALL" items and solid props: faces with
// |n.y| <= 0.7 and a horizontal normal part of at least 0.3 become walls between their two
// extreme corners along the face (none when those lie within 0.01 m on the plan); two
// segments on the same ends facing opposite ways are both marked two_sided. Other
// prefixes and items without physics are left out. Triangles naming a vertex past the end
// are skipped.
DriveWorld assemble_drive_world(DriveWorldParts parts);

// The parts of the resolved project `doc` on layout `layout_index` over `terrain` (conformed
// to the roads already): the track items of build_track_meshes (on the layout's dummies, none
// when its lap cannot be built), the meshes of the solid props (build_prop_meshes) and the
// trunks of the trees scatter_trees places clear of the prop footprints, both through one
// fresh model table, the ground paint of the terrain and the classes of the four ground
// materials. The terrain is moved into the parts.
DriveWorldParts drive_world_parts(const Doc& doc, std::uint64_t layout_index, HeightGrid terrain);

// The world of the resolved project: assemble_drive_world of drive_world_parts. Never fails;
// a project without roads or props gives the terrain alone.
DriveWorld build_drive_world(const Doc& doc, std::uint64_t layout_index, HeightGrid terrain);

// The ground under p: the highest track triangle containing p in plan whose height is at
// most p.y + 1 (a deck more than 1 m above is ignored), unless it lies more than 0.5 m
// below the terrain there; else the terrain, with its normal from central differences over
// half a spacing and the class of the strongest paint layer at the nearest paint node (on
// equal weights the later layer). A NaN point reads the terrain's NaN height.
GroundHit query_ground(const DriveWorld& world, Vec3 p);

// The terrain's answer alone, whatever track surface lies over p: its height at p's plan
// position, its normal and its paint class, as query_ground gives them off the track. The
// terrain is solid below its surface everywhere, so a point below it is inside the ground.
GroundHit query_terrain(const DriveWorld& world, Vec3 p);

// Indices into world.ground_tris listed in the cell of (x, z), the wide ones reaching it
// included, in increasing order.
std::vector<std::uint32_t> ground_tris_near(const DriveWorld& world, float x, float z);

// Indices into world.walls, or world.trunks, listed in the cell of (x, z), in insertion
// order; empty when the cell has none. The wide ones (world.wide_walls, wide_trunks) come on
// top: a caller reads those whose range covers the cell (wide_item_covers).
std::span<const std::uint32_t> walls_near(const DriveWorld& world, float x, float z);
std::span<const std::uint32_t> trunks_near(const DriveWorld& world, float x, float z);

}  // namespace korvath
