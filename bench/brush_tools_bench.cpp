// Brush steps of the 3D view on the editor's 513 x 513 terrain, each through the frame
// handler with its ground pick: the first step of a stroke at radius 300 m (it copies the
// 1 MB layer the stroke snapshot shares), and later steps at radius 30 m (the grid moves to
// its new handle). Sculpt (Raise), Paint ground and Paint trees. And the first Paint ground
// step on the 5 km track before any shaping is in, whose seed follows the ground shaped to
// every road: done in the step itself (the direct call) against the frame's step, which
// hands that shaping to the workers; the frame's must stay within one frame (16.7 ms).
#include <benchmark/benchmark.h>

#include "app.hpp"
#include "brush_frame.hpp"
#include "brush_tools.hpp"
#include "grid.hpp"
#include "host_null.hpp"
#include "preview.hpp"
#include "rebuild_caches_access.hpp"
#include "road_mesh_fixtures.hpp"
#include "viewport.hpp"

namespace korvath {
namespace {

using bench::brush_frame;

Tool tool_of(std::int64_t arg) {
    return arg == 0 ? Tool::Sculpt : arg == 1 ? Tool::PaintGround : Tool::PaintTrees;
}

struct Editor {
    NullHost host;
    App app = create_app(host);
    explicit Editor(Tool tool, float radius) {
        app.tool = tool;
        app.brush_radius_m = radius;
        app.camera.pitch = 1.2f;
        app.camera.distance = 800.0f;
        // Every layer present, so that the first step copies rather than makes one.
        app.doc.sculpt = make_layer(grid_filled_with(*app.base_terrain, 0.0f));
        app.doc.paint = make_layer(PaintGrid{app.terrain->origin, app.terrain->spacing, app.terrain->nx,
                                             app.terrain->nz,
                                             std::vector<std::array<std::uint8_t, 4>>(app.terrain->data.size(),
                                                                                      {255, 0, 0, 0})});
        app.doc.tree_density =
            make_layer(DensityGrid{app.terrain->origin, app.terrain->spacing, app.terrain->nx, app.terrain->nz,
                                   std::vector<std::uint8_t>(app.terrain->data.size(), 0)});
    }
    ViewFrame frame(bool start) const { return brush_frame(app, start); }
};

// arg: 0 Sculpt, 1 Paint ground, 2 Paint trees.
void BM_FirstBrushStep300m(benchmark::State& state) {
    Editor e(tool_of(state.range(0)), 300.0f);
    const ViewFrame start = e.frame(true);
    for (auto _ : state) {
        handle_brush_tool(e.app, start);
        state.PauseTiming();
        e.app.stroke_snapshot.reset();  // no undo step: its comparison is not the step's cost
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FirstBrushStep300m)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_LaterBrushStep30m(benchmark::State& state) {
    Editor e(tool_of(state.range(0)), 30.0f);
    handle_brush_tool(e.app, e.frame(true));
    const ViewFrame drag = e.frame(false);
    for (auto _ : state) handle_brush_tool(e.app, drag);
}
BENCHMARK(BM_LaterBrushStep30m)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// arg: 0 the direct paint_ground_stroke (the step as the frame made it before), 1 the
// frame's handler.
void BM_FirstPaintGroundStep5km(benchmark::State& state) {
    NullHost host;
    App app = create_app(host);
    app.doc = test::five_km_doc();
    rebuild_preview_scene(app);
    app.tool = Tool::PaintGround;
    app.camera.pitch = 1.2f;
    app.camera.distance = 800.0f;
    const ViewFrame start = brush_frame(app, true);
    const std::optional<Vec3> hit = brush_point(app, start);
    if (!hit) {
        state.SkipWithError("no ground under the pointer");
        return;
    }
    for (auto _ : state) {
        if (state.range(0) == 0) {
            app.stroke_snapshot = app.doc;
            paint_ground_stroke(app, hit->x, hit->z, start.response.dt);
        } else {
            handle_brush_tool(app, start);
        }
        state.PauseTiming();
        finish_brush_stroke(app);  // the seed's wait, when there is one, is not the frame's
        app.history = {};
        app.doc.paint = {};
        writable_caches(app).ui.shaped_terrain.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FirstPaintGroundStep5km)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace korvath
