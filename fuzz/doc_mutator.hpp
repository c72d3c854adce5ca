#pragma once
// A libFuzzer mutator for project files that mostly keeps them loadable: the bytes are read
// as a document, a few edits are made to the document (hostile numbers in any float or
// count, degenerate and huge roads, many layouts, odd layers and props) and it is written
// back as text. Bytes that do not load, and one call in four, get libFuzzer's own byte
// mutations instead, so the text around the values is explored too.

#include <cstddef>
#include <cstdint>
#include <random>

#include "doc.hpp"

namespace korvath {

// A few random edits of `doc` (one to four), drawn from `rng`.
void mutate_doc(Doc& doc, std::mt19937& rng);

// LLVMFuzzerCustomMutator's contract: mutates data[0, size) in place into at most max_size
// bytes and returns the new size.
std::size_t mutate_project_bytes(std::uint8_t* data, std::size_t size, std::size_t max_size, unsigned int seed);

}  // namespace korvath
