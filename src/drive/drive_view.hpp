#pragma once
// The test drive as the UI thread sees it: while the App holds a DriveSession the shell
// shows nothing of the editor and calls drive_frame in one bare central panel. Each frame
// reads the keys, ramps the driver's inputs, resets the car on request, steps the physics at
// 240 Hz (at most 0.1 s a frame), lays tyre marks, publishes the sound parameters, places
// one of three cameras, draws the track and the car through the 3D view and paints the
// speed and rev display, the key help and two labels over it.
//
// The logic is in pure functions below, tested without ImGui; drive_frame wires them to the
// GUI. Nothing here keeps state of its own: all of it lives in the DriveSession.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "drive/audio.hpp"
#include "drive/car_model.hpp"
#include "drive/physics.hpp"
#include "drive/session.hpp"
#include "host.hpp"
#include "scene.hpp"
#include "terrain.hpp"
#include "vec.hpp"

namespace korvath {

inline constexpr float kDriveStep_s = 1.0f / 240.0f;
inline constexpr float kMaxFrame_s = 0.1f;

// The keys of one frame. Held: down in this frame; pressed: a press reported in this frame,
// ImGui's auto-repeat included.
struct DriveKeys {
    bool throttle = false;   // W, Up
    bool brake = false;      // S, Down: brake and reverse
    bool left = false;       // A, Left
    bool right = false;      // D, Right
    bool handbrake = false;  // Space
    bool leave = false;      // Escape
    bool reset = false;      // R
    bool camera = false;     // C
    bool traction = false;   // X
};

// The drive's keys from the frame's keys, whatever widget has the keyboard focus.
DriveKeys read_drive_view_keys(const FrameKeys& keys);

// The frame's time step: at most 0.1 s, NaN counting as 0.1, never below 0.
float frame_dt(float io_dt);

// Moves the inputs toward the keys by at most rate x dt: steer toward left - right at 6/s
// while it straightens (the target between 0 and the value, inclusive), else 3.5/s;
// throttle up 6/s, down 10/s; brake up 8/s, down 12/s; the handbrake as held.
void ramp_inputs(DriveInput& input, const DriveKeys& keys, float dt);

// Chase, Cockpit, Orbit, then Chase again.
DriveCamera next_camera(DriveCamera camera);

// The car's model origin: the translation of body_world_matrix.
Vec3 car_model_origin(const CarState& car);

// R: the road point nearest (in 3D) the car's model origin, the earliest on ties, turned
// round when it points against the car's heading; the start pose as stored when there are
// no road points. The car is put down there (put_car_down, chase camera included) and the
// tyre marks are cleared.
void reset_to_nearest_road_point(DriveSession& session);

// The pose R would choose (see above).
DrivePose nearest_reset_pose(const DriveSession& session);

// Step 8: the accumulator grows by dt, held to 0.1 s, and is worked off in steps of 1/240 s,
// each followed by the tyre marks. A step that leaves any number of the car's state not
// finite is undone as R would do it: the car is put down at rest on its last finite pose
// (the start pose when it never had one), on the ground found there (at the pose's own
// height when that ground is not a number), before the tyre marks see it, and the key help
// says so for kPutBackNotice_s. Returns the number of steps.
int simulate_drive(DriveSession& session, float dt);

inline constexpr std::string_view kPutBackNotice =
    "The car's motion could not be computed any further; it was put back where it last stood.";
inline constexpr float kPutBackNotice_s = 5.0f;

// The chase camera's direction: the car's forward axis flattened, or (0, 0, 1) when that
// cannot be normalised; above 3 m/s of horizontal speed, the normalised mean of it and the
// direction of travel (again (0, 0, 1) when that fails).
Vec3 chase_direction(const CarState& car);

// One frame of the chase camera: the eye glides toward o - 5.8 d + (0, 1.9, 0) by
// 1 - e^(-7 dt), then stays at least 0.6 m above the ground found 2 m above it; the target
// glides toward o + (0, 0.9, 0) + 1.5 d by 1 - e^(-14 dt).
void step_chase_camera(DriveSession& session, float dt);

// The orbit camera's eye: target + distance (sin yaw cos pitch, sin pitch, cos yaw cos pitch).
Vec3 orbit_eye(Vec3 target, float yaw, float pitch, float distance);

// The orbit camera's drag (points) and wheel (points): yaw -= dx 0.006, pitch + dy 0.006 held
// to 0.02 .. 1.4; distance x e^(-0.002 scroll) held to 3.5 .. 40. Non-finite input is ignored.
void orbit_drag(DriveSession& session, Vec2 drag);
void orbit_zoom(DriveSession& session, float scroll_points);

// Where the view looks from, at what, and its lens.
struct DriveViewCamera {
    Vec3 eye{0.0f};
    Vec3 target{0.0f, 0.0f, 1.0f};
    float near_m = 0.5f;
    float fov_deg = 55.0f;
};

// The camera of the session's current mode (the chase camera stepped by dt first).
DriveViewCamera place_drive_camera(DriveSession& session, float dt);

// Right-handed perspective (depth 0 .. 1, far 20000 m) x right-handed look-at with +y up;
// aspect = width / max(height, 1). A degenerate look (eye on the target, or straight up)
// looks along +z instead.
Mat4 drive_view_projection(const DriveViewCamera& camera, float width, float height);

// Step 9: rpm, effective throttle, speed (|vel|) and the largest slip of the wheels on the
// ground on ROAD or KERB (0 when none) into the shared cells, relaxed; volume untouched.
void audio_params_from_car(const CarState& car, DriveAudioParams& params);

// ---- The display over the view ----

// A colour given premultiplied (as the display's colours are stated) in ImGui's straight
// alpha.
ImU32 premultiplied(int r, int g, int b, int a);

struct HudItem {
    enum class Kind : std::uint8_t { Rect, Line, Text };
    Kind kind = Kind::Rect;
    Vec2 min{0.0f};  // rect corner, line start, text top-left
    Vec2 max{0.0f};  // rect corner, line end
    float rounding = 0.0f;  // rect
    float thickness = 1.0f;  // line
    float size = 13.0f;     // text
    float wrap = 0.0f;      // text: wrap width, 0 none
    ImU32 colour = 0;
    std::string text;
};

// The size of a text at a font size and wrap width (0: none), in points.
using TextMeasure = std::function<Vec2(std::string_view text, float size, float wrap)>;

inline constexpr std::string_view kDriveKeyHelp =
    "W throttle   S brake, reverse   A D steer (or the arrow keys)   Space handbrake\n"
    "R reset to road   C camera   X traction control   Esc back to editor";

// What the painter draws, in order: the speed panel, speed, "km/h", gear ("R" reversing),
// the rev bar (red above 8000 rpm, full at 9000), the red line at 8400, "TC off" while
// traction control is off, the key help over its panel, the credit when the car has one,
// and "No sound device" without sound. `rect` is the view in points. A `notice` is one more
// line of the key help.
std::vector<HudItem> hud_layout(const CarState& car, const CarModel& model, bool has_sound, const ScreenRect& rect,
                                const TextMeasure& measure, std::string_view notice = {});

// Paints the items into `draw` with `font`.
void paint_hud(ImDrawList& draw, ImFont* font, const std::vector<HudItem>& items);

// ---- The frame ----

// One frame of the drive in `rect` (points) of the current ImGui window: the 13 steps above,
// drawing `scene` (the editor's track, terrain and trees) with the car and its marks,
// publishing into `sound` when given (null: no sound device, which the display says).
// Returns false when Escape was pressed this frame (every step still runs). Asks the host
// for another frame each time. A session without a car (never set up by
// new_drive_session) ends at once, untouched.
bool drive_frame(DriveSession& session, Host& host, ScreenRect rect, SharedScene scene, DriveAudioParams* sound);

}  // namespace korvath
