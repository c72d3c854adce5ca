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
    const std::size_t at = dst.indices.size();
    dst.indices.insert(dst.indices.end(), src.indices.begin(), src.indices.end());
    // Re-based in place, in one pass the compiler can vectorise.
    std::uint32_t* moved = dst.indices.data() + at;
    for (std::size_t k = 0, n = src.indices.size(); k < n; ++k) moved[k] += base;
    src = MeshData{};
}

}  // namespace korvath
