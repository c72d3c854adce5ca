#pragma once
// Large inputs that several benchmark programs share: a 30 km loop and the three terrain
// layers at 513 x 513 nodes.

#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <utility>

#include "doc.hpp"

namespace korvath::bench {

// A closed 30 km road of 400 control points 12 m wide round the origin, rising and falling
// 20 m seven times a lap and banked up to `bank_deg` either way five times.
inline Road long_loop(float bank_deg) {
    Road road;
    road.closed = true;
    road.profile = default_profile();
    const float radius = 30000.0f / (2.0f * std::numbers::pi_v<float>);
    for (int i = 0; i < 400; ++i) {
        const float a = static_cast<float>(i) * 2.0f * std::numbers::pi_v<float> / 400.0f;
        road.points.push_back(CtrlPt{{radius * std::cos(a), 20.0f * std::sin(7.0f * a), radius * std::sin(a)}, 12.0f,
                                     bank_deg * std::sin(5.0f * a), std::nullopt});
    }
    return road;
}

inline constexpr std::uint64_t kLayerSide = 513;

// A layer on the default terrain's grid whose node at column x, row z holds node(x, z).
template <class T, class Node>
Layer<T> layer_of(Node&& node) {
    Grid<T> g{{-1000.0f, -1000.0f}, 3.90625f, kLayerSide, kLayerSide, {}};
    g.data.reserve(kLayerSide * kLayerSide);
    for (std::uint64_t z = 0; z < kLayerSide; ++z) {
        for (std::uint64_t x = 0; x < kLayerSide; ++x) {
            g.data.push_back(node(static_cast<float>(x), static_cast<float>(z)));
        }
    }
    return make_layer(std::move(g));
}

// Gives `doc` all three layers, none of them uniform: gentle sculpted waves, paint that
// cycles through every value of its first two channels, tree density in bands.
inline void give_all_layers(Doc& doc) {
    doc.sculpt = layer_of<float>([](float x, float z) { return 2.5f * std::sin(x * 0.037f) * std::cos(z * 0.021f); });
    doc.paint = layer_of<std::array<std::uint8_t, 4>>([](float x, float z) {
        const auto a = static_cast<std::uint8_t>(static_cast<int>(x + 3 * z) % 256);
        return std::array<std::uint8_t, 4>{a, static_cast<std::uint8_t>(255 - a), 0, 0};
    });
    doc.tree_density =
        layer_of<std::uint8_t>([](float x, float z) { return static_cast<std::uint8_t>(static_cast<int>(x * z) % 200); });
}

}  // namespace korvath::bench
