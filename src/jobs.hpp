#pragma once
// The editor's background jobs: loading a real-world area, shaping the terrain, preparing a
// test drive and exporting. Each is a detached thread that is given copies and shared
// read-only handles, sends exactly one message over a channel of its own and ends; the App
// keeps the receiving end and the frame update polls it once per frame without waiting.
//
// A job's body runs inside catch (...): one that throws drops its sender, so its channel
// closes empty and the frame update reports the job as stopped. A thread the system refuses
// to start is that job's failure ("failed to spawn thread: {}"), never the end of the
// program: unsaved work stays. Jobs ask for a frame through the App's RepaintSignal, which
// outlives the window safely, never through the host.
//
// Sections: channels; messages and job inputs; services; the operations on the App; the
// thread bodies.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "doc.hpp"
#include "drive/car_model.hpp"
#include "drive/session.hpp"
#include "export/dummies.hpp"
#include "export/placing.hpp"
#include "geo/osm.hpp"
#include "geo/tiles.hpp"
#include "grid.hpp"
#include "result.hpp"
#include "scene.hpp"
#include "section.hpp"
#include "trees.hpp"
#include "vec.hpp"

namespace korvath {

struct App;
class Host;
class RepaintSignal;
class Workers;

// ---------------------------------------------------------------------------------------
// Channels

namespace detail {

template <class T>
struct ChannelState {
    std::mutex mutex;
    std::deque<T> queue;
    bool sender_gone = false;
    bool receiver_gone = false;
    std::atomic<bool> receiver_left{false};  // receiver_gone, readable without the lock
};

}  // namespace detail

// What one poll of a receiver found: a message, or none yet, or none ever (the sender is
// gone and every message was taken).
template <class T>
struct Received {
    std::optional<T> value;
    bool closed = false;

    bool empty() const { return !value && !closed; }
};

// The sending end: moved into the job's thread. Dropping it closes the channel; whatever
// was sent before stays readable.
template <class T>
class Sender {
public:
    Sender() = default;
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Sender() { close(); }

    // Queues `value` (never blocks, no bound) and returns true; false, dropping the value,
    // once the receiver is gone (or for a moved-from sender).
    bool send(T value) {
        if (!state_) return false;
        std::lock_guard lock(state_->mutex);
        if (state_->receiver_gone) return false;
        state_->queue.push_back(std::move(value));
        return true;
    }

    // Turns true once the receiver is gone: a job whose answer nobody reads any more can
    // give up its downloads with it (HttpSettings::cancel). Null for a moved-from sender.
    std::shared_ptr<const std::atomic<bool>> receiver_left() const {
        if (!state_) return nullptr;
        return std::shared_ptr<const std::atomic<bool>>(state_, &state_->receiver_left);
    }

private:
    template <class>
    friend struct Channel;
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    void close() {
        if (!state_) return;
        // Held here until the lock is released: with the receiver gone, this is the last
        // reference, and the mutex must not go before its unlock.
        const std::shared_ptr<detail::ChannelState<T>> state = std::move(state_);
        std::lock_guard lock(state->mutex);
        state->sender_gone = true;
    }
    std::shared_ptr<detail::ChannelState<T>> state_;
};

// The receiving end: kept by the App and polled once per frame. Dropping it makes every
// later send fail and frees the messages it never took.
template <class T>
class Receiver {
public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Receiver() { close(); }

    // The oldest message not taken yet; never waits. A moved-from receiver reads as closed.
    Received<T> try_recv() {
        Received<T> got;
        if (!state_) {
            got.closed = true;
            return got;
        }
        std::lock_guard lock(state_->mutex);
        if (!state_->queue.empty()) {
            got.value.emplace(std::move(state_->queue.front()));
            state_->queue.pop_front();
        } else {
            got.closed = state_->sender_gone;
        }
        return got;
    }

private:
    template <class>
    friend struct Channel;
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    void close() {
        if (!state_) return;
        std::deque<T> dropped;  // freed outside the lock: a message may be large
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_gone = true;
            state_->receiver_left.store(true);
            dropped.swap(state_->queue);
        }
        state_.reset();
    }
    std::shared_ptr<detail::ChannelState<T>> state_;
};

// An unbounded channel of one sender and one receiver; a new Channel holds both ends,
// connected, to be moved out.
template <class T>
struct Channel {
    Sender<T> sender;
    Receiver<T> receiver;

    Channel() {
        auto state = std::make_shared<detail::ChannelState<T>>();
        sender = Sender<T>(state);
        receiver = Receiver<T>(std::move(state));
    }
};

// ---------------------------------------------------------------------------------------
// Messages and job inputs

// One real-world road piece offered for picking.
struct AreaRoad {
    std::string road_class;    // the imported road's class ("primary", "track", ...)
    std::vector<Vec2> points;  // the whole imported road, (x, z) local metres
    std::vector<Vec2> inside;  // one piece of it inside the area square
};

// What an area load is asked for: the square of side size_m around `center`, with or
// without its roads, and the source to hand back unchanged.
struct AreaRequest {
    LatLon center;
    float size_m = 0.0f;
    bool with_roads = false;
    TerrainSrc source = TerrainFlat{};
};

// An area load's answer.
struct AreaData {
    HeightGrid heights;
    TerrainSrc source = TerrainFlat{};            // the request's, unchanged
    std::optional<std::vector<OsmRoad>> roads;   // present only when roads were asked for
};

using AreaLoadResult = Result<AreaData>;

// The scenery items of a shaping by 200 m tree cell, with the trees each cell's items were
// made from. A drag of a road moves the trees of a few cells; the next shaping hands back,
// shared, the items of every other cell instead of building them all again beside the ones
// the view still shows.
struct TreeCellItems {
    struct Cell {
        std::array<std::int32_t, 2> coords{};  // x, z in 200 m cells
        std::vector<TreeInstance> trees;       // in the order its batches take them
        std::size_t items = 0;                 // how many items are its own, after the cells before it
    };
    std::vector<Cell> cells;                            // in batch order
    std::shared_ptr<const std::vector<SceneItem>> items;  // what the cells made, in order
};

// meshes_to_scene_items (batch_tree_meshes (trees)), its cells built on `pool`, and the cells
// in `cells`. A cell whose trees are those of a cell of `kept` (null: none) at the same
// coordinates, bit for bit, gets that cell's items back, sharing their meshes.
std::vector<SceneItem> tree_scene_items(std::span<const TreeInstance> trees, const TreeCellItems* kept,
                                        std::vector<TreeCellItems::Cell>& cells, Workers& pool);

// A shaping job's answer: the terrain item and the tree batches' items, for the base
// terrain numbered `generation` (dropped when another one has been installed since).
struct ShapeResult {
    SceneItem terrain_item;
    std::uint64_t generation = 0;
    std::vector<SceneItem> scenery_items;
    std::vector<TreeCellItems::Cell> tree_cells;  // whose items scenery_items are
    std::shared_ptr<const HeightGrid> shaped;  // the heights the terrain item shows: roads conformed
    std::weak_ptr<const HeightGrid> shaped_from;  // the sculpted heights they were conformed from
    std::vector<Road> roads;                      // and the resolved roads
};

// A prepared test drive and the car it drives, kept by the App for the next drive.
struct DrivePrep {
    DriveSession drive;
    std::shared_ptr<const CarModel> car;
};

using DrivePrepResult = Result<DrivePrep>;

// An export's success: what was written (the track folder or the zip) and the version it
// carries, so that an Undo during the export cannot change what the status reports.
struct ExportDone {
    std::filesystem::path path;
    std::string version;
};

using ExportResult = Result<ExportDone>;

// What the terrain-shaping job works on.
struct ShapeJobInput {
    std::shared_ptr<const HeightGrid> terrain;  // the sculpted heights
    std::vector<Road> roads;                    // resolved
    std::uint64_t generation = 0;
    Trees trees;
    Layer<std::array<std::uint8_t, 4>> paint;  // null: painted by slope
    std::array<std::string, 4> ground;
    Layer<std::uint8_t> density;                // null: none painted
    std::vector<ClearanceCircle> prop_circles;  // kept clear of trees
    std::shared_ptr<const TreeCellItems> kept_trees;  // the scenery items shown now; null: none
    std::shared_ptr<RepaintSignal> repaint;     // may be null
    Workers* pool = nullptr;  // where its loops spread, as background work; null: shared_workers()
};

// The shaping job's inputs as the App holds them now (generation and repaint signal too).
ShapeJobInput shaping_input(App& app);

// What the test-drive preparation works on.
struct DriveJobInput {
    Doc doc;
    std::uint64_t layout_index = 0;
    std::shared_ptr<const HeightGrid> terrain;     // sculpted
    std::vector<AcDummy> dummies;                  // the layout's start and pit spots
    std::shared_ptr<const CarModel> car;           // kept from an earlier drive, or null
    std::optional<std::filesystem::path> car_path;  // the user's car; none: the built-in one
    std::shared_ptr<RepaintSignal> repaint;        // may be null
};

// What the export job works on.
struct ExportJobInput {
    Doc doc;                                    // already carrying the new version
    std::shared_ptr<const HeightGrid> terrain;  // without the sculpt layer
    std::filesystem::path target;               // a folder, or the zip file
    bool zip = false;
    std::shared_ptr<ExportStop> stop;           // what the export answers to; may be null
};

// ---------------------------------------------------------------------------------------
// Services

// Starts `task` on a thread of its own and returns at once; throws std::system_error when
// the system refuses the thread. The task owns everything it was given.
using JobTask = std::function<void()>;
using ThreadStarter = std::function<void(JobTask)>;

// A detached std::thread.
void start_detached_thread(JobTask task);

// Everything the jobs call outside the pure builders: the real functions by default, fakes
// in tests. Shared read-only by the App and the running jobs.
struct JobServices {
    std::function<Result<HeightGrid>(double lat, double lon, float size_m, const GeoSources&)> fetch_elevation_grid;
    std::function<Result<std::vector<OsmRoad>>(double lat, double lon, float size_m, const GeoSources&)>
        import_osm_roads;
    std::function<Result<std::shared_ptr<const CarModel>>(const std::optional<std::filesystem::path>&)> prepare_car;
    std::function<DriveSession(Doc, std::uint64_t, std::shared_ptr<const HeightGrid>, std::span<const AcDummy>,
                               std::shared_ptr<const CarModel>)>
        new_drive_session;
    std::function<Result<std::filesystem::path>(Doc, const HeightGrid&, const std::filesystem::path&)>
        export_track_folder;
    std::function<Result<std::filesystem::path>(Doc, const HeightGrid&, const std::filesystem::path&)>
        export_track_zip;
    ThreadStarter start_thread;
};

// The real services: the elevation and road imports, prepare_car, new_drive_session, both
// exports and start_detached_thread.
JobServices real_job_services();

// ---------------------------------------------------------------------------------------
// Operations on the App (UI thread)

// Makes `source` the loaded terrain or starts loading it; failed_area is cleared always.
// Flat: any running load is abandoned, the flat 513 x 513 grid installed at once, the
// offered and picked roads emptied, PickRoads becomes Select. Real: area_request := (source,
// with_roads), status emptied, an area load started (a running one abandoned); the terrain
// changes when its answer arrives. The document is not changed.
void set_terrain_source(App& app, const TerrainSrc& source, bool with_roads);

// New base heights: base_terrain, terrain = the heights with the document's sculpt layer,
// seen_sculpt, shape_generation + 1, terrain_dirty.
void install_height_grid(App& app, HeightGrid heights);

// The ground the document shapes to as it stands: the last shaping's heights while they
// were conformed from app.terrain and app.resolved_roads as they are now (and have its
// shape), else that terrain conformed to those roads here, on the worker pool, which then
// become the shaped heights. For what must not follow an out-of-date shaping (a paint
// layer seeded from it is kept in the document). `app.terrain` is set.
const HeightGrid& current_shaped_ground(App& app);

// Whether the last shaping's heights are those current_shaped_ground would give now.
// `app.terrain` is set.
bool shaped_ground_is_current(const App& app);

// Takes `heights`, conformed from the sculpted heights `from` and the resolved `roads`
// (current_shaped_ground's work done elsewhere), as the shaped heights.
void adopt_shaped_ground(App& app, std::vector<float> heights, const std::shared_ptr<const HeightGrid>& from,
                         std::vector<Road> roads);

// A new scene that keeps the current track list (same list, same version) with the App's
// terrain and scenery lists.
void push_scene_to_renderer(App& app);

// Starts a terrain-shaping job on the App's terrain, resolved roads and props, generation,
// tree settings, layers and ground names; clears terrain_dirty. The caller (the frame
// update) starts one only when none is pending and no stroke is in progress.
void start_shaping_job(App& app);

// Starts the test-drive preparation, unless a drive runs or one is being prepared: a copy
// of the document, the terrain, the dummies, the kept car (or the car path) and the layout.
void start_test_drive(App& app, Host& host);

// Starts the export of a copy of the document (carrying the version already bumped) and the
// unsculpted terrain to `target`; status emptied, export_rx and export_stop set. A refused thread sets both
// status and export_error. The checks before it are export_track's.
void start_export_job(App& app, std::filesystem::path target, bool zip);

// The pieces of each imported road inside the square of side `side_m` around the origin
// (clip_polyline_to_square), one AreaRoad each with the road's class and all its points; a
// road wholly outside gives none.
std::vector<AreaRoad> area_roads_from_osm(std::span<const OsmRoad> roads, float side_m);

// One item per tree batch, in order: its mesh, material and distance band, gloss 0,
// metalness 0, opacity 1, no grid.
std::vector<SceneItem> meshes_to_scene_items(std::vector<TreeBatch> batches);

// ---------------------------------------------------------------------------------------
// The thread bodies, callable directly in tests (they throw what their calls throw; the
// starters above catch it)

// Elevation, then the roads when asked (a roads failure drops the heights); sends the
// failure's text or the AreaData. Asks for no frame: the frame update polls while it runs.
// Once the receiver is gone its downloads give up (unless `sources` carries a cancel flag
// of its own).
void load_area_job(AreaRequest request, GeoSources sources, std::shared_ptr<const JobServices> services,
                   Sender<AreaLoadResult> tx);

// Conforms the terrain to the roads, paints it, builds its mesh and ground material and
// scatters and batches the trees; sends the ShapeResult and asks for a frame when it was
// delivered. Its loops run on the pool as background work, so the UI thread's rebuilds
// go first; the result does not depend on the pool's size.
void shape_terrain_job(ShapeJobInput input, Sender<ShapeResult> tx);

// The kept car or prepare_car (the failure's text is the answer), then new_drive_session;
// asks for a frame when the answer was delivered.
void prepare_drive_job(DriveJobInput input, std::shared_ptr<const JobServices> services,
                       Sender<DrivePrepResult> tx);

// The zip or the folder export, answering to the input's stop; sends the path and version,
// or the failure's text.
void export_job(ExportJobInput input, std::shared_ptr<const JobServices> services, Sender<ExportResult> tx);

}  // namespace korvath
