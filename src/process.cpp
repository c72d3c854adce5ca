#include "process.hpp"

#include <malloc.h>

namespace korvath {

void tune_allocator_for_rebuilds() {
    // Up to 256 MiB of free memory stays in the heap; blocks up to 64 MiB come from the heap,
    // not from fresh mappings that are unmapped again on free.
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
}

void release_free_memory() { malloc_trim(0); }

}  // namespace korvath
