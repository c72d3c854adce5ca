#pragma once
// The corners of a sampled road, and the dressing in force at every sample of it: which
// verge, width and barrier lie on the left and on the right (a style carries on from its
// control point, run-off widens the outside of a main road's corners, bridge decks get a
// fixed narrow dressing), and how far the dressed road reaches from its centre line.
//
// Everything here is a pure function of a road and its samples. Side 0 is the left side
// (the direction of a sample's `left`), side 1 the right.
//
// Sections: Corners | Cross-sections

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "doc.hpp"
#include "numeric.hpp"
#include "road.hpp"

namespace korvath {

// ---------------------------------------------------------------------------------------
// Corners

// The turn measured at one sample. Only a flagged sample (radius below 300 m) has a
// radius; where one is compared an unflagged sample counts as infinitely wide.
struct SampleRadius {
    bool flagged = false;
    float radius = 0.0f;  // m, signed: positive where the road turns left, negative right
};

// A run of tight samples while corners are gathered.
struct CornerCandidate {
    std::int64_t first = 0;
    std::int64_t last = 0;
    std::int64_t apex = 0;
    float radius = 0.0f;  // smallest |radius| of the run so far, m
    std::uint8_t outside = 0;
    float turn = 0.0f;  // radians turned: the sum of spacing / |radius| over the run
};

// One corner. On an open road every index lies in 0 .. n - 1. On a closed road (whose last
// sample repeats the first, m = n - 1 unique samples) the indices may reach past m - 1:
// every user takes them modulo m. first <= apex <= last.
struct Corner {
    std::int64_t first = 0;    // first tight sample of the run
    std::int64_t last = 0;     // last tight sample of the run
    std::int64_t apex = 0;     // middle of the stretch within 1.3 x the smallest radius
    float radius = 0.0f;       // smallest radius of the run, m, positive
    std::uint8_t outside = 0;  // side on the outside: 1 (right) for a left turn, 0 for a right
};

// The signed turn radius at each unique sample (m entries: n - 1 on a closed road, n on an
// open one): 10 x spacing over the angle between the tangents five samples behind and
// ahead (wrapped on a closed road; clamped at an open road's ends, where the divisor stays
// 10 x spacing). The cosine is clamped to [-1, 1] before its arccosine, and a NaN cosine
// counts as no turn. Empty for a closed list of fewer than 2 samples.
std::vector<SampleRadius> signed_radius_per_sample(std::span<const RoadSample> samples, bool closed, float spacing);

// Drops the candidates that turn less than 0.35 rad (or by NaN) and centres each kept apex
// in the stretch around it whose radius stays within 1.3 x the smallest. `radii` are the
// entries the candidates were gathered from.
std::vector<Corner> keep_significant_corners(std::span<const CornerCandidate> candidates,
                                             std::span<const SampleRadius> radii);

// The corners of a sampled road in their order along it. Tight samples (radius below
// 300 m) turning the same way form one corner while the gaps between them stay within
// 10 m; a change of turning direction always starts a new one. A closed road starts its
// walk at its first untight sample, so a corner through the start stays whole. Empty with
// 2 samples or fewer, and when the spacing between samples is not positive.
std::vector<Corner> detect_corners(std::span<const RoadSample> samples, bool closed);

// ---------------------------------------------------------------------------------------
// Cross-sections

// The left and the right side in force at one sample.
using SidePair = std::array<Side, 2>;

// A ground circle kept clear of trees around a road sample.
struct ClearanceCircle {
    float x = 0.0f;
    float z = 0.0f;
    float radius = 0.0f;  // m
};

// Metres a barrier adds beyond its verge: None 0, Concrete 0.3, Armco 0.35, Tyres 1.25,
// Fence 0.15, WallAndFence 0.3.
float barrier_thickness(Barrier barrier);

// The road's own style: the profile's, else Grass verges of the profile's verge_m on both
// sides with Concrete barriers exactly when the profile's wall is set, asphalt_m 3, red and
// white flat kerbs.
Style road_level_style(const Road& road);

// The style in force at control point i: the style of the last point 0 .. i that has one,
// else road_level_style. An index past the end counts every point.
Style style_at_point(const Road& road, std::size_t i);

// The style in force at each sample: the last control-point style at or before the point
// that starts the sample's segment, else the road's own style (also for a sample naming a
// point past the end of the list).
std::vector<Style> styles_per_sample(const Road& road, std::span<const RoadSample> samples);

// The sides in force at each sample. A sample within half_deck of one of the road's bridge
// lifts (the short way round a closed road) gets the deck dressing on both sides: a 1 m
// Runoff verge, asphalt_m 3, a Concrete barrier. Elsewhere the sample's style, where on a
// Main road with run-off the outside of every corner takes the run-off's surface, width
// and asphalt_m wherever the run-off is wider than the verge (the barrier stays). The
// run-off is min(40, max(6, 0.141264 x radius)) x scale wide, ramped in by a smoothstep
// over the 25 m at either end of a range from 15 m before to 60 m after the corner.
std::vector<SidePair> evaluate_sample_sections(const Road& road, std::span<const RoadSample> samples);

// The same with the road's corners at hand (detect_corners of the same samples and the
// road's closed flag), read only where the road gets run-off.
std::vector<SidePair> evaluate_sample_sections(const Road& road, std::span<const RoadSample> samples,
                                               std::span<const Corner> corners);

// Whether a road's corners widen its outside: a Main road with a run-off.
bool road_gets_runoff(const Road& road);

// How far the dressed road reaches from the centre line at each sample, over the shorter
// of the two lists: half the width plus the larger side's verge (at least 1 m with kerbs,
// at least 0 without; a NaN verge counts as that least) and barrier thickness.
std::vector<float> section_outer_half_widths(std::span<const SidePair> rows, std::span<const RoadSample> samples,
                                             bool kerbs);

// evaluate_sample_sections, then section_outer_half_widths with the profile's kerbs.
std::vector<float> road_outer_half_widths(const Road& road, std::span<const RoadSample> samples);
// The same with the road's corners at hand, as for evaluate_sample_sections.
std::vector<float> road_outer_half_widths(const Road& road, std::span<const RoadSample> samples,
                                          std::span<const Corner> corners);
// A road's corners (detect_corners, when asked for or when the road gets run-off; empty
// otherwise), each sample's reach (road_outer_half_widths with those corners) and ground
// position (pos.x, pos.z), the same floats as those functions give, reading every sample
// once, and again only where run-off widens it.
struct MeasuredRoad {
    std::vector<Corner> corners;
    ScratchFloats reach;
    ScratchFloats x, z;
};
MeasuredRoad measure_road(const Road& road, std::span<const RoadSample> samples, bool with_corners);
// The same for some of the samples of a road without run-off (road_gets_runoff false), the
// last of all its samples lying `length` m along it.
std::vector<float> road_outer_half_widths_of_some(const Road& road, std::span<const RoadSample> samples, float length);
// The most a sample of a road without run-off reaches beyond half its width: the larger
// side's verge allowance and barrier of the widest style the road can put in force.
float road_reach_beyond_half_width(const Road& road);

// The same for every road paired with its sample list, over the shorter of the two lists.
std::vector<std::vector<SidePair>> evaluate_sections_for_roads(std::span<const Road> roads,
                                                               std::span<const std::vector<RoadSample>> lists);
std::vector<std::vector<float>> outer_half_widths_for_roads(std::span<const Road> roads,
                                                            std::span<const std::vector<RoadSample>> lists);

// One circle per 1 m sample of every road, road after road: the sample's ground position
// and its outer half width + 5 m. Roads are sampled with sample_all_roads_1m, so its bound
// on the total sample count holds here too.
std::vector<ClearanceCircle> road_clearance_circles(std::span<const Road> roads);

}  // namespace korvath
