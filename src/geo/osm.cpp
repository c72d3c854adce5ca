// OpenStreetMap road data.
//
// Sections: Polyline simplification (Douglas-Peucker, 3D, with an explicit stack)
#include "geo/osm.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <utility>

#include <glm/glm.hpp>

namespace korvath {

// ---------------------------------------------------------------------------------------
// Polyline simplification

namespace {

// IEEE total order of floats as a signed key: -NaN < -inf < ... < -0 < +0 < ... < +NaN.
std::int32_t total_order_key(float x) {
    const auto bits = std::bit_cast<std::int32_t>(x);
    return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

}  // namespace

float distance_to_segment_3d(Vec3 p, Vec3 a, Vec3 b) {
    const Vec3 d = b - a;
    const float len2 = glm::dot(d, d);
    float t = 0.0f;
    if (len2 > 0.0f) {
        t = glm::dot(p - a, d) / len2;
        t = t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
    }
    return glm::length(p - (a + d * t));
}

ChordPoint farthest_point_from_chord(std::span<const Vec3> points, std::size_t i, std::size_t j, ChordPoint first) {
    assert(i < j && j < points.size() && "a chord between two points of the list");
    ChordPoint best = first;
    std::int32_t best_key = total_order_key(best.distance);
    for (std::size_t k = i + 2; k < j && k < points.size(); ++k) {
        const float d = distance_to_segment_3d(points[k], points[i], points[j]);
        const std::int32_t key = total_order_key(d);
        if (key >= best_key) {
            best = {k, d};
            best_key = key;
        }
    }
    return best;
}

std::vector<Vec3> keep_marked_points(std::span<const Vec3> points, std::vector<std::uint8_t> flags) {
    std::vector<Vec3> out;
    const std::size_t n = std::min(points.size(), flags.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (flags[i] != 0) out.push_back(points[i]);
    }
    return out;
}

std::vector<Vec3> simplify_douglas_peucker_3d(std::span<const Vec3> points, float tolerance) {
    const std::size_t n = points.size();
    if (n < 3) return {points.begin(), points.end()};
    std::vector<std::uint8_t> keep(n, 0);
    keep[0] = 1;
    keep[n - 1] = 1;
    // Every pop either ends a range or splits it at a newly kept point, so the stack holds
    // at most one entry per kept point plus one.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> stack{{0, n - 1}};
    while (!stack.empty()) {
        const auto [i, j] = stack.back();
        stack.pop_back();
        if (j < i + 2) continue;
        const ChordPoint first{i + 1, distance_to_segment_3d(points[i + 1], points[i], points[j])};
        const ChordPoint far = farthest_point_from_chord(points, i, j, first);
        if (far.distance > tolerance) {
            keep[far.index] = 1;
            stack.emplace_back(i, far.index);
            stack.emplace_back(far.index, j);
        }
    }
    return keep_marked_points(points, std::move(keep));
}

}  // namespace korvath
