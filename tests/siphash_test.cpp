/*
 * Checks siphash13 against known hashes of prefixes of one counting message, all under one key.
 */
#include "siphash.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace korvath {
namespace {

TEST(Siphash13, ReferenceVectors) {
    // The SipHash-1-3 reference vectors: key 00 01 .. 0f, message 00 01 .. (n - 1).
    struct Row {
        std::size_t length;
        std::uint64_t hash;
    };
    // Lengths 7, 8 and 9, then 15 and 16, stand on both sides of SipHash's 8-byte words, so its
    // last block holds seven message bytes, none or one.
    const std::vector<Row> rows = {
        {0, 0xabac0158050fc4dc}, {1, 0xc9f49bf37d57ca93},  {7, 0xd3927d989bb11140},  {8, 0x369095118d299a8e},
        {9, 0x25a48eb36c063de4}, {15, 0xd320d86d2a519956}, {16, 0xcc4fdd1a7d908b66}, {63, 0x9d199062b7bbb3a8},
    };
    std::array<std::uint8_t, 64> message{};
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.length);
        // The key goes in as two little-endian words: bytes 00 .. 07 read as 0x0706050403020100.
        EXPECT_EQ(siphash13(std::span(message).first(row.length), 0x0706050403020100, 0x0f0e0d0c0b0a0908), row.hash);
    }
}

}  // namespace
}  // namespace korvath
