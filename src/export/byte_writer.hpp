#pragma once
// A growing byte buffer that writes numbers little-endian, as the kn5 and DDS formats
// store them. The host is little-endian (x86-64, arm64), so floats and whole records are
// copied as they lie in memory.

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
    // items[at[0]], items[at[1]], ... copied as they lie in memory, the buffer grown once.
    template <class T>
    void gathered(std::span<const T> items, std::span<const std::uint32_t> at) {
        static_assert(std::is_trivially_copyable_v<T>);
        const std::size_t start = bytes_.size();
        bytes_.resize(start + at.size() * sizeof(T));
        std::uint8_t* out = bytes_.data() + start;
        for (std::uint32_t i : at) {
            assert(i < items.size() && "gathered index inside the items");
            std::memcpy(out, &items[i], sizeof(T));
            out += sizeof(T);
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
