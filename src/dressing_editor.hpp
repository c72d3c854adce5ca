#pragma once
// The editor of a road's dressing beside the asphalt, and the road's paint switches and
// run-off, as the Track tab hosts them.

#include <cstdint>
#include <optional>

#include "app.hpp"
#include "doc.hpp"
#include "panel_widgets.hpp"

namespace korvath {

// Where an edited Style is written: the selected road's Profile.style, or the style of its
// control point `point`.
struct DressingTarget {
    std::optional<std::uint64_t> point;
};

// The editor of `style`, the style in force at `target`. Draws nothing for a selected road
// or point that does not exist.
void show_side_editor(App& app, Style style, DressingTarget target);

// The selected road's own dressing: show_side_editor over Profile.style, or the style the
// profile implies (road_level_style) while it has none, which stays absent until edited.
void show_road_dressing(App& app);

// The selected road's paint row (a change of any switch is one click edit) and, on a Main
// road, the "Run-off on corners" check box (ticking stores {Gravel, 1.0, 3.0}, unticking
// removes it) and, while the road had run-off at the start of the call, show_runoff_row.
// Nothing for a selected road that does not exist.
void show_road_paint_and_runoff(App& app);

}  // namespace korvath
