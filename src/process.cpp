#include "process.hpp"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#ifdef KORVATH_TCMALLOC
#include <gperftools/malloc_extension.h>
#endif

namespace korvath {

#ifdef KORVATH_TCMALLOC

void tune_allocator_for_rebuilds() {
    // Freed pages stay with the heap until release_free_memory hands them back: returned on
    // the allocator's own schedule, they fault in afresh on the next rebuild.
    MallocExtension::instance()->SetMemoryReleaseRate(0.0);
}

void release_free_memory() { MallocExtension::instance()->ReleaseFreeMemory(); }

void warm_free_heap(std::size_t bytes) {
    // The page heap's free pages that it holds mapped were written by the blocks they served
    // (it asks the system for little more than it hands out, and never hands pages back on
    // its own): only what they fall short of is taken from the system here.
    std::size_t free_mapped = 0;
    MallocExtension::instance()->GetNumericProperty("tcmalloc.pageheap_free_bytes", &free_mapped);
    bytes = bytes > free_mapped ? bytes - free_mapped : 0;
    if (bytes == 0) return;
    // Blocks of this size and more come from the page heap and go back to it whole; written
    // and freed, they leave that much of it resident for the allocations that follow.
    constexpr std::size_t kBlock = std::size_t{16} << 20;
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<void*> blocks;
    for (std::size_t taken = 0; taken < bytes;) {
        const std::size_t size = std::min(kBlock, std::max(bytes - taken, std::size_t{1} << 20));
        void* p = std::malloc(size);
        if (p == nullptr) break;
        auto* bytes_of = static_cast<volatile char*>(p);
        for (std::size_t at = 0; at < size; at += page) bytes_of[at] = 0;
        blocks.push_back(p);
        taken += size;
    }
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) std::free(*it);
}

#else

void tune_allocator_for_rebuilds() {
    // One heap for every thread (see the header).
    mallopt(M_ARENA_MAX, 1);
    // Up to 512 MiB of free memory stays at the heap's top, and a trim leaves 256 MiB of it:
    // an edit of a big project frees and allocates a copy of its meshes, some 150 MiB.
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
    mallopt(M_TOP_PAD, 256 << 20);
    // Blocks up to 64 MiB come from the heap, not from fresh mappings unmapped on free.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
}

void release_free_memory() { malloc_trim(0); }

void warm_free_heap(std::size_t bytes) {
    if (bytes == 0) return;
    // Every free chunk inside the heap (of 64 KiB and more) is taken and written, since the
    // next allocations take those before the top; then the top, grown by the pad above and
    // resident only as far as it was ever used, gives what they fall short of. A block came
    // from the top when the top shrank. Written pages that were resident cost a store each.
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const struct mallinfo2 start = mallinfo2();
    const std::size_t inside = start.fordblks > start.keepcost ? start.fordblks - start.keepcost : 0;
    const std::size_t from_top = bytes > inside ? bytes - inside : 0;
    const std::size_t bound = start.fordblks + bytes;  // whatever the sizes, no more is taken
    std::vector<void*> blocks;
    std::size_t taken = 0, top_taken = 0;
    const auto keep = [&](void* p, std::size_t size) {
        auto* bytes_of = static_cast<volatile char*>(p);
        for (std::size_t at = 0; at < size; at += page) bytes_of[at] = 0;
        blocks.push_back(p);
        taken += size;
    };
    // Below the mapping threshold, so every block comes from the heap and goes back to it.
    for (std::size_t size = std::size_t{16} << 20; size >= (std::size_t{64} << 10) && taken < bound; size /= 4) {
        while (taken < bound) {
            const std::size_t top_before = mallinfo2().keepcost;
            void* p = std::malloc(size);
            if (p == nullptr) break;
            if (mallinfo2().keepcost < top_before) {
                if (top_taken >= from_top) {
                    std::free(p);
                    break;
                }
                top_taken += size;
            }
            keep(p, size);
        }
    }
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) std::free(*it);
}

#endif

}  // namespace korvath
