#include "preview.hpp"

#include <algorithm>
#include <cstring>
#include <latch>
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


// What the rebuild makes of the props, and the props' caches, which the task that makes
// them owns while it runs.
struct PropResults {
    std::vector<SceneItem> props;
    PropCaches kept;
};

// The crossings and the solid props' findings with what they are kept in (which the checks'
// task owns while it runs), and the checks' copy of the model table.
struct CheckResults {
    LastTwo<CrossingsKept> crossings;
    LastTwo<SolidPropFindings> solid;
    std::vector<RoadCrossing> found;
    std::vector<TrackIssue> solid_findings;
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


// Equal bit for bit (a NaN included, -0 apart from +0).
template <class T>
bool same_bits(std::span<const T> a, std::span<const T> b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size_bytes()) == 0);
}

// Whether what the laps, the dummies and the layout checks read of a road's record is the
// same: its kind, whether it is closed, and its control points' positions and widths.
bool same_shape(const Road& a, const Road& b) {
    if (a.kind != b.kind || a.closed != b.closed || a.points.size() != b.points.size()) return false;
    for (std::size_t i = 0; i < a.points.size(); ++i) {
        const CtrlPt& x = a.points[i];
        const CtrlPt& y = b.points[i];
        if (std::memcmp(&x.pos, &y.pos, sizeof x.pos) != 0 || std::memcmp(&x.width, &y.width, sizeof x.width) != 0) {
            return false;
        }
    }
    return true;
}

// The stamps of this rebuild's roads (see RoadStamps), the kept roads brought up to date.
RoadVersions stamp_roads(RoadStamps& stamps, std::span<const Road> roads,
                         std::span<const std::vector<RoadSample>> samples) {
    const std::size_t count = std::min(roads.size(), samples.size());
    stamps.roads.resize(count);
    RoadVersions out;
    out.shape.resize(count);
    out.whole.resize(count);
    for (std::size_t r = 0; r < count; ++r) {
        LastTwo<RoadStamps::Stamped>& kept = stamps.roads[r];
        const RoadStamps::Stamped* now = kept.find([&](const RoadStamps::Stamped& k) {
            return same_bits<RoadSample>(k.samples, samples[r]) && k.road == roads[r];
        });
        if (now == nullptr) {
            RoadStamps::Stamped made;
            const RoadStamps::Stamped* last = kept.last ? &*kept.last : nullptr;
            const bool same_samples = last != nullptr && same_bits<RoadSample>(last->samples, samples[r]);
            made.shape = same_samples && same_shape(last->road, roads[r]) ? last->shape : stamps.next++;
            made.whole = stamps.next++;
            made.road = roads[r];
            made.samples = samples[r];
            now = &kept.keep(std::move(made));
        }
        out.shape[r] = now->shape;
        out.whole[r] = now->whole;
    }
    return out;
}

// What the laps, their dummies and the layout checks read of the roads, one word per road:
// the shape stamp of the main road, of the first pit road and of every shortcut, and of
// every other road its kind and whether it has 2 or 3 points (which picks the main road and
// the pit road), set apart from the stamps by the top bit.
std::vector<std::uint64_t> lap_inputs(std::span<const Road> roads, const std::vector<std::uint64_t>& shape) {
    const std::optional<std::size_t> main = lap_main_road(roads);
    const std::optional<std::size_t> pit = first_pit_road(roads);
    std::vector<std::uint64_t> key(shape.size());
    for (std::size_t r = 0; r < shape.size(); ++r) {
        if (r == main || r == pit || roads[r].kind == RoadKind::Shortcut) {
            key[r] = shape[r];
        } else {
            key[r] = (std::uint64_t{1} << 63) | (std::uint64_t(roads[r].kind) << 8) |
                     std::min<std::uint64_t>(roads[r].points.size(), 3);
        }
    }
    return key;
}

// A layout's lap and what stands on it alone.
LayoutLapEntry layout_lap_entry(const Doc& doc, std::span<const std::vector<RoadSample>> samples, const Layout& layout,
                                const std::vector<std::uint64_t>& roads) {
    LayoutLapEntry entry;
    entry.layout = layout;
    entry.roads = roads;
    entry.lap = build_layout_lap(doc, samples, layout);
    entry.dummies = entry.lap ? build_ac_dummies(doc.roads, *entry.lap, layout, samples)
                              : Result<std::vector<AcDummy>>(entry.lap.failure());
    entry.findings = layout_findings(doc, samples, layout, entry.lap, entry.dummies);
    return entry;
}

// The crossings of the resolved roads, searched again only for the pairs with a road that
// changed since the kept search.
const CrossingsKept& crossings_of(LastTwo<CrossingsKept>& kept, std::span<const Road> roads,
                                  std::span<const std::vector<RoadSample>> samples,
                                  const std::vector<std::uint64_t>& shapes, Workers& workers) {
    if (const CrossingsKept* same = kept.find([&](const CrossingsKept& k) { return k.shapes == shapes; })) return *same;
    const std::vector<std::span<const RoadSample>> views(samples.begin(), samples.end());
    CrossingsKept out;
    out.shapes = shapes;
    if (kept.last && kept.last->search.complete) {
        std::vector<std::uint8_t> changed(shapes.size(), 1);
        for (std::size_t r = 0; r < std::min(shapes.size(), kept.last->shapes.size()); ++r) {
            changed[r] = kept.last->shapes[r] != shapes[r] ? 1 : 0;
        }
        out.search = search_road_crossings_again(kept.last->search, roads, views, changed, workers);
    } else {
        out.search = search_road_crossings(roads, views, workers);
    }
    return kept.keep(std::move(out));
}

// The solid props' findings, kept while the solid props, their models and the roads are.
const SolidPropFindings& solid_props_of(LastTwo<SolidPropFindings>& kept, const Doc& doc, ModelTable& models,
                                        std::span<const std::vector<RoadSample>> samples,
                                        const std::vector<std::uint64_t>& wholes, Workers& workers) {
    SolidPropFindings now;
    now.solid = collect_solid_props(doc.props);
    now.models.reserve(now.solid.size());
    for (const Prop& prop : now.solid) {
        const Result<PropModel> model = model_by_id(models, prop.model);
        now.models.push_back(model ? static_cast<const void*>(model->get()) : nullptr);
    }
    now.wholes = wholes;
    if (const SolidPropFindings* same = kept.find([&](const SolidPropFindings& k) {
            return k.wholes == now.wholes && k.models == now.models && same_props(k.solid, now.solid);
        })) {
        return *same;
    }
    // The last search, of the same props and models, is kept where no changed road reaches.
    const SolidPropFindings* last = kept.last && kept.last->models == now.models && same_props(kept.last->solid, now.solid)
                                        ? &*kept.last
                                        : nullptr;
    now.findings = solid_prop_findings(doc, models, samples, wholes, &workers, last ? &last->search : nullptr, now.search);
    return kept.keep(std::move(now));
}

// The bridges' items, raised as the track is, kept while every road is.
std::vector<SceneItem> bridge_items(LastTwo<BridgeItems>& kept, std::span<const Road> roads,
                                    std::span<const std::vector<RoadSample>> samples,
                                    const std::vector<std::uint64_t>& wholes, float lift, Workers& workers) {
    if (const BridgeItems* same = kept.find([&](const BridgeItems& k) { return k.wholes == wholes; })) {
        return same->items;  // shared meshes
    }
    std::vector<SceneMesh> meshes = build_bridge_meshes(roads, samples);
    raise_meshes(meshes, lift, &workers);
    BridgeItems made;
    made.wholes = wholes;
    made.items.reserve(meshes.size());
    for (SceneMesh& m : meshes) made.items.push_back(scene_item_of(std::move(m.mesh), std::move(m.material)));
    return kept.keep(std::move(made)).items;
}

// The shown scene with an empty track of the same version.
void let_go_of_shown_track(App& app) {
    if (!app.scene || app.scene->track.items->empty()) return;
    auto shown = std::make_shared<SceneSnapshot>(*app.scene);
    shown->track.items = std::make_shared<const std::vector<SceneItem>>();
    app.scene = std::move(shown);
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
    TrackCaches& kept = ui.track;
    RebuildRequest& request = app.rebuild_request;
    const bool opened = std::exchange(request.opened, false);
    if (opened) caches.props.items.keep_every_item = true;
    caches.props.models.merge(request.models);
    request.models.clear();  // of ids the table held already: it keeps its own
    // The live document's bridges follow its crossings, without an undo step. The roads'
    // samples are remembered from one rebuild to the next.
    ResolvedRoads resolved_roads = reanchor_and_resolve_roads(app.doc, ui.road_samples, kept.reanchor);
    Doc& resolved = resolved_roads.doc;
    Workers& workers = shared_workers();
    // The automatic props are placed while this thread samples the roads: until they are
    // in, only the roads and the layouts of the document are read.
    Task<std::vector<Prop>> automatic = workers.start([&resolved_roads] { return resolved_automatic_props(resolved_roads); });

    const std::uint64_t layouts = resolved.layouts.size();
    app.layout_index = std::min(app.layout_index, std::max<std::uint64_t>(layouts, 1) - 1);

    // Every road sampled once and every layout's lap built once, for the dummies, the
    // track, the overlay, the crossings, the checks and the racing line. What only
    // unchanged inputs feed is taken from the last rebuild (TrackCaches).
    const std::vector<std::vector<RoadSample>> samples = sample_all_roads_1m(resolved.roads, ui.road_samples);
    const RoadVersions versions = stamp_roads(kept.stamps, resolved.roads, samples);
    const std::size_t layout_count = std::max<std::size_t>(resolved.layouts.size(), 1);
    kept.layouts.resize(layout_count);
    std::vector<Layout> layout_of(layout_count);
    std::vector<std::size_t> stale;
    const std::vector<std::uint64_t> lap_key = lap_inputs(resolved.roads, versions.shape);
    for (std::size_t i = 0; i < layout_count; ++i) {
        layout_of[i] = layout_by_index(resolved, i);
        const auto same = [&](const LayoutLapEntry& e) { return e.layout == layout_of[i] && e.roads == lap_key; };
        if (kept.layouts[i].find(same) == nullptr) stale.push_back(i);
    }
    const Layout& layout = layout_of[app.layout_index];
    {
        std::vector<Prop> placed = automatic.get();
        resolved.props.insert(resolved.props.end(), std::make_move_iterator(placed.begin()),
                              std::make_move_iterator(placed.end()));
    }

    // The laps' task builds the laps that changed side by side, starts the racing line and
    // the overlay that read the current one, and builds the furniture itself. It is the
    // longest chain of steps that wait for one another (a lap, then its furniture), so it
    // is queued first: behind the checks and the props, on two cores it started only as
    // this thread finished the sections, which then waited for it a quarter of a drag frame.
    // It then runs the checks' and the props' tasks where no thread has started them: the
    // sections' batches go ahead of queued tasks, so on two cores those too started only
    // once the sections were built. This thread takes all of it once that task is done.
    Task<RacingLine> racing;
    Task<MeshData> overlay;
    std::vector<SceneItem> along_lap;
    const bool racing_line = app.show_racing_line;
    const std::size_t current = app.layout_index;
    LastTwo<AlongLapItems> kept_along = std::move(kept.along_lap);
    Task<CheckResults> checks;
    Task<PropResults> props;
    std::latch tasks_queued(1);  // once `checks` and `props` hold their tasks
    const auto laps = [&] {
        workers.for_each_index(stale.size(), [&](std::size_t k) {
            const std::size_t i = stale[k];
            kept.layouts[i].keep(layout_lap_entry(resolved, samples, layout_of[i], lap_key));
        });
        LayoutLapEntry& entry = *kept.layouts[current].last;
        if (!entry.lap) return;
        const Lap* built = &*entry.lap;
        // The racing line, the longest of them, is started first and on its own.
        if (racing_line && !entry.racing_line) {
            racing = workers.start([built] {
                if (built->samples.empty()) return RacingLine{};
                // A closed lap repeats its first sample at the end.
                const std::size_t count = built->closed ? built->samples.size() - 1 : built->samples.size();
                return optimise_racing_line(built->samples, count, built->closed);
            });
        }
        if (!entry.overlay) {
            overlay = workers.start([&samples, built] { return unused_road_overlay(samples, built->unused); });
        }
        const std::span<const AcDummy> dummies =
            entry.dummies ? std::span<const AcDummy>(*entry.dummies) : std::span<const AcDummy>{};
        const AlongLapItems* same = kept_along.find([&](const AlongLapItems& k) {
            return k.layout == layout && k.furniture == resolved.furniture && k.wholes == versions.whole;
        });
        if (same == nullptr) {
            AlongLapItems made;
            made.layout = layout;
            made.wholes = versions.whole;
            made.furniture = resolved.furniture;
            made.items = build_track_lap_items(resolved, samples, layout, *built, dummies, workers, 0.02f);
            same = &kept_along.keep(std::move(made));
        }
        along_lap = same->items;  // shared meshes
    };
    Task<void> lap_task = workers.start([&] {
        laps();
        tasks_queued.wait();
        if (checks.valid()) checks.run_if_unstarted();
        if (props.valid()) props.run_if_unstarted();
    });
    // Counted down once the two tasks are queued, or as this thread unwinds before that
    // (ahead of the laps' task's wait for its end), so that task never waits for ever.
    struct CountDown {
        std::latch* latch;
        void now() { std::exchange(latch, nullptr)->count_down(); }
        ~CountDown() {
            if (latch != nullptr) now();
        }
    } tasks_started{&tasks_queued};

    // The props, the crossings with the solid props' findings, and the laps with all that
    // stands on the current one (the dummies, the furniture, the overlay, the racing line)
    // are built on the worker pool while this thread builds the roads' sections with the
    // rest of the pool. Each task owns the caches it writes until it hands them back, while
    // this thread keeps the others. The model table has no lock, so the checks read a copy
    // of it (the models shared), and a model neither has yet is read once for both. Every
    // step writes its own result and they are put together in the fixed order, so the
    // outcome is the sequential one.
    const std::shared_ptr<ModelsToRead> unread = models_to_read(caches.props.models, resolved.props);
    checks =
        workers.start([models = caches.props.models, unread, crossings = std::move(kept.crossings),
                       solid = std::move(kept.solid_props), &resolved, &samples, &versions, &workers]() mutable {
            CheckResults out;
            out.models = std::move(models);
            if (unread) unread->into(out.models);
            out.found = crossings_of(crossings, resolved.roads, samples, versions.shape, workers).search.crossings;
            out.solid_findings =
                solid_props_of(solid, resolved, out.models, samples, versions.whole, workers).findings;
            out.crossings = std::move(crossings);
            out.solid = std::move(solid);
            return out;
        });
    const std::size_t own_props = std::min(app.doc.props.size(), resolved.props.size());
    props = workers.start([kept = std::move(caches.props), unread, &resolved, own_props]() mutable {
        if (unread) unread->into(kept.models);
        PropResults out;
        out.props = prop_scene_items(kept.items, kept.models, resolved.props, own_props, resolved.images);
        out.kept = std::move(kept);
        return out;
    });
    tasks_started.now();
    // The shown scene lets go of its track's meshes before the sections are built: the
    // renderer draws from what it uploaded and knows the meshes only by identity, and the
    // caches hand on the ones that stay, so the meshes of a changed road are freed before
    // their successors are made (a dragged main road's are some hundred megabytes). The
    // version stays, so nothing is uploaded until the new track comes.
    let_go_of_shown_track(app);
    // The track floats a little above its built height, so the terrain (cut 5 cm under the
    // roads, shaped later by a job) never shows through it.
    ui.sections.keep_before = !(app.dragging_point || app.profile_drag.active);
    std::vector<SceneItem> track =
        build_all_road_section_items(resolved.roads, samples, workers, kMaxJunctionSearchPoints, ui.sections, 0.02f);
    for (SceneItem& item : bridge_items(kept.bridges, resolved.roads, samples, versions.whole, 0.02f, workers)) {
        track.push_back(std::move(item));
    }
    // The laps' task touches `checks` and `props` no more once it is done.
    lap_task.get();
    kept.along_lap = std::move(kept_along);
    LayoutLapEntry& entry = *kept.layouts[current].last;
    if (overlay.valid()) {
        MeshData strip = overlay.get();
        entry.overlay = strip.indices.empty() ? std::optional<SceneItem>(std::nullopt)
                                              : std::optional<SceneItem>(unused_road_overlay_item(std::move(strip)));
    }
    if (racing.valid()) entry.racing_line = racing.get();
    for (SceneItem& item : along_lap) track.push_back(std::move(item));
    app.dummies = entry.lap && entry.dummies ? *entry.dummies : std::vector<AcDummy>{};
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
    std::vector<LayoutFindings> findings;
    findings.reserve(layout_count);
    for (const LastTwo<LayoutLapEntry>& e : kept.layouts) findings.push_back(e.last->findings);
    app.issues = run_track_checks(resolved, check_results.models, samples, check_results.found, workers,
                                  KnownFindings{findings, &check_results.solid_findings});
    std::vector<SceneItem> items;
    items.reserve(track.size() + prop_results.props.size() + 2);
    for (SceneItem& item : track) items.push_back(std::move(item));
    if (main) items.push_back(scene_item_of(std::move(marks), material_by_name("paint_white")));
    for (SceneItem& item : prop_results.props) items.push_back(std::move(item));
    if (entry.lap && entry.overlay) items.push_back(*entry.overlay);
    app.crossings = std::move(check_results.found);
    kept.crossings = std::move(check_results.crossings);
    kept.solid_props = std::move(check_results.solid);
    app.racing_line = racing_line && entry.lap && entry.racing_line
                          ? zip_line_points_with_speeds(entry.racing_line->points, entry.racing_line->speeds)
                          : std::vector<RacingPoint>{};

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
