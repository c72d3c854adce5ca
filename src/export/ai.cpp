#include "export/ai.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
// The searches' inner loops also come in 256-bit AVX2 forms, taken where the processor has it.
#define KORVATH_AI_AVX2 1
#endif

#include "export/byte_writer.hpp"
#include "numeric.hpp"
#include "racing.hpp"
#include "workers.hpp"

namespace korvath {
namespace {

constexpr std::int32_t kAiVersion = 7;
constexpr float kBucket_m = 50.0f;
// Points per chunk of a bucket: consecutive ids, so along a line a chunk is a short stretch
// whose box is tight, and most of a bucket is passed over by its chunks' boxes.
constexpr std::uint32_t kChunkPoints = 8;
// A join longer than this many metres (only a damaged file asks for one) gets no more
// points than this.
constexpr std::uint64_t kMaxJoinSteps = 65536;
constexpr float kJoinDistance_m = 40.0f;
constexpr float kPitZoneShare = 0.95f;
constexpr float kGasHold = 0.35f;

struct PointRecord {
    float x, y, z, distance;
    std::int32_t id;
};
static_assert(sizeof(PointRecord) == 20);

struct GridHeader {
    std::int32_t one;
    float x1, y1, z1;
    float x0, y0, z0;
    std::int32_t ids_per_cell;
    float cell;
    std::int32_t nx;
};
static_assert(sizeof(GridHeader) == 40);

Vec3 unit_or(Vec3 d, Vec3 fallback) {
    const float inv = 1.0f / glm::length(d);
    if (!(std::isfinite(inv) && inv > 0.0f)) return fallback;
    return d * inv;
}

float half_width(float width) { return std::isnan(width) ? 0.0f : width * 0.5f; }

// A level sample gives +0 whichever way its left points, so a road reads the same in both
// directions.
float camber_of(const RoadSample& s) {
    if (std::isnan(s.left.y) || s.left.y == 0.0f) return 0.0f;
    return std::asin(clamp_lenient(s.left.y, -1.0f, 1.0f));
}

// A closed lap as it is built ends on a copy of its first sample, which is not a point of
// its own; a list without that copy is taken whole.
std::size_t distinct_count(std::span<const RoadSample> lap, bool closed) {
    if (closed && lap.size() > 1 && lap.back().pos == lap.front().pos) return lap.size() - 1;
    return lap.size();
}

// ---------------------------------------------------------------------------------------
// The nearest-ids grid
//
// A cell lists the k points nearest its centre ordered by (squared distance, id), ties
// going to the lower id whatever order a search meets them in: any search that looks at
// every point within the k-th distance gives the same bytes.
//
// The points go into 50 m buckets, each split into chunks of consecutive ids with boxes of
// their own (along a line a chunk is a short stretch with a tight box). The cells are
// halved into rectangles down to blocks of a few cells, and every rectangle keeps the
// chunks that can hold one of the k nearest points of a position inside it: with M its
// centre and rho its half diagonal, the k points nearest M lie within d_k(M) + rho of any
// position C inside, so C's k-th distance is at most that, and a chunk whose box lies
// farther from the whole rectangle cannot contribute. A rectangle's chunks are taken from
// its parent's, among which its own d_k(M) is searched. The parts of a large rectangle
// run on the workers; each cell's answer depends on the points alone.
//
// A search first bounds the k-th distance from above by k points it already knows (below),
// then tests its rectangle's chunk boxes four at a time in f32 against that bound, measures
// the points of those that pass in double, and ranks the few found within the bound.

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Where the padding of a chunk stands: its squared distance is infinite.
constexpr double kFarAway = 1e300;
// Blocks of at most this many cells a side search their cells one by one.
constexpr std::uint64_t kBlockCells = 4;
// Rectangles of more cells than this spread their parts over the workers.
constexpr std::uint64_t kTaskCells = 32 * 32;

struct Box {
    double x0 = kInfinity, z0 = kInfinity;
    double x1 = -kInfinity, z1 = -kInfinity;

    void add(double x, double z) {
        x0 = std::min(x0, x);
        x1 = std::max(x1, x);
        z0 = std::min(z0, z);
        z1 = std::max(z1, z);
    }
};

// A chunk's box and where its points start. Rounding keeps a box's distance at most any
// of its points' distance, both differences being taken from the same position.
struct Chunk {
    double x0, x1, z0, z1;
    std::uint32_t begin;  // kChunkPoints entries of the grid's point arrays

    // Squared distance from the rectangle `r`: 0 where they overlap.
    double distance2(const Box& r) const {
        const double dx = std::max(std::max(x0 - r.x1, r.x0 - x1), 0.0);
        const double dz = std::max(std::max(z0 - r.z1, r.z0 - z1), 0.0);
        return dx * dx + dz * dz;
    }
};

// f32 bounds that hold v, below and above: widened by more than the conversion's rounding
// (half a unit in the last place, under 2^-24 of v).
float float_below(double v) { return static_cast<float>(v - (std::abs(v) * 0x1p-22 + 1e-6)); }
float float_above(double v) { return static_cast<float>(v + (std::abs(v) * 0x1p-22 + 1e-6)); }

// What f32 may be off by in a box's distance, on a grid at most 2,048 cells of 10 m a side:
// a position relative to a list's origin within 2^-24 of 20,480 m, about 1.2 mm.
constexpr double kFloatSlack_m = 0.01;
// Where the padding of a list stands: its f32 squared distance overflows to infinity.
constexpr float kFarAwayF = 1e30f;

// The chunks a rectangle of cells keeps, their boxes in f32 around an origin and widened
// outwards, so that four are tested at once for whether any point might lie within reach;
// the points of those that pass are then measured in double.
struct ChunkList {
    double ox = 0.0, oz = 0.0;
    std::vector<float> x0, x1, z0, z1;  // padded to whole fours
    std::vector<std::uint32_t> begin;   // per chunk: where its points start

    std::size_t size() const { return begin.size(); }
    void reset(double x, double z, std::size_t room) {
        ox = x;
        oz = z;
        for (std::vector<float>* v : {&x0, &x1, &z0, &z1}) {
            v->clear();
            v->reserve(room + 7);
        }
        begin.clear();
        begin.reserve(room);
    }
    void add(const Chunk& c) {
        x0.push_back(float_below(c.x0 - ox));
        x1.push_back(float_above(c.x1 - ox));
        z0.push_back(float_below(c.z0 - oz));
        z1.push_back(float_above(c.z1 - oz));
        begin.push_back(c.begin);
    }
    // Pads the boxes to whole eights, after the last add.
    void finish() {
        for (std::vector<float>* v : {&x0, &x1, &z0, &z1}) v->resize((begin.size() + 7) / 8 * 8, kFarAwayF);
    }

    // Bit j set where chunk base + j (j < 64) may hold a point within `reach2` (f32 squared
    // metres) of (qx, qz) relative to the origin.
    std::uint64_t within(std::size_t base, float qx, float qz, float reach2) const {
        const std::size_t end = std::min(x0.size(), base + 64);
        std::uint64_t bits = 0;
#if defined(__SSE2__)
        const __m128 px = _mm_set1_ps(qx), pz = _mm_set1_ps(qz), reach = _mm_set1_ps(reach2);
        const __m128 zero = _mm_setzero_ps();
        for (std::size_t i = base; i < end; i += 4) {
            const __m128 dx = _mm_max_ps(_mm_max_ps(_mm_sub_ps(_mm_loadu_ps(&x0[i]), px),
                                                    _mm_sub_ps(px, _mm_loadu_ps(&x1[i]))), zero);
            const __m128 dz = _mm_max_ps(_mm_max_ps(_mm_sub_ps(_mm_loadu_ps(&z0[i]), pz),
                                                    _mm_sub_ps(pz, _mm_loadu_ps(&z1[i]))), zero);
            const __m128 d2 = _mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dz, dz));
            bits |= std::uint64_t(unsigned(_mm_movemask_ps(_mm_cmple_ps(d2, reach)))) << (i - base);
        }
#else
        for (std::size_t i = base; i < end; ++i) {
            const float dx = std::max(std::max(x0[i] - qx, qx - x1[i]), 0.0f);
            const float dz = std::max(std::max(z0[i] - qz, qz - z1[i]), 0.0f);
            bits |= std::uint64_t{dx * dx + dz * dz <= reach2} << (i - base);
        }
#endif
        return bits;
    }

#if KORVATH_AI_AVX2
    __attribute__((target("avx2"))) std::uint64_t within_avx2(std::size_t base, float qx, float qz, float reach2) const {
        const std::size_t end = std::min(x0.size(), base + 64);
        std::uint64_t bits = 0;
        const __m256 px = _mm256_set1_ps(qx), pz = _mm256_set1_ps(qz), reach = _mm256_set1_ps(reach2);
        const __m256 zero = _mm256_setzero_ps();
        for (std::size_t i = base; i < end; i += 8) {
            const __m256 dx = _mm256_max_ps(_mm256_max_ps(_mm256_sub_ps(_mm256_loadu_ps(&x0[i]), px),
                                                          _mm256_sub_ps(px, _mm256_loadu_ps(&x1[i]))), zero);
            const __m256 dz = _mm256_max_ps(_mm256_max_ps(_mm256_sub_ps(_mm256_loadu_ps(&z0[i]), pz),
                                                          _mm256_sub_ps(pz, _mm256_loadu_ps(&z1[i]))), zero);
            const __m256 d2 = _mm256_add_ps(_mm256_mul_ps(dx, dx), _mm256_mul_ps(dz, dz));
            bits |= std::uint64_t(unsigned(_mm256_movemask_ps(_mm256_cmp_ps(d2, reach, _CMP_LE_OQ)))) << (i - base);
        }
        return bits;
    }
#endif
};

// The k nearest so far of one position, ordered by (squared distance, id).
struct Nearest {
    std::array<double, kAiIdsPerCell> d2{};
    std::array<std::uint32_t, kAiIdsPerCell> id{};
    std::uint32_t m = 0;

    void offer(double d, std::uint32_t i, std::uint32_t k) {
        if (m == k) {
            if (d > d2[m - 1] || (d == d2[m - 1] && i > id[m - 1])) return;
            --m;  // the k-th drops out
        }
        std::uint32_t at = m;
        for (; at > 0 && (d < d2[at - 1] || (d == d2[at - 1] && i < id[at - 1])); --at) {
            d2[at] = d2[at - 1];
            id[at] = id[at - 1];
        }
        d2[at] = d;
        id[at] = i;
        ++m;
    }
};

// The points found within a search's limit, in the order met; ranked once at the end.
struct Candidates {
    static constexpr std::uint32_t kRoom = 64;
    alignas(32) std::array<double, kRoom + 4> d2;
    std::array<std::uint32_t, kRoom + 4> id;
    std::uint32_t n = 0;

    // Each candidate's place in the order by (squared distance, id): the count of those
    // before it. Ids differ, so the places are 0 ... n - 1.
    template <class Place>
    void rank(Place&& place) {
        pad();
        for (std::uint32_t i = 0; i < n; ++i) {
            std::uint32_t at = 0, equal = 0;
#if defined(__SSE2__)
            // Counted in two lanes: a true comparison is all ones, -1.
            const __m128d v = _mm_set1_pd(d2[i]);
            __m128i before_count = _mm_setzero_si128(), equal_count = _mm_setzero_si128();
            for (std::uint32_t j = 0; j < n; j += 2) {
                const __m128d e = _mm_load_pd(&d2[j]);
                before_count = _mm_sub_epi64(before_count, _mm_castpd_si128(_mm_cmplt_pd(e, v)));
                equal_count = _mm_sub_epi64(equal_count, _mm_castpd_si128(_mm_cmpeq_pd(e, v)));
            }
            at = static_cast<std::uint32_t>(_mm_cvtsi128_si32(before_count) +
                                            _mm_cvtsi128_si32(_mm_unpackhi_epi64(before_count, before_count)));
            equal = static_cast<std::uint32_t>(_mm_cvtsi128_si32(equal_count) +
                                               _mm_cvtsi128_si32(_mm_unpackhi_epi64(equal_count, equal_count)));
#else
            for (std::uint32_t j = 0; j < n; ++j) {
                at += d2[j] < d2[i] ? 1 : 0;
                equal += d2[j] == d2[i] ? 1 : 0;
            }
#endif
            if (equal > 1) {
                // As near as others (itself among them): those of lower ids come first.
                for (std::uint32_t j = 0; j < n; ++j) at += d2[j] == d2[i] && id[j] < id[i] ? 1 : 0;
            }
            place(i, at);
        }
    }

    // Whole last pairs and fours: the padding is never before anything.
    void pad() {
        for (std::uint32_t j = n; j < n + 4; ++j) d2[j] = kInfinity;
    }

#if KORVATH_AI_AVX2
    __attribute__((target("avx2"))) void nearest_avx2(std::uint32_t k, Nearest& best) {
        assert(n >= k && "every cell lists k ids");
        pad();
        for (std::uint32_t i = 0; i < n; ++i) {
            const __m256d v = _mm256_set1_pd(d2[i]);
            __m256i before_count = _mm256_setzero_si256(), equal_count = _mm256_setzero_si256();
            for (std::uint32_t j = 0; j < n; j += 4) {
                const __m256d e = _mm256_load_pd(&d2[j]);
                before_count = _mm256_sub_epi64(before_count, _mm256_castpd_si256(_mm256_cmp_pd(e, v, _CMP_LT_OQ)));
                equal_count = _mm256_sub_epi64(equal_count, _mm256_castpd_si256(_mm256_cmp_pd(e, v, _CMP_EQ_OQ)));
            }
            alignas(32) std::int64_t counts[8];
            _mm256_store_si256(reinterpret_cast<__m256i*>(counts), before_count);
            _mm256_store_si256(reinterpret_cast<__m256i*>(counts + 4), equal_count);
            auto at = static_cast<std::uint32_t>(counts[0] + counts[1] + counts[2] + counts[3]);
            if (counts[4] + counts[5] + counts[6] + counts[7] > 1) {
                for (std::uint32_t j = 0; j < n; ++j) at += d2[j] == d2[i] && id[j] < id[i] ? 1 : 0;
            }
            if (at < k) {
                best.d2[at] = d2[i];
                best.id[at] = id[i];
            }
        }
        best.m = k;
    }
#endif

    // The k nearest, in order.
    void nearest(std::uint32_t k, Nearest& best) {
        assert(n >= k && "every cell lists k ids");
        rank([&](std::uint32_t i, std::uint32_t at) {
            if (at < k) {
                best.d2[at] = d2[i];
                best.id[at] = id[i];
            }
        });
        best.m = k;
    }

    // Keeps only the k nearest, making room; the k-th distance, the new limit.
    double keep_nearest(std::uint32_t k) {
        Nearest best;
        nearest(k, best);
        std::copy(best.d2.begin(), best.d2.begin() + k, d2.begin());
        std::copy(best.id.begin(), best.id.begin() + k, id.begin());
        n = k;
        return best.d2[k - 1];
    }
};

// A rectangle of cells: columns [c0, c1), rows [r0, r1).
struct CellRange {
    std::uint64_t c0, c1, r0, r1;
    std::uint64_t cells() const { return (c1 - c0) * (r1 - r0); }
};

// Where the grid's cells go: column c at out + c * column_bytes (its i32 nz first), cell r
// of it 4 + r * cell_bytes further.
struct GridOut {
    std::uint8_t* out;
    double x0, z0;  // the grid's low corner
    std::size_t column_bytes, cell_bytes;

    double centre_x(std::uint64_t c) const { return x0 + (static_cast<double>(c) + 0.5) * kAiGridCell_m; }
    double centre_z(std::uint64_t r) const { return z0 + (static_cast<double>(r) + 0.5) * kAiGridCell_m; }
    std::uint8_t* cell(std::uint64_t c, std::uint64_t r) const { return out + c * column_bytes + 4 + r * cell_bytes; }
};

class NearestGrid {
public:
    NearestGrid(std::span<const AiPoint> points, std::uint32_t k) : k_(k) {
        struct Key {
            std::int32_t bz, bx;
            bool operator==(const Key&) const = default;
        };
        std::vector<Key> keys(points.size());
        std::vector<std::uint32_t> order;
        by_id_x_.resize(points.size());
        by_id_z_.resize(points.size());
        for (std::uint32_t i = 0; i < points.size(); ++i) {
            const Vec3 p = points[i].pos;
            by_id_x_[i] = p.x;
            by_id_z_[i] = p.z;
            if (std::isnan(p.x) || std::isnan(p.z)) {
                far_.push_back(i);
                continue;
            }
            keys[i] = {saturating_cast<std::int32_t>(std::floor(p.z / kBucket_m)),
                       saturating_cast<std::int32_t>(std::floor(p.x / kBucket_m))};
            order.push_back(i);
        }
        finite_ = order.size();
        // Any k of them bound the first search.
        first_.assign(order.begin(), order.begin() + std::min<std::size_t>(k, order.size()));
        std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
            if (keys[a].bz != keys[b].bz) return keys[a].bz < keys[b].bz;
            if (keys[a].bx != keys[b].bx) return keys[a].bx < keys[b].bx;
            return a < b;
        });
        x_.reserve(order.size() + kChunkPoints);
        z_.reserve(order.size() + kChunkPoints);
        id_.reserve(order.size() + kChunkPoints);
        for (std::size_t i = 0; i < order.size();) {
            std::size_t j = i;
            while (j < order.size() && keys[order[j]] == keys[order[i]]) ++j;
            for (std::size_t c = i; c < j; c += kChunkPoints) {
                Box box;
                const auto begin = static_cast<std::uint32_t>(x_.size());
                for (std::size_t q = c; q < std::min(j, c + kChunkPoints); ++q) {
                    const Vec3 p = points[order[q]].pos;
                    x_.push_back(p.x);
                    z_.push_back(p.z);
                    id_.push_back(order[q]);
                    box.add(p.x, p.z);
                }
                // Padded to a whole chunk with points that are never near: the search
                // measures whole chunks at once.
                while ((x_.size() - begin) < kChunkPoints) {
                    x_.push_back(kFarAway);
                    z_.push_back(kFarAway);
                    id_.push_back(0);
                }
                chunks_.push_back({box.x0, box.x1, box.z0, box.z1, begin});
            }
            i = j;
        }
    }

    // Writes every cell of the nx x nz grid.
    void fill(const GridOut& grid, std::uint64_t nx, std::uint64_t nz, Workers& workers) const {
        if (nx == 0 || nz == 0) return;
        if (finite_ < k_) {
            // Fewer points with a position than ids per cell: all of them in every cell.
            workers.for_each_index(nx, [&](std::size_t c) {
                for (std::uint64_t r = 0; r < nz; ++r) list_all(grid, c, r);
            });
            return;
        }
        const CellRange all{0, nx, 0, nz};
        ChunkList everything;
        everything.reset(0.5 * (grid.centre_x(0) + grid.centre_x(nx - 1)),
                         0.5 * (grid.centre_z(0) + grid.centre_z(nz - 1)), chunks_.size());
        for (const Chunk& chunk : chunks_) everything.add(chunk);
        everything.finish();
        std::deque<ChunkList> scratch;
        fill_range(grid, all, everything, first_.data(), workers, scratch, 0);
    }

private:
    // The k nearest of (x, z) among the points of `list`, which must hold every point within
    // the k-th distance; `seeds` are k distinct ids of points with a position, whose farthest
    // bounds that distance.
    void search(double x, double z, const ChunkList& list, const std::uint32_t* seeds, Nearest& best) const {
        double limit = limit_from(x, z, seeds);
        const double reach = std::sqrt(limit) + kFloatSlack_m;
        const auto reach2 = static_cast<float>(reach * reach * (1.0 + 1e-5));
        const auto qx = static_cast<float>(x - list.ox), qz = static_cast<float>(z - list.oz);
        Candidates found;
        for (std::size_t base = 0; base < list.size(); base += 64) {
#if KORVATH_AI_AVX2
            std::uint64_t pass = avx2_ ? list.within_avx2(base, qx, qz, reach2) : list.within(base, qx, qz, reach2);
#else
            std::uint64_t pass = list.within(base, qx, qz, reach2);
#endif
            while (pass != 0) {
                const std::uint32_t begin = list.begin[base + static_cast<std::size_t>(std::countr_zero(pass))];
                pass &= pass - 1;
                if (found.n > Candidates::kRoom - kChunkPoints) limit = found.keep_nearest(k_);
                const double* cx = x_.data() + begin;
                const double* cz = z_.data() + begin;
                const std::uint32_t* ids = id_.data() + begin;
                // Every point is written; only those within the limit are kept (the
                // padding's infinite distance never is).
                std::uint32_t n = found.n;
                for (std::uint32_t p = 0; p < kChunkPoints; ++p) {
                    const double dx = cx[p] - x, dz = cz[p] - z;
                    const double d2 = dx * dx + dz * dz;
                    found.d2[n] = d2;
                    found.id[n] = ids[p];
                    n += d2 <= limit ? 1 : 0;
                }
                found.n = n;
            }
        }
#if KORVATH_AI_AVX2
        if (avx2_) {
            found.nearest_avx2(k_, best);
            return;
        }
#endif
        found.nearest(k_, best);
    }

    double distance2_of(std::uint32_t id, double x, double z) const {
        const double dx = by_id_x_[id] - x, dz = by_id_z_[id] - z;
        return dx * dx + dz * dz;
    }

    // A bound on the k-th distance of (x, z): the farthest of k distinct points with a
    // position. Of the seeds (the ids of a position nearby), and of the k consecutive ids
    // around the nearest point found by walking along the ids from the nearest seed: on a
    // line that walk follows the line to where the new position's nearest ids are, so the
    // bound lies hardly beyond the k-th distance and few points pass it.
    double limit_from(double x, double z, const std::uint32_t* seeds) const {
        double limit = 0.0, nearest = kInfinity;
        std::uint32_t f = 0;
        for (std::uint32_t s = 0; s < k_; ++s) {
            const double d2 = distance2_of(seeds[s], x, z);
            limit = std::max(limit, d2);
            if (d2 < nearest) {
                nearest = d2;
                f = seeds[s];
            }
        }
        if (!far_.empty()) return limit;  // a NaN point may stand among the ids
        const auto n = static_cast<std::uint32_t>(by_id_x_.size());
        for (double d2; f + 1 < n && (d2 = distance2_of(f + 1, x, z)) < nearest; ++f) nearest = d2;
        for (double d2; f > 0 && (d2 = distance2_of(f - 1, x, z)) < nearest; --f) nearest = d2;
        const std::uint32_t low = std::min(f - std::min(f, k_ / 2), n - k_);
        double window = 0.0;
        for (std::uint32_t i = low; i < low + k_; ++i) window = std::max(window, distance2_of(i, x, z));
        return std::min(limit, window);
    }

    void fill_range(const GridOut& grid, const CellRange& range, const ChunkList& chunks, const std::uint32_t* seeds,
                    Workers& workers, std::deque<ChunkList>& scratch, std::size_t depth) const {
        Box rect;
        rect.add(grid.centre_x(range.c0), grid.centre_z(range.r0));
        rect.add(grid.centre_x(range.c1 - 1), grid.centre_z(range.r1 - 1));
        const double mx = 0.5 * (rect.x0 + rect.x1), mz = 0.5 * (rect.z0 + rect.z1);
        Nearest middle;
        search(mx, mz, chunks, seeds, middle);

        const double w = rect.x1 - rect.x0, h = rect.z1 - rect.z0;
        const double bound = std::sqrt(middle.d2[k_ - 1]) + 0.5 * std::sqrt(w * w + h * h);
        // A little over, so that rounding never drops a chunk right at the bound.
        const double bound2 = bound * bound * (1.0 + 1e-9) + 1e-6;
        // A deque: growing it leaves the parents' lists where they are.
        if (scratch.size() <= depth) scratch.resize(depth + 1);
        ChunkList& mine = scratch[depth];
        mine.reset(mx, mz, chunks.size());
        for (std::uint32_t begin : chunks.begin) {
            const Chunk& chunk = chunks_[begin / kChunkPoints];
            if (chunk.distance2(rect) <= bound2) mine.add(chunk);
        }
        mine.finish();

        const std::uint64_t columns = range.c1 - range.c0, rows = range.r1 - range.r0;
        if (columns <= kBlockCells && rows <= kBlockCells) {
            // Up one column and down the next, each cell seeded by the one before.
            Nearest cell, before = middle;
            for (std::uint64_t c = range.c0; c < range.c1; ++c) {
                const double x = grid.centre_x(c);
                for (std::uint64_t q = 0; q < rows; ++q) {
                    const std::uint64_t r = (c - range.c0) % 2 == 0 ? range.r0 + q : range.r1 - 1 - q;
                    search(x, grid.centre_z(r), mine, before.id.data(), cell);
                    write_cell(grid.cell(c, r), cell.id.data());
                    before = cell;
                }
            }
            return;
        }

        std::array<CellRange, 4> parts;
        std::size_t count = 0;
        const std::uint64_t cm = columns > kBlockCells ? range.c0 + columns / 2 : range.c1;
        const std::uint64_t rm = rows > kBlockCells ? range.r0 + rows / 2 : range.r1;
        for (const auto& [a, b] : {std::pair{range.c0, cm}, std::pair{cm, range.c1}}) {
            if (a == b) continue;
            for (const auto& [e, f] : {std::pair{range.r0, rm}, std::pair{rm, range.r1}}) {
                if (e != f) parts[count++] = {a, b, e, f};
            }
        }
        if (range.cells() > kTaskCells && workers.helpers() > 0) {
            workers.for_each_index(count, [&](std::size_t i) {
                std::deque<ChunkList> own;
                fill_range(grid, parts[i], mine, middle.id.data(), workers, own, 0);
            });
        } else {
            for (std::size_t i = 0; i < count; ++i) {
                fill_range(grid, parts[i], mine, middle.id.data(), workers, scratch, depth + 1);
            }
        }
    }

    void write_cell(std::uint8_t* at, const std::uint32_t* ids) const {
        const auto k = static_cast<std::int32_t>(k_);
        std::memcpy(at, &k, 4);
        std::memcpy(at + 4, ids, 4 * std::size_t{k_});
    }

    // Fewer points with a position than ids per cell: all of them, nearest first, then
    // those whose position is not a number, by id.
    void list_all(const GridOut& grid, std::uint64_t c, std::uint64_t r) const {
        const double x = grid.centre_x(c), z = grid.centre_z(r);
        Nearest best;
        best.m = 0;
        for (std::size_t p = 0; p < x_.size(); ++p) {
            if (x_[p] == kFarAway) continue;
            const double dx = x_[p] - x, dz = z_[p] - z;
            best.offer(dx * dx + dz * dz, id_[p], k_);
        }
        std::array<std::uint32_t, kAiIdsPerCell> ids{};
        std::uint32_t n = 0;
        for (std::uint32_t i = 0; i < best.m; ++i) ids[n++] = best.id[i];
        for (std::size_t f = 0; n < k_ && f < far_.size(); ++f) ids[n++] = far_[f];
        assert(n == k_ && "every cell lists k ids");
        write_cell(grid.cell(c, r), ids.data());
    }

    std::uint32_t k_;
#if KORVATH_AI_AVX2
    bool avx2_ = __builtin_cpu_supports("avx2");
#endif
    std::size_t finite_ = 0;              // points with a number for x and z
    std::vector<std::uint32_t> first_;    // k of them
    std::vector<double> x_, z_;           // bucket by bucket, chunk by chunk
    std::vector<std::uint32_t> id_;
    std::vector<double> by_id_x_, by_id_z_;
    std::vector<Chunk> chunks_;
    std::vector<std::uint32_t> far_;      // ids with a NaN coordinate
};

}  // namespace

Result<std::vector<std::uint8_t>> write_ai_file(std::span<const AiPoint> points, bool closed) {
    return write_ai_file(points, closed, shared_workers());
}

Result<std::vector<std::uint8_t>> write_ai_file(std::span<const AiPoint> points, bool closed, Workers& workers) {
    const std::size_t n = points.size();
    assert(n <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) && "point count beyond 32 bits");

    // The grid first: it may refuse the line.
    constexpr double kMax = std::numeric_limits<float>::max();
    double x0 = kMax, z0 = kMax, x1 = -kMax, z1 = -kMax;
    for (const AiPoint& p : points) {
        // A point at infinity stretches the grid past its bound; only NaN is passed over.
        if (std::isnan(p.pos.x) || std::isnan(p.pos.z)) continue;
        x0 = std::min(x0, double{p.pos.x});
        x1 = std::max(x1, double{p.pos.x});
        z0 = std::min(z0, double{p.pos.z});
        z1 = std::max(z1, double{p.pos.z});
    }
    if (n > 0) {
        // With points but all of them NaN the extremes stay crossed: no cells, as with none.
        x0 -= kAiGridMargin_m;
        z0 -= kAiGridMargin_m;
        x1 += kAiGridMargin_m;
        z1 += kAiGridMargin_m;
    }
    const auto nx = saturating_cast<std::uint64_t>(std::floor((x1 - x0) / kAiGridCell_m));
    const auto nz = saturating_cast<std::uint64_t>(std::floor((z1 - z0) / kAiGridCell_m));
    if (nx > kAiGridMaxCells || nz > kAiGridMaxCells) {
        return fail("The track is too large to export ({:.0f} m across).", std::max(x1 - x0, z1 - z0));
    }
    const std::uint32_t k = static_cast<std::uint32_t>(std::min<std::size_t>(n, kAiIdsPerCell));

    ByteWriter w;
    w.reserve(60 + 92 * n + nx * 4 + nx * nz * (4 + 4 * std::uint64_t{k}));
    for (std::int32_t v : {kAiVersion, static_cast<std::int32_t>(n), 0, 0}) w.u32(static_cast<std::uint32_t>(v));

    double distance = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) distance += glm::length(points[i].pos - points[i - 1].pos);
        const Vec3 p = points[i].pos;
        w.record(PointRecord{p.x, p.y, p.z, static_cast<float>(distance), static_cast<std::int32_t>(i)});
    }
    w.count(n);

    for (std::size_t i = 0; i < n; ++i) {
        const auto next_of = [&](std::size_t j) { return closed ? (j + 1) % n : std::min(j + 1, n - 1); };
        const std::size_t next = next_of(i), next2 = next_of(next);
        const AiPoint& a = points[i];
        const Vec3 to_next = points[next].pos - a.pos;
        const Vec3 forward = unit_or(to_next, {0.0f, 0.0f, 1.0f});
        const Vec3 f2 = unit_or(points[next2].pos - points[next].pos, forward);
        const float step = glm::length(to_next);

        const float v = a.speed, vn = points[next].speed;
        float gas = kGasHold, brake = 0.0f;
        if (vn > v + 0.001f) {
            gas = 1.0f;
        } else if (vn < v - 0.001f) {
            gas = 0.0f;
            const float d = step > 0.001f ? step : 0.001f;
            brake = clamp_lenient((v * v - vn * vn) / (2.0f * d) / 10.0f, 0.0f, 1.0f);
        }
        const float lateral_g = a.radius > 0.0f ? v * v / a.radius / 9.81f : 0.0f;
        const float turn = forward.z * f2.x - forward.x * f2.z >= 0.0f ? 1.0f : -1.0f;
        const std::array<float, 18> extra = {v,         gas,         brake,       lateral_g,  a.radius, a.side_left,
                                             a.side_right, a.camber, turn,        a.normal.x, a.normal.y, a.normal.z,
                                             step,      forward.x,   forward.y,   forward.z,  0.0f,      forward.y};
        w.records(std::span<const float>(extra));
    }

    w.record(GridHeader{1, static_cast<float>(x1), 0.0f, static_cast<float>(z1), static_cast<float>(x0), 0.0f,
                        static_cast<float>(z0), static_cast<std::int32_t>(kAiIdsPerCell), kAiGridCell_m,
                        static_cast<std::int32_t>(nx)});
    if (nx == 0) return std::move(w).take();

    // Every cell has its place in the file, so the cells are written where they belong,
    // in any order.
    std::vector<std::uint8_t> file = std::move(w).take();
    const std::size_t cell_bytes = 4 + 4 * std::size_t{k};
    const std::size_t column_bytes = 4 + nz * cell_bytes;
    const std::size_t grid_at = file.size();
    file.resize(grid_at + nx * column_bytes);
    const GridOut out{file.data() + grid_at, x0, z0, column_bytes, cell_bytes};
    const auto rows = static_cast<std::uint32_t>(nz);
    for (std::uint64_t c = 0; c < nx; ++c) std::memcpy(out.out + c * column_bytes, &rows, 4);
    NearestGrid(points, k).fill(out, nx, nz, workers);
    return file;
}

std::vector<RoadSample> reverse_road_samples(std::span<const RoadSample> samples) {
    std::vector<RoadSample> out(samples.rbegin(), samples.rend());
    const float length = samples.empty() ? 0.0f : samples.back().s;
    for (RoadSample& s : out) {
        s.tangent = -s.tangent;
        s.left = -s.left;
        s.s = length - s.s;
    }
    return out;
}

Result<std::vector<std::uint8_t>> build_fast_lane_ai(std::span<const RoadSample> lap, bool closed) {
    const std::size_t m = distinct_count(lap, closed);
    const RacingLine line = optimise_racing_line(lap, m, closed);
    std::vector<AiPoint> points(m);
    for (std::size_t i = 0; i < m; ++i) {
        const RoadSample& s = lap[i];
        const float half = half_width(s.width);
        points[i] = {half - line.offsets[i], half + line.offsets[i], line.points[i], line.speeds[i], line.radii[i],
                     s.up, camber_of(s)};
    }
    return write_ai_file(points, closed);
}

namespace {

// Index of the point nearest to p in the ground plane: the first of equally near ones.
std::size_t nearest_in_ground(std::span<const Vec3> points, Vec3 p) {
    std::size_t best = 0;
    float best_d = std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < points.size(); ++i) {
        const float dx = points[i].x - p.x, dz = points[i].z - p.z;
        const float d = dx * dx + dz * dz;
        if (d < best_d) {
            best = i;
            best_d = d;
        }
    }
    return best;
}

}  // namespace

Result<std::vector<std::uint8_t>> build_pit_lane_ai(std::span<const RoadSample> lap, bool lap_closed,
                                                    std::span<const RoadSample> pit_samples) {
    const std::size_t n = distinct_count(lap, lap_closed);
    const std::size_t b = pit_samples.size();
    if (n < 3 || b < 2) return write_ai_file({}, false);

    const RacingLine line = optimise_racing_line(lap, n, lap_closed);

    // The pit road runs the way the lap does.
    std::vector<RoadSample> reversed;
    std::span<const RoadSample> pit = pit_samples;
    {
        const RoadSample& mid = pit[b / 2];
        const std::size_t q = nearest_in_ground(line.points, mid.pos);
        if (glm::dot(mid.tangent, lap[q].tangent) < 0.0f) {
            reversed = reverse_road_samples(pit);
            pit = reversed;
        }
    }

    const float spacing = lap[1].s - lap[0].s;
    const auto w = round_to<std::uint64_t>(kJoinDistance_m / (spacing > 0.1f ? spacing : 0.1f));
    const std::size_t h = nearest_in_ground(line.points, pit.front().pos);
    const std::size_t o = nearest_in_ground(line.points, pit.back().pos);

    std::vector<AiPoint> points;
    std::vector<float> caps;
    const auto add = [&](const AiPoint& p) {
        points.push_back(p);
        caps.push_back(p.speed);
    };
    const auto lap_point = [&](std::size_t j) {
        const RoadSample& s = lap[j];
        const float half = half_width(s.width);
        add({half - line.offsets[j], half + line.offsets[j], line.points[j], kRacingMaxSpeed, 0.0f, s.up, camber_of(s)});
    };
    // Points strictly between the last point so far and `to`, eased in and out.
    const auto join = [&](Vec3 to, float width, Vec3 normal) {
        const Vec3 from = points.back().pos;
        const std::uint64_t steps =
            std::min(saturating_cast<std::uint64_t>(std::ceil(glm::length(to - from))), kMaxJoinSteps);
        const float half = half_width(width);
        for (std::uint64_t q = 1; q < steps; ++q) {
            const float e = smoothstep01(static_cast<float>(q) / static_cast<float>(steps));
            add({half, half, (1.0f - e) * from + e * to, kRacingMaxSpeed, 0.0f, normal, 0.0f});
        }
    };
    const auto pit_points = [&] {
        float widest = 0.0f;
        for (const RoadSample& s : pit) widest = std::max(widest, s.width);  // NaN widths pass over
        const float zone = kPitZoneShare * widest;
        float s_in = 0.0f, s_out = 0.0f;
        bool found = false;
        for (const RoadSample& s : pit) {
            if (s.width >= zone) {
                if (!found) s_in = s.s;
                s_out = s.s;
                found = true;
            }
        }
        if (!found) s_out = s_in;
        for (const RoadSample& s : pit) {
            const float half = half_width(s.width);
            const float speed = s.s >= s_in && s.s <= s_out ? kPitSpeed : kRacingMaxSpeed;
            add({half, half, s.pos, speed, 0.0f, s.up, camber_of(s)});
        }
    };

    if (lap_closed) {
        const std::size_t start = o + w;
        const std::size_t u = h < o ? h + n : h;
        const std::size_t end = std::max(u >= w ? u - w : 0, start);
        for (std::size_t i = start; i <= end; ++i) lap_point(i % n);
        join(pit.front().pos, pit.front().width, pit.front().up);
        pit_points();
        const std::size_t back = start % n;
        join(line.points[back], lap[back].width, lap[back].up);
        lap_point(back);
    } else {
        // The lap from its start to before the entry, the pit road, and the lap from after
        // the exit to its end: never back across the infield to where the line began.
        const std::size_t entry = h >= w ? h - w : 0;
        const std::size_t back = std::max(std::min(o + w, n - 1), entry);
        for (std::size_t i = 0; i <= entry; ++i) lap_point(i);
        join(pit.front().pos, pit.front().width, pit.front().up);
        pit_points();
        join(line.points[back], lap[back].width, lap[back].up);
        for (std::size_t i = back; i < n; ++i) lap_point(i);
    }

    std::vector<Vec3> positions(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) positions[i] = points[i].pos;
    const std::vector<float> radii = turn_radii_from_points(positions, false, 4);
    const std::vector<float> speeds = speed_profile_from_radius(positions, radii, false, caps);
    for (std::size_t i = 0; i < points.size(); ++i) {
        points[i].radius = radii[i];
        points[i].speed = speeds[i];
    }
    return write_ai_file(points, false);
}

}  // namespace korvath
