// The whole folder export of a large project: the 5 km track with its pit road and two
// layouts, 500 props of six models and 20,000 trees on the 513 x 513 flat terrain, written
// to a temporary folder. The first run of the process meets cold caches (textures, average
// colours, tree models, the DDS files of textures the compiled-in pack lacks), as the first
// export of a session does; later runs are warm. The program links the pack, as the editor
// does. Each run hands the free heap back afterwards, as the editor's export job does, so
// peak memory (the process's high-water mark after the runs) is that of one export.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <filesystem>

#include <fmt/format.h>

#include "export/track.hpp"
#include "large_track.hpp"
#include "process.hpp"
#include "temp_dir.hpp"
#include "terrain.hpp"

namespace korvath {
namespace {

// Exports `doc` into `dir` each run, handing the free heap back after each; the counters get
// the process's peak memory.
void run_exports(benchmark::State& state, const Doc& doc, const std::filesystem::path& dir) {
    const HeightGrid terrain = flat_terrain();
    for (auto _ : state) {
        const Result<std::filesystem::path> r = export_track_folder(doc, terrain, dir);
        if (!r) state.SkipWithError(r.error().c_str());
        release_free_memory();
    }
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void export_folder(benchmark::State& state) {
    Doc doc = bench::dressed_five_km_doc(500, 250.0f);
    doc.meta.name = "Bench Track";
    const test::TempDir dir;
    run_exports(state, doc, dir.path());
    double bytes = 0.0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
        if (e.is_regular_file()) bytes += static_cast<double>(e.file_size());
    }
    state.counters["written_MiB"] = bytes / 1048576.0;
}

// Registered first, so it is the process's first run: cold caches.
void BM_ExportFolderCold(benchmark::State& state) { export_folder(state); }
BENCHMARK(BM_ExportFolderCold)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExportFolderWarm(benchmark::State& state) { export_folder(state); }
BENCHMARK(BM_ExportFolderWarm)->Unit(benchmark::kMillisecond)->UseRealTime();

// The 5 km track without props or trees and with `state.range(0)` layouts (the two kinds
// of lap, alternately; 8 pit boxes each): time and peak memory against the number of
// layouts. Run one size per process for its peak (the high-water mark is the process's).
void BM_ExportManyLayouts(benchmark::State& state) {
    Doc doc = bench::dressed_five_km_doc(0, 0.0f);
    doc.meta.name = "Bench Track";
    const std::vector<Layout> kinds = doc.layouts;
    doc.layouts.clear();
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        Layout layout = kinds[static_cast<std::size_t>(i) % kinds.size()];
        layout.name = fmt::format("Layout {}", i + 1);
        doc.layouts.push_back(layout);
    }
    const test::TempDir dir;
    run_exports(state, doc, dir.path());
}
BENCHMARK(BM_ExportManyLayouts)->Arg(2)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace korvath
