#pragma once
// The dressed cross-section of one sampled road as scene items: the asphalt surface, kerb
// strips and sausage kerbs (kerbs.hpp), verges and run-off (verges.hpp), barriers, their
// posts and the painted edge lines (barriers.hpp).
//
// This module holds what all those parts share: the per-sample data worked out once per
// road (styles, rows, kerb weights and three kinds of lateral limits), the clearance towards
// other roads (and towards the road's own returns) beside each sample, and the order of the
// output. Side 0 is the left side of a road (a sample's `left`), side 1 the right.
//
// A whole set of roads is dressed with one neighbour lookup for all of them, its roads,
// their per-sample lists and their parts spread over a worker pool (workers.hpp). Every
// piece writes only its own result and the pieces are put together in the fixed order of
// the sequential build, so the items are the same bytes whatever the number of threads.
//
// Sections: Section context | Lateral limits | Neighbour cells | Section meshes

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "assets.hpp"
#include "doc.hpp"
#include "loft.hpp"
#include "mesh.hpp"
#include "numeric.hpp"
#include "road.hpp"
#include "scene.hpp"
#include "section.hpp"
#include "workers.hpp"

namespace korvath {

// ---------------------------------------------------------------------------------------
// Section context

// Everything the parts of one road's cross-section read, one entry per sample in every
// list. Refers to the road and samples it was made from; they must outlive it.
//
// A closed road's seam is shut here: the sampler evaluates its last sample at the end of
// the spline, apart from its first, and the two differ by rounding (and, where a style
// starts at point 0, by style), so the cross-sections lofted there would leave a crack a
// wheel falls through. The context's last sample is its first (s aside, so textures run
// on), and so is the last entry of every list a profile reads (styles, rows, kerb weights,
// curvature and outer limits): every part's last cross-section is its first, bit for bit.
struct SectionContext {
    SectionContext() = default;
    SectionContext(SectionContext&&) = default;
    SectionContext& operator=(SectionContext&&) = default;
    // A copy would refer to the original's `seam`.
    SectionContext(const SectionContext&) = delete;
    SectionContext& operator=(const SectionContext&) = delete;

    const Road* road = nullptr;
    std::span<const RoadSample> samples;  // the caller's, or `seam` on a closed road
    std::vector<RoadSample> seam;         // a closed road's samples, the seam shut
    float ds = 0.0f;  // s of sample 1 minus s of sample 0 (0 with fewer than 2 samples)
    std::vector<Style> styles;
    std::vector<SidePair> rows;       // run-off included
    std::vector<float> kerb_weights;  // 0 .. 1; all 0 with kerbs off
    std::vector<LimitPair> curvature_limits;  // narrowed to fold-free (narrow_limits_to_fold_free)
    std::vector<LimitPair> junction_limits;
    std::vector<LimitPair> outer_limits;
    // One byte per stretch (n - 1): set where both samples are finite throughout (position,
    // axes, width, s), so a loft over it cannot write a non-finite vertex. Every part's
    // segment mask is a subset of this one.
    std::vector<std::uint8_t> sound;
    // Where the parts are built; none: one after the other on the calling thread.
    Workers* workers = nullptr;
    // What every vertex of the parts is raised by as it is written (section_height_steps);
    // none: the parts as built.
    HeightSteps lift;
};

// A finished part before its material is resolved. The texts are fixed words of the
// program, or (the asphalt and run-off material) the road profile's own name.
struct SectionItem {
    MeshData mesh;
    std::string_view material;
    std::string_view object;
    std::optional<std::string_view> physics;
};

// The limit of one side (0 left, 1 right) of a pair.
inline float side_limit(const LimitPair& l, int side) { return side == 0 ? l.left : l.right; }

// 1.0 with the profile's kerbs on, else 0.0: the least verge a side counts with.
inline float kerb_allowance(const Road& road) { return road.profile.kerbs ? 1.0f : 0.0f; }

// A segment mask over the context's stretches: stretch j is set where it is sound and
// pred(j) holds.
template <class F>
std::vector<std::uint8_t> stretch_mask(const SectionContext& ctx, F&& pred) {
    std::vector<std::uint8_t> mask(ctx.sound.size(), 0);
    for (std::size_t j = 0; j < mask.size(); ++j) mask[j] = ctx.sound[j] != 0 && pred(j) ? 1 : 0;
    return mask;
}

// Runs piece(i) for every i in [0, n): on the context's workers, or in order without them.
// Each piece writes only its own slot; the caller puts the slots together in order.
template <class F>
void for_each_piece(const SectionContext& ctx, std::size_t n, F&& piece) {
    if (ctx.workers != nullptr) {
        ctx.workers->for_each_index(n, piece);
    } else {
        for (std::size_t i = 0; i < n; ++i) piece(i);
    }
}

// Whether every field of a sample that a loft reads is finite.
bool sample_is_finite(const RoadSample& s);

// Whether any byte of a mask is set.
bool any_set(std::span<const std::uint8_t> mask);

// The road instance of the loft for one side: `profile(i, sample)` is the left-side profile,
// mirrored for side 1, clamped by `limits`. Only the samples from the first to the last set
// stretch are passed on, so a part standing on a few stretches does not build profiles for
// the whole road; the mesh is the same. Appended to `onto` as loft_profiles does, a long
// one in runs on the context's workers, its vertices raised by the context's lift.
template <class F>
MeshData loft_side(const SectionContext& ctx, std::span<const std::uint8_t> mask, int side, F&& profile,
                   std::span<const LimitPair> limits, float u_div, float v_div, MeshData onto = {}) {
    const auto set = [](std::uint8_t b) { return b != 0; };
    const auto first = std::find_if(mask.begin(), mask.end(), set);
    if (first == mask.end()) return onto;
    const auto last = std::find_if(mask.rbegin(), mask.rend(), set);
    const auto lo = static_cast<std::size_t>(first - mask.begin());
    const auto stretches = static_cast<std::size_t>(mask.rend() - last) - lo;
    const std::span<const LimitPair> lim = lo < limits.size() ? limits.subspan(lo) : std::span<const LimitPair>{};
    return loft_profiles_road(ctx.samples.subspan(lo, stretches + 1), mask.subspan(lo, stretches),
                              [&](std::size_t i, const RoadSample& s) { return profile(lo + i, s); }, side == 1, lim,
                              u_div, v_div, std::move(onto), ctx.workers, ctx.lift);
}

// The stretches a mask sets.
std::size_t set_count(std::span<const std::uint8_t> mask);

// Room in `mesh` for lofting `stretches` stretches of a fixed profile of P points: four
// vertices and at most six indices per segment and stretch. Reserved before the first side
// is lofted, so the second side is lofted onto the first in place, never copied after it.
template <std::size_t P>
void reserve_loft(MeshData& mesh, std::size_t stretches) {
    static_assert(P >= 2);
    mesh.vertices.reserve(mesh.vertices.size() + 4 * (P - 1) * stretches);
    mesh.indices.reserve(mesh.indices.size() + 6 * (P - 1) * stretches);
}

// The angle in radians between two directions of any length (the cosine clamped to
// [-1, 1]); NaN when either has no length or is not finite.
float tangent_angle(Vec3 a, Vec3 b);

// Sample i + offset of a list of n samples: on a closed road taken modulo its n - 1 unique
// samples (non-negative), on an open one clamped to 0 .. n - 1. n >= 2.
std::size_t window_index(std::size_t i, std::int64_t offset, std::size_t n, bool closed);

// The context of a road: styles, rows, kerb weights, the three limit lists and the sound
// stretches. `others` are the sample lists of every other road (any may be empty).
SectionContext make_section_context(const Road& road, std::span<const RoadSample> samples,
                                    std::span<const std::span<const RoadSample>> others);

struct NeighbourCells;

// The same with the junction search over `cells`, in which the road's own points carry the
// road index `road`; the lists are worked out on `workers` (none: in order here), which the
// context keeps for its parts.
SectionContext make_section_context(const Road& road, std::span<const RoadSample> samples, const NeighbourCells& cells,
                                    std::uint32_t road_index, Workers* workers);

// ---------------------------------------------------------------------------------------
// Lateral limits

// Per sample, how far the cross-section of a tight bend may reach on the inside before it
// folds over itself: 0.75 x the radius measured over the tangents three samples behind and
// ahead (wrapped on a closed road, clamped at an open road's ends, where the arc is the
// s between them), on the inside only; no limit on a straight, on a 2-sample road, and
// wherever the radius is not a finite positive number (coincident samples, NaN axes).
std::vector<LimitPair> curvature_limits(std::span<const RoadSample> samples, bool closed);

// Narrows `limits` (one pair per sample, over the shorter of the two lists) so that, seen
// from above, no side reaches as far as the point where its cross-section line meets the
// line of the sample before or after it: 0.9 x that distance on the side where they meet.
// Within that, no triangle between the two lines faces down or crosses the next. The
// curvature window alone falls short where a bend's tightest part is shorter than the
// window (as in the hairpin a pit-lane join leaves when the lane's end lies farther out
// than its taper's end): it measures a wider radius than the road has there, and the inside
// edge would fold back over itself. Nothing changes where consecutive lines are parallel or
// not finite, nor on a steady bend, where 0.75 x its radius is already nearer. On a closed
// road the first and the last sample (one place) take the nearer of their two limits.
void narrow_limits_to_fold_free(std::span<const RoadSample> samples, bool closed, std::span<LimitPair> limits);

// Per sample, how far the cross-section may reach before it meets another road, or a
// return of the same road, running beside it: halfway across the gap between the two
// asphalt edges. Only points within 120 m horizontally, within 3 m in height, within 45
// degrees of abeam, and (for the road's own samples) farther along the road than d + 2 m
// count. Non-finite points never count; a sample that is not finite has no limit.
std::vector<LimitPair> junction_limits(std::span<const RoadSample> samples, bool closed,
                                       std::span<const std::span<const RoadSample>> others);

// The same search over neighbour cells shared by a set of roads: the points of road
// `road_index` are this road's own (its `samples`), every other point another road's.
// Stretches of samples are searched on `workers` when given.
std::vector<LimitPair> junction_limits(const NeighbourCells& cells, std::uint32_t road_index,
                                       std::span<const RoadSample> samples, bool closed, Workers* workers = nullptr);

// Points the junction searches of one track build may look at, counted before searching as
// every point in the cells within reach of every finite sample (junction_search_points):
// the road whose count would pass it and every road after it, in road order, get no
// junction limits. A 1 km circuit with its pit lane counts some 0.8 million and a 20 km
// lap some 8 million; a thousand 20 m roads piled onto a few metres, which only a damaged
// or hostile file holds, count some 28 billion and were searched for most of a minute.
inline constexpr std::uint64_t kMaxJunctionSearchPoints = 1'000'000'000;

// The points in the cells within reach of each finite sample of `samples`, summed: at most
// what junction_limits over `cells` looks at. Samples in one cell share its lookup.
std::uint64_t junction_search_points(const NeighbourCells& cells, std::span<const RoadSample> samples);

// Per sample and side min(L, max(J, min(L, h))), h the half width: a neighbour never pushes
// the limit inside the asphalt edge, while a tight bend may. Over the shortest of the lists.
std::vector<LimitPair> outer_limits(std::span<const LimitPair> curvature, std::span<const LimitPair> junction,
                                    std::span<const RoadSample> samples);

// ---------------------------------------------------------------------------------------
// Neighbour cells

// One sample of a road as the junction search reads it. To the road of index `road` the
// point is its own, to every other road a point of another road.
struct NeighbourPoint {
    std::uint32_t road = 0;
    float s = 0.0f;  // distance along its road; read only for the road's own points
    float x = 0.0f;
    float z = 0.0f;
    float width = 0.0f;
    float y = 0.0f;
};

// The points bucketed in 20 m ground cells (floor(x / 20), floor(z / 20)) as saturating
// 32-bit integers. Points are stored sorted by (cz, cx), so the cells of one row within a
// range of cx hold one contiguous run of points; each cell bounds its points so that a
// search can pass over cells that cannot hold a point it counts.
struct NeighbourCells {
    struct Cell {
        std::int32_t cx = 0;
        std::uint32_t begin = 0;  // run of `points`
        std::uint32_t end = 0;
        float x0 = 0.0f, x1 = 0.0f, z0 = 0.0f, z1 = 0.0f, y0 = 0.0f, y1 = 0.0f;
    };
    struct Row {
        std::int32_t cz = 0;
        std::uint32_t begin = 0;  // run of `cells`, sorted by cx
        std::uint32_t end = 0;
    };
    std::vector<Row> rows;  // sorted by cz
    std::vector<Cell> cells;
    std::vector<NeighbourPoint> points;
};

// The neighbour cell coordinate of a ground coordinate: floor(c / 20) as a 32-bit signed
// integer, saturating; NaN gives 0.
std::int32_t neighbour_cell(float c);

// Every list's samples, list after list, each point carrying its list's index as its road.
// Samples whose position or width is not finite are left out (an own point whose s is not
// finite is passed over by the search).
std::vector<NeighbourPoint> neighbour_points_of_roads(std::span<const std::span<const RoadSample>> lists);

// This road's samples first (road 0), in order, then the other roads' samples, road after
// road (roads 1, 2, ...), leaving out the roads whose every point lies more than 121 m away
// from this road's box in x or z: none of them could reach the search.
std::vector<NeighbourPoint> neighbour_points(std::span<const RoadSample> samples,
                                             std::span<const std::span<const RoadSample>> others);

// At most 2^32 - 1 points are kept (the first ones); road sampling bounds the counts far
// below that.
NeighbourCells build_neighbour_cells(std::span<const NeighbourPoint> points);

// ---------------------------------------------------------------------------------------
// Section meshes

// Dresses one sampled road: in this order the asphalt ("road", "ROAD", the profile's
// asphalt), kerb strips and sausage kerbs when the profile's kerbs are on, the verges, the
// barriers, the walls under wall-and-fence barriers, the barrier posts, and the edge lines
// when its paint's edge_lines is on. Items without indices are left out; a Pit road's items
// lie 0.01 m higher. Fewer than 2 samples give nothing. `others` are the sample lists of
// every other road. Samples that are not finite, coincident samples and zero widths give
// fewer triangles, never a vertex that is not finite.
std::vector<SceneMesh> build_road_section_meshes(const Road& road, std::span<const RoadSample> samples,
                                                 std::span<const std::span<const RoadSample>> others);

// The height steps of a road's items: a Pit road's 0.01 m, then `lift` when given.
HeightSteps section_height_steps(const Road& road, std::optional<float> lift);

// The items of one road from a context made for it, raised by the context's lift: with
// section_height_steps(road, nullopt), what build_road_section_meshes returns.
std::vector<SceneMesh> build_section_items(const SectionContext& ctx);

// The section meshes of a set of roads, as track assembly dresses them: for each road with
// at least 2 control points, in list order, the items build_road_section_meshes gives it
// with its own samples and every other list (`samples[i]` are the samples of roads[i]; the
// lists must be as many as the roads). One neighbour lookup serves all roads; roads, their
// per-sample lists and their parts are built on `workers`, with the same bytes as the
// road-by-road build. Past kMaxJunctionSearchPoints a road's search is left out: it keeps
// no junction limits.
std::vector<SceneMesh> build_all_road_section_meshes(std::span<const Road> roads,
                                                     std::span<const std::vector<RoadSample>> samples,
                                                     Workers& workers);

// The same with the searches bounded by `max_search_points` instead.
std::vector<SceneMesh> build_all_road_section_meshes(std::span<const Road> roads,
                                                     std::span<const std::vector<RoadSample>> samples,
                                                     Workers& workers, std::uint64_t max_search_points);

// What the section build made of each road, kept between builds: by the editor, whose every
// edit builds every road again, and by the export, whose layouts dress the same roads. A
// road's items follow from its record, its samples and its junction limits alone, so a
// road with all three the same, bit for bit, gets its kept items back. Every road built is
// kept. The items' meshes are shared (the editor's are scene items, the export's meshes
// with `shared` set), so keeping them and handing them back copies no mesh.
//
// A sample's junction limits follow from the points within reach of it alone: on a road
// whose samples are as kept and which is as closed as it was (the rest of its record may
// have changed), only the runs of samples that some road's changed samples (as kept, or as
// they are now) come within reach of are searched again, the rest of its limits are taken
// as kept; with no sample changed anywhere, the lookup is not built at all. So every list
// the lookup held is kept, that of a road that is not dressed (under 2 control points or
// samples) too, with neither limits nor items.
template <class Item>
struct SectionCache {
    struct Entry {
        Road road;
        std::vector<RoadSample> samples;
        std::vector<LimitPair> limits;
        std::optional<std::vector<Item>> items;
        bool searched = true;  // whether `limits` came from a search (not left out by its bound)
        std::uint64_t search_points = 0;  // junction_search_points of its samples in the lookup
    };
    std::vector<std::optional<Entry>> roads;  // by road index
    // The editor's: the entries as the build before the last left them, which an undo or a
    // redo brings back; a build that meets more roads there than in `roads` starts from them.
    std::vector<std::optional<Entry>> before;
    // Off while a drag is under way: the build before the last is then a frame of the drag,
    // no state an undo brings back, and keeping it would hold a third copy of the dragged
    // road's meshes while the next frame is built beside the one shown.
    bool keep_before = true;
    // The export's last build from it: the kept items are handed over and the build's own
    // are not kept, so that the roads' meshes go with the last layout's scene. The cache
    // keeps no items after it.
    bool hand_over = false;
    float lift = 0.0f;  // what the kept items were raised by; another lift keeps none of them
};
using SectionMeshCache = SectionCache<SceneMesh>;
using SectionItemCache = SectionCache<SceneItem>;

// The same as the build without a cache, with its bytes; `cache` (none: nothing kept)
// gives back the items of unchanged roads and keeps this build's, their meshes shared
// (geometry_of reads them) but for a build that hands the cache's over.
std::vector<SceneMesh> build_all_road_section_meshes(std::span<const Road> roads,
                                                     std::span<const std::vector<RoadSample>> samples,
                                                     Workers& workers, std::uint64_t max_search_points,
                                                     SectionMeshCache* cache);

// The items of the roads as build_all_road_section_meshes makes their meshes, every vertex
// raised by `lift` metres (its y plus lift), each mesh and its material as a scene item
// (names and physics dropped), in the same order. `cache` gives back, shared, the items of
// the roads that are as it kept them, and keeps this build's.
std::vector<SceneItem> build_all_road_section_items(std::span<const Road> roads,
                                                    std::span<const std::vector<RoadSample>> samples,
                                                    Workers& workers, std::uint64_t max_search_points,
                                                    SectionItemCache& cache, float lift);

}  // namespace korvath
