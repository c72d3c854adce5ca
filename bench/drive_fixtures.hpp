#pragma once
// The benchmarks' large drive world: a ring road of 300,000 ground triangles with a wall of
// 20,000 along its outside.

#include <cmath>
#include <vector>

#include "drive/world.hpp"

namespace korvath::bench {

// A ring road of 300,000 ground triangles (radius 700 m, 30 m of dressed width in 30
// strips, gently rolling, 5,000 segments of about 0.9 m) with a 1 m wall of 20,000
// triangles along its outside, over flat terrain.
inline DriveWorldParts big_track_parts() {
    DriveWorldParts parts;
    parts.terrain.origin = {-1000.0f, -1000.0f};
    parts.terrain.spacing = 3.90625f;
    parts.terrain.nx = parts.terrain.nz = 513;
    parts.terrain.data.assign(513 * 513, -2.0f);
    parts.paint = {parts.terrain.origin, parts.terrain.spacing, 513, 513,
                   std::vector<std::array<std::uint8_t, 4>>(513 * 513, {255, 0, 0, 0})};
    const int segments = 5000, strips = 30;  // 5,000 x 30 x 2 = 300,000 triangles
    const int columns = 10000;               // 10,000 x 2 = 20,000 wall triangles
    const float radius = 700.0f, width = 30.0f;
    auto height = [](float a) { return 0.5f * std::sin(7.0f * a); };
    MeshData road;
    for (int i = 0; i <= segments; ++i) {
        const float a = 6.2831855f * float(i) / float(segments);
        const Vec3 out{std::cos(a), 0.0f, std::sin(a)};
        for (int k = 0; k <= strips; ++k) {
            const float r = radius - width / 2 + width * float(k) / float(strips);
            road.vertices.push_back(Vertex{out * r + Vec3{0, height(a), 0}, Vec3{0, 1, 0}, Vec2{0}, Vec3{0}});
        }
    }
    for (int i = 0; i < segments; ++i) {
        for (int k = 0; k < strips; ++k) {
            const auto a = static_cast<std::uint32_t>(i * (strips + 1) + k), b = a + 1;
            const auto c = static_cast<std::uint32_t>((i + 1) * (strips + 1) + k), d = c + 1;
            road.indices.insert(road.indices.end(), {a, c, d, a, d, b});
        }
    }
    MeshData wall;
    for (int i = 0; i <= columns; ++i) {
        const float a = 6.2831855f * float(i) / float(columns);
        const Vec3 p = Vec3{std::cos(a), 0.0f, std::sin(a)} * (radius + width / 2 + 1.0f) + Vec3{0, height(a), 0};
        wall.vertices.push_back(Vertex{p, Vec3{0}, Vec2{0}, Vec3{0}});
        wall.vertices.push_back(Vertex{p + Vec3{0, 1, 0}, Vec3{0}, Vec2{0}, Vec3{0}});
    }
    for (std::uint32_t i = 0; i + 3 < wall.vertices.size(); i += 2) {
        wall.indices.insert(wall.indices.end(), {i, i + 1, i + 3, i, i + 3, i + 2});
    }
    parts.track.push_back(SceneMesh{std::move(road), MaterialRef{}, "road", "ROAD"});
    parts.track.push_back(SceneMesh{std::move(wall), MaterialRef{}, "barrier", "WALL"});
    return parts;
}

}  // namespace korvath::bench
