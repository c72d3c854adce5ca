// The preview rebuild after moving one control point, on the UI thread, as every edit runs
// it: the 5 km fully dressed track of the test fixtures with its pit lane, two shortcuts,
// two layouts (the one shown takes both shortcuts), 50 props, automatic billboards and
// night lamps. The steps are also timed one by one on the same document, and the rebuild
// beside a zip export of the track.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <thread>
#include <vector>

#include "checks.hpp"
#include "export/dummies.hpp"
#include "host_null.hpp"
#include "jobs.hpp"
#include "preview.hpp"
#include "racing.hpp"
#include "resolve.hpp"
#include "road_mesh_fixtures.hpp"
#include "temp_dir.hpp"
#include "track_meshes.hpp"

namespace korvath {
namespace {

// The main road's sample nearest to the angle `a` (radians) about the origin.
Vec3 main_point_at_angle(const std::vector<RoadSample>& along, float a) {
    Vec3 best = along.front().pos;
    float best_d = 1e30f;
    for (const RoadSample& s : along) {
        const float d = std::abs(std::remainder(std::atan2(s.pos.z, s.pos.x) - a, 2.0f * std::numbers::pi_v<float>));
        if (d < best_d) best_d = d, best = s.pos;
    }
    return best;
}

// A straight shortcut across the base of a lobe, from the trough at angle a0 to the one at
// a1 (in the main road's direction), a point every ~50 m.
Road chord_shortcut(const std::vector<RoadSample>& along, float a0, float a1) {
    const Vec3 p0 = main_point_at_angle(along, a0);
    const Vec3 p1 = main_point_at_angle(along, a1);
    Road road;
    road.kind = RoadKind::Shortcut;
    road.profile = default_profile();
    const int pieces = static_cast<int>(std::ceil(glm::length(p1 - p0) / 50.0f));
    for (int i = 0; i <= pieces; ++i) {
        const float t = static_cast<float>(i) / static_cast<float>(pieces);
        road.points.push_back(CtrlPt{p0 + (p1 - p0) * t, 10.0f, 0.0f, std::nullopt});
    }
    return road;
}

Doc dressed_track() {
    Doc doc = default_doc();
    doc.meta.name = "Bench";
    doc.roads = test::five_km_track();
    const std::vector<RoadSample> along = sample_road_by_arc_length(doc.roads[0], 1.0f);
    constexpr float pi = std::numbers::pi_v<float>;
    doc.roads.push_back(chord_shortcut(along, 0.3f * pi, 0.7f * pi));
    doc.roads.push_back(chord_shortcut(along, 1.1f * pi, 1.5f * pi));
    Layout full;
    full.name = "Full";
    Layout short_cut;
    short_cut.name = "Short";
    short_cut.shortcuts = {2, 3};
    doc.layouts = {full, short_cut};
    const char* models[] = {"gen/grandstand", "gen/tyre_stack", "gen/billboard", "gen/lamp", "gen/crowd",
                            "tovrin/barrierWall", "gen/floodlight", "tovrin/pylon", "gen/marshal_post", "tovrin/tent"};
    for (int i = 0; i < 50; ++i) {
        const float a = static_cast<float>(i) * 2.0f * pi / 50.0f;
        Prop prop;
        prop.model = models[i % 10];
        prop.pos = Vec3{960.0f * std::cos(a), 0.0f, 960.0f * std::sin(a)};
        prop.solid = i % 2 == 0;
        doc.props.push_back(prop);
    }
    doc.auto_billboards = true;
    doc.night = Night{60.0f};
    return doc;
}

struct Editor {
    NullHost host;
    App app = create_app(host);
    Editor(bool racing_line) {
        app.doc = dressed_track();
        app.layout_index = 1;
        app.show_racing_line = racing_line;
        rebuild_preview_scene(app);  // loads the props' models and decodes the textures
    }
};

void report(benchmark::State& state, const App& app) {
    std::size_t vertices = 0;
    for (const SceneItem& item : *app.scene->track.items) vertices += item.mesh->vertices.size();
    state.counters["items"] = static_cast<double>(app.scene->track.items->size());
    state.counters["vertices"] = static_cast<double>(vertices);
    state.counters["issues"] = static_cast<double>(app.issues.size());
    state.counters["racing_points"] = static_cast<double>(app.racing_line.size());
}

// arg 0: racing line off; 1: on.
void BM_RebuildAfterMovingOnePoint(benchmark::State& state) {
    Editor editor(state.range(0) != 0);
    App& app = editor.app;
    float dx = 1.0f;
    for (auto _ : state) {
        app.doc.roads[0].points[5].pos.x += dx;
        dx = -dx;
        rebuild_preview_scene(app);
    }
    report(state, app);
}
BENCHMARK(BM_RebuildAfterMovingOnePoint)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The steps one by one on the same document.
enum Step { kResolve, kDummies, kTrack, kPaint, kProps, kLapAndOverlay, kChecks, kCrossings, kRacingLine };

void BM_RebuildStep(benchmark::State& state) {
    Editor editor(false);
    App& app = editor.app;
    const Doc resolved = resolve_doc(app.doc);
    const std::vector<AcDummy> dummies = app.dummies;
    const std::vector<std::vector<RoadSample>> samples = sample_all_roads_1m(resolved.roads);
    const Result<Lap> lap = build_layout_lap(resolved, samples, layout_by_index(resolved, 1));
    ModelTable models = app.caches().props.models;  // the rebuild's, loaded
    for (auto _ : state) {
        switch (state.range(0)) {
            case kResolve: benchmark::DoNotOptimize(resolve_doc(app.doc)); break;
            case kDummies: benchmark::DoNotOptimize(layout_ac_dummies(resolved, 1)); break;
            case kTrack: benchmark::DoNotOptimize(build_track_meshes(resolved, 1, dummies)); break;
            case kPaint:
                benchmark::DoNotOptimize(paint_gate_markings(select_start_dummies(dummies, true, true)));
                break;
            case kProps:
                benchmark::DoNotOptimize(build_prop_meshes(models, resolved.props, resolved.images));
                break;
            case kLapAndOverlay: {
                const auto s = sample_all_roads_1m(resolved.roads);
                const Result<Lap> l = build_layout_lap(resolved, s, layout_by_index(resolved, 1));
                benchmark::DoNotOptimize(unused_road_overlay(s, l->unused));
                break;
            }
            case kChecks: benchmark::DoNotOptimize(run_track_checks(resolved, models)); break;
            case kCrossings: benchmark::DoNotOptimize(find_road_crossings(resolved.roads, samples)); break;
            case kRacingLine:
                benchmark::DoNotOptimize(optimise_racing_line(lap->samples, lap->samples.size() - 1, lap->closed));
                break;
        }
    }
}
BENCHMARK(BM_RebuildStep)
    ->ArgName("step")
    ->DenseRange(kResolve, kRacingLine)
    ->Unit(benchmark::kMillisecond);

// A drag frame (a point moved, the preview rebuilt) while zip exports of the same track run
// one after another on a thread of their own, as "Export as zip…" runs beside an edit (Arg
// 1), or with none running (Arg 0). The frame waits for the rebuild's own tasks; its 90th
// percentile and the slowest frame show whether it waited out pieces of the export's work.
void BM_DragFrameWhileZipExport(benchmark::State& state) {
    Editor editor(false);
    App& app = editor.app;
    const test::TempDir dir;
    std::atomic<bool> stop{false};
    std::atomic<int> exports{0};
    std::thread exporter;
    if (state.range(0) == 1) {
        exporter = std::thread([&, doc = clone_doc(app.doc), terrain = app.base_terrain, services = app.services] {
            while (!stop.load()) {
                Channel<ExportResult> channel;
                export_job(ExportJobInput{clone_doc(doc), terrain, dir.path() / "bench.zip", true, nullptr}, services,
                           std::move(channel.sender));
                const Received<ExportResult> got = channel.receiver.try_recv();
                if (!got.value || !got.value->ok()) std::abort();
                exports.fetch_add(1);
            }
        });
        // Under way, past its start.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    float dx = 1.0f;
    std::vector<double> frames_ms;
    const int exports_before = exports.load();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        app.doc.roads[0].points[5].pos.x += dx;
        dx = -dx;
        rebuild_preview_scene(app);
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        frames_ms.push_back(took.count());
    }
    std::sort(frames_ms.begin(), frames_ms.end());
    state.counters["p90_ms"] = frames_ms[frames_ms.size() * 9 / 10];
    state.counters["slowest_ms"] = frames_ms.back();
    state.counters["exports_meanwhile"] = static_cast<double>(exports.load() - exports_before);
    stop = true;
    if (exporter.joinable()) exporter.join();
}
BENCHMARK(BM_DragFrameWhileZipExport)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

}  // namespace
}  // namespace korvath
