#include "image_codec.hpp"

#include <array>
#include <string>

#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <zlib.h>

#include "hostile_images.hpp"
#include "png_samples.hpp"

namespace korvath {
namespace {

// A small picture with every channel varying, alpha included.
Rgba8Image gradient(std::uint32_t w, std::uint32_t h) {
    Rgba8Image img = filled_image(w, h, 0, 0, 0, 0);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &img.pixels[(y * w + x) * 4];
            p[0] = std::uint8_t(x * 255 / (w - 1));
            p[1] = std::uint8_t(y * 255 / (h - 1));
            p[2] = 128;
            p[3] = std::uint8_t(255 - x * 8);
        }
    }
    return img;
}

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

void put_be32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (24 - 8 * i));
}

// A PNG whose IHDR claims width x height (with a valid CRC) but whose data is that of a
// 1 x 1 picture.
std::vector<std::uint8_t> png_claiming(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> png = encode_png(filled_image(1, 1, 1, 2, 3, 4)).value();
    // signature (8), IHDR length (4), "IHDR" (4), width (4), height (4), 5 more bytes, CRC.
    put_be32(png, 16, width);
    put_be32(png, 20, height);
    put_be32(png, 29, std::uint32_t(crc32(0, &png[12], 17)));
    return png;
}

// A JPEG whose frame header claims width x height.
std::vector<std::uint8_t> jpeg_claiming(std::uint16_t width, std::uint16_t height) {
    std::vector<std::uint8_t> jpg = encode_jpeg(filled_image(16, 16, 9, 9, 9, 255), 90).value();
    for (std::size_t i = 2; i + 9 < jpg.size(); ++i) {
        if (jpg[i] == 0xff && jpg[i + 1] == 0xc0) {  // SOF0: length (2), precision (1), height, width
            jpg[i + 5] = std::uint8_t(height >> 8);
            jpg[i + 6] = std::uint8_t(height);
            jpg[i + 7] = std::uint8_t(width >> 8);
            jpg[i + 8] = std::uint8_t(width);
            return jpg;
        }
    }
    ADD_FAILURE() << "no SOF0 marker";
    return jpg;
}

TEST(ImageCodec, PngRoundTripKeepsEveryByte) {
    const Rgba8Image img = gradient(17, 5);
    const auto png = encode_png(img);
    ASSERT_TRUE(png) << png.error();
    EXPECT_EQ(image_kind(*png), ImageKind::Png);
    const auto back = decode_image(*png);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, img);
}

TEST(ImageCodec, RgbPngDropsTheAlpha) {
    const Rgba8Image img = gradient(17, 5);
    const auto png = encode_png_rgb(img);
    ASSERT_TRUE(png) << png.error();
    ASSERT_GT(png->size(), 26u);
    EXPECT_EQ((*png)[24], 8);  // IHDR bit depth
    EXPECT_EQ((*png)[25], 2);  // IHDR colour type: RGB
    const auto back = decode_image(*png);
    ASSERT_TRUE(back) << back.error();
    Rgba8Image opaque = img;
    for (std::size_t i = 3; i < opaque.pixels.size(); i += 4) opaque.pixels[i] = 255;
    EXPECT_EQ(*back, opaque);
}

TEST(ImageCodec, JpegRoundTripIsCloseAndOpaque) {
    const Rgba8Image img = gradient(32, 24);
    for (bool subsampled : {true, false}) {
        SCOPED_TRACE(subsampled ? "4:2:0" : "4:4:4");
        const auto jpg = encode_jpeg(img, 95, subsampled);
        ASSERT_TRUE(jpg) << jpg.error();
        EXPECT_EQ(image_kind(*jpg), ImageKind::Jpeg);
        const auto back = decode_image(*jpg);
        ASSERT_TRUE(back) << back.error();
        ASSERT_EQ(back->width, 32u);
        ASSERT_EQ(back->height, 24u);
        int worst = 0;
        for (std::size_t i = 0; i < img.pixels.size(); ++i) {
            if (i % 4 == 3) {
                EXPECT_EQ(back->pixels[i], 255);
            } else {
                worst = std::max(worst, std::abs(int(back->pixels[i]) - int(img.pixels[i])));
            }
        }
        EXPECT_LE(worst, 12);
    }
}

// A JPEG of CMYK inks as print artwork has them (YCCK, inks inverted as Adobe writes them),
// w x h pixels of the one ink quadruple `inks`.
std::vector<std::uint8_t> cmyk_jpeg(int w, int h, std::array<std::uint8_t, 4> inks) {
    std::vector<std::uint8_t> pixels;
    for (int i = 0; i < w * h; ++i) pixels.insert(pixels.end(), inks.begin(), inks.end());
    tjhandle tj = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const int failed = tjCompress2(tj, pixels.data(), w, 0, h, TJPF_CMYK, &out, &size, TJSAMP_444, 100, 0);
    std::vector<std::uint8_t> jpg;
    if (failed == 0) jpg.assign(out, out + size);
    tjFree(out);
    tjDestroy(tj);
    EXPECT_EQ(failed, 0) << "CMYK JPEG not written";
    return jpg;
}

// The decoder gave CMYK files up ("Unsupported color conversion request"): a sponsor's logo
// saved for print could not be added as a billboard picture.
TEST(ImageCodec, CmykJpegsDecodeToTheirColours) {
    struct Case {
        const char* name;
        std::array<std::uint8_t, 4> inks;  // C, M, Y, K as stored: 255 is no ink
        std::array<int, 3> rgb;
    };
    const Case cases[] = {
        {"no ink", {255, 255, 255, 255}, {255, 255, 255}},
        {"magenta and yellow: red", {255, 0, 0, 255}, {255, 0, 0}},
        {"cyan: no red", {0, 255, 255, 255}, {0, 255, 255}},
        {"half black", {255, 255, 255, 128}, {128, 128, 128}},
        {"full black over anything", {40, 200, 255, 0}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> jpg = cmyk_jpeg(16, 8, c.inks);
        const auto r = decode_image(jpg);
        ASSERT_TRUE(r) << r.error();
        ASSERT_EQ(r->width, 16u);
        ASSERT_EQ(r->height, 8u);
        for (std::size_t i = 0; i < r->pixels.size(); i += 4) {
            for (int k = 0; k < 3; ++k) EXPECT_NEAR(r->pixels[i + k], c.rgb[k], 4) << "pixel " << i / 4 << " channel " << k;
            EXPECT_EQ(r->pixels[i + 3], 255);
        }
    }
}

TEST(ImageCodec, RefusesWhatItCannotOrMustNotDecode) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::string message;
    };
    const Case cases[] = {
        {"empty", {}, "not a PNG or JPEG image"},
        {"text", bytes_of("hello, world"), "not a PNG or JPEG image"},
        {"PNG signature only", bytes_of("\x89PNG\r\n\x1a\n"), "PNG: end of stream"},
        {"PNG too wide", png_claiming(16385, 1),
         "image of 16385x1 pixels is larger than allowed (16384 pixels on a side, 67108864 in all)"},
        {"PNG too many pixels", png_claiming(16384, 8192),
         "image of 16384x8192 pixels is larger than allowed (16384 pixels on a side, 67108864 in all)"},
        {"PNG claims more than its bytes hold", png_claiming(16384, 4096),
         fmt::format("image of 16384x4096 pixels cannot fit in {} bytes", png_claiming(1, 1).size())},
        {"PNG of zero width", png_claiming(0, 4), "PNG: invalid image width"},
        {"JPEG claims more than its bytes hold", jpeg_claiming(16000, 4000),
         fmt::format("image of 16000x4000 pixels cannot fit in {} bytes", jpeg_claiming(1, 1).size())},
        {"JPEG too wide", jpeg_claiming(20000, 8),
         "image of 20000x8 pixels is larger than allowed (16384 pixels on a side, 67108864 in all)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = decode_image(c.bytes);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.message);
        // All of it is seen in the header, before a pixel is decoded.
        const Result<ImageSides> sides = image_sides(c.bytes);
        ASSERT_FALSE(sides);
        EXPECT_EQ(sides.error(), c.message);
    }
}

// A progressive file of thousands of empty scans decoded for minutes and was kept: past 500
// scans it is refused, so every caller takes its path for an unreadable picture.
TEST(ImageCodec, ProgressiveScanBombRefused) {
    const struct {
        const char* name;
        int scans;
        bool decodes;
    } rows[] = {
        {"500 scans", 500, true},
        {"501 scans", 501, false},
        {"3000 scans", 3000, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<std::uint8_t> jpg = test::jpeg_scan_bomb(16, 16, row.scans);
        const Result<Rgba8Image> r = decode_image(jpg);
        if (row.decodes) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->width, 16u);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), "JPEG: Progressive JPEG image has more than 500 scans");
        }
    }
}

// Every prefix of a valid file either fails with a message or decodes to the full size:
// run under AddressSanitizer this shows that cut-off files are read safely. The header's
// sides are those of every decode, and are read from a prefix that fails to decode too.
TEST(ImageCodec, EveryPrefixFailsOrDecodes) {
    const Rgba8Image img = gradient(24, 16);
    for (const auto& file : {encode_png(img).value(), encode_jpeg(img, 80).value()}) {
        std::size_t sides_without_pixels = 0;
        for (std::size_t n = 0; n < file.size(); ++n) {
            const auto r = decode_image(std::span(file).first(n));
            const Result<ImageSides> sides = image_sides(std::span(file).first(n));
            if (sides) {
                EXPECT_EQ(sides->width, 24u);
                EXPECT_EQ(sides->height, 16u);
                sides_without_pixels += r ? 0 : 1;
            }
            if (r) {
                EXPECT_TRUE(sides) << n;
                EXPECT_EQ(r->width, 24u);
                EXPECT_EQ(r->height, 16u);
                EXPECT_EQ(r->pixels.size(), 24u * 16u * 4u);
            } else {
                EXPECT_FALSE(r.error().empty());
            }
        }
        // A PNG cut past its header has sides and no picture (a JPEG cut short still
        // decodes, grey where it ends).
        if (image_kind(file) == ImageKind::Png) {
            EXPECT_GT(sides_without_pixels, 0u);
        }
    }
}

// Keeps every row it is handed: the picture as the rows came.
class RowCollector final : public RowReducer {
public:
    RowCollector(std::uint32_t width, std::uint32_t height) { image_.width = width, image_.height = height; }
    void push_row(const std::uint8_t* rgba) override {
        image_.pixels.insert(image_.pixels.end(), rgba, rgba + std::size_t{image_.width} * 4);
    }
    Rgba8Image take() override { return std::move(image_); }

private:
    Rgba8Image image_;
};

// Rows handed over as they are inflated are the rows of the whole decode, for every colour
// type and depth a PNG can hold, transparency applied; interlaced files and JPEGs, decoded
// whole, too. Cut-off files fail as the whole decode fails, with its message.
TEST(ImageCodec, RowByRowDecodeGivesTheWholeDecodesBytes) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> file;
    };
    const auto png = [](std::uint8_t colour_type, std::uint8_t depth, bool interlaced = false, bool trns = false) {
        return test::noise_png({13, 7, colour_type, depth, interlaced, trns, 7u * colour_type + depth});
    };
    const Case cases[] = {
        {"grey 1-bit", png(0, 1)},
        {"grey 2-bit", png(0, 2)},
        {"grey 4-bit with tRNS", png(0, 4, false, true)},
        {"grey 8-bit", png(0, 8)},
        {"grey 16-bit", png(0, 16)},
        {"grey and alpha 8-bit", png(4, 8)},
        {"grey and alpha 16-bit", png(4, 16)},
        {"RGB 8-bit with tRNS", png(2, 8, false, true)},
        {"RGB 16-bit", png(2, 16)},
        {"RGBA 8-bit", png(6, 8)},
        {"RGBA 16-bit", png(6, 16)},
        {"palette 1-bit", png(3, 1)},
        {"palette 4-bit with tRNS", png(3, 4, false, true)},
        {"palette 8-bit with tRNS", png(3, 8, false, true)},
        {"interlaced RGBA", png(6, 8, true)},
        {"interlaced palette 2-bit", png(3, 2, true)},
        {"JPEG", encode_jpeg(gradient(24, 16), 80).value()},
    };
    const ReducerFor collect = [](std::uint32_t w, std::uint32_t h) { return std::make_unique<RowCollector>(w, h); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result<Rgba8Image> whole = decode_image(c.file);
        ASSERT_TRUE(whole) << whole.error();
        for (std::size_t n = 0; n <= c.file.size(); ++n) {
            SCOPED_TRACE(n);
            const std::span<const std::uint8_t> prefix = std::span(c.file).first(n);
            const Result<Rgba8Image> expected = n == c.file.size() ? whole : decode_image(prefix);
            const Result<Rgba8Image> rows = decode_image_reduced(prefix, max_image_side, collect);
            ASSERT_EQ(bool(rows), bool(expected));
            if (expected) {
                EXPECT_EQ(rows->width, expected->width);
                EXPECT_EQ(rows->height, expected->height);
                EXPECT_TRUE(rows->pixels == expected->pixels);
            } else {
                EXPECT_EQ(rows.error(), expected.error());
            }
        }
    }
}

TEST(ImageCodec, EncodersRefuseMalformedImages) {
    Rgba8Image bad = filled_image(4, 4, 1, 1, 1, 1);
    bad.pixels.pop_back();
    EXPECT_EQ(encode_png(bad).error(), "malformed image of 4x4 pixels with 63 bytes");
    EXPECT_EQ(encode_png_rgb(bad).error(), "malformed image of 4x4 pixels with 63 bytes");
    EXPECT_EQ(encode_jpeg(Rgba8Image{}, 90).error(), "malformed image of 0x0 pixels with 0 bytes");
}

}  // namespace
}  // namespace korvath
