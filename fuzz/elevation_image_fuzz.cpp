// Any bytes through the elevation-image decoder: an RGB tile of the size it states or a
// message, never a crash, a read past the bytes or an allocation beyond the side bound.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_entry_points.hpp"
#include "geo/tiles.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const korvath::Result<korvath::ElevationTile> tile = korvath::decode_elevation_image(std::span(data, size));
    if (!tile) {
        if (tile.error().empty()) __builtin_trap();
        return 0;
    }
    if (tile->width == 0 || tile->height == 0 || tile->width > korvath::max_elevation_image_side ||
        tile->height > korvath::max_elevation_image_side ||
        tile->rgb.size() != std::size_t{tile->width} * tile->height * 3) {
        __builtin_trap();
    }
    return 0;
}
