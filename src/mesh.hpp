#pragma once
// Triangle meshes in the one vertex format of the program, and the scene item that the
// track builders hand to the 3D view, the test-drive world and the kn5 export.
//
// Texture coordinates are in texture repeats: a builder divides metres by the material's
// tile_m (or a fixed divisor); neither the mesh nor its material carries a tiling factor.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "assets.hpp"
#include "vec.hpp"

namespace korvath {

// Eleven floats, 44 bytes: uploaded to the GPU as they are (shader inputs 0..3) and written
// by the kn5 writer byte for byte.
struct Vertex {
    Vec3 pos{0.0f};      // local world metres (x east, y up, z south)
    Vec3 normal{0.0f};   // unit surface normal
    Vec2 uv{0.0f};       // texture coordinates in repeats
    Vec3 tangent{0.0f};  // unit, in the surface plane; orients the normal map (road strips:
                         // the direction of travel)

    bool operator==(const Vertex&) const = default;
};
static_assert(sizeof(Vertex) == 44, "Vertex is eleven tightly packed floats");
static_assert(std::is_standard_layout_v<Vertex> && std::is_trivially_copyable_v<Vertex>);
static_assert(offsetof(Vertex, normal) == 12 && offsetof(Vertex, uv) == 24 &&
              offsetof(Vertex, tangent) == 32);

// The allocator of vertex lists. A list grown by resize() without a value is left as its
// memory was, not filled with zeros: the lists grown that way (the loft's on the pool, the
// terrain's) are written whole next, and the fill cost as much as a tenth of a road's
// rebuild. Every other way of adding a vertex (push_back, insert, resize with a value)
// constructs it as std::allocator would.
template <class T>
struct NoFillAllocator : std::allocator<T> {
    using value_type = T;
    template <class U>
    struct rebind {
        using other = NoFillAllocator<U>;
    };
    NoFillAllocator() = default;
    template <class U>
    NoFillAllocator(const NoFillAllocator<U>&) noexcept {}
    template <class U>
    void construct(U*) noexcept {
        static_assert(std::is_trivially_copyable_v<U> && std::is_trivially_destructible_v<U>,
                      "only elements whose bytes are all there is to them are left unwritten");
    }
    template <class U, class A, class... Rest>
    void construct(U* p, A&& a, Rest&&... rest) {
        std::construct_at(p, std::forward<A>(a), std::forward<Rest>(rest)...);
    }
    // A list of 8 MiB and more takes a block rounded up to a sixteenth of its power of two.
    // A drag rebuilds a road's lists a little longer or shorter each frame, as the last
    // frame's are freed: rounded, the new lists fit the blocks the old ones left, where
    // blocks of every size made the heap grow around the gaps frame after frame.
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(block_bytes(n * sizeof(T)))); }
    void deallocate(T* p, std::size_t) noexcept { ::operator delete(p); }
    static std::size_t block_bytes(std::size_t bytes) {
        if (bytes < (std::size_t{8} << 20)) return bytes;
        const std::size_t step = std::bit_floor(bytes) >> 4;
        return bytes > std::numeric_limits<std::size_t>::max() - step ? bytes : (bytes + step - 1) / step * step;
    }
};

using VertexList = std::vector<Vertex, NoFillAllocator<Vertex>>;

// A triangle list: every three consecutive indices form one triangle, each below the
// vertex count. A mesh with vertices but no indices draws nothing and counts as empty.
struct MeshData {
    VertexList vertices;
    std::vector<std::uint32_t> indices;

    bool operator==(const MeshData&) const = default;
};

// One item of the built scene. `object` is a fixed word naming what the item is ("road",
// "kerb", "sausage", "verge", "barrier", "posts", "paint", "bridge", "closure", ...);
// `physics`, when present, is the collision surface: "ROAD", "KERB", "GRASS", "SAND" or
// "WALL". Items without physics are seen but not collided with.
struct SceneMesh {
    // An item holding its mesh: `shared` is unset.
    SceneMesh() = default;
    SceneMesh(MeshData mesh_, MaterialRef material_, std::string object_, std::optional<std::string> physics_)
        : mesh(std::move(mesh_)), material(std::move(material_)), object(std::move(object_)),
          physics(std::move(physics_)) {}

    MeshData mesh;
    MaterialRef material;
    std::string object;
    std::optional<std::string> physics;
    // Set in place of `mesh` (then empty) where the geometry is shared: the export's section
    // cache hands the same road meshes to every layout's scene.
    std::shared_ptr<const MeshData> shared;
};

// The item's geometry, wherever it is held.
inline const MeshData& geometry_of(const SceneMesh& item) { return item.shared ? *item.shared : item.mesh; }

// The distances from the viewer, in metres, over which an item is drawn: from near_m up to
// far_m (tree batches: full models 0-250, impostors 250-3000 or 0-3000).
struct DistanceBand {
    float near_m = 0.0f;
    float far_m = 0.0f;
    bool operator==(const DistanceBand&) const = default;
};

// Appends `src` to `dst`: its vertices in order, then each index i as base + i, where base
// is dst's vertex count before the call (32-bit unsigned addition). Nothing is merged,
// dropped or validated.
void append_mesh(MeshData& dst, MeshData&& src);

// Every vertex's y raised by `dy` metres.
void raise_mesh(MeshData& mesh, float dy);

class Workers;

// raise_mesh on every mesh of the list, in runs spread over `workers` (none: in order here):
// a track holds millions of vertices.
void raise_meshes(std::span<SceneMesh> meshes, float dy, Workers* workers);

}  // namespace korvath
