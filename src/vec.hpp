#pragma once
// The shared vector, rotation and matrix types: GLM types of 32-bit floats.
// Matrices are column-major. A Quat stores x, y, z, w; note that GLM's constructor takes
// w first: Quat(w, x, y, z).

#include <cmath>
#include <limits>

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

namespace korvath {

using Vec2 = glm::vec2;  // a horizontal (x, z) pair where it stands for a ground position
using Vec3 = glm::vec3;
using Vec4 = glm::vec4;
using Quat = glm::quat;
using Mat4 = glm::mat4;

// v scaled to unit length, or `fallback` when v cannot be normalised (zero, too short to
// square in floats, or not finite).
inline Vec3 normalize_or(Vec3 v, Vec3 fallback) {
    const float len = glm::length(v);
    if (!(len > 0.0f) || !std::isfinite(len)) return fallback;
    return v / len;
}

// The distance of a and b seen from above (x and z).
inline float horizontal_distance(Vec3 a, Vec3 b) {
    const float dx = a.x - b.x, dz = a.z - b.z;
    return std::sqrt(dx * dx + dz * dz);
}

// An affine transform's upper three rows in plain floats (column by column, the last
// column the move): what per-vertex loops use, since GLM's operators are not always
// inlined.
struct Affine {
    float m[12];
    Vec3 vector(Vec3 p) const {
        return {m[0] * p.x + m[3] * p.y + m[6] * p.z, m[1] * p.x + m[4] * p.y + m[7] * p.z,
                m[2] * p.x + m[5] * p.y + m[8] * p.z};
    }
    Vec3 point(Vec3 p) const {
        const Vec3 r = vector(p);
        return {r.x + m[9], r.y + m[10], r.z + m[11]};
    }
};

inline Affine affine(const Mat4& w) {
    Affine a{};
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 3; ++r) a.m[c * 3 + r] = w[c][r];
    }
    return a;
}

// A surface normal at unit length, or (0, 1, 0) when 1 / |n| is no normal positive float
// (zero, subnormal, huge or non-finite lengths). A normal already of unit length to within a
// few ulps is kept as it is: dividing would move it by an ulp at most, and the model
// loaders and placers pass most of their normals through here unchanged.
inline Vec3 unit_or_up(Vec3 n) {
    const float len2 = n.x * n.x + n.y * n.y + n.z * n.z;
    if (len2 >= 1.0f - 0x1p-20f && len2 <= 1.0f + 0x1p-20f) return n;
    const float inv = 1.0f / std::sqrt(len2);
    if (!(inv >= std::numeric_limits<float>::min() && inv <= std::numeric_limits<float>::max())) {
        return {0.0f, 1.0f, 0.0f};
    }
    return {n.x * inv, n.y * inv, n.z * inv};
}

// Whether every component is finite.
inline bool is_finite(Vec3 v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

}  // namespace korvath
