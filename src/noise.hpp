#pragma once
// Tiling value noise: the lattice noise behind every generated texture, here and in the
// image generator under tools/. Exact IEEE arithmetic, so pixel values are the same on
// every machine.

#include <cmath>
#include <cstdint>

#include "numeric.hpp"

namespace korvath {

// Lattice value of the integer point (a, b), in 0..1 (h / 65535 with h in 0..65535).
constexpr float noise_lattice_value(std::uint32_t a, std::uint32_t b) {
    const std::uint32_t h = ((a * 374761393u) ^ (b * 668265263u)) * 1274126177u >> 16;
    return static_cast<float>(h) / 65535.0f;
}

// Value noise at (x, z) in [0, 1], smoothstep-interpolated between lattice points. With
// period > 0 the lattice wraps every `period` units, so the noise repeats at x + period and
// z + period; with period <= 0 it does not wrap. Non-finite coordinates act as lattice 0.
inline float tiling_value_noise(float x, float z, std::int32_t period) {
    const float fx = std::floor(x);
    const float fz = std::floor(z);
    const std::int32_t ix = saturating_cast<std::int32_t>(fx);
    const std::int32_t iz = saturating_cast<std::int32_t>(fz);
    const float sx = smoothstep01(x - fx);
    const float sz = smoothstep01(z - fz);
    std::uint32_t x0, x1, z0, z1;
    if (period > 0) {
        const auto wrap = [period](std::int64_t i) {
            const std::int64_t r = i % period;
            return static_cast<std::uint32_t>(r < 0 ? r + period : r);
        };
        x0 = wrap(ix);
        x1 = wrap(std::int64_t{ix} + 1);
        z0 = wrap(iz);
        z1 = wrap(std::int64_t{iz} + 1);
    } else {
        x0 = static_cast<std::uint32_t>(ix);
        x1 = x0 + 1u;
        z0 = static_cast<std::uint32_t>(iz);
        z1 = z0 + 1u;
    }
    const auto lerp = [](float a, float b, float t) { return a + t * (b - a); };
    const float top = lerp(noise_lattice_value(x0, z0), noise_lattice_value(x1, z0), sx);
    const float bottom = lerp(noise_lattice_value(x0, z1), noise_lattice_value(x1, z1), sx);
    return lerp(top, bottom, sz);
}

}  // namespace korvath
