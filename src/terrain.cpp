#include "terrain.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>

#include "numeric.hpp"
#include "section.hpp"
#include "workers.hpp"

namespace korvath {
namespace {

bool same_shape(const HeightGrid& a, const SculptGrid& b) {
    return a.origin.x == b.origin.x && a.origin.y == b.origin.y && a.spacing == b.spacing && a.nx == b.nx &&
           a.nz == b.nz && a.data.size() == b.data.size();
}

// Whether p lies over the grid's extent: 0 <= cell coordinate <= n - 1 on both axes.
bool within_extent(const HeightGrid& grid, Vec3 p) {
    const float u = (p.x - grid.origin.x) / grid.spacing;
    const float v = (p.z - grid.origin.y) / grid.spacing;
    return u >= 0.0f && u <= static_cast<float>(grid.nx - 1) && v >= 0.0f && v <= static_cast<float>(grid.nz - 1);
}

// The vertex of node (col, row); see terrain_mesh_vertices.
Vertex node_vertex(const HeightGrid& g, const float* h, std::uint64_t col, std::uint64_t row) {
    const std::uint64_t nx = g.nx;
    const std::uint64_t nz = g.nz;
    const std::uint64_t c0 = col > 0 ? col - 1 : 0;
    const std::uint64_t c1 = std::min(col + 1, nx - 1);
    const std::uint64_t r0 = row > 0 ? row - 1 : 0;
    const std::uint64_t r1 = std::min(row + 1, nz - 1);
    const float dhdx = (h[row * nx + c1] - h[row * nx + c0]) / (static_cast<float>(c1 - c0) * g.spacing);
    const float dhdz = (h[r1 * nx + col] - h[r0 * nx + col]) / (static_cast<float>(r1 - r0) * g.spacing);
    const float len = std::sqrt(dhdx * dhdx + 1.0f + dhdz * dhdz);

    Vertex v;
    v.pos = {g.origin.x + static_cast<float>(col) * g.spacing, h[row * nx + col],
             g.origin.y + static_cast<float>(row) * g.spacing};
    v.normal = {-dhdx / len, 1.0f / len, -dhdz / len};
    v.uv = {static_cast<float>(col) / static_cast<float>(nx - 1), static_cast<float>(row) / static_cast<float>(nz - 1)};
    v.tangent = {1.0f, 0.0f, 0.0f};
    return v;
}

}  // namespace

std::vector<float> flat_terrain_heights(std::uint64_t nx, std::uint64_t nz) {
    const GridShape shape = bounded_grid_shape({{0.0f, 0.0f}, 1.0f, nx, nz});
    return std::vector<float>(shape.nx * shape.nz, 0.0f);
}

HeightGrid flat_terrain() {
    return {kFlatTerrainOrigin, kFlatTerrainSpacing, kFlatTerrainNodes, kFlatTerrainNodes,
            flat_terrain_heights(kFlatTerrainNodes, kFlatTerrainNodes)};
}

HeightGrid apply_sculpt_to_terrain(const HeightGrid& base, const SculptGrid* sculpt) {
    HeightGrid out = base;
    if (!sculpt) return out;
    // A project file may carry any offset (node values are not tested when it is read); one
    // that is not finite adds nothing, rather than a hole of NaN in the ground and in every
    // camera, AI line and mesh stood on it.
    const auto add = [](float& height, float offset) {
        if (std::isfinite(offset)) height += offset;
    };
    if (same_shape(base, *sculpt)) {
        for (std::size_t i = 0; i < out.data.size(); ++i) add(out.data[i], sculpt->data[i]);
        return out;
    }
    if (base.nx == 0) return out;
    // grid_height_at samples a one-node-wide axis as constant, as a resampled layer must.
    for (std::size_t i = 0; i < out.data.size(); ++i) {
        const std::uint64_t col = i % base.nx;
        const std::uint64_t row = i / base.nx;
        const float x = base.origin.x + static_cast<float>(col) * base.spacing;
        const float z = base.origin.y + static_cast<float>(row) * base.spacing;
        add(out.data[i], grid_height_at(*sculpt, x, z));
    }
    return out;
}

MeshData build_terrain_mesh(const HeightGrid& grid, std::span<const float> heights) {
    MeshData mesh;
    const std::uint64_t nx = grid.nx;
    const std::uint64_t nz = grid.nz;
    std::uint64_t count = 0;
    if (nx < 2 || nz < 2 || !checked_mul(nx, nz, count) || heights.size() < count ||
        count > std::numeric_limits<std::uint32_t>::max()) {
        return mesh;
    }
    // Both lists are sized once and filled in one pass over the nodes.
    mesh.vertices.resize(count);
    Vertex* v = mesh.vertices.data();
    for (std::uint64_t row = 0; row < nz; ++row) {
        for (std::uint64_t col = 0; col < nx; ++col) *v++ = node_vertex(grid, heights.data(), col, row);
    }
    mesh.indices.resize(6 * (nx - 1) * (nz - 1));
    for (std::uint64_t row = 0; row + 1 < nz; ++row) {
        write_terrain_row_indices(mesh.indices.data() + 6 * row * (nx - 1), row, nx);
    }
    return mesh;
}

MeshData build_terrain_mesh(const HeightGrid& grid, std::span<const float> heights, Workers& pool) {
    const std::uint64_t nx = grid.nx;
    const std::uint64_t nz = grid.nz;
    std::uint64_t count = 0;
    if (nx < 2 || nz < 2 || !checked_mul(nx, nz, count) || heights.size() < count ||
        count > std::numeric_limits<std::uint32_t>::max()) {
        return {};
    }
    constexpr std::uint64_t kRowsPerBand = 16;
    MeshData mesh;
    mesh.vertices.resize(count);
    mesh.indices.resize(6 * (nx - 1) * (nz - 1));
    const std::uint64_t bands = (nz + kRowsPerBand - 1) / kRowsPerBand;
    pool.for_each_index_in_background(bands, [&](std::size_t band) {
        const std::uint64_t row_end = std::min<std::uint64_t>(nz, (band + 1) * kRowsPerBand);
        for (std::uint64_t row = band * kRowsPerBand; row < row_end; ++row) {
            Vertex* v = mesh.vertices.data() + row * nx;
            for (std::uint64_t col = 0; col < nx; ++col) *v++ = node_vertex(grid, heights.data(), col, row);
            if (row + 1 < nz) write_terrain_row_indices(mesh.indices.data() + 6 * row * (nx - 1), row, nx);
        }
    });
    return mesh;
}

void write_terrain_row_indices(std::uint32_t* out, std::uint64_t row, std::uint64_t nx) {
    const auto w = static_cast<std::uint32_t>(nx);
    for (std::uint64_t c = 0; c + 1 < nx; ++c) {
        const auto g = static_cast<std::uint32_t>(row * nx + c);
        out[0] = g;
        out[1] = g + w;
        out[2] = g + 1;
        out[3] = g + 1;
        out[4] = g + w;
        out[5] = g + w + 1;
        out += 6;
    }
}

Vertex terrain_mesh_vertices(const HeightGrid& grid, std::span<const float> heights, std::uint64_t index) {
    assert(grid.nx >= 2 && grid.nz >= 2 && index < grid.nx * grid.nz && heights.size() >= grid.nx * grid.nz &&
           "terrain_mesh_vertices: a node of a well-formed grid");
    return node_vertex(grid, heights.data(), index % grid.nx, index / grid.nx);
}

std::optional<Vec3> intersect_ray_with_terrain(const HeightGrid& grid, Vec3 o, Vec3 d) {
    constexpr float kMaxT = 20000.0f;
    const float step = grid.spacing / 2.0f;
    if (!(step > 0.0f) || step > kMaxT) return std::nullopt;

    float prev_t = 0.0f;
    float prev_above = o.y - grid_height_at(grid, o.x, o.z);
    float t = step;
    for (std::uint32_t n = 0; n < kMaxRaySteps && t <= kMaxT; ++n, t += step) {
        const Vec3 p = o + t * d;
        const float above = p.y - grid_height_at(grid, p.x, p.z);
        if (prev_above > 0.0f && above <= 0.0f && within_extent(grid, p)) {
            float lo = prev_t;
            float hi = t;
            for (int k = 0; k < 20; ++k) {
                const float mid = (lo + hi) / 2.0f;
                const float y = o.y + mid * d.y;
                if (y > grid_height_at(grid, o.x + mid * d.x, o.z + mid * d.z)) {
                    lo = mid;
                } else {
                    hi = mid;
                }
            }
            return o + hi * d;
        }
        prev_t = t;
        prev_above = above;
    }
    return std::nullopt;
}

std::vector<std::vector<ScreenPolyline>> project_osm_roads_to_screen(std::span<const std::vector<Vec2>> roads,
                                                                     const HeightGrid& terrain,
                                                                     const OrbitCamera& camera, float aspect,
                                                                     const ScreenRect& rect) {
    const Mat4 m = camera_view_projection(camera, aspect);
    const Vec2 size = rect.max - rect.min;
    std::vector<std::vector<ScreenPolyline>> out;
    out.reserve(roads.size());
    for (const std::vector<Vec2>& road : roads) {
        std::vector<ScreenPolyline> lines(1);
        for (const Vec2 p : road) {
            const float y = grid_height_at(terrain, p.x, p.y) + 0.5f;
            const Vec4 clip = m * Vec4{p.x, y, p.y, 1.0f};
            if (clip.w > 1e-6f) {
                const Vec2 ndc{clip.x / clip.w, clip.y / clip.w};
                lines.back().push_back(rect.min + Vec2{(ndc.x + 1.0f) / 2.0f, (1.0f - ndc.y) / 2.0f} * size);
            } else if (!lines.back().empty()) {
                lines.emplace_back();
            }
        }
        out.push_back(std::move(lines));
    }
    return out;
}

}  // namespace korvath

// ---------------------------------------------------------------------------------------
// Conforming to the roads

namespace korvath {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// The best sample a node has heard of so far in the first pass.
struct ConformNode {
    std::uint64_t road = 0;
    float best_dist = kInf;  // +inf: no sample reached the node
    float height = 0.0f;
    float s = 0.0f;
    bool inside = false;
};

bool finite(Vec3 v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// One sample made ready for the node visits: its horizontal axes, cross slope and reach.
struct SampleReach {
    bool usable = false;
    float px = 0.0f, py = 0.0f, pz = 0.0f;
    float tx = 0.0f, tz = 0.0f;  // horizontal unit tangent, (0, 0) where it has no direction
    float lx = 0.0f, lz = 0.0f;  // horizontal left, divided by its length (at least 1e-6)
    float k = 0.0f;              // rise of the banked surface per horizontal metre to the left
    float reach = 0.0f;          // W + cell diagonal
};

SampleReach sample_reach(const RoadSample& sample, float outer_half_width, float diagonal) {
    SampleReach r;
    const float w = std::min(outer_half_width, kMaxConformHalfWidth);  // NaN stays NaN
    r.reach = w + diagonal;
    if (!(r.reach >= 0.0f) || !finite(sample.pos) || !finite(sample.left)) return r;
    r.px = sample.pos.x;
    r.py = sample.pos.y;
    r.pz = sample.pos.z;
    const float tlen = std::sqrt(sample.tangent.x * sample.tangent.x + sample.tangent.z * sample.tangent.z);
    const float inv = 1.0f / tlen;
    if (inv > 0.0f && std::isfinite(inv)) {
        r.tx = sample.tangent.x / tlen;
        r.tz = sample.tangent.z / tlen;
    }
    const float m = std::max(std::sqrt(sample.left.x * sample.left.x + sample.left.z * sample.left.z), 1e-6f);
    r.lx = sample.left.x / m;
    r.lz = sample.left.z / m;
    r.k = sample.left.y / m;
    // The target is monotonic in the clamped lateral offset, so finite targets at both ends
    // of the clamp mean finite targets everywhere: no road can put an infinity in the output.
    const float up = r.py + r.reach * r.k - kConformBelowRoad;
    const float down = r.py - r.reach * r.k - kConformBelowRoad;
    r.usable = std::isfinite(up) && std::isfinite(down);
    return r;
}

// What one node sees of one sample.
struct NodeView {
    float dist = 0.0f;            // horizontal metres to the sample's centre
    float lateral_excess = 0.0f;  // metres beyond the reach, sideways
    float stop_excess = 0.0f;     // metres past a stop along the road, times its factor
    float target = 0.0f;          // the banked surface carried to the node, less 5 cm
};

// Calls visit(node index, NodeView) for every node within reach + band of the sample's
// centre, rows ascending and columns ascending within a row.
template <class Visit>
void visit_nodes_near_road_sample(const GridShape& shape, const SampleReach& r, const SampleStops& stops, float band,
                                  GridAxisRange rows, Visit&& visit) {
    const float reach = r.reach;
    visit_grid_nodes_within_radius(shape, r.px, r.pz, reach + band, rows, [&](std::uint64_t index, float dx, float dz, float dist) {
        const float lat = r.lx * dx + r.lz * dz;
        const float along = r.tx * dx + r.tz * dz;
        NodeView v;
        v.dist = dist;
        v.lateral_excess = std::max(std::fabs(lat) - reach, 0.0f);
        // The larger term, the other one where either is NaN; without stops both are -inf.
        const float ahead = (along - stops.ahead_dist) * stops.ahead_factor;
        const float behind = (-along - stops.behind_dist) * stops.behind_factor;
        const float stop = (ahead != ahead || behind > ahead) ? behind : ahead;
        v.stop_excess = stop > 0.0f ? stop : 0.0f;
        v.target = r.py + std::clamp(lat, -reach, reach) * r.k - kConformBelowRoad;
        visit(index, v);
    });
}

// The first pass's visitor: an inside sample beats any outside one, then the nearest centre
// wins; on a tie the earlier sample stays.
void conform_keep_nearest(ConformNode& node, float h, const NodeView& v, std::uint64_t road, float s) {
    // outside = sqrt(q) is 0 exactly when q is; most visits change nothing and skip the root.
    const float q = v.lateral_excess * v.lateral_excess + v.stop_excess * v.stop_excess;
    const bool inside = q == 0.0f;
    if (!((inside && !node.inside) || (inside == node.inside && v.dist < node.best_dist))) return;
    const float outside = std::sqrt(q);
    const float f = std::min(outside / kConformBlendLength, 1.0f);
    // The ends are taken as they are, so that a node under a formation gets its target over a
    // NaN ground, and one 20 m out gets exactly its own height back.
    if (f == 0.0f) {
        node.height = v.target;
    } else if (f == 1.0f) {
        node.height = h;
    } else {
        node.height = v.target + (h - v.target) * smoothstep01(f);
    }
    node.best_dist = v.dist;
    node.inside = inside;
    node.road = road;
    node.s = s;
}

// The second pass's visitor: an inside node also hears its own road's samples within two
// cell diagonals along the road whose reach covers it, and keeps the lowest target.
void conform_min_inside_target(const ConformNode& node, float& min_target, const NodeView& v, std::uint64_t road,
                               float s, float window, bool closed, float length) {
    if (!node.inside || v.lateral_excess != 0.0f || node.road != road) return;
    const float e = distance_along(s, node.s, length, closed);
    if (e <= window && v.target < min_target) min_target = v.target;  // a NaN target changes nothing
}

// Into `out`, which holds the input heights already.
void merge_conformed_heights(std::span<const ConformNode> nodes, std::span<const float> min_targets,
                             std::span<float> out) {
    for (std::size_t i = 0; i < out.size(); ++i) {
        const ConformNode& node = nodes[i];
        if (!std::isfinite(node.best_dist)) continue;
        out[i] = node.height;
        if (node.inside && min_targets[i] < node.height) out[i] = min_targets[i];
    }
}

// The nodes one visit of radius r around a sample walks (the square, not the circle).
std::uint64_t visit_cost(const GridShape& shape, const SampleReach& r, float radius) {
    const GridAxisRange cols = grid_axis_range(r.px, radius, shape.origin.x, shape.spacing, shape.nx);
    const GridAxisRange rows = grid_axis_range(r.pz, radius, shape.origin.y, shape.spacing, shape.nz);
    std::uint64_t cost = 0;
    return checked_mul(cols.count(), rows.count(), cost) ? cost : std::numeric_limits<std::uint64_t>::max();
}

std::uint64_t add_capped(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

}  // namespace

std::vector<std::uint8_t> sample_exclusion_mask(std::span<const RoadSample> samples, const Road& road, float length) {
    std::vector<std::uint8_t> mask(samples.size(), 0);
    if (road.profile.bridge_lifts.empty()) return mask;
    for (std::size_t i = 0; i < samples.size(); ++i) mask[i] = on_bridge_deck(road, samples[i].s, length) ? 1 : 0;
    return mask;
}

std::vector<std::vector<std::uint8_t>> road_sample_exclusion_masks(std::span<const Road> roads,
                                                                   std::span<const std::vector<RoadSample>> lists) {
    const std::size_t n = std::min(roads.size(), lists.size());
    std::vector<std::vector<std::uint8_t>> out;
    out.reserve(n);
    for (std::size_t r = 0; r < n; ++r) {
        const float length = lists[r].empty() ? 0.0f : lists[r].back().s;
        out.push_back(sample_exclusion_mask(lists[r], roads[r], length));
    }
    return out;
}

std::vector<std::vector<SampleStops>> road_sample_stop_distances(std::span<const Road> roads,
                                                                 std::span<const std::vector<RoadSample>> lists,
                                                                 std::span<const std::vector<std::uint8_t>> excluded,
                                                                 float deck_factor) {
    const std::size_t count = std::min(roads.size(), lists.size());
    std::vector<std::vector<SampleStops>> out;
    out.reserve(count);
    for (std::size_t r = 0; r < count; ++r) {
        const std::vector<RoadSample>& samples = lists[r];
        const std::size_t n = samples.size();
        const auto deck = [&](std::size_t i) { return r < excluded.size() && i < excluded[r].size() && excluded[r][i]; };
        std::vector<SampleStops> stops(n);
        if (n > 0 && !roads[r].closed) {
            stops[n - 1].ahead_dist = 0.0f;
            stops[n - 1].ahead_factor = kOpenEndStopFactor;
            stops[0].behind_dist = 0.0f;
            stops[0].behind_factor = kOpenEndStopFactor;
        }
        for (std::size_t i = n; i-- > 1;) {
            const float d = samples[i].s - samples[i - 1].s;
            const float dist = deck(i) ? d : d + stops[i].ahead_dist;
            const float factor = deck(i) ? deck_factor : stops[i].ahead_factor;
            if (dist < stops[i - 1].ahead_dist) {
                stops[i - 1].ahead_dist = dist;
                stops[i - 1].ahead_factor = factor;
            }
        }
        for (std::size_t i = 0; i + 1 < n; ++i) {
            const float d = samples[i + 1].s - samples[i].s;
            const float dist = deck(i) ? d : d + stops[i].behind_dist;
            const float factor = deck(i) ? deck_factor : stops[i].behind_factor;
            if (dist < stops[i + 1].behind_dist) {
                stops[i + 1].behind_dist = dist;
                stops[i + 1].behind_factor = factor;
            }
        }
        out.push_back(std::move(stops));
    }
    return out;
}

std::vector<float> conform_terrain_to_roads(const HeightGrid& terrain, std::span<const Road> roads) {
    Workers alone(0);
    return conform_terrain_to_roads(terrain, roads, alone);
}

std::vector<float> conform_terrain_to_roads(const HeightGrid& terrain, std::span<const Road> roads, Workers& pool) {
    if (!grid_well_formed(terrain) || roads.empty()) return terrain.data;
    const GridShape shape = grid_shape(terrain);
    const float diagonal = terrain.spacing * 1.4142135f;
    const float window = 2.0f * diagonal;

    const std::vector<std::vector<RoadSample>> lists = sample_all_roads_1m(roads);
    const std::vector<std::vector<float>> widths = outer_half_widths_for_roads(roads, lists);
    const std::vector<std::vector<std::uint8_t>> masks = road_sample_exclusion_masks(roads, lists);
    const std::vector<std::vector<SampleStops>> stops = road_sample_stop_distances(roads, lists, masks, kDeckStopFactor);

    // The samples that take part, in road and sample order: not on a deck, with a finite
    // position, frame and targets and a reach that is not negative. Roads are admitted in
    // order while the nodes both passes would walk stay within the budget.
    struct Part {
        SampleReach reach;
        std::uint32_t road;
        std::uint32_t sample;
        GridAxisRange rows;  // the first pass's rows
    };
    std::vector<Part> parts;
    std::uint64_t visits = 0;
    for (std::size_t r = 0; r < widths.size() && visits <= kMaxConformNodeVisits; ++r) {
        const std::size_t first = parts.size();
        for (std::size_t j = 0; j < widths[r].size(); ++j) {
            if (masks[r][j]) continue;
            const SampleReach reach = sample_reach(lists[r][j], widths[r][j], diagonal);
            if (!reach.usable) continue;
            visits = add_capped(visits, visit_cost(shape, reach, reach.reach + kConformBlendLength));
            visits = add_capped(visits, visit_cost(shape, reach, reach.reach));
            const GridAxisRange rows =
                grid_axis_range(reach.pz, reach.reach + kConformBlendLength, shape.origin.y, shape.spacing, shape.nz);
            parts.push_back({reach, static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(j), rows});
        }
        if (visits > kMaxConformNodeVisits) parts.resize(first);
    }

    // A node hears the samples in road and sample order whatever else is visited, so bands
    // of rows are conformed apart, each hearing its own samples in that order: the heights
    // do not depend on how the bands are shared out.
    constexpr std::uint64_t kRowsPerBand = 16;
    const std::size_t bands = static_cast<std::size_t>((shape.nz + kRowsPerBand - 1) / kRowsPerBand);
    std::vector<std::vector<std::uint32_t>> heard(bands);
    for (std::size_t p = 0; p < parts.size(); ++p) {
        const GridAxisRange rows = parts[p].rows;
        if (rows.empty()) continue;
        const auto b0 = static_cast<std::size_t>(static_cast<std::uint64_t>(rows.lo) / kRowsPerBand);
        const auto b1 = static_cast<std::size_t>(static_cast<std::uint64_t>(rows.hi) / kRowsPerBand);
        for (std::size_t b = b0; b <= b1; ++b) heard[b].push_back(static_cast<std::uint32_t>(p));
    }

    const std::span<const float> h = terrain.data;
    std::vector<ConformNode> nodes(h.size());
    std::vector<float> min_targets(h.size(), kInf);
    std::vector<float> out(h.begin(), h.end());
    pool.for_each_index_in_background(bands, [&](std::size_t band) {
        const GridAxisRange rows{static_cast<std::int64_t>(band * kRowsPerBand),
                                 static_cast<std::int64_t>(std::min<std::uint64_t>((band + 1) * kRowsPerBand, shape.nz)) - 1};
        for (const std::uint32_t p : heard[band]) {
            const Part& part = parts[p];
            const std::size_t r = part.road;
            const float s = lists[r][part.sample].s;
            visit_nodes_near_road_sample(shape, part.reach, stops[r][part.sample], kConformBlendLength, rows,
                                         [&](std::uint64_t i, const NodeView& v) {
                                             conform_keep_nearest(nodes[i], h[i], v, r, s);
                                         });
        }
        for (const std::uint32_t p : heard[band]) {
            const Part& part = parts[p];
            const std::size_t r = part.road;
            const bool closed = roads[r].closed;
            const float length = lists[r].empty() ? 0.0f : lists[r].back().s;
            const float s = lists[r][part.sample].s;
            visit_nodes_near_road_sample(shape, part.reach, stops[r][part.sample], 0.0f, rows,
                                         [&](std::uint64_t i, const NodeView& v) {
                                             conform_min_inside_target(nodes[i], min_targets[i], v, r, s, window,
                                                                       closed, length);
                                         });
        }
        const std::uint64_t begin = static_cast<std::uint64_t>(rows.lo) * shape.nx;
        const std::uint64_t end = static_cast<std::uint64_t>(rows.hi + 1) * shape.nx;
        merge_conformed_heights(std::span<const ConformNode>(nodes.data() + begin, nodes.data() + end),
                                std::span<const float>(min_targets.data() + begin, min_targets.data() + end),
                                std::span<float>(out.data() + begin, out.data() + end));
    });
    return out;
}

}  // namespace korvath
