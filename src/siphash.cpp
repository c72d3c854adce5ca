#include "siphash.hpp"

#include <highwayhash/sip_hash.h>

namespace korvath {

std::uint64_t siphash13(std::span<const std::uint8_t> bytes, std::uint64_t k0, std::uint64_t k1) {
    const highwayhash::SipHash13State::Key key = {k0, k1};
    // The library copies the last partial block with memcpy, which must not see a null
    // pointer even for zero bytes (an empty span may have one).
    static const char none = 0;
    const char* data = bytes.empty() ? &none : reinterpret_cast<const char*>(bytes.data());
    // It reads only the given bytes: the last block goes through a padded copy.
    return highwayhash::SipHash13(key, data, bytes.size());
}

}  // namespace korvath
