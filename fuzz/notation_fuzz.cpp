// Any bytes through the notation reader: a value or a positioned error, never a crash,
// a hang, or unbounded memory or recursion. The first byte picks what is read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_entry_points.hpp"
#include "notation.hpp"

namespace {

using korvath::NotationReader;

// A list of values of one scalar kind.
bool read_scalars(NotationReader& r, std::uint8_t kind) {
    return r.read_list([&] {
        switch (kind % 7) {
        case 0: { float v; return r.read_f32(v); }
        case 1: { double v; return r.read_f64(v); }
        case 2: { std::uint8_t v; return r.read_u8(v); }
        case 3: { std::uint32_t v; return r.read_u32(v); }
        case 4: { std::uint64_t v; return r.read_u64(v); }
        case 5: { bool v; return r.read_bool(v); }
        default: { std::string v; return r.read_string(v); }
        }
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    NotationReader r(text);
    bool ok = r.read_header();
    ok = ok && (data[0] < 128 ? r.skip_value() : read_scalars(r, data[0]));
    ok = ok && r.expect_end();
    if (!ok) {
        const std::string message = r.error().text();
        if (message.empty()) __builtin_trap();
    }
    return 0;
}
