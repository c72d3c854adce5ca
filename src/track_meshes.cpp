/*
 * Builds the track's geometry from the document and its road samples: road sections, then bridges,
 * then, when there is a lap, the trackside furniture and the stacks that close off left-out roads.
 * The same parts can be had as one mesh list, or as two lists of raised scene items, one for
 * sections and bridges and one for what follows the lap. Work along the lap runs beside the
 * section work, but results are joined in a fixed order. Gate and grid paint is made separately,
 * from the dummies alone.
 */
#include "track_meshes.hpp"

#include <cmath>
#include <iterator>
#include <string_view>

#include "bridge.hpp"
#include "dressing.hpp"
#include "furniture.hpp"
#include "lap.hpp"
#include "numeric.hpp"
#include "road.hpp"
#include "road_mesh.hpp"

namespace korvath {
namespace {

constexpr float kClosureSearch = 40.0f;     // m around a sample for the nearest lap sample
constexpr float kClosureBeyond = 1.0f;      // m beyond the left-out road's edges
constexpr float kClosureSpacing = 0.62f;    // m at most between stacks
constexpr float kClosureLapClear = 0.4f;    // m beyond the lap's edge kept free of stacks
constexpr std::uint64_t kMaxClosureStacks = 4096;

// Whether road r's sample j is one the lap came from.
struct LapSourceSet {
    // One list per road; a road without any lap source keeps an empty list, which has() reads as
    // unmarked.
    std::vector<std::vector<std::uint8_t>> marks;
    bool has(std::size_t r, std::size_t j) const { return r < marks.size() && j < marks[r].size() && marks[r][j] != 0; }
};

LapSourceSet lap_source_set(std::span<const std::vector<RoadSample>> lists, const Lap& lap) {
    LapSourceSet set;
    set.marks.resize(lists.size());
    for (const LapSource& src : lap.sources) {
        // A source that points outside the lists is ignored rather than written out of bounds.
        if (src.road >= lists.size() || src.sample >= lists[src.road].size()) continue;
        std::vector<std::uint8_t>& m = set.marks[src.road];
        if (m.empty()) m.assign(lists[src.road].size(), 0);
        m[src.sample] = 1;
    }
    return set;
}

// The row of stacks across the left-out road at `at`.
void push_closure_row(MeshData& mesh, const RoadSample& at, const RoadPointHash& lap) {
    // For a 10 m road half is 6, so 12 m / 0.62 rounds up to 20 gaps of 0.6 m, and the loop places
    // up to 21 stacks from t = -6 to 6.
    const float half = at.width * 0.5f + kClosureBeyond;
    if (!std::isfinite(half)) return;  // a NaN width saturates the count to 0: t would be 0 / 0
    const auto k = saturating_cast<std::uint64_t>(std::ceil(2.0f * half / kClosureSpacing));
    // Zero would divide by zero below, and the upper limit keeps a huge width from a file from
    // flooding the mesh; such a row is dropped whole.
    if (k == 0 || k > kMaxClosureStacks) return;
    for (std::uint64_t m = 0; m <= k; ++m) {
        const float t = static_cast<float>(m) * (2.0f * half) / static_cast<float>(k) - half;
        const Vec3 p = at.pos + at.left * t;
        if (!is_finite(p)) continue;
        const RoadSample* q = nearest_road_point_within(lap, p, kClosureSearch);
        // Leaves the lap drivable: beside a lap sample 10 m wide, stacks within 5.4 m of it are
        // left out.
        if (q == nullptr || horizontal_distance(p, q->pos) > q->width * 0.5f + kClosureLapClear) push_cylinder(mesh, p);
    }
}

}  // namespace

std::vector<SceneMesh> build_track_meshes(const Doc& doc, std::uint64_t layout_index, std::span<const AcDummy> dummies,
                                          Workers& workers) {
    const std::vector<std::vector<RoadSample>> lists = sample_all_roads_1m(doc.roads);
    const Layout layout = layout_by_index(doc, layout_index);
    const Result<Lap> lap = build_layout_lap(doc, lists, layout);
    // A lap that could not be built becomes null, which leaves just the sections and bridges. The
    // pointer refers to the local above, which outlives the call.
    return build_track_meshes(doc, lists, layout, lap ? &*lap : nullptr, dummies, workers);
}

namespace {

// The furniture along `lap` and the closure item, in their order.
std::vector<SceneMesh> lap_meshes(const Doc& doc, std::span<const std::vector<RoadSample>> lists, const Layout& layout,
                                  const Lap& lap, std::span<const AcDummy> dummies, Workers& workers) {
    const RoadPointHash hash = build_road_point_hash(lap.samples);
    std::vector<SceneMesh> out;
    MeshData closures;
    // The two parts only read the shared hash and each writes its own result, so they need no
    // lock.
    workers.for_each_index(2, [&](std::size_t part) {
        if (part == 0) {
            out = place_trackside_furniture(doc, lists, lap, hash, layout.pit_lane, dummies, &workers);
        } else {
            closures = build_closures(doc, lists, lap, hash);
        }
    });
    // Appended after both parts are done, so the closure is last whichever finished first.
    if (!closures.indices.empty()) {
        out.push_back(SceneMesh{std::move(closures), material_by_name("rubber"), "closure", "WALL"});
    }
    return out;
}

// The meshes raised by `lift`, as scene items, appended to `out`.
void append_raised_items(std::vector<SceneMesh> meshes, float lift, Workers* workers, std::vector<SceneItem>& out) {
    raise_meshes(meshes, lift, workers);
    out.reserve(out.size() + meshes.size());
    for (SceneMesh& m : meshes) out.push_back(scene_item_of(std::move(m.mesh), std::move(m.material)));
}

}  // namespace

std::vector<SceneMesh> build_track_meshes(const Doc& doc, std::span<const std::vector<RoadSample>> lists,
                                          const Layout& layout, const Lap* lap, std::span<const AcDummy> dummies,
                                          Workers& workers) {
    return build_track_meshes(doc, lists, layout, lap, dummies, workers, nullptr);
}

std::vector<SceneMesh> build_track_meshes(const Doc& doc, std::span<const std::vector<RoadSample>> lists,
                                          const Layout& layout, const Lap* lap, std::span<const AcDummy> dummies,
                                          Workers& workers, SectionMeshCache* cache) {
    // The furniture and the closures need only the lap, so they are built beside the section
    // meshes rather than after them; the items still go together in their order.
    Task<std::vector<SceneMesh>> along_lap;
    if (lap != nullptr) {
        // The task holds references and pointers to the caller's data, so it must be finished
        // before this function returns; get() below waits for it.
        along_lap = workers.start([&doc, lists, &layout, lap, dummies, &workers] {
            return lap_meshes(doc, lists, layout, *lap, dummies, workers);
        });
    }
    std::vector<SceneMesh> out =
        build_all_road_section_meshes(doc.roads, lists, workers, kMaxJunctionSearchPoints, cache);
    std::vector<SceneMesh> bridges = build_bridge_meshes(doc.roads, lists);
    out.insert(out.end(), std::make_move_iterator(bridges.begin()), std::make_move_iterator(bridges.end()));
    if (!along_lap.valid()) return out;
    std::vector<SceneMesh> along = along_lap.get();
    out.insert(out.end(), std::make_move_iterator(along.begin()), std::make_move_iterator(along.end()));
    return out;
}

std::vector<SceneItem> build_track_section_items(const Doc& doc, std::span<const std::vector<RoadSample>> lists,
                                                 Workers& workers, SectionItemCache& cache, float lift) {
    // The section builder is handed the lift itself, so only the bridges are raised here.
    std::vector<SceneItem> out =
        build_all_road_section_items(doc.roads, lists, workers, kMaxJunctionSearchPoints, cache, lift);
    append_raised_items(build_bridge_meshes(doc.roads, lists), lift, &workers, out);
    return out;
}

std::vector<SceneItem> build_track_lap_items(const Doc& doc, std::span<const std::vector<RoadSample>> lists,
                                             const Layout& layout, const Lap& lap, std::span<const AcDummy> dummies,
                                             Workers& workers, float lift) {
    std::vector<SceneItem> out;
    append_raised_items(lap_meshes(doc, lists, layout, lap, dummies, workers), lift, &workers, out);
    return out;
}

std::vector<SceneMesh> build_track_meshes(const Doc& doc, std::uint64_t layout_index, std::span<const AcDummy> dummies) {
    return build_track_meshes(doc, layout_index, dummies, shared_workers());
}

MeshData build_closures(const Doc& doc, std::span<const std::vector<RoadSample>> lists, const Lap& lap,
                        const RoadPointHash& hash) {
    MeshData mesh;
    if (lap.unused.empty() || lap.samples.empty()) return mesh;
    const LapSourceSet sources = lap_source_set(lists, lap);
    for (const RoadSpan& span : lap.unused) {
        if (span.road >= lists.size() || span.road >= doc.roads.size()) continue;
        const std::vector<RoadSample>& road = lists[span.road];
        const auto n = static_cast<std::int64_t>(road.size());
        const auto a = static_cast<std::int64_t>(span.first), b = static_cast<std::int64_t>(span.last);
        if (n == 0 || a > b || b >= n) continue;
        // Each end of the span is tried on its own: for samples 40 to 60, step 1 tests 39 and
        // walks up from 40, step -1 tests 61 and walks down from 60.
        for (const std::int64_t step : {std::int64_t{1}, std::int64_t{-1}}) {
            // The sample just outside this end of the span, and whether the lap runs there.
            std::int64_t j = step > 0 ? a - 1 : b + 1;
            bool meets;
            if (doc.roads[span.road].closed) {
                // Wraps over n - 1 because a closed road's last sample lies at its start again:
                // with 101 samples, -1 becomes 99. The n > 1 test keeps the modulus above zero.
                meets = n > 1 && sources.has(span.road, static_cast<std::size_t>(wrap_index(j, n - 1)));
            } else {
                // Past an open road's end there is no sample to look up, so that end counts as
                // meeting the lap; the range tests also keep a negative j from being cast to an
                // index.
                meets = j < 0 || j >= n || sources.has(span.road, static_cast<std::size_t>(j));
            }
            if (!meets) continue;
            // Walk inward to the first sample clear of the lap.
            for (std::int64_t i = step > 0 ? a : b; a <= i && i <= b; i += step) {
                const RoadSample& s = road[static_cast<std::size_t>(i)];
                const RoadSample* q = nearest_road_point_within(hash, s.pos, kClosureSearch);
                // Compares centre distance with both half widths plus the margin: a 10 m road
                // beside a 12 m lap needs more than 12 m. If no sample of the span is clear, this
                // end gets no row.
                if (q == nullptr ||
                    horizontal_distance(s.pos, q->pos) > (s.width * 0.5f + kClosureBeyond) + q->width * 0.5f) {
                    push_closure_row(mesh, s, hash);
                    break;
                }
            }
        }
    }
    return mesh;
}

MeshData paint_gate_markings(std::span<const AcDummy> dummies) {
    MeshData mesh;
    const auto finite = [](const AcDummy& d) {
        for (float v : d.matrix) {
            if (!std::isfinite(v)) return false;
        }
        return true;
    };
    // The point on the road under a dummy, which stands 0.5 m above it.
    const auto ground = [&](const AcDummy& d) { return dummy_row(d, 3) - 0.5f * dummy_row(d, 1); };
    for (const AcDummy& d : dummies) {
        if (!finite(d)) continue;
        const Vec3 side = dummy_row(d, 0), up = dummy_row(d, 1), forward = dummy_row(d, 2), g = ground(d);
        const std::string_view name = d.name;
        if (name.size() >= 9 && name.starts_with("AC_START_")) {
            // The front line lies 0.4 m ahead of the dummy. The side lines are 2.4 m long and
            // centred 0.8 m behind it, so they run from the front line to 2 m behind, 1.3 m to
            // either side.
            push_paint_quad(mesh, g + 0.4f * forward, forward, side, up, 0.15f, 2.6f);
            for (const float t : {-1.3f, 1.3f}) {
                push_paint_quad(mesh, g + t * side - 0.8f * forward, forward, side, up, 2.4f, 0.12f);
            }
        }
        // Only the left dummy of a pair starts a line, so each gate is not painted a second time
        // from its right one.
        if (name.size() < 2 || !name.ends_with("_L")) continue;
        const std::string_view gate = name.substr(0, name.size() - 2);
        if (gate != "AC_TIME_0" && !gate.starts_with("AC_AB_")) continue;
        for (const AcDummy& partner : dummies) {
            const std::string_view other = partner.name;
            // Equal length, the gate as prefix and "_R" as suffix together mean the name is
            // exactly the gate plus "_R".
            if (other.size() != name.size() || !other.ends_with("_R") || !other.starts_with(gate)) continue;
            if (finite(partner)) {
                const Vec3 gr = ground(partner);
                // The line is centred between the two dummies and ends 2 m short of each: 14 m
                // apart gives 10 m. The floor of 1 m keeps close pairs from giving a zero or
                // negative width.
                push_paint_quad(mesh, (g + gr) / 2.0f, forward, side, up, 0.6f,
                                std::max(glm::length(gr - g) - 4.0f, 1.0f));
            }
            break;
        }
    }
    return mesh;
}

}  // namespace korvath
