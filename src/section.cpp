#include "section.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>

#include "numeric.hpp"

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace korvath {
namespace {

constexpr float kTightRadius = 300.0f;      // m: samples below this are part of a corner
constexpr float kSignificantTurn = 0.35f;   // rad: a corner must turn at least this far
constexpr float kApexRadiusFactor = 1.3f;

// Whether a sample counts as part of the stretch around an apex whose radius stays within
// `limit`.
bool tight_within(const SampleRadius& r, float limit) { return r.flagged && std::fabs(r.radius) <= limit; }

// ---- Cross-sections ----

Side deck_side() { return Side{Verge::Runoff, 1.0f, Barrier::Concrete, 3.0f}; }

// Per control point, the style in force there (pointers into the road or to `base`).
std::vector<const Style*> styles_per_point(const Road& road, const Style& base) {
    std::vector<const Style*> out;
    out.reserve(road.points.size());
    const Style* current = &base;
    for (const CtrlPt& p : road.points) {
        if (p.style) current = &*p.style;
        out.push_back(current);
    }
    return out;
}

// Every widening by run-off of a Main road with run-off, corner by corner: widen(index,
// side, v) for each sample of 0 .. m - 1 (m = n - 1 on a closed road, whose last sample
// repeats the first) that a corner's range reaches, with the width v it would have there.
// A sample's run-off width on a side is the widest of its visits (NaN widens nothing).
// `corners` are detect_corners of the samples.
template <class Widen>
void visit_runoff(const Road& road, const Runoff& runoff, std::span<const RoadSample> samples,
                  std::span<const Corner> corners, Widen&& widen) {
    const std::size_t n = samples.size();
    if (n <= 2 || corners.empty()) return;  // no corners also for every spacing that is not positive
    const float ds = samples[1].s - samples[0].s;
    const auto m = static_cast<std::int64_t>(road.closed ? n - 1 : n);
    const auto before = round_to<std::int64_t>(15.0f / ds);
    const auto after = round_to<std::int64_t>(60.0f / ds);

    for (const Corner& c : corners) {
        const float full = std::min(40.0f, std::max(6.0f, 0.141264f * c.radius)) * runoff.scale;
        const std::size_t side = c.outside;
        const std::int64_t a = sub_saturating(c.first, before);
        const std::int64_t b = add_saturating(c.last, after);
        // k's place in the range gives the ramp: zero at both ends, full from 25 m inside.
        const auto at = [&](std::int64_t index, std::int64_t k) {
            const std::int64_t inside = std::min(sub_saturating(k, a), sub_saturating(b, k));
            widen(static_cast<std::size_t>(index), side, full * smoothstep01(static_cast<float>(inside) * ds / 25.0f));
        };
        if (!road.closed) {
            const std::int64_t hi = std::min(b, m - 1);
            for (std::int64_t k = std::max<std::int64_t>(a, 0); k <= hi; ++k) at(k, k);
        } else if (sub_saturating(b, a) < m) {
            for (std::int64_t k = a; k <= b; ++k) at(wrap_index(k, m), k);
        } else {
            // The range laps the whole loop: every sample is reached more than once and keeps
            // its widest visit, the one nearest the middle of the range (the ramp is a tent
            // around it). The nearest visits lie just at or above the middle and just below.
            const std::int64_t mid = a + sub_saturating(b, a) / 2;
            for (std::int64_t r = 0; r < m; ++r) {
                const std::int64_t k0 = mid + wrap_index(r - mid, m);
                at(r, k0);
                at(r, k0 - m);
            }
        }
    }
}

// The run-off widths (left, right) per sample of a Main road with run-off.
std::vector<std::array<float, 2>> runoff_widths(const Road& road, const Runoff& runoff,
                                                std::span<const RoadSample> samples, std::span<const Corner> corners) {
    const std::size_t n = samples.size();
    std::vector<std::array<float, 2>> widths(n, {0.0f, 0.0f});
    visit_runoff(road, runoff, samples, corners, [&](std::size_t index, std::size_t side, float v) {
        float& w = widths[index][side];
        if (v > w) w = v;  // a NaN width (NaN scale) widens nothing
    });
    if (road.closed && n > 2 && !corners.empty()) widths[n - 1] = widths[0];
    return widths;
}

// f(road, samples) for every road paired with its sample list, over the shorter list.
template <class T>
std::vector<std::vector<T>> per_road(std::span<const Road> roads, std::span<const std::vector<RoadSample>> lists,
                                     std::vector<T> (*f)(const Road&, std::span<const RoadSample>)) {
    const std::size_t n = std::min(roads.size(), lists.size());
    std::vector<std::vector<T>> out;
    out.reserve(n);
    for (std::size_t r = 0; r < n; ++r) out.push_back(f(roads[r], lists[r]));
    return out;
}

float verge_allowance(float verge_m, bool kerbs) {
    const float least = kerbs ? 1.0f : 0.0f;
    return verge_m > least ? verge_m : least;  // NaN falls to the least
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Corners

namespace {

// The squared lengths of the tangents of samples 0 .. m - 1 given as columns, as
// glm::length squares them (x x + y y, then + z z): their roots are its lengths.
void tangent_squared_lengths(const float* tx, const float* ty, const float* tz, float* sq, std::size_t m) {
    std::size_t i = 0;
#if defined(__SSE2__)
    for (; i + 4 <= m; i += 4) {
        const __m128 x = _mm_loadu_ps(tx + i), y = _mm_loadu_ps(ty + i), z = _mm_loadu_ps(tz + i);
        _mm_storeu_ps(sq + i, _mm_add_ps(_mm_add_ps(_mm_mul_ps(x, x), _mm_mul_ps(y, y)), _mm_mul_ps(z, z)));
    }
#endif
    for (; i < m; ++i) sq[i] = (tx[i] * tx[i] + ty[i] * ty[i]) + tz[i] * tz[i];
}

// signed_radius_per_sample with the tangents of samples 0 .. m - 1 and their squared
// lengths given as columns. Each flagged sample k, in ascending order, goes to tight(k, its signed radius);
// the others are not flagged and keep a radius of 0.
template <class Tight>
void radius_from_columns(std::span<const RoadSample> samples, bool closed, float spacing, const float* tx,
                         const float* ty, const float* tz, const float* sq, Tight&& tight) {
    const std::size_t n = samples.size();
    const std::size_t m = closed ? (n > 0 ? n - 1 : 0) : n;
    if (m == 0) return;
    const auto mi = static_cast<std::int64_t>(m);
    const auto last = static_cast<std::int64_t>(n - 1);
    const auto cosine = [&](std::int64_t a, std::int64_t b) {
        const auto ua = static_cast<std::size_t>(a), ub = static_cast<std::size_t>(b);
        return ((tx[ua] * tx[ub] + ty[ua] * ty[ub]) + tz[ua] * tz[ub]) / (std::sqrt(sq[ua]) * std::sqrt(sq[ub]));
    };

    // Most samples turn far less than a tight corner's angle. A cosine above that of a
    // slightly smaller angle cannot give a radius under the limit, so acos is only taken
    // near and past it; the margin keeps every flag and radius as the plain formula gives.
    const float tight_angle = 10.0f * spacing / kTightRadius;
    const float clearly_open =
        tight_angle > 1e-3f && tight_angle < 1.0f ? std::cos(tight_angle * 0.999f) : 2.0f;  // 2: never skip
    const auto measure = [&](std::int64_t k, std::int64_t a, std::int64_t b, float c) {
        // Rounding can push the cosine of parallel tangents past 1, where acos gives NaN.
        if (!(c <= 1.0f)) c = 1.0f;  // NaN (a zero tangent) too: no turn measured
        if (c < -1.0f) c = -1.0f;
        if (c > clearly_open) return;
        const float angle = std::acos(c);
        const float r = 10.0f * spacing / std::max(angle, 1e-6f);
        if (r < kTightRadius) {
            const RoadSample& sa = samples[static_cast<std::size_t>(a)];
            const RoadSample& sb = samples[static_cast<std::size_t>(b)];
            tight(k, glm::dot(sb.tangent, sa.left) > 0.0f ? r : -r);  // k only grows
        }
    };
    // One by one near the ends, where a window may wrap (which costs a division).
    const auto one_window = [&](std::int64_t k) {
        std::int64_t a = k - 5, b = k + 5;
        if (a < 0 || b >= mi) {
            if (closed) {
                a = wrap_index(a, mi);
                b = wrap_index(b, mi);
            } else {
                a = std::clamp<std::int64_t>(a, 0, last);
                b = std::clamp<std::int64_t>(b, 0, last);
            }
        }
        measure(k, a, b, cosine(a, b));
    };
    std::int64_t k = 0;
    for (; k < std::min<std::int64_t>(5, mi); ++k) one_window(k);
#if defined(__SSE2__)
    // Four windows at a time where neither end wraps, through the same operations in the
    // same order: the same cosines. A window is clearly open, without a root or a
    // division, where its dot is positive and its square passes the squared lengths'
    // product times a little over clearly_open^2: rounded as they are, its cosine then lies
    // above clearly_open (past 1 and NaN count as open there). Only the other windows get
    // their cosines and are measured one by one.
    const float beyond_open = clearly_open * 1.000001f;
    const __m128 open_sq = _mm_set1_ps(beyond_open * beyond_open), zero = _mm_setzero_ps();
    const __m128 least_product = _mm_set1_ps(1e-30f);  // rounding stays relative above it
    for (; k + 3 + 5 < mi; k += 4) {
        const auto a = static_cast<std::size_t>(k - 5), b = static_cast<std::size_t>(k + 5);
        const __m128 dot = _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_loadu_ps(tx + a), _mm_loadu_ps(tx + b)),
                                                 _mm_mul_ps(_mm_loadu_ps(ty + a), _mm_loadu_ps(ty + b))),
                                      _mm_mul_ps(_mm_loadu_ps(tz + a), _mm_loadu_ps(tz + b)));
        const __m128 sq_a = _mm_loadu_ps(sq + a), sq_b = _mm_loadu_ps(sq + b);
        const __m128 product = _mm_mul_ps(sq_a, sq_b);
        const __m128 open4 = _mm_and_ps(_mm_and_ps(_mm_cmpgt_ps(dot, zero), _mm_cmpgt_ps(product, least_product)),
                                        _mm_cmpgt_ps(_mm_mul_ps(dot, dot), _mm_mul_ps(open_sq, product)));
        const int open = _mm_movemask_ps(open4);
        if (open == 0xF) continue;
        alignas(16) float cs[4];
        _mm_store_ps(cs, _mm_div_ps(dot, _mm_mul_ps(_mm_sqrt_ps(sq_a), _mm_sqrt_ps(sq_b))));
        for (std::int64_t l = 0; l < 4; ++l) {
            if ((open & (1 << l)) == 0) measure(k + l, k + l - 5, k + l + 5, cs[l]);
        }
    }
#endif
    for (; k < mi; ++k) one_window(k);
}

// The tight samples of a road: their indices ascending, each with its signed radius.
struct TightSamples {
    std::vector<std::int64_t> index;
    std::vector<float> radius;
    std::size_t count = 0;  // m, the samples measured

    void add(std::int64_t k, float r) { index.push_back(k), radius.push_back(r); }
};

// Tangents of samples 0 .. m - 1 as columns, with each squared length taken once: a
// window's cosine is then the dot of its two ends over the product of the roots, as glm
// gives it.
struct TangentColumns {
    std::unique_ptr<float[]> memory;  // each written before it is read
    float *tx, *ty, *tz, *sq;  // sq: squared lengths

    explicit TangentColumns(std::size_t m)
        : memory(new float[4 * m]), tx(memory.get()), ty(tx + m), tz(ty + m), sq(tz + m) {}
};

TangentColumns tangent_columns(std::span<const RoadSample> samples, std::size_t m) {
    TangentColumns c(m);
    for (std::size_t i = 0; i < m; ++i) {
        // Field by field: a copy of the whole vector goes through the stack.
        c.tx[i] = samples[i].tangent.x, c.ty[i] = samples[i].tangent.y, c.tz[i] = samples[i].tangent.z;
    }
    tangent_squared_lengths(c.tx, c.ty, c.tz, c.sq, m);
    return c;
}

std::vector<SampleRadius> radius_of_samples(std::span<const RoadSample> samples, bool closed, float spacing) {
    const std::size_t n = samples.size();
    const std::size_t m = closed ? (n > 0 ? n - 1 : 0) : n;
    const TangentColumns c = tangent_columns(samples, m);
    std::vector<SampleRadius> out(m);
    radius_from_columns(samples, closed, spacing, c.tx, c.ty, c.tz, c.sq,
                        [&](std::int64_t k, float r) { out[static_cast<std::size_t>(k)] = SampleRadius{true, r}; });
    return out;
}

}  // namespace

std::vector<SampleRadius> signed_radius_per_sample(std::span<const RoadSample> samples, bool closed, float spacing) {
    return radius_of_samples(samples, closed, spacing);
}

std::vector<Corner> keep_significant_corners(std::span<const CornerCandidate> candidates,
                                             std::span<const SampleRadius> radii) {
    std::vector<Corner> out;
    const auto m = static_cast<std::int64_t>(radii.size());
    if (m == 0) return out;
    const auto at = [&](std::int64_t k) -> const SampleRadius& {
        return radii[static_cast<std::size_t>(wrap_index(k, m))];
    };
    for (const CornerCandidate& c : candidates) {
        if (!(c.turn >= kSignificantTurn)) continue;
        const float limit = kApexRadiusFactor * c.radius;
        std::int64_t lo = c.apex, hi = c.apex;
        while (lo > c.first && tight_within(at(lo - 1), limit)) --lo;
        while (hi < c.last && tight_within(at(hi + 1), limit)) ++hi;
        out.push_back(Corner{c.first, c.last, (lo + hi) / 2, c.radius, c.outside});
    }
    return out;
}

namespace {

// The corners of samples ds apart, from their tight samples: the walk passes over no other.
std::vector<Corner> corners_from_tight(const TightSamples& tight, bool closed, float ds) {
    const auto m = static_cast<std::int64_t>(tight.count);
    const std::vector<std::int64_t>& flagged = tight.index;

    // The first sample that is not tight: the first gap in the ascending list.
    std::int64_t start = 0;
    if (closed) {
        std::int64_t k = 0;
        while (k < m && static_cast<std::size_t>(k) < flagged.size() && flagged[static_cast<std::size_t>(k)] == k) ++k;
        start = k < m ? k : 0;
    }
    const auto join = round_to<std::int64_t>(10.0f / ds);

    std::vector<CornerCandidate> candidates;
    // The walk runs from `start` to the end of the list, then wraps to its beginning: g is
    // the index counted from sample 0 without wrapping.
    const auto visit = [&](std::int64_t g, float radius) {
        const float r = std::fabs(radius);
        const std::uint8_t outside = radius > 0.0f ? 1 : 0;
        if (candidates.empty() || g - candidates.back().last > join || candidates.back().outside != outside) {
            candidates.push_back(CornerCandidate{g, g, g, r, outside, ds / r});
            return;
        }
        CornerCandidate& c = candidates.back();
        c.last = g;
        c.turn += ds / r;
        if (r < c.radius) {
            c.radius = r;
            c.apex = g;
        }
    };
    const std::size_t from = static_cast<std::size_t>(std::lower_bound(flagged.begin(), flagged.end(), start) - flagged.begin());
    for (std::size_t k = from; k < flagged.size(); ++k) visit(flagged[k], tight.radius[k]);
    for (std::size_t k = 0; k < from; ++k) visit(flagged[k] + m, tight.radius[k]);

    // As keep_significant_corners, reading the tight samples' list. The apex is tight, and
    // so is every sample the walks step onto: the next one out is tight when it is the
    // list's neighbour (around the end of the list on a closed road).
    std::vector<Corner> out;
    if (m == 0 || flagged.empty()) return out;
    const std::size_t count = flagged.size();
    for (const CornerCandidate& c : candidates) {
        if (!(c.turn >= kSignificantTurn)) continue;
        const float limit = kApexRadiusFactor * c.radius;
        const auto apex_at = static_cast<std::size_t>(
            std::lower_bound(flagged.begin(), flagged.end(), wrap_index(c.apex, m)) - flagged.begin());
        const auto tight_at = [&](std::size_t at, std::int64_t k) {
            return flagged[at] == wrap_index(k, m) && std::fabs(tight.radius[at]) <= limit;
        };
        std::int64_t lo = c.apex, hi = c.apex;
        for (std::size_t at = apex_at; lo > c.first;) {
            at = at == 0 ? count - 1 : at - 1;
            if (!tight_at(at, lo - 1)) break;
            --lo;
        }
        for (std::size_t at = apex_at; hi < c.last;) {
            at = at + 1 == count ? 0 : at + 1;
            if (!tight_at(at, hi + 1)) break;
            ++hi;
        }
        out.push_back(Corner{c.first, c.last, (lo + hi) / 2, c.radius, c.outside});
    }
    return out;
}

// The tight samples of the tangent columns.
TightSamples tight_samples(std::span<const RoadSample> samples, bool closed, float ds, const TangentColumns& c) {
    TightSamples tight;
    tight.count = closed ? samples.size() - 1 : samples.size();
    radius_from_columns(samples, closed, ds, c.tx, c.ty, c.tz, c.sq, [&](std::int64_t k, float r) { tight.add(k, r); });
    return tight;
}

}  // namespace

std::vector<Corner> detect_corners(std::span<const RoadSample> samples, bool closed) {
    const std::size_t n = samples.size();
    if (n <= 2) return {};
    const float ds = samples[1].s - samples[0].s;
    // A spacing of zero or less gives no positive turn anywhere: nothing is significant.
    if (!(ds > 0.0f)) return {};
    const std::size_t m = closed ? n - 1 : n;
    return corners_from_tight(tight_samples(samples, closed, ds, tangent_columns(samples, m)), closed, ds);
}

// ---------------------------------------------------------------------------------------
// Cross-sections

float barrier_thickness(Barrier barrier) {
    switch (barrier) {
        case Barrier::None: return 0.0f;
        case Barrier::Concrete: return 0.3f;
        case Barrier::Armco: return 0.35f;
        case Barrier::Tyres: return 1.25f;
        case Barrier::Fence: return 0.15f;
        case Barrier::WallAndFence: return 0.3f;
    }
    return 0.0f;
}

Style road_level_style(const Road& road) {
    if (road.profile.style) return *road.profile.style;
    const Side side{Verge::Grass, road.profile.verge_m, road.profile.wall ? Barrier::Concrete : Barrier::None, 3.0f};
    return Style{side, side, KerbStyle::RedWhite, false, KerbShape::Flat};
}

Style style_at_point(const Road& road, std::size_t i) {
    const std::size_t end = std::min(i + 1, road.points.size());
    for (std::size_t j = end; j-- > 0;) {
        if (road.points[j].style) return *road.points[j].style;
    }
    return road_level_style(road);
}

std::vector<Style> styles_per_sample(const Road& road, std::span<const RoadSample> samples) {
    const Style base = road_level_style(road);
    const std::vector<const Style*> per_point = styles_per_point(road, base);
    std::vector<Style> out;
    out.reserve(samples.size());
    for (const RoadSample& s : samples) out.push_back(s.point < per_point.size() ? *per_point[s.point] : base);
    return out;
}

bool road_gets_runoff(const Road& road) { return road.kind == RoadKind::Main && road.profile.runoff.has_value(); }

std::vector<SidePair> evaluate_sample_sections(const Road& road, std::span<const RoadSample> samples) {
    if (!road_gets_runoff(road) || samples.size() <= 2) return evaluate_sample_sections(road, samples, {});
    return evaluate_sample_sections(road, samples, detect_corners(samples, road.closed));
}

std::vector<SidePair> evaluate_sample_sections(const Road& road, std::span<const RoadSample> samples,
                                               std::span<const Corner> corners) {
    const std::size_t n = samples.size();
    const Style base = road_level_style(road);
    const std::vector<const Style*> per_point = styles_per_point(road, base);
    const float length = n > 0 ? samples.back().s : 0.0f;
    const std::optional<Runoff>& runoff = road.profile.runoff;
    std::vector<std::array<float, 2>> widths;
    if (road_gets_runoff(road)) widths = runoff_widths(road, *runoff, samples, corners);

    std::vector<SidePair> rows(n);
    for (std::size_t j = 0; j < n; ++j) {
        const RoadSample& sample = samples[j];
        SidePair& row = rows[j];
        if (on_bridge_deck(road, sample.s, length)) {
            row = {deck_side(), deck_side()};
            continue;
        }
        const Style& style = sample.point < per_point.size() ? *per_point[sample.point] : base;
        row = {style.left, style.right};
        if (widths.empty()) continue;
        for (std::size_t side = 0; side < 2; ++side) {
            const float w = widths[j][side];
            Side& s = row[side];
            if (w > s.verge_m) {
                s.verge = runoff->surface;
                s.verge_m = w;
                s.asphalt_m = runoff->asphalt_m;
            }
        }
    }
    return rows;
}

std::vector<float> section_outer_half_widths(std::span<const SidePair> rows, std::span<const RoadSample> samples,
                                             bool kerbs) {
    const std::size_t n = std::min(rows.size(), samples.size());
    std::vector<float> out(n);
    for (std::size_t j = 0; j < n; ++j) {
        const auto part = [&](const Side& s) { return verge_allowance(s.verge_m, kerbs) + barrier_thickness(s.barrier); };
        out[j] = samples[j].width * 0.5f + std::max(part(rows[j][0]), part(rows[j][1]));
    }
    return out;
}

std::vector<float> road_outer_half_widths(const Road& road, std::span<const RoadSample> samples) {
    if (!road_gets_runoff(road) || samples.size() <= 2) return road_outer_half_widths(road, samples, {});
    return road_outer_half_widths(road, samples, detect_corners(samples, road.closed));
}

namespace {

// What the reach reads of one side pair: its verge widths and barrier thicknesses, and how
// far beyond half the road's width it reaches without run-off.
struct Reaching {
    float verge_m[2];
    float barrier[2];  // thickness
    float beyond;
};

Reaching reaching(const Side& left, const Side& right, bool kerbs) {
    Reaching r{{left.verge_m, right.verge_m}, {barrier_thickness(left.barrier), barrier_thickness(right.barrier)}, 0.0f};
    r.beyond = std::max(verge_allowance(r.verge_m[0], kerbs) + r.barrier[0], verge_allowance(r.verge_m[1], kerbs) + r.barrier[1]);
    return r;
}

// How far beyond half the road's width a sample reaches once run-off widens its verges to
// `widths` (each side only where it is wider than the verge already is).
float widened_beyond(const Reaching& r, const std::array<float, 2>& widths, bool kerbs) {
    float verge_m[2] = {r.verge_m[0], r.verge_m[1]};
    for (std::size_t side = 0; side < 2; ++side) {
        if (widths[side] > verge_m[side]) verge_m[side] = widths[side];
    }
    return std::max(verge_allowance(verge_m[0], kerbs) + r.barrier[0], verge_allowance(verge_m[1], kerbs) + r.barrier[1]);
}

// The reaches of a road's styles: one per control point, the road's own, and the bridge
// deck's, with which of them a sample takes.
struct RoadReaching {
    std::vector<Reaching> per_point;
    Reaching at_base;
    Reaching deck;
    bool kerbs;
    bool lifts;

    explicit RoadReaching(const Road& road) : kerbs(road.profile.kerbs), lifts(!road.profile.bridge_lifts.empty()) {
        const Style base = road_level_style(road);
        per_point.reserve(road.points.size());
        for (const Style* style : styles_per_point(road, base)) per_point.push_back(reaching(style->left, style->right, kerbs));
        at_base = reaching(base.left, base.right, kerbs);
        deck = reaching(deck_side(), deck_side(), kerbs);
    }

    const Reaching& off_deck(const RoadSample& sample) const {
        return sample.point < per_point.size() ? per_point[sample.point] : at_base;
    }
};

// evaluate_sample_sections and section_outer_half_widths in one pass that keeps of each
// side only what the reach reads: the same floats, without a row per sample. `length` is
// the s of the road's last sample, `corners` are read only where the road gets run-off.
std::vector<float> outer_half_widths(const Road& road, std::span<const RoadSample> samples,
                                     std::span<const Corner> corners, float length) {
    const std::size_t n = samples.size();
    const RoadReaching reaches(road);
    std::vector<std::array<float, 2>> widths;
    if (road_gets_runoff(road)) widths = runoff_widths(road, *road.profile.runoff, samples, corners);

    std::vector<float> out(n);
    for (std::size_t j = 0; j < n; ++j) {
        const RoadSample& sample = samples[j];
        const bool on_deck = reaches.lifts && on_bridge_deck(road, sample.s, length);
        const Reaching& r = on_deck ? reaches.deck : reaches.off_deck(sample);
        float beyond = r.beyond;
        if (!on_deck && !widths.empty() && (widths[j][0] > r.verge_m[0] || widths[j][1] > r.verge_m[1])) {
            beyond = widened_beyond(r, widths[j], reaches.kerbs);
        }
        out[j] = sample.width * 0.5f + beyond;
    }
    return out;
}

}  // namespace

std::vector<float> road_outer_half_widths(const Road& road, std::span<const RoadSample> samples,
                                          std::span<const Corner> corners) {
    return outer_half_widths(road, samples, corners, samples.empty() ? 0.0f : samples.back().s);
}

MeasuredRoad measure_road(const Road& road, std::span<const RoadSample> samples, bool with_corners) {
    const std::size_t n = samples.size();
    const std::size_t m = road.closed ? (n > 0 ? n - 1 : 0) : n;
    const RoadReaching reaches(road);
    const bool lifts = reaches.lifts;
    const float length = n > 0 ? samples.back().s : 0.0f;
    const auto on_deck = [&](const RoadSample& sample) { return lifts && on_bridge_deck(road, sample.s, length); };
    const auto reaching_at = [&](const RoadSample& sample) -> const Reaching& {
        return on_deck(sample) ? reaches.deck : reaches.off_deck(sample);
    };

    // The one pass over every sample: the reach as it stands without run-off, the ground
    // position, and the tangent with its squared length as columns for the turn radii.
    MeasuredRoad out;
    out.reach.resize(n), out.x.resize(n), out.z.resize(n);
    const TangentColumns columns(m);
    float* const tx = columns.tx;
    float* const ty = columns.ty;
    float* const tz = columns.tz;
    float* const reach = out.reach.data();
    float* const ground_x = out.x.data();
    float* const ground_z = out.z.data();
    const Reaching* const at_point = reaches.per_point.data();
    const std::size_t points = reaches.per_point.size();
    const Reaching& at_base = reaches.at_base;
    const auto beyond_at = [&](const RoadSample& sample) {
        return sample.point < points ? at_point[sample.point].beyond : at_base.beyond;
    };
    std::size_t j = 0;
#if defined(__SSE2__)
    // Four samples at a time off the bridge decks, each lane computing what the loop below
    // does. A sample is read as floats from pos.x (x, y, z and the tangent's x) and from
    // tangent.y (its y and z, then left's x and y).
    static_assert(sizeof(RoadSample) == 64 && offsetof(RoadSample, pos) + 12 == offsetof(RoadSample, tangent) &&
                  offsetof(RoadSample, tangent) + 12 == offsetof(RoadSample, left));
    const __m128 half = _mm_set1_ps(0.5f);
    for (; !lifts && j + 4 <= m; j += 4) {
        const RoadSample* const s = &samples[j];
        const __m128 a0 = _mm_loadu_ps(&s[0].pos.x), a1 = _mm_loadu_ps(&s[1].pos.x);
        const __m128 a2 = _mm_loadu_ps(&s[2].pos.x), a3 = _mm_loadu_ps(&s[3].pos.x);
        const __m128 b0 = _mm_loadu_ps(&s[0].tangent.y), b1 = _mm_loadu_ps(&s[1].tangent.y);
        const __m128 b2 = _mm_loadu_ps(&s[2].tangent.y), b3 = _mm_loadu_ps(&s[3].tangent.y);
        const __m128 xy01 = _mm_unpacklo_ps(a0, a1), xy23 = _mm_unpacklo_ps(a2, a3);  // x0 x1 y0 y1
        const __m128 zt01 = _mm_unpackhi_ps(a0, a1), zt23 = _mm_unpackhi_ps(a2, a3);  // z0 z1 tx0 tx1
        const __m128 yz01 = _mm_unpacklo_ps(b0, b1), yz23 = _mm_unpacklo_ps(b2, b3);  // ty0 ty1 tz0 tz1
        const __m128 vtx = _mm_movehl_ps(zt23, zt01), vty = _mm_movelh_ps(yz01, yz23), vtz = _mm_movehl_ps(yz23, yz01);
        _mm_storeu_ps(ground_x + j, _mm_movelh_ps(xy01, xy23));
        _mm_storeu_ps(ground_z + j, _mm_movelh_ps(zt01, zt23));
        _mm_storeu_ps(tx + j, vtx), _mm_storeu_ps(ty + j, vty), _mm_storeu_ps(tz + j, vtz);
        _mm_storeu_ps(columns.sq + j, _mm_add_ps(_mm_add_ps(_mm_mul_ps(vtx, vtx), _mm_mul_ps(vty, vty)), _mm_mul_ps(vtz, vtz)));
        const std::uint64_t p = s[0].point;
        const __m128 beyond = s[1].point == p && s[2].point == p && s[3].point == p
                                  ? _mm_set1_ps(beyond_at(s[0]))
                                  : _mm_setr_ps(beyond_at(s[0]), beyond_at(s[1]), beyond_at(s[2]), beyond_at(s[3]));
        const __m128 w = _mm_setr_ps(s[0].width, s[1].width, s[2].width, s[3].width);
        _mm_storeu_ps(reach + j, _mm_add_ps(_mm_mul_ps(w, half), beyond));
    }
#endif
    const std::size_t one_by_one = std::min(j, m);
    for (; j < n; ++j) {
        const RoadSample& sample = samples[j];
        reach[j] = sample.width * 0.5f + (lifts ? reaching_at(sample).beyond : beyond_at(sample));
        ground_x[j] = sample.pos.x, ground_z[j] = sample.pos.z;
        if (j < m) tx[j] = sample.tangent.x, ty[j] = sample.tangent.y, tz[j] = sample.tangent.z;
    }
    tangent_squared_lengths(tx + one_by_one, ty + one_by_one, tz + one_by_one, columns.sq + one_by_one, m - one_by_one);
    const float ds = n > 2 ? samples[1].s - samples[0].s : 0.0f;
    if ((with_corners || road_gets_runoff(road)) && n > 2 && ds > 0.0f) {
        out.corners = corners_from_tight(tight_samples(samples, road.closed, ds, columns), road.closed, ds);
    }
    if (!road_gets_runoff(road)) return out;
    // Run-off widens samples near corners only: elsewhere its width is 0, which widens no
    // verge's allowance (a negative verge already counts as the least). The reach grows
    // with either side's width, so the widest visit on each side gives the largest of the
    // reaches each visit alone gives, float for float; the closed road's last sample takes
    // the first one's widths.
    const auto widen = [&](std::size_t i, std::size_t side, float v) {
        if (!(v > 0.0f)) return;
        const RoadSample& sample = samples[i];
        if (on_deck(sample)) return;
        const Reaching& r = reaching_at(sample);
        if (!(v > r.verge_m[side])) return;
        std::array<float, 2> widths{0.0f, 0.0f};
        widths[side] = v;
        const float widened = sample.width * 0.5f + widened_beyond(r, widths, reaches.kerbs);
        if (widened > out.reach[i]) out.reach[i] = widened;
    };
    visit_runoff(road, *road.profile.runoff, samples, out.corners, [&](std::size_t i, std::size_t side, float v) {
        widen(i, side, v);
        if (road.closed && i == 0) widen(n - 1, side, v);
    });
    return out;
}

std::vector<float> road_outer_half_widths_of_some(const Road& road, std::span<const RoadSample> samples, float length) {
    assert(!road_gets_runoff(road) && "run-off needs every sample");
    return outer_half_widths(road, samples, {}, length);
}

float road_reach_beyond_half_width(const Road& road) {
    const bool kerbs = road.profile.kerbs;
    const Style base = road_level_style(road);
    float most = reaching(base.left, base.right, kerbs).beyond;
    for (const CtrlPt& p : road.points) {
        if (p.style) most = std::max(most, reaching(p.style->left, p.style->right, kerbs).beyond);
    }
    if (!road.profile.bridge_lifts.empty()) most = std::max(most, reaching(deck_side(), deck_side(), kerbs).beyond);
    return most;
}

std::vector<std::vector<SidePair>> evaluate_sections_for_roads(std::span<const Road> roads,
                                                               std::span<const std::vector<RoadSample>> lists) {
    return per_road(roads, lists, evaluate_sample_sections);
}

std::vector<std::vector<float>> outer_half_widths_for_roads(std::span<const Road> roads,
                                                            std::span<const std::vector<RoadSample>> lists) {
    return per_road(roads, lists, road_outer_half_widths);
}

std::vector<ClearanceCircle> road_clearance_circles(std::span<const Road> roads) {
    const std::vector<std::vector<RoadSample>> lists = sample_all_roads_1m(roads);
    std::vector<ClearanceCircle> out;
    for (std::size_t r = 0; r < lists.size(); ++r) {
        const std::vector<float> reach = road_outer_half_widths(roads[r], lists[r]);
        for (std::size_t j = 0; j < reach.size(); ++j) {
            const Vec3 p = lists[r][j].pos;
            out.push_back(ClearanceCircle{p.x, p.z, reach[j] + 5.0f});
        }
    }
    return out;
}

}  // namespace korvath
