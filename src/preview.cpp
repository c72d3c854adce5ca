#include "preview.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "assets.hpp"
#include "bridge.hpp"
#include "checks.hpp"
#include "export/dummies.hpp"
#include "loft.hpp"
#include "process.hpp"
#include "racing.hpp"
#include "resolve.hpp"
#include "track_meshes.hpp"
#include "workers.hpp"

namespace korvath {

namespace {

const Road* first_main_road(const Doc& doc) {
    for (const Road& r : doc.roads) {
        if (r.kind == RoadKind::Main) return &r;
    }
    return nullptr;
}

std::vector<RacingPoint> build_racing_line(const Lap* lap) {
    if (lap == nullptr || lap->samples.empty()) return {};
    // A closed lap repeats its first sample at the end.
    const std::size_t count = lap->closed ? lap->samples.size() - 1 : lap->samples.size();
    const RacingLine line = optimise_racing_line(lap->samples, count, lap->closed);
    return zip_line_points_with_speeds(line.points, line.speeds);
}

// What the rebuild makes of the props, and the props' caches, which the task that makes
// them owns while it runs.
struct PropResults {
    std::vector<SceneItem> props;
    PropCaches kept;
};

// The crossings and the checks that read them, and the checks' copy of the model table.
struct CheckResults {
    std::vector<RoadCrossing> crossings;
    std::vector<TrackIssue> issues;
    ModelTable models;
};

// Equal bit for bit (the placement's numbers) and by value (the texts): the same props
// give the same vertices, down to the sign of a zero.
bool same_props(std::span<const Prop> a, std::span<const Prop> b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const Prop& x = a[i];
        const Prop& y = b[i];
        if (x.model != y.model || x.solid != y.solid || x.image != y.image ||
            std::memcmp(&x.pos, &y.pos, sizeof x.pos) != 0 || std::memcmp(&x.rot, &y.rot, sizeof x.rot) != 0 ||
            std::memcmp(&x.scale, &y.scale, sizeof x.scale) != 0) {
            return false;
        }
    }
    return true;
}

// The head's batches as the cache keeps them: their keys apart from their meshes, which
// go into items.
void keep_head_batches(PropItemsCache& kept, std::vector<PropBatch> batches) {
    kept.head_items.clear();
    kept.head_items.reserve(batches.size());
    for (PropBatch& b : batches) kept.head_items.push_back(scene_item_of(std::exchange(b.mesh, {}), b.material));
    kept.head_batches = std::move(batches);
}

// The items of `props` from the kept head batches: a batch no later prop adds to is the
// head's own item, shared.
std::vector<SceneItem> items_after_head(const PropItemsCache& kept, ModelTable& models, std::span<const Prop> props,
                                        std::size_t head, std::span<const PackedImage> images) {
    std::vector<const MeshData*> meshes;
    meshes.reserve(kept.head_items.size());
    for (const SceneItem& item : kept.head_items) meshes.push_back(&*item.mesh);
    std::vector<std::uint8_t> grew;
    std::vector<PropBatch> batches = build_prop_meshes_after(models, props, head, *kept.head_batches, meshes, images, grew);
    std::vector<SceneItem> items;
    items.reserve(batches.size());
    for (std::size_t b = 0; b < batches.size(); ++b) {
        if (b < grew.size() && grew[b] == 0) {
            items.push_back(kept.head_items[b]);
        } else {
            items.push_back(scene_item_of(std::move(batches[b].mesh), std::move(batches[b].material)));
        }
    }
    return items;
}

// The props' items through the cache (see PropItemsCache); the first `head` props are the
// document's own.
std::vector<SceneItem> prop_scene_items(PropItemsCache& kept, ModelTable& models, const std::vector<Prop>& props,
                                        std::size_t head, const std::vector<PackedImage>& images) {
    const bool same_images = kept.images == images;
    const bool same = same_images && same_props(kept.props, props);
    const bool keep_all = std::exchange(kept.keep_every_item, false);
    if (same && kept.items) return *kept.items;
    const std::span<const Prop> own = std::span(props).first(head);
    const bool same_head = same_images && kept.head == head && kept.props.size() >= head &&
                           same_props(std::span(kept.props).first(head), own);
    const bool keep = same || keep_all;
    std::vector<SceneItem> items;
    if (same_head && kept.head_batches) {
        items = items_after_head(kept, models, props, head, images);
    } else if (same_head || keep) {
        keep_head_batches(kept, build_prop_meshes(models, own, images));
        items = items_after_head(kept, models, props, head, images);
    } else {
        items = named_meshes_to_scene_items(build_prop_meshes(models, props, images));
        kept.head_batches.reset();
        kept.head_items.clear();
    }
    if (!same) {
        kept.props = props;
        kept.images = images;
        kept.head = head;
    }
    kept.items = items;  // shared meshes: keeping them copies none
    return items;
}

// Models that the rebuild's table lacks, read once for both tasks that want them (the
// props' and the checks'): the first to ask reads them all while the other waits, and each
// table takes them. Read by each for its own table, a large glTF cost two parses and twice
// its memory on Open.
class ModelsToRead {
public:
    explicit ModelsToRead(std::vector<std::string> ids) : ids_(std::move(ids)) {}

    void into(ModelTable& table) {
        std::call_once(read_once_, [&] {
            for (const std::string& id : ids_) (void)model_by_id(read_, id);
        });
        for (const auto& [id, model] : read_) table.try_emplace(id, model);
    }

private:
    std::vector<std::string> ids_;
    std::once_flag read_once_;
    ModelTable read_;
};

// The models of `props` that `table` lacks, or null when it has them all.
std::shared_ptr<ModelsToRead> models_to_read(const ModelTable& table, std::span<const Prop> props) {
    std::vector<std::string> ids;
    const std::string* last = nullptr;
    for (const Prop& prop : props) {
        if (last != nullptr && *last == prop.model) continue;  // a run of one model, looked up once
        last = &prop.model;
        if (!table.contains(prop.model) && std::find(ids.begin(), ids.end(), prop.model) == ids.end()) {
            ids.push_back(prop.model);
        }
    }
    if (ids.empty()) return nullptr;
    return std::make_shared<ModelsToRead>(std::move(ids));
}

// The bytes of the meshes of a list of items.
std::size_t mesh_bytes(const std::vector<SceneItem>& items) {
    std::size_t bytes = 0;
    for (const SceneItem& item : items) {
        bytes += item.mesh->vertices.size() * sizeof(Vertex) + item.mesh->indices.size() * sizeof(std::uint32_t);
    }
    return bytes;
}

}  // namespace

std::vector<SceneItem> named_meshes_to_scene_items(std::vector<PropBatch> batches) {
    std::vector<SceneItem> items;
    items.reserve(batches.size());
    for (PropBatch& b : batches) items.push_back(scene_item_of(std::move(b.mesh), std::move(b.material)));
    return items;
}

std::vector<RacingPoint> zip_line_points_with_speeds(std::span<const Vec3> points, std::span<const float> speeds) {
    const std::size_t n = std::min(points.size(), speeds.size());
    std::vector<RacingPoint> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back({points[i], speeds[i]});
    return out;
}

MeshData unused_road_overlay(std::span<const std::vector<RoadSample>> samples, std::span<const RoadSpan> unused) {
    MeshData combined;
    std::vector<std::uint8_t> mask;
    for (const RoadSpan& span : unused) {
        if (span.road >= samples.size()) continue;
        const std::vector<RoadSample>& road = samples[span.road];
        if (road.size() < 2) continue;
        const std::size_t segments = road.size() - 1;
        mask.assign(segments, 0);
        const std::uint64_t end = std::min<std::uint64_t>(span.last, segments);
        for (std::uint64_t k = span.first; k < end; ++k) mask[k] = 1;
        append_mesh(combined, loft_profiles_preview(road, mask, 4.0f, 4.0f));
    }
    return combined;
}

SceneItem unused_road_overlay_item(MeshData strip) {
    SingleMaterial dark;
    dark.colour = solid_colour_texture(Vec4{0.06f, 0.06f, 0.08f, 1.0f});
    SceneItem item = scene_item_of(std::move(strip), dark);
    item.opacity = 0.6f;
    return item;
}

void rebuild_preview_scene(App& app) {
    RebuildCaches& caches = app.caches(RebuildKey{});
    UiCaches& ui = caches.ui;
    RebuildRequest& request = app.rebuild_request;
    const bool opened = std::exchange(request.opened, false);
    if (opened) caches.props.items.keep_every_item = true;
    caches.props.models.merge(request.models);
    request.models.clear();  // of ids the table held already: it keeps its own
    // The live document's bridges follow its crossings, without an undo step. The roads'
    // samples are remembered from one rebuild to the next.
    ResolvedRoads resolved_roads = reanchor_and_resolve_roads(app.doc, ui.road_samples);
    Doc& resolved = resolved_roads.doc;
    Workers& workers = shared_workers();
    // The automatic props are placed while this thread samples the roads: until they are
    // in, only the roads and the layouts of the document are read.
    Task<std::vector<Prop>> automatic = workers.start([&resolved_roads] { return resolved_automatic_props(resolved_roads); });

    const std::uint64_t layouts = resolved.layouts.size();
    app.layout_index = std::min(app.layout_index, std::max<std::uint64_t>(layouts, 1) - 1);

    // Every road sampled once and the layout's lap built once, for the dummies, the track,
    // the overlay, the crossings and the racing line.
    const std::vector<std::vector<RoadSample>> samples = sample_all_roads_1m(resolved.roads, ui.road_samples);
    const Layout layout = layout_by_index(resolved, app.layout_index);
    {
        std::vector<Prop> placed = automatic.get();
        resolved.props.insert(resolved.props.end(), std::make_move_iterator(placed.begin()),
                              std::make_move_iterator(placed.end()));
    }

    // The props, the crossings with the checks that read them, and the lap with all that
    // stands on it (the dummies, the furniture, the overlay, the racing line) are built on
    // the worker pool while this thread builds the roads' sections with the rest of the
    // pool. The props' task owns the props' caches until it hands them back, while this
    // thread keeps the others. The model table has no lock, so the checks read a copy of it
    // (the models shared), and a model neither has yet is read once for both. Every step
    // writes its own result and they are put together in the fixed order, so the outcome is
    // the sequential one.
    const std::shared_ptr<ModelsToRead> unread = models_to_read(caches.props.models, resolved.props);
    Task<CheckResults> checks =
        workers.start([models = caches.props.models, unread, &resolved, &samples, &workers]() mutable {
            CheckResults out;
            out.models = std::move(models);
            if (unread) unread->into(out.models);
            out.crossings = find_road_crossings(resolved.roads, samples, workers);
            out.issues = run_track_checks(resolved, out.models, samples, out.crossings, workers);
            return out;
        });
    const std::size_t own_props = std::min(app.doc.props.size(), resolved.props.size());
    Task<PropResults> props = workers.start([kept = std::move(caches.props), unread, &resolved, own_props]() mutable {
        if (unread) unread->into(kept.models);
        PropResults out;
        out.props = prop_scene_items(kept.items, kept.models, resolved.props, own_props, resolved.images);
        out.kept = std::move(kept);
        return out;
    });
    // The lap's task builds the lap, starts the racing line and the overlay that read it,
    // and builds the dummies and the furniture itself: queued behind the others as a task of
    // its own, the furniture came in last. This thread takes all of it once that task is done.
    std::optional<Result<Lap>> lap;
    std::vector<AcDummy> dummies;
    Task<std::vector<RacingPoint>> racing;
    Task<MeshData> overlay;
    std::vector<SceneItem> along_lap;
    const bool racing_line = app.show_racing_line;
    Task<void> lap_task = workers.start([&] {
        lap.emplace(build_layout_lap(resolved, samples, layout));
        if (!*lap) return;
        const Lap* built = &**lap;
        // The racing line, the longest of them, is started first and on its own.
        if (racing_line) racing = workers.start([built] { return build_racing_line(built); });
        Result<std::vector<AcDummy>> made = build_ac_dummies(resolved.roads, *built, layout);
        if (made.ok()) dummies = std::move(made).value();
        overlay = workers.start([&samples, built] { return unused_road_overlay(samples, built->unused); });
        along_lap = build_track_lap_items(resolved, samples, layout, *built, dummies, workers, 0.02f);
    });

    // The track floats a little above its built height, so the terrain (cut 5 cm under the
    // roads, shaped later by a job) never shows through it.
    std::vector<SceneItem> track = build_track_section_items(resolved, samples, workers, ui.sections, 0.02f);
    lap_task.get();
    for (SceneItem& item : along_lap) track.push_back(std::move(item));
    app.dummies = std::move(dummies);  // the furniture is done reading them
    MeshData marks;
    const Road* main = first_main_road(app.doc);
    if (main) {
        const Paint& paint = main->profile.paint;
        marks = paint_gate_markings(select_start_dummies(app.dummies, paint.start_line, paint.grid_boxes));
        raise_mesh(marks, 0.02f);
    }
    PropResults prop_results = props.get();
    caches.props = std::move(prop_results.kept);
    CheckResults check_results = checks.get();
    caches.props.models.merge(check_results.models);
    app.issues = std::move(check_results.issues);
    std::vector<SceneItem> items;
    items.reserve(track.size() + prop_results.props.size() + 2);
    for (SceneItem& item : track) items.push_back(std::move(item));
    if (main) items.push_back(scene_item_of(std::move(marks), material_by_name("paint_white")));
    for (SceneItem& item : prop_results.props) items.push_back(std::move(item));
    MeshData overlay_strip = overlay.valid() ? overlay.get() : MeshData{};
    if (!overlay_strip.indices.empty()) items.push_back(unused_road_overlay_item(std::move(overlay_strip)));
    app.crossings = std::move(check_results.crossings);
    app.racing_line = racing.valid() ? racing.get() : std::vector<RacingPoint>{};

    app.resolved_props = std::move(resolved.props);
    app.resolved_roads = std::move(resolved.roads);

    auto scene = std::make_shared<SceneSnapshot>();
    scene->track = SceneList{std::make_shared<const std::vector<SceneItem>>(std::move(items)),
                             app.scene->track.version + 1};
    scene->terrain = app.terrain_items;
    scene->scenery = app.scenery_items;
    app.scene = std::move(scene);

    // Every edit is followed by a terrain-shaping job that conforms the ground to the roads.
    app.terrain_dirty = true;

    // Room for the meshes the first edit builds, made resident now: the heap holds none
    // yet, and the first edit faulted in its pages one by one, a stall of several steady
    // frames on a big project.
    if (opened) warm_free_heap(mesh_bytes(*app.scene->track.items));
}

}  // namespace korvath
