#pragma once
// Props that a document places by itself along its main road (the first Main road of at
// least 3 control points): billboards on its longest straight and before its braking
// zones, and night lamps. Nothing of it is stored; resolve_doc appends them every time.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "doc.hpp"
#include "numeric.hpp"
#include "road.hpp"
#include "section.hpp"

namespace korvath {

class Workers;

// The ground points a clearance test is asked about, and which of them lie within some
// road sample's reach + 0.5 m (horizontal distance, compared as sqrt(dx^2 + dz^2) <=
// reach + 0.5): the same answer as testing every point against every sample. The points
// are bucketed by ground cell; each road's samples are offered once, in runs of 16
// consecutive ones bounded by their box and largest radius, and only the points near a run
// are tested against its samples, four at a time. Samples whose position or reach is not a
// number, or whose position is infinite, reach nothing.
class TestedPoints {
public:
    explicit TestedPoints(std::span<const Vec3> points);
    // Whether one of the points lies within the box [x0, x1] x [z0, z1] (true where a
    // bound is not a number).
    bool any_within(double x0, double x1, double z0, double z1) const;
    // Marks the points that samples reach: given as their ground positions and reaches,
    // or as a list with a reach per sample (over the shorter of the lists).
    void add_road(std::span<const float> x, std::span<const float> z, std::span<const float> reach);
    void add_road(std::span<const RoadSample> samples, std::span<const float> reach);
    // Whether point k (in the order given) lies within reach of some sample added so far.
    bool reached(std::size_t k) const { return reached_[k] != 0; }

private:
    std::size_t cell_of(double c, std::size_t n) const;
    template <class Visit>
    void each_in_cells(double x0, double x1, double z0, double z1, Visit&& visit) const;
    template <class Run>
    void add_runs(std::size_t n, Run&& run);

    double x0_ = 0.0, z0_ = 0.0, per_m_ = 1.0;  // cells per metre
    std::size_t nx_ = 1, nz_ = 1;
    std::vector<std::uint32_t> start_;   // per cell (z-major), where its points begin
    std::vector<float> x_, z_;           // the points, cell by cell
    std::vector<std::uint32_t> id_;      // their places in the list given
    std::vector<std::uint8_t> reached_;  // by place in the list given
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
