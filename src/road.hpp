#pragma once
// Road geometry: even arc-length samples of a road's spline with banked cross-section
// frames, a spatial hash for nearest-sample queries, and the conversion of a drawn stroke
// into control points.
//
// Sections: Samples

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "doc.hpp"
#include "vec.hpp"

namespace korvath {

// ---------------------------------------------------------------------------------------
// Samples

// One sample of a road. Samples are evenly spaced along the road (every caller uses a
// 1 m step) and never stored in the project file.
struct RoadSample {
    std::uint64_t point = 0;   // index into Road::points of the control point starting this
                               // sample's segment (the last sample of an open road names the
                               // second-to-last kept control point)
    Vec3 pos{0.0f};            // local metres, bridge lift included in y
    Vec3 tangent{0.0f, 0.0f, 1.0f};  // unit direction of travel; (0, 0, 1) when undefined
    Vec3 left{1.0f, 0.0f, 0.0f};     // unit, towards the left edge, turned by the banking
    Vec3 up{0.0f, 1.0f, 0.0f};       // unit surface normal, tangent x left
    float width = 0.0f;        // m, half on each side of pos
    float s = 0.0f;            // m along the road from the first sample, without the lift
};

// A road whose sample list would hold more samples than this yields no samples (2000 km at
// 1 m), so a point far away in a file cannot exhaust memory.
inline constexpr std::uint64_t kMaxRoadSamples = 2'000'000;

// All roads sampled together hold at most this many samples: the road that would pass it
// and every road after it get empty lists.
inline constexpr std::uint64_t kMaxTotalRoadSamples = 4'000'000;

// The orthonormal cross-section axes of a direction of travel.
struct RoadFrame {
    Vec3 tangent{0.0f, 0.0f, 1.0f};
    Vec3 left{1.0f, 0.0f, 0.0f};
    Vec3 up{0.0f, 1.0f, 0.0f};
};

// Frame of the direction `d` (any length) banked by `bank_rad` (right-handed about the
// tangent, so positive raises the left edge). A d without a finite direction gives the
// tangent (0, 0, 1); a vertical tangent gives the unbanked left (1, 0, 0); a banking angle
// that is not finite counts as 0.
RoadFrame road_frame(Vec3 d, float bank_rad);

// The point at u in [0, 1] of the centripetal Catmull-Rom segment from p1 to p2 (Barry-
// Goldman pyramid, knot gaps sqrt of the 3D distance, at least 0.0001). u = 0 gives p1,
// u = 1 gives p2.
Vec3 eval_centripetal_catmull_rom(Vec3 p0, Vec3 p1, Vec3 p2, Vec3 p3, float u);

// Control position i of the spline through `kept` (the culled control positions, at least
// 2): kept[i] inside the list; on a closed road i wraps modulo the count; on an open road
// i < 0 is the phantom start 2 kept[0] - kept[1] and i >= count the phantom end.
Vec3 control_position_with_phantom_ends(std::span<const Vec3> kept, bool closed, std::int64_t i);

// The road's samples spaced evenly at most `step` m apart (> 0; every caller passes 1)
// along its centripetal Catmull-Rom spline, with width and banking blended by a smoothstep
// of the spline parameter and the road's bridge lifts added to the heights.
// Control points closer than 0.5 m to the previously kept one (or at a NaN distance) are
// culled; a closed road also drops a last point within 0.5 m of its first. Empty when fewer
// than 2 points remain (3 on a closed road), when step is not > 0, when the length is
// infinite or when more than kMaxRoadSamples samples would result. Otherwise at least 2
// samples, s rising from 0 to the length L in equal steps; a closed road's last sample
// repeats the first's position, width and tangent.
std::vector<RoadSample> sample_road_by_arc_length(const Road& road, float step);

// One 1 m sample list per road, in road order: an empty list for a road without samples,
// and from the road that would pass kMaxTotalRoadSamples on.
std::vector<std::vector<RoadSample>> sample_all_roads_1m(std::span<const Road> roads);

}  // namespace korvath
