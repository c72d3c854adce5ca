#pragma once
// The Scenery tab's billboards section.

#include "app.hpp"
#include "host.hpp"

namespace korvath {

// The automatic billboards switch and the images stored in the project.
void show_billboards_section(App& app, Host& host);

}  // namespace korvath
