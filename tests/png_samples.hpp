#pragma once
// PNG files of every colour type, bit depth and interlace, written on the spot from noise so
// that every sample of the picture matters to the decoder's result.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <zlib.h>

namespace korvath::test {

struct PngLayout {
    std::uint32_t width = 1, height = 1;
    std::uint8_t colour_type = 6;  // 0 grey, 2 RGB, 3 palette, 4 grey + alpha, 6 RGBA
    std::uint8_t bit_depth = 8;
    bool interlaced = false;
    bool transparency = false;  // a tRNS chunk (grey, RGB and palette pictures)
    std::uint64_t seed = 1;
};

// The PNG of `layout` with noise samples (palette indices within the palette it writes).
inline std::vector<std::uint8_t> noise_png(const PngLayout& layout) {
    const auto be32 = [](std::vector<std::uint8_t>& out, std::uint32_t v) {
        for (int k = 3; k >= 0; --k) out.push_back(std::uint8_t(v >> (8 * k)));
    };
    std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
    const auto chunk = [&](const char* type, const std::vector<std::uint8_t>& data) {
        be32(png, std::uint32_t(data.size()));
        const std::size_t at = png.size();
        png.insert(png.end(), type, type + 4);
        png.insert(png.end(), data.begin(), data.end());
        be32(png, std::uint32_t(crc32(0, png.data() + at, uInt(png.size() - at))));
    };
    std::uint64_t state = layout.seed * 0x9e3779b97f4a7c15ull + 1;
    const auto next = [&state] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return std::uint32_t(state >> 33);
    };

    std::vector<std::uint8_t> ihdr;
    be32(ihdr, layout.width);
    be32(ihdr, layout.height);
    ihdr.insert(ihdr.end(), {layout.bit_depth, layout.colour_type, 0, 0, std::uint8_t(layout.interlaced ? 1 : 0)});
    chunk("IHDR", ihdr);
    const unsigned depth = layout.bit_depth;
    const unsigned entries = 1u << (depth < 8 ? depth : 8);
    if (layout.colour_type == 3) {
        std::vector<std::uint8_t> plte(entries * 3);
        for (std::uint8_t& b : plte) b = std::uint8_t(next());
        chunk("PLTE", plte);
    }
    if (layout.transparency) {
        std::vector<std::uint8_t> trns;
        if (layout.colour_type == 3) {
            for (unsigned i = 0; i < entries / 2; ++i) trns.push_back(std::uint8_t(next()));
        } else {
            // One sample value that noise hits often: the lowest, so some pixels turn clear.
            trns.assign(layout.colour_type == 2 ? 6 : 2, 0);
        }
        chunk("tRNS", trns);
    }

    const unsigned channels = layout.colour_type == 2 ? 3 : layout.colour_type == 4 ? 2 : layout.colour_type == 6 ? 4 : 1;
    // Every sample takes any value its depth holds; palette indices stay within the palette.
    const std::uint32_t max_sample = depth == 16 ? 0xffff : (1u << depth) - 1;
    std::vector<std::uint32_t> samples(std::size_t{layout.width} * layout.height * channels);
    for (std::uint32_t& s : samples) s = next() % (max_sample + 1);

    struct Pass {
        std::uint32_t x0, y0, dx, dy;
    };
    const Pass whole[] = {{0, 0, 1, 1}};
    const Pass adam7[] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    std::vector<std::uint8_t> raw;
    for (const Pass& p : layout.interlaced ? std::vector<Pass>(adam7, adam7 + 7) : std::vector<Pass>(whole, whole + 1)) {
        if (p.x0 >= layout.width || p.y0 >= layout.height) continue;  // an empty pass has no rows
        for (std::uint32_t y = p.y0; y < layout.height; y += p.dy) {
            raw.push_back(0);  // filter: none
            std::uint32_t acc = 0, held = 0;
            for (std::uint32_t x = p.x0; x < layout.width; x += p.dx) {
                for (unsigned c = 0; c < channels; ++c) {
                    const std::uint32_t s = samples[(std::size_t{y} * layout.width + x) * channels + c];
                    if (depth == 16) {
                        raw.push_back(std::uint8_t(s >> 8));
                        raw.push_back(std::uint8_t(s));
                    } else {
                        acc = acc << depth | s;
                        held += depth;
                        if (held == 8) {
                            raw.push_back(std::uint8_t(acc));
                            acc = held = 0;
                        }
                    }
                }
            }
            if (held > 0) raw.push_back(std::uint8_t(acc << (8 - held)));
        }
    }
    std::vector<std::uint8_t> deflated(compressBound(uLong(raw.size())));
    uLongf n = uLongf(deflated.size());
    compress2(deflated.data(), &n, raw.data(), uLong(raw.size()), 1);
    deflated.resize(n);
    chunk("IDAT", deflated);
    chunk("IEND", {});
    return png;
}

}  // namespace korvath::test
