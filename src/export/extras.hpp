#pragma once
// The small INI texts of an export: a layout's data/map.ini (how world positions map onto
// its map image) and data/cameras.ini (television cameras spread along the lap), the
// extension configuration (grass, rain, night lights and glowing lamp glass), with the
// number form and line ends every INI text of the export shares.
//
// Every line ends in CR LF. A float written as "{}" takes its shortest decimal digits that
// read back as the same f32, without exponent and without a point on whole values (20,
// 1600, 0.25, 0.33333334).

#include <array>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "doc.hpp"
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

// ---------------------------------------------------------------------------------------
// Extension configuration

// The first 21 bytes of every extension configuration this program writes: how an export
// tells its own file from one another tool wrote.
inline constexpr std::string_view kExtConfigSignature = "; Written by korvath.";
static_assert(kExtConfigSignature.size() == 21);

// kn5 material names sorted for the extension configuration: each set in byte order, each
// name once.
struct ExtConfigMaterialSets {
    std::set<std::string> road_materials;      // drivable road surfaces
    std::set<std::string> kerb_materials;
    std::set<std::string> grass_materials;
    std::set<std::string> line_materials;      // painted lines
    std::set<std::string> emissive_materials;  // made from the library's lamp_glass
};

// One light of a lamp model, in the model's own space.
struct LampDef {
    std::string_view model;  // the prop's model id
    Vec3 offset{0.0f};
    Vec3 direction{0.0f, -1.0f, 0.0f};
    Vec4 colour{1.0f};  // r, g, b, intensity
    float range = 0.0f;
    float spot = 0.0f;
};

// The lights of the lamp models, in this order: "gen/lamp" one, "gen/floodlight" two.
std::span<const LampDef> lamp_defs();

// One light placed in the world.
struct LightSpot {
    Vec3 position{0.0f};
    Vec3 direction{0.0f, -1.0f, 0.0f};  // unit
    const LampDef* lamp = nullptr;      // into lamp_defs()
};

// The lights of every prop whose model is exactly "gen/lamp" or "gen/floodlight", props in
// order and each lamp's rows in table order: position = pos + R (scale * offset), direction
// = R direction made unit (R the prop's rotation as stored, the scale left out). A light
// whose position or direction is not finite (a damaged prop) is left out.
std::vector<LightSpot> light_spots_of_props(std::span<const Prop> props);

// Appends "\r\n[{name}]\r\n" and "{key} = {value}\r\n" per pair, leaving out the pairs with
// an empty value; nothing at all when none is left.
void write_ini_section(std::string& out, std::string_view name,
                       std::span<const std::pair<std::string_view, std::string>> pairs);

// The names of a set in its order joined by ", ".
std::string join_material_set(const std::set<std::string>& set);

// The whole extension configuration (UTF-8, CR LF): the head ("; Written by korvath. ..."
// and [INCLUDE]); GRASS_FX when there are grass materials; RAIN_FX with its five lists
// (left out when all are empty); LIGHT_n per light spot; MATERIAL_ADJUSTMENT_0 for the
// emissive materials when there are any. Cannot fail.
std::string write_ext_config(const ExtConfigMaterialSets& sets, std::span<const LightSpot> lights);

}  // namespace korvath
