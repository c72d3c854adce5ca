#include "mesh.hpp"

namespace korvath {

void append_mesh(MeshData& dst, MeshData&& src) {
    if (dst.vertices.empty() && dst.indices.empty()) {
        dst = std::move(src);
        return;
    }
    // The count is taken modulo 2^32 on purpose: indices are 32-bit and wrap like them.
    const auto base = static_cast<std::uint32_t>(dst.vertices.size());
    dst.vertices.insert(dst.vertices.end(), src.vertices.begin(), src.vertices.end());
    dst.indices.reserve(dst.indices.size() + src.indices.size());
    for (std::uint32_t i : src.indices) dst.indices.push_back(base + i);
    src = MeshData{};
}

}  // namespace korvath
