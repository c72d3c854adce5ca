// Entry of every benchmark program: the process is set up as the editor sets itself up, so
// the figures are those the editor sees.
#include <benchmark/benchmark.h>

#include "process.hpp"

int main(int argc, char** argv) {
    korvath::tune_allocator_for_rebuilds();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
