#pragma once
// The bytes of a file, for tests that compare or decode what the program wrote or hand it
// files of their own.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace korvath::test {

// The whole file; empty when it cannot be opened (the comparison that follows then fails).
// Read in one go: the tests' own code is unoptimised, and a character at a time through the
// stream takes seconds over a track's kn5 files.
inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary | std::ios::ate);
    const std::streamoff size = in.tellg();
    if (size <= 0) return {};
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), size);
    if (!in) return {};
    return bytes;
}

// Writes `bytes` as the whole file at `p`, replacing what was there. Unchecked: a file that
// could not be written fails the test where it is read.
inline void write_bytes(const std::filesystem::path& p, std::span<const std::uint8_t> bytes) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// The whole file as text; empty when it cannot be opened.
inline std::string read_text(const std::filesystem::path& p) {
    const std::vector<std::uint8_t> bytes = read_bytes(p);
    return {bytes.begin(), bytes.end()};
}

// Everything below `root` without following links: "dir/" for folders, "name -> target" for
// links, files with their contents; two trees compare equal when a reader would find the same.
inline std::map<std::string, std::string> file_tree(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = it->path().lexically_relative(root).string();
        if (it->is_symlink()) {
            out[rel + " -> " + fs::read_symlink(it->path()).string()] = "";
        } else if (it->is_directory()) {
            out[rel + "/"] = "";
        } else {
            out[rel] = read_text(it->path());
        }
    }
    return out;
}

}  // namespace korvath::test
