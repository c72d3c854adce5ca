#include "export/track_images.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include <gtest/gtest.h>

#include "export/dds.hpp"
#include "export/preview_layers.hpp"

namespace korvath {
namespace {

std::uint8_t alpha_at(const Rgba8Image& image, std::uint32_t x, std::uint32_t y) {
    return image.pixels[(std::size_t{y} * image.width + x) * 4 + 3];
}

// A straight open lap along x at height 0 from x0 to x1, 1 m apart, z fixed.
std::vector<RoadSample> straight_lap(float x0, float x1, float z, float width = 12.0f) {
    std::vector<RoadSample> lap;
    for (float x = x0; x <= x1; x += 1.0f) {
        RoadSample s;
        s.pos = {x, 0.0f, z};
        s.tangent = {1.0f, 0.0f, 0.0f};
        s.left = {0.0f, 0.0f, -1.0f};
        s.width = width;
        s.s = x - x0;
        lap.push_back(s);
    }
    return lap;
}

bool fully_transparent_white(const Rgba8Image& image) {
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
        if (image.pixels[i] != 255 || image.pixels[i + 1] != 255 || image.pixels[i + 2] != 255 || image.pixels[i + 3] != 0) {
            return false;
        }
    }
    return true;
}

TEST(TrackImages, PolylineFadesOverOnePixelAtItsEdge) {
    // A line along y = 10 with half width 1.5: full up to 1 px, half at 1.5 px, none at 2.5.
    const Vec2 points[] = {{2.0f, 10.0f}, {30.0f, 10.0f}};
    const Rgba8Image canvas = draw_polyline_rgba(points, 40, 20, 1.5f);
    ASSERT_EQ(canvas.width, 40u);
    ASSERT_EQ(canvas.height, 20u);
    const std::uint8_t expected[] = {0, 127, 255, 255, 127, 0};
    for (std::uint32_t r = 7; r <= 12; ++r) EXPECT_EQ(alpha_at(canvas, 15, r), expected[r - 7]) << "row " << r;
    // Round caps: a pixel 2 px beyond the end stays clear, colours stay white.
    EXPECT_EQ(alpha_at(canvas, 32, 9), 0);
    EXPECT_EQ(canvas.pixels[(10 * 40 + 15) * 4], 255);
    // Overlapping segments keep the larger alpha; they never add up.
    const Vec2 back_and_forth[] = {{2.0f, 10.0f}, {30.0f, 10.0f}, {2.0f, 10.0f}};
    EXPECT_EQ(draw_polyline_rgba(back_and_forth, 40, 20, 1.5f), canvas);
    // One point or a segment with a NaN end draws nothing.
    EXPECT_TRUE(fully_transparent_white(draw_polyline_rgba(std::span(points).first(1), 40, 20, 1.5f)));
    const Vec2 broken[] = {{2.0f, 10.0f}, {std::nanf(""), 10.0f}};
    EXPECT_TRUE(fully_transparent_white(draw_polyline_rgba(broken, 40, 20, 1.5f)));
}

TEST(TrackImages, MapLineWidthFollowsTheScale) {
    // The widest sample is 12 m: 3 px at 2 m per pixel, the 1 px minimum at 10.
    const std::vector<RoadSample> lap = straight_lap(0.0f, 300.0f, 100.0f);
    const struct {
        float scale;
        std::uint32_t first_full, last_full;
    } rows[] = {{2.0f, 47, 52}, {10.0f, 9, 10}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.scale);
        const MapParams params{row.scale, 0.0f, 0.0f, 200.0f, 80.0f};
        const Rgba8Image map = render_map_png(lap, params);
        for (std::uint32_t r = row.first_full - 1; r <= row.last_full + 1; ++r) {
            const bool inside = r >= row.first_full && r <= row.last_full;
            EXPECT_EQ(alpha_at(map, 10, r), inside ? 255 : 0) << "row " << r;
        }
    }
    // Widths that are not finite are passed over. An infinite one (a damaged project) made
    // the line cover the whole map, every segment scanning every pixel: minutes of export
    // for a long road.
    std::vector<RoadSample> damaged = lap;
    damaged[2].width = std::numeric_limits<float>::infinity();
    damaged[3].width = std::nanf("");
    const MapParams params{2.0f, 0.0f, 0.0f, 200.0f, 80.0f};
    EXPECT_EQ(render_map_png(damaged, params), render_map_png(lap, params));

    // A finite but huge width covers the map, once: every segment scanning the whole 4096 x
    // 4096 canvas took hours for a long road.
    std::vector<RoadSample> wide = straight_lap(0.0f, 200000.0f, 0.0f);
    wide[10].width = 1e9f;
    const Rgba8Image covered = render_map_png(wide, MapParams{50.0f, 0.0f, 0.0f, 4096.0f, 4096.0f});
    ASSERT_EQ(covered.width, 4096u);
    EXPECT_EQ(alpha_at(covered, 0, 0), 255);
    EXPECT_EQ(alpha_at(covered, 4095, 4095), 255);
    const Vec2 line[] = {{10.0f, 10.0f}, {30.0f, 10.0f}};
    const Rgba8Image small = draw_polyline_rgba(line, 40, 20, 100.0f);
    for (std::uint32_t r = 0; r < 20; ++r) {
        for (std::uint32_t c = 0; c < 40; ++c) EXPECT_EQ(alpha_at(small, c, r), 255);
    }
}

TEST(TrackImages, MapCanvasRoundsItsSidesUp) {
    const std::vector<RoadSample> lap = straight_lap(0.0f, 10.0f, 0.0f);
    const Rgba8Image map = render_map_png(lap, MapParams{1.0f, 20.0f, 20.0f, 1040.25f, 340.0f});
    EXPECT_EQ(map.width, 1041u);
    EXPECT_EQ(map.height, 340u);
    const Rgba8Image broken = render_map_png(lap, MapParams{1.0f, 20.0f, 20.0f, std::nanf(""), 1e30f});
    EXPECT_EQ(broken.width, 1u);
    EXPECT_EQ(broken.height, 4096u);
    // One sample: no line.
    EXPECT_TRUE(fully_transparent_white(render_map_png(std::span(lap).first(1), MapParams{1.0f, 0.0f, 0.0f, 50.0f, 50.0f})));
}

TEST(TrackImages, OutlineCentresTheLap) {
    // A straight lap along x: no height span, so the line lies on row 96.
    std::vector<RoadSample> lap = straight_lap(-500.0f, 500.0f, 40.0f);
    lap[3].pos = {std::nanf(""), 0.0f, 1e30f};  // a damaged sample moves neither box nor line
    const Rgba8Image outline = render_outline_png(lap);
    ASSERT_EQ(outline.width, kOutlineWidth);
    ASSERT_EQ(outline.height, kOutlineHeight);
    EXPECT_EQ(alpha_at(outline, 182, 94), 127);
    EXPECT_EQ(alpha_at(outline, 182, 95), 255);
    EXPECT_EQ(alpha_at(outline, 182, 96), 255);
    EXPECT_EQ(alpha_at(outline, 182, 97), 127);
    // 341 px across for 1000 m: from x = 12 to 353.
    EXPECT_EQ(alpha_at(outline, 14, 96), 255);
    EXPECT_EQ(alpha_at(outline, 350, 96), 255);
    EXPECT_EQ(alpha_at(outline, 8, 96), 0);
    EXPECT_EQ(alpha_at(outline, 357, 96), 0);
    EXPECT_TRUE(fully_transparent_white(render_outline_png(std::span(lap).first(1))));
}

TEST(TrackImages, PixelsRoundToBytesWithOpaqueAlpha) {
    const Vec3 rgb[] = {{0.5f / 255.0f, 2.0f, -1.0f}, {std::nanf(""), 0.5f, 1.0f}};
    const Rgba8Image image = image_from_pixels(2, 1, rgb);
    EXPECT_EQ(image.pixels, (std::vector<std::uint8_t>{1, 255, 0, 255, 0, 128, 255, 255}));
    const std::vector<Vec3> sky = preview_sky_gradient(10, 4, 0, 40);
    EXPECT_EQ(sky.front(), Vec3(0.34f, 0.53f, 0.84f));
    EXPECT_EQ(sky[39], sky[30]);  // one colour per row
    EXPECT_NEAR(sky[39].x, 0.34f + 0.4f * 0.75f, 1e-6f);
}

// The sky alone, as the preview draws it.
Rgba8Image sky_preview() {
    const std::vector<Vec3> sky =
        preview_sky_gradient(kPreviewDrawWidth, kPreviewDrawHeight, 0, std::uint64_t{kPreviewDrawWidth} * kPreviewDrawHeight);
    return triangle_halve(image_from_pixels(kPreviewDrawWidth, kPreviewDrawHeight, sky));
}

Vertex vertex_at(Vec3 p) {
    Vertex v;
    v.pos = p;
    return v;
}

TEST(TrackImages, PreviewDrawsTheMeshesOverTheSky) {
    const std::vector<RoadSample> lap = straight_lap(-100.0f, 100.0f, 0.0f);
    const Rgba8Image empty = render_preview_png({}, lap);
    ASSERT_EQ(empty.width, kPreviewWidth);
    ASSERT_EQ(empty.height, kPreviewHeight);
    EXPECT_EQ(empty, sky_preview());

    // A white ground square under the lap fills the middle of the view: lit from above
    // (shade 0.97) and, a camera distance away, 15 % of the way to the haze.
    const std::vector<Vertex> ground = {vertex_at({-150.0f, 0.0f, -150.0f}), vertex_at({150.0f, 0.0f, -150.0f}),
                                        vertex_at({150.0f, 0.0f, 150.0f}), vertex_at({-150.0f, 0.0f, 150.0f})};
    const std::vector<std::uint32_t> quad = {0, 1, 2, 0, 2, 3, 7};  // a trailing index is ignored
    const PreviewMesh white{ground, quad, Vec4(1.0f)};
    const Rgba8Image drawn = render_preview_png(std::span(&white, 1), lap);
    EXPECT_EQ(drawn, render_preview_png(std::span(&white, 1), lap));  // the same on every run
    const std::uint8_t* centre = drawn.pixels.data() + (std::size_t{100} * kPreviewWidth + 177) * 4;
    EXPECT_NEAR(centre[0], 239, 2);
    EXPECT_NEAR(centre[1], 242, 2);
    EXPECT_NEAR(centre[2], 246, 2);
    EXPECT_EQ(centre[3], 255);
    EXPECT_EQ(drawn.pixels[3], 255);
    EXPECT_EQ(drawn.pixels.size(), empty.pixels.size());

    // A triangle reaching behind the camera is left out whole, not cut.
    const std::vector<Vertex> across = {vertex_at({-150.0f, 0.0f, -150.0f}), vertex_at({150.0f, 0.0f, -150.0f}),
                                        vertex_at({0.0f, 5000.0f, 8000.0f})};
    const std::vector<std::uint32_t> one = {0, 1, 2};
    const PreviewMesh behind{across, one, Vec4(1.0f)};
    EXPECT_EQ(render_preview_png(std::span(&behind, 1), lap), empty);
    // Damaged vertices and indices past the vertices draw nothing either.
    const std::vector<Vertex> broken = {vertex_at({std::nanf(""), 0.0f, 0.0f}), ground[1], ground[2]};
    const std::vector<std::uint32_t> past = {0, 1, 2, 0, 1, 9};
    const PreviewMesh damaged{broken, past, Vec4(1.0f)};
    EXPECT_EQ(render_preview_png(std::span(&damaged, 1), lap), empty);
}

// The preview's pixels are pinned: a rolling ground of 99 x 99 vertices (not a multiple of
// four) and a cloud of small tilted triangles over it, some overlapping, some beyond the
// view's edges, some behind the eye. The digest (FNV-1a of the pixels) was taken from the
// drawing as first written, one vertex at a time.
TEST(TrackImages, PreviewPixelsArePinned) {
    std::vector<Vertex> ground;
    std::vector<std::uint32_t> grid;
    constexpr std::uint32_t nodes = 99;
    for (std::uint32_t z = 0; z < nodes; ++z) {
        for (std::uint32_t x = 0; x < nodes; ++x) {
            ground.push_back(vertex_at({-300.0f + 6.0f * float(x), 6.0f * std::sin(0.2f * float(x)) * std::cos(0.15f * float(z)),
                                        -300.0f + 6.0f * float(z)}));
        }
    }
    for (std::uint32_t z = 0; z + 1 < nodes; ++z) {
        for (std::uint32_t x = 0; x + 1 < nodes; ++x) {
            const std::uint32_t a = z * nodes + x;
            grid.insert(grid.end(), {a, a + nodes, a + 1, a + 1, a + nodes, a + nodes + 1});
        }
    }
    std::vector<Vertex> cloud;
    std::vector<std::uint32_t> bits;
    std::uint32_t seed = 12345;
    const auto next = [&] {
        seed = seed * 1664525u + 1013904223u;
        return float(seed >> 8) / 16777216.0f;
    };
    for (std::uint32_t t = 0; t < 3001; ++t) {
        const Vec3 c{-900.0f + 1800.0f * next(), 2.0f + 40.0f * next(), -900.0f + 1800.0f * next()};
        for (int k = 0; k < 3; ++k) {
            bits.push_back(static_cast<std::uint32_t>(cloud.size()));
            // Drawn one by one: the order in which a call's arguments run is the compiler's.
            const float dz = 12.0f * next() - 6.0f;
            const float dy = 12.0f * next() - 6.0f;
            const float dx = 12.0f * next() - 6.0f;
            cloud.push_back(vertex_at(c + Vec3(dx, dy, dz)));
        }
    }
    const std::vector<PreviewMesh> meshes = {{ground, grid, Vec4(0.4f, 0.6f, 0.3f, 1.0f)},
                                             {cloud, bits, Vec4(0.9f, 0.3f, 0.2f, 1.0f)}};
    const std::vector<RoadSample> lap = straight_lap(-250.0f, 250.0f, 40.0f);
    const Rgba8Image drawn = render_preview_png(meshes, lap);
    ASSERT_NE(drawn, render_preview_png(std::span(meshes.data(), 1), lap)) << "the cloud shows";
    std::uint64_t digest = 14695981039346656037ull;
    for (std::uint8_t b : drawn.pixels) digest = (digest ^ b) * 1099511628211ull;
    EXPECT_EQ(digest, 5415072162611360246ull);
}

// The meshes drawn behind as a layer give the pixels of the two lists drawn one after the
// other: nearer pixels of the layer win, and where both lie at the same depth (the same
// square in two colours) the first drawn keeps its pixel.
TEST(TrackImages, PreviewOverALayerIsTheJoinedDrawing) {
    const std::vector<Vertex> square = {vertex_at({-150.0f, 0.0f, -150.0f}), vertex_at({150.0f, 0.0f, -150.0f}),
                                        vertex_at({150.0f, 0.0f, 150.0f}), vertex_at({-150.0f, 0.0f, 150.0f})};
    const std::vector<Vertex> raised = {vertex_at({-60.0f, 8.0f, -60.0f}), vertex_at({90.0f, 8.0f, -40.0f}),
                                        vertex_at({20.0f, 8.0f, 80.0f})};
    const std::vector<Vertex> sunk = {vertex_at({-80.0f, -3.0f, -20.0f}), vertex_at({60.0f, -3.0f, -70.0f}),
                                      vertex_at({40.0f, -3.0f, 90.0f})};
    const std::vector<std::uint32_t> quad = {0, 1, 2, 0, 2, 3};
    const std::vector<std::uint32_t> tri = {0, 1, 2};
    const PreviewMesh red{square, quad, Vec4(0.9f, 0.2f, 0.1f, 1.0f)};
    const PreviewMesh blue{square, quad, Vec4(0.1f, 0.2f, 0.9f, 1.0f)};
    const PreviewMesh above{raised, tri, Vec4(0.2f, 0.8f, 0.3f, 1.0f)};
    const PreviewMesh below{sunk, tri, Vec4(0.8f, 0.8f, 0.1f, 1.0f)};
    struct Case {
        const char* name;
        std::vector<PreviewMesh> first, behind;
    };
    const Case cases[] = {
        {"the same square in two colours", {red}, {blue}},
        {"the layer nearer", {red}, {above}},
        {"the layer farther", {red}, {below}},
        {"both sides mixed", {red, below}, {above, blue}},
        {"nothing behind", {red, above}, {}},
        {"nothing in front", {}, {blue, below}},
    };
    const std::vector<RoadSample> lap = straight_lap(-100.0f, 100.0f, 0.0f);
    const PreviewFrame frame = preview_frame(lap);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<PreviewMesh> joined = c.first;
        joined.insert(joined.end(), c.behind.begin(), c.behind.end());
        const PreviewLayer layer = draw_preview_layer(c.behind, frame);
        EXPECT_EQ(render_preview_png(c.first, frame, &layer), render_preview_png(joined, lap));
    }
    // Without a layer, the first list alone.
    EXPECT_EQ(render_preview_png(std::span(&red, 1), frame, nullptr), render_preview_png(std::span(&red, 1), lap));
}

// A layer drawn a mesh at a time, from the empty layer, is the layer of the whole list:
// the export draws the shared scene's meshes into every layout's layer as its kn5 is
// written.
TEST(TrackImages, LayerDrawnInPartsIsTheLayerOfTheList) {
    const std::vector<Vertex> square = {vertex_at({-150.0f, 0.0f, -150.0f}), vertex_at({150.0f, 0.0f, -150.0f}),
                                        vertex_at({150.0f, 0.0f, 150.0f}), vertex_at({-150.0f, 0.0f, 150.0f})};
    const std::vector<Vertex> raised = {vertex_at({-60.0f, 0.0f, -60.0f}), vertex_at({90.0f, 0.0f, -40.0f}),
                                        vertex_at({20.0f, 0.0f, 80.0f})};  // level with the square: ties
    const std::vector<std::uint32_t> quad = {0, 1, 2, 0, 2, 3};
    const std::vector<std::uint32_t> tri = {0, 1, 2};
    const std::vector<PreviewMesh> meshes = {{square, quad, Vec4(0.9f, 0.2f, 0.1f, 1.0f)},
                                             {raised, tri, Vec4(0.2f, 0.8f, 0.3f, 1.0f)},
                                             {square, quad, Vec4(0.1f, 0.2f, 0.9f, 1.0f)}};
    const PreviewFrame frame = preview_frame(straight_lap(-100.0f, 100.0f, 0.0f));
    const PreviewLayer whole = draw_preview_layer(meshes, frame);
    PreviewLayer parts = empty_preview_layer();
    EXPECT_EQ(parts.colour, draw_preview_layer({}, frame).colour);
    for (const PreviewMesh& m : meshes) draw_into_preview_layer(parts, std::span(&m, 1), frame);
    EXPECT_EQ(parts.colour, whole.colour);
    EXPECT_EQ(parts.depth, whole.depth);

    // Drawn on a pool while the caller goes on, into a layer for each of two frames, each
    // mesh held only by its owner: the same layers, whether the meshes wait in a queue or
    // each is drawn before the next comes, with helpers or without.
    const PreviewFrame other = preview_frame(straight_lap(-40.0f, 260.0f, 30.0f));
    const PreviewLayer whole_other = draw_preview_layer(meshes, other);
    Workers no_helpers(0);
    struct Case {
        const char* name;
        Workers& pool;
        std::size_t wait_bytes;
    };
    const Case cases[] = {{"queued, helpers", shared_workers(), std::size_t{1} << 30},
                          {"one at a time, helpers", shared_workers(), 0},
                          {"queued, no helpers", no_helpers, std::size_t{1} << 30},
                          {"one at a time, no helpers", no_helpers, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PreviewLayerDrawing drawing({frame, other}, c.pool, c.wait_bytes);
        for (int round = 0; round < 3; ++round) {
            for (const PreviewMesh& m : meshes) {
                const auto owned = std::make_shared<const std::pair<std::vector<Vertex>, std::vector<std::uint32_t>>>(
                    std::vector<Vertex>(m.vertices.begin(), m.vertices.end()),
                    std::vector<std::uint32_t>(m.indices.begin(), m.indices.end()));
                drawing.add(PreviewMesh{owned->first, owned->second, m.colour}, owned);
            }
        }
        const std::vector<PreviewLayer> layers = drawing.finish();
        ASSERT_EQ(layers.size(), 2u);
        // Three rounds of the list draw what one does: every later mesh ties or lies behind.
        EXPECT_EQ(layers[0].colour, whole.colour);
        EXPECT_EQ(layers[0].depth, whole.depth);
        EXPECT_EQ(layers[1].colour, whole_other.colour);
        EXPECT_EQ(layers[1].depth, whole_other.depth);
    }
}

TEST(TrackImages, PreviewMeshesTakeTheirMaterialsColours) {
    std::vector<Kn5Mesh> meshes(2);
    meshes[0].material = 1;
    meshes[1].material = 0;
    meshes[1].vertices.resize(3, Vertex{});
    meshes[1].indices = {0, 1, 2};
    const Vec4 colours[] = {{1.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 1.0f, 0.0f, 1.0f}};
    const std::vector<PreviewMesh> list = preview_mesh_colours(meshes, colours);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].colour, colours[1]);
    EXPECT_EQ(list[1].colour, colours[0]);
    EXPECT_EQ(list[1].indices.data(), meshes[1].indices.data());
    EXPECT_EQ(list[1].vertices.size(), 3u);
}

}  // namespace
}  // namespace korvath
