// Prop models: reading a user's glTF against tinygltf's own parse of the same bytes (the
// conversion should cost no more than the parse), and building every catalogue model once,
// as an export or a test drive does with a fresh model table.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <tiny_gltf.h>

#include "gltf.hpp"
#include "gltf_builder.hpp"
#include "prop_models.hpp"

namespace korvath {
namespace {

// A 125 x 200 grid of quads, 50,000 triangles, with normals and uvs, in one binary glTF.
const std::vector<std::uint8_t>& grid_glb() {
    static const std::vector<std::uint8_t> bytes = [] {
        constexpr int nx = 125, nz = 200;
        std::vector<Vec3> pos, nrm;
        std::vector<Vec2> uv;
        std::vector<std::uint32_t> idx;
        for (int z = 0; z <= nz; ++z) {
            for (int x = 0; x <= nx; ++x) {
                pos.push_back({float(x), 0.1f * float((x * 7 + z * 3) % 5), float(z)});
                nrm.push_back({0, 1, 0});
                uv.push_back({float(x) / nx, float(z) / nz});
            }
        }
        for (int z = 0; z < nz; ++z) {
            for (int x = 0; x < nx; ++x) {
                const auto a = std::uint32_t(z * (nx + 1) + x), b = a + 1, c = a + nx + 1, d = c + 1;
                idx.insert(idx.end(), {a, c, b, b, c, d});
            }
        }
        test::GltfBuilder g;
        tinygltf::Primitive p = g.triangles(pos, nrm, idx, g.material("ground", {0.4, 0.5, 0.3, 1}));
        p.attributes["TEXCOORD_0"] = g.vec2s(uv);
        g.root(g.node(g.mesh({p})));
        return g.glb();
    }();
    return bytes;
}

void BM_LoadGltfModel50kTriangles(benchmark::State& state) {
    const std::vector<std::uint8_t>& glb = grid_glb();
    for (auto _ : state) {
        Result<PropModel> m = load_gltf_model(GltfSource(std::span<const std::uint8_t>(glb)), "grid.glb");
        if (!m) state.SkipWithError(m.error().c_str());
        benchmark::DoNotOptimize(m);
    }
}
BENCHMARK(BM_LoadGltfModel50kTriangles)->Unit(benchmark::kMicrosecond);

// tinygltf's parse alone, the floor the whole load is held against.
void BM_TinygltfLoadBinaryFromMemory50kTriangles(benchmark::State& state) {
    const std::vector<std::uint8_t>& glb = grid_glb();
    for (auto _ : state) {
        tinygltf::Model model;
        tinygltf::TinyGLTF reader;
        std::string err, warn;
        if (!reader.LoadBinaryFromMemory(&model, &err, &warn, glb.data(), unsigned(glb.size()))) {
            state.SkipWithError(err.c_str());
        }
        benchmark::DoNotOptimize(model);
    }
}
BENCHMARK(BM_TinygltfLoadBinaryFromMemory50kTriangles)->Unit(benchmark::kMicrosecond);

// Every gen/ and tovrin/ model built once, texture caches warm (they live for the run).
void BM_BuildAllCatalogueModels(benchmark::State& state) {
    const std::vector<std::string> ids = {
        "gen/grandstand",      "gen/grandstand_small", "gen/pit_building",  "gen/tyre_stack",
        "gen/marshal_post",    "gen/crowd",            "gen/billboard",     "gen/floodlight",
        "gen/lamp",            "gen/banner_bridge",    "gen/banner_tyres",  "gen/banner_fence",
        "tovrin/barrierWall",  "tovrin/barrierRed",    "tovrin/billboard",  "tovrin/grandStand",
        "tovrin/pylon",        "tovrin/tent",          "tovrin/treeSmall",  "tovrin/treeLarge"};
    for (const std::string& id : ids) benchmark::DoNotOptimize(build_catalogue_model(id));
    for (auto _ : state) {
        for (const std::string& id : ids) {
            Result<PropModel> m = build_catalogue_model(id);
            benchmark::DoNotOptimize(m);
        }
    }
}
BENCHMARK(BM_BuildAllCatalogueModels)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvath
