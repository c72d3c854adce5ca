// The drive view: input ramps, the fixed-rate steps, resets, cameras, sound parameters and
// the display as pure functions; then whole frames on the null host.
#include "drive/drive_view.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>

#include "drive/drive_fixtures.hpp"
#include "host_null.hpp"
#include "grid.hpp"
#include "input.hpp"
#include "render/view.hpp"

namespace korvath {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The car the pure tests share. The wheels go front left, front right, rear left, rear right, with
// left at +x and front at +z. The mesh list is empty but not null, and the credit is set only on
// request so that both HUD cases can be laid out.
std::shared_ptr<const CarModel> small_car(bool credit) {
    auto car = std::make_shared<CarModel>();
    car->wheel_positions = {Vec3{0.8f, 0.33f, 1.3f}, Vec3{-0.8f, 0.33f, 1.3f}, Vec3{0.8f, 0.33f, -1.3f},
                            Vec3{-0.8f, 0.33f, -1.3f}};
    car->wheel_radius = 0.33f;
    car->half_extents = {0.95f, 0.7f, 2.3f};
    car->meshes = std::make_shared<const std::vector<SceneItem>>();
    car->mesh_rev = 7;
    car->cockpit = {0.36f, 0.95f, -0.2f};
    if (credit) car->credit = "the credit";
    return car;
}

using test::road_through;

// The given roads replace whatever the default document holds, and the ground lies at height 0, so
// expected heights can be worked out by hand.
DriveSession session_on(std::vector<Road> roads, bool credit = true) {
    Doc doc = default_doc();
    doc.roads = std::move(roads);
    return new_drive_session(doc, 0, test::level_ground(0.0f), {}, small_car(credit));
}

// Each check follows from the state the previous one left, so the calls cannot be reordered. Rates
// are read off as change over time: 0.35 of steer in 0.1 s is 3.5 per second, and left is
// positive.
TEST(RampInputs, SteerThrottleAndBrakeRates) {
    DriveInput in;
    DriveKeys left;
    left.left = true;
    ramp_inputs(in, left, 0.1f);
    EXPECT_NEAR(in.steer, 0.35f, 1e-6f);
    ramp_inputs(in, DriveKeys{}, 0.05f);  // back at 6 per second
    EXPECT_NEAR(in.steer, 0.05f, 1e-6f);
    // Only 0.05 is left and a step at 6 per second could take 0.3, so the ramp must stop at the
    // centre instead of crossing it. That is why this check is exact.
    ramp_inputs(in, DriveKeys{}, 0.05f);
    EXPECT_EQ(in.steer, 0.0f);
    DriveKeys right;
    right.right = true;
    ramp_inputs(in, right, 0.1f);
    EXPECT_NEAR(in.steer, -0.35f, 1e-6f);
    // From -0.35, steering left at 3.5 per second gives exactly the centre. At the return rate of
    // 6 per second it would already be at +0.25.
    ramp_inputs(in, left, 0.1f);  // through the middle toward the other side: 3.5/s
    EXPECT_NEAR(in.steer, 0.0f, 1e-6f);

    DriveKeys both;
    both.throttle = both.brake = both.handbrake = true;
    // Ten frames make 1/6 s. The throttle at 6 per second just reaches 1, with rounding from the
    // sum, while the brake at 8 per second would reach 1.33 and is clamped, so it compares
    // exactly.
    for (int i = 0; i < 10; ++i) ramp_inputs(in, both, 1.0f / 60.0f);
    EXPECT_NEAR(in.throttle, 1.0f, 1e-5f) << "1/6 s of W";
    EXPECT_EQ(in.brake, 1.0f) << "at 8/s within 0.125 s";
    EXPECT_TRUE(in.handbrake);
    // In 1/12 s the brake loses 12/12 and is gone; the throttle loses 10/12 and keeps 1/6, which
    // the remaining 1/60 s below takes away.
    ramp_inputs(in, DriveKeys{}, 1.0f / 12.0f);
    EXPECT_EQ(in.brake, 0.0f) << "down at 12/s";
    EXPECT_NEAR(in.throttle, 1.0f / 6.0f, 1e-5f);
    ramp_inputs(in, DriveKeys{}, 0.1f - 1.0f / 12.0f);
    EXPECT_NEAR(in.throttle, 0.0f, 1e-5f) << "down at 10/s within 0.1 s";
    EXPECT_FALSE(in.handbrake);
}

TEST(DriveFrameSteps, FrameTimeStepsAndCameraCycle) {
    // The frame time is held to 0 to 0.1 s. NaN becomes the upper limit instead of passing
    // through, as it would otherwise poison the time carried between frames.
    EXPECT_EQ(frame_dt(0.5f), 0.1f);
    EXPECT_EQ(frame_dt(kNaN), 0.1f);
    EXPECT_EQ(frame_dt(-1.0f), 0.0f);
    EXPECT_EQ(frame_dt(0.016f), 0.016f);

    DriveSession s = session_on({road_through({{-50, 0, 0}, {50, 0, 0}})});
    // 24 steps in 0.1 s means a step of 1/240 s, about 0.00417 s. The next 0.002 s is too short
    // for one; with 0.003 s more the session holds 0.005 s, which pays for one step.
    EXPECT_EQ(simulate_drive(s, frame_dt(0.5f)), 24) << "a 0.5 s frame simulates 0.1 s";
    EXPECT_EQ(simulate_drive(s, 0.002f), 0);
    EXPECT_EQ(simulate_drive(s, 0.003f), 1) << "the remainder carries over";

    DriveCamera c = DriveCamera::Chase;
    c = next_camera(c);
    EXPECT_EQ(c, DriveCamera::Cockpit);
    // Two more steps come back to the chase camera, so the cycle has three stops.
    c = next_camera(next_camera(c));
    EXPECT_EQ(c, DriveCamera::Chase);
}

TEST(DriveCameras, OrbitChaseAndFallbacks) {
    DriveSession s = session_on({road_through({{-50, 0, 0}, {50, 0, 0}})});
    s.camera = DriveCamera::Orbit;
    const DriveViewCamera orbit = place_drive_camera(s, 0.016f);
    // The orbit looks at a point 0.7 m above the model's origin. At yaw 0, pitch 0.35 and distance
    // 8 the eye sits about 2.74 m above that point and 7.52 m toward +z.
    const Vec3 o = car_model_origin(s.car) + Vec3{0, 0.7f, 0};
    const Vec3 expect = o + 8.0f * Vec3{0, std::sin(0.35f), std::cos(0.35f)};
    EXPECT_NEAR(glm::distance(orbit.eye, expect), 0.0f, 1e-5f);
    EXPECT_EQ(orbit.target, o);
    EXPECT_EQ(orbit.fov_deg, 50.0f);
    // Scrolling up brings the eye nearer. Both amounts are far beyond the range, so the results
    // are the limits themselves, 3.5 m and 40 m.
    orbit_zoom(s, 100000.0f);
    EXPECT_EQ(s.orbit_distance, 3.5f);
    orbit_zoom(s, -2.0f * kWheelPointsPerNotch * 100.0f);
    EXPECT_EQ(s.orbit_distance, 40.0f);
    // Pitch stops at 1.4 rad, short of the 1.571 of straight overhead, where the view direction
    // would be parallel to the up axis.
    orbit_drag(s, {0.0f, 1000.0f});
    EXPECT_EQ(s.orbit_pitch, 1.4f);
    // One bad component discards the whole drag: the valid 100 points along x must not turn the
    // yaw either.
    orbit_drag(s, {100.0f, kNaN});
    EXPECT_EQ(s.orbit_yaw, 0.0f) << "a NaN drag is ignored";

    // The chase eye never sinks below 0.6 m over the ground found under it (here the
    // terrain, 0.05 m under the road where it was conformed).
    s.camera = DriveCamera::Chase;
    // The eye starts 20 m underground, so the limit has to hold from the first frame on, not only
    // once the camera has caught up.
    s.chase_eye = {0, -20, 0};
    for (int i = 0; i < 3; ++i) {
        const DriveViewCamera chase = place_drive_camera(s, 0.016f);
        EXPECT_GE(chase.eye.y, grid_height_at(s.world.terrain_grid, chase.eye.x, chase.eye.z) + 0.6f - 1e-5f);
        // The same limit in numbers: terrain at -0.05 plus 0.6 gives 0.55.
        EXPECT_GE(chase.eye.y, 0.55f - 1e-5f);
    }

    // Directions that cannot be normalised fall back to +z; nothing turns NaN.
    CarState up = s.car;
    // A turn of -90 degrees about x carries +z to +y, which leaves no horizontal part to take a
    // direction from.
    up.rot = glm::angleAxis(-1.5707964f, Vec3{1, 0, 0});  // forward straight up
    EXPECT_EQ(chase_direction(up), (Vec3{0, 0, 1}));
    CarState bad = s.car;
    bad.rot = Quat(kNaN, 0, 0, 0);
    EXPECT_EQ(chase_direction(bad), (Vec3{0, 0, 1}));
    CarState opposite = s.car;  // facing +z, fast backwards: the mean of travel and heading is zero
    // The quaternion's constructor takes w first, so this is no rotation and the car faces +z.
    opposite.rot = Quat(1, 0, 0, 0);
    opposite.vel = Vec3{0, 0, -10};
    EXPECT_EQ(chase_direction(opposite), (Vec3{0, 0, 1}));
    CarState sideways = s.car;
    sideways.rot = Quat(1, 0, 0, 0);
    // Travel along +x and heading along +z average to (0.5, 0, 0.5), which has the length 0.707
    // and normalises to 0.707 on each axis.
    sideways.vel = Vec3{10, 0, 0};
    const Vec3 d = chase_direction(sideways);
    EXPECT_NEAR(d.x, std::sqrt(0.5f), 1e-6f);
    EXPECT_NEAR(d.z, std::sqrt(0.5f), 1e-6f);

    // Two degenerate cases at once: the eye on its target gives no view direction, and a view of
    // height 0 gives no aspect ratio. The matrix must still be finite.
    const DriveViewCamera stuck{Vec3{1, 2, 3}, Vec3{1, 2, 3}, 0.5f, 55.0f};
    const Mat4 vp = drive_view_projection(stuck, 800.0f, 0.0f);
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) EXPECT_TRUE(std::isfinite(vp[c][r]));
    }
}

TEST(ResetToRoad, NearestSampleKeepsTheSenseAndClearsMarks) {
    // A closed loop of radius 40 about the origin.
    std::vector<Vec3> ring;
    // Points 30 degrees apart; the first is not repeated, since the road is marked closed. The
    // angle grows from +x toward +z, which is why the loop runs along +z beside the car.
    for (int k = 0; k < 12; ++k) {
        const float a = 6.2831855f * float(k) / 12.0f;
        ring.push_back({40.0f * std::cos(a), 0.0f, 40.0f * std::sin(a)});
    }
    DriveSession s = session_on({road_through(ring, true)});
    ASSERT_GT(s.road_points.size(), 200u);
    // The car beside the loop at (47, 0, 3), facing against the loop's sense there (+z).
    reset_car(s.car, Vec3{47, 0.05f, 3}, Vec3{0, 0, -1});
    // Marks are planted by hand so that the clearing below has something to clear.
    s.tyre_marks.store->written = 5;
    s.tyre_marks.store->quads.resize(5);
    // The expected sample is found by plain search from the model's origin. The strict comparison
    // keeps the earliest of equal distances, the same rule the ties below are checked for.
    std::size_t best = 0;
    for (std::size_t i = 1; i < s.road_points.size(); ++i) {
        const Vec3 o = car_model_origin(s.car);
        if (glm::distance(s.road_points[i].position, o) < glm::distance(s.road_points[best].position, o)) best = i;
    }
    const DrivePose target = nearest_reset_pose(s);
    EXPECT_EQ(target.position, s.road_points[best].position);
    EXPECT_EQ(target.direction, -s.road_points[best].direction) << "turned to keep the car's sense";
    const std::uint64_t generation = s.tyre_marks.store->generation;
    reset_to_nearest_road_point(s);
    const Vec3 o = car_model_origin(s.car);
    EXPECT_NEAR(o.x, target.position.x, 1e-4f);
    EXPECT_NEAR(o.z, target.position.z, 1e-4f);
    // A dot product under -0.99 puts the car within about 8 degrees of the direction opposite to
    // the road's.
    EXPECT_LT(glm::dot(s.car.rot * Vec3{0, 0, 1}, s.road_points[best].direction), -0.99f);
    EXPECT_EQ(s.tyre_marks.store->written, 0u);
    EXPECT_TRUE(s.tyre_marks.store->quads.empty());
    EXPECT_EQ(s.tyre_marks.store->generation, generation + 1);
    // The chase eye is moved along at once, 5.8 m behind and 1.9 m above the new place, instead of
    // gliding over from the old one.
    EXPECT_NEAR(glm::distance(s.chase_eye, o - 5.8f * target.direction + Vec3{0, 1.9f, 0}), 0.0f, 1e-4f);

    // Ties go to the earliest point; without road points the start pose as stored.
    s.road_points = {{{10, 0, 0}, {1, 0, 0}}, {{-10, 0, 0}, {0, 0, 1}}};
    reset_car(s.car, Vec3{0, 0.05f, 0}, Vec3{1, 0, 0});
    const Vec3 at = car_model_origin(s.car);
    // Both points are placed from the model's origin, where distances are measured, so each is
    // exactly 3 m away.
    s.road_points[0].position = at + Vec3{3, 0, 0};
    s.road_points[1].position = at + Vec3{-3, 0, 0};
    EXPECT_EQ(nearest_reset_pose(s).position, s.road_points[0].position);
    s.road_points.clear();
    // The car faces +z and the start pose -z. A road sample would be turned round here; the start
    // pose must not be.
    s.start = {{5, 0, 5}, {0, 0, -1}};
    reset_car(s.car, Vec3{0, 0.05f, 0}, Vec3{0, 0, 1});
    EXPECT_EQ(nearest_reset_pose(s), s.start) << "no flipping of the start pose";
}

TEST(SoundParameters, SlipOfGrippingWheelsOnly) {
    CarState car;
    car.rpm = 5100.0f;
    car.throttle = 0.4f;
    car.vel = {3, 0, 4};
    // The first three wheels all slip more than the last, and each is ruled out for its own
    // reason: in the air, on grass, on sand. If one of them were let through, the result would
    // exceed 2.5.
    const struct {
        bool on_ground;
        SurfaceClass surface;
        float slip;
    } wheels[4] = {{false, SurfaceClass::ROAD, 9.0f},
                   {true, SurfaceClass::GRASS, 8.0f},
                   {true, SurfaceClass::SAND, 7.0f},
                   {true, SurfaceClass::KERB, 2.5f}};
    for (std::size_t i = 0; i < 4; ++i) {
        car.wheels[i].on_ground = wheels[i].on_ground;
        car.wheels[i].surface = wheels[i].surface;
        car.wheels[i].slip = wheels[i].slip;
    }
    DriveAudioParams p;
    p.volume = 0.7f;
    audio_params_from_car(car, p);
    EXPECT_EQ(p.rpm.load(), 5100.0f);
    EXPECT_EQ(p.throttle.load(), 0.4f);
    EXPECT_EQ(p.speed.load(), 5.0f);
    EXPECT_EQ(p.slip.load(), 2.5f);
    EXPECT_EQ(p.volume.load(), 0.7f) << "the volume is the shell's";
    // With no gripping wheel left the slip must fall to 0, not keep the 2.5 stored by the call
    // before.
    car.wheels[3].on_ground = false;
    audio_params_from_car(car, p);
    EXPECT_EQ(p.slip.load(), 0.0f);
}

// Text of 7 points per character and 10 points per line at any size, wrapped at `wrap`.
Vec2 fixed_measure(std::string_view text, float, float) {
    // The count starts at one line, so empty text is still 10 points high. "ab\nabc" measures 21
    // by 20.
    float widest = 0.0f, line = 0.0f, lines = 1.0f;
    for (const char c : text) {
        if (c == '\n') {
            lines += 1.0f, line = 0.0f;
            continue;
        }
        line += 7.0f;
        widest = std::max(widest, line);
    }
    return {widest, 10.0f * lines};
}

// Returns the first text item that matches in full, or null. The pointer goes into the given
// vector and is valid only as long as that vector is.
const HudItem* find_text(const std::vector<HudItem>& items, std::string_view text) {
    for (const HudItem& it : items) {
        if (it.kind == HudItem::Kind::Text && it.text == text) return &it;
    }
    return nullptr;
}

TEST(HudLayout, SpeedGearRevsAndLabels) {
    const ScreenRect view{{0, 0}, {1000, 600}};
    const auto with_credit = small_car(true);
    const auto user_car = small_car(false);
    CarState car;
    // 12.5 m/s times 3.6 is 45; the display shows the speed without a sign.
    car.vel = {0, 0, -12.5f};  // 45 km/h backwards
    car.gear = -1;
    struct Row {
        float rpm;
        ImU32 bar;
        float width;
    };
    // The bar is 198 points at 9000 rpm. It is still green at exactly 8000 and red just above, and
    // 9500 checks that it does not grow past its full width.
    for (const Row row : {Row{8000.0f, IM_COL32(90, 200, 120, 255), 198.0f * 8000.0f / 9000.0f},
                          Row{8001.0f, IM_COL32(240, 60, 50, 255), 198.0f * 8001.0f / 9000.0f},
                          Row{9500.0f, IM_COL32(240, 60, 50, 255), 198.0f}}) {
        SCOPED_TRACE(row.rpm);
        car.rpm = row.rpm;
        const std::vector<HudItem> items = hud_layout(car, *with_credit, true, view, fixed_measure);
        ASSERT_GE(items.size(), 8u);
        // The bar and the mark at index 6 are found by their place in the list, so a change in the
        // order of drawing has to be carried over here.
        const HudItem& bar = items[5];
        EXPECT_EQ(bar.kind, HudItem::Kind::Rect);
        EXPECT_EQ(bar.colour, row.bar);
        EXPECT_FLOAT_EQ(bar.min.x, 766.0f);
        EXPECT_FLOAT_EQ(bar.max.x - bar.min.x, row.width);
        EXPECT_FLOAT_EQ(bar.min.y, 562.0f);
        EXPECT_FLOAT_EQ(bar.max.y, 570.0f);
    }
    const std::vector<HudItem> items = hud_layout(car, *with_credit, true, view, fixed_measure);
    // The panel is 230 by 100 points and stands 20 points from the right and bottom edges of the
    // view.
    EXPECT_EQ(items[0].min, (Vec2{750, 480}));
    EXPECT_EQ(items[0].max, (Vec2{980, 580}));
    EXPECT_EQ(items[0].colour, IM_COL32(0, 0, 0, 140));
    const HudItem* speed = find_text(items, "45");
    ASSERT_NE(speed, nullptr);
    EXPECT_EQ(speed->min, (Vec2{766, 488}));
    EXPECT_EQ(speed->size, 44.0f);
    const HudItem* gear = find_text(items, "R");
    ASSERT_NE(gear, nullptr);
    EXPECT_EQ(gear->min, (Vec2{980 - 18 - 7, 488})) << "top-right anchored";
    EXPECT_EQ(items[6].kind, HudItem::Kind::Line);
    // The mark stands at 8400 rpm: 198 * 8400 / 9000 is 184.8 points from the bar's left end.
    EXPECT_FLOAT_EQ(items[6].min.x, 766.0f + 198.0f * 8400.0f / 9000.0f);
    EXPECT_EQ(find_text(items, "TC off"), nullptr);
    const HudItem* credit = find_text(items, "the credit");
    ASSERT_NE(credit, nullptr);
    // Undoing the premultiplication divides each channel by the alpha: 200 * 255 / 200 is 255,
    // with the alpha left at 200.
    EXPECT_EQ(credit->colour, IM_COL32(255, 255, 255, 200)) << "(200, 200, 200, 200) premultiplied";
    EXPECT_EQ(find_text(items, "No sound device"), nullptr);
    const HudItem* help = find_text(items, kDriveKeyHelp);
    ASSERT_NE(help, nullptr);
    EXPECT_EQ(help->wrap, 600.0f);
    EXPECT_EQ(help->min, (Vec2{20, 600 - 20 - 20}));

    car.tc_on = false;
    car.gear = 3;
    const std::vector<HudItem> other = hud_layout(car, *user_car, false, view, fixed_measure);
    EXPECT_NE(find_text(other, "TC off"), nullptr);
    EXPECT_NE(find_text(other, "3"), nullptr);
    EXPECT_EQ(find_text(other, "the credit"), nullptr);
    const HudItem* silent = find_text(other, "No sound device");
    ASSERT_NE(silent, nullptr);
    // The label has 15 characters of 7 points and ends 12 points from the right edge, so it starts
    // at 883.
    EXPECT_EQ(silent->min, (Vec2{1000 - 12 - 15 * 7, 10}));
}

TEST(SimulateDrive, ABrokenStepPutsTheCarBackAtRestBeforeMarksOrSoundSeeIt) {
    // A handbrake turn at 15 m/s (the rear wheels slide and lay marks), then a
    // number that is not one in the state, and a world whose terrain is not a number at all.
    struct Row {
        std::string name;
        bool nan_terrain;
    };
    for (const Row& row : {Row{"a NaN in the state", false}, Row{"terrain of NaN", true}}) {
        SCOPED_TRACE(row.name);
        DriveSession s = session_on({road_through({{-50, 0, 0}, {50, 0, 0}})});
        simulate_drive(s, 0.1f);
        s.car.vel = s.car.rot * Vec3{0, 0, 15};
        // Spin is set to speed over radius, about 45 rad/s at 15 m/s, so the wheels start out
        // rolling and the sliding comes from the steering and handbrake.
        for (Wheel& w : s.car.wheels) w.spin_rate = 15.0f / w.radius;
        s.input.steer = 1.0f;
        s.input.handbrake = true;
        for (int f = 0; f < 5; ++f) simulate_drive(s, 0.1f);
        ASSERT_TRUE(car_state_finite(s.car));
        // The car must still be moving when the break comes, or the check for rest further down
        // would prove nothing.
        ASSERT_GT(glm::length(s.car.vel), 2.0f);
        const Vec3 before = car_model_origin(s.car);
        if (row.nan_terrain) {
            std::fill(s.world.terrain_grid.data.begin(), s.world.terrain_grid.data.end(), kNaN);
            // The road's triangles go as well, so that the terrain of NaN is the only ground left
            // under the car.
            s.world.ground_tris.clear();
            s.world.tri_cells.clear();
        } else {
            s.car.ang_vel.y = kNaN;
        }
        s.input = DriveInput{};
        EXPECT_EQ(simulate_drive(s, 0.1f), 24);
        EXPECT_TRUE(car_state_finite(s.car));
        EXPECT_LT(glm::distance(car_model_origin(s.car), before), 0.3f) << "back where it last stood";
        // Only horizontal speed is checked: a fall of 5 cm takes about 0.1 s, as long as this call
        // simulates, so the car may still be moving downward.
        EXPECT_LT(std::hypot(s.car.vel.x, s.car.vel.z), 0.2f) << "at rest then, dropped from 5 cm";
        EXPECT_EQ(s.put_back_notice_s, kPutBackNotice_s);
        EXPECT_TRUE(std::isfinite(s.chase_eye.x) && std::isfinite(s.chase_eye.y) && std::isfinite(s.chase_eye.z));
        {
            const std::lock_guard lock(s.tyre_marks.store->mutex);
            // Marks must exist, or the loop below would pass without checking one.
            ASSERT_GT(s.tyre_marks.store->quads.size(), 0u);
            for (const TyreQuad& q : s.tyre_marks.store->quads) {
                // A NaN or an infinity in any coordinate carries through the sum, so one check
                // covers all three.
                for (const Vertex& v : q) ASSERT_TRUE(std::isfinite(v.pos.x + v.pos.y + v.pos.z));
            }
        }
        DriveAudioParams sound;
        audio_params_from_car(s.car, sound);
        for (const float v : {sound.rpm.load(), sound.throttle.load(), sound.speed.load(), sound.slip.load()}) {
            EXPECT_TRUE(std::isfinite(v));
        }
        // The key help says so, one line more.
        const std::vector<HudItem> items =
            hud_layout(s.car, *s.car_model, true, {{0, 0}, {1000, 600}}, fixed_measure, kPutBackNotice);
        const HudItem* help = find_text(items, std::string(kDriveKeyHelp) + "\n" + std::string(kPutBackNotice));
        ASSERT_NE(help, nullptr);
        EXPECT_EQ(help->min, (Vec2{20, 600 - 20 - 30})) << "three lines";
    }
}

struct DriveFrameFixture : ::testing::Test {
    NullHost host;
    DriveSession session = session_on({road_through({{-50, 0, 0}, {50, 0, 0}})});
    SharedScene scene = std::make_shared<const SceneSnapshot>();
    const ScreenRect rect{{0, 0}, {1600, 1000}};

    // One frame of the drive in a bare window; returns drive_frame's answer and the views
    // queued in it.
    std::pair<bool, std::size_t> frame(DriveAudioParams* sound, std::initializer_list<Key> pressed = {}) {
        // Keys are set before the frame begins, as ImGui samples them there, and released after it
        // ends, so that the next frame can see a fresh press.
        for (const Key k : pressed) host.io().KeysDown[key_scancode(k)] = true;
        host.begin_frame();
        ImGui::SetNextWindowPos({0, 0});
        ImGui::SetNextWindowSize({1600, 1000});
        ImGui::Begin("drive", nullptr, ImGuiWindowFlags_NoDecoration);
        const bool goes_on = drive_frame(session, host, rect, scene, sound);
        ImGui::End();
        const std::size_t views = queued_view_callbacks(host).size();
        host.end_frame();
        for (const Key k : pressed) host.io().KeysDown[key_scancode(k)] = false;
        return {goes_on, views};
    }
};

TEST_F(DriveFrameFixture, EscapeEndsAfterEveryStep) {
    host.io().DeltaTime = 0.05f;
    auto [goes_on, views] = frame(nullptr);
    EXPECT_TRUE(goes_on);
    EXPECT_EQ(views, 1u);
    const Vec3 before = session.car.pos;
    host.io().DeltaTime = 0.5f;  // counts as 0.1 s
    const int delayed = host.delayed_repaints();
    // Camera and traction control are switched in the same frame as Escape, which shows that
    // leaving does not cut the frame's other work short.
    std::tie(goes_on, views) = frame(nullptr, {Key::Escape, Key::C, Key::X});
    EXPECT_FALSE(goes_on);
    EXPECT_EQ(views, 1u);
    EXPECT_EQ(session.camera, DriveCamera::Cockpit);
    EXPECT_FALSE(session.car.tc_on);
    EXPECT_NE(session.car.pos, before) << "the car was still stepped";
    EXPECT_EQ(host.delayed_repaints(), delayed + 1);
}

TEST_F(DriveFrameFixture, ThrottleSoundAndNeverSetUp) {
    DriveAudioParams sound;
    host.io().DeltaTime = 1.0f / 60.0f;
    // W is held down directly because frame() releases its keys after each frame. Thirty frames
    // are 0.5 s, and the throttle needs only 1/6 s to reach 1.
    host.io().KeysDown[key_scancode(Key::W)] = true;
    for (int i = 0; i < 30; ++i) frame(&sound);
    host.io().KeysDown[key_scancode(Key::W)] = false;
    EXPECT_EQ(session.input.throttle, 1.0f);
    EXPECT_GT(sound.speed.load(), 0.5f);
    EXPECT_GT(sound.rpm.load(), 900.0f);
    EXPECT_EQ(sound.volume.load(), 0.0f);

    // A default-made session has no car or world to draw, so the frame must end the drive without
    // queueing a view.
    DriveSession bare;
    host.begin_frame();
    ImGui::Begin("drive");
    EXPECT_FALSE(drive_frame(bare, host, rect, scene, &sound)) << "a session never set up ends at once";
    ImGui::End();
    EXPECT_TRUE(queued_view_callbacks(host).empty());
    host.end_frame();
}

}  // namespace
}  // namespace korvath
