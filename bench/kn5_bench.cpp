// Splitting and writing the kn5 file of a 513 x 513 terrain mesh (263169 vertices, more
// than four 16-bit chunks).
#include <benchmark/benchmark.h>

#include <cmath>

#include "export/kn5.hpp"
#include "terrain.hpp"

namespace korvath {
namespace {

Kn5Mesh terrain_mesh() {
    HeightGrid g = flat_terrain();
    for (std::uint64_t i = 0; i < g.data.size(); ++i) {
        g.data[i] = 20.0f * std::sin(float(i % g.nx) * 0.02f) * std::cos(float(i / g.nx) * 0.03f);
    }
    MeshData mesh = build_terrain_mesh(g, g.data);
    Kn5Mesh m;
    m.name = "1GRASS_0";
    m.vertices = std::move(mesh.vertices);
    m.indices = std::move(mesh.indices);
    return m;
}

void BM_SplitMeshU16Terrain513(benchmark::State& state) {
    const Kn5Mesh m = terrain_mesh();
    for (auto _ : state) {
        auto chunks = split_mesh_u16(m.vertices, m.indices);
        benchmark::DoNotOptimize(chunks);
    }
}
BENCHMARK(BM_SplitMeshU16Terrain513)->Unit(benchmark::kMillisecond);

// write_kn5 splits the meshes itself: this is split plus write.
void BM_WriteKn5Terrain513(benchmark::State& state) {
    Kn5Scene scene;
    scene.meshes.push_back(terrain_mesh());
    scene.materials.push_back(new_kn5_material("ml_ground", "ksMultilayer", false, {}, {}));
    for (auto _ : state) {
        auto bytes = write_kn5(scene, "FBX: track.fbx");
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_WriteKn5Terrain513)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvath
