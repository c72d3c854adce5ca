/*
 * Checks the material table, the lookups by name, the textures painted in code, the resizing of
 * images and the texture cache. Material lookups hand out textures as shared images, so some tests
 * compare pixels and others compare addresses, the latter to prove that an image is borrowed or
 * reused rather than copied. The pixel helpers at the top serve the tests below them. Installed
 * picture packs are state shared by the tests of the process, so the pack test must end with none
 * installed. The last test runs the same lookups from eight threads and compares the results with
 * later calls from one thread.
 */
#include "assets.hpp"

#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace korvath {
namespace {

// Channels are int rather than bytes, so they print as numbers instead of characters and can be
// subtracted without wrapping.
struct Px {
    int r, g, b, a;
    bool operator==(const Px&) const = default;
};
// GoogleTest finds this through the namespace of Px and uses it in failure messages; without it a
// mismatch would show raw bytes.
std::ostream& operator<<(std::ostream& os, const Px& p) {
    return os << "(" << p.r << ", " << p.g << ", " << p.b << ", " << p.a << ")";
}

// Pixels lie row by row with four bytes each: in an image 256 wide, (10, 16) starts at byte (16 *
// 256 + 10) * 4 = 16424. Widening y first keeps the product out of 32-bit arithmetic. There is no
// bounds check, so callers must stay inside the image.
Px px(const Rgba8Image& img, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = &img.pixels[(std::size_t{y} * img.width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

// Throws std::bad_variant_access when the material is a multilayer one, which fails the calling
// test. Returning a copy lets callers pass a temporary.
SingleMaterial single(const MaterialRef& m) { return std::get<SingleMaterial>(m); }

TEST(MaterialLibrary, RowsInTheirFixedOrder) {
    // The position in this list is the row index that later tests rely on, for example 20 to 22
    // for the cut-out images and 23 for the first generated row. A new row in the middle shifts
    // all of them.
    const std::vector<std::string_view> names = {
        "asphalt_dark", "asphalt_grey", "concrete",      "grass",        "grass_lush",    "grass_bright",
        "gravel",       "gravel_grey",  "sand",          "dirt",         "forest_floor",  "rock",
        "rock_layered", "concrete_beige", "metal",       "steel_corrugated", "rubber",    "paint_white",
        "bark_pine",    "bark_birch",   "foliage_broad", "foliage_pine", "fence",         "kerb_red",
        "kerb_blue",    "kerb_yellow",  "kerb_green",    "kerb_sausage", "kerb_baguette", "runoff_red",
        "runoff_green", "astroturf",    "white",         "macro",        "crowd",         "billboard_blank",
        "lamp_glass"};
    const auto lib = material_library();
    // Must be fatal: the loop indexes names with the library's size and would run past its 37
    // entries if the library grew.
    ASSERT_EQ(lib.size(), 37u);
    std::set<std::string_view> seen;
    for (std::size_t i = 0; i < lib.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(lib[i].name, names[i]);
        EXPECT_TRUE(seen.insert(lib[i].name).second) << "duplicate name";
        // The rows with alpha are foliage_broad, foliage_pine, fence and crowd.
        EXPECT_EQ(lib[i].alpha, i == 20 || i == 21 || i == 22 || i == 34);
        EXPECT_GT(lib[i].tile_m, 0.0f);
    }
    const MaterialEntry& fence = lib[22];
    EXPECT_EQ(fence.label, "Catch fence");
    EXPECT_EQ(fence.tile_m, 2.0f);
    EXPECT_EQ(fence.category, MaterialCategory::Structure);
    EXPECT_EQ(lib[29].label, "Painted run-off (red/white)");
    EXPECT_EQ(lib[29].category, MaterialCategory::RunoffArea);
    EXPECT_EQ(lib[2].tile_m, 2.5f);
}

TEST(MaterialLibrary, LookupsByExactName) {
    // An empty tile_m marks a name the library does not know. For such names the label is the name
    // itself and the surface class falls back to GRASS.
    struct Case {
        const char* name;
        std::optional<float> tile_m;
        std::string label;
        std::string_view surface;
    };
    // GRASS is no sign of an unknown name, since dirt and rock are listed and get it too. Nor does
    // a shared prefix decide the class: concrete is ROAD while concrete_beige is GRASS.
    const Case cases[] = {
        {"asphalt_dark", 4.0f, "Asphalt (dark)", "ROAD"},
        {"concrete", 2.5f, "Concrete", "ROAD"},
        {"gravel_grey", 2.0f, "Gravel (grey)", "SAND"},
        {"sand", 3.0f, "Sand", "SAND"},
        {"concrete_beige", 2.0f, "Concrete (beige)", "GRASS"},
        {"dirt", 3.0f, "Dirt", "GRASS"},
        {"rock", 6.0f, "Rock", "GRASS"},
        {"Grass", std::nullopt, "Grass", "GRASS"},  // case matters
        {"grass ", std::nullopt, "grass ", "GRASS"},  // no trimming
        {"", std::nullopt, "", "GRASS"},
        {"no_such_material", std::nullopt, "no_such_material", "GRASS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(material_tile_m(c.name), c.tile_m);
        // The index lookup and the tile size lookup must agree on which names exist, so one
        // expected value serves both.
        EXPECT_EQ(material_index_by_name(c.name).has_value(), c.tile_m.has_value());
        EXPECT_EQ(material_label(c.name), c.label);
        EXPECT_EQ(surface_class_of_material(c.name), c.surface);
    }
}

TEST(MaterialLibrary, PickerListsCategoriesInTheOrderAsked) {
    // Bark is asked for last although its rows, 18 and 19, come before the run-off rows 29 to 31.
    // The expected list therefore shows that the order of the request wins, with table order kept
    // inside a category.
    const MaterialCategory asked[] = {MaterialCategory::RunoffArea, MaterialCategory::Bark};
    std::vector<std::string_view> got;
    for (const MaterialEntry& e : materials_in_categories(asked)) got.push_back(e.name);
    EXPECT_EQ(got, (std::vector<std::string_view>{"runoff_red", "runoff_green", "astroturf", "bark_pine", "bark_birch"}));
}

TEST(MaterialByName, UnknownAndWronglyCasedNamesGetThePlaceholder) {
    for (const char* name : {"Grass", "Kerb_red", "nothing", ""}) {
        SCOPED_TRACE(name);
        const SingleMaterial m = single(material_by_name(name));
        // The unknown name is kept on the texture, while its image is the placeholder.
        EXPECT_EQ(m.colour.name, name);
        EXPECT_TRUE(m.colour.shared);
        // Compares pixels, not addresses, so it does not matter which copy of the placeholder is
        // handed out.
        EXPECT_EQ(*m.colour.image, magenta_placeholder());
        EXPECT_FALSE(m.normal);
        EXPECT_FALSE(m.alpha_test);
    }
    EXPECT_EQ(px(magenta_placeholder(), 3, 3), (Px{255, 0, 255, 255}));
    EXPECT_EQ(magenta_placeholder().width, 4u);
}

TEST(MaterialByName, GeneratedMaterialsWithoutNormals) {
    for (const char* name : {"macro", "white", "crowd", "billboard_blank", "lamp_glass"}) {
        SCOPED_TRACE(name);
        const SingleMaterial m = single(material_by_name(name));
        EXPECT_FALSE(m.normal);
        // The string_view makes this a comparison of text; two const char* would compare
        // addresses. Of these five only crowd has cut-out figures and needs the alpha test.
        EXPECT_EQ(m.alpha_test, std::string_view(name) == "crowd");
    }
    EXPECT_EQ(px(*texture_by_name("white"), 2, 1), (Px{240, 240, 240, 255}));
    EXPECT_EQ(px(*texture_by_name("lamp_glass"), 0, 3), (Px{255, 244, 214, 255}));
}

TEST(TilingValueNoise, LatticeValuesAndWrapping) {
    // Lattice hashes of (0,0), (1,0), (0,1), (1,1): 0, 39365, 33278, 33419.
    EXPECT_EQ(noise_lattice_value(0, 0), 0.0f);
    // A lattice value is the 16-bit hash divided by 65535, which maps it onto 0 to 1 with both
    // ends included.
    EXPECT_EQ(noise_lattice_value(1, 0), 39365.0f / 65535.0f);
    EXPECT_EQ(noise_lattice_value(0, 1), 33278.0f / 65535.0f);
    EXPECT_EQ(noise_lattice_value(1, 1), 33419.0f / 65535.0f);
    EXPECT_EQ(tiling_value_noise(0.0f, 0.0f, 8), 0.0f);
    EXPECT_EQ(tiling_value_noise(1.0f, 0.0f, 8), 39365.0f / 65535.0f);
    // Halfway between four lattice points each corner weighs a quarter: (0 + 39365 + 33278 +
    // 33419) / 4 = 26515.5, and 26515.5 / 65535 is about 0.4046.
    EXPECT_NEAR(tiling_value_noise(0.5f, 0.5f, 8), 0.4046f, 1e-4f);

    // All coordinates are multiples of 1/8, so adding 8 is exact in float and the two results can
    // be compared with ==. The negative ones catch a cell index that is truncated towards zero
    // instead of rounded down.
    for (float z : {-3.25f, 0.0f, 0.75f, 5.5f, 100.125f}) {
        for (float x : {-7.5f, -0.25f, 0.0f, 1.375f, 6.875f}) {
            SCOPED_TRACE(testing::Message() << x << ", " << z);
            EXPECT_EQ(tiling_value_noise(x, z, 8), tiling_value_noise(x + 8.0f, z, 8));
            EXPECT_EQ(tiling_value_noise(x, z, 8), tiling_value_noise(x, z + 8.0f, 8));
        }
    }
    // Without a period lattice point 8 is a value of its own: (8, 0) hashes apart from (0, 0).
    EXPECT_NE(tiling_value_noise(8.0f, 0.0f, 0), tiling_value_noise(0.0f, 0.0f, 0));
    EXPECT_EQ(tiling_value_noise(8.0f, 0.0f, 0), noise_lattice_value(8, 0));
    // A negative period switches wrapping off just as 0 does. Lattice point -1 then reaches the
    // hash as the unsigned value 0xffffffff.
    EXPECT_EQ(tiling_value_noise(-1.0f, 0.0f, -4), noise_lattice_value(0xffffffffu, 0));
    // Values far outside the lattice range saturate instead of overflowing.
    for (float x : {3e9f, -3e9f, INFINITY, NAN}) {
        // Also covers NaN input: a NaN result would fail both comparisons below, so the noise has
        // to turn it into an ordinary value.
        const float v = tiling_value_noise(x, x, 7);
        EXPECT_TRUE(v >= 0.0f && v <= 1.0f) << x;
    }
}

TEST(GeneratedTextures, ExactPixels) {
    struct Case {
        const char* name;
        std::uint32_t w, h, x, y;
        Px expected;
    };
    // The macro pixel follows from noise 0 at the origin: 232 for red and green, and 232 * 0.97 =
    // 225.04, cut to 225, for blue. Astroturf there has the factor 0.78 * 0.85 = 0.663, giving 31,
    // 99 and 41. The billboard points sit on both sides of its frame: (249, 121) is still panel,
    // while column 250 and row 122 are frame, six pixels from the right and bottom edges.
    const Case cases[] = {
        {"macro", 256, 256, 0, 0, {232, 232, 225, 255}},
        {"astroturf", 256, 256, 0, 0, {31, 99, 41, 255}},
        {"billboard_blank", 256, 128, 0, 0, {40, 44, 52, 255}},
        {"billboard_blank", 256, 128, 10, 10, {226, 228, 222, 255}},
        {"billboard_blank", 256, 128, 10, 16, {236, 236, 230, 255}},
        {"billboard_blank", 256, 128, 250, 64, {40, 44, 52, 255}},
        {"billboard_blank", 256, 128, 249, 121, {226, 228, 222, 255}},
        {"billboard_blank", 256, 128, 100, 122, {40, 44, 52, 255}},
        {"crowd", 512, 128, 38, 44, {232, 192, 160, 255}},  // column 0: skin of the face
        {"crowd", 512, 128, 38, 35, {204, 172, 92, 255}},   // its hair
        {"crowd", 512, 128, 38, 100, {180, 30, 90, 255}},   // its shirt
        {"crowd", 512, 128, 5, 100, {0, 0, 0, 0}},          // beside it
        {"crowd", 512, 128, 38, 2, {0, 0, 0, 0}},           // above it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " " << c.x << "," << c.y);
        const SharedImage img = texture_by_name(c.name);
        // The size checks are fatal because px would read outside a smaller image.
        ASSERT_EQ(img->width, c.w);
        ASSERT_EQ(img->height, c.h);
        EXPECT_EQ(px(*img, c.x, c.y), c.expected);
    }
}

TEST(GeneratedTextures, MacroAndTurfFollowTheirFormulas) {
    const SharedImage macro = texture_by_name("macro");
    const SharedImage turf = texture_by_name("astroturf");
    for (std::uint32_t y : {0u, 17u, 128u, 255u}) {
        // Columns 0, 1, 128 and 129 are the darker turf seams; 2 and 130 are the first columns
        // after them, where the factor must be back at 1.
        for (std::uint32_t x : {0u, 1u, 2u, 77u, 128u, 129u, 130u, 255u}) {
            SCOPED_TRACE(testing::Message() << x << "," << y);
            const float fx = float(x), fy = float(y);
            // Noise from 0 to 1 lands in 232 to 255, so the conversion to a byte cannot overflow.
            // The expression is evaluated in float because the result must match to the last bit
            // before it is cut.
            const float v = (0.6f * tiling_value_noise(fx / 32.0f, fy / 32.0f, 8) +
                             0.4f * tiling_value_noise(fx / 8.0f, fy / 8.0f, 32)) * 23.0f + 232.0f;
            const auto e = std::uint8_t(v);
            // Blue is taken from the truncated byte, not from v. For v = 232.99 the byte is 232
            // and blue is 225, whereas v * 0.97 would give 226.
            EXPECT_EQ(px(*macro, x, y), (Px{e, e, std::uint8_t(float(e) * 0.97f), 255}));
            const float s = (x == 0 || x == 1 || x == 128 || x == 129) ? 0.85f : 1.0f;
            // The brightness runs from 0.78 to 1.13 before the seam factor, so the largest channel
            // stays below 150 * 1.13 = 169.5 and fits a byte.
            const float g = ((0.6f * tiling_value_noise(fx / 1.5f, fy / 1.5f, 170) +
                              0.4f * tiling_value_noise(fx / 6.0f, fy / 6.0f, 42)) * 0.35f + 0.78f) * s;
            EXPECT_EQ(px(*turf, x, y), (Px{int(g * 48.0f), int(g * 150.0f), int(g * 62.0f), 255}));
        }
    }
    // The macro texture tiles: its noise periods divide 256.
    EXPECT_NEAR(px(*macro, 255, 10).r, px(*macro, 0, 10).r, 1);
}

TEST(GeneratedTextures, CrowdHasSevenFigures) {
    const SharedImage crowd = texture_by_name("crowd");
    // The 512 columns of pixels form eight strips, each 64 wide. A figure that leaked out of its
    // strip into the empty one would be counted there.
    for (std::uint32_t col = 0; col < 8; ++col) {
        SCOPED_TRACE(col);
        int opaque = 0;
        for (std::uint32_t y = 0; y < 128; ++y) {
            for (std::uint32_t x = 64 * col; x < 64 * col + 64; ++x) {
                const Px p = px(*crowd, x, y);
                if (p.a == 255) {
                    ++opaque;
                } else {
                    // Alpha is either 255 or 0, and clear pixels must have black colour channels
                    // as well.
                    EXPECT_EQ(p, (Px{0, 0, 0, 0}));
                }
            }
        }
        // Strip 3 is the gap that leaves seven figures out of eight places.
        if (col == 3) {
            EXPECT_EQ(opaque, 0);
        } else {
            // A strip has 64 * 128 = 8192 pixels; the bound only asks for a figure of some
            // substance, not for its exact outline.
            EXPECT_GT(opaque, 1000);
        }
    }
}

// The compiled-in images: JPEG colour and normal images for rows 0..19, RGBA PNGs for
// 20..22, nothing for the generated rows, at the sizes the library promises.
TEST(MaterialLibrary, CompiledInImagesOfTheirKindAndSize) {
    const auto lib = material_library();
    for (std::size_t i = 0; i < lib.size(); ++i) {
        const MaterialEntry& e = lib[i];
        SCOPED_TRACE(e.name);
        // Rows from 23 on are painted in code and carry no compiled-in bytes, so there is nothing
        // to decode.
        if (i >= 23) {
            EXPECT_TRUE(e.albedo.empty());
            EXPECT_TRUE(e.normal.empty());
            continue;
        }
        // Fatal, as are the decode checks, because the lines after them use the decoded image.
        ASSERT_FALSE(e.albedo.empty());
        const auto colour = decode_image(e.albedo);
        ASSERT_TRUE(colour) << colour.error();
        EXPECT_EQ(colour->width, 1024u);
        EXPECT_EQ(colour->height, 1024u);
        if (i < 20) {
            EXPECT_EQ(image_kind(e.albedo), ImageKind::Jpeg);
            ASSERT_FALSE(e.normal.empty());
            EXPECT_EQ(image_kind(e.normal), ImageKind::Jpeg);
            const auto normal = decode_image(e.normal);
            ASSERT_TRUE(normal) << normal.error();
            EXPECT_EQ(normal->width, 512u);
            EXPECT_EQ(normal->height, 512u);
            // Tangent-space normals point out of the surface: blue stays high everywhere.
            int lowest_blue = 255;
            // Decoded pixels have four bytes whatever the file held, so blue sits at offsets 2, 6,
            // 10 and so on.
            for (std::size_t p = 2; p < normal->pixels.size(); p += 4) lowest_blue = std::min<int>(lowest_blue, normal->pixels[p]);
            // A normal map stores -1 to 1 as 0 to 255, so a blue value above 128 means the normal
            // points away from the surface.
            EXPECT_GT(lowest_blue, 128);
        } else {
            EXPECT_EQ(image_kind(e.albedo), ImageKind::Png);
            // In a PNG the signature takes 8 bytes, the header's length and type 8 more, width and
            // height another 8 and the bit depth one, which puts the colour type at offset 25.
            EXPECT_EQ(e.albedo[25], 6) << "colour type RGBA";
            EXPECT_TRUE(e.normal.empty());
            // The alpha channel cuts: both fully clear and fully opaque pixels occur.
            bool clear = false, opaque = false;
            // Starts at offset 3 to visit alpha alone. Finding both extremes rules out an alpha
            // channel that is uniformly opaque or clear.
            for (std::size_t p = 3; p < colour->pixels.size(); p += 4) {
                clear = clear || colour->pixels[p] == 0;
                opaque = opaque || colour->pixels[p] == 255;
            }
            EXPECT_TRUE(clear && opaque);
        }
    }
}

TEST(MaterialByName, KerbBorrowsConcretesNormalMap) {
    const SingleMaterial kerb = single(material_by_name("kerb_red"));
    EXPECT_EQ(kerb.colour.name, "kerb_red");
    EXPECT_EQ(kerb.colour.image->width, 128u);
    EXPECT_EQ(kerb.colour.image->height, 512u);
    ASSERT_TRUE(kerb.normal);
    // The normal is named after the kerb although its image is the very object concrete uses. The
    // address comparison below would fail for an equal copy.
    EXPECT_EQ(kerb.normal->name, "kerb_red_nm");
    EXPECT_TRUE(kerb.normal->shared);
    EXPECT_EQ(kerb.normal->image.get(), normal_map_by_name("concrete").get());
    EXPECT_FALSE(kerb.alpha_test);

    const SingleMaterial pine = single(material_by_name("foliage_pine"));
    EXPECT_FALSE(pine.normal);
    EXPECT_TRUE(pine.alpha_test);
    const SingleMaterial turf = single(material_by_name("astroturf"));
    ASSERT_TRUE(turf.normal);
    EXPECT_EQ(turf.normal->name, "astroturf_nm");
    EXPECT_EQ(turf.normal->image.get(), normal_map_by_name("grass").get());
}

TEST(MaterialKey, NameNormalAndAlphaOrTheMask) {
    EXPECT_EQ(material_key(material_by_name("asphalt_dark")), "asphalt_dark_nm");
    EXPECT_EQ(material_key(material_by_name("foliage_pine")), "foliage_pine_at");
    EXPECT_EQ(material_key(material_by_name("no_such_material")), "no_such_material");
    // One texture serves as both colour and normal, so the expected key shows that "_nm" comes
    // from a normal being present and not from its name. The suffix for the normal comes before
    // the one for the alpha test.
    const TextureRef t{"leaves", std::make_shared<const Rgba8Image>(magenta_placeholder()), true};
    EXPECT_EQ(material_key(SingleMaterial{t, t, true}), "leaves_nm_at");
    MultilayerMaterial ground;
    // Only two names are set and no pixels, which shows that the key is built from names. The
    // macro name must not turn up in it: the mask alone identifies a multilayer material.
    ground.mask.name = "ground_mask_0123456789abcdef";
    ground.diffuse.name = "macro";
    EXPECT_EQ(material_key(ground), "ml_ground_mask_0123456789abcdef");
}

TEST(NormalMapByName, BorrowedAndMissingNormals) {
    const SharedImage concrete = normal_map_by_name("concrete");
    const SharedImage asphalt = normal_map_by_name("asphalt_dark");
    // Without this, two null pointers would match every row that expects null or a borrowed map.
    ASSERT_TRUE(concrete && asphalt);
    EXPECT_NE(concrete.get(), asphalt.get());
    struct Case {
        const char* name;
        const Rgba8Image* expected;
    };
    // The prefix with its underscore decides: "kerb_" and "kerb_not_listed" borrow concrete's map
    // although neither is a material, while "kerb" and "Kerb_red" get none. Addresses can be
    // compared because repeated lookups of a name share one image.
    const Case cases[] = {
        {"kerb_red", concrete.get()},      {"kerb_sausage", concrete.get()},
        {"kerb_", concrete.get()},         {"kerb_not_listed", concrete.get()},
        {"runoff_red", asphalt.get()},     {"runoff_anything", asphalt.get()},
        {"astroturf", normal_map_by_name("grass").get()},
        {"Kerb_red", nullptr},             {"kerb", nullptr},
        {"macro", nullptr},                {"white", nullptr},
        {"foliage_broad", nullptr},        {"no_such_material", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(normal_map_by_name(c.name).get(), c.expected);
    }
}

struct Mean {
    double r = 0, g = 0, b = 0;
};

// Averages the rows from y0 up to but not including y1, ignoring alpha. y1 must be greater than
// y0, since an empty range would divide zero by zero.
Mean mean_of_rows(const Rgba8Image& img, std::uint32_t y0, std::uint32_t y1) {
    Mean m;
    for (std::uint32_t y = y0; y < y1; ++y) {
        for (std::uint32_t x = 0; x < img.width; ++x) {
            const Px p = px(img, x, y);
            m.r += p.r;
            m.g += p.g;
            m.b += p.b;
        }
    }
    const double n = double(img.width) * (y1 - y0);
    return {m.r / n, m.g / n, m.b / n};
}

// Kerbs are painted over concrete's image: test the halves' colours, not exact pixels.
TEST(GeneratedTextures, KerbHalvesCarryTheirColours) {
    // Plain function pointers are enough for the two conditions because the lambdas below capture
    // nothing.
    struct Case {
        const char* name;
        bool (*upper)(const Mean&);
        bool (*lower)(const Mean&);
    };
    // The conditions compare channels with wide margins, so the grain of the concrete underneath
    // does not decide the result.
    const auto red = [](const Mean& m) { return m.r > m.g + 80 && m.r > m.b + 80; };
    const auto white = [](const Mean& m) { return m.r > 150 && std::abs(m.r - m.b) < 25; };
    const auto yellow = [](const Mean& m) { return m.r > m.b + 90 && m.g > m.b + 70; };
    const auto black = [](const Mean& m) { return m.r < 50 && m.g < 50 && m.b < 50; };
    const auto blue = [](const Mean& m) { return m.b > m.r + 80; };
    const auto green = [](const Mean& m) { return m.g > m.r + 50 && m.g > m.b + 40; };
    const Case cases[] = {
        {"kerb_red", red, white},         {"kerb_blue", blue, white},     {"kerb_green", green, white},
        {"kerb_yellow", yellow, black},   {"kerb_sausage", yellow, yellow}, {"kerb_baguette", yellow, black},
        {"runoff_red", red, white},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SharedImage img = texture_by_name(c.name);
        const std::uint32_t half = img->height / 2;
        // Eight rows are left out at each end of a half to keep the dark seams out of the average.
        // For a kerb 512 high that leaves rows 8 to 247 and 264 to 503.
        EXPECT_TRUE(c.upper(mean_of_rows(*img, 8, half - 8)));
        EXPECT_TRUE(c.lower(mean_of_rows(*img, half + 8, img->height - 8)));
        // Fatal so that a wrong image gives one message rather than one for each pixel; it also
        // ends the test for the remaining names.
        for (std::size_t p = 3; p < img->pixels.size(); p += 4) ASSERT_EQ(img->pixels[p], 255);
    }
    // The seams at the top, the middle and the bottom are darker than the stripe between.
    const SharedImage sausage = texture_by_name("kerb_sausage");
    // The sausage kerb is yellow in both halves, so a drop in red at row 256 comes from the seam
    // and not from a change of colour. Each call averages a single row.
    EXPECT_LT(mean_of_rows(*sausage, 256, 257).r, mean_of_rows(*sausage, 120, 121).r * 0.9);
    EXPECT_LT(mean_of_rows(*sausage, 0, 1).r, mean_of_rows(*sausage, 380, 381).r * 0.9);
}

TEST(GeneratedTextures, RunoffGreenLowerHalfIsTheAsphalt) {
    const SharedImage runoff = texture_by_name("runoff_green");
    const SharedImage asphalt = texture_by_name("asphalt_dark");
    ASSERT_EQ(runoff->width, 512u);
    ASSERT_EQ(runoff->height, 512u);
    // 64-bit sizes keep the products below in 64 bits.
    const std::uint64_t W = asphalt->width, H = asphalt->height;
    for (std::uint32_t y = 256; y < 512; ++y) {
        for (std::uint32_t x = 0; x < 512; ++x) {
            // The lower half samples the asphalt by nearest pixel at the same relative position.
            // With an asphalt image 1024 wide and high, run-off pixel (5, 256) equals asphalt
            // pixel (10, 512).
            ASSERT_EQ(px(*runoff, x, y), px(*asphalt, std::uint32_t(x * W / 512), std::uint32_t(y * H / 512)))
                << x << "," << y;
        }
    }
    const Mean upper = mean_of_rows(*runoff, 0, 256);
    EXPECT_GT(upper.g, upper.r + 40);
}

// A picture pack reads back whole or not at all; one that does not leaves none installed.
TEST(GeneratedTexturePixels, PacksThatDoNotReadBackWholeAreRefused) {
    // A complete pack of 21 bytes. The install call below proves that it is accepted, so each
    // refusal after it comes from the one change made to it.
    std::vector<std::uint8_t> pack = {1, 0, 0, 0, 3, 0, 'n', 'o', 't', 1, 0, 0, 0, 1, 0, 0, 0, 9, 8, 7, 6};
    EXPECT_TRUE(install_generated_texture_pixels(pack));
    // Lengths 0 to 20 are tried, which covers a cut at every position short of the whole.
    for (std::size_t n = 0; n < pack.size(); ++n) {
        EXPECT_FALSE(install_generated_texture_pixels(std::span(pack).first(n))) << n;
    }
    pack.push_back(0);
    EXPECT_FALSE(install_generated_texture_pixels(pack)) << "a stray byte";
    // Back to the accepted bytes, so that the next refusal is due to the width alone.
    pack.pop_back();
    pack[9] = 0;  // no width
    EXPECT_FALSE(install_generated_texture_pixels(pack));
    // An empty pack counts as not readable, so this call returns false too and clears whatever was
    // installed. Keep it last: later tests expect the textures as they are without a pack.
    EXPECT_FALSE(install_generated_texture_pixels({}));  // none left for the other tests
}

TEST(SolidColourTexture, NamesAndPixels) {
    struct Case {
        Vec4 colour;
        const char* name;
        Px pixel;
    };
    // Channels are clamped to 0 to 1, scaled by 255 and rounded, with NaN becoming 0. In the
    // second row -1 gives 00, 2 gives ff, and 0.25 * 255 = 63.75 gives 64, which is 40 in hex. The
    // name spells out the rounded bytes in the order red, green, blue, alpha.
    const Case cases[] = {
        {{1.0f, 0.5f, 0.0f, 1.0f}, "solid_ff8000ff", {255, 128, 0, 255}},  // 127.5 rounds up
        {{-1.0f, 2.0f, NAN, 0.25f}, "solid_00ff0040", {0, 255, 0, 64}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TextureRef t = solid_colour_texture(c.colour);
        EXPECT_EQ(t.name, c.name);
        EXPECT_TRUE(t.shared);
        ASSERT_EQ(t.image->width, 4u);
        ASSERT_EQ(t.image->height, 4u);
        EXPECT_EQ(px(*t.image, 3, 3), c.pixel);
    }
}

TEST(ResizeToMultipleOf4, Sides) {
    struct Case {
        std::uint32_t w, h, w4, h4;
    };
    // Sides go down to a multiple of 4 but never below 4: 1023 becomes 1020 and 9 becomes 8, while
    // 1 and 3 are raised to 4. A side that already fits stays as it is.
    const Case cases[] = {{1023, 3, 1020, 4}, {1024, 512, 1024, 512}, {3, 3, 4, 4}, {1, 9, 4, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        const Rgba8Image img = filled_image(c.w, c.h, 10, 20, 30, 255);
        const Rgba8Image out = resize_to_multiple_of_4(img);
        EXPECT_EQ(out.width, c.w4);
        EXPECT_EQ(out.height, c.h4);
        ASSERT_EQ(out.pixels.size(), std::size_t{c.w4} * c.h4 * 4);
        EXPECT_EQ(px(out, c.w4 - 1, c.h4 - 1), (Px{10, 20, 30, 255}));  // a flat colour stays flat
    }
    // An image without pixels has nothing to filter, so the placeholder is returned instead.
    EXPECT_EQ(resize_to_multiple_of_4(Rgba8Image{}), magenta_placeholder());
}

TEST(ResizeToMultipleOf4, FiltersEveryChannelOnItsOwn) {
    // Columns alternating (255, 0, 0, 0) and (0, 0, 0, 255), as in a ground mask blending
    // two layers: a linear filter keeps each pixel's channels summing to about 255. Alpha
    // weighting would drop R to 0 wherever A is above 0.
    Rgba8Image img{5, 4, {}};
    for (std::uint32_t y = 0; y < 4; ++y) {
        for (std::uint32_t x = 0; x < 5; ++x) {
            // Red and alpha are complements, so each source pixel sums to exactly 255.
            const std::uint8_t a = x % 2 ? 255 : 0;
            img.pixels.insert(img.pixels.end(), {static_cast<std::uint8_t>(255 - a), 0, 0, a});
        }
    }
    const Rgba8Image out = resize_to_multiple_of_4(img);
    // Going from 5 columns to 4 forces neighbouring columns to mix; the height is already 4, so
    // all rows stay alike and checking row 1 is enough.
    ASSERT_EQ(out.width, 4u);
    for (std::uint32_t x = 0; x < 4; ++x) {
        SCOPED_TRACE(x);
        const Px p = px(out, x, 1);
        EXPECT_GT(p.r, 0);
        // Red and alpha are rounded separately, which can move their sum by one.
        EXPECT_NEAR(p.r + p.a, 255, 1);
    }
}

TEST(TextureCache, RepeatedCallsShareOneImage) {
    EXPECT_EQ(texture_by_name("macro").get(), texture_by_name("macro").get());
    EXPECT_EQ(texture_by_name("grass").get(), texture_by_name("grass").get());
    // Two material lookups and the plain texture lookup must all end at the same cached image, not
    // merely at equal pixels.
    const SingleMaterial a = single(material_by_name("billboard_blank"));
    const SingleMaterial b = single(material_by_name("billboard_blank"));
    EXPECT_EQ(a.colour.image.get(), b.colour.image.get());
    EXPECT_EQ(a.colour.image.get(), texture_by_name("billboard_blank").get());
}

// Eight threads asking for the same and for different textures at once, the kerb and
// run-off generators among them (they call back into the cache), must all finish with the
// images a single thread gets.
TEST(TextureCache, ConcurrentRequestsNeverDeadlock) {
    // "Nope" is no material, so the placeholder path is exercised under contention as well.
    const std::vector<std::string> names = {"kerb_red", "runoff_green", "crowd",  "kerb_baguette",
                                            "macro",    "grass",        "Nope",   "astroturf"};
    // One list for each thread, all created before the threads start. Each thread appends to its
    // own list only, so no lock is needed.
    std::vector<std::vector<SharedImage>> got(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop changes it while the threads run. Everything
        // else is captured by reference and outlives them, since they are joined below.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round) {
                for (std::size_t i = 0; i < names.size(); ++i) {
                    // Half the threads start with the same name, the rest each with its own.
                    const std::string& n = names[(i + (t % 2 == 0 ? 0 : std::size_t(t))) % names.size()];
                    got[std::size_t(t)].push_back(texture_by_name(n));
                    // The results of these two calls are dropped; they are here to mix normal map
                    // and material lookups with the texture requests.
                    normal_map_by_name(n);
                    material_by_name(n);
                }
            }
        });
    }
    // A deadlock shows up as a test that hangs here, not as a failed expectation. The join must
    // also come before got is read.
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; ++t) {
        for (std::size_t k = 0; k < got[std::size_t(t)].size(); ++k) {
            // Each thread stored 3 rounds of 8 images in order, so k % 8 gives back the inner loop
            // index and the formula below the name that was asked for.
            const std::size_t i = k % names.size();
            const std::string& n = names[(i + (t % 2 == 0 ? 0 : std::size_t(t))) % names.size()];
            ASSERT_TRUE(got[std::size_t(t)][k]);
            EXPECT_EQ(*got[std::size_t(t)][k], *texture_by_name(n)) << n;
        }
    }
}

}  // namespace
}  // namespace korvath
