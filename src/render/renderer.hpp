#pragma once
// The 3D view's renderer on OpenGL 3.3 core (through libepoxy): one shader program with four
// modes (resources/shaders/scene.vert, scene.frag), its two pipeline states, the sampler,
// the per-frame globals and the GPU caches of the scene. It lives in the host's paint
// resources, found there by its type, from the App's creation to the end of the run, and
// is only touched on the UI thread while the host's GL context is current.
//
// Bindings, fixed when the program is linked: uniform block "Globals" at uniform-buffer
// binding 0, "MeshUniform" at 1, the samplers t0..t5 on texture units 0..5, all six units
// sampled through `Renderer::sampler`.
//
// Depth: the CPU camera maps depth to 0..1 (camera.hpp). Where GL 4.5 or ARB_clip_control
// offers glClipControl, the scene is drawn with (GL_LOWER_LEFT, GL_ZERO_TO_ONE), set around
// the view and restored after it; elsewhere the vertex stage writes z = 2z - w. Both land
// on the same window depth. No GL type appears here: GL names are 32-bit unsigned.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "mesh.hpp"
#include "result.hpp"
#include "scene.hpp"
#include "vec.hpp"

namespace korvath {

class Host;

// ---- GL objects ----

// One OpenGL object name, deleted with its owner (the renderer's context must be current
// then). Move-only; a default-constructed one holds no object.
class GlObject {
public:
    enum class Kind : std::uint8_t { Buffer, Texture, VertexArray, Sampler, Program };

    GlObject() = default;
    GlObject(Kind kind, std::uint32_t name) : kind_(kind), name_(name) {}
    GlObject(GlObject&& other) noexcept : kind_(other.kind_), name_(other.name_) { other.name_ = 0; }
    GlObject& operator=(GlObject&& other) noexcept;
    GlObject(const GlObject&) = delete;
    GlObject& operator=(const GlObject&) = delete;
    ~GlObject() { reset(); }

    std::uint32_t name() const { return name_; }
    explicit operator bool() const { return name_ != 0; }
    void reset();

private:
    Kind kind_ = Kind::Buffer;
    std::uint32_t name_ = 0;
};

// An uploaded 2D RGBA8 texture with its whole mip chain. Shared by the texture cache and
// every mesh that samples it, so a pruned texture lives until its last mesh goes.
struct GpuTexture {
    GlObject texture;
    std::uint32_t width = 0;  // of its first level
    std::uint32_t height = 0;
    std::uint32_t levels = 0;
};
using SharedTexture = std::shared_ptr<const GpuTexture>;

// ---- Uniform records (std140; the shader's blocks field by field) ----

// Once per view and frame.
struct Globals {
    Mat4 view_proj{1.0f};  // column-major, depth 0..1
    Vec4 light_dir{0.0f};  // xyz: unit vector towards the sun; w 0, not read
    Vec4 eye{0.0f};        // xyz: camera position in metres; w 1
    Vec4 fog{0.0f};        // rgb: horizon colour; a: fog density per metre
    Vec4 sky{0.0f};        // rgb: sky colour; a: ground-grid switch (> 0.5 on)
};

// Once per drawn mesh.
struct MeshUniform {
    Mat4 model{1.0f};       // model to world (identity for meshes built in world space)
    Vec4 color{1.0f};       // colour multiplier or flat colour, 0..1
    Vec4 params{0.0f};      // x mode (0 colour, 1 texture, 2 multilayer, 3 tyre mark);
                            // y alpha test, z ground grid, w normal map (each > 0.5 on)
    Vec4 mult{1.0f};        // tilings of the multilayer's detail textures t2..t5
    Vec4 finish{0.0f};      // x gloss, y metalness, z opacity, w blended (> 0.5: alpha used)
};

static_assert(std::is_standard_layout_v<Globals> && sizeof(Globals) == 128);
static_assert(offsetof(Globals, light_dir) == 64 && offsetof(Globals, eye) == 80 &&
              offsetof(Globals, fog) == 96 && offsetof(Globals, sky) == 112);
static_assert(std::is_standard_layout_v<MeshUniform> && sizeof(MeshUniform) == 128);
static_assert(offsetof(MeshUniform, color) == 64 && offsetof(MeshUniform, params) == 80 &&
              offsetof(MeshUniform, mult) == 96 && offsetof(MeshUniform, finish) == 112);

// ---- Pipelines ----

// The fixed-function state of a pipeline. Both: depth test less, no culling (both faces
// drawn), counter-clockwise front faces, fill, no stencil. Blending, where on:
// glBlendFuncSeparate(SRC_ALPHA, ONE_MINUS_SRC_ALPHA, ONE, ONE_MINUS_SRC_ALPHA).
struct PipelineState {
    bool depth_write = true;
    bool blend = false;
};

inline constexpr PipelineState kScenePipeline{true, false};
inline constexpr PipelineState kBlendedPipeline{false, true};

// How the 0..1 depth of the camera reaches GL.
enum class DepthPath : std::uint8_t { ClipControl, Remap };

// ---- GPU meshes ----

// The group-1 bindings of a mesh: its uniform buffer and the textures of units 0..5.
struct MeshBindGroup {
    GlObject uniform_buffer;  // 128 bytes, the mesh's MeshUniform
    std::array<SharedTexture, 6> textures;
};

// One uploaded scene item (upload.hpp makes them).
struct GpuMesh {
    MeshUniform uniform;  // kept so the car can rewrite its model matrix
    GlObject vertex_buffer;
    GlObject index_buffer;
    GlObject vertex_array;  // the 44-byte vertex layout over vertex_buffer, and index_buffer
    MeshBindGroup bind_group;
    std::uint32_t index_count = 0;
    std::uint64_t vertex_capacity = 0;  // bytes the buffers hold (at least the mesh's)
    std::uint64_t index_capacity = 0;
    std::uint64_t item = 0;           // index of its item in the list it was made from
    Vec3 centre{0.0f};                // midpoint of the vertices' bounding box
    std::optional<DistanceBand> lod;  // drawn only at eye distances within it
    bool blended = false;             // opacity below 1
};

// The GPU ring of the tyre marks (view.hpp streams it), present while a drive overlay is
// drawn: room for `capacity` quads of four vertices, the fixed quad indices, a tyre-mark
// MeshUniform with white textures, and how much of the store it holds.
struct TyreMarkGpu {
    GlObject vertex_buffer;  // capacity x 176 bytes
    GlObject index_buffer;   // tyre_mark_quad_indices(capacity)
    GlObject vertex_array;
    MeshBindGroup bind_group;
    std::uint64_t capacity = 0;
    std::uint64_t uploaded = 0;                 // the store's written quads already copied
    std::optional<std::uint64_t> generation;    // the store generation they belong to
    std::uint32_t index_count = 0;              // 6 x quads in the store
};

// ---- The renderer ----

struct RendererStats {
    std::uint64_t meshes_uploaded = 0;  // vertices and indices written to the GPU
    std::uint64_t meshes_kept = 0;      // equal to the previous version's: their buffers kept
    std::uint64_t textures_uploaded = 0;
    std::uint64_t prunes = 0;
};

struct Renderer {
    Renderer() = default;
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    GlObject program;  // scene.vert + scene.frag
    PipelineState scene_pipeline = kScenePipeline;
    PipelineState blended_pipeline = kBlendedPipeline;
    GlObject globals_buffer;  // 128 bytes, binding 0
    GlObject sampler;         // "repeat": linear, linear mips, LOD 0..32, anisotropy 8 where offered
                              // (none on a software rasteriser)
    DepthPath depth = DepthPath::ClipControl;
    std::uint32_t max_texture_size = 0;  // GL_MAX_TEXTURE_SIZE

    // Texture name -> uploaded texture; "__white" is the 1 x 1 white of empty slots.
    std::map<std::string, SharedTexture, std::less<>> textures;

    // The scene's GPU lists, the versions they were built from and the meshes of the items
    // they were made of, item by item (the next version's unchanged meshes keep their
    // buffers). The meshes are known by identity, not kept: what is drawn is in the buffers,
    // and a rebuild frees the meshes it replaces before it builds the next ones (a dragged
    // road's are some hundred megabytes on a big project), instead of beside them.
    std::vector<GpuMesh> track;
    std::uint64_t track_rev = 0;
    std::vector<WeakMesh> track_items;
    std::optional<std::vector<GpuMesh>> terrain;
    std::uint64_t terrain_rev = 0;
    std::vector<WeakMesh> terrain_items;
    std::optional<std::vector<GpuMesh>> trees;
    std::uint64_t trees_rev = 0;
    std::vector<WeakMesh> trees_items;
    std::optional<std::vector<GpuMesh>> car;
    std::uint64_t car_rev = 0;
    std::optional<TyreMarkGpu> tyre_gpu;

    RendererStats stats;
};

// The shader program from vertex and fragment sources: compiled, linked, the blocks bound to
// 0 and 1 and t0..t5 to units 0..5. With `depth_remap` the vertex stage moves z into GL's
// -w..w. A failure names the stage's file and carries GL's log: "compiling scene.frag: ...",
// "linking scene.vert and scene.frag: ...". Needs a current GL context.
Result<GlObject> build_scene_program(std::string_view vert_name, std::string_view vert_source,
                                     std::string_view frag_name, std::string_view frag_source, bool depth_remap);

// The sampler's anisotropy clamp on a GPU.
inline constexpr float kSamplerAnisotropy = 8.0f;

// Whether a GL_RENDERER text names a rasteriser that runs on the CPU: Mesa's "llvmpipe" and
// "softpipe", "SwiftShader", Windows' "GDI Generic" and any renderer calling itself
// "Software" (Apple's Software Renderer). There 4x multisampling and anisotropic filtering each
// cost the dressed view seconds per frame, so the window and the sampler go without them.
bool is_software_renderer(std::string_view gl_renderer);

// GL_RENDERER of the current context; empty where the driver gives none.
std::string current_gl_renderer();

// The anisotropy clamp for a context: kSamplerAnisotropy, or 1 (none) on a software rasteriser.
float sampler_anisotropy_for(std::string_view gl_renderer);

// The renderer on the current GL context (3.3 core at least), with the compiled-in shader,
// the given depth path (ClipControl needs GL 4.5 or ARB_clip_control) and the sampler's
// anisotropy clamp (held to what the context offers; 1 or less: no anisotropic filtering).
// Fails with the shader's message or "OpenGL 3.3 is needed, the context offers {}.{}".
Result<std::shared_ptr<Renderer>> build_renderer(DepthPath depth, float anisotropy = kSamplerAnisotropy);

// The depth path the current context offers: ClipControl where it can.
DepthPath detect_depth_path();

// Builds the renderer (anisotropy by sampler_anisotropy_for the context) and stores it in the
// host's paint resources, replacing an earlier one; does nothing when the host has no GPU. A failure stores nothing and is written to
// standard error ("renderer: {message}"); the view then shows only its sky.
void create_renderer(Host& host);

// ---- Drawing (the context current, inside a view) ----

// Writes the 128 bytes of `globals` into the renderer's globals buffer.
void write_globals(const Renderer& renderer, const Globals& globals);

// Selects the program, the pipeline's fixed-function state, the globals at binding 0 and
// the sampler on units 0..5; with the ClipControl depth path also glClipControl(GL_LOWER_LEFT,
// GL_ZERO_TO_ONE). Changes state the caller saves first (SavedGlState, view.cpp).
void use_pipeline(const Renderer& renderer, const PipelineState& pipeline);

// The GL state a view changes, saved when made and put back when destroyed: viewport,
// scissor, depth, blending, culling, front face, program, vertex array, array and uniform
// buffers (and bindings 0 and 1), the active unit, textures and samplers of units 0..5, the
// depth clear value and, with `clip_control`, the clip origin and depth mode.
class SavedGlState {
public:
    explicit SavedGlState(bool clip_control);
    ~SavedGlState();
    SavedGlState(const SavedGlState&) = delete;
    SavedGlState& operator=(const SavedGlState&) = delete;

private:
    bool clip_control_;
    std::int32_t viewport_[4];
    std::int32_t scissor_box_[4];
    std::int32_t clip_origin_ = 0, clip_depth_ = 0;
    std::int32_t depth_func_ = 0, front_face_ = 0, program_ = 0, vertex_array_ = 0, array_buffer_ = 0;
    std::int32_t uniform_buffer_ = 0, uniform_binding_[2] = {0, 0}, active_texture_ = 0;
    std::int32_t blend_src_rgb_ = 0, blend_dst_rgb_ = 0, blend_src_alpha_ = 0, blend_dst_alpha_ = 0;
    std::int32_t blend_eq_rgb_ = 0, blend_eq_alpha_ = 0;
    std::int32_t textures_[6], samplers_[6];
    float depth_clear_ = 1.0f;
    bool scissor_test_ = false, depth_test_ = false, depth_mask_ = false, blend_ = false, cull_ = false,
         stencil_ = false;
};

// Binds the mesh's uniform buffer at 1, its textures on units 0..5 and its vertex array, and
// draws its indices. The pipeline must be in use.
void draw_gpu_mesh(const GpuMesh& mesh);

}  // namespace korvath
