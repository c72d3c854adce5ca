#pragma once
// Small numeric rules shared by every module: float-to-integer conversions that saturate
// (NaN gives 0), rounding half away from zero, a clamp that tolerates reversed bounds, and
// 64-bit cell indices so that huge coordinates from a file never overflow; and an
// allocator for scratch columns that are written in full right after they grow.

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace korvath {

// Angles as the builders and the car's physics take them, rounded to float once.
inline constexpr float kPi = 3.14159265f;
inline constexpr float kTwoPi = 6.2831855f;
inline constexpr float kHalfPi = 1.5707964f;
// The 64-bit golden-ratio step of the SplitMix64 streams that place and shape the trees.
inline constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ull;

// x converted to the integer type I: NaN gives 0, values beyond I's range give its largest
// or smallest value, everything else is truncated toward zero.
template <std::integral I, std::floating_point F>
constexpr I saturating_cast(F x) {
    if (x != x) return 0;
    constexpr F lo = static_cast<F>(std::numeric_limits<I>::min());
    // The largest value as F may round up past the range (2^63 for int64): compare with >=.
    constexpr F hi = static_cast<F>(std::numeric_limits<I>::max());
    if (x <= lo) return std::numeric_limits<I>::min();
    if (x >= hi) return std::numeric_limits<I>::max();
    return static_cast<I>(x);
}

// Rounds half away from zero (2.5 -> 3, -2.5 -> -3), then saturates as above.
template <std::integral I, std::floating_point F>
I round_to(F x) {
    return saturating_cast<I>(std::round(x));
}

// Clamp that never has undefined behaviour: with lo > hi it yields lo, and NaN yields lo.
template <class T>
constexpr T clamp_lenient(T x, T lo, T hi) {
    T m = hi < x ? hi : x;  // NaN x keeps NaN here ...
    return lo < m ? m : lo;  // ... and falls to lo here.
}

// Index of the cell of size `cell` holding coordinate x: floor(x / cell) in 64 bits,
// saturating; NaN gives 0.
inline std::int64_t cell_index(float x, float cell) {
    return saturating_cast<std::int64_t>(std::floor(static_cast<double>(x) / static_cast<double>(cell)));
}

// a * b for sizes, or false when the product does not fit.
inline bool checked_mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
    return !__builtin_mul_overflow(a, b, &out);
}

// a + b and a - b in 64 bits, saturating at the type's ends instead of overflowing.
inline std::int64_t add_saturating(std::int64_t a, std::int64_t b) {
    std::int64_t out;
    if (!__builtin_add_overflow(a, b, &out)) return out;
    return b < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}
inline std::int64_t sub_saturating(std::int64_t a, std::int64_t b) {
    std::int64_t out;
    if (!__builtin_sub_overflow(a, b, &out)) return out;
    return b > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

// a * b in 64 bits, saturating at the type's ends instead of overflowing.
inline std::int64_t mul_saturating(std::int64_t a, std::int64_t b) {
    std::int64_t out;
    if (!__builtin_mul_overflow(a, b, &out)) return out;
    return (a < 0) == (b < 0) ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// k modulo m taken non-negative (m > 0): the index of a sample on a closed list of m
// unique samples, whatever side of it k lies.
inline std::int64_t wrap_index(std::int64_t k, std::int64_t m) {
    const std::int64_t r = k % m;
    return r < 0 ? r + m : r;
}

// Smoothstep s(x) = x^2 (3 - 2x) for x clamped to [0, 1].
// A value that is not a finite number counts as 0 (a broken width, a sound level).
inline float finite_or_zero(float v) { return std::isfinite(v) ? v : 0.0f; }

inline float smoothstep01(float x) {
    x = clamp_lenient(x, 0.0f, 1.0f);
    return x * x * (3.0f - 2.0f * x);
}

// std::allocator that leaves elements grown by resize(n) uninitialised (resize(n, v) still
// fills with v): zeroing a long column that is overwritten next costs as much as writing it.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() = default;
    template <class U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// A float column of scratch: see UninitialisedAllocator.
using ScratchFloats = std::vector<float, UninitialisedAllocator<float>>;

}  // namespace korvath
