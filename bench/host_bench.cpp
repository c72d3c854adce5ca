// One empty frame of the null host: the floor every GUI frame of the editor stands on.
// After the first frames it must allocate nothing.
#include <benchmark/benchmark.h>

#include "alloc_counter.hpp"
#include "host_null.hpp"

namespace {

using korvath::bench::allocation_count;

void BM_EmptyNullHostFrame(benchmark::State& state) {
    ImGui::SetAllocatorFunctions(korvath::bench::counting_imgui_alloc, korvath::bench::counting_imgui_free);
    const long at_start = allocation_count();
    korvath::NullHost host;
    for (int i = 0; i < 10; ++i) {  // warm up: windows, draw lists and buffers reach their size
        host.begin_frame();
        host.end_frame();
    }
    const long before = allocation_count();
    for (auto _ : state) {
        host.begin_frame();
        host.end_frame();
    }
    const long in_loop = allocation_count() - before;
    // The loop's count includes the benchmark library's own rare allocations; 1000 frames
    // outside it count the host's alone.
    const long after = allocation_count();
    for (int i = 0; i < 1000; ++i) {
        host.begin_frame();
        host.end_frame();
    }
    const long outside = allocation_count() - after;
    state.counters["allocs_setting_up"] = static_cast<double>(before - at_start);  // the count works
    state.counters["allocs_per_frame"] =
        benchmark::Counter(static_cast<double>(in_loop) / static_cast<double>(state.iterations()));
    state.counters["allocs_in_1000_frames"] = static_cast<double>(outside);
}
BENCHMARK(BM_EmptyNullHostFrame);

}  // namespace
