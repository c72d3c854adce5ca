// The editor's real window over the big project (bench/big_project.hpp) under xvfb-run with
// Mesa's software GL, and the process's resident memory as the user's editor holds it: once
// the project's file is opened (its first frames drawn), once its terrain is shaped and the
// editor rests, right after 20 frames of a control point dragged (a shaping job the drag
// asked for still running), once the editor rests after them, and at the peak and the end of
// a folder export run by the editor's own job.
//
// Beside each figure, where the memory is: the heap's live bytes, its free bytes still
// resident, and what lies outside the heap (the driver's mappings, code, the window's
// images). With KORVATH_BENCH_TRACE set, every frame's figures too, with what the renderer
// holds (GPU buffers and textures, which Mesa's software GL keeps in the heap), what the
// scene's meshes hold (and of the track's, those new since the frame before), the most the
// heap held live in between, and during a drag the heap right after each rebuild. Run it with SDL_AUDIODRIVER=dummy LIBGL_ALWAYS_SOFTWARE=1 as:
//   xvfb-run -a -s "-screen 0 1920x1080x24" build/release/bench/window_memory_bench
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <unistd.h>

#ifdef KORVATH_TCMALLOC
#include <gperftools/malloc_extension.h>
#endif

#include "big_project.hpp"
#include "doc_actions.hpp"
#include "editor_app.hpp"
#include "host_sdl.hpp"
#include "jobs.hpp"
#include "preview.hpp"
#include "project_file.hpp"
#include "render/renderer.hpp"
#include "temp_dir.hpp"

namespace korvath {
namespace {

using bench::resident_mib;

constexpr int kDragFrames = 20;

// The heap's live bytes and its free bytes that are still mapped, in MiB (0 where the
// allocator does not say).
struct HeapFigures {
    double live_mib = 0.0, free_mib = 0.0;
};

HeapFigures heap_figures() {
    HeapFigures h;
#ifdef KORVATH_TCMALLOC
    std::size_t live = 0, page_free = 0, central = 0, transfer = 0, thread = 0;
    MallocExtension* m = MallocExtension::instance();
    m->GetNumericProperty("generic.current_allocated_bytes", &live);
    m->GetNumericProperty("tcmalloc.pageheap_free_bytes", &page_free);
    m->GetNumericProperty("tcmalloc.central_cache_free_bytes", &central);
    m->GetNumericProperty("tcmalloc.transfer_cache_free_bytes", &transfer);
    m->GetNumericProperty("tcmalloc.thread_cache_free_bytes", &thread);
    h.live_mib = static_cast<double>(live) / 1048576.0;
    h.free_mib = static_cast<double>(page_free + central + transfer + thread) / 1048576.0;
#endif
    return h;
}

// What the renderer holds on the GPU (buffers at their capacity, textures with their mip
// chains) and what the scene's item lists hold on the CPU, in MiB, with the track's meshes
// that are not among `traced` (which become the track's).
struct SceneFigures {
    double gpu_buffers_mib = 0.0, gpu_textures_mib = 0.0, cpu_meshes_mib = 0.0;
    double cpu_track_mib = 0.0, cpu_fresh_track_mib = 0.0, cpu_terrain_mib = 0.0;
};

SceneFigures scene_figures(Host& host, const App& app, std::vector<WeakMesh>& traced) {
    SceneFigures f;
    if (const Renderer* r = host.paint_resources().find<Renderer>()) {
        std::uint64_t buffers = 0;
        const auto add = [&](const std::vector<GpuMesh>& list) {
            for (const GpuMesh& g : list) buffers += g.vertex_capacity + g.index_capacity;
        };
        add(r->track);
        if (r->terrain) add(*r->terrain);
        if (r->trees) add(*r->trees);
        std::uint64_t textures = 0;
        for (const auto& [name, t] : r->textures) textures += std::uint64_t{t->width} * t->height * 4 * 4 / 3;
        f.gpu_buffers_mib = static_cast<double>(buffers) / 1048576.0;
        f.gpu_textures_mib = static_cast<double>(textures) / 1048576.0;
    }
    const auto bytes_of = [](const SceneItem& item) -> std::uint64_t {
        return item.mesh->vertices.capacity() * sizeof(Vertex) + item.mesh->indices.capacity() * sizeof(std::uint32_t);
    };
    const auto list_bytes = [&](const std::shared_ptr<const std::vector<SceneItem>>& items) {
        std::uint64_t bytes = 0;
        if (items) {
            for (const SceneItem& item : *items) bytes += bytes_of(item);
        }
        return bytes;
    };
    std::uint64_t track = 0, fresh = 0, terrain = 0, scenery = 0;
    if (app.scene) {
        track = list_bytes(app.scene->track.items);
        for (const SceneItem& item : *app.scene->track.items) {
            const bool seen = std::any_of(traced.begin(), traced.end(),
                                          [&](const WeakMesh& m) { return item.mesh.same(m.lock()); });
            if (!seen) fresh += bytes_of(item);
        }
        traced.clear();
        for (const SceneItem& item : *app.scene->track.items) traced.emplace_back(item.mesh);
        if (app.scene->terrain) terrain = list_bytes(app.scene->terrain->items);
        if (app.scene->scenery) scenery = list_bytes(app.scene->scenery->items);
    }
    f.cpu_meshes_mib = static_cast<double>(track + terrain + scenery) / 1048576.0;
    f.cpu_track_mib = static_cast<double>(track) / 1048576.0;
    f.cpu_fresh_track_mib = static_cast<double>(fresh) / 1048576.0;
    f.cpu_terrain_mib = static_cast<double>(terrain) / 1048576.0;
    return f;
}

// Samples the resident memory every 5 ms while it lives; `peak` is the largest seen.
class PeakSampler {
public:
    PeakSampler() : thread_([this] {
        while (!stop_.load()) {
            const double now = resident_mib();
            if (now > peak_.load()) peak_.store(now);
            const double live = heap_figures().live_mib;
            if (live > peak_live_.load()) peak_live_.store(live);
            std::this_thread::sleep_for(std::chrono::milliseconds{5});
        }
    }) {}
    ~PeakSampler() {
        stop_.store(true);
        thread_.join();
    }
    PeakSampler(const PeakSampler&) = delete;
    PeakSampler& operator=(const PeakSampler&) = delete;
    double peak() const { return peak_.load(); }
    void reset() { peak_.store(resident_mib()); }
    // The most live bytes the heap was seen with since the last call (0 where the
    // allocator does not say).
    double take_peak_live() { return peak_live_.exchange(heap_figures().live_mib); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<double> peak_{0.0};
    std::atomic<double> peak_live_{0.0};
    std::thread thread_;
};

// The editor, with the big project opened from its file, then dragged, then exported. Each
// figure is read at the start of a frame's update, so it holds what the frame before drew.
struct MeasuredEditor final : Application {
    enum class Phase { kOpened, kShaping, kDragging, kSettling, kExporting, kDone };

    std::unique_ptr<Application> editor;
    App& app;
    std::filesystem::path export_dir;
    benchmark::State& state;
    PeakSampler sampler;
    Phase phase = Phase::kOpened;
    int frames_in_phase = 0;
    int drag = 0;
    Vec3 home{};

    MeasuredEditor(std::unique_ptr<Application> e, std::filesystem::path exports, benchmark::State& s)
        : editor(std::move(e)),
          app(static_cast<EditorApplication&>(*editor).app()),
          export_dir(std::move(exports)),
          state(s) {}

    std::chrono::steady_clock::time_point last_frame = std::chrono::steady_clock::now();
    std::vector<WeakMesh> traced_track;

    void trace(Host& host) {
        const auto now = std::chrono::steady_clock::now();
        const double frame_ms = std::chrono::duration<double, std::milli>(now - last_frame).count();
        last_frame = now;
        if (std::getenv("KORVATH_BENCH_TRACE") == nullptr) return;
        const HeapFigures heap = heap_figures();
        const SceneFigures scene = scene_figures(host, app, traced_track);
        std::fprintf(stderr,
                     "  %6.0f ms  phase %d frame %3d  resident %7.1f  live %7.1f (peak %7.1f)  free %7.1f  "
                     "gpu buffers %6.1f textures %6.1f  cpu meshes %6.1f (track %6.1f, new %6.1f; terrain %6.1f)  "
                     "shaping %d  track v%llu terrain v%llu\n",
                     frame_ms, static_cast<int>(phase), frames_in_phase, resident_mib(), heap.live_mib,
                     sampler.take_peak_live(), heap.free_mib, scene.gpu_buffers_mib, scene.gpu_textures_mib,
                     scene.cpu_meshes_mib, scene.cpu_track_mib, scene.cpu_fresh_track_mib, scene.cpu_terrain_mib,
                     app.shape_rx ? 1 : 0,
                     static_cast<unsigned long long>(app.scene->track.version),
                     static_cast<unsigned long long>(app.scene->terrain ? app.scene->terrain->version : 0));
    }

    void note(const char* name) {
        const double rss = resident_mib();
        const HeapFigures heap = heap_figures();
        state.counters[std::string(name) + "_MiB"] = rss;
        state.counters[std::string(name) + "_heap_live_MiB"] = heap.live_mib;
        state.counters[std::string(name) + "_heap_free_MiB"] = heap.free_mib;
        std::fprintf(stderr, "%-16s resident %7.1f MiB  heap live %7.1f  heap free %7.1f  outside the heap %7.1f\n", name,
                     rss, heap.live_mib, heap.free_mib, rss - heap.live_mib - heap.free_mib);
    }

    // No job pending, the terrain shaped, and the heap settled after them.
    bool resting() const {
        return !editor->busy() && !app.terrain_dirty && !app.heap_release_at && frames_in_phase > 3;
    }

    void next(Phase p) {
        phase = p;
        frames_in_phase = 0;
    }

    void update(Host& host) override {
        ++frames_in_phase;
        trace(host);
        switch (phase) {
            case Phase::kOpened:
                // The opening's rebuild drawn, its terrain not yet shaped.
                if (frames_in_phase == 3) {
                    note("opened");
                    next(Phase::kShaping);
                }
                break;
            case Phase::kShaping:
                if (resting() && app.scene->terrain) {
                    note("with_terrain");
                    home = app.doc.roads[0].points[30].pos;
                    next(Phase::kDragging);
                }
                break;
            case Phase::kDragging:
                if (drag == kDragFrames) {
                    app.dragging_point = false;
                    note("dragged");
                    next(Phase::kSettling);
                    break;
                }
                // A control point's drag frame as the viewport makes it: the point moved, the
                // preview rebuilt.
                app.dragging_point = true;
                app.doc.roads[0].points[30].pos = home + Vec3{static_cast<float>(1 + drag++ % 8), 0.0f, 0.0f};
                app.export_error.reset();
                rebuild_preview_scene(app);
                if (std::getenv("KORVATH_BENCH_TRACE") != nullptr) {
                    std::fprintf(stderr, "           rebuilt  live %7.1f (peak %7.1f)\n", heap_figures().live_mib,
                                 sampler.take_peak_live());
                }
                break;
            case Phase::kSettling:
                if (resting()) {
                    note("settled");
                    sampler.reset();
                    start_export_job(app, export_dir, false);
                    next(Phase::kExporting);
                }
                break;
            case Phase::kExporting:
                if (resting()) {
                    if (app.export_error) state.SkipWithError(app.export_error->c_str());
                    state.counters["export_peak_MiB"] = sampler.peak();
                    std::fprintf(stderr, "export peak      resident %7.1f MiB\n", sampler.peak());
                    note("exported");
                    next(Phase::kDone);
                }
                break;
            case Phase::kDone: break;
        }
        editor->update(host);
        host.request_repaint_after(std::chrono::milliseconds{0});  // frames back to back
    }
    std::array<float, 4> clear_colour() const override { return editor->clear_colour(); }
    bool busy() const override { return editor->busy(); }
    bool quit_requested() const override { return phase == Phase::kDone && frames_in_phase >= 2; }
};

void BM_WindowMemoryOfTheBigProject(benchmark::State& state) {
    const test::TempDir dir;
    const std::filesystem::path project = dir.path() / "big.korvath";
    if (!save_doc_file(project, bench::big_project_doc())) {
        state.SkipWithError("the project could not be saved");
        return;
    }
    for (auto _ : state) {
        Result<std::unique_ptr<SdlHost>> host = SdlHost::open(WindowOptions{});
        if (!host) {
            state.SkipWithError(host.error().c_str());
            return;
        }
        std::unique_ptr<Application> app = (*host)->run([&](Host& h) {
            std::unique_ptr<Application> editor = create_app_box(h, {});
            App& a = static_cast<EditorApplication&>(*editor).app();
            // As the user's editor has it: the area's terrain loaded, then the file opened.
            install_height_grid(a, bench::big_terrain());
            a.loaded_terrain = TerrainReal{LatLon{47.2, 11.3}, 7168.0f};
            open_project(a, project);
            if (a.status.rfind("Opened", 0) != 0) std::abort();
            return std::make_unique<MeasuredEditor>(std::move(editor), dir.path() / "export", state);
        });
        app.reset();
        host->reset();
    }
}
BENCHMARK(BM_WindowMemoryOfTheBigProject)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace korvath
