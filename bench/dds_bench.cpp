// DDS encoding of a 1024 x 1024 texture with its mip chain, side by side with ImageMagick's
// DXT1 writer run as a whole process on the same picture (skipped when /usr/bin/convert is
// missing); a 4096 x 4096 texture with its scale-down to 2048 and without it, and the
// scale-down alone through the general filter and the 2:1 path; and the cold encoding of
// every built-in library texture on the worker pool, on no helpers and on all cores.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "assets.hpp"
#include "export/dds.hpp"
#include "noise.hpp"
#include "workers.hpp"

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

const Rgba8Image& large_picture() {
    static const Rgba8Image img = noisy_picture(4096);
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

// Arg 4096: the scale-down to 2048 and the encoding; 2048: the encoding alone, of the
// scaled picture.
void BM_EncodeDdsLarge(benchmark::State& state) {
    static const Rgba8Image halved = triangle_halve(large_picture());
    const Rgba8Image& img = state.range(0) == 4096 ? large_picture() : halved;
    for (auto _ : state) {
        auto bytes = encode_texture_dds(img, false);
        benchmark::DoNotOptimize(bytes);
    }
    state.SetLabel("BC1");
}
BENCHMARK(BM_EncodeDdsLarge)->Arg(4096)->Arg(2048)->Unit(benchmark::kMillisecond);

// The 4096 -> 2048 scale-down alone. Arg 0: the general triangle filter; 1: the 2:1 path.
void BM_ScaleDown4096(benchmark::State& state) {
    const bool halve = state.range(0) != 0;
    for (auto _ : state) {
        Rgba8Image out = halve ? triangle_halve(large_picture()) : triangle_scale(large_picture(), 2048, 2048);
        benchmark::DoNotOptimize(out.pixels.data());
    }
    state.SetLabel(halve ? "2:1 path" : "general filter");
    state.counters["MP/s"] = benchmark::Counter(4096.0 * 4096.0 / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ScaleDown4096)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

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
// compression its kn5 material gives it (alpha for alpha-tested materials) through
// dds_files, as a cold export or cache fill does; unshared, so that nothing is cached.
// Arg: the threads (the caller and its helpers).
void BM_EncodeLibraryCold(benchmark::State& state) {
    std::vector<DdsRequest> requests;
    for (const MaterialEntry& e : material_library()) {
        requests.push_back({TextureRef{std::string(e.name), texture_by_name(e.name), false}, e.alpha});
        if (SharedImage nm = normal_map_by_name(e.name)) {
            requests.push_back({TextureRef{std::string(e.name) + "_nm", nm, false}, false});
        }
    }
    Workers workers(static_cast<std::size_t>(state.range(0)) - 1);
    for (auto _ : state) {
        auto files = dds_files(requests, workers);
        benchmark::DoNotOptimize(files.data());
    }
    state.SetLabel(std::to_string(requests.size()) + " textures");
}
BENCHMARK(BM_EncodeLibraryCold)
    ->Arg(1)
    ->Arg(static_cast<std::int64_t>(usable_processors()))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace korvath
