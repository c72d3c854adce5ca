// Placeholder bodies of calls into parts of the editor that are not built yet: each shows or
// does nothing. Whoever builds the real body deletes its placeholder here in the same change.

#include "billboards_panel.hpp"
#include "panels.hpp"
#include "prop_tools.hpp"
#include "props_panel.hpp"

namespace korvath {

void place_selected_prop(App&, Vec3) {}

bool gizmo_owns_pointer(const App&, const ViewFrame&) { return false; }

void show_prop_gizmo(App&, const ViewFrame&) {}

void draw_prop_marks(ImDrawList&, const App&, std::span<const Vec2>) {}

void show_props_section(App&, Host&) {}

void show_billboards_section(App&, Host&) {}

}  // namespace korvath
