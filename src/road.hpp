#pragma once
// Road geometry: even arc-length samples of a road's spline with banked cross-section
// frames, a spatial hash for nearest-sample queries, and the conversion of a drawn stroke
// into control points; pit lanes joined to the main road and shortcut ends snapped onto it.
//
// Sections: Samples | Nearest-sample hash | Sketched roads | Pit joins and shortcut ends

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "doc.hpp"
#include "vec.hpp"

namespace korvath {

class Workers;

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

// Control point i (< the count) as every builder reads it. Only a damaged project file holds
// a width that is not a finite positive number, or a bank or a position that is not finite:
// such a width, bank or height is taken from the nearest point along the road that has a
// usable one (the nearer by index, the earlier on a tie, round the seam of a closed road;
// a height from a point whose position is finite), so that the road stays whole and every
// output of it finite; a bank with no usable one anywhere is 0. None when the point has no
// ground position (x or z not finite: it is left out, as a point on top of its neighbour
// would be), or nothing can stand for its width or height: the road has no usable one.
std::optional<CtrlPt> usable_control_point(const Road& road, std::size_t i);

// Control position i of the spline through `kept` (the culled control positions, at least
// 2): kept[i] inside the list; on a closed road i wraps modulo the count; on an open road
// i < 0 is the phantom start 2 kept[0] - kept[1] and i >= count the phantom end.
Vec3 control_position_with_phantom_ends(std::span<const Vec3> kept, bool closed, std::int64_t i);

// The road's samples spaced evenly at most `step` m apart (> 0; every caller passes 1)
// along its centripetal Catmull-Rom spline, with width and banking blended by a smoothstep
// of the spline parameter and the road's bridge lifts added to the heights.
// The points are read as usable_control_point makes them (one with no ground position left
// out); those closer than 0.5 m to the previously kept one are culled; a closed road also
// drops a last point within 0.5 m of its first. Empty when no point has a usable width, fewer
// than 2 points remain (3 on a closed road), when step is not > 0, when the length is
// infinite or when more than kMaxRoadSamples samples would result. Otherwise at least 2
// samples, s rising from 0 to the length L in equal steps; a closed road's last sample
// repeats the first's position, width and tangent.
// Roads of thousands of samples are sampled in runs on the program's pool (shared_workers).
std::vector<RoadSample> sample_road_by_arc_length(const Road& road, float step);

// The same on `workers`: the same samples bit for bit whatever its number of helpers (with
// none, or for a road of fewer samples, all in order on the calling thread). May be called
// from inside the pool's own batches and tasks.
std::vector<RoadSample> sample_road_by_arc_length(const Road& road, float step, Workers& workers);

// A closed road's samples with its seam shut, as its meshes are lofted: the last sample,
// which the sampler evaluates at the end of the spline apart from the first and so a
// rounding away from it, becomes a copy of the first but for its s (kept, so that texture
// coordinates run on to the end). Other lists (open, fewer than 3 samples) are copied as
// they are.
std::vector<RoadSample> samples_with_seam_shut(std::span<const RoadSample> samples, bool closed);

// sample_road_by_arc_length without the frames, for callers that need only where the road
// runs and how wide it is: tangent, left and up keep their defaults, every other field is
// the same bit for bit, and so is the number of samples.
std::vector<RoadSample> sample_road_course_by_arc_length(const Road& road, float step);

// Where a stretch of a road's course may run: the spline between some rows of its
// arc-length table (a whole segment between control points, or a run of its 32 pieces)
// lies within [x0, x1] x [z0, z1] horizontally, floats as evaluated included, and its
// samples are at most `width` wide (+infinity where the widths are not numbers).
struct CoursePiece {
    double x0 = 0.0, x1 = 0.0, z0 = 0.0, z1 = 0.0;
    double width = 0.0;
};

// Some of a road's course samples: those of the pieces a caller asked for.
struct PartialCourse {
    std::vector<RoadSample> samples;  // in road order
    std::size_t count = 0;            // samples of the whole course
    float length = 0.0f;              // s of its last sample
};

// sample_road_course_by_arc_length (the same count, and each kept sample the same bit for
// bit) keeping only the samples of stretches for which `wanted` holds: first asked of each
// whole segment, then of the runs of a segment wanted; the road's last piece is always
// kept. Samples not kept are not evaluated, which is what makes it cheaper.
PartialCourse sample_road_course_where(const Road& road, float step,
                                       const std::function<bool(const CoursePiece&)>& wanted);

// sample_road_by_arc_length into the caller's list (cleared first), with working lists
// kept between calls: a view that samples every road every frame allocates nothing once
// its lists have grown. Same samples, bit for bit.
class RoadSampler {
public:
    RoadSampler();
    ~RoadSampler();
    RoadSampler(RoadSampler&&) noexcept;
    RoadSampler& operator=(RoadSampler&&) noexcept;

    void sample(const Road& road, float step, std::vector<RoadSample>& out);

    struct Memory;

private:
    std::unique_ptr<Memory> memory_;
};

// One 1 m sample list per road, in road order: an empty list for a road without samples,
// and from the road that would pass kMaxTotalRoadSamples on.
std::vector<std::vector<RoadSample>> sample_all_roads_1m(std::span<const Road> roads);

// The same with the samples of road `known` already at hand (sample_road_by_arc_length of
// roads[known] at step 1), taken over instead of sampling that road again.
std::vector<std::vector<RoadSample>> sample_all_roads_1m(std::span<const Road> roads, std::size_t known,
                                                         std::vector<RoadSample> known_samples);

// The 1 m samples of the roads that a run of work sampled (sample_road_by_arc_length at step
// 1), kept for the next run: the preview rebuild samples the same records several times
// (the main road for the re-anchoring, the joins and the snaps, roads that a join or a snap
// left alone again for the next step), and an edit changes a few roads while the next
// rebuild samples them all again. A road is known by all that the sampler reads of it, bit
// for bit: its points' pos, width and bank_deg, `closed`, and its lifts' s, lift, half_deck
// and ramp; equal records have equal samples. Its other fields (kind, style, profile) do
// not matter. Not thread-safe: one thread uses it; the lists it hands out are immutable
// and may be read anywhere.
// It keeps at most kMaxRememberedSamples samples in at most kMaxRememberedRoads lists, and
// from one round to the next only those asked for in the round that ended.
class RoadSampleMemo {
public:
    using Samples = std::shared_ptr<const std::vector<RoadSample>>;

    static constexpr std::uint64_t kMaxRememberedSamples = 1'000'000;
    static constexpr std::size_t kMaxRememberedRoads = 4096;

    // sample_road_by_arc_length(road, 1): the list kept for an equal record, else sampled
    // now (and kept while there is room). Never null.
    Samples samples_1m(const Road& road);

    // Ends a round (a rebuild): the lists not asked for since the last call are dropped.
    void next_round();

    std::uint64_t remembered_samples() const { return samples_; }
    std::size_t remembered_roads() const { return entries_.size(); }

private:
    struct Entry {
        std::vector<std::uint32_t> key;  // the sampled fields' bits (sampled_fields_key)
        Samples samples;
        std::uint64_t round = 0;  // the last round it was asked for in
    };
    void forget_unused(std::uint64_t before_round);

    std::unordered_multimap<std::uint64_t, Entry> entries_;  // by the key's hash
    std::uint64_t round_ = 0;
    std::uint64_t samples_ = 0;
};

// The lists of sample_all_roads_1m (the same samples, the same empty lists past
// kMaxTotalRoadSamples), taken through `memo`.
std::vector<std::vector<RoadSample>> sample_all_roads_1m(std::span<const Road> roads, RoadSampleMemo& memo);

// The same as the memo's shared lists, not copied (an empty list where that gives none).
std::vector<RoadSampleMemo::Samples> shared_samples_1m(std::span<const Road> roads, RoadSampleMemo& memo);

// ---------------------------------------------------------------------------------------
// Nearest-sample hash

// Sample indices of one sample list bucketed by 10 m ground cells (floor(x / 10),
// floor(z / 10)) in 64-bit cell coordinates, so no coordinate can overflow a cell index.
// The cells are kept sorted rather than hashed: a query walks a few rows of neighbouring
// cells, and sorted runs make each row one contiguous stretch.
// Refers to the list it was built from: the list must outlive the hash and stay unchanged.
struct RoadPointHash {
    std::span<const RoadSample> samples;

    // The occupied cells sorted by (cz, cx); each names its run of `points` and bounds
    // their finite coordinates, so a query passes over cells that cannot hold a nearer one.
    struct Cell {
        std::int64_t cx = 0;
        std::uint32_t begin = 0;
        std::uint32_t count = 0;
        Vec3 lo{0.0f};
        Vec3 hi{0.0f};
    };
    // The occupied rows of cells sorted by cz, each naming its run of `cells`: a query's
    // rows are one run of this list, found by one binary search.
    struct Row {
        std::int64_t cz = 0;
        std::uint32_t begin = 0;
        std::uint32_t count = 0;
    };
    std::vector<Row> rows;
    std::vector<Cell> cells;
    // Where the occupied cells' bounding rectangle is small (at most 16 cells per sample),
    // a dense table of it gives each cell's index in `cells` (UINT32_MAX where empty) and
    // queries read it directly; otherwise it is empty and the rows are searched.
    std::vector<std::uint32_t> grid;
    std::int64_t grid_x0 = 0, grid_z0 = 0;
    std::uint64_t grid_nx = 0, grid_nz = 0;
    std::vector<Vec3> points;            // sample positions, cell by cell
    std::vector<std::uint32_t> indices;  // their sample indices, ascending within a cell
};

// The cell coordinate of a ground coordinate: floor(c / 10), saturating; NaN gives 0.
std::int64_t road_hash_cell(float c);

RoadPointHash build_road_point_hash(std::span<const RoadSample> samples);

// One hash per sample list, in the same order; each refers to its list in `lists`.
std::vector<RoadPointHash> build_road_point_hashes(const std::vector<std::vector<RoadSample>>& lists);

// Index of the sample nearest to p (3D) among those whose distance is at most r, walking
// the cells within ceil(r / 10) of p's cell row by row (z, then x) and keeping the first of
// equally near samples in that walk. None for an empty hash, a negative radius or a NaN
// radius. Allocates nothing; a radius whose walk would cover more cells than the list has
// samples tests the samples directly, with the same result.
std::optional<std::size_t> nearest_road_point_index_within(const RoadPointHash& hash, Vec3 p, float r);

// The same query returning the sample itself (null when none).
const RoadSample* nearest_road_point_within(const RoadPointHash& hash, Vec3 p, float r);

// Whether that query finds a sample, without looking for the nearest: a cheaper test.
bool any_road_point_within(const RoadPointHash& hash, Vec3 p, float r);

// Distance along a road of `length` m between s and t, the short way round when it is
// closed.
inline float distance_along(float s, float t, float length, bool closed) {
    float d = std::fabs(s - t);
    if (closed) {
        const float other = length - d;
        if (other < d) d = other;
    }
    return d;
}

// Whether s lies on one of the road's bridge decks: within some lift's half_deck of its
// centre, along a road of `length` m (the s of its last sample).
inline bool on_bridge_deck(const Road& road, float s, float length) {
    for (const BridgeLift& lift : road.profile.bridge_lifts) {
        if (lift.half_deck >= distance_along(s, lift.s, length, road.closed)) return true;
    }
    return false;
}

// Index of the sample nearest to p (3D) by a plain walk of the list: the first of equally
// near ones, and 0 when the list is empty or no distance is a number.
std::size_t nearest_sample_index(std::span<const RoadSample> samples, Vec3 p);

// ---------------------------------------------------------------------------------------
// Sketched roads

struct SketchedRoad {
    std::vector<Vec3> points;  // control positions in drawing order, first = stroke's first
    bool closed = false;       // at least 4 points and the ends less than 30 m apart; both
                               // ends stay in the list, the caller drops the duplicate
};

// A freehand stroke (local metres, drawing order) as control positions: resampled every
// 2 m, smoothed by a 7-point moving average, simplified at 1.5 m (Douglas-Peucker) and cut
// into spans of at most 60 m. Nothing for fewer than 2 points, a length under 20 m or not a
// number, or a stroke too long to resample (over 2 x kMaxRoadSamples m).
std::optional<SketchedRoad> polyline_to_control_points(std::span<const Vec3> points);

// Appends a (1 - f) + b f for f = i / pieces, i = 1 ... pieces; the last appended is b.
void subdivide_control_span(Vec3 a, Vec3 b, std::uint64_t pieces, std::vector<Vec3>& out);

// ---------------------------------------------------------------------------------------
// Pit joins and shortcut ends
//
// Both run only while the resolved copy of a document is made; the live document keeps its
// roads as drawn. Their main road is the first Main road with at least 2 control points
// (laps and checks ask for 3), read through its 1 m samples. Nearest main samples are found
// by a linear scan by 3D distance, the first of equally near ones winning.

// Metres of main road over which a joined pit lane grows from 8 % to its full width.
inline constexpr float kPitTaperLength = 70.0f;

// Index of the main road of pit joins and shortcut snapping; none when no Main road has
// at least 2 control points.
std::optional<std::size_t> pit_join_main_road(std::span<const Road> roads);

// A copy of every road, same order and length, in which each Pit road with join_track on
// and at least 2 control points grows, at each end whose horizontal distance to its
// nearest main sample is at most half that sample's width + the end's width + 25 m, eight
// new points G0 ... G7 along the main road's edge: 70, 60, ... 0 m from that sample (wrapped
// on a closed main road, clamped on an open one), widths 8 % to 100 % of the end's width,
// at the main road's height and banking (as seen in the pit lane's direction). G7 takes the
// end's style; the end itself is dropped when it lies closer to G7 than the larger of the
// main sample's width and 1.5 x its own width. An end at a NaN distance stays as drawn,
// and so do the pit lanes past kMaxTotalRoadSamples samples (main road included). Without
// a main road of at least 2 samples the roads are copied unchanged; only the points of pit
// lanes ever change.
std::vector<Road> join_pit_lanes_to_track(std::span<const Road> roads);

// The same with the main road's 1 m samples already at hand (`main` must be
// sample_road_by_arc_length of roads[*pit_join_main_road(roads)] at step 1).
std::vector<Road> join_pit_lanes_to_track(std::span<const Road> roads, std::span<const RoadSample> main);

// The same with the pit lanes' samples taken through `memo`.
std::vector<Road> join_pit_lanes_to_track(std::span<const Road> roads, std::span<const RoadSample> main,
                                          RoadSampleMemo& memo);

// Moves the first and the last point of each Shortcut road of at least 2 control points
// onto its nearest main sample (all three coordinates) when that sample lies within half
// its width + 15 m (3D; a NaN distance moves nothing). Nothing else changes; without a main
// road, or when it yields no samples, nothing changes at all.
void snap_shortcut_ends_to_main_road(std::span<Road> roads);

// The same with the main road's 1 m samples at hand, as for join_pit_lanes_to_track.
void snap_shortcut_ends_to_main_road(std::span<Road> roads, std::span<const RoadSample> main);

// Index of the main road of laps, checks and automatic props: the first Main road with at
// least 3 control points; none without one.
std::optional<std::size_t> lap_main_road(std::span<const Road> roads);

// Index of the pit road that the dummies, the AI pit line and the pit furniture use: the
// first Pit road with at least 2 control points (a later one is never looked at); none
// without one.
std::optional<std::size_t> first_pit_road(std::span<const Road> roads);

// Where a pit road has its full width: from the s of its first to the s of its last sample
// at least 0.95 x its widest (NaN widths ignored); 0 .. 0 when no width is a number.
struct PitZone {
    float start = 0.0f;  // m
    float end = 0.0f;    // m
};
PitZone pit_full_width_zone(std::span<const RoadSample> pit);

}  // namespace korvath
