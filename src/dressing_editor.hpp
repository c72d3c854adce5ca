#pragma once
// The editor of a road's dressing beside the asphalt (a Style: per side the verge, its
// width, the asphalt band before gravel and the barrier; for both sides the kerb colour and
// shape), used for the road's own dressing and for a change of dressing at a control point;
// and the road's paint switches and the run-off of a Main road.
//
// Every combo box is identified by what it edits and where (the side's label and the field,
// under the target's kind and point index, or "runoff" and the road index), so editors shown
// at the same time keep their pop-ups apart.
//
// Sections: Labels | Choices | Side editor | Paint and run-off

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "app.hpp"
#include "doc.hpp"
#include "panel_widgets.hpp"

namespace korvath {

// ---------------------------------------------------------------------------------------
// Labels

// The labels of the enums in enum order, which is also the order of their choices.
inline constexpr std::array<std::string_view, 9> kVergeLabels = {
    "Grass", "Gravel trap", "Sand trap", "Asphalt run-off", "Dirt", "Painted run-off (red/white)",
    "Painted run-off (green)", "Asphalt, then gravel", "Astroturf",
};
inline constexpr std::array<std::string_view, 6> kBarrierLabels = {
    "No barrier", "Concrete wall", "Armco", "Tyre wall", "Catch fence", "Wall + catch fence",
};
inline constexpr std::array<std::string_view, 4> kKerbStyleLabels = {
    "Red/white kerbs", "Blue/white kerbs", "Yellow/black kerbs", "Green/white kerbs",
};
inline constexpr std::array<std::string_view, 4> kKerbShapeLabels = {"Flat", "Raised", "Flat + sausage",
                                                                     "Flat + baguette"};

// The surfaces a run-off offers, in this order: every verge but Dirt.
inline constexpr std::array<Verge, 8> kRunoffSurfaces = {
    Verge::Gravel, Verge::Runoff,    Verge::AsphaltGravel, Verge::PaintedRed,
    Verge::PaintedGreen, Verge::Astroturf, Verge::Sand,          Verge::Grass,
};

// The label of a value; "?" for a value outside its enum (never made by the reader).
std::string_view verge_label(Verge v);
std::string_view barrier_label(Barrier b);
std::string_view kerb_style_label(KerbStyle k);
std::string_view kerb_shape_label(KerbShape k);

// The kerb shape shown: kerb_shape, except that a Flat shape with kerb_raised shows Raised.
KerbShape shown_kerb_shape(const Style& style);

// A kerb shape chosen in the list: a shape other than the shown one is stored with
// kerb_raised cleared; the shown shape changes nothing.
void choose_kerb_shape(Style& style, KerbShape choice);

// Whether two styles are the same field by field, floats compared exactly except that NaN
// equals NaN: a style read with NaN widths must not count as edited in every frame.
bool same_style(const Style& a, const Style& b);

// Where an edited Style is written: the selected road's Profile.style, or the style of its
// control point `point`.
struct DressingTarget {
    std::optional<std::uint64_t> point;
};

// ---------------------------------------------------------------------------------------
// Choices: the contents of a combo box's pop-up, one selectable entry per choice, the
// current one selected. Clicking an entry writes it into the field; true when one was
// clicked.

bool verge_surface_choices(Verge& verge);
bool barrier_choices(Barrier& barrier);
bool kerb_colour_choices(KerbStyle& kerb);
bool kerb_shape_choices(KerbShape& shape);
bool runoff_surface_choices(Verge& surface);

// ---------------------------------------------------------------------------------------
// Side editor

// One side's verge combo and its width (0 .. 60 m) on one line, editing `side`; the drag's
// response joins `drags`. Call inside the target's ID scope (show_side_editor's).
void show_verge_row(Side& side, std::string_view side_label, std::vector<WidgetResponse>& drags);

// The kerb colour and kerb shape combos on one line, editing `style`.
void show_kerb_row(Style& style);

// The editor of `style`, the style in force at `target`: Left and Right, each with its verge
// row, its asphalt band (0.5 .. 20 m) while its verge is AsphaltGravel (a choice made this
// frame shows it at once) and its barrier; then the kerb row. At the end of the frame, while
// a drag value is active, each drag follows the continuous-edit rule writing the whole
// edited style; otherwise an edited style that differs from `style` (same_style) is one
// click edit. Nothing is written while nothing changed. Draws nothing for a selected road
// or point that does not exist.
void show_side_editor(App& app, Style style, DressingTarget target);

// The selected road's own dressing: show_side_editor over Profile.style, or the style the
// profile implies (road_level_style) while it has none, which stays absent until edited.
void show_road_dressing(App& app);

// ---------------------------------------------------------------------------------------
// Paint and run-off

// "Paint:" and the check boxes "edge lines", "start line" and "grid boxes" on `paint` (a
// copy: the caller compares it with the road), wrapping onto further lines when narrow.
void show_paint_row(Paint& paint);

// The run-off combo (surface, id ("runoff", road)) and its "width ×" drag (0.3 .. 3) on
// `copy` of road `road`'s run-off; a surface chosen (differing from `stored`) is one click
// edit of the whole copy, a drag follows the continuous-edit rule. Then, while the copy's
// surface is AsphaltGravel, the "asphalt band" drag (0.5 .. 20 m), continuous.
void show_runoff_row(App& app, std::uint64_t road, Runoff copy, const Runoff& stored);

// The selected road's paint row (a change of any switch is one click edit) and, on a Main
// road, the "Run-off on corners" check box (ticking stores {Gravel, 1.0, 3.0}, unticking
// removes it) and, while the road had run-off at the start of the call, show_runoff_row.
// Nothing for a selected road that does not exist.
void show_road_paint_and_runoff(App& app);

}  // namespace korvath
