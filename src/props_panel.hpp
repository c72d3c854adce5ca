#pragma once
// The Scenery tab's props section.

#include "app.hpp"
#include "host.hpp"

namespace korvath {

// The Place props tool, the model to place, glTF import and the selected prop.
void show_props_section(App& app, Host& host);

}  // namespace korvath
