#pragma once
// The preview rebuild: the one place where the editor turns the document into what the 3D
// view shows, the checks list and the lists the panels and the view read. Every committed
// change of the document ends with a call to it, on the UI thread.

#include <span>
#include <vector>

#include "app.hpp"
#include "lap.hpp"
#include "mesh.hpp"
#include "props.hpp"
#include "road.hpp"
#include "scene.hpp"

namespace korvath {

// Rebuilds everything derived from app.doc, in this order: the live document's bridges
// re-anchored onto the road crossings (no undo step); the resolved copy; layout_index
// clamped to its layouts (0 without any: the default layout); the layout's dummies (empty
// when its lap fails); the track items raised 0.02 m; the start and timing paint of the
// first Main road of the live document (raised 0.02 m, "paint_white", even when empty; none
// without a Main road); the props, not raised; a translucent dark strip over the roads the
// layout does not drive (none when it drives them all or its lap fails); the checks; the
// crossings; the racing line when switched on (empty otherwise or without a lap); the
// resolved roads and props. Publishes a new scene whose track list is one version past the
// old and whose terrain and scenery lists are the App's, and sets terrain_dirty. Reports
// nothing: whatever goes wrong shows in the checks. The export error is the callers'.
void rebuild_preview_scene(App& app);

// The prop batches as items with the default render settings (gloss 0, metalness 0,
// opacity 1, no grid, no range), in order; models, part indices and solidity are dropped.
std::vector<SceneItem> named_meshes_to_scene_items(std::vector<PropBatch> batches);

// (point, speed) pairs, element by element; as long as the shorter list.
std::vector<RacingPoint> zip_line_points_with_speeds(std::span<const Vec3> points, std::span<const float> speeds);

// The flat strip over the segments that `unused` spans cover (segments first <= k < last of
// road `road`; spans naming a road past `samples` or samples past its list are held to it),
// lofted with loft_profiles_preview (4 m repeats both ways) and appended span by span.
MeshData unused_road_overlay(std::span<const std::vector<RoadSample>> samples, std::span<const RoadSpan> unused);

// The overlay's item: the strip with a solid (0.06, 0.06, 0.08) texture, no normal map, no
// alpha test, opacity 0.6.
SceneItem unused_road_overlay_item(MeshData strip);

}  // namespace korvath
