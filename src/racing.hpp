#pragma once
// The racing line of a lap: lateral offsets that smooth the line within the road (coarse to
// fine relaxation of its fourth difference), the radius of the resulting line and the
// speeds it allows.

#include <cstddef>
#include <span>
#include <vector>

#include "road.hpp"
#include "vec.hpp"

namespace korvath {

// One entry per lap sample used, in sample order.
struct RacingLine {
    std::vector<Vec3> points;     // pos + left * offset
    std::vector<float> offsets;   // m along the sample's left, |offset| <= max(width / 2 - 1, 0)
    std::vector<float> radii;     // m, at most 10000
    std::vector<float> speeds;    // m/s, at most 80
};

inline constexpr float kRacingMaxRadius = 10000.0f;  // m: a straight
inline constexpr float kRacingMaxSpeed = 80.0f;      // m/s
inline constexpr float kRacingLateralAccel = 1.2f * 9.81f;  // m/s^2, 11.772001 in floats

// The racing line of the first `count` samples (at most all of them; a closed lap is passed
// without its closing copy, so sample count - 1 is followed by sample 0). Fewer than 5
// samples stay on the centre line. An open line starts and ends on the centre line. Radii
// by racing_line_radius_at, speeds by speed_profile_from_radius with a limit of 80 m/s.
RacingLine optimise_racing_line(std::span<const RoadSample> samples, std::size_t count, bool closed);

// The same line's offsets and points alone, radii and speeds left empty: for callers that
// work those out over points of their own.
RacingLine racing_line_points(std::span<const RoadSample> samples, std::size_t count, bool closed);

// Radius in the ground plane (x, z) of the circle through points i - step, i and i + step
// (indices wrapped on a closed line, clamped to the ends on an open one): 10000 when twice
// the triangle's area is below 1e-6 or the result is not a number, never more than 10000.
float turn_radius_at(std::span<const Vec3> points, std::size_t i, std::size_t step, bool closed);

// turn_radius_at for every point.
std::vector<float> turn_radii_from_points(std::span<const Vec3> points, bool closed, std::size_t step);

// The racing line's radius at point i: neighbours 4 points away.
float racing_line_radius_at(std::span<const Vec3> points, std::size_t i, bool closed);

// Speeds (m/s) for the points: min(limit, sqrt(11.772001 radius), 80) with NaN terms passed
// over, then limited by accelerating at most 12 m^2/s^2 of squared speed per metre after
// every point and braking at most 20 before it (3D distances; on a closed line across the
// start, both passes run twice). One speed per entry of the shortest of the three lists.
std::vector<float> speed_profile_from_radius(std::span<const Vec3> points, std::span<const float> radii, bool closed,
                                             std::span<const float> limits);

}  // namespace korvath
