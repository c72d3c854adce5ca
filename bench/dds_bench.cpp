// DDS encoding of a 1024 x 1024 texture with its mip chain, side by side with ImageMagick's
// DXT1 writer run as a whole process on the same picture (skipped when /usr/bin/convert is
// missing), and the cold encoding of every built-in library texture over all cores.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "assets.hpp"
#include "export/dds.hpp"
#include "noise.hpp"

namespace korvath {
namespace {

// Two octaves of noise in three tinted channels: a picture with texture-like detail.
Rgba8Image noisy_picture(std::uint32_t side) {
    Rgba8Image img = filled_image(side, side, 0, 0, 0, 255);
    for (std::uint32_t y = 0; y < side; ++y) {
        for (std::uint32_t x = 0; x < side; ++x) {
            const float n = 0.7f * tiling_value_noise(float(x) / 32.0f, float(y) / 32.0f, 32) +
                            0.3f * tiling_value_noise(float(x) / 4.0f, float(y) / 4.0f, 256);
            std::uint8_t* p = &img.pixels[(std::size_t{y} * side + x) * 4];
            p[0] = static_cast<std::uint8_t>(60 + 150 * n);
            p[1] = static_cast<std::uint8_t>(80 + 120 * n);
            p[2] = static_cast<std::uint8_t>(40 + 90 * n);
            p[3] = static_cast<std::uint8_t>(255 * n);
        }
    }
    return img;
}

const Rgba8Image& picture() {
    static const Rgba8Image img = noisy_picture(1024);
    return img;
}

void BM_EncodeDds1024(benchmark::State& state) {
    const bool alpha = state.range(0) != 0;
    state.SetLabel(alpha ? "BC3" : "BC1");
    for (auto _ : state) {
        auto bytes = encode_texture_dds(picture(), alpha);
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_EncodeDds1024)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// `convert in.png -define dds:compression=dxt1 out.dds`: decoding, mips and writing.
void BM_ImageMagickDxt1Process(benchmark::State& state) {
    if (std::system("/usr/bin/convert -version >/dev/null 2>&1") != 0) {
        state.SkipWithError("ImageMagick (/usr/bin/convert) is not installed");
        return;
    }
    const auto dir = std::filesystem::temp_directory_path() / ("korvath_dds_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto png = dir / "in.png", dds = dir / "out.dds";
    {
        auto bytes = encode_png(picture());
        std::ofstream f(png, std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes->data()), std::streamsize(bytes->size()));
    }
    const std::string command =
        "/usr/bin/convert " + png.string() + " -define dds:compression=dxt1 " + dds.string();
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("convert failed");
            break;
        }
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ImageMagickDxt1Process)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every colour texture and normal map of the library, decoded beforehand, encoded with the
// compression its kn5 material gives it (alpha for alpha-tested materials), by `threads`
// workers taking textures from a shared counter, as concurrent exports would.
void BM_EncodeLibraryCold(benchmark::State& state) {
    struct Job {
        SharedImage image;
        bool alpha;
    };
    std::vector<Job> jobs;
    for (const MaterialEntry& e : material_library()) {
        jobs.push_back({texture_by_name(e.name), e.alpha});
        if (SharedImage nm = normal_map_by_name(e.name)) jobs.push_back({nm, false});
    }
    const auto threads = static_cast<unsigned>(state.range(0));
    for (auto _ : state) {
        std::atomic<std::size_t> next{0};
        std::vector<std::thread> pool;
        for (unsigned t = 0; t < threads; ++t) {
            pool.emplace_back([&] {
                for (std::size_t i; (i = next.fetch_add(1)) < jobs.size();) {
                    auto bytes = encode_texture_dds(*jobs[i].image, jobs[i].alpha);
                    benchmark::DoNotOptimize(bytes);
                }
            });
        }
        for (std::thread& t : pool) t.join();
    }
    state.SetLabel(std::to_string(jobs.size()) + " textures");
}
BENCHMARK(BM_EncodeLibraryCold)
    ->Arg(1)
    ->Arg(std::max(1u, std::thread::hardware_concurrency()))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace korvath
