// The scene shader against its CPU form: quads drawn into a 64 x 64 RGBA8 framebuffer and
// read back, one pixel compared with shade() within 2/255; depth on both paths; the
// program's bindings; a shader that fails to compile.
#include "render/renderer.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "camera.hpp"
#include "host_null.hpp"
#include "render/gl.hpp"
#include "render/gl_fixture.hpp"
#include "render/shade.hpp"
#include "render/upload.hpp"

namespace korvath {
namespace {

using test::Fragment;
using test::Framebuffer;
using test::Samples;

// Even, so the middle of the picture falls on a pixel edge: pixel 32 has its centre half a metre
// past `centre`.
constexpr int kSide = 64;

// An orthographic view from above: world x to the right, z down the picture, 1 m per pixel
// with `centre` at the middle of the 64 x 64 picture; every point at depth 0.5.
Mat4 top_down(Vec2 centre) {
    const float half = kSide / 2.0f;
    Mat4 m(0.0f);
    // glm indexes columns first: m[0] takes world x, and m[2] takes world z into clip y, negated
    // so that larger z lies lower. Column 1 stays zero, so height moves neither a point's pixel
    // nor its depth. With centre (3, -7), world x = 3.5 gives clip x 0.5 / 32 and window x 32.5,
    // the centre of column 32.
    m[0][0] = 1.0f / half;
    m[2][1] = -1.0f / half;
    m[3] = Vec4(-centre.x / half, centre.y / half, 0.5f, 1.0f);
    return m;
}

// The world point under the centre of pixel (column, row) of top_down(centre).
Vec3 world_at(Vec2 centre, int column, int row) {
    const float half = kSide / 2.0f;
    // Inverts top_down on the plane y = 0. Row 0 has the smallest z, so rows count from the top of
    // the picture. For centre (3, -7), pixel (5, 60) is (-23.5, 0, 21.5).
    return Vec3{centre.x - half + static_cast<float>(column) + 0.5f, 0.0f,
                centre.y - half + static_cast<float>(row) + 0.5f};
}

// Starts with fog and grid off: the fourth component of `fog` is the density, and 0 leaves the
// colour alone; the fourth of `sky` is the frame's grid switch. A test turns on what it checks.
Globals plain_globals(Vec2 centre = Vec2{0.0f}) {
    Globals g;
    g.view_proj = top_down(centre);
    // Unit length, because shade() takes dot products with it without normalising; an upward
    // normal gets 0.94 of the sun.
    g.light_dir = Vec4(0.28221628f, 0.94072086f, 0.18814418f, 0.0f);
    g.eye = Vec4(10.0f, 40.0f, 30.0f, 1.0f);
    g.fog = Vec4(0.74f, 0.82f, 0.90f, 0.0f);
    g.sky = Vec4(0.42f, 0.60f, 0.85f, 0.0f);
    return g;
}

// The name is the key of the texture cache, so two colours used with one renderer need two names.
// The ints are narrowed to bytes and must lie in 0..255.
TextureRef solid(const std::string& name, int r, int g, int b, int a) {
    return {name, std::make_shared<const Rgba8Image>(filled_image(1, 1, static_cast<std::uint8_t>(r),
                                                                  static_cast<std::uint8_t>(g),
                                                                  static_cast<std::uint8_t>(b),
                                                                  static_cast<std::uint8_t>(a)))};
}

Vec4 colour_of(const TextureRef& t) {
    const auto& p = t.image->pixels;
    return Vec4(p[0], p[1], p[2], p[3]) / 255.0f;
}

// A square of 200 m around `centre` in the plane y = 0, normal +y, tangent +x, every vertex
// at `uv`; counter-clockwise in the picture of top_down when `front`.
SceneItem ground_quad(MaterialRef material, Vec2 centre, bool front = true, Vec2 uv = Vec2{0.25f, 0.75f}) {
    // The square reaches 100 m from `centre`, past the 32 m the picture shows, so it covers every
    // pixel. One uv at all four corners stays constant over the square and can be handed to
    // shade() as it is.
    SceneItem item;
    item.material = std::move(material);
    const float s = 100.0f;
    const Vec2 corners[4] = {{-s, s}, {s, s}, {s, -s}, {-s, -s}};  // (x, z): picture corners CCW
    MeshData mesh;
    for (const Vec2& c : corners) {
        mesh.vertices.push_back(Vertex{Vec3{centre.x + c.x, 0.0f, centre.y + c.y}, Vec3{0.0f, 1.0f, 0.0f}, uv,
                                       Vec3{1.0f, 0.0f, 0.0f}});
    }
    // The back version swaps the last two indices of each triangle. Vertices and the +y normal
    // stay the same, so the winding alone tells the two sides apart.
    mesh.indices = front ? std::vector<std::uint32_t>{0, 1, 2, 0, 2, 3} : std::vector<std::uint32_t>{0, 2, 1, 0, 3, 2};
    item.mesh = std::move(mesh);
    return item;
}

MultilayerMaterial six_textures(std::array<int, 4> splat) {
    MultilayerMaterial m;
    m.diffuse = solid("macro", 230, 200, 180, 255);
    // The weights go into the name, or a second mask in the same cache would be given the first
    // one's pixels.
    m.mask = solid("splat_" + std::to_string(splat[0]) + "_" + std::to_string(splat[1]) + "_" +
                       std::to_string(splat[2]) + "_" + std::to_string(splat[3]),
                   splat[0], splat[1], splat[2], splat[3]);
    m.detail = {solid("d0", 90, 160, 60, 255), solid("d1", 200, 180, 120, 255), solid("d2", 120, 90, 70, 255),
                solid("d3", 150, 150, 150, 255)};
    return m;
}

Samples samples_of(const MultilayerMaterial& m) {
    return {colour_of(m.diffuse), colour_of(m.mask),      colour_of(m.detail[0]),
            colour_of(m.detail[1]), colour_of(m.detail[2]), colour_of(m.detail[3])};
}

// Keeps a framebuffer beside the base class's renderer. A test uploads an item, clears, draws and
// then compares pixels; it clears before each draw because the target keeps its picture from one
// draw to the next.
class SceneShader : public test::RendererTest {
protected:
    void SetUp() override {
        test::RendererTest::SetUp();
        // Made after the base SetUp and dropped before the base TearDown, so the framebuffer lives
        // inside the lifetime of what the base class sets up.
        target = std::make_unique<Framebuffer>(kSide, kSide);
    }
    void TearDown() override {
        target.reset();
        test::RendererTest::TearDown();
    }

    GpuMesh upload(const SceneItem& item) {
        std::optional<GpuMesh> g = upload_mesh_buffers(*renderer, item);
        // EXPECT rather than ASSERT, since ASSERT can't be used in a function that returns a
        // value. On failure the test goes on with an empty mesh.
        EXPECT_TRUE(g.has_value());
        return g ? std::move(*g) : GpuMesh{};
    }

    void draw(const Globals& globals, const GpuMesh& mesh, const PipelineState& pipeline = kScenePipeline) {
        // The target is bound before the state is saved, so the restore at the end of this
        // function does not undo that binding. The globals are written on each call; a mesh
        // uniform changed by a test is not, and has to be written by the test.
        target->bind();
        const SavedGlState saved(renderer->depth == DepthPath::ClipControl);
        write_globals(*renderer, globals);
        use_pipeline(*renderer, pipeline);
        draw_gpu_mesh(mesh);
    }

    // Expects the pixel to match shade() (or the clear colour when shade() discards).
    void expect_pixel(int column, int row, const std::optional<Vec4>& expected) {
        const std::array<int, 4> got = target->pixel(column, row);
        const std::array<int, 4> want =
            expected ? std::array<int, 4>{test::to_byte(expected->r), test::to_byte(expected->g),
                                          test::to_byte(expected->b), test::to_byte(expected->a)}
                     : std::array<int, 4>{kClear[0], kClear[1], kClear[2], kClear[3]};
        for (int c = 0; c < 4; ++c) {
            EXPECT_NEAR(got[c], want[c], 2) << "channel " << c << " of pixel (" << column << ", " << row << ")";
        }
    }

    void clear() { target->clear(kClear[0], kClear[1], kClear[2], kClear[3]); }

    // Alpha 40 differs from the 255 an opaque fragment writes, so a discarded pixel can't pass for
    // a drawn one.
    static constexpr std::array<int, 4> kClear = {10, 250, 20, 40};
    std::unique_ptr<Framebuffer> target;
};

TEST_F(SceneShader, ModesWithAndWithoutGlossMatchTheCpuShading) {
    const MultilayerMaterial material = six_textures({120, 60, 30, 45});
    // One set of samples serves all rows, so with the normal map on, the splat mask is read as a
    // normal: bytes 120, 60, 30 decode to about (-0.06, 0.53, -0.76). That turns the normal below
    // the ground, about -0.90 against the light, and the row covers the case where both the sun
    // and its highlight are zero.
    const Samples samples = samples_of(material);
    const Vec2 centre{3.0f, -7.0f};
    GpuMesh mesh = upload(ground_quad(material, centre));
    const struct {
        const char* name;
        float mode;
        float normal_map;
        float blended;
    } rows[] = {
        {"colour", 0.0f, 0.0f, 0.0f},          {"half is still colour", 0.5f, 0.0f, 0.0f},
        {"texture", 1.0f, 0.0f, 0.0f},         {"texture with normal map", 1.0f, 1.0f, 0.0f},
        {"2.5 is multilayer", 2.5f, 0.0f, 0.0f}, {"tyre mark", 3.0f, 0.0f, 0.0f},
        {"tyre mark blended", 3.0f, 0.0f, 1.0f},
    };
    // From high above, and at a grazing angle, where the Fresnel term grows.
    Globals grazing = plain_globals(centre);
    // At pixel (32, 32) the cosine between the normal and the view is 12 / 296.7 = 0.04, which
    // raises the Fresnel term to about 0.82; from plain_globals' eye it stays near 0.04.
    grazing.eye = Vec4(300.0f, 12.0f, -7.0f, 1.0f);
    for (const Globals& globals : {plain_globals(centre), grazing}) {
        for (const auto& row : rows) {
            for (const float gloss : {0.0f, 0.8f}) {
                SCOPED_TRACE(std::string(row.name) + (gloss > 0.0f ? ", gloss 0.8" : ", gloss 0") +
                             (globals.eye.y < 20.0f ? ", grazing" : ""));
                mesh.uniform.color = Vec4(0.9f, 0.8f, 0.7f, 0.6f);
                mesh.uniform.params = Vec4(row.mode, 0.0f, 0.0f, row.normal_map);
                mesh.uniform.mult = Vec4(1.0f);
                // The last component decides which alpha is written: 1 when it is 0, otherwise the
                // base alpha times the opacity 0.7. At uv (0.25, 0.75) the blended tyre mark has
                // 0.6 * 0.75 * 0.9375 * 0.793 * 0.7 = 0.234, byte 60.
                mesh.uniform.finish = Vec4(gloss, 0.3f, 0.7f, row.blended);
                // Has to come before the draw: shade() below reads the CPU copy, and the two sides
                // would otherwise work from different rows.
                write_mesh_uniform(mesh);
                clear();
                draw(globals, mesh);
                for (const auto& [column, row_px] : {std::pair{32, 32}, std::pair{5, 60}}) {
                    Fragment f;
                    f.world = world_at(centre, column, row_px);
                    f.uv = Vec2{0.25f, 0.75f};
                    expect_pixel(column, row_px, test::shade(globals, mesh.uniform, f, samples));
                }
            }
        }
    }
}


TEST_F(SceneShader, AlphaTestDiscardsBelowHalfOnlyWhenOn) {
    const Globals globals = plain_globals();
    const struct {
        const char* name;
        int alpha;
        bool alpha_test;
        bool drawn;
    } rows[] = {
        {"127 discarded", 127, true, false},
        {"128 drawn", 128, true, true},
        {"127 drawn without the test", 127, false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SingleMaterial material{solid("leaf_" + std::to_string(row.alpha), 40, 140, 60, row.alpha), std::nullopt,
                                row.alpha_test};
        const SceneItem item = ground_quad(material, Vec2{0.0f});
        const GpuMesh mesh = upload(item);
        clear();
        draw(globals, mesh);
        Fragment f;
        f.world = world_at(Vec2{0.0f}, 32, 32);
        Samples s;
        s.c0 = colour_of(material.colour);
        const std::optional<Vec4> want = test::shade(globals, mesh.uniform, f, s);
        // Checks the CPU form against the table first, so that a threshold wrong in both shaders
        // would still show. 127 / 255 = 0.498 is below one half and 128 / 255 = 0.502 is not.
        EXPECT_EQ(want.has_value(), row.drawn);
        expect_pixel(32, 32, want);
    }
}

TEST_F(SceneShader, BackFacesAreLitFromBehindUnlessAlphaTested) {
    const Globals globals = plain_globals();
    for (const bool alpha_test : {false, true}) {
        SCOPED_TRACE(alpha_test ? "alpha-tested keeps its normal" : "opaque flips its normal");
        SingleMaterial material{solid("bark", 150, 110, 80, 255), std::nullopt, alpha_test};
        const GpuMesh mesh = upload(ground_quad(material, Vec2{0.0f}, /*front=*/false));
        clear();
        draw(globals, mesh);
        Fragment f;
        f.world = world_at(Vec2{0.0f}, 32, 32);
        // The vertices still carry a normal of +y; this flag is what makes shade() turn it for the
        // opaque material, as the reversed winding does on the GPU.
        f.front = false;
        Samples s;
        s.c0 = colour_of(material.colour);
        expect_pixel(32, 32, test::shade(globals, mesh.uniform, f, s));
    }
    // And the two really differ: the lit side is the brighter one.
    Fragment back;
    back.front = false;
    MeshUniform u;
    // Mode 0, so the colour is used as it stands. The diffuse green of the back is 0.5 * 0.30 *
    // 0.62 = 0.09, ground light alone; the front gets sky light and sun, 0.5 * (0.60 * 0.62 + 0.97
    // * 0.94 * 0.78) = 0.54.
    u.params = Vec4(0.0f);
    u.color = Vec4(0.5f, 0.5f, 0.5f, 1.0f);
    EXPECT_LT(test::shade(globals, u, back, {})->g, test::shade(globals, u, Fragment{}, {})->g);
}

TEST_F(SceneShader, FogOfAnAllZeroSplatGrowsWithDistance) {
    // With all weights zero the divisor is held at 0.001, so the detail sum is black instead of 0
    // / 0, and the pixel shows nothing but fog. The expected bytes are written out rather than
    // taken from shade(): at 1000 m, 1 - exp(-0.18) = 0.165, and 0.165 * 0.74 * 255 = 31.
    const MultilayerMaterial material = six_textures({0, 0, 0, 0});
    const GpuMesh mesh = upload(ground_quad(material, Vec2{0.0f}));
    const struct {
        float distance;
        std::array<int, 3> rgb;
    } rows[] = {
        {1000.0f, {31, 34, 38}},    // 16.5 % of the horizon colour
        {5000.0f, {112, 124, 136}}, // 59.3 %
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.distance);
        Globals globals = plain_globals();
        const Vec3 under = world_at(Vec2{0.0f}, 32, 32);
        // Straight above the pixel's own world point, so the distance in the fog formula is
        // exactly the row's.
        globals.eye = Vec4(under + Vec3{0.0f, row.distance, 0.0f}, 1.0f);
        globals.fog.a = 0.00018f;
        clear();
        draw(globals, mesh);
        const std::array<int, 4> got = target->pixel(32, 32);
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], row.rgb[c], 1) << "channel " << c;
        EXPECT_EQ(got[3], 255);
    }
}

TEST_F(SceneShader, GroundGridNeedsBothSwitches) {
    // Column 32 lies on x = 100 m (a 10 m and a 100 m line), column 22 on x = 90 m (10 m
    // only), column 27 between lines; row 32 at z = 56 m crosses none.
    const Vec2 centre{99.5f, 55.5f};
    SceneItem item = ground_quad(SingleMaterial{solid("grey", 150, 150, 150, 255), std::nullopt, false}, centre);
    const struct {
        const char* name;
        bool mesh_grid;
        bool frame_grid;
        bool lines;
    } rows[] = {
        {"both on", true, true, true},
        {"mesh flag off", false, true, false},
        {"frame switch off", true, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        item.grid = row.mesh_grid;
        // Uploaded again for each row, because the item's grid flag reaches the shader through the
        // uniform made at upload.
        const GpuMesh mesh = upload(item);
        Globals globals = plain_globals(centre);
        globals.sky.a = row.frame_grid ? 1.0f : 0.0f;
        clear();
        draw(globals, mesh);
        Samples s;
        s.c0 = Vec4(150.0f / 255.0f);
        s.c0.a = 1.0f;
        Fragment between;
        between.world = world_at(centre, 27, 32);
        // Dereferenced without a check, as shade() returns no colour only for alpha-tested
        // materials. Between the lines the grid factor is 1, and with neither gloss nor fog the
        // lighting is equal in all three columns, so this colour times a factor predicts the
        // others.
        const Vec4 plain = *test::shade(globals, mesh.uniform, between, s);
        const struct {
            int column;
            // Minor and major lines multiply: 0.82 * 0.65 = 0.533 where both meet, 0.82 on a 10 m
            // line alone.
            float factor;
        } columns[] = {{32, (1.0f - 0.18f) * (1.0f - 0.35f)}, {22, 1.0f - 0.18f}, {27, 1.0f}};
        for (const auto& c : columns) {
            const std::array<int, 4> got = target->pixel(c.column, 32);
            const float factor = row.lines ? c.factor : 1.0f;
            EXPECT_NEAR(got[0], test::to_byte(plain.r * factor), 2) << "column " << c.column;
            Fragment f;
            f.world = world_at(centre, c.column, 32);
            expect_pixel(c.column, 32, test::shade(globals, mesh.uniform, f, s));
        }
    }
}

// The camera's 0..1 depth reaches the depth buffer unchanged on either path: a wall facing
// the eye just beyond the near plane reads about 0, one at twice the near distance reads
// F / (F - n) / 2.
TEST(SceneDepth, NearPlaneAtZeroOnBothPaths) {
    test::gl_window();
    OrbitCamera camera;
    camera.yaw = 0.0f;  // eye on the +z side
    const float near = camera_near_plane(camera.distance);
    const Vec3 eye = camera_eye(camera);
    const Vec3 forward = glm::normalize(camera.target - eye);
    // Needs a view that isn't vertical, or the cross product would be zero and normalising it
    // would give NaN.
    const Vec3 right = glm::normalize(glm::cross(forward, Vec3{0.0f, 1.0f, 0.0f}));
    const Vec3 up = glm::cross(right, forward);
    Globals globals = plain_globals();
    globals.view_proj = camera_view_projection(camera, 1.0f);

    const auto wall = [&](float d) {
        // Builds a square at right angles to the view, so all of it has the same depth wherever a
        // pixel is read. Its half side is ten times its distance, which fills a view of up to 84
        // degrees to either side; the corners run counter-clockwise as seen from the eye.
        SceneItem item;
        item.material = SingleMaterial{TextureRef{"__white", nullptr}, std::nullopt, false};
        const Vec3 c = eye + forward * d;
        const float s = d * 10.0f;
        MeshData mesh;
        for (const Vec2 k : {Vec2{-1, -1}, Vec2{1, -1}, Vec2{1, 1}, Vec2{-1, 1}}) {
            mesh.vertices.push_back(Vertex{c + right * (k.x * s) + up * (k.y * s), -forward, Vec2{0.0f}, right});
        }
        mesh.indices = {0, 1, 2, 0, 2, 3};
        item.mesh = std::move(mesh);
        return item;
    };
    const float far = kCameraFarPlane;
    for (const DepthPath path : {DepthPath::ClipControl, DepthPath::Remap}) {
        SCOPED_TRACE(path == DepthPath::ClipControl ? "glClipControl" : "z = 2z - w");
        // Remap needs nothing from the context and runs everywhere; the other path is left out
        // where it isn't offered.
        if (path == DepthPath::ClipControl && detect_depth_path() != DepthPath::ClipControl) continue;
        auto made = build_renderer(path);
        ASSERT_TRUE(made.ok()) << made.error();
        Renderer& r = **made;
        Framebuffer target(kSide, kSide);
        // A depth of F / (F - n) * (1 - n / d) is 0 at d = n and half of F / (F - n) at d = 2n.
        // The first wall stands a ten-thousandth beyond the plane so that it isn't clipped, which
        // costs about 0.0001 of depth. Under GL's default mapping, with neither path applied, it
        // would read about 0.5.
        for (const auto& [d, depth, tolerance] :
             {std::tuple{near * 1.0001f, 0.0f, 2e-4f}, std::tuple{2.0f * near, far / (far - near) / 2.0f, 1e-4f}}) {
            target.clear(0, 0, 0, 255);
            const GpuMesh mesh = *upload_mesh_buffers(r, wall(d));
            {
                // The inner block ends before the depths are read, so the state is already
                // restored when the clip mode is checked below.
                const SavedGlState saved(path == DepthPath::ClipControl);
                write_globals(r, globals);
                use_pipeline(r, r.scene_pipeline);
                draw_gpu_mesh(mesh);
            }
            EXPECT_NEAR(target.depth(32, 32), depth, tolerance) << "wall at " << d << " m";
            EXPECT_NEAR(target.depth(3, 60), depth, tolerance) << "wall at " << d << " m";
        }
        // Asked on this path alone: a context without clip control doesn't know the enum, and the
        // query would leave an error for the check at the end.
        if (path == DepthPath::ClipControl) {
            EXPECT_EQ(gl::get_int(GL_CLIP_DEPTH_MODE), GL_NEGATIVE_ONE_TO_ONE) << "restored after the view";
        }
    }
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST(SceneProgram, BlocksAndSamplersAreBoundAfterLinking) {
    test::gl_window();
    auto made = build_renderer(detect_depth_path());
    ASSERT_TRUE(made.ok()) << made.error();
    const GLuint p = (*made)->program.name();
    // Starts at a value no block can have, so a query that fails on a missing block leaves it and
    // the comparison fails.
    GLint binding = -1;
    glGetActiveUniformBlockiv(p, glGetUniformBlockIndex(p, "Globals"), GL_UNIFORM_BLOCK_BINDING, &binding);
    EXPECT_EQ(binding, 0);
    glGetActiveUniformBlockiv(p, glGetUniformBlockIndex(p, "MeshUniform"), GL_UNIFORM_BLOCK_BINDING, &binding);
    EXPECT_EQ(binding, 1);
    GLint size = 0;
    glGetActiveUniformBlockiv(p, glGetUniformBlockIndex(p, "Globals"), GL_UNIFORM_BLOCK_DATA_SIZE, &size);
    // One 4 x 4 matrix and four vec4 are 64 + 64 = 128 bytes, in Globals as in MeshUniform;
    // another size would mean that the shader's block and the struct copied into it have drifted
    // apart.
    EXPECT_EQ(size, 128);
    glGetActiveUniformBlockiv(p, glGetUniformBlockIndex(p, "MeshUniform"), GL_UNIFORM_BLOCK_DATA_SIZE, &size);
    EXPECT_EQ(size, 128);
    for (int unit = 0; unit < 6; ++unit) {
        GLint value = -1;
        glGetUniformiv(p, glGetUniformLocation(p, ("t" + std::to_string(unit)).c_str()), &value);
        EXPECT_EQ(value, unit) << "t" << unit;
    }
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST(SceneProgram, AFailureNamesTheShaderAndCarriesItsLog) {
    test::gl_window();
    const char* vert = "#version 330 core\nvoid main() { gl_Position = vec4(0.0); }\n";
    const char* frag = "#version 330 core\nout vec4 c;\nvoid main() { c = undefined_name; }\n";
    // The vertex shader is valid, so the error has to name the fragment shader. rfind with
    // position 0 matches at the start of the string alone.
    Result<GlObject> program = build_scene_program("scene.vert", vert, "scene.frag", frag, false);
    ASSERT_FALSE(program.ok());
    EXPECT_EQ(program.error().rfind("compiling scene.frag: ", 0), 0u) << program.error();
    EXPECT_GT(program.error().size(), std::string("compiling scene.frag: ").size()) << "with GL's log";
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST(SoftwareRenderer, IsToldByItsRendererName) {
    // One GPU row also contains "LLVM", so that word can't be the sign of a software renderer; an
    // empty name counts as a GPU.
    const struct {
        const char* renderer;
        bool software;
    } rows[] = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
        {"softpipe", true},
        {"Apple Software Renderer", true},
        {"Google SwiftShader", true},
        {"GDI Generic", true},
        {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
        {"NVIDIA GeForce RTX 3060/PCIe/SSE2", false},
        {"AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49, 6.1.0)", false},
        {"", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.renderer);
        EXPECT_EQ(is_software_renderer(row.renderer), row.software);
        EXPECT_EQ(sampler_anisotropy_for(row.renderer), row.software ? 1.0f : kSamplerAnisotropy);
    }
}

// The test command's Mesa draws on the CPU: its renderer samples without anisotropy, while
// the renderer built for a GPU keeps its clamp of 8 (or what the context offers below it).
TEST(CreateRenderer, SamplesWithoutAnisotropyOnASoftwareRasteriser) {
    test::GlTestHost host;
    const std::string name = current_gl_renderer();
    if (!is_software_renderer(name)) GTEST_SKIP() << "a GPU renderer: " << name;
    // Without one of these the anisotropy enums are unknown to GL, and the queries below would
    // raise errors instead of giving values.
    if (!(epoxy_gl_version() >= 46 || epoxy_has_gl_extension("GL_ARB_texture_filter_anisotropic") ||
          epoxy_has_gl_extension("GL_EXT_texture_filter_anisotropic"))) {
        GTEST_SKIP() << "no anisotropic filtering offered";
    }
    const auto anisotropy = [](const Renderer& r) {
        GLfloat value = 0.0f;
        glGetSamplerParameterfv(r.sampler.name(), GL_TEXTURE_MAX_ANISOTROPY_EXT, &value);
        return value;
    };
    create_renderer(host);
    const Renderer* made = host.paint_resources().find<Renderer>();
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(anisotropy(*made), 1.0f);

    GLfloat most = 1.0f;
    glGetFloatv(GL_MAX_TEXTURE_MAX_ANISOTROPY_EXT, &most);
    // build_renderer called directly doesn't look at the renderer's name, so even on this software
    // context it sets the GPU value, cut to what the context allows.
    auto gpu = build_renderer(detect_depth_path());
    ASSERT_TRUE(gpu.ok()) << gpu.error();
    EXPECT_EQ(anisotropy(**gpu), std::min(most, kSamplerAnisotropy));
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST(CreateRenderer, StoresOneOnAGpuHostAndNothingWithout) {
    NullHost null_host;
    create_renderer(null_host);
    EXPECT_EQ(null_host.paint_resources().find<Renderer>(), nullptr);

    test::GlTestHost host;
    create_renderer(host);
    Renderer* first = host.paint_resources().find<Renderer>();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->textures.empty());
    EXPECT_TRUE(first->track.empty());
    EXPECT_EQ(first->track_rev, 0u);
    EXPECT_FALSE(first->terrain || first->trees || first->car || first->tyre_gpu);
    // `first` is not used after this call, which may replace the renderer it points to; the test
    // asks the host again.
    create_renderer(host);
    EXPECT_NE(host.paint_resources().find<Renderer>(), nullptr);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

}  // namespace
}  // namespace korvath
