// Open and Save from the editor, as the frame that runs them waits for them: a 5 km closed
// track with all three layers at 513 x 513 nodes, read or written and (for Open) the
// document replaced and the preview rebuilt.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>

#include "doc_actions.hpp"
#include "host_null.hpp"
#include "large_inputs.hpp"
#include "project_file.hpp"

namespace korvath {
namespace {

Doc layered_track() {
    Doc d = default_doc();
    Road road;
    road.closed = true;
    road.profile = default_profile();
    const float radius = 5000.0f / (2.0f * std::numbers::pi_v<float>);
    for (int i = 0; i < 200; ++i) {
        const float a = static_cast<float>(i) * 2.0f * std::numbers::pi_v<float> / 200.0f;
        road.points.push_back(CtrlPt{{radius * std::cos(a), 3.0f * std::sin(3.0f * a), radius * std::sin(a)},
                                     12.0f, 0.0f, std::nullopt});
    }
    d.roads.push_back(road);
    bench::give_all_layers(d);
    return d;
}

std::filesystem::path bench_file() {
    return std::filesystem::temp_directory_path() / "korvath-bench-doc-actions.korvath";
}

void BM_SaveProject(benchmark::State& state) {
    NullHost host;
    App app = create_app(host);
    app.doc = layered_track();
    app.name_edit = app.doc.meta.name;
    app.path = bench_file();
    for (auto _ : state) {
        save_project(app, false);
        if (app.status.rfind("Saved", 0) != 0) std::abort();
    }
    std::filesystem::remove(bench_file());
}

void BM_OpenProject(benchmark::State& state) {
    if (!save_doc_file(bench_file(), layered_track())) std::abort();
    NullHost host;
    App app = create_app(host);
    for (auto _ : state) {
        open_project(app, bench_file());
        if (app.status.rfind("Opened", 0) != 0) std::abort();
    }
    std::filesystem::remove(bench_file());
}

}  // namespace

BENCHMARK(BM_SaveProject)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenProject)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace korvath
