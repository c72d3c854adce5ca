/*
 * Builds the small INI texts of an export in memory: the map placement, the television cameras
 * along a lap, and the extension configuration with its material lists and night lights. Map and
 * camera texts are gathered as lines and joined at the end, while the extension configuration is
 * appended section by section through write_ini_section. Lights take two steps:
 * light_spots_of_props turns props into world-space spots, and write_ext_config prints them with
 * the values of the lamp row each spot points to.
 */
#include "export/extras.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "notation.hpp"
#include "numeric.hpp"
#include "props.hpp"

namespace korvath {
namespace {

constexpr float kCameraSpacing_m = 250.0f;
constexpr std::uint32_t kMinCameras = 3;
constexpr std::uint32_t kMaxCameras = 20;
constexpr float kCameraSideMargin_m = 20.0f;  // beyond the road's edge
constexpr float kCameraHeight_m = 6.0f;       // above the terrain

// "x ,y ,z": the form the game's camera files use.
std::string ini_vector(Vec3 v) {
    std::string out;
    append_ini_number(out, v.x);
    out += " ,";
    append_ini_number(out, v.y);
    out += " ,";
    append_ini_number(out, v.z);
    return out;
}

// Puts a bare "=" between key and value, unlike write_ini_section, which sets spaces around it.
std::string ini_key(std::string_view key, float v) {
    std::string out(key);
    out += '=';
    append_ini_number(out, v);
    return out;
}

// Index of the sample whose s is nearest to `target`: the first of equally near ones.
std::size_t sample_nearest_s(std::span<const RoadSample> lap, float target) {
    // The lap must not be empty, as its first sample is read before the loop.
    std::size_t best = 0;
    float best_d = std::fabs(lap[0].s - target);
    for (std::size_t i = 1; i < lap.size(); ++i) {
        const float d = std::fabs(lap[i].s - target);
        // best_d != best_d holds only while the best distance is NaN, so a first sample with a NaN
        // s gives way to the first real distance. If every distance is NaN, index 0 stays.
        if (d < best_d || (best_d != best_d && d == d)) {  // a NaN distance is never nearest
            best = i;
            best_d = d;
        }
    }
    return best;
}

// Rows are matched by model id, one row per light. Light spots keep pointers into this table,
// which stay valid because it has static storage.
constexpr LampDef kLampDefs[] = {
    {"gen/lamp", {0.0f, 8.7f, 2.2f}, {0.0f, -1.0f, 0.0f}, {1.0f, 0.82f, 0.6f, 20.0f}, 45.0f, 140.0f},
    {"gen/floodlight", {-1.2f, 22.1f, 0.4f}, {0.0f, -0.55f, 0.835f}, {1.0f, 0.96f, 0.88f, 60.0f}, 120.0f, 70.0f},
    {"gen/floodlight", {1.2f, 22.1f, 0.4f}, {0.0f, -0.55f, 0.835f}, {1.0f, 0.96f, 0.88f, 60.0f}, 120.0f, 70.0f},
};

bool finite(Vec3 v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// Fixed at three decimals, so 1.5 is written as 1.500, where ini_number would give 1.5.
std::string fixed3(Vec3 v) { return fmt::format("{:.3f}, {:.3f}, {:.3f}", v.x, v.y, v.z); }

}  // namespace

void append_ini_number(std::string& out, float v) { append_float_digits(out, v); }

std::string ini_number(float v) {
    std::string out;
    append_ini_number(out, v);
    return out;
}

void join_lines_crlf(std::string& out, std::span<const std::string> lines) {
    for (const std::string& line : lines) {
        out += line;
        out += "\r\n";
    }
}

std::string write_map_ini(const MapParams& params) {
    const std::string lines[] = {
        "[PARAMETERS]",
        ini_key("WIDTH", params.width),
        ini_key("HEIGHT", params.height),
        ini_key("MARGIN", 20.0f),
        ini_key("SCALE_FACTOR", params.scale),
        ini_key("MAX_SIZE", 1600.0f),
        ini_key("X_OFFSET", params.x_offset),
        ini_key("Z_OFFSET", params.z_offset),
        "DRAWING_SIZE=10",
    };
    std::string out;
    join_lines_crlf(out, lines);
    return out;
}

std::uint32_t camera_count_for_lap(float length_m) {
    const auto n = round_to<std::int64_t>(length_m / kCameraSpacing_m);
    // Held to the range while still signed and 64 bits wide, then narrowed. 1100 m gives 4.4 and
    // so 4 cameras; 300 m rounds to 1 and is raised to 3; 8000 m gives 32 and is held to 20.
    return static_cast<std::uint32_t>(clamp_lenient<std::int64_t>(n, kMinCameras, kMaxCameras));
}

std::string write_cameras_ini(std::span<const RoadSample> lap, const HeightGrid& terrain) {
    assert(!lap.empty() && "cameras need a lap with samples");
    // With assertions compiled out, an empty lap gives an empty text instead of reaching
    // lap.back().
    if (lap.empty()) return {};
    const float length = lap.back().s;
    const std::uint32_t n = camera_count_for_lap(length);

    std::vector<std::string> lines = {"[HEADER]", "VERSION=3", fmt::format("CAMERA_COUNT={}", n), "SET_NAME=TV 1"};
    // Four header lines, then 26 per camera: ten pushed one by one and sixteen from the fixed
    // list. A line added to either changes the count.
    lines.reserve(4 + 26 * n);
    for (std::uint32_t i = 0; i < n; ++i) {
        // The middle of the camera's share of the lap: 1000 m with 4 cameras gives 125, 375, 625
        // and 875 m.
        const float target = (static_cast<float>(i) + 0.5f) * length / static_cast<float>(n);
        const RoadSample& at = lap[sample_nearest_s(lap, target)];
        const float sign = i % 2 == 0 ? 1.0f : -1.0f;
        const float width = std::isnan(at.width) ? 0.0f : at.width;
        // A road 10 m wide puts the camera 5 + 20 = 25 m from the sample.
        const float d = width * 0.5f + kCameraSideMargin_m;
        Vec3 camera = at.pos + sign * d * at.left;
        // The banked left can carry the camera up or down, so its height is replaced by one taken
        // from the terrain at its final x and z.
        camera.y = grid_height_at(terrain, camera.x, camera.z) + kCameraHeight_m;
        const Vec3 f = (at.pos - camera) / glm::length(at.pos - camera);
        // World up minus its part along f, that is (0, 1, 0) - f.y * f, which is perpendicular to
        // f because f has unit length.
        Vec3 up{-f.x * f.y, 1.0f - f.y * f.y, -f.z * f.y};
        up /= glm::length(up);
        // A view straight up or down leaves a zero vector above, and dividing it by its length
        // gives NaN.
        if (!std::isfinite(up.x) || !std::isfinite(up.y) || !std::isfinite(up.z)) up = {0.0f, 1.0f, 0.0f};

        lines.push_back("");
        lines.push_back(fmt::format("[CAMERA_{}]", i));
        lines.push_back(fmt::format("NAME=cam{}", i));
        lines.push_back("POSITION=" + ini_vector(camera));
        lines.push_back("FORWARD=" + ini_vector(f));
        lines.push_back("UP=" + ini_vector(up));
        lines.push_back("MIN_FOV=1");
        lines.push_back("MAX_FOV=6");
        // The shares meet without a gap: with 4 cameras, camera 1 runs from 0.25 to 0.5, and the
        // last one ends at exactly 1.
        lines.push_back(ini_key("IN_POINT", static_cast<float>(i) / static_cast<float>(n)));
        lines.push_back(ini_key("OUT_POINT", static_cast<float>(i + 1) / static_cast<float>(n)));
        // These lines skip write_ini_section, so "SPLINE=" is written although its value is empty.
        for (const char* fixed : {"SHADOW_SPLIT0=50", "SHADOW_SPLIT1=100", "SHADOW_SPLIT2=350", "NEAR_PLANE=1",
                                  "FAR_PLANE=35000", "MIN_EXPOSURE=0.2", "MAX_EXPOSURE=0.45", "DOF_FACTOR=1",
                                  "DOF_RANGE=250", "DOF_FOCUS=20", "DOF_MANUAL=0", "SPLINE=", "SPLINE_ROTATION=0",
                                  "FOV_GAMMA=0.5", "SPLINE_ANIMATION_LENGTH=10", "IS_FIXED=0"}) {
            lines.push_back(fixed);
        }
    }
    std::string out;
    join_lines_crlf(out, lines);
    return out;
}

std::span<const LampDef> lamp_defs() { return kLampDefs; }

std::vector<LightSpot> light_spots_of_props(std::span<const Prop> props) {
    std::vector<LightSpot> out;
    for (const Prop& prop : props) {
        // Repeats the model ids of kLampDefs: a row added there for a new model gives no light
        // until its id is let through here.
        if (prop.model != "gen/lamp" && prop.model != "gen/floodlight") continue;
        // The rotation its mesh gets (the quaternion as stored, not normalised), so a lamp's
        // light sits on its glass whatever the file holds.
        const glm::mat3 r = prop_rotation_matrix(prop.rot);
        for (const LampDef& lamp : kLampDefs) {
            if (lamp.model != prop.model) continue;
            LightSpot spot;
            // The offset is scaled in the model's space before it is turned. An unrotated lamp at
            // scale 2 has its light 17.4 m above and 4.4 m along z from the prop's position.
            spot.position = prop.pos + r * (prop.scale * lamp.offset);
            const Vec3 turned = r * lamp.direction;
            // A rotation that flattens the direction to zero makes this 0 / 0, and the resulting
            // NaN is what the finite check catches.
            spot.direction = turned / glm::length(turned);
            spot.lamp = &lamp;
            if (finite(spot.position) && finite(spot.direction)) out.push_back(spot);
        }
    }
    return out;
}

void write_ini_section(std::string& out, std::string_view name,
                       std::span<const std::pair<std::string_view, std::string>> pairs) {
    // The header waits for the first pair with a value, so a section whose values are all empty
    // leaves no bare header behind.
    bool header = false;
    for (const auto& [key, value] : pairs) {
        if (value.empty()) continue;
        if (!header) {
            out += "\r\n[";
            out += name;
            out += "]\r\n";
            header = true;
        }
        out += key;
        out += " = ";
        out += value;
        out += "\r\n";
    }
}

std::string join_material_set(const std::set<std::string>& set) {
    // An empty set gives an empty string, which write_ini_section then drops along with its key.
    std::string out;
    for (const std::string& name : set) {
        if (!out.empty()) out += ", ";
        out += name;
    }
    return out;
}

std::string write_ext_config(const ExtConfigMaterialSets& sets, std::span<const LightSpot> lights) {
    // The signature has to come first, since an export knows its own file by the opening bytes.
    // The text appended next continues the same comment line.
    std::string out(kExtConfigSignature);
    out += " Material names match the track's kn5 files.\r\n\r\n[INCLUDE]\r\nINCLUDE = common/conditions.ini\r\n";
    using Pair = std::pair<std::string_view, std::string>;
    // Tested here because the road list alone would be enough for write_ini_section to write the
    // section.
    if (!sets.grass_materials.empty()) {
        const Pair grass[] = {{"GRASS_MATERIALS", join_material_set(sets.grass_materials)},
                              {"OCCLUDING_MATERIALS", join_material_set(sets.road_materials)}};
        write_ini_section(out, "GRASS_FX", grass);
    }
    // The union of road and kerb names; being a set, it lists a material found in both once and
    // keeps the names sorted.
    std::set<std::string> soaking = sets.road_materials;
    soaking.insert(sets.kerb_materials.begin(), sets.kerb_materials.end());
    const Pair rain[] = {{"PUDDLES_MATERIALS", join_material_set(sets.road_materials)},
                         {"SOAKING_MATERIALS", join_material_set(soaking)},
                         {"SMOOTH_MATERIALS", join_material_set(sets.kerb_materials)},
                         {"ROUGH_MATERIALS", join_material_set(sets.grass_materials)},
                         {"LINES_MATERIALS", join_material_set(sets.line_materials)}};
    write_ini_section(out, "RAIN_FX", rain);
    // Numbered by place in the span, so the sections run LIGHT_0, LIGHT_1 and on without gaps;
    // light_spots_of_props has already left out the unusable lights.
    for (std::size_t n = 0; n < lights.size(); ++n) {
        const LightSpot& light = lights[n];
        assert(light.lamp != nullptr && "a light spot names its lamp");
        const LampDef& lamp = *light.lamp;
        const Vec4 c = lamp.colour;
        const Pair pairs[] = {
            {"POSITION", fixed3(light.position)},
            {"DIRECTION", fixed3(light.direction)},
            {"COLOR", fmt::format("{}, {}, {}, {}", ini_number(c.r), ini_number(c.g), ini_number(c.b), ini_number(c.a))},
            {"RANGE", ini_number(lamp.range)},
            {"RANGE_GRADIENT_OFFSET", "0.2"},
            {"SPOT", ini_number(lamp.spot)},
            {"SPOT_SHARPNESS", "0.3"},
            {"FADE_AT", "600"},
            {"FADE_SMOOTH", "100"},
            {"CONDITION", "NIGHT_SMOOTH"},
        };
        write_ini_section(out, fmt::format("LIGHT_{}", n), pairs);
    }
    // The constant values below are never empty, so without this test the section would be written
    // with no materials in it.
    if (!sets.emissive_materials.empty()) {
        const Pair glow[] = {{"MATERIALS", join_material_set(sets.emissive_materials)},
                             {"CONDITION", "NIGHT_SMOOTH"},
                             {"KEY_0", "ksEmissive"},
                             {"VALUE_0", "255, 236, 200, 0.6"}};
        write_ini_section(out, "MATERIAL_ADJUSTMENT_0", glow);
    }
    return out;
}

}  // namespace korvath
