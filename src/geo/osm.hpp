#pragma once
// OpenStreetMap road data: the polyline simplification shared by the road import and the
// sketched roads, and the import of the roads of an area from vector tiles.
//
// Sections: Polyline simplification; Road import and merging; Picked roads to track roads

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "doc.hpp"
#include "geo/tiles.hpp"
#include "grid.hpp"
#include "result.hpp"
#include "vec.hpp"

namespace korvath {

// ---------------------------------------------------------------------------------------
// Polyline simplification

// A point of a polyline and its distance from a chord.
struct ChordPoint {
    std::size_t index = 0;
    float distance = 0.0f;  // m
};

// Distance from p to the segment a-b in 32-bit floats: t = dot(p - a, b - a) / |b - a|^2
// clamped to [0, 1] (0 when a and b coincide), distance |p - (a + (b - a) t)|.
float distance_to_segment_3d(Vec3 p, Vec3 a, Vec3 b);

// The point of points[i + 1 .. j - 1] farthest from the chord points[i]-points[j]: starts
// from `first` (index i + 1 with its distance) and scans i + 2 .. j - 1 in ascending order;
// a point at an equal or greater distance (total order of floats) takes over, so of equally
// far points the last wins. Indices past the list are not scanned. Needs i < j.
ChordPoint farthest_point_from_chord(std::span<const Vec3> points, std::size_t i, std::size_t j, ChordPoint first);

// The points whose flag is non-zero, in order; points and flags pair up to the shorter list.
std::vector<Vec3> keep_marked_points(std::span<const Vec3> points, std::vector<std::uint8_t> flags);

// Douglas-Peucker in 3D: keeps the first and the last point and, within every range whose
// farthest inner point lies more than `tolerance` m (strictly) from the range's chord, that
// point, recursively. Ranges wait on an explicit stack, so any length of polyline is safe.
// Fewer than 3 points come back unchanged. A NaN tolerance or NaN distances keep no inner
// point. Scale an axis first to weigh it more (the road import triples the heights).
std::vector<Vec3> simplify_douglas_peucker_3d(std::span<const Vec3> points, float tolerance);

// ---------------------------------------------------------------------------------------
// Road import and merging

// One imported road: a vector-tile road class (`road_class`, as `class` is a C++ keyword)
// and at least 2 points in local metres (x east, z south of the area centre).
struct OsmRoad {
    std::string road_class;
    std::vector<Vec2> points;
    bool operator==(const OsmRoad&) const = default;
};

// Ends of ways this close (m) are one node.
inline constexpr float osm_join_tolerance_m = 1.0f;

// The distinct way ends found so far, with a grid of cells twice the tolerance wide over
// them, so that a lookup reads the nine cells around a point instead of every node.
struct WayNodes {
    float tolerance = osm_join_tolerance_m;
    std::vector<Vec2> nodes;
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> cells;
};

// Drops the ways of fewer than 2 points, order kept.
void keep_ways_with_two_points(std::vector<OsmRoad>& ways);

// The node indices of a way's first and last point: for each, the first node in list
// order within the tolerance (Euclidean, 32-bit), else the point appended as a new node;
// the last point is looked up after the first was added, so a way whose ends lie within
// the tolerance gets one node at both. The same result as a scan of the whole list.
std::pair<std::uint32_t, std::uint32_t> find_or_add_node(WayNodes& nodes, Vec2 first, Vec2 last);

// The end nodes of every way, in way order, adding nodes as needed.
std::vector<std::pair<std::uint32_t, std::uint32_t>> way_end_nodes(std::span<const OsmRoad> ways, WayNodes& nodes);

// Joins ways that meet end to end at a node where exactly two way ends lie and whose classes
// are equal, growing each unvisited way first at its end, then at its start; the chain keeps
// its own point at every join. Roads in the order of their first way; a junction of three or
// more ends, a class change and a way meeting itself stop the growth.
std::vector<OsmRoad> merge_osm_ways(std::vector<OsmRoad> ways, float tolerance = osm_join_tolerance_m);

// The version key of a tile set: the fourth '/'-separated piece of the template counted
// from its end (empty with fewer than four), through sanitize_cache_key.
std::string road_tile_version_key(std::string_view tmpl);

// The roads of the square of side size_m around (lat, lon): the tile template from the
// index, the zoom-14 tiles of the square with one tile of margin fetched by the road pool,
// every piece in local metres (tiles in completion order), merged. Not cut to the square.
// Any failure of the area, the index or a tile is the result (also more points in all than
// s.max_road_points, fetch_osm_tiles_parallel); no roads is an empty list.
Result<std::vector<OsmRoad>> import_osm_roads(double lat, double lon, float size_m, const GeoSources& s);

// ---------------------------------------------------------------------------------------
// Picked roads to track roads

// The width of a new track road of an imported class, m: motorway and raceway 12, trunk
// 10, primary 9, secondary 8, tertiary 7, service 5, track 4, any other 6.
float default_width_for_class(std::string_view road_class);

// The picked pieces in click order as one polyline: empty pieces skipped; the first piece
// turned to end near the next one (reversed when its last point lies farther from the next
// piece's nearer end than its first point does), every later one turned to start near the
// chain's end (a tie keeps it); a joining point within 1 m of the chain's end is dropped.
std::vector<Vec2> join_picked_polylines(std::span<const std::vector<Vec2>> pieces);

// p_0, then each segment split into max(ceil(length / 2 m), 1) equal parts, its end
// appended exactly: no two points more than 2 m apart. Counts saturate; when more than
// kMaxRoadSamples points would result, none. A NaN length counts one part.
std::vector<Vec2> resample_segment_points(std::span<const Vec2> points);

// The running sums of a weighted least-squares line through (d, h).
struct HeightFitSums {
    double w = 0.0, wd = 0.0, wdd = 0.0, wh = 0.0, wdh = 0.0;
};

// Adds one sample of weight w at signed distance d with height h.
void accumulate_weighted_height_sample(HeightFitSums& sums, double w, double d, double h);

// Each height replaced by the value at its own place of the line fitted, weighted by the
// samples' spacing, through the samples within `radius_m` along the road (s: distances
// from the first sample; on a closed road of loop length loop_m distances wrap to the
// nearest lap). With fewer than 4 samples every sample fits itself alone (the raw height).
std::vector<float> smooth_heights_local_linear(std::span<const float> s, std::span<const float> heights, bool closed,
                                               float loop_m, float radius_m);

// Neighbouring heights held to 0.17 x their distance along the road (and over the closing
// gap of a closed road): forward and backward sweeps until no height moves by more than
// 1e-4 m, at most 100 passes. Returns the passes run.
int limit_grade(std::span<float> heights, std::span<const float> s, bool closed, float loop_m);

// A Main road along the polyline: closed when it has at least 3 points and its ends lie
// less than 30 m apart; resampled, draped on `terrain` (heights outside take the clamped
// edge's), smoothed over 25 m, grade-limited, simplified by Douglas-Peucker at 1.5 m with
// heights weighed three times, a closing point within 1 m of the first dropped; every
// control point `width` wide, unbanked, without style; the default profile. An empty
// polyline gives a road without points.
Road road_from_osm_polyline(std::span<const Vec2> polyline, const HeightGrid& terrain, float width);

}  // namespace korvath
