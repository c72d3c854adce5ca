#pragma once
// The bytes of a file, for tests that compare or decode what the program wrote.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace korvath::test {

// The whole file; empty when it cannot be opened (the comparison that follows then fails).
inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace korvath::test
