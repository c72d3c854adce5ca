/*
 * Paints the road signs' pictures from a built-in dot font and places them in the scene as flat
 * faces, with or without posts. A picture request builds a name from its inputs, and the
 * process-wide table under that name either hands back the stored image or has it painted and
 * keeps it. Painting starts from a filled background and then sets text or discs pixel by pixel.
 * The mesh functions take such a texture and append geometry to the caller's buckets, the post
 * builder ending with a call to the face builder. The picture table is the only mutable state
 * shared between calls, and a mutex guards it.
 */
#include "signs.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <unordered_map>

#include <fmt/format.h>
#include <unicode/utf8.h>

#include "dressing.hpp"
#include "furniture.hpp"
#include "numeric.hpp"

namespace korvath {
namespace {

using Rgb = std::array<std::uint8_t, 3>;

// The glyphs that hold dots, as drawn: seven rows of five dots, top row first.
struct Glyph {
    char c;
    std::array<const char*, 7> rows;
};
// A glyph added here must lie in '0' .. 'U': its slot is the distance from '0', and sign_glyph_row
// answers 0 for anything beyond 'U'.
constexpr Glyph kGlyphs[] = {
    {'0', {"01110", "10001", "10011", "10101", "11001", "10001", "01110"}},
    {'1', {"00100", "01100", "00100", "00100", "00100", "00100", "01110"}},
    {'2', {"01110", "10001", "00001", "00010", "00100", "01000", "11111"}},
    {'3', {"11111", "00010", "00100", "00010", "00001", "10001", "01110"}},
    {'4', {"00010", "00110", "01010", "10010", "11111", "00010", "00010"}},
    {'5', {"11111", "10000", "11110", "00001", "00001", "10001", "01110"}},
    {'6', {"00110", "01000", "10000", "11110", "10001", "10001", "01110"}},
    {'7', {"11111", "00001", "00010", "00100", "01000", "01000", "01000"}},
    {'8', {"01110", "10001", "10001", "01110", "10001", "10001", "01110"}},
    {'9', {"01110", "10001", "10001", "01111", "00001", "00010", "01100"}},
    {'I', {"01110", "00100", "00100", "00100", "00100", "00100", "01110"}},
    {'N', {"10001", "11001", "10101", "10011", "10001", "10001", "10001"}},
    {'O', {"01110", "10001", "10001", "10001", "10001", "10001", "01110"}},
    {'P', {"11110", "10001", "10001", "11110", "10000", "10000", "10000"}},
    {'T', {"11111", "00100", "00100", "00100", "00100", "00100", "00100"}},
    {'U', {"10001", "10001", "10001", "10001", "10001", "10001", "01110"}},
};

// Packs each row of five dots into the low five bits of a byte, leftmost dot highest: row 1 of
// 'N', "11001", becomes 25. Slots between '0' and 'U' that have no glyph keep the value 0 and so
// draw as blanks.
constexpr std::array<std::array<std::uint8_t, kSignFontSlots>, 7> font_tables() {
    std::array<std::array<std::uint8_t, kSignFontSlots>, 7> t{};
    for (const Glyph& g : kGlyphs) {
        for (std::size_t r = 0; r < 7; ++r) {
            std::uint8_t bits = 0;
            for (int c = 0; c < 5; ++c) bits = static_cast<std::uint8_t>(bits << 1 | (g.rows[r][c] == '1' ? 1 : 0));
            t[r][static_cast<std::size_t>(g.c - '0')] = bits;
        }
    }
    return t;
}

// Writes one opaque pixel into the row-major, four-byte image without checking bounds, so callers
// have to keep x below the width and y below the height.
void fill_pixel(Rgba8Image& image, std::size_t x, std::size_t y, Rgb rgb) {
    std::uint8_t* p = &image.pixels[(y * image.width + x) * 4];
    p[0] = rgb[0], p[1] = rgb[1], p[2] = rgb[2], p[3] = 255;
}

// A panel of colour `inner` where frame <= x < w - frame and frame <= y < h - frame, of
// `outer` elsewhere.
Rgba8Image framed_panel(std::uint32_t w, std::uint32_t h, std::uint32_t frame, Rgb outer, Rgb inner) {
    Rgba8Image image = filled_image(w, h, outer[0], outer[1], outer[2], 255);
    // Written as y + frame < h because h - frame would wrap round in unsigned arithmetic for a
    // frame thicker than the panel. With h 144 and frame 8 the inner rows are 8 .. 135.
    for (std::uint32_t y = frame; y + frame < h; ++y) {
        for (std::uint32_t x = frame; x + frame < w; ++x) fill_pixel(image, x, y, inner);
    }
    return image;
}

// Number of code points of `text`, an invalid byte counting as one.
std::int64_t code_point_count(std::string_view text) {
    std::int64_t n = 0;
    for (std::int32_t i = 0, len = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX)); i < len;) {
        UChar32 c;
        U8_NEXT(text.data(), i, len, c);
        ++n;
    }
    return n;
}

// Scale `budget / (6n - 1)` clamped to 1 .. top, the pictures' rule for fitting a text.
std::int64_t fitting_scale(std::string_view text, std::int64_t budget, std::int64_t top) {
    const std::int64_t n = code_point_count(text);
    const std::int64_t span = n > 0 ? mul_saturating(6, n) - 1 : 1;
    return std::clamp<std::int64_t>(budget / span, 1, top);
}

// The sign pictures painted so far, by name: one table for every kind of picture (a
// static inside the template below would make one per kind).
struct PictureCache {
    std::mutex mutex;
    std::unordered_map<std::string, SharedImage> pictures;
};

PictureCache& picture_cache() {
    // A function-local static is constructed on the first call, and the language makes that
    // construction thread-safe.
    static PictureCache cache;
    return cache;
}

// The picture named `name`, painted by `paint` the first time the process asks for it. A
// name always stands for one picture, so every lap shares the images (and so do the
// caches keyed by name downstream). The lock is held for the lookup and the insert only.
template <class Paint>
TextureRef named_picture(std::string name, Paint&& paint) {
    PictureCache& cache = picture_cache();
    {
        const std::lock_guard<std::mutex> lock(cache.mutex);
        if (const auto it = cache.pictures.find(name); it != cache.pictures.end()) {
            return TextureRef{std::move(name), it->second, true};
        }
    }
    // Painting happens outside the lock, so two threads may paint the same name at once. The
    // emplace keeps whichever image arrived first and both callers return that one, so a name
    // never ends up with two images.
    SharedImage image = std::make_shared<const Rgba8Image>(paint());
    const std::lock_guard<std::mutex> lock(cache.mutex);
    const SharedImage& kept = cache.pictures.emplace(name, std::move(image)).first->second;
    return TextureRef{std::move(name), kept, true};
}

constexpr Rgb kDarkText{15, 15, 15};
constexpr Rgb kWhiteText{250, 250, 250};

}  // namespace

// The table is computed by a constexpr function, so it is filled before any dynamic initialiser
// runs.
const std::array<std::array<std::uint8_t, kSignFontSlots>, 7> sign_font = font_tables();

// Bit 16 is the leftmost dot and bit 1 the rightmost. Characters outside the table, such as a
// space or a lower-case letter, give 0, which leaves their cell blank.
std::uint8_t sign_glyph_row(char32_t c, int row) {
    if (c < U'0' || c > U'U' || row < 0 || row > 6) return 0;
    return sign_font[static_cast<std::size_t>(row)][static_cast<std::size_t>(c - U'0')];
}

// Centres the text on (cx, cy) with k pixels per dot and clips it to the image. "100" at scale 9
// around (96, 72) is 153 by 63 pixels and starts at x = 96 - 76 = 20, y = 72 - 31 = 41. The
// saturating arithmetic keeps extreme positions and scales from overflowing.
void draw_sign_text(Rgba8Image& image, std::string_view text, std::int64_t cx, std::int64_t cy, std::int64_t k,
                    std::array<std::uint8_t, 3> rgb) {
    const std::int64_t n = code_point_count(text);
    if (n == 0 || k < 1) return;
    const std::int64_t w = image.width, h = image.height;
    // The pixel writes below are unchecked, so a buffer that doesn't match the stated size is left
    // untouched.
    if (image.pixels.size() != static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4) return;
    std::int64_t x0 = sub_saturating(cx, mul_saturating(k, mul_saturating(6, n) - 1) / 2);
    const std::int64_t y0 = sub_saturating(cy, mul_saturating(7, k) / 2);
    const std::int64_t advance = mul_saturating(6, k);
    // The pixels [a, a + k) of a dot starting at a, within 0 .. limit.
    const auto span = [k](std::int64_t a, std::int64_t limit) {
        return std::pair{std::clamp<std::int64_t>(a, 0, limit), std::clamp<std::int64_t>(add_saturating(a, k), 0, limit)};
    };
    std::int32_t i = 0;
    const auto len = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
    // Later glyphs lie further right, so the walk can stop once x0 passes the right edge.
    while (i < len && x0 < w) {
        UChar32 c;
        U8_NEXT(text.data(), i, len, c);
        // U8_NEXT yields a negative value for malformed input. Nothing is drawn for it, yet x0
        // still advances by one cell, in step with the count used for centring.
        for (int r = 0; r < 7 && c >= 0; ++r) {
            const std::uint8_t bits = sign_glyph_row(static_cast<char32_t>(c), r);
            if (bits == 0) continue;
            const auto [ya, yb] = span(add_saturating(y0, mul_saturating(r, k)), h);
            for (int col = 0; col < 5; ++col) {
                if ((bits & (16 >> col)) == 0) continue;
                const auto [xa, xb] = span(add_saturating(x0, mul_saturating(col, k)), w);
                for (std::int64_t y = ya; y < yb; ++y) {
                    for (std::int64_t x = xa; x < xb; ++x) {
                        fill_pixel(image, static_cast<std::size_t>(x), static_cast<std::size_t>(y), rgb);
                    }
                }
            }
        }
        x0 = add_saturating(x0, advance);
    }
}

TextureRef braking_board_texture(int distance) {
    return named_picture(fmt::format("sign_board_{}", distance), [&] {
        const std::string text = std::to_string(distance);
        Rgba8Image image = framed_panel(192, 144, 8, {20, 20, 20}, {245, 245, 240});
        draw_sign_text(image, text, 96, 72, fitting_scale(text, 153, 12), kDarkText);
        return image;
    });
}

// The scale shrinks as digits are added: one digit takes the top of 10, two take 102 / 11 = 9 and
// three take 102 / 17 = 6.
TextureRef corner_number_texture(std::uint64_t number) {
    return named_picture(fmt::format("sign_corner_{}", number), [&] {
        const std::string text = std::to_string(number);
        Rgba8Image image = framed_panel(128, 128, 6, {245, 245, 245}, {25, 60, 150});
        draw_sign_text(image, text, 64, 64, fitting_scale(text, 102, 10), kWhiteText);
        return image;
    });
}

TextureRef speed_limit_texture(int limit) {
    return named_picture(fmt::format("sign_speed_{}", limit), [&] {
        Rgba8Image image = filled_image(128, 128, 250, 250, 250, 255);
        for (std::uint32_t y = 0; y < 128; ++y) {
            for (std::uint32_t x = 0; x < 128; ++x) {
                // 63.5 is the midpoint of pixel indices 0 .. 127, which makes the ring symmetric.
                // Red covers distances above 46 up to 60, the backdrop lies beyond, and the disc
                // inside keeps the fill colour.
                const float dx = static_cast<float>(x) - 63.5f, dy = static_cast<float>(y) - 63.5f;
                const float d = std::sqrt(dx * dx + dy * dy);
                if (d > 60.0f) {
                    fill_pixel(image, x, y, {240, 240, 240});
                } else if (d > 46.0f) {
                    fill_pixel(image, x, y, {210, 30, 30});
                }
            }
        }
        // The scale is fixed here instead of fitted: two digits come out 7 x 11 = 77 pixels wide
        // and 49 high.
        draw_sign_text(image, std::to_string(limit), 64, 64, 7, kDarkText);
        return image;
    });
}

// The name is the text with ASCII capitals lowered and spaces turned into underscores, so "PIT IN"
// is stored as "sign_pit_in". The picture itself is drawn from the unchanged text.
TextureRef make_text_sign_texture(std::string_view text) {
    std::string name = "sign_";
    for (char c : text) {
        if (c == ' ') {
            name += '_';
        } else {
            name += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        }
    }
    return named_picture(std::move(name), [&] {
        Rgba8Image image = framed_panel(256, 128, 6, {245, 245, 245}, {20, 70, 160});
        draw_sign_text(image, text, 128, 64, fitting_scale(text, 204, 10), kWhiteText);
        return image;
    });
}

TextureRef start_lights_texture() {
    return named_picture("start_lights", [] { return start_light_texture(320, 80); });
}

Rgba8Image start_light_texture(std::uint32_t width, std::uint32_t height) {
    Rgba8Image image = filled_image(width, height, 12, 12, 14, 255);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            // Each 64-pixel column holds one lamp centred 32 pixels in, so a width of 320 gives
            // five. The centre's height is fixed at 40, the middle of an 80-pixel image.
            const float dx = static_cast<float>(x) - static_cast<float>(x / 64 * 64 + 32);
            const float dy = static_cast<float>(y) - 40.0f;
            const float d = std::sqrt(dx * dx + dy * dy);
            if (d < 20.0f) {
                // t falls from 1 at the lamp's centre to 0 at its rim, and squaring it gathers the
                // glow in the middle: green goes from 200 down to 60, blue from 160 down to 40.
                const float t = 1.0f - d / 20.0f;
                const auto g = static_cast<std::uint8_t>(std::min(140.0f * t * t + 60.0f, 255.0f));
                const auto b = static_cast<std::uint8_t>(std::min(120.0f * t * t + 40.0f, 255.0f));
                fill_pixel(image, x, y, {255, g, b});
            } else if (d < 24.0f) {
                fill_pixel(image, x, y, {60, 10, 10});
            }
        }
    }
    return image;
}

void push_sign_face(std::vector<SceneMesh>& buckets, std::string_view object, const TextureRef& texture, Vec3 centre,
                    Vec3 facing, float width, float height) {
    const Vec3 n = glm::normalize(facing);
    // Horizontal and pointing to the right of someone looking at the face: a facing of +z gives
    // +x. A vertical or zero facing has no such direction and yields NaN, which the check below
    // catches.
    const Vec3 r = glm::normalize(Vec3{n.z, 0.0f, -n.x});
    const Vec3 half_r = r * (width / 2.0f);
    const Vec3 half_up{0.0f, height / 2.0f, 0.0f};
    // Runs bottom left, bottom right, top right, top left as the viewer sees it. The texture
    // coordinates further down follow the same order, with v = 1 at the bottom so the image's
    // first row ends up on top.
    const std::array<Vec3, 4> corners = {centre - half_r - half_up, centre + half_r - half_up,
                                         centre + half_r + half_up, centre - half_r + half_up};
    for (const Vec3& c : corners) {
        // n.y is added because it is the one part of the normal that doesn't reach the corners
        // through r. A single non-finite corner drops the whole face before the buckets are
        // touched.
        if (!std::isfinite(c.x + c.y + c.z + n.y)) return;
    }
    MeshData mesh;
    push_quad_vertices(mesh, corners, n, {Vec2{0.0f, 1.0f}, Vec2{1.0f, 1.0f}, Vec2{1.0f, 0.0f}, Vec2{0.0f, 0.0f}}, r);
    append_mesh_to_material_bucket(buckets, std::nullopt, object, SingleMaterial{texture, std::nullopt, false},
                                   std::move(mesh));
}

void build_sign_post(std::vector<SceneMesh>& buckets, std::string_view object, const TextureRef& texture, Vec3 p,
                     float fx, float fz, float width, float height, float bottom, int posts) {
    if (!std::isfinite(p.x + p.y + p.z + width + height + bottom)) return;
    // Only the horizontal direction counts, so the sign stands upright, and +z steps in where (fx,
    // fz) gives no usable direction.
    const Vec3 d = horizontal_unit_or(Vec3{fx, 0.0f, fz}, Vec3{0.0f, 0.0f, 1.0f});
    const Vec3 r{d.z, 0.0f, -d.x};
    const MaterialRef metal = material_by_name("metal");
    MeshData frame;
    for (int i = 0; i < posts; ++i) {
        // One post stands in the middle; two stand at -0.35 and +0.35 of the width. They are set
        // back by 0.08 against d, while the face is moved forward by 0.025, which keeps the posts
        // behind the picture.
        const float t = posts == 1 ? 0.0f : (static_cast<float>(i) - 0.5f) * width * 0.7f;
        push_box(frame, p + r * t - d * 0.08f, d, r, {0.07f, 0.07f, 0.9f * height + bottom});
    }
    push_box(frame, p + Vec3{0.0f, bottom, 0.0f}, d, r, {0.04f, width + 0.04f, height + 0.04f});
    append_mesh_to_material_bucket(buckets, std::nullopt, object, metal, std::move(frame));
    push_sign_face(buckets, object, texture, p + d * 0.025f + Vec3{0.0f, bottom + 0.5f * height, 0.0f}, d, width,
                   height);
}

}  // namespace korvath
