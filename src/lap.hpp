#pragma once
// The driven lap of a layout: the main road with the layout's shortcuts taken, resampled
// evenly and turned to start where the layout says.

#include <cstdint>
#include <span>
#include <vector>

#include "doc.hpp"
#include "result.hpp"
#include "road.hpp"

namespace korvath {

// Where a lap sample comes from.
struct LapSource {
    std::uint64_t road = 0;    // index into Doc::roads
    std::uint64_t sample = 0;  // index into that road's 1 m samples (main road: below its
                               // distinct sample count)
    bool operator==(const LapSource&) const = default;
};

// A stretch of one road's samples, both ends inclusive.
struct RoadSpan {
    std::uint64_t road = 0;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    bool operator==(const RoadSpan&) const = default;
};

struct Lap {
    std::vector<RoadSample> samples;  // driving order, at most 1 m apart, s from the lap's
                                      // start; a closed lap ends with a copy of its first
    std::vector<LapSource> sources;   // one per sample
    std::vector<RoadSpan> unused;     // shortcut roads not taken (whole, road order), then
                                      // per taken shortcut the main-road runs it skips
    bool closed = false;              // the main road's
};

// A lap longer than this many samples is refused (only absurd widths let shortcuts join
// roads that far apart).
inline constexpr std::uint64_t kMaxLapSamples = kMaxRoadSamples;

// The layout's lap. `samples` holds one 1 m list per road of doc.roads (sample_all_roads_1m
// of the same Doc). The main road is the first Main road with at least 3 control points; it
// must sample to at least 3 samples ("Draw a road first (at least 3 points)."; when a
// control point's position is not finite, which only a damaged file gives, the message
// names that point instead; when no point has a usable width, "No point of the main road
// has a valid width (the project file is damaged there)."). Every listed shortcut must be a Shortcut road with at
// least 2 samples whose ends lie on the main road (within half of both widths), running with
// the road on an open one; taken shortcuts must not overlap. Fails with the first broken
// rule's message, naming the layout as `layout "name"` (or "this layout"). Without
// shortcuts and with start_m 0 (or an open road) the lap is the main road's samples as
// they are; otherwise the walk is resampled at equal spacing (at most 1 m) and a closed lap
// is turned to start at the sample nearest start_m (wrapping).
Result<Lap> build_layout_lap(const Doc& doc, std::span<const std::vector<RoadSample>> samples, const Layout& layout);

// Whole spans (road, 0, count - 1) of every Shortcut road not in `excluded` that has at
// least 2 samples, in road order.
std::vector<RoadSpan> list_unused_shortcut_spans(std::span<const Road> roads,
                                                 std::span<const std::vector<RoadSample>> samples,
                                                 std::span<const std::uint64_t> excluded);

// (start + i) mod n for i = from ... to - 1; empty when to <= from. n must not be 0.
std::vector<std::uint64_t> cyclic_index_range(std::uint64_t start, std::uint64_t from, std::uint64_t to, std::uint64_t n);

// How far beyond the edge of the track a pit road's end may lie for the pit lane's AI line
// to join it there, m.
inline constexpr float kPitEndReach_m = 10.0f;

// One end of the pit road that a layout's lap leaves behind.
struct PitEndOffLap {
    bool exit = false;        // the pit road's last sample; otherwise its first (the entry)
    Vec3 pos{0.0f};           // that sample's position
    float distance_m = 0.0f;  // beyond the nearest edge of the lap: least |pos - sample| - width / 2 (3D)
    bool operator==(const PitEndOffLap&) const = default;
};

// The ends of the pit road (`pit`, its 1 m samples, entry first) that the lap cannot reach:
// the end's nearest sample of the main road (`main`: the 1 m samples of road `main_road`,
// a loop when `main_closed`; the first of equally near distinct samples, in 3D) lies in a
// stretch the lap's shortcuts leave out, and the end lies more than kPitEndReach_m beyond
// the edge of every lap sample. A pit lane line built on such a lap would join the pit road across the
// infield. Entry first. Nothing for a lap that leaves out none of the main road (so for
// every layout without shortcuts), for a pit road or main road without samples, or where
// the distance is not a number.
std::vector<PitEndOffLap> pit_ends_off_lap(const Lap& lap, std::uint64_t main_road, std::span<const RoadSample> main,
                                           bool main_closed, std::span<const RoadSample> pit);

// Whether the lap leaves out some stretch of road `road` (a run of `unused` on it).
bool lap_leaves_out(const Lap& lap, std::uint64_t road);

// Lap sample i of the resampled positions: tangent from the neighbours (across the seam on
// a closed lap), the level side vector turned about it by asin(clamp(left_y, -1, 1)) so a
// level tangent's left has height left_y, up = tangent x left; pos = points[i]. Width, s and
// point are left to the caller.
RoadSample lap_sample_at(std::span<const Vec3> points, std::size_t i, bool closed, float left_y);

}  // namespace korvath
