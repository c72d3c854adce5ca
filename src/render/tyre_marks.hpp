#pragma once
// Tyre marks of a test drive: after every physics step each sliding wheel on asphalt or a
// kerb extends its trail by short quads (0.26 m wide, 0.3 to 2 m long) in a fixed ring of
// quads, the oldest overwritten once the ring is full. The 3D view streams the quads written
// since its last frame to the GPU and draws the ring in the shader's tyre-mark mode.
// CPU only: the GPU copy lives in the view (render/view.hpp).
//
// Quad layout (four Vertex values, 176 bytes): normal (0, 1, 0), tangent (1, 0, 0),
//   0: last point - last half side   uv (0, last strength)
//   1: last point + last half side   uv (1, last strength)
//   2: new point + new half side     uv (1, new strength)
//   3: new point - new half side     uv (0, new strength)
// drawn as triangles (0, 1, 2) and (0, 2, 3); the half side is the car's sideways axis x 0.13.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "drive/surface.hpp"
#include "mesh.hpp"
#include "vec.hpp"

namespace korvath {

struct CarState;

using TyreQuad = std::array<Vertex, 4>;
static_assert(sizeof(TyreQuad) == 176);

inline constexpr std::uint64_t kTyreMarkCapacity = 16384;  // quads of every test drive
inline constexpr float kTyreSlipThreshold = 1.4f;          // combined slip at or below: no mark
inline constexpr float kTyreMarkHalfWidth = 0.13f;         // m
inline constexpr float kTyreMarkLift = 0.012f;             // m above the contact point
inline constexpr float kTyreMarkMinStep = 0.3f;            // m a wheel moves before a quad
inline constexpr float kTyreMarkMaxStep = 2.0f;            // m: farther starts a new trail

// The ring. Lock `mutex` around every access: the physics step writes it and the view's
// prepare reads it. Invariants: quads.size() == min(written, capacity); quad number k since
// the last clear sits at slot k mod capacity.
struct TyreMarkStore {
    std::mutex mutex;
    std::vector<TyreQuad> quads;  // capacity reserved at creation; never grows past it
    std::uint64_t capacity = kTyreMarkCapacity;  // never 0
    std::uint64_t written = 0;                   // quads written since creation or the last clear
    std::uint64_t generation = 0;                // + 1 on every clear
};

// One wheel's trail: where its last quad ended (or the trail started), lifted 0.012 m.
struct TyreTrail {
    bool active = false;
    Vec3 last_point{0.0f};
    Vec3 last_side{1.0f, 0.0f, 0.0f};  // the car's unit sideways axis there
    float last_strength = 0.2f;        // 0.2 .. 1
};

// The marks of one drive: a trail per wheel (front left, front right, rear left, rear
// right) and the store, shared with the renderer through the drive overlay.
struct TyreMarks {
    std::array<TyreTrail, 4> trails{};
    std::shared_ptr<TyreMarkStore> store;
};

// What the marks need of one wheel after a step.
struct WheelContact {
    bool on_ground = false;
    Vec3 contact{0.0f};  // world point under the wheel
    float slip = 0.0f;   // combined normalised slip
    SurfaceClass surface = SurfaceClass::ROAD;
};

// Inactive trails and an empty store of `capacity` quads (held to 1 .. 2^20), its memory
// reserved now: nothing grows during a drive.
TyreMarks new_tyre_marks(std::uint64_t capacity = kTyreMarkCapacity);

// After a physics step, under the store's lock: per wheel, a trail ends on grass or sand, at
// a slip of 1.4 or less and off the ground; else its new point (contact + 0.012 m up, strength
// clamp((slip - 1.4) / 2.6, 0.2, 1)) starts a trail when none runs or it lies more than 2 m
// from the last one, is ignored while less than 0.3 m away, and otherwise ends one more quad.
// `rot` gives the sideways axis (rot applied to +x). A NaN slip leaves no mark.
void update_tyre_marks(TyreMarks& marks, Quat rot, std::span<const WheelContact, 4> wheels);

// The same from the car: its rotation and each wheel's on_ground, contact, slip and surface.
void update_tyre_marks(TyreMarks& marks, const CarState& car);

// On a car reset: the store emptied (written 0, generation + 1) and every trail ended.
void clear_tyre_marks(TyreMarks& marks);

// The ring's fixed indices: 4q, 4q + 1, 4q + 2, 4q, 4q + 2, 4q + 3 for q = 0 .. capacity - 1.
std::vector<std::uint32_t> tyre_mark_quad_indices(std::uint64_t capacity);

}  // namespace korvath
