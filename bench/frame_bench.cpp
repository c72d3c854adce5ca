// The editor's frame update on the null host with the 5 km fully dressed track: an idle
// frame (no job pending, nothing changed: the panels, the menu bar, the status bar and the
// 3D view laid out and drawn) must stay far under a millisecond and allocate nothing; the
// brush stroke's terrain preview over the 513 x 513 terrain must fit in a 60 Hz frame (the
// renderer's upload of it is not part of this).
#include <benchmark/benchmark.h>

#include <imgui.h>

#include "actions.hpp"
#include "alloc_counter.hpp"
#include "frame.hpp"
#include "host_null.hpp"
#include "jobs.hpp"
#include "preview.hpp"
#include "road_mesh_fixtures.hpp"

namespace korvath {
namespace {

using bench::allocation_count;

struct Editor {
    NullHost host;
    App app = create_app(host);
    Editor() {
        JobServices s = real_job_services();
        s.start_thread = [](JobTask) {};  // shaping never answers: the frames stay idle
        app.services = std::make_shared<const JobServices>(std::move(s));
        app.doc = test::five_km_doc();
        rebuild_preview_scene(app);
        frame_camera_on_roads(app);
        app.selected_road = 0;
        app.tool = Tool::Select;
        host.io().MousePos = ImVec2{900.0f, 450.0f};
    }
    void frame() {
        host.begin_frame();
        update(app, host);
        host.end_frame();
    }
};

void BM_IdleFrameFiveKmTrack(benchmark::State& state) {
    ImGui::SetAllocatorFunctions(bench::counting_imgui_alloc, bench::counting_imgui_free);
    Editor editor;
    // Arg 0: the elevation profile switched off (the frame without the profile panel's plot).
    editor.app.show_profile = state.range(0) != 0;
    for (int i = 0; i < 20; ++i) editor.frame();  // the first shaping job is pending; lists grow
    editor.app.shape_rx.reset();
    editor.app.terrain_dirty = false;
    for (int i = 0; i < 20; ++i) editor.frame();
    const long before = allocation_count();
    for (auto _ : state) editor.frame();
    const long in_loop = allocation_count() - before;
    state.counters["allocs_per_frame"] =
        benchmark::Counter(static_cast<double>(in_loop) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_IdleFrameFiveKmTrack)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_StrokePreview513(benchmark::State& state) {
    Editor editor;
    editor.app.stroke_snapshot = clone_doc(editor.app.doc);
    for (auto _ : state) {
        editor.app.terrain_dirty = true;
        editor.host.advance(std::chrono::milliseconds(50));
        preview_or_start_shaping(editor.app, editor.host);
        benchmark::DoNotOptimize(editor.app.scene);
    }
}
BENCHMARK(BM_StrokePreview513)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvath
