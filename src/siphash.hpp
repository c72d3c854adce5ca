#pragma once
// SipHash-1-3 (Aumasson and Bernstein's SipHash with one compression round per block and
// three finalisation rounds), from Debian's highwayhash library: the content hash behind
// texture names that must change whenever their pixels do.

#include <cstdint>
#include <span>

namespace korvath {

// SipHash-1-3 of `bytes` under the 128-bit key whose first eight bytes, read little-endian,
// are k0 and whose last eight are k1. Any length, the empty message included; the result
// does not depend on the machine's byte order.
std::uint64_t siphash13(std::span<const std::uint8_t> bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

}  // namespace korvath
