#pragma once
// Trackside furniture along the driven lap of a layout: the start gantry with its lights
// over the timing line, braking boards before the corners that need them, numbered corner
// signs, marshal posts about every 300 m, and along the pit lane a concrete strip, wall and
// fence with posts, pit-wall stands and the pit-lane signs.
//
// Every piece reaches the result through append_mesh_to_material_bucket: pieces of equal
// physics surface, object name and material key share one item, so however many boards or
// posts a lap has, each kind is one item, in the order the buckets were first needed.
//
// Indices into a lap's samples are taken modulo n_u, its unique sample count (n - 1 on a
// closed lap, whose last sample repeats the first; n on an open one), made non-negative.
//
// Sections: Furniture | Buckets | Corners | Marshal posts | Pit lane

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "assets.hpp"
#include "doc.hpp"
#include "export/dummies.hpp"
#include "lap.hpp"
#include "mesh.hpp"
#include "prop_models.hpp"
#include "road.hpp"
#include "section.hpp"
#include "vec.hpp"

namespace korvath {

class Workers;

// ---------------------------------------------------------------------------------------
// Furniture

// The furniture of `lap` (the layout's lap, built from `lists`, the 1 m samples of every
// road of the resolved `doc`), each kind behind its switch of doc.furniture: the start
// gantry over the timing gate of `dummies` ("AC_TIME_0", else "AC_AB_START"; none without
// either), braking boards and corner signs, marshal posts, and the pit furniture of the
// first pit road (its signs only where `pit_lane` is on). The lap's sides, reaches and
// roads come from the rows of the roads it runs on. Items in the order their buckets were
// first needed; empty for a lap of 2 samples or fewer. Damaged widths or positions give
// fewer pieces, never a vertex that is not finite.
std::vector<SceneMesh> place_trackside_furniture(const Doc& doc, std::span<const std::vector<RoadSample>> lists,
                                                 const Lap& lap, bool pit_lane, std::span<const AcDummy> dummies);

// The same with the hash of the lap's samples at hand (build_road_point_hash), its parts
// built side by side on `workers` when given: the same items.
std::vector<SceneMesh> place_trackside_furniture(const Doc& doc, std::span<const std::vector<RoadSample>> lists,
                                                 const Lap& lap, const RoadPointHash& lap_hash, bool pit_lane,
                                                 std::span<const AcDummy> dummies, Workers* workers = nullptr);

// The centre of a timing gate (the mean of the positions of the first dummies named
// "{base}_L" and "{base}_R") and its horizontal forward (the left dummy's forward row
// without its height, at unit length; (0, 0, 1) where it has none). None without both.
struct TimingGate {
    Vec3 centre{0.0f};
    Vec3 forward{0.0f, 0.0f, 1.0f};
};
std::optional<TimingGate> find_timing_gate(std::span<const AcDummy> dummies, std::string_view base);

// The start gantry over `gate`: two metal legs ("WALL") 2.5 m beyond the half width w of
// the lap sample nearest the gate, each pushed out in 0.5 m steps while a sample of a road
// the lap never uses lies within its half width + 3 m of the leg's foot (never past
// w / 2 + 40 m), a white beam 5.8 .. 7.0 m up spanning both, the light housing over the
// gate and the start lights on its approach side, all object "gantry". `foreign` are the
// sample lists of the roads the lap never uses.
void push_start_gantry(std::vector<SceneMesh>& buckets, const TimingGate& gate, std::span<const RoadSample> lap,
                       std::span<const std::span<const RoadSample>> foreign);

// ---------------------------------------------------------------------------------------
// Buckets

// Merges `mesh` into the first bucket of equal physics (both none, or the same text),
// object name and material_key (assets.hpp) through append_mesh, dropping `material`; else
// appends a new item {mesh, material, object, physics} at the end. A mesh without indices
// changes nothing.
void append_mesh_to_material_bucket(std::vector<SceneMesh>& buckets, std::optional<std::string_view> physics,
                                    std::string_view object, MaterialRef material, MeshData mesh);

// ---------------------------------------------------------------------------------------
// Corners

// How far t lies ahead of s around a loop of `length` m: fmod(t - s, max(length, 1)),
// lifted by that period when negative.
inline float forward_distance(float s, float t, float length) {
    const float period = std::max(length, 1.0f);
    const float m = std::fmod(t - s, period);
    return m < 0.0f ? m + period : m;
}

// The corners of a sampled lap or road (detect_corners) sorted by their first sample
// modulo n_u, equal keys in their found order: the order corners are numbered in.
std::vector<Corner> corners_sorted_by_start(std::span<const RoadSample> samples, bool closed);

// Sorts corners found on `samples` so, in place.
void sort_corners_by_start(std::vector<Corner>& corners, std::span<const RoadSample> samples, bool closed);

// Whether sorted corner k is taken so much slower than the straight before it allows that
// it gets braking boards: that straight (from the end of the previous corner, across the
// start on a closed lap; from the start at standstill before an open lap's first corner) is
// longer than 160 m, and 1.33 x the corner's speed sqrt(11.772 R) stays below the speed
// reachable along it at 7 m/s^2 from the previous corner's (both capped at 85 m/s). So a
// radius of about 347 m or more never gets boards. False for k past the list.
bool corner_needs_braking_boards(std::span<const RoadSample> samples, bool closed, std::span<const Corner> corners,
                                 std::size_t k);

// Braking boards (with `boards`: "150", "100" and "50" 150, 100 and 50 m before every
// corner that needs them, on its outside, clamp(verge, 1.5, 3) m beyond the road's edge,
// facing the approaching cars, object "boards") and corner signs (with `signs`: the number
// k + 1 at the apex of sorted corner k, 1.5 m beyond the outside verge, turned toward the
// approaching cars and the track, object "signs"). `corners` are the lap's sorted corners,
// `sides` the SidePair of every lap sample; a side missing from the list counts a verge of
// 0. Positions that are not finite place nothing.
void push_corner_furniture(std::vector<SceneMesh>& buckets, std::span<const RoadSample> lap, bool closed,
                           std::span<const Corner> corners, std::span<const SidePair> sides, bool boards, bool signs);

// ---------------------------------------------------------------------------------------
// Marshal posts

// Marshal posts (`model`, a cabin on legs facing +z) beside `lap` at targets every 300 m
// from 150 m on (none on a lap under 300 m): 25 samples past the apex of the corner of
// `corners` (detect_corners of the lap, unsorted) nearest a target within 99 samples, on
// its outside; else at the target on alternating sides, left first. A post stands 3 m
// beyond the lap's reach (`reach`, the outer half width per lap sample) along the banked
// left, 0.2 m lower so its legs reach into the ground, turned to face its lap sample, and
// all its parts are solid ("WALL", object "marshal"). A post is left out when a sample of
// any road in `lists` (the 1 m samples of every road) lies within that sample's half width
// + 8 m of it horizontally, unless the lap ran through that sample within 60 m of the
// post's (along the lap), or when an earlier post stands within 50 m. Positions that are
// not finite place nothing.
void push_marshal_posts(std::vector<SceneMesh>& buckets, std::span<const std::vector<RoadSample>> lists,
                        const Lap& lap, std::span<const float> reach, std::span<const Corner> corners,
                        const PropModel& model);

// ---------------------------------------------------------------------------------------
// Pit lane

// A spot beside the pit lane: where a post or stand goes, its horizontal forward (unit
// tangent, (0, 0, 1) where it has none) and side, the horizontal left (F.z, 0, -F.x).
struct PitSpot {
    Vec3 pos{0.0f};
    Vec3 forward{0.0f, 0.0f, 1.0f};
    Vec3 side{1.0f, 0.0f, 0.0f};
};

// Where the track runs beside a pit sample of a pit lane `pit_length_m` long: +1 on the
// pit lane's left, -1 on its right, 0 within 25 m of either end, where no lap sample lies
// within 30 m (3D), or where the gap between the two asphalt edges is below 2.4 m or not a
// number (the lanes merge there). `lap` is the hash of the lap's samples.
float pit_sample_track_side(const RoadSample& sample, float pit_length_m, const RoadPointHash& lap);

// One byte per stretch j (values j and j + 1): 1 where both equal v, else 0.
std::vector<std::uint8_t> equal_value_segment_mask(std::span<const float> values, float v);

// Spots roughly every `spacing_m` along the pit lane, counted from its start: each sample
// whose s reaches the running threshold is a candidate and moves the threshold on by the
// spacing. A candidate gives a spot where its stretch is marked in `mask`; the spot lies
// (width / 2 + beyond_edge_m) x side_sign along the sample's banked left. Spots at a
// position that is not finite are dropped.
std::vector<PitSpot> place_items_at_spacing(std::span<const RoadSample> pit, std::span<const std::uint8_t> mask,
                                            float spacing_m, float beyond_edge_m, float side_sign);

// The same for the pit stands, which need wall 3 m before and after them: a candidate i
// gives a spot only when i > 2, i + 3 < n - 1 and stretches i - 3, i and i + 3 are marked.
std::vector<PitSpot> place_items_at_spacing_offset(std::span<const RoadSample> pit, std::span<const std::uint8_t> mask,
                                                   float spacing_m, float beyond_edge_m, float side_sign);

// The pit furniture of a pit lane sampled as `pit` beside the lap `lap`. With `pit_wall`:
// on each side where the track runs beside it (left first), the concrete strip ("ROAD"),
// the wall and the fence on it ("WALL"), fence posts every 3 m and pit-wall stands every
// 16 m (object "pitwall" and "pitstand"). With `pit_signs`: "PIT IN" 10 m into the pit
// lane's full-width part, the 60 speed limit 30 m into it and "PIT OUT" 15 m before its
// end, on the side away from the track, facing the cars in the pit lane (object "signs").
// `lap_hash` is the hash of the lap's samples. A pit lane of fewer than 2 samples, or a
// lap of none, gets nothing.
void push_pit_furniture(std::vector<SceneMesh>& buckets, std::span<const RoadSample> pit,
                        std::span<const RoadSample> lap, const RoadPointHash& lap_hash, bool pit_wall, bool pit_signs);

}  // namespace korvath
