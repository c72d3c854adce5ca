/*
 * Holds write_png to the exact bytes that libspng's encoder gives for the same pixels. Each
 * picture is generated from its sample function, encoded both ways and compared as a whole file,
 * so filter choice, compression and chunk sizes all have to agree. For the picture made of bands,
 * the file is also taken apart again to prove that every PNG filter type was really used.
 */
#include "png_encoder.hpp"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <spng.h>
#include <zlib.h>

namespace korvath {
namespace {

// What libspng's encoder writes with its default settings: the file write_png must match.
std::vector<std::uint8_t> libspng_png(std::uint32_t w, std::uint32_t h, const std::vector<std::uint8_t>& pixels,
                                      unsigned channels) {
    // The encoder writes to a buffer of its own, which passes to the caller on spng_get_png_buffer
    // and is released with free. If a step fails, out stays empty, and the caller asserts that it
    // is not.
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    // Zeroing the header leaves the compression, filter and interlace methods at 0, the last of
    // which means not interlaced.
    spng_ihdr ihdr{};
    ihdr.width = w;
    ihdr.height = h;
    ihdr.bit_depth = 8;
    ihdr.color_type = channels == 4 ? SPNG_COLOR_TYPE_TRUECOLOR_ALPHA : SPNG_COLOR_TYPE_TRUECOLOR;
    std::vector<std::uint8_t> out;
    if (spng_set_ihdr(ctx, &ihdr) == 0 &&
        spng_encode_image(ctx, pixels.data(), pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) == 0) {
        std::size_t len = 0;
        int e = 0;
        if (void* buf = spng_get_png_buffer(ctx, &len, &e)) {
            out.assign(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + len);
            std::free(buf);
        }
    }
    spng_ctx_free(ctx);
    return out;
}

// The filter byte of each row of a PNG this writer made (one IDAT stream, 8-bit samples).
std::set<int> filters_used(const std::vector<std::uint8_t>& png, std::size_t stride, std::uint32_t h) {
    std::vector<std::uint8_t> stream;
    // Skips the 8 signature bytes, then steps from chunk to chunk: 4 bytes of length, 4 of type, n
    // of data and 4 of CRC, so 12 + n in all. The data of all IDAT chunks is joined because
    // together they form one zlib stream.
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const std::size_t n = std::size_t{png[at]} << 24 | std::size_t{png[at + 1]} << 16 |
                              std::size_t{png[at + 2]} << 8 | png[at + 3];
        if (std::memcmp(&png[at + 4], "IDAT", 4) == 0) stream.insert(stream.end(), &png[at + 8], &png[at + 8 + n]);
        at += 12 + n;
    }
    // Each row is stored with its filter byte in front, hence stride + 1 bytes a row and the
    // filter of row y at y * (stride + 1).
    std::vector<std::uint8_t> rows((stride + 1) * h);
    uLongf size = static_cast<uLongf>(rows.size());
    EXPECT_EQ(uncompress(rows.data(), &size, stream.data(), static_cast<uLong>(stream.size())), Z_OK);
    std::set<int> used;
    for (std::uint32_t y = 0; y < h; ++y) used.insert(rows[y * (stride + 1)]);
    return used;
}

struct Picture {
    const char* name;
    std::uint32_t w, h;
    unsigned channels;
    // The byte of channel `ch` of pixel (x, y); `noise` draws from one fixed generator.
    std::function<std::uint8_t(std::uint32_t x, std::uint32_t y, unsigned ch, std::mt19937& noise)> sample;
};

TEST(PngEncoder, WritesWhatLibspngWrites) {
    const auto noise = [](std::uint32_t, std::uint32_t, unsigned, std::mt19937& g) {
        return static_cast<std::uint8_t>(g());
    };
    // Widths are picked for awkward row lengths: 3 pixels of 3 channels are 9 bytes, 37 of 4 are
    // 148. The last picture has 10917 * 3 + 1 = 32752 bytes of rows, and noise does not shrink, so
    // the zlib framing brings it up to the 32768 of four chunks of 8192.
    const Picture pictures[] = {
        {"one pixel", 1, 1, 4, [](auto, auto, unsigned ch, auto&) { return std::uint8_t(10 + ch); }},
        {"narrower than a vector of bytes", 3, 7, 3, noise},
        {"rows not a whole number of vectors", 37, 29, 4, noise},
        {"smooth gradients", 97, 64, 4,
         [](std::uint32_t x, std::uint32_t y, unsigned ch, auto&) {
             return std::uint8_t(ch == 0 ? x * 2 : ch == 1 ? y * 3 : ch == 2 ? (x + y) : 255 - x);
         }},
        // Like the map: transparent but for a line, most rows the same as the one above.
        {"a line on nothing", 300, 220, 4,
         [](std::uint32_t x, std::uint32_t y, unsigned ch, auto&) {
             const bool on = x / 2 == y / 2 || x == 150;
             return std::uint8_t(on ? (ch == 3 ? 255 : 200 + ch) : 0);
         }},
        // Bands of rows that each filter wins: flat, across, down, both ways, noisy.
        {"bands for every filter", 160, 200, 3,
         [](std::uint32_t x, std::uint32_t y, unsigned ch, std::mt19937& g) {
             // Bands are 8 rows high and the kinds repeat every 40 rows, so the 200 rows hold each
             // kind five times.
             switch ((y / 8) % 5) {
                 case 0: return std::uint8_t(g() % 4 == 0 ? g() : 90);
                 case 1: return std::uint8_t(x * 7 + ch * 40 + (g() % 3));
                 case 2: return std::uint8_t(y * 9 + ch + (g() % 3));
                 case 3: return std::uint8_t((x * 3 + y * 5) / 2 + ch * 11);
                 default: return std::uint8_t(x * y + ch * 31);
             }
         }},
        {"several chunks", 512, 300, 3, noise},
        // With zlib 1.2.13 its stream is 32768 bytes: four whole chunks and no empty one after.
        {"a stream ending at a chunk's end", 10917, 1, 3, noise},
    };
    for (const Picture& p : pictures) {
        SCOPED_TRACE(p.name);
        // Seeded anew for each picture, so adding or moving a picture leaves the noise of the
        // others as it was. The loops below must keep their order, as the samples draw from the
        // generator one after another.
        std::mt19937 g(7);
        std::vector<std::uint8_t> pixels;
        for (std::uint32_t y = 0; y < p.h; ++y) {
            for (std::uint32_t x = 0; x < p.w; ++x) {
                for (unsigned ch = 0; ch < p.channels; ++ch) pixels.push_back(p.sample(x, y, ch, g));
            }
        }
        const Result<std::vector<std::uint8_t>> ours = write_png(p.w, p.h, pixels, p.channels);
        ASSERT_TRUE(ours);
        const std::vector<std::uint8_t> theirs = libspng_png(p.w, p.h, pixels, p.channels);
        ASSERT_FALSE(theirs.empty());
        // Compared inside EXPECT_TRUE so that a mismatch reports the two sizes instead of printing
        // whole files.
        EXPECT_TRUE(*ours == theirs) << ours->size() << " bytes against " << theirs.size();
        // Equal files alone would not show that a filter was ever chosen; this makes sure the
        // picture covers all five.
        if (std::string(p.name) == "bands for every filter") {
            EXPECT_EQ(filters_used(*ours, std::size_t{p.w} * p.channels, p.h), (std::set<int>{0, 1, 2, 3, 4}));
        }
    }
}

}  // namespace
}  // namespace korvath
