/*
 * Pins the float-to-integer conversions, the clamp and the grid cell index on inputs where a plain
 * cast or std::clamp would be undefined. Each test calls free functions on literal values, with no
 * host or shared state.
 */
#include "numeric.hpp"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace korvath {
namespace {

TEST(Numeric, SaturatingCastEdges) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(saturating_cast<std::int32_t>(nan), 0);
    EXPECT_EQ(saturating_cast<std::int32_t>(inf), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(saturating_cast<std::int32_t>(-inf), std::numeric_limits<std::int32_t>::min());
    // 2^63 as a float is out of int64's range and must not wrap.
    EXPECT_EQ(saturating_cast<std::int64_t>(9.223372e18f), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(saturating_cast<std::uint8_t>(-3.0f), 0);
    EXPECT_EQ(saturating_cast<std::uint8_t>(300.0f), 255);
    EXPECT_EQ(saturating_cast<std::int32_t>(-2.9f), -2);
}

TEST(Numeric, RoundsHalfAwayFromZero) {
    EXPECT_EQ(round_to<int>(2.5f), 3);
    EXPECT_EQ(round_to<int>(-2.5f), -3);
    // The largest float below one half: adding 0.5f to it rounds up to 1.0f, so floor(x + 0.5f)
    // would give 1.
    EXPECT_EQ(round_to<int>(0.49999997f), 0);
}

TEST(Numeric, ClampToleratesReversedBoundsAndNaN) {
    EXPECT_EQ(clamp_lenient(5.0f, 0.0f, 1.0f), 1.0f);
    EXPECT_EQ(clamp_lenient(5.0f, 2.0f, 1.0f), 2.0f);
    EXPECT_EQ(clamp_lenient(std::numeric_limits<float>::quiet_NaN(), 0.0f, 1.0f), 0.0f);
}

TEST(Numeric, CellIndexIsSixtyFourBit) {
    EXPECT_EQ(cell_index(-0.5f, 10.0f), -1);
    EXPECT_EQ(cell_index(1e30f, 10.0f), std::numeric_limits<std::int64_t>::max());
    // 1e12f is really 999999995904, so a tenth of it, floored, is 99999999590, far beyond 32 bits.
    EXPECT_EQ(cell_index(1e12f, 10.0f), 99999999590LL);
    EXPECT_EQ(cell_index(std::numeric_limits<float>::quiet_NaN(), 10.0f), 0);
}

}  // namespace
}  // namespace korvath
