#pragma once
// Where roads cross in plan view, the document's bridges kept on those crossings, and the
// bridges themselves: the upper road lifted over a level deck between two ramps, and one
// concrete structure (slabs, abutments, piers) under all decks.
//
// Lifts exist only in a resolved copy of a document: the live document's lift lists stay
// empty. Every function here is pure apart from the two that change the list or document
// they are given.
//
// Sections: Crossings | Lifts | Structure

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "doc.hpp"
#include "mesh.hpp"
#include "road.hpp"
#include "vec.hpp"
#include "workers.hpp"

namespace korvath {

// ---------------------------------------------------------------------------------------
// Crossings

// One road at a crossing.
struct CrossingEnd {
    std::uint64_t road = 0;  // index into the searched road list (after pit joining)
    Vec2 dir{0.0f};          // (x, z) unit direction of the road's 1 m segment there
    float s = 0.0f;          // m along the road, interpolated within the segment
    float height = 0.0f;     // m: the segment's sample heights interpolated (lifts included)
    float reach = 0.0f;      // m: the road's outer half width at the segment's first sample
    bool operator==(const CrossingEnd&) const = default;
};

// Two roads, or two stretches of one road, crossing in plan view.
struct RoadCrossing {
    CrossingEnd a;     // the lower road index; on a road crossing itself, the earlier segment
    CrossingEnd b;     // the higher road index, or the later segment
    Vec2 point{0.0f};  // (x, z) of the crossing
    bool operator==(const RoadCrossing&) const = default;
};

// Segment k of a road joins its 1 m samples k and k + 1.
struct SegmentRef {
    std::uint32_t road = 0;
    std::uint32_t segment = 0;
};

// A 10 m ground cell of the crossing search. Stored cells have 32-bit coordinates; a
// neighbour of an edge cell may lie outside that range and then holds nothing.
struct CrossingCell {
    std::int64_t cx = 0;
    std::int64_t cz = 0;
    bool operator==(const CrossingCell&) const = default;
};

// Packed (cx, cz) cell keys to cell numbers, in one open-addressed table: a search looks
// nine cells up for every cell it enters, and a node-based map's lookups were a tenth of it.
class CellNumbers {
public:
    // The number of `key`, given `number` first where it had none; whether it was given.
    std::pair<std::uint32_t, bool> try_emplace(std::uint64_t key, std::uint32_t number);
    std::optional<std::uint32_t> find(std::uint64_t key) const;

private:
    static constexpr std::uint32_t kEmpty = UINT32_MAX;
    std::size_t slot_of(std::uint64_t key) const;
    std::vector<std::uint64_t> keys_;
    std::vector<std::uint32_t> numbers_;  // kEmpty: a free slot
    std::size_t count_ = 0;
};

// The segments of all roads by the 10 m cell of their midpoint, each cell's segments in
// road order and then segment order.
struct CrossingSegmentHash {
    CellNumbers cell_numbers;
    std::vector<std::uint32_t> cell_begin;  // per cell its first entry; one more at the end
    std::vector<SegmentRef> entries;
};

// A crossing as a search meets it, before the merge drops those near one found earlier:
// its ends' segments, and which of the nine cells around the first segment's holds the
// second (crossing_neighbour_cells' order). The first road and segment, that cell and the
// second road and segment place it in the search's order. Its ends' reach is still 0.
struct CrossingHit {
    RoadCrossing crossing;
    std::uint32_t segment_a = 0;
    std::uint32_t segment_b = 0;
    std::uint8_t cell = 0;
};

// One crossing search kept for the next: its crossings and, when it tested every pair it
// had (`complete`), its hits in order and the pairs it tested.
struct CrossingSearch {
    std::vector<RoadCrossing> crossings;
    std::vector<CrossingHit> hits;
    std::uint64_t pairs = 0;
    std::size_t roads = 0;  // of the list searched
    bool complete = false;
};

// floor(c / 10) saturated to 32 bits; NaN gives 0.
std::int32_t crossing_cell_coordinate(float c);

// The cell of the midpoint of segment (a, b) in the ground plane.
CrossingCell crossing_segment_cell(const RoadSample& a, const RoadSample& b);

// The hash of every segment of every list (lists with fewer than 2 samples add none).
CrossingSegmentHash build_crossing_segment_hash(std::span<const std::vector<RoadSample>> lists);

// The nine cells around `centre`, dz = -1, 0, +1 outside and dx = -1, 0, +1 inside.
std::array<CrossingCell, 9> crossing_neighbour_cells(CrossingCell centre);

// The segments of `cell` that come after (road, segment + 1): a later road, or the same
// road and a segment above segment + 1. Empty for a cell that holds nothing.
std::span<const SegmentRef> visit_crossing_hash_cell(const CrossingSegmentHash& hash, CrossingCell cell,
                                                     std::uint64_t road, std::uint64_t segment);

// Every crossing of the roads (each sampled at 1 m), in discovery order: by road, then
// segment, then neighbouring cell, then the cell's order. Pairs on one road less than
// 30 m apart along it (the short way round a closed road) are not compared; on an open
// road a crossing less than 30 m from either end is dropped; a crossing within 20 m of
// one found before (or at a NaN distance from it) is dropped. Parallel segments
// (|det| < 1e-9) never cross. Empty for fewer than two segments in all.
// A search tests at most 64 segment pairs per segment plus a million and then keeps what
// it found: tracks test a few dozen pairs per segment, and only roads piled onto each
// other come near the bound, which keeps such a file from stalling every rebuild.
std::vector<RoadCrossing> find_road_crossings(std::span<const Road> roads);

// The same with the roads' 1 m samples at hand (sample_all_roads_1m of `roads`).
std::vector<RoadCrossing> find_road_crossings(std::span<const Road> roads,
                                              std::span<const std::vector<RoadSample>> samples);

// The same, stretches of the roads searched side by side on `workers`: the same crossings in
// the same order. (Samples whose s is not finite or falls somewhere, and searches that
// reach the bound, are searched in order.)
std::vector<RoadCrossing> find_road_crossings(std::span<const Road> roads,
                                              std::span<const std::vector<RoadSample>> samples, Workers& workers);

// The same with the lists wherever they are kept (one view per road).
std::vector<RoadCrossing> find_road_crossings(std::span<const Road> roads,
                                              std::span<const std::span<const RoadSample>> samples, Workers& workers);

// The same, kept for find_road_crossings_again.
CrossingSearch search_road_crossings(std::span<const Road> roads, std::span<const std::span<const RoadSample>> samples,
                                     Workers& workers);

// find_road_crossings of `roads` (with their 1 m samples), the same crossings in the same
// order, where `before` searched the same list but for the roads flagged in `changed` (one
// flag per road): pairs of two unchanged roads give the hits they gave, and only pairs
// with a changed road are tested again. Searches in full when `before` is not complete,
// when the search could reach its bound, or where s is not finite or falls.
std::vector<RoadCrossing> find_road_crossings_again(const CrossingSearch& before, std::span<const Road> roads,
                                                    std::span<const std::span<const RoadSample>> samples,
                                                    std::span<const std::uint8_t> changed, Workers& workers);

// The same kept for the next search: its hits and an upper bound of the pairs tested.
// Where the changed roads hold most of the segments, the whole search is made instead (on
// `workers`, which the search of the changed pairs is not).
CrossingSearch search_road_crossings_again(const CrossingSearch& before, std::span<const Road> roads,
                                           std::span<const std::span<const RoadSample>> samples,
                                           std::span<const std::uint8_t> changed, Workers& workers);

// The bridge of `bridges` that belongs to a crossing at the ground point `point` (x, z):
// the nearest one at a distance of at most 40 m, the earlier of equally near ones; none
// when no bridge is that near (a bridge whose `at` is not finite never is). The one rule
// by which the lifts, the re-anchoring and the editor tie a bridge to its crossing.
std::optional<std::size_t> nearest_bridge(std::span<const Bridge> bridges, Vec2 point);

// Whether end `a` of crossing `c` is the one a bridge with direction `over` carries over:
// the end whose direction is more nearly parallel to it, |over . dir|, `a` on a tie and `b`
// when either product is not a number.
bool upper_is_a(const RoadCrossing& c, Vec2 over);

// Moves the document's bridges onto the crossings of its pit-joined roads: for each
// crossing in order the nearest bridge within 40 m (the earlier of equally near ones) takes
// the crossing point as `at` and, as `over`, the direction of the end more nearly parallel
// to its `over` (`a` on a tie, `b` when a product is NaN), turned to keep its sense. A
// bridge is written only when `at` moves more than 0.01 m or `over` more than 0.001;
// clearance_m never changes. A bridge that stands on a crossing already (it would not be
// written there) stays with it, and a crossing takes at most one bridge, which no later
// crossing takes from it: so re-anchoring the document it leaves changes nothing, and a
// restored undo step keeps its bridges.
void reanchor_bridges_to_crossings(Doc& doc);

// The same with the crossings of the document's pit-joined roads at hand
// (find_road_crossings of join_pit_lanes_to_track(doc.roads)).
void reanchor_bridges_to_crossings(Doc& doc, std::span<const RoadCrossing> crossings);

// ---------------------------------------------------------------------------------------
// Lifts

// A road carries at most this many lifts; crossings past it lift nothing (every lift is
// weighed at every sample of its road by the sampler, the sections and the terrain).
inline constexpr std::size_t kMaxBridgeLiftsPerRoad = 256;

// Per road the length of its 1 m sampling (the last sample's s), 0 for a road without
// samples.
std::vector<float> sampled_road_lengths(std::span<const Road> roads);

// For each crossing of `roads` (as they are before the call) with a bridge within 40 m:
// the end more nearly parallel to the bridge's `over` is lifted to clear the other by
// clearance_m + 1.2 m (never lowered: a lift of 0 still gets its deck), with a half deck
// of (lower reach + 13) / max(sin of the crossing angle, 0.2), at most 60 m, and ramps of
// at least 80 m keeping the grade at or below 12 %. On an open upper road both are fitted
// between the crossing and the nearer end. Appends one BridgeLift per matched crossing.
void raise_roads_over_bridges(std::vector<Road>& roads, std::span<const Bridge> bridges);

// The same with the roads' 1 m samples at hand (sample_all_roads_1m of `roads`).
void raise_roads_over_bridges(std::vector<Road>& roads, std::span<const Bridge> bridges,
                              std::span<const std::vector<RoadSample>> samples);

// The same with the roads' crossings at hand too (find_road_crossings of `roads` and
// `samples`, one view per road).
void raise_roads_over_bridges(std::vector<Road>& roads, std::span<const Bridge> bridges,
                              std::span<const std::span<const RoadSample>> samples,
                              std::span<const RoadCrossing> crossings);

// ---------------------------------------------------------------------------------------
// Structure

// One byte per segment of [first, last): 1 when the segment's two samples (k and k + 1)
// are both flagged, else 0; a sample past the flag list counts as unflagged.
std::vector<std::uint8_t> bridge_segment_mask(std::span<const std::uint8_t> flags, std::size_t first,
                                              std::size_t last);

// Nine ground points (x, z) = sample position + dir x half x (-1 + 0.25 i), i = 0 ... 8.
std::array<Vec2, 9> pier_cross_points(const RoadSample& sample, Vec2 dir, float half);

// The concrete under every deck of the resolved roads (samples: their 1 m lists, lifts
// included): per lift a slab lofted along its deck segments, per run of deck samples an
// abutment block beyond each end and piers about every 20 m down to 3 m below the lower
// road, each pier left out when a lower road passes under it. At most one item: object
// "bridge", material "concrete", physics "WALL"; none when nothing was built.
std::vector<SceneMesh> build_bridge_meshes(std::span<const Road> roads,
                                           std::span<const std::vector<RoadSample>> samples);

}  // namespace korvath
