// Any bytes as a compiled-in glTF model (binary or JSON): a model or a message, never a
// crash, a hang or an unchecked read. Every part that loads holds whole triangles naming
// its own vertices at finite positions; the document's buffers and the model's textures
// (each picture at most the export's size, every texture counted with the editor's copy)
// stay within the model's budgets.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <set>
#include <span>

#include <tiny_gltf.h>

#include "export/dds.hpp"
#include "fuzz_entry_points.hpp"
#include "gltf.hpp"

namespace {

std::uint64_t mip_chain_bytes(std::uint64_t w, std::uint64_t h) {
    std::uint64_t bytes = 0;
    for (;;) {
        bytes += w * h * 4;
        if (w <= 1 && h <= 1) return bytes;
        w = w > 1 ? w / 2 : 1;
        h = h > 1 ? h / 2 : 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const korvath::Result<korvath::PropModel> model = korvath::load_gltf_model(korvath::GltfSource(bytes), "fuzz.glb");
    if (!model) {
        if (model.error().empty()) __builtin_trap();
        return 0;
    }
    std::set<const korvath::Rgba8Image*> pixels;
    std::uint64_t texture_bytes = 0;
    const auto count = [&](const korvath::TextureRef& t) {
        if (!t.image || t.shared) return;  // a solid colour of the library, not the model's
        if (t.image->width > korvath::max_dds_side || t.image->height > korvath::max_dds_side) __builtin_trap();
        if (pixels.insert(t.image.get()).second) texture_bytes += t.image->pixels.size();
        texture_bytes += mip_chain_bytes(t.image->width, t.image->height);
    };
    for (const korvath::ModelMesh& part : (*model)->meshes) {
        if (part.mesh.indices.size() % 3 != 0) __builtin_trap();
        for (const std::uint32_t i : part.mesh.indices) {
            if (i >= part.mesh.vertices.size()) __builtin_trap();
        }
        for (const korvath::Vertex& v : part.mesh.vertices) {
            if (!std::isfinite(v.pos.x) || !std::isfinite(v.pos.y) || !std::isfinite(v.pos.z)) __builtin_trap();
        }
        if (const auto* m = std::get_if<korvath::SingleMaterial>(&part.material)) {
            count(m->colour);
            if (m->normal) count(*m->normal);
        }
    }
    if (texture_bytes > korvath::kMaxModelTextureBytes) __builtin_trap();

    const korvath::Result<korvath::GltfDocument> doc = korvath::read_gltf_document(korvath::GltfSource(bytes));
    if (!doc) __builtin_trap();  // it loaded a moment ago
    std::uint64_t buffer_bytes = 0;
    for (const tinygltf::Buffer& b : (*doc)->buffers) buffer_bytes += b.data.size();
    if (buffer_bytes > korvath::kMaxModelFileBytes) __builtin_trap();
    return 0;
}
