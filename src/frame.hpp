#pragma once
// The App's per-frame update: the host calls `update` once per frame on the UI thread, and
// it takes the jobs' results, handles the undo, redo and save keys, notices changes of the
// terrain source and of the raster layers, keeps the terrain shaped (during a brush stroke
// with its own quick preview at most every 50 ms) and lays out every panel and the 3D view,
// or, while a test drive runs, only the drive view.
//
// Each step is its own function, called by `update` in this order; later steps see what
// earlier ones changed in the same frame. Nothing lives here between frames: all that is
// kept is App fields.

#include <chrono>
#include <memory>

#include "app.hpp"
#include "host.hpp"
#include "panel_layout.hpp"

namespace korvath {

// The frame gates of pending jobs and of the stroke preview.
inline constexpr std::chrono::milliseconds kJobPollDelay{100};
inline constexpr std::chrono::milliseconds kStrokePreviewInterval{50};

// Rest after which the heap's free memory goes back to the system (settle_heap).
inline constexpr std::chrono::milliseconds kHeapSettleDelay{1000};

// The whole frame: steps 1 to 16 below.
void update(App& app, Host& host);

// 1. The test drive's preparation: a prepared drive installs the drive and keeps its car
//    and starts the sound (its volume to 0.7); a failure or a channel closed empty
//    ("Test drive stopped unexpectedly.") forgets the chosen car file and says
//    "Test drive failed: {}".
void poll_drive_preparation(App& app);

// 2. While a drive runs: the whole window one frameless panel with drive_frame in it; a
//    drive that ends drops the drive and the sound. Returns whether a drive ran (the frame
//    then ends).
bool show_drive_if_running(App& app, Host& host);

// 3. Escape with a menu or pop-up open closes them all; redo (Ctrl+Shift+Z), else undo
//    (Ctrl+Z), only while no text field takes typing; then save (Ctrl+S) whatever has the
//    focus. A key that acts is consumed.
void handle_shortcuts(App& app, Host& host);

// 4. The "menu" panel at the top.
void show_menu_bar_panel(App& app, Host& host, PanelLayout& layout);

// 5. The area load's answer. Pending: a frame after 100 ms. Failed or closed empty: the
//    status, failed_area := area_request. Arrived: the heights installed, the loaded source
//    set, the offered and picked roads emptied (PickRoads becomes Select); with roads of a
//    real area, the document starts over on it in one undo step (no roads, bridges,
//    shortcuts or layers), the roads are offered, PickRoads is chosen when there are some,
//    and the camera looks at the origin from the area's side.
void poll_area_load(App& app, Host& host);

// 6. A terrain source of the document other than the loaded one starts its load (without
//    roads), unless a load runs or the last one failed.
void check_terrain_source(App& app);

// 7. New identities of the paint or density layer mark the terrain dirty; a new sculpt
//    layer also makes the sculpted terrain anew. Identity is the handle's owner: an expired
//    handle is not an absent one.
void check_layer_changes(App& app);

// 8. The shaping job's answer: one for the installed base terrain becomes the terrain and
//    scenery lists (next versions) of a new scene; others are dropped.
void poll_shaping(App& app);

// 9. During a brush stroke, a dirty terrain is previewed on the UI thread at most every
//    50 ms (unconformed mesh and ground material only; the scenery stays; no job). Outside a
//    stroke, a dirty terrain with no job pending starts the shaping job.
void preview_or_start_shaping(App& app, Host& host);

// 10. The export's answer. Pending: a frame after 100 ms. Failed (or closed empty: "Export
//     stopped unexpectedly."): "Export failed: {}" and the export error. Done: the packed
//     or exported text with the version and path; ".zip" exactly (lower case) is packed.
void poll_export(App& app, Host& host);

// 11. The "status" panel at the bottom.
void show_status_bar_panel(App& app, Host& host, PanelLayout& layout);

// 12. While picker_open: the map's tile source made once (app.geo's map tiles, cached in
//     "osm-tiles" under app.geo's cache folder, user agent "korvath/0.1", asking for a frame
//     as tiles come in), the "Pick a real place" window with its close button; a chosen
//     centre loads that real area with its roads and closes the window.
void show_place_picker_window(App& app, Host& host);

// 13. The "side" panel on the left with its splitter.
void show_side_panel_frame(App& app, Host& host, PanelLayout& layout);

// 14. The "profile" panel under the view, when switched on and the selected road has at
//     least 2 control points; otherwise the profile's cache is emptied.
void show_profile_panel_frame(App& app, PanelLayout& layout);

// 15. The 3D view in what is left, without padding or fill.
void show_central_view(App& app, Host& host, const PanelLayout& layout);

// 16. A frame with a new scene, a job pending or a stroke going on (or right after one)
//     puts the release of the heap's free memory 1 s off; the first frame past that time
//     with none of them hands it back to the system (release_free_memory). Without a job
//     pending, a frame is asked for then. A drag or a job frees a copy of what the frame
//     before held (the scene it replaced, the export's scene and files), which kept would
//     stay resident for the rest of the run. While edits come, their rebuilds reuse it
//     instead of faulting fresh pages in; the first edit after a rest takes them anew.
void settle_heap(App& app, Host& host);

// The terrain's scene item from its heights and the ground paint (null: painted by slope):
// the mesh, the multilayer ground material of `ground`, the ground grid on.
SceneItem terrain_scene_item(const HeightGrid& terrain, const PaintGrid* paint, const std::array<std::string, 4>& ground);

// build_terrain_mesh of the terrain's own heights, its rows spread over the worker pool:
// the same vertices and indices.
MeshData build_terrain_mesh_parallel(const HeightGrid& terrain);

// Whether `seen` still names the layer `now` (both absent counts as the same).
template <class T>
bool same_layer(const std::weak_ptr<const T>& seen, const std::shared_ptr<const T>& now) {
    return !seen.owner_before(now) && !now.owner_before(seen);
}

}  // namespace korvath
