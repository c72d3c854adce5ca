// The editor's window under xvfb-run with Mesa's software GL: start-up to the first frame
// drawn (the window, its context and ImGui, create_app with its renderer, one frame) and
// frames per second over the ring project of the program's smoke test, framed as that test
// frames it. Run it as: xvfb-run -a -s "-screen 0 1920x1080x24" build/release/bench/window_bench
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "editor_app.hpp"
#include "host_sdl.hpp"

namespace korvath {
namespace {

// The editor, ending the run after `frames` frames.
struct CountedEditor final : Application {
    std::unique_ptr<Application> editor;
    int frames_left;
    CountedEditor(std::unique_ptr<Application> e, int frames) : editor(std::move(e)), frames_left(frames) {}
    void update(Host& host) override {
        editor->update(host);
        --frames_left;
        host.request_repaint_after(std::chrono::milliseconds{0});  // frames back to back
    }
    std::array<float, 4> clear_colour() const override { return editor->clear_colour(); }
    bool quit_requested() const override { return frames_left <= 0; }
};

Doc ring_project() {
    Doc doc = default_doc();
    Road road;
    road.kind = RoadKind::Main;
    road.closed = true;
    road.profile = default_profile();
    for (int i = 0; i < 24; ++i) {
        const float a = static_cast<float>(i) / 24.0f * 6.2831853f;
        CtrlPt p;
        p.pos = Vec3{120.0f * std::cos(a), 0.0f, 120.0f * std::sin(a)};
        p.width = 12.0f;
        road.points.push_back(p);
    }
    doc.roads.push_back(road);
    return doc;
}

void BM_StartupToFirstFrame(benchmark::State& state) {
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        Result<std::unique_ptr<SdlHost>> host = SdlHost::open(WindowOptions{});
        if (!host) {
            state.SkipWithError(host.error().c_str());
            return;
        }
        std::unique_ptr<Application> app = (*host)->run(
            [](Host& h) { return std::make_unique<CountedEditor>(create_app_box(h, {}), 1); });
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        app.reset();
        host->reset();
    }
}
BENCHMARK(BM_StartupToFirstFrame)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_FramesOfTheRingProject(benchmark::State& state) {
    constexpr int kFrames = 120;
    Result<std::unique_ptr<SdlHost>> host = SdlHost::open(WindowOptions{});
    if (!host) {
        state.SkipWithError(host.error().c_str());
        return;
    }
    double seconds = 0.0;
    for (auto _ : state) {
        std::chrono::steady_clock::time_point start;
        std::unique_ptr<Application> app = (*host)->run([&](Host& h) {
            std::unique_ptr<Application> editor = create_app_box(h, {});
            EditorApplication& e = static_cast<EditorApplication&>(*editor);
            e.app().doc = ring_project();
            e.app().camera.distance = 330.0f;
            e.app().camera.pitch = 0.9f;
            start = std::chrono::steady_clock::now();
            return std::make_unique<CountedEditor>(std::move(editor), kFrames);
        });
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        app.reset();
    }
    state.counters["fps"] = kFrames / seconds;
    host->reset();
}
BENCHMARK(BM_FramesOfTheRingProject)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvath
