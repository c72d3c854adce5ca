#pragma once
// What the preview rebuild, the stroke preview and the shaping install keep from one run to
// the next so that the next one need not make it again, each cache beside what it was made
// from. The App holds it; only those writers can name the key that opens it for writing
// (App::caches(RebuildKey)), every other reader gets it const. The rebuild writes the props'
// part on a worker while the UI thread writes the rest, so the two are separate types and
// the worker's task owns its part while it runs.

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "doc.hpp"
#include "grid.hpp"
#include "props.hpp"
#include "road.hpp"
#include "road_mesh.hpp"
#include "scene.hpp"

namespace korvath {

struct App;
class Host;

// The scene items the preview rebuild made of the resolved props, kept while the props and
// the images are the same: a change elsewhere need not place thousands of props again (the
// items share their meshes, so keeping and handing them back copies none). The batches of
// the document's own props (the first `head` of the resolved ones) are kept too once the
// head came through a rebuild unchanged, for a rebuild in which only the automatic props
// after them moved: a drag of the main road moves its billboards.
struct PropItemsCache {
    std::vector<Prop> props;
    std::vector<PackedImage> images;
    std::optional<std::vector<SceneItem>> items;
    std::size_t head = 0;
    // The head's batches: their keys (meshes left empty) and their items, whose meshes the
    // items of a rebuild share wherever no automatic prop adds to a batch.
    std::optional<std::vector<PropBatch>> head_batches;
    std::vector<SceneItem> head_items;
    // The next build keeps the head's batches even though the props changed (the first
    // build of an editor and of an opened project). Cleared by every build.
    bool keep_every_item = true;
};

// The ground material of the last stroke preview and what it came from. With a paint
// layer the material follows the layer and the terrain's shape, never its heights, so the
// previews of a sculpt stroke keep it instead of making the 1025 x 1025 mask again.
struct StrokeGroundMaterial {
    std::weak_ptr<const PaintGrid> paint;  // compared by identity
    GridShape shape;
    std::array<std::string, 4> ground;
    std::optional<MaterialRef> material;
};

// Written by the rebuild's props task, on a worker, while the UI thread builds the track.
struct PropCaches {
    ModelTable models;     // models of placed props, failures kept; keyed by model id
    PropItemsCache items;  // the props' items, for the next rebuild
};

// Written on the UI thread only.
struct UiCaches {
    SectionItemCache sections;           // every road's section items, for the next rebuild
    StrokeGroundMaterial stroke_ground;  // the last stroke preview's ground material
    // The last shaping's heights, with the roads' cuts and embankments: the ground the view
    // shows, whose slopes the automatic paint follows. Null until a shaping is in.
    std::shared_ptr<const HeightGrid> shaped_terrain;
    // What shaped_terrain was conformed from: the sculpted heights (by identity) and the
    // resolved roads. Any edit of either leaves it out of date until the next shaping.
    std::weak_ptr<const HeightGrid> shaped_from;
    std::vector<Road> shaped_roads;
    // The roads' 1 m samples of the last rebuild, by road record: a drag changes one road,
    // and the rebuild that follows samples the others as they were.
    RoadSampleMemo road_samples;
};

struct RebuildCaches {
    PropCaches props;
    UiCaches ui;
};

// What may be asked of the next rebuild by those who may not write its caches.
struct RebuildRequest {
    // Open: the next rebuild is an opened project's first. It readies the batches of the
    // document's own props for edits that move only the automatic ones, and makes room in
    // the heap for what the first edit builds.
    bool opened = false;
    // Models a panel loaded that the rebuild's table lacks, failures too: the rebuild takes
    // them into its table, so a file is still read once.
    ModelTable models;
};

// The key to writing an App's caches; only their writers can make one.
class RebuildKey {
    RebuildKey() = default;
    friend void rebuild_preview_scene(App& app);
    friend void poll_shaping(App& app);
    friend void preview_or_start_shaping(App& app, Host& host);
    friend void install_height_grid(App& app, HeightGrid heights);
    friend void adopt_shaped_ground(App& app, std::vector<float> heights, const std::shared_ptr<const HeightGrid>& from,
                                    std::vector<Road> roads);
    friend struct RebuildCachesForTests;  // tests set up a state no edit reaches
};

}  // namespace korvath
