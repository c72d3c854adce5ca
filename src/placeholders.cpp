// Placeholder bodies of calls into parts of the editor that are not built yet: each shows or
// does nothing. Whoever builds the real body deletes its placeholder here in the same change.

#include "billboards_panel.hpp"
#include "checks.hpp"
#include "crossings_panel.hpp"
#include "dressing_editor.hpp"
#include "panels.hpp"
#include "prop_tools.hpp"
#include "props_panel.hpp"

namespace korvath {

std::vector<TrackIssue> run_track_checks(const Doc&, ModelTable&) { return {}; }

void place_selected_prop(App&, Vec3) {}

bool gizmo_owns_pointer(const App&, const ViewFrame&) { return false; }

void show_prop_gizmo(App&, const ViewFrame&) {}

void draw_prop_marks(ImDrawList&, const App&, std::span<const Vec2>) {}

void show_props_section(App&, Host&) {}

void show_billboards_section(App&, Host&) {}

void show_side_editor(App&, Style, DressingTarget) {}

void show_road_dressing(App&) {}

void show_road_paint_and_runoff(App&) {}

void apply_crossing_look_at(OrbitCamera&, const std::optional<Vec3>&) {}

void show_crossings_list(App&, std::span<const RoadCrossing>, std::span<const Road>, std::optional<Vec3>&) {}

}  // namespace korvath
