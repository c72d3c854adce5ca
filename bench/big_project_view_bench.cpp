// The 3D view of the big project (bench/big_project.hpp) under xvfb-run (Mesa's software
// GL), the work the view does on the CPU: a steady frame's bookkeeping (prepare with every
// list's version unchanged and the draw order, without the GL draws) over the shaped
// terrain, the track and the trees; and the prepare after a preview rebuild, which uploads
// the new track list (what every frame of a drag pays once the rebuild is done).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include <epoxy/gl.h>

#include "actions.hpp"
#include "big_project.hpp"
#include "camera.hpp"
#include "host_null.hpp"
#include "jobs.hpp"
#include "preview.hpp"
#include "props.hpp"
#include "render/gl_context.hpp"
#include "render/renderer.hpp"
#include "render/view.hpp"

namespace korvath {
namespace {

constexpr int kWidth = 1600, kHeight = 1000;

std::shared_ptr<Renderer> make_renderer() {
    test::gl_window();
    auto made = build_renderer(detect_depth_path());
    if (!made) {
        std::fprintf(stderr, "%s\n", made.error().c_str());
        std::abort();
    }
    return std::move(*made);
}

struct BigView {
    NullHost host;
    App app = create_app(host);
    BigView() {
        JobServices s = real_job_services();
        s.start_thread = [](JobTask) {};
        app.services = std::make_shared<const JobServices>(std::move(s));
        bench::open_big_project(app);
        rebuild_preview_scene(app);
        frame_camera_on_roads(app);
        Channel<ShapeResult> channel;
        shape_terrain_job(shaping_input(app), std::move(channel.sender));
        Received<ShapeResult> got = channel.receiver.try_recv();
        if (!got.value) std::abort();
        std::vector<SceneItem> terrain;
        terrain.push_back(std::move(got.value->terrain_item));
        app.terrain_items = next_scene_list(std::move(terrain), std::nullopt);
        app.scenery_items = next_scene_list(std::move(got.value->scenery_items), std::nullopt);
        push_scene_to_renderer(app);
    }
    ViewCallback view() const {
        ViewCallback v;
        v.view_proj = camera_view_projection(app.camera, static_cast<float>(kWidth) / kHeight);
        v.eye = camera_eye(app.camera);
        v.scene = app.scene;
        v.grid = true;
        v.viewport = {0, 0, kWidth, kHeight};
        v.scissor = v.viewport;
        return v;
    }
};

void BM_BigSteadyViewFrame(benchmark::State& state) {
    const std::shared_ptr<Renderer> r = make_renderer();
    BigView big;
    ViewCallback view = big.view();
    prepare(view, *r);
    glFinish();
    for (auto _ : state) {
        prepare(view, *r);
        collect_draw_order(*r, view.eye, view.order);
        benchmark::DoNotOptimize(view.order.opaque.data());
    }
    state.counters["opaque"] = static_cast<double>(view.order.opaque.size());
    state.counters["blended"] = static_cast<double>(view.order.blended.size());
    state.counters["scenery_items"] = static_cast<double>(big.app.scene->scenery->items->size());
}
BENCHMARK(BM_BigSteadyViewFrame)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BigPrepareAfterRebuild(benchmark::State& state) {
    const std::shared_ptr<Renderer> r = make_renderer();
    BigView big;
    ViewCallback view = big.view();
    prepare(view, *r);
    glFinish();
    for (auto _ : state) {
        state.PauseTiming();
        rebuild_preview_scene(big.app);
        view.scene = big.app.scene;
        state.ResumeTiming();
        prepare(view, *r);
        glFinish();
    }
}
BENCHMARK(BM_BigPrepareAfterRebuild)->Unit(benchmark::kMillisecond)->UseRealTime();

// A frame of a control point dragged, as the user waits for it: the point moved, the preview
// rebuilt and the new track list prepared (its changed meshes uploaded; the GL finished).
// Arg: the road (0 the lap, 2 the hill climb); with 1 as the second arg only the prepare is
// timed.
void BM_BigDragFrame(benchmark::State& state) {
    const std::shared_ptr<Renderer> r = make_renderer();
    BigView big;
    ViewCallback view = big.view();
    prepare(view, *r);
    glFinish();
    const auto road = static_cast<std::size_t>(state.range(0));
    const bool prepare_only = state.range(1) == 1;
    const Vec3 home = big.app.doc.roads[road].points[30].pos;
    int k = 0;
    const std::uint64_t kept = r->stats.meshes_kept, uploaded = r->stats.meshes_uploaded;
    for (auto _ : state) {
        if (prepare_only) state.PauseTiming();
        big.app.doc.roads[road].points[30].pos = home + Vec3{static_cast<float>(1 + k++ % 8), 0.0f, 0.0f};
        rebuild_preview_scene(big.app);
        view.scene = big.app.scene;
        if (prepare_only) state.ResumeTiming();
        prepare(view, *r);
        glFinish();
    }
    const auto per_frame = [&](std::uint64_t n) { return static_cast<double>(n) / static_cast<double>(state.iterations()); };
    state.counters["meshes_kept"] = per_frame(r->stats.meshes_kept - kept);
    state.counters["meshes_uploaded"] = per_frame(r->stats.meshes_uploaded - uploaded);
}
BENCHMARK(BM_BigDragFrame)->Args({0, 0})->Args({2, 0})->Args({0, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace korvath
