/*
 * Advances the test drive by one frame and draws it. drive_frame takes its time step and keys
 * first, turns the keys into gradual inputs, then works off the elapsed time in fixed physics
 * steps before it places a camera, queues the 3D view and paints the display on top. That order
 * matters: sound, camera and drawing all read the car as the last physics step left it. What lasts
 * from frame to frame sits in the DriveSession, so the helpers take the session or the car as an
 * argument. Text and shapes are first laid out as plain HudItem values and only then painted,
 * which keeps the layout free of drawing calls.
 */
#include "drive/drive_view.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <glm/gtc/matrix_transform.hpp>

#include "camera.hpp"
#include "input.hpp"
#include "render/tyre_marks.hpp"
#include "render/view.hpp"

namespace korvath {
namespace {

constexpr Vec3 kPlusZ{0.0f, 0.0f, 1.0f};

// v at unit length, or +z when its length is 0 or its inverse is not a finite positive number.
Vec3 unit_or_plus_z(Vec3 v) {
    // A zero length gives an infinite inverse and an overflowing length gives 0, so testing the
    // inverse alone catches both, and NaN too.
    const float inv = 1.0f / glm::length(v);
    if (!(std::isfinite(inv) && inv > 0.0f)) return kPlusZ;
    return v * inv;
}

// v moved toward t by at most rate x dt.
float ramp(float v, float t, float rate, float dt) { return v + std::clamp(t - v, -rate * dt, rate * dt); }

Vec3 car_forward(const CarState& car) { return car.rot * kPlusZ; }

Vec2 im_vec(ImVec2 v) { return {v.x, v.y}; }
ImVec2 to_imvec(Vec2 v) { return {v.x, v.y}; }

HudItem rect_item(Vec2 min, Vec2 max, float rounding, ImU32 colour) {
    HudItem it;
    it.kind = HudItem::Kind::Rect;
    it.min = min;
    it.max = max;
    it.rounding = rounding;
    it.colour = colour;
    return it;
}

HudItem text_item(Vec2 top_left, float size, ImU32 colour, std::string text, float wrap = 0.0f) {
    HudItem it;
    it.kind = HudItem::Kind::Text;
    it.min = top_left;
    it.size = size;
    it.colour = colour;
    it.text = std::move(text);
    it.wrap = wrap;
    return it;
}

}  // namespace

// Left and right may both be true, and so may throttle and brake; opposite steering keys cancel in
// ramp_inputs.
DriveKeys read_drive_view_keys(const FrameKeys& keys) {
    DriveKeys k;
    k.throttle = keys.down(Key::W) || keys.down(Key::Up);
    k.brake = keys.down(Key::S) || keys.down(Key::Down);
    k.left = keys.down(Key::A) || keys.down(Key::Left);
    k.right = keys.down(Key::D) || keys.down(Key::Right);
    k.handbrake = keys.down(Key::Space);
    k.leave = keys.pressed(Key::Escape);
    k.reset = keys.pressed(Key::R);
    k.camera = keys.pressed(Key::C);
    k.traction = keys.pressed(Key::X);
    return k;
}

float frame_dt(float io_dt) {
    // NaN needs its own test because std::clamp would hand it back, and it would then stay in the
    // accumulator and the inputs.
    if (std::isnan(io_dt)) return kMaxFrame_s;
    return std::clamp(io_dt, 0.0f, kMaxFrame_s);
}

void ramp_inputs(DriveInput& input, const DriveKeys& keys, float dt) {
    // Positive steer is to the left; both keys together give 0, the same target as no key.
    const float steer_target = (keys.left ? 1.0f : 0.0f) - (keys.right ? 1.0f : 0.0f);
    // Straightening (or holding) is quicker than turning in, on both sides alike.
    const float v = input.steer;
    // With v = 0.5 a target of 0 lies within 0 .. 0.5 and moves at 6/s, so 0.01 s gives 0.44. A
    // target of 1 lies outside and gives 0.535 at 3.5/s; a target of -1 also uses 3.5/s until v
    // has crossed 0.
    const bool straightens = (steer_target >= std::min(0.0f, v)) && (steer_target <= std::max(0.0f, v));
    input.steer = ramp(v, steer_target, straightens ? 6.0f : 3.5f, dt);

    const float throttle_target = keys.throttle ? 1.0f : 0.0f;
    // The rate is chosen by comparing the target with the value before this frame: a full press
    // from 0 reaches 0.6 after 0.1 s, while a release from 1 reaches 0 in that time.
    input.throttle = ramp(input.throttle, throttle_target, throttle_target > input.throttle ? 6.0f : 10.0f, dt);
    const float brake_target = keys.brake ? 1.0f : 0.0f;
    input.brake = ramp(input.brake, brake_target, brake_target > input.brake ? 8.0f : 12.0f, dt);
    input.handbrake = keys.handbrake;
}

DriveCamera next_camera(DriveCamera camera) {
    switch (camera) {
        case DriveCamera::Chase: return DriveCamera::Cockpit;
        case DriveCamera::Cockpit: return DriveCamera::Orbit;
        case DriveCamera::Orbit: return DriveCamera::Chase;
    }
    // Reached only by a value that is none of the enumerators.
    return DriveCamera::Chase;
}

// glm matrices are indexed by column, so [3] is the translation column.
Vec3 car_model_origin(const CarState& car) { return Vec3(body_world_matrix(car)[3]); }

DrivePose nearest_reset_pose(const DriveSession& session) {
    if (session.road_points.empty()) return session.start;
    const Vec3 o = car_model_origin(session.car);
    std::size_t best = 0;
    // Starting at infinity lets the first finite distance win. A NaN distance never compares less,
    // so with no usable distance point 0 is kept.
    float best_d = std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < session.road_points.size(); ++i) {
        const float d = glm::distance(session.road_points[i].position, o);
        if (d < best_d) best = i, best_d = d;
    }
    // A copy, so turning the direction round below leaves the session's road point as it was.
    DrivePose pose = session.road_points[best];
    // Keep the sense of travel: a point facing against the car is turned round.
    if (glm::dot(car_forward(session.car), pose.direction) < 0.0f) pose.direction = -pose.direction;
    return pose;
}

void reset_to_nearest_road_point(DriveSession& session) {
    put_car_down(session, nearest_reset_pose(session));
    clear_tyre_marks(session.tyre_marks);
}

namespace {

// Recovers from a step that broke the car's state. It relies on last_finite_pose being written
// only after a finite step, and takes nothing from the broken state itself.
void put_car_back(DriveSession& session) {
    const DrivePose pose = session.last_finite_pose.value_or(session.start);
    const GroundHit ground = query_ground(session.world, pose.position + Vec3{0.0f, kGroundSearchUp_m, 0.0f});
    // The lift is added only to a ground height that was found; the fallback height is the pose's
    // own and is used unchanged.
    const float y = std::isfinite(ground.height) ? ground.height + kPutDownLift_m : pose.position.y;
    reset_car(session.car, Vec3{pose.position.x, y, pose.position.z}, pose.direction);
    // The camera gets a unit direction even when the stored one cannot be normalised, in which
    // case it is +z.
    place_chase_camera(session, car_model_origin(session.car), unit_or_plus_z(pose.direction));
    session.put_back_notice_s = kPutBackNotice_s;
}

}  // namespace

int simulate_drive(DriveSession& session, float dt) {
    // Capping the sum, not just dt, limits a call to 24 steps even with time left over from the
    // last frame. Time beyond the cap is dropped, so on very slow frames the drive runs slower
    // than real time instead of falling further behind.
    session.accumulator = std::min(session.accumulator + dt, kMaxFrame_s);
    int steps = 0;
    // The count comes from the accumulator in whole steps with a little slack, so 0.1 s is
    // 24 steps although 24 float steps of 1/240 s add up to a hair more than 0.1f.
    while (session.accumulator >= kDriveStep_s * (1.0f - 1e-5f)) {
        step_car(session.car, session.input, session.world, kDriveStep_s);
        // Checked after every single step, so the saved pose is at most one step older than the
        // failure.
        if (car_state_finite(session.car)) {
            session.last_finite_pose = DrivePose{car_model_origin(session.car), car_forward(session.car)};
        } else {
            put_car_back(session);
        }
        update_tyre_marks(session.tyre_marks, session.car);
        // The slack above can start a step with slightly less than a whole step in store; without
        // the max the remainder would go below 0.
        session.accumulator = std::max(session.accumulator - kDriveStep_s, 0.0f);
        ++steps;
    }
    return steps;
}

Vec3 chase_direction(const CarState& car) {
    Vec3 f = car_forward(car);
    // Dropping the height keeps the camera direction level when the car pitches on a slope.
    f.y = 0.0f;
    const Vec3 h = unit_or_plus_z(f);
    Vec3 v = car.vel;
    v.y = 0.0f;
    const float speed = glm::length(v);
    // Written as a negated comparison so that a NaN speed also takes the heading alone; it also
    // keeps the division below away from 0.
    if (!(speed > 3.0f)) return h;
    // A car heading +z and sliding toward +x at 10 m/s gives (0.5, 0, 0.5), normalised to about
    // (0.71, 0, 0.71): the camera looks halfway between heading and travel.
    return unit_or_plus_z(0.5f * (v / speed) + 0.5f * h);
}

void step_chase_camera(DriveSession& session, float dt) {
    const Vec3 o = car_model_origin(session.car);
    const Vec3 d = chase_direction(session.car);
    const Vec3 eye_goal = o - kChaseBack_m * d + Vec3{0.0f, kChaseUp_m, 0.0f};
    const Vec3 target_goal = o + Vec3{0.0f, 0.9f, 0.0f} + 1.5f * d;
    // The exponential makes the glide toward a fixed goal independent of the frame rate: two half
    // steps cover as much as one whole one. At 1/60 s the eye covers about 11% of the gap, and the
    // target, at twice the rate, about 21%.
    session.chase_eye += (eye_goal - session.chase_eye) * (1.0f - std::exp(-7.0f * dt));
    const float ground = query_ground(session.world, session.chase_eye + Vec3{0.0f, kGroundSearchUp_m, 0.0f}).height;
    // The argument order matters: std::max returns its first argument when the comparison with a
    // NaN ground fails, so the eye then keeps its height. The raised height is stored, and the
    // next glide starts from it.
    session.chase_eye.y = std::max(session.chase_eye.y, ground + 0.6f);
    session.chase_target += (target_goal - session.chase_target) * (1.0f - std::exp(-14.0f * dt));
}

// The angles are in world axes, so the camera follows the car's position but does not turn with
// it. With yaw 0, pitch 0.5 and distance 10 the eye is about 4.8 m above the target and 8.8 m
// toward +z.
Vec3 orbit_eye(Vec3 target, float yaw, float pitch, float distance) {
    const float cp = std::cos(pitch);
    return target + distance * Vec3{std::sin(yaw) * cp, std::sin(pitch), std::cos(yaw) * cp};
}

void orbit_drag(DriveSession& session, Vec2 drag) {
    // Without this test one NaN would stay in the yaw and pitch for good, since each drag adds to
    // the stored values.
    if (!std::isfinite(drag.x) || !std::isfinite(drag.y)) return;
    session.orbit_yaw -= drag.x * 0.006f;
    // The upper limit is below a right angle (about 1.57), so the orbit view never looks straight
    // down; the lower one keeps the eye above its target. Yaw needs no limit because only its sine
    // and cosine are used.
    session.orbit_pitch = std::clamp(session.orbit_pitch + drag.y * 0.006f, 0.02f, 1.4f);
}

void orbit_zoom(DriveSession& session, float scroll_points) {
    if (!std::isfinite(scroll_points)) return;
    // Scaling by a factor makes opposite scrolls cancel, limits aside: 100 points take 10 m to
    // about 8.2 m, and -100 take it back.
    session.orbit_distance = std::clamp(session.orbit_distance * std::exp(-0.002f * scroll_points), 3.5f, 40.0f);
}

// Only the chase mode changes the session here. In the other modes the chase eye and target are
// not stepped, so on return to chase they glide from where they were left.
DriveViewCamera place_drive_camera(DriveSession& session, float dt) {
    DriveViewCamera cam;
    switch (session.camera) {
        case DriveCamera::Chase:
            step_chase_camera(session, dt);
            cam = {session.chase_eye, session.chase_target, 0.5f, 55.0f};
            break;
        case DriveCamera::Cockpit: {
            const Mat4 body = body_world_matrix(session.car);
            const Vec3 seat = session.car_model ? session.car_model->cockpit : Vec3{0.36f, 0.95f, -0.2f};
            cam.eye = Vec3(body * Vec4(seat, 1.0f));
            // A point 10 m ahead and 0.4 m down tilts the view about 2.3 degrees below the car's
            // own axis. Both points go through the body matrix, so the view turns and pitches with
            // the car, but the projection's fixed up vector keeps it from rolling.
            cam.target = Vec3(body * Vec4(seat + Vec3{0.0f, -0.4f, 10.0f}, 1.0f));
            // A closer near plane than the other cameras use, so parts of the car within half a
            // metre of the eye are not cut away.
            cam.near_m = 0.1f;
            cam.fov_deg = 65.0f;
            break;
        }
        case DriveCamera::Orbit: {
            const Vec3 target = car_model_origin(session.car) + Vec3{0.0f, 0.7f, 0.0f};
            cam.eye = orbit_eye(target, session.orbit_yaw, session.orbit_pitch, session.orbit_distance);
            cam.target = target;
            cam.near_m = 0.5f;
            cam.fov_deg = 50.0f;
            break;
        }
    }
    return cam;
}

Mat4 drive_view_projection(const DriveViewCamera& camera, float width, float height) {
    const float aspect = width / std::max(height, 1.0f);
    // The field of view is the vertical one. The lower bound on the aspect keeps a zero width from
    // causing a division by zero inside glm.
    const Mat4 proj = glm::perspectiveRH_ZO(glm::radians(camera.fov_deg), std::max(aspect, 1e-6f), camera.near_m,
                                            kCameraFarPlane);
    Vec3 forward = camera.target - camera.eye;
    const Vec3 up{0.0f, 1.0f, 0.0f};
    // A look along the vertical (or at the eye itself) has no side axis: look along +z.
    const float len = glm::length(forward);
    // The length is tested first, so the division is reached only with a usable one. The cross
    // product's length is the sine of the angle between the look and the vertical.
    if (!(len > 0.0f) || !std::isfinite(len) || glm::length(glm::cross(forward / len, up)) < 1e-6f) forward = kPlusZ;
    // Uses eye + forward rather than the camera's target, so that the replacement direction takes
    // effect.
    return proj * glm::lookAtRH(camera.eye, camera.eye + forward, up);
}

void audio_params_from_car(const CarState& car, DriveAudioParams& params) {
    float slip = 0.0f;
    for (const Wheel& w : car.wheels) {
        const bool grips = w.surface == SurfaceClass::ROAD || w.surface == SurfaceClass::KERB;
        // Slip on other surfaces or in the air is left out: 0.2 on ROAD, 0.3 on KERB and 0.5 on
        // another surface publish 0.3. A NaN slip fails the comparison and is skipped.
        if (w.on_ground && grips && w.slip > slip) slip = w.slip;
    }
    // Each cell is atomic on its own, but the four are not published as a set; a reader may see
    // values from two different frames.
    params.rpm.store(car.rpm, std::memory_order_relaxed);
    params.throttle.store(car.throttle, std::memory_order_relaxed);
    params.speed.store(glm::length(car.vel), std::memory_order_relaxed);
    params.slip.store(slip, std::memory_order_relaxed);
}

ImU32 premultiplied(int r, int g, int b, int a) {
    if (a <= 0) return IM_COL32(0, 0, 0, 0);
    // Divides the alpha back out, with a / 2 added to round to nearest: 100 at alpha 200 becomes
    // 25600 / 200 = 128. A component larger than its alpha would exceed 255 and is held there.
    const auto straight = [a](int c) { return std::min(255, (c * 255 + a / 2) / a); };
    return IM_COL32(straight(r), straight(g), straight(b), std::min(a, 255));
}

std::vector<HudItem> hud_layout(const CarState& car, const CarModel& model, bool has_sound, const ScreenRect& rect,
                                const TextMeasure& measure, std::string_view notice) {
    const float l = rect.min.x, t = rect.min.y, r = rect.max.x, b = rect.max.y;
    // The panel is anchored to the view's bottom right corner: 230 by 100 points with a margin of
    // 20.
    const float x0 = r - 250.0f, y0 = b - 120.0f, x1 = r - 20.0f, y1 = b - 20.0f;
    std::vector<HudItem> items;
    // Twelve is the count when every optional item is present.
    items.reserve(12);

    items.push_back(rect_item({x0, y0}, {x1, y1}, 10.0f, premultiplied(0, 0, 0, 140)));
    // Only the speed along the car's axis counts, so a sideways slide adds nothing, and reversing
    // at 5 m/s shows 18.
    const float kmh = std::fabs(glm::dot(car.vel, car_forward(car))) * 3.6f;
    items.push_back(text_item({x0 + 16.0f, y0 + 8.0f}, 44.0f, IM_COL32_WHITE,
                              std::isfinite(kmh) ? fmt::format("{:.0f}", kmh) : std::string("0")));
    items.push_back(text_item({x0 + 16.0f, y0 + 58.0f}, 14.0f, IM_COL32(220, 220, 220, 255), "km/h"));
    std::string gear = car.gear < 0 ? std::string("R") : fmt::format("{}", car.gear);
    // Measured before the string is moved into its item, so that the gear's right edge stays 18
    // points inside the panel whatever its width.
    const float gear_w = measure(gear, 44.0f, 0.0f).x;
    items.push_back(text_item({x1 - 18.0f - gear_w, y0 + 8.0f}, 44.0f, IM_COL32(255, 200, 60, 255), std::move(gear)));

    // The panel's 230 points less 16 on either side, matching the bar's background; a change to
    // the panel's width must be carried over here.
    constexpr float kBar = 198.0f;
    items.push_back(rect_item({x0 + 16.0f, y1 - 18.0f}, {x1 - 16.0f, y1 - 10.0f}, 3.0f, IM_COL32(50, 50, 50, 255)));
    // At 4500 rpm the fill is 0.5, or 99 points. NaN is caught first because std::clamp would pass
    // it through.
    const float fill = std::isnan(car.rpm) ? 0.0f : std::clamp(car.rpm / 9000.0f, 0.0f, 1.0f);
    const ImU32 bar = car.rpm > 8000.0f ? IM_COL32(240, 60, 50, 255) : IM_COL32(90, 200, 120, 255);
    items.push_back(rect_item({x0 + 16.0f, y1 - 18.0f}, {x0 + 16.0f + kBar * fill, y1 - 10.0f}, 3.0f, bar));
    HudItem red;
    red.kind = HudItem::Kind::Line;
    // On the same scale as the fill: 198 x 8400 / 9000 = 184.8 points from the bar's left end.
    const float red_x = x0 + 16.0f + kBar * 8400.0f / 9000.0f;
    red.min = {red_x, y1 - 21.0f};
    red.max = {red_x, y1 - 7.0f};
    red.thickness = 2.0f;
    red.colour = IM_COL32(240, 60, 50, 255);
    items.push_back(red);
    if (!car.tc_on) items.push_back(text_item({x0 + 90.0f, y0 + 64.0f}, 13.0f, IM_COL32(255, 140, 60, 255), "TC off"));

    std::string help_text(kDriveKeyHelp);
    // Added before measuring, so the panel grows to hold the notice.
    if (!notice.empty()) help_text.append("\n").append(notice);
    const Vec2 help = measure(help_text, 13.0f, 600.0f);
    // The bottom edge is fixed and the text grows upward. The wrap width of 600 must be the same
    // in the measuring and in the item, or the panel would not fit its text.
    const Vec2 help_at{l + 20.0f, b - 20.0f - help.y};
    items.push_back(rect_item(help_at - Vec2{10.0f, 8.0f}, help_at + help + Vec2{10.0f, 8.0f}, 8.0f,
                              premultiplied(0, 0, 0, 140)));
    items.push_back(text_item(help_at, 13.0f, IM_COL32_WHITE, std::move(help_text), 600.0f));

    if (model.credit) {
        items.push_back(text_item({l + 12.0f, t + 10.0f}, 11.0f, premultiplied(200, 200, 200, 200), *model.credit));
    }
    if (!has_sound) {
        constexpr std::string_view kNoSound = "No sound device";
        const float w = measure(kNoSound, 12.0f, 0.0f).x;
        items.push_back(
            text_item({r - 12.0f - w, t + 10.0f}, 12.0f, premultiplied(200, 200, 200, 200), std::string(kNoSound)));
    }
    return items;
}

void paint_hud(ImDrawList& draw, ImFont* font, const std::vector<HudItem>& items) {
    // Items are painted in list order, later ones over earlier ones, so a panel must precede its
    // text.
    for (const HudItem& it : items) {
        switch (it.kind) {
            case HudItem::Kind::Rect: draw.AddRectFilled(to_imvec(it.min), to_imvec(it.max), it.colour, it.rounding); break;
            case HudItem::Kind::Line: draw.AddLine(to_imvec(it.min), to_imvec(it.max), it.colour, it.thickness); break;
            case HudItem::Kind::Text:
                draw.AddText(font, it.size, to_imvec(it.min), it.colour, it.text.data(), it.text.data() + it.text.size(),
                             it.wrap);
                break;
        }
    }
}

bool drive_frame(DriveSession& session, Host& host, ScreenRect rect, SharedScene scene, DriveAudioParams* sound) {
    if (!session.car_model) return false;
    // 1. The view's rectangle, sensing clicks and drags of every button.
    const ImVec2 origin{rect.min.x, rect.min.y};
    // ImGui does not accept an invisible button of zero size, so each side is at least 1 point;
    // rect is then brought into line for the projection, the display and the clipping.
    const ImVec2 size{std::max(rect.max.x - rect.min.x, 1.0f), std::max(rect.max.y - rect.min.y, 1.0f)};
    rect.max = rect.min + Vec2{size.x, size.y};
    ImGui::SetCursorScreenPos(origin);
    ImGui::InvisibleButton("##drive_view", size,
                           ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight |
                               ImGuiButtonFlags_MouseButtonMiddle);
    const bool hovered = ImGui::IsItemHovered();
    // The item stays active while the button is held, so a drag begun on the view goes on outside
    // it.
    const bool dragged = ImGui::IsItemActive() &&
                         (ImGui::IsMouseDragging(0) || ImGui::IsMouseDragging(1) || ImGui::IsMouseDragging(2));
    const ImGuiIO& io = ImGui::GetIO();

    // 2, 3.
    const float dt = frame_dt(io.DeltaTime);
    const DriveKeys keys = read_drive_view_keys(host.keys());

    // 4-7.
    ramp_inputs(session.input, keys, dt);
    // Done before the physics, so this frame's steps already start from the new pose.
    if (keys.reset) reset_to_nearest_road_point(session);
    if (keys.camera) session.camera = next_camera(session.camera);
    if (keys.traction) session.car.tc_on = !session.car.tc_on;

    // 8, 9.
    session.put_back_notice_s = std::max(session.put_back_notice_s - dt, 0.0f);
    simulate_drive(session, dt);
    if (sound != nullptr) audio_params_from_car(session.car, *sound);

    // 10. The camera; the orbit camera follows the mouse over the view.
    if (session.camera == DriveCamera::Orbit) {
        // Takes this frame's mouse movement, not the whole drag so far, because orbit_drag adds to
        // the stored angles.
        if (dragged) orbit_drag(session, im_vec(io.MouseDelta));
        if (hovered) orbit_zoom(session, wheel_points(io));
    }
    const DriveViewCamera cam = place_drive_camera(session, dt);
    const Mat4 view_proj = drive_view_projection(cam, rect.max.x - rect.min.x, rect.max.y - rect.min.y);

    // 11. The scene with the car and its marks.
    ImDrawList& draw = *ImGui::GetWindowDrawList();
    DriveOverlay overlay;
    overlay.transforms = car_render_matrices(session.car_model->parts, session.car);
    overlay.car_meshes = session.car_model->meshes;
    overlay.car_rev = session.car_model->mesh_rev;
    overlay.tyre_marks = session.tyre_marks.store;
    // Queued before the display's items in the same draw list, so those appear over the 3D view.
    add_view_callback(host, draw, rect, view_proj, cam.eye, std::move(scene), &overlay, false);

    // 12. The display, clipped to the view.
    ImFont* font = ImGui::GetFont();
    // Uses the font that paint_hud draws with, so the measured sizes match the painted text.
    const TextMeasure measure = [font](std::string_view text, float font_size, float wrap) {
        const ImVec2 s = font->CalcTextSizeA(font_size, std::numeric_limits<float>::max(), wrap, text.data(),
                                             text.data() + text.size());
        return Vec2{s.x, s.y};
    };
    draw.PushClipRect(origin, ImVec2{rect.max.x, rect.max.y}, true);
    const std::string_view notice = session.put_back_notice_s > 0.0f ? kPutBackNotice : std::string_view{};
    paint_hud(draw, font, hud_layout(session.car, *session.car_model, sound != nullptr, rect, measure, notice));
    draw.PopClipRect();

    // 13.
    host.request_repaint_after(std::chrono::milliseconds(0));
    return !keys.leave;
}

}  // namespace korvath
