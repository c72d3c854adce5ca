#pragma once
// The test drive's car: a rigid body of fixed mass and inertia on four ray-cast
// suspensions, a seven-speed automatic gearbox with a torque curve, rear-wheel drive with a
// viscous coupling, brakes with anti-lock, a handbrake, traction control, tyres whose grip
// follows the surface and the load, rolling and air drag and a little downforce; its
// footprint is stopped by walls and tree trunks with restitution and friction.
//
// Deterministic: one thread, no unordered iteration inside a step, exact IEEE arithmetic
// (-ffp-contract=off), so the same inputs give bit-identical states on every run. A step
// allocates nothing once the hull lists have their capacity. A NaN that reaches the state
// (from NaN terrain heights, say) stays until reset_car; lookups stay in range. The drive
// view checks car_state_finite after every step and puts the car back itself.
//
// Frames: car model space as the car model gives it (+z forward, +y up, +x left, origin on
// the ground under the middle of the wheels). The centre of mass lies at model point
// kCentreOfMass; the body frame is the model frame moved so that it is the origin.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "drive/car_model.hpp"
#include "drive/surface.hpp"
#include "drive/world.hpp"
#include "vec.hpp"

namespace korvath {

// ---- Constants (SI units) ----

inline constexpr float kCarMass = 1450.0f;
inline constexpr float kCarWeight = 14224.5f;  // 1450 x 9.81
inline constexpr Vec3 kCarInverseInertia{1.0f / 2550.0f, 1.0f / 2780.0f, 1.0f / 640.0f};  // body axes
inline constexpr Vec3 kCentreOfMass{0.0f, 0.45f, -0.32f};  // model space
inline constexpr float kSuspensionTravel = 0.2f;
inline constexpr float kSuspensionTop = 0.1f;  // above the model's wheel centre
inline constexpr std::array<float, 2> kSpringRate{52000.0f, 68000.0f};  // front, rear
inline constexpr std::array<float, 2> kDamperRate{4200.0f, 4800.0f};
inline constexpr std::array<float, 2> kAntiRollRate{28000.0f, 14000.0f};
inline constexpr float kBumpStopRate = 400000.0f;
inline constexpr float kWheelInertia = 1.3f;
inline constexpr std::array<float, 7> kGearRatios{3.75f, 2.38f, 1.72f, 1.34f, 1.11f, 0.96f, 0.84f};
inline constexpr float kFinalDrive = 4.0f;
inline constexpr float kReverseRatio = -12.8f;
inline constexpr float kDrivetrainEfficiency = 0.9f;
inline constexpr float kIdleRpm = 950.0f;
inline constexpr float kFreeRevRpm = 2250.0f;  // free-revving target: idle + this x pedal
inline constexpr float kRevLimitRpm = 8550.0f;
inline constexpr float kUpshiftRpm = 8150.0f;
inline constexpr float kDownshiftRpm = 3800.0f;
inline constexpr float kDownshiftNextRpm = 6650.0f;
inline constexpr float kUpshiftCut = 0.12f;
inline constexpr float kDownshiftCut = 0.096f;
inline constexpr float kNextShiftAt = -0.5f;  // shift_timer value from which a shift may follow
inline constexpr float kDiffCoupling = 90.0f;  // N m per rad/s
inline constexpr std::array<float, 2> kBrakeTorque{2300.0f, 1250.0f};
inline constexpr float kHandbrakeTorque = 3000.0f;
inline constexpr float kAbsFactor = 0.35f;
inline constexpr float kAbsSlipRatio = -0.18f;
inline constexpr std::array<float, 2> kAxleGrip{1.0f, 1.1f};
inline constexpr float kTyreGrip = 1.2f;
inline constexpr std::array<float, 4> kSurfaceGrip{1.0f, 0.95f, 0.6f, 0.45f};      // ROAD KERB GRASS SAND
inline constexpr std::array<float, 4> kSurfaceDrag{0.0f, 0.0f, 543.75f, 1812.5f};  // N
inline constexpr float kLateralSlipNorm = 0.14f;
inline constexpr float kLongSlipNorm = 0.09f;
inline constexpr float kRollingResistance = 170.694f;
inline constexpr float kAirDrag = 0.396f;
inline constexpr float kDownforce = 0.18f;
inline constexpr float kMaxSteer = 0.56f;
inline constexpr float kSteerSlew = 2.6f;
// Walls and trunks.
inline constexpr float kHitImpulseFactor = 1.25f;  // restitution 0.25
inline constexpr float kWallFriction = 0.35f;
inline constexpr float kPushMargin = 0.002f;
inline constexpr float kBelowWallTolerance = 0.3f;
inline constexpr float kStartSideTolerance = 0.001f;
// Rolled over: with its up axis below this height the car stands on no suspension (its
// springs would push it along its own up axis, into the ground or sideways), and its body
// box meets the ground instead, with the walls' restitution and friction.
inline constexpr float kSuspensionTilt = 0.3f;

// ---- Records ----

struct Wheel {
    bool on_ground = false;
    Vec3 contact{0.0f};         // world point of the last contact (while on_ground)
    Vec3 mount{0.0f};           // wheel centre in model space; the suspension top is 0.1 m above
    float rest_len = 0.1f;      // natural spring length: 0.1 + the static deflection
    float radius = 0.0f;        // tyre radius, m
    float len = 0.1f;           // suspension length, 0 (compressed) .. 0.2 (extended)
    float spin_rate = 0.0f;     // rad/s, positive rolling forward
    float spin = 0.0f;          // drawing angle, [0, 2 pi)
    float slip = 0.0f;          // combined normalised slip of the last step, 0 in the air
    float slip_ratio = 0.0f;    // longitudinal slip ratio of the last contact
    SurfaceClass surface = SurfaceClass::ROAD;
};

struct CarState {
    Quat rot{1.0f, 0.0f, 0.0f, 0.0f};
    std::array<Wheel, 4> wheels{};     // FL, FR, RL, RR
    std::vector<Vec3> hull_points;     // the ten footprint points, body frame
    std::vector<Vec3> prev_hull_world; // their world positions after the previous step; empty after a reset
    std::vector<Vec3> hull_world;      // this step's positions (kept for its capacity)
    Vec3 pos = kCentreOfMass;          // world position of the centre of mass
    Vec3 vel{0.0f};
    Vec3 ang_vel{0.0f};                // rad/s, world axes
    float steer = 0.0f;                // front wheels, rad, positive toward +x
    std::int32_t gear = 1;             // -1 reverse, 1..7
    float rpm = kIdleRpm;
    float throttle = 0.0f;             // after traction control and cuts
    float tc_factor = 1.0f;            // 0.15 .. 1
    float shift_timer = 0.0f;          // s; set at a shift, counts down, may go negative
    float reverse_timer = 0.0f;        // s the driver has asked for the other direction
    bool tc_on = true;
    std::array<Vec3, 8> body_corners{};  // body frame: the body's box from the wheel centres' height to its roof
    // Body frame: the least and greatest corner of the box holding body_corners, hull_points
    // and the centre of mass (set with them; who changes them sets it again).
    std::array<Vec3, 2> point_box{};
};

// The driver's inputs as the drive view smooths them.
struct DriveInput {
    float throttle = 0.0f;  // 0..1
    float brake = 0.0f;     // 0..1; also drives backwards in reverse
    float steer = 0.0f;     // -1..1, positive to the left (+x)
    bool handbrake = false;
};

// ---- Functions ----

// A car at the world origin at rest: wheel centres in model space in slot order, the tyre
// radius, and the body's half extents (half width, half height, half length), from which
// the ten hull points come. Springs are set so that each carries its static load at len 0.1.
CarState new_car_state(const std::array<Vec3, 4>& wheel_centres, float radius, Vec3 half_extents);

// Puts the car at rest with its model origin on `spot`, facing along `heading`'s horizontal
// direction. The hull history is emptied, so the next step tests no walls. tc_on stays.
void reset_car(CarState& car, Vec3 spot, Vec3 heading);

// Advances the car by dt seconds (the drive view passes 1/240): steering, direction
// requests, gearbox, engine, suspension, tyres, resistance, downforce, integration, then
// the walls and trunks. Changes only the car.
//
// A suspension takes its ground only from what its wheel can reach: a track surface higher
// than the wheel's centre (the side of a raised road, a kerb block, a step) is passed by as
// if it were not there, and the ground below it answers; the terrain always answers.
// Beyond full compression the damper and the bump stop together give at most what stops the
// wheel's quarter of the car moving into the ground in one step, so a wheel meeting a step
// below its centre lifts the car onto it rather than throwing it. A car whose up axis has
// fallen below kSuspensionTilt gets no suspension force; its body box (body_corners) is
// pushed out of the ground instead (collide_body_with_ground). Whichever way up, no point of
// the car stays inside the terrain (collide_body_with_terrain), so a cliff or a wall of
// steep ground met head on stops the car instead of swallowing it. On ordinary ground none
// of this acts: a drive there is the same to the bit.
void step_car(CarState& car, const DriveInput& input, const DriveWorld& world, float dt);

// The steering limit at forward speed v_fwd for wheelbase wb: the angle of a 1.2 g turn
// plus 0.08 rad, at most 0.56.
float steering_limit(float wheelbase, float v_fwd);

// Engine torque in N m at `rpm`: piecewise linear through (0, 200), (1000, 260),
// (2500, 340), (4000, 410), (6000, 470), (7500, 455), (8400, 420), (9000, 300), flat
// beyond both ends.
float torque_at_rpm(float rpm);

// Overall ratio of a gear: ratio x 4.0 for 1..7, -12.8 for reverse.
float overall_ratio(std::int32_t gear);

// Tyre grip factor of an axle (0 front, 1 rear) on a surface under `load` newtons.
float tyre_grip(int axle, SurfaceClass surface, float load);

// translation(pos) x rotation(rot) x translation(0, -0.45, 0.32): model space to world.
Mat4 body_world_matrix(const CarState& car);

// A wheel part given about its centre: the body matrix x translation(mount + (0, 0.1 - len,
// 0)) x steering about y (front wheels) x spin about x (when `spins`). wheel < 4.
Mat4 wheel_world_matrix(const CarState& car, std::size_t wheel, bool spins);

// One matrix per part of the car model, in its order.
std::vector<Mat4> car_render_matrices(std::span<const CarPart> parts, const CarState& car);

// A rolled car's body on the ground: each corner of body_corners that lies below the
// ground found at it (query_ground: surfaces up to 1 m above it) pushes the car out along
// that ground's normal, exactly; then the corners that move into the ground get the impulse
// of a wall hit (restitution 0.25, friction 0.35; no bounce below 0.5 m/s), in four rounds
// (the later ones without the bounce) so that a body lying on several corners comes to
// rest. Never adds speed.
// Changes pos, vel and ang_vel only.
void collide_body_with_ground(CarState& car, const DriveWorld& world);

// The terrain, solid below its surface, never keeps a point of the car inside it: each of
// the car's points found below the terrain's height there (the corners of body_corners when
// `corners`, the hull points and the centre of mass) pushes the car out along the terrain's
// normal, exactly, in a few passes (a push out of one slope can push another point into
// the next), and the contacts get the impulses of collide_body_with_ground. A point
// that went in during a step (a cliff met head on, a landing) is no deeper at its end than
// it moved, so the car never sinks into steep ground. With the car above the highest
// terrain node under it, nothing is looked up further and nothing changes.
// Changes pos, vel and ang_vel only.
void collide_body_with_terrain(CarState& car, const DriveWorld& world, bool corners);

// Whether every number of the car's state is finite (the hull lists included).
bool car_state_finite(const CarState& car);

// Body-frame points in the world: pos + R p.
std::vector<Vec3> car_points_to_world(std::span<const Vec3> points, const CarState& car);
void car_points_to_world(std::span<const Vec3> points, const CarState& car, std::vector<Vec3>& out);

// Step 16: follows each hull point from its previous world position to the new one and
// pushes the car out of the deepest wall or trunk it crossed (walls only from the side
// they face, not above their top nor more than 0.3 m below their bottom), with an impulse
// of restitution 0.25 and friction 0.35. Of a two-sided face (WallSeg::two_sided) only the
// side facing the middle of the footprint where the step began stops it, so the car is
// never pushed through to the far side. Nothing is tested when the history is empty.
// Changes pos, vel and ang_vel only.
void collide_hull_with_walls(CarState& car, const DriveWorld& world);

}  // namespace korvath
