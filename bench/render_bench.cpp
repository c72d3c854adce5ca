// The renderer's uploads under xvfb-run (Mesa's software GL): the first upload of the 5 km
// fully dressed track's items (tests/road_mesh_fixtures.hpp) counted in bytes of vertices
// and indices, with every texture already in the cache so that only the buffers are timed;
// then the textures alone; and one 2048 x 2048 texture with its mip chain.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include <epoxy/gl.h>

#include "render/gl_context.hpp"
#include "render/renderer.hpp"
#include "render/upload.hpp"
#include "road.hpp"
#include "road_mesh.hpp"
#include "road_mesh_fixtures.hpp"
#include "workers.hpp"

namespace korvath {
namespace {

const std::vector<SceneItem>& five_km_items() {
    // The lambda runs once, on the first call. Both track benchmarks ask for the items ahead of
    // their loops, so building the meshes is never timed.
    static const std::vector<SceneItem> items = [] {
        const std::vector<Road> roads = test::five_km_track();
        const auto samples = sample_all_roads_1m(roads);
        std::vector<SceneItem> out;
        for (SceneMesh& m : build_all_road_section_meshes(roads, samples, shared_workers())) {
            SceneItem item;
            item.mesh = std::move(m.mesh);
            item.material = std::move(m.material);
            out.push_back(std::move(item));
        }
        return out;
    }();
    return items;
}

// Call it after the timing loop, when the iteration count is final: the throughput is the bytes of
// one upload times that count.
void report_bytes(benchmark::State& state, const std::vector<SceneItem>& items) {
    std::size_t bytes = 0;
    for (const SceneItem& i : items) bytes += i.mesh->vertices.size() * sizeof(Vertex) + i.mesh->indices.size() * 4;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["items"] = static_cast<double>(items.size());
    state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}

void BM_UploadTrackBuffers(benchmark::State& state) {
    const std::vector<SceneItem>& items = five_km_items();
    const std::shared_ptr<Renderer> r = test::new_renderer_or_stop();
    upload_scene_meshes(*r, items);  // fills the texture cache
    for (auto _ : state) {
        std::vector<GpuMesh> meshes = upload_scene_meshes(*r, items);
        // GL may queue the uploads and return early; waiting here puts their completion inside the
        // timed part.
        glFinish();
        state.PauseTiming();
        // Emptied while the timer is paused, because the vector would otherwise release its meshes
        // at the end of the iteration, with the timer running. The second glFinish keeps leftover
        // work out of the next upload.
        meshes.clear();
        glFinish();
        state.ResumeTiming();
    }
    report_bytes(state, items);
}
// Wall-clock time is used because a software GL can work on threads whose CPU time the benchmark's
// own thread does not show.
BENCHMARK(BM_UploadTrackBuffers)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UploadTrackTextures(benchmark::State& state) {
    const std::vector<SceneItem>& items = five_km_items();
    const std::shared_ptr<Renderer> r = test::new_renderer_or_stop();
    std::size_t names = 0;
    for (auto _ : state) {
        // Items that share a texture find it in the cache after the first one, so an iteration
        // pays once for each distinct texture.
        for (const SceneItem& item : items) resolve_mesh_textures(*r, mesh_texture_slots(item.material));
        glFinish();
        state.PauseTiming();
        // The count has to be read before the clear, which makes the next iteration upload
        // everything again.
        names = r->textures.size();
        r->textures.clear();
        glFinish();
        state.ResumeTiming();
    }
    state.counters["textures"] = static_cast<double>(names);
}
BENCHMARK(BM_UploadTrackTextures)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UploadTexture2048(benchmark::State& state) {
    const std::shared_ptr<Renderer> r = test::new_renderer_or_stop();
    Rgba8Image image{2048, 2048, std::vector<std::uint8_t>(2048u * 2048u * 4u)};
    // A row is 2048 * 4 = 8192 bytes, so i >> 13 is the row number. Since 8192 * 31 is a multiple
    // of 256, row 1 repeats row 0 with every byte one higher, wrapping at 256.
    for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<std::uint8_t>(i * 31 + (i >> 13));
    for (auto _ : state) {
        SharedTexture t = upload_texture_with_mips(image, r->max_texture_size);
        glFinish();
        benchmark::DoNotOptimize(t);
        state.PauseTiming();
        // Dropped inside the pause; left to the end of the loop body, the release would be timed.
        t.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_UploadTexture2048)->Unit(benchmark::kMillisecond)->UseRealTime();

// The CPU part of the above: the mip chain alone.
void BM_MipChain2048(benchmark::State& state) {
    Rgba8Image image{2048, 2048, std::vector<std::uint8_t>(2048u * 2048u * 4u)};
    for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<std::uint8_t>(i * 31 + (i >> 13));
    for (auto _ : state) {
        Rgba8Image level = downsample_mip_level(1024, 1024, image);
        while (level.width > 1) level = downsample_mip_level(level.width / 2, level.height / 2, level);
        benchmark::DoNotOptimize(level);
    }
}
BENCHMARK(BM_MipChain2048)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace korvath
