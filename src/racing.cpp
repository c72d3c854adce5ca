#include "racing.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>

#include "numeric.hpp"

namespace korvath {
namespace {

static_assert(kRacingLateralAccel == 11.772001f, "1.2 g multiplied in floats");

struct Stage {
    std::size_t step;
    int sweeps;
};
constexpr Stage kStages[] = {{16, 400}, {8, 300}, {4, 200}, {2, 150}, {1, 120}};

constexpr float kAccelGain = 12.0f;  // squared speed gained per metre
constexpr float kBrakeGain = 20.0f;  // squared speed lost per metre

// Index k of a line of `count` points: wrapped on a closed line, clamped to the ends on an
// open one.
std::size_t line_index(std::ptrdiff_t k, std::ptrdiff_t count, bool closed) {
    if (closed) return static_cast<std::size_t>(((k % count) + count) % count);
    return static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(k, 0, count - 1));
}

float lateral_limit(float width) {
    const float l = width * 0.5f - 1.0f;
    return l > 0.0f ? l : 0.0f;  // NaN gives 0
}

float clamp_offset(float v, float limit) {
    if (v != v) return 0.0f;  // only NaN positions get here: keep to the centre
    return v > limit ? limit : (v < -limit ? -limit : v);
}

// One stage's coarse points. The update of point m is linear in the offsets of its four
// neighbours: with P(k) = C(k) + n(k) o(k),
//   o(m) = -(s . n(m)) / (6 |n(m)|^2),  s = P(m-2) - 4 P(m-1) + 6 C(m) - 4 P(m+1) + P(m+2),
// so it is expanded once per stage into a constant and four coefficients. A sweep then
// costs a few multiply-adds per point, and the chain from one point to the next is short
// enough for the sweeps to run at the processor's pace.
struct Coarse {
    std::vector<std::size_t> sample;
    std::vector<float> limit, offset;
    struct Update {
        std::size_t at[4];  // coarse indices of m - 2, m - 1, m + 1, m + 2 (wrapped or clamped)
        float base;         // the centres' part
        float coef[4];      // each neighbour's offset's part
    };
    std::vector<Update> update;  // per coarse point that moves, from `first` on
    std::size_t first = 0;
};

void prepare_updates(Coarse& c, std::span<const Vec2> centre, std::span<const Vec2> side, bool closed) {
    const auto count = static_cast<std::ptrdiff_t>(c.sample.size());
    const auto index = [&](std::ptrdiff_t k) { return line_index(k, count, closed); };
    c.update.clear();
    const std::ptrdiff_t first = closed ? 0 : 1, last = closed ? count : count - 1;
    c.first = static_cast<std::size_t>(first);
    for (std::ptrdiff_t m = first; m < last; ++m) {
        const auto i = static_cast<std::size_t>(m);
        const std::size_t at[4] = {index(m - 2), index(m - 1), index(m + 1), index(m + 2)};
        const float weight[4] = {1.0f, -4.0f, -4.0f, 1.0f};
        const Vec2 n = side[i];
        const float divisor = 6.0f * std::max(glm::dot(n, n), 0.000001f);
        const Vec2 centres = centre[at[0]] - 4.0f * centre[at[1]] + 6.0f * centre[i] - 4.0f * centre[at[2]] + centre[at[3]];
        Coarse::Update u{};
        u.base = -glm::dot(centres, n) / divisor;
        for (int k = 0; k < 4; ++k) {
            u.at[k] = at[k];
            u.coef[k] = -weight[k] * glm::dot(side[at[k]], n) / divisor;
        }
        assert((m == first || at[1] == i - 1) && "the sweep keeps m - 1 in a register");
        c.update.push_back(u);
    }
}

// Relaxes the coarse offsets in order, each point seeing the updates made before it.
void sweep(Coarse& c) {
    if (c.update.empty()) return;
    float* o = c.offset.data();
    const float* limit = c.limit.data();
    // After the first point, m - 1 is the point just written: its offset stays in a
    // register instead of making a round trip through memory.
    float last = o[c.update[0].at[1]];
    for (std::size_t u = 0; u < c.update.size(); ++u) {
        const Coarse::Update& w = c.update[u];
        const std::size_t m = c.first + u;
        // The term of m - 1, updated just before, comes last: it is the one to wait for.
        const float rest = w.base + w.coef[0] * o[w.at[0]] + w.coef[2] * o[w.at[2]] + w.coef[3] * o[w.at[3]];
        float v = rest + w.coef[1] * last;
        v = v < -limit[m] ? -limit[m] : v;  // NaN passes here and is settled after the sweeps
        v = v > limit[m] ? limit[m] : v;
        o[m] = v;
        last = v;
    }
}

}  // namespace

float turn_radius_at(std::span<const Vec3> points, std::size_t i, std::size_t step, bool closed) {
    const auto n = static_cast<std::ptrdiff_t>(points.size());
    const auto index = [&](std::ptrdiff_t k) { return line_index(k, n, closed); };
    const auto si = static_cast<std::ptrdiff_t>(i), d = static_cast<std::ptrdiff_t>(step);
    const Vec3 pa = points[index(si - d)], pb = points[i], pc = points[index(si + d)];
    const Vec2 a{pa.x, pa.z}, b{pb.x, pb.z}, c{pc.x, pc.z};
    const Vec2 ab = b - a, ac = c - a;
    const float cross = std::fabs(ab.x * ac.y - ab.y * ac.x);
    if (cross < 0.000001f) return kRacingMaxRadius;
    const float r = glm::length(c - a) * glm::length(b - c) * glm::length(a - b) / (2.0f * cross);
    return r < kRacingMaxRadius ? r : kRacingMaxRadius;  // NaN gives the maximum
}

std::vector<float> turn_radii_from_points(std::span<const Vec3> points, bool closed, std::size_t step) {
    std::vector<float> radii(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) radii[i] = turn_radius_at(points, i, step, closed);
    return radii;
}

float racing_line_radius_at(std::span<const Vec3> points, std::size_t i, bool closed) {
    return turn_radius_at(points, i, 4, closed);
}

std::vector<float> speed_profile_from_radius(std::span<const Vec3> points, std::span<const float> radii, bool closed,
                                             std::span<const float> limits) {
    const std::size_t n = std::min({points.size(), radii.size(), limits.size()});
    std::vector<float> v(n, kRacingMaxSpeed);
    for (std::size_t i = 0; i < n; ++i) {
        const float root = std::sqrt(kRacingLateralAccel * radii[i]);
        if (root < v[i]) v[i] = root;
        if (limits[i] < v[i]) v[i] = limits[i];
    }
    if (n < 2) return v;

    const std::size_t segments = closed ? n : n - 1;  // segment k joins k and (k + 1) mod n
    std::vector<float> d(segments);
    for (std::size_t k = 0; k < segments; ++k) d[k] = glm::length(points[(k + 1) % n] - points[k]);
    const auto forward = [&] {
        for (std::size_t k = 0; k < segments; ++k) {
            const std::size_t b = (k + 1) % n;
            const float cand = std::sqrt(v[k] * v[k] + kAccelGain * d[k]);
            if (cand < v[b]) v[b] = cand;  // NaN leaves the speed
        }
    };
    const auto backward = [&] {
        for (std::size_t k = segments; k-- > 0;) {
            const std::size_t b = (k + 1) % n;
            const float cand = std::sqrt(v[b] * v[b] + kBrakeGain * d[k]);
            if (cand < v[k]) v[k] = cand;
        }
    };
    forward();
    backward();
    if (closed) {  // carry the speeds across the start of the lap
        forward();
        backward();
    }
    return v;
}

RacingLine racing_line_points(std::span<const RoadSample> samples, std::size_t count, bool closed) {
    const std::size_t n = std::min(count, samples.size());
    RacingLine line;
    line.offsets.assign(n, 0.0f);
    std::vector<float> limits(n);
    for (std::size_t i = 0; i < n; ++i) limits[i] = lateral_limit(samples[i].width);

    if (n >= 5) {
        Coarse c;
        for (const Stage& stage : kStages) {
            c.sample.clear();
            for (std::size_t i = 0; i < n; i += stage.step) c.sample.push_back(i);
            if (!closed && (n - 1) % stage.step != 0) c.sample.push_back(n - 1);
            if (c.sample.size() < 5) continue;

            const std::size_t m = c.sample.size();
            std::vector<Vec2> centre(m), side(m);
            c.limit.resize(m);
            c.offset.resize(m);
            for (std::size_t k = 0; k < m; ++k) {
                const RoadSample& s = samples[c.sample[k]];
                centre[k] = {s.pos.x, s.pos.z};
                side[k] = {s.left.x, s.left.z};
                c.limit[k] = limits[c.sample[k]];
                c.offset[k] = line.offsets[c.sample[k]];
            }
            prepare_updates(c, centre, side, closed);
            for (int k = 0; k < stage.sweeps; ++k) sweep(c);
            for (std::size_t k = 0; k < m; ++k) line.offsets[c.sample[k]] = clamp_offset(c.offset[k], c.limit[k]);

            // Straight interpolation between consecutive coarse points (across the end of
            // a closed lap too); the coarse points themselves stay.
            for (std::size_t k = 0; k < m; ++k) {
                const std::size_t a = c.sample[k];
                std::size_t b;
                if (k + 1 < m) {
                    b = c.sample[k + 1];
                } else if (closed) {
                    b = n;
                } else {
                    break;
                }
                const float oa = line.offsets[a], ob = line.offsets[b % n];
                const float span = static_cast<float>(b - a);
                for (std::size_t j = 1; j < b - a; ++j) {
                    const std::size_t at = (a + j) % n;
                    line.offsets[at] = clamp_offset(oa + (ob - oa) * static_cast<float>(j) / span, limits[at]);
                }
            }
        }
    }

    line.points.resize(n);
    for (std::size_t i = 0; i < n; ++i) line.points[i] = samples[i].pos + samples[i].left * line.offsets[i];
    return line;
}

RacingLine optimise_racing_line(std::span<const RoadSample> samples, std::size_t count, bool closed) {
    RacingLine line = racing_line_points(samples, count, closed);
    line.radii = turn_radii_from_points(line.points, closed, 4);
    const std::vector<float> speed_limits(line.points.size(), kRacingMaxSpeed);
    line.speeds = speed_profile_from_radius(line.points, line.radii, closed, speed_limits);
    return line;
}

}  // namespace korvath
