#pragma once
// The shared vector, rotation and matrix types: GLM types of 32-bit floats.
// Matrices are column-major. A Quat stores x, y, z, w; note that GLM's constructor takes
// w first: Quat(w, x, y, z).

#include <cmath>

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

// Whether every component is finite.
inline bool is_finite(Vec3 v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

}  // namespace korvath
