#pragma once
// The central 3D view: one call per frame claims the area the panels left, moves the orbit
// camera with the mouse, keeps it on and above the ground, reads the view keys, hands the
// pointer to the current tool, queues the scene's drawing and paints the overlays on top.
// Nothing is kept between frames but App fields (app.view among them).
//
// The per-frame input is a ViewResponse read from ImGui 1.86, so the tools' handlers and
// the camera rules are plain functions that tests call without ImGui.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "app.hpp"
#include "camera.hpp"
#include "export/dummies.hpp"
#include "grid.hpp"
#include "host.hpp"
#include "road.hpp"
#include "terrain.hpp"
#include "vec.hpp"

namespace korvath {

// Mouse buttons in ImGui's order.
enum class Button : std::uint8_t { Primary = 0, Secondary = 1, Middle = 2 };

// What the view's rectangle reported this frame.
struct ViewResponse {
    bool hovered = false;
    bool clicked = false;  // a primary click (not a drag), or one synthesised from the keyboard
    std::array<bool, 3> drag_started{};  // per Button: the drag went past io.MouseDragThreshold
    std::array<bool, 3> dragged{};       // per Button: dragging this frame (start frame included)
    std::array<bool, 3> drag_stopped{};  // per Button: released after a drag
    std::array<bool, 3> down{};          // per Button: held this frame
    std::optional<Vec2> pointer;         // while the pointer is on the view or presses it
    std::optional<Vec2> latest_pointer;  // where the mouse is this frame, wherever that is
    std::optional<Vec2> press;           // where the primary button went down
    Vec2 drag_delta{0.0f};               // points moved this frame (io.MouseDelta)
    float scroll = 0.0f;                 // points, positive away from the user
    float dt = 0.0f;                     // s, the frame's time step
    bool shift = false;
    bool ctrl = false;

    bool started(Button b) const { return drag_started[static_cast<std::size_t>(b)]; }
    bool dragging(Button b) const { return dragged[static_cast<std::size_t>(b)]; }
    bool stopped(Button b) const { return drag_stopped[static_cast<std::size_t>(b)]; }
    bool held(Button b) const { return down[static_cast<std::size_t>(b)]; }
    bool any_drag_stopped() const { return drag_stopped[0] || drag_stopped[1] || drag_stopped[2]; }
};

// Everything the tools need of the frame.
struct ViewFrame {
    ScreenRect rect;
    float aspect = 1.0f;  // width / max(height, 1)
    Mat4 view_proj{1.0f};
    std::shared_ptr<const HeightGrid> terrain;  // taken once: every pick of the frame uses it
    bool terrain_ready = false;
    ViewResponse response;
};

// ---- The frame ----

// The whole view for one frame, inside the current ImGui window (the shell's central panel
// without padding): steps 1-12 of the view in order. Keys are read only while no text
// field takes typing.
void show_viewport(App& app, Host& host);

// True while no area load runs and the loaded terrain is the document's
// (terrain_sources_equal). Without it nothing gets a ground point.
bool terrain_ready(const App& app);

// The status text when a click, drag or G needed a ground point the terrain is not ready
// for (the tool then does nothing). After a failed area load its own failure text is said
// instead, beside its Retry (terrain_refusal).
inline constexpr std::string_view kTerrainNotReadyForPick =
    "The terrain for this track isn't loaded yet. Wait for it, then try again.";

// Whether this frame's input asked `app.tool` (or G, `g_pressed`) for a ground point: a
// click of Place points away from the selected road's points, of Place props, or G over
// the view; the start of a brush stroke; the start of a point drag in Select; the end of a
// Sketch road stroke with the primary button.
bool input_wants_ground(const App& app, const ViewFrame& frame, bool g_pressed);

// The frame of `app` for `rect` and `response` (aspect, matrices, terrain handle, ready).
ViewFrame make_view_frame(const App& app, const ScreenRect& rect, const ViewResponse& response);

// The ground under the screen point `pos` (points): the camera's pick ray through it hit
// with the frame's terrain; none without a ready terrain, off the terrain or at the sky.
std::optional<Vec3> ground_hit_under_pointer(const App& app, const ViewFrame& frame, Vec2 pos);

// ---- The camera rules (pure) ----

// Step 2: pan with the middle button, or with Shift and the secondary one, by
// k = distance x 2 x 0.5773503 / max(view_height, 1) m per point in the ground plane; else
// orbit with the secondary button (yaw -= 0.005 dx, pitch + 0.005 dy held to 0.05 .. 1.55).
// The primary button never moves the camera. Only on frames that report a drag.
void apply_camera_drag(OrbitCamera& camera, const ViewResponse& response, float view_height);

// Step 3: distance x e^(-0.002 scroll), held to 5 .. 10000 m; scroll in points.
void apply_zoom(OrbitCamera& camera, float scroll);

// Step 5: the target onto the ground (a non-finite height keeps its y), then the pitch up
// in 0.02 steps (at most 1.55) until the eye is 2 m above the ground under it.
void apply_ground_clearance(OrbitCamera& camera, const HeightGrid& terrain);

// Step 4: the distance along the road of the sample nearest to `hit` in 3D (the first of
// equal minima), when its horizontal distance is below width / 2 + 20 m; else none.
std::optional<float> profile_cursor_for_hit(std::span<const RoadSample> samples, Vec3 hit);

// ---- Overlay helpers (pure) ----

struct Rgb8 {
    std::uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb8&) const = default;
};

// The racing line's speeds: min and max over the non-NaN speeds, range max(max - min,
// 0.001). Without a number: min 0, range 0.001.
struct SpeedRange {
    float min = 0.0f;
    float range = 0.001f;
};
SpeedRange racing_speed_range(std::span<const RacingPoint> points);

// The colour of a speed: t = clamp((speed - min) / range, 0, 1) x 3 between the stops
// (40, 110, 255), (40, 200, 90), (250, 220, 40), (235, 50, 40), slowest blue, fastest red;
// channels clamped and truncated. A NaN speed takes the first stop.
Rgb8 racing_colour(float speed, SpeedRange range);

// The gate lines: (i, j) for each dummy i whose name (2 characters or more) ends in "_L"
// and the first dummy j whose name has the same length and prefix and ends in "_R".
std::vector<std::pair<std::size_t, std::size_t>> gate_pairs(std::span<const AcDummy> dummies);

// The translation of a dummy's matrix.
Vec3 dummy_position(const AcDummy& dummy);

}  // namespace korvath
