#pragma once
// The PNG writer behind encode_png and encode_png_rgb: the file libspng's encoder writes with
// its default settings, byte for byte, in less time. libspng tries every filter on every row
// with a scalar loop, and that was most of an export's PNG time (the map's 1600 x 1500 RGBA
// picture above all); here the five filters of a row are tried in one pass over 16 bytes at
// a time. What it writes, as libspng does:
//   signature, IHDR (8-bit samples, no interlace), IDAT chunks of 8192 bytes of the zlib
//   stream each (the last one shorter, never empty), IEND
//   each row filtered with the filter whose bytes, read as signed, have the least sum of
//   magnitudes (the first of equals, in the order None, Sub, Up, Average, Paeth)
//   zlib at its default level, a 32 KiB window, memory level 8, the filtered strategy
// The zlib stream does not depend on how the rows are handed to it, so the same zlib gives
// the same bytes.

#include <cstdint>
#include <span>
#include <vector>

#include "result.hpp"

namespace korvath {

// The PNG file of `pixels`: `height` rows of `width` pixels of `channels` bytes (3: RGB,
// colour type 2; 4: RGBA, colour type 6), top to bottom. The caller has checked the sides
// (neither 0) and that `pixels` holds exactly that many bytes. Fails only when zlib does.
Result<std::vector<std::uint8_t>> write_png(std::uint32_t width, std::uint32_t height,
                                            std::span<const std::uint8_t> pixels, unsigned channels);

}  // namespace korvath
