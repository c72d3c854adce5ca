#pragma once
// The named empty nodes ("dummies") by which the game finds a layout's start, timing, grid
// and pit positions, built from the layout's lap and the project's pit road.
//
// Every dummy stands on one sample: forward is the sample's tangent, up its banked normal,
// side the unit vector of up x forward (its left), and the position is the sample's pos
// moved along its left by a lateral offset and raised 0.5 m in world y.
//
// "The sample at distance t" of a lap (or of the pit road): t reduced to [0, L) with a
// floored remainder, then the sample whose s is nearest, the earlier one on a tie.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "doc.hpp"
#include "lap.hpp"
#include "result.hpp"
#include "road.hpp"

namespace korvath {

// One dummy node. `matrix` is row-major, rows: side (x, y, z, 0), up (x, y, z, 0),
// forward (x, y, z, 0), position (x, y, z, 1); the kn5 writer stores the 16 floats in this
// order.
struct AcDummy {
    std::string name;
    std::array<float, 16> matrix{};
};

// Row k of a dummy's matrix without its fourth column: 0 side, 1 up, 2 forward, 3 position.
inline Vec3 dummy_row(const AcDummy& d, std::size_t k) {
    return Vec3{d.matrix[4 * k], d.matrix[4 * k + 1], d.matrix[4 * k + 2]};
}

// Where a grid slot (or a pit box) stands: a sample index and the offset along its left.
struct GridSlot {
    std::size_t sample = 0;
    float lateral_m = 0.0f;
};

// Slot n lies at first_m - spacing_m * n along the lap (before reduction to its length).
struct SlotRule {
    float first_m = 0.0f;
    float spacing_m = 8.0f;
};

inline constexpr float kMinLapLength_m = 200.0f;
inline constexpr std::uint32_t kMaxGridSlots = 32;

// The dummies of one layout, in this order: the two gate pairs ("AC_TIME_0" and
// "AC_TIME_1" on a closed lap, "AC_AB_START" and "AC_AB_FINISH" on an open one, each _L
// then _R), "AC_HOTLAP_START_0", the grid slots "AC_START_{n}" and the pit boxes
// "AC_PIT_{n}", n from 0, as many of each as the layout's pits clamped to 1..32. `roads`
// are the resolved document's: the boxes go on the first Pit road with 2 points when the
// layout uses the pit lane (driven the lap's way: one drawn against the lap is reversed
// first, so the boxes face along the lap), else onto the grid slots' spots. Errors:
//   "Track is {L:.0} m; it must be at least 200 m."                   (lap below 200 m)
//   "Point-to-point road is {L:.0} m; {N} grid slots need at least {:.0} m."
//   "Pit lane is {Z:.0} m; {N} pit boxes need {:.0} m."   (wide part below 10 N + 40 m)
// `samples`, when given, are the roads' 1 m samples (sample_all_roads_1m of `roads`): the pit
// road's are taken from them rather than sampled again for every layout.
Result<std::vector<AcDummy>> build_ac_dummies(std::span<const Road> roads, const Lap& lap, const Layout& layout,
                                              std::span<const std::vector<RoadSample>> samples = {});

// The dummies of layout `layout_index` (layout_by_index) of a resolved document: all roads
// sampled at 1 m, the layout's lap, then build_ac_dummies. A lap error is returned as it is.
Result<std::vector<AcDummy>> layout_ac_dummies(const Doc& doc, std::uint64_t layout_index);

// "{name}_L" and "{name}_R" on the sample, 2 m beyond its left and right edges
// (lateral offsets +-(width / 2 + 2)).
std::array<AcDummy, 2> timing_gate_pair(std::string_view name, const RoadSample& sample);

// Slot n = 0 .. count - 1: the sample at the rule's distance (wrapping on the lap's
// `length_m`), offset 0.25 x its width to the left for even n and to the right for odd n.
// Empty for an empty lap.
std::vector<GridSlot> place_grid_slots(std::span<const RoadSample> lap, float length_m, std::uint32_t count,
                                       SlotRule rule);

// The grid-slot dummies ("AC_START_" names) when grid_boxes is on and all the others when
// start_line is on, in list order: what the painted grid boxes and timing lines draw.
std::vector<AcDummy> select_start_dummies(std::span<const AcDummy> dummies, bool start_line, bool grid_boxes);

}  // namespace korvath
