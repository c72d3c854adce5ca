#pragma once
// Tiling value noise: the lattice noise behind every generated texture, here and in the
// image generator under tools/. Exact IEEE arithmetic, so pixel values are the same on
// every machine.

#include <cmath>
#include <cstdint>

#include "numeric.hpp"

namespace korvath {

// Lattice value of the integer point (a, b), in 0..1 (h / 65535 with h in 0..65535).
// `seed` 0 gives the material textures' lattice; the image generator draws other seeds.
constexpr float noise_lattice_value(std::uint32_t a, std::uint32_t b, std::uint32_t seed = 0) {
    const std::uint32_t h = ((a * 374761393u) ^ (b * 668265263u) ^ seed) * 1274126177u >> 16;
    return static_cast<float>(h) / 65535.0f;
}

// Value noise at (x, z) in [0, 1], smoothstep-interpolated between lattice points. With
// period > 0 the lattice wraps every `period` units, so the noise repeats at x + period and
// z + period; with period <= 0 it does not wrap. Non-finite coordinates act as lattice 0.
inline float tiling_value_noise(float x, float z, std::int32_t period, std::uint32_t seed = 0);

// The same with a period of its own along each axis (streaks that still tile).
inline float tiling_value_noise_xz(float x, float z, std::int32_t period_x, std::int32_t period_z,
                                   std::uint32_t seed = 0) {
    const float fx = std::floor(x);
    const float fz = std::floor(z);
    const std::int32_t ix = saturating_cast<std::int32_t>(fx);
    const std::int32_t iz = saturating_cast<std::int32_t>(fz);
    const float sx = smoothstep01(x - fx);
    const float sz = smoothstep01(z - fz);
    // Euclidean remainder when the axis wraps; 32-bit wrapping neighbours when it does not.
    const auto lattice = [](std::int32_t i, std::int32_t period, std::uint32_t& i0, std::uint32_t& i1) {
        if (period > 0 && i >= 0 && i < period) {  // the common case, without a division
            i0 = static_cast<std::uint32_t>(i);
            i1 = i + 1 == period ? 0u : i0 + 1u;
        } else if (period > 0) {
            const auto wrap = [period](std::int64_t k) {
                const std::int64_t r = k % period;
                return static_cast<std::uint32_t>(r < 0 ? r + period : r);
            };
            i0 = wrap(i);
            i1 = wrap(std::int64_t{i} + 1);
        } else {
            i0 = static_cast<std::uint32_t>(i);
            i1 = i0 + 1u;
        }
    };
    std::uint32_t x0, x1, z0, z1;
    lattice(ix, period_x, x0, x1);
    lattice(iz, period_z, z0, z1);
    const auto lerp = [](float a, float b, float t) { return a + t * (b - a); };
    const float top = lerp(noise_lattice_value(x0, z0, seed), noise_lattice_value(x1, z0, seed), sx);
    const float bottom = lerp(noise_lattice_value(x0, z1, seed), noise_lattice_value(x1, z1, seed), sx);
    return lerp(top, bottom, sz);
}

inline float tiling_value_noise(float x, float z, std::int32_t period, std::uint32_t seed) {
    return tiling_value_noise_xz(x, z, period, period, seed);
}

}  // namespace korvath
