#pragma once
// Settings of the whole process that the program makes once at start, before any thread, and
// the heap's free memory handed back or made ready.

#include <cstddef>

namespace korvath {

// Keeps freed heap memory for reuse instead of handing it back to the system. Every edit
// rebuilds samples, meshes and checks, freeing and allocating megabytes; when the allocator
// returns those pages, every rebuild faults them in afresh, which costs more than the work
// on them. Memory one thread frees must serve the others: the pool's threads build an
// edit's meshes in no fixed share, and with a heap per thread the frame after any change of
// that share faulted in fresh pages for what other heaps held free.
//
// The program's allocator is tcmalloc where it is built with it (KORVATH_TCMALLOC): its
// large blocks come from one page heap that every thread shares, and its small ones from
// per-thread caches, so the pool's threads do not queue on one lock as they do on glibc's
// single heap. Without it (the sanitizer builds) glibc's heap is set to one arena for every
// thread. Harmless to call more than once.
void tune_allocator_for_rebuilds();

// Hands the heap's free pages back to the system. The editor does it once it has rested a
// second after an edit or a job (settle_heap in frame.hpp): between the rebuilds of a drag
// it keeps its freed heap, which the next rebuild reuses. Also for a process that wants to
// start over small (the benchmarks between editors).
void release_free_memory();

// Makes the heap's free memory resident, at least `bytes` of it: taken in blocks, every page
// written, and given back (glibc: every free chunk inside the heap, and from its top what
// those fall short of). The next allocations of that much then find their pages there instead of
// faulting each one in; each new page costs more than filling it. For the moment before a
// burst of allocation the user waits for less than for that burst: after a project opens,
// before its first edit copies the kept meshes. 0 does nothing.
void warm_free_heap(std::size_t bytes);

}  // namespace korvath
