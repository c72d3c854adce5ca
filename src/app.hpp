#pragma once
// The editor state: one App owned by the host for the whole run and handed by exclusive
// reference to every shell operation. Shell operations take the App alone; what they need of
// the host (the repaint signal; later the dialogs and job services) is kept in the App when
// it is created. Operations that draw or read input take the Host as well.
//
// Field names and start values are those of create_app below.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <imgui.h>

#include "bridge.hpp"
#include "camera.hpp"
#include "checks.hpp"
#include "doc.hpp"
#include "drive/audio_output.hpp"
#include "drive/car_model.hpp"
#include "drive/session.hpp"
#include "export/dummies.hpp"
#include "export/placing.hpp"
#include "file_dialogs.hpp"
#include "gizmo.hpp"
#include "grid.hpp"
#include "host.hpp"
#include "jobs.hpp"
#include "map_widget.hpp"
#include "panel_layout.hpp"
#include "profile.hpp"
#include "props.hpp"
#include "rebuild_caches.hpp"
#include "road.hpp"
#include "road_mesh.hpp"
#include "scene.hpp"
#include "sculpt.hpp"
#include "vec.hpp"
#include "view_state.hpp"
#include "workers.hpp"

namespace korvath {

// The tools of the 3D view, in the order of the tool buttons.
enum class Tool : std::uint8_t {
    Select,
    PlacePoints,
    PickRoads,
    PlaceProps,
    SketchRoad,
    Sculpt,
    PaintGround,
    PaintTrees,
};

// The side panel's tabs.
enum class SideTab : std::uint8_t { Track, Terrain, Scenery };

// One point of the previewed racing line.
struct RacingPoint {
    Vec3 pos{0.0f};
    float speed_mps = 0.0f;
    bool operator==(const RacingPoint&) const = default;
};

// The source of an area load, and whether it also imports roads.
struct AreaLoadRequest {
    TerrainSrc source = TerrainFlat{};
    bool with_roads = false;
};

// Hashes a text and a view of it alike, so that a lookup by a view makes no string.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// One Paint ground dab as it was asked for: where, for how long, and with the brush of that
// frame (the keys may change it within the stroke).
struct PaintDab {
    float x = 0.0f;
    float z = 0.0f;
    float dt = 0.0f;
    float radius_m = 0.0f;
    int channel = 0;
    float strength = 0.0f;
};

// The seed of a Paint ground stroke's new layer while the ground it follows is shaped on the
// workers: the stroke's first dabs wait here for it instead of holding the frame.
struct PaintSeed {
    Task<std::vector<float>> heights;         // the terrain conformed to the roads
    std::shared_ptr<const HeightGrid> from;   // the sculpted heights it is conformed from
    std::vector<Road> roads;                  // and the resolved roads
    std::vector<PaintDab> dabs;               // in order, applied once the seed is in
};

struct App {
    App() = default;
    App(const App&) = delete;
    App& operator=(const App&) = delete;
    App(App&&) = default;
    App& operator=(App&&) = default;

    // ---- The document and its edits ----
    Doc doc = default_doc();
    UndoHistory history;
    std::optional<std::filesystem::path> path;  // opened from or saved to
    std::optional<Doc> edit_snapshot;           // a panel drag or text edit in progress
    std::uint32_t edit_snapshot_owner = 0;      // the ImGui id of the widget that took it
    std::optional<Doc> stroke_snapshot;         // a brush stroke in the 3D view
    std::optional<PaintSeed> paint_seed;        // a Paint ground stroke waiting for its seed
    std::uint64_t selected_road = 0;
    std::optional<std::uint64_t> selected_point;
    std::optional<std::uint64_t> selected_prop;
    std::uint64_t layout_index = 0;  // clamped to the layouts by each preview rebuild
    std::string status;              // the status bar's text
    std::string name_edit;           // the track-name field's buffer
    std::string tags_edit;           // the tags field's buffer (tags joined by ", ")
    std::optional<std::string> export_error;

    // ---- Tools and view ----
    Tool tool = Tool::PlacePoints;
    SideTab tab = SideTab::Track;
    bool show_profile = true;
    bool show_grid = true;
    bool show_racing_line = false;
    OrbitCamera camera;  // target (0, 0, 0), yaw 0.8, pitch 0.6, distance 300
    float brush_radius_m = 30.0f;
    float brush_strength = 3.0f;
    float brush_target = 0.0f;  // m: where Flatten levels to (set when a sculpt stroke starts)
    SculptMode sculpt_mode = SculptMode::Raise;
    std::uint32_t paint_channel = 1;  // ground-material layer 0 .. 3 that Paint ground paints
    float paint_trees_per_ha = 80.0f;
    std::string prop_model = "gen/grandstand";  // what Place props places

    // ---- Terrain and real-world roads ----
    std::shared_ptr<const HeightGrid> base_terrain;  // loaded heights before sculpting
    std::shared_ptr<const HeightGrid> terrain;       // with the sculpt layer: what builders use
    TerrainSrc loaded_terrain = TerrainFlat{};       // the source whose heights are installed
    AreaLoadRequest area_request;                    // the last area load started
    std::optional<AreaLoadRequest> failed_area;      // while set, no automatic reload
    std::string failed_area_error;                   // and why it failed: the load's status text
    std::vector<AreaRoad> area_roads;                // real-world roads offered for picking
    std::vector<std::uint64_t> picked_roads;         // indices into area_roads, in pick order
    bool terrain_dirty = true;                       // a terrain-shaping job must run
    std::uint64_t shape_generation = 0;              // number of the installed base terrain
    // The layers the terrain was last built from, compared by identity (owner, which a weak
    // handle keeps valid); an empty handle stands for an absent layer.
    std::weak_ptr<const SculptGrid> seen_sculpt;
    std::weak_ptr<const PaintGrid> seen_paint;
    std::weak_ptr<const DensityGrid> seen_density;
    HostClock::time_point last_preview{};  // the last terrain preview of a brush stroke

    // ---- Background jobs: a receiver is present while its job runs ----
    std::optional<Receiver<ShapeResult>> shape_rx;
    std::optional<Receiver<AreaLoadResult>> area_rx;
    std::optional<Receiver<ExportResult>> export_rx;
    std::optional<Receiver<DrivePrepResult>> drive_prep_rx;
    // The last export's stop: when the App goes (the window closed), an export placing its
    // files finishes that first, one still building them gives up.
    ExportStopOnDrop export_stop;
    // What the jobs call: the real functions, fakes in tests; shared read-only with the jobs.
    std::shared_ptr<const JobServices> services = std::make_shared<const JobServices>(real_job_services());
    GeoSources geo;  // where area loads and the picker's map download from and cache to

    // ---- Test drive ----
    std::optional<DriveSession> drive;
    std::optional<DriveAudio> audio;
    std::shared_ptr<const CarModel> car;  // kept between drives
    std::optional<std::filesystem::path> car_path;  // the user's glTF car; none: built in

    // ---- What the preview rebuild made ----
    SharedScene scene = std::make_shared<const SceneSnapshot>();
    std::optional<SceneList> terrain_items;  // of the shaped terrain
    std::optional<SceneList> scenery_items;  // the trees
    std::shared_ptr<const TreeCellItems> scenery_cells;  // scenery_items by tree cell, for the next shaping
    std::vector<AcDummy> dummies;            // the current layout's
    std::vector<TrackIssue> issues;
    std::vector<Road> resolved_roads;
    std::vector<RoadCrossing> crossings;
    std::vector<Prop> resolved_props;         // automatic billboards included
    std::vector<RacingPoint> racing_line;     // empty while show_racing_line is off
    RebuildRequest rebuild_request;           // taken by the next rebuild
    std::unordered_map<std::string, ImTextureID, TextHash, std::equal_to<>> thumbnails;  // "thumb_{}", "img_{}"

    // ---- The 3D view's and the panels' own state ----
    std::vector<Vec3> sketch_points;       // the Sketch road stroke in progress
    std::vector<RoadSample> profile_cache;  // the profile panel's road samples
    std::optional<float> profile_marker;   // m along the selected road under the pointer
    ProfileDrag profile_drag;
    std::optional<std::pair<Road, float>> road_length;  // the Track tab's last "Length" and its road
    bool dragging_point = false;
    bool gizmo_dragging = false;
    GizmoState gizmo;
    ViewState view;  // the 3D view's drags and scratch lists
    TrackTabScratch track_scratch;        // the Track tab's lists, kept for their capacity
    ProfilePanelScratch profile_scratch;  // the profile panel's lists, kept for their capacity
    PanelSizes panels;  // the side panel's width and the profile panel's height

    // ---- The place picker ----
    bool picker_open = false;
    LatLon picker_center{45.6156, 9.2811};
    float picker_size_m = 1500.0f;
    std::string picker_text = "45.6156, 9.2811";
    bool picker_text_invalid = false;
    MapView picker_map;                           // zoom 14
    std::unique_ptr<MapTileSource> picker_tiles;  // made when the picker is first drawn

    // ---- Of the host ----
    std::shared_ptr<RepaintSignal> repaint;  // jobs ask for a frame through it
    Workers* workers = nullptr;  // where the UI thread hands work it must not wait on; null: shared_workers()
    std::shared_ptr<FileDialogs> dialogs;    // the host's, never null after create_app

    // ---- The heap between edits (settle_heap) ----
    std::weak_ptr<const SceneSnapshot> heap_seen_scene;  // the scene of the last frame, by identity
    bool heap_was_busy = false;                          // a job ran or a stroke went on then
    std::optional<HostClock::time_point> heap_release_at;  // when the heap's free memory goes back

    // What the rebuild keeps for the next one (the shaped ground among it): read by all,
    // written by the rebuild's own functions alone.
    const RebuildCaches& caches() const { return caches_; }
    RebuildCaches& caches(RebuildKey) { return caches_; }

private:
    RebuildCaches caches_;
};

// Two terrain sources are equal when both are flat, or both real with exactly equal size
// and centre, where a NaN equals the same NaN (bit for bit): a NaN source read from a file
// is then loaded once, not again every frame. +0 and -0 are equal. The frame update's
// source check, export readiness and the view's terrain-ready test use it.
bool terrain_sources_equal(const TerrainSrc& a, const TerrainSrc& b);

// The editor state at start, in this order: the renderer (create_renderer; nothing without
// a GPU), the default document, empty histories, an empty track list of version 0, two
// distinct flat 513 x 513 terrains (base and sculpted), last_preview = now, the picker at
// (45.6156, 9.2811) with 1500 m, the start values above, name_edit from the document, and
// one preview rebuild (track version 1), and last the command line `args` (the program's
// arguments after its own name: apply_command_line). The host's dialogs are kept. Never
// fails.
App create_app(Host& host, std::span<const std::string> args = {});

// The ground as the view shows it: the last shaping's heights, roads' cuts and embankments
// included, where they cover the terrain's grid; else the terrain. `app.terrain` is set.
inline const HeightGrid& shown_heights(const App& app) {
    const HeightGrid& terrain = *app.terrain;
    const HeightGrid* shaped = app.caches().ui.shaped_terrain.get();
    return shaped != nullptr && grid_shape(*shaped) == grid_shape(terrain) ? *shaped : terrain;
}

// The model of `id` as the rebuild's table holds it, else as a panel loaded it before, else
// built now (with build_catalogue_model) and handed to the next rebuild for its table: the
// panels' and the view's lookup, which reads the rebuild's models and never writes them, and
// still reads each file once. Failures are kept and passed on like models.
Result<PropModel> prop_model_for(App& app, std::string_view id);

// Whether that model loads and has a part named exactly "face".
bool prop_model_has_face_mesh(App& app, std::string_view id);

// The status bar tells of a failure: `text` is shown until another message replaces it.
inline void report_failure(App& app, std::string text) { app.status = std::move(text); }

// What is said when an action needs the terrain and it is not there: while the area load has
// failed, that failure's own text (the status bar shows Retry beside it), since waiting
// would never bring the terrain; otherwise `waiting`.
inline std::string terrain_refusal(const App& app, std::string_view waiting) {
    if (app.failed_area && !app.failed_area_error.empty()) return app.failed_area_error;
    return std::string(waiting);
}

}  // namespace korvath
