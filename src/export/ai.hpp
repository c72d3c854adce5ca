#pragma once
// The AI line files of a layout: "ai/fast_lane.ai", the racing line around the lap, and
// "ai/pit_lane.ai", which follows the racing line, leaves it before the pit entry, runs
// down the pit road at the pit speed and rejoins after the pit exit.
//
// File layout (little-endian, i32 and f32; n points):
//   0          i32 7 (version), i32 n, i32 0, i32 0
//   16         n x {f32 x, y, z, distance along the line from point 0, i32 id}
//   16 + 20n   i32 n, then n x 18 f32 extras (speed, gas, brake, lateral g, radius, sides,
//              camber, turn direction, normal, distance to next, forward, 0, grade)
//   20 + 92n   grid header: i32 1; f32 X1, 0, Z1; f32 X0, 0, Z0; i32 10; f32 10; i32 nx
//   60 + 92n   nx columns: i32 nz, then nz cells: i32 k, k x i32 ids nearest to the
//              cell's centre (x, z), nearest first; k = min(n, 10)
// The grid covers the points' extent plus 350 m on each side in 10 m cells.

#include <cstdint>
#include <span>
#include <vector>

#include "result.hpp"
#include "road.hpp"
#include "vec.hpp"

namespace korvath {

class Workers;

// One point of a line.
struct AiPoint {
    float side_left = 0.0f;   // m from the point to the road's left edge
    float side_right = 0.0f;  // m to its right edge
    Vec3 pos{0.0f};
    float speed = 0.0f;   // m/s
    float radius = 0.0f;  // m, 0 where none is known
    Vec3 normal{0.0f, 1.0f, 0.0f};  // the road's banked up vector
    float camber = 0.0f;  // rad, positive when the left side is higher
};

// Grid cells per side, and the size of a cell, as the game's format fixes them.
inline constexpr std::uint64_t kAiGridMaxCells = 2048;
inline constexpr float kAiGridCell_m = 10.0f;
inline constexpr float kAiGridMargin_m = 350.0f;
inline constexpr std::uint32_t kAiIdsPerCell = 10;

// Speed in the pit zone: 60 km/h.
inline constexpr float kPitSpeed = 16.666668f;

// The file's bytes. On a closed line the point after the last is the first; on an open one
// the last point is its own next (distance 0, forward (0, 0, 1)). Gas 1 where the next
// point is faster, brake (v^2 - vn^2) / (2 d) / 10 held to 0 ... 1 where it is slower, gas
// 0.35 otherwise. The grid's extremes are taken in double over the points whose x and z
// are numbers; a point with a NaN coordinate is listed only after all others. Fails with
// "The track is too large to export ({:.0f} m across)." past kAiGridMaxCells cells a side
// (an infinite coordinate included).
// No points: the 60-byte file with nx 0 and the extremes at -+FLT_MAX, no margin.
// The grid's cells are searched on the program's shared workers, or on `workers`: the
// bytes are the same whatever the number of threads.
Result<std::vector<std::uint8_t>> write_ai_file(std::span<const AiPoint> points, bool closed);
Result<std::vector<std::uint8_t>> write_ai_file(std::span<const AiPoint> points, bool closed, Workers& workers);

// The widest vectors, in bits, the grid's search may use where the processor has them:
// 128 (the baseline every processor has), 256 or 512; 512 unless told otherwise. The bytes
// are the same whichever it takes. For tests of every form.
void set_ai_grid_vector_bits(unsigned bits);

// The racing line's file. `lap` is the layout's lap as it is built: a closed one ends on a
// copy of its first sample, which is not a point of its own (500 samples, 499 points),
// also where rounding put it a little off (within 1 cm); a closed list without that copy
// (its last sample elsewhere than its first) is taken whole.
// Its grid is searched on the program's shared workers, or on `workers`, as write_ai_file's.
Result<std::vector<std::uint8_t>> build_fast_lane_ai(std::span<const RoadSample> lap, bool closed);
Result<std::vector<std::uint8_t>> build_fast_lane_ai(std::span<const RoadSample> lap, bool closed, Workers& workers);

// The pit lane's file: `lap` as for build_fast_lane_ai, `pit` the pit road's 1 m samples
// in either direction (one drawn against the lap is reversed first). The points: the
// racing line to 40 m before the lap point nearest the pit entry, a smoothstep join to the
// pit road, its samples (16.666668 m/s where the road is at least 0.95 of its widest, 80
// elsewhere before the speed profile), a join back to the racing line 40 m past the lap
// point nearest the pit exit, and then: on a closed lap that point again, so the line ends
// where it began; on an open lap the rest of the lap to its end. Speeds and radii then
// come from the points' own radii (neighbours 4 away) with those speeds as caps. Fewer than
// 3 lap points or 2 pit samples give the empty file.
// On the shared workers, or on `workers`, as the fast lane.
Result<std::vector<std::uint8_t>> build_pit_lane_ai(std::span<const RoadSample> lap, bool lap_closed,
                                                    std::span<const RoadSample> pit);
Result<std::vector<std::uint8_t>> build_pit_lane_ai(std::span<const RoadSample> lap, bool lap_closed,
                                                    std::span<const RoadSample> pit, Workers& workers);

// The samples in reverse order with tangent and left negated; up, width and point kept;
// s becomes L - s with L the s of the last input sample.
std::vector<RoadSample> reverse_road_samples(std::span<const RoadSample> samples);

}  // namespace korvath
