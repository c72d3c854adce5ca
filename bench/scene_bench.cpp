// The shared kn5 scene of a large export: the 513 x 513 flat terrain cut into its ground
// layers, 20,000 trees with their collider and batches, and 500 props of six models. The
// first run of the process meets cold caches (textures, average colours, DDS files, tree
// models); later runs find them warm, as a second export in one session does.
#include <benchmark/benchmark.h>

#include "export/scene.hpp"
#include "large_track.hpp"
#include "terrain.hpp"

namespace korvath {
namespace {

void shared_scene(benchmark::State& state) {
    const Doc doc = bench::dressed_five_km_doc(500, 250.0f);
    const HeightGrid terrain = flat_terrain();
    std::size_t meshes = 0;
    for (auto _ : state) {
        Kn5SceneBuilder builder = new_kn5_scene_builder();
        const Status built = build_shared_kn5_scene(builder, doc, terrain);
        if (!built) state.SkipWithError(built.error().c_str());
        meshes = builder.meshes.size();
        benchmark::DoNotOptimize(builder.meshes.data());
    }
    state.counters["meshes"] = static_cast<double>(meshes);
}

// Registered first, so it is the process's first run: cold caches.
void BM_SharedSceneCold(benchmark::State& state) { shared_scene(state); }
BENCHMARK(BM_SharedSceneCold)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SharedSceneWarm(benchmark::State& state) { shared_scene(state); }
BENCHMARK(BM_SharedSceneWarm)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvath
