// Ground paint on the 513 x 513 terrain: one brush dab, the automatic paint, the ground
// material and the split of the terrain mesh into its four layer meshes.
#include <benchmark/benchmark.h>

#include <cmath>

#include "ground.hpp"
#include "terrain.hpp"

namespace korvath {
namespace {

// Hills steep enough that the automatic paint blends all the way from R to A.
HeightGrid hilly_terrain() {
    HeightGrid g = flat_terrain();
    for (std::uint64_t i = 0; i < g.data.size(); ++i) {
        const float x = static_cast<float>(i % g.nx), z = static_cast<float>(i / g.nx);
        g.data[i] = 60.0f * std::sin(x * 0.05f) * std::cos(z * 0.07f);
    }
    return g;
}

void BM_PaintDab513(benchmark::State& state) {
    const HeightGrid terrain = hilly_terrain();
    PaintGrid paint = ground_paint_for_terrain(terrain, nullptr);
    int layer = 0;
    for (auto _ : state) {
        paint_ground_brush(paint, 12.3f, -40.7f, 50.0f, layer, 3.0f, 1.0f / 60.0f);
        layer = (layer + 1) % 4;
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PaintDab513)->Unit(benchmark::kMicrosecond);

void BM_AutomaticPaint513(benchmark::State& state) {
    const HeightGrid terrain = hilly_terrain();
    for (auto _ : state) {
        PaintGrid paint = ground_paint_for_terrain(terrain, nullptr);
        benchmark::DoNotOptimize(paint);
    }
}
BENCHMARK(BM_AutomaticPaint513)->Unit(benchmark::kMillisecond);

void BM_BuildGroundMaterial513(benchmark::State& state) {
    const HeightGrid terrain = hilly_terrain();
    const PaintGrid paint = ground_paint_for_terrain(terrain, nullptr);
    const std::array<std::string, 4> names{"grass", "gravel", "dirt", "rock"};
    build_ground_material(terrain, paint, names);  // fills the texture cache first
    for (auto _ : state) {
        GroundMaterial m = build_ground_material(terrain, paint, names);
        benchmark::DoNotOptimize(m);
    }
}
BENCHMARK(BM_BuildGroundMaterial513)->Unit(benchmark::kMillisecond);

void BM_SplitTerrainMesh513(benchmark::State& state) {
    const HeightGrid terrain = hilly_terrain();
    const PaintGrid paint = ground_paint_for_terrain(terrain, nullptr);
    const MeshData mesh = build_terrain_mesh(terrain, terrain.data);
    for (auto _ : state) {
        std::array<MeshData, 4> parts = split_terrain_mesh_by_paint(mesh, paint.data);
        benchmark::DoNotOptimize(parts);
    }
}
BENCHMARK(BM_SplitTerrainMesh513)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvath
