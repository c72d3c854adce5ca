#pragma once
// Counts heap allocations of a benchmark program: a replacement operator new (include this
// header in exactly one source of the program) and hooks for ImGui's own allocator, which
// takes malloc, not new. Read allocation_count() around the code under test, and set up
// counters only after the second read: a counter's name is itself allocated.

#include <atomic>
#include <cstdlib>
#include <new>

namespace korvath::bench {

inline std::atomic<long> g_allocations{0};

inline long allocation_count() { return g_allocations.load(std::memory_order_relaxed); }

inline void* counting_imgui_alloc(std::size_t size, void*) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size);
}
inline void counting_imgui_free(void* p, void*) { std::free(p); }

}  // namespace korvath::bench

// The replacements pair malloc with free; GCC cannot tell they belong together.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    korvath::bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
