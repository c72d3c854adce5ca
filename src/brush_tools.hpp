#pragma once
// The terrain brushes of the 3D view: Sculpt, Paint ground and Paint trees. A stroke is one
// primary-button drag: its start keeps a copy of the document in App.stroke_snapshot, every
// dragged frame with the pointer over the ready terrain applies one brush step scaled by
// the frame's time (at most 0.1 s) and asks for another frame, so a resting pointer keeps
// working; its stop pushes the snapshot as one undo step when the document changed.
//
// Layers: every step writes its layer through edit_layer, so each step leaves the layer
// under a new handle (the shell's frame update sees the change by comparing handles); the
// first step of a stroke copies the grid, which the snapshot still shares, and later steps
// move it. The sculpt layer keeps the shape of App.base_terrain, paint and tree density the
// shape of App.terrain; a layer of another shape (a loaded one, or one made before the
// terrain changed size) is replaced or resampled before a brush touches it.

#include <cstdint>
#include <optional>
#include <vector>

#include <imgui.h>

#include "app.hpp"
#include "sculpt.hpp"
#include "vec.hpp"
#include "viewport.hpp"

namespace korvath {

// The brush outline's colour and width (points).
inline constexpr ImU32 kBrushCircleColour = IM_COL32(255, 220, 90, 255);
inline constexpr float kBrushCircleWidth = 2.0f;
inline constexpr float kMaxBrushStep = 0.1f;  // s of brush time per frame

bool is_brush_tool(Tool tool);

// Step 8 of show_viewport for the three brush tools (App.tool must be one of them).
void handle_brush_tool(App& app, const ViewFrame& frame);

// Ends a stroke in progress: the snapshot goes to push_undo_if_changed. Nothing without one.
// The viewport calls it when a frame has no primary drag, also after a tool switch.
void finish_brush_stroke(App& app);

// The ground under the pointer while the view is hovered, the pointer known and the
// terrain ready; none otherwise (the sky, off the terrain).
std::optional<Vec3> brush_point(const App& app, const ViewFrame& frame);

// The SculptBrush of the App's settings: brush_radius_m, brush_strength, brush_target,
// sculpt_mode.
SculptBrush sculpt_brush_of(const App& app);

// One Sculpt step at (x, z) over dt seconds: a zero layer of base_terrain's shape when
// there is none or it has another shape, then apply_sculpt_brush; clears the export error.
// Nothing without a base terrain.
void sculpt_stroke(App& app, float x, float z, float dt);

// One Paint ground step: the automatic paint of the terrain when there is no layer, the
// old one resampled by nearest node when its shape differs, then paint_ground_brush with
// paint_channel; clears the export error. Nothing without a terrain.
void paint_ground_stroke(App& app, float x, float z, float dt);

// The frame's Paint ground step: paint_ground_stroke, except that the first step of a layer
// whose ground is not shaped yet (shaped_ground_is_current false) does not shape it here:
// the shaping goes to app.workers (or shared_workers()) and this dab and the next wait in
// app.paint_seed until settle_paint_seed finds it done. The document then holds exactly
// what paint_ground_stroke would have made of the same dabs. With a pool of no helper,
// paint_ground_stroke at once.
void paint_ground_dab(App& app, float x, float z, float dt);

// Applies the dabs waiting in app.paint_seed once its shaping is done (at once with `wait`,
// helping the pool meanwhile): the shaped heights taken as the App's (when still of the
// current heights and roads), the layer seeded from them unless one came meanwhile, the
// dabs in order. Returns whether nothing waits any more; true without a seed.
bool settle_paint_seed(App& app, bool wait);

// One Paint trees step: a zero layer of the terrain's shape when there is none or it has
// another shape, then paint_tree_density towards tree_paint_target. Leaves the export
// error as it is. Nothing without a terrain.
void paint_tree_density_stroke(App& app, float x, float z, bool erase, float dt);

// The density byte a Paint trees stroke moves towards: 0 when erasing, else
// round(per_ha / 250 x 255) held to 0 .. 255 (NaN: 0).
std::uint8_t tree_paint_target(float per_ha, bool erase);

// Step 12: the brush outline's screen points for the three tools (65 around the ground
// under the pointer at brush_radius_m, those behind the eye left out); empty without a
// brush point. `out` keeps its capacity.
void brush_circle_points(const App& app, const ViewFrame& frame, std::vector<Vec2>& out);

// Draws the outline as one polyline, 2 points wide in (255, 220, 90), clipped to the view.
void draw_brush_circle(ImDrawList& draw, App& app, const ViewFrame& frame);

}  // namespace korvath
