#pragma once
// The road tools of the 3D view: Select (pick and drag control points, click props),
// Place points (add points, close a loop), Sketch road (draw a whole road freehand), Pick
// roads (choose imported real-world roads) and Delete of the selected point, each a
// handler over the frame's ViewResponse; and the overlays they draw.
//
// Every document change is one undo step and ends in a preview rebuild. A selection that
// no longer names a road or point (a stale index) is never acted on: no change, no undo
// step.

#include <cstdint>
#include <span>

#include <imgui.h>

#include "app.hpp"
#include "viewport.hpp"

namespace korvath {

inline constexpr float kPointPickRadius = 10.0f;   // points
inline constexpr float kPropPickRadius = 12.0f;    // points
inline constexpr float kSketchMinStep = 0.5f;      // m between recorded stroke points
inline constexpr const char* kSketchTooShort = "Sketch a longer stroke (at least 20 m).";

// Step 7 of the frame: the selected road's control points and every prop projected into
// app.view's marks (kOffScreen behind the eye; no marks without a selected road), the
// offered roads' screen pieces, and for Pick roads the offered road under the latest
// pointer; the sketch stroke emptied unless the tool is Sketch road.
void prepare_view_marks(App& app, const ViewFrame& frame);

// Select: a primary drag starting within 10 points of a control point selects it, pushes
// one undo step and moves the point onto the ground under the pointer on every frame of
// the drag; a click selects the nearest control point within 10 points, else the nearest
// prop within 12, else nothing.
void handle_select(App& app, const ViewFrame& frame);

// Place points, on a click: on an open Main road a click on point 0 of 3 or more points
// closes the loop, on another point does nothing; anywhere else a click away from the
// points appends one at the ground under the pointer (making the first Main road).
void handle_place_points(App& app, const ViewFrame& frame);

// Sketch road: ground points of a primary drag recorded more than 0.5 m apart; any drag's
// stop turns the stroke into the selected road's points (polyline_to_control_points), or
// says kSketchTooShort.
void handle_sketch_road(App& app, const ViewFrame& frame);

// Pick roads, on a click: the hovered offered road is removed from the picks when picked,
// else appended. No undo step.
void handle_pick_roads(App& app, const ViewFrame& frame);

// Delete without a selected prop: the selected control point removed (one undo step).
void delete_selected_point(App& app);

// Overlays, each at its place in the frame's order.
void draw_offered_roads(ImDrawList& draw, App& app);  // offered, picked, hovered
void draw_sketch_stroke(ImDrawList& draw, App& app, const ViewFrame& frame);
void draw_control_points(ImDrawList& draw, App& app);

}  // namespace korvath
