// Writing and reading the node data of one 513 x 513 layer: 263,169 floats (a sculpt
// layer) and 263,169 tuples of four 8-bit integers (a paint layer), one node per line.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "notation.hpp"

namespace korvath {
namespace {

constexpr std::size_t kNodes = 513 * 513;

// Smooth waves between -12 and 12, stored row by row: node 514 is column 1, row 1. Most values
// have a fractional part, so number formatting gets real work.
std::vector<float> heights() {
    std::vector<float> v(kNodes);
    for (std::size_t i = 0; i < kNodes; ++i) {
        v[i] = 12.0f * std::sin(static_cast<float>(i % 513) * 0.05f) * std::cos(static_cast<float>(i / 513) * 0.03f);
    }
    return v;
}

// As 7 and 256 share no factor, the first channel takes all 256 values before it repeats, which
// mixes numbers of one, two and three digits. Node 40 holds {24, 231, 0, 0}, as 280 % 256 = 24,
// and node 3 holds {21, 234, 0, 255}.
std::vector<std::array<std::uint8_t, 4>> weights() {
    std::vector<std::array<std::uint8_t, 4>> v(kNodes);
    for (std::size_t i = 0; i < kNodes; ++i) {
        const auto a = static_cast<std::uint8_t>(i * 7 % 256);
        v[i] = {a, static_cast<std::uint8_t>(255 - a), 0, static_cast<std::uint8_t>(i % 3 == 0 ? 255 : 0)};
    }
    return v;
}

// Writes a record whose one field, "data", is a list of n elements. `node(e, i)` must write the
// value of element i to the writer it is handed.
template <class WriteNode>
std::string write_data(std::size_t n, WriteNode&& node) {
    NotationWriter w;
    // Room for 24 bytes an element, about 6.3 MB for a whole layer, taken up front to spare
    // regrowth while writing.
    w.reserve(n * 24);
    w.open_record();
    w.field("data", [&](NotationWriter& l) {
        l.open_list();
        for (std::size_t i = 0; i < n; ++i) l.element([&](NotationWriter& e) { node(e, i); });
        l.close_list();
    });
    w.close_record();
    // finish() is called on an rvalue, so `w` is not to be used after this.
    return std::move(w).finish().value();
}

std::string write_floats(const std::vector<float>& v) {
    return write_data(v.size(), [&](NotationWriter& e, std::size_t i) { e.f32(v[i]); });
}

std::string write_tuples(const std::vector<std::array<std::uint8_t, 4>>& v) {
    return write_data(v.size(), [&](NotationWriter& e, std::size_t i) {
        e.open_tuple();
        for (std::uint8_t c : v[i]) e.member([&](NotationWriter& m) { m.uint(c); });
        e.close_tuple();
    });
}

// Must match the field name that write_data writes.
constexpr std::string_view kDataKey[] = {"data"};

// Reads back what write_data wrote. `node(r)` is called once for the list and returns the callback
// that reads a single element and reports success with a bool.
template <class ReadNode>
void read_data(std::string_view text, ReadNode&& node) {
    NotationReader r(text);
    // The key index is ignored because there is just one key. The end check runs only if the
    // record was read.
    const bool ok = r.read_record("Grid", kDataKey, 1, [&](std::size_t) { return r.read_list(node(r)); }) &&
                    r.expect_end();
    // The text comes from this program's own writer, so a failed read ends the run rather than
    // yield a time for half a parse.
    if (!ok) std::abort();
}

void BM_WriteFloats(benchmark::State& state) {
    const auto v = heights();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = write_floats(v);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    // Throughput counts bytes of text, not of the nodes in memory.
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}

void BM_ReadFloats(benchmark::State& state) {
    const std::string text = write_floats(heights());
    for (auto _ : state) {
        // A fresh vector each time, without a reserve, so its growth is part of the measured time,
        // as in BM_ReadTuples.
        std::vector<float> out;
        read_data(text, [&](NotationReader& r) {
            return [&] {
                float f = 0;
                if (!r.read_f32(f)) return false;
                out.push_back(f);
                return true;
            };
        });
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(text.size() * state.iterations()));
}

void BM_WriteTuples(benchmark::State& state) {
    const auto v = weights();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = write_tuples(v);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}

void BM_ReadTuples(benchmark::State& state) {
    const std::string text = write_tuples(weights());
    for (auto _ : state) {
        std::vector<std::array<std::uint8_t, 4>> out;
        read_data(text, [&](NotationReader& r) {
            return [&] {
                // The cell is appended only after all four channels were read, so a failed tuple
                // leaves nothing in `out`.
                std::array<std::uint8_t, 4> cell{};
                if (!r.read_tuple(4, "an array of length 4", [&](std::size_t i) { return r.read_u8(cell[i]); })) {
                    return false;
                }
                out.push_back(cell);
                return true;
            };
        });
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(text.size() * state.iterations()));
}

BENCHMARK(BM_WriteFloats)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFloats)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteTuples)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadTuples)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvath
