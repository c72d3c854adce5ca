#pragma once
// The functions of a fuzz target that libFuzzer calls, and the one of libFuzzer's that the
// custom mutators call back: declared once for the targets, the mutator and the replay main
// that stands in for the fuzzer in the tests.

#include <cstddef>
#include <cstdint>

extern "C" {
int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
int LLVMFuzzerInitialize(int* argc, char*** argv);
std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size, unsigned int seed);
std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);
}
