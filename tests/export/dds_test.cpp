/*
 * Checks DDS encoding from several sides: header words and level sizes, decoded pixels, scaling,
 * registration in a scene, the pack and average colours. Encoded blocks are turned back into RGBA
 * by a small decoder written here, or by an installed outside tool, and compared with the source
 * pixels within a tolerance. The fast and the row-by-row scalers are instead held to the exact
 * bytes of the general path. The cache, the installed pack and the average colours outlive a
 * single call and are looked up by texture name, so tests use names of their own, and the order of
 * calls within a test matters.
 */
#include "export/dds.hpp"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "png_samples.hpp"
#include "temp_dir.hpp"

namespace korvath {
namespace {

namespace fs = std::filesystem;

// Copies the bytes as they lie, so the value is right on a little-endian host, the byte order of
// DDS. memcpy also allows an unaligned offset. The caller must make sure that at + 4 lies within
// the buffer.
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

std::string text_at(const std::vector<std::uint8_t>& b, std::size_t at, std::size_t n) {
    return std::string(b.begin() + std::ptrdiff_t(at), b.begin() + std::ptrdiff_t(at + n));
}

// A smooth picture: colour ramps across and down, alpha ramping along the diagonal, so
// that block compression keeps it within a few levels.
Rgba8Image gradient(std::uint32_t w, std::uint32_t h) {
    Rgba8Image img;
    img.width = w;
    img.height = h;
    img.pixels.resize(std::size_t{w} * h * 4);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &img.pixels[(std::size_t{y} * w + x) * 4];
            // The divisor is w - 1 so that the last column reaches 255; the lower bound of 1 keeps
            // a picture one pixel wide from dividing by zero.
            p[0] = static_cast<std::uint8_t>(255 * x / std::max(w - 1, 1u));
            p[1] = static_cast<std::uint8_t>(255 * y / std::max(h - 1, 1u));
            // (x + y) stays below (w + h), so neither blue nor alpha can wrap. In the last pixel
            // of an 8 x 8 picture blue is 128 + 100 * 14 / 16 = 215 and alpha is 255 - 175 = 80.
            p[2] = static_cast<std::uint8_t>(128 + 100 * (x + y) / (w + h));
            p[3] = static_cast<std::uint8_t>(255 - 200 * (x + y) / (w + h));
        }
    }
    return img;
}

// Colours on one line through RGB space (what a BC1 block holds well) ramping along
// x + 2y, alpha falling along the other diagonal.
Rgba8Image ramp(std::uint32_t w, std::uint32_t h) {
    Rgba8Image img = filled_image(w, h, 0, 0, 0, 0);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &img.pixels[(std::size_t{y} * w + x) * 4];
            // t drives all three colours, which is what keeps them on one line. It stays below
            // 255: the last pixel of 16 x 32 gives 255 * 77 / 80 = 245, hence red 212, green 68
            // and blue 156.
            const std::uint32_t t = 255 * (x + 2 * y) / (w + 2 * h);
            p[0] = static_cast<std::uint8_t>(20 + t * 200 / 255);
            p[1] = static_cast<std::uint8_t>(240 - t * 180 / 255);
            p[2] = static_cast<std::uint8_t>(60 + t * 100 / 255);
            // Unsigned arithmetic, evaluated left to right: x is at most w - 1, so the difference
            // cannot wrap before y is added. The top right pixel gets 0, and the bottom left stays
            // just under 255.
            p[3] = static_cast<std::uint8_t>(255 * (w - 1 - x + y) / (w + h));
        }
    }
    return img;
}

// ---- A reference decoder for BC1 colour and BC3 alpha blocks ----

struct Rgb {
    int r, g, b;
};

// The top bits are repeated in the low ones so that the ends of the range map exactly: 31 becomes
// 248 | 7 = 255, and 0 stays 0. A plain shift would leave white at 248.
Rgb from565(std::uint16_t v) {
    const int r = (v >> 11) & 31, g = (v >> 5) & 63, b = v & 31;
    return {(r << 3) | (r >> 2), (g << 2) | (g >> 4), (b << 3) | (b >> 2)};
}

// Writes all four bytes of the 16 pixels, alpha included, so for BC3 it has to run before
// decode_alpha, which then replaces the alpha byte.
void decode_colour(const std::uint8_t* blk, bool four_colour_always, std::uint8_t out[16][4]) {
    const std::uint16_t c0 = std::uint16_t(blk[0] | blk[1] << 8), c1 = std::uint16_t(blk[2] | blk[3] << 8);
    const Rgb a = from565(c0), b = from565(c1);
    Rgb pal[4] = {a, b, {}, {}};
    int alpha3 = 255;
    // In BC1 the order of the two endpoints selects the mode: c0 above c1 gives four colours,
    // otherwise (equal endpoints too) three colours and transparent black. A BC3 colour block has
    // no such switch, so its caller forces four colours.
    if (c0 > c1 || four_colour_always) {
        pal[2] = {(2 * a.r + b.r) / 3, (2 * a.g + b.g) / 3, (2 * a.b + b.b) / 3};
        pal[3] = {(a.r + 2 * b.r) / 3, (a.g + 2 * b.g) / 3, (a.b + 2 * b.b) / 3};
    } else {
        pal[2] = {(a.r + b.r) / 2, (a.g + b.g) / 2, (a.b + b.b) / 2};
        pal[3] = {0, 0, 0};
        alpha3 = 0;
    }
    // Each byte is widened before the shift; left as an int, a last byte of 128 or more shifted by
    // 24 would reach the sign bit.
    const std::uint32_t bits = std::uint32_t(blk[4]) | std::uint32_t(blk[5]) << 8 | std::uint32_t(blk[6]) << 16 |
                               std::uint32_t(blk[7]) << 24;
    for (int i = 0; i < 16; ++i) {
        // Two bits per pixel, lowest bits first, in row order: pixel 5 (second row, second column)
        // uses bits 10 and 11.
        const int k = (bits >> (2 * i)) & 3;
        out[i][0] = std::uint8_t(pal[k].r);
        out[i][1] = std::uint8_t(pal[k].g);
        out[i][2] = std::uint8_t(pal[k].b);
        out[i][3] = std::uint8_t(k == 3 ? alpha3 : 255);
    }
}

// Changes only byte 3 of each pixel and leaves the colours written by decode_colour in place.
void decode_alpha(const std::uint8_t* blk, std::uint8_t out[16][4]) {
    const int a0 = blk[0], a1 = blk[1];
    int pal[8] = {a0, a1};
    // The endpoint order picks the palette. With a0 = 70 and a1 = 0, six steps lie between them:
    // 60, 50, 40, 30, 20, 10. With a0 = 0 and a1 = 50 there are only four, 10 to 40, and the last
    // two entries are the fixed 0 and 255.
    if (a0 > a1) {
        for (int i = 1; i < 7; ++i) pal[i + 1] = ((7 - i) * a0 + i * a1) / 7;
    } else {
        for (int i = 1; i < 5; ++i) pal[i + 1] = ((5 - i) * a0 + i * a1) / 5;
        pal[6] = 0;
        pal[7] = 255;
    }
    // The 3-bit indices cross byte borders (pixel 2 uses bits 6 to 8), so the six bytes are joined
    // into one 48-bit number first.
    std::uint64_t bits = 0;
    for (int i = 0; i < 6; ++i) bits |= std::uint64_t(blk[2 + i]) << (8 * i);
    for (int i = 0; i < 16; ++i) out[i][3] = std::uint8_t(pal[(bits >> (3 * i)) & 7]);
}

// Level pixels decoded from `data` (the level's blocks in row order).
Rgba8Image decode_level(const std::uint8_t* data, std::uint32_t w, std::uint32_t h, bool bc3) {
    Rgba8Image img;
    img.width = w;
    img.height = h;
    img.pixels.resize(std::size_t{w} * h * 4);
    // Rounded up, since a level smaller than a block still takes a whole one: 2 x 4 and 1 x 1 are
    // both one block. The data must hold bw * bh blocks; nothing here checks it.
    const std::uint32_t bw = (w + 3) / 4, bh = (h + 3) / 4;
    for (std::uint32_t by = 0; by < bh; ++by) {
        // The data pointer advances in the inner loop and is not reset per row, because the blocks
        // of the next row follow directly.
        for (std::uint32_t bx = 0; bx < bw; ++bx, data += bc3 ? 16 : 8) {
            std::uint8_t px[16][4];
            // A BC3 block is 8 bytes of alpha followed by 8 bytes of colour; a BC1 block is the
            // colour part alone.
            decode_colour(bc3 ? data + 8 : data, bc3, px);
            if (bc3) decode_alpha(data, px);
            for (std::uint32_t i = 0; i < 16; ++i) {
                const std::uint32_t x = bx * 4 + i % 4, y = by * 4 + i / 4;
                // Drops the pixels of an edge block that lie outside the level; without the test
                // they would land in the next row or past the end of the buffer.
                if (x < w && y < h) std::memcpy(&img.pixels[(std::size_t{y} * w + x) * 4], px[i], 4);
            }
        }
    }
    return img;
}

// Plain average of the source pixels that a level's pixel stands for.
Rgba8Image area_average(const Rgba8Image& src, std::uint32_t w, std::uint32_t h) {
    Rgba8Image out;
    out.width = w;
    out.height = h;
    out.pixels.resize(std::size_t{w} * h * 4);
    // Whole-number factors: the source sides must be multiples of w and h, or the leftover columns
    // and rows would be ignored. A target larger than the source would give a factor of 0 and a
    // division by zero below.
    const std::uint32_t fx = src.width / w, fy = src.height / h;
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            for (int k = 0; k < 4; ++k) {
                int sum = 0;
                for (std::uint32_t j = 0; j < fy; ++j) {
                    for (std::uint32_t i = 0; i < fx; ++i) {
                        sum += src.pixels[((std::size_t{y} * fy + j) * src.width + x * fx + i) * 4 + std::size_t(k)];
                    }
                }
                out.pixels[(std::size_t{y} * w + x) * 4 + std::size_t(k)] = std::uint8_t(sum / int(fx * fy));
            }
        }
    }
    return out;
}

// Both values are in byte steps from 0 to 255. While difference() runs, mean holds the running sum
// and becomes an average only at the end.
struct Difference {
    int max = 0;
    double mean = 0.0;
};

// Walks the bytes of a and reads b at the same index, so both pictures must have the same size.
// Without alpha, each fourth byte is left out of the maximum and of the mean's count alike.
Difference difference(const Rgba8Image& a, const Rgba8Image& b, bool with_alpha) {
    Difference d;
    std::size_t n = 0;
    for (std::size_t i = 0; i < a.pixels.size(); ++i) {
        if (!with_alpha && i % 4 == 3) continue;
        const int e = std::abs(int(a.pixels[i]) - int(b.pixels[i]));
        d.max = std::max(d.max, e);
        d.mean += e;
        ++n;
    }
    // Two empty pictures compare as equal, with a mean of 0, instead of dividing by zero.
    d.mean /= double(std::max<std::size_t>(n, 1));
    return d;
}

// ---- The header and the size of every level ----

TEST(EncodeTextureDds, HeaderAndLevelSizes) {
    // out_w and out_h are the sides after scaling, linear_size is the bytes of the top level
    // alone, and data_bytes is the sum over the whole chain without the 128-byte header.
    struct Case {
        const char* name;
        std::uint32_t w, h;
        bool alpha;
        std::uint32_t out_w, out_h, levels, linear_size;
        std::size_t data_bytes;
    };
    const Case cases[] = {
        // 524288 + 131072 + 32768 + 8192 + 2048 + 512 + 128 + 32 + 8 + 8 + 8
        {"1024 square BC1", 1024, 1024, false, 1024, 1024, 11, 524288, 699064},
        // 32768 + 8192 + 2048 + 512 + 128 + 32 + 16 + 8 + 8 + 8
        {"128 x 512 BC1", 128, 512, false, 128, 512, 10, 32768, 43720},
        {"4 x 4 BC1", 4, 4, false, 4, 4, 3, 8, 24},
        {"4 x 4 BC3", 4, 4, true, 4, 4, 3, 16, 48},
        // 2048 square plus the 1024 chain: 2097152 + 699064
        {"4096 square scaled to 2048", 4096, 4096, false, 2048, 2048, 12, 2097152, 2796216},
        // blocks 3x5, 2x3, 1x2, 1x1, 1x1 = 25, 16 bytes each
        {"12 x 20 BC3 with partial blocks", 12, 20, true, 12, 20, 5, 240, 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the header and the sizes are checked here, so the content does not matter: from
        // 65536 pixels up, which 128 x 512 just reaches, a flat fill stands in for the gradient.
        const Rgba8Image img = c.w * c.h >= 1u << 16 ? filled_image(c.w, c.h, 90, 120, 40, 255) : gradient(c.w, c.h);
        Result<std::vector<std::uint8_t>> r = encode_texture_dds(img, c.alpha);
        ASSERT_TRUE(r) << r.error();
        const std::vector<std::uint8_t>& b = *r;
        // Has to stop the test on failure, because the reads below go up to byte 127 without a
        // bounds check.
        ASSERT_GE(b.size(), 128u);
        EXPECT_EQ(text_at(b, 0, 4), "DDS ");
        EXPECT_EQ(u32_at(b, 4), 124u);
        // The flags say which header fields are valid: 0x1007 for caps, height, width and pixel
        // format, 0x20000 for the level count and 0x80000 for the linear size.
        EXPECT_EQ(u32_at(b, 8), 0xA1007u);
        // Height comes before width in a DDS header, which a square case could not reveal; 128 x
        // 512 and 12 x 20 do.
        EXPECT_EQ(u32_at(b, 12), c.out_h);
        EXPECT_EQ(u32_at(b, 16), c.out_w);
        EXPECT_EQ(u32_at(b, 20), c.linear_size);
        EXPECT_EQ(u32_at(b, 24), 0u);
        EXPECT_EQ(u32_at(b, 28), c.levels);
        for (std::size_t at = 32; at < 76; at += 4) EXPECT_EQ(u32_at(b, at), 0u) << "reserved word at " << at;
        EXPECT_EQ(u32_at(b, 76), 32u);
        EXPECT_EQ(u32_at(b, 80), 0x4u);
        EXPECT_EQ(text_at(b, 84, 4), c.alpha ? "DXT5" : "DXT1");
        for (std::size_t at = 88; at < 108; at += 4) EXPECT_EQ(u32_at(b, at), 0u) << "mask word at " << at;
        // Texture (0x1000), mip levels (0x400000) and complex (0x8), the last because the file
        // holds more than one surface.
        EXPECT_EQ(u32_at(b, 108), 0x401008u);
        for (std::size_t at = 112; at < 128; at += 4) EXPECT_EQ(u32_at(b, at), 0u) << "caps word at " << at;

        std::size_t expected = 0;
        // Each side halves on its own and stops at 1, so 128 x 512 passes through 1 x 4 and 1 x 2
        // and needs 10 levels to reach 1 x 1.
        for (std::uint32_t l = 0, w = c.out_w, h = c.out_h; l < c.levels;
             ++l, w = std::max(w / 2, 1u), h = std::max(h / 2, 1u)) {
            expected += std::size_t{(w + 3) / 4} * ((h + 3) / 4) * (c.alpha ? 16 : 8);
        }
        // Compares the table with the loop before the encoder is judged, so a slip in the expected
        // numbers shows up as such.
        EXPECT_EQ(expected, c.data_bytes) << "the case's own sum";
        EXPECT_EQ(b.size(), 128 + expected);
    }
}

TEST(EncodeTextureDds, RefusesWhatCannotBeBlockCompressed) {
    struct Case {
        const char* name;
        Rgba8Image image;
        std::string message;
    };
    Rgba8Image short_pixels = filled_image(4, 4, 1, 2, 3, 4);
    // A 4 x 4 picture needs 64 bytes; with 10 left, the byte count has to be compared with the
    // sides.
    short_pixels.pixels.resize(10);
    // The side errors name the size after scaling, since that is what gets compressed: 16384 x 1
    // shrinks 8:1, and its height is held at 1 instead of rounding to 0. The empty picture needs
    // its own message, because 0 is a multiple of 4.
    const Case cases[] = {
        {"2 x 2", filled_image(2, 2, 0, 0, 0, 255), "texture is 2x2; both sides must be a multiple of 4"},
        {"3000 x 4 scales to 2048 x 3 (2.73 rounded)", filled_image(3000, 4, 0, 0, 0, 255),
         "texture is 2048x3; both sides must be a multiple of 4"},
        {"a thin strip keeps one row", filled_image(16384, 1, 0, 0, 0, 255),
         "texture is 2048x1; both sides must be a multiple of 4"},
        {"no pixels", Rgba8Image{}, "texture of 0x0 pixels holds 0 bytes"},
        {"fewer bytes than its sides need", short_pixels, "texture of 4x4 pixels holds 10 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<std::vector<std::uint8_t>> r = encode_texture_dds(c.image, false);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.message);
    }
}

// Every level, partial edge blocks included, decodes to the average of the source pixels
// it covers: garbage padding or a level compressed from the wrong pixels would not.
TEST(EncodeTextureDds, EveryLevelDecodesToItsOwnPixels) {
    const Rgba8Image src = ramp(16, 32);  // levels 16x32, 8x16, 4x8, 2x4, 1x2, 1x1
    for (bool alpha : {false, true}) {
        SCOPED_TRACE(alpha ? "BC3" : "BC1");
        Result<std::vector<std::uint8_t>> r = encode_texture_dds(src, alpha);
        ASSERT_TRUE(r) << r.error();
        // The levels follow the 128-byte header from largest to smallest with no gaps, so this
        // offset moves on by the block bytes of each level.
        std::size_t at = 128;
        for (std::uint32_t w = 16, h = 32, l = 0; l < 6; ++l, w = std::max(w / 2, 1u), h = std::max(h / 2, 1u)) {
            SCOPED_TRACE(testing::Message() << "level " << l << " of " << w << "x" << h);
            const Rgba8Image got = decode_level(r->data() + at, w, h, alpha);
            // BC1 stores no alpha ramp, so alpha counts only for BC3.
            const Difference d = difference(got, area_average(src, w, h), alpha);
            EXPECT_LE(d.max, 20);
            at += std::size_t{(w + 3) / 4} * ((h + 3) / 4) * (alpha ? 16 : 8);
        }
        // Ending exactly at the file's end shows that nothing follows the 1 x 1 level.
        EXPECT_EQ(at, r->size());
    }
}

TEST(EncodeTextureDds, LargeTexturesAreScaledDownFirst) {
    // 4096 x 8 halves to 2048 x 4: the height is still one whole block, and the factor of 2 on
    // both sides suits area_average.
    const Rgba8Image src = ramp(4096, 8);
    Result<std::vector<std::uint8_t>> r = encode_texture_dds(src, true);
    ASSERT_TRUE(r) << r.error();
    const Rgba8Image top = decode_level(r->data() + 128, 2048, 4, true);
    EXPECT_LE(difference(top, area_average(src, 2048, 4), true).max, 20);
}

// Every byte value on every channel, with rows and columns that make the taps clamp at
// both edges, in whole and odd numbers of SIMD lanes.
TEST(TriangleHalve, SameBytesAsTheGeneralFilter) {
    // A fixed seed gives the same pictures on every run. The lambda keeps advancing it, so each
    // picture differs, and reordering the cases changes their bytes.
    std::uint64_t seed = 12345;
    const auto noise = [&](std::uint32_t w, std::uint32_t h) {
        Rgba8Image img = filled_image(w, h, 0, 0, 0, 0);
        for (std::uint8_t& b : img.pixels) {
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            // Takes the top byte, because the low bits of a generator modulo a power of two repeat
            // after short periods.
            b = static_cast<std::uint8_t>(seed >> 56);
        }
        return img;
    };
    Rgba8Image stripes = filled_image(36, 10, 0, 0, 0, 0);
    // i / 4 is the pixel's index. The width of 36 is even, so the parity starts alike in each row
    // and the stripes stand upright; an odd width would give a checkerboard.
    for (std::size_t i = 0; i < stripes.pixels.size(); ++i) stripes.pixels[i] = (i / 4) % 2 == 0 ? 255 : 0;
    struct Case {
        const char* name;
        Rgba8Image image;
    };
    const Case cases[] = {
        {"2 x 2 noise", noise(2, 2)},
        {"6 x 4 noise (odd output width)", noise(6, 4)},
        {"34 x 18 noise", noise(34, 18)},
        {"4096 x 8 noise", noise(4096, 8)},
        {"all 255", filled_image(20, 12, 255, 255, 255, 255)},
        {"all 0", filled_image(8, 8, 0, 0, 0, 0)},
        {"alternating 0 and 255 columns", stripes},
        {"gradient", gradient(64, 40)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Rgba8Image fast = triangle_halve(c.image);
        // All the cases have even sides, so this is exactly the 2:1 ratio that the fast path
        // handles.
        const Rgba8Image general = triangle_scale(c.image, c.image.width / 2, c.image.height / 2);
        ASSERT_EQ(fast.width, general.width);
        ASSERT_EQ(fast.height, general.height);
        EXPECT_TRUE(fast.pixels == general.pixels);
    }
}

// A picture scaled as its rows come from the decoder is the picture decoded whole and then
// scaled: at 8:1 and at 2:1, on sides just past the export's, odd sides and ratios that are
// no power of two, many rows through the ring and few, and every colour type of PNG.
TEST(DdsRowScaler, SameBytesAsScalingTheDecodedPicture) {
    struct Case {
        const char* name;
        // The first four numbers are width, height, PNG colour type (0 grey, 2 RGB, 3 palette, 4
        // grey with alpha, 6 RGBA) and bits per channel or palette index.
        test::PngLayout png;
    };
    const Case cases[] = {
        {"2052 x 6, sides just past 2048", {2052, 6, 6, 8}},
        {"2049 x 301, odd sides just past 2048", {2049, 301, 2, 8}},
        {"4096 x 8, halved", {4096, 8, 0, 8}},
        {"100 x 4096, halved through 2048 rows", {100, 4096, 6, 8}},
        {"4100 x 12, near but not 2:1", {4100, 12, 2, 8, false, true}},
        {"6000 x 20 palette, 2.93:1", {6000, 20, 3, 4, false, true}},
        {"16384 x 40 at 16 bits, 8:1", {16384, 40, 6, 16}},
        {"300 x 4101 grey and alpha, tall and odd", {300, 4101, 4, 8}},
        {"16384 x 1, thinner than a row after scaling", {16384, 1, 0, 1}},
        {"5000 x 3 interlaced", {5000, 3, 6, 8, true}},
    };
    // A factory instead of a finished scaler: each call builds a new DdsRowScaler for the sides
    // passed in, so no rows carry over from one case to the next.
    const ReducerFor scaler = [](std::uint32_t w, std::uint32_t h) { return std::make_unique<DdsRowScaler>(w, h); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> file = test::noise_png(c.png);
        const Result<Rgba8Image> whole = decode_image(file);
        ASSERT_TRUE(whole) << whole.error();
        const std::optional<Rgba8Image> expected = scaled_for_dds(*whole);
        // Each case has a side above 2048, so a scaled picture must come back; without one there
        // would be nothing to compare.
        ASSERT_TRUE(expected);
        // Reads the same file bytes as the whole decode above, so the two results differ only in
        // when the scaling happens.
        const Result<Rgba8Image> rows = decode_image_reduced(file, max_image_side, scaler);
        ASSERT_TRUE(rows) << rows.error();
        EXPECT_EQ(rows->width, expected->width);
        EXPECT_EQ(rows->height, expected->height);
        EXPECT_TRUE(rows->pixels == expected->pixels);
    }
}

// ---- The top level through a decoder of another project ----

struct OutsideDecoder {
    std::string name;
    std::string command;  // with {in} and {out}: DDS file in, raw RGBA bytes out
};

// True only for exit status 0. A program that is not installed makes the shell return another
// status, so it counts as absent, and the redirection keeps its message out of the test output.
bool runs(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Tries PIL first and ImageMagick second, by running each. The probe imports the DDS plugin as
// well, since PIL without it could not read the files. Both commands write four bytes per pixel,
// for BC1 too.
std::optional<OutsideDecoder> find_outside_decoder() {
    if (runs("/usr/bin/python3 -c 'import PIL.Image, PIL.DdsImagePlugin'")) {
        return OutsideDecoder{"Python PIL",
                              "/usr/bin/python3 -c 'import sys; from PIL import Image; "
                              "open(sys.argv[2], \"wb\").write(Image.open(sys.argv[1]).convert(\"RGBA\").tobytes())' "
                              "{in} {out}"};
    }
    if (runs("/usr/bin/convert -version")) {
        // The [0] picks the first picture in the file, the top level, and a depth of 8 gives one
        // byte per channel.
        return OutsideDecoder{"ImageMagick", "/usr/bin/convert '{in}[0]' -depth 8 rgba:{out}"};
    }
    return std::nullopt;
}

std::string replaced(std::string s, const std::string& key, const std::string& value) {
    // The search resumes behind the inserted value, so a value that contains the key is not
    // expanded again and the loop ends. The key must not be empty, as an empty one is found at
    // each position.
    for (std::size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + value.size())) {
        s.replace(at, key.size(), value);
    }
    return s;
}

TEST(EncodeTextureDds, TopLevelDecodesElsewhereWithinBlockTolerance) {
    const std::optional<OutsideDecoder> decoder = find_outside_decoder();
    if (!decoder) {
        GTEST_SKIP() << "neither Python PIL nor ImageMagick is installed; no outside DDS decoder";
    }

    const test::TempDir tmp;
    const fs::path& dir = tmp.path();
    const Rgba8Image src = gradient(64, 32);
    for (bool alpha : {false, true}) {
        SCOPED_TRACE(decoder->name + (alpha ? ", BC3" : ", BC1"));
        Result<std::vector<std::uint8_t>> r = encode_texture_dds(src, alpha);
        ASSERT_TRUE(r) << r.error();
        const fs::path in = dir / (alpha ? "bc3.dds" : "bc1.dds"), out = dir / "decoded.rgba";
        {
            // The stream has a scope of its own so that it is flushed and closed before the
            // decoder process opens the file.
            std::ofstream f(in, std::ios::binary);
            f.write(reinterpret_cast<const char*>(r->data()), std::streamsize(r->size()));
            ASSERT_TRUE(f.good());
        }
        // Both rounds write to the same output path; a leftover BC1 result must not pass for the
        // BC3 one if the tool writes nothing.
        fs::remove(out);
        const std::string command = replaced(replaced(decoder->command, "{in}", in.string()), "{out}", out.string());
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        std::ifstream f(out, std::ios::binary);
        // Raw RGBA carries no sides, so they are taken from the source, and the byte count below
        // (64 * 32 * 4 = 8192) has to confirm them.
        Rgba8Image got{src.width, src.height,
                       std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>())};
        ASSERT_EQ(got.pixels.size(), src.pixels.size());
        const Difference d = difference(got, src, alpha);
        EXPECT_LE(d.max, 16);
        EXPECT_LE(d.mean, 3.0);
        // difference() skipped alpha for BC1, so it is checked here: the source's alpha falls well
        // below 255, yet the decoded picture must be opaque.
        if (!alpha) {
            for (std::size_t i = 3; i < got.pixels.size(); i += 4) ASSERT_EQ(got.pixels[i], 255) << "BC1 is opaque";
        }
    }
}

// ---- Registration in a scene and the DDS cache ----

TextureRef texture(std::string name, Rgba8Image image, bool shared = true) {
    // The picture is moved behind a shared pointer to const, so a temporary may be passed and
    // copies of the reference share the same pixels.
    return TextureRef{std::move(name), std::make_shared<const Rgba8Image>(std::move(image)), shared};
}

TEST(RegisterKn5Texture, OncePerSceneFirstCompressionDecides) {
    std::vector<Kn5Texture> scene;
    const TextureRef t = texture("register_once", gradient(8, 8));
    // The first call, without alpha, encodes the texture. The second asks for alpha but finds the
    // name already in the scene, so it must return the same name and add nothing.
    for (bool alpha : {false, true, false}) {
        Result<std::string> name = register_kn5_texture(scene, t, alpha);
        ASSERT_TRUE(name) << name.error();
        EXPECT_EQ(*name, "register_once.dds");
    }
    ASSERT_EQ(scene.size(), 1u);
    EXPECT_EQ(scene[0].name, "register_once.dds");
    EXPECT_EQ(text_at(*scene[0].bytes, 84, 4), "DXT1");
    EXPECT_EQ(*scene[0].bytes, *encode_texture_dds(*t.image, false));
}

// The cache is keyed by name and alpha flag: a second image under a shared name gets the
// first one's bytes (proof that nothing was encoded), an unshared one is encoded afresh.
TEST(RegisterKn5Texture, SharedTexturesAreEncodedOncePerRun) {
    const Rgba8Image a = gradient(8, 8), b = filled_image(8, 8, 10, 200, 30, 255);
    const auto bytes_of = [](const TextureRef& t, bool alpha) {
        // Each call starts with an empty scene; otherwise the scene's own check by name would
        // answer, and the cache would not be tested.
        std::vector<Kn5Texture> scene;
        EXPECT_TRUE(register_kn5_texture(scene, t, alpha));
        return *scene.at(0).bytes;
    };
    const std::vector<std::uint8_t> first = bytes_of(texture("cache_probe", a), false);
    EXPECT_EQ(bytes_of(texture("cache_probe", b), false), first);
    // The other alpha flag is a different key, so this one is really encoded.
    EXPECT_EQ(text_at(bytes_of(texture("cache_probe", b), true), 84, 4), "DXT5");

    EXPECT_EQ(bytes_of(texture("cache_probe_unshared", a, false), false), first);
    EXPECT_EQ(bytes_of(texture("cache_probe_unshared", b, false), false), *encode_texture_dds(b, false));
}

TEST(RegisterKn5Texture, AnEncodingErrorLeavesTheSceneAlone) {
    std::vector<Kn5Texture> scene;
    // One good texture goes in first, so the test shows that a failure neither adds an entry nor
    // drops those already there.
    ASSERT_TRUE(register_kn5_texture(scene, texture("fine", gradient(4, 4)), false));
    Result<std::string> r = register_kn5_texture(scene, texture("odd", filled_image(6, 4, 0, 0, 0, 255)), false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "texture is 6x4; both sides must be a multiple of 4");
    ASSERT_EQ(scene.size(), 1u);
    EXPECT_EQ(scene[0].name, "fine.dds");
}

// A pack reads back as written, equal files stored once; once installed, a shared texture
// the cache lacks takes the pack's file (the image is not encoded: it would refuse), while
// an unshared one is still encoded; a damaged pack leaves none installed.
TEST(DdsPack, InstalledPackStandsBehindTheCache) {
    const auto file = [](std::vector<std::uint8_t> bytes) {
        return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    };
    const DdsFile one = file({1, 2, 3}), two = file({9, 8, 7, 6});
    // pack_b has its own buffer with the same content as pack_a, so storing it once requires
    // comparing bytes, not pointers. The entry without a file must be left out.
    const std::vector<DdsPackEntry> entries = {
        {"pack_a", false, one}, {"pack_a", true, two}, {"pack_b", false, file({1, 2, 3})}, {"pack_none", false, nullptr}};
    const std::vector<std::uint8_t> pack = write_dds_pack(entries);
    // Comes to 74 bytes: two files with 8 bytes beside each, and three entries of 13 bytes with
    // their six-letter names. A second copy of the equal file would add 11.
    EXPECT_EQ(pack.size(), 4u + 4 + (8 + 3) + (8 + 4) + 4 + 3 * (2 + 6 + 1 + 4)) << "equal files once";
    ASSERT_TRUE(install_dds_pack(pack));
    const auto packed = [](std::string_view name, bool alpha) {
        // Copies the bytes into an optional vector, so a missing entry stays distinct from an
        // empty file and the result compares directly with the originals.
        const auto bytes = packed_dds(name, alpha);
        return bytes ? std::optional<std::vector<std::uint8_t>>(std::in_place, bytes->begin(), bytes->end())
                     : std::nullopt;
    };
    EXPECT_EQ(packed("pack_a", false), *one);
    EXPECT_EQ(packed("pack_a", true), *two);
    EXPECT_EQ(packed("pack_b", false), *one);
    EXPECT_FALSE(packed("pack_b", true));
    EXPECT_FALSE(packed("pack_none", false));

    const Rgba8Image odd = filled_image(6, 4, 0, 0, 0, 255);  // would fail to encode
    std::vector<Kn5Texture> scene;
    ASSERT_TRUE(register_kn5_texture(scene, texture("pack_b", odd), false));
    EXPECT_EQ(*scene.at(0).bytes, *one);
    EXPECT_FALSE(register_kn5_texture(scene, texture("pack_a", odd, false), false)) << "unshared: encoded";
    const std::vector<DdsRequest> requests = {{texture("pack_a", odd), true}};
    const std::vector<Result<DdsFile>> files = dds_files(requests, shared_workers());
    ASSERT_TRUE(files.at(0));
    EXPECT_EQ(**files[0], *two);

    // Cut short anywhere, a stray byte after it, a bad magic or a file index past the files.
    std::vector<std::vector<std::uint8_t>> damaged;
    // Takes each proper prefix of the pack, from no bytes to one byte short.
    for (std::size_t n = 0; n < pack.size(); ++n) damaged.emplace_back(pack.begin(), pack.begin() + std::ptrdiff_t(n));
    damaged.push_back(pack);
    damaged.back().push_back(0);
    damaged.push_back(pack);
    damaged.back()[0] = 'X';
    damaged.push_back(pack);
    // This is the low byte of the last entry's file index. The pack holds files 0 and 1, so 2 is
    // the first index out of range.
    damaged.back()[pack.size() - 4] = 2;
    for (const std::vector<std::uint8_t>& bad : damaged) {
        // The good pack is installed again before each bad one, so that the failed lookup below is
        // due to this bad pack having cleared it, not an earlier one. When the loop ends, no pack
        // is installed.
        ASSERT_TRUE(install_dds_pack(pack));
        EXPECT_FALSE(install_dds_pack(bad)) << bad.size() << " bytes";
        EXPECT_FALSE(packed_dds("pack_a", true)) << bad.size() << " bytes";
    }
}

TEST(DdsFiles, ManyTexturesOnWorkersGiveWhatOneByOneGives) {
    const Rgba8Image big = ramp(64, 32), small = gradient(8, 8), odd = filled_image(6, 4, 0, 0, 0, 255);
    const std::vector<DdsRequest> requests{
        {texture("many_shared", big), false},
        {texture("many_shared", big), true},  // another compression: another file
        {texture("many_unshared", small, false), false},
        {texture("many_odd", odd), false},
        {texture("many_shared", big), false},  // the first one again
        {texture("many_small", small), true},
    };
    Workers pool(3);
    const std::vector<Result<DdsFile>> got = dds_files(requests, pool);
    ASSERT_EQ(got.size(), requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(i);
        // Encodes each request directly as the reference, so the result at index i must belong to
        // request i, and the odd texture must fail with its own message without spoiling its
        // neighbours.
        Result<std::vector<std::uint8_t>> want = encode_texture_dds(*requests[i].texture.image, requests[i].alpha);
        ASSERT_EQ(bool(got[i]), bool(want));
        if (want) {
            EXPECT_EQ(**got[i], *want);
        } else {
            EXPECT_EQ(got[i].error(), want.error());
        }
    }
    // A DdsFile is a shared pointer, so this compares addresses: both requests must hold the very
    // same object, not just equal bytes.
    EXPECT_EQ(*got[4], *got[0]);  // encoded once

    // The shared ones are now cached: asked again on no workers, the same files come back.
    Workers none(0);
    // With no workers the call must still finish and return a result for each request.
    const std::vector<Result<DdsFile>> again = dds_files(requests, none);
    EXPECT_EQ(*again[0], *got[0]);
    EXPECT_EQ(*again[1], *got[1]);
    EXPECT_EQ(*again[5], *got[5]);
    // Also a comparison of addresses: the bytes may be equal, but the object must be a new one.
    EXPECT_NE(*again[2], *got[2]);  // unshared: encoded afresh
    std::vector<Kn5Texture> scene;
    ASSERT_TRUE(register_kn5_texture(scene, requests[1].texture, true));
    // Registration must give the bytes that dds_files produced for the same name and alpha flag.
    EXPECT_EQ(*scene[0].bytes, **got[1]);
}

// ---- Average colours ----

TEST(TextureAverageColour, SamplesAboutFourThousandPixels) {
    EXPECT_EQ(texture_average_colour(texture("avg_red", filled_image(4, 4, 255, 0, 0, 255))), Vec4(1, 0, 0, 1));
    // With no pixels to average, the result is opaque white instead of a division by zero.
    EXPECT_EQ(texture_average_colour(texture("avg_empty", Rgba8Image{})), Vec4(1, 1, 1, 1));

    // 1024 x 1024: every 256th pixel is sampled, and only those are white here.
    Rgba8Image sparse = filled_image(1024, 1024, 0, 0, 0, 0);
    // 1024 * 1024 / 4096 gives the step of 256. Any other pixel read would add zeros and pull the
    // average below 1, in alpha as well, since all four bytes are set.
    for (std::size_t i = 0; i < sparse.pixels.size() / 4; i += 256) {
        std::memset(&sparse.pixels[i * 4], 255, 4);
    }
    EXPECT_EQ(texture_average_colour(texture("avg_sparse", sparse)), Vec4(1, 1, 1, 1));

    // Keyed by name alone: another image under the same name gets the first result.
    EXPECT_EQ(texture_average_colour(texture("avg_red", filled_image(4, 4, 0, 0, 255, 255))), Vec4(1, 0, 0, 1));
}

}  // namespace
}  // namespace korvath
