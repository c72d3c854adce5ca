#pragma once
// What the preview rebuild, the stroke preview and the shaping install keep from one run to
// the next so that the next one need not make it again, each cache beside what it was made
// from. The App holds it; only those writers can name the key that opens it for writing
// (App::caches(RebuildKey)), every other reader gets it const. The rebuild writes the props'
// part on a worker while the UI thread writes the rest, so the two are separate types and
// the worker's task owns its part while it runs.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge.hpp"
#include "checks.hpp"
#include "doc.hpp"
#include "export/dummies.hpp"
#include "grid.hpp"
#include "lap.hpp"
#include "props.hpp"
#include "racing.hpp"
#include "resolve.hpp"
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

// The last two values a cache made. An undo or a redo brings back the inputs of the rebuild
// before the last, so what that one made is still there to be found.
template <class T>
struct LastTwo {
    std::optional<T> last;
    std::optional<T> before;

    // The kept value that `same` accepts, made the last; null when neither is.
    template <class F>
    T* find(F&& same) {
        if (last && same(*last)) return &*last;
        if (before && same(*before)) {
            std::swap(last, before);
            return &*last;
        }
        return nullptr;
    }
    // Keeps `value` as the last, and the last as the one before.
    T& keep(T value) {
        before = std::move(last);
        last = std::move(value);
        return *last;
    }
};

// Each resolved road of the last rebuild with two stamps, which a rebuild renews where the
// road differs from the one kept: `shape` where what the laps, their dummies and the layout
// checks read of it differs (kind, closed, its control points' positions and widths, its 1 m
// samples, bit for bit), `whole` where anything of the record or its samples does. A cache
// entry keeps the stamps of the roads it read; equal stamps are equal inputs, however many
// rebuilds lie between (stamps are never reused).
// The road as it was before the last change is kept with its stamps too, so that an undo
// finds the stamps it had.
struct RoadStamps {
    struct Stamped {
        Road road;
        std::vector<RoadSample> samples;
        std::uint64_t shape = 0;
        std::uint64_t whole = 0;
    };
    std::vector<LastTwo<Stamped>> roads;  // by road index
    std::uint64_t next = 1;
};

// The stamps of every road of one rebuild, by road index.
struct RoadVersions {
    std::vector<std::uint64_t> shape;
    std::vector<std::uint64_t> whole;
};

// One layout's lap with what stands on it alone, kept while the layout and what it reads of
// the roads are as they were: the shapes of the main road, the pit road and the shortcuts,
// and of the others what makes them none of these.
struct LayoutLapEntry {
    Layout layout;
    std::vector<std::uint64_t> roads;
    Result<Lap> lap = Error{};
    Result<std::vector<AcDummy>> dummies = Error{};
    LayoutFindings findings;
    std::optional<SceneItem> overlay;  // over the roads the layout leaves out; none: no strip
    std::optional<RacingLine> racing_line;  // once asked for
};

// The furniture and the closures along the current layout's lap (raised as the track is),
// kept while the layout, the furniture switches and every road as a whole are as they were:
// the furniture reads the rows of the roads the lap runs on and the samples of all of them.
struct AlongLapItems {
    Layout layout;
    std::vector<std::uint64_t> wholes;
    Furniture furniture;
    std::vector<SceneItem> items;
};

// The bridges' items, which read every road and its samples.
struct BridgeItems {
    std::vector<std::uint64_t> wholes;
    std::vector<SceneItem> items;
};

// The crossings of the resolved roads, which read of each road its samples and whether it is
// closed (both in its shape): a search of the pairs with a road changed since.
struct CrossingsKept {
    std::vector<std::uint64_t> shapes;
    CrossingSearch search;
};

// The solid props' findings (solid_prop_findings), which read the solid props, their
// models (by identity: a model table entry never changes once made) and every road.
struct SolidPropFindings {
    std::vector<Prop> solid;
    std::vector<const void*> models;  // per solid prop; null where the model does not load
    std::vector<std::uint64_t> wholes;
    std::vector<TrackIssue> findings;
    SolidPropSearch search;  // for the next search of these props and models to keep from
};

// What the rebuild keeps of the lap side of the track and of the checks.
struct TrackCaches {
    ReanchorSearch reanchor;  // the re-anchoring's crossings of the joined roads
    RoadStamps stamps;
    std::vector<LastTwo<LayoutLapEntry>> layouts;  // by layout index
    LastTwo<AlongLapItems> along_lap;
    LastTwo<BridgeItems> bridges;
    LastTwo<CrossingsKept> crossings;
    LastTwo<SolidPropFindings> solid_props;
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
    TrackCaches track;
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
