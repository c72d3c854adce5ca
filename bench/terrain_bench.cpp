// The terrain mesh and the viewport's ground pick on a 513 x 513 terrain with hills.
#include <benchmark/benchmark.h>

#include <cmath>

#include "terrain.hpp"

namespace korvath {
namespace {

HeightGrid hilly_terrain() {
    HeightGrid g = flat_terrain();
    for (std::uint64_t i = 0; i < g.data.size(); ++i) {
        const float x = float(i % g.nx), z = float(i / g.nx);
        g.data[i] = 20.0f * std::sin(x * 0.02f) * std::cos(z * 0.03f);
    }
    return g;
}

void BM_BuildTerrainMesh513(benchmark::State& state) {
    const HeightGrid g = hilly_terrain();
    for (auto _ : state) {
        MeshData mesh = build_terrain_mesh(g, g.data);
        benchmark::DoNotOptimize(mesh);
    }
}
BENCHMARK(BM_BuildTerrainMesh513)->Unit(benchmark::kMillisecond);

// A ray that grazes over the hills and misses: the longest march (20 km).
void BM_IntersectRayMiss513(benchmark::State& state) {
    const HeightGrid g = hilly_terrain();
    for (auto _ : state) {
        auto hit = intersect_ray_with_terrain(g, {0.0f, 100.0f, 0.0f}, {0.0f, 1.0f, 0.0f});
        benchmark::DoNotOptimize(hit);
    }
}
BENCHMARK(BM_IntersectRayMiss513)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace korvath
