#pragma once
// Trees: never stored one by one. The project keeps the tree settings and a painted
// density layer, and every consumer (the terrain-shaping job, the test-drive world, the
// export) regenerates the same trees from them with scatter_trees, a pure function. The
// trees are then merged per 200 m cell and material into batches with distance ranges
// (full models near roads up to 250 m, crossed-card impostors up to 3000 m), and their
// trunks become colliders.
//
// Sections: Scattering | Batches and impostors | Density brush and trunks

#include <array>
#include <cstdint>
#include <span>
#include <unordered_set>
#include <vector>

#include "assets.hpp"
#include "doc.hpp"
#include "grid.hpp"
#include "mesh.hpp"
#include "section.hpp"
#include "vec.hpp"

namespace korvath {

struct TreeModel;
class Workers;

// ---------------------------------------------------------------------------------------
// Scattering

enum class TreeKind : std::uint8_t { Pine = 0, Broadleaf = 1, Bush = 2 };

// One placed tree.
struct TreeInstance {
    std::uint64_t variant = 0;  // 0..3: which of its kind's four models
    Vec3 pos{0.0f};             // the candidate's x, z; y = terrain height - 0.1 m
    float rotation = 0.0f;      // radians about +y, [0, 2 pi)
    float size = 1.0f;          // uniform scale, [0.8, 1.25)
    TreeKind kind = TreeKind::Pine;
    bool full = false;  // its 25 m cell's centre lies within 120 m of a road sample: full
                        // model up to 250 m, impostor beyond; otherwise impostor only

    bool operator==(const TreeInstance&) const = default;
};

// Fixed values of the scattering.
inline constexpr float kTreeSpacing = 6.3245554f;  // m between candidates (sqrt 40): 250 per hectare
inline constexpr float kTreeCell = 25.0f;           // m: clearance index and road cell sets
inline constexpr float kTreeRoadReach = 300.0f;     // m: where per_ha applies
inline constexpr float kTreeNearReach = 120.0f;     // m: where trees are full
inline constexpr std::size_t kMaxTrees = 20000;
// Past this many candidates (a square of about 26 km) a terrain is taken as damaged and
// carries no trees, instead of hanging the caller.
inline constexpr std::uint64_t kMaxTreeCandidates = std::uint64_t{1} << 24;

// The top 24 bits of the k-th output of a SplitMix64 generator seeded with h, times 2^-24:
// a float in [0, 1). splitmix_unit(0, 1) = 0xE220A8 x 2^-24.
float splitmix_unit(std::uint64_t h, std::uint64_t k);

// A set of 25 m cells (cx, cz): a bitmap over the cells' bounding box, or a hash set where
// that box would be too large (points spread over a huge area).
class TreeCellSet {
public:
    bool contains(std::int32_t cx, std::int32_t cz) const;
    std::size_t size() const;

private:
    friend TreeCellSet road_cell_set(std::span<const ClearanceCircle> points, float radius, Workers& pool);
    std::int64_t x0_ = 0, z0_ = 0;
    std::uint64_t nx_ = 0, nz_ = 0;
    std::vector<std::uint8_t> bits_;  // one byte per cell of the box, row-major
    std::unordered_set<std::uint64_t> sparse_;
    bool use_bitmap_ = true;
};

// The 25 m cells whose centre ((cx + 0.5) 25, (cz + 0.5) 25) lies within `radius` of the
// centre of some point (the points' own radii play no part), examining for each point the
// cells within k = ceil(radius / 25) of its own cell; distances in 32-bit floats. A NaN or
// negative radius gives an empty set; a point with a non-finite centre adds nothing.
TreeCellSet road_cell_set(std::span<const ClearanceCircle> points, float radius);

// The same, its bands of rows spread over `pool` as background work.
TreeCellSet road_cell_set(std::span<const ClearanceCircle> points, float radius, Workers& pool);

// The trees of the tree settings and the optional painted layer on the terrain, kept clear
// of the road clearance circles (road_clearance_circles of `roads`) and the prop circles
// (prop_footprint_circles, computed by the caller). Candidates stand on a jittered grid
// 6.32 m apart, each drawing its own numbers from the seed and its row and column, so a
// tree does not depend on any other spot: painting more adds trees without moving others,
// the mix changes kinds only, a new seed moves everything. per_ha applies in 25 m cells
// within 300 m of a road; a painted value v means v / 255 x 250 per hectare. Rows by
// increasing z, then x. More than 20000 trees are thinned evenly to at most 20000.
// Nothing is computed when neither per_ha (NaN counts as 0) nor the layer asks for trees.
// Returns nothing for a terrain that is not well formed or that would hold more than
// kMaxTreeCandidates candidates. A layer whose data does not match its nx x nz counts as
// absent. Never fails.
std::vector<TreeInstance> scatter_trees(const HeightGrid& terrain, std::span<const Road> roads, const Trees& settings,
                                        const DensityGrid* layer, std::span<const ClearanceCircle> prop_circles);

// The same, its loops spread over `pool` as background work; the trees do not depend on
// the pool's size.
std::vector<TreeInstance> scatter_trees(const HeightGrid& terrain, std::span<const Road> roads, const Trees& settings,
                                        const DensityGrid* layer, std::span<const ClearanceCircle> prop_circles,
                                        Workers& pool);

// ---------------------------------------------------------------------------------------
// Batches and impostors

// Distance ranges of the tree geometry, m from the viewer.
inline constexpr float kTreeFullOut = 250.0f;
inline constexpr float kTreeImpostorOut = 3000.0f;
inline constexpr float kTreeBatchCell = 200.0f;

// One merged, world-space mesh drawn with one material over one distance range.
struct TreeBatch {
    MeshData mesh;
    MaterialRef material;
    float lod_in = 0.0f;   // drawn from this distance ...
    float lod_out = 0.0f;  // ... up to this one, m

    DistanceBand band() const { return {lod_in, lod_out}; }
};

// Every material a tree batch may carry: the bark of pines and of the other kinds
// (library), the foliage of pines and of the other kinds (alpha-tested library pictures),
// then the twelve impostors ("impostor_{kind}_{variant}", alpha-tested, in cache order).
// Builds the impostor cache on first use.
std::vector<MaterialRef> tree_batch_materials();

// The trees merged per 200 m cell (cells ascending by cx, then cz): within a cell one
// batch per material and distance range, in creation order; batches without indices are
// dropped. Full trees add bark and foliage (0-250 m) and an impostor (250-3000 m), others
// an impostor only (0-3000 m). Trees with a non-finite position, rotation or size are
// left out. Builds the model and impostor caches on first use. Never fails.
std::vector<TreeBatch> batch_tree_meshes(std::span<const TreeInstance> trees);

// The same, its cells spread over `pool` as background work; the batches do not depend on
// the pool's size.
std::vector<TreeBatch> batch_tree_meshes(std::span<const TreeInstance> trees, Workers& pool);

// What a batch of trees comes to without its vertices: its material and range, its vertex
// count and its indices.
struct TreeBatchShape {
    MaterialRef material;
    float lod_in = 0.0f;
    float lod_out = 0.0f;
    std::size_t vertices = 0;
    std::vector<std::uint32_t> indices;
};

// The batches of batch_tree_meshes a 200 m cell at a time, for a caller that never holds
// the whole merged geometry at once (the export writes it cell by cell): cells() cells in
// batch_tree_meshes' order, and cell(i) that cell's batches, the same as batch_tree_meshes
// gives, one after the other. Keeps a copy of the trees; cell() may run on several
// threads at once. Builds the model and impostor caches when there are trees.
class TreeBatchCells {
public:
    explicit TreeBatchCells(std::span<const TreeInstance> trees);
    std::size_t cells() const { return starts_.size() - 1; }
    std::vector<TreeBatch> cell(std::size_t index) const;
    // The cell's 200 m coordinates (x, z) and its trees in the order its batches take them:
    // cell(index) follows from these trees alone.
    std::array<std::int32_t, 2> cell_coords(std::size_t index) const;
    std::vector<TreeInstance> cell_trees(std::size_t index) const;
    // cell(index) without the vertices, for what the batches come to: a tenth of the work.
    std::vector<TreeBatchShape> cell_shapes(std::size_t index) const;

private:
    struct Entry {
        std::int32_t cx, cz;
        std::uint32_t tree;
    };
    std::vector<TreeInstance> trees_;
    std::vector<Entry> order_;          // finite trees by cell, in tree order within a cell
    std::vector<std::size_t> starts_;   // where each cell's run of order_ begins, then its end
    std::vector<MaterialRef> materials_;  // tree_batch_materials()
};

// Whether two (single) materials batch together: the same colour name, the same normal
// name or none on both, the same alpha test. Images are not compared.
bool tree_materials_match(const MaterialRef& a, const MaterialRef& b);

// Appends `geometry` moved onto `tree` (positions pos + size Ry(rotation) p, normals and
// tangents Ry(rotation) v, uv kept) to the batch of `batches` with the same material and
// range, creating the batch when there is none.
void merge_mesh_with_transform(std::vector<TreeBatch>& batches, const MaterialRef& material, float lod_in,
                               float lod_out, const MeshData& geometry, const TreeInstance& tree);

// Appends a tree's impostor: two crossed vertical cards, 2b wide and 4b tall with
// b = max(radius, 0.25 height) x size (0.25 height when the radius is NaN), the picture's
// bottom on the ground at the tree's foot; each card twice with opposite winding and
// normals tilted up. 16 vertices, 24 indices.
void impostor_quad(const TreeInstance& tree, const TreeModel& model, MeshData& mesh);

// "pine", "broadleaf" or "bush" (any other value counts as broadleaf).
std::string_view tree_kind_name(TreeKind kind);

// ---------------------------------------------------------------------------------------
// Density brush and trunks

// Moves the layer's nodes within `radius` of (x, z) toward `target` by the smoothstep
// falloff w = (3 - 2t) t^2 x strength x dt (t = 1 - d / radius, w clamped to 0..1), rounded
// half away from zero: the rim does not change, a node under the centre moves the fraction
// strength x dt of its way, never past the target. A radius that is not a positive number,
// or a layer whose data does not match nx x nz, changes nothing. Called through edit_layer
// so that every stroke step yields a new layer handle.
void paint_tree_density(DensityGrid& layer, float x, float z, float radius, std::uint8_t target, float strength,
                        float dt);

// Trunk radius factors (the models' trunk radii at the foot).
inline constexpr float kPineTrunkRadius = 0.28f;
inline constexpr float kBroadleafTrunkRadius = 0.3f;

// One circle (x, z, size x trunk radius) per tree that is not a bush, in tree order.
std::vector<ClearanceCircle> tree_trunk_circles(std::span<const TreeInstance> trees);

// The invisible trunk cylinders the export adds as walls: per trunk circle a tube of 8
// sides from 0.5 m below the tree's foot to 3 m above it (18 vertices, 48 indices). Trees
// with a non-finite position or size are left out. Only bushes give an empty mesh.
MeshData tree_trunk_collider_mesh(std::span<const TreeInstance> trees);

}  // namespace korvath
