#include "signs.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvath {
namespace {

using Rgb = std::array<std::uint8_t, 3>;

Rgb rgb_at(const Rgba8Image& image, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = &image.pixels[(std::size_t{y} * image.width + x) * 4];
    return {p[0], p[1], p[2]};
}

// The bounding box of the pixels of one colour, or an empty box (x0 > x1).
struct Box {
    std::int64_t x0 = std::numeric_limits<std::int64_t>::max(), x1 = -1;
    std::int64_t y0 = std::numeric_limits<std::int64_t>::max(), y1 = -1;
};
Box box_of(const Rgba8Image& image, Rgb colour) {
    Box b;
    for (std::uint32_t y = 0; y < image.height; ++y) {
        for (std::uint32_t x = 0; x < image.width; ++x) {
            if (rgb_at(image, x, y) != colour) continue;
            b.x0 = std::min<std::int64_t>(b.x0, x), b.x1 = std::max<std::int64_t>(b.x1, x);
            b.y0 = std::min<std::int64_t>(b.y0, y), b.y1 = std::max<std::int64_t>(b.y1, y);
        }
    }
    return b;
}

// The columns holding at least one pixel of `colour`.
std::vector<std::uint32_t> columns_of(const Rgba8Image& image, Rgb colour) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t x = 0; x < image.width; ++x) {
        for (std::uint32_t y = 0; y < image.height; ++y) {
            if (rgb_at(image, x, y) == colour) {
                out.push_back(x);
                break;
            }
        }
    }
    return out;
}

TEST(SignFont, RowTablesHoldTheGlyphs) {
    EXPECT_EQ(sign_glyph_row(U'0', 2), 0b10011);
    EXPECT_EQ(sign_glyph_row(U'5', 0), 0b11111);
    EXPECT_EQ(sign_glyph_row(U'P', 3), 0b11110);
    EXPECT_EQ(sign_glyph_row(U'U', 6), 0b01110);
    EXPECT_EQ(sign_font[6][std::size_t{'U' - '0'}], 0b01110);
    // Blank slots, code points outside the font and rows outside 0 .. 6.
    for (char32_t c : {U':', U'A', U'H', U'J', U'M', U'Q', U'S', U' ', U'V', U'a', U'/', U'\u00e9'}) {
        for (int r = 0; r < 7; ++r) EXPECT_EQ(sign_glyph_row(c, r), 0) << static_cast<std::uint32_t>(c);
    }
    EXPECT_EQ(sign_glyph_row(U'8', 7), 0);
    EXPECT_EQ(sign_glyph_row(U'8', -1), 0);
}

TEST(DrawSignText, FiftyAtScaleTwelveOnTheBoard) {
    Rgba8Image image = filled_image(192, 144, 0, 0, 0, 255);
    draw_sign_text(image, "50", 96, 72, 12, {9, 9, 9});
    // x0 = 96 - 12 x 11 / 2 = 30, y0 = 72 - 84 / 2 = 30: the "5" covers x 30 .. 89 (its top
    // row is full), the "0" x 102 .. 161 (its left and right columns are dotted).
    const Box b = box_of(image, {9, 9, 9});
    EXPECT_EQ(b.x0, 30);
    EXPECT_EQ(b.x1, 161);
    EXPECT_EQ(b.y0, 30);
    EXPECT_EQ(b.y1, 30 + 84 - 1);
    const std::vector<std::uint32_t> cols = columns_of(image, {9, 9, 9});
    std::vector<std::uint32_t> expected;
    for (std::uint32_t x = 30; x <= 89; ++x) expected.push_back(x);
    for (std::uint32_t x = 102; x <= 161; ++x) expected.push_back(x);
    EXPECT_EQ(cols, expected);
    // The top row of the "5" is full, of the "0" only its middle three dots; alpha is opaque.
    EXPECT_EQ(rgb_at(image, 30, 30), (Rgb{9, 9, 9}));
    EXPECT_EQ(rgb_at(image, 102, 30), (Rgb{0, 0, 0}));
    EXPECT_EQ(rgb_at(image, 114, 30), (Rgb{9, 9, 9}));
}

TEST(DrawSignText, BlankCharactersAdvanceAndNothingIsDrawnOutside) {
    // " 1": the blank takes six dot widths, so the "1" starts at x0 + 6k.
    Rgba8Image a = filled_image(64, 32, 0, 0, 0, 255);
    draw_sign_text(a, "V1", 32, 16, 2, {1, 2, 3});
    Rgba8Image b = filled_image(64, 32, 0, 0, 0, 255);
    draw_sign_text(b, " 1", 32, 16, 2, {1, 2, 3});
    EXPECT_EQ(a, b);
    // x0 = 32 - 2 x 11 / 2 = 21; the "1" starts at 33, its leftmost dot one column in.
    EXPECT_EQ(box_of(a, {1, 2, 3}).x0, 33 + 2);

    // Scales, centres and lengths far beyond the image: only clipped pixels, no write past
    // the buffer (the sanitizers watch), no hang.
    struct Row {
        const char* name;
        std::string text;
        std::int64_t cx, cy, k;
        bool fills_centre;
    };
    const std::int64_t big = std::numeric_limits<std::int64_t>::max();
    const std::vector<Row> rows = {
        {"huge scale", "8", 16, 8, big / 3, false},
        {"scale larger than the image, centred on a dot", "8", 16, 8, 1000, true},
        {"far left", "888", -100000, 8, 4, false},
        {"far right and down", "0", big, big, 3, false},
        {"far up", "0", 16, std::numeric_limits<std::int64_t>::min(), 3, false},
        {"long text far to the left", std::string(100000, '8'), -1000000000, 8, 1, false},
        {"long text at huge scale", std::string(100000, '8'), big, 8, big / 7, false},
        {"zero scale", "8", 16, 8, 0, false},
        {"negative scale", "8", 16, 8, -5, false},
        {"empty text", "", 16, 8, 2, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rgba8Image image = filled_image(32, 16, 0, 0, 0, 255);
        draw_sign_text(image, row.text, row.cx, row.cy, row.k, {7, 7, 7});
        ASSERT_EQ(image.pixels.size(), 32u * 16u * 4u);
        EXPECT_EQ(rgb_at(image, 16, 8) == (Rgb{7, 7, 7}), row.fills_centre);
    }
}

TEST(SignPictures, ScaleFollowsTheTextLength) {
    // Every glyph used has dots in its top and bottom rows, so the text is 7 k tall.
    struct Row {
        const char* name;
        TextureRef picture;
        Rgb text;
        std::int64_t k;
        const char* texture_name;
    };
    const std::vector<Row> rows = {
        {"board 150", braking_board_texture(150), {15, 15, 15}, 9, "sign_board_150"},
        {"board 50", braking_board_texture(50), {15, 15, 15}, 12, "sign_board_50"},
        {"PIT IN", make_text_sign_texture("PIT IN"), {250, 250, 250}, 5, "sign_pit_in"},
        {"PIT OUT", make_text_sign_texture("PIT OUT"), {250, 250, 250}, 4, "sign_pit_out"},
        {"corner 12", corner_number_texture(12), {250, 250, 250}, 9, "sign_corner_12"},
        {"corner 3", corner_number_texture(3), {250, 250, 250}, 10, "sign_corner_3"},
        {"speed limit", speed_limit_texture(60), {15, 15, 15}, 7, "sign_speed_60"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.picture.name, row.texture_name);
        EXPECT_TRUE(row.picture.shared);
        ASSERT_NE(row.picture.image, nullptr);
        const Box b = box_of(*row.picture.image, row.text);
        EXPECT_EQ(b.y1 - b.y0 + 1, 7 * row.k);
        for (std::size_t i = 3; i < row.picture.image->pixels.size(); i += 4) ASSERT_EQ(row.picture.image->pixels[i], 255);
    }
}

TEST(SignPictures, PanelsFramesAndLights) {
    const TextureRef board = braking_board_texture(100);
    EXPECT_EQ(rgb_at(*board.image, 7, 70), (Rgb{20, 20, 20}));
    EXPECT_EQ(rgb_at(*board.image, 8, 8), (Rgb{245, 245, 240}));
    EXPECT_EQ(rgb_at(*board.image, 184, 70), (Rgb{20, 20, 20}));
    const TextureRef corner = corner_number_texture(1);
    EXPECT_EQ(rgb_at(*corner.image, 5, 5), (Rgb{245, 245, 245}));
    EXPECT_EQ(rgb_at(*corner.image, 6, 6), (Rgb{25, 60, 150}));
    const TextureRef speed = speed_limit_texture(60);
    EXPECT_EQ(rgb_at(*speed.image, 0, 0), (Rgb{240, 240, 240}));
    EXPECT_EQ(rgb_at(*speed.image, 64, 10), (Rgb{210, 30, 30}));  // 53.5 px from the centre
    EXPECT_EQ(rgb_at(*speed.image, 64, 20), (Rgb{250, 250, 250}));
    const TextureRef text = make_text_sign_texture("PIT IN");
    EXPECT_EQ(text.image->width, 256u);
    EXPECT_EQ(rgb_at(*text.image, 6, 6), (Rgb{20, 70, 160}));

    // One name, one picture, painted once.
    EXPECT_EQ(braking_board_texture(100).image.get(), board.image.get());
    const TextureRef gantry = start_lights_texture();
    EXPECT_EQ(gantry.name, "start_lights");
    EXPECT_EQ(*gantry.image, start_light_texture(320, 80));

    const Rgba8Image lights = start_light_texture(320, 80);
    ASSERT_EQ(lights.pixels.size(), 320u * 80u * 4u);
    EXPECT_EQ(rgb_at(lights, 32, 40), (Rgb{255, 200, 160}));
    EXPECT_EQ(rgb_at(lights, 54, 40), (Rgb{60, 10, 10}));
    EXPECT_EQ(rgb_at(lights, 0, 0), (Rgb{12, 12, 14}));
    EXPECT_EQ(rgb_at(lights, 4 * 64 + 32, 40), (Rgb{255, 200, 160}));
}

// The face's triangles seen from the side its normal points to are counter-clockwise.
void expect_faces(const MeshData& mesh, Vec3 toward) {
    ASSERT_EQ(mesh.indices.size() % 3, 0u);
    for (std::size_t t = 0; t < mesh.indices.size(); t += 3) {
        const Vec3 a = mesh.vertices[mesh.indices[t]].pos, b = mesh.vertices[mesh.indices[t + 1]].pos,
                   c = mesh.vertices[mesh.indices[t + 2]].pos;
        EXPECT_GT(glm::dot(glm::cross(b - a, c - a), toward), 0.0f);
    }
}

TEST(SignFace, UprightNotMirroredAndFacingItsViewer) {
    std::vector<SceneMesh> buckets;
    const TextureRef picture = corner_number_texture(7);
    push_sign_face(buckets, "signs", picture, {1, 2, 3}, {0, 0, 2}, 0.8f, 0.6f);
    ASSERT_EQ(buckets.size(), 1u);
    const MeshData& m = buckets[0].mesh;
    ASSERT_EQ(m.vertices.size(), 4u);
    expect_faces(m, {0, 0, 1});
    // A viewer at +z looking back sees +x on the right: the picture's left edge (u 0) on
    // -x, its top (v 0) up.
    for (const Vertex& v : m.vertices) {
        EXPECT_FLOAT_EQ(v.uv.x, v.pos.x > 1.0f ? 1.0f : 0.0f);
        EXPECT_FLOAT_EQ(v.uv.y, v.pos.y > 2.0f ? 0.0f : 1.0f);
        EXPECT_FLOAT_EQ(std::fabs(v.pos.x - 1.0f), 0.4f);
        EXPECT_FLOAT_EQ(std::fabs(v.pos.y - 2.0f), 0.3f);
        EXPECT_EQ(v.normal, (Vec3{0, 0, 1}));
    }
    const auto& mat = std::get<SingleMaterial>(buckets[0].material);
    EXPECT_EQ(mat.colour.name, "sign_corner_7");
    EXPECT_FALSE(mat.normal.has_value());
    EXPECT_FALSE(mat.alpha_test);
    EXPECT_FALSE(buckets[0].physics.has_value());

    // No horizontal facing, or a centre that is not a number: nothing.
    push_sign_face(buckets, "signs", picture, {1, 2, 3}, {0, 1, 0}, 0.8f, 0.6f);
    push_sign_face(buckets, "signs", picture, {NAN, 2, 3}, {0, 0, 1}, 0.8f, 0.6f);
    EXPECT_EQ(buckets[0].mesh.vertices.size(), 4u);
}

TEST(SignPost, PostsPanelAndFace) {
    std::vector<SceneMesh> buckets;
    build_sign_post(buckets, "boards", braking_board_texture(150), {10, 0, 20}, 0.0f, 0.0f, 1.0f, 0.75f, 0.25f, 2);
    // A zero facing faces +z: D = (0, 0, 1), R = (1, 0, 0).
    ASSERT_EQ(buckets.size(), 2u);
    EXPECT_EQ(buckets[0].object, "boards");
    EXPECT_EQ(std::get<SingleMaterial>(buckets[0].material).colour.name, "metal");
    EXPECT_EQ(std::get<SingleMaterial>(buckets[1].material).colour.name, "sign_board_150");
    const MeshData& frame = buckets[0].mesh;
    ASSERT_EQ(frame.vertices.size(), 3u * 20u);  // two posts and the panel
    // The posts: centred at x = 10 -+ 0.35, 8 cm behind the panel, 0.9 x 0.75 + 0.25 tall.
    for (int post = 0; post < 2; ++post) {
        float x0 = 1e9f, x1 = -1e9f, z0 = 1e9f, z1 = -1e9f, y1 = -1e9f;
        for (int v = 0; v < 20; ++v) {
            const Vec3 p = frame.vertices[static_cast<std::size_t>(post * 20 + v)].pos;
            x0 = std::min(x0, p.x), x1 = std::max(x1, p.x), z0 = std::min(z0, p.z), z1 = std::max(z1, p.z);
            y1 = std::max(y1, p.y);
        }
        EXPECT_NEAR((x0 + x1) / 2.0f, post == 0 ? 9.65f : 10.35f, 1e-5f);
        EXPECT_NEAR((z0 + z1) / 2.0f, 19.92f, 1e-5f);
        EXPECT_NEAR(x1 - x0, 0.07f, 1e-5f);
        EXPECT_NEAR(y1, 0.925f, 1e-5f);
    }
    // The face spans heights 0.25 .. 1.0, 2.5 cm in front of the point, 1 m wide.
    for (const Vertex& v : buckets[1].mesh.vertices) {
        EXPECT_NEAR(v.pos.z, 20.025f, 1e-5f);
        EXPECT_NEAR(std::fabs(v.pos.x - 10.0f), 0.5f, 1e-5f);
        EXPECT_TRUE(std::fabs(v.pos.y - 0.25f) < 1e-5f || std::fabs(v.pos.y - 1.0f) < 1e-5f);
    }
    expect_faces(buckets[1].mesh, {0, 0, 1});

    // One post stands on the centre line; a point that is not finite builds nothing.
    std::vector<SceneMesh> one;
    build_sign_post(one, "signs", corner_number_texture(1), {0, 0, 0}, 1.0f, 0.0f, 0.8f, 0.8f, 1.6f, 1);
    ASSERT_EQ(one.size(), 2u);
    EXPECT_EQ(one[0].mesh.vertices.size(), 2u * 20u);
    build_sign_post(one, "signs", corner_number_texture(1), {0, NAN, 0}, 1.0f, 0.0f, 0.8f, 0.8f, 1.6f, 1);
    build_sign_post(one, "signs", corner_number_texture(1), {0, 0, 0}, 1.0f, 0.0f, NAN, 0.8f, 1.6f, 1);
    EXPECT_EQ(one[0].mesh.vertices.size(), 2u * 20u);
}

}  // namespace
}  // namespace korvath
