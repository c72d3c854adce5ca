#pragma once
// The track of one layout as scene items: every road's dressed cross-section, the bridges,
// the trackside furniture along the layout's lap and tyre-stack closures across the
// stretches the layout leaves out; and the white paint of the grid boxes and timing lines
// drawn from the layout's dummies. Props, trees, terrain and the paint item are the
// callers' to add (the preview also lifts what it shows by 0.02 m; nothing is baked in).

#include <cstdint>
#include <span>
#include <vector>

#include "doc.hpp"
#include "export/dummies.hpp"
#include "lap.hpp"
#include "mesh.hpp"
#include "road.hpp"
#include "road_mesh.hpp"
#include "scene.hpp"
#include "workers.hpp"

namespace korvath {

// The items of layout `layout_index` (layout_by_index: past the end, the default layout)
// of the resolved `doc`, in this order: the section meshes of every road of at least 2
// control points (road order), the bridges, the furniture (place_trackside_furniture, the
// gantry standing on the gate of `dummies`, which may be empty), and at most one "closure"
// item ("WALL", rubber). Every road is sampled once for all of them; the sections are
// built on `workers`. A layout whose lap cannot be built gives sections and bridges only
// (the checks report why). Damaged widths or positions give fewer items, never a vertex
// that is not finite.
std::vector<SceneMesh> build_track_meshes(const Doc& doc, std::uint64_t layout_index, std::span<const AcDummy> dummies,
                                          Workers& workers);

// The same over the roads' 1 m samples (sample_all_roads_1m of doc.roads), the layout
// (layout_by_index) and its lap built from them (build_layout_lap; null when it cannot be
// built), for callers that need those too.
std::vector<SceneMesh> build_track_meshes(const Doc& doc, std::span<const std::vector<RoadSample>> lists,
                                          const Layout& layout, const Lap* lap, std::span<const AcDummy> dummies,
                                          Workers& workers);

// The same with the section meshes through `cache` (build_all_road_section_meshes): the
// export's layouts dress the same roads.
std::vector<SceneMesh> build_track_meshes(const Doc& doc, std::span<const std::vector<RoadSample>> lists,
                                          const Layout& layout, const Lap* lap, std::span<const AcDummy> dummies,
                                          Workers& workers, SectionMeshCache* cache);

// The same as the editor shows them, every mesh raised by `lift` metres, as scene items
// (names and physics dropped), in two parts that need not wait for each other: the section
// items through `cache` (build_all_road_section_items, which hands back the kept roads'
// items without a copy) and the bridges; and, for a lap, the furniture and the closure
// item, their parts side by side on `workers`. The track's items are the first part's,
// then the second's.
std::vector<SceneItem> build_track_section_items(const Doc& doc, std::span<const std::vector<RoadSample>> lists,
                                                 Workers& workers, SectionItemCache& cache, float lift);
std::vector<SceneItem> build_track_lap_items(const Doc& doc, std::span<const std::vector<RoadSample>> lists,
                                             const Layout& layout, const Lap& lap, std::span<const AcDummy> dummies,
                                             Workers& workers, float lift);

// The same on the program's shared workers.
std::vector<SceneMesh> build_track_meshes(const Doc& doc, std::uint64_t layout_index, std::span<const AcDummy> dummies);

// The closures of `lap` over the 1 m samples of every road: at each end of a left-out
// stretch (Lap::unused) that meets the lap, a row of tyre stacks 0.6 m apart across the
// left-out road, at its first sample (walking inward) clear of the lap by its own half
// width + 1 m plus the lap's half width; stacks within the lap's half width + 0.4 m of it
// are left out. A row whose half length is not finite, or would hold more than 4096
// stacks, is left out.
// `lap_hash` is the hash of the lap's samples (build_road_point_hash).
MeshData build_closures(const Doc& doc, std::span<const std::vector<RoadSample>> lists, const Lap& lap,
                        const RoadPointHash& lap_hash);

// The white paint of `dummies` (select_start_dummies of a layout's dummies), each mark on
// the dummy's own axes 0.5 m below it and 6 mm above the road: a grid box (front bar and
// two side lines, open at the back) at every "AC_START_{n}", and a line 0.6 m deep across
// the road between the "_L" and the first matching "_R" dummy of "AC_TIME_0" and of every
// "AC_AB_" gate, as long as their distance less 4 m (at least 1 m). Dummies whose matrix
// is not finite are passed over. An empty list gives an empty mesh.
MeshData paint_gate_markings(std::span<const AcDummy> dummies);

}  // namespace korvath
