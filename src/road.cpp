// Road sampling along a centripetal Catmull-Rom spline (Barry-Goldman pyramid evaluation),
// placed at equal arc length through a table of cumulative chord lengths.
#include "road.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cmath>
#include <limits>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include "geo/osm.hpp"
#include "numeric.hpp"
#include "workers.hpp"

namespace korvath {
namespace {

constexpr float kCullDistance = 0.5f;    // control points closer than this are dropped
constexpr int kPiecesPerSegment = 32;    // arc-length table rows per spline segment
constexpr float kPieceStep = 0.03125f;   // 1 / kPiecesPerSegment
constexpr float kDegToRad = 0.017453292f;

// 1 / |d| when that is a finite positive number, else 0 (the caller then falls back).
float inverse_length(Vec3 d) {
    const float inv = 1.0f / glm::length(d);
    return std::isfinite(inv) && inv > 0.0f ? inv : 0.0f;
}

// Four float lanes (x, y, z, unused): each lane computes exactly what the scalar formula
// does, four at a time.
typedef float Lanes __attribute__((vector_size(16)));

Lanes lanes(Vec3 v) { return Lanes{v.x, v.y, v.z, 0.0f}; }

// One spline segment with its knots computed once; evaluates exactly as
// eval_centripetal_catmull_rom does.
struct Segment {
    Lanes p0, p1, p2, p3;
    float t0 = 0.0f, t1 = 0.0f, t2 = 0.0f, t3 = 0.0f;

    static float knot_gap(Vec3 a, Vec3 b) {
        const float d = std::sqrt(glm::length(b - a));
        return d >= 0.0001f ? d : 0.0001f;  // NaN becomes the floor too
    }

    Segment(Vec3 a, Vec3 b, Vec3 c, Vec3 d) : p0(lanes(a)), p1(lanes(b)), p2(lanes(c)), p3(lanes(d)) {
        t1 = t0 + knot_gap(a, b);
        t2 = t1 + knot_gap(b, c);
        t3 = t2 + knot_gap(c, d);
    }

    Vec3 at(float u) const {
        const float t = t1 + u * (t2 - t1);
        const Lanes a1 = ((t1 - t) * p0 + (t - t0) * p1) / (t1 - t0);
        const Lanes a2 = ((t2 - t) * p1 + (t - t1) * p2) / (t2 - t1);
        const Lanes a3 = ((t3 - t) * p2 + (t - t2) * p3) / (t3 - t2);
        const Lanes b1 = ((t2 - t) * a1 + (t - t0) * a2) / (t2 - t0);
        const Lanes b2 = ((t3 - t) * a2 + (t - t1) * a3) / (t3 - t1);
        const Lanes r = ((t2 - t) * b1 + (t - t1) * b2) / (t2 - t1);
        return {r[0], r[1], r[2]};
    }

    // at(u[l]) for four values, each lane of a column computing what `at` does for one of them.
    void at4(const float* u, float* x, float* y, float* z) const {
#if defined(__SSE2__)
        const __m128 vt0 = _mm_set1_ps(t0), vt1 = _mm_set1_ps(t1), vt2 = _mm_set1_ps(t2), vt3 = _mm_set1_ps(t3);
        const __m128 t = _mm_add_ps(vt1, _mm_mul_ps(_mm_loadu_ps(u), _mm_set1_ps(t2 - t1)));
        const __m128 w10 = _mm_sub_ps(vt1, t), w01 = _mm_sub_ps(t, vt0);
        const __m128 w21 = _mm_sub_ps(vt2, t), w12 = _mm_sub_ps(t, vt1);
        const __m128 w32 = _mm_sub_ps(vt3, t), w23 = _mm_sub_ps(t, vt2);
        const __m128 d10 = _mm_set1_ps(t1 - t0), d21 = _mm_set1_ps(t2 - t1), d32 = _mm_set1_ps(t3 - t2);
        const __m128 d20 = _mm_set1_ps(t2 - t0), d31 = _mm_set1_ps(t3 - t1);
        const auto blend = [](__m128 wa, __m128 a, __m128 wb, __m128 b, __m128 d) {
            return _mm_div_ps(_mm_add_ps(_mm_mul_ps(wa, a), _mm_mul_ps(wb, b)), d);
        };
        const auto lane = [&](int i, float* out) {
            const __m128 q0 = _mm_set1_ps(p0[i]), q1 = _mm_set1_ps(p1[i]), q2 = _mm_set1_ps(p2[i]), q3 = _mm_set1_ps(p3[i]);
            const __m128 a1 = blend(w10, q0, w01, q1, d10);
            const __m128 a2 = blend(w21, q1, w12, q2, d21);
            const __m128 a3 = blend(w32, q2, w23, q3, d32);
            const __m128 b1 = blend(w21, a1, w01, a2, d20);
            const __m128 b2 = blend(w32, a2, w12, a3, d31);
            _mm_storeu_ps(out, blend(w21, b1, w12, b2, d21));
        };
        lane(0, x), lane(1, y), lane(2, z);
#else
        for (int l = 0; l < 4; ++l) {
            const Vec3 v = at(u[l]);
            x[l] = v.x, y[l] = v.y, z[l] = v.z;
        }
#endif
    }
};

// Rows of the arc-length table are only stored as their lengths: row 0 is (segment 0,
// t 0), row r >= 1 ends piece (r - 1) % 32 + 1 of segment (r - 1) / 32.
struct ArcLengthEntry {
    std::uint64_t segment = 0;
    float t = 0.0f;
    float length = 0.0f;
};

ArcLengthEntry arc_length_entry(const std::vector<float>& lengths, std::size_t r) {
    if (r == 0) return {0, 0.0f, lengths[0]};
    const std::size_t k = (r - 1) % kPiecesPerSegment + 1;
    return {(r - 1) / kPiecesPerSegment, static_cast<float>(k) * kPieceStep, lengths[r]};
}

// Height added by the road's bridge lifts at distance s (the highest term wins).
float lift_at(std::span<const BridgeLift> lifts, float s, float length, bool closed) {
    float lift = 0.0f;
    for (const BridgeLift& b : lifts) {
        const float d = distance_along(s, b.s, length, closed);  // a NaN other way keeps d
        const float x = clamp_lenient((d - b.half_deck) / b.ramp, 0.0f, 1.0f);
        const float y = 1.0f - x;
        const float term = y * y * (3.0f - 2.0f * y) * b.lift;
        if (term > lift) lift = term;  // NaN terms are passed over
    }
    return lift;
}

struct KeptPoints {
    std::vector<Vec3> pos;
    std::vector<std::uint64_t> index;  // into Road::points
    std::vector<float> width, bank_deg;  // as the builders read them (usable_control_point)
};

// A width a road can be built with: a finite positive number.
bool usable_width(float w) { return w > 0.0f && w <= std::numeric_limits<float>::max(); }

bool finite_position(Vec3 p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }

bool damaged(const CtrlPt& p) { return !usable_width(p.width) || !std::isfinite(p.bank_deg) || !finite_position(p.pos); }

// For each of n points, the nearest point j for which usable(j) holds: the nearer by index,
// the earlier on a tie, round the seam of a closed road; -1 when none is. One walk each way.
template <class Usable>
std::vector<std::int64_t> nearest_usable(std::size_t n, bool closed, const Usable& usable) {
    const auto count = static_cast<std::int64_t>(n);
    const std::int64_t steps = closed ? 2 * count : count;
    constexpr std::int64_t none = std::numeric_limits<std::int64_t>::max() / 4;
    std::vector<std::int64_t> before(n, none), after(n, none);  // distance to the nearest usable
    std::int64_t last = -none;
    for (std::int64_t k = 0; k < steps; ++k) {
        const auto i = static_cast<std::size_t>(k % count);
        if (usable(i)) last = k;
        if (k >= steps - count) before[i] = std::min(before[i], k - last);
    }
    last = steps + none;
    for (std::int64_t k = steps - 1; k >= 0; --k) {
        const auto i = static_cast<std::size_t>(k % count);
        if (usable(i)) last = k;
        if (k < count) after[i] = std::min(after[i], last - k);
    }
    std::vector<std::int64_t> out(n, -1);
    for (std::int64_t i = 0; i < count; ++i) {
        const std::int64_t b = before[static_cast<std::size_t>(i)], a = after[static_cast<std::size_t>(i)];
        if (std::min(a, b) >= none) continue;
        out[static_cast<std::size_t>(i)] = b <= a ? ((i - b) % count + count) % count : (i + a) % count;
    }
    return out;
}

}  // namespace

// The working lists of one sampling, kept by a RoadSampler between calls.
struct RoadSampler::Memory {
    KeptPoints kept;
    std::vector<Segment> segs;
    std::vector<float> lengths;
};

namespace {

inline RoadFrame frame_of(Vec3 d, float bank_rad) {
    RoadFrame f;
    if (const float inv = inverse_length(d); inv > 0.0f) f.tangent = d * inv;
    const Vec3 l0{f.tangent.z, 0.0f, -f.tangent.x};  // (0, 1, 0) x tangent
    const float inv_l = inverse_length(l0);
    f.left = inv_l > 0.0f ? l0 * inv_l : Vec3{1.0f, 0.0f, 0.0f};
    if (std::isfinite(bank_rad) && bank_rad != 0.0f) {
        const float half = bank_rad * 0.5f;
        const Quat q(std::cos(half), f.tangent * std::sin(half));
        f.left = q * f.left;
    }
    f.up = glm::normalize(glm::cross(f.tangent, f.left));
    return f;
}

void set_frame(RoadSample& sample, Vec3 d, float bank_deg) {
    const RoadFrame f = frame_of(d, bank_deg * kDegToRad);
    sample.tangent = f.tangent;
    sample.left = f.left;
    sample.up = f.up;
}

// The points as usable_control_point makes them, all at once: a damaged value taken from
// its nearest usable neighbour, a point without a ground position left out.
void repair_control_points(const Road& road, KeptPoints& kept) {
    const std::vector<CtrlPt>& pts = road.points;
    const std::vector<std::int64_t> width =
        nearest_usable(pts.size(), road.closed, [&](std::size_t j) { return usable_width(pts[j].width); });
    if (!pts.empty() && width[0] < 0) return;  // no width to build with
    const std::vector<std::int64_t> bank =
        nearest_usable(pts.size(), road.closed, [&](std::size_t j) { return std::isfinite(pts[j].bank_deg); });
    const std::vector<std::int64_t> height =
        nearest_usable(pts.size(), road.closed, [&](std::size_t j) { return finite_position(pts[j].pos); });
    for (std::size_t i = 0; i < pts.size(); ++i) {
        Vec3 p = pts[i].pos;
        if (!std::isfinite(p.x) || !std::isfinite(p.z)) continue;
        if (!std::isfinite(p.y)) {
            if (height[i] < 0) continue;
            p.y = pts[static_cast<std::size_t>(height[i])].pos.y;
        }
        if (!kept.pos.empty() && !(glm::length(p - kept.pos.back()) >= kCullDistance)) continue;
        kept.pos.push_back(p);
        kept.index.push_back(i);
        kept.width.push_back(pts[static_cast<std::size_t>(width[i])].width);
        kept.bank_deg.push_back(bank[i] < 0 ? 0.0f : pts[static_cast<std::size_t>(bank[i])].bank_deg);
    }
}

void cull_control_points(const Road& road, KeptPoints& kept) {
    kept.pos.clear();
    kept.index.clear();
    kept.width.clear();
    kept.bank_deg.clear();
    if (std::any_of(road.points.begin(), road.points.end(), damaged)) {
        repair_control_points(road, kept);
    } else {
        for (std::size_t i = 0; i < road.points.size(); ++i) {
            const CtrlPt& p = road.points[i];
            if (!kept.pos.empty() && !(glm::length(p.pos - kept.pos.back()) >= kCullDistance)) continue;
            kept.pos.push_back(p.pos);
            kept.index.push_back(i);
            kept.width.push_back(p.width);
            kept.bank_deg.push_back(p.bank_deg);
        }
    }
    if (road.closed && kept.pos.size() >= 2 &&
        glm::length(kept.pos.back() - kept.pos.front()) < kCullDistance) {
        kept.pos.pop_back();
        kept.index.pop_back();
        kept.width.pop_back();
        kept.bank_deg.pop_back();
    }
}

}  // namespace

RoadFrame road_frame(Vec3 d, float bank_rad) { return frame_of(d, bank_rad); }

Vec3 eval_centripetal_catmull_rom(Vec3 p0, Vec3 p1, Vec3 p2, Vec3 p3, float u) {
    return Segment(p0, p1, p2, p3).at(u);
}

std::optional<CtrlPt> usable_control_point(const Road& road, std::size_t i) {
    assert(i < road.points.size() && "a point of the road");
    const std::vector<CtrlPt>& pts = road.points;
    CtrlPt p = pts[i];
    if (!damaged(p)) return p;
    if (!std::isfinite(p.pos.x) || !std::isfinite(p.pos.z)) return std::nullopt;
    const auto nearest = [&](auto usable) { return nearest_usable(pts.size(), road.closed, usable)[i]; };
    const std::int64_t width = nearest([&](std::size_t j) { return usable_width(pts[j].width); });
    const std::int64_t height = nearest([&](std::size_t j) { return finite_position(pts[j].pos); });
    const std::int64_t bank = nearest([&](std::size_t j) { return std::isfinite(pts[j].bank_deg); });
    if (width < 0 || (!std::isfinite(p.pos.y) && height < 0)) return std::nullopt;
    p.width = pts[static_cast<std::size_t>(width)].width;
    if (!std::isfinite(p.pos.y)) p.pos.y = pts[static_cast<std::size_t>(height)].pos.y;
    p.bank_deg = bank < 0 ? 0.0f : pts[static_cast<std::size_t>(bank)].bank_deg;
    return p;
}

Vec3 control_position_with_phantom_ends(std::span<const Vec3> kept, bool closed, std::int64_t i) {
    assert(kept.size() >= 2 && "the spline needs two control positions");
    const auto n = static_cast<std::int64_t>(kept.size());
    if (closed) return kept[static_cast<std::size_t>(((i % n) + n) % n)];
    if (i < 0) return 2.0f * kept[0] - kept[1];
    if (i >= n) return 2.0f * kept[kept.size() - 1] - kept[kept.size() - 2];
    return kept[static_cast<std::size_t>(i)];
}

namespace {

// The pieces of one sampling a caller keeps (sample_road_course_where).
struct PieceFilter {
    const std::function<bool(const CoursePiece&)>* wanted = nullptr;
    std::vector<std::uint8_t> keep;  // per arc-length table row r >= 1: piece r - 1 is kept
    std::size_t count = 0;           // samples of the whole course
    float last_s = 0.0f;
};

// The bounds of segment j's pieces, four at a time, each offered to `filter`. The segment
// is the cubic Hermite curve between p1 and p2 whose end tangents are the pyramid's,
// (p1 - p0) / (t1 - t0) - (p2 - p0) / (t2 - t0) + (p2 - p1) / (t2 - t1) and its mirror at
// p2, times t2 - t1 in u; over a range of u it lies within the hull of its Bezier points,
// worked out in doubles from the values and slopes at the range's ends. The pyramid's
// floats stray from that curve by less than a few float steps of its extrapolated points
// (p1 + k1 (p1 - p0) with k1 = (t2 - t1) / (t1 - t0), and the mirror at p2): the margin
// allows hundreds. A segment whose hull as a whole is not wanted needs no more.
void bound_pieces(const Segment& seg, double width, PieceFilter& filter, std::size_t j) {
    constexpr int kPiecesPerRange = 4;
    const double t0 = seg.t0, t1 = seg.t1, t2 = seg.t2, t3 = seg.t3;
    const double d = t2 - t1;
    const double k1 = d / (t1 - t0), k3 = d / (t3 - t2);
    double reach = 0.0;  // largest coordinate
    for (const Lanes* p : {&seg.p0, &seg.p1, &seg.p2, &seg.p3}) {
        reach = std::max({reach, std::fabs(static_cast<double>((*p)[0])), std::fabs(static_cast<double>((*p)[2]))});
    }
    const double margin = 1e-4 * (1.0 + k1 + k3) * reach + 0.01;
    // One horizontal coordinate (lane 0: x, lane 2: z) as a cubic in u: c0 + c1 u + c2 u^2 + c3 u^3.
    struct Cubic {
        double c0, c1, c2, c3;
        double at(double u) const { return ((c3 * u + c2) * u + c1) * u + c0; }
        double slope(double u) const { return (3.0 * c3 * u + 2.0 * c2) * u + c1; }
    };
    const auto cubic = [&](int lane) {
        const double p0 = seg.p0[lane], p1 = seg.p1[lane], p2 = seg.p2[lane], p3 = seg.p3[lane];
        const double m1 = (p1 - p0) / (t1 - t0) - (p2 - p0) / (t2 - t0) + (p2 - p1) / (t2 - t1);
        const double m2 = (p2 - p1) / (t2 - t1) - (p3 - p1) / (t3 - t1) + (p3 - p2) / (t3 - t2);
        const double d1 = m1 * d, d2 = m2 * d;
        return Cubic{p1, d1, 3.0 * (p2 - p1) - 2.0 * d1 - d2, 2.0 * (p1 - p2) + d1 + d2};
    };
    const Cubic cx = cubic(0), cz = cubic(2);
    // The hull of the Bezier points over [ua, ub], widened by the margin.
    const auto bounds = [&](double ua, double ub) {
        const double h = (ub - ua) / 3.0;
        const double xa = cx.at(ua), xb = cx.at(ub), za = cz.at(ua), zb = cz.at(ub);
        const double xa1 = xa + cx.slope(ua) * h, xb1 = xb - cx.slope(ub) * h;
        const double za1 = za + cz.slope(ua) * h, zb1 = zb - cz.slope(ub) * h;
        CoursePiece piece;
        piece.x0 = std::min({xa, xa1, xb1, xb}) - margin;
        piece.x1 = std::max({xa, xa1, xb1, xb}) + margin;
        piece.z0 = std::min({za, za1, zb1, zb}) - margin;
        piece.z1 = std::max({za, za1, zb1, zb}) + margin;
        piece.width = width;
        return piece;
    };
    std::uint8_t* const keep = &filter.keep[1 + j * kPiecesPerSegment];
    if (!(*filter.wanted)(bounds(0.0, 1.0))) return;  // keep stays 0
    for (int k = 0; k < kPiecesPerSegment; k += kPiecesPerRange) {
        const bool wanted = (*filter.wanted)(
            bounds(static_cast<double>(k) / kPiecesPerSegment, static_cast<double>(k + kPiecesPerRange) / kPiecesPerSegment));
        std::fill(keep + k, keep + k + kPiecesPerRange, wanted ? 1 : 0);
    }
}

// The widest a sample between two control points can be: the interpolated width lies
// between theirs (with rounding to spare); +infinity where one is not a number.
double width_bound(float a, float b) {
    if (!std::isfinite(a) || !std::isfinite(b)) return std::numeric_limits<double>::infinity();
    return std::max(std::fabs(static_cast<double>(a)), std::fabs(static_cast<double>(b))) * (1.0 + 1e-5);
}

// A road of at least this many samples is sampled in runs spread over a pool: below it the
// batch costs more than it spares.
constexpr std::size_t kParallelSamples = 4096;
constexpr std::size_t kSampleRun = 1024;  // samples of one run

// Without `frames`, tangent, left and up keep their defaults; nothing else depends on them.
// With `pieces` (and without frames), only the samples of the pieces it keeps are listed.
// With `workers` (and all pieces), a long road's samples are placed and framed in runs on the
// pool, one batch: each sample is a function of its index and its row of the table, its
// frame of its neighbours' positions, so the runs give the samples of the walk in order.
template <bool kFrames, bool kSomePieces>
void sample_into(const Road& road, float step, RoadSampler::Memory& memory, std::vector<RoadSample>& out,
                 PieceFilter* pieces = nullptr, Workers* workers = nullptr) {
    static_assert(!(kFrames && kSomePieces), "a frame needs both neighbours");
    out.clear();
    if (!(step > 0.0f)) return;
    KeptPoints& kept = memory.kept;
    cull_control_points(road, kept);
    const std::size_t n = kept.pos.size();
    if (n < (road.closed ? 3u : 2u)) return;

    const std::size_t segments = road.closed ? n : n - 1;
    std::vector<Segment>& segs = memory.segs;
    segs.clear();
    segs.reserve(segments);
    for (std::size_t j = 0; j < segments; ++j) {
        const auto sj = static_cast<std::int64_t>(j);
        segs.emplace_back(control_position_with_phantom_ends(kept.pos, road.closed, sj - 1),
                          control_position_with_phantom_ends(kept.pos, road.closed, sj),
                          control_position_with_phantom_ends(kept.pos, road.closed, sj + 1),
                          control_position_with_phantom_ends(kept.pos, road.closed, sj + 2));
    }

    // Arc-length table: cumulative chord lengths of 32 pieces per segment.
    std::vector<float>& lengths = memory.lengths;
    lengths.clear();
    lengths.reserve(1 + kPiecesPerSegment * segments);
    lengths.push_back(0.0f);
    // The ends of the pieces four at a time: the same points as at() gives one by one.
    static constexpr std::array<float, kPiecesPerSegment> piece_ends = [] {
        std::array<float, kPiecesPerSegment> u{};
        for (int k = 0; k < kPiecesPerSegment; ++k) u[static_cast<std::size_t>(k)] = static_cast<float>(k + 1) * kPieceStep;
        return u;
    }();
    Vec3 c = segs[0].at(0.0f);
    for (const Segment& seg : segs) {
        alignas(16) float x[kPiecesPerSegment], y[kPiecesPerSegment], z[kPiecesPerSegment];
        for (int k = 0; k < kPiecesPerSegment; k += 4) seg.at4(&piece_ends[static_cast<std::size_t>(k)], x + k, y + k, z + k);
        for (int k = 0; k < kPiecesPerSegment; ++k) {
            const Vec3 next{x[k], y[k], z[k]};
            lengths.push_back(lengths.back() + glm::length(next - c));
            c = next;
        }
    }
    const float length = lengths.back();

    // Only infinite or overflowing coordinates make the length non-finite: such a road has
    // no usable course. The bound keeps a far-away point from exhausting memory.
    if (!std::isfinite(length)) return;
    const std::uint64_t intervals =
        std::max<std::uint64_t>(saturating_cast<std::uint64_t>(std::ceil(length / step)), 1);
    if (intervals >= kMaxRoadSamples) return;
    const std::size_t count = intervals + 1;
    const std::size_t rows = lengths.size();
    const float n_float = static_cast<float>(intervals);

    if constexpr (kSomePieces) {
        pieces->count = count;
        pieces->last_s = (static_cast<float>(intervals) * length) / n_float;
        pieces->keep.assign(rows, 0);
        for (std::size_t j = 0; j < segments; ++j) {
            bound_pieces(segs[j], width_bound(kept.width[j], kept.width[(j + 1) % n]), *pieces, j);
        }
        // The last sample may lie a rounding past the end of the table.
        pieces->keep[rows - 1] = 1;
        // Room for the kept rows' samples: each row holds at most its length over the
        // spacing, plus one.
        const double spacing = static_cast<double>(length) / static_cast<double>(intervals);
        double room = 0.0;
        for (std::size_t r = 1; r < rows; ++r) {
            if (pieces->keep[r]) room += static_cast<double>(lengths[r] - lengths[r - 1]) / spacing + 2.0;
        }
        if (!(room <= static_cast<double>(count))) room = static_cast<double>(count);  // NaN too (length 0)
        out.reserve(static_cast<std::size_t>(room));
    } else {
        out.resize(count);
    }
    const auto s_at = [&](std::size_t i) { return (static_cast<float>(i) * length) / n_float; };
    // Sample i at s between rows row - 1 and row: everything but its frame, and its banking.
    const auto place = [&](std::size_t row, float s, RoadSample& out_i) {
        const ArcLengthEntry a = arc_length_entry(lengths, row - 1);
        const ArcLengthEntry b = arc_length_entry(lengths, row);
        const float u0 = a.segment == b.segment ? a.t : 0.0f;
        const float frac = b.length > a.length ? (s - a.length) / (b.length - a.length) : 0.0f;
        const float u = u0 + (b.t - u0) * frac;
        const std::size_t j = b.segment;

        Vec3 pos = segs[j].at(u);
        pos.y += lift_at(road.profile.bridge_lifts, s, length, road.closed);
        const float h = u * u * (3.0f - 2.0f * u);
        const float wa = kept.width[j], wb = kept.width[(j + 1) % n];
        const float ba = kept.bank_deg[j], bb = kept.bank_deg[(j + 1) % n];
        out_i.point = kept.index[j];
        out_i.pos = pos;
        // Widths and banks of the kept points are finite (a damaged one took its
        // neighbour's), and so is every blend of them but one that rounds past the largest
        // float: the width then stays the largest, the bank that of the nearer point.
        out_i.width = std::min(wa + (wb - wa) * h, std::numeric_limits<float>::max());
        out_i.s = s;
        const float bank = ba + (bb - ba) * h;
        return std::isfinite(bank) ? bank : h < 0.5f ? ba : bb;
    };
    // The difference of positions that sample i's frame follows, `pos(k)` giving sample k's:
    // central inside, one-sided at the ends of an open road, across the seam on a closed one
    // (the last sample repeats the first).
    const auto difference_of = [&](std::size_t i, const auto& pos) -> Vec3 {
        if (i == 0 || i == count - 1) {
            if (road.closed) return pos(1) - pos(count - 2);
            return i == 0 ? pos(1) - pos(0) : pos(count - 1) - pos(count - 2);
        }
        return pos(i + 1) - pos(i - 1);
    };
    [[maybe_unused]] const auto difference = [&](std::size_t i) {
        return difference_of(i, [&](std::size_t k) { return out[k].pos; });
    };

    if constexpr (!kSomePieces) {
        if (workers != nullptr && workers->helpers() > 0 && count >= kParallelSamples) {
            // Where the walk in order stands at sample i: its lengths never fall (the length
            // is finite, so every piece added a finite length >= 0) and s never falls with i,
            // so it has passed exactly the rows with length < s.
            const auto walked = [&](float s) {
                return static_cast<std::size_t>(std::lower_bound(lengths.begin(), lengths.end(), s) - lengths.begin());
            };
            const std::size_t runs = (count + kSampleRun - 1) / kSampleRun;
            workers->for_each_index(runs, [&](std::size_t r) {
                const std::size_t first = r * kSampleRun, last = std::min(count, first + kSampleRun);
                std::array<float, kSampleRun> banks;
                std::size_t e = walked(s_at(first));
                for (std::size_t i = first; i < last; ++i) {
                    const float s = s_at(i);
                    while (e < rows && lengths[e] < s) ++e;
                    banks[i - first] = place(std::clamp<std::size_t>(e, 1, rows - 1), s, out[i]);
                }
                if constexpr (kFrames) {
                    // A neighbour in another run is placed here once more, as that run places it.
                    const auto pos = [&](std::size_t k) {
                        if (k >= first && k < last) return out[k].pos;
                        RoadSample other;
                        const float s = s_at(k);
                        place(std::clamp<std::size_t>(walked(s), 1, rows - 1), s, other);
                        return other.pos;
                    };
                    for (std::size_t i = first; i < last; ++i) set_frame(out[i], difference_of(i, pos), banks[i - first]);
                }
            });
            return;
        }
    }

    std::size_t e = 0;  // rows with length < s; s never decreases, so a forward walk finds it
    float bank_prev = 0.0f, bank_first = 0.0f, bank_last = 0.0f;
    for (std::size_t i = 0; i < count; ++i) {
        const float s = s_at(i);
        while (e < rows && lengths[e] < s) ++e;
        const std::size_t row = std::clamp<std::size_t>(e, 1, rows - 1);
        if constexpr (kSomePieces) {
            if (!pieces->keep[row]) {
                // On to the first sample past this run of rows not kept: s never decreases
                // with i, so a guess is walked back or forth to it.
                std::size_t last_row = row;
                while (last_row + 1 < rows && !pieces->keep[last_row + 1]) ++last_row;
                const float end = lengths[last_row];
                double guess = std::floor(static_cast<double>(end) / static_cast<double>(length) * static_cast<double>(intervals));
                if (!(guess >= static_cast<double>(i + 1))) guess = static_cast<double>(i + 1);  // NaN too
                if (!(guess <= static_cast<double>(count))) guess = static_cast<double>(count);
                auto next = static_cast<std::size_t>(guess);
                while (next > i + 1 && s_at(next - 1) > end) --next;
                while (next < count && !(s_at(next) > end)) ++next;
                i = next - 1;
                continue;
            }
        }
        RoadSample* kept_sample = nullptr;
        if constexpr (kSomePieces) {
            kept_sample = &out.emplace_back();
        } else {
            kept_sample = &out[i];
        }
        const float bank = place(row, s, *kept_sample);

        // The frame of the previous sample needs this position: central differences.
        if constexpr (kFrames) {
            if (i >= 2) set_frame(out[i - 1], difference(i - 1), bank_prev);
        }
        if (i == 0) bank_first = bank;
        bank_last = bank;
        bank_prev = bank;
    }
    if constexpr (kFrames) {
        set_frame(out[0], difference(0), bank_first);
        set_frame(out[count - 1], difference(count - 1), bank_last);
    }
}

}  // namespace

RoadSampler::RoadSampler() : memory_(std::make_unique<Memory>()) {}
RoadSampler::~RoadSampler() = default;
RoadSampler::RoadSampler(RoadSampler&&) noexcept = default;
RoadSampler& RoadSampler::operator=(RoadSampler&&) noexcept = default;

void RoadSampler::sample(const Road& road, float step, std::vector<RoadSample>& out) {
    sample_into<true, false>(road, step, *memory_, out, nullptr, &shared_workers());
}

std::vector<RoadSample> sample_road_by_arc_length(const Road& road, float step) {
    return sample_road_by_arc_length(road, step, shared_workers());
}

std::vector<RoadSample> sample_road_by_arc_length(const Road& road, float step, Workers& workers) {
    RoadSampler::Memory memory;
    std::vector<RoadSample> out;
    sample_into<true, false>(road, step, memory, out, nullptr, &workers);
    return out;
}

std::vector<RoadSample> samples_with_seam_shut(std::span<const RoadSample> samples, bool closed) {
    std::vector<RoadSample> out(samples.begin(), samples.end());
    if (closed && out.size() >= 3) {
        const float s = out.back().s;
        out.back() = out.front();
        out.back().s = s;
    }
    return out;
}

std::vector<RoadSample> sample_road_course_by_arc_length(const Road& road, float step) {
    RoadSampler::Memory memory;
    std::vector<RoadSample> out;
    sample_into<false, false>(road, step, memory, out, nullptr, &shared_workers());
    return out;
}

PartialCourse sample_road_course_where(const Road& road, float step,
                                       const std::function<bool(const CoursePiece&)>& wanted) {
    RoadSampler::Memory memory;
    PieceFilter pieces;
    pieces.wanted = &wanted;
    PartialCourse out;
    sample_into<false, true>(road, step, memory, out.samples, &pieces);
    out.count = pieces.count;
    out.length = pieces.last_s;
    return out;
}

std::vector<std::vector<RoadSample>> sample_all_roads_1m(std::span<const Road> roads) {
    return sample_all_roads_1m(roads, roads.size(), {});
}

std::vector<std::vector<RoadSample>> sample_all_roads_1m(std::span<const Road> roads, std::size_t known,
                                                         std::vector<RoadSample> known_samples) {
    std::vector<std::vector<RoadSample>> lists;
    lists.reserve(roads.size());
    std::uint64_t total = 0;
    for (std::size_t r = 0; r < roads.size(); ++r) {
        std::vector<RoadSample> samples;
        if (total < kMaxTotalRoadSamples) {
            samples = r == known ? std::move(known_samples) : sample_road_by_arc_length(roads[r], 1.0f);
            if (samples.size() > kMaxTotalRoadSamples - total) {
                samples.clear();
                total = kMaxTotalRoadSamples;  // this road and all later ones stay empty
            } else {
                total += samples.size();
            }
        }
        lists.push_back(std::move(samples));
    }
    return lists;
}

namespace {

// All that the sampler reads of a road, as bits: `closed`, the point count and each
// point's pos, width and bank_deg, the lift count and each lift's s, lift, half_deck and
// ramp. The counts make the layout unambiguous, so equal keys mean equal fields.
std::vector<std::uint32_t> sampled_fields_key(const Road& road) {
    std::vector<std::uint32_t> key;
    const std::vector<BridgeLift>& lifts = road.profile.bridge_lifts;
    key.reserve(5 + 5 * road.points.size() + 4 * lifts.size());
    const auto count = [&](std::size_t n) {
        key.push_back(static_cast<std::uint32_t>(n));
        key.push_back(static_cast<std::uint32_t>(static_cast<std::uint64_t>(n) >> 32));
    };
    const auto bits = [&](float f) { key.push_back(std::bit_cast<std::uint32_t>(f)); };
    key.push_back(road.closed ? 1u : 0u);
    count(road.points.size());
    for (const CtrlPt& p : road.points) {
        bits(p.pos.x), bits(p.pos.y), bits(p.pos.z), bits(p.width), bits(p.bank_deg);
    }
    count(lifts.size());
    for (const BridgeLift& l : lifts) bits(l.s), bits(l.lift), bits(l.half_deck), bits(l.ramp);
    return key;
}

std::uint64_t key_hash(const std::vector<std::uint32_t>& key) {
    std::uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a over the words
    for (const std::uint32_t w : key) h = (h ^ w) * 0x100000001b3ull;
    return h ^ (h >> 29);
}

}  // namespace

RoadSampleMemo::Samples RoadSampleMemo::samples_1m(const Road& road) {
    std::vector<std::uint32_t> key = sampled_fields_key(road);
    const std::uint64_t hash = key_hash(key);
    const auto [first, last] = entries_.equal_range(hash);
    for (auto it = first; it != last; ++it) {
        if (it->second.key == key) {
            it->second.round = round_;
            return it->second.samples;
        }
    }
    auto samples = std::make_shared<const std::vector<RoadSample>>(sample_road_by_arc_length(road, 1.0f));
    const std::uint64_t n = samples->size();
    if (samples_ + n > kMaxRememberedSamples || entries_.size() >= kMaxRememberedRoads) forget_unused(round_);
    if (samples_ + n <= kMaxRememberedSamples && entries_.size() < kMaxRememberedRoads) {
        entries_.emplace(hash, Entry{std::move(key), samples, round_});
        samples_ += n;
    }
    return samples;
}

void RoadSampleMemo::forget_unused(std::uint64_t before_round) {
    std::erase_if(entries_, [&](const auto& item) {
        if (item.second.round >= before_round) return false;
        samples_ -= item.second.samples->size();
        return true;
    });
}

void RoadSampleMemo::next_round() {
    forget_unused(round_);
    ++round_;
}

std::vector<RoadSampleMemo::Samples> shared_samples_1m(std::span<const Road> roads, RoadSampleMemo& memo) {
    static const RoadSampleMemo::Samples none = std::make_shared<const std::vector<RoadSample>>();
    std::vector<RoadSampleMemo::Samples> lists;
    lists.reserve(roads.size());
    std::uint64_t total = 0;
    for (const Road& road : roads) {
        RoadSampleMemo::Samples samples = none;
        // As sample_all_roads_1m: a road past the bound is not even sampled.
        if (total < kMaxTotalRoadSamples) {
            samples = memo.samples_1m(road);
            if (samples->size() > kMaxTotalRoadSamples - total) {
                samples = none;
                total = kMaxTotalRoadSamples;
            } else {
                total += samples->size();
            }
        }
        lists.push_back(std::move(samples));
    }
    return lists;
}

std::vector<std::vector<RoadSample>> sample_all_roads_1m(std::span<const Road> roads, RoadSampleMemo& memo) {
    const std::vector<RoadSampleMemo::Samples> shared = shared_samples_1m(roads, memo);
    // Copied side by side: a big project's lists are megabytes.
    std::vector<std::vector<RoadSample>> lists(shared.size());
    shared_workers().for_each_index(shared.size(), [&](std::size_t r) { lists[r] = *shared[r]; });
    return lists;
}

// ---------------------------------------------------------------------------------------
// Nearest-sample hash

namespace {

constexpr float kHashCell = 10.0f;

// First entry whose key is not below `key` (keys ascending), searched without branches on
// the comparisons: random queries would mispredict every other one.
template <class T, class KeyOf>
const T* lower_bound_branchless(const T* first, std::size_t count, std::int64_t key, KeyOf key_of) {
    if (count == 0) return first;
    const T* base = first;
    while (count > 1) {
        const std::size_t half = count / 2;
        base = key_of(base[half - 1]) < key ? base + half : base;
        count -= half;
    }
    return key_of(*base) < key ? base + 1 : base;
}

// saturating_cast<int64_t>(std::floor(x)) without a library call: queries take three.
std::int64_t floor_to_int64(float x) {
    if (x != x) return 0;
    if (x >= 9.223372e18f) return INT64_MAX;
    if (x <= -9.223372e18f) return INT64_MIN;
    const auto i = static_cast<std::int64_t>(x);  // toward zero; exact where x is integral
    return static_cast<float>(i) > x ? i - 1 : i;
}

// The next float up from a finite t >= 0.
float next_up(float t) { return std::bit_cast<float>(std::bit_cast<std::uint32_t>(t) + 1); }

// The largest squared distance whose root is at most r: since the rounded root never
// decreases, sqrt(d2) <= r exactly when d2 <= this, and the search needs no roots.
float squared_radius_limit(float r) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    if (!(r >= 0.0f)) return -1.0f;  // negative or NaN: nothing qualifies
    float t = r * r;
    while (t < inf && std::sqrt(next_up(t)) <= r) t = next_up(t);
    while (t > 0.0f && !(std::sqrt(t) <= r)) t = std::bit_cast<float>(std::bit_cast<std::uint32_t>(t) - 1);
    return t;
}

// The running best of one query: the first qualifying sample in walk order, replaced only
// by a strictly nearer one.
struct NearestSearch {
    Vec3 p;
    float limit;  // squared radius limit
    bool found = false;
    float best_d2 = 0.0f;
    std::size_t best = 0;

    NearestSearch(Vec3 point, float radius) : p(point), limit(squared_radius_limit(radius)) { best_d2 = limit; }

    static float squared_distance(Vec3 a, Vec3 b) {
        const Vec3 v = a - b;
        return glm::dot(v, v);  // the square of glm::length, summed x, y, z
    }

    // Whether a candidate at squared distance d2 takes the place of the best so far.
    bool takes(float d2) const { return d2 < best_d2 || (!found && d2 == best_d2); }

    void offer(Vec3 pos, std::size_t index) {
        const float d2 = squared_distance(pos, p);
        if (!takes(d2)) return;
        found = true;
        best_d2 = d2;
        best = index;
    }
};

// A radius whose walk covers more cells than there are samples: the samples in the walked
// window, ranked by distance and then by their place in the walk.
std::optional<std::size_t> nearest_by_scan(std::span<const RoadSample> samples, NearestSearch& search,
                                           std::int64_t cx, std::int64_t cz, std::int64_t k) {
    const std::int64_t x0 = add_saturating(cx, -k), x1 = add_saturating(cx, k);
    const std::int64_t z0 = add_saturating(cz, -k), z1 = add_saturating(cz, k);
    std::int64_t best_x = 0, best_z = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const std::int64_t sx = road_hash_cell(samples[i].pos.x), sz = road_hash_cell(samples[i].pos.z);
        if (sx < x0 || sx > x1 || sz < z0 || sz > z1) continue;
        const float d2 = NearestSearch::squared_distance(samples[i].pos, search.p);
        const bool earlier_in_walk = sz < best_z || (sz == best_z && sx < best_x);
        if (search.takes(d2) || (search.found && d2 == search.best_d2 && earlier_in_walk)) {
            search.found = true;
            search.best_d2 = d2;
            search.best = i;
            best_x = sx;
            best_z = sz;
        }
    }
    if (!search.found) return std::nullopt;
    return search.best;
}

}  // namespace

std::int64_t road_hash_cell(float c) { return floor_to_int64(c / kHashCell); }

RoadPointHash build_road_point_hash(std::span<const RoadSample> samples) {
    assert(samples.size() < UINT32_MAX && "sample lists are bounded far below 2^32");
    RoadPointHash hash;
    hash.samples = samples;
    if (samples.empty()) return hash;

    struct Key {
        std::int64_t cz, cx;
        std::uint32_t index;
        bool operator<(const Key& o) const {
            if (cz != o.cz) return cz < o.cz;
            if (cx != o.cx) return cx < o.cx;
            return index < o.index;
        }
    };
    // Consecutive samples mostly share a cell: the runs of them in one cell are sorted, not
    // the samples. A cell's runs, taken in the order of their first index, give its samples
    // in index order, so the keys come out as sorting them one by one would put them.
    struct Run {
        Key first;
        std::uint32_t count;
    };
    std::vector<Run> runs;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const std::int64_t cz = road_hash_cell(samples[i].pos.z), cx = road_hash_cell(samples[i].pos.x);
        if (!runs.empty() && runs.back().first.cz == cz && runs.back().first.cx == cx) {
            ++runs.back().count;
        } else {
            runs.push_back({{cz, cx, static_cast<std::uint32_t>(i)}, 1});
        }
    }
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.first < b.first; });
    std::vector<Key> keys;
    keys.reserve(samples.size());
    for (const Run& run : runs) {
        for (std::uint32_t k = 0; k < run.count; ++k) keys.push_back({run.first.cz, run.first.cx, run.first.index + k});
    }

    hash.points.resize(keys.size());
    hash.indices.resize(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        hash.points[i] = samples[keys[i].index].pos;
        hash.indices[i] = keys[i].index;
        const bool new_row = i == 0 || keys[i].cz != keys[i - 1].cz;
        if (new_row || keys[i].cx != keys[i - 1].cx) {
            constexpr float inf = std::numeric_limits<float>::infinity();
            hash.cells.push_back({keys[i].cx, static_cast<std::uint32_t>(i), 0, Vec3{inf}, Vec3{-inf}});
        }
        RoadPointHash::Cell& cell = hash.cells.back();
        ++cell.count;
        for (int a = 0; a < 3; ++a) {
            const float c = hash.points[i][a];
            if (c < cell.lo[a]) cell.lo[a] = c;  // NaN coordinates stay out of the bounds
            if (c > cell.hi[a]) cell.hi[a] = c;
        }
    }

    for (std::size_t c = 0; c < hash.cells.size(); ++c) {
        const std::int64_t cz = keys[hash.cells[c].begin].cz;
        if (hash.rows.empty() || hash.rows.back().cz != cz) hash.rows.push_back({cz, static_cast<std::uint32_t>(c), 0});
        ++hash.rows.back().count;
    }

    // The dense table, when the occupied rectangle is small next to the samples.
    std::int64_t x_lo = INT64_MAX, x_hi = INT64_MIN;
    for (const RoadPointHash::Cell& cell : hash.cells) {
        x_lo = std::min(x_lo, cell.cx);
        x_hi = std::max(x_hi, cell.cx);
    }
    const std::int64_t z_lo = hash.rows.front().cz, z_hi = hash.rows.back().cz;
    const std::uint64_t nx = static_cast<std::uint64_t>(x_hi) - static_cast<std::uint64_t>(x_lo) + 1;
    const std::uint64_t nz = static_cast<std::uint64_t>(z_hi) - static_cast<std::uint64_t>(z_lo) + 1;
    std::uint64_t area = 0;
    const std::uint64_t budget = 16 * static_cast<std::uint64_t>(samples.size()) + 4096;
    if (nx != 0 && nz != 0 && checked_mul(nx, nz, area) && area <= budget) {
        hash.grid.assign(area, UINT32_MAX);
        hash.grid_x0 = x_lo;
        hash.grid_z0 = z_lo;
        hash.grid_nx = nx;
        hash.grid_nz = nz;
        for (const RoadPointHash::Row& row : hash.rows) {
            for (std::uint32_t c = row.begin; c < row.begin + row.count; ++c) {
                const std::uint64_t gx = static_cast<std::uint64_t>(hash.cells[c].cx) - static_cast<std::uint64_t>(x_lo);
                const std::uint64_t gz = static_cast<std::uint64_t>(row.cz) - static_cast<std::uint64_t>(z_lo);
                hash.grid[gz * nx + gx] = c;
            }
        }
    }
    return hash;
}

std::vector<RoadPointHash> build_road_point_hashes(const std::vector<std::vector<RoadSample>>& lists) {
    std::vector<RoadPointHash> hashes;
    hashes.reserve(lists.size());
    for (const auto& list : lists) hashes.push_back(build_road_point_hash(list));
    return hashes;
}

std::size_t nearest_sample_index(std::span<const RoadSample> samples, Vec3 p) {
    std::size_t best = 0;
    float best_d2 = std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const Vec3 d = samples[i].pos - p;
        const float d2 = glm::dot(d, d);
        if (d2 < best_d2) {
            best_d2 = d2;
            best = i;
        }
    }
    return best;
}

namespace {

// The nearest sample within r of p, or with kAny any one of them: the walk then ends at the
// first sample found, which is not always the nearest. Both find one exactly when there is
// one, since the nearest search keeps the first sample at most r away and replaces it only.
template <bool kAny>
std::optional<std::size_t> search_road_points_within(const RoadPointHash& hash, Vec3 p, float r) {
    if (hash.samples.empty()) return std::nullopt;
    const std::int64_t cx = road_hash_cell(p.x), cz = road_hash_cell(p.z);
    const std::int64_t below = floor_to_int64(-(r / kHashCell));
    const std::int64_t k = below == INT64_MIN ? INT64_MAX : -below;  // ceil, saturating; NaN gives 0
    NearestSearch search(p, r);
    if (k < 0 || search.limit < 0.0f) return std::nullopt;
    const std::uint64_t side = static_cast<std::uint64_t>(2 * std::min<std::int64_t>(k, 1 << 30) + 1);
    if (side * side > hash.samples.size()) return nearest_by_scan(hash.samples, search, cx, cz, k);

    // Rows from north to south, each row's cells from west to east: the walk's order.
    const std::int64_t x0 = add_saturating(cx, -k), x1 = add_saturating(cx, k);
    const std::int64_t z0 = add_saturating(cz, -k), z1 = add_saturating(cz, k);
    const auto search_cell = [&](const RoadPointHash::Cell& cell) {
        // Rounding is monotonic, so no sample of the cell has a squared distance below the
        // bounds' (summed in the same order): such cells are passed over exactly.
        const Vec3 gap = glm::max(glm::max(cell.lo - p, p - cell.hi), Vec3{0.0f});
        const float cell_d2 = glm::dot(gap, gap);
        if (cell_d2 > search.best_d2 || (search.found && cell_d2 == search.best_d2)) return;
        for (std::uint32_t j = cell.begin; j < cell.begin + cell.count; ++j) {
            search.offer(hash.points[j], hash.indices[j]);
            if (kAny && search.found) return;
        }
    };
    if (!hash.grid.empty()) {
        // The window clipped to the table, in table coordinates.
        const auto gx_of = [&](std::int64_t x) { return static_cast<std::uint64_t>(x) - static_cast<std::uint64_t>(hash.grid_x0); };
        const auto gz_of = [&](std::int64_t z) { return static_cast<std::uint64_t>(z) - static_cast<std::uint64_t>(hash.grid_z0); };
        const std::int64_t gx_hi = hash.grid_x0 + static_cast<std::int64_t>(hash.grid_nx) - 1;
        const std::int64_t gz_hi = hash.grid_z0 + static_cast<std::int64_t>(hash.grid_nz) - 1;
        if (x1 < hash.grid_x0 || x0 > gx_hi || z1 < hash.grid_z0 || z0 > gz_hi) return std::nullopt;
        const std::uint64_t ax = gx_of(std::max(x0, hash.grid_x0)), bx = gx_of(std::min(x1, gx_hi));
        const std::uint64_t az = gz_of(std::max(z0, hash.grid_z0)), bz = gz_of(std::min(z1, gz_hi));
        for (std::uint64_t gz = az; gz <= bz; ++gz) {
            const std::uint32_t* line = hash.grid.data() + gz * hash.grid_nx;
            for (std::uint64_t gx = ax; gx <= bx; ++gx) {
                if (line[gx] != UINT32_MAX) search_cell(hash.cells[line[gx]]);
                if (kAny && search.found) return search.best;
            }
        }
        if (!search.found) return std::nullopt;
        return search.best;
    }
    const auto* row = lower_bound_branchless(hash.rows.data(), hash.rows.size(), z0,
                                             [](const RoadPointHash::Row& w) { return w.cz; });
    const auto* rows_end = hash.rows.data() + hash.rows.size();
    for (; row != rows_end && row->cz <= z1; ++row) {
        const auto* first = hash.cells.data() + row->begin;
        const auto* last = first + row->count;
        const auto* cell = lower_bound_branchless(first, row->count, x0, [](const RoadPointHash::Cell& c) { return c.cx; });
        for (; cell != last && cell->cx <= x1; ++cell) {
            search_cell(*cell);
            if (kAny && search.found) return search.best;
        }
    }
    if (!search.found) return std::nullopt;
    return search.best;
}

}  // namespace

std::optional<std::size_t> nearest_road_point_index_within(const RoadPointHash& hash, Vec3 p, float r) {
    return search_road_points_within<false>(hash, p, r);
}

bool any_road_point_within(const RoadPointHash& hash, Vec3 p, float r) {
    return search_road_points_within<true>(hash, p, r).has_value();
}

const RoadSample* nearest_road_point_within(const RoadPointHash& hash, Vec3 p, float r) {
    const std::optional<std::size_t> i = nearest_road_point_index_within(hash, p, r);
    return i ? &hash.samples[*i] : nullptr;
}

// ---------------------------------------------------------------------------------------
// Sketched roads

namespace {

constexpr float kSketchMinLength = 20.0f;  // m; shorter strokes make no road
constexpr float kSketchResample = 2.0f;    // m between resampled points
constexpr float kSketchTolerance = 1.5f;   // m, Douglas-Peucker
constexpr float kSketchMaxSpan = 60.0f;    // m between control points
constexpr float kSketchCloseDistance = 30.0f;

// Points every 2 m along the polyline, the carry running across segments, then its last
// point once more.
std::vector<Vec3> resample_every_2m(std::span<const Vec3> points) {
    std::vector<Vec3> out{points.front()};
    float carry = 0.0f;  // distance travelled since the last emitted point
    for (std::size_t k = 0; k + 1 < points.size(); ++k) {
        const Vec3 a = points[k], b = points[k + 1];
        const float m = glm::length(b - a);
        std::uint64_t emitted = 0;
        if (!(m > 0.0f)) continue;  // a zero-length segment emits nothing and keeps the carry
        for (float o = kSketchResample - carry; o <= m; o = kSketchResample * static_cast<float>(emitted + 1) - carry) {
            out.push_back(a * (1.0f - o / m) + b * (o / m));
            ++emitted;
        }
        carry = carry + m - kSketchResample * static_cast<float>(emitted);
    }
    out.push_back(points.back());
    return out;
}

// Centred mean of seven points; the three at each end stay.
std::vector<Vec3> smooth_seven(const std::vector<Vec3>& in) {
    std::vector<Vec3> out = in;
    for (std::size_t i = 3; i + 3 < in.size(); ++i) {
        Vec3 sum = in[i - 3];
        for (std::size_t j = i - 2; j <= i + 3; ++j) sum += in[j];
        out[i] = sum / 7.0f;
    }
    return out;
}

}  // namespace

void subdivide_control_span(Vec3 a, Vec3 b, std::uint64_t pieces, std::vector<Vec3>& out) {
    const float n = static_cast<float>(pieces);
    for (std::uint64_t i = 1; i <= pieces; ++i) {
        const float f = static_cast<float>(i) / n;
        out.push_back(a * (1.0f - f) + b * f);
    }
}

std::optional<SketchedRoad> polyline_to_control_points(std::span<const Vec3> points) {
    if (points.size() < 2) return std::nullopt;
    float length = 0.0f;
    for (std::size_t k = 0; k + 1 < points.size(); ++k) length += glm::length(points[k + 1] - points[k]);
    // A NaN length is no stroke; an overlong one (points from a broken pick) would resample
    // into more points than memory holds.
    if (!(length >= kSketchMinLength)) return std::nullopt;
    if (!(length <= kSketchResample * static_cast<float>(kMaxRoadSamples))) return std::nullopt;

    const std::vector<Vec3> simplified =
        simplify_douglas_peucker_3d(smooth_seven(resample_every_2m(points)), kSketchTolerance);
    SketchedRoad road;
    road.points.push_back(simplified.front());
    for (std::size_t k = 0; k + 1 < simplified.size(); ++k) {
        const Vec3 a = simplified[k], b = simplified[k + 1];
        const float pieces = std::ceil(glm::length(b - a) / kSketchMaxSpan);
        subdivide_control_span(a, b, std::max<std::uint64_t>(saturating_cast<std::uint64_t>(pieces), 1), road.points);
    }
    road.closed = road.points.size() >= 4 &&
                  glm::length(road.points.back() - road.points.front()) < kSketchCloseDistance;
    return road;
}

// ---------------------------------------------------------------------------------------
// Pit joins and shortcut ends

namespace {

constexpr float kPitReachExtra = 25.0f;      // m beyond half the main width + the end's width
constexpr float kShortcutReachExtra = 15.0f;  // m beyond half the main width
constexpr int kTaperPoints = 8;
constexpr float kRadToDeg = 57.29578f;

// The main sample nearest to p in 3D; the first of equally near ones, and sample 0 when no
// distance is a number. Distances, not their squares, are compared: two squares a step
// apart can have one distance, and that tie goes to the earlier sample.
const RoadSample& nearest_main_sample(std::span<const RoadSample> main, Vec3 p) {
    std::size_t best = 0;
    float best_d = std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < main.size(); ++i) {
        const float d = glm::length(main[i].pos - p);
        if (d < best_d) {
            best_d = d;
            best = i;
        }
    }
    return main[best];
}

struct PitMainRoad {
    std::span<const RoadSample> samples;
    bool closed = false;
    float length = 0.0f;  // s of the last sample
};

// G0 ... G7 of one pit-lane end E whose nearest main sample is n: they run from 70 m
// along the main road (in direction dir) back to n, widening to E's width.
std::array<CtrlPt, kTaperPoints> taper_points(const PitMainRoad& main, const RoadSample& n, const CtrlPt& e, float dir,
                                              float side, float along) {
    const float lc = std::max(main.length, 0.001f);
    const auto last = static_cast<std::int64_t>(main.samples.size() - 1);
    std::array<CtrlPt, kTaperPoints> g;
    for (int a = 0; a < kTaperPoints; ++a) {
        const float t = static_cast<float>(a) / 7.0f;
        float d = n.s + (1.0f - t) * kPitTaperLength * dir;
        if (main.closed) {
            d = std::fmod(d, lc);
            if (d < 0.0f) d += lc;
        } else {
            d = clamp_lenient(d, 0.0f, main.length);
        }
        const std::int64_t k = std::clamp<std::int64_t>(
            round_to<std::int64_t>(d / lc * static_cast<float>(last)), 0, last);
        const RoadSample& sm = main.samples[static_cast<std::size_t>(k)];
        const float w = (0.08f + 0.92f * t) * e.width;
        g[static_cast<std::size_t>(a)] = CtrlPt{
            sm.pos + sm.left * (side * (sm.width + w) / 2.0f),
            w,
            std::asin(clamp_lenient(sm.left.y, -1.0f, 1.0f)) * kRadToDeg * along,
            std::nullopt,
        };
    }
    return g;
}

// One pit lane's points with both ends treated: the start end first, then the end end of
// what the start's treatment left.
// `sampled` counts the samples taken so far (main road included): like all roads sampled
// together, the pit lanes share kMaxTotalRoadSamples, and those past it stay as drawn.
// With `memo`, the lane's samples are taken through it.
std::vector<CtrlPt> join_pit_lane(const PitMainRoad& main, const Road& pit, std::uint64_t& sampled,
                                  RoadSampleMemo* memo) {
    std::vector<CtrlPt> pts = pit.points;
    if (sampled >= kMaxTotalRoadSamples) return pts;
    std::vector<RoadSample> own;
    RoadSampleMemo::Samples remembered;
    if (memo != nullptr) {
        remembered = memo->samples_1m(pit);
    } else {
        own = sample_road_by_arc_length(pit, 1.0f);
    }
    const std::vector<RoadSample>& lane = memo != nullptr ? *remembered : own;
    if (lane.size() > kMaxTotalRoadSamples - sampled) {
        sampled = kMaxTotalRoadSamples;
        return pts;
    }
    sampled += lane.size();
    if (lane.size() < 2) return pts;
    const RoadSample& mid = lane[lane.size() / 2];
    const RoadSample& nm = nearest_main_sample(main.samples, mid.pos);
    const float side = glm::dot(mid.pos - nm.pos, nm.left) >= 0.0f ? 1.0f : -1.0f;
    const float along = glm::dot(mid.tangent, nm.tangent) >= 0.0f ? 1.0f : -1.0f;

    for (const bool start : {true, false}) {
        // The end as the lane is built (a damaged width or height taken from its neighbour);
        // an end without a ground position is not joined.
        const std::optional<CtrlPt> end = usable_control_point(pit, start ? 0 : pit.points.size() - 1);
        if (!end) continue;
        const CtrlPt& e = *end;
        const RoadSample& n = nearest_main_sample(main.samples, e.pos);
        // A NaN distance is no evidence that the end lies near the track.
        if (!(horizontal_distance(e.pos, n.pos) <= n.width * 0.5f + e.width + kPitReachExtra)) continue;
        std::array<CtrlPt, kTaperPoints> g = taper_points(main, n, e, start ? -along : along, side, along);
        g.back().style = e.style;
        const bool drop = glm::length(e.pos - g.back().pos) < std::max(n.width, 1.5f * e.width);

        std::vector<CtrlPt> joined;
        joined.reserve(pts.size() + kTaperPoints);
        if (start) {
            joined.assign(g.begin(), g.end());
            joined.insert(joined.end(), pts.begin() + (drop ? 1 : 0), pts.end());
        } else {
            joined.assign(pts.begin(), pts.end() - (drop ? 1 : 0));
            joined.insert(joined.end(), g.rbegin(), g.rend());
        }
        pts = std::move(joined);
    }
    return pts;
}

void snap_end(std::span<const RoadSample> main, CtrlPt& end) {
    const RoadSample& s = nearest_main_sample(main, end.pos);
    if (s.width * 0.5f + kShortcutReachExtra >= glm::length(end.pos - s.pos)) end.pos = s.pos;
}

}  // namespace

std::optional<std::size_t> pit_join_main_road(std::span<const Road> roads) {
    for (std::size_t i = 0; i < roads.size(); ++i) {
        if (roads[i].kind == RoadKind::Main && roads[i].points.size() >= 2) return i;
    }
    return std::nullopt;
}

std::optional<std::size_t> lap_main_road(std::span<const Road> roads) {
    for (std::size_t i = 0; i < roads.size(); ++i) {
        if (roads[i].kind == RoadKind::Main && roads[i].points.size() >= 3) return i;
    }
    return std::nullopt;
}

std::optional<std::size_t> first_pit_road(std::span<const Road> roads) {
    for (std::size_t i = 0; i < roads.size(); ++i) {
        if (roads[i].kind == RoadKind::Pit && roads[i].points.size() >= 2) return i;
    }
    return std::nullopt;
}

PitZone pit_full_width_zone(std::span<const RoadSample> pit) {
    float widest = -std::numeric_limits<float>::infinity();
    for (const RoadSample& s : pit) {
        if (!std::isnan(s.width)) widest = std::max(widest, s.width);
    }
    const float threshold = 0.95f * widest;
    PitZone z;
    bool found = false;
    for (const RoadSample& s : pit) {
        if (s.width >= threshold) {
            if (!found) z.start = s.s;
            z.end = s.s;
            found = true;
        }
    }
    return z;
}

std::vector<Road> join_pit_lanes_to_track(std::span<const Road> roads) {
    const std::optional<std::size_t> m = pit_join_main_road(roads);
    if (!m) return {roads.begin(), roads.end()};
    return join_pit_lanes_to_track(roads, sample_road_by_arc_length(roads[*m], 1.0f));
}

namespace {

std::vector<Road> join_pit_lanes(std::span<const Road> roads, std::span<const RoadSample> main, RoadSampleMemo* memo) {
    std::vector<Road> out(roads.begin(), roads.end());
    const std::optional<std::size_t> m = pit_join_main_road(roads);
    if (!m || main.size() < 2) return out;
    const PitMainRoad main_road{main, roads[*m].closed, main.back().s};
    std::uint64_t sampled = main.size();
    for (Road& road : out) {
        if (road.kind != RoadKind::Pit || !road.profile.join_track || road.points.size() < 2) continue;
        road.points = join_pit_lane(main_road, road, sampled, memo);
    }
    return out;
}

}  // namespace

std::vector<Road> join_pit_lanes_to_track(std::span<const Road> roads, std::span<const RoadSample> main) {
    return join_pit_lanes(roads, main, nullptr);
}

std::vector<Road> join_pit_lanes_to_track(std::span<const Road> roads, std::span<const RoadSample> main,
                                          RoadSampleMemo& memo) {
    return join_pit_lanes(roads, main, &memo);
}

void snap_shortcut_ends_to_main_road(std::span<Road> roads) {
    const std::optional<std::size_t> m = pit_join_main_road(roads);
    if (!m) return;
    const std::vector<RoadSample> main = sample_road_by_arc_length(roads[*m], 1.0f);
    snap_shortcut_ends_to_main_road(roads, main);
}

void snap_shortcut_ends_to_main_road(std::span<Road> roads, std::span<const RoadSample> main) {
    if (!pit_join_main_road(roads) || main.empty()) return;
    for (Road& road : roads) {
        if (road.kind != RoadKind::Shortcut || road.points.size() < 2) continue;
        snap_end(main, road.points.front());
        snap_end(main, road.points.back());
    }
}

}  // namespace korvath
