// Packing a 200 MB track folder: a 150 MB kn5 of mostly block-compressed texture data (as
// good as incompressible) with some vertex data, 50 MB of images, and the small text files;
// the peak memory of the process while it packs (VmHWM, reset before each run; added: above
// what was resident when it started), and the
// same folder through `tar | pigz -6` as a whole process beside it.
//
// The folder is generated into a temporary folder and removed afterwards. With
// KORVATH_ZIP_BENCH_DIR set it is made there (unless already there) and kept, so that other
// packers can be timed on the same files, e.g.
//   KORVATH_ZIP_BENCH_DIR=/tmp/zipbench build/release/bench/zip_bench
//   cd /tmp/zipbench && time zip -q -6 -r out.zip bench_track
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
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

// Fills `v` with noise from `seed`, which it advances.
void noise_into(std::vector<std::uint8_t>& v, std::uint64_t& seed) {
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i % 8 == 0) seed = splitmix(seed);
        v[i] = static_cast<std::uint8_t>(seed >> (8 * (i % 8)));
    }
}

// Writes `size` bytes to `path`, 1 MiB at a time from `chunk(buffer)`, so that making the
// folder never holds much memory (the peak is measured in this process).
void write_generated(const fs::path& path, std::size_t size, const std::function<void(std::vector<std::uint8_t>&)>& chunk) {
    fs::create_directories(path.parent_path());
    std::ofstream f(path, std::ios::binary);
    std::vector<std::uint8_t> buffer;
    for (std::size_t done = 0; done < size;) {
        buffer.resize(std::min<std::size_t>(1 << 20, size - done));
        chunk(buffer);
        f.write(reinterpret_cast<const char*>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
        done += buffer.size();
    }
    if (!f) std::abort();
}

void write_noise(const fs::path& path, std::size_t size, std::uint64_t seed) {
    write_generated(path, size, [&](std::vector<std::uint8_t>& b) { noise_into(b, seed); });
}

void write_filled(const fs::path& path, std::size_t size, char c) {
    write_generated(path, size, [&](std::vector<std::uint8_t>& b) { std::fill(b.begin(), b.end(), c); });
}

fs::path make_folder(const fs::path& base) {
    const fs::path track = base / "bench_track";
    if (fs::exists(track / "bench_track.kn5")) return track;
    // Per MiB: 7/8 texture blocks (random) and 1/8 vertex floats of a regular grid.
    std::uint64_t seed = 1;
    write_generated(track / "bench_track.kn5", 150u << 20, [&](std::vector<std::uint8_t>& b) {
        noise_into(b, seed);
        auto* p = b.data() + (7 << 17);
        for (std::size_t k = 0; k + 12 <= (1 << 17); k += 12) {
            const float xyz[3] = {static_cast<float>(k % 1000), 0.25f, static_cast<float>(k / 1000)};
            std::memcpy(p + k, xyz, 12);
        }
    });
    write_filled(track / ".korvath-export", 0, 0);
    write_filled(track / "models.ini", 80, 'm');
    std::string lane;
    while (lane.size() < (2u << 20)) lane += "12.5,0.25,-340.75,1.0\n";
    write_generated(track / "ai/fast_lane.ai", lane.size(), [&](std::vector<std::uint8_t>& b) {
        std::copy(lane.begin(), lane.begin() + static_cast<std::ptrdiff_t>(b.size()), b.begin());
    });
    write_noise(track / "map.png", 6u << 20, 2);
    write_filled(track / "data/map.ini", 200, 'i');
    write_filled(track / "data/cameras.ini", 4000, 'c');
    write_filled(track / "ui/ui_track.json", 600, 'j');
    write_noise(track / "ui/outline.png", 4u << 20, 3);
    write_noise(track / "ui/preview.png", 12u << 20, 4);
    for (int i = 0; i < 7; ++i) {
        write_noise(track / "skins/default" / fmt::format("banner_{}.png", i), 4u << 20, 10 + static_cast<std::uint64_t>(i));
    }
    write_filled(track / "extension/ext_config.ini", 3000, 'e');
    return track;
}

// A memory figure of the process in KiB from /proc/self/status ("VmHWM:" the peak resident
// memory, "VmRSS:" what is resident now), and the reset of the peak to what is resident now.
long status_kib(std::string_view key) {
    std::ifstream f("/proc/self/status");
    for (std::string line; std::getline(f, line);) {
        if (line.starts_with(key)) return std::strtol(line.c_str() + key.size(), nullptr, 10);
    }
    return -1;
}
long peak_kib() { return status_kib("VmHWM:"); }
bool reset_peak() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

struct Folder {
    fs::path base, track;
    bool keep = false;
    std::uintmax_t bytes = 0;
};

Folder bench_folder() {
    const char* keep = std::getenv("KORVATH_ZIP_BENCH_DIR");
    Folder f;
    f.keep = keep != nullptr;
    f.base = keep ? fs::path(keep) : fs::temp_directory_path() / fmt::format("korvath-zip-bench-{}", ::getpid());
    fs::create_directories(f.base);
    f.track = make_folder(f.base);
    const Result<std::vector<fs::path>> listed = list_files_sorted(f.track);
    if (!listed) std::abort();
    for (const fs::path& p : *listed) f.bytes += fs::file_size(p);
    return f;
}

void done_with(const Folder& f, const fs::path& output) {
    if (f.keep) {
        fs::remove(output);
    } else {
        fs::remove_all(f.base);
    }
}

void BM_WriteTrackZip200MB(benchmark::State& state) {
    const Folder folder = bench_folder();
    const fs::path zip = folder.base / "bench_track.zip";
    long peak = 0, added = 0;
    const long before = status_kib("VmRSS:");
    for (auto _ : state) {
        state.PauseTiming();
        if (!reset_peak()) state.SkipWithError("the peak memory cannot be reset (/proc/self/clear_refs)");
        const long resident = status_kib("VmRSS:");
        state.ResumeTiming();
        const Status s = write_track_zip(folder.track, "bench_track", zip);
        if (!s) state.SkipWithError(s.error().c_str());
        peak = std::max(peak, peak_kib());
        added = std::max(added, peak_kib() - resident);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * folder.bytes));
    state.counters["zip_MB"] = static_cast<double>(fs::file_size(zip)) / 1e6;
    state.counters["peak_MiB"] = static_cast<double>(peak) / 1024.0;
    state.counters["added_MiB"] = static_cast<double>(added) / 1024.0;
    state.counters["resident_before_MiB"] = static_cast<double>(before) / 1024.0;
    done_with(folder, zip);
}
BENCHMARK(BM_WriteTrackZip200MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// `tar -cf - bench_track | pigz -6 > bench_track.tar.gz`, on all the processors pigz sees.
void BM_TarPigz6Process(benchmark::State& state) {
    if (std::system("command -v pigz >/dev/null 2>&1") != 0) {
        state.SkipWithError("pigz is not installed");
        return;
    }
    const Folder folder = bench_folder();
    const fs::path out = folder.base / "bench_track.tar.gz";
    const std::string command = fmt::format("tar -cf - -C '{}' bench_track | pigz -6 > '{}'", folder.base.string(),
                                            out.string());
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("tar | pigz failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * folder.bytes));
    done_with(folder, out);
}
BENCHMARK(BM_TarPigz6Process)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace korvath
