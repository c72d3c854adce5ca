// One empty frame of the null host: the floor every GUI frame of the editor stands on.
// Heap allocations are counted through a counting operator new and ImGui's own allocator
// hooks (ImGui allocates with malloc, not new); after the first frames there must be none.
#include <atomic>
#include <cstdlib>
#include <new>

#include <benchmark/benchmark.h>

#include "host_null.hpp"

namespace {

std::atomic<long> g_allocations{0};

void* imgui_alloc(std::size_t size, void*) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size);
}
void imgui_free(void* p, void*) { std::free(p); }

void BM_EmptyNullHostFrame(benchmark::State& state) {
    ImGui::SetAllocatorFunctions(imgui_alloc, imgui_free);
    const long at_start = g_allocations.load();
    korvath::NullHost host;
    for (int i = 0; i < 10; ++i) {  // warm up: windows, draw lists and buffers reach their size
        host.begin_frame();
        host.end_frame();
    }
    const long before = g_allocations.load();
    for (auto _ : state) {
        host.begin_frame();
        host.end_frame();
    }
    const long in_loop = g_allocations.load() - before;
    // The loop's count includes the benchmark library's own rare allocations; 1000 frames
    // outside it count the host's alone.
    const long after = g_allocations.load();
    for (int i = 0; i < 1000; ++i) {
        host.begin_frame();
        host.end_frame();
    }
    const long outside = g_allocations.load() - after;
    state.counters["allocs_setting_up"] = static_cast<double>(before - at_start);  // the count works
    state.counters["allocs_per_frame"] =
        benchmark::Counter(static_cast<double>(in_loop) / static_cast<double>(state.iterations()));
    state.counters["allocs_in_1000_frames"] = static_cast<double>(outside);
}
BENCHMARK(BM_EmptyNullHostFrame);

}  // namespace

// The replacements pair malloc with free; GCC cannot tell they belong together.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
