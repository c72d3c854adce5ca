// One sculpt dab of radius 50 m on the 513 x 513 flat terrain's layer, per mode.
#include <benchmark/benchmark.h>

#include "sculpt.hpp"
#include "terrain.hpp"

namespace korvath {
namespace {

void BM_SculptDab513(benchmark::State& state) {
    const HeightGrid base = flat_terrain();
    SculptGrid layer = grid_filled_with(base, 0.0f);
    const SculptBrush brush{50.0f, 3.0f, 2.0f, static_cast<SculptMode>(state.range(0))};
    for (auto _ : state) {
        apply_sculpt_brush(layer, base, 12.3f, -40.7f, brush, 1.0f / 60.0f);
        benchmark::ClobberMemory();
    }
    state.SetLabel(std::string(sculpt_mode_label(brush.mode)));
}
BENCHMARK(BM_SculptDab513)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace korvath
