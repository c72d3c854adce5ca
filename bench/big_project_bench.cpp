// What a user with a big project (bench/big_project.hpp: about 26 km of dressed road, seven
// layouts, 5,000 props, a 1025 x 1025 sculpted and painted terrain with its trees, four
// user images) waits for in the editor, through the editor's own calls on the null host:
// opening and saving the file (and its text alone, written and read), a full preview
// rebuild, a control point of one road moved (what each frame of a drag does), a
// cross-section setting changed, undo and redo, a layout switched, the checks, an idle
// frame, the terrain-shaping job that follows every edit (alone, on the pool, and beside a
// drag's rebuilds), a sculpt stroke's steps and its terrain preview, the test drive's
// preparation, and the folder and zip exports (one run each, with the CPU of all threads;
// peak memory is the process's high-water mark, so run each alone with --benchmark_filter
// for its own figure).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>
#include <thread>

#include <imgui.h>

#include "actions.hpp"
#include "big_project.hpp"
#include "brush_frame.hpp"
#include "brush_tools.hpp"
#include "doc_actions.hpp"
#include "export/track.hpp"
#include "frame.hpp"
#include "host_null.hpp"
#include "jobs.hpp"
#include "preview.hpp"
#include "props.hpp"
#include "resolve.hpp"
#include "track_meshes.hpp"
#include "workers.hpp"
#include "process.hpp"
#include "project_file.hpp"
#include "temp_dir.hpp"
#include "viewport.hpp"

namespace korvath {
namespace {

using bench::brush_frame;
using bench::resident_mib;

struct BigEditor {
    NullHost host;
    App app = create_app(host);
    BigEditor() {
        JobServices s = real_job_services();
        s.start_thread = [](JobTask) {};  // jobs never answer: what is measured is the UI thread's
        app.services = std::make_shared<const JobServices>(std::move(s));
        bench::open_big_project(app);
        // The rebuild of an opened project, as open_project makes it.
        app.rebuild_request.opened = true;
        rebuild_preview_scene(app);
        frame_camera_on_roads(app);
        app.tool = Tool::Select;
    }
    void frame() {
        host.begin_frame();
        update(app, host);
        host.end_frame();
    }
};

void peak_memory(benchmark::State& state) {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The whole process's CPU time (every thread), in ms: the editor's rebuilds keep the pool
// busy, so on a shared machine this says more than the wall time.
double process_cpu_ms() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return (static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-3);
}

// Sets the "all_threads_cpu_ms" counter to the process CPU per iteration since `start`.
void count_process_cpu(benchmark::State& state, double start) {
    state.counters["all_threads_cpu_ms"] = (process_cpu_ms() - start) / static_cast<double>(state.iterations());
}

std::filesystem::path big_file() { return std::filesystem::temp_directory_path() / "korvath-bench-big.korvath"; }

void BM_BigSave(benchmark::State& state) {
    BigEditor e;
    e.app.path = big_file();
    for (auto _ : state) {
        save_project(e.app, false);
        if (e.app.status.rfind("Saved", 0) != 0) std::abort();
    }
    state.counters["file_MiB"] = static_cast<double>(std::filesystem::file_size(big_file())) / 1048576.0;
    std::filesystem::remove(big_file());
}
BENCHMARK(BM_BigSave)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BigOpen(benchmark::State& state) {
    BigEditor e;
    if (!save_doc_file(big_file(), e.app.doc)) std::abort();
    for (auto _ : state) {
        open_project(e.app, big_file());
        if (e.app.status.rfind("Opened", 0) != 0) std::abort();
    }
    std::filesystem::remove(big_file());
}
BENCHMARK(BM_BigOpen)->Unit(benchmark::kMillisecond)->UseRealTime();

// The parts of Save and Open: the text alone, and the file's bytes read into a Doc; and
// Open before its rebuild: the file read and parsed.
void BM_BigWriteText(benchmark::State& state) {
    BigEditor e;
    for (auto _ : state) benchmark::DoNotOptimize(write_doc_text(e.app.doc));
}
BENCHMARK(BM_BigWriteText)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BigReadText(benchmark::State& state) {
    BigEditor e;
    const Result<std::string> text = write_doc_text(e.app.doc);
    for (auto _ : state) benchmark::DoNotOptimize(load_doc_bytes(*text));
}
BENCHMARK(BM_BigReadText)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BigLoadFile(benchmark::State& state) {
    BigEditor e;
    if (!save_doc_file(big_file(), e.app.doc)) std::abort();
    for (auto _ : state) {
        Result<Doc> doc = load_doc_file(big_file());
        if (!doc) std::abort();
        benchmark::DoNotOptimize(doc);
    }
    std::filesystem::remove(big_file());
}
BENCHMARK(BM_BigLoadFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BigRebuild(benchmark::State& state) {
    BigEditor e;
    const double cpu = process_cpu_ms();
    for (auto _ : state) rebuild_preview_scene(e.app);
    count_process_cpu(state, cpu);
    double bytes = 0.0, vertices = 0.0;
    for (const SceneItem& item : *e.app.scene->track.items) {
        vertices += static_cast<double>(item.mesh->vertices.size());
        bytes += static_cast<double>(item.mesh->vertices.size() * sizeof(Vertex) + item.mesh->indices.size() * 4);
    }
    state.counters["track_items"] = static_cast<double>(e.app.scene->track.items->size());
    state.counters["track_vertices"] = vertices;
    state.counters["track_MiB"] = bytes / 1048576.0;
}
BENCHMARK(BM_BigRebuild)->Unit(benchmark::kMillisecond)->UseRealTime();

// One frame's work of a control point dragged: the point moved, the preview rebuilt.
// Arg: the road (0 the lap, 2 the hill climb).
void BM_BigDragPoint(benchmark::State& state) {
    BigEditor e;
    const auto road = static_cast<std::size_t>(state.range(0));
    CtrlPt& point = e.app.doc.roads[road].points[30];
    const Vec3 home = point.pos;
    int k = 0;
    e.app.dragging_point = true;  // as the viewport holds it through a drag
    const double cpu = process_cpu_ms();
    for (auto _ : state) {
        e.app.doc.roads[road].points[30].pos = home + Vec3{static_cast<float>(k++ % 8), 0.0f, 0.0f};
        e.app.export_error.reset();
        rebuild_preview_scene(e.app);
    }
    count_process_cpu(state, cpu);
}
BENCHMARK(BM_BigDragPoint)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// A drag's frame after the editor rested (settle_heap handed its free heap back), against
// BM_BigDragPoint/0 whose frames follow one another: the cost of the pages the rebuild
// faults in afresh. Also the time the release itself takes.
void BM_BigDragAfterRest(benchmark::State& state) {
    BigEditor e;
    const Vec3 home = e.app.doc.roads[0].points[30].pos;
    int k = 0;
    const auto drag = [&] {
        e.app.doc.roads[0].points[30].pos = home + Vec3{static_cast<float>(k++ % 8), 0.0f, 0.0f};
        e.app.export_error.reset();
        rebuild_preview_scene(e.app);
    };
    double cpu = 0.0, release_ms = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        drag();
        const auto t0 = std::chrono::steady_clock::now();
        release_free_memory();
        release_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        const double start = process_cpu_ms();
        state.ResumeTiming();
        drag();
        state.PauseTiming();
        cpu += process_cpu_ms() - start;
        state.ResumeTiming();
    }
    state.counters["all_threads_cpu_ms"] = cpu / static_cast<double>(state.iterations());
    state.counters["release_ms"] = release_ms / static_cast<double>(state.iterations());  // on the UI thread
}
BENCHMARK(BM_BigDragAfterRest)->Unit(benchmark::kMillisecond)->UseRealTime();

// The first frame of a drag in an editor that has just opened the project, timed in a new
// process of this program (one per iteration), so that the heap it meets is a fresh
// process's, as the user's is: a heap handed back between editors in one process is not,
// for the allocator's free lists remember where its memory was.
//
// The new process runs BM_BigFirstDragChild alone, which is registered only where
// kFirstDragEnv is set ("<mode> <project file> <figures file>"), and writes the drag's wall
// and all-threads CPU time in ms to the figures file.
constexpr const char* kFirstDragEnv = "KORVATH_BENCH_FIRST_DRAG";

enum class FirstDrag {
    // The big project built in the editor and its rebuild shown, then its file opened.
    kAfterOpen,
    // As the user starts the editor: the default project shown, the big project's terrain
    // in, then its file opened, so that the opening's rebuild dresses every road itself.
    kAfterFreshOpen,
};

// Opens `project` as `mode` says and times one drag's frame on it.
std::pair<double, double> first_drag_here(FirstDrag mode, const std::filesystem::path& project) {
    std::unique_ptr<BigEditor> editor;
    std::unique_ptr<NullHost> host;
    std::unique_ptr<App> fresh;
    App* app = nullptr;
    if (mode == FirstDrag::kAfterOpen) {
        editor = std::make_unique<BigEditor>();
        app = &editor->app;
    } else {
        host = std::make_unique<NullHost>();
        fresh = std::make_unique<App>(create_app(*host));
        install_height_grid(*fresh, bench::big_terrain());
        fresh->loaded_terrain = TerrainReal{LatLon{47.2, 11.3}, 7168.0f};
        app = fresh.get();
    }
    open_project(*app, project);
    if (app->status.rfind("Opened", 0) != 0) std::abort();
    CtrlPt& point = app->doc.roads[0].points[30];
    point.pos = point.pos + Vec3{1.0f, 0.0f, 0.0f};
    app->export_error.reset();
    const double cpu = process_cpu_ms();
    const auto t0 = std::chrono::steady_clock::now();
    rebuild_preview_scene(*app);
    const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    return {wall, process_cpu_ms() - cpu};
}

[[maybe_unused]] const bool kFirstDragChild = [] {
    const char* spec = std::getenv(kFirstDragEnv);
    if (spec == nullptr) return false;
    benchmark::RegisterBenchmark("BM_BigFirstDragChild", [](benchmark::State& state) {
        int mode = 0;
        char project[4096] = {}, figures[4096] = {};
        if (std::sscanf(std::getenv(kFirstDragEnv), "%d %4095s %4095s", &mode, project, figures) != 3) std::abort();
        for (auto _ : state) {
            const auto [wall, cpu] = first_drag_here(static_cast<FirstDrag>(mode), project);
            std::FILE* f = std::fopen(figures, "w");
            if (f == nullptr) std::abort();
            std::fprintf(f, "%.6f %.6f\n", wall, cpu);
            std::fclose(f);
        }
    })->Iterations(1);
    return true;
}();

// One first drag in a new process of this program: its wall and CPU time in ms.
std::pair<double, double> first_drag_in_new_process(FirstDrag mode, const std::filesystem::path& project) {
    const std::filesystem::path figures = std::filesystem::temp_directory_path() / "korvath-bench-first-drag.txt";
    std::filesystem::remove(figures);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    env_text.push_back(std::string(kFirstDragEnv) + "=" + std::to_string(static_cast<int>(mode)) + " " + project.string() +
                       " " + figures.string());
    std::vector<char*> env;
    for (std::string& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::string name = "big_project_bench", filter = "--benchmark_filter=^BM_BigFirstDragChild/";
    char* argv[] = {name.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, "/proc/self/exe", &quiet, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&quiet);
    if (spawned != 0) std::abort();
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
    std::FILE* f = std::fopen(figures.c_str(), "r");
    if (f == nullptr) std::abort();
    double wall = 0.0, cpu = 0.0;
    const int got = std::fscanf(f, "%lf %lf", &wall, &cpu);
    std::fclose(f);
    std::filesystem::remove(figures);
    if (got != 2) std::abort();
    return {wall, cpu};
}

// Against BM_BigDragPoint/0, the cost of a first edit.
void first_drag_bench(benchmark::State& state, FirstDrag mode) {
    if (!save_doc_file(big_file(), BigEditor().app.doc)) std::abort();
    double drag_cpu = 0.0;
    for (auto _ : state) {
        const auto [wall, cpu] = first_drag_in_new_process(mode, big_file());
        state.SetIterationTime(wall / 1e3);
        drag_cpu += cpu;
    }
    state.counters["all_threads_cpu_ms"] = drag_cpu / static_cast<double>(state.iterations());
    std::filesystem::remove(big_file());
}

void BM_BigFirstDragAfterOpen(benchmark::State& state) { first_drag_bench(state, FirstDrag::kAfterOpen); }
BENCHMARK(BM_BigFirstDragAfterOpen)->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_BigFirstDragAfterFreshOpen(benchmark::State& state) { first_drag_bench(state, FirstDrag::kAfterFreshOpen); }
BENCHMARK(BM_BigFirstDragAfterFreshOpen)->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();

// A drag's frame right after a folder export ended, the export run as the editor runs it
// (the job's own function, on this thread), after drags had left the editor's steady heap
// behind. Also the resident memory before the export and after it.
void BM_BigFirstDragAfterExport(benchmark::State& state) {
    BigEditor e;
    const test::TempDir dir;
    CtrlPt& point = e.app.doc.roads[0].points[30];
    const Vec3 home = point.pos;
    int k = 0;
    const auto drag = [&] {
        e.app.doc.roads[0].points[30].pos = home + Vec3{static_cast<float>(k++ % 8), 0.0f, 0.0f};
        e.app.export_error.reset();
        rebuild_preview_scene(e.app);
    };
    double drag_cpu = 0.0, before = 0.0, after = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < 3; ++i) drag();
        before += resident_mib();
        Channel<ExportResult> channel;
        export_job(ExportJobInput{clone_doc(e.app.doc), e.app.base_terrain, dir.path(), false, nullptr}, e.app.services,
                   std::move(channel.sender));
        Received<ExportResult> got = channel.receiver.try_recv();
        if (!got.value) std::abort();
        if (!got.value->ok()) {
            state.SkipWithError(got.value->error().c_str());
            break;
        }
        after += resident_mib();
        const double cpu = process_cpu_ms();
        state.ResumeTiming();
        drag();
        state.PauseTiming();
        drag_cpu += process_cpu_ms() - cpu;
        state.ResumeTiming();
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["all_threads_cpu_ms"] = drag_cpu / n;
    state.counters["resident_before_MiB"] = before / n;
    state.counters["resident_after_MiB"] = after / n;
}
BENCHMARK(BM_BigFirstDragAfterExport)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// A cross-section setting of one stretch of the lap changed by a click (one undo step).
void BM_BigSectionSetting(benchmark::State& state) {
    BigEditor e;
    int k = 0;
    const double cpu = process_cpu_ms();
    for (auto _ : state) {
        const float verge = 6.0f + static_cast<float>(k++ % 4);
        commit_click_edit(e.app, [verge](Doc& doc) { doc.roads[0].points[12].style->left.verge_m = verge; });
    }
    count_process_cpu(state, cpu);
}
BENCHMARK(BM_BigSectionSetting)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BigUndoRedo(benchmark::State& state) {
    BigEditor e;
    commit_click_edit(e.app, [](Doc& doc) { doc.roads[0].points[12].style->left.verge_m = 5.0f; });
    const double cpu = process_cpu_ms();
    for (auto _ : state) {
        undo_edit(e.app);
        redo_edit(e.app);
    }
    count_process_cpu(state, cpu);
}
BENCHMARK(BM_BigUndoRedo)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BigSwitchLayout(benchmark::State& state) {
    BigEditor e;
    std::uint64_t k = 0;
    const double cpu = process_cpu_ms();
    for (auto _ : state) {
        e.app.layout_index = ++k % e.app.doc.layouts.size();
        rebuild_preview_scene(e.app);
    }
    count_process_cpu(state, cpu);
    double kept = 0.0;
    for (const auto& road : e.app.caches().ui.sections.roads) kept += road && road->items ? 1.0 : 0.0;
    state.counters["roads_kept"] = kept;
    state.counters["props_kept"] = e.app.caches().props.items.items ? 1.0 : 0.0;
}
BENCHMARK(BM_BigSwitchLayout)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BigChecks(benchmark::State& state) {
    BigEditor e;
    const Doc resolved = resolve_doc(e.app.doc);
    ModelTable models = e.app.caches().props.models;  // the rebuild's, loaded
    for (auto _ : state) benchmark::DoNotOptimize(run_track_checks(resolved, models));
    state.counters["findings"] = static_cast<double>(e.app.issues.size());
}
BENCHMARK(BM_BigChecks)->Unit(benchmark::kMillisecond)->UseRealTime();

// Two parts of the rebuild that run side by side, over the same resolved roads, samples and
// lap: Arg 0 the track meshes on the pool (the UI thread's part, with every road dressed
// anew), Arg 1 the prop meshes and the checks (one task on a helper).
void BM_BigRebuildPart(benchmark::State& state) {
    BigEditor e;
    ResolvedSamples main_samples;
    const Doc resolved = resolve_doc(e.app.doc, main_samples);
    const std::vector<std::vector<RoadSample>> samples = sample_all_roads_1m(
        resolved.roads, main_samples.road.value_or(resolved.roads.size()), std::move(main_samples.samples));
    const Layout layout = layout_by_index(resolved, 0);
    const Result<Lap> lap = build_layout_lap(resolved, samples, layout);
    ModelTable models = e.app.caches().props.models;  // the rebuild's, loaded
    for (auto _ : state) {
        if (state.range(0) == 0) {
            benchmark::DoNotOptimize(build_track_meshes(resolved, samples, layout, &*lap, e.app.dummies, shared_workers()));
        } else {
            benchmark::DoNotOptimize(build_prop_meshes(models, resolved.props, resolved.images));
            benchmark::DoNotOptimize(run_track_checks(resolved, models, samples));
        }
    }
}
BENCHMARK(BM_BigRebuildPart)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A frame with nothing changed, the Track tab shown with the lap selected.
void BM_BigIdleFrame(benchmark::State& state) {
    BigEditor e;
    e.app.selected_road = 0;
    e.host.io().MousePos = ImVec2{900.0f, 450.0f};
    for (int i = 0; i < 20; ++i) e.frame();
    e.app.shape_rx.reset();
    e.app.terrain_dirty = false;
    for (int i = 0; i < 20; ++i) e.frame();
    for (auto _ : state) e.frame();
}
BENCHMARK(BM_BigIdleFrame)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The job after every edit: the ground conformed to the roads, its mesh, material and trees.
// Arg 0: on its own thread alone; 1: its loops spread over the shared pool, as the editor
// runs it; 2: on the pool after a drag frame of the lap, handed the tree cells of the
// shaping before the drag, as the editor's jobs through a drag are.
void BM_BigShaping(benchmark::State& state) {
    BigEditor e;
    Workers alone(0);
    std::shared_ptr<const TreeCellItems> kept;
    const Vec3 home = e.app.doc.roads[0].points[30].pos;
    int k = 0;
    if (state.range(0) == 2) {
        Channel<ShapeResult> channel;
        shape_terrain_job(shaping_input(e.app), std::move(channel.sender));
        Received<ShapeResult> got = channel.receiver.try_recv();
        if (!got.value) std::abort();
        kept = std::make_shared<const TreeCellItems>(TreeCellItems{
            std::move(got.value->tree_cells),
            std::make_shared<const std::vector<SceneItem>>(std::move(got.value->scenery_items))});
    }
    for (auto _ : state) {
        state.PauseTiming();
        if (kept) {
            e.app.doc.roads[0].points[30].pos = home + Vec3{static_cast<float>(1 + k++ % 8), 0.0f, 0.0f};
            rebuild_preview_scene(e.app);
        }
        ShapeJobInput input = shaping_input(e.app);
        input.pool = state.range(0) == 0 ? &alone : &shared_workers();
        input.kept_trees = kept;
        Channel<ShapeResult> channel;
        state.ResumeTiming();
        shape_terrain_job(std::move(input), std::move(channel.sender));
        Received<ShapeResult> got = channel.receiver.try_recv();
        if (!got.value) std::abort();
        state.counters["trees_items"] = static_cast<double>(got.value->scenery_items.size());
    }
}
BENCHMARK(BM_BigShaping)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// A drag frame on the lap (point moved, preview rebuilt) while shaping jobs run one after
// another on a thread of their own, as they do through a drag (Arg 1), or with none
// running (Arg 0): how much the job slows the UI thread's rebuild.
void BM_BigDragWhileShaping(benchmark::State& state) {
    BigEditor e;
    const ShapeJobInput input = shaping_input(e.app);
    std::atomic<bool> stop{false};
    std::atomic<int> jobs{0};
    std::thread shaper;
    if (state.range(0) == 1) {
        shaper = std::thread([&] {
            while (!stop.load()) {
                Channel<ShapeResult> channel;
                shape_terrain_job(input, std::move(channel.sender));
                jobs.fetch_add(1);
            }
        });
        while (jobs.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    CtrlPt& point = e.app.doc.roads[0].points[30];
    const Vec3 home = point.pos;
    int k = 0;
    const int jobs_before = jobs.load();
    for (auto _ : state) {
        e.app.doc.roads[0].points[30].pos = home + Vec3{static_cast<float>(k++ % 8), 0.0f, 0.0f};
        e.app.export_error.reset();
        rebuild_preview_scene(e.app);
    }
    state.counters["jobs_meanwhile"] = static_cast<double>(jobs.load() - jobs_before);
    stop = true;
    if (shaper.joinable()) shaper.join();
}
BENCHMARK(BM_BigDragWhileShaping)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// A sculpt stroke's later step (radius 30 m) and the terrain preview a stroke shows every
// 50 ms.
void BM_BigSculptStep(benchmark::State& state) {
    BigEditor e;
    e.app.tool = Tool::Sculpt;
    e.app.camera.pitch = 1.2f;
    e.app.camera.distance = 800.0f;
    handle_brush_tool(e.app, brush_frame(e.app, true));
    const ViewFrame drag = brush_frame(e.app, false);
    for (auto _ : state) handle_brush_tool(e.app, drag);
}
BENCHMARK(BM_BigSculptStep)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BigStrokePreview(benchmark::State& state) {
    BigEditor e;
    e.app.stroke_snapshot = clone_doc(e.app.doc);
    for (auto _ : state) {
        e.app.terrain_dirty = true;
        e.host.advance(std::chrono::milliseconds(50));
        preview_or_start_shaping(e.app, e.host);
        benchmark::DoNotOptimize(e.app.scene);
    }
}
BENCHMARK(BM_BigStrokePreview)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BigDrivePreparation(benchmark::State& state) {
    BigEditor e;
    for (auto _ : state) {
        DriveJobInput input;
        input.doc = clone_doc(e.app.doc);
        input.layout_index = 0;
        input.terrain = e.app.terrain;
        input.dummies = e.app.dummies;
        input.car = e.app.car;
        Channel<DrivePrepResult> channel;
        prepare_drive_job(std::move(input), e.app.services, std::move(channel.sender));
        Received<DrivePrepResult> got = channel.receiver.try_recv();
        if (!got.value || !got.value->ok()) std::abort();
        e.app.car = got.value->value().car;  // later drives keep the car, as the editor does
    }
}
BENCHMARK(BM_BigDrivePreparation)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BigExportFolder(benchmark::State& state) {
    BigEditor e;
    const test::TempDir dir;
    const double cpu = process_cpu_ms();
    for (auto _ : state) {
        const Result<std::filesystem::path> r = export_track_folder(clone_doc(e.app.doc), *e.app.base_terrain, dir.path());
        if (!r) state.SkipWithError(r.error().c_str());
        release_free_memory();
    }
    count_process_cpu(state, cpu);  // the export's helpers included
    peak_memory(state);
}
BENCHMARK(BM_BigExportFolder)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BigExportZip(benchmark::State& state) {
    BigEditor e;
    const test::TempDir dir;
    const double cpu = process_cpu_ms();
    for (auto _ : state) {
        const Result<std::filesystem::path> r =
            export_track_zip(clone_doc(e.app.doc), *e.app.base_terrain, dir.path() / "big.zip");
        if (!r) state.SkipWithError(r.error().c_str());
        release_free_memory();
    }
    count_process_cpu(state, cpu);  // the export's helpers included
    peak_memory(state);
}
BENCHMARK(BM_BigExportZip)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace korvath
