#pragma once
// Settings of the whole process that the program makes once at start, before any thread, and
// the heap's free memory handed back or made ready.

#include <cstddef>

namespace korvath {

// Keeps freed heap memory for reuse instead of handing it back to the system. Every edit
// rebuilds samples, meshes and checks, freeing and allocating megabytes; when the allocator
// returns those pages, every rebuild faults them in afresh, which costs more than the work
// on them. All threads share one heap: the pool's threads build an edit's meshes in no fixed
// share, and memory freed by one thread's heap serves no other, so with a heap per thread the
// frame after any change of that share faulted in fresh pages for what other heaps held
// free. Harmless to call more than once.
void tune_allocator_for_rebuilds();

// Hands the heap's free pages back to the system. For a process that wants to start over
// small (the benchmarks between editors); the editor itself keeps its freed heap, which its
// next rebuild reuses.
void release_free_memory();

// Makes the heap's free memory resident, at least `bytes` of it: every free chunk inside the
// heap, and from its top what those fall short of, are taken in blocks, every page written,
// and given back. The next allocations of that much then find their pages there instead of
// faulting each one in; each new page costs more than filling it. For the moment before a
// burst of allocation the user waits for less than for that burst: after a project opens,
// before its first edit copies the kept meshes. 0 does nothing.
void warm_free_heap(std::size_t bytes);

}  // namespace korvath
