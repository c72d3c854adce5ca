// Decoding the compiled-in material images, and the warm material lookup that every scene
// rebuild makes thousands of times.
#include <benchmark/benchmark.h>

#include "assets.hpp"

namespace korvath {
namespace {

// All 23 colour images, as the first preview of a run decodes them (no cache involved).
void BM_DecodeBuiltInColourImages(benchmark::State& state) {
    for (auto _ : state) {
        std::size_t bytes = 0;
        for (const MaterialEntry& e : material_library()) {
            if (!e.albedo.empty()) bytes += decode_embedded_image(e.albedo).pixels.size();
        }
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_DecodeBuiltInColourImages)->Unit(benchmark::kMillisecond);

// The same with the 20 normal images.
void BM_DecodeBuiltInColourAndNormalImages(benchmark::State& state) {
    for (auto _ : state) {
        std::size_t bytes = 0;
        for (const MaterialEntry& e : material_library()) {
            if (!e.albedo.empty()) bytes += decode_embedded_image(e.albedo).pixels.size();
            if (!e.normal.empty()) bytes += decode_embedded_image(e.normal).pixels.size();
        }
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_DecodeBuiltInColourAndNormalImages)->Unit(benchmark::kMillisecond);

// A cache hit: one lock and map lookup for the colour, one for the normal map, two names.
void BM_MaterialByNameWarm(benchmark::State& state) {
    const char* names[] = {"asphalt_dark", "kerb_red", "grass", "steel_corrugated", "Unknown"};
    for (const char* n : names) benchmark::DoNotOptimize(material_by_name(n));
    std::size_t i = 0;
    for (auto _ : state) {
        MaterialRef m = material_by_name(names[i++ % std::size(names)]);
        benchmark::DoNotOptimize(m);
    }
}
BENCHMARK(BM_MaterialByNameWarm)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_MaterialByNameWarm)->Threads(8)->Unit(benchmark::kNanosecond);

void BM_TextureByNameWarm(benchmark::State& state) {
    benchmark::DoNotOptimize(texture_by_name("asphalt_dark"));
    for (auto _ : state) benchmark::DoNotOptimize(texture_by_name("asphalt_dark"));
}
BENCHMARK(BM_TextureByNameWarm)->Unit(benchmark::kNanosecond);

}  // namespace
}  // namespace korvath
