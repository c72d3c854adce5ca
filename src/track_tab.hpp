#pragma once
// The side panel's Track tab and its parts: the track details, the checks list and the
// layouts section. Every edit follows the commit rules of actions.hpp: a click edit is one
// undo step, a drag or spell of typing at most one, a selection or tool change none.
//
// Every index (the selected road and point, the layout, a layout's shortcuts) is checked
// against the document before use: a stale one (after undo or opening a project) hides
// what depends on it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "app.hpp"
#include "checks.hpp"
#include "doc.hpp"
#include "host.hpp"
#include "panel_widgets.hpp"

namespace korvath {

// ---- The tab ----

// The export error, checks, test drive, track name and details, layout, tool, real-world
// roads, roads with the pit-lane and shortcut buttons, the selected road and point, and the
// hint "Click on the ground to place road points.".
void show_track_tab(App& app, Host& host);

// The road "Add pit lane" appends: a Pit road without points whose profile has no kerbs
// and, on both sides, a 2 m grass verge without barrier.
Road new_pit_lane_road();

// The road "Add shortcut" appends: a Shortcut road without points, the default profile.
Road new_shortcut_road();

// "Length: {} m" of a road (the last 1 m sample's distance, 0 without samples), kept in
// app.road_length while the road is unchanged: sampling a 10 km road every frame costs
// more than the rest of the tab.
float cached_road_length(App& app, const Road& road);

// ---- Details ----

// Author, Country, City (continuous edits), Tags (committed when the field loses focus),
// Version and the three-row Description (continuous edits).
void show_track_details(App& app);

// A label and a single-line text field on `text`; the field's response.
WidgetResponse show_labelled_text_row(const char* label, std::string& text);

// "Tags" and a field on app.tags_edit with the hint "e.g. original, Italy".
WidgetResponse show_tags_row(App& app);

// "Version" and a field on `text`, hovering shows "Goes up by one on every export".
WidgetResponse show_version_row(std::string& text);

// ---- Checks ----

// "Checks: {e} error(s), {w} warning(s)", "Checks: {w} warning(s)" or "Checks: all clear";
// the plural unless a count is exactly 1.
std::string checks_title(std::size_t errors, std::size_t warnings);

// The same appended to `out` (fmt's inline buffer holds it: no allocation).
void append_checks_title(fmt::memory_buffer& out, std::size_t errors, std::size_t warnings);

// One row per finding: "Show" (filling `look_at`) for a finding with a position, then the
// message in the error or warning colour; "Nothing to fix before export." without any.
void show_checks_list(std::span<const TrackIssue> issues, std::optional<Vec3>& look_at);
void show_check_row(const TrackIssue& issue, std::optional<Vec3>& look_at);

// A filled slot moves the camera's target there, its distance held to at most 80 m.
void apply_check_look_at(OrbitCamera& camera, const std::optional<Vec3>& look_at);

// ---- Layouts ----

// "Layout", the combo "layout" of `names` (choosing sets `new_index`), "Add" (a copy of
// the current layout named "Layout {n}", made current) and, with two or more names,
// "Remove" (the current one; the one before it becomes current).
void show_layout_row(App& app, std::span<const std::string> names, std::uint64_t current, std::uint64_t& new_index);

// "Name" and a field on `name`; the field's response.
WidgetResponse show_layout_name_row(std::string& name);

// The layout section: the layout and name rows, "Takes {}" per shortcut road, the start
// line (while a Main road is closed), the pit boxes and "Uses the pit lane" (while a Pit
// road exists). A project without layouts shows "Full circuit"; its first write creates it
// within the same undo step, except the pit boxes, which then go to Doc.pits.
void show_layout_section(App& app);

// "Reverse" (the points' order, one click edit even with fewer than two points) and
// "Remove shortcut" for road `road`.
void show_shortcut_row(App& app, std::uint64_t road);

}  // namespace korvath
