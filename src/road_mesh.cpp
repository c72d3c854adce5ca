// Sections: the junction search and the changed ground (helpers) | Section context |
// Lateral limits | Neighbour cells | Section meshes | Building a set of roads through the
// section cache
#include "road_mesh.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <unordered_set>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "assets.hpp"
#include "barriers.hpp"
#include "kerbs.hpp"
#include "numeric.hpp"
#include "verges.hpp"

namespace korvath {
namespace {

constexpr float kNeighbourCell = 20.0f;   // m
constexpr std::int64_t kNeighbourReach = 6;  // cells each way: 6 x 20 m covers 120 m
constexpr float kNeighbourRadius = 120.0f;  // m
constexpr float kNeighbourHeight = 3.0f;    // m: roads farther apart pass over or under
constexpr float kAbeamCos = 0.70710677f;    // cos 45 degrees
// A cell is passed over only when all of it lies inside the cone ahead (or behind) with
// this much room, so rounding in the per-point test can never disagree with it.
constexpr float kAbeamCosCull = 0.7072f;
// Beyond this squared distance every point's rounded distance exceeds 120 m.
constexpr float kFarSquared = 14401.0f;
// The same two bounds for single points, squared, with room enough (a thousandth) that a
// point past them fails the rounded per-point tests too: along^2 > cos^2 45 d^2 means
// |along| > d cos 45 however the square root and the product round.
constexpr float kAbeamCos2Cull = 0.5f * 1.001f;
constexpr float kFarSquaredCull = 14400.0f * 1.001f;
// How near a side may come to where its cross-section meets the next: far enough short that
// rounding can never turn the triangle beside that point over.
constexpr float kFoldMargin = 0.9f;

// (x, z) of v normalised, or zero where that fails.
Vec2 horizontal_unit(Vec3 v) {
    const Vec2 h{v.x, v.z};
    const float inv = 1.0f / std::sqrt(h.x * h.x + h.y * h.y);
    return std::isfinite(inv) && inv > 0.0f ? h * inv : Vec2{0.0f};
}

// Whether every point of the box [x0, x1] x [z0, z1] (relative to the sample) lies more
// than 45 degrees ahead of or behind the direction t: all four corners do (the cone is
// convex), each by a margin, compared squared.
bool box_beyond_abeam(Vec2 t, float x0, float x1, float z0, float z1) {
    // +1 beyond ahead, -1 beyond behind, 0 within 45 degrees of abeam.
    const auto way = [t](float x, float z) {
        constexpr float cos2 = kAbeamCosCull * kAbeamCosCull;
        const float along = t.x * x + t.y * z;
        if (!(along * along > cos2 * (x * x + z * z))) return 0;
        return along > 0.0f ? 1 : -1;
    };
    const int w = way(x0, z0);
    return w != 0 && way(x1, z0) == w && way(x0, z1) == w && way(x1, z1) == w;
}

// The nearer of the gap's two ends on one axis, relative to p: how far any coordinate in
// [lo, hi] lies from p at least (0 inside). Rounds like the per-point difference, so the
// bound holds for every point in the range.
float gap_to_range(float p, float lo, float hi) {
    if (p < lo) return lo - p;
    if (p > hi) return hi - p;
    return 0.0f;
}

// The bounds of the cells in reach, one list per bound, padded to a whole number of fours
// with boxes that no search looks into (their heights lie out of every reach).
struct CellBoxes {
    static constexpr std::size_t kMost = 172;  // 13 x 13 cells, padded
    alignas(16) std::array<float, kMost> x0, x1, z0, z1, y0, y1;
};

// Whether a cell holds no point the search of a sample at p with horizontal direction t
// would count: it lies out of height reach, farther than the radius, or wholly inside the
// cone ahead or behind (box_beyond_abeam). Unused where SSE2 works out four cells at once.
[[maybe_unused]] inline bool cell_out_of_reach(const NeighbourCells::Cell& cell, Vec3 p, Vec2 t) {
    if (cell.y1 - p.y < -kNeighbourHeight || cell.y0 - p.y > kNeighbourHeight) return true;
    const float gx = gap_to_range(p.x, cell.x0, cell.x1);
    const float gz = gap_to_range(p.z, cell.z0, cell.z1);
    if (gx * gx + gz * gz > kFarSquared) return true;
    return box_beyond_abeam(t, cell.x0 - p.x, cell.x1 - p.x, cell.z0 - p.z, cell.z1 - p.z);
}

// cell_out_of_reach of the four cells from `at` on, bit i set where cell at + i is to be
// searched: the same differences, products, sums and comparisons, four at a time (every
// test worked out, where the one above stops at the first that holds), so the same answer.
inline unsigned cells_to_search_four(const CellBoxes& b, std::size_t at, Vec3 p, Vec2 t) {
#if defined(__SSE2__)
    const __m128 px = _mm_set1_ps(p.x), py = _mm_set1_ps(p.y), pz = _mm_set1_ps(p.z);
    const __m128 x0 = _mm_load_ps(&b.x0[at]), x1 = _mm_load_ps(&b.x1[at]);
    const __m128 z0 = _mm_load_ps(&b.z0[at]), z1 = _mm_load_ps(&b.z1[at]);
    const __m128 height = _mm_or_ps(_mm_cmplt_ps(_mm_sub_ps(_mm_load_ps(&b.y1[at]), py), _mm_set1_ps(-kNeighbourHeight)),
                                    _mm_cmpgt_ps(_mm_sub_ps(_mm_load_ps(&b.y0[at]), py), _mm_set1_ps(kNeighbourHeight)));
    const auto gap = [](__m128 c, __m128 lo, __m128 hi) {  // gap_to_range
        const __m128 below = _mm_cmplt_ps(c, lo);
        return _mm_or_ps(_mm_and_ps(below, _mm_sub_ps(lo, c)),
                         _mm_andnot_ps(below, _mm_and_ps(_mm_cmpgt_ps(c, hi), _mm_sub_ps(hi, c))));
    };
    const __m128 gx = gap(px, x0, x1), gz = gap(pz, z0, z1);
    const __m128 far = _mm_cmpgt_ps(_mm_add_ps(_mm_mul_ps(gx, gx), _mm_mul_ps(gz, gz)), _mm_set1_ps(kFarSquared));
    // box_beyond_abeam: every corner beyond the cone, all on the same side.
    const __m128 tx = _mm_set1_ps(t.x), tz = _mm_set1_ps(t.y), cos2 = _mm_set1_ps(kAbeamCosCull * kAbeamCosCull);
    const __m128 dx0 = _mm_sub_ps(x0, px), dx1 = _mm_sub_ps(x1, px), dz0 = _mm_sub_ps(z0, pz), dz1 = _mm_sub_ps(z1, pz);
    __m128 ahead[4], beyond[4];
    const __m128 xs[4] = {dx0, dx1, dx0, dx1}, zs[4] = {dz0, dz0, dz1, dz1};
    for (int c = 0; c < 4; ++c) {
        const __m128 along = _mm_add_ps(_mm_mul_ps(tx, xs[c]), _mm_mul_ps(tz, zs[c]));
        beyond[c] = _mm_cmpgt_ps(_mm_mul_ps(along, along),
                                 _mm_mul_ps(cos2, _mm_add_ps(_mm_mul_ps(xs[c], xs[c]), _mm_mul_ps(zs[c], zs[c]))));
        ahead[c] = _mm_cmpgt_ps(along, _mm_setzero_ps());
    }
    const __m128 same = _mm_andnot_ps(_mm_or_ps(_mm_or_ps(_mm_xor_ps(ahead[0], ahead[1]), _mm_xor_ps(ahead[0], ahead[2])),
                                                _mm_xor_ps(ahead[0], ahead[3])),
                                      _mm_castsi128_ps(_mm_set1_epi32(-1)));
    const __m128 cone = _mm_and_ps(_mm_and_ps(_mm_and_ps(beyond[0], beyond[1]), _mm_and_ps(beyond[2], beyond[3])), same);
    return static_cast<unsigned>(_mm_movemask_ps(_mm_or_ps(_mm_or_ps(height, far), cone))) ^ 0xFu;
#else
    unsigned bits = 0;
    for (unsigned i = 0; i < 4; ++i) {
        const NeighbourCells::Cell cell{0, 0, 0, b.x0[at + i], b.x1[at + i], b.z0[at + i], b.z1[at + i], b.y0[at + i], b.y1[at + i]};
        if (!cell_out_of_reach(cell, p, t)) bits |= 1u << i;
    }
    return bits;
#endif
}

// The cells within reach of one cell, row by row: consecutive samples of a road mostly
// lie in one cell, so the search looks them up once per cell rather than per sample. At
// most 13 rows of 13 cells, held in place: a search makes no allocation.
class CellsInReach {
public:
    explicit CellsInReach(const NeighbourCells& cells) : cells_(cells) {}

    std::span<const NeighbourCells::Cell* const> around(std::int64_t cx, std::int64_t cz) {
        if (found_ && cx == cx_ && cz == cz_) return std::span(list_.data(), count_);
        found_ = true, cx_ = cx, cz_ = cz;
        count_ = 0;
        const auto row_lo = std::lower_bound(cells_.rows.begin(), cells_.rows.end(), cz - kNeighbourReach,
                                             [](const NeighbourCells::Row& r, std::int64_t v) { return r.cz < v; });
        for (auto row = row_lo; row != cells_.rows.end() && row->cz <= cz + kNeighbourReach; ++row) {
            const auto first = cells_.cells.begin() + row->begin;
            const auto last = cells_.cells.begin() + row->end;
            const auto cell_lo = std::lower_bound(first, last, cx - kNeighbourReach,
                                                  [](const NeighbourCells::Cell& c, std::int64_t v) { return c.cx < v; });
            for (auto cell = cell_lo; cell != last && cell->cx <= cx + kNeighbourReach; ++cell) list_[count_++] = &*cell;
        }
        for (std::size_t k = 0; k < count_; ++k) {
            const NeighbourCells::Cell& c = *list_[k];
            boxes_.x0[k] = c.x0, boxes_.x1[k] = c.x1, boxes_.z0[k] = c.z0, boxes_.z1[k] = c.z1;
            boxes_.y0[k] = c.y0, boxes_.y1[k] = c.y1;
        }
        for (std::size_t k = count_; k % 4 != 0; ++k) {
            boxes_.x0[k] = boxes_.x1[k] = boxes_.z0[k] = boxes_.z1[k] = 0.0f;
            boxes_.y0[k] = std::numeric_limits<float>::infinity();
            boxes_.y1[k] = -std::numeric_limits<float>::infinity();
        }
        return std::span(list_.data(), count_);
    }

    // The bounds of the cells the last lookup found, in its order.
    const CellBoxes& boxes() const { return boxes_; }

private:
    static constexpr std::size_t kMost = (2 * kNeighbourReach + 1) * (2 * kNeighbourReach + 1);
    const NeighbourCells& cells_;
    bool found_ = false;
    std::int64_t cx_ = 0, cz_ = 0;
    std::size_t count_ = 0;
    std::array<const NeighbourCells::Cell*, kMost> list_{};
    CellBoxes boxes_;
};

// The neighbour cell coordinate of consecutive positions along one axis, worked out again
// only when a position leaves the cell of the last one: for c in [20 k, 20 k + 20), float c
// divided by 20 in double lies in [k, k + 1) and never rounds up to k + 1 (a float below
// 20 (k + 1) lies a unit in its last place short of it, far more than the quotient's
// rounding), so neighbour_cell(c) is k. At the ends of the range, and for NaN, it is
// always worked out.
class CellOf {
public:
    std::int64_t operator()(float c) {
        if (!(static_cast<double>(c) >= lo_ && static_cast<double>(c) < hi_)) {
            cell_ = neighbour_cell(c);
            const bool inside = cell_ > std::numeric_limits<std::int32_t>::min() && cell_ < std::numeric_limits<std::int32_t>::max();
            lo_ = inside ? static_cast<double>(cell_) * kNeighbourCell : std::numeric_limits<double>::infinity();
            hi_ = inside ? lo_ + kNeighbourCell : -std::numeric_limits<double>::infinity();
        }
        return cell_;
    }

private:
    std::int64_t cell_ = 0;
    double lo_ = std::numeric_limits<double>::infinity(), hi_ = -std::numeric_limits<double>::infinity();
};

// The points in the cells within reach of cell (cx, cz). A row's cells hold one run of
// points, those in reach too: each row adds the end of its last cell in reach minus the
// begin of its first.
std::uint64_t points_in_reach(const NeighbourCells& cells, std::int64_t cx, std::int64_t cz) {
    std::uint64_t total = 0;
    const auto row_lo = std::lower_bound(cells.rows.begin(), cells.rows.end(), cz - kNeighbourReach,
                                         [](const NeighbourCells::Row& r, std::int64_t v) { return r.cz < v; });
    for (auto row = row_lo; row != cells.rows.end() && row->cz <= cz + kNeighbourReach; ++row) {
        const auto first = cells.cells.begin() + row->begin;
        const auto last = cells.cells.begin() + row->end;
        const auto lo = std::lower_bound(first, last, cx - kNeighbourReach,
                                         [](const NeighbourCells::Cell& c, std::int64_t v) { return c.cx < v; });
        const auto hi = std::upper_bound(lo, last, cx + kNeighbourReach,
                                         [](std::int64_t v, const NeighbourCells::Cell& c) { return v < c.cx; });
        if (lo != hi) total += std::prev(hi)->end - lo->begin;
    }
    return total;
}

// The junction limit pair of one sample of road `road` against every point of the cells
// around it.
LimitPair junction_limit_at(const NeighbourCells& cells, CellsInReach& reach, CellOf& cell_x, CellOf& cell_z,
                            std::uint32_t road, const RoadSample& smp, bool closed, float length) {
    LimitPair out;
    const Vec3 p = smp.pos;
    const float h = smp.width / 2.0f;
    const Vec2 t = horizontal_unit(smp.tangent);
    const Vec2 lh = horizontal_unit(smp.left);
    const std::int64_t cx = cell_x(p.x);
    const std::int64_t cz = cell_z(p.z);

    // Cells that hold no point the test below would count are passed over, four at a time.
    const std::span<const NeighbourCells::Cell* const> around = reach.around(cx, cz);
    const CellBoxes& boxes = reach.boxes();
    for (std::size_t group = 0; group < around.size(); group += 4) {
        for (unsigned keep = cells_to_search_four(boxes, group, p, t); keep != 0; keep &= keep - 1) {
            const NeighbourCells::Cell* cell = around[group + static_cast<std::size_t>(std::countr_zero(keep))];
            for (std::uint32_t k = cell->begin; k < cell->end; ++k) {
                const NeighbourPoint& q = cells.points[k];
                const float dx = q.x - p.x;
                const float dz = q.z - p.z;
                const float d2 = dx * dx + dz * dz;
                // Points well inside the cone ahead or behind, or well beyond the radius,
                // fail the tests below whatever their rounding: passed over before the
                // square root. Most of the road's own nearby points are of these.
                const float along = t.x * dx + t.y * dz;
                if (along * along > d2 * kAbeamCos2Cull || d2 > kFarSquaredCull) continue;
                const float d = std::sqrt(d2);
                if (!(d <= kNeighbourRadius && d >= 0.001f)) continue;  // also skips the sample itself
                if (std::fabs(q.y - p.y) > kNeighbourHeight) continue;
                // On the road's own list, a point this near along the road is the same stretch,
                // not a return of the road (and one without a distance along it is no return).
                if (q.road == road && (!std::isfinite(q.s) || distance_along(q.s, smp.s, length, closed) < d + 2.0f)) {
                    continue;
                }
                if (std::fabs(t.x * dx + t.y * dz) > d * kAbeamCos) continue;
                const float mid = (d + h - q.width / 2.0f) / 2.0f;
                if (lh.x * dx + lh.y * dz > 0.0f) {
                    if (mid < out.left) out.left = mid;
                } else if (mid < out.right) {
                    out.right = mid;
                }
            }
        }
    }
    return out;
}

// Whether a neighbour point's fields that the search reads are finite (s only matters for
// the road's own points and is tested there).
bool usable_point(const NeighbourPoint& q) {
    return std::isfinite(q.x) && std::isfinite(q.z) && std::isfinite(q.width) && std::isfinite(q.y);
}

NeighbourPoint point_of(const RoadSample& s, std::uint32_t road) {
    return NeighbourPoint{road, s.s, s.pos.x, s.pos.z, s.width, s.pos.y};
}

// The ground box (x0, x1, z0, z1) of the samples that pass `keep`; empty (x0 > x1) when none.
struct GroundBox {
    double x0 = std::numeric_limits<double>::infinity(), x1 = -std::numeric_limits<double>::infinity();
    double z0 = std::numeric_limits<double>::infinity(), z1 = -std::numeric_limits<double>::infinity();
    bool empty() const { return !(x0 <= x1); }
};

template <class Keep>
GroundBox ground_box(std::span<const RoadSample> samples, Keep&& keep) {
    GroundBox b;
    for (const RoadSample& s : samples) {
        if (!keep(s)) continue;
        b.x0 = std::min(b.x0, double(s.pos.x)), b.x1 = std::max(b.x1, double(s.pos.x));
        b.z0 = std::min(b.z0, double(s.pos.z)), b.z1 = std::max(b.z1, double(s.pos.z));
    }
    return b;
}

// Whether two boxes come within `reach` of each other on both axes. In doubles, so that
// the reach holds at any coordinate the floats can hold.
bool boxes_within(const GroundBox& a, const GroundBox& b, double reach) {
    return !a.empty() && !b.empty() && b.x0 <= a.x1 + reach && b.x1 >= a.x0 - reach && b.z0 <= a.z1 + reach &&
           b.z1 >= a.z0 - reach;
}

// Sample ranges of this many searched as one piece.
constexpr std::size_t kJunctionStretch = 256;

// The junction limits of the runs of kJunctionStretch samples that `wanted` sets (every run
// when it is empty), written into `out` (one pair per sample); the other runs keep theirs.
void search_junction_runs(const NeighbourCells& cells, std::uint32_t road_index, std::span<const RoadSample> samples,
                          bool closed, Workers* workers, std::span<LimitPair> out, std::span<const std::uint8_t> wanted) {
    const std::size_t n = std::min(samples.size(), out.size());
    if (n == 0) return;
    const float length = samples.back().s;
    const auto stretch = [&](std::size_t k) {
        if (!wanted.empty() && (k >= wanted.size() || wanted[k] == 0)) return;
        CellsInReach reach(cells);
        CellOf cell_x, cell_z;
        for (std::size_t i = k * kJunctionStretch; i < std::min(n, (k + 1) * kJunctionStretch); ++i) {
            out[i] = sample_is_finite(samples[i])
                         ? junction_limit_at(cells, reach, cell_x, cell_z, road_index, samples[i], closed, length)
                         : LimitPair{};
        }
    };
    const std::size_t stretches = (n + kJunctionStretch - 1) / kJunctionStretch;
    for_each_on(workers, stretches, stretch);
}

// Where samples changed between two builds, as the ground squares of 128 m that lie within
// the search's reach (121 m, with room) of a changed run of samples. Runs are marked as
// boxes of kJunctionStretch samples: a run of samples at most a metre apart spans a few
// squares; one spread wider than 64 squares (points far apart in a damaged file) marks the
// whole ground.
class ChangedGround {
public:
    void add(std::span<const RoadSample> samples) {
        for (std::size_t lo = 0; lo < samples.size() && !everywhere_; lo += kJunctionStretch) {
            const auto run = samples.subspan(lo, std::min(kJunctionStretch, samples.size() - lo));
            const GroundBox box = ground_box(run, [](const RoadSample& s) { return usable_point(point_of(s, 0)); });
            if (box.empty()) continue;
            // Far out, the search's rounded distances may undercount by several units in the
            // last place of the coordinates: the reach grows with them.
            const double far = std::max({std::fabs(box.x0), std::fabs(box.x1), std::fabs(box.z0), std::fabs(box.z1)});
            const Squares q = squares(box, kReach + far * 1e-5);
            if (!q.few) {
                everywhere_ = true;
                return;
            }
            for (std::int64_t z = q.z0; z <= q.z1; ++z) {
                for (std::int64_t x = q.x0; x <= q.x1; ++x) marked_.insert(key(x, z));
            }
        }
    }

    // Whether a changed point may lie within the search's reach of a finite sample of `run`.
    bool near(std::span<const RoadSample> run) const {
        if (everywhere_) return true;
        if (marked_.empty()) return false;
        const GroundBox box = ground_box(run, sample_is_finite);
        if (box.empty()) return false;  // no sample is searched
        const Squares q = squares(box, 0.0);
        if (!q.few) return true;
        for (std::int64_t z = q.z0; z <= q.z1; ++z) {
            for (std::int64_t x = q.x0; x <= q.x1; ++x) {
                if (marked_.contains(key(x, z))) return true;
            }
        }
        return false;
    }

private:
    static constexpr double kSquare = 128.0;
    static constexpr double kReach = 121.0;
    static constexpr std::int64_t kFewSquares = 64;

    struct Squares {
        std::int64_t x0, x1, z0, z1;
        bool few;
    };
    static std::int64_t square(double c) { return saturating_cast<std::int32_t>(std::floor(c / kSquare)); }
    static Squares squares(const GroundBox& b, double reach) {
        Squares q{square(b.x0 - reach), square(b.x1 + reach), square(b.z0 - reach), square(b.z1 + reach), false};
        q.few = q.x1 - q.x0 < kFewSquares && q.z1 - q.z0 < kFewSquares;
        return q;
    }
    static std::uint64_t key(std::int64_t x, std::int64_t z) {
        return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(x)) << 32) | static_cast<std::uint32_t>(z);
    }

    std::unordered_set<std::uint64_t> marked_;
    bool everywhere_ = false;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Section context

bool sample_is_finite(const RoadSample& s) {
    return is_finite(s.pos) && is_finite(s.tangent) && is_finite(s.left) && is_finite(s.up) && std::isfinite(s.width) &&
           std::isfinite(s.s);
}

std::size_t set_count(std::span<const std::uint8_t> mask) {
    return static_cast<std::size_t>(std::count_if(mask.begin(), mask.end(), [](std::uint8_t b) { return b != 0; }));
}

bool any_set(std::span<const std::uint8_t> mask) {
    return std::any_of(mask.begin(), mask.end(), [](std::uint8_t b) { return b != 0; });
}


float tangent_angle(Vec3 a, Vec3 b) {
    const float c = glm::dot(a, b) / (glm::length(a) * glm::length(b));
    if (std::isnan(c)) return c;
    return std::acos(std::clamp(c, -1.0f, 1.0f));
}

std::size_t window_index(std::size_t i, std::int64_t offset, std::size_t n, bool closed) {
    const auto k = static_cast<std::int64_t>(i) + offset;
    if (closed) {
        return static_cast<std::size_t>(wrap_index(k, static_cast<std::int64_t>(n - 1)));
    }
    return static_cast<std::size_t>(std::clamp<std::int64_t>(k, 0, static_cast<std::int64_t>(n) - 1));
}

SectionContext make_section_context(const Road& road, std::span<const RoadSample> samples,
                                    std::span<const std::span<const RoadSample>> others) {
    const NeighbourCells cells = build_neighbour_cells(neighbour_points(samples, others));
    return make_section_context(road, samples, cells, 0, nullptr);
}

namespace {

// Whether the road is a loop whose last sample is its first's place.
bool seam_to_shut(const Road& road, std::span<const RoadSample> samples) { return road.closed && samples.size() >= 3; }

// The first entry of a list copied over its last on a road whose seam is shut.
template <class T>
void shut_seam(const Road& road, std::vector<T>& list) {
    if (road.closed && list.size() >= 3) list.back() = list.front();
}

// A context with its road and samples but none of its lists yet.
SectionContext empty_section_context(const Road& road, std::span<const RoadSample> samples, Workers* workers) {
    SectionContext ctx;
    ctx.road = &road;
    ctx.samples = samples;
    if (seam_to_shut(road, samples)) {
        ctx.seam = samples_with_seam_shut(samples, true);
        ctx.samples = ctx.seam;
    }
    ctx.workers = workers;
    ctx.ds = samples.size() >= 2 ? samples[1].s - samples[0].s : 0.0f;
    return ctx;
}

// The lists of a context that read only its own road: styles, rows, kerb weights and the
// curvature limits (list 0 .. 3).
constexpr std::size_t kOwnLists = 4;
void make_own_list(SectionContext& ctx, std::size_t list) {
    const Road& road = *ctx.road;
    const std::span<const RoadSample> samples = ctx.samples;
    switch (list) {
        case 0:
            ctx.styles = styles_per_sample(road, samples);
            shut_seam(road, ctx.styles);
            break;
        case 1:
            // The seam's two copies may fall on either side of a deck's end.
            ctx.rows = evaluate_sample_sections(road, samples);
            shut_seam(road, ctx.rows);
            break;
        case 2:
            ctx.kerb_weights = road_kerb_weights(road, samples, ctx.ds);
            shut_seam(road, ctx.kerb_weights);
            break;
        default:
            ctx.curvature_limits = curvature_limits(samples, road.closed);
            narrow_limits_to_fold_free(samples, road.closed, ctx.curvature_limits);
            break;
    }
}

// The lists that follow from the others: the outer limits and the sound stretches.
void finish_section_context(SectionContext& ctx) {
    const std::span<const RoadSample> samples = ctx.samples;
    const std::size_t n = samples.size();
    ctx.outer_limits = outer_limits(ctx.curvature_limits, ctx.junction_limits, samples);
    // The junction limits themselves stay as searched (the section cache compares them);
    // the two copies of the seam measure their distances along the road from 0 and from
    // the length, which may round apart.
    shut_seam(*ctx.road, ctx.outer_limits);
    ctx.sound.assign(n >= 2 ? n - 1 : 0, 0);
    bool here = n > 0 && sample_is_finite(samples[0]);
    for (std::size_t j = 0; j + 1 < n; ++j) {
        const bool next = sample_is_finite(samples[j + 1]);
        ctx.sound[j] = here && next ? 1 : 0;
        here = next;
    }
}

}  // namespace

SectionContext make_section_context(const Road& road, std::span<const RoadSample> samples, const NeighbourCells& cells,
                                    std::uint32_t road_index, Workers* workers) {
    SectionContext ctx = empty_section_context(road, samples, workers);
    // The junction search, by far the longest list and spread further itself, starts first.
    for_each_piece(ctx, 1 + kOwnLists, [&](std::size_t list) {
        if (list == 0) {
            ctx.junction_limits = junction_limits(cells, road_index, samples, road.closed, workers);
        } else {
            make_own_list(ctx, list - 1);
        }
    });
    finish_section_context(ctx);
    return ctx;
}

// ---------------------------------------------------------------------------------------
// Lateral limits

std::vector<LimitPair> curvature_limits(std::span<const RoadSample> samples, bool closed) {
    const std::size_t n = samples.size();
    std::vector<LimitPair> out(n);
    if (n <= 2) return out;
    const float ds = samples[1].s - samples[0].s;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t a = window_index(i, -3, n, closed);
        const std::size_t b = window_index(i, 3, n, closed);
        const float arc = closed ? 6.0f * ds : samples[b].s - samples[a].s;
        const float angle = tangent_angle(samples[a].tangent, samples[b].tangent);
        if (!(arc > 0.0f) || !(angle >= 1e-6f)) continue;
        const float limit = 0.75f * (arc / angle);
        if (!std::isfinite(limit)) continue;
        if (glm::dot(samples[b].tangent, samples[a].left) > 0.0f) {
            out[i].left = limit;  // a left turn: its inside is the left
        } else {
            out[i].right = limit;
        }
    }
    return out;
}

void narrow_limits_to_fold_free(std::span<const RoadSample> samples, bool closed, std::span<LimitPair> limits) {
    const std::size_t n = std::min(samples.size(), limits.size());
    // t: the offset along sample i's `left` at which its line meets the neighbour's.
    const auto narrow = [&](std::size_t i, float t) {
        const float reach = kFoldMargin * std::fabs(t);
        if (!(reach < std::numeric_limits<float>::infinity())) return;  // also NaN
        if (t > 0.0f) {
            limits[i].left = std::min(limits[i].left, reach);
        } else if (t < 0.0f) {
            limits[i].right = std::min(limits[i].right, reach);
        }
    };
    const auto cross = [](Vec2 a, Vec2 b) { return a.x * b.y - a.y * b.x; };
    for (std::size_t j = 0; j + 1 < n; ++j) {
        const RoadSample& p = samples[j];
        const RoadSample& q = samples[j + 1];
        // p.pos + t p.left = q.pos + u q.left, in (x, z): a vertex at offset x lies at
        // pos + x left, so t and u are offsets of the profiles themselves.
        const Vec2 a{p.left.x, p.left.z}, b{q.left.x, q.left.z};
        const Vec2 d{q.pos.x - p.pos.x, q.pos.z - p.pos.z};
        const float c = cross(a, b);
        if (!(std::fabs(c) > 0.0f)) continue;  // parallel, or not finite
        narrow(j, cross(d, b) / c);
        narrow(j + 1, cross(d, a) / c);
    }
    if (closed && n >= 3) {
        LimitPair& first = limits[0];
        LimitPair& last = limits[n - 1];
        first.left = last.left = std::min(first.left, last.left);
        first.right = last.right = std::min(first.right, last.right);
    }
}

std::vector<LimitPair> junction_limits(std::span<const RoadSample> samples, bool closed,
                                       std::span<const std::span<const RoadSample>> others) {
    if (samples.empty()) return {};
    return junction_limits(build_neighbour_cells(neighbour_points(samples, others)), 0, samples, closed);
}

std::vector<LimitPair> junction_limits(const NeighbourCells& cells, std::uint32_t road_index,
                                       std::span<const RoadSample> samples, bool closed, Workers* workers) {
    std::vector<LimitPair> out(samples.size());
    search_junction_runs(cells, road_index, samples, closed, workers, out, {});
    return out;
}

std::uint64_t junction_search_points(const NeighbourCells& cells, std::span<const RoadSample> samples) {
    CellOf cell_x, cell_z;
    std::uint64_t total = 0;
    std::uint64_t in_reach = 0;  // of the cell looked up last
    std::optional<std::pair<std::int64_t, std::int64_t>> last;
    for (const RoadSample& s : samples) {
        if (!sample_is_finite(s)) continue;
        const std::pair<std::int64_t, std::int64_t> cell{cell_x(s.pos.x), cell_z(s.pos.z)};
        if (cell != last) {
            last = cell;
            in_reach = points_in_reach(cells, cell.first, cell.second);
        }
        total += in_reach;
    }
    return total;
}

std::vector<LimitPair> outer_limits(std::span<const LimitPair> curvature, std::span<const LimitPair> junction,
                                    std::span<const RoadSample> samples) {
    const std::size_t n = std::min({curvature.size(), junction.size(), samples.size()});
    std::vector<LimitPair> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float h = samples[i].width / 2.0f;
        const auto one = [h](float l, float j) { return std::min(l, std::max(j, std::min(l, h))); };
        out[i] = {one(curvature[i].left, junction[i].left), one(curvature[i].right, junction[i].right)};
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// Neighbour cells

std::int32_t neighbour_cell(float c) {
    return saturating_cast<std::int32_t>(std::floor(static_cast<double>(c) / static_cast<double>(kNeighbourCell)));
}

std::vector<NeighbourPoint> neighbour_points_of_roads(std::span<const std::span<const RoadSample>> lists) {
    std::vector<NeighbourPoint> out;
    std::size_t total = 0;
    for (const auto& list : lists) total += list.size();
    out.reserve(total);
    for (std::size_t r = 0; r < lists.size(); ++r) {
        for (const RoadSample& s : lists[r]) {
            const NeighbourPoint q = point_of(s, static_cast<std::uint32_t>(r));
            if (usable_point(q)) out.push_back(q);
        }
    }
    return out;
}

std::vector<NeighbourPoint> neighbour_points(std::span<const RoadSample> samples,
                                             std::span<const std::span<const RoadSample>> others) {
    // The search runs only from finite samples and reaches at most 120 m.
    const GroundBox own = ground_box(samples, sample_is_finite);
    std::vector<std::span<const RoadSample>> lists{samples};
    for (const auto& list : others) {
        const GroundBox box = ground_box(list, [](const RoadSample& s) { return usable_point(point_of(s, 0)); });
        lists.push_back(boxes_within(own, box, 121.0) ? list : std::span<const RoadSample>{});
    }
    return neighbour_points_of_roads(lists);
}

NeighbourCells build_neighbour_cells(std::span<const NeighbourPoint> points) {
    NeighbourCells out;
    const std::size_t count = std::min<std::size_t>(points.size(), std::numeric_limits<std::uint32_t>::max());
    // Points in the order of their cell (row, then column) and, within a cell, of their
    // index. Consecutive points of a road mostly share a cell, so they are sorted as runs of
    // consecutive indices in one cell: a cell's runs, taken in the order of their first
    // index, give its points in index order.
    struct Run {
        std::int32_t cz, cx;
        std::uint32_t first, last;  // indices [first, last)
    };
    std::vector<Run> runs;
    CellOf cell_x, cell_z;
    for (std::size_t i = 0; i < count; ++i) {
        const auto cz = static_cast<std::int32_t>(cell_z(points[i].z));
        const auto cx = static_cast<std::int32_t>(cell_x(points[i].x));
        if (!runs.empty() && runs.back().cz == cz && runs.back().cx == cx) {
            ++runs.back().last;
        } else {
            runs.push_back({cz, cx, static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i + 1)});
        }
    }
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) {
        if (a.cz != b.cz) return a.cz < b.cz;
        if (a.cx != b.cx) return a.cx < b.cx;
        return a.first < b.first;
    });
    struct Keyed {
        std::int32_t cz, cx;
        std::uint32_t index;
    };
    std::vector<Keyed> keys;
    keys.reserve(count);
    for (const Run& r : runs) {
        for (std::uint32_t i = r.first; i < r.last; ++i) keys.push_back({r.cz, r.cx, i});
    }
    out.points.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const Keyed& k = keys[i];
        const NeighbourPoint& q = points[k.index];
        const bool new_row = out.rows.empty() || out.rows.back().cz != k.cz;
        if (new_row) {
            const auto c = static_cast<std::uint32_t>(out.cells.size());
            out.rows.push_back({k.cz, c, c});
        }
        if (new_row || out.cells.back().cx != k.cx) {
            const auto at = static_cast<std::uint32_t>(i);
            out.cells.push_back({k.cx, at, at, q.x, q.x, q.z, q.z, q.y, q.y});
            ++out.rows.back().end;
        }
        NeighbourCells::Cell& cell = out.cells.back();
        cell.x0 = std::min(cell.x0, q.x), cell.x1 = std::max(cell.x1, q.x);
        cell.z0 = std::min(cell.z0, q.z), cell.z1 = std::max(cell.z1, q.z);
        cell.y0 = std::min(cell.y0, q.y), cell.y1 = std::max(cell.y1, q.y);
        ++cell.end;
        out.points.push_back(q);
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// Section meshes

std::vector<SceneMesh> build_road_section_meshes(const Road& road, std::span<const RoadSample> samples,
                                                 std::span<const std::span<const RoadSample>> others) {
    if (samples.size() < 2) return {};
    SectionContext ctx = make_section_context(road, samples, others);
    ctx.lift = section_height_steps(road, std::nullopt);
    return build_section_items(ctx);
}

HeightSteps section_height_steps(const Road& road, std::optional<float> lift) {
    HeightSteps steps;
    if (road.kind == RoadKind::Pit) steps = steps.then(0.01f);
    if (lift) steps = steps.then(*lift);
    return steps;
}

std::vector<SceneMesh> build_section_items(const SectionContext& ctx) {
    const Road& road = *ctx.road;
    if (ctx.samples.size() < 2) return {};

    // The groups of the output table, each built and finished on its own, then put
    // together in order. On a pool the barriers, usually the most work by far, are started
    // first: the thread that starts a batch waits for all of it, so it had better hold the
    // longest piece. The edge lines, one piece that cannot be spread, come next, so they
    // do not run alone at the end; the kerbs and verges, spread further, follow, and the
    // asphalt, the least, is last.
    std::array<std::vector<SceneMesh>, 5> groups;
    constexpr std::array<std::size_t, 5> kStartOrder{3, 4, 1, 2, 0};
    for_each_piece(ctx, groups.size(), [&](std::size_t start) {
        const std::size_t g = kStartOrder[start];
        std::vector<SectionItem> items;
        switch (g) {
            case 0: {
                const std::string_view asphalt = road.profile.asphalt;
                const float t = tile_or_default(asphalt);
                MeshData mesh = loft_side(ctx, ctx.sound, 0, [](std::size_t, const RoadSample& s) {
                    return std::array<Vec2, 2>{Vec2{s.width / 2.0f, 0.0f}, Vec2{-s.width / 2.0f, 0.0f}};
                }, ctx.curvature_limits, t, t);
                items.push_back({std::move(mesh), asphalt, "road", "ROAD"});
                break;
            }
            case 1:
                if (road.profile.kerbs) push_kerb_items(ctx, items);
                break;
            case 2: push_verge_items(ctx, items); break;
            case 3: push_barrier_items(ctx, items); break;
            default:
                if (road.profile.paint.edge_lines) push_edge_line_item(ctx, items);
                break;
        }
        for (SectionItem& item : items) {
            if (item.mesh.indices.empty()) continue;
            SceneMesh scene{std::move(item.mesh), material_by_name(item.material), std::string(item.object),
                            std::nullopt};
            if (item.physics) scene.physics = std::string(*item.physics);
            groups[g].push_back(std::move(scene));
        }
    });

    std::vector<SceneMesh> out;
    for (std::vector<SceneMesh>& items : groups) std::move(items.begin(), items.end(), std::back_inserter(out));
    return out;
}

std::vector<SceneMesh> build_all_road_section_meshes(std::span<const Road> roads,
                                                     std::span<const std::vector<RoadSample>> samples,
                                                     Workers& workers) {
    return build_all_road_section_meshes(roads, samples, workers, kMaxJunctionSearchPoints);
}

namespace {

// Equal bit for bit: the same inputs give the builders' same bytes (a NaN included).
template <class T>
bool same_bits(std::span<const T> a, std::span<const T> b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size_bytes()) == 0);
}
static_assert(sizeof(RoadSample) == 8 + 14 * sizeof(float), "samples compared bit for bit have no padding");
static_assert(sizeof(LimitPair) == 2 * sizeof(float), "limits compared bit for bit have no padding");

// ---------------------------------------------------------------------------------------
// Building a set of roads through the section cache

// The build of a set of roads, in four steps: what each road has in common with the cache
// (compare_with_kept), the shared lookup with the roads' own lists and the searches' bound
// (look_up_neighbours), road by road the junction limits and the items (dress_road), and
// the cache's entries of the roads that are not dressed (keep_undressed_roads). Out is
// SceneItem with a cache, SceneMesh without.

// The roads that are dressed (at least 2 control points and 2 samples), the longest first,
// so that no long road starts last.
std::vector<std::size_t> dressing_order(std::span<const Road> roads, std::span<const std::span<const RoadSample>> lists) {
    std::vector<std::size_t> order;
    for (std::size_t r = 0; r < lists.size(); ++r) {
        if (roads[r].points.size() >= 2 && lists[r].size() >= 2) order.push_back(r);
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return lists[a].size() > lists[b].size(); });
    return order;
}

// What each road of a build has in common with the cache's entry at its index.
struct KeptRoads {
    // Samples as kept, on a road as closed as kept: its junction limits follow from the
    // lookup as they did, where no changed sample comes near.
    std::vector<std::uint8_t> same_samples;
    // The record too: its items follow from its limits as they did.
    std::vector<std::uint8_t> same_road;
    // Its items are kept as well: it needs no own lists unless its limits changed.
    std::vector<std::uint8_t> kept_items;
    // Every sample that may have moved, appeared or gone: those of the roads whose samples
    // changed, as kept and as they are now, and of the roads no longer there. Marked only
    // when some road's samples are as kept: otherwise every road is searched anyway.
    ChangedGround changed;
    // Whether some point of the lookup moved, appeared or went.
    bool ground_changed = false;
    // Whether some road is searched anew or again: without, the lookup is not needed.
    bool needs_lookup = false;
};

// The editor's cache keeps the entries of the build before the last (SectionCache::before).
// Each generation is what one build left, its limits searched over its own lookup, so a
// build starts from one of them whole, never from roads of both.
template <class Out>
void choose_generation(SectionCache<Out>& cache, std::span<const Road> roads,
                       std::span<const std::span<const RoadSample>> lists, std::span<const std::size_t> order) {
    using Entry = typename SectionCache<Out>::Entry;
    const auto roads_met = [&](const std::vector<std::optional<Entry>>& generation) {
        std::size_t met = 0;
        for (const std::size_t r : order) {
            const std::optional<Entry>* e = r < generation.size() ? &generation[r] : nullptr;
            met += e && *e && (*e)->road == roads[r] && same_bits<RoadSample>((*e)->samples, lists[r]) ? 1 : 0;
        }
        return met;
    };
    const std::size_t met_last = roads_met(cache.roads);
    if (met_last == order.size() && cache.roads.size() == lists.size()) return;  // nothing to leave
    if (!cache.before.empty() && roads_met(cache.before) > met_last) {
        std::swap(cache.roads, cache.before);
    } else if (cache.keep_before) {
        cache.before = cache.roads;  // the generation this build leaves
    } else {
        cache.before.clear();
    }
}

template <class Out>
KeptRoads compare_with_kept(SectionCache<Out>* cache, std::span<const Road> roads,
                            std::span<const std::span<const RoadSample>> lists, std::span<const std::size_t> order,
                            float lift) {
    using Entry = typename SectionCache<Out>::Entry;
    const std::size_t count = lists.size();
    KeptRoads out;
    out.same_samples.assign(count, 0);
    out.same_road.assign(count, 0);
    out.kept_items.assign(count, 0);
    if (cache == nullptr) {
        out.ground_changed = out.needs_lookup = true;
        return out;
    }
    if (std::bit_cast<std::uint32_t>(cache->lift) != std::bit_cast<std::uint32_t>(lift)) {
        for (auto* generation : {&cache->roads, &cache->before}) {
            for (std::optional<Entry>& entry : *generation) {
                if (entry) entry->items.reset();
            }
        }
        cache->lift = lift;
    }
    // Only the editor's items, whose meshes are shared, are kept twice; the export's meshes
    // would be copied.
    if constexpr (std::is_same_v<Out, SceneItem>) choose_generation(*cache, roads, lists, order);
    std::vector<std::optional<Entry>> gone;
    for (std::size_t r = count; r < cache->roads.size(); ++r) gone.push_back(std::move(cache->roads[r]));
    cache->roads.resize(count);
    // Every list that was in the lookup and every list in it now: the roads not dressed
    // put their points in it too.
    std::vector<std::uint8_t> same_points(count, 0);
    for (std::size_t r = 0; r < count; ++r) {
        const std::optional<Entry>& kept = cache->roads[r];
        same_points[r] = kept ? same_bits<RoadSample>(kept->samples, lists[r]) : lists[r].empty();
    }
    for (const std::size_t r : order) {
        const std::optional<Entry>& kept = cache->roads[r];
        out.same_samples[r] = same_points[r] != 0 && kept && kept->road.closed == roads[r].closed ? 1 : 0;
        out.same_road[r] = out.same_samples[r] != 0 && kept->road == roads[r] ? 1 : 0;
        out.kept_items[r] = out.same_road[r] != 0 && kept->items ? 1 : 0;
    }
    out.ground_changed = !gone.empty() || std::any_of(same_points.begin(), same_points.end(),
                                                       [](std::uint8_t b) { return b == 0; });
    out.needs_lookup = out.ground_changed || std::any_of(order.begin(), order.end(), [&](std::size_t r) {
                           return out.same_samples[r] == 0 || !cache->roads[r]->searched;
                       });
    if (out.ground_changed && any_set(out.same_samples)) {
        for (const auto& entry : gone) {
            if (entry) out.changed.add(entry->samples);
        }
        for (std::size_t r = 0; r < count; ++r) {
            if (same_points[r] != 0) continue;
            out.changed.add(lists[r]);
            if (cache->roads[r]) out.changed.add(cache->roads[r]->samples);
        }
    }
    return out;
}

// Which roads are searched: road by road in road order, until the points their searches
// may look at pass `max_search_points` (so the roads left out do not depend on the
// threads). A road's count follows from the lookup alone: with no point of it changed,
// each road's count is the one kept.
template <class Out>
std::vector<std::uint8_t> searched_roads(const NeighbourCells* cells, const SectionCache<Out>* cache,
                                         std::span<const std::span<const RoadSample>> lists,
                                         std::span<const std::size_t> order, std::uint64_t max_search_points,
                                         Workers& workers, std::vector<std::uint64_t>& points) {
    const std::size_t count = lists.size();
    points.assign(count, 0);
    if (cells != nullptr) {
        workers.for_each_index(order.size(), [&](std::size_t k) {
            points[order[k]] = junction_search_points(*cells, lists[order[k]]);
        });
    } else {
        for (const std::size_t r : order) points[r] = cache->roads[r]->search_points;
    }
    std::vector<std::uint8_t> searched(count, 0);
    for (std::uint64_t r = 0, sum = 0; r < count; ++r) {
        sum += points[r];  // under 2^32 points for each of under 2^23 samples: no overflow
        if (sum > max_search_points) break;
        searched[r] = 1;
    }
    return searched;
}

// The junction limits of road r: none past the bound; the kept ones with the runs some
// changed sample comes near searched again, on a road whose samples are as kept; else a
// search of the whole road.
template <class Out>
std::vector<LimitPair> road_junction_limits(const NeighbourCells* cells, const std::optional<typename SectionCache<Out>::Entry>* kept,
                                            const KeptRoads& same, bool searched, std::size_t r,
                                            std::span<const RoadSample> samples, bool closed, Workers& workers) {
    if (!searched) return std::vector<LimitPair>(samples.size());
    if (same.same_samples[r] != 0 && (*kept)->searched) {
        std::vector<LimitPair> limits = (*kept)->limits;
        if (!same.ground_changed) return limits;
        std::vector<std::uint8_t> wanted((samples.size() + kJunctionStretch - 1) / kJunctionStretch, 0);
        for (std::size_t k = 0; k < wanted.size(); ++k) {
            const std::size_t lo = k * kJunctionStretch;
            wanted[k] = same.changed.near(samples.subspan(lo, std::min(kJunctionStretch, samples.size() - lo))) ? 1 : 0;
        }
        if (any_set(wanted)) {
            search_junction_runs(*cells, static_cast<std::uint32_t>(r), samples, closed, &workers, limits, wanted);
        }
        return limits;
    }
    return junction_limits(*cells, static_cast<std::uint32_t>(r), samples, closed, &workers);
}

// The items of one road from its context, whose own lists are made unless `own_lists`
// says they are, raised as the caller wants them.
template <class Out>
std::vector<Out> build_road_items(SectionContext& ctx, const Road& road, bool own_lists, float lift) {
    if (!own_lists) {
        for (std::size_t list = 0; list < kOwnLists; ++list) make_own_list(ctx, list);
    }
    finish_section_context(ctx);
    // The preview's items are raised as they are built; the export's stand as built.
    ctx.lift = section_height_steps(road, std::is_same_v<Out, SceneItem> ? std::optional<float>(lift) : std::nullopt);
    std::vector<SceneMesh> built = build_section_items(ctx);
    if constexpr (std::is_same_v<Out, SceneItem>) {
        std::vector<SceneItem> items;
        items.reserve(built.size());
        for (SceneMesh& m : built) items.push_back(scene_item_of(std::move(m.mesh), std::move(m.material)));
        return items;
    } else {
        return built;
    }
}

// A road's items as the cache keeps them: the meshes shared, so that the layouts' scenes
// and the cache hold one copy of them (tens of megabytes for a long road), not one each.
template <class Out>
void share_meshes(std::vector<Out>& items) {
    if constexpr (std::is_same_v<Out, SceneMesh>) {
        for (SceneMesh& item : items) {
            if (!item.shared) item.shared = std::make_shared<const MeshData>(std::exchange(item.mesh, MeshData{}));
        }
    }
}

// Roads that are not dressed keep nothing but the samples they put in the lookup, which the
// next build must know to tell where points went.
template <class Out>
void keep_undressed_roads(SectionCache<Out>& cache, std::span<const Road> roads,
                          std::span<const std::span<const RoadSample>> lists, std::span<const std::size_t> order) {
    using Entry = typename SectionCache<Out>::Entry;
    std::vector<std::uint8_t> built(lists.size(), 0);
    for (const std::size_t r : order) built[r] = 1;
    for (std::size_t r = 0; r < lists.size(); ++r) {
        if (built[r] != 0) continue;
        if (lists[r].empty()) {
            cache.roads[r].reset();
        } else if (!cache.roads[r] || !same_bits<RoadSample>(cache.roads[r]->samples, lists[r]) ||
                   !(cache.roads[r]->road == roads[r])) {
            cache.roads[r] = Entry{roads[r], std::vector<RoadSample>(lists[r].begin(), lists[r].end()), {},
                                   std::nullopt, false, 0};
        }
    }
}

template <class Out>
std::vector<Out> build_roads(std::span<const Road> roads, std::span<const std::vector<RoadSample>> samples,
                             Workers& workers, std::uint64_t max_search_points, SectionCache<Out>* cache,
                             float lift) {
    using Entry = typename SectionCache<Out>::Entry;
    static_assert(std::is_same_v<Out, SceneMesh> || std::is_same_v<Out, SceneItem>);
    assert(roads.size() == samples.size() && "one sample list per road");
    const std::size_t count = std::min(roads.size(), samples.size());
    const std::vector<std::span<const RoadSample>> lists(samples.begin(), samples.begin() + std::ptrdiff_t(count));
    const std::vector<std::size_t> order = dressing_order(roads, lists);
    std::vector<SectionContext> contexts;
    contexts.reserve(count);
    for (std::size_t r = 0; r < count; ++r) contexts.push_back(empty_section_context(roads[r], lists[r], &workers));
    const KeptRoads same = compare_with_kept(cache, roads, lists, order, lift);

    // The shared lookup of every road's points, needed only where some point changed, and
    // beside it every road's own lists; then road by road the junction search over the
    // lookup and the items.
    std::optional<NeighbourCells> cells;
    if (same.needs_lookup) cells.emplace();
    workers.for_each_index(1 + kOwnLists * order.size(), [&](std::size_t piece) {
        if (piece == 0) {
            if (cells) *cells = build_neighbour_cells(neighbour_points_of_roads(lists));
        } else if (const std::size_t r = order[(piece - 1) / kOwnLists]; same.kept_items[r] == 0) {
            make_own_list(contexts[r], (piece - 1) % kOwnLists);
        }
    });
    std::vector<std::uint64_t> points;
    const std::vector<std::uint8_t> searched =
        searched_roads(cells ? &*cells : nullptr, cache, lists, order, max_search_points, workers, points);

    std::vector<std::vector<Out>> per_road(count);
    workers.for_each_index(order.size(), [&](std::size_t start) {
        const std::size_t r = order[start];
        SectionContext& ctx = contexts[r];
        std::optional<Entry>* kept = cache != nullptr ? &cache->roads[r] : nullptr;
        ctx.junction_limits = road_junction_limits<Out>(cells ? &*cells : nullptr, kept, same, searched[r] != 0, r,
                                                        lists[r], roads[r].closed, workers);
        const bool unchanged = same.same_road[r] != 0 && same_bits<LimitPair>((*kept)->limits, ctx.junction_limits);
        if (unchanged && same.kept_items[r] != 0) {
            if (cache->hand_over) {
                per_road[r] = std::move(*(*kept)->items);
                (*kept)->items.reset();
            } else {
                per_road[r] = *(*kept)->items;
            }
        } else {
            // The kept items are let go of before their successors are built, not after:
            // with the scene's and the renderer's hold on them gone too, a dragged road's
            // meshes live once, not twice, while it is built.
            if (kept != nullptr && *kept) (*kept)->items.reset();
            per_road[r] = build_road_items<Out>(ctx, roads[r], same.kept_items[r] == 0, lift);
            if (kept != nullptr && !cache->hand_over) {
                share_meshes(per_road[r]);
                if (unchanged) {
                    (*kept)->items = per_road[r];
                } else {
                    *kept = Entry{roads[r], std::vector<RoadSample>(lists[r].begin(), lists[r].end()),
                                  ctx.junction_limits, per_road[r], searched[r] != 0, points[r]};
                }
            }
        }
        ctx = SectionContext{};  // its lists are done with
    });
    if (cache != nullptr) keep_undressed_roads(*cache, roads, lists, order);
    std::size_t total = 0;
    for (const auto& items : per_road) total += items.size();
    std::vector<Out> out;
    out.reserve(total);
    for (auto& items : per_road) std::move(items.begin(), items.end(), std::back_inserter(out));
    return out;
}

}  // namespace

std::vector<SceneMesh> build_all_road_section_meshes(std::span<const Road> roads,
                                                     std::span<const std::vector<RoadSample>> samples,
                                                     Workers& workers, std::uint64_t max_search_points) {
    return build_roads<SceneMesh>(roads, samples, workers, max_search_points, nullptr, 0.0f);
}

std::vector<SceneMesh> build_all_road_section_meshes(std::span<const Road> roads,
                                                     std::span<const std::vector<RoadSample>> samples,
                                                     Workers& workers, std::uint64_t max_search_points,
                                                     SectionMeshCache* cache) {
    return build_roads<SceneMesh>(roads, samples, workers, max_search_points, cache, 0.0f);
}

std::vector<SceneItem> build_all_road_section_items(std::span<const Road> roads,
                                                    std::span<const std::vector<RoadSample>> samples,
                                                    Workers& workers, std::uint64_t max_search_points,
                                                    SectionItemCache& cache, float lift) {
    return build_roads<SceneItem>(roads, samples, workers, max_search_points, &cache, lift);
}

}  // namespace korvath
