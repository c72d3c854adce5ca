// Any bytes that load as a project, their terrain shaped as the editor's shaping job does
// it (conform, mesh, ground material, trees and their batches), on rolling ground of a
// shape the input picks, sculpted by the project's own layer:
//  - the job on a pool of helpers gives bit for bit what it gives on the calling thread
//    alone (its loops run in bands joined in a fixed order);
//  - the road cell sets are the cells a plain walk of every point's window of cells finds;
//  - no tree stands inside a road's or a prop's clearance circle;
//  - the props' meshes hold only finite numbers.
// Bytes that do not load are points for the cell sets.
// The custom mutator (doc_mutator.hpp) keeps most inputs loadable.
//
//   build/fuzz/fuzz/shaping_fuzz -timeout=60 -rss_limit_mb=4096 -max_len=200000
//       <work folder> fuzz/corpus/pipeline fuzz/corpus/project_file tests/data/projects
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "assets.hpp"
#include "doc_mutator.hpp"
#include "fuzz_entry_points.hpp"
#include "jobs.hpp"
#include "numeric.hpp"
#include "project_file.hpp"
#include "props.hpp"
#include "resolve.hpp"
#include "section.hpp"
#include "terrain.hpp"
#include "trees.hpp"
#include "workers.hpp"

using namespace korvath;

namespace {

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "shaping finding: %s\n", what);
    __builtin_trap();
}

template <class List>
bool same_bytes(const List& a, const List& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(typename List::value_type)) == 0);
}

bool same_item(const SceneItem& a, const SceneItem& b) {
    return same_bytes(a.mesh->vertices, b.mesh->vertices) && a.mesh->indices == b.mesh->indices &&
           material_key(a.material) == material_key(b.material) && a.range == b.range && a.grid == b.grid;
}

// Ground that rises and falls (so the roads cut and fill) over a grid whose spacing and
// size the input's length picks, centred on the origin like the flat terrain. Smaller than
// the flat terrain: a road of hostile widths reaches every node from every sample.
HeightGrid rolling_ground(std::size_t size) {
    static constexpr float kSpacings[] = {kFlatTerrainSpacing, 1.0f, 16.0f, 2.5f};
    static constexpr std::uint64_t kNodes[] = {129, 33, 65, 97};
    HeightGrid g;
    g.spacing = kSpacings[size % 4];
    g.nx = kNodes[(size / 4) % 4];
    g.nz = kNodes[(size / 16) % 4];
    g.origin = {-0.5f * g.spacing * static_cast<float>(g.nx - 1), -0.5f * g.spacing * static_cast<float>(g.nz - 1)};
    g.data.reserve(g.nx * g.nz);
    for (std::uint64_t row = 0; row < g.nz; ++row) {
        for (std::uint64_t col = 0; col < g.nx; ++col) {
            const float x = g.origin.x + g.spacing * static_cast<float>(col);
            const float z = g.origin.y + g.spacing * static_cast<float>(row);
            g.data.push_back(6.0f * std::sin(x / 70.0f) + 4.0f * std::cos(z / 45.0f));
        }
    }
    return g;
}

ShapeResult shaped_on(const ShapeJobInput& input, Workers& pool) {
    ShapeJobInput in = input;
    in.pool = &pool;
    Channel<ShapeResult> channel;
    shape_terrain_job(std::move(in), std::move(channel.sender));
    Received<ShapeResult> got = channel.receiver.try_recv();
    if (!got.value) finding("the job sent no result");
    return std::move(*got.value);
}

// With KORVATH_FUZZ_VERBOSE, the CPU time of each step.
void lap(const char* step) {
    static const bool on = std::getenv("KORVATH_FUZZ_VERBOSE") != nullptr;
    static std::clock_t last = std::clock();
    const std::clock_t now = std::clock();
    if (on) std::fprintf(stderr, "%s: %.2f s\n", step, static_cast<double>(now - last) / CLOCKS_PER_SEC);
    last = now;
}

// The cells road_cell_set documents, by walking every cell of every point's window; sorted,
// each once.
std::vector<std::pair<std::int64_t, std::int64_t>> cells_by_walking(std::span<const ClearanceCircle> points, float radius) {
    std::vector<std::pair<std::int64_t, std::int64_t>> cells;
    if (!(radius >= 0.0f) || !std::isfinite(radius)) return cells;
    const std::int64_t k = saturating_cast<std::int64_t>(std::ceil(radius / kTreeCell));
    constexpr std::int64_t lo = INT32_MIN, hi = INT32_MAX;
    for (const ClearanceCircle& p : points) {
        if (!std::isfinite(p.x) || !std::isfinite(p.z)) continue;
        const std::int64_t pcx = cell_index(p.x, kTreeCell), pcz = cell_index(p.z, kTreeCell);
        // The window within 32-bit cell numbers (k is small, a far point's cell saturates).
        if (pcx < lo + k || pcx > hi - k || pcz < lo + k || pcz > hi - k) continue;
        for (std::int64_t cz = pcz - k; cz <= pcz + k; ++cz) {
            const float dz = (static_cast<float>(cz) + 0.5f) * kTreeCell - p.z;
            for (std::int64_t cx = pcx - k; cx <= pcx + k; ++cx) {
                const float dx = (static_cast<float>(cx) + 0.5f) * kTreeCell - p.x;
                if (std::sqrt(dx * dx + dz * dz) <= radius) cells.emplace_back(cx, cz);
            }
        }
    }
    std::sort(cells.begin(), cells.end());
    cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
    return cells;
}

void check_cell_set(std::span<const ClearanceCircle> points, float radius, Workers& pool) {
    const std::uint64_t window = 2 * static_cast<std::uint64_t>(std::ceil(radius / kTreeCell)) + 1;
    if (points.size() * window * window > 4'000'000) return;  // a walk too long for one run
    const std::vector<std::pair<std::int64_t, std::int64_t>> walked = cells_by_walking(points, radius);
    for (const TreeCellSet& set : {road_cell_set(points, radius), road_cell_set(points, radius, pool)}) {
        if (set.size() != walked.size()) {
            std::fprintf(stderr, "%zu cells, %zu by walking (radius %g, %zu points)\n", set.size(), walked.size(),
                         static_cast<double>(radius), points.size());
            finding("a road cell set differs from the walk");
        }
        for (const auto& [cx, cz] : walked) {
            if (!set.contains(static_cast<std::int32_t>(cx), static_cast<std::int32_t>(cz))) {
                std::fprintf(stderr, "cell (%lld, %lld) left out\n", static_cast<long long>(cx), static_cast<long long>(cz));
                finding("a road cell set left out a near cell");
            }
        }
    }
}

void check_clearance(std::span<const TreeInstance> trees, std::span<const ClearanceCircle> circles) {
    for (const TreeInstance& t : trees) {
        for (const ClearanceCircle& c : circles) {
            const float dx = t.pos.x - c.x;
            const float dz = t.pos.z - c.z;
            if (std::sqrt(dx * dx + dz * dz) <= c.radius) {
                std::fprintf(stderr, "tree at (%g, %g) in the circle at (%g, %g) of radius %g\n",
                             static_cast<double>(t.pos.x), static_cast<double>(t.pos.z), static_cast<double>(c.x),
                             static_cast<double>(c.z), static_cast<double>(c.radius));
                finding("a tree stands in a clearance circle");
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Workers alone(0);
    static Workers pool(3);
    Result<Doc> loaded = load_doc_bytes(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!loaded) {
        // Bytes that are no project are points (x, z, radius as floats) for the cell sets,
        // of any coordinates: far ones, ones on cell edges, ones that are not numbers.
        std::vector<ClearanceCircle> points(std::min<std::size_t>(size / sizeof(ClearanceCircle), 512));
        if (!points.empty()) std::memcpy(points.data(), data, points.size() * sizeof(ClearanceCircle));
        check_cell_set(points, size % 2 == 0 ? kTreeRoadReach : kTreeNearReach, pool);
        return 0;
    }
    const Doc& doc = *loaded;
    lap("load");
    const Doc resolved = resolve_doc(doc);
    lap("resolve");

    // Roads hundreds of kilometres long (one far point does it) take minutes of the job
    // under the sanitizers, nearly all of it marking cells; how long they take is the
    // benches' business.
    const std::vector<ClearanceCircle> road_circles = road_clearance_circles(resolved.roads);
    if (road_circles.size() > 50'000) return 0;

    const HeightGrid ground = rolling_ground(size);
    ShapeJobInput input;
    input.terrain = std::make_shared<const HeightGrid>(apply_sculpt_to_terrain(ground, doc.sculpt.get()));
    input.roads = resolved.roads;
    input.trees = doc.trees;
    input.paint = doc.paint;
    input.ground = doc.ground;
    input.density = doc.tree_density;
    ModelTable models;
    input.prop_circles = prop_footprint_circles(models, resolved.props);

    const ShapeResult one = shaped_on(input, alone);
    lap("shaped alone");
    const ShapeResult many = shaped_on(input, pool);
    lap("shaped on the pool");
    if (!one.shaped || !many.shaped || !same_bytes(one.shaped->data, many.shaped->data)) {
        finding("the shaped heights depend on the pool");
    }
    if (!same_item(one.terrain_item, many.terrain_item)) finding("the terrain item depends on the pool");
    if (one.scenery_items.size() != many.scenery_items.size()) finding("the tree batches depend on the pool");
    for (std::size_t i = 0; i < one.scenery_items.size(); ++i) {
        if (!same_item(one.scenery_items[i], many.scenery_items[i])) finding("a tree batch depends on the pool");
    }

    // The sets hold for any points: a few hundred of the road's, spread along it, keep the
    // walk short.
    std::vector<ClearanceCircle> some;
    const std::size_t stride = road_circles.size() / 256 + 1;
    for (std::size_t i = size % stride; i < road_circles.size(); i += stride) some.push_back(road_circles[i]);
    check_cell_set(some, kTreeRoadReach, pool);
    check_cell_set(some, kTreeNearReach, pool);
    lap("cell sets");

    std::vector<ClearanceCircle> circles = road_circles;
    circles.insert(circles.end(), input.prop_circles.begin(), input.prop_circles.end());
    const std::vector<TreeInstance> trees =
        scatter_trees(*one.shaped, input.roads, input.trees, input.density.get(), input.prop_circles, pool);
    if (trees.size() > kMaxTrees) finding("more trees than the cap");

    // The props' copies, as the preview and the export place them, hold only numbers.
    const auto finite = [](Vec3 v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); };
    for (const PropBatch& batch : build_prop_meshes(models, resolved.props, doc.images)) {
        for (const Vertex& v : batch.mesh.vertices) {
            if (!finite(v.pos) || !finite(v.normal) || !finite(v.tangent)) finding("a prop's copy is not finite");
        }
    }
    if (trees.size() * circles.size() <= 10'000'000) check_clearance(trees, circles);
    lap("trees");
    return 0;
}

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned int seed) {
    return mutate_project_bytes(data, size, max_size, seed);
}
