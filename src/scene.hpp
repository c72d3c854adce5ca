#pragma once
// What the 3D view draws: render items and the immutable, versioned snapshot of them that
// the editor hands to the renderer. No GL here; the renderer uploads a list again only
// when its version differs from the one it uploaded last.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "assets.hpp"
#include "mesh.hpp"

namespace korvath {

// A mesh that is never changed once made, shared by every list that holds it: a rebuild
// hands the meshes it kept from the last one on to the new scene (and the renderer sees
// that they are the ones it uploaded) instead of copying tens of megabytes each frame.
// The default is the empty mesh. Equality compares contents; same() asks for the one mesh.
class SharedMesh {
public:
    SharedMesh() = default;
    SharedMesh(MeshData mesh) : mesh_(std::make_shared<const MeshData>(std::move(mesh))) {}  // NOLINT: implicit

    const MeshData& operator*() const { return mesh_ ? *mesh_ : empty(); }
    const MeshData* operator->() const { return &**this; }
    bool same(const SharedMesh& other) const { return mesh_ == other.mesh_; }
    friend bool operator==(const SharedMesh& a, const SharedMesh& b) { return a.same(b) || *a == *b; }

private:
    friend class WeakMesh;
    explicit SharedMesh(std::shared_ptr<const MeshData> mesh) : mesh_(std::move(mesh)) {}
    static const MeshData& empty() {
        static const MeshData none;
        return none;
    }
    std::shared_ptr<const MeshData> mesh_;
};

// A mesh known by identity without being kept: lock() gives the mesh back while some list
// still holds it, and the empty mesh once none does. An address alone could name a newer
// mesh made where a freed one was.
class WeakMesh {
public:
    WeakMesh() = default;
    explicit WeakMesh(const SharedMesh& mesh) : mesh_(mesh.mesh_) {}
    SharedMesh lock() const { return SharedMesh(mesh_.lock()); }

private:
    std::weak_ptr<const MeshData> mesh_;
};

// One item the renderer draws. An item whose opacity is below 1 is drawn blended.
struct SceneItem {
    SharedMesh mesh;
    MaterialRef material;  // a library material, or the terrain's multilayer material
    float gloss = 0.0f;
    float metalness = 0.0f;
    float opacity = 1.0f;
    bool grid = false;                  // the ground grid may show on it (the terrain item only)
    std::optional<DistanceBand> range;  // drawn only at eye distances within it (tree batches)
};

// An item with the default render settings: gloss and metalness 0, opaque, no ground grid,
// drawn at every distance.
inline SceneItem scene_item_of(SharedMesh mesh, MaterialRef material) {
    SceneItem item;
    item.mesh = std::move(mesh);
    item.material = std::move(material);
    return item;
}

// A shared list of items that is never changed once made, and its version.
struct SceneList {
    std::shared_ptr<const std::vector<SceneItem>> items = std::make_shared<const std::vector<SceneItem>>();
    std::uint64_t version = 0;
};

// A new list of `items` whose version is one past `previous`'s (1 when there is none).
inline SceneList next_scene_list(std::vector<SceneItem> items, const std::optional<SceneList>& previous) {
    return {std::make_shared<const std::vector<SceneItem>>(std::move(items)), previous ? previous->version + 1 : 1};
}

// What the renderer draws in a frame: the track (the preview rebuild's; version 0 at start,
// one more per rebuild), and the terrain and the scenery (trees), absent until their first
// list arrives. A change makes a new snapshot that shares the unchanged lists.
struct SceneSnapshot {
    SceneList track;
    std::optional<SceneList> terrain;
    std::optional<SceneList> scenery;
};

using SharedScene = std::shared_ptr<const SceneSnapshot>;

}  // namespace korvath
