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

// One item the renderer draws. An item whose opacity is below 1 is drawn blended.
struct SceneItem {
    MeshData mesh;
    MaterialRef material;  // a library material, or the terrain's multilayer material
    float gloss = 0.0f;
    float metalness = 0.0f;
    float opacity = 1.0f;
    bool grid = false;                  // the ground grid may show on it (the terrain item only)
    std::optional<DistanceBand> range;  // drawn only at eye distances within it (tree batches)
};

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
