// Placeholder bodies of calls into parts of the editor that are not built yet: each shows or
// does nothing. Whoever builds the real body deletes its placeholder here in the same change.

#include "billboards_panel.hpp"
#include "panels.hpp"
#include "props_panel.hpp"

namespace korvath {

void show_props_section(App&, Host&) {}

void show_billboards_section(App&, Host&) {}

}  // namespace korvath
