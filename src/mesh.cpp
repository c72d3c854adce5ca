/*
 * Joins triangle meshes and lifts them vertically. Appending copies vertices and shifts the copied
 * indices past the vertices already there, or simply takes over the source's buffers when the
 * target is empty. Lifting a whole scene cuts the vertex lists into runs and hands these to the
 * workers.
 */
#include "mesh.hpp"

#include <algorithm>

#include "workers.hpp"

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
    // With 4 vertices already in dst, src's triangle 0, 1, 2 becomes 4, 5, 6.
    for (std::size_t k = 0, n = src.indices.size(); k < n; ++k) moved[k] += base;
    src = MeshData{};
}

void raise_mesh(MeshData& mesh, float dy) {
    for (Vertex& v : mesh.vertices) v.pos.y += dy;
}

void raise_meshes(std::span<SceneMesh> meshes, float dy, Workers* workers) {
    constexpr std::size_t kRun = 16384;
    struct Run {
        MeshData* mesh;
        std::size_t first, last;
    };
    std::vector<Run> runs;
    for (SceneMesh& m : meshes) {
        // An item whose geometry sits in `shared` has an empty mesh here and so gets no run.
        const std::size_t n = m.mesh.vertices.size();
        // 40000 vertices give the runs 0-16384, 16384-32768 and 32768-40000. Runs never overlap,
        // so they can be raised in any order without locking.
        for (std::size_t k = 0; k < n; k += kRun) runs.push_back({&m.mesh, k, std::min(n, k + kRun)});
    }
    const auto raise_run = [&](std::size_t r) {
        Vertex* v = runs[r].mesh->vertices.data();
        for (std::size_t k = runs[r].first; k < runs[r].last; ++k) v[k].pos.y += dy;
    };
    for_each_on(workers, runs.size(), raise_run);
}

}  // namespace korvath
