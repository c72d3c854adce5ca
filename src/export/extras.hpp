#pragma once
// The small INI texts of an export: a layout's data/map.ini (how world positions map onto
// its map image) and data/cameras.ini (television cameras spread along the lap), with the
// number form and line ends every INI text of the export shares.
//
// Every line ends in CR LF. A float written as "{}" takes its shortest decimal digits that
// read back as the same f32, without exponent and without a point on whole values (20,
// 1600, 0.25, 0.33333334).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "grid.hpp"
#include "road.hpp"

namespace korvath {

// Appends v in the INI number form; "NaN" and "inf" as they are.
void append_ini_number(std::string& out, float v);
std::string ini_number(float v);

// Appends every line followed by "\r\n".
void join_lines_crlf(std::string& out, std::span<const std::string> lines);

// How a lap is drawn into map.png and placed there by the game (computed from the lap by
// the layout files).
struct MapParams {
    float scale = 1.0f;     // metres per map pixel, at least 1
    float x_offset = 0.0f;  // added to a world x before scaling
    float z_offset = 0.0f;  // added to a world z before scaling
    float width = 0.0f;     // image width in pixels, before rounding up
    float height = 0.0f;    // image height in pixels, before rounding up
};

// data/map.ini: [PARAMETERS], WIDTH, HEIGHT, MARGIN=20, SCALE_FACTOR, MAX_SIZE=1600,
// X_OFFSET, Z_OFFSET, DRAWING_SIZE=10.
std::string write_map_ini(const MapParams& params);

// Lap length L = s of the last sample: round(L / 250), halves away from zero, held to
// 3 ... 20 cameras (a NaN length gives 3).
std::uint32_t camera_count_for_lap(float length_m);

// data/cameras.ini: camera i of n stands beside the lap sample whose s is nearest to
// (i + 0.5) L / n (the first of equally near ones), alternately on its left (even i) and
// right, width / 2 + 20 m out along its banked left (a NaN width counts as 0), 6 m above
// the terrain there, looking at the sample. UP is world up made perpendicular to the view,
// (0, 1, 0) where that has no direction. `lap` must hold at least one sample.
std::string write_cameras_ini(std::span<const RoadSample> lap, const HeightGrid& terrain);

}  // namespace korvath
