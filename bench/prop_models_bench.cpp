// Prop models: reading a user's glTF against tinygltf's own parse of the same bytes (the
// conversion should cost no more than the parse), a hostile model of one large picture on
// many parts (target: under 2 s and 512 MiB), and building every catalogue model once, as
// an export or a test drive does with a fresh model table.
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <tiny_gltf.h>
#include <zlib.h>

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

// A PNG of w x h black RGBA pixels, its rows deflated one at a time: the picture itself is
// never held, so the process's peak memory is the load's.
std::vector<std::uint8_t> black_png(std::uint32_t w, std::uint32_t h) {
    auto be32 = [](std::vector<std::uint8_t>& out, std::uint32_t v) {
        for (int k = 3; k >= 0; --k) out.push_back(std::uint8_t(v >> (8 * k)));
    };
    auto chunk = [&](std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& data) {
        be32(out, std::uint32_t(data.size()));
        const std::size_t at = out.size();
        out.insert(out.end(), type, type + 4);
        out.insert(out.end(), data.begin(), data.end());
        be32(out, std::uint32_t(crc32(0, out.data() + at, uInt(out.size() - at))));
    };
    std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
    std::vector<std::uint8_t> ihdr;
    be32(ihdr, w);
    be32(ihdr, h);
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA
    chunk(png, "IHDR", ihdr);
    std::vector<std::uint8_t> row(1 + std::size_t{w} * 4, 0), idat(1 << 16);
    std::vector<std::uint8_t> deflated;
    z_stream z{};
    deflateInit(&z, 9);
    for (std::uint32_t y = 0; y <= h; ++y) {
        z.next_in = row.data();
        z.avail_in = y < h ? uInt(row.size()) : 0;
        const int flush = y < h ? Z_NO_FLUSH : Z_FINISH;
        do {
            z.next_out = idat.data();
            z.avail_out = uInt(idat.size());
            deflate(&z, flush);
            deflated.insert(deflated.end(), idat.data(), idat.data() + (idat.size() - z.avail_out));
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    chunk(png, "IDAT", deflated);
    chunk(png, "IEND", {});
    return png;
}

// A 2 KB .gltf beside a 16384 x 4096 PNG (some 260 KB) whose eight parts show it as colour
// and normal map under eight base colour factors: every factor and normal map once copied
// the full picture (68 s and 1.5 GB; the editor climbed to 5 GB showing it).
struct BenchFolder {
    std::filesystem::path path;
    ~BenchFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

std::filesystem::path shared_picture_model() {
    static BenchFolder kept;
    static const std::filesystem::path model = [] {
        std::string folder = (std::filesystem::temp_directory_path() / "korvath-bench-XXXXXX").string();
        if (::mkdtemp(folder.data()) == nullptr) std::abort();
        kept.path = folder;
        const std::vector<std::uint8_t> png = black_png(16384, 4096);
        std::ofstream(std::filesystem::path(folder) / "picture.png", std::ios::binary)
            .write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
        test::GltfBuilder g;
        std::vector<tinygltf::Primitive> parts;
        for (int k = 0; k < 8; ++k) {
            const int mat = g.material("m" + std::to_string(k), {1.0 - 0.1 * k, 1.0, 0.5 + 0.05 * k, 1.0}, 0);
            g.doc.materials.back().normalTexture.index = 0;
            parts.push_back(g.triangles({{0, 0, 0}, {1, 0, float(k)}, {0, 1, 0}}, {}, {}, mat));
        }
        tinygltf::Image image;
        image.uri = "picture.png";
        g.doc.images.push_back(image);
        tinygltf::Texture texture;
        texture.source = 0;
        g.doc.textures.push_back(texture);
        g.root(g.node(g.mesh(std::move(parts))));
        const std::filesystem::path path = std::filesystem::path(folder) / "shared.gltf";
        std::ofstream(path, std::ios::binary) << g.json();
        return path;
    }();
    return model;
}

void BM_LoadGltfModelSharedLargePicture(benchmark::State& state) {
    const std::filesystem::path path = shared_picture_model();
    for (auto _ : state) {
        Result<PropModel> m = load_gltf_model(GltfSource(path), path.string());
        if (!m) state.SkipWithError(m.error().c_str());
        benchmark::DoNotOptimize(m);
    }
    rusage use{};
    ::getrusage(RUSAGE_SELF, &use);
    state.counters["peak_MiB"] = double(use.ru_maxrss) / 1024.0;  // of the process: run this one alone
}
BENCHMARK(BM_LoadGltfModelSharedLargePicture)->Unit(benchmark::kMillisecond)->Iterations(3);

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
