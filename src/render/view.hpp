#pragma once
// The 3D picture of a view inside the GUI's frame. The viewport and the drive view call
// add_view_callback once per frame: it paints the sky into the draw list and queues a
// ViewCallback in the host's paint resources, drawn by an ImGui draw callback. The host's
// frame then runs, in this order:
//   ImGui::Render()  ->  prepare_view_callbacks(host)  ->  the GUI backend's draw
//   (which calls paint for each view)  ->  end_view_frame(host).
// prepare uploads what changed (a scene list whose version differs from the one on the GPU,
// the car, the new tyre-mark quads) and writes the globals; paint draws, in this order:
// opaque terrain, trees, car and track, then the tyre marks, then blended meshes far to
// near. paint puts back the GL state it changes; the draw list asks ImGui's OpenGL3 backend
// to set up its own state again after the view (ImGui 1.86 would draw on in the view's).
//
// One Globals buffer serves every view: two views prepared in one frame both draw with the
// globals of the last. Everything runs on the UI thread with the GL context current.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <imgui.h>

#include "host.hpp"
#include "render/renderer.hpp"
#include "render/tyre_marks.hpp"
#include "scene.hpp"
#include "terrain.hpp"
#include "vec.hpp"

namespace korvath {

// ---- Records ----

// A test drive's car and tyre marks, built by the drive view every frame.
struct DriveOverlay {
    std::vector<Mat4> transforms;  // world matrix per car mesh, in the order of car_meshes
    std::shared_ptr<const std::vector<SceneItem>> car_meshes;  // model space, made once per drive
    std::shared_ptr<TyreMarkStore> tyre_marks;                 // may be null: no marks
    std::uint64_t car_rev = 0;  // identifies car_meshes: another value uploads them again
};

// The meshes of a frame in drawing order: the opaque pass, then the blended one. Kept with
// the callback so that a steady frame allocates nothing.
struct DrawOrder {
    std::vector<const GpuMesh*> opaque;
    std::vector<const GpuMesh*> blended;
    std::vector<std::uint64_t> keys;  // scratch: sort key and position per blended mesh
};

// One view of one frame.
struct ViewCallback {
    Mat4 view_proj{1.0f};
    Vec3 eye{0.0f};
    SharedScene scene;
    DriveOverlay overlay;  // used when has_overlay
    bool has_overlay = false;
    bool grid = false;
    std::array<int, 4> viewport{};  // x, y (from the bottom), width, height in framebuffer pixels
    std::array<int, 4> scissor{};   // the viewport within the GUI's clip rectangle
    PaintResources* resources = nullptr;
    DrawOrder order;
};

// ---- The frame ----

// Paints the sky gradient over `rect` (a 4-vertex mesh: top (107, 153, 216), bottom (188,
// 209, 229)) into `draw` and adds a callback drawing the scene there with `view_proj` from
// `eye`, the overlay when given (null: none) and the ground grid when `grid`, followed by
// ImDrawCallback_ResetRenderState. The rectangle is in ImGui points of the current context.
void add_view_callback(Host& host, ImDrawList& draw, const ScreenRect& rect, const Mat4& view_proj, Vec3 eye,
                       SharedScene scene, const DriveOverlay* overlay, bool grid);

// Runs prepare for every view queued this frame (between ImGui::Render() and the draw).
void prepare_view_callbacks(Host& host);

// Drops the frame's views, releasing their scenes (after the draw).
void end_view_frame(Host& host);

// The views queued this frame, for tests.
std::span<const std::unique_ptr<ViewCallback>> queued_view_callbacks(Host& host);

// Uploads and upkeep before the draw: the globals, the scene lists whose versions changed
// (an absent terrain or scenery list releases its GPU meshes without counting as a change),
// the car and its pose, the tyre-mark ring; on a frame where something was uploaded the
// texture cache keeps only the names the scene and the car use. Without an overlay the car
// and the ring are released. Does nothing without a renderer in `resources`.
void prepare(const ViewCallback& view, PaintResources& resources);
void prepare(const ViewCallback& view, Renderer& renderer);

// Draws the view inside the GUI's draw: viewport and scissor to the view, depth cleared
// there, the passes in order; puts back the GL state it changes. Nothing without a renderer.
void paint(ViewCallback& view, const PaintResources& resources);
void paint(ViewCallback& view, const Renderer& renderer);

// ---- Pure parts ----

// The view's viewport in framebuffer pixels: `rect` (points, y down) scaled by `fb_scale`,
// rounded, y measured from the bottom of a display of `display` points; and that viewport
// cut to `clip` (points, y down), never negative in size.
std::array<int, 4> view_framebuffer_rect(const ScreenRect& rect, Vec2 display, Vec2 fb_scale);
std::array<int, 4> clip_framebuffer_rect(const std::array<int, 4>& viewport, const ScreenRect& clip, Vec2 display,
                                         Vec2 fb_scale);

// Level of detail: no band always passes; band (near, far) passes when near <= d < far (a
// NaN distance fails).
bool passes_distance_test(const std::optional<DistanceBand>& band, float distance);

// The meshes of the renderer's lists that pass the distance test from `eye` (the distance
// from the eye to a mesh's centre), in the order terrain, trees, car, track and list order:
// the opaque ones so, the blended ones then sorted farthest first, stable, under a total
// order (a NaN distance last).
void collect_draw_order(const Renderer& renderer, Vec3 eye, DrawOrder& out);

// The runs of ring slots to copy: written - uploaded new quads (none when written <=
// uploaded), all `quads` of the store when that reaches the capacity, else from slot
// uploaded mod capacity, wrapping once. Runs never pass `quads`.
struct RingRun {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
    bool operator==(const RingRun&) const = default;
};
struct RingRuns {
    std::array<RingRun, 2> runs{};
    std::size_t size = 0;
};
RingRuns tyre_ring_copy_runs(std::uint64_t capacity, std::uint64_t quads, std::uint64_t written,
                             std::uint64_t uploaded);

// The GPU ring's bookkeeping against the store (locked by the caller): a new generation
// restarts at 0; returns the runs to copy and sets uploaded and the index count (6 x quads).
RingRuns sync_tyre_ring(TyreMarkGpu& gpu, const TyreMarkStore& store);

// Poses the car: for i below min(items, transforms), each uploadable item (the ones the
// upload kept) gives the next GPU mesh model = transforms[i] and centre = its translation.
// Returns how many GPU meshes were posed (the first ones); later ones keep their pose.
std::size_t pose_car_meshes(std::span<const SceneItem> items, std::span<const Mat4> transforms,
                            std::span<GpuMesh> gpu);

}  // namespace korvath
