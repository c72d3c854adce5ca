#pragma once
// Settings of the whole process that the program makes once at start, before any thread.

namespace korvath {

// Keeps freed heap memory for reuse instead of handing it back to the system. Every edit
// rebuilds samples, meshes and checks, freeing and allocating megabytes; when the allocator
// returns those pages, every rebuild faults them in afresh, which costs more than the work
// on them. Harmless to call more than once.
void tune_allocator_for_rebuilds();

}  // namespace korvath
