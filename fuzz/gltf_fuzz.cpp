// Any bytes as a compiled-in glTF model (binary or JSON): a model or a message, never a
// crash, a hang or an unchecked read. Every part that loads holds whole triangles naming
// its own vertices.
#include <cstddef>
#include <cstdint>
#include <span>

#include "gltf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const korvath::Result<korvath::PropModel> model =
        korvath::load_gltf_model(korvath::GltfSource(std::span<const std::uint8_t>(data, size)), "fuzz.glb");
    if (!model) {
        if (model.error().empty()) __builtin_trap();
        return 0;
    }
    for (const korvath::ModelMesh& part : (*model)->meshes) {
        if (part.mesh.indices.size() % 3 != 0) __builtin_trap();
        for (const std::uint32_t i : part.mesh.indices) {
            if (i >= part.mesh.vertices.size()) __builtin_trap();
        }
    }
    return 0;
}
