// Saving and loading a 5 km closed track with all three layers at 513 x 513 nodes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>

#include "large_inputs.hpp"
#include "project_file.hpp"

namespace korvath {
namespace {

// 200 points on a circle of radius 5000 / 2π, about 796 m, stand 25 m apart. Height, width and the
// value after it follow whole numbers of waves per turn, so they meet without a jump where the
// road closes.
Doc five_km_track() {
    Doc d = default_doc();
    Road road;
    road.closed = true;
    const float radius = 5000.0f / (2.0f * std::numbers::pi_v<float>);
    for (int i = 0; i < 200; ++i) {
        const float a = static_cast<float>(i) * 2.0f * std::numbers::pi_v<float> / 200.0f;
        road.points.push_back(CtrlPt{{radius * std::cos(a), 3.0f * std::sin(3.0f * a), radius * std::sin(a)},
                                     12.0f + std::sin(a), 2.5f * std::cos(5.0f * a), std::nullopt});
    }
    // One point gets a style while the others have none, so the text holds both cases.
    road.points[50].style = Style{};
    d.roads.push_back(road);
    for (int i = 0; i < 40; ++i) {
        d.props.push_back(Prop{"gen/grandstand", {static_cast<float>(i) * 17.3f, 0.0f, -40.0f}, Quat(1, 0, 0, 0),
                               {1, 1, 1}, true, std::nullopt});
    }
    bench::give_all_layers(d);
    return d;
}

// Built on the first call and shared as const, so all four benchmarks work on the same document.
const Doc& track() {
    static const Doc d = five_km_track();
    return d;
}

std::filesystem::path bench_file() {
    return std::filesystem::temp_directory_path() / "korvath-bench-project.korvath";
}

void BM_WriteDocText(benchmark::State& state) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        Result<std::string> text = write_doc_text(track());
        // The document never changes, so the last pass's size holds for each pass and can be
        // multiplied by the iterations.
        bytes = text->size();
        benchmark::DoNotOptimize(text->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
    state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}

void BM_ParseDocText(benchmark::State& state) {
    // The text is made before the loop, so only parsing and the destruction of the parsed document
    // are timed.
    const std::string text = *write_doc_text(track());
    for (auto _ : state) {
        Result<Doc> d = load_doc_bytes(text);
        // A failed load stops the run, as its short time would otherwise count as a result.
        if (!d) std::abort();
        benchmark::DoNotOptimize(&*d);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(text.size() * state.iterations()));
}

void BM_SaveDocFile(benchmark::State& state) {
    // The throughput counts the bytes of the document text, measured once outside the timing.
    const std::size_t bytes = write_doc_text(track())->size();
    for (auto _ : state) {
        if (!save_doc_file(bench_file(), track())) std::abort();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}

void BM_LoadDocFile(benchmark::State& state) {
    // Writes its own input, so it can run alone or in any order with the save benchmark.
    if (!save_doc_file(bench_file(), track())) std::abort();
    const auto bytes = std::filesystem::file_size(bench_file());
    for (auto _ : state) {
        Result<Doc> d = load_doc_file(bench_file());
        if (!d) std::abort();
        benchmark::DoNotOptimize(&*d);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
    // Removed only after the loop, because each pass reads the same file again.
    std::filesystem::remove(bench_file());
}

BENCHMARK(BM_WriteDocText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseDocText)->Unit(benchmark::kMillisecond);
// Wall time is used for the two file benchmarks because CPU time leaves out waiting for the disk.
BENCHMARK(BM_SaveDocFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadDocFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace korvath
