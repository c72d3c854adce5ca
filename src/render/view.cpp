/*
 * Queues the 3D views of a GUI frame and carries them from the ImGui call to GL draws.
 * add_view_callback copies what a view needs into a slot that outlives the call; prepare then
 * brings the renderer's mesh lists, tyre ring and globals up to date; paint, reached through the
 * draw list, only reads the renderer, so the uploads must come first. Versions stored in the
 * renderer are compared with the scene's, so an unchanged list costs one comparison.
 * end_view_frame releases the scenes and frees the slots. The rectangle, ordering and ring
 * arithmetic near the end makes no GL calls.
 */
#include "render/view.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <set>
#include <string_view>

#include "numeric.hpp"
#include "render/gl.hpp"
#include "render/upload.hpp"

namespace korvath {

namespace {

constexpr ImU32 kSkyTop = IM_COL32(107, 153, 216, 255);
constexpr ImU32 kSkyBottom = IM_COL32(188, 209, 229, 255);

// The views of a frame, in the host's paint resources. Slots are kept from frame to frame so
// that a steady frame allocates nothing; each stays at one address while it is queued, since
// the draw list holds a pointer to it.
struct ViewQueue {
    std::vector<std::unique_ptr<ViewCallback>> slots;
    std::size_t used = 0;
};

// Creates the queue on first use and finds it by type afterwards, so adding, preparing and ending
// a frame work on the same slots as long as they are given the same host.
ViewQueue& view_queue(Host& host) {
    PaintResources& resources = host.paint_resources();
    if (ViewQueue* q = resources.find<ViewQueue>()) return *q;
    return resources.insert(std::make_shared<ViewQueue>());
}

// ImGui hands back the pointer given to AddCallback, so the slot must still hold this frame's view
// when the backend draws; end_view_frame may run only after that.
void draw_view_callback(const ImDrawList*, const ImDrawCmd* cmd) {
    auto* view = static_cast<ViewCallback*>(cmd->UserCallbackData);
    if (view != nullptr && view->resources != nullptr) paint(*view, *view->resources);
}

const SceneSnapshot& empty_scene() {
    static const SceneSnapshot empty;
    return empty;
}

const std::vector<SceneItem>& no_items() {
    static const std::vector<SceneItem> none;
    return none;
}

// The GPU meshes of `items`, keeping the buffers of meshes equal to those of `uploaded`
// (the meshes of the items `gpu` was made of, where they still live), which become `items`'.
std::vector<GpuMesh> next_gpu_list(Renderer& r, std::vector<GpuMesh> gpu, std::vector<WeakMesh>& uploaded,
                                   const std::vector<SceneItem>& items) {
    std::vector<SharedMesh> before;
    before.reserve(uploaded.size());
    // An expired mesh locks to null and leaves its position in place, so the later entries still
    // line up with their GPU meshes. The locked pointers also keep the old meshes alive during the
    // comparison.
    for (const WeakMesh& mesh : uploaded) before.push_back(mesh.lock());
    std::vector<GpuMesh> next = update_scene_meshes(r, std::move(gpu), before, items, shared_workers());
    // Replaced only after the update, which still needed the old list. Weak references let a
    // scene's mesh data be freed once no scene uses it.
    uploaded.clear();
    for (const SceneItem& item : items) uploaded.emplace_back(item.mesh);
    return next;
}

// A terrain or scenery part: released when the scene has none, uploaded again when its
// version differs. Returns whether it was uploaded.
bool sync_optional_part(Renderer& r, std::optional<std::vector<GpuMesh>>& gpu, std::uint64_t& rev,
                        std::vector<WeakMesh>& uploaded, const std::optional<SceneList>& list) {
    if (!list) {
        gpu.reset();
        uploaded.clear();
        return false;
    }
    // The gpu test matters as well as the version: a released part leaves rev as it was, so a list
    // returning with the same version must still be uploaded.
    if (gpu && rev == list->version) return false;
    gpu = next_gpu_list(r, gpu ? std::move(*gpu) : std::vector<GpuMesh>{}, uploaded, *list->items);
    rev = list->version;
    return true;
}

// Allocates vertex room for the whole ring without contents; sync_tyre_ring later says which slots
// to fill. The indices depend only on the capacity, so they are written once and index_count
// limits how many are drawn.
TyreMarkGpu make_tyre_gpu(Renderer& r, std::uint64_t capacity) {
    TyreMarkGpu g;
    g.capacity = capacity;
    g.vertex_buffer = gl::make_buffer(nullptr, capacity * sizeof(TyreQuad), GL_DYNAMIC_DRAW);
    const std::vector<std::uint32_t> indices = tyre_mark_quad_indices(capacity);
    g.index_buffer = gl::make_buffer(indices.data(), indices.size() * sizeof(std::uint32_t), GL_STATIC_DRAW);
    g.vertex_array = gl::make_vertex_array(g.vertex_buffer, g.index_buffer);
    MeshUniform u;
    u.color = Vec4{0.03f, 0.03f, 0.03f, 0.85f};
    u.params = Vec4{3.0f, 0.0f, 0.0f, 0.0f};
    u.mult = Vec4{1.0f};
    u.finish = Vec4{0.0f, 0.0f, 1.0f, 1.0f};
    // With no slots given, the six textures resolve to "__white".
    g.bind_group = create_mesh_bind_group(r, u, {});
    return g;
}

// Draws the filled slots in slot order, not by age. The caller must already have chosen the
// pipeline and checked that there is something to draw.
void draw_tyre_ring(const TyreMarkGpu& g) {
    glBindBufferBase(GL_UNIFORM_BUFFER, 1, g.bind_group.uniform_buffer.name());
    for (GLuint unit = 0; unit < 6; ++unit) {
        glActiveTexture(GL_TEXTURE0 + unit);
        const SharedTexture& t = g.bind_group.textures[unit];
        glBindTexture(GL_TEXTURE_2D, t ? t->texture.name() : 0);
    }
    glBindVertexArray(g.vertex_array.name());
    glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(g.index_count), GL_UNSIGNED_INT, nullptr);
}

// Distances in ascending total order as unsigned keys (negative below positive).
std::uint32_t ordered_bits(float d) {
    const std::uint32_t u = std::bit_cast<std::uint32_t>(d);
    // Positive floats already ascend as integers, so setting the top bit lifts them above the
    // negatives; negatives ascend by magnitude, so inverting them reverses their order. 1.0
    // (0x3F800000) becomes 0xBF800000 and -1.0 (0xBF800000) becomes 0x407FFFFF.
    return (u & 0x80000000u) != 0 ? ~u : (u | 0x80000000u);
}

// Farthest first, NaN last.
std::uint32_t far_first_key(float d) { return std::isnan(d) ? 0xFFFFFFFFu : ~ordered_bits(d); }

int to_pixels(float v) { return round_to<int>(v); }

}  // namespace

// ---- The frame ----

void add_view_callback(Host& host, ImDrawList& draw, const ScreenRect& rect, const Mat4& view_proj, Vec3 eye,
                       SharedScene scene, const DriveOverlay* overlay, bool grid) {
    // The white texel of the font texture leaves the vertex colours unchanged, so the sky needs no
    // texture of its own.
    const ImVec2 uv = ImGui::GetFontTexUvWhitePixel();
    draw.PrimReserve(6, 4);
    // Read after PrimReserve, which may start a new vertex offset and reset the index, and before
    // PrimWriteVtx, which advances it.
    const auto base = static_cast<ImDrawIdx>(draw._VtxCurrentIdx);
    draw.PrimWriteVtx(ImVec2(rect.min.x, rect.min.y), uv, kSkyTop);
    draw.PrimWriteVtx(ImVec2(rect.max.x, rect.min.y), uv, kSkyTop);
    draw.PrimWriteVtx(ImVec2(rect.min.x, rect.max.y), uv, kSkyBottom);
    draw.PrimWriteVtx(ImVec2(rect.max.x, rect.max.y), uv, kSkyBottom);
    // The vertices run top left, top right, bottom left, bottom right; the two triangles share the
    // diagonal from 1 to 2.
    constexpr ImDrawIdx kTriangles[6] = {0, 1, 2, 1, 3, 2};
    for (const ImDrawIdx i : kTriangles) draw.PrimWriteIdx(static_cast<ImDrawIdx>(base + i));

    ViewQueue& q = view_queue(host);
    // Growing the vector moves the owning pointers, not the views, so addresses already given to
    // the draw list stay valid.
    if (q.used == q.slots.size()) q.slots.push_back(std::make_unique<ViewCallback>());
    // A reused slot still carries values from an earlier frame, so the fields are assigned again
    // below; a new field needs the same treatment.
    ViewCallback& view = *q.slots[q.used++];
    view.view_proj = view_proj;
    view.eye = eye;
    view.scene = std::move(scene);
    view.grid = grid;
    view.has_overlay = overlay != nullptr;
    if (overlay != nullptr) {
        // The transforms are copied because the caller's overlay need not outlive this call;
        // assign reuses the slot's storage. The meshes and marks are shared, not copied.
        view.overlay.transforms.assign(overlay->transforms.begin(), overlay->transforms.end());
        view.overlay.car_meshes = overlay->car_meshes;
        view.overlay.tyre_marks = overlay->tyre_marks;
        view.overlay.car_rev = overlay->car_rev;
    }
    const ImGuiIO& io = ImGui::GetIO();
    const Vec2 display{io.DisplaySize.x, io.DisplaySize.y};
    const Vec2 scale{io.DisplayFramebufferScale.x, io.DisplayFramebufferScale.y};
    view.viewport = view_framebuffer_rect(rect, display, scale);
    // Taken now because the clip rectangle belongs to the draw list's current state and may differ
    // by the time the view is painted.
    const ImVec2 clip_min = draw.GetClipRectMin(), clip_max = draw.GetClipRectMax();
    view.scissor = clip_framebuffer_rect(view.viewport, ScreenRect{{clip_min.x, clip_min.y}, {clip_max.x, clip_max.y}},
                                         display, scale);
    view.resources = &host.paint_resources();

    // Added after the sky, so the scene is drawn over it.
    draw.AddCallback(draw_view_callback, &view);
    draw.AddCallback(ImDrawCallback_ResetRenderState, nullptr);
}

void prepare_view_callbacks(Host& host) {
    ViewQueue& q = view_queue(host);
    for (std::size_t i = 0; i < q.used; ++i) prepare(*q.slots[i], host.paint_resources());
}

void end_view_frame(Host& host) {
    ViewQueue& q = view_queue(host);
    for (std::size_t i = 0; i < q.used; ++i) {
        ViewCallback& v = *q.slots[i];
        // The slot itself survives, so its shared pointers must be dropped by hand or they would
        // keep the scene, car and marks alive between frames.
        v.scene.reset();
        v.overlay.car_meshes.reset();
        v.overlay.tyre_marks.reset();
        v.has_overlay = false;
        // These point into the renderer's lists, which the next prepare may replace. Clearing
        // keeps the capacity for the next frame.
        v.order.opaque.clear();
        v.order.blended.clear();
    }
    q.used = 0;
}

// The span views the queue's own storage: adding a view may reallocate it, and ending the frame
// makes its slots reusable.
std::span<const std::unique_ptr<ViewCallback>> queued_view_callbacks(Host& host) {
    ViewQueue& q = view_queue(host);
    return {q.slots.data(), q.used};
}

// ---- prepare ----

void prepare(const ViewCallback& view, PaintResources& resources) {
    if (Renderer* r = resources.find<Renderer>()) prepare(view, *r);
}

void prepare(const ViewCallback& view, Renderer& r) {
    Globals g;
    g.view_proj = view.view_proj;
    g.light_dir = Vec4{0.28221628f, 0.94072086f, 0.18814418f, 0.0f};  // (0.3, 1, 0.2) normalised
    g.eye = Vec4{view.eye, 1.0f};
    g.fog = Vec4{0.74f, 0.82f, 0.90f, 0.00018f};
    // The fourth component carries the grid switch as 1 or 0.
    g.sky = Vec4{0.42f, 0.60f, 0.85f, view.grid ? 1.0f : 0.0f};
    write_globals(r, g);

    const SceneSnapshot& scene = view.scene ? *view.scene : empty_scene();
    bool changed = false;
    if (r.track_rev != scene.track.version) {
        r.track = next_gpu_list(r, std::move(r.track), r.track_items, *scene.track.items);
        r.track_rev = scene.track.version;
        changed = true;
    }
    // The call stands left of the || so that it runs even when changed is already true; the other
    // way round, a new track would skip the terrain upload.
    changed = sync_optional_part(r, r.terrain, r.terrain_rev, r.terrain_items, scene.terrain) || changed;
    changed = sync_optional_part(r, r.trees, r.trees_rev, r.trees_items, scene.scenery) || changed;

    const std::vector<SceneItem>* car_items = nullptr;
    if (view.has_overlay) {
        const DriveOverlay& o = view.overlay;
        // Without car meshes the list is empty but still counts as uploaded, so r.car is set and
        // the upload is not repeated while car_rev stays the same.
        car_items = o.car_meshes ? o.car_meshes.get() : &no_items();
        if (!r.car || r.car_rev != o.car_rev) {
            r.car = upload_scene_meshes(r, *car_items);
            r.car_rev = o.car_rev;
            changed = true;
        }
        // Runs on each prepare with an overlay, since the car moves without its meshes changing;
        // only the uniforms of the posed meshes are rewritten.
        const std::size_t posed = pose_car_meshes(*car_items, o.transforms, *r.car);
        for (std::size_t k = 0; k < posed; ++k) write_mesh_uniform((*r.car)[k]);

        if (o.tyre_marks) {
            TyreMarkStore& store = *o.tyre_marks;
            // Held until the runs are written, because the counters and the quads they describe
            // must come from the same moment.
            const std::lock_guard lock(store.mutex);
            // The capacity fixes the size of both buffers, so a store of another capacity needs a
            // new ring.
            if (!r.tyre_gpu || r.tyre_gpu->capacity != store.capacity) r.tyre_gpu = make_tyre_gpu(r, store.capacity);
            // This already marks the quads as uploaded, so the loop below must write every run
            // returned; a skipped one would not be offered again.
            const RingRuns runs = sync_tyre_ring(*r.tyre_gpu, store);
            for (std::size_t i = 0; i < runs.size; ++i) {
                const RingRun& run = runs.runs[i];
                gl::write_buffer(r.tyre_gpu->vertex_buffer, run.first * sizeof(TyreQuad), &store.quads[run.first],
                                 run.count * sizeof(TyreQuad));
            }
        } else {
            r.tyre_gpu.reset();
        }
    } else {
        if (r.car) {
            r.car.reset();
            changed = true;
        }
        r.tyre_gpu.reset();
    }

    if (changed) {
        // The names are views into the items' strings, which outlive this block. White is always
        // kept because empty slots fall back to it.
        std::set<std::string_view, std::less<>> names{kWhiteTexture};
        collect_texture_names(*scene.track.items, names);
        if (scene.terrain) collect_texture_names(*scene.terrain->items, names);
        if (scene.scenery) collect_texture_names(*scene.scenery->items, names);
        if (car_items != nullptr) collect_texture_names(*car_items, names);
        prune_texture_cache(r, names);
    }
}

// ---- paint ----

void paint(ViewCallback& view, const PaintResources& resources) {
    if (const Renderer* r = resources.find<Renderer>()) paint(view, *r);
}

void paint(ViewCallback& view, const Renderer& r) {
    const auto& vp = view.viewport;
    // Returns before any GL state is saved or touched.
    if (vp[2] <= 0 || vp[3] <= 0) return;
    // A named local, so it lives until the last draw of this function is done.
    const SavedGlState saved(r.depth == DepthPath::ClipControl);
    glViewport(vp[0], vp[1], vp[2], vp[3]);
    glEnable(GL_SCISSOR_TEST);
    glScissor(view.scissor[0], view.scissor[1], view.scissor[2], view.scissor[3]);
    // glClear obeys the depth mask and the scissor box but not the viewport, so both are set
    // first; this keeps the clear to the view's own pixels. Colour is not cleared, which leaves
    // the sky in place.
    glDepthMask(GL_TRUE);
    glClearDepth(1.0);
    glClear(GL_DEPTH_BUFFER_BIT);

    collect_draw_order(r, view.eye, view.order);
    use_pipeline(r, r.scene_pipeline);
    for (const GpuMesh* m : view.order.opaque) draw_gpu_mesh(*m);
    use_pipeline(r, r.blended_pipeline);
    if (r.tyre_gpu && r.tyre_gpu->index_count > 0) draw_tyre_ring(*r.tyre_gpu);
    for (const GpuMesh* m : view.order.blended) draw_gpu_mesh(*m);
}

// ---- Pure parts ----

std::array<int, 4> view_framebuffer_rect(const ScreenRect& rect, Vec2 display, Vec2 fb_scale) {
    // Edges are rounded rather than sizes, so rectangles sharing an edge meet without a gap. For
    // y, a display 600 points high at scale 2 with a rectangle from 100 to 300 gives y0 = (600 -
    // 300) x 2 = 600, y1 = 1000 and height 400.
    const int x0 = to_pixels(rect.min.x * fb_scale.x);
    const int x1 = to_pixels(rect.max.x * fb_scale.x);
    const int y0 = to_pixels((display.y - rect.max.y) * fb_scale.y);
    const int y1 = to_pixels((display.y - rect.min.y) * fb_scale.y);
    return {x0, y0, std::max(x1 - x0, 0), std::max(y1 - y0, 0)};
}

std::array<int, 4> clip_framebuffer_rect(const std::array<int, 4>& viewport, const ScreenRect& clip, Vec2 display,
                                         Vec2 fb_scale) {
    const std::array<int, 4> c = view_framebuffer_rect(clip, display, fb_scale);
    // Intersects the two by their edges: viewport {0, 0, 100, 100} with clip {60, 20, 80, 50}
    // gives {60, 20, 40, 50}. Disjoint rectangles give a size of 0.
    const int x0 = std::max(viewport[0], c[0]);
    const int y0 = std::max(viewport[1], c[1]);
    const int x1 = std::min(viewport[0] + viewport[2], c[0] + c[2]);
    const int y1 = std::min(viewport[1] + viewport[3], c[1] + c[3]);
    return {x0, y0, std::max(x1 - x0, 0), std::max(y1 - y0, 0)};
}

bool passes_distance_test(const std::optional<DistanceBand>& band, float distance) {
    // The half-open range lets bands meet without overlap: at 200, a band ending there fails and
    // one starting there passes.
    return !band || (band->near_m <= distance && distance < band->far_m);
}

void collect_draw_order(const Renderer& r, Vec3 eye, DrawOrder& out) {
    out.opaque.clear();
    out.blended.clear();
    out.keys.clear();
    const auto visit = [&](const std::vector<GpuMesh>& list) {
        for (const GpuMesh& m : list) {
            const float d = glm::distance(m.centre, eye);
            if (!passes_distance_test(m.lod, d)) continue;
            if (!m.blended) {
                out.opaque.push_back(&m);
                continue;
            }
            // The list position breaks ties, which keeps the sort stable without the buffer
            // std::stable_sort would allocate.
            out.keys.push_back(std::uint64_t{far_first_key(d)} << 32 | out.blended.size());
            // Pushed after its key, which holds the list size before the push as this mesh's
            // position.
            out.blended.push_back(&m);
        }
    };
    if (r.terrain) visit(*r.terrain);
    if (r.trees) visit(*r.trees);
    if (r.car) visit(*r.car);
    visit(r.track);
    // The inverted distance fills the high half, so ascending keys run from far to near: 2.0 gives
    // 0x3FFFFFFF and sorts before 1.0 with 0x407FFFFF.
    std::sort(out.keys.begin(), out.keys.end());
    // The keys' low halves name the meshes in list order; rewrite the list in key order in
    // place by storing each pointer beside its key first.
    for (std::uint64_t& k : out.keys) {
        const auto at = static_cast<std::size_t>(k & 0xFFFFFFFFu);
        k = std::bit_cast<std::uint64_t>(out.blended[at]);
    }
    // A separate loop, because overwriting blended while keys still hold positions would lose
    // pointers not yet looked up.
    for (std::size_t i = 0; i < out.keys.size(); ++i) out.blended[i] = std::bit_cast<const GpuMesh*>(out.keys[i]);
}

RingRuns tyre_ring_copy_runs(std::uint64_t capacity, std::uint64_t quads, std::uint64_t written,
                             std::uint64_t uploaded) {
    RingRuns out;
    // Also guards the arithmetic below: the subtraction cannot wrap and the modulo never divides
    // by zero.
    if (capacity == 0 || written <= uploaded || quads == 0) return out;
    const auto add = [&](std::uint64_t first, std::uint64_t count) {
        if (first >= quads) return;
        count = std::min(count, quads - first);
        if (count > 0) out.runs[out.size++] = RingRun{first, count};
    };
    const std::uint64_t pending = written - uploaded;
    // At least one full lap has passed, so every slot is stale and where the lap began no longer
    // matters.
    if (pending >= capacity) {
        add(0, quads);
        return out;
    }
    // With capacity 8, 8 quads, uploaded 6 and written 9, pending is 3, start 6 and end 9, giving
    // the runs {6, 2} and {0, 1}.
    const std::uint64_t start = uploaded % capacity;
    const std::uint64_t end = start + pending;
    if (end <= capacity) {
        add(start, pending);
    } else {
        add(start, capacity - start);
        add(0, end - capacity);
    }
    return out;
}

RingRuns sync_tyre_ring(TyreMarkGpu& gpu, const TyreMarkStore& store) {
    // A changed generation makes the old count meaningless, so counting from 0 copies the store's
    // quads afresh.
    if (gpu.generation != store.generation) {
        gpu.generation = store.generation;
        gpu.uploaded = 0;
    }
    const std::uint64_t quads = std::min<std::uint64_t>(store.quads.size(), gpu.capacity);
    const RingRuns runs = tyre_ring_copy_runs(gpu.capacity, quads, store.written, gpu.uploaded);
    gpu.uploaded = store.written;
    // Six indices draw one quad as two triangles, so 3 stored quads give 18 and unfilled slots are
    // not drawn.
    gpu.index_count = static_cast<std::uint32_t>(6 * quads);
    return runs;
}

std::size_t pose_car_meshes(std::span<const SceneItem> items, std::span<const Mat4> transforms,
                            std::span<GpuMesh> gpu) {
    const std::size_t n = std::min(items.size(), transforms.size());
    std::size_t k = 0;
    // k advances only on uploadable items. If the second of three is not, gpu[0] takes
    // transforms[0] and gpu[1] takes transforms[2].
    for (std::size_t i = 0; i < n && k < gpu.size(); ++i) {
        // The upload skipped exactly the items it could not draw, so these pair up with it.
        if (!mesh_is_uploadable(*items[i].mesh)) continue;
        gpu[k].uniform.model = transforms[i];
        // The fourth column of a glm matrix is its translation. collect_draw_order measures
        // distance from this centre, so it must move with the model.
        gpu[k].centre = Vec3{transforms[i][3]};
        ++k;
    }
    return k;
}

}  // namespace korvath
