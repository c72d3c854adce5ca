#pragma once
// A growing byte buffer that writes numbers little-endian, as the kn5 and DDS formats
// store them. The host is little-endian (x86-64, arm64), so floats and whole records are
// copied as they lie in memory.

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

namespace korvath {

static_assert(std::endian::native == std::endian::little, "the binary writers copy host-order numbers");

// A text file's bytes, as the writers of the export's text files hand them over.
inline std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

class ByteWriter {
public:
    void reserve(std::size_t n) { bytes_.reserve(n); }
    std::size_t size() const { return bytes_.size(); }

    void u8(std::uint8_t v) { bytes_.push_back(v); }
    void u16(std::uint16_t v) { put(v); }
    void u32(std::uint32_t v) { put(v); }
    void f32(float v) { put(v); }

    // A length that must fit the format's 32-bit count field; callers keep their lists
    // far below that, so a larger one is a bug.
    void count(std::size_t n) {
        assert(n <= std::numeric_limits<std::uint32_t>::max() && "count beyond 32 bits");
        u32(static_cast<std::uint32_t>(n));
    }

    // The bytes as they are, with no length in front (magic numbers, whole files).
    void raw(std::span<const std::uint8_t> data) { bytes_.insert(bytes_.end(), data.begin(), data.end()); }
    void raw(std::string_view text) { bytes_.insert(bytes_.end(), text.begin(), text.end()); }

    // A u32 byte count followed by the text's bytes, no terminator.
    void string(std::string_view text) {
        count(text.size());
        raw(text);
    }

    // Plain records (floats, vertices) copied as they lie in memory.
    template <class T>
    void records(std::span<const T> items) {
        static_assert(std::is_trivially_copyable_v<T>);
        // Inserted from a byte range, not resized and copied over: the buffer's pages are
        // written once.
        const auto* p = reinterpret_cast<const std::uint8_t*>(items.data());
        bytes_.insert(bytes_.end(), p, p + items.size_bytes());
    }
    // items[at[0]], items[at[1]], ... copied as they lie in memory. They are gathered a
    // few kilobytes at a time and inserted, not written over a grown buffer: growing it
    // zero-fills what is then written (most of a kn5 file's bytes).
    template <class T>
    void gathered(std::span<const T> items, std::span<const std::uint32_t> at) {
        static_assert(std::is_trivially_copyable_v<T>);
        constexpr std::size_t kRun = std::max<std::size_t>(1, 4096 / sizeof(T));
        alignas(T) std::uint8_t run[kRun * sizeof(T)];
        for (std::size_t k = 0; k < at.size(); k += kRun) {
            const std::size_t n = std::min(kRun, at.size() - k);
            for (std::size_t j = 0; j < n; ++j) {
                assert(at[k + j] < items.size() && "gathered index inside the items");
                std::memcpy(run + j * sizeof(T), &items[at[k + j]], sizeof(T));
            }
            bytes_.insert(bytes_.end(), run, run + n * sizeof(T));
        }
    }
    template <class T>
    void record(const T& item) {
        records(std::span<const T>(&item, 1));
    }

    void zeros(std::size_t n) { bytes_.resize(bytes_.size() + n, 0); }

    // The bytes so far, and emptying the buffer (its memory kept) once they were handed on.
    std::span<const std::uint8_t> view() const { return bytes_; }
    void clear() { bytes_.clear(); }

    std::vector<std::uint8_t> take() && { return std::move(bytes_); }

private:
    template <class T>
    void put(T v) {
        std::uint8_t b[sizeof(T)];
        std::memcpy(b, &v, sizeof(T));
        bytes_.insert(bytes_.end(), b, b + sizeof(T));
    }

    std::vector<std::uint8_t> bytes_;
};

}  // namespace korvath
