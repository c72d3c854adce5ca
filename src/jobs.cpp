/*
 * Runs the editor's slow work on detached threads and holds the App-side steps that start it. A
 * starter builds a channel, moves the sender and copied or shared inputs into a job body, and
 * stores the receiver in the App only once the thread has started; a refused thread is reported on
 * the App instead. Heights pass through stages: base_terrain plus the sculpt layer gives terrain,
 * and terrain conformed to the roads gives the shaped ground in the UI caches. The stages are
 * shared const grids, so a job can go on reading one while the App installs another. Job bodies
 * never touch the App, only their inputs and services.
 */
#include "jobs.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <system_error>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "app.hpp"
#include "export/track.hpp"
#include "geo/dem.hpp"
#include "geo/mvt.hpp"
#include "ground.hpp"
#include "host.hpp"
#include "props.hpp"
#include "terrain.hpp"
#include "workers.hpp"

namespace korvath {

namespace {

// Hands `body` (a job with its inputs and its sender) to the App's thread starter; returns
// the message of a refused thread. The body runs once, inside catch (...), and is dropped
// as soon as it ends, with its sender: a job that throws closes its channel empty, even if
// a starter (a test's) keeps the task itself alive.
template <class Body>
std::optional<std::string> spawn_job(const JobServices& services, Body body) {
    // std::function needs a copyable callable, but the body owns a move-only Sender. The shared
    // slot makes the task copyable while a single body, and so a single sender, exists.
    auto slot = std::make_shared<std::optional<Body>>(std::move(body));
    JobTask task = [slot] {
        // Moving from an optional leaves it engaged around a moved-from body. The reset that
        // follows is what makes a second call of the task return at once.
        std::optional<Body> job = std::move(*slot);
        slot->reset();
        if (!job) return;
        try {
            (*job)();
        } catch (...) {
            // Dropping the sender closes the channel; the frame update reports the job.
        }
    };
    // Only std::system_error becomes a message; anything else thrown by the starter passes on to
    // the caller.
    try {
        services.start_thread(std::move(task));
    } catch (const std::system_error& e) {
        return fmt::format("failed to spawn thread: {}", e.code().message());
    }
    return std::nullopt;
}

// `delivered` is what Sender::send returned, so an answer nobody will read causes no repaint. The
// send is evaluated as the argument, which puts the message in the queue before the frame that
// should find it is requested.
void ask_for_frame(bool delivered, const std::shared_ptr<RepaintSignal>& repaint) {
    if (delivered && repaint) repaint->request();
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Services

void start_detached_thread(JobTask task) { std::thread(std::move(task)).detach(); }

// A table filled by hand needs each entry its jobs call. An empty std::function throws
// std::bad_function_call: inside a job that ends as a channel closed without a message, but from
// start_thread it reaches the starter's caller.
JobServices real_job_services() {
    JobServices s;
    s.fetch_elevation_grid = &fetch_elevation_grid;
    s.import_osm_roads = &import_osm_roads;
    s.prepare_car = &prepare_car;
    s.new_drive_session = &new_drive_session;
    s.export_track_folder = &export_track_folder;
    s.export_track_zip = &export_track_zip;
    s.start_thread = &start_detached_thread;
    return s;
}

// ---------------------------------------------------------------------------------------
// Operations on the App

void set_terrain_source(App& app, const TerrainSrc& source, bool with_roads) {
    // This destroys the stored request, so `source` must not be a reference into failed_area; a
    // retry has to pass a copy.
    app.failed_area.reset();
    app.failed_area_error.clear();
    if (std::holds_alternative<TerrainFlat>(source)) {
        // Without this, the answer of a load still running could arrive later and replace the flat
        // terrain.
        app.area_rx.reset();
        install_height_grid(app, flat_terrain());
        app.loaded_terrain = source;
        app.area_roads.clear();
        app.picked_roads.clear();
        // With the offered roads emptied, PickRoads would have nothing left to pick.
        if (app.tool == Tool::PickRoads) app.tool = Tool::Select;
        return;
    }
    // A source that is not flat has to be TerrainReal; std::get throws std::bad_variant_access for
    // anything else.
    const TerrainReal& real = std::get<TerrainReal>(source);
    app.area_request = AreaLoadRequest{source, with_roads};
    app.status.clear();
    app.area_rx.reset();  // a load still running is abandoned
    Channel<AreaLoadResult> channel;
    AreaRequest request{real.center, real.size_m, with_roads, source};
    // `sources` is the load's own copy of app.geo, so the cancel flag that load_area_job sets in
    // it belongs to this load alone and does not carry over to the next.
    std::optional<std::string> refused =
        spawn_job(*app.services, [request = std::move(request), sources = app.geo, services = app.services,
                                  tx = std::move(channel.sender)]() mutable {
            load_area_job(std::move(request), std::move(sources), std::move(services), std::move(tx));
        });
    if (refused) {
        // Like a failed load: the message and Retry, and no reload by itself every frame.
        report_failure(app, std::move(*refused));
        // Has to follow report_failure, since the error text is read back from app.status, which
        // was emptied above.
        app.failed_area = app.area_request;
        app.failed_area_error = app.status;
        return;
    }
    app.area_rx = std::move(channel.receiver);
}

// The sculpted grid is computed from the new base before the base is moved into the App. Raising
// shape_generation marks the answer of a shaping still running as one for older heights.
void install_height_grid(App& app, HeightGrid heights) {
    auto base = std::make_shared<const HeightGrid>(std::move(heights));
    app.terrain = std::make_shared<const HeightGrid>(apply_sculpt_to_terrain(*base, app.doc.sculpt.get()));
    app.base_terrain = std::move(base);
    app.seen_sculpt = app.doc.sculpt;
    app.caches(RebuildKey{}).ui.shaped_terrain.reset();  // of the heights just replaced
    ++app.shape_generation;
    app.terrain_dirty = true;
}

// Compares by identity for the terrain and by value for the roads. Roads that were changed and put
// back exactly count as current again, as long as no other shaping was adopted in between.
bool shaped_ground_is_current(const App& app) {
    assert(app.terrain && "a terrain to shape");
    const UiCaches& kept = app.caches().ui;
    // Two handles have the same owner when neither orders before the other. This compares control
    // blocks rather than addresses, so a new grid allocated where a freed one stood is not
    // mistaken for it.
    const bool same_terrain = !kept.shaped_from.owner_before(app.terrain) && !app.terrain.owner_before(kept.shaped_from);
    // The null test has to stay ahead of grid_shape, which is given the dereferenced pointer.
    return kept.shaped_terrain && grid_shape(*kept.shaped_terrain) == grid_shape(*app.terrain) && same_terrain &&
           kept.shaped_roads == app.resolved_roads;
}

// `heights` must be in the layout of `from`, nx by nz values; the size is not checked here. `from`
// has to be the App's own handle and not a copy of the grid, because shaped_ground_is_current
// compares owners.
void adopt_shaped_ground(App& app, std::vector<float> heights, const std::shared_ptr<const HeightGrid>& from,
                         std::vector<Road> roads) {
    assert(from && "the heights it was conformed from");
    HeightGrid shaped;
    shaped.origin = from->origin;
    shaped.spacing = from->spacing;
    shaped.nx = from->nx;
    shaped.nz = from->nz;
    shaped.data = std::move(heights);
    UiCaches& kept = app.caches(RebuildKey{}).ui;
    kept.shaped_terrain = std::make_shared<const HeightGrid>(std::move(shaped));
    kept.shaped_from = from;
    kept.shaped_roads = std::move(roads);
}

// The reference points into the UI caches, so use it only until the shaped heights are next
// adopted or reset. terrain_dirty is left as it was: the mesh and the trees still need their
// shaping job.
const HeightGrid& current_shaped_ground(App& app) {
    if (shaped_ground_is_current(app)) return *app.caches().ui.shaped_terrain;
    const std::shared_ptr<const HeightGrid> terrain = app.terrain;
    adopt_shaped_ground(app, conform_terrain_to_roads(*terrain, app.resolved_roads, shared_workers()), terrain,
                        app.resolved_roads);
    return *app.caches().ui.shaped_terrain;
}

// Fills a new snapshot and then swaps the pointer, so whoever still holds the old scene keeps a
// consistent set of lists. app.scene must already be set, since the track is taken from it.
void push_scene_to_renderer(App& app) {
    auto next = std::make_shared<SceneSnapshot>();
    next->track = app.scene->track;
    next->terrain = app.terrain_items;
    next->scenery = app.scenery_items;
    app.scene = std::move(next);
}

ShapeJobInput shaping_input(App& app) {
    ShapeJobInput input;
    input.terrain = app.terrain;
    input.roads = app.resolved_roads;
    input.generation = app.shape_generation;
    input.trees = app.doc.trees;
    input.paint = app.doc.paint;
    input.ground = app.doc.ground;
    input.density = app.doc.tree_density;
    // Worked out here and not in the job because prop_model_for needs the App, which belongs to
    // the UI thread.
    input.prop_circles =
        prop_footprint_circles(app.resolved_props, [&app](std::string_view id) { return prop_model_for(app, id); });
    input.kept_trees = app.scenery_cells;
    input.repaint = app.repaint;
    return input;
}

void start_shaping_job(App& app) {
    // Cleared as the inputs are taken, so a change made while the job runs can set the flag again
    // and is not lost.
    app.terrain_dirty = false;
    Channel<ShapeResult> channel;
    ShapeJobInput input = shaping_input(app);
    std::optional<std::string> refused = spawn_job(
        *app.services, [input = std::move(input), tx = std::move(channel.sender)]() mutable {
            shape_terrain_job(std::move(input), std::move(tx));
        });
    if (refused) {
        report_failure(app, std::move(*refused));
        app.terrain_dirty = true;  // still out of date: the next frame tries again
        return;
    }
    // Replacing a receiver abandons the job behind it, and that job's answer is dropped. This is
    // why a start is only right when no shaping is pending.
    app.shape_rx = std::move(channel.receiver);
}

void start_test_drive(App& app, Host&) {
    if (app.drive || app.drive_prep_rx) return;
    Channel<DrivePrepResult> channel;
    DriveJobInput input;
    // prepare_drive_job moves this copy on into the session, which then owns it.
    input.doc = clone_doc(app.doc);
    input.layout_index = app.layout_index;
    input.terrain = app.terrain;
    input.dummies = app.dummies;
    input.car = app.car;
    // Read only when `car` is null; a kept car takes precedence over the path.
    input.car_path = app.car_path;
    input.repaint = app.repaint;
    std::optional<std::string> refused =
        spawn_job(*app.services, [input = std::move(input), services = app.services,
                                  tx = std::move(channel.sender)]() mutable {
            prepare_drive_job(std::move(input), std::move(services), std::move(tx));
        });
    if (refused) {
        report_failure(app, std::move(*refused));
        return;
    }
    app.drive_prep_rx = std::move(channel.receiver);
}

void start_export_job(App& app, std::filesystem::path target, bool zip) {
    Channel<ExportResult> channel;
    // Shared by both sides: the job answers to it through its input, and the App holds it in
    // export_stop.
    auto stop = std::make_shared<ExportStop>();
    // The cloned document still carries its sculpt layer. With app.terrain the exporter would
    // receive the sculpt twice, once in the heights and once in the document.
    ExportJobInput input{clone_doc(app.doc), app.base_terrain, std::move(target), zip, stop};
    std::optional<std::string> refused =
        spawn_job(*app.services, [input = std::move(input), services = app.services,
                                  tx = std::move(channel.sender)]() mutable {
            export_job(std::move(input), std::move(services), std::move(tx));
        });
    if (refused) {
        // Passed as a copy, because the same text is moved into export_error next.
        report_failure(app, *refused);
        app.export_error = std::move(*refused);
        return;
    }
    app.export_rx = std::move(channel.receiver);
    app.export_stop = ExportStopOnDrop(std::move(stop));
    app.status.clear();
}

std::vector<AreaRoad> area_roads_from_osm(std::span<const OsmRoad> roads, float side_m) {
    std::vector<AreaRoad> out;
    for (const OsmRoad& road : roads) {
        // The clip takes half the side: a side_m of 2000 keeps what lies between -1000 and 1000 on
        // both axes. A road that leaves the square and returns gives several entries, each
        // repeating the full point list.
        for (std::vector<Vec2>& piece : clip_polyline_to_square(road.points, side_m * 0.5f)) {
            out.push_back(AreaRoad{road.road_class, road.points, std::move(piece)});
        }
    }
    return out;
}

std::vector<SceneItem> meshes_to_scene_items(std::vector<TreeBatch> batches) {
    std::vector<SceneItem> items;
    items.reserve(batches.size());
    for (TreeBatch& batch : batches) {
        SceneItem item;
        item.mesh = std::move(batch.mesh);
        item.material = std::move(batch.material);
        // Called after the mesh and material were moved out, so band() must not depend on either.
        item.range = batch.band();
        items.push_back(std::move(item));
    }
    return items;
}

namespace {

// Compares floats by their bits: 0.0 and -0.0 differ, while a NaN matches the same NaN, unlike
// with ==. A field added to TreeInstance that affects the meshes must be compared here too, or a
// changed tree would get its old items back.
bool same_tree_bits(const TreeInstance& a, const TreeInstance& b) {
    const auto bits = [](float f) { return std::bit_cast<std::uint32_t>(f); };
    return a.variant == b.variant && bits(a.pos.x) == bits(b.pos.x) && bits(a.pos.y) == bits(b.pos.y) &&
           bits(a.pos.z) == bits(b.pos.z) && bits(a.rotation) == bits(b.rotation) && bits(a.size) == bits(b.size) &&
           a.kind == b.kind && a.full == b.full;
}

// The size test must come first, since this form of std::equal reads as many elements from `b` as
// `a` has.
bool same_trees_bits(std::span<const TreeInstance> a, std::span<const TreeInstance> b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same_tree_bits);
}

}  // namespace

// Works in three steps: one pass pairs new cells with kept ones, a parallel loop reuses or builds
// each cell's items, and a join puts them in cell order. `cells` is overwritten before the kept
// trees are compared, so it must not be the list inside `kept`.
std::vector<SceneItem> tree_scene_items(std::span<const TreeInstance> trees, const TreeCellItems* kept,
                                        std::vector<TreeCellItems::Cell>& cells, Workers& pool) {
    const TreeBatchCells batches(trees);
    // The kept cell at each cell's coordinates, and where its items begin; both lists run in
    // ascending coordinates. A kept list that does not add up to its items is not used.
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::vector<std::size_t> match(batches.cells(), kNone), first(batches.cells(), 0);
    if (kept != nullptr && kept->items) {
        std::size_t total = 0;
        for (const TreeCellItems::Cell& c : kept->cells) total += c.items;
        if (total == kept->items->size()) {
            // Walks both sorted lists once, with `at` counting the items of the kept cells passed.
            // Say the kept cells are (0,0), (0,1) and (1,0) with 3, 2 and 4 items, and the new
            // ones (0,1) and (1,0). The first passes (0,0) and gets match 1, first 3; the second
            // passes (0,1) and gets match 2, first 5.
            std::size_t k = 0, at = 0;
            for (std::size_t i = 0; i < batches.cells(); ++i) {
                const std::array<std::int32_t, 2> coords = batches.cell_coords(i);
                while (k < kept->cells.size() && kept->cells[k].coords < coords) at += kept->cells[k++].items;
                if (k < kept->cells.size() && kept->cells[k].coords == coords) {
                    match[i] = k;
                    first[i] = at;
                }
            }
        }
    }
    // Both lists get their full size before the loop, so each index writes only its own elements
    // and needs no lock.
    cells.assign(batches.cells(), {});
    std::vector<std::vector<SceneItem>> per_cell(batches.cells());
    pool.for_each_index_in_background(per_cell.size(), [&](std::size_t i) {
        TreeCellItems::Cell& cell = cells[i];
        cell.coords = batches.cell_coords(i);
        cell.trees = batches.cell_trees(i);
        // Equal coordinates only make a candidate; the trees decide. When `kept` is null or
        // unusable, match[i] stays kNone and `kept` is not dereferenced.
        if (match[i] != kNone && same_trees_bits(cell.trees, kept->cells[match[i]].trees)) {
            const auto from = kept->items->begin() + static_cast<std::ptrdiff_t>(first[i]);
            per_cell[i].assign(from, from + static_cast<std::ptrdiff_t>(kept->cells[match[i]].items));
        } else {
            per_cell[i] = meshes_to_scene_items(batches.cell(i));
        }
        // The next shaping adds up these counts to find where each cell's items begin.
        cell.items = per_cell[i].size();
    });
    // Joining by cell index keeps the order independent of which thread finished first.
    return join_in_order(per_cell);
}

// ---------------------------------------------------------------------------------------
// The thread bodies

void load_area_job(AreaRequest request, GeoSources sources, std::shared_ptr<const JobServices> services,
                   Sender<AreaLoadResult> tx) {
    // An abandoned load (another area chosen, another project opened) stops downloading
    // within about a second instead of keeping six downloads going for minutes beside the
    // new one.
    if (!sources.http.cancel) sources.http.cancel = tx.receiver_left();
    const LatLon c = request.center;
    Result<HeightGrid> heights = services->fetch_elevation_grid(c.lat, c.lon, request.size_m, sources);
    if (!heights) {
        tx.send(std::move(heights).take_error());
        return;
    }
    // Stays empty when roads were not asked for, which differs from an empty list: asked for, but
    // none found.
    std::optional<std::vector<OsmRoad>> roads;
    if (request.with_roads) {
        Result<std::vector<OsmRoad>> imported = services->import_osm_roads(c.lat, c.lon, request.size_m, sources);
        if (!imported) {
            tx.send(std::move(imported).take_error());
            return;
        }
        roads = std::move(imported).value();
    }
    tx.send(AreaData{std::move(heights).value(), std::move(request.source), std::move(roads)});
}

void shape_terrain_job(ShapeJobInput input, Sender<ShapeResult> tx) {
    assert(input.terrain && "shape a terrain");
    Workers& pool = input.pool ? *input.pool : shared_workers();
    HeightGrid conformed;
    conformed.origin = input.terrain->origin;
    conformed.spacing = input.terrain->spacing;
    conformed.nx = input.terrain->nx;
    conformed.nz = input.terrain->nz;
    conformed.data = conform_terrain_to_roads(*input.terrain, input.roads, pool);
    // Taken before the job lets go of its hold on the sculpted heights. The weak handle still
    // identifies their owner for the later comparison without keeping the grid alive during the
    // long steps below.
    const std::weak_ptr<const HeightGrid> shaped_from = input.terrain;
    input.terrain.reset();

    ShapeResult result;
    result.generation = input.generation;
    result.shaped_from = shaped_from;
    // The material (a resize and a hash of the whole paint mask, one thread's work) is made
    // beside the mesh and the trees.
    Task<GroundMaterial> material = pool.start([&] {
        const PaintGrid weights = ground_paint_for_terrain(conformed, input.paint.get());
        return build_ground_material(conformed, weights, input.ground);
    });
    result.terrain_item.mesh = build_terrain_mesh(conformed, conformed.data, pool);
    result.terrain_item.grid = true;

    // Scattered over the conformed heights, so the trees stand on the ground that is shown and not
    // on the sculpted one.
    const std::vector<TreeInstance> trees =
        scatter_trees(conformed, input.roads, input.trees, input.density.get(), input.prop_circles, pool);
    result.scenery_items = tree_scene_items(trees, input.kept_trees.get(), result.tree_cells, pool);
    // The items shown now, which the answer replaces, go with the view's hold on them.
    input.kept_trees.reset();
    // Waits for the material task, which reads `conformed` by reference. The grid may be moved
    // into the result only after this.
    result.terrain_item.material = material.get();
    result.shaped = std::make_shared<const HeightGrid>(std::move(conformed));
    result.roads = std::move(input.roads);

    ask_for_frame(tx.send(std::move(result)), input.repaint);
}

void prepare_drive_job(DriveJobInput input, std::shared_ptr<const JobServices> services,
                       Sender<DrivePrepResult> tx) {
    std::shared_ptr<const CarModel> car = std::move(input.car);
    if (!car) {
        Result<std::shared_ptr<const CarModel>> prepared = services->prepare_car(input.car_path);
        if (!prepared) {
            ask_for_frame(tx.send(std::move(prepared).take_error()), input.repaint);
            return;
        }
        car = std::move(prepared).value();
    }
    // `car` is passed as a copy because the answer carries it too. The dummies go in as a span
    // over input.dummies, which outlives the call.
    DriveSession drive =
        services->new_drive_session(std::move(input.doc), input.layout_index, std::move(input.terrain), input.dummies, car);
    ask_for_frame(tx.send(DrivePrep{std::move(drive), std::move(car)}), input.repaint);
}

void export_job(ExportJobInput input, std::shared_ptr<const JobServices> services, Sender<ExportResult> tx) {
    assert(input.terrain && "export over a terrain");
    // Copied now because the document is moved into the export below.
    std::string version = input.doc.meta.version;
    const auto& run = input.zip ? services->export_track_zip : services->export_track_folder;
    Result<std::filesystem::path> written = [&] {
        // The scope covers just the export call and ends before the answer is sent.
        const ExportStopScope scope(std::move(input.stop));
        return run(std::move(input.doc), *input.terrain, input.target);
    }();
    // Its freed heap is not handed back here, from the job's thread while the editor may be
    // in a drag: the editor does that once it rests (settle_heap).
    if (!written) {
        tx.send(std::move(written).take_error());
        return;
    }
    tx.send(ExportDone{std::move(written).value(), std::move(version)});
}

}  // namespace korvath
