#include "export/extras.hpp"

#include <cassert>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "notation.hpp"
#include "numeric.hpp"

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

std::string ini_key(std::string_view key, float v) {
    std::string out(key);
    out += '=';
    append_ini_number(out, v);
    return out;
}

// Index of the sample whose s is nearest to `target`: the first of equally near ones.
std::size_t sample_nearest_s(std::span<const RoadSample> lap, float target) {
    std::size_t best = 0;
    float best_d = std::fabs(lap[0].s - target);
    for (std::size_t i = 1; i < lap.size(); ++i) {
        const float d = std::fabs(lap[i].s - target);
        if (d < best_d || (best_d != best_d && d == d)) {  // a NaN distance is never nearest
            best = i;
            best_d = d;
        }
    }
    return best;
}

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
    return static_cast<std::uint32_t>(clamp_lenient<std::int64_t>(n, kMinCameras, kMaxCameras));
}

std::string write_cameras_ini(std::span<const RoadSample> lap, const HeightGrid& terrain) {
    assert(!lap.empty() && "cameras need a lap with samples");
    if (lap.empty()) return {};
    const float length = lap.back().s;
    const std::uint32_t n = camera_count_for_lap(length);

    std::vector<std::string> lines = {"[HEADER]", "VERSION=3", fmt::format("CAMERA_COUNT={}", n), "SET_NAME=TV 1"};
    lines.reserve(4 + 26 * n);
    for (std::uint32_t i = 0; i < n; ++i) {
        const float target = (static_cast<float>(i) + 0.5f) * length / static_cast<float>(n);
        const RoadSample& at = lap[sample_nearest_s(lap, target)];
        const float sign = i % 2 == 0 ? 1.0f : -1.0f;
        const float width = std::isnan(at.width) ? 0.0f : at.width;
        const float d = width * 0.5f + kCameraSideMargin_m;
        Vec3 camera = at.pos + sign * d * at.left;
        camera.y = grid_height_at(terrain, camera.x, camera.z) + kCameraHeight_m;
        const Vec3 f = (at.pos - camera) / glm::length(at.pos - camera);
        Vec3 up{-f.x * f.y, 1.0f - f.y * f.y, -f.z * f.y};
        up /= glm::length(up);
        if (!std::isfinite(up.x) || !std::isfinite(up.y) || !std::isfinite(up.z)) up = {0.0f, 1.0f, 0.0f};

        lines.push_back("");
        lines.push_back(fmt::format("[CAMERA_{}]", i));
        lines.push_back(fmt::format("NAME=cam{}", i));
        lines.push_back("POSITION=" + ini_vector(camera));
        lines.push_back("FORWARD=" + ini_vector(f));
        lines.push_back("UP=" + ini_vector(up));
        lines.push_back("MIN_FOV=1");
        lines.push_back("MAX_FOV=6");
        lines.push_back(ini_key("IN_POINT", static_cast<float>(i) / static_cast<float>(n)));
        lines.push_back(ini_key("OUT_POINT", static_cast<float>(i + 1) / static_cast<float>(n)));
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

}  // namespace korvath
