// Frame drawing: distance bands, the blended order, the tyre ring's copy runs, car posing and
// the view's framebuffer rectangle (pure); then on GL the uploads per version, the car and
// ring streaming, the GL state paint puts back, and whole frames through ImGui's OpenGL3
// backend read back pixel by pixel.
#include "render/view.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>

#include "host_null.hpp"
#include "render/gl.hpp"
#include "render/gl_fixture.hpp"
#include "render/upload.hpp"

namespace korvath {
namespace {

using test::Framebuffer;

// Used both as a distance and as a mesh centre. Any ordered comparison with NaN is false, so a
// plain range test rejects it and a plain less-than sort has no defined place for it; the tests
// below pin down what happens in both cases.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Fills just the three fields that the band test and the draw order depend on. No buffers are
// created, so the ordering tests need no GL context.
GpuMesh fake_mesh(Vec3 centre, bool blended, std::optional<DistanceBand> lod = std::nullopt) {
    GpuMesh m;
    m.centre = centre;
    m.blended = blended;
    m.lod = lod;
    return m;
}

// The texture is one texel of a single colour, so the read-back tests can reason about plain
// colours. The channels are narrowed to 8 bits and must lie in 0 to 255; 256 would wrap to 0. The
// name is the key the GL tests later look up in the renderer's texture cache, so differently
// coloured squares in one scene need different names.
TextureRef solid(const std::string& name, int r, int g, int b, int a = 255) {
    return {name, std::make_shared<const Rgba8Image>(filled_image(1, 1, static_cast<std::uint8_t>(r),
                                                                  static_cast<std::uint8_t>(g),
                                                                  static_cast<std::uint8_t>(b),
                                                                  static_cast<std::uint8_t>(a)))};
}

// A square of 2 x half metres around the origin in the plane `y`, facing up.
SceneItem ground_square(const std::string& texture, float half, float opacity = 1.0f, int r = 200, int g = 30,
                        int b = 30, float y = 0.0f) {
    SceneItem item;
    item.material = SingleMaterial{solid(texture, r, g, b), std::nullopt, false};
    item.opacity = opacity;
    MeshData mesh;
    // The second component of each corner becomes z. With half = 5 the corners run (-5, 5), (5,
    // 5), (5, -5), (-5, -5) in x and z, which makes both triangles counter-clockwise seen from
    // above and agrees with the +y normal. Reversing the order would turn the faces downwards. The
    // texture coordinate is the same at each corner because the image is a single texel.
    for (const Vec2 c : {Vec2{-half, half}, Vec2{half, half}, Vec2{half, -half}, Vec2{-half, -half}}) {
        mesh.vertices.push_back(Vertex{Vec3{c.x, y, c.y}, Vec3{0.0f, 1.0f, 0.0f}, Vec2{0.5f}, Vec3{1.0f, 0.0f, 0.0f}});
    }
    mesh.indices = {0, 1, 2, 0, 2, 3};
    item.mesh = std::move(mesh);
    return item;
}

// The version is chosen by the caller and is not derived from the items. A test that wants the
// renderer to look at a list again has to pass a different number, and one that wants the upload
// skipped has to repeat the old one.
SceneList list_of(std::vector<SceneItem> items, std::uint64_t version) {
    return {std::make_shared<const std::vector<SceneItem>>(std::move(items)), version};
}

// ---- Pure parts ----

TEST(ViewDistance, BandsIncludeTheirNearEndOnly) {
    // A band is half open: near <= d < far. Two bands that meet at 250 therefore hand over without
    // a gap or a double draw: at exactly 250 the near one is off and the far one on. NaN fails a
    // band, but a mesh without a band is drawn whatever the distance.
    const struct {
        const char* name;
        std::optional<DistanceBand> band;
        float d;
        bool drawn;
    } rows[] = {
        {"no band", std::nullopt, 1e30f, true},
        {"near band inside", DistanceBand{0, 250}, 249.9f, true},
        {"near band at its end", DistanceBand{0, 250}, 250.0f, false},
        {"far band at its start", DistanceBand{250, 1e9f}, 250.0f, true},
        {"far band before it", DistanceBand{250, 1e9f}, 249.9f, false},
        {"NaN distance", DistanceBand{0, 1e9f}, kNaN, false},
        {"NaN distance without band", std::nullopt, kNaN, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(passes_distance_test(row.band, row.d), row.drawn);
    }
}

// Five blended meshes sit exactly 10 m from the eye, spread over all four lists, so the result
// shows whether ties keep their order. The mesh at 50 m has to come before them and the one with a
// NaN centre after them, although it stands between others in its list.
TEST(ViewDrawOrder, OpaqueInListOrderBlendedFarFirstStableAcrossLists) {
    Renderer r;
    const Vec3 eye{0.0f};
    r.terrain.emplace();
    r.terrain->push_back(fake_mesh({10, 0, 0}, true));
    r.trees.emplace();
    r.trees->push_back(fake_mesh({0, 10, 0}, true));
    r.trees->push_back(fake_mesh({0, 0, 300}, true, DistanceBand{0, 250}));  // banded out
    r.car.emplace();
    r.car->push_back(fake_mesh({0, 0, -10}, true));
    r.track.push_back(fake_mesh({-10, 0, 0}, true));
    r.track.push_back(fake_mesh({0, -10, 0}, true));
    r.track.push_back(fake_mesh({kNaN, 0, 0}, true));  // a NaN vertex gives a NaN centre
    r.track.push_back(fake_mesh({50, 0, 0}, true));
    r.track.push_back(fake_mesh({60, 0, 0}, false));  // opaque: not in the blended pass
    r.terrain->push_back(fake_mesh({1, 0, 0}, false));
    r.trees->push_back(fake_mesh({0, 0, 300}, false, DistanceBand{250, 1e9f}));
    r.trees->push_back(fake_mesh({0, 0, 100}, false, DistanceBand{250, 1e9f}));  // banded out

    // The same object is filled twice, so collect_draw_order has to replace the old contents and
    // not append to them.
    DrawOrder order;
    collect_draw_order(r, eye, order);
    // The addresses are taken only after the last push_back, since a growing vector may move its
    // elements and leave earlier pointers dangling.
    const std::vector<const GpuMesh*> want = {&r.track[3],    &(*r.terrain)[0], &(*r.trees)[0], &(*r.car)[0],
                                              &r.track[0],    &r.track[1],      &r.track[2]};
    EXPECT_EQ(order.blended, want) << "far first; equal distances keep terrain, trees, car, track and list order; "
                                      "NaN last";
    EXPECT_EQ(order.opaque, (std::vector<const GpuMesh*>{&(*r.terrain)[1], &(*r.trees)[2], &r.track[4]}));

    // From x = 100 the mesh at x = -10 is 110 m away and becomes the farthest, while the former
    // first at x = 50 is now only 50 m away. The NaN centre stays last from here too.
    collect_draw_order(r, Vec3{100, 0, 0}, order);  // the same lists from the other side
    EXPECT_EQ(order.blended.front(), &r.track[0]);
    EXPECT_EQ(order.blended.back(), &r.track[2]);
}

// Written and uploaded are running totals, and a quad's slot is its total modulo the ring's
// capacity of 8. With 10 written and 3 uploaded, 7 quads are new: five fill slots 3 to 7 and two
// go on in slots 0 and 1. With 20 written and 10 uploaded, the 10 new quads exceed the ring, so
// one run copies all of it. A run that stops exactly at the ring's end is not followed by an empty
// one.
TEST(ViewTyreRing, CopyRuns) {
    const struct {
        const char* name;
        std::uint64_t quads, written, uploaded;
        std::vector<RingRun> runs;
    } rows[] = {
        {"first quads", 3, 3, 0, {{0, 3}}},
        {"wraps once", 8, 10, 3, {{3, 5}, {0, 2}}},
        {"wrapped past the ring: all", 8, 20, 10, {{0, 8}}},
        {"nothing new", 8, 10, 10, {}},
        {"ends at the ring's end", 8, 8, 5, {{5, 3}}},
        {"empty store", 0, 0, 0, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const RingRuns got = tyre_ring_copy_runs(8, row.quads, row.written, row.uploaded);
        // Only the first `size` entries of the run array count, so the comparison leaves out the
        // rest.
        EXPECT_EQ(std::vector<RingRun>(got.runs.begin(), got.runs.begin() + static_cast<long>(got.size)), row.runs);
    }
}

TEST(ViewTyreRing, SyncFollowsGenerations) {
    TyreMarkStore store;
    store.capacity = 8;
    TyreMarkGpu gpu;
    gpu.capacity = 8;
    RingRuns runs = sync_tyre_ring(gpu, store);
    EXPECT_EQ(runs.size, 0u);
    EXPECT_EQ(gpu.index_count, 0u) << "an empty store is not drawn";

    store.quads.resize(5);
    store.written = 5;
    runs = sync_tyre_ring(gpu, store);
    ASSERT_EQ(runs.size, 1u);
    EXPECT_EQ(runs.runs[0], (RingRun{0, 5}));
    EXPECT_EQ(gpu.uploaded, 5u);
    // Each quad is drawn as two triangles, so 5 quads give 30 indices.
    EXPECT_EQ(gpu.index_count, 30u);

    // A clear and two new quads: a new generation starts again at slot 0.
    store.quads.resize(2);
    store.written = 2;
    // The total has dropped from 5 to 2, below what the GPU copy recorded as uploaded. The changed
    // generation is what marks these quads as new; the totals alone would suggest that nothing is
    // left to copy.
    store.generation = 1;
    runs = sync_tyre_ring(gpu, store);
    ASSERT_EQ(runs.size, 1u);
    EXPECT_EQ(runs.runs[0], (RingRun{0, 2}));
    EXPECT_EQ(gpu.index_count, 12u);
}

// Transforms are numbered like the scene items, but GPU meshes exist only for items that have
// indices. Item 1 has none, so gpu[0] belongs to item 0 and gpu[1] to item 2. The return value
// counts the meshes that were posed.
TEST(ViewCar, PosingPairsUploadedMeshesAndIgnoresExtraTransforms) {
    std::vector<SceneItem> items(3, ground_square("car", 1.0f));
    // The mesh is copied, emptied and put back into item 1 alone, so items 0 and 2 keep their
    // indices.
    MeshData no_indices = *items[1].mesh;
    no_indices.indices.clear();  // not uploaded, so no GPU mesh of its own
    items[1].mesh = std::move(no_indices);
    std::vector<GpuMesh> gpu(2);
    gpu[1].centre = Vec3{7.0f};
    const Mat4 t0 = glm::translate(Mat4{1.0f}, Vec3{1, 2, 3});
    const Mat4 t1 = glm::translate(Mat4{1.0f}, Vec3{4, 5, 6});

    // Two transforms cover items 0 and 1 only. Item 0 is posed, item 1 has no GPU mesh and item 2
    // has no transform, hence a count of 1.
    EXPECT_EQ(pose_car_meshes(items, std::vector<Mat4>{t0, t1}, gpu), 1u);
    EXPECT_EQ(gpu[0].uniform.model, t0);
    EXPECT_EQ(gpu[0].centre, Vec3(1, 2, 3));
    EXPECT_EQ(gpu[1].centre, Vec3{7.0f}) << "the mesh past the last transform keeps its pose";

    // Transforms 1 and 2 differ on purpose: if gpu[1] were paired by its own index it would
    // receive t0 and the check below would fail.
    EXPECT_EQ(pose_car_meshes(items, std::vector<Mat4>{t1, t0, t1, t0}, gpu), 2u);
    EXPECT_EQ(gpu[0].uniform.model, t1);
    EXPECT_EQ(gpu[1].uniform.model, t1) << "m2 takes transform 2; the fourth is ignored";
}

TEST(ViewRect, FramebufferPixelsFromTheBottom) {
    const ScreenRect rect{{100, 50}, {300, 250}};
    // GUI coordinates count down from the top, GL's rectangle counts up from the bottom. The lower
    // edge at 250 in a display 1000 high gives y = 1000 - 250 = 750. At scale 2 the framebuffer is
    // 2000 high and the edge lies at 500, so y = 1500.
    EXPECT_EQ(view_framebuffer_rect(rect, {1600, 1000}, {1, 1}), (std::array<int, 4>{100, 750, 200, 200}));
    EXPECT_EQ(view_framebuffer_rect(rect, {1600, 1000}, {2, 2}), (std::array<int, 4>{200, 1500, 400, 400}));
    const std::array<int, 4> vp = view_framebuffer_rect(rect, {1600, 1000}, {1, 1});
    // In GL pixels the clip covers x 0 to 200 and y 900 to 1000, the view x 100 to 300 and y 750
    // to 950. They share x 100 to 200 and y 900 to 950, which gives {100, 900, 100, 50}.
    EXPECT_EQ(clip_framebuffer_rect(vp, ScreenRect{{0, 0}, {200, 100}}, {1600, 1000}, {1, 1}),
              (std::array<int, 4>{100, 900, 100, 50}));
    // The clip starts at x = 500, beyond the view's right edge at 300. The width has to stop at 0
    // and not go negative, because glScissor rejects a negative size.
    EXPECT_EQ(clip_framebuffer_rect(vp, ScreenRect{{500, 0}, {600, 10}}, {1600, 1000}, {1, 1})[2], 0);
}

// Follows a view through one frame without GL: adding it puts an entry in the host's queue and
// commands in the draw list, and ending the frame empties the queue. The use count of 1 at the end
// proves that no queued view still holds the snapshot.
TEST(ViewQueue, NullHostQueuesAndDropsViews) {
    NullHost host;
    auto scene = std::make_shared<const SceneSnapshot>();
    host.begin_frame();
    ImDrawList& draw = *ImGui::GetBackgroundDrawList();
    const int before = draw.CmdBuffer.Size;
    add_view_callback(host, draw, ScreenRect{{10, 10}, {110, 60}}, Mat4{1.0f}, Vec3{0.0f}, scene, nullptr, true);
    ASSERT_EQ(queued_view_callbacks(host).size(), 1u);
    EXPECT_TRUE(queued_view_callbacks(host)[0]->grid);
    EXPECT_EQ(draw.VtxBuffer.Size, 4) << "the sky is one 4-vertex mesh";
    EXPECT_EQ(draw.CmdBuffer.back().UserCallback, nullptr) << "ImGui opens a fresh command after the callbacks";
    EXPECT_GE(draw.CmdBuffer.Size, before + 2);
    host.end_frame();
    EXPECT_EQ(queued_view_callbacks(host).size(), 0u);
    EXPECT_EQ(scene.use_count(), 1) << "the frame's views let go of the scene";
}

// ---- On GL ----

class ViewGl : public test::RendererTest {
protected:
    // The overlay is copied into the view, so a changed transform reaches the renderer only
    // through a new call. The tyre mark store is held by pointer, and later marks show up without
    // setting it again.
    ViewCallback view_of(SharedScene scene, const DriveOverlay* overlay = nullptr) {
        ViewCallback v;
        v.view_proj = top_down();
        v.eye = Vec3{0.0f, 100.0f, 0.0f};
        v.scene = std::move(scene);
        v.has_overlay = overlay != nullptr;
        if (overlay) v.overlay = *overlay;
        v.viewport = {0, 0, 64, 64};
        v.scissor = v.viewport;
        return v;
    }
    // From above: x to the right, z down the picture, 100 m from the centre to each edge.
    static Mat4 top_down() {
        // Matrices are indexed column first, so m[2][1] is the share of z in clip y. The result is
        // orthographic with w = 1: x = 50 gives clip x 0.5, and a surface at y = 1 gets depth
        // 0.499 against 0.5 for the ground, which puts it in front.
        Mat4 m(0.0f);
        m[0][0] = 0.01f;
        m[2][1] = -0.01f;
        m[1][2] = -0.001f;  // higher is nearer
        m[3] = Vec4(0.0f, 0.0f, 0.5f, 1.0f);
        return m;
    }
    // A missing terrain or scenery list is not the same as an empty one: std::nullopt tells the
    // renderer that the scene has none, and it then drops the meshes it held for it.
    static SharedScene scene(SceneList track, std::optional<SceneList> terrain = std::nullopt,
                             std::optional<SceneList> scenery = std::nullopt) {
        return std::make_shared<const SceneSnapshot>(SceneSnapshot{std::move(track), std::move(terrain),
                                                                   std::move(scenery)});
    }
};

TEST_F(ViewGl, UploadsOnlyChangedVersionsAndPrunesOnlyThen) {
    Renderer& r = *renderer;
    const SceneList track = list_of({ground_square("trk", 5.0f)}, 1);
    const SceneList terrain = list_of({ground_square("ter", 50.0f)}, 1);
    // Both lists are new here, yet the textures are pruned once for the whole prepare call and not
    // once per list.
    prepare(view_of(scene(track, terrain)), r);
    EXPECT_EQ(r.stats.meshes_uploaded, 2u);
    EXPECT_EQ(r.stats.prunes, 1u);
    ASSERT_TRUE(r.terrain.has_value());
    EXPECT_TRUE(r.textures.contains("ter"));

    const RendererStats before = r.stats;
    const auto textures = r.textures;
    prepare(view_of(scene(track, terrain)), r);
    EXPECT_EQ(r.stats.meshes_uploaded, before.meshes_uploaded) << "equal versions upload nothing";
    EXPECT_EQ(r.stats.prunes, before.prunes);
    EXPECT_EQ(r.textures, textures) << "the cache is left as it was";

    // Dropping a list uploads nothing, and pruning is tied to uploads. The terrain's texture
    // therefore outlives its meshes until the next changed list arrives.
    prepare(view_of(scene(track)), r);
    EXPECT_FALSE(r.terrain.has_value()) << "the removed terrain's meshes go";
    EXPECT_EQ(r.stats.prunes, before.prunes) << "no prune on that frame";
    EXPECT_TRUE(r.textures.contains("ter"));

    prepare(view_of(scene(list_of({ground_square("trk", 6.0f)}, 2))), r);
    EXPECT_EQ(r.stats.meshes_uploaded, before.meshes_uploaded + 1) << "a changed mesh";
    EXPECT_EQ(r.stats.prunes, before.prunes + 1);
    EXPECT_FALSE(r.textures.contains("ter")) << "the next upload prunes the terrain's textures";
    EXPECT_TRUE(r.textures.contains("trk"));
    EXPECT_TRUE(r.textures.contains(kWhiteTexture));
}

TEST_F(ViewGl, TheUploadedMeshesAreKnownWithoutBeingKept) {
    Renderer& r = *renderer;
    SceneList track = list_of({ground_square("trk", 5.0f)}, 1);
    // A weak handle lets the test watch the mesh without keeping it alive. It is dereferenced
    // after it has expired, so the check further down relies on lock() giving an empty mesh in
    // that case.
    const WeakMesh uploaded((*track.items)[0].mesh);
    prepare(view_of(scene(track)), r);
    const GLuint buffer = r.track.at(0).vertex_buffer.name();

    // The same mesh in the next version keeps its buffers.
    SceneList next{std::make_shared<const std::vector<SceneItem>>(*track.items), 2};
    const RendererStats before = r.stats;
    prepare(view_of(scene(next)), r);
    EXPECT_EQ(r.stats.meshes_kept, before.meshes_kept + 1);

    // Once the scene lets go of it, the mesh is freed: a rebuild may free a road's meshes
    // before it builds their successors. An equal mesh made after it is written into the
    // same buffers.
    track = {};
    // Both lists have to be emptied, as each one holds the mesh. The views passed to prepare were
    // temporaries and are already gone, so only the renderer could still keep it alive.
    next = {};
    EXPECT_TRUE(uploaded.lock()->vertices.empty()) << "the renderer does not keep the scene's meshes";
    prepare(view_of(scene(list_of({ground_square("trk", 5.0f)}, 3))), r);
    EXPECT_EQ(r.stats.meshes_uploaded, before.meshes_uploaded + 1);
    EXPECT_EQ(r.track.at(0).vertex_buffer.name(), buffer);
}

TEST_F(ViewGl, CarAndTyreRingStreamWhileTheOverlayLasts) {
    Renderer& r = *renderer;
    const SharedScene empty = scene(SceneList{});
    TyreMarks marks = new_tyre_marks(8);
    DriveOverlay overlay;
    overlay.car_meshes = std::make_shared<const std::vector<SceneItem>>(std::vector{ground_square("body", 1.0f)});
    overlay.transforms = {glm::translate(Mat4{1.0f}, Vec3{3, 0, 4})};
    overlay.tyre_marks = marks.store;
    overlay.car_rev = 7;

    // A wheel sliding along +z, a quad every 0.5 m.
    float z = 0.0f;
    // The wheel's z lives outside the lambda, so each call continues where the last one stopped.
    // The first contact only starts a strip and each later one adds a quad: 4 contacts give 3
    // quads and 18 indices.
    const auto slide_to = [&](int quads) {
        for (int i = 0; i < quads; ++i) {
            std::array<WheelContact, 4> w{};
            w[0] = WheelContact{true, Vec3{0.0f, 0.0f, z}, 3.0f, SurfaceClass::ROAD};
            update_tyre_marks(marks, Quat{1, 0, 0, 0}, w);
            z += 0.5f;
        }
    };
    // Reads the GPU ring back slot by slot and compares as many quads as the store holds now.
    // GL_COPY_READ_BUFFER is used because binding to it leaves the vertex and index bindings
    // alone. It requires tyre_gpu to exist.
    const auto gpu_ring_matches_store = [&] {
        std::vector<TyreQuad> on_gpu(marks.store->quads.size());
        glBindBuffer(GL_COPY_READ_BUFFER, r.tyre_gpu->vertex_buffer.name());
        glGetBufferSubData(GL_COPY_READ_BUFFER, 0, static_cast<GLsizeiptr>(on_gpu.size() * sizeof(TyreQuad)),
                           on_gpu.data());
        glBindBuffer(GL_COPY_READ_BUFFER, 0);
        return on_gpu == marks.store->quads;
    };

    slide_to(4);  // a start and three quads
    prepare(view_of(empty, &overlay), r);
    ASSERT_TRUE(r.car.has_value());
    ASSERT_EQ(r.car->size(), 1u);
    EXPECT_EQ((*r.car)[0].centre, Vec3(3, 0, 4));
    ASSERT_TRUE(r.tyre_gpu.has_value());
    EXPECT_EQ(r.tyre_gpu->capacity, 8u);
    EXPECT_EQ(r.tyre_gpu->index_count, 18u);
    EXPECT_TRUE(gpu_ring_matches_store());

    const std::uint64_t uploads = r.stats.meshes_uploaded;
    slide_to(7);  // 10 written: slots 3..7 and 0..1
    // The revision stays at 7 while the transform moves, which separates the two paths: poses are
    // applied on each prepare, meshes are uploaded only for a new revision.
    overlay.transforms[0] = glm::translate(Mat4{1.0f}, Vec3{5, 0, 6});
    prepare(view_of(empty, &overlay), r);
    EXPECT_EQ(r.stats.meshes_uploaded, uploads) << "the same car revision is not uploaded again";
    EXPECT_EQ((*r.car)[0].centre, Vec3(5, 0, 6));
    EXPECT_EQ(r.tyre_gpu->index_count, 48u);
    EXPECT_TRUE(gpu_ring_matches_store()) << "both runs of the wrap land in their slots";

    clear_tyre_marks(marks);
    // The clear also ended the strip, so two contacts make a start and one quad, hence 6 indices.
    slide_to(2);
    prepare(view_of(empty, &overlay), r);
    EXPECT_EQ(r.tyre_gpu->index_count, 6u);
    EXPECT_TRUE(gpu_ring_matches_store()) << "after a clear the copy starts again at slot 0";

    prepare(view_of(empty), r);
    EXPECT_FALSE(r.car.has_value());
    EXPECT_FALSE(r.tyre_gpu.has_value()) << "the first frame without the overlay releases both";
}

TEST_F(ViewGl, PaintPutsBackTheStateItChanges) {
    Framebuffer target(64, 64);
    target.clear(0, 0, 0, 255);
    SceneList track = list_of({ground_square("red", 50.0f), ground_square("glass", 20.0f, 0.5f, 30, 30, 200, 1.0f)}, 1);
    ViewCallback view = view_of(scene(track));
    prepare(view, *renderer);

    // The state set up here differs from GL's defaults and is spread over units 2, 3 and 4. A
    // paint that merely reset everything to defaults, or restored only the active unit, would fail
    // the checks below.
    GLuint texture = 0, sampler = 0;
    glGenTextures(1, &texture);
    glGenSamplers(1, &sampler);
    glActiveTexture(GL_TEXTURE2);
    glBindTexture(GL_TEXTURE_2D, texture);
    glBindSampler(4, sampler);
    glActiveTexture(GL_TEXTURE3);
    // These depth settings would also spoil the drawing if paint inherited them, so the pixel test
    // at the end shows that it sets its own before it puts these back.
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_GREATER);
    glDepthMask(GL_FALSE);
    glDisable(GL_SCISSOR_TEST);
    // glClipControl is not available in every GL context, so it is called only if the renderer has
    // chosen that path.
    const bool clip_control = renderer->depth == DepthPath::ClipControl;
    if (clip_control) glClipControl(GL_UPPER_LEFT, GL_NEGATIVE_ONE_TO_ONE);

    paint(view, *renderer);

    EXPECT_EQ(gl::get_int(GL_ACTIVE_TEXTURE), GL_TEXTURE3);
    EXPECT_EQ(gl::get_int(GL_DEPTH_FUNC), GL_GREATER);
    GLboolean mask = GL_TRUE;
    glGetBooleanv(GL_DEPTH_WRITEMASK, &mask);
    EXPECT_EQ(mask, GL_FALSE);
    EXPECT_TRUE(glIsEnabled(GL_DEPTH_TEST));
    EXPECT_FALSE(glIsEnabled(GL_SCISSOR_TEST));
    EXPECT_FALSE(glIsEnabled(GL_BLEND));
    if (clip_control) {
        EXPECT_EQ(gl::get_int(GL_CLIP_ORIGIN), GL_UPPER_LEFT);
        EXPECT_EQ(gl::get_int(GL_CLIP_DEPTH_MODE), GL_NEGATIVE_ONE_TO_ONE);
        glClipControl(GL_LOWER_LEFT, GL_NEGATIVE_ONE_TO_ONE);
    }
    for (GLuint unit = 0; unit < 6; ++unit) {
        SCOPED_TRACE(unit);
        // The texture and sampler queries answer for the active unit, so it has to be switched for
        // each round. This is why the active unit itself was checked first.
        glActiveTexture(GL_TEXTURE0 + unit);
        EXPECT_EQ(gl::get_int(GL_TEXTURE_BINDING_2D), unit == 2 ? static_cast<GLint>(texture) : 0);
        EXPECT_EQ(gl::get_int(GL_SAMPLER_BINDING), unit == 4 ? static_cast<GLint>(sampler) : 0);
    }
    glBindSampler(4, 0);
    glActiveTexture(GL_TEXTURE2);
    glBindTexture(GL_TEXTURE_2D, 0);
    glActiveTexture(GL_TEXTURE0);
    glDeleteTextures(1, &texture);
    glDeleteSamplers(1, &sampler);
    glDepthFunc(GL_LESS);
    glDepthMask(GL_TRUE);
    glDisable(GL_DEPTH_TEST);

    const std::array<int, 4> centre = target.pixel(32, 32);
    EXPECT_GT(centre[0], 100) << "the scene was drawn";
    EXPECT_LT(centre[1], 100);
}

// Whole frames: an ImGui context with the OpenGL3 backend drawing into a 128 x 96 target.
class ViewFrameGl : public test::GuiFrameTest {
protected:
    static constexpr int kW = 128, kH = 96;

    ViewFrameGl() : GuiFrameTest(kW, kH) {}

    // One frame whose background list holds the view over `rect` and then `after`.
    template <class After>
    void frame(const ScreenRect& rect, SharedScene scene, After after, const DriveOverlay* overlay = nullptr,
               float half = 100.0f) {
        // The order matters: the view is queued before the GUI shapes so that they land on top,
        // ImGui::Render closes the draw lists, and the uploads run before the backend replays the
        // callbacks. The view frame ends only after that replay.
        ImGui_ImplOpenGL3_NewFrame();
        ImGui::NewFrame();
        ImDrawList& draw = *ImGui::GetBackgroundDrawList();
        // The same span applies to both axes whatever the shape of the rectangle. With half = 5 in
        // a 128 x 96 view, a metre is 12.8 pixels wide but 9.6 high.
        Mat4 vp(0.0f);  // from above, `half` metres from the centre to each edge of the view
        vp[0][0] = 1.0f / half;
        vp[2][1] = -1.0f / half;
        vp[1][2] = -0.001f;  // higher is nearer
        vp[3] = Vec4(0.0f, 0.0f, 0.5f, 1.0f);
        add_view_callback(*host_, draw, rect, vp, Vec3{0.0f, 100.0f, 0.0f}, std::move(scene), overlay, false);
        after(draw);
        ImGui::Render();
        prepare_view_callbacks(*host_);
        target_->clear(kClear[0], kClear[1], kClear[2], 255);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        end_view_frame(*host_);
    }

    // Rows count from the top as in the GUI, so the coordinates can be compared directly with the
    // rectangles. Alpha is not checked.
    void expect_colour(int x, int y, std::array<int, 3> rgb, int tolerance) {
        const std::array<int, 4> p = target_->pixel(x, y);
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(p[c], rgb[c], tolerance) << "channel " << c << " at " << x << ", " << y;
    }

    static constexpr std::array<int, 3> kClear = {20, 20, 20};
};

TEST_F(ViewFrameGl, EmptySceneShowsTheSkyGradient) {
    const ScreenRect rect{{16, 8}, {112, 88}};
    frame(rect, std::make_shared<const SceneSnapshot>(), [](ImDrawList&) {});
    // Columns 16 and 111 and rows 8 and 87 are the first and last pixels inside the rectangle,
    // whose far edges are exclusive. The tolerance of 1 allows for colours being taken at pixel
    // centres, slightly inside the ends of the gradient.
    for (const int x : {16, 64, 111}) {
        expect_colour(x, 8, {107, 153, 216}, 1);
        expect_colour(x, 87, {188, 209, 229}, 1);
    }
    expect_colour(8, 40, kClear, 0);
    expect_colour(64, 92, kClear, 0);
}

TEST_F(ViewFrameGl, SceneStaysInsideItsRectAndTheGuiDrawsOnAfterIt) {
    // The view over the top half only: a flipped or unscaled viewport would show below it.
    const ScreenRect rect{{16, 0}, {112, 48}};
    auto s = std::make_shared<const SceneSnapshot>(
        SceneSnapshot{list_of({ground_square("red", 150.0f), ground_square("glass", 20.0f, 0.5f, 30, 30, 200, 1.0f)}, 1),
                      std::nullopt, std::nullopt});
    const auto gui_square = [](ImDrawList& draw) {
        draw.AddRectFilled(ImVec2(20, 4), ImVec2(40, 20), IM_COL32(10, 200, 30, 255));
        draw.AddRectFilled(ImVec2(20, 60), ImVec2(40, 80), IM_COL32(10, 200, 30, 255));
    };
    for (int i = 0; i < 2; ++i) {  // the second frame draws with the lists already on the GPU
        SCOPED_TRACE(i);
        frame(rect, s, gui_square);
        const std::array<int, 4> inside = target_->pixel(100, 40);
        EXPECT_GT(inside[0], 100) << "the red ground fills the view";
        EXPECT_LT(inside[1], 80);
        // The glass reaches 20 of 100 m from the centre, about 10 columns and 5 rows in this 96 x
        // 48 view. (64, 24) is its middle, and (100, 40) lies well outside it on bare ground.
        const std::array<int, 4> glass = target_->pixel(64, 24);
        EXPECT_GT(glass[2], inside[2] + 30) << "the blended square is drawn over the ground";
        expect_colour(100, 70, kClear, 0);  // below the view
        expect_colour(8, 20, kClear, 0);    // beside it
        expect_colour(30, 12, {10, 200, 30}, 0);  // the GUI after the view, over it
        expect_colour(30, 70, {10, 200, 30}, 0);  // and beside it
    }
}

TEST_F(ViewFrameGl, SlidingWheelsDarkenTheGroundWhereTheirMarksLie) {
    // Four strips of marks along z through the view's centre, over grey ground: 80 quads in
    // a ring of 64, so the oldest (z below -2.5 m) were overwritten.
    TyreMarks marks = new_tyre_marks(64);
    // The step of 0.5 is exact in binary, so the loop does reach 5.0 and makes 21 contacts. That
    // is 20 quads for each of four wheels, 80 in all, of which the ring loses the oldest 16, four
    // per wheel.
    for (float z = -5.0f; z <= 5.0f; z += 0.5f) {
        std::array<WheelContact, 4> w{};
        for (int i = 0; i < 4; ++i) {
            w[static_cast<std::size_t>(i)] =
                WheelContact{true, Vec3{-0.6f + 0.4f * static_cast<float>(i), 0.0f, z}, 4.0f, SurfaceClass::ROAD};
        }
        update_tyre_marks(marks, Quat{1, 0, 0, 0}, w);
    }
    ASSERT_EQ(marks.store->written, 80u);
    DriveOverlay overlay;
    overlay.tyre_marks = marks.store;
    overlay.car_meshes = std::make_shared<const std::vector<SceneItem>>();
    const ScreenRect rect{{0, 0}, {128, 96}};
    auto s = std::make_shared<const SceneSnapshot>(
        SceneSnapshot{list_of({ground_square("grey", 150.0f, 1.0f, 160, 160, 160)}, 1), std::nullopt, std::nullopt});
    // 10 m across the view: the third wheel's strip (0.2 m +- 0.13) covers column 66.
    frame(rect, s, [](ImDrawList&) {}, nullptr, 5.0f);
    const std::array<int, 4> plain = target_->pixel(66, 48);
    frame(rect, s, [](ImDrawList&) {}, &overlay, 5.0f);
    const std::array<int, 4> marked = target_->pixel(66, 48);
    // Column 20 lies about 3.4 m left of the centre, while the outermost wheels run at only 0.6 m.
    const std::array<int, 4> beside = target_->pixel(20, 48);
    const std::array<int, 4> overwritten = target_->pixel(66, 10);  // z = -4 m
    EXPECT_LT(marked[0], plain[0] - 40) << "the marks darken the ground under them";
    EXPECT_NEAR(beside[0], plain[0], 1) << "and nothing beside them";
    EXPECT_NEAR(overwritten[0], plain[0], 1) << "nor where the ring overwrote the oldest";
    // The marks drawn last are still on the GPU here, because they are released by a later frame
    // without an overlay and not at the end of this one.
    const Renderer* r = host_->paint_resources().find<Renderer>();
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(r->tyre_gpu.has_value());
    EXPECT_EQ(r->tyre_gpu->index_count, 6u * 64u) << "the ring wrapped: all 64 quads drawn";
}

}  // namespace
}  // namespace korvath
