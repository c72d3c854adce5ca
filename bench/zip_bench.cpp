// Packing a 200 MB track folder: a 150 MB kn5 of mostly block-compressed texture data (as
// good as incompressible) with some vertex data, 50 MB of images, and the small text files.
//
// The folder is generated into a temporary folder and removed afterwards. With
// KORVATH_ZIP_BENCH_DIR set it is made there (unless already there) and kept, so that other
// packers can be timed on the same files, e.g.
//   KORVATH_ZIP_BENCH_DIR=/tmp/zipbench build/release/bench/zip_bench
//   cd /tmp/zipbench && time zip -q -6 -r out.zip bench_track
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "export/track.hpp"

namespace korvath {
namespace {

namespace fs = std::filesystem;

std::uint64_t splitmix(std::uint64_t& s) {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

std::vector<std::uint8_t> noise(std::size_t n, std::uint64_t seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (i % 8 == 0) seed = splitmix(seed);
        v[i] = static_cast<std::uint8_t>(seed >> (8 * (i % 8)));
    }
    return v;
}

// Per MiB: 7/8 texture blocks (random) and 1/8 vertex floats of a regular grid.
std::vector<std::uint8_t> kn5_bytes(std::size_t n) {
    std::vector<std::uint8_t> v = noise(n, 1);
    for (std::size_t at = 0; at + (1 << 20) <= n; at += 1 << 20) {
        auto* p = v.data() + at + (7 << 17);
        for (std::size_t k = 0; k + 12 <= (1 << 17); k += 12) {
            const float xyz[3] = {static_cast<float>(k % 1000), 0.25f, static_cast<float>(k / 1000)};
            std::memcpy(p + k, xyz, 12);
        }
    }
    return v;
}

fs::path make_folder(const fs::path& base) {
    const fs::path track = base / "bench_track";
    if (fs::exists(track / "bench_track.kn5")) return track;
    std::vector<ExportFile> files;
    files.push_back({"bench_track.kn5", kn5_bytes(150u << 20)});
    files.push_back({"models.ini", std::vector<std::uint8_t>(80, 'm')});
    std::string lane;
    while (lane.size() < (2u << 20)) lane += "12.5,0.25,-340.75,1.0\n";
    files.push_back({"ai/fast_lane.ai", {lane.begin(), lane.end()}});
    files.push_back({"map.png", noise(6u << 20, 2)});
    files.push_back({"data/map.ini", std::vector<std::uint8_t>(200, 'i')});
    files.push_back({"data/cameras.ini", std::vector<std::uint8_t>(4000, 'c')});
    files.push_back({"ui/ui_track.json", std::vector<std::uint8_t>(600, 'j')});
    files.push_back({"ui/outline.png", noise(4u << 20, 3)});
    files.push_back({"ui/preview.png", noise(12u << 20, 4)});
    for (int i = 0; i < 7; ++i) {
        files.push_back({fs::path("skins/default") / fmt::format("banner_{}.png", i), noise(4u << 20, 10 + i)});
    }
    files.push_back({"extension/ext_config.ini", std::vector<std::uint8_t>(3000, 'e')});
    if (!write_export_folder(track, files)) std::abort();
    return track;
}

void BM_WriteTrackZip200MB(benchmark::State& state) {
    const char* keep = std::getenv("KORVATH_ZIP_BENCH_DIR");
    const fs::path base = keep ? fs::path(keep) : fs::temp_directory_path() / fmt::format("korvath-zip-bench-{}", ::getpid());
    fs::create_directories(base);
    const fs::path track = make_folder(base);
    std::uintmax_t total = 0;
    const Result<std::vector<fs::path>> listed = list_files_sorted(track);
    if (!listed) std::abort();
    for (const fs::path& p : *listed) total += fs::file_size(p);

    for (auto _ : state) {
        const Status s = write_track_zip(track, "bench_track", base / "bench_track.zip");
        if (!s) state.SkipWithError(s.error().c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
    state.counters["zip_MB"] = static_cast<double>(fs::file_size(base / "bench_track.zip")) / 1e6;
    if (keep) {
        fs::remove(base / "bench_track.zip");
    } else {
        fs::remove_all(base);
    }
}
BENCHMARK(BM_WriteTrackZip200MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace korvath
