// The prop meshes of every preview rebuild, and the user pictures behind billboard faces:
// decoding a stored picture against decoding its file directly, and the import's Lanczos-3
// scale-down against stb_image_resize's Catmull-Rom of the same picture.
#include <stb_image_resize.h>

#include <benchmark/benchmark.h>

#include "images.hpp"
#include "props.hpp"

namespace korvath {
namespace {

// A photograph-like picture: smooth ramps under fine detail.
Rgba8Image test_picture(std::uint32_t w, std::uint32_t h) {
    Rgba8Image img = filled_image(w, h, 0, 0, 0, 255);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            // The std::size_t in the index makes the whole product 64-bit on a 64-bit build before
            // the 4 bytes per pixel are applied.
            std::uint8_t* p = &img.pixels[(std::size_t{y} * w + x) * 4];
            // The ramp stops just short of full: at w = 2048 the last column gives 2047 * 255 /
            // 2048 = 254.
            p[0] = static_cast<std::uint8_t>(x * 255 / w);
            p[1] = static_cast<std::uint8_t>(y * 255 / h);
            // The cast keeps the low 8 bits, so this channel wraps round and changes sharply
            // between neighbours: x = 10, y = 3 gives 109 ^ 30 = 115.
            p[2] = static_cast<std::uint8_t>((x * 7 + y * 13) ^ (x * y));
        }
    }
    return img;
}

// 1,000 tyre stacks and 50 billboards showing 10 pictures, table and picture cache warm.
void BM_BuildPropMeshesTyresAndBillboards(benchmark::State& state) {
    std::vector<PackedImage> images;
    for (int i = 0; i < 10; ++i) {
        // The red value runs from 0 to 180, so the ten pictures differ in content as well as in
        // name.
        Rgba8Image pic = filled_image(64, 32, static_cast<std::uint8_t>(20 * i), 90, 200, 255);
        images.push_back(*import_user_image(fmt::format("ad{}.png", i), *encode_png(pic)));
    }
    std::vector<Prop> props;
    for (int i = 0; i < 1000; ++i) {
        Prop p;
        p.model = "gen/tyre_stack";
        // Rows of 40 along x, the integer division picking the row: stack 85 is column 5 of row 2,
        // at x = 3.5 and z = 1.4.
        p.pos = {float(i % 40) * 0.7f, 0.0f, float(i / 40) * 0.7f};
        p.rot = glm::angleAxis(0.1f * float(i), Vec3(0, 1, 0));
        p.solid = true;
        props.push_back(p);
    }
    for (int i = 0; i < 50; ++i) {
        Prop p;
        p.model = "gen/billboard";
        p.pos = {float(i) * 8.0f, 0.0f, -20.0f};
        p.solid = true;
        // Props name their picture by id, so the images must be passed along with them; each
        // picture is shown by five billboards.
        p.image = images[std::size_t(i % 10)].id;
        props.push_back(p);
    }
    ModelTable table;
    benchmark::DoNotOptimize(build_prop_meshes(table, props, images));
    for (auto _ : state) benchmark::DoNotOptimize(build_prop_meshes(table, props, images));
}
BENCHMARK(BM_BuildPropMeshesTyresAndBillboards)->Unit(benchmark::kMicrosecond);

const std::vector<std::uint8_t>& jpeg_2048() {
    // Encoded on the first call and kept for the process, so both decoding benchmarks read the
    // same bytes.
    static const std::vector<std::uint8_t> file = *encode_jpeg(test_picture(2048, 2048), 90);
    return file;
}

// Cold every time: the picture's cache entry is dropped, untimed, before each request.
void BM_DecodeStoredImage2048Jpeg(benchmark::State& state) {
    const PackedImage stored{"0000000000000000", "photo.jpg",
                             std::make_shared<const std::string>(base64_encode(jpeg_2048()))};
    StoredImageCache& cache = stored_image_cache();
    for (auto _ : state) {
        state.PauseTiming();
        {
            // The inner block releases the mutex before the timer resumes, so the decode runs
            // without this lock held.
            std::lock_guard lock(cache.mutex);
            cache.images.erase(stored.id);
        }
        state.ResumeTiming();
        benchmark::DoNotOptimize(decode_stored_image(stored));
    }
}
BENCHMARK(BM_DecodeStoredImage2048Jpeg)->Unit(benchmark::kMillisecond);

void BM_DecodeImage2048Jpeg(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(decode_image(jpeg_2048()));
}
BENCHMARK(BM_DecodeImage2048Jpeg)->Unit(benchmark::kMillisecond);

const Rgba8Image& picture_4000() {
    static const Rgba8Image pic = test_picture(4000, 3000);
    return pic;
}

void BM_Lanczos3Downscale4000x3000(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(resize_lanczos3(picture_4000(), 2048, 1536));
}
BENCHMARK(BM_Lanczos3Downscale4000x3000)->Unit(benchmark::kMillisecond);

void BM_StbCatmullRomDownscale4000x3000(benchmark::State& state) {
    // Taking the reference here builds the picture before the loop starts timing.
    const Rgba8Image& src = picture_4000();
    // One output buffer serves every iteration, so its allocation is not timed.
    std::vector<std::uint8_t> out(std::size_t{2048} * 1536 * 4);
    for (auto _ : state) {
        // A stride of 0 means tightly packed rows. The flags make stb filter all four channels
        // alike, with no alpha weighting and no sRGB conversion, and the null context leaves it on
        // its default allocator.
        stbir_resize_uint8_generic(src.pixels.data(), 4000, 3000, 0, out.data(), 2048, 1536, 0, 4,
                                   STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_CATMULLROM,
                                   STBIR_COLORSPACE_LINEAR, nullptr);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_StbCatmullRomDownscale4000x3000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvath
