// The AI line files.
//
// Sections:
//   helpers of the points (sides, camber, the closing copy of a lap)
//   the nearest-ids grid: chunks and their f32 boxes, candidates and their ranking, the run
//     of ids a cell's bound comes from, NearestGrid (the rectangles, the search, the cells)
//   write_ai_file: every part written in its place, the rest of the file beside the grid
//   reverse_road_samples, build_fast_lane_ai, build_pit_lane_ai
#include "export/ai.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
// The searches' inner loops also come in 256-bit AVX2 forms, taken where the processor has it.
#define KORVATH_AI_AVX2 1
#endif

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
// its own; a list without that copy is taken whole. The copy is known by its place, within
// a centimetre of the first sample (the samples lie a metre apart): a closed road's last
// sample comes out of its spline's last segment a rounding error away from the first, and
// kept it made a point beside point 0 with no step to it and a forward of rounding noise.
std::size_t distinct_count(std::span<const RoadSample> lap, bool closed) {
    if (closed && lap.size() > 1 && glm::distance(lap.back().pos, lap.front().pos) <= 0.01f) return lap.size() - 1;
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
// its parent's, among which its own d_k(M) is searched. On the workers the grid is first
// cut into tiles, each seeded by the points nearest its middle among one in eight, taken
// from one flat batch; each cell's answer depends on the points alone.
//
// A search first bounds the k-th distance from above by k points it already knows (the run
// of ids around the nearest point, below), then tests its rectangle's chunk boxes in f32,
// four or eight at a time, against that bound, measures the points of those that pass in
// double, and keeps those within the bound. Where they are the run itself (on a line, most
// cells) the run's order is the answer; else they are ranked.

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Where the padding of a chunk stands: its squared distance is infinite.
constexpr double kFarAway = 1e300;
// Blocks of at most this many cells a side search their cells one by one.
constexpr std::uint64_t kBlockCells = 8;
// On the workers the grid is cut into tiles taken one at a time by whichever thread is
// free: at least this many cells a side, and doubled until there are at most kMostTiles,
// so that the last ones to finish end close together while a tile's own start (its seeds
// and chunks) costs little beside its cells.
constexpr std::uint64_t kTileCells = 16;
constexpr std::uint64_t kMostTiles = 256;
// A tile's seeds are the nearest of at most this many points spread over the line.
constexpr std::size_t kSeedPoints = 64;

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

// f32 bounds that hold v, below and above: widened by more than the conversion's rounding
// (half a unit in the last place, under 2^-24 of v).
float float_below(double v) { return static_cast<float>(v - (std::abs(v) * 0x1p-22 + 1e-6)); }
float float_above(double v) { return static_cast<float>(v + (std::abs(v) * 0x1p-22 + 1e-6)); }

// What f32 may be off by in a box's distance: positions are taken from the grid's middle,
// at most 10,240 m away on a grid of 2,048 cells of 10 m a side, within 2^-24 of that, and
// the differences and squares round within 2^-24 of 20,480 m: under 2 mm in all.
constexpr double kFloatSlack_m = 0.01;
// Where the padding of a list stands: its f32 squared distance overflows to infinity.
constexpr float kFarAwayF = 1e30f;

// The f32 squared reach that keeps every box within sqrt(d2) metres, rounding and all: at
// least (sqrt(d2) + slack)^2, which is at most d2 (1 + e) + slack^2 (1 + 1 / e) for any e > 0
// (2 a b <= e a^2 + b^2 / e), so no square root is needed; e = 1e-4 widens the reach by
// under 1.5 cm at 300 m and a metre at the track.
float reach_of(double d2) {
    constexpr double kE = 1e-4;
    return static_cast<float>((d2 * (1.0 + kE) + kFloatSlack_m * kFloatSlack_m * (1.0 + 1.0 / kE)) * (1.0 + 1e-5));
}

std::atomic<unsigned> g_vector_bits{512};

// The widest vectors the search takes: 128 bits (the baseline), 256 or 512.
unsigned vector_bits() {
#if KORVATH_AI_AVX2
    __builtin_cpu_init();
    const unsigned most = g_vector_bits.load();
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
    if (most >= 512 && avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")) return 512;
    if (most >= 256 && avx2) return 256;
#endif
    return 128;
}

#if KORVATH_AI_AVX2
// Products and sums in 512-bit forms with their rounding spelled out, which the compiler
// never fuses into one multiply-add: the same numbers as the other forms. Taken in the
// forms that zero the lanes a mask leaves out, with every lane in: the plain forms leave
// those lanes undefined, which the compiler warns of once they are inlined.
constexpr int kRound = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
constexpr __mmask16 kAll16 = 0xffff;
constexpr __mmask8 kAll8 = 0xff;
#endif

#if KORVATH_AI_AVX2
// Per mask of four lanes, where the lanes it keeps go, packed to the front: as 32-bit lane
// pairs (four f64) and as bytes (four u32).
struct PackTable {
    alignas(32) std::int32_t pairs[16][8] = {};
    alignas(16) std::uint8_t bytes[16][16] = {};
};
constexpr PackTable make_pack_table() {
    PackTable t;
    for (int mask = 0; mask < 16; ++mask) {
        int to = 0;
        for (int lane = 0; lane < 4; ++lane) {
            if ((mask >> lane & 1) == 0) continue;
            t.pairs[mask][2 * to] = 2 * lane;
            t.pairs[mask][2 * to + 1] = 2 * lane + 1;
            for (int b = 0; b < 4; ++b) t.bytes[mask][4 * to + b] = static_cast<std::uint8_t>(4 * lane + b);
            ++to;
        }
    }
    return t;
}
constexpr PackTable kPack = make_pack_table();
#endif

// Chunks: their boxes in f32 from the grid's middle, widened outwards, so that four (or
// eight) are tested at once for whether any point might lie within reach; the points of
// those that pass are then measured in double.
struct ChunkList {
    std::vector<float> x0, x1, z0, z1;  // padded to whole sixteens with boxes far away
    std::vector<std::uint32_t> begin;   // per chunk: where its points start
    std::size_t count = 0;              // chunks
    std::size_t padding = 0;            // boxes with the padding

    std::size_t size() const { return count; }
    // Room for `room` boxes, then push them, then finish.
    void reset(std::size_t room) {
        for (std::vector<float>* v : {&x0, &x1, &z0, &z1}) v->resize(room + 15);
        begin.resize(room);
        count = 0;
    }
    void push(float a0, float a1, float c0, float c1, std::uint32_t at) {
        x0[count] = a0;
        x1[count] = a1;
        z0[count] = c0;
        z1[count] = c1;
        begin[count] = at;
        ++count;
    }
    // Pads the boxes to whole sixteens.
    void finish() {
        const std::size_t padded = (count + 15) / 16 * 16;
        for (std::vector<float>* v : {&x0, &x1, &z0, &z1}) std::fill(v->begin() + count, v->begin() + padded, kFarAwayF);
        padding = padded;
    }

    // Bit j set where box base + j (j < 64) lies within `reach2` (f32 squared metres) of the
    // rectangle [rx0, rx1] x [rz0, rz1] (a position where they are equal).
    std::uint64_t within(std::size_t base, float rx0, float rx1, float rz0, float rz1, float reach2) const {
        const std::size_t end = std::min(padding, base + 64);
        std::uint64_t bits = 0;
#if defined(__SSE2__)
        const __m128 ax = _mm_set1_ps(rx0), bx = _mm_set1_ps(rx1), az = _mm_set1_ps(rz0), bz = _mm_set1_ps(rz1);
        const __m128 reach = _mm_set1_ps(reach2), zero = _mm_setzero_ps();
        for (std::size_t i = base; i < end; i += 4) {
            const __m128 dx = _mm_max_ps(_mm_max_ps(_mm_sub_ps(_mm_loadu_ps(&x0[i]), bx),
                                                    _mm_sub_ps(ax, _mm_loadu_ps(&x1[i]))), zero);
            const __m128 dz = _mm_max_ps(_mm_max_ps(_mm_sub_ps(_mm_loadu_ps(&z0[i]), bz),
                                                    _mm_sub_ps(az, _mm_loadu_ps(&z1[i]))), zero);
            const __m128 d2 = _mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dz, dz));
            bits |= std::uint64_t(unsigned(_mm_movemask_ps(_mm_cmple_ps(d2, reach)))) << (i - base);
        }
#else
        for (std::size_t i = base; i < end; ++i) {
            const float dx = std::max(std::max(x0[i] - rx1, rx0 - x1[i]), 0.0f);
            const float dz = std::max(std::max(z0[i] - rz1, rz0 - z1[i]), 0.0f);
            bits |= std::uint64_t{dx * dx + dz * dz <= reach2} << (i - base);
        }
#endif
        return bits;
    }

#if KORVATH_AI_AVX2
    __attribute__((target("avx2"))) std::uint64_t within_avx2(std::size_t base, float rx0, float rx1, float rz0,
                                                              float rz1, float reach2) const {
        const std::size_t end = std::min(padding, base + 64);
        std::uint64_t bits = 0;
        const __m256 ax = _mm256_set1_ps(rx0), bx = _mm256_set1_ps(rx1);
        const __m256 az = _mm256_set1_ps(rz0), bz = _mm256_set1_ps(rz1);
        const __m256 reach = _mm256_set1_ps(reach2), zero = _mm256_setzero_ps();
        for (std::size_t i = base; i < end; i += 8) {
            const __m256 dx = _mm256_max_ps(_mm256_max_ps(_mm256_sub_ps(_mm256_loadu_ps(&x0[i]), bx),
                                                          _mm256_sub_ps(ax, _mm256_loadu_ps(&x1[i]))), zero);
            const __m256 dz = _mm256_max_ps(_mm256_max_ps(_mm256_sub_ps(_mm256_loadu_ps(&z0[i]), bz),
                                                          _mm256_sub_ps(az, _mm256_loadu_ps(&z1[i]))), zero);
            const __m256 d2 = _mm256_add_ps(_mm256_mul_ps(dx, dx), _mm256_mul_ps(dz, dz));
            bits |= std::uint64_t(unsigned(_mm256_movemask_ps(_mm256_cmp_ps(d2, reach, _CMP_LE_OQ)))) << (i - base);
        }
        return bits;
    }

    __attribute__((target("avx512f"))) std::uint64_t within_avx512(std::size_t base, float rx0, float rx1, float rz0,
                                                                  float rz1, float reach2) const {
        const std::size_t end = std::min(padding, base + 64);
        std::uint64_t bits = 0;
        const __m512 ax = _mm512_set1_ps(rx0), bx = _mm512_set1_ps(rx1);
        const __m512 az = _mm512_set1_ps(rz0), bz = _mm512_set1_ps(rz1);
        const __m512 reach = _mm512_set1_ps(reach2), zero = _mm512_setzero_ps();
        for (std::size_t i = base; i < end; i += 16) {
            const __m512 ex = _mm512_maskz_max_ps(kAll16, _mm512_sub_ps(_mm512_loadu_ps(&x0[i]), bx),
                                                  _mm512_sub_ps(ax, _mm512_loadu_ps(&x1[i])));
            const __m512 ez = _mm512_maskz_max_ps(kAll16, _mm512_sub_ps(_mm512_loadu_ps(&z0[i]), bz),
                                                  _mm512_sub_ps(az, _mm512_loadu_ps(&z1[i])));
            const __m512 dx = _mm512_maskz_max_ps(kAll16, ex, zero), dz = _mm512_maskz_max_ps(kAll16, ez, zero);
            const __m512 d2 = _mm512_maskz_add_round_ps(kAll16, _mm512_maskz_mul_round_ps(kAll16, dx, dx, kRound),
                                                        _mm512_maskz_mul_round_ps(kAll16, dz, dz, kRound), kRound);
            bits |= std::uint64_t(_mm512_cmp_ps_mask(d2, reach, _CMP_LE_OQ)) << (i - base);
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

// The points found within a search's limit, in the order met, ranked once at the end: a
// candidate's place in the order by (squared distance, id) is the count of those before
// it. Ids differ, so the places are 0 ... n - 1.
struct Candidates {
    static constexpr std::uint32_t kRoom = 64;
    alignas(64) std::array<double, kRoom + 8> d2;
    std::array<std::uint32_t, kRoom + 8> id;
    std::uint32_t n = 0;
    std::uint32_t from = 0, span = ~std::uint32_t{0};
    std::uint32_t outside = 0;  // whether any kept lies outside the range of `from`, `span`

    // Whole last pairs, fours and eights: the padding is never before anything.
    void pad() {
        for (std::uint32_t j = n; j < n + 8; ++j) d2[j] = kInfinity;
    }

    // Equally near ones (itself among them) come by id.
    std::uint32_t ties_before(std::uint32_t i) const {
        std::uint32_t at = 0;
        for (std::uint32_t j = 0; j < n; ++j) at += d2[j] == d2[i] && id[j] < id[i] ? 1 : 0;
        return at;
    }

    // Ranking costs n^2: many candidates (a loose bound) are picked one by one instead.
    static constexpr std::uint32_t kRankMost = 24;
    bool pick(std::uint32_t k, Nearest& best) const {
        if (n <= kRankMost) return false;
        best.m = 0;
        for (std::uint32_t i = 0; i < n; ++i) best.offer(d2[i], id[i], k);
        return true;
    }

    // The k nearest, in order.
    void nearest(std::uint32_t k, Nearest& best) {
        assert(n >= k && "every cell lists k ids");
        if (pick(k, best)) return;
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
            if (equal > 1) at += ties_before(i);
            if (at < k) {
                best.d2[at] = d2[i];
                best.id[at] = id[i];
            }
        }
        best.m = k;
    }

#if KORVATH_AI_AVX2
    __attribute__((target("avx2,popcnt"))) void nearest_avx2(std::uint32_t k, Nearest& best) {
        assert(n >= k && "every cell lists k ids");
        if (pick(k, best)) return;
        pad();
        for (std::uint32_t i = 0; i < n; ++i) {
            const __m256d v = _mm256_set1_pd(d2[i]);
            std::uint64_t before = 0, equal = 0;
            for (std::uint32_t j = 0; j < n; j += 4) {
                const __m256d e = _mm256_load_pd(&d2[j]);
                before |= std::uint64_t(unsigned(_mm256_movemask_pd(_mm256_cmp_pd(e, v, _CMP_LT_OQ)))) << j;
                equal |= std::uint64_t(unsigned(_mm256_movemask_pd(_mm256_cmp_pd(e, v, _CMP_EQ_OQ)))) << j;
            }
            auto at = static_cast<std::uint32_t>(_mm_popcnt_u64(before));
            if ((equal & ~(std::uint64_t{1} << i)) != 0) at += ties_before(i);
            if (at < k) {
                best.d2[at] = d2[i];
                best.id[at] = id[i];
            }
        }
        best.m = k;
    }

    __attribute__((target("avx512f,popcnt"))) void nearest_avx512(std::uint32_t k, Nearest& best) {
        assert(n >= k && "every cell lists k ids");
        if (pick(k, best)) return;
        pad();
        for (std::uint32_t i = 0; i < n; ++i) {
            const __m512d v = _mm512_set1_pd(d2[i]);
            std::uint64_t before = 0, equal = 0;
            for (std::uint32_t j = 0; j < n; j += 8) {
                const __m512d e = _mm512_load_pd(&d2[j]);
                before |= std::uint64_t(_mm512_cmp_pd_mask(e, v, _CMP_LT_OQ)) << j;
                equal |= std::uint64_t(_mm512_cmp_pd_mask(e, v, _CMP_EQ_OQ)) << j;
            }
            auto at = static_cast<std::uint32_t>(_mm_popcnt_u64(before));
            if ((equal & ~(std::uint64_t{1} << i)) != 0) at += ties_before(i);
            if (at < k) {
                best.d2[at] = d2[i];
                best.id[at] = id[i];
            }
        }
        best.m = k;
    }
#endif

    // Keeps only the k nearest, making room; the k-th distance, the new limit.
    template <class Rank>
    double keep_nearest(std::uint32_t k, Rank&& rank) {
        Nearest best;
        rank(best);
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

// A run of consecutive ids bounds the k-th distance well when it reaches not much farther
// than this beyond its nearest point; else the seeds may do better.
constexpr double kWindowReach_m = 10.0;

// The k consecutive ids low ... high a search took for its bound, in the order taken.
struct Run {
    bool taken = false;
    std::uint32_t low = 0, high = 0;
    std::array<std::uint32_t, kAiIdsPerCell> id;  // set when taken
    std::array<double, kAiIdsPerCell> d2;

    bool increasing = false;  // each distance taken beyond the one before

    // When a search found exactly k points (which hold the k nearest) and none of them lies
    // outside these k, they are the k nearest; taken in order of (squared distance, id), the
    // order taken is the answer.
    bool answers(const Candidates& found, Nearest& best) const {
        if (!taken || found.n != kAiIdsPerCell || found.outside != 0) return false;
        for (std::uint32_t t = 1; !increasing && t < kAiIdsPerCell; ++t) {
            // Equally near ones must have come by id.
            if (!(d2[t - 1] < d2[t] || (d2[t - 1] == d2[t] && id[t - 1] < id[t]))) return false;
        }
        best.d2 = d2;
        best.id = id;
        best.m = kAiIdsPerCell;
        return true;
    }
};

// Ids past either end of the line where a search may look, far away.
constexpr std::uint32_t kIdPad = kAiIdsPerCell;

class NearestGrid {
public:
    // The buckets are counted from (x0, z0), the grid's low corner, which no point with a
    // position lies below.
    NearestGrid(std::span<const AiPoint> points, std::uint32_t k, double x0, double z0) : k_(k) {
        std::vector<Key> keys(points.size());
        std::vector<std::uint32_t> order;
        order.reserve(points.size());
        by_id_x_.assign(points.size() + 2 * kIdPad, kFarAway);
        by_id_z_.assign(points.size() + 2 * kIdPad, kFarAway);
        Key low{std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::max()};
        Key high{std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::min()};
        for (std::uint32_t i = 0; i < points.size(); ++i) {
            const Vec3 p = points[i].pos;
            by_id_x_[kIdPad + i] = p.x;
            by_id_z_[kIdPad + i] = p.z;
            if (std::isnan(p.x) || std::isnan(p.z)) {
                far_.push_back(i);
                continue;
            }
            // Within a grid of at most 2,048 cells a side: a few hundred buckets.
            constexpr double kPerBucket = 1.0 / kBucket_m;
            const Key key{static_cast<std::int32_t>((double{p.z} - z0) * kPerBucket),
                          static_cast<std::int32_t>((double{p.x} - x0) * kPerBucket)};
            keys[i] = key;
            low = {std::min(low.bz, key.bz), std::min(low.bx, key.bx)};
            high = {std::max(high.bz, key.bz), std::max(high.bx, key.bx)};
            order.push_back(i);
        }
        finite_ = order.size();
        // Any k of them bound the first search.
        first_.assign(order.begin(), order.begin() + std::min<std::size_t>(k, order.size()));
        sort_by_bucket(keys, low, high, order);
        // The runs of ids in one bucket, and room for every bucket's chunks (its last one
        // padded to a whole chunk with points that are never near: the search measures
        // whole chunks at once).
        std::vector<std::size_t> runs;  // where each bucket's ids start in `order`, then the end
        std::size_t room = 0;
        for (std::size_t i = 0; i < order.size();) {
            const Key key = keys[order[i]];
            std::size_t j = i + 1;
            while (j < order.size() && keys[order[j]] == key) ++j;
            runs.push_back(i);
            room += (j - i + kChunkPoints - 1) / kChunkPoints * kChunkPoints;
            i = j;
        }
        runs.push_back(order.size());
        x_.assign(room, kFarAway);
        z_.assign(room, kFarAway);
        id_.assign(room, 0);
        boxes_.resize(room / kChunkPoints);
        std::size_t at = 0;
        for (std::size_t r = 0; r + 1 < runs.size(); ++r) {
            for (std::size_t c = runs[r]; c < runs[r + 1]; c += kChunkPoints) {
                Box& box = boxes_[at / kChunkPoints];
                for (std::size_t q = c; q < std::min(runs[r + 1], c + kChunkPoints); ++q, ++at) {
                    const std::uint32_t i = order[q];
                    const double x = by_id_x_[kIdPad + i], z = by_id_z_[kIdPad + i];
                    x_[at] = x;
                    z_[at] = z;
                    id_[at] = i;
                    box.add(x, z);
                }
                at = (at + kChunkPoints - 1) / kChunkPoints * kChunkPoints;
            }
        }
        assert(at == room && "every chunk in its place");
    }

    // Writes every cell of the nx x nz grid.
    // `other` (the rest of the file) runs beside the cells: first, as the batch's first
    // index, which the calling thread takes as it joins in. So the end never waits on a
    // helper that other work on a busy machine keeps from running it.
    template <class Other>
    void fill(const GridOut& grid, std::uint64_t nx, std::uint64_t nz, Workers& workers, Other&& other) {
        if (nx == 0 || nz == 0) {
            other();
            return;
        }
        if (finite_ < kAiIdsPerCell) {
            // Fewer than ten points with a position: all of them in every cell.
            workers.for_each_index(nx + 1, [&](std::size_t c) {
                if (c == 0) {
                    other();
                    return;
                }
                for (std::uint64_t r = 0; r < nz; ++r) list_all(grid, c - 1, r);
            });
            return;
        }
        ox_ = 0.5 * (grid.centre_x(0) + grid.centre_x(nx - 1));
        oz_ = 0.5 * (grid.centre_z(0) + grid.centre_z(nz - 1));
        ChunkList everything;
        everything.reset(boxes_.size());
        for (std::size_t c = 0; c < boxes_.size(); ++c) {
            const Box& b = boxes_[c];
            everything.push(float_below(b.x0 - ox_), float_above(b.x1 - ox_), float_below(b.z0 - oz_),
                            float_above(b.z1 - oz_), static_cast<std::uint32_t>(c * kChunkPoints));
        }
        everything.finish();
        std::uint64_t side = kTileCells;
        while (((nx + side - 1) / side) * ((nz + side - 1) / side) > kMostTiles) side *= 2;
        const std::uint64_t tx = (nx + side - 1) / side, tz = (nz + side - 1) / side;
        if (workers.helpers() == 0 || tx * tz < 2) {
            other();
            std::deque<ChunkList> scratch;
            fill_range(grid, {0, nx, 0, nz}, everything, first_.data(), scratch, 0);
            return;
        }
        // One flat batch: a thread that ends a tile takes the next, and none waits on
        // another's part.
        workers.for_each_index(tx * tz + 1, [&](std::size_t t) {
            if (t == 0) {
                other();
                return;
            }
            --t;
            const std::uint64_t c0 = t / tz * side, r0 = t % tz * side;
            const CellRange tile{c0, std::min(c0 + side, nx), r0, std::min(r0 + side, nz)};
            const double mx = 0.5 * (grid.centre_x(tile.c0) + grid.centre_x(tile.c1 - 1));
            const double mz = 0.5 * (grid.centre_z(tile.r0) + grid.centre_z(tile.r1 - 1));
            const Nearest seeds = seeds_near(mx, mz);
            // Kept by each thread from tile to tile (a tile's search never waits on other
            // work, so a thread is in one at a time): its lists are not made anew each time.
            thread_local std::deque<ChunkList> scratch;
            fill_range(grid, tile, everything, seeds.id.data(), scratch, 0);
        });
    }

private:
    struct Key {
        std::int32_t bz, bx;
        bool operator==(const Key&) const = default;
    };

    // The ids in `order` (increasing) by bucket, row by row, each bucket's in increasing
    // order: counted into place when the buckets spanned are few beside the points (a
    // track), sorted otherwise (a few points scattered far apart).
    static void sort_by_bucket(const std::vector<Key>& keys, Key low, Key high, std::vector<std::uint32_t>& order) {
        if (order.empty()) return;
        const std::uint64_t columns = std::uint64_t(std::int64_t{high.bx} - low.bx) + 1;
        const std::uint64_t rows = std::uint64_t(std::int64_t{high.bz} - low.bz) + 1;
        if (columns > 8 * order.size() + 4096 || rows > 8 * order.size() + 4096 ||
            columns * rows > 8 * order.size() + 4096) {
            std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
                if (keys[a].bz != keys[b].bz) return keys[a].bz < keys[b].bz;
                if (keys[a].bx != keys[b].bx) return keys[a].bx < keys[b].bx;
                return a < b;
            });
            return;
        }
        const auto bucket = [&](std::uint32_t i) {
            return std::size_t(std::int64_t{keys[i].bz} - low.bz) * columns + std::size_t(std::int64_t{keys[i].bx} - low.bx);
        };
        std::vector<std::uint32_t> start(columns * rows + 1, 0);
        for (std::uint32_t i : order) ++start[bucket(i) + 1];
        for (std::size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
        std::vector<std::uint32_t> sorted(order.size());
        for (std::uint32_t i : order) sorted[start[bucket(i)]++] = i;  // in increasing id, as they come
        order = std::move(sorted);
    }

    // The inner steps in the form of `Bits`-wide vectors (512, 256 or 128, the baseline).
    // They are inlined into a search compiled for those instructions as a whole: a call to
    // a function of other instructions would cost the search its registers every time.
    std::uint64_t within(const ChunkList& list, std::size_t base, float rx0, float rx1, float rz0, float rz1,
                         float reach2) const {
#if KORVATH_AI_AVX2
        if (bits_ == 512) return list.within_avx512(base, rx0, rx1, rz0, rz1, reach2);
        if (bits_ == 256) return list.within_avx2(base, rx0, rx1, rz0, rz1, reach2);
#endif
        return list.within(base, rx0, rx1, rz0, rz1, reach2);
    }

    template <unsigned Bits>
    [[gnu::always_inline]] std::uint64_t within_as(const ChunkList& list, std::size_t base, float rx0, float rx1,
                                                   float rz0, float rz1, float reach2) const {
#if KORVATH_AI_AVX2
        if constexpr (Bits == 512) return list.within_avx512(base, rx0, rx1, rz0, rz1, reach2);
        if constexpr (Bits == 256) return list.within_avx2(base, rx0, rx1, rz0, rz1, reach2);
#endif
        return list.within(base, rx0, rx1, rz0, rz1, reach2);
    }

    template <unsigned Bits>
    [[gnu::always_inline]] void rank_as(Candidates& found, Nearest& best) const {
#if KORVATH_AI_AVX2
        if constexpr (Bits == 512) {
            found.nearest_avx512(k_, best);
            return;
        }
        if constexpr (Bits == 256) {
            found.nearest_avx2(k_, best);
            return;
        }
#endif
        found.nearest(k_, best);
    }

    // Adds the points of the chunk at `begin` that lie within `limit` of (x, z).
    template <unsigned Bits>
    [[gnu::always_inline]] void collect_as(std::uint32_t begin, double x, double z, double limit,
                                           Candidates& found) const {
        const double* cx = x_.data() + begin;
        const double* cz = z_.data() + begin;
        const std::uint32_t* ids = id_.data() + begin;
#if KORVATH_AI_AVX2
        if constexpr (Bits == 512) {
            found.n += collect_avx512(cx, cz, ids, x, z, limit, found.from, found.span, found.d2.data() + found.n,
                                      found.id.data() + found.n, found.outside);
            return;
        }
        if constexpr (Bits == 256) {
            found.n += collect_avx2(cx, cz, ids, x, z, limit, found.from, found.span, found.d2.data() + found.n,
                                    found.id.data() + found.n, found.outside);
            return;
        }
#endif
        // Every point is written; only those within the limit are kept (the padding's
        // infinite distance never is).
        std::uint32_t n = found.n, outside = 0;
        for (std::uint32_t p = 0; p < kChunkPoints; ++p) {
            const double dx = cx[p] - x, dz = cz[p] - z;
            const double d2 = dx * dx + dz * dz;
            const auto kept = static_cast<std::uint32_t>(d2 <= limit);
            found.d2[n] = d2;
            found.id[n] = ids[p];
            outside |= kept & static_cast<std::uint32_t>(ids[p] - found.from > found.span);
            n += kept;
        }
        found.n = n;
        found.outside |= outside;
    }

#if KORVATH_AI_AVX2
    // The same subtractions, products and sum, four at a time: the same numbers; those
    // within the limit packed to the front and stored, four lanes written each time (the
    // candidates have room).
    __attribute__((target("avx2,popcnt"))) static std::uint32_t collect_avx2(const double* cx, const double* cz,
                                                                            const std::uint32_t* ids, double x,
                                                                            double z, double limit, std::uint32_t from,
                                                                            std::uint32_t span, double* d2,
                                                                            std::uint32_t* id, std::uint32_t& outside) {
        const __m256d px = _mm256_set1_pd(x), pz = _mm256_set1_pd(z), within = _mm256_set1_pd(limit);
        const __m128i low = _mm_set1_epi32(static_cast<int>(from)), most = _mm_set1_epi32(static_cast<int>(span));
        std::uint32_t n = 0;
        for (std::uint32_t p = 0; p < kChunkPoints; p += 4) {
            const __m256d dx = _mm256_sub_pd(_mm256_loadu_pd(cx + p), px);
            const __m256d dz = _mm256_sub_pd(_mm256_loadu_pd(cz + p), pz);
            const __m256d d = _mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dz, dz));
            const auto mask = static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(d, within, _CMP_LE_OQ)));
            const __m256i pairs = _mm256_load_si256(reinterpret_cast<const __m256i*>(kPack.pairs[mask]));
            _mm256_storeu_pd(d2 + n, _mm256_castsi256_pd(_mm256_permutevar8x32_epi32(_mm256_castpd_si256(d), pairs)));
            const __m128i bytes = _mm_load_si128(reinterpret_cast<const __m128i*>(kPack.bytes[mask]));
            const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ids + p));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(id + n), _mm_shuffle_epi8(four, bytes));
            // Unsigned: an offset from `from` is within the span where it is its own minimum
            // with it.
            const __m128i off = _mm_sub_epi32(four, low);
            const auto in = static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(_mm_min_epu32(off, most), off))));
            outside |= mask & ~in;
            n += static_cast<std::uint32_t>(_mm_popcnt_u32(mask));
        }
        return n;
    }

    // One chunk at once: the same numbers, those within the limit packed to the front,
    // eight lanes written (the candidates have room).
    __attribute__((target("avx512f,avx512vl,popcnt"))) static std::uint32_t collect_avx512(
        const double* cx, const double* cz, const std::uint32_t* ids, double x, double z, double limit,
        std::uint32_t from, std::uint32_t span, double* d2, std::uint32_t* id, std::uint32_t& outside) {
        static_assert(kChunkPoints == 8, "a chunk fills one vector");
        const __m512d dx = _mm512_sub_pd(_mm512_loadu_pd(cx), _mm512_set1_pd(x));
        const __m512d dz = _mm512_sub_pd(_mm512_loadu_pd(cz), _mm512_set1_pd(z));
        const __m512d d = _mm512_maskz_add_round_pd(kAll8, _mm512_maskz_mul_round_pd(kAll8, dx, dx, kRound),
                                                    _mm512_maskz_mul_round_pd(kAll8, dz, dz, kRound), kRound);
        const __mmask8 kept = _mm512_cmp_pd_mask(d, _mm512_set1_pd(limit), _CMP_LE_OQ);
        _mm512_storeu_pd(d2, _mm512_maskz_compress_pd(kept, d));
        const __m256i all = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ids));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(id), _mm256_maskz_compress_epi32(kept, all));
        // Unsigned: an offset from `from` is within the span where it is at most the span.
        const __mmask8 in = _mm256_cmple_epu32_mask(_mm256_sub_epi32(all, _mm256_set1_epi32(static_cast<int>(from))),
                                                    _mm256_set1_epi32(static_cast<int>(span)));
        outside |= static_cast<unsigned>(kept & ~in);
        return static_cast<std::uint32_t>(_mm_popcnt_u32(kept));
    }
#endif

    // The k nearest of (x, z) among the points of `list`, which must hold every point within
    // the k-th distance; `seeds` are k distinct ids of points with a position, the nearest
    // first, whose farthest bounds that distance.
    void search(double x, double z, const ChunkList& list, const std::uint32_t* seeds, Nearest& best) const {
#if KORVATH_AI_AVX2
        if (bits_ == 512) return search_512(x, z, list, seeds, best);
        if (bits_ == 256) return search_256(x, z, list, seeds, best);
#endif
        search_as<128>(x, z, list, seeds, best);
    }

#if KORVATH_AI_AVX2
    __attribute__((target("avx512f,avx512vl,popcnt"))) void search_512(double x, double z, const ChunkList& list,
                                                                      const std::uint32_t* seeds,
                                                                      Nearest& best) const {
        search_as<512>(x, z, list, seeds, best);
    }
    __attribute__((target("avx2,popcnt"))) void search_256(double x, double z, const ChunkList& list,
                                                          const std::uint32_t* seeds, Nearest& best) const {
        search_as<256>(x, z, list, seeds, best);
    }
#endif

    template <unsigned Bits>
    [[gnu::always_inline]] void search_as(double x, double z, const ChunkList& list, const std::uint32_t* seeds,
                                          Nearest& best) const {
        Run run;
        double limit = limit_from(x, z, seeds, run);
        const float reach2 = reach_of(limit);
        const auto qx = static_cast<float>(x - ox_), qz = static_cast<float>(z - oz_);
        Candidates found;
        if (run.taken) {
            found.from = run.low;
            found.span = run.high - run.low;
        }
        for (std::size_t base = 0; base < list.size(); base += 64) {
            std::uint64_t pass = within_as<Bits>(list, base, qx, qx, qz, qz, reach2);
            while (pass != 0) {
                const std::uint32_t begin = list.begin[base + static_cast<std::size_t>(std::countr_zero(pass))];
                pass &= pass - 1;
                if (found.n > Candidates::kRoom - kChunkPoints) {
                    limit = found.keep_nearest(k_, [&](Nearest& b) { rank_as<Bits>(found, b); });
                }
                collect_as<Bits>(begin, x, z, limit, found);
            }
        }
        if (!run.answers(found, best)) rank_as<Bits>(found, best);
    }

    // Of the point `id`; from kIdPad before the first to kIdPad after the last, where the
    // distance is infinite.
    double distance2_of(std::int64_t id, double x, double z) const {
        const auto at = static_cast<std::size_t>(id + std::int64_t{kIdPad});
        const double dx = by_id_x_[at] - x, dz = by_id_z_[at] - z;
        return dx * dx + dz * dz;
    }

    // A bound on the k-th distance of (x, z): the farthest of k distinct points with a
    // position. Walking along the ids from the nearest seed to the nearest point there, then
    // taking the nearer of the next ids on either side until k are taken: on a line that
    // walk follows the line to where the position's nearest ids are, and the ids taken are
    // the k nearest themselves wherever the nearest stretch of line is the only one near, so
    // few points pass the bound. Where those ids spread (scattered points) the seeds are
    // taken too. `run` gets the ids taken, in the order taken.
    double limit_from(double x, double z, const std::uint32_t* seeds, Run& run) const {
        const auto seeds_limit = [&] {
            double limit = 0.0;
            for (std::uint32_t s = 0; s < kAiIdsPerCell; ++s) limit = std::max(limit, distance2_of(seeds[s], x, z));
            return limit;
        };
        run.taken = false;
        if (!far_.empty()) return seeds_limit();  // a NaN point may stand among the ids
        // The walk stops at either end, where the distance is infinite.
        std::int64_t f = seeds[0];
        double nearest = distance2_of(f, x, z);
        for (double d2; (d2 = distance2_of(f + 1, x, z)) < nearest; ++f) nearest = d2;
        for (double d2; (d2 = distance2_of(f - 1, x, z)) < nearest; --f) nearest = d2;

        // At least k points: neither side runs out of ids before k are taken.
        std::int64_t low = f, high = f;
        double l = distance2_of(low - 1, x, z), r = distance2_of(high + 1, x, z), worst = nearest;
        run.id[0] = static_cast<std::uint32_t>(f);
        run.d2[0] = nearest;
        bool increasing = true;
        for (std::uint32_t t = 1; t < kAiIdsPerCell; ++t) {
            const bool take_left = l <= r;
            const double d = take_left ? l : r;
            increasing &= run.d2[t - 1] < d;
            low -= take_left ? 1 : 0;
            high += take_left ? 0 : 1;
            run.id[t] = static_cast<std::uint32_t>(take_left ? low : high);
            run.d2[t] = d;
            worst = std::max(worst, d);
            const double next = distance2_of(take_left ? low - 1 : high + 1, x, z);
            l = take_left ? next : l;
            r = take_left ? r : next;
        }
        run.low = static_cast<std::uint32_t>(low);
        run.high = static_cast<std::uint32_t>(high);
        run.increasing = increasing;
        run.taken = true;
        // (sqrt(nearest) + reach)^2 is at most twice nearest + reach^2.
        if (worst <= 2.0 * (nearest + kWindowReach_m * kWindowReach_m)) return worst;
        return std::min(worst, seeds_limit());
    }

    // k distinct ids of points with a position near (x, z), the nearest first: the nearest
    // of the first points of evenly spread chunks (at most kSeedPoints), and of all points
    // when there are fewer chunks than k.
    Nearest seeds_near(double x, double z) const {
        Nearest best;
        const std::size_t chunks = boxes_.size();
        const std::size_t step = chunks < k_ ? 1 : kChunkPoints * std::max<std::size_t>(1, chunks / kSeedPoints);
        for (std::size_t p = 0; p < x_.size(); p += step) {
            if (x_[p] == kFarAway) continue;  // a chunk's padding
            const double dx = x_[p] - x, dz = z_[p] - z;
            best.offer(dx * dx + dz * dz, id_[p], k_);
        }
        assert(best.m == k_ && "k points with a position");
        return best;
    }

    void fill_range(const GridOut& grid, const CellRange& range, const ChunkList& chunks, const std::uint32_t* seeds,
                    std::deque<ChunkList>& scratch, std::size_t depth) const {
        Box rect;
        rect.add(grid.centre_x(range.c0), grid.centre_z(range.r0));
        rect.add(grid.centre_x(range.c1 - 1), grid.centre_z(range.r1 - 1));
        const double mx = 0.5 * (rect.x0 + rect.x1), mz = 0.5 * (rect.z0 + rect.z1);
        Nearest middle;
        search(mx, mz, chunks, seeds, middle);

        // The chunks within reach of the rectangle.
        const double w = rect.x1 - rect.x0, h = rect.z1 - rect.z0;
        const double bound = std::sqrt(middle.d2[k_ - 1]) + 0.5 * std::sqrt(w * w + h * h);
        const float reach2 = reach_of(bound * bound);
        const float rx0 = float_below(rect.x0 - ox_), rx1 = float_above(rect.x1 - ox_);
        const float rz0 = float_below(rect.z0 - oz_), rz1 = float_above(rect.z1 - oz_);
        // A deque: growing it leaves the parents' lists where they are.
        if (scratch.size() <= depth) scratch.resize(depth + 1);
        ChunkList& mine = scratch[depth];
        mine.reset(chunks.size());
        for (std::size_t base = 0; base < chunks.size(); base += 64) {
            for (std::uint64_t pass = within(chunks, base, rx0, rx1, rz0, rz1, reach2); pass != 0; pass &= pass - 1) {
                const std::size_t i = base + static_cast<std::size_t>(std::countr_zero(pass));
                mine.push(chunks.x0[i], chunks.x1[i], chunks.z0[i], chunks.z1[i], chunks.begin[i]);
            }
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
        for (std::size_t i = 0; i < count; ++i) fill_range(grid, parts[i], mine, middle.id.data(), scratch, depth + 1);
    }

    void write_cell(std::uint8_t* at, const std::uint32_t* ids) const {
        const auto k = static_cast<std::int32_t>(k_);
        std::memcpy(at, &k, 4);
        if (k_ == kAiIdsPerCell) {
            std::memcpy(at + 4, ids, 4 * kAiIdsPerCell);  // a fixed size: copied inline
        } else {
            std::memcpy(at + 4, ids, 4 * std::size_t{k_});
        }
    }

    // Fewer than ten points with a position: all of them, nearest first, then those whose
    // position is not a number, by id, k in all.
    void list_all(const GridOut& grid, std::uint64_t c, std::uint64_t r) const {
        const double x = grid.centre_x(c), z = grid.centre_z(r);
        Nearest best;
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
    unsigned bits_ = vector_bits();
#endif
    double ox_ = 0.0, oz_ = 0.0;          // the grid's middle, where the f32 boxes are taken from
    std::size_t finite_ = 0;              // points with a number for x and z
    std::vector<std::uint32_t> first_;    // k of them
    std::vector<double> x_, z_;           // bucket by bucket, chunk by chunk
    std::vector<std::uint32_t> id_;
    std::vector<double> by_id_x_, by_id_z_;  // by id, kIdPad far away at either end
    std::vector<Box> boxes_;              // per chunk
    std::vector<std::uint32_t> far_;      // ids with a NaN coordinate
};

}  // namespace

void set_ai_grid_vector_bits(unsigned bits) { g_vector_bits.store(bits); }

Result<std::vector<std::uint8_t>> write_ai_file(std::span<const AiPoint> points, bool closed) {
    return write_ai_file(points, closed, shared_workers());
}

namespace {

// Copies plain records into the file at `at`, returning where the next ones go.
template <class T>
std::uint8_t* put(std::uint8_t* at, const T& item) {
    static_assert(std::is_trivially_copyable_v<T>);
    std::memcpy(at, &item, sizeof(T));
    return at + sizeof(T);
}

// The points and their extras, from `at`, 92 bytes a point.
void write_points(std::span<const AiPoint> points, bool closed, std::uint8_t* at) {
    const std::size_t n = points.size();
    double distance = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) distance += glm::length(points[i].pos - points[i - 1].pos);
        const Vec3 p = points[i].pos;
        at = put(at, PointRecord{p.x, p.y, p.z, static_cast<float>(distance), static_cast<std::int32_t>(i)});
    }
    assert(n <= std::numeric_limits<std::uint32_t>::max() && "count beyond 32 bits");
    at = put(at, static_cast<std::uint32_t>(n));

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
        at = put(at, extra);
    }
}

// write_ai_file with `complete` run before the points' speeds and radii are read: the
// grid needs only their positions, so the search starts while `complete` works out the
// rest. `complete` may change nothing but speeds and radii. The file is written into
// `spare` where it is at least as large (its bytes need not be zero; shrinking it writes
// nothing), so a caller may have it made ready beforehand.
template <class Complete>
Result<std::vector<std::uint8_t>> write_ai_file_completing(std::span<const AiPoint> points, bool closed,
                                                           Workers& workers, Complete&& complete,
                                                           std::vector<std::uint8_t> spare = {}) {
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

    // Every part of the file has its fixed place, so the parts are written where they
    // belong, in any order: the cells on the workers, the rest beside them.
    const std::size_t points_at = 16, grid_header_at = points_at + 92 * n + 4, grid_at = grid_header_at + 40;
    const std::size_t cell_bytes = 4 + 4 * std::size_t{k};
    const std::size_t column_bytes = 4 + nz * cell_bytes;
    const std::size_t size = grid_at + nx * column_bytes;
    assert((spare.empty() || spare.size() >= size) && "a spare buffer holds the file it was made for");
    std::vector<std::uint8_t> file = spare.size() >= size ? std::move(spare) : std::vector<std::uint8_t>(size);
    file.resize(size);
    std::uint8_t* const out = file.data();
    const GridOut grid{out + grid_at, x0, z0, column_bytes, cell_bytes};
    // The rest of the file beside the search.
    const auto rest = [&] {
        std::uint8_t* at = out;
        for (std::int32_t v : {kAiVersion, static_cast<std::int32_t>(n), 0, 0}) at = put(at, v);
        complete();
        write_points(points, closed, out + points_at);
        put(out + grid_header_at,
            GridHeader{1, static_cast<float>(x1), 0.0f, static_cast<float>(z1), static_cast<float>(x0), 0.0f,
                       static_cast<float>(z0), static_cast<std::int32_t>(kAiIdsPerCell), kAiGridCell_m,
                       static_cast<std::int32_t>(nx)});
        const auto rows = static_cast<std::uint32_t>(nz);
        for (std::uint64_t c = 0; c < nx; ++c) put(grid.out + c * column_bytes, rows);
    };
    NearestGrid(points, k, x0, z0).fill(grid, nx, nz, workers, rest);
    return file;
}

}  // namespace

Result<std::vector<std::uint8_t>> write_ai_file(std::span<const AiPoint> points, bool closed, Workers& workers) {
    return write_ai_file_completing(points, closed, workers, [] {});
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

namespace {

// At least the size of a lane's file over the racing line of the lap's first n samples and
// the pit road's samples (none for the fast lane): its points lie within the box of those
// samples widened by how far the racing line may stray from them; at most n + 2 come from
// the lap and two joins add fewer each than the box's diagonal is long. 0 where that bound
// passes the grid's (the file may be refused) or is not a number.
std::size_t lane_file_bound(std::span<const RoadSample> lap, std::size_t n, std::span<const RoadSample> pit) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    double x0 = kInf, y0 = kInf, z0 = kInf, x1 = -kInf, y1 = -kInf, z1 = -kInf;
    double stray = 0.0;  // the farthest a line point may lie from its sample
    const auto add = [&](Vec3 p) {
        if (std::isnan(p.x) || std::isnan(p.z)) return;  // passed over by the grid, and no join's end
        x0 = std::min(x0, double{p.x});
        x1 = std::max(x1, double{p.x});
        y0 = std::min(y0, double{p.y});
        y1 = std::max(y1, double{p.y});
        z0 = std::min(z0, double{p.z});
        z1 = std::max(z1, double{p.z});
    };
    for (std::size_t i = 0; i < n; ++i) {
        add(lap[i].pos);
        const double limit = std::max(double{half_width(lap[i].width)} - 1.0, 0.0);
        const double side = limit * double{glm::length(lap[i].left)};
        if (side > stray) stray = side;  // NaN passes over
    }
    for (const RoadSample& s : pit) add(s.pos);
    x0 -= stray;
    y0 -= stray;
    z0 -= stray;
    x1 += stray;
    y1 += stray;
    z1 += stray;
    const double wide = x1 - x0 + 2.0 * kAiGridMargin_m, deep = z1 - z0 + 2.0 * kAiGridMargin_m;
    const double diagonal = std::sqrt((x1 - x0) * (x1 - x0) + (y1 - y0) * (y1 - y0) + (z1 - z0) * (z1 - z0));
    if (!(wide / kAiGridCell_m < double(kAiGridMaxCells) && deep / kAiGridCell_m < double(kAiGridMaxCells) &&
          diagonal < double(kMaxJoinSteps))) {
        return 0;
    }
    const auto nx = static_cast<std::uint64_t>(wide / kAiGridCell_m) + 1;
    const auto nz = static_cast<std::uint64_t>(deep / kAiGridCell_m) + 1;
    const std::uint64_t join = pit.empty() ? 0 : static_cast<std::uint64_t>(diagonal) + 2;
    const std::uint64_t points = n + 2 + pit.size() + 2 * join;
    return static_cast<std::size_t>(60 + 92 * points + nx * (4 + nz * (4 + 4 * std::uint64_t{kAiIdsPerCell})));
}

// A zeroed buffer of `bytes` for a file to be written into, or none where that much cannot
// be had: the file itself, a little smaller, may still fit.
std::vector<std::uint8_t> spare_buffer(std::size_t bytes) {
    try {
        return std::vector<std::uint8_t>(bytes);
    } catch (const std::bad_alloc&) {
        return {};
    }
}

// The cambers of the lap's first n samples.
std::vector<float> cambers_of(std::span<const RoadSample> lap, std::size_t n) {
    std::vector<float> cambers(n);
    for (std::size_t i = 0; i < n; ++i) cambers[i] = camber_of(lap[i]);
    return cambers;
}

// Radii and speeds of the points, from their own positions with the speeds they hold as caps.
void settle_speeds(std::vector<AiPoint>& points, bool closed) {
    std::vector<Vec3> positions(points.size());
    std::vector<float> caps(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        positions[i] = points[i].pos;
        caps[i] = points[i].speed;
    }
    const std::vector<float> radii = turn_radii_from_points(positions, closed, 4);
    const std::vector<float> speeds = speed_profile_from_radius(positions, radii, closed, caps);
    for (std::size_t i = 0; i < points.size(); ++i) {
        points[i].radius = radii[i];
        points[i].speed = speeds[i];
    }
}

}  // namespace

Result<std::vector<std::uint8_t>> build_fast_lane_ai(std::span<const RoadSample> lap, bool closed) {
    return build_fast_lane_ai(lap, closed, shared_workers());
}

Result<std::vector<std::uint8_t>> build_fast_lane_ai(std::span<const RoadSample> lap, bool closed, Workers& workers) {
    const std::size_t m = distinct_count(lap, closed);
    // As the pit lane's: the buffer and the cambers beside the racing line, its radii and
    // speeds (optimise_racing_line's own) beside the grid's search.
    const std::size_t bound = lane_file_bound(lap, m, {});
    Task<std::vector<std::uint8_t>> spare = workers.start([bound] { return spare_buffer(bound); });
    Task<std::vector<float>> lap_cambers = workers.start([lap, m] { return cambers_of(lap, m); });
    const RacingLine line = racing_line_points(lap, m, closed);
    const std::vector<float> cambers = lap_cambers.get();
    std::vector<AiPoint> points(m);
    for (std::size_t i = 0; i < m; ++i) {
        const RoadSample& s = lap[i];
        const float half = half_width(s.width);
        points[i] = {half - line.offsets[i], half + line.offsets[i], line.points[i], kRacingMaxSpeed, 0.0f, s.up,
                     cambers[i]};
    }
    return write_ai_file_completing(points, closed, workers, [&] { settle_speeds(points, closed); }, spare.get());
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
                                                    std::span<const RoadSample> pit) {
    return build_pit_lane_ai(lap, lap_closed, pit, shared_workers());
}

Result<std::vector<std::uint8_t>> build_pit_lane_ai(std::span<const RoadSample> lap, bool lap_closed,
                                                    std::span<const RoadSample> pit_samples, Workers& workers) {
    const std::size_t n = distinct_count(lap, lap_closed);
    const std::size_t b = pit_samples.size();
    if (n < 3 || b < 2) return write_ai_file({}, false, workers);

    // The file's buffer is made ready (its pages zeroed), and the lap's cambers worked out,
    // while the racing line is: on helpers, beside the calling thread.
    const std::size_t bound = lane_file_bound(lap, n, pit_samples);
    Task<std::vector<std::uint8_t>> spare = workers.start([bound] { return spare_buffer(bound); });
    Task<std::vector<float>> lap_cambers = workers.start([lap, n] { return cambers_of(lap, n); });
    const RacingLine line = racing_line_points(lap, n, lap_closed);
    const std::vector<float> cambers = lap_cambers.get();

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
    points.reserve(n + 2 * b);
    const auto add = [&](const AiPoint& p) { points.push_back(p); };
    const auto lap_point = [&](std::size_t j) {
        const RoadSample& s = lap[j];
        const float half = half_width(s.width);
        add({half - line.offsets[j], half + line.offsets[j], line.points[j], kRacingMaxSpeed, 0.0f, s.up, cambers[j]});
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

    // The radii and speeds come from the final positions alone, as the grid does: they are
    // worked out while its search runs.
    return write_ai_file_completing(points, false, workers, [&] { settle_speeds(points, false); }, spare.get());
}

}  // namespace korvath
