#pragma once
// Fixtures of the download tests: a temporary folder and terrarium PNG tiles.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "file_bytes.hpp"
#include "image_codec.hpp"
#include "temp_dir.hpp"

namespace korvath::test {

// An RGB PNG (stored as opaque RGBA) of w x h pixels.
inline std::vector<std::uint8_t> encode_png_rgb(std::uint32_t w, std::uint32_t h, const std::vector<std::uint8_t>& rgb) {
    Rgba8Image img;
    img.width = w;
    img.height = h;
    for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) img.pixels.insert(img.pixels.end(), {rgb[i], rgb[i + 1], rgb[i + 2], 255});
    return encode_png(img).value();
}

// Terrarium bytes of a height: height = r * 256 + g + b / 256 - 32768.
inline void terrarium_rgb(float height, std::uint8_t* px) {
    const double v = static_cast<double>(height) + 32768.0;
    const double whole = std::floor(v);
    px[0] = static_cast<std::uint8_t>(static_cast<int>(whole) / 256);
    px[1] = static_cast<std::uint8_t>(static_cast<int>(whole) % 256);
    px[2] = static_cast<std::uint8_t>(std::floor((v - whole) * 256.0));
}

// A 256 x 256 terrarium tile whose every pixel holds height(px, py).
template <class F>
std::vector<std::uint8_t> terrarium_tile(F&& height) {
    std::vector<std::uint8_t> rgb(256 * 256 * 3);
    for (std::uint32_t y = 0; y < 256; ++y) {
        for (std::uint32_t x = 0; x < 256; ++x) terrarium_rgb(height(x, y), &rgb[(y * 256 + x) * 3]);
    }
    return encode_png_rgb(256, 256, rgb);
}

}  // namespace korvath::test
