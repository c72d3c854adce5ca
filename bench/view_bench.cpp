// Frame drawing under xvfb-run (Mesa's software GL), into a 1600 x 1000 target of RGBA8
// colour and 24-bit depth:
// - a whole frame (prepare, paint, glFinish) of the 5 km fully dressed track of the preview
//   rebuild (tests/road_mesh_fixtures.hpp, its props and billboards), the shaped 513 x 513
//   terrain and about 20,000 trees, from the editor's start camera and from an overview;
// - the bookkeeping of a steady frame over 5,000 meshes (500 blended): prepare with every
//   version unchanged and the draw order paint walks, without the GL draws, counting heap
//   allocations with a replacement operator new; and the same with the draws, for scale;
// - streaming a whole 16,384-quad tyre ring.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include <epoxy/gl.h>

#include "alloc_counter.hpp"
#include "camera.hpp"
#include "host_null.hpp"
#include "jobs.hpp"
#include "preview.hpp"
#include "render/gl_context.hpp"
#include "render/renderer.hpp"
#include "render/upload.hpp"
#include "render/view.hpp"
#include "resolve.hpp"
#include "road_mesh_fixtures.hpp"
#include "terrain.hpp"

namespace korvath {
namespace {

using bench::allocation_count;

constexpr int kWidth = 1600, kHeight = 1000;

// The window's back buffer stands in a framebuffer object of the window's size.
class Target {
public:
    Target() {
        glGenRenderbuffers(2, rb_);
        glBindRenderbuffer(GL_RENDERBUFFER, rb_[0]);
        glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, kWidth, kHeight);
        glBindRenderbuffer(GL_RENDERBUFFER, rb_[1]);
        glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, kWidth, kHeight);
        glGenFramebuffers(1, &fbo_);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, rb_[0]);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, rb_[1]);
        glViewport(0, 0, kWidth, kHeight);
        glClearColor(0.5f, 0.6f, 0.8f, 1.0f);
    }
    ~Target() {
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glDeleteFramebuffers(1, &fbo_);
        glDeleteRenderbuffers(2, rb_);
    }
    void clear() const { glClear(GL_COLOR_BUFFER_BIT); }

private:
    GLuint fbo_ = 0, rb_[2] = {0, 0};
};

ViewCallback view_for(const OrbitCamera& camera, SharedScene scene) {
    ViewCallback v;
    const float aspect = static_cast<float>(kWidth) / kHeight;
    v.view_proj = camera_view_projection(camera, aspect);
    v.eye = camera_eye(camera);
    v.scene = std::move(scene);
    v.grid = true;
    v.viewport = {0, 0, kWidth, kHeight};
    v.scissor = v.viewport;
    return v;
}

// The dressed track, the terrain and the trees as the editor holds them after shaping.
SharedScene dressed_scene(std::size_t& trees) {
    NullHost host;
    App app = create_app(host);
    app.doc.roads = test::five_km_track();
    app.doc.auto_billboards = true;
    rebuild_preview_scene(app);

    HeightGrid g = flat_terrain();
    for (std::uint64_t i = 0; i < g.data.size(); ++i) {
        const float x = float(i % g.nx), z = float(i / g.nx);
        g.data[i] = 20.0f * std::sin(x * 0.02f) * std::cos(z * 0.03f);
    }
    ShapeJobInput in;
    in.terrain = std::make_shared<const HeightGrid>(std::move(g));
    in.roads = resolve_doc(app.doc).roads;
    in.trees.per_ha = 90.0f;  // about 20,000 trees along the track
    in.ground = app.doc.ground;
    Channel<ShapeResult> ch;
    shape_terrain_job(std::move(in), std::move(ch.sender));
    Received<ShapeResult> got = ch.receiver.try_recv();
    if (!got.value) std::abort();
    trees = 0;
    for (const SceneItem& item : got.value->scenery_items) trees += item.mesh->indices.empty() ? 0 : 1;
    std::vector<SceneItem> terrain;
    terrain.push_back(std::move(got.value->terrain_item));
    SceneSnapshot s = *app.scene;
    s.terrain = next_scene_list(std::move(terrain), std::nullopt);
    s.scenery = next_scene_list(std::move(got.value->scenery_items), std::nullopt);
    return std::make_shared<const SceneSnapshot>(std::move(s));
}

// arg 0: the start camera (300 m from the origin); 1: an overview from 2500 m.
void BM_FrameDressedTrack(benchmark::State& state) {
    const std::shared_ptr<Renderer> r = test::new_renderer_or_stop();
    std::size_t tree_items = 0;
    static const SharedScene scene = dressed_scene(tree_items);
    const Target target;
    OrbitCamera camera;
    if (state.range(0) == 1) camera.distance = 2500.0f;
    ViewCallback view = view_for(camera, scene);
    prepare(view, *r);  // the uploads, timed by render_bench
    paint(view, *r);
    glFinish();
    for (auto _ : state) {
        target.clear();
        prepare(view, *r);
        paint(view, *r);
        glFinish();
    }
    std::size_t meshes = r->track.size() + r->terrain->size() + r->trees->size();
    state.counters["meshes"] = static_cast<double>(meshes);
    state.counters["drawn"] = static_cast<double>(view.order.opaque.size() + view.order.blended.size());
    double triangles = 0;
    for (const GpuMesh* m : view.order.opaque) triangles += m->index_count / 3;
    for (const GpuMesh* m : view.order.blended) triangles += m->index_count / 3;
    state.counters["triangles_drawn"] = triangles;
    state.counters["scenery_items"] = static_cast<double>(scene->scenery->items->size());
}
BENCHMARK(BM_FrameDressedTrack)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// 5,000 one-triangle meshes over a square kilometre, every tenth blended.
SharedScene many_meshes() {
    std::vector<SceneItem> items;
    const TextureRef white{"w", std::make_shared<const Rgba8Image>(filled_image(1, 1, 255, 255, 255, 255))};
    for (int i = 0; i < 5000; ++i) {
        SceneItem item;
        item.material = SingleMaterial{white, std::nullopt, false};
        item.opacity = i % 10 == 0 ? 0.5f : 1.0f;
        const float x = static_cast<float>(i % 71) * 14.0f - 500.0f, z = static_cast<float>(i / 71) * 14.0f - 500.0f;
        MeshData mesh;
        for (const Vec3 p : {Vec3{x, 0, z}, Vec3{x + 2, 0, z}, Vec3{x, 0, z + 2}}) {
            mesh.vertices.push_back(Vertex{p, Vec3{0, 1, 0}, Vec2{0}, Vec3{1, 0, 0}});
        }
        mesh.indices = {0, 1, 2};
        item.mesh = std::move(mesh);
        items.push_back(std::move(item));
    }
    SceneSnapshot s;
    s.track = next_scene_list(std::move(items), std::nullopt);
    return std::make_shared<const SceneSnapshot>(std::move(s));
}

// arg 0: prepare and the draw order alone; 1: prepare and paint with the GL draws.
void BM_SteadyFrame5000Meshes(benchmark::State& state) {
    const std::shared_ptr<Renderer> r = test::new_renderer_or_stop();
    const Target target;
    OrbitCamera camera;
    camera.distance = 900.0f;
    ViewCallback view = view_for(camera, many_meshes());
    const bool draws = state.range(0) == 1;
    prepare(view, *r);
    paint(view, *r);
    glFinish();
    const long before = allocation_count();
    for (auto _ : state) {
        prepare(view, *r);
        if (draws) {
            paint(view, *r);
        } else {
            collect_draw_order(*r, view.eye, view.order);
        }
        benchmark::DoNotOptimize(view.order.blended.data());
    }
    const long allocations = allocation_count() - before;
    glFinish();
    state.counters["allocations_per_frame"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations());
    state.counters["blended"] = static_cast<double>(view.order.blended.size());
    state.counters["opaque"] = static_cast<double>(view.order.opaque.size());
}
BENCHMARK(BM_SteadyFrame5000Meshes)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// A ring written past its capacity since the last frame: all 16,384 quads go up.
void BM_TyreRingFullCopy(benchmark::State& state) {
    const std::shared_ptr<Renderer> r = test::new_renderer_or_stop();
    TyreMarks marks = new_tyre_marks();
    TyreMarkStore& store = *marks.store;
    store.quads.resize(store.capacity);
    for (std::size_t q = 0; q < store.quads.size(); ++q) store.quads[q][0].pos = Vec3{static_cast<float>(q)};
    store.written = store.capacity;
    DriveOverlay overlay;
    overlay.tyre_marks = marks.store;
    ViewCallback view = view_for(OrbitCamera{}, std::make_shared<const SceneSnapshot>());
    view.has_overlay = true;
    view.overlay = overlay;
    prepare(view, *r);
    glFinish();
    for (auto _ : state) {
        store.written += store.capacity;
        prepare(view, *r);
        glFinish();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * store.capacity * sizeof(TyreQuad)));
}
BENCHMARK(BM_TyreRingFullCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace korvath
