/*
 * Follows a user's picture from file bytes through import, which fits its size and keeps it as
 * base64 text, and back through decoding to pixels. The two halves fail differently: import
 * returns an error, sometimes with a cause beneath it, while decoding a stored picture answers a
 * magenta placeholder. Decoding through the cache is keyed by the picture's id, so the order of
 * requests matters there. Hashing, base64 and Lanczos resampling are checked by themselves as
 * well. The pictures are made in memory, so no test reads a file from disk.
 */
#include "images.hpp"

#include <gtest/gtest.h>

#include "assets.hpp"
#include "hostile_images.hpp"

namespace korvath {
namespace {

// A picture with some structure, so resampling and encoding have something to do.
Rgba8Image gradient(std::uint32_t w, std::uint32_t h, std::uint8_t alpha = 255) {
    Rgba8Image img = filled_image(w, h, 0, 0, 0, alpha);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &img.pixels[(std::size_t{y} * w + x) * 4];
            // The divisor is kept at 1 or more, so a picture one pixel wide gives 0 * 255 / 1 = 0
            // and not a division by zero. With w = 3 the columns get 0, 127 and 255.
            p[0] = static_cast<std::uint8_t>(x * 255 / std::max(w - 1, 1u));
            p[1] = static_cast<std::uint8_t>(y * 255 / std::max(h - 1, 1u));
            p[2] = 128;
        }
    }
    return img;
}

// Both dereferences need a value behind them, so pass a picture that import has accepted, not one
// with damaged text.
std::vector<std::uint8_t> stored_bytes(const PackedImage& image) { return *base64_decode(*image.data); }

TEST(ImageCodecs, StandardVectors) {
    auto bytes = [](std::string_view s) { return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };
    // With no byte to mix in, the hash is the FNV-1a 64-bit offset basis itself.
    EXPECT_EQ(fnv1a_64(bytes("")), 0xcbf29ce484222325ull);
    EXPECT_EQ(fnv1a_64(bytes("a")), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(fnv1a_64(bytes("foobar")), 0x85944171f73967e8ull);
    const std::vector<std::pair<std::string_view, std::string_view>> rfc4648 = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"}};
    for (const auto& [plain, coded] : rfc4648) {
        SCOPED_TRACE(plain);
        EXPECT_EQ(base64_encode(bytes(plain)), coded);
        const std::optional<std::vector<std::uint8_t>> back = base64_decode(coded);
        ASSERT_TRUE(back);
        EXPECT_EQ(std::string(back->begin(), back->end()), plain);
    }
    // In turn: a length that is not a multiple of 4, a line break, padding before the end, padding
    // at the front, three padding signs, and a character outside the alphabet.
    for (const char* bad : {"Zm9", "Zm9v\n", "Zm=v", "=m9v", "Z===", "Zm9*"}) {
        EXPECT_FALSE(base64_decode(bad)) << bad;
    }
    // The vertical tab stays, although isspace would count it as white space.
    EXPECT_EQ(strip_ascii_whitespace(" a\tb\nc\fd\re\v"), "abcde\v");
}

TEST(UserImages, ImportSizes) {
    struct Row {
        const char* name;
        std::uint32_t w, h;
        bool jpeg;
        std::uint32_t want_w, want_h;
    };
    // The wanted sides are multiples of 4 and at most 2048. The photo is scaled by 2048 / 4000, so
    // 3000 becomes 1536; 2049 x 10 comes to nearly 2048 x 10 and then 2048 x 8.
    const std::vector<Row> rows = {
        {"photo.jpg", 4000, 3000, true, 2048, 1536},
        {"wide.png", 2049, 10, false, 2048, 8},
        {"tiny.png", 3, 3, false, 4, 4},
        {"odd.png", 13, 6, false, 12, 4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Rgba8Image src = gradient(row.w, row.h);
        const std::vector<std::uint8_t> file = row.jpeg ? *encode_jpeg(src, 95) : *encode_png(src);
        Result<PackedImage> packed = import_user_image(row.name, file);
        ASSERT_TRUE(packed) << packed.error();
        EXPECT_EQ(packed->name, row.name);
        const std::vector<std::uint8_t> stored = stored_bytes(*packed);
        EXPECT_EQ(image_kind(stored), row.jpeg ? ImageKind::Jpeg : ImageKind::Png);
        // The id comes from the stored bytes, not from the file handed in, and is padded with
        // zeros to 16 digits.
        EXPECT_EQ(packed->id, fmt::format("{:016x}", fnv1a_64(stored)));
        // Each started group of three bytes takes four characters: 4 bytes give 4 * ((4 + 2) / 3)
        // = 8.
        EXPECT_EQ(packed->data->size(), 4 * ((stored.size() + 2) / 3));
        const Rgba8Image back = *decode_image(stored);
        EXPECT_EQ(back.width, row.want_w);
        EXPECT_EQ(back.height, row.want_h);
    }
}

TEST(UserImages, AlphaIdentityAndErrors) {
    const std::vector<std::uint8_t> png = *encode_png(gradient(16, 8, 77));
    Result<PackedImage> a = import_user_image("glass.png", png), b = import_user_image("again.png", png);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->id, b->id) << "the same file twice";
    EXPECT_EQ(decode_image(stored_bytes(*a))->pixels[3], 77) << "alpha kept";

    Result<PackedImage> photo = import_user_image("p.jpg", *encode_jpeg(gradient(16, 8, 77), 90));
    ASSERT_TRUE(photo);
    EXPECT_EQ(decode_image(stored_bytes(*photo))->pixels[3], 255);

    const std::string text = "not an image at all";
    Result<PackedImage> wrong = import_user_image("notes.png", std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), "not a PNG or JPEG image");

    // The signature and the header chunk take 33 bytes, so 40 bytes still pass for a PNG and the
    // failure comes from decoding. That is why the message names the file and the detail moves to
    // the cause, unlike the text file above.
    std::vector<std::uint8_t> damaged(png.begin(), png.begin() + 40);
    Result<PackedImage> cut = import_user_image("cut.png", damaged);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(), "could not read cut.png");
    ASSERT_TRUE(cut.failure().cause);
    EXPECT_FALSE(cut.failure().cause->message.empty());
}

TEST(UserImages, DecodeStored) {
    const PackedImage packed = *import_user_image("g.png", *encode_png(gradient(20, 12)));
    const Rgba8Image plain = decode_packed_image(packed);
    EXPECT_EQ(plain.width, 20u);
    EXPECT_EQ(plain.height, 12u);

    // Line breaks every 76 characters read alike.
    std::string wrapped;
    for (std::size_t i = 0; i < packed.data->size(); i += 76) wrapped += packed.data->substr(i, 76) + "\r\n";
    PackedImage lines = packed;
    lines.data = std::make_shared<const std::string>(wrapped);
    EXPECT_EQ(decode_packed_image(lines), plain);

    const Rgba8Image magenta = magenta_placeholder();
    // Copies the record and swaps the text alone, so the id stays that of packed. The cache check
    // at the end of the test relies on this.
    auto with_data = [&](std::string data) {
        PackedImage p = packed;
        p.data = std::make_shared<const std::string>(std::move(data));
        return p;
    };
    // Dropping one character spoils the length; the next case puts another in its place, so that
    // the length stays right and the alphabet alone is at fault.
    EXPECT_EQ(decode_packed_image(with_data(packed.data->substr(1))), magenta) << "length not a multiple of 4";
    EXPECT_EQ(decode_packed_image(with_data("*" + packed.data->substr(1))), magenta) << "outside the alphabet";
    EXPECT_EQ(decode_packed_image(with_data(base64_encode(std::vector<std::uint8_t>{1, 2, 3, 4}))), magenta);
    // A picture declaring more than 4096 pixels on a side is never decoded.
    EXPECT_EQ(decode_packed_image(with_data(base64_encode(*encode_png(filled_image(4100, 4, 1, 2, 3, 255))))),
              magenta);

    // The cache: a second request answers the first one's pixels; an entry already there
    // (from an earlier record of the same id) is what any record of that id gets.
    const SharedImage first = decode_stored_image(packed);
    EXPECT_EQ(decode_stored_image(packed), first);
    EXPECT_EQ(decode_stored_image(with_data("garbage")), first);
}

// A progressive JPEG of thousands of empty scans kept the decoder busy for minutes and its
// grey result was imported or drawn: it is an unreadable picture at import and on a billboard.
TEST(UserImages, ScanBombIsUnreadable) {
    const std::vector<std::uint8_t> bomb = test::jpeg_scan_bomb(16, 16, 2000);
    Result<PackedImage> imported = import_user_image("bomb.jpg", bomb);
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error(), "could not read bomb.jpg");
    ASSERT_TRUE(imported.failure().cause);
    EXPECT_EQ(imported.failure().cause->message, "JPEG: Progressive JPEG image has more than 500 scans");

    // Import gave no record for this file, so one is built by hand to reach the decoder that
    // draws.
    PackedImage stored{.id = "00000000000b0b00", .name = "bomb", .data = std::make_shared<const std::string>(base64_encode(bomb))};
    EXPECT_EQ(decode_packed_image(stored), magenta_placeholder());
}

TEST(Lanczos3, FlatStaysFlatAndEdgesHold) {
    const Rgba8Image flat = filled_image(40, 30, 90, 160, 220, 128);
    const Rgba8Image small = resize_lanczos3(flat, 13, 7);
    EXPECT_EQ(small, filled_image(13, 7, 90, 160, 220, 128));
    EXPECT_EQ(resize_lanczos3(flat, 80, 60), filled_image(80, 60, 90, 160, 220, 128));

    // A ramp keeps its ends and its order; the filter's lobes never wrap past 0 or 255.
    const Rgba8Image ramp = gradient(300, 2);
    const Rgba8Image half = resize_lanczos3(ramp, 150, 2);
    // A value that wrapped below 0 would show up near 255 at the dark end, and one past 255 near 0
    // at the bright end, so the order and the two end checks catch both.
    for (std::uint32_t x = 1; x < 150; ++x) EXPECT_GE(half.pixels[x * 4], half.pixels[(x - 1) * 4]);
    EXPECT_LE(half.pixels[0], 2);
    EXPECT_GE(half.pixels[149 * 4], 253);

    Rgba8Image broken = flat;
    // Leaves 4799 bytes where 40 x 30 pixels need 4800.
    broken.pixels.pop_back();
    EXPECT_EQ(resize_lanczos3(broken, 4, 4), magenta_placeholder());
}

}  // namespace
}  // namespace korvath
