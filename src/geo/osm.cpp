// OpenStreetMap road data.
//
// Sections: Polyline simplification (Douglas-Peucker, 3D, with an explicit stack); Road
// import and merging (ends matched through a grid of cells)
#include "geo/osm.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <bit>
#include <cassert>
#include <optional>
#include <utility>

#include <glm/glm.hpp>

#include "numeric.hpp"
#include "road.hpp"

namespace korvath {

// ---------------------------------------------------------------------------------------
// Polyline simplification

namespace {

// IEEE total order of floats as a signed key: -NaN < -inf < ... < -0 < +0 < ... < +NaN.
std::int32_t total_order_key(float x) {
    // For a negative float the arithmetic shift gives all ones, so the mask is 0x7fffffff and
    // every bit but the sign flips; larger magnitudes then sort lower. For a positive one the mask
    // is 0. So -0 becomes key -1 and +0 becomes key 0.
    const auto bits = std::bit_cast<std::int32_t>(x);
    return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

}  // namespace

// Projects p onto the line through a and b, clamps the parameter t to the segment and measures to
// that point. With a equal to b, t stays 0 and the result is the distance to a, without a division
// by zero.
float distance_to_segment_3d(Vec3 p, Vec3 a, Vec3 b) {
    const Vec3 d = b - a;
    const float len2 = glm::dot(d, d);
    float t = 0.0f;
    if (len2 > 0.0f) {
        t = glm::dot(p - a, d) / len2;
        t = t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
    }
    return glm::length(p - (a + d * t));
}

// The caller has already measured point i + 1 and passes it as `first`, so the scan starts at i +
// 2. A range with a single inner point returns `first` unchanged.
ChordPoint farthest_point_from_chord(std::span<const Vec3> points, std::size_t i, std::size_t j, ChordPoint first) {
    assert(i < j && j < points.size() && "a chord between two points of the list");
    ChordPoint best = first;
    std::int32_t best_key = total_order_key(best.distance);
    for (std::size_t k = i + 2; k < j && k < points.size(); ++k) {
        const float d = distance_to_segment_3d(points[k], points[i], points[j]);
        const std::int32_t key = total_order_key(d);
        // On equal distances the later index wins. Comparing keys instead of floats gives one
        // defined order for NaN and signed zeros too, so the split point does not depend on how a
        // float comparison treats them.
        if (key >= best_key) {
            best = {k, d};
            best_key = key;
        }
    }
    return best;
}

// Copies the points with a nonzero flag in their old order; if the two lists differ in length, the
// surplus of the longer one is ignored.
std::vector<Vec3> keep_marked_points(std::span<const Vec3> points, std::vector<std::uint8_t> flags) {
    std::vector<Vec3> out;
    const std::size_t n = std::min(points.size(), flags.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (flags[i] != 0) out.push_back(points[i]);
    }
    return out;
}

// Keeps both end points and splits each range at its farthest point while that point lies more
// than `tolerance` from the chord. With tolerance 1.5, the points (0,0,0), (1,2,0), (2,0,0) all
// stay, as the middle one is 2 away. Lists of fewer than 3 points come back as they are.
std::vector<Vec3> simplify_douglas_peucker_3d(std::span<const Vec3> points, float tolerance) {
    const std::size_t n = points.size();
    if (n < 3) return {points.begin(), points.end()};
    std::vector<std::uint8_t> keep(n, 0);
    keep[0] = 1;
    keep[n - 1] = 1;
    // Every pop either ends a range or splits it at a newly kept point, so the stack holds
    // at most one entry per kept point plus one.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> stack{{0, n - 1}};
    while (!stack.empty()) {
        const auto [i, j] = stack.back();
        stack.pop_back();
        // Neighbouring points have nothing between them. Without this test, points[i + 1] would be
        // the chord's own end j.
        if (j < i + 2) continue;
        const ChordPoint first{i + 1, distance_to_segment_3d(points[i + 1], points[i], points[j])};
        const ChordPoint far = farthest_point_from_chord(points, i, j, first);
        if (far.distance > tolerance) {
            keep[far.index] = 1;
            // The two halves share the kept point but no inner point, so the order in which they
            // are popped does not change the flags.
            stack.emplace_back(i, far.index);
            stack.emplace_back(far.index, j);
        }
    }
    return keep_marked_points(points, std::move(keep));
}

// ---------------------------------------------------------------------------------------
// Road import and merging

namespace {

// Bounds a cell index to 31 bits plus the upper edge once shifted, so two of them fit in one
// 64-bit key.
constexpr std::int64_t max_cell = std::int64_t{1} << 30;

// Shifts both indices to be non-negative and packs cx in the upper half, cz in the lower. A
// neighbour one step below the clamped range gives an upper half or a whole key of ones, which no
// stored node has, so that lookup just misses.
std::uint64_t cell_key(std::int64_t cx, std::int64_t cz) {
    return (static_cast<std::uint64_t>(cx + max_cell) << 32) | static_cast<std::uint64_t>(cz + max_cell);
}

// Coordinates beyond the range share the border cell. That only makes the cell fuller, as
// find_node still compares real distances.
std::int64_t node_cell(float v, float cell) { return std::clamp(cell_index(v, cell), -max_cell, max_cell); }

// Cells are twice the tolerance wide: a node within the tolerance (even after the float
// rounding of the distance) then lies in one of the nine cells around the point.
bool indexed(const WayNodes& n) { return n.tolerance > 0.0f && n.tolerance < 1.0e30f; }

// Returns the lowest-numbered node within the tolerance, by either path. The plain scan serves
// tolerances the grid cannot: at 0 only an equal point matches, and with a negative or NaN
// tolerance nothing does, so each end becomes a node of its own.
std::optional<std::uint32_t> find_node(const WayNodes& n, Vec2 p) {
    if (!indexed(n)) {
        for (std::size_t k = 0; k < n.nodes.size(); ++k) {
            if (glm::distance(n.nodes[k], p) <= n.tolerance) return static_cast<std::uint32_t>(k);
        }
        return std::nullopt;
    }
    const float cell = n.tolerance * 2.0f;
    const std::int64_t cx = node_cell(p.x, cell);
    const std::int64_t cz = node_cell(p.y, cell);
    std::optional<std::uint32_t> best;
    for (std::int64_t dz = -1; dz <= 1; ++dz) {
        for (std::int64_t dx = -1; dx <= 1; ++dx) {
            const auto it = n.cells.find(cell_key(cx + dx, cz + dz));
            if (it == n.cells.end()) continue;
            for (std::uint32_t k : it->second) {
                // Cells are visited by position, not by node number, so the search goes on after a
                // hit to find the lowest number, as the plain scan would.
                if ((!best || k < *best) && glm::distance(n.nodes[k], p) <= n.tolerance) best = k;
            }
        }
    }
    return best;
}

// The first point to arrive fixes the node's position; later ones are not averaged in. With
// tolerance 1, ends at 0, 0.9 and 1.8 on a line give two nodes (0.9 joins 0, 1.8 does not), while
// the order 0.9, 0, 1.8 gives one.
std::uint32_t find_or_add(WayNodes& n, Vec2 p) {
    if (std::optional<std::uint32_t> k = find_node(n, p)) return *k;
    const auto k = static_cast<std::uint32_t>(n.nodes.size());
    n.nodes.push_back(p);
    // Must use the same test and cell width as find_node, so the tolerance has to stay fixed once
    // nodes have been added.
    if (indexed(n)) {
        const float cell = n.tolerance * 2.0f;
        n.cells[cell_key(node_cell(p.x, cell), node_cell(p.y, cell))].push_back(k);
    }
    return k;
}

struct WayEnd {
    std::uint32_t way = 0;
    bool at_end = false;  // the way touches the node with its last point
};

// The first two way ends at a node and how many there are in all.
struct NodeEnds {
    // Goes on counting past 2 although only two ends are stored; a count other than 2 marks a dead
    // end or a junction.
    std::uint32_t count = 0;
    std::array<WayEnd, 2> ends;
};

}  // namespace

// Later steps take front() and back() and skip one point of a way, so this has to run before them.
void keep_ways_with_two_points(std::vector<OsmRoad>& ways) {
    std::erase_if(ways, [](const OsmRoad& w) { return w.points.size() < 2; });
}

// The first end is added before the last, so a closed way, or one whose ends lie within the
// tolerance, can get the same node twice.
std::pair<std::uint32_t, std::uint32_t> find_or_add_node(WayNodes& nodes, Vec2 first, Vec2 last) {
    const std::uint32_t a = find_or_add(nodes, first);
    const std::uint32_t b = find_or_add(nodes, last);
    return {a, b};
}

// Entry i belongs to ways[i], and its numbers index nodes.nodes; the list of ways must not be
// reordered or shortened afterwards.
std::vector<std::pair<std::uint32_t, std::uint32_t>> way_end_nodes(std::span<const OsmRoad> ways, WayNodes& nodes) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    out.reserve(ways.size());
    for (const OsmRoad& w : ways) {
        assert(!w.points.empty() && "ways of fewer than 2 points are dropped first");
        out.push_back(find_or_add_node(nodes, w.points.front(), w.points.back()));
    }
    return out;
}

// Joins ways of one class through nodes where exactly two way ends meet. Each unvisited way starts
// a chain, is extended past its last point, then past its first. Chains come out in the order of
// their starting ways and keep that way's direction. With A from P to Q and B from R to Q, the
// result is P, Q, R.
std::vector<OsmRoad> merge_osm_ways(std::vector<OsmRoad> ways, float tolerance) {
    keep_ways_with_two_points(ways);
    WayNodes nodes;
    nodes.tolerance = tolerance;
    const auto end_nodes = way_end_nodes(ways, nodes);
    std::vector<NodeEnds> at(nodes.nodes.size());
    auto add_end = [&](std::uint32_t node, WayEnd e) {
        NodeEnds& n = at[node];
        // From the third end on only the count grows, which is enough for next_way to stop there.
        if (n.count < 2) n.ends[n.count] = e;
        ++n.count;
    };
    for (std::uint32_t w = 0; w < ways.size(); ++w) {
        add_end(end_nodes[w].first, {w, false});
        add_end(end_nodes[w].second, {w, true});
    }

    std::vector<char> visited(ways.size(), 0);
    // The next way across `node` from `current`, or nothing where the chain stops.
    auto next_way = [&](std::uint32_t node, std::uint32_t current) -> std::optional<WayEnd> {
        const NodeEnds& n = at[node];
        if (n.count != 2) return std::nullopt;
        // A way that meets itself at the node holds both ends, so the candidate is still `current`
        // and the next line stops the chain.
        const WayEnd cand = n.ends[0].way != current ? n.ends[0] : n.ends[1];
        if (cand.way == current) return std::nullopt;
        if (ways[cand.way].road_class != ways[current].road_class) return std::nullopt;
        // Ends the walk round a ring: when it gets back to the starting way, that way is already
        // marked.
        if (visited[cand.way]) return std::nullopt;
        return cand;
    };
    auto other_node = [&](WayEnd e) { return e.at_end ? end_nodes[e.way].first : end_nodes[e.way].second; };

    std::vector<OsmRoad> out;
    std::vector<const OsmRoad*> front;  // ways put in front of the chain, nearest first
    std::vector<char> front_reversed;
    for (std::uint32_t i = 0; i < ways.size(); ++i) {
        if (visited[i]) continue;
        visited[i] = 1;
        std::vector<Vec2> chain = ways[i].points;

        std::uint32_t node = end_nodes[i].second;
        std::uint32_t current = i;
        while (const std::optional<WayEnd> c = next_way(node, current)) {
            visited[c->way] = 1;
            const std::vector<Vec2>& p = ways[c->way].points;
            // The copy starts at the node: reversed when the way ends there.
            if (c->at_end) {
                // Skips the neighbour's point at the node, since the chain already has its own
                // there. The two may differ by the tolerance, and the chain's is kept.
                chain.insert(chain.end(), p.rbegin() + 1, p.rend());
            } else {
                chain.insert(chain.end(), p.begin() + 1, p.end());
            }
            node = other_node(*c);
            current = c->way;
        }

        front.clear();
        front_reversed.clear();
        node = end_nodes[i].first;
        current = i;
        std::size_t front_points = 0;
        // Walks the other way from the first point. The ways are only collected here, because
        // inserting each at the front of the chain would move all its points every time. The
        // pointers hold as `ways` is not changed in this loop.
        while (const std::optional<WayEnd> c = next_way(node, current)) {
            visited[c->way] = 1;
            front.push_back(&ways[c->way]);
            front_reversed.push_back(!c->at_end);  // the copy must end at the node
            front_points += ways[c->way].points.size() - 1;
            node = other_node(*c);
            current = c->way;
        }
        if (!front.empty()) {
            std::vector<Vec2> joined;
            joined.reserve(front_points + chain.size());
            // The way collected last lies farthest out, so the list is read backwards to give the
            // points in travel order.
            for (std::size_t k = front.size(); k-- > 0;) {
                const std::vector<Vec2>& p = front[k]->points;  // without the point at the node
                if (front_reversed[k]) {
                    joined.insert(joined.end(), p.rbegin(), p.rend() - 1);
                } else {
                    joined.insert(joined.end(), p.begin(), p.end() - 1);
                }
            }
            joined.insert(joined.end(), chain.begin(), chain.end());
            chain = std::move(joined);
        }
        out.push_back(OsmRoad{ways[i].road_class, std::move(chain)});
    }
    return out;
}

// Takes the fourth piece from the end, the one before three trailing pieces: "a/b/{z}/{x}/{y}"
// gives "b". A template with fewer than 4 pieces gives an empty key.
std::string road_tile_version_key(std::string_view tmpl) {
    std::vector<std::string_view> pieces;
    for (std::size_t start = 0;;) {
        const std::size_t slash = tmpl.find('/', start);
        pieces.push_back(tmpl.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (pieces.size() < 4) return {};
    return sanitize_cache_key(pieces[pieces.size() - 4]);
}

// Finds the tiles of the area, gets the URL template, fetches the tiles and merges their pieces.
// The first step that fails returns its error and no roads.
Result<std::vector<OsmRoad>> import_osm_roads(double lat, double lon, float size_m, const GeoSources& s) {
    Result<std::vector<TileId>> tiles = area_tiles(lat, lon, size_m, road_zoom, road_max_index);
    if (!tiles) return std::move(tiles).take_error();
    Result<std::string> tmpl = openfreemap_tile_template(s);
    if (!tmpl) return std::move(tmpl).take_error();
    const std::string key = road_tile_version_key(*tmpl);
    Result<std::vector<std::vector<TileWay>>> fetched =
        collect_pool_outcomes(fetch_osm_tiles_parallel(*tiles, *tmpl, key, s));
    if (!fetched) return std::move(fetched).take_error();

    // One origin serves all tiles, so that way ends from neighbouring tiles can be compared in the
    // same local metres.
    const GeoOrigin origin = geo_origin(lat, lon);
    std::vector<OsmRoad> ways;
    for (const std::vector<TileWay>& tile : *fetched) {
        for (const TileWay& w : tile) {
            ways.push_back(OsmRoad{w.road_class, world_pixels_to_local_metres(w.points, origin)});
        }
    }
    // Pieces cut at tile borders come in as separate ways; merging after all tiles are gathered
    // lets them join across the border.
    return merge_osm_ways(std::move(ways), osm_join_tolerance_m);
}

// ---------------------------------------------------------------------------------------
// Picked roads to track roads

namespace {

constexpr float kClosedEndsM = 30.0f;
constexpr float kJoinPointM = 1.0f;
constexpr float kSmoothRadiusM = 25.0f;
// Rise per metre of road: two samples 2 m apart may differ by 0.34 m.
constexpr float kMaxGrade = 0.17f;
constexpr float kGradeSettledM = 1e-4f;
constexpr int kMaxGradePasses = 100;
constexpr float kSimplifyToleranceM = 1.5f;
// Heights are multiplied by this before simplifying, so the 1.5 m tolerance amounts to 0.5 m in
// height.
constexpr float kHeightWeight = 3.0f;

float dist(Vec2 a, Vec2 b) { return glm::length(b - a); }

}  // namespace

// Classes not listed, "minor" among them, get 6.
float default_width_for_class(std::string_view c) {
    if (c == "motorway" || c == "raceway") return 12.0f;
    if (c == "trunk") return 10.0f;
    if (c == "primary") return 9.0f;
    if (c == "secondary") return 8.0f;
    if (c == "tertiary") return 7.0f;
    if (c == "service") return 5.0f;
    if (c == "track") return 4.0f;
    return 6.0f;
}

// Joins the pieces in the order given, turning each so that its nearer end meets the chain. Empty
// pieces are dropped first, so front() and back() are valid.
std::vector<Vec2> join_picked_polylines(std::span<const std::vector<Vec2>> pieces) {
    std::vector<const std::vector<Vec2>*> kept;
    for (const std::vector<Vec2>& p : pieces) {
        if (!p.empty()) kept.push_back(&p);
    }
    std::vector<Vec2> chain;
    for (std::size_t k = 0; k < kept.size(); ++k) {
        std::vector<Vec2> piece = *kept[k];
        if (k == 0) {
            if (kept.size() > 1) {
                const std::vector<Vec2>& next = *kept[1];
                const float d_end = std::min(dist(piece.back(), next.front()), dist(piece.back(), next.back()));
                const float d_start = std::min(dist(piece.front(), next.front()), dist(piece.front(), next.back()));
                // The first piece has no chain to follow, so it is turned by its successor: a
                // piece from 0 to 10 followed by one from -1 to -9 is reversed to run from 10 to
                // 0.
                if (d_end > d_start) std::reverse(piece.begin(), piece.end());
            }
        } else if (dist(piece.front(), chain.back()) > dist(piece.back(), chain.back())) {
            std::reverse(piece.begin(), piece.end());
        }
        std::size_t first = 0;
        // Drops a starting point that nearly repeats the chain's end. A wider gap keeps both
        // points and so is bridged by a straight segment.
        if (!chain.empty() && dist(piece.front(), chain.back()) < kJoinPointM) first = 1;
        chain.insert(chain.end(), piece.begin() + static_cast<std::ptrdiff_t>(first), piece.end());
    }
    return chain;
}

// Divides each segment into equal parts of at most 2 m and keeps the input points. A 5 m segment
// gets ceil(2.5) = 3 parts of about 1.67 m. Too many samples give an empty list, not a shortened
// one.
std::vector<Vec2> resample_segment_points(std::span<const Vec2> points) {
    if (points.empty()) return {};
    // The parts of every segment first, so that a far point in the input cannot make the
    // list outgrow memory before it is refused.
    std::vector<std::uint64_t> parts(points.size() - 1);
    std::uint64_t total = 1;
    for (std::size_t k = 0; k + 1 < points.size(); ++k) {
        const float length = dist(points[k], points[k + 1]);
        // At least one part, so a segment of length 0 still adds its end point and the division by
        // the count below is defined.
        parts[k] = std::max<std::uint64_t>(saturating_cast<std::uint64_t>(std::ceil(length * 0.5f)), 1);
        // Testing the part count alone first keeps the sum in the second test from wrapping
        // around.
        if (parts[k] > kMaxRoadSamples || total + parts[k] > kMaxRoadSamples) return {};
        total += parts[k];
    }
    std::vector<Vec2> out;
    out.reserve(total);
    out.push_back(points[0]);
    for (std::size_t k = 0; k + 1 < points.size(); ++k) {
        const float c = static_cast<float>(parts[k]);
        for (std::uint64_t j = 1; j <= parts[k]; ++j) {
            const float t = static_cast<float>(j) / c;
            out.push_back(points[k] * (1.0f - t) + points[k + 1] * t);
        }
    }
    return out;
}

void accumulate_weighted_height_sample(HeightFitSums& sums, double w, double d, double h) {
    sums.w += w;
    sums.wd += w * d;
    sums.wdd += w * d * d;
    sums.wh += w * h;
    sums.wdh += w * d * h;
}

// Fits a weighted straight line to the heights around each sample, within radius_m along the road,
// and takes its value at the sample. Results go to a separate list, so each fit reads unsmoothed
// heights.
std::vector<float> smooth_heights_local_linear(std::span<const float> s, std::span<const float> heights, bool closed,
                                               float loop_m, float radius_m) {
    const std::size_t n = std::min(s.size(), heights.size());
    std::vector<float> out(heights.begin(), heights.begin() + static_cast<std::ptrdiff_t>(n));
    if (n == 0) return out;
    const auto gap = [&](std::size_t k) -> float {
        if (k + 1 < n) return s[k + 1] - s[k];
        return closed ? loop_m - s[n - 1] : 0.0f;
    };
    const auto gap_before = [&](std::size_t k) { return k > 0 ? gap(k - 1) : gap(n - 1); };
    // A sample weighs as much as the road on both sides of it, so closely spaced samples do not
    // dominate. The floor keeps the weight above 0 where points coincide.
    const auto weight = [&](std::size_t k) { return std::max(gap_before(k) + gap(k), 0.001f); };
    const auto signed_distance = [&](std::size_t k, std::size_t i) -> double {
        double d = static_cast<double>(s[k]) - static_cast<double>(s[i]);
        // Takes the shorter way round a loop: with loop_m 100, a distance of 90 becomes -10.
        if (closed && loop_m > 0.0f) d -= std::round(d / loop_m) * static_cast<double>(loop_m);
        return d;
    };
    const std::size_t half = n / 2;
    for (std::size_t i = 0; i < n; ++i) {
        HeightFitSums sums;
        accumulate_weighted_height_sample(sums, weight(i), 0.0, heights[i]);
        if (n >= 4) {
            for (int dir : {1, -1}) {
                // Stopping below half the count keeps the two directions from meeting at one
                // sample on a loop: with n = 8 each takes 3, which makes 7 with the centre.
                for (std::size_t j = 1; j < half; ++j) {
                    std::size_t k;
                    if (dir > 0) {
                        if (!closed && i + j >= n) break;
                        k = (i + j) % n;
                    } else {
                        if (!closed && j > i) break;
                        k = (i + n - j) % n;
                    }
                    const double d = signed_distance(k, i);
                    // Distances grow along the walk, so the first sample outside the radius ends
                    // it. The negated form also stops at NaN.
                    if (!(std::abs(d) <= radius_m)) break;
                    accumulate_weighted_height_sample(sums, weight(k), d, heights[k]);
                }
            }
        }
        // With equal weights 1 and heights 1, 1, 4 at distances -2, 0, 2, det is 3 * 8 - 0 = 24
        // and the fit is (8 * 6 - 0) / 24 = 2. A det near 0 means no usable spread in distance,
        // and the weighted mean is taken instead.
        const double det = sums.w * sums.wdd - sums.wd * sums.wd;
        const double fitted =
            std::abs(det) < 1e-6 ? sums.wh / sums.w : (sums.wdd * sums.wh - sums.wd * sums.wdh) / det;
        out[i] = static_cast<float>(fitted);
    }
    return out;
}

// Changes h in place and returns the passes used. Each pass pulls every sample towards its
// predecessor, then back towards its successor; on a loop the pair of last and first carries
// changes round, so passes repeat until the largest move is settled or the cap is reached.
int limit_grade(std::span<float> h, std::span<const float> s, bool closed, float loop_m) {
    const std::size_t n = std::min(h.size(), s.size());
    if (n < 2) return 0;
    const std::size_t pairs = closed ? n : n - 1;
    const auto delta = [&](std::size_t a, std::size_t b) {
        const float d = std::abs(s[a] - s[b]);
        return closed ? std::min(d, loop_m - d) : d;
    };
    int passes = 0;
    while (passes < kMaxGradePasses) {
        ++passes;
        float moved = 0.0f;
        const auto clamp_to = [&moved](float& v, float centre, float limit) {
            const float c = std::clamp(v, centre - limit, centre + limit);
            moved = std::max(moved, std::abs(c - v));
            v = c;
        };
        for (std::size_t p = 0; p < pairs; ++p) {
            const std::size_t a = p, b = (p + 1) % n;
            const float g = b == 0 ? loop_m - s[a] : 0.0f;
            const float limit = kMaxGrade * std::max(delta(a, b), g);
            // std::clamp needs its lower bound not above the upper one; a negative or NaN limit
            // skips the pair.
            if (limit >= 0.0f) clamp_to(h[b], h[a], limit);
        }
        for (std::size_t p = pairs; p-- > 0;) {
            const std::size_t a = p, b = (p + 1) % n;
            const float limit = kMaxGrade * delta(a, b);
            if (limit >= 0.0f) clamp_to(h[a], h[b], limit);
        }
        if (!(moved > kGradeSettledM)) break;
    }
    return passes;
}

// Resamples the line, reads terrain heights, smooths them, limits the grade and then thins the
// points. The grade is limited after smoothing and before thinning, while samples are still dense.
Road road_from_osm_polyline(std::span<const Vec2> polyline, const HeightGrid& terrain, float width) {
    Road road;
    road.kind = RoadKind::Main;
    road.profile = default_profile();
    road.closed = polyline.size() >= 3 && dist(polyline.front(), polyline.back()) < kClosedEndsM;

    const std::vector<Vec2> q = resample_segment_points(polyline);
    const std::size_t n = q.size();
    // An empty or refused resampling gives a road without points, with its kind, profile and
    // closed flag set.
    if (n == 0) return road;
    std::vector<float> s(n, 0.0f);
    for (std::size_t j = 1; j < n; ++j) s[j] = s[j - 1] + dist(q[j - 1], q[j]);
    // The loop's length includes the gap between last and first sample, which can be nearly 30 m.
    const float loop_m = road.closed ? s[n - 1] + dist(q[0], q[n - 1]) : 0.0f;

    std::vector<float> raw(n);
    for (std::size_t j = 0; j < n; ++j) raw[j] = grid_height_at(terrain, q[j].x, q[j].y);
    std::vector<float> h = smooth_heights_local_linear(s, raw, road.closed, loop_m, kSmoothRadiusM);
    limit_grade(h, s, road.closed, loop_m);

    std::vector<Vec3> weighed(n);
    // The plan's second coordinate goes to z and the weighted height to y; the weight is divided
    // out again right after thinning.
    for (std::size_t j = 0; j < n; ++j) weighed[j] = Vec3{q[j].x, kHeightWeight * h[j], q[j].y};
    std::vector<Vec3> kept = simplify_douglas_peucker_3d(weighed, kSimplifyToleranceM);
    for (Vec3& p : kept) p.y /= kHeightWeight;
    if (road.closed && kept.size() >= 2 &&
        dist(Vec2{kept.back().x, kept.back().z}, Vec2{kept.front().x, kept.front().z}) < kJoinPointM) {
        // On a loop, a last point that nearly repeats the first is dropped, so the start is not
        // listed twice.
        kept.pop_back();
    }
    road.points.reserve(kept.size());
    for (Vec3 p : kept) road.points.push_back(CtrlPt{p, width, 0.0f, std::nullopt});
    return road;
}

}  // namespace korvath
