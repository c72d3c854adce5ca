#pragma once
// Lofting: a cross-section profile given at every sample of a road, consecutive profiles
// joined by quads. The asphalt, verges, kerbs, barriers, pit strip, pit wall and fence,
// bridge decks and the preview's overlay strips are all built this way, differing only in
// where their profiles come from.
//
// A profile is a list of (x, y) points in a sample's cross-section plane: x along the
// sample's `left` (positive to the left of the road), y along its `up`. Each segment faces
// a quarter turn counter-clockwise from its direction, as seen by a viewer behind the
// sample looking along the road: a left-side profile written from the outside inwards
// faces up and out, and its mirror (mirror_profile) faces the same way on the right.

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>
#include <memory>
#include <iterator>
#include <limits>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "mesh.hpp"
#include "numeric.hpp"
#include "road.hpp"
#include "vec.hpp"

namespace korvath {

class Workers;

// A loft spread over a pool is cut into runs of stretches of about this many quads (profile
// segments times stretches): a long road's large parts are lofted on every core, while a
// part small enough to be one run is lofted on the calling thread, straight into its mesh.
inline constexpr std::size_t kLoftRun = 8192;

// The stretches of one run of a loft of profiles of `points` points (at least 64).
inline std::size_t loft_run_stretches(std::size_t points) {
    return std::max<std::size_t>(kLoftRun / (std::max<std::size_t>(points, 2) - 1), 64);
}

// body(lo, hi) for the runs [lo, hi) of `run` covering [0, n): on `workers` when given with
// helpers and more than one run, else once over all of [0, n) on the calling thread.
using LoftRunBody = void (*)(void* context, std::size_t lo, std::size_t hi);
void for_each_loft_run(Workers* workers, std::size_t n, std::size_t run, LoftRunBody body, void* context);
template <class F>
void for_each_loft_run(Workers* workers, std::size_t n, std::size_t run, F&& body) {
    for_each_loft_run(workers, n, run, [](void* f, std::size_t lo, std::size_t hi) { (*static_cast<std::remove_reference_t<F>*>(f))(lo, hi); },
                      const_cast<void*>(static_cast<const void*>(std::addressof(body))));
}

// The heights added to every vertex a loft writes, in order (a pit road's centimetre, then
// the preview's lift): added as each vertex is written, they give the bytes that adding
// them to the finished mesh gives, without a second pass over megabytes of vertices. None:
// the positions as lofted (adding 0 would turn a -0 into +0).
struct HeightSteps {
    std::array<float, 2> dy{};
    std::size_t count = 0;

    // These steps followed by `d`; at most two in all.
    HeightSteps then(float d) const {
        assert(count < dy.size() && "at most two height steps");
        HeightSteps out = *this;
        out.dy[out.count++] = d;
        return out;
    }
    Vec3 applied(Vec3 p) const {
        for (std::size_t k = 0; k < count; ++k) p.y += dy[k];
        return p;
    }
    // Only the heights are read and written: a copy of each position through a register
    // pair read the height just stored beside its x, a stall per vertex.
    void apply(std::span<Vertex> vertices) const {
        if (count == 0) return;
        for (Vertex& v : vertices) {
            float y = v.pos.y;
            for (std::size_t k = 0; k < count; ++k) y += dy[k];
            v.pos.y = y;
        }
    }
};

// The profiles of all samples of one loft: `points` points per sample, sample after
// sample in `xy`.
struct ProfileTable {
    std::size_t points = 0;
    std::vector<Vec2> xy;
};

// How far a part may reach from the centre line on each side, m; infinity is no limit.
struct LimitPair {
    float left = std::numeric_limits<float>::infinity();
    float right = std::numeric_limits<float>::infinity();
};

// With `mirrored`, the points in reverse order with x negated (the right side of a left
// side profile, facing the same way); otherwise a copy.
std::vector<Vec2> mirror_profile(std::span<const Vec2> points, bool mirrored);

// The mirror of `points` in place: reversed, x negated. Inline: the road lofts mirror a
// profile at every sample.
inline void mirror_profile_in_place(std::span<Vec2> points) {
    std::reverse(points.begin(), points.end());
    for (Vec2& p : points) p.x = -p.x;
}

// The profile table of `profile(index, sample)` over all samples. `profile` returns any
// sized range of Vec2 (a std::array keeps the loop free of allocations). The first
// sample's profile sets the point count; a later one must have at least as many points
// (extra points are ignored; a short one is padded with its last point, so its missing
// segments have no area).
template <class F>
ProfileTable build_profile_table(std::span<const RoadSample> samples, F&& profile);

// The loft itself. For every profile segment i (outer) and every stretch j between samples
// j and j + 1 whose mask byte is non-zero (inner), four vertices of their own: sample j
// point i, sample j point i + 1, sample j + 1 point i, sample j + 1 point i + 1, at
// pos + x left + y up; normal the unit (dy left - dx up) of the segment at that sample
// (`up` where the segment has no length); u the distance along that sample's profile /
// u_div, v the sample's s / v_div; tangent the sample's. Then the triangles (0, 1, 2) and
// (1, 3, 2) of the four, each only where |(B - A) x (C - A)|^2 > 1e-10; the vertices stay
// either way. Empty with fewer than 2 samples or profile points. `mask` holds a byte per
// stretch (at least n - 1; missing bytes count as zero). The loft is appended to `onto`
// (its indices counted from onto's vertices, as append_mesh would), which is returned; room
// the caller reserved there for it is used as it is. With `workers`, runs of stretches are
// lofted side by side and put together in the same order: the same bytes. Every vertex
// written is raised by `steps`.
MeshData loft_profiles(std::span<const RoadSample> samples, std::span<const std::uint8_t> mask,
                       const ProfileTable& profiles, float u_div, float v_div, MeshData onto = {},
                       Workers* workers = nullptr, const HeightSteps& steps = {});

// loft_profiles over a table given as `points` points per sample at `xy`, of which only the
// profiles at both ends of set stretches are read (the others need not be written).
MeshData loft_profile_points(std::span<const RoadSample> samples, std::span<const std::uint8_t> mask, const Vec2* xy,
                             std::size_t points, float u_div, float v_div, MeshData onto, Workers* workers,
                             const HeightSteps& steps = {});

// The road sections' loft: the caller's left-side profile per (index, sample), mirrored
// for the right side with `mirrored`, then every x clamped to -right <= x <= left with the
// sample's limits (one pair per sample; a sample without a pair is not clamped). `profile`
// may be called from several of `workers` at once. Every vertex written is raised by `steps`.
template <class F>
MeshData loft_profiles_road(std::span<const RoadSample> samples, std::span<const std::uint8_t> mask, F&& profile,
                            bool mirrored, std::span<const LimitPair> limits, float u_div, float v_div,
                            MeshData onto = {}, Workers* workers = nullptr, const HeightSteps& steps = {});

// The preview's overlay strip: (w/2, 0.08), (-w/2, 0.08) for a sample of width w.
MeshData loft_profiles_preview(std::span<const RoadSample> samples, std::span<const std::uint8_t> mask, float u_div,
                               float v_div);

// A bridge deck's two faces and underside: with X = w/2 + 1 + 0.3, (-X, -0.05), (-X, -1.2),
// (X, -1.2), (X, -0.05). A 10 m road's deck reaches 6.3 m to each side and 1.2 m down.
MeshData loft_profiles_bridge(std::span<const RoadSample> samples, std::span<const std::uint8_t> mask, float u_div,
                              float v_div);

// The pit furniture beside a pit road of width w, on its left or, with `right_side`, its
// right (the mirror of the left): a 1.4 m concrete strip at 0.012 m from the road's edge;
// a wall 0.4 m thick from w/2 + 1.4 to w/2 + 1.8, from 0.3 m below to 1.1 m above; and a
// 0.03 m fence on the wall from w/2 + 1.6 up to 3.5 m.
MeshData loft_profiles_pit_strip(std::span<const RoadSample> samples, std::span<const std::uint8_t> mask,
                                 bool right_side, float u_div, float v_div);
MeshData loft_profiles_pit_wall(std::span<const RoadSample> samples, std::span<const std::uint8_t> mask,
                                bool right_side, float u_div, float v_div);
MeshData loft_profiles_pit_fence(std::span<const RoadSample> samples, std::span<const std::uint8_t> mask,
                                 bool right_side, float u_div, float v_div);

// ---------------------------------------------------------------------------------------
// Template definitions

template <class F>
ProfileTable build_profile_table(std::span<const RoadSample> samples, F&& profile) {
    ProfileTable table;
    for (std::size_t j = 0; j < samples.size(); ++j) {
        const auto& points = profile(j, samples[j]);
        const std::size_t count = std::size(points);
        if (j == 0) {
            table.points = count;
            table.xy.reserve(samples.size() * count);
        }
        assert(count >= table.points && "every profile of a loft has as many points as the first");
        std::size_t k = 0;
        for (auto it = std::begin(points); k < table.points && k < count; ++it, ++k) table.xy.push_back(*it);
        for (; k < table.points; ++k) table.xy.push_back(table.xy.back());
    }
    return table;
}

template <class F>
MeshData loft_profiles_road(std::span<const RoadSample> samples, std::span<const std::uint8_t> mask, F&& profile,
                            bool mirrored, std::span<const LimitPair> limits, float u_div, float v_div,
                            MeshData onto, Workers* workers, const HeightSteps& steps) {
    const auto adjust = [&](std::size_t j, std::span<Vec2> points) {
        if (mirrored) mirror_profile_in_place(points);
        if (j < limits.size()) {
            const LimitPair l = limits[j];
            for (Vec2& p : points) p.x = clamp_lenient(p.x, -l.right, l.left);
        }
    };
    using Raw = std::remove_cvref_t<decltype(profile(std::size_t{0}, std::declval<const RoadSample&>()))>;
    if constexpr (requires { std::tuple_size<Raw>::value; }) {
        // Every profile has the same count: written and adjusted in place in the table. The
        // loft reads only the profiles at the ends of set stretches; the others are never
        // worked out, nor even cleared (a part that stands on a few stretches of a long span
        // spares most of them).
        constexpr std::size_t P = std::tuple_size<Raw>::value;
        const std::size_t n = samples.size();
        const std::unique_ptr<Vec2[]> table = std::make_unique_for_overwrite<Vec2[]>(n * P);
        const auto set = [&](std::size_t j) { return j < mask.size() && mask[j] != 0; };
        for_each_loft_run(workers, n, loft_run_stretches(P), [&](std::size_t lo, std::size_t hi) {
            for (std::size_t j = lo; j < hi; ++j) {
                if (!set(j) && !(j > 0 && set(j - 1))) continue;
                const Raw points = profile(j, samples[j]);
                std::copy(std::begin(points), std::end(points), &table[j * P]);
                adjust(j, std::span<Vec2>(&table[j * P], P));
            }
        });
        return loft_profile_points(samples, mask, table.get(), P, u_div, v_div, std::move(onto), workers, steps);
    } else {
        std::vector<Vec2> points;
        const ProfileTable table = build_profile_table(samples, [&](std::size_t j, const RoadSample& s) -> const std::vector<Vec2>& {
            const auto& raw = profile(j, s);
            points.assign(std::begin(raw), std::end(raw));
            adjust(j, points);
            return points;
        });
        return loft_profiles(samples, mask, table, u_div, v_div, std::move(onto), workers, steps);
    }
}

}  // namespace korvath
