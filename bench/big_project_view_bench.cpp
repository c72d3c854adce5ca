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
        ShapeJobInput input;
        input.terrain = app.terrain;
        input.roads = app.resolved_roads;
        input.trees = app.doc.trees;
        input.paint = app.doc.paint;
        input.ground = app.doc.ground;
        input.density = app.doc.tree_density;
        input.prop_circles = prop_footprint_circles(app.prop_model_cache, app.resolved_props);
        Channel<ShapeResult> channel;
        shape_terrain_job(std::move(input), std::move(channel.sender));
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

}  // namespace
}  // namespace korvath
