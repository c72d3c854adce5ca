#pragma once
// Settings of the whole process that the program makes once at start, before any thread.

namespace korvath {

// Keeps freed heap memory for reuse instead of handing it back to the system. Every edit
// rebuilds samples, meshes and checks, freeing and allocating megabytes; when the allocator
// returns those pages, every rebuild faults them in afresh, which costs more than the work
// on them. Harmless to call more than once.
void tune_allocator_for_rebuilds();

// Hands the heap's free pages back to the system, in every thread's arena. For the end of a
// job that allocated far more than an edit does (an export builds hundreds of megabytes on
// the worker threads): the tuning above would otherwise keep up to 256 MiB per arena, and
// each export would leave the process larger.
void release_free_memory();

}  // namespace korvath
