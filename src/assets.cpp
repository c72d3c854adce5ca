// Material library and texture cache. Sections:
//   1. the library table and its lookups
//   2. the texture cache (texture_by_name, normal_map_by_name)
//   3. the generators (kerbs, run-off, ground variation, astroturf, crowd, billboard)
//   4. small image helpers (solid colours, resizing to multiples of 4)
#include "assets.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>
#include <stb_image_resize.h>

#include "numeric.hpp"
#include "resources.hpp"

namespace korvath {
namespace {

// ---- 1. The library table ----

enum class Image : std::uint8_t { Generated, Jpeg, JpegWithNormal, Png };

// A row's `image` value decides which compiled-in files library() loads for it, and `name` is the
// stem of those file names as well as the lookup key.
struct Row {
    std::string_view name;
    std::string_view label;
    float tile_m;
    MaterialCategory category;
    bool alpha;
    Image image;
};

using C = MaterialCategory;
// Row order is visible outside: material_library() and the pixel pack both follow it. Names must
// stay unique, because find_row stops at the first match. A row marked Generated also needs its
// own branch in generated_texture, or it comes out magenta.
constexpr Row kCatalogueRows[] = {
    {"asphalt_dark", "Asphalt (dark)", 4.0f, C::Pavement, false, Image::JpegWithNormal},
    {"asphalt_grey", "Asphalt (grey)", 4.0f, C::Pavement, false, Image::JpegWithNormal},
    {"concrete", "Concrete", 2.5f, C::Pavement, false, Image::JpegWithNormal},
    {"grass", "Grass", 3.0f, C::Ground, false, Image::JpegWithNormal},
    {"grass_lush", "Grass (lush)", 3.0f, C::Ground, false, Image::JpegWithNormal},
    {"grass_bright", "Grass (bright)", 3.0f, C::Ground, false, Image::JpegWithNormal},
    {"gravel", "Gravel (trap)", 2.0f, C::Ground, false, Image::JpegWithNormal},
    {"gravel_grey", "Gravel (grey)", 2.0f, C::Ground, false, Image::JpegWithNormal},
    {"sand", "Sand", 3.0f, C::Ground, false, Image::JpegWithNormal},
    {"dirt", "Dirt", 3.0f, C::Ground, false, Image::JpegWithNormal},
    {"forest_floor", "Forest floor", 4.0f, C::Ground, false, Image::JpegWithNormal},
    {"rock", "Rock", 6.0f, C::Ground, false, Image::JpegWithNormal},
    {"rock_layered", "Rock (layered)", 6.0f, C::Ground, false, Image::JpegWithNormal},
    {"concrete_beige", "Concrete (beige)", 2.0f, C::Structure, false, Image::JpegWithNormal},
    {"metal", "Galvanised steel", 2.0f, C::Structure, false, Image::JpegWithNormal},
    {"steel_corrugated", "Corrugated steel", 2.0f, C::Structure, false, Image::JpegWithNormal},
    {"rubber", "Rubber", 1.0f, C::Structure, false, Image::JpegWithNormal},
    {"paint_white", "White paint", 2.0f, C::Structure, false, Image::JpegWithNormal},
    {"bark_pine", "Bark (pine)", 1.0f, C::Bark, false, Image::JpegWithNormal},
    {"bark_birch", "Bark (birch)", 1.0f, C::Bark, false, Image::JpegWithNormal},
    {"foliage_broad", "Leaves", 1.0f, C::Foliage, true, Image::Png},
    {"foliage_pine", "Needles", 1.0f, C::Foliage, true, Image::Png},
    {"fence", "Catch fence", 2.0f, C::Structure, true, Image::Png},
    {"kerb_red", "Kerb red/white", 1.0f, C::Kerbing, false, Image::Generated},
    {"kerb_blue", "Kerb blue/white", 1.0f, C::Kerbing, false, Image::Generated},
    {"kerb_yellow", "Kerb yellow/black", 1.0f, C::Kerbing, false, Image::Generated},
    {"kerb_green", "Kerb green/white", 1.0f, C::Kerbing, false, Image::Generated},
    {"kerb_sausage", "Sausage kerb", 1.0f, C::Kerbing, false, Image::Generated},
    {"kerb_baguette", "Baguette kerb", 1.0f, C::Kerbing, false, Image::Generated},
    {"runoff_red", "Painted run-off (red/white)", 4.0f, C::RunoffArea, false, Image::Generated},
    {"runoff_green", "Painted run-off (green)", 4.0f, C::RunoffArea, false, Image::Generated},
    {"astroturf", "Astroturf", 2.0f, C::RunoffArea, false, Image::Generated},
    {"white", "White", 1.0f, C::Structure, false, Image::Generated},
    {"macro", "Ground variation", 1.0f, C::Ground, false, Image::Generated},
    {"crowd", "Spectators", 4.0f, C::Structure, true, Image::Generated},
    {"billboard_blank", "Blank billboard", 1.0f, C::Structure, false, Image::Generated},
    {"lamp_glass", "Lamp glass", 1.0f, C::Structure, false, Image::Generated},
};

// The rows with their compiled-in bytes, looked up once (resource_bytes scans a list).
const std::vector<MaterialEntry>& library() {
    // The static is built on the first call and never changed afterwards, so find_row can hand out
    // pointers into it that stay valid.
    static const std::vector<MaterialEntry> entries = [] {
        std::vector<MaterialEntry> out;
        out.reserve(std::size(kCatalogueRows));
        for (const Row& r : kCatalogueRows) {
            MaterialEntry e;
            e.name = r.name;
            e.label = r.label;
            e.tile_m = r.tile_m;
            e.category = r.category;
            e.alpha = r.alpha;
            // Generated rows match none of these branches and keep an empty albedo. That emptiness
            // is how texture_by_name and generated_texture_pixel_pack recognise them later.
            if (r.image == Image::Png) {
                e.albedo = resource_bytes(fmt::format("materials/{}.png", r.name));
            } else if (r.image != Image::Generated) {
                e.albedo = resource_bytes(fmt::format("materials/{}.jpg", r.name));
            }
            if (r.image == Image::JpegWithNormal) {
                e.normal = resource_bytes(fmt::format("materials/{}_nm.jpg", r.name));
            }
            out.push_back(e);
        }
        return out;
    }();
    return entries;
}

// Exact, case-sensitive scan. The result points into the static table, so callers must not free
// it, and it is null for an unknown name.
const MaterialEntry* find_row(std::string_view name) {
    for (const MaterialEntry& e : library()) {
        if (e.name == name) return &e;
    }
    return nullptr;
}

// ---- 2. The texture cache ----

struct TextureCache {
    // Guards `images`. It is held only for a single map operation, never while a picture is
    // decoded or painted.
    std::mutex mutex;
    std::unordered_map<std::string, SharedImage> images;
};

TextureCache& texture_cache() {
    static TextureCache cache;
    return cache;
}

// Hands back a shared pointer of its own, so the picture stays alive for the caller even if
// another thread replaces the map entry after the lock is released.
SharedImage cached(const std::string& key) {
    TextureCache& c = texture_cache();
    std::lock_guard lock(c.mutex);
    auto it = c.images.find(key);
    return it == c.images.end() ? nullptr : it->second;
}

// The later of two racing inserts wins; both callers hold valid images either way.
SharedImage insert(std::string key, Rgba8Image image) {
    // The image moves to the heap before the lock is taken, which keeps the locked section down to
    // the map update.
    auto shared = std::make_shared<const Rgba8Image>(std::move(image));
    TextureCache& c = texture_cache();
    std::lock_guard lock(c.mutex);
    c.images.insert_or_assign(std::move(key), shared);
    return shared;
}

// Names the material whose normal map stands in for this one. It repeats until no rule applies:
// "kerb_red" becomes "concrete", which no rule changes, so "concrete" is returned. A new rule must
// not lead back to an earlier name, or the loop would not end.
std::string_view normal_owner(std::string_view name) {
    for (;;) {
        std::string_view next = name;
        if (name.starts_with("kerb_")) {
            next = "concrete";
        } else if (name.starts_with("runoff_")) {
            next = "asphalt_dark";
        } else if (name == "astroturf") {
            next = "grass";
        }
        if (next == name) return name;
        name = next;
    }
}

// ---- 3. Generators ----

struct Rgb {
    std::uint8_t r, g, b;
};

// Generator products can pass 255, for instance paint at 235 on grain 1.2 times the mean gives
// 282. A plain cast of such a float to a byte is undefined behaviour, hence the saturating
// conversion.
std::uint8_t byte(float v) { return saturating_cast<std::uint8_t>(v); }

float noise(float x, float z, std::int32_t period) { return tiling_value_noise(x, z, period); }

float clamp01(float v) { return clamp_lenient(v, 0.0f, 1.0f); }

// No bounds check: x and y must lie inside the image. The index is widened to std::size_t before
// multiplying, and pixels are four bytes each in row order from the top.
void put(Rgba8Image& img, std::uint32_t x, std::uint32_t y, Rgb c, std::uint8_t a = 255) {
    std::uint8_t* p = &img.pixels[(std::size_t{y} * img.width + x) * 4];
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
    p[3] = a;
}

// Also unchecked; callers bring coordinates into range first, by modulo in kerb_texture and by
// scaling in runoff_texture.
const std::uint8_t* pixel(const Rgba8Image& img, std::uint64_t x, std::uint64_t y) {
    return &img.pixels[(y * img.width + x) * 4];
}

// Weighted brightness; the weights add up to 1, so black gives 0 and white gives 1.
float lum(const std::uint8_t* p) {
    return (0.3f * float(p[0]) + 0.59f * float(p[1]) + 0.11f * float(p[2])) / 255.0f;
}

// Alpha starts at 0 too, so a pixel that is not written stays transparent. crowd_texture relies on
// this for its background.
Rgba8Image blank(std::uint32_t w, std::uint32_t h) { return filled_image(w, h, 0, 0, 0, 0); }

// 128 x 512: `first` over rows 0..255, `second` below, on concrete's grain with dirt,
// seams and darkened long edges.
Rgba8Image kerb_texture(Rgb first, Rgb second) {
    // Goes back through the texture cache, so the caller must not be holding the cache lock:
    // std::mutex is not recursive and would deadlock.
    const SharedImage base = texture_by_name("concrete");
    const std::uint64_t W = base->width, H = base->height;
    float sum = 0.0f;
    std::uint64_t count = 0;
    // Estimates the mean brightness from every 97th pixel. Dividing by it below makes the grain
    // average about 1, so it textures the paint without making it lighter or darker overall.
    for (std::uint64_t p = 0; p < W * H; p += 97, ++count) sum += lum(&base->pixels[p * 4]);
    const float m = sum / static_cast<float>(count);

    constexpr float dirt_colour[3] = {150.0f, 147.0f, 140.0f};
    Rgba8Image out = blank(128, 512);
    for (std::uint32_t y = 0; y < 512; ++y) {
        const Rgb c = y < 256 ? first : second;
        const float cc[3] = {float(c.r), float(c.g), float(c.b)};
        // Rows to the nearest colour change, counting the top and bottom edges because the stripes
        // meet there when the texture repeats. Row 256 gives 0 and a factor of 0.82; from 5 rows
        // away the factor is 1.
        const int seam = std::min({std::abs(int(y) - 256), int(y), 512 - int(y)});
        const float stripe = 0.82f + 0.18f * smoothstep01(clamp01(float(seam) / 5.0f));
        const float fy = float(y);
        for (std::uint32_t x = 0; x < 128; ++x) {
            const float fx = float(x);
            // Steps three columns and two rows through the concrete per output pixel, which makes
            // its grain finer. The modulo wraps the coordinates, so a base of any non-zero size
            // works, including the 4 x 4 placeholder.
            const float r = lum(pixel(*base, (3 * std::uint64_t{x}) % W, (2 * std::uint64_t{y}) % H)) / m;
            const float t1 = noise(fx / 64.0f, fy / 64.0f, 8);
            const float t2 = noise(fx / 16.0f, fy / 16.0f, 32);
            const float t3 = noise(fx / 8.0f, fy / 128.0f, 32);
            // Dirt starts where the mixed noise passes 0.6 and is full at 0.85, since (0.85 - 0.6)
            // * 4 = 1. Even then it covers only 35 percent of the paint.
            const float dirt = 0.35f * smoothstep01(clamp01((0.8f * t1 + 0.2f * t2 - 0.6f) * 4.0f));
            // Distance to the nearer long edge. Brightness climbs from 0.78 at the edge to 1 about
            // 18 pixels in, because 0.14 * 128 = 17.92.
            const float edge_px = float(std::min(x, 127 - x));
            const float edge = 0.78f + 0.22f * smoothstep01(clamp01(edge_px / 128.0f / 0.14f));
            // The noise behind this, t3, changes every 8 columns but only every 128 rows, so the
            // marks are drawn out along the kerb. They darken it by at most 12 percent.
            const float streak = 0.12f * smoothstep01(clamp01((t3 - 0.5f) / 0.3f));
            std::uint8_t ch[3];
            for (int k = 0; k < 3; ++k) {
                // The seam factor applies to the paint alone, so dirt lies over the seams
                // undimmed, while grain, edge and streaks act on both.
                ch[k] = byte((dirt * dirt_colour[k] + (1.0f - dirt) * cc[k] * stripe) * r * edge * (1.0f - streak));
            }
            put(out, x, y, {ch[0], ch[1], ch[2]});
        }
    }
    return out;
}

// 512 x 512 over asphalt_dark: paint_a on the upper half, paint_b on the lower, worn in
// patches; an absent paint leaves the rescaled asphalt as it is.
Rgba8Image runoff_texture(std::optional<Rgb> paint_a, std::optional<Rgb> paint_b) {
    const SharedImage base = texture_by_name("asphalt_dark");
    const std::uint64_t W = base->width, H = base->height;
    float sum = 0.0f;
    // Takes 74 scattered samples on a 512 x 512 grid scaled to the base. Columns run from 0 to 7 *
    // 73 = 511 while rows jump by 91 and wrap: k = 10 reads column 70, row 910 % 512 = 398.
    for (std::uint64_t k = 0; k < 74; ++k) sum += lum(pixel(*base, 7 * k * W / 512, (91 * k) % 512 * H / 512));
    // The lower limit keeps the division by m finite when the base is black.
    const float m = std::max(sum / 74.0f, 0.001f);

    Rgba8Image out = blank(512, 512);
    for (std::uint32_t y = 0; y < 512; ++y) {
        const std::optional<Rgb> paint = y < 256 ? paint_a : paint_b;
        const float fy = float(y);
        for (std::uint32_t x = 0; x < 512; ++x) {
            // Nearest-pixel scaling of the whole base onto 512 x 512. As x and y stay below 512,
            // the results stay below W and H.
            const std::uint8_t* b = pixel(*base, std::uint64_t{x} * W / 512, std::uint64_t{y} * H / 512);
            if (!paint) {
                put(out, x, y, {b[0], b[1], b[2]}, b[3]);
                continue;
            }
            const float fx = float(x);
            // Only a fifth of the asphalt's relative brightness shows through the paint: a pixel
            // at the mean gives 1, one at twice the mean 1.2, a black one 0.8.
            const float bright = lum(b) * 0.2f / m + 0.8f;
            // Each period equals the number of noise cells across the image (512 / 64 = 8, 512 /
            // 32 = 16, 512 / 8 = 64), so the wear pattern meets itself at the borders. Change
            // divisor and period together.
            const float t1 = noise(fx / 64.0f, fy / 64.0f, 8);
            const float t2 = noise(fx / 32.0f, fy / 32.0f, 16);
            const float t3 = noise(fx / 8.0f, fy / 8.0f, 64);
            // Wear begins at a mixed noise of 0.55 and is full at 0.9, where 30 percent bare
            // asphalt shows.
            const float wear = 0.3f * smoothstep01(clamp01((0.5f * t1 + 0.3f * t2 + 0.2f * t3 - 0.55f) / 0.35f));
            const float p[3] = {float(paint->r), float(paint->g), float(paint->b)};
            std::uint8_t ch[3];
            for (int k = 0; k < 3; ++k) ch[k] = byte(float(b[k]) * wear + p[k] * bright * (1.0f - wear));
            put(out, x, y, {ch[0], ch[1], ch[2]});
        }
    }
    return out;
}

// 256 x 256 of nearly white, slightly warm variation that breaks up ground repetition.
Rgba8Image macro_variation_texture() {
    Rgba8Image out = blank(256, 256);
    for (std::uint32_t y = 0; y < 256; ++y) {
        for (std::uint32_t x = 0; x < 256; ++x) {
            const float fx = float(x), fy = float(y);
            // For noise from 0 to 1 this runs from 232 to 255. Both periods match 256 divided by
            // the cell size, so the pattern wraps at the edges.
            const float v = (0.6f * noise(fx / 32.0f, fy / 32.0f, 8) + 0.4f * noise(fx / 8.0f, fy / 8.0f, 32)) * 23.0f +
                            232.0f;
            const std::uint8_t e = byte(v);
            // Blue is held to 97 percent of red and green, which gives the warm tint.
            put(out, x, y, {e, e, byte(float(e) * 0.97f)});
        }
    }
    return out;
}

// 256 x 256 turf with a darker seam every 128 columns. Its periods do not divide the size,
// so it does not tile seamlessly.
Rgba8Image astroturf_texture() {
    Rgba8Image out = blank(256, 256);
    for (std::uint32_t y = 0; y < 256; ++y) {
        for (std::uint32_t x = 0; x < 256; ++x) {
            const float fx = float(x), fy = float(y);
            // The mask 126 ignores the lowest bit, so each seam is two columns wide: 0 and 1, then
            // 128 and 129.
            const float s = (x & 126u) == 0 ? 0.85f : 1.0f;
            // For noise from 0 to 1 the factor lies between 0.78 and 1.13 before the seam
            // darkening, which puts green between about 117 and 169.
            const float g =
                ((0.6f * noise(fx / 1.5f, fy / 1.5f, 170) + 0.4f * noise(fx / 6.0f, fy / 6.0f, 42)) * 0.35f + 0.78f) * s;
            put(out, x, y, {byte(g * 48.0f), byte(g * 150.0f), byte(g * 62.0f)});
        }
    }
    return out;
}

// The sizes of these three palettes are tied to the `% 10`, `& 3u` and `% 5` in crowd_texture;
// change them together.
constexpr Rgb shirts[10] = {{200, 40, 40},  {40, 80, 190}, {230, 200, 40}, {235, 235, 235}, {30, 30, 32},
                            {40, 150, 70},  {240, 120, 30}, {120, 60, 160}, {90, 160, 220}, {180, 30, 90}};
constexpr Rgb skins[4] = {{232, 192, 160}, {204, 152, 112}, {150, 100, 70}, {96, 66, 48}};
constexpr Rgb hairs[5] = {{40, 30, 20}, {96, 64, 32}, {204, 172, 92}, {18, 18, 18}, {150, 150, 150}};

// 512 x 128, transparent but for up to eight standing figures, one per 64-pixel column.
Rgba8Image crowd_texture() {
    Rgba8Image out = blank(512, 128);
    for (std::uint32_t i = 0; i < 8; ++i) {
        // The figures come from a fixed hash of the column number, not a random generator, so
        // every run paints the same crowd. The unsigned products wrap at 32 bits, which is well
        // defined, and a different constant in each h() call separates the choices.
        const std::uint32_t c = i * 2654435761u;
        const auto h = [c](std::uint32_t k) { return ((c ^ k) * 2246822519u) >> 8; };
        // A hash divisible by 7 leaves this column empty.
        if (h(0x9e37) % 7 == 0) continue;
        const Rgb shirt = shirts[h(0x13c6e) % 10];
        const Rgb skin = skins[(((c ^ 0x2a5u) * 631u) >> 8) & 3u];
        const Rgb hair = hairs[h(0x278dc) % 5];
        // The centre falls 26 to 38 pixels into the column. With a body half-width of 25 that
        // spans at most 1 to 63, so no figure is cut off at its 64-pixel column.
        const std::uint32_t hx = 64 * i + h(0x31713) % 13 + 26;
        // One offset of 0 to 14 rows moves head, hairline and body together, so figures differ in
        // height but not in proportion.
        const std::uint32_t u = h(0x3b54a) % 15;
        const float hy = float(u + 33), body = float(u + 55), hairline = float(u + 30);
        for (std::uint32_t j = 0; j < 128; ++j) {
            // Distances are measured from pixel centres, hence the half pixel here and in dx.
            const float a = float(j) + 0.5f;
            for (std::uint32_t k = 0; k < 64; ++k) {
                const float dx = float(64 * i + k) + 0.5f - float(hx);
                const float dy = a - hy;
                // The head is a disc of radius 13, with hair above the hairline and skin below.
                // Shoulders widen with the square root of depth: 2.5 rows down the half-width is
                // 12.5, and from 10 rows down it stays at 25.
                if (std::sqrt(dx * dx + dy * dy) < 13.0f) {
                    put(out, 64 * i + k, j, a < hairline ? hair : skin);
                } else if (a > body && std::abs(dx) < 25.0f * std::sqrt(std::min((a - body) / 10.0f, 1.0f))) {
                    put(out, 64 * i + k, j, shirt);
                }
            }
        }
    }
    return out;
}

// 256 x 128: a dark frame 6 pixels wide around 8-pixel horizontal stripes of off-white.
Rgba8Image billboard_blank_texture() {
    Rgba8Image out = blank(256, 128);
    for (std::uint32_t y = 0; y < 128; ++y) {
        for (std::uint32_t x = 0; x < 256; ++x) {
            if (x < 6 || x >= 250 || y < 6 || y >= 122) {
                put(out, x, y, {40, 44, 52});
            } else {
                // Bit 3 of y flips every 8 rows, so rows 8 to 15 take the darker shade and 16 to
                // 23 the lighter.
                put(out, x, y, (y & 8u) != 0 ? Rgb{226, 228, 222} : Rgb{236, 236, 230});
            }
        }
    }
    return out;
}

// Paints from scratch, without looking at installed pictures or storing the result. A name with no
// branch here gets the magenta placeholder.
Rgba8Image generated_texture(std::string_view name) {
    constexpr Rgb kerb_white{235, 235, 235};
    constexpr Rgb kerb_yellow{235, 195, 25};
    if (name == "white") return filled_image(4, 4, 240, 240, 240, 255);
    if (name == "macro") return macro_variation_texture();
    if (name == "crowd") return crowd_texture();
    if (name == "kerb_red") return kerb_texture({200, 30, 30}, kerb_white);
    if (name == "kerb_blue") return kerb_texture({30, 70, 190}, kerb_white);
    if (name == "kerb_green") return kerb_texture({40, 150, 60}, kerb_white);
    if (name == "kerb_yellow") return kerb_texture({230, 190, 20}, {25, 25, 25});
    // Both halves share a colour, so only the darkened seams mark where one block ends.
    if (name == "kerb_sausage") return kerb_texture(kerb_yellow, kerb_yellow);
    if (name == "kerb_baguette") return kerb_texture(kerb_yellow, {30, 30, 30});
    if (name == "runoff_red") return runoff_texture(Rgb{190, 35, 35}, Rgb{228, 228, 225});
    if (name == "runoff_green") return runoff_texture(Rgb{40, 135, 65}, std::nullopt);
    if (name == "astroturf") return astroturf_texture();
    if (name == "lamp_glass") return filled_image(4, 4, 255, 244, 214, 255);
    if (name == "billboard_blank") return billboard_blank_texture();
    return magenta_placeholder();
}

}  // namespace

// ---- Library lookups ----

std::span<const MaterialEntry> material_library() { return library(); }

// Despite the name, this returns a copy of the entry, not an index.
std::optional<MaterialEntry> material_index_by_name(std::string_view name) {
    if (const MaterialEntry* e = find_row(name)) return *e;
    return std::nullopt;
}

std::optional<float> material_tile_m(std::string_view name) {
    if (const MaterialEntry* e = find_row(name)) return e->tile_m;
    return std::nullopt;
}

// An unknown name serves as its own label.
std::string material_label(std::string_view name) {
    const MaterialEntry* e = find_row(name);
    return std::string(e ? e->label : name);
}

// Results are grouped in the order of `categories`, with library order inside each group. A
// category listed twice yields its materials twice.
std::vector<MaterialEntry> materials_in_categories(std::span<const MaterialCategory> categories) {
    std::vector<MaterialEntry> out;
    for (MaterialCategory c : categories) {
        for (const MaterialEntry& e : library()) {
            if (e.category == c) out.push_back(e);
        }
    }
    return out;
}

// Built from names and flags only, for example "fence_at" for an alpha-tested fence without a
// normal map. A multilayer material is identified by its mask name alone, so materials with the
// same mask name share a key.
std::string material_key(const MaterialRef& material) {
    if (const auto* m = std::get_if<MultilayerMaterial>(&material)) return "ml_" + m->mask.name;
    const auto& single = std::get<SingleMaterial>(material);
    std::string key = single.colour.name;
    if (single.normal) key += "_nm";
    if (single.alpha_test) key += "_at";
    return key;
}

// Does not fail on an unknown name: the colour is then the magenta placeholder, with no normal map
// and no alpha test.
MaterialRef material_by_name(std::string_view name) {
    SingleMaterial m;
    m.colour = TextureRef{std::string(name), texture_by_name(name), true};
    if (SharedImage nm = normal_map_by_name(name)) {
        // The reference carries the asked-for name even when the picture is borrowed:
        // "kerb_red_nm" holds concrete's normal map.
        m.normal = TextureRef{fmt::format("{}_nm", name), std::move(nm), true};
    }
    const MaterialEntry* e = find_row(name);
    m.alpha_test = e != nullptr && e->alpha;
    return m;
}

// Any name not listed here, including an unknown one, counts as GRASS.
std::string_view surface_class_of_material(std::string_view name) {
    if (name == "sand" || name == "gravel" || name == "gravel_grey") return "SAND";
    if (name == "concrete" || name == "asphalt_dark" || name == "asphalt_grey") return "ROAD";
    return "GRASS";
}

// ---- Textures ----

Rgba8Image magenta_placeholder() { return filled_image(4, 4, 255, 0, 255, 255); }

namespace {

// An installed picture: its sides and its pixels in the compiled-in pack.
struct PaintedPicture {
    std::uint32_t width = 0, height = 0;
    // A view into the caller's pack, not a copy, so the pack's memory must outlive its
    // installation.
    std::span<const std::uint8_t> pixels;
};
using PaintedTable = std::map<std::string, PaintedPicture, std::less<>>;

struct PaintedPictures {
    std::mutex mutex;
    PaintedTable pictures;
};

PaintedPictures& painted_pictures() {
    static PaintedPictures painted;
    return painted;
}

// Layout: a 4-byte picture count, then for each picture a 2-byte name length, the name, 4-byte
// width and height, and raw RGBA rows. It must match what generated_texture_pixel_pack writes. One
// bad record rejects the whole pack.
std::optional<PaintedTable> read_picture_pack(std::span<const std::uint8_t> pack) {
    std::size_t at = 0;
    const auto number = [&](std::size_t bytes) -> std::optional<std::uint64_t> {
        // Compares with what is left instead of adding to `at`, which could overflow. `at` never
        // passes pack.size(), so the subtraction cannot wrap.
        if (bytes > pack.size() - at) return std::nullopt;
        std::uint64_t v = 0;
        // Little-endian, read from the last byte down: the bytes 34 12 (hex) become 0x1234.
        for (std::size_t k = bytes; k-- > 0;) v = v << 8 | pack[at + k];
        at += bytes;
        return v;
    };
    PaintedTable out;
    const auto count = number(4);
    if (!count) return std::nullopt;
    for (std::uint64_t i = 0; i < *count; ++i) {
        const auto length = number(2);
        if (!length || *length > pack.size() - at) return std::nullopt;
        std::string name(reinterpret_cast<const char*>(pack.data() + at), static_cast<std::size_t>(*length));
        at += static_cast<std::size_t>(*length);
        const auto w = number(4);
        const auto h = w ? number(4) : std::nullopt;
        // A missing width makes h empty as well, so testing h first makes it valid to read *w. The
        // side limits come before the byte count is multiplied out below.
        if (!h || *w == 0 || *h == 0 || *w > max_image_side || *h > max_image_side) return std::nullopt;
        const std::size_t bytes = static_cast<std::size_t>(*w * *h * 4);
        if (bytes > pack.size() - at) return std::nullopt;
        out.insert_or_assign(std::move(name), PaintedPicture{static_cast<std::uint32_t>(*w),
                                                            static_cast<std::uint32_t>(*h), pack.subspan(at, bytes)});
        at += bytes;
    }
    // Leftover bytes mean the count and the contents disagree, so the pack is refused.
    if (at != pack.size()) return std::nullopt;
    return out;
}

// The installed picture of a generated texture, if there is one.
std::optional<Rgba8Image> painted_picture(std::string_view name) {
    PaintedPictures& painted = painted_pictures();
    std::lock_guard lock(painted.mutex);
    const auto it = painted.pictures.find(name);
    if (it == painted.pictures.end()) return std::nullopt;
    const PaintedPicture& p = it->second;
    // Copies the pixels while the lock is still held, so the returned image no longer depends on
    // the pack.
    return Rgba8Image{p.width, p.height, {p.pixels.begin(), p.pixels.end()}};
}

}  // namespace

// Bypasses the cache and installed pictures for the named texture, although the kerb and run-off
// generators still fetch their base through the cache.
Rgba8Image paint_generated_texture(std::string_view name) { return generated_texture(name); }

// Install before the first lookup: texture_by_name asks its cache first, so textures already
// cached keep their old pixels.
bool install_generated_texture_pixels(std::span<const std::uint8_t> pack) {
    auto pictures = read_picture_pack(pack);
    PaintedPictures& painted = painted_pictures();
    std::lock_guard lock(painted.mutex);
    // A rejected pack also clears pictures installed earlier, so textures not yet cached are
    // painted by the generators again.
    painted.pictures = pictures ? std::move(*pictures) : PaintedTable{};
    return pictures.has_value();
}

std::vector<std::uint8_t> generated_texture_pixel_pack() {
    std::vector<std::uint8_t> out;
    // Writes the low byte first, the order read_picture_pack expects.
    const auto put = [&](std::uint64_t v, int bytes) {
        for (int k = 0; k < bytes; ++k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
    };
    std::vector<const MaterialEntry*> generated;
    for (const MaterialEntry& e : library()) {
        if (e.albedo.empty()) generated.push_back(&e);
    }
    put(generated.size(), 4);
    for (const MaterialEntry* e : generated) {
        // Goes through the cache, so the pack records the pixels in use, which may themselves have
        // come from an installed pack.
        const SharedImage image = texture_by_name(e->name);
        put(e->name.size(), 2);
        out.insert(out.end(), e->name.begin(), e->name.end());
        put(image->width, 4);
        put(image->height, 4);
        out.insert(out.end(), image->pixels.begin(), image->pixels.end());
    }
    return out;
}

SharedImage texture_by_name(std::string_view name) {
    // The "#c" suffix keeps colour entries apart from the "#n" normal maps in the same map.
    std::string key = fmt::format("{}#c", name);
    if (SharedImage hit = cached(key)) return hit;
    // No lock from here to the insert: the kerb and run-off generators come back in here.
    const MaterialEntry* e = find_row(name);
    // Sources are tried in order: compiled-in image, installed picture, generator. Whatever
    // results is cached, including a placeholder from a failed decode or an unknown name, so it is
    // not tried again.
    if (e != nullptr && !e->albedo.empty()) return insert(std::move(key), decode_embedded_image(e->albedo));
    if (std::optional<Rgba8Image> painted = e != nullptr ? painted_picture(name) : std::nullopt)
        return insert(std::move(key), std::move(*painted));
    return insert(std::move(key), generated_texture(name));
}

SharedImage normal_map_by_name(std::string_view name) {
    const std::string_view owner = normal_owner(name);
    const MaterialEntry* e = find_row(owner);
    if (e == nullptr || e->normal.empty()) return nullptr;
    // Keyed by the owner, so all the kerbs share concrete's one decoded normal map.
    std::string key = fmt::format("{}#n", owner);
    if (SharedImage hit = cached(key)) return hit;
    return insert(std::move(key), decode_embedded_image(e->normal));
}

Rgba8Image decode_embedded_image(std::span<const std::uint8_t> bytes) {
    Result<Rgba8Image> r = decode_image(bytes);
    return r ? std::move(r).value() : magenta_placeholder();
}

TextureRef solid_colour_texture(Vec4 colour) {
    std::uint8_t c[4];
    for (int k = 0; k < 4; ++k) {
        // The colour is reduced to bytes before naming, so nearly equal colours can share a name:
        // (1, 0.2, 0, 1) becomes "solid_ff3300ff". The image itself is not cached; each call makes
        // a new one.
        c[k] = static_cast<std::uint8_t>(std::clamp(round_to<int>(clamp01(colour[k]) * 255.0f), 0, 255));
    }
    return TextureRef{fmt::format("solid_{:02x}{:02x}{:02x}{:02x}", c[0], c[1], c[2], c[3]),
                      std::make_shared<const Rgba8Image>(filled_image(4, 4, c[0], c[1], c[2], c[3])), true};
}

Rgba8Image resize_to_multiple_of_4(const Rgba8Image& image) {
    const std::uint64_t w = image.width, h = image.height;
    // Checks the sides before using the product, and requires exactly four bytes per pixel, since
    // the resizer reads the buffer by its stated dimensions.
    if (w == 0 || h == 0 || w > max_image_side || h > max_image_side || image.pixels.size() != w * h * 4) {
        return magenta_placeholder();
    }
    // Rounds down but never below 4: 1023 becomes 1020, while 3 becomes 4.
    const std::uint32_t w4 = std::max<std::uint32_t>(image.width / 4, 1) * 4;
    const std::uint32_t h4 = std::max<std::uint32_t>(image.height / 4, 1) * 4;
    if (w4 == image.width && h4 == image.height) return image;
    Rgba8Image out;
    out.width = w4;
    out.height = h4;
    out.pixels.resize(std::size_t{w4} * h4 * 4);
    // Every channel filtered on its own: weighting colour by alpha would wipe out the R, G
    // and B weights of a ground mask wherever its A weight is high.
    const int ok = stbir_resize_uint8_generic(image.pixels.data(), int(image.width), int(image.height), 0,
                                              out.pixels.data(), int(w4), int(h4), 0, 4,
                                              STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP,
                                              STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR, nullptr);
    // stb_image_resize returns 0 on failure, in which case the placeholder replaces the unfinished
    // buffer.
    return ok ? out : magenta_placeholder();
}

}  // namespace korvath
