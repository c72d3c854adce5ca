/*
 * Computes the colour the scene shader should write for one fragment, so that tests can compare it
 * with a pixel read back from GL. A test fills a Fragment and the Samples, passes them to shade()
 * with the same Globals and MeshUniform the draw used, and turns the result into bytes with
 * to_byte(). shade() picks a base colour by mode, lights it, adds gloss, darkens grid lines and
 * mixes in fog last. Nothing is kept between calls, and a change to the GLSL has to be made here
 * too.
 */
#pragma once
// The scene shader's fragment stage on the CPU, formula by formula, for comparing read-back
// pixels. Texture samples are given (the tests use textures of one colour, which every
// filter and mip level returns as they are).

#include <algorithm>
#include <cmath>
#include <optional>

#include "render/renderer.hpp"
#include "vec.hpp"

namespace korvath::test {

struct Fragment {
    Vec3 world{0.0f};
    Vec3 normal{0.0f, 1.0f, 0.0f};
    Vec2 uv{0.0f};
    Vec3 tangent{1.0f, 0.0f, 0.0f};
    bool front = true;
    // fwidth of world.xz for the grid: metres per pixel along x and z.
    Vec2 metres_per_pixel{1.0f};
};

struct Samples {
    Vec4 c0{1.0f}, c1{1.0f}, d0{1.0f}, d1{1.0f}, d2{1.0f}, d3{1.0f};
};

// 1 on a line, falling to 0 one pixel away. Shifting by half a cell puts the line at f = 0.5, away
// from the jump of floor. At x = 100, spacing 10: q = 10, f = 0.5, d = 0; at x = 95, f = 0 and d =
// 0.5 / 0.1 = 5, cut to 1, so no line.
inline float grid_line(Vec2 p, float spacing, Vec2 metres_per_pixel) {
    const Vec2 q = p / spacing;
    const Vec2 w = metres_per_pixel / spacing;
    const Vec2 f = q - 0.5f - glm::floor(q - 0.5f);
    const Vec2 d = glm::abs(f - 0.5f) / w;
    return 1.0f - std::min(std::min(d.x, d.y), 1.0f);
}

inline float smoothstep(float e0, float e1, float x) {
    const float t = std::clamp((x - e0) / (e1 - e0), 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
}

// The colour the shader writes (0..1, unclamped), or none when the fragment is discarded.
inline std::optional<Vec4> shade(const Globals& g, const MeshUniform& m, const Fragment& f, const Samples& s) {
    Vec3 n = glm::normalize(f.normal);
    // Alpha-tested materials keep their normal on both sides.
    if (!f.front && m.params.y < 0.5f) n = -n;
    const float mode = m.params.x;
    Vec4 base;
    if (mode > 0.5f && mode < 1.5f) {
        base = s.c0 * Vec4(Vec3(m.color), 1.0f);
        if (m.params.y > 0.5f && base.a < 0.5f) return std::nullopt;
        if (m.params.w > 0.5f) {
            // Green is inverted, so a larger green tilts the normal against b.
            const Vec3 ts{2.0f * s.c1.r - 1.0f, 1.0f - 2.0f * s.c1.g, 2.0f * s.c1.b - 1.0f};
            const Vec3 t = glm::normalize(f.tangent - n * glm::dot(f.tangent, n));
            const Vec3 b = glm::cross(n, t);
            n = glm::normalize(t * ts.x + b * ts.y + n * ts.z);
        }
    } else if (mode > 2.5f) {
        const float edge = 1.0f - std::pow(std::abs(2.0f * f.uv.x - 1.0f), 4.0f);
        const float streaks = 0.75f + 0.25f * std::sin(37.0f * f.uv.x);
        base = Vec4(Vec3(m.color), m.color.a * f.uv.y * edge * streaks);
    } else if (mode > 1.5f) {
        const Vec4 w = s.c1 / std::max(s.c1.r + s.c1.g + s.c1.b + s.c1.a, 0.001f);
        const Vec4 detail = s.d0 * w.r + s.d1 * w.g + s.d2 * w.b + s.d3 * w.a;
        base = Vec4(Vec3(s.c0) * Vec3(detail), 1.0f);
    } else {
        base = m.color;
    }

    const Vec3 light = Vec3(g.light_dir);
    const Vec3 sun_colour{1.0f, 0.97f, 0.9f};
    const float sun = std::max(glm::dot(n, light), 0.0f);
    const Vec3 ambient = glm::mix(Vec3{0.32f, 0.30f, 0.26f}, Vec3(g.sky), 0.5f * n.y + 0.5f) * 0.62f;
    Vec3 rgb = Vec3(base) * (ambient + sun_colour * sun * 0.78f);

    const float gloss = m.finish.x;
    if (gloss > 0.0f) {
        const float k = m.finish.y;
        const Vec3 v = glm::normalize(Vec3(g.eye) - f.world);
        const Vec3 r = glm::reflect(-v, n);
        const Vec3 env = r.y > 0.0f ? glm::mix(Vec3(g.fog), Vec3(g.sky), std::sqrt(r.y))
                                    : glm::mix(Vec3{0.18f, 0.17f, 0.15f}, Vec3(g.fog), smoothstep(-0.3f, 0.0f, r.y));
        const float fresnel = 0.04f + 0.96f * std::pow(1.0f - std::max(glm::dot(n, v), 0.0f), 5.0f);
        const Vec3 tint = glm::mix(Vec3{1.0f}, Vec3(base), k);
        const Vec3 h = glm::normalize(light + v);
        const float p = std::exp2(10.0f * gloss + 1.0f);
        // No highlight on a side turned away from the sun, even where the half vector still faces
        // the normal.
        const float spec =
            glm::dot(n, light) < 0.0f ? 0.0f : std::pow(std::max(glm::dot(n, h), 0.0f), p) * (p + 8.0f) / 25.0f;
        rgb = rgb * (1.0f - 0.7f * k) + tint * (env * glm::mix(fresnel, 0.6f, k) * gloss + sun_colour * spec * gloss);
    }

    if (m.params.z > 0.5f && g.sky.a > 0.5f) {
        const Vec2 p{f.world.x, f.world.z};
        const float minor = grid_line(p, 10.0f, f.metres_per_pixel);
        const float major = grid_line(p, 100.0f, f.metres_per_pixel);
        rgb *= (1.0f - 0.18f * minor) * (1.0f - 0.35f * major);
    }

    const float fog = 1.0f - std::exp(-glm::distance(f.world, Vec3(g.eye)) * g.fog.a);
    rgb = glm::mix(rgb, Vec3(g.fog), fog);
    return Vec4(rgb, m.finish.w > 0.5f ? base.a * m.finish.z : 1.0f);
}

// 8-bit value GL writes for a colour channel.
inline int to_byte(float c) { return static_cast<int>(std::lround(std::clamp(c, 0.0f, 1.0f) * 255.0f)); }

}  // namespace korvath::test
