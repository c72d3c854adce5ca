// The images of an exported layout: the preview of a scene of about 3 million triangles
// (it is drawn once per layout) and the map line of a 20 km lap on the largest map canvas.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "export/track_images.hpp"

namespace korvath {
namespace {

// A closed ring of `length` m, 1 m apart, radius to match, gently rolling.
std::vector<RoadSample> ring_lap(float length) {
    std::vector<RoadSample> lap;
    const double radius = length / 6.283185307179586;
    const int n = static_cast<int>(length);
    for (int i = 0; i <= n; ++i) {
        const double a = 6.283185307179586 * (i % n) / n;
        RoadSample s;
        s.pos = {float(radius * std::cos(a)), float(5.0 * std::sin(3.0 * a)), float(radius * std::sin(a))};
        s.width = 12.0f;
        s.s = float(i);
        lap.push_back(s);
    }
    return lap;
}

// A rolling square of nodes x nodes vertices 2 km across: 2 (nodes - 1)^2 triangles.
struct Ground {
    std::vector<Vertex> vertices;
    std::vector<std::uint32_t> indices;
};
Ground ground(std::uint32_t nodes) {
    Ground g;
    const float step = 2000.0f / float(nodes - 1);
    for (std::uint32_t z = 0; z < nodes; ++z) {
        for (std::uint32_t x = 0; x < nodes; ++x) {
            Vertex v;
            v.pos = {-1000.0f + step * float(x), 8.0f * std::sin(0.01f * float(x)) * std::cos(0.013f * float(z)),
                     -1000.0f + step * float(z)};
            g.vertices.push_back(v);
        }
    }
    for (std::uint32_t z = 0; z + 1 < nodes; ++z) {
        for (std::uint32_t x = 0; x + 1 < nodes; ++x) {
            const std::uint32_t a = z * nodes + x;
            g.indices.insert(g.indices.end(), {a, a + nodes, a + 1, a + 1, a + nodes, a + nodes + 1});
        }
    }
    return g;
}

void BM_Preview3MTriangles(benchmark::State& state) {
    const Ground g = ground(1226);  // 3.0 M triangles
    const std::vector<RoadSample> lap = ring_lap(5000.0f);
    const PreviewMesh mesh{g.vertices, g.indices, Vec4(0.4f, 0.6f, 0.3f, 1.0f)};
    for (auto _ : state) {
        Rgba8Image image = render_preview_png(std::span(&mesh, 1), lap);
        benchmark::DoNotOptimize(image.pixels.data());
    }
    state.counters["triangles"] = double(g.indices.size() / 3);
}
BENCHMARK(BM_Preview3MTriangles)->Unit(benchmark::kMillisecond);

void BM_MapLine20km(benchmark::State& state) {
    const std::vector<RoadSample> lap = ring_lap(20000.0f);
    // 6.4 km across at 4 m per pixel: the 1600 px canvas.
    std::vector<Vec2> points;
    for (const RoadSample& s : lap) points.emplace_back((s.pos.x + 3200.0f) / 4.0f, (s.pos.z + 3200.0f) / 4.0f);
    for (auto _ : state) {
        Rgba8Image image = draw_polyline_rgba(points, 1600, 1600, 1.5f);
        benchmark::DoNotOptimize(image.pixels.data());
    }
}
BENCHMARK(BM_MapLine20km)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvath
