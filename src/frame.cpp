#include "frame.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <imgui_internal.h>

#include "doc_actions.hpp"
#include "drive/drive_view.hpp"
#include "geo/cache.hpp"
#include "geo/tiles.hpp"
#include "ground.hpp"
#include "jobs.hpp"
#include "map_widget.hpp"
#include "place_picker.hpp"
#include "preview.hpp"
#include "process.hpp"
#include "profile_panel.hpp"
#include "status_bar.hpp"
#include "terrain.hpp"
#include "viewport.hpp"
#include "workers.hpp"

namespace korvath {

namespace {

const ImVec2 kNoPadding{0.0f, 0.0f};
const ImVec2 kBarPadding{8.0f, 2.0f};
const ImVec2 kPanelPadding{8.0f, 8.0f};

constexpr const char* kPickerTitle = "Pick a real place";
constexpr const char* kMapUserAgent = "korvath/0.1";

ScreenRect display_rect() {
    const ImVec2 size = ImGui::GetIO().DisplaySize;
    return ScreenRect{Vec2{0.0f}, Vec2{std::max(size.x, 0.0f), std::max(size.y, 0.0f)}};
}

// Bit for bit: the same shape gives the same resampled paint and the same repeats.
bool same_shape(const GridShape& a, const HeightGrid& b) {
    return std::bit_cast<std::uint32_t>(a.origin.x) == std::bit_cast<std::uint32_t>(b.origin.x) &&
           std::bit_cast<std::uint32_t>(a.origin.y) == std::bit_cast<std::uint32_t>(b.origin.y) &&
           std::bit_cast<std::uint32_t>(a.spacing) == std::bit_cast<std::uint32_t>(b.spacing) && a.nx == b.nx &&
           a.nz == b.nz;
}

// The stroke preview's terrain item over `terrain`: terrain_scene_item, with the ground
// material kept while it cannot have changed (see StrokeGroundMaterial).
SceneItem stroke_terrain_item(const App& app, StrokeGroundMaterial& kept, const HeightGrid& terrain) {
    if (app.doc.paint && kept.material && same_layer(kept.paint, app.doc.paint) && same_shape(kept.shape, terrain) &&
        kept.ground == app.doc.ground) {
        SceneItem item;
        item.mesh = build_terrain_mesh_parallel(terrain);
        item.material = *kept.material;
        item.grid = true;
        return item;
    }
    SceneItem item = terrain_scene_item(terrain, app.doc.paint.get(), app.doc.ground);
    if (app.doc.paint) {
        kept = StrokeGroundMaterial{app.doc.paint, grid_shape(terrain), app.doc.ground, item.material};
    } else {
        kept = StrokeGroundMaterial{};  // painted by slope: the heights decide
    }
    return item;
}

}  // namespace

MeshData build_terrain_mesh_parallel(const HeightGrid& terrain) {
    const std::uint64_t nx = terrain.nx;
    const std::uint64_t nz = terrain.nz;
    // What the single-threaded builder refuses, it refuses here too.
    if (nx < 2 || nz < 2 || terrain.data.size() != nx * nz || nx * nz > std::numeric_limits<std::uint32_t>::max()) {
        return build_terrain_mesh(terrain, terrain.data);
    }
    constexpr std::uint64_t kRowsPerPiece = 16;
    MeshData mesh;
    mesh.vertices.resize(nx * nz);
    mesh.indices.resize(6 * (nx - 1) * (nz - 1));
    const std::uint64_t pieces = (nz + kRowsPerPiece - 1) / kRowsPerPiece;
    shared_workers().for_each_index(pieces, [&](std::size_t piece) {
        const std::uint64_t row_end = std::min<std::uint64_t>(nz, (piece + 1) * kRowsPerPiece);
        for (std::uint64_t row = piece * kRowsPerPiece; row < row_end; ++row) {
            for (std::uint64_t col = 0; col < nx; ++col) {
                mesh.vertices[row * nx + col] = terrain_mesh_vertices(terrain, terrain.data, row * nx + col);
            }
            if (row + 1 < nz) write_terrain_row_indices(mesh.indices.data() + 6 * row * (nx - 1), row, nx);
        }
    });
    return mesh;
}

SceneItem terrain_scene_item(const HeightGrid& terrain, const PaintGrid* paint,
                             const std::array<std::string, 4>& ground) {
    // The mesh and the material do not depend on each other: built side by side, a stroke's
    // preview of the 513 x 513 terrain fits in a frame.
    Task<MeshData> mesh = shared_workers().start([&terrain] { return build_terrain_mesh_parallel(terrain); });
    const PaintGrid weights = ground_paint_for_terrain(terrain, paint);
    SceneItem item;
    item.material = build_ground_material(terrain, weights, ground);
    item.mesh = mesh.get();
    item.grid = true;
    return item;
}

// ---- 1, 2: the test drive ----

void poll_drive_preparation(App& app) {
    if (!app.drive_prep_rx) return;
    Received<DrivePrepResult> got = app.drive_prep_rx->try_recv();
    if (got.empty()) return;
    app.drive_prep_rx.reset();
    if (!got.value || !got.value->ok()) {
        const std::string failure = got.value ? got.value->error() : "Test drive stopped unexpectedly.";
        app.car_path.reset();  // the next drive takes the built-in car
        report_failure(app, fmt::format("Test drive failed: {}", failure));
        return;
    }
    DrivePrep prep = std::move(*got.value).value();
    app.drive = std::move(prep.drive);
    app.car = std::move(prep.car);
    app.audio.reset();  // an earlier output stops before the new one opens the device
    app.audio = start_drive_audio();
    if (app.audio) app.audio->params->volume.store(kDriveVolume, std::memory_order_relaxed);
}

bool show_drive_if_running(App& app, Host& host) {
    if (!app.drive) return false;
    const ScreenRect rect = display_rect();
    begin_panel("drive", rect, kNoPadding, ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoScrollbar);
    DriveAudioParams* params = app.audio ? app.audio->params.get() : nullptr;
    const bool goes_on = drive_frame(*app.drive, host, rect, app.scene, params);
    ImGui::End();
    if (!goes_on) {
        app.drive.reset();
        app.audio.reset();
    }
    return true;
}

// ---- 3, 4: keys and menus ----

void handle_shortcuts(App& app, Host& host) {
    FrameKeys& keys = host.keys();
    // Escape closes what a click outside would, and is used up by it: the 3D view, drawn
    // after the menus, would take it for its Select key.
    if (keys.pressed(Key::Escape) && !GImGui->OpenPopupStack.empty()) {
        keys.consume(Key::Escape);
        ImGui::ClosePopupToLevel(0, true);
    }
    if (!host.text_input_focused() && keys.ctrl() && keys.pressed(Key::Z)) {
        keys.consume(Key::Z);
        if (keys.shift()) {
            redo_edit(app);
        } else {
            undo_edit(app);
        }
    }
    if (keys.ctrl() && keys.pressed(Key::S)) {
        keys.consume(Key::S);
        save_project(app, false);
    }
}

void show_menu_bar_panel(App& app, Host& host, PanelLayout& layout) {
    const ScreenRect rect = layout.take_top(bar_height());
    if (begin_panel("menu", rect, kNoPadding, ImGuiWindowFlags_MenuBar | ImGuiWindowFlags_NoScrollbar)) {
        show_menu_panel(app, host);
    }
    ImGui::End();
}

// ---- 5 .. 10: jobs, terrain and layers ----

void poll_area_load(App& app, Host& host) {
    if (!app.area_rx) return;
    Received<AreaLoadResult> got = app.area_rx->try_recv();
    if (got.empty()) {
        host.request_repaint_after(kJobPollDelay);
        return;
    }
    app.area_rx.reset();
    if (!got.value || !got.value->ok()) {
        report_failure(app, got.value ? got.value->error() : "Loading the area failed unexpectedly.");
        app.failed_area = app.area_request;
        app.failed_area_error = app.status;
        return;
    }
    AreaData data = std::move(*got.value).value();
    install_height_grid(app, std::move(data.heights));
    app.loaded_terrain = data.source;
    app.area_roads.clear();
    app.picked_roads.clear();
    if (app.tool == Tool::PickRoads) app.tool = Tool::Select;

    const auto* real = std::get_if<TerrainReal>(&data.source);
    if (!data.roads || real == nullptr) return;
    app.area_roads = area_roads_from_osm(*data.roads, real->size_m);
    commit_click_edit(app, [&](Doc& doc) {
        doc.terrain = data.source;
        doc.roads.clear();
        doc.bridges.clear();
        for (Layout& layout : doc.layouts) layout.shortcuts.clear();
        doc.sculpt.reset();
        doc.paint.reset();
        doc.tree_density.reset();
    });
    app.selected_point.reset();
    if (!app.area_roads.empty()) app.tool = Tool::PickRoads;
    app.status = fmt::format("Loaded {} roads. Click the roads that form your circuit, in order.",
                             app.area_roads.size());
    app.camera.target = Vec3{0.0f};
    app.camera.distance = real->size_m;
}

void check_terrain_source(App& app) {
    if (app.area_rx || app.failed_area) return;
    if (terrain_sources_equal(app.doc.terrain, app.loaded_terrain)) return;
    const TerrainSrc source = app.doc.terrain;
    set_terrain_source(app, source, false);
}

void check_layer_changes(App& app) {
    const Doc& doc = app.doc;
    if (!same_layer(app.seen_paint, doc.paint) || !same_layer(app.seen_density, doc.tree_density)) {
        app.seen_paint = doc.paint;
        app.seen_density = doc.tree_density;
        app.terrain_dirty = true;
    }
    if (!same_layer(app.seen_sculpt, doc.sculpt)) {
        app.terrain = std::make_shared<const HeightGrid>(apply_sculpt_to_terrain(*app.base_terrain, doc.sculpt.get()));
        app.seen_sculpt = doc.sculpt;
        app.terrain_dirty = true;
    }
}

void poll_shaping(App& app) {
    if (!app.shape_rx) return;
    Received<ShapeResult> got = app.shape_rx->try_recv();
    if (got.empty()) return;
    app.shape_rx.reset();
    if (!got.value || got.value->generation != app.shape_generation) return;
    std::vector<SceneItem> terrain;
    terrain.push_back(std::move(got.value->terrain_item));
    app.terrain_items = next_scene_list(std::move(terrain), app.terrain_items);
    app.scenery_items = next_scene_list(std::move(got.value->scenery_items), app.scenery_items);
    app.scenery_cells =
        std::make_shared<const TreeCellItems>(TreeCellItems{std::move(got.value->tree_cells), app.scenery_items->items});
    UiCaches& kept = app.caches(RebuildKey{}).ui;
    kept.shaped_terrain = std::move(got.value->shaped);
    kept.shaped_from = got.value->shaped_from;
    kept.shaped_roads = std::move(got.value->roads);
    push_scene_to_renderer(app);
}

void preview_or_start_shaping(App& app, Host& host) {
    if (app.stroke_snapshot) {
        if (!app.terrain_dirty) return;
        const HostClock::time_point now = host.now();
        if (now - app.last_preview < kStrokePreviewInterval) return;
        // Painting leaves the heights alone: its preview keeps the shaped ground, embankments
        // and cuts included, instead of showing them gone until the stroke ends.
        const HeightGrid& heights = app.tool != Tool::Sculpt ? shown_heights(app) : *app.terrain;
        std::vector<SceneItem> terrain;
        terrain.push_back(stroke_terrain_item(app, app.caches(RebuildKey{}).ui.stroke_ground, heights));
        app.terrain_items = next_scene_list(std::move(terrain), app.terrain_items);
        push_scene_to_renderer(app);
        app.last_preview = now;
        return;
    }
    if (app.terrain_dirty && !app.shape_rx) start_shaping_job(app);
}

void poll_export(App& app, Host& host) {
    if (!app.export_rx) return;
    Received<ExportResult> got = app.export_rx->try_recv();
    if (got.empty()) {
        host.request_repaint_after(kJobPollDelay);
        return;
    }
    app.export_rx.reset();
    if (!got.value || !got.value->ok()) {
        // The system's reason (permission, a full disk) follows the failed step.
        std::string failure = got.value ? message_with_causes(got.value->failure()) : "Export stopped unexpectedly.";
        report_failure(app, fmt::format("Export failed: {}", failure));
        app.export_error = std::move(failure);
        return;
    }
    const ExportDone& done = got.value->value();
    app.export_error.reset();
    if (done.path.extension() == ".zip") {
        app.status = fmt::format("Packed version {} as {}. Drag it into Content Manager to install.", done.version,
                                 done.path.string());
    } else {
        app.status = fmt::format("Exported version {} to {}. Copy the folder into assettocorsa/content/tracks/.",
                                 done.version, done.path.string());
    }
}

// ---- 11 .. 15: panels ----

void show_status_bar_panel(App& app, Host& host, PanelLayout& layout) {
    const ScreenRect rect = layout.take_bottom(std::max(kBarMinHeight, ImGui::GetFrameHeight() + 2.0f * kBarPadding.y));
    if (begin_panel("status", rect, kBarPadding, ImGuiWindowFlags_NoScrollbar)) show_status_panel(app, host);
    ImGui::End();
}

void show_place_picker_window(App& app, Host& host) {
    if (!app.picker_open) return;
    if (!app.picker_tiles) {
        app.picker_tiles = make_map_tile_source(cache_root(app.geo) / "osm-tiles", kMapUserAgent,
                                                app.geo.map_tiles_url, app.geo.http, app.repaint);
    }
    bool open = true;
    std::optional<LatLon> chosen;
    if (ImGui::Begin(kPickerTitle, &open, ImGuiWindowFlags_AlwaysAutoResize)) {
        chosen = show_place_picker(host, app.picker_map, app.picker_center, app.picker_text, app.picker_text_invalid,
                                   app.picker_size_m, *app.picker_tiles);
    }
    ImGui::End();
    app.picker_open = open && !chosen;
    if (chosen) set_terrain_source(app, TerrainReal{*chosen, app.picker_size_m}, true);
}

void show_side_panel_frame(App& app, Host& host, PanelLayout& layout) {
    const float room = layout.free().max.x - layout.free().min.x;
    const ScreenRect rect = layout.take_left(app.panels.side_width);
    if (begin_panel("side", rect, kPanelPadding)) show_side_panel(app, host);
    ImGui::End();
    const float half = kSplitterThickness * 0.5f;
    const float delta = panel_splitter("##side_splitter",
                                       ScreenRect{Vec2{rect.max.x - half, rect.min.y}, Vec2{rect.max.x + half, rect.max.y}},
                                       true);
    if (delta != 0.0f) app.panels.side_width = dragged_panel_size(app.panels.side_width, delta, kSideMinWidth, room);
}

void show_profile_panel_frame(App& app, PanelLayout& layout) {
    const bool shown = app.show_profile && app.selected_road < app.doc.roads.size() &&
                       app.doc.roads[app.selected_road].points.size() >= 2;
    if (!shown) {
        app.profile_cache.clear();
        app.profile_scratch.road.reset();
        return;
    }
    const float room = layout.free().max.y - layout.free().min.y;
    const ScreenRect rect = layout.take_bottom(app.panels.profile_height);
    if (begin_panel("profile", rect, kPanelPadding)) show_profile_panel(app);
    ImGui::End();
    const float half = kSplitterThickness * 0.5f;
    const float delta = panel_splitter("##profile_splitter",
                                       ScreenRect{Vec2{rect.min.x, rect.min.y - half}, Vec2{rect.max.x, rect.min.y + half}},
                                       false);
    // Dragging the top edge up makes the panel taller.
    if (delta != 0.0f) {
        app.panels.profile_height = dragged_panel_size(app.panels.profile_height, -delta, kProfileMinHeight, room);
    }
}

void show_central_view(App& app, Host& host, const PanelLayout& layout) {
    if (begin_panel("view", layout.free(), kNoPadding,
                    ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse)) {
        show_viewport(app, host);
    }
    ImGui::End();
}

// ---- The frame ----

namespace {

// What the panels show that a later step of the frame may change after they were drawn:
// the document (every change rebuilds the preview, whose track list then has a new
// version; brush strokes change a layer), the selection and tool, and the open pop-ups.
struct ShownState {
    std::uint64_t track_version = 0;
    const void* sculpt = nullptr;
    const void* paint = nullptr;
    const void* density = nullptr;
    std::uint64_t selected_road = 0;
    std::optional<std::uint64_t> selected_point;
    std::optional<std::uint64_t> selected_prop;
    std::uint64_t layout_index = 0;
    Tool tool = Tool::Select;
    int popups = 0;
    ImGuiID top_popup = 0;

    bool operator==(const ShownState&) const = default;
};

ShownState shown_state(const App& app) {
    const ImVector<ImGuiPopupData>& popups = GImGui->OpenPopupStack;
    return ShownState{app.scene ? app.scene->track.version : 0,
                      app.doc.sculpt.get(),
                      app.doc.paint.get(),
                      app.doc.tree_density.get(),
                      app.selected_road,
                      app.selected_point,
                      app.selected_prop,
                      app.layout_index,
                      app.tool,
                      popups.Size,
                      popups.empty() ? 0 : popups.back().PopupId};
}

// Gives the font the characters of the texts the panels show, so that the next frame
// draws them all with their glyphs (typed text reaches it through the host).
void note_shown_texts(const App& app, EditorFont& font) {
    const Meta& meta = app.doc.meta;
    for (const std::string* text : {&app.status, &app.name_edit, &app.tags_edit, &app.failed_area_error,
                                    &app.picker_text, &app.prop_model, &meta.name, &meta.author, &meta.country,
                                    &meta.city, &meta.description, &meta.version}) {
        font.note_text(*text);
    }
    if (app.export_error) font.note_text(*app.export_error);
    for (const std::string& tag : meta.tags) font.note_text(tag);
    for (const Layout& layout : app.doc.layouts) font.note_text(layout.name);
    for (const PackedImage& image : app.doc.images) font.note_text(image.name);
    for (const Prop& prop : app.doc.props) font.note_text(prop.model);
    for (const TrackIssue& issue : app.issues) font.note_text(issue.message);
}

}  // namespace

void update(App& app, Host& host) {
    poll_drive_preparation(app);
    if (show_drive_if_running(app, host)) return;
    const ShownState shown = shown_state(app);
    handle_shortcuts(app, host);
    const ScreenRect window = display_rect();
    PanelLayout layout(window.max);
    show_menu_bar_panel(app, host, layout);
    poll_area_load(app, host);
    check_terrain_source(app);
    check_layer_changes(app);
    poll_shaping(app);
    preview_or_start_shaping(app, host);
    poll_export(app, host);
    show_status_bar_panel(app, host, layout);
    show_place_picker_window(app, host);
    show_side_panel_frame(app, host, layout);
    show_profile_panel_frame(app, layout);
    show_central_view(app, host, layout);
    // A stroke that ended in the view, after the shaping step of this frame, is shaped by
    // the next one, which must come without waiting for more input.
    if (app.terrain_dirty && !app.stroke_snapshot && !app.shape_rx) host.request_repaint_after(std::chrono::milliseconds{0});
    // The host draws on input: without another frame, a panel drawn before the click that
    // closed a loop would show the old state until the pointer moves, and a pop-up opened
    // in this frame would wait for it to appear.
    if (shown_state(app) != shown) host.request_repaint_after(std::chrono::milliseconds{0});
    // A character new to the font shows as U+FFFD until the next frame: draw that at once.
    note_shown_texts(app, host.editor_font());
    if (ImGuiIO& io = ImGui::GetIO(); host.editor_font().stale(*io.Fonts)) {
        host.request_repaint_after(std::chrono::milliseconds{0});
    }
    settle_heap(app, host);
}

void settle_heap(App& app, Host& host) {
    const bool new_scene = app.heap_seen_scene.owner_before(app.scene) || app.scene.owner_before(app.heap_seen_scene);
    const bool busy = app.shape_rx || app.area_rx || app.export_rx || app.drive_prep_rx || app.stroke_snapshot ||
                      app.terrain_dirty;
    const HostClock::time_point now = host.now();
    if (new_scene || busy || app.heap_was_busy) {
        // Also the frame that took a new scene: the renderer holds the one it replaced
        // until this frame's draw.
        app.heap_release_at = now + kHeapSettleDelay;
    } else if (app.heap_release_at && now >= *app.heap_release_at) {
        release_free_memory();
        app.heap_release_at.reset();
    }
    // A pending job brings frames of its own (its polls, its answer).
    if (app.heap_release_at && !busy) {
        host.request_repaint_after(std::chrono::ceil<std::chrono::milliseconds>(*app.heap_release_at - now));
    }
    app.heap_seen_scene = app.scene;
    app.heap_was_busy = busy;
}

}  // namespace korvath
