/*
 * Turns a terrain, its roads and a density layer into a repeatable list of trees, and that list
 * into render batches, trunk circles and a trunk collision mesh. Scattering hashes the seed with a
 * candidate's row and column, drops those that fail the density or clearance test, and thins the
 * rest to a cap. Batching sorts the trees into square cells, then merges each cell's models and
 * impostor cards into one mesh per material and distance range. Work is split into bands or cells
 * that write only their own slot and are joined in order, so the result does not depend on how
 * threads share it. The material table's order ties tree_batch_materials to parts_of, and
 * cell_shapes must follow the same steps as cell.
 */
#include "trees.hpp"

#include <algorithm>
#include <cassert>
#include <array>
#include <cmath>
#include <limits>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "numeric.hpp"
#include "tree_models.hpp"
#include "workers.hpp"

namespace korvath {
namespace {

// Rows use a different multiplier from columns. With one shared multiplier the xor in
// scatter_trees would give (row 3, column 5) and (row 5, column 3) the same hash, and the two
// terms would cancel wherever row equals column.
constexpr std::uint64_t kRowMix = 0xC2B2AE3D27D4EB4Full;
// Kept as 64-bit values so that a cell number plus a window offset can be compared with the 32-bit
// limits before it is narrowed.
constexpr std::int64_t kI32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kI32Max = std::numeric_limits<std::int32_t>::max();
// A cell set's bitmap holds at most this many cells (bytes); a wider spread goes sparse.
constexpr std::uint64_t kMaxBitmapCells = std::uint64_t{1} << 24;
// Cell numbers of at most this size (1,600 km) keep 25 m cell centres far apart in floats.
constexpr std::int64_t kRunCells = std::int64_t{1} << 16;

// Packs the row into the high 32 bits and the column into the low 32, so (cx -1, cz 2) becomes
// 0x00000002FFFFFFFF. The step through an unsigned 32-bit value matters: a sign-extended negative
// column would overwrite the row. Callers must keep both numbers within 32 bits, or different
// cells would share a key. Negative cells sort after positive ones, which is fine because lookups
// need only equal keys to stand together.
std::uint64_t cell_key(std::int64_t cx, std::int64_t cz) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(static_cast<std::int32_t>(cz))) << 32) |
           static_cast<std::uint32_t>(static_cast<std::int32_t>(cx));
}

// Rounds down rather than towards zero, so that with 25 m cells -10 m falls in cell -1 and not in
// cell 0 together with +10 m.
std::int32_t cell_of(float v, float cell) { return saturating_cast<std::int32_t>(std::floor(v / cell)); }

std::uint32_t float_bits(float f) {
    std::uint32_t u;
    static_assert(sizeof u == sizeof f);
    __builtin_memcpy(&u, &f, sizeof u);
    return u;
}

// A density layer usable for lookups: values for every node.
bool layer_usable(const DensityGrid* layer) {
    // A layer that passes has at least one node each way, because its data is not empty and its
    // size equals nx * nz. painted_density relies on this for its clamp bounds and its indexing.
    if (layer == nullptr || layer->data.empty()) return false;
    std::uint64_t count = 0;
    return checked_mul(layer->nx, layer->nz, count) && layer->data.size() == count;
}

// Painted trees per hectare at (x, z): the layer's nearest node.
float painted_density(const DensityGrid& layer, float x, float z) {
    // Positions beyond the layer take the value of the nearest edge node. The grid's origin is
    // two-dimensional, so its y holds the world z.
    const std::int64_t ix = std::clamp<std::int64_t>(round_to<std::int64_t>((x - layer.origin.x) / layer.spacing), 0,
                                                     static_cast<std::int64_t>(layer.nx) - 1);
    const std::int64_t iz = std::clamp<std::int64_t>(round_to<std::int64_t>((z - layer.origin.y) / layer.spacing), 0,
                                                     static_cast<std::int64_t>(layer.nz) - 1);
    const std::uint8_t v = layer.data[static_cast<std::uint64_t>(iz) * layer.nx + static_cast<std::uint64_t>(ix)];
    // The byte range maps linearly onto 0 to 250 trees per hectare: a painted 51 gives 51 / 255 *
    // 250 = 50.
    return static_cast<float>(v) / 255.0f * 250.0f;
}

// The circles by the 25 m cell of their centre, in list order within a cell.
class CircleIndex {
public:
    // Sorts (cell key, list index) pairs so that covers can find a cell by binary search. Only a
    // view of the circles is kept, so the caller's array must stay in place and unchanged for as
    // long as the index is used.
    explicit CircleIndex(std::span<const ClearanceCircle> circles) : circles_(circles) {
        entries_.reserve(circles.size());
        for (std::size_t i = 0; i < circles.size(); ++i) {
            const ClearanceCircle& c = circles[i];
            entries_.push_back({cell_key(cell_of(c.x, kTreeCell), cell_of(c.z, kTreeCell)), static_cast<std::uint32_t>(i)});
            if (c.radius > rmax_) rmax_ = c.radius;  // NaN radii never count
        }
        std::sort(entries_.begin(), entries_.end());
        // The number of cells to look at on each side of a point's own cell. A largest radius of
        // 30 m gives ceil(30 / 25) = 2; a circle whose centre is more than two cells away along an
        // axis cannot reach the point.
        n_ = saturating_cast<std::int32_t>(std::ceil(rmax_ / kTreeCell));
        // Looking at every circle gives the same answer as the window of cells; it is the
        // cheaper way when the window holds more cells than there are circles (a prop
        // scaled to a huge footprint).
        const double window = (2.0 * n_ + 1.0) * (2.0 * n_ + 1.0);
        // With n_ = 2 the window is 5 x 5 = 25 cells, so up to 24 circles are scanned directly and
        // 25 or more go through the sorted entries. The window is computed in double because the
        // square of a large n_ would overflow an integer.
        linear_ = window > static_cast<double>(circles.size());
    }

    // Whether (x, z) in cell (cx, cz) lies within (or on the edge of) some circle.
    bool covers(float x, float z, std::int32_t cx, std::int32_t cz) const {
        if (linear_) {
            for (const ClearanceCircle& c : circles_) {
                if (inside(c, x, z)) return true;
            }
            return false;
        }
        for (std::int64_t dz = -n_; dz <= n_; ++dz) {
            const std::int64_t gz = std::int64_t{cz} + dz;
            // Past the 32-bit limits cell_key would wrap round to a cell on the far side of the
            // world, so such neighbours are skipped.
            if (gz < kI32Min || gz > kI32Max) continue;
            for (std::int64_t dx = -n_; dx <= n_; ++dx) {
                const std::int64_t gx = std::int64_t{cx} + dx;
                if (gx < kI32Min || gx > kI32Max) continue;
                const std::uint64_t key = cell_key(gx, gz);
                // Pairs compare by key first and index second, so searching for index 0 lands on
                // the first circle of the cell, or on a later key when the cell is empty.
                auto it = std::lower_bound(entries_.begin(), entries_.end(), std::pair<std::uint64_t, std::uint32_t>{key, 0});
                for (; it != entries_.end() && it->first == key; ++it) {
                    if (inside(circles_[it->second], x, z)) return true;
                }
            }
        }
        return false;
    }

private:
    static bool inside(const ClearanceCircle& c, float x, float z) {
        const float dx = x - c.x;
        const float dz = z - c.z;
        // The edge counts as inside, so a radius of zero still covers its exact centre. A NaN in
        // the circle or a negative radius makes the comparison false, and such a circle covers
        // nothing.
        return std::sqrt(dx * dx + dz * dz) <= c.radius;
    }

    std::span<const ClearanceCircle> circles_;
    // Cell key and position in circles_, sorted by both.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> entries_;
    float rmax_ = 0.0f;
    std::int32_t n_ = 0;
    bool linear_ = false;
};

// The 25 m cells of a box (the candidates' cells) in which some circle may hold a point:
// outside them no circle can, so the index need not be asked. A superset, with a margin
// well beyond rounding: the index's answer decides in the marked cells. Circles with a
// non-finite value, or too many cells to mark, leave every cell marked.
class ClearanceCells {
public:
    // The bounds are inclusive cell numbers and must not be inverted, because the widths are
    // unsigned. usable_ is set only at the very end, so every early return leaves a state in which
    // may_cover answers true and the index decides alone.
    ClearanceCells(std::span<const ClearanceCircle> circles, std::int64_t x0, std::int64_t x1, std::int64_t z0,
                   std::int64_t z1)
        : x0_(x0), z0_(z0), nx_(static_cast<std::uint64_t>(x1 - x0) + 1), nz_(static_cast<std::uint64_t>(z1 - z0) + 1) {
        std::uint64_t cells = 0;
        if (!checked_mul(nx_, nz_, cells) || cells > kMaxBitmapCells) return;
        std::uint64_t marks = 0;
        for (const ClearanceCircle& c : circles) {
            if (!std::isfinite(c.x) || !std::isfinite(c.z) || !std::isfinite(c.radius)) return;
        }
        bits_.assign(cells, 0);
        for (const ClearanceCircle& c : circles) {
            if (!(c.radius >= 0.0f)) continue;  // holds no point
            // Widens the circle by 1 m plus a share of its coordinates, as float rounding grows
            // with distance. A 10 m circle at x = 1000, z = 0 reaches 10 + 1 + 0.0101 = 11.0101 m,
            // which marks columns 39 to 40. The marked area is the square around the circle, so
            // corner cells may be marked although the circle misses them.
            const double reach = static_cast<double>(c.radius) + 1.0 +
                                 1e-5 * (std::fabs(static_cast<double>(c.x)) + std::fabs(static_cast<double>(c.z)) +
                                         static_cast<double>(c.radius));
            const std::int64_t lx = std::max(x0, cell_of_wide(c.x - reach)), hx = std::min(x1, cell_of_wide(c.x + reach));
            const std::int64_t lz = std::max(z0, cell_of_wide(c.z - reach)), hz = std::min(z1, cell_of_wide(c.z + reach));
            if (lx > hx || lz > hz) continue;
            // Counts cell writes, overlaps included, so it limits the work and not the memory. One
            // circle adds at most the whole box, which is no more than kMaxBitmapCells, so the sum
            // cannot overflow before the test below stops it.
            marks += static_cast<std::uint64_t>(hx - lx + 1) * static_cast<std::uint64_t>(hz - lz + 1);
            if (marks > kMaxMarks) {
                bits_.clear();
                return;
            }
            for (std::int64_t cz = lz; cz <= hz; ++cz) {
                std::uint8_t* row = bits_.data() + static_cast<std::uint64_t>(cz - z0) * nx_;
                std::fill(row + (lx - x0), row + (hx - x0) + 1, std::uint8_t{1});
            }
        }
        usable_ = true;
    }

    bool may_cover(std::int32_t cx, std::int32_t cz) const {
        if (!usable_) return true;
        const std::int64_t ix = std::int64_t{cx} - x0_, iz = std::int64_t{cz} - z0_;
        // Nothing was marked outside the box, so the answer there must be "perhaps". Returning
        // false would let trees stand inside circles.
        if (ix < 0 || iz < 0 || static_cast<std::uint64_t>(ix) >= nx_ || static_cast<std::uint64_t>(iz) >= nz_) return true;
        return bits_[static_cast<std::uint64_t>(iz) * nx_ + static_cast<std::uint64_t>(ix)] != 0;
    }

private:
    static constexpr std::uint64_t kMaxMarks = std::uint64_t{1} << 26;
    static std::int64_t cell_of_wide(double v) {
        return saturating_cast<std::int64_t>(std::floor(v / static_cast<double>(kTreeCell)));
    }
    std::int64_t x0_, z0_;
    std::uint64_t nx_, nz_;
    std::vector<std::uint8_t> bits_;
    bool usable_ = false;
};

bool tree_finite(const TreeInstance& t) {
    return std::isfinite(t.pos.x) && std::isfinite(t.pos.y) && std::isfinite(t.pos.z) && std::isfinite(t.size) &&
           std::isfinite(t.rotation);
}

// The kind as the models know it: values past Bush count as Broadleaf.
std::uint8_t model_kind(TreeKind kind) {
    return kind > TreeKind::Bush ? static_cast<std::uint8_t>(TreeKind::Broadleaf) : static_cast<std::uint8_t>(kind);
}

// The index shared by the model and impostor caches: kind 2 with variant 7 gives 2 * 4 + (7 & 3) =
// 11, the last slot.
std::size_t model_slot(const TreeInstance& t) {
    return std::size_t{model_kind(t.kind)} * kTreeVariants + static_cast<std::size_t>(t.variant & 3u);
}

// A colour texture with alpha test and no normal map. The name must be unique to the picture,
// because batches are matched by material name and not by image.
MaterialRef single_cutout(std::string name, SharedImage image) {
    return SingleMaterial{TextureRef{std::move(name), std::move(image), true}, std::nullopt, true};
}

// The batch of `batches` with this material and range, appended when there is none.
std::size_t batch_index(std::vector<TreeBatch>& batches, const MaterialRef& material, float lod_in, float lod_out) {
    // A linear search, fit for the few batches of one cell. The distances are compared exactly,
    // which works because callers pass the same constants each time. At most one batch is appended
    // per call, and cell and cell_shapes use that to keep their parallel arrays in step.
    for (std::size_t i = 0; i < batches.size(); ++i) {
        const TreeBatch& b = batches[i];
        if (b.lod_in == lod_in && b.lod_out == lod_out && tree_materials_match(b.material, material)) return i;
    }
    batches.push_back(TreeBatch{MeshData{}, material, lod_in, lod_out});
    return batches.size() - 1;
}

// The geometry of one tree in its cell: which material (slot) and range each part goes to.
struct TreeParts {
    // Not owned: it points into the process-wide model cache.
    const TreeModel* model = nullptr;
    bool full = false;
    std::size_t bark = 0, foliage = 0, impostor = 0;  // indices into the material table
};

// A tree's model (which lives in the cache) and its materials in tree_batch_materials.
TreeParts parts_of(const TreeInstance& t) {
    const bool pine = t.kind == TreeKind::Pine;
    TreeParts p;
    // Dropping the shared pointer is allowed only because model_kind limits the kind to 0..2, for
    // which the cache holds its own reference. A higher kind would be generated for this call
    // alone, and the pointer would dangle at the end of the statement.
    p.model = cached_tree_model(model_kind(t.kind), t.variant & 3u).get();
    p.full = t.full;
    // These numbers are positions in the table built by tree_batch_materials: two barks, two
    // foliages, then the impostors from 4 on. Bushes get the broadleaf bark too, but their bark
    // mesh is empty, so it adds no geometry.
    p.bark = pine ? 0 : 1;
    p.foliage = pine ? 2 : 3;
    p.impostor = 4 + model_slot(t);
    return p;
}

// The two triangles of face `face` (0 front, 1 back) of an impostor card whose four
// corners begin at `base`.
void push_impostor_face_indices(std::vector<std::uint32_t>& indices, std::uint32_t base, int face) {
    // For base 4 the front is 4 5 6, 4 6 7 and the back is 4 6 5, 4 7 6. The reversed winding lets
    // each face survive back-face culling from its own side.
    if (face == 0) {
        indices.insert(indices.end(), {base, base + 1, base + 2, base, base + 2, base + 3});
    } else {
        indices.insert(indices.end(), {base, base + 2, base + 1, base, base + 3, base + 2});
    }
}

float trunk_radius(const TreeInstance& t) {
    return t.size * (t.kind == TreeKind::Pine ? kPineTrunkRadius : kBroadleafTrunkRadius);
}

}  // namespace

// Draw number k from the hash h, at least 0 and below 1. The same pair gives the same value on
// every run, so a candidate's draws do not depend on the order in which they are taken. Each
// purpose needs its own k, or two properties of a tree would move together.
float splitmix_unit(std::uint64_t h, std::uint64_t k) {
    std::uint64_t z = h + k * kGolden;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    // Keeps the top 24 bits and scales them by 2^-24. A float holds 24 bits exactly, so the
    // largest result is 1 - 2^-24 and never rounds up to 1. SplitMix64's usual last xor with z >>
    // 31 would change only the lower 33 bits, which are thrown away here.
    return static_cast<float>(z >> 40) * 5.9604645e-8f;
}

// ---------------------------------------------------------------------------------------
// Scattering

bool TreeCellSet::contains(std::int32_t cx, std::int32_t cz) const {
    if (!use_bitmap_) return sparse_.count(cell_key(cx, cz)) != 0;
    const std::int64_t ix = std::int64_t{cx} - x0_;
    const std::int64_t iz = std::int64_t{cz} - z0_;
    // Outside the box no cell was marked, so the answer is a firm no, unlike
    // ClearanceCells::may_cover.
    if (ix < 0 || iz < 0 || static_cast<std::uint64_t>(ix) >= nx_ || static_cast<std::uint64_t>(iz) >= nz_) return false;
    return bits_[static_cast<std::uint64_t>(iz) * nx_ + static_cast<std::uint64_t>(ix)] != 0;
}

std::size_t TreeCellSet::size() const {
    if (!use_bitmap_) return sparse_.size();
    return static_cast<std::size_t>(std::count(bits_.begin(), bits_.end(), std::uint8_t{1}));
}

TreeCellSet road_cell_set(std::span<const ClearanceCircle> points, float radius) {
    Workers alone(0);
    return road_cell_set(points, radius, alone);
}

// Collects the cells whose centre lies within `radius` of some point; the points' own radii are
// not used. A first pass finds the box around the usable points, which decides between a byte map
// and a sparse set, and a second pass marks the cells row by row. A negative, NaN or infinite
// radius gives the empty set.
TreeCellSet road_cell_set(std::span<const ClearanceCircle> points, float radius, Workers& pool) {
    TreeCellSet set;
    if (!(radius >= 0.0f) || !std::isfinite(radius)) return set;
    // Half the width of a point's window: a radius of 60 m gives ceil(2.4) = 3, so 7 x 7 cells are
    // considered. A centre within the radius cannot lie further out than that.
    const std::int64_t k = saturating_cast<std::int64_t>(std::ceil(radius / kTreeCell));
    // A point's window of cells must stay within 32-bit cell numbers. The cell number of a
    // far point saturates, so k is taken from the bounds rather than added to it.
    auto usable = [&](const ClearanceCircle& p) {
        if (!std::isfinite(p.x) || !std::isfinite(p.z)) return false;
        const std::int64_t cx = cell_index(p.x, kTreeCell), cz = cell_index(p.z, kTreeCell);
        return cx >= kI32Min + k && cx <= kI32Max - k && cz >= kI32Min + k && cz <= kI32Max - k;
    };
    std::int64_t x0 = kI32Max, z0 = kI32Max, x1 = kI32Min, z1 = kI32Min;
    for (const ClearanceCircle& p : points) {
        // The same test guards every pass. A point left out here but marked later would write
        // outside the box and so outside the byte map.
        if (!usable(p)) continue;
        const std::int64_t cx = cell_index(p.x, kTreeCell), cz = cell_index(p.z, kTreeCell);
        x0 = std::min(x0, cx - k), x1 = std::max(x1, cx + k);
        z0 = std::min(z0, cz - k), z1 = std::max(z1, cz + k);
    }
    // The bounds start inverted and stay so when no point was usable.
    if (x0 > x1) return set;
    set.x0_ = x0, set.z0_ = z0;
    set.nx_ = static_cast<std::uint64_t>(x1 - x0) + 1;
    set.nz_ = static_cast<std::uint64_t>(z1 - z0) + 1;
    std::uint64_t cells = 0;
    set.use_bitmap_ = checked_mul(set.nx_, set.nz_, cells) && cells <= kMaxBitmapCells;
    if (set.use_bitmap_) set.bits_.assign(cells, 0);

    const auto mark = [&](std::int64_t cx, std::int64_t cz) {
        if (set.use_bitmap_) {
            set.bits_[static_cast<std::uint64_t>(cz - z0) * set.nx_ + static_cast<std::uint64_t>(cx - x0)] = 1;
        } else {
            set.sparse_.insert(cell_key(cx, cz));
        }
    };
    // The cells of point p in rows first .. last.
    const auto mark_rows = [&](const ClearanceCircle& p, std::int64_t first, std::int64_t last) {
        const std::int64_t pcx = cell_index(p.x, kTreeCell), pcz = cell_index(p.z, kTreeCell);
        // Within this many cells of the origin the cell centres along a row lie far apart in
        // floats, so |dx| strictly falls, then strictly rises: the cells near enough form one
        // run around the nearest, whose ends are found by testing only the cells near them.
        const bool runs = pcx - k > -kRunCells && pcx + k < kRunCells;
        // Only the rows of the requested band are visited, so a point that reaches into several
        // bands is handled once in each, a part at a time.
        for (std::int64_t cz = std::max(pcz - k, first); cz <= std::min(pcz + k, last); ++cz) {
            const float dz = (static_cast<float>(cz) + 0.5f) * kTreeCell - p.z;
            if (!(std::fabs(dz) <= radius)) continue;  // no cell of this row can be near enough
            const auto gap = [&](std::int64_t cx) { return std::fabs((static_cast<float>(cx) + 0.5f) * kTreeCell - p.x); };
            const auto near = [&](std::int64_t cx) {
                const float dx = (static_cast<float>(cx) + 0.5f) * kTreeCell - p.x;
                return std::sqrt(dx * dx + dz * dz) <= radius;
            };
            if (!runs) {
                for (std::int64_t cx = pcx - k; cx <= pcx + k; ++cx) {
                    if (near(cx)) mark(cx, cz);
                }
                continue;
            }
            const std::int64_t lo = pcx - k, hi = pcx + k;
            // The point's own cell is normally the nearest; the two loops correct it where
            // rounding makes a neighbour nearer. If even this cell is too far, the row has none to
            // mark.
            std::int64_t m = pcx;
            while (m > lo && gap(m - 1) < gap(m)) --m;
            while (m < hi && gap(m + 1) < gap(m)) ++m;
            if (!near(m)) continue;
            // A first guess at the run's half length, then the exact ends.
            const double half = std::sqrt(std::max(0.0, static_cast<double>(radius) * radius - static_cast<double>(dz) * dz));
            // Gives the last cell whose centre is not beyond x: for x = 70, floor(70 / 25 - 0.5) =
            // 2, whose centre is 62.5. The clamp keeps rounding from leading out of the point's
            // window.
            const auto guess = [&](double x) {
                return std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(x / kTreeCell - 0.5)), lo, hi);
            };
            // The guess only shortens the walk; the float test in `near` has the last word,
            // stepping back from cells that are too far and then on to those still near. Hence the
            // run equals what testing every cell of the window would give.
            std::int64_t e = std::max(m, guess(static_cast<double>(p.x) + half));
            while (e > m && !near(e)) --e;
            while (e < hi && near(e + 1)) ++e;
            // The + 1 turns the last centre not beyond the left end into the first one after it.
            // With p.x = 40, radius 30 and dz = 0, the left end 10 gives cell -1 + 1 = 0 and the
            // right end 70 gives cell 2, so cells 0 to 2 are marked.
            std::int64_t b = std::min(m, guess(static_cast<double>(p.x) - half) + 1);
            while (b < m && !near(b)) ++b;
            while (b > lo && near(b - 1)) --b;
            if (set.use_bitmap_) {
                std::uint8_t* row = set.bits_.data() + static_cast<std::uint64_t>(cz - z0) * set.nx_;
                std::fill(row + (b - x0), row + (e - x0) + 1, std::uint8_t{1});
            } else {
                for (std::int64_t cx = b; cx <= e; ++cx) mark(cx, cz);
            }
        }
    };
    // The sparse set is one shared container that bands could not insert into at the same time, so
    // it is filled on the calling thread.
    if (!set.use_bitmap_) {
        for (const ClearanceCircle& p : points) {
            if (usable(p)) mark_rows(p, z0, z1);
        }
        return set;
    }
    // Bands of rows are marked apart: each cell is written by its own band only.
    constexpr std::int64_t kRowsPerBand = 16;
    const std::size_t bands = static_cast<std::size_t>((z1 - z0) / kRowsPerBand + 1);
    std::vector<std::vector<std::size_t>> in_band(bands);
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (!usable(points[i])) continue;
        const std::int64_t pcz = cell_index(points[i].z, kTreeCell);
        // Lists a point in each band its rows touch. With k = 3 and a point 15 rows above z0, rows
        // 12 to 18 fall into bands 0 and 1. z0 is the smallest pcz - k, so the dividend is not
        // negative and the division rounds down.
        for (std::int64_t b = (pcz - k - z0) / kRowsPerBand; b <= (pcz + k - z0) / kRowsPerBand; ++b) {
            in_band[static_cast<std::size_t>(b)].push_back(i);
        }
    }
    // Bands may write the map at the same time because their rows do not overlap and each cell is
    // a whole byte. Packing the cells into bits would make neighbours share a byte and race.
    pool.for_each_index_in_background(bands, [&](std::size_t band) {
        const std::int64_t first = z0 + static_cast<std::int64_t>(band) * kRowsPerBand;
        const std::int64_t last = std::min(z1, first + kRowsPerBand - 1);
        for (const std::size_t i : in_band[band]) mark_rows(points[i], first, last);
    });
    return set;
}

std::vector<TreeInstance> scatter_trees(const HeightGrid& terrain, std::span<const Road> roads, const Trees& settings,
                                        const DensityGrid* layer, std::span<const ClearanceCircle> prop_circles) {
    Workers alone(0);
    return scatter_trees(terrain, roads, settings, layer, prop_circles, alone);
}

// Each candidate depends only on the seed and its absolute row and column, so while the count
// stays under the cap, a change of density adds or removes trees without moving the others. The
// order of work is: reject impossible input, build the road and clearance lookups, find the
// candidates that stand, thin them to the cap, then give the survivors kind, pose and size.
std::vector<TreeInstance> scatter_trees(const HeightGrid& terrain, std::span<const Road> roads, const Trees& settings,
                                        const DensityGrid* layer, std::span<const ClearanceCircle> prop_circles,
                                        Workers& pool) {
    std::vector<TreeInstance> trees;
    if (!grid_well_formed(terrain)) return trees;
    const float per_ha = settings.per_ha > 0.0f ? settings.per_ha : 0.0f;  // NaN and negatives ask for none
    const bool has_layer = layer_usable(layer);
    float dmax = 0.0f;
    if (has_layer) {
        const std::uint8_t vmax = *std::max_element(layer->data.begin(), layer->data.end());
        dmax = static_cast<float>(vmax) / 255.0f * 250.0f;
    }
    // dmax is the highest value painted_density can return, so when neither source exceeds zero no
    // candidate could pass the density test.
    if (!(std::max(per_ha, dmax) > 0.0f)) return trees;

    // Extent and candidate rows and columns, bounded before anything is built.
    const float ox = terrain.origin.x, oz = terrain.origin.y;
    const float maxx = ox + terrain.spacing * static_cast<float>(terrain.nx - 1);
    const float maxz = oz + terrain.spacing * static_cast<float>(terrain.nz - 1);
    const std::int64_t r0 = saturating_cast<std::int64_t>(std::floor(oz / kTreeSpacing));
    // Candidate row r covers r to r + 1 spacings, so the last row is the rounded-up end minus one:
    // an extent of 10 spacings from zero gives rows 0 to 9, and 10.5 gives 0 to 10.
    const std::int64_t r1 = sub_saturating(saturating_cast<std::int64_t>(std::ceil(maxz / kTreeSpacing)), 1);
    const std::int64_t c0 = saturating_cast<std::int64_t>(std::floor(ox / kTreeSpacing));
    const std::int64_t c1 = sub_saturating(saturating_cast<std::int64_t>(std::ceil(maxx / kTreeSpacing)), 1);
    if (r1 < r0 || c1 < c0) return trees;
    // Multiplied in double because the row and column counts could overflow 64 bits. Too large an
    // area gives no trees at all rather than a part of them.
    const double candidates = (static_cast<double>(r1) - static_cast<double>(r0) + 1.0) *
                              (static_cast<double>(c1) - static_cast<double>(c0) + 1.0);
    if (candidates > static_cast<double>(kMaxTreeCandidates)) return trees;

    std::vector<ClearanceCircle> circles = road_clearance_circles(roads);
    const std::size_t road_count = circles.size();
    circles.insert(circles.end(), prop_circles.begin(), prop_circles.end());
    // Roads come first in the list so that this view can pick them out: props keep trees away but
    // do not attract any. The list must not grow from here on, as this view and the circle index
    // point into its storage.
    const std::span<const ClearanceCircle> road_circles(circles.data(), road_count);
    // The three lookups are independent of each other; the index is the quickest to build.
    // The index and the clearance cells are made beside the road cell sets.
    Task<std::pair<CircleIndex, ClearanceCells>> lookups = pool.start([&] {
        return std::pair<CircleIndex, ClearanceCells>(
            std::piecewise_construct, std::forward_as_tuple(circles),
            std::forward_as_tuple(circles, cell_of(ox, kTreeCell), cell_of(maxx, kTreeCell), cell_of(oz, kTreeCell),
                                  cell_of(maxz, kTreeCell)));
    });
    const TreeCellSet road_cells = road_cell_set(road_circles, kTreeRoadReach, pool);
    const TreeCellSet near_cells = road_cell_set(road_circles, kTreeNearReach, pool);
    const std::pair<CircleIndex, ClearanceCells> found = lookups.get();
    const CircleIndex& index = found.first;
    const ClearanceCells& clearance = found.second;

    const float m0 = settings.mix[0], m1 = settings.mix[1], m2 = settings.mix[2];
    float total = (m0 + m1) + m2;
    // Avoids a division by zero. A mix of all zeros then gives t0 = t1 = 0, so every tree is a
    // bush, while a mix of 2, 1, 1 gives the thresholds 0.5 and 0.75.
    if (total < 1e-6f) total = 1e-6f;
    const float t0 = m0 / total;
    const float t1 = t0 + m1 / total;  // NaN weights fail both tests: bushes

    // First the candidates that stand (keep test and clearance), in bands of rows; only
    // those the cap keeps become trees. Bands are joined in row order, so the list does
    // not depend on how the bands were shared out.
    struct Standing {
        std::uint64_t h;
        float x, z;
    };
    constexpr std::int64_t kRowsPerBand = 8;
    const std::uint64_t rows = static_cast<std::uint64_t>(r1 - r0) + 1;
    const std::size_t bands = static_cast<std::size_t>((rows + kRowsPerBand - 1) / kRowsPerBand);
    std::vector<std::vector<Standing>> standing(bands);
    pool.for_each_index_in_background(bands, [&](std::size_t band) {
        const std::int64_t first = r0 + static_cast<std::int64_t>(band) * kRowsPerBand;
        const std::int64_t last = std::min(r1, first + kRowsPerBand - 1);
        std::vector<Standing>& out = standing[band];
        for (std::int64_t r = first; r <= last; ++r) {
            const std::uint64_t hr = settings.seed ^ (static_cast<std::uint64_t>(r) * kRowMix);
            for (std::int64_t c = c0; c <= c1; ++c) {
                const std::uint64_t h = hr ^ (static_cast<std::uint64_t>(c) * kGolden);
                // The candidate is shifted within its own square, so the pattern is irregular but
                // still has one candidate per square. Squares at the border reach past the
                // terrain, and the test below drops what falls outside.
                const float x = (static_cast<float>(c) + splitmix_unit(h, 1)) * kTreeSpacing;
                const float z = (static_cast<float>(r) + splitmix_unit(h, 2)) * kTreeSpacing;
                if (!(ox <= x && x <= maxx && oz <= z && z <= maxz)) continue;
                const std::int32_t cx = cell_of(x, kTreeCell), cz = cell_of(z, kTreeCell);
                // The general density applies only in cells near a road. A painted value counts
                // anywhere, and the larger of the two is taken, not their sum.
                const float base = road_cells.contains(cx, cz) ? per_ha : 0.0f;
                const float painted = has_layer ? painted_density(*layer, x, z) : 0.0f;
                const float density = std::max(base, painted);
                // Keeps a share of density / 250: at 50 trees per hectare the draw must be below
                // 0.2. As the draw stays below 1, a density of 250 keeps every candidate, and a
                // density of 0 keeps none.
                if (!(splitmix_unit(h, 7) * 250.0f < density)) continue;
                // The cell map comes first because it is a single lookup; the circle search runs
                // only where the map cannot rule a circle out.
                if (clearance.may_cover(cx, cz) && index.covers(x, z, cx, cz)) continue;
                out.push_back({h, x, z});
            }
        }
    });

    std::size_t count = 0;
    for (const std::vector<Standing>& band : standing) count += band.size();
    // Past the cap, thinned by a draw of each tree's own position, so evenly over the whole
    // area.
    const bool thinned = count > kMaxTrees;
    const float ratio = thinned ? static_cast<float>(kMaxTrees) / static_cast<float>(count) : 1.0f;
    std::vector<std::vector<TreeInstance>> made(bands);
    pool.for_each_index_in_background(bands, [&](std::size_t band) {
        std::vector<TreeInstance>& out = made[band];
        for (const Standing& c : standing[band]) {
            if (thinned) {
                // Drawn from the position and seed, so a tree's fate does not depend on its band
                // or its place in the list.
                const std::uint64_t key = ((std::uint64_t{float_bits(c.x)} << 32) | float_bits(c.z)) ^ settings.seed;
                if (!(ratio > splitmix_unit(key, 1))) continue;
            }
            const std::uint64_t h = c.h;
            const float u3 = splitmix_unit(h, 3);
            TreeInstance t;
            t.kind = u3 < t0 ? TreeKind::Pine : u3 < t1 ? TreeKind::Broadleaf : TreeKind::Bush;
            t.variant = saturating_cast<std::uint64_t>(splitmix_unit(h, 4) * 4.0f);
            t.pos = Vec3{c.x, grid_height_at(terrain, c.x, c.z) - 0.1f, c.z};
            t.rotation = splitmix_unit(h, 5) * kTwoPi;
            // Sizes run from 0.8 to just under 1.25 and scale the model, the impostor and the
            // trunk radius alike.
            t.size = splitmix_unit(h, 6) * 0.45f + 0.8f;
            // Decided for the tree's whole 25 m cell. A tree without this flag is drawn as an
            // impostor at every distance.
            t.full = near_cells.contains(cell_of(c.x, kTreeCell), cell_of(c.z, kTreeCell));
            out.push_back(t);
        }
        // Swapping with an empty vector frees the band's memory as soon as it is used up; clear()
        // would keep the capacity.
        std::vector<Standing>().swap(standing[band]);
    });
    std::size_t kept = 0;
    for (const std::vector<TreeInstance>& band : made) kept += band.size();
    trees.reserve(std::min(kept, kMaxTrees));
    for (const std::vector<TreeInstance>& band : made) {
        // Thinning keeps about the wanted number, not exactly it, so the join still cuts at the
        // cap. What is cut comes from the last rows.
        const std::size_t take = std::min(band.size(), kMaxTrees - trees.size());
        trees.insert(trees.end(), band.begin(), band.begin() + static_cast<std::ptrdiff_t>(take));
    }
    return trees;
}

// ---------------------------------------------------------------------------------------
// Batches and impostors

std::string_view tree_kind_name(TreeKind kind) {
    switch (kind) {
        case TreeKind::Pine: return "pine";
        case TreeKind::Bush: return "bush";
        default: return "broadleaf";
    }
}

bool tree_materials_match(const MaterialRef& a, const MaterialRef& b) {
    const auto* sa = std::get_if<SingleMaterial>(&a);
    const auto* sb = std::get_if<SingleMaterial>(&b);
    // Materials of another type do not match anything, not even themselves, so batch_index starts
    // a new batch for them on each call.
    if (sa == nullptr || sb == nullptr) return false;
    if (sa->colour.name != sb->colour.name || sa->alpha_test != sb->alpha_test) return false;
    if (sa->normal.has_value() != sb->normal.has_value()) return false;
    return !sa->normal || sa->normal->name == sb->normal->name;
}

void merge_mesh_with_transform(std::vector<TreeBatch>& batches, const MaterialRef& material, float lod_in,
                               float lod_out, const MeshData& geometry, const TreeInstance& tree) {
    MeshData& mesh = batches[batch_index(batches, material, lod_in, lod_out)].mesh;
    // Taken before the vertices are appended: the geometry's indices count from zero and have to
    // be moved past what the batch already holds.
    const auto base = static_cast<std::uint32_t>(mesh.vertices.size());
    const float c = std::cos(tree.rotation), s = std::sin(tree.rotation);
    // A turn about the y axis: a quarter turn takes +x to -z. Normals and tangents are turned but
    // not scaled, as one factor for all axes leaves directions unchanged and a turn keeps their
    // length.
    auto turn = [c, s](Vec3 v) { return Vec3{v.x * c + v.z * s, v.y, -v.x * s + v.z * c}; };
    // Appended, not resized and overwritten: a resize writes every new vertex twice, and
    // batch_tree_meshes reserves each batch's final size, so nothing moves either.
    for (const Vertex& v : geometry.vertices) {
        mesh.vertices.push_back(Vertex{tree.pos + tree.size * turn(v.pos), turn(v.normal), v.uv, turn(v.tangent)});
    }
    for (const std::uint32_t i : geometry.indices) mesh.indices.push_back(base + i);
}

void impostor_quad(const TreeInstance& tree, const TreeModel& model, MeshData& mesh) {
    const float quarter = 0.25f * model.height;
    // Half the card's width. The card is 2b wide and 4b high, the 1 : 2 shape of the impostor
    // picture, so b must cover both the radius and a quarter of the height: height 8 and radius
    // 1.5 give b = 2, a card of 4 x 8. NaN is tested apart because std::max would return it when
    // it is the first argument.
    const float b = (std::isnan(model.radius) ? quarter : std::max(model.radius, quarter)) * tree.size;
    const Vec3 p = tree.pos;
    for (int card = 0; card < 2; ++card) {
        const float theta = card == 0 ? tree.rotation : tree.rotation + 1.5707964f;
        const float ct = std::cos(theta), st = std::sin(theta);
        const Vec3 c0{p.x - b * ct, p.y, p.z - b * st};
        const Vec3 c1{p.x + b * ct, p.y, p.z + b * st};
        const Vec3 rise{0.0f, 4.0f * b, 0.0f};
        const std::array<Vec3, 4> corner{c0, c1, c1 + rise, c0 + rise};
        // v is 1 at the foot and 0 at the top, because the picture has the tree's foot on its
        // bottom edge.
        const std::array<Vec2, 4> uv{Vec2{0.0f, 1.0f}, Vec2{1.0f, 1.0f}, Vec2{1.0f, 0.0f}, Vec2{0.0f, 0.0f}};
        const Vec3 tangent{ct, 0.0f, st};
        const Vec3 up{0.0f, 0.8f, 0.0f};
        // Each normal leans upwards, with a y part of about 0.62 after normalising, so light from
        // above reaches both faces of an upright card.
        const Vec3 normals[2] = {normalize_or(Vec3{st, 0.0f, -ct} + up, Vec3{0.0f, 1.0f, 0.0f}),
                                 normalize_or(Vec3{-st, 0.0f, ct} + up, Vec3{0.0f, 1.0f, 0.0f})};
        for (int face = 0; face < 2; ++face) {
            // The two faces cannot share vertices, since their normals differ. That makes 16
            // vertices and 24 indices per tree, the numbers cell() reserves.
            const auto base = static_cast<std::uint32_t>(mesh.vertices.size());
            for (int k = 0; k < 4; ++k) mesh.vertices.push_back({corner[k], normals[face], uv[k], tangent});
            push_impostor_face_indices(mesh.indices, base, face);
        }
    }
}

// The order is a contract with parts_of: entries 0 to 3 are the barks and foliages, and 4 + slot
// is the impostor. The first call may have to draw the impostor pictures.
std::vector<MaterialRef> tree_batch_materials() {
    const auto& impostors = tree_impostor_cache();
    std::vector<MaterialRef> materials;
    materials.push_back(material_by_name("bark_pine"));
    materials.push_back(material_by_name("bark_birch"));
    materials.push_back(single_cutout("foliage_pine", texture_by_name("foliage_pine")));
    materials.push_back(single_cutout("foliage_broad", texture_by_name("foliage_broad")));
    for (std::size_t slot = 0; slot < impostors.size(); ++slot) {
        const auto kind = static_cast<TreeKind>(slot / kTreeVariants);
        // Slot 9 is kind 2, variant 1, hence "impostor_bush_1". The names must differ between
        // slots, or trees of different shapes would be merged into one batch with one picture.
        materials.push_back(
            single_cutout(fmt::format("impostor_{}_{}", tree_kind_name(kind), slot % kTreeVariants), impostors[slot]));
    }
    return materials;
}

std::vector<TreeBatch> batch_tree_meshes(std::span<const TreeInstance> trees) {
    Workers alone(0);
    return batch_tree_meshes(trees, alone);
}

// Copies the trees, so the caller's list may go away. Trees with a non-finite value get no entry
// and therefore appear in no cell. The stable sort keeps the list order within a cell, which makes
// the merged meshes repeatable.
TreeBatchCells::TreeBatchCells(std::span<const TreeInstance> trees) : trees_(trees.begin(), trees.end()) {
    std::vector<Entry> order;
    order.reserve(trees_.size());
    for (std::size_t i = 0; i < trees_.size(); ++i) {
        const TreeInstance& t = trees_[i];
        if (!tree_finite(t)) continue;
        order.push_back({cell_of(t.pos.x, kTreeBatchCell), cell_of(t.pos.z, kTreeBatchCell), static_cast<std::uint32_t>(i)});
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const Entry& a, const Entry& b) { return a.cx != b.cx ? a.cx < b.cx : a.cz < b.cz; });
    for (std::size_t e = 0; e < order.size(); ++e) {
        if (e == 0 || order[e].cx != order[e - 1].cx || order[e].cz != order[e - 1].cz) starts_.push_back(e);
    }
    // A closing entry, so that cell i spans starts_[i] to starts_[i + 1]. Trees in cells A, A, B
    // give 0, 2, 3, and no trees give a single 0.
    starts_.push_back(order.size());
    order_ = std::move(order);
    // Without trees the table is not needed, which spares building the impostor pictures.
    if (!order_.empty()) materials_ = tree_batch_materials();
}

// Builds the meshes of one cell in two passes over its trees: the first creates the batches and
// adds up their sizes, the second fills them. It only reads the members, which is why
// batch_tree_meshes can run it for many cells at once.
std::vector<TreeBatch> TreeBatchCells::cell(std::size_t index) const {
    assert(index < cells() && "a cell of the trees");
    const std::size_t first = starts_[index];
    const std::size_t last = starts_[index + 1];
    const std::vector<MaterialRef>& materials = materials_;
    std::vector<TreeBatch> batches;
    std::vector<TreeParts> parts;
    std::vector<std::pair<std::size_t, std::size_t>> sizes;  // vertices and indices per batch

    // First the batches and their sizes, so that every mesh is allocated once.
    auto count = [&](std::size_t material, float lod_in, float lod_out, std::size_t nv, std::size_t ni) {
        const std::size_t b = batch_index(batches, materials[material], lod_in, lod_out);
        if (b >= sizes.size()) sizes.resize(b + 1, {0, 0});
        sizes[b].first += nv;
        sizes[b].second += ni;
    };
    for (std::size_t e = first; e < last; ++e) {
        const TreeInstance& t = trees_[order_[e].tree];
        const TreeParts p = parts_of(t);
        if (t.full) {
            count(p.bark, 0.0f, kTreeFullOut, p.model->bark.vertices.size(), p.model->bark.indices.size());
            count(p.foliage, 0.0f, kTreeFullOut, p.model->foliage.vertices.size(), p.model->foliage.indices.size());
        }
        // A full tree's impostor starts where its model ends, at kTreeFullOut; any other tree's
        // starts at 0. The two ranges make separate batches even for the same picture.
        count(p.impostor, t.full ? kTreeFullOut : 0.0f, kTreeImpostorOut, 16, 24);
        parts.push_back(p);
    }
    for (std::size_t b = 0; b < batches.size(); ++b) {
        batches[b].mesh.vertices.reserve(sizes[b].first);
        batches[b].mesh.indices.reserve(sizes[b].second);
    }
    for (std::size_t e = first; e < last; ++e) {
        const TreeInstance& t = trees_[order_[e].tree];
        const TreeParts& p = parts[e - first];
        if (p.full) {
            merge_mesh_with_transform(batches, materials[p.bark], 0.0f, kTreeFullOut, p.model->bark, t);
            merge_mesh_with_transform(batches, materials[p.foliage], 0.0f, kTreeFullOut, p.model->foliage, t);
        }
        const std::size_t b = batch_index(batches, materials[p.impostor], p.full ? kTreeFullOut : 0.0f, kTreeImpostorOut);
        impostor_quad(t, *p.model, batches[b].mesh);
    }
    std::vector<TreeBatch> out;
    for (TreeBatch& b : batches) {
        // The bark batch of a cell with only bushes has no geometry and is dropped here, after the
        // filling, so that batch numbers stay valid until then.
        if (!b.mesh.indices.empty()) out.push_back(std::move(b));
    }
    return out;
}

std::array<std::int32_t, 2> TreeBatchCells::cell_coords(std::size_t index) const {
    assert(index < cells() && "a cell of the trees");
    // The index must be below the number of cells: the closing entry of starts_ points past the
    // end of order_.
    const Entry& e = order_[starts_[index]];
    return {e.cx, e.cz};
}

std::vector<TreeInstance> TreeBatchCells::cell_trees(std::size_t index) const {
    assert(index < cells() && "a cell of the trees");
    std::vector<TreeInstance> trees;
    trees.reserve(starts_[index + 1] - starts_[index]);
    for (std::size_t e = starts_[index]; e < starts_[index + 1]; ++e) trees.push_back(trees_[order_[e].tree]);
    return trees;
}

// Gives what cell() would produce, with vertex counts in place of vertices. Batches must be
// requested in the same order and with the same ranges as there, or the shapes would no longer
// line up with the meshes.
std::vector<TreeBatchShape> TreeBatchCells::cell_shapes(std::size_t index) const {
    assert(index < cells() && "a cell of the trees");
    const std::size_t first = starts_[index];
    const std::size_t last = starts_[index + 1];
    // cell()'s batches in its order (batch_index over the same calls), their indices re-based
    // as merge_mesh_with_transform and impostor_quad re-base them.
    std::vector<TreeBatch> batches;  // material and range only
    std::vector<TreeBatchShape> shapes;
    const auto shape_of = [&](std::size_t material, float lod_in, float lod_out) -> TreeBatchShape& {
        const std::size_t b = batch_index(batches, materials_[material], lod_in, lod_out);
        // A new batch has the number of the shape still to be made, so both lists grow together.
        // The returned reference holds only until the next call, which may move the shapes.
        if (b == shapes.size()) shapes.push_back(TreeBatchShape{materials_[material], lod_in, lod_out, 0, {}});
        return shapes[b];
    };
    const auto append = [](TreeBatchShape& shape, const MeshData& geometry) {
        const auto base = static_cast<std::uint32_t>(shape.vertices);
        for (const std::uint32_t i : geometry.indices) shape.indices.push_back(base + i);
        shape.vertices += geometry.vertices.size();
    };
    for (std::size_t e = first; e < last; ++e) {
        const TreeInstance& t = trees_[order_[e].tree];
        const TreeParts p = parts_of(t);
        if (p.full) {
            append(shape_of(p.bark, 0.0f, kTreeFullOut), p.model->bark);
            append(shape_of(p.foliage, 0.0f, kTreeFullOut), p.model->foliage);
        }
        // impostor_quad's two cards of two faces each.
        TreeBatchShape& impostor = shape_of(p.impostor, t.full ? kTreeFullOut : 0.0f, kTreeImpostorOut);
        for (int face = 0; face < 4; ++face) {
            push_impostor_face_indices(impostor.indices, static_cast<std::uint32_t>(impostor.vertices), face % 2);
            impostor.vertices += 4;
        }
    }
    std::vector<TreeBatchShape> out;
    for (TreeBatchShape& shape : shapes) {
        if (!shape.indices.empty()) out.push_back(std::move(shape));
    }
    return out;
}

std::vector<TreeBatch> batch_tree_meshes(std::span<const TreeInstance> trees, Workers& pool) {
    const TreeBatchCells cells(trees);
    // Cells are merged apart and joined in cell order.
    std::vector<std::vector<TreeBatch>> per_cell(cells.cells());
    pool.for_each_index_in_background(per_cell.size(), [&](std::size_t cell) { per_cell[cell] = cells.cell(cell); });
    return join_in_order(per_cell);
}

// ---------------------------------------------------------------------------------------
// Density brush and trunks

void paint_tree_density(DensityGrid& layer, float x, float z, float radius, std::uint8_t target, float strength,
                        float dt) {
    // Written this way round so that NaN is turned away along with zero and negative radii, before
    // the division below.
    if (!(radius > 0.0f)) return;
    std::uint64_t count = 0;
    if (!checked_mul(layer.nx, layer.nz, count) || layer.data.size() != count) return;
    const float goal = static_cast<float>(target);
    for (const NodeEntry& node : grid_nodes_within_radius(layer, x, z, radius)) {
        const float t = 1.0f - node.distance / radius;
        // A smooth falloff, 1 at the centre and 0 at the rim. Halfway out t = 0.5 gives 2 * 0.25 =
        // 0.5; with strength * dt = 0.2 the weight is 0.1, so a node at 0 painted towards 200
        // moves to 20. Limiting the weight to 1 keeps a long time step from overshooting the
        // target.
        const float w = clamp_lenient((3.0f - 2.0f * t) * (t * t) * strength * dt, 0.0f, 1.0f);
        std::uint8_t& v = layer.data[node.index];
        const float now = static_cast<float>(v);
        v = static_cast<std::uint8_t>(clamp_lenient(round_to<int>((goal - now) * w + now), 0, 255));
    }
}

std::vector<ClearanceCircle> tree_trunk_circles(std::span<const TreeInstance> trees) {
    std::vector<ClearanceCircle> out;
    for (const TreeInstance& t : trees) {
        // Bushes have no trunk, so the circles do not line up by index with the trees.
        if (t.kind == TreeKind::Bush) continue;
        out.push_back({t.pos.x, t.pos.z, trunk_radius(t)});
    }
    return out;
}

MeshData tree_trunk_collider_mesh(std::span<const TreeInstance> trees) {
    // Allocated once at its final size: 20,000 trunks grown step by step copied the mesh
    // over and over into fresh memory.
    constexpr int kSides = 8;
    std::size_t trunks = 0;
    // Must count by the same condition as the loop below, or the reserved size would not fit. Each
    // trunk takes 2 * 9 = 18 vertices and 48 indices.
    for (const TreeInstance& t : trees) trunks += t.kind != TreeKind::Bush && tree_finite(t) ? 1 : 0;
    MeshData mesh;
    mesh.vertices.reserve(trunks * 2 * (kSides + 1));
    mesh.indices.reserve(trunks * 6 * kSides);
    for (const TreeInstance& t : trees) {
        if (t.kind == TreeKind::Bush || !tree_finite(t)) continue;
        const float r = trunk_radius(t);
        // The height is fixed, from 0.5 m below the tree's position to 3 m above it; only the
        // radius follows the tree's size. Equal radii at both ends make the tube a plain cylinder.
        push_tapered_tube(mesh, Vec3{t.pos.x, t.pos.y - 0.5f, t.pos.z}, Vec3{t.pos.x, t.pos.y + 3.0f, t.pos.z}, r, r,
                          kSides, 0.0f);
    }
    return mesh;
}

}  // namespace korvath
