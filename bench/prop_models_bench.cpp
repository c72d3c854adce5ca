// Prop models: reading a user's glTF against tinygltf's own parse of the same bytes (the
// conversion should cost no more than the parse), hostile models (one large picture on many
// parts, target under 2 s and 512 MiB; JSON of millions of values; one failing picture named
// 200 times; a car of many parts on one picture), and building every catalogue model once,
// as an export or a test drive does with a fresh model table.
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <tiny_gltf.h>
#include <zlib.h>

#include "drive/car_model.hpp"
#include "gltf.hpp"
#include "gltf_builder.hpp"
#include "image_codec.hpp"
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

// The process's peak resident memory so far: run a bench that reports it alone.
double peak_mib() {
    rusage use{};
    ::getrusage(RUSAGE_SELF, &use);
    return double(use.ru_maxrss) / 1024.0;
}

// A PNG of w x h black RGBA pixels, its rows deflated one at a time: the picture itself is
// never held, so the process's peak memory is the load's. Its data goes in IDAT chunks of
// `chunk` bytes (0: one chunk), as most encoders split it.
std::vector<std::uint8_t> black_png(std::uint32_t w, std::uint32_t h, std::size_t idat_chunk = 0) {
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
    const std::size_t step = idat_chunk == 0 ? deflated.size() : idat_chunk;
    for (std::size_t at = 0; at < deflated.size(); at += step) {
        chunk(png, "IDAT", {deflated.begin() + std::ptrdiff_t(at),
                            deflated.begin() + std::ptrdiff_t(std::min(deflated.size(), at + step))});
    }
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
    state.counters["peak_MiB"] = peak_mib();  // of the process: run this one alone
}
BENCHMARK(BM_LoadGltfModelSharedLargePicture)->Unit(benchmark::kMillisecond)->Iterations(3);

// A one-triangle model whose JSON holds millions of zeros in "extras" (state.range(0)
// million): 32 M of them (64 MB) once took 6.5 GB and 83 s to read, 8 M 1.6 GB. Target: refused
// at once, within a small multiple of the file.
void BM_LoadGltfExtrasOfMillionsOfZeros(benchmark::State& state) {
    test::GltfBuilder g;
    g.root(g.node(g.mesh({g.triangles({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}})})));
    std::string json = g.json();
    std::string zeros = R"("extras":[0)";
    zeros.reserve(std::size_t(state.range(0)) * 2'000'000 + 16);
    for (std::int64_t i = 1; i < state.range(0) * 1'000'000; ++i) zeros += ",0";
    json.insert(json.find('{') + 1, zeros + "],");
    zeros = std::string();
    const std::vector<std::uint8_t> bytes(json.begin(), json.end());
    json = std::string();
    for (auto _ : state) {
        Result<PropModel> m = load_gltf_model(GltfSource(std::span<const std::uint8_t>(bytes)), "bomb.gltf");
        if (m) state.SkipWithError("a model of millions of values loaded");
        benchmark::DoNotOptimize(m);
    }
    state.counters["file_MB"] = double(bytes.size()) / 1e6;
    state.counters["peak_MiB"] = peak_mib();
}
BENCHMARK(BM_LoadGltfExtrasOfMillionsOfZeros)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond)->Iterations(1);

// 200 image entries naming one picture that fails to decode, each shown by a part of its
// own: a 16384 x 4096 PNG cut short (a 270 KB .glb: 200 s, one second a failed decode).
// Target: one decode, under 2 s.
std::vector<std::uint8_t> model_of_one_failing_picture(const std::vector<std::uint8_t>& picture, const char* mime) {
    test::GltfBuilder g;
    const int view = g.view(picture.data(), picture.size());
    std::vector<tinygltf::Primitive> parts;
    for (int k = 0; k < 200; ++k) {
        tinygltf::Image image;
        image.mimeType = mime;
        image.bufferView = view;
        g.doc.images.push_back(image);
        tinygltf::Texture texture;
        texture.source = k;
        g.doc.textures.push_back(texture);
        parts.push_back(g.triangles({{0, 0, 0}, {1, 0, float(k)}, {0, 1, 0}}, {}, {}, g.material("m", {1, 1, 1, 1}, k)));
    }
    g.root(g.node(g.mesh(std::move(parts))));
    return g.glb();
}

void load_failing_pictures(benchmark::State& state, const std::vector<std::uint8_t>& glb) {
    for (auto _ : state) {
        Result<PropModel> m = load_gltf_model(GltfSource(std::span<const std::uint8_t>(glb)), "pictures.glb");
        if (!m) state.SkipWithError(m.error().c_str());
        benchmark::DoNotOptimize(m);
    }
    state.counters["file_KB"] = double(glb.size()) / 1e3;
    state.counters["peak_MiB"] = peak_mib();
}

void BM_LoadGltfCutShortPictureNamed200Times(benchmark::State& state) {
    // Its last chunks cut off: the decoder inflates nearly every row before it fails.
    std::vector<std::uint8_t> png = black_png(16384, 4096, 8192);
    png.resize(png.size() - 200);
    load_failing_pictures(state, model_of_one_failing_picture(png, "image/png"));
}
BENCHMARK(BM_LoadGltfCutShortPictureNamed200Times)->Unit(benchmark::kMillisecond)->Iterations(1);

// The test drive's car of 64 body parts showing one 2048 x 2048 picture as colour and normal
// map, in a file of its own: every part made copies of its own (2.1 GB; 256 parts failed to
// allocate). Target: the pictures once, within the model's texture budget.
std::filesystem::path car_of_many_parts() {
    static BenchFolder kept;
    static const std::filesystem::path path = [] {
        std::string folder = (std::filesystem::temp_directory_path() / "korvath-bench-XXXXXX").string();
        if (::mkdtemp(folder.data()) == nullptr) std::abort();
        kept.path = folder;
        Rgba8Image picture = filled_image(2048, 2048, 0, 0, 0, 255);
        for (std::size_t i = 0; i < picture.pixels.size(); ++i) picture.pixels[i] = std::uint8_t(i * 7 % 251);
        test::GltfBuilder g;
        const int mat = g.material("paint", {1, 1, 1, 1}, g.texture(*encode_png(picture)));
        g.doc.materials.back().normalTexture.index = g.doc.materials.back().pbrMetallicRoughness.baseColorTexture.index;
        std::vector<Vec3> cube;
        for (const Vec3& c : test::cube_positions()) cube.push_back(c * Vec3{0.9f, 0.5f, 2.2f});
        std::vector<tinygltf::Primitive> parts;
        for (int k = 0; k < 64; ++k) parts.push_back(g.triangles(cube, {}, test::cube_indices(), mat));
        std::vector<int> children{g.node(g.mesh(std::move(parts)))};
        const char* wheels[] = {"WheelFrontL", "WheelFrontR", "WheelRearL", "WheelRearR"};
        for (int w = 0; w < 4; ++w) {
            std::vector<Vec3> tyre;
            for (const Vec3& c : test::cube_positions()) tyre.push_back(c * Vec3{0.1f, 0.3f, 0.3f});
            const int node = g.node(g.mesh({g.triangles(tyre, {}, test::cube_indices(), mat)}));
            g.doc.nodes.back().name = wheels[w];
            g.doc.nodes.back().translation = {w % 2 == 0 ? 0.8 : -0.8, 0.3, w < 2 ? 1.3 : -1.3};
            children.push_back(node);
        }
        g.root(g.node(-1, children));
        const std::filesystem::path file = std::filesystem::path(folder) / "car.glb";
        const std::vector<std::uint8_t> glb = g.glb();
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(glb.data()), std::streamsize(glb.size()));
        return file;
    }();
    return path;
}

void BM_LoadCarOf64PartsSharingAPicture(benchmark::State& state) {
    const std::filesystem::path path = car_of_many_parts();
    for (auto _ : state) {
        Result<LoadedCar> car = load_car_model(path);
        if (!car) state.SkipWithError(car.error().c_str());
        benchmark::DoNotOptimize(car);
    }
    state.counters["peak_MiB"] = peak_mib();
}
BENCHMARK(BM_LoadCarOf64PartsSharingAPicture)->Unit(benchmark::kMillisecond)->Iterations(3);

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
