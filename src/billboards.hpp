#pragma once
// Props that a document places by itself along its main road (the first Main road of at
// least 3 control points): billboards on its longest straight and before its braking
// zones, and night lamps. Nothing of it is stored; resolve_doc appends them every time.

#include <cstddef>
#include <span>
#include <vector>

#include "doc.hpp"
#include "numeric.hpp"
#include "road.hpp"
#include "section.hpp"

namespace korvath {

class Workers;

// Every sample of every road with its reach (outer half width), answering whether a
// ground point lies within some sample's reach + 0.5 m (horizontal distance, compared as
// sqrt(dx^2 + dz^2) <= reach + 0.5): the same answer as testing every sample. Samples stay
// in road order, in runs of 16 consecutive ones, groups of 16 runs and stretches of 16
// groups, each bounded by its box and largest radius, so a query passes over whole lengths
// of road that cannot be that near, four boxes or samples at a time; building it is one
// pass. Samples whose position or reach is not a number never block.
class RoadClearanceIndex {
public:
    RoadClearanceIndex(std::span<const std::vector<RoadSample>> lists, std::span<const std::vector<float>> reaches);
    // The same for one road's samples given as their ground positions and reaches.
    RoadClearanceIndex(std::span<const float> x, std::span<const float> z, std::span<const float> reach);
    bool blocks(Vec3 p) const;

    // One bound per run or group, as columns.
    struct Boxes {
        ScratchFloats x0, x1, z0, z1;
        ScratchFloats radius;  // the largest of the samples within
        // A little over its square (-1 for a negative radius): a box whose squared gap
        // exceeds it lies beyond the radius, without taking a root.
        ScratchFloats reach_sq;
        std::size_t live = 0;       // boxes up to the last one that holds samples, in fours
    };

private:
    void finish(std::size_t kept);  // pads the first `kept` samples and bounds them

    // The samples as columns, filled up to whole runs with copies of the last one that reach
    // nowhere (radius -inf); the runs up to whole groups, the groups up to whole stretches
    // and the stretches up to a multiple of four with empty boxes that no point reaches.
    ScratchFloats x_, z_, radius_;
    std::size_t live_ = 0;  // samples up to the last real one, in fours
    Boxes runs_;
    Boxes groups_;     // runs 16 g .. 16 g + 15
    Boxes stretches_;  // groups 16 t .. 16 t + 15
};

// A straight of a road: where it starts (m along the road) and how long it is.
struct Straight {
    float start_m = 0.0f;
    float length_m = 0.0f;
};

// The straight before sorted corner j (corners_sorted_by_start, furniture.hpp) of a road
// sampled as `samples`: from the end of the previous corner (on a closed road the last
// corner for j = 0; the road's start before an open road's first corner) forward to the
// first sample of corner j, around a loop of L = s(n_u - 1) m (at least 1).
Straight straight_before_corner(std::span<const RoadSample> samples, bool closed, std::span<const Corner> corners,
                                std::size_t j);

// The automatic props of `doc` (the resolved copy being built: roads joined, snapped and
// lifted), to follow its own props. With auto_billboards: "gen/billboard" props every 50 m
// from 20 m into the main road's longest straight (the whole road without corners) on
// alternating sides, the first on the left, then one 200 m before every corner that needs
// braking boards, on its outside; each 4 m beyond the road's reach, 0.1 m below the
// sample, turned 40 degrees from looking back along the road toward it, showing the
// document's images in turn (none without images; a dropped spot uses none up). With
// night: a "gen/lamp" every max(every_m, 10) m (a NaN every_m counts as 10) at 30, 90, ...
// on alternating sides, 1.5 m beyond the reach, facing the road. A prop whose centre (a
// billboard: also either end, 3.2 m aside) lies within any road sample's outer half width
// + 0.5 m, or whose position is not finite, is left out. All solid, scale 1. Empty without
// such a main road, with 2 samples or fewer on it, or with both settings off.
std::vector<Prop> place_auto_billboards(const Doc& doc);

// The same with the 1 m samples of doc.roads[known] at hand (sample_road_by_arc_length at
// step 1), which are taken over instead of sampling that road again.
std::vector<Prop> place_auto_billboards(const Doc& doc, std::size_t known, std::vector<RoadSample> known_samples);

// The same on `workers`, which take the other roads side by side once the main road's
// spots are known (only the stretches of them that may reach a spot are sampled). The
// props do not depend on the number of threads. The calls above use the shared workers
// only where the other roads are long enough to be worth waking them for.
std::vector<Prop> place_auto_billboards(const Doc& doc, std::size_t known, std::vector<RoadSample> known_samples,
                                        Workers& workers);

}  // namespace korvath
