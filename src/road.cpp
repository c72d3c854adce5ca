// Road sampling along a centripetal Catmull-Rom spline (Barry-Goldman pyramid evaluation),
// placed at equal arc length through a table of cumulative chord lengths.
#include "road.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>

#include "numeric.hpp"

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
        float d = std::fabs(s - b.s);
        if (closed) {
            const float other = length - d;
            if (other < d) d = other;  // NaN keeps d
        }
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
};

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

KeptPoints cull_control_points(const Road& road) {
    KeptPoints kept;
    for (std::size_t i = 0; i < road.points.size(); ++i) {
        const Vec3 p = road.points[i].pos;
        if (!kept.pos.empty() && !(glm::length(p - kept.pos.back()) >= kCullDistance)) continue;
        kept.pos.push_back(p);
        kept.index.push_back(i);
    }
    if (road.closed && kept.pos.size() >= 2 &&
        glm::length(kept.pos.back() - kept.pos.front()) < kCullDistance) {
        kept.pos.pop_back();
        kept.index.pop_back();
    }
    return kept;
}

}  // namespace

RoadFrame road_frame(Vec3 d, float bank_rad) { return frame_of(d, bank_rad); }

Vec3 eval_centripetal_catmull_rom(Vec3 p0, Vec3 p1, Vec3 p2, Vec3 p3, float u) {
    return Segment(p0, p1, p2, p3).at(u);
}

Vec3 control_position_with_phantom_ends(std::span<const Vec3> kept, bool closed, std::int64_t i) {
    assert(kept.size() >= 2 && "the spline needs two control positions");
    const auto n = static_cast<std::int64_t>(kept.size());
    if (closed) return kept[static_cast<std::size_t>(((i % n) + n) % n)];
    if (i < 0) return 2.0f * kept[0] - kept[1];
    if (i >= n) return 2.0f * kept[kept.size() - 1] - kept[kept.size() - 2];
    return kept[static_cast<std::size_t>(i)];
}

std::vector<RoadSample> sample_road_by_arc_length(const Road& road, float step) {
    if (!(step > 0.0f)) return {};
    const KeptPoints kept = cull_control_points(road);
    const std::size_t n = kept.pos.size();
    if (n < (road.closed ? 3u : 2u)) return {};

    const std::size_t segments = road.closed ? n : n - 1;
    std::vector<Segment> segs;
    segs.reserve(segments);
    for (std::size_t j = 0; j < segments; ++j) {
        const auto sj = static_cast<std::int64_t>(j);
        segs.emplace_back(control_position_with_phantom_ends(kept.pos, road.closed, sj - 1),
                          control_position_with_phantom_ends(kept.pos, road.closed, sj),
                          control_position_with_phantom_ends(kept.pos, road.closed, sj + 1),
                          control_position_with_phantom_ends(kept.pos, road.closed, sj + 2));
    }

    // Arc-length table: cumulative chord lengths of 32 pieces per segment.
    std::vector<float> lengths;
    lengths.reserve(1 + kPiecesPerSegment * segments);
    lengths.push_back(0.0f);
    Vec3 c = segs[0].at(0.0f);
    for (const Segment& seg : segs) {
        for (int k = 1; k <= kPiecesPerSegment; ++k) {
            const Vec3 next = seg.at(static_cast<float>(k) * kPieceStep);
            lengths.push_back(lengths.back() + glm::length(next - c));
            c = next;
        }
    }
    const float length = lengths.back();

    // Only infinite or overflowing coordinates make the length non-finite: such a road has
    // no usable course. The bound keeps a far-away point from exhausting memory.
    if (!std::isfinite(length)) return {};
    const std::uint64_t intervals =
        std::max<std::uint64_t>(saturating_cast<std::uint64_t>(std::ceil(length / step)), 1);
    if (intervals >= kMaxRoadSamples) return {};
    const std::size_t count = intervals + 1;

    std::vector<RoadSample> out(count);
    const float n_float = static_cast<float>(intervals);
    const std::size_t rows = lengths.size();
    std::size_t e = 0;  // rows with length < s; s never decreases, so a forward walk finds it
    float bank_prev = 0.0f, bank_first = 0.0f, bank_last = 0.0f;
    for (std::size_t i = 0; i < count; ++i) {
        const float s = (static_cast<float>(i) * length) / n_float;
        while (e < rows && lengths[e] < s) ++e;
        const std::size_t row = std::clamp<std::size_t>(e, 1, rows - 1);
        const ArcLengthEntry a = arc_length_entry(lengths, row - 1);
        const ArcLengthEntry b = arc_length_entry(lengths, row);
        const float u0 = a.segment == b.segment ? a.t : 0.0f;
        const float frac = b.length > a.length ? (s - a.length) / (b.length - a.length) : 0.0f;
        const float u = u0 + (b.t - u0) * frac;
        const std::size_t j = b.segment;

        Vec3 pos = segs[j].at(u);
        pos.y += lift_at(road.profile.bridge_lifts, s, length, road.closed);
        const float h = u * u * (3.0f - 2.0f * u);
        const CtrlPt& pa = road.points[kept.index[j]];
        const CtrlPt& pb = road.points[kept.index[(j + 1) % n]];
        const float bank = pa.bank_deg + (pb.bank_deg - pa.bank_deg) * h;

        RoadSample& out_i = out[i];
        out_i.point = kept.index[j];
        out_i.pos = pos;
        out_i.width = pa.width + (pb.width - pa.width) * h;
        out_i.s = s;

        // The frame of the previous sample needs this position: central differences.
        if (i >= 2) set_frame(out[i - 1], out[i].pos - out[i - 2].pos, bank_prev);
        if (i == 0) bank_first = bank;
        bank_last = bank;
        bank_prev = bank;
    }
    // The ends: one-sided on an open road, across the seam on a closed one (the last sample
    // repeats the first).
    if (road.closed) {
        set_frame(out[0], out[1].pos - out[count - 2].pos, bank_first);
        set_frame(out[count - 1], out[1].pos - out[count - 2].pos, bank_last);
    } else {
        set_frame(out[0], out[1].pos - out[0].pos, bank_first);
        set_frame(out[count - 1], out[count - 1].pos - out[count - 2].pos, bank_last);
    }
    return out;
}

std::vector<std::vector<RoadSample>> sample_all_roads_1m(std::span<const Road> roads) {
    std::vector<std::vector<RoadSample>> lists;
    lists.reserve(roads.size());
    std::uint64_t total = 0;
    for (const Road& road : roads) {
        std::vector<RoadSample> samples;
        if (total < kMaxTotalRoadSamples) {
            samples = sample_road_by_arc_length(road, 1.0f);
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

}  // namespace korvath
