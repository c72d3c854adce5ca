#pragma once
// One test drive: everything the drive view carries from frame to frame, and the places on
// the roads where the car can be put down.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "doc.hpp"
#include "drive/car_model.hpp"
#include "drive/physics.hpp"
#include "drive/world.hpp"
#include "export/dummies.hpp"
#include "grid.hpp"
#include "render/tyre_marks.hpp"
#include "vec.hpp"

namespace korvath {

// A place where the car can be put down: a position (world metres) and the heading it is
// given (a unit vector for road samples and dummies; only its horizontal part counts).
struct DrivePose {
    Vec3 position{0.0f};
    Vec3 direction{0.0f, 0.0f, 1.0f};
    bool operator==(const DrivePose&) const = default;
};

// The position and unit tangent of every 1 m sample (sample_road_by_arc_length) of every
// road with at least 2 control points, roads in order, samples in road order; roads of
// fewer points, and roads that give no samples, add nothing.
std::vector<DrivePose> road_sample_poses(std::span<const Road> roads);

// The drive view's cameras, in the order C cycles through them.
enum class DriveCamera : std::uint8_t { Chase, Cockpit, Orbit };

// The chase camera sits this far behind the car's model origin along the heading, and this
// high above it.
inline constexpr float kChaseBack_m = 5.8f;
inline constexpr float kChaseUp_m = 1.9f;
// A car is put down this far above the ground found under its spot, searched from 2 m up.
inline constexpr float kPutDownLift_m = 0.05f;
inline constexpr float kGroundSearchUp_m = 2.0f;

// One test drive: built on the drive-preparation job, moved to the UI thread with the car
// and kept by the editor until the user leaves; nothing of it is saved. The world, the car
// and the marks belong to this drive alone (the renderer reads the marks' store through its
// own handle); the car model is shared with the editor and never changed.
struct DriveSession {
    DriveWorld world;
    CarState car;
    DriveInput input;                    // all released at the start
    std::vector<DrivePose> road_points;  // reset targets: every 1 m sample of every road
    TyreMarks tyre_marks;                // room for kTyreMarkCapacity quads
    std::shared_ptr<const CarModel> car_model;
    DrivePose start;
    float accumulator = 0.0f;  // s of simulation not yet stepped
    Vec3 chase_eye{0.0f};
    Vec3 chase_target{0.0f};
    float orbit_yaw = 0.0f;         // rad, world axes
    float orbit_pitch = 0.35f;      // rad
    float orbit_distance = 8.0f;    // m
    DriveCamera camera = DriveCamera::Chase;
    // Where the car last stood with a finite state (model origin and heading): a step that
    // breaks the state puts it back there at rest. Empty until the first finite step.
    std::optional<DrivePose> last_finite_pose;
    float put_back_notice_s = 0.0f;  // s the key help still says the car was put back
};

// The first dummy named exactly "AC_START_0" (byte for byte) as a pose (position row,
// forward row); else the first road pose; else the origin facing +z.
DrivePose choose_start_pose(std::span<const AcDummy> dummies, std::span<const DrivePose> road_points);

// The chase camera's eye and target for a car whose model origin is `origin`, heading
// `direction`: eye = origin - 5.8 direction + (0, 1.9, 0), target = origin.
void place_chase_camera(DriveSession& session, Vec3 origin, Vec3 direction);

// Puts the car down on `pose`: the ground is found from 2 m above its position and the car
// reset there, 0.05 m up, facing the pose's direction; then the chase camera is placed
// behind it.
void put_car_down(DriveSession& session, const DrivePose& pose);

// The drive of a copy of the project on the layout `layout_index` over the sculpted terrain
// the view shows, starting from the layout's dummies, with the shared car: the project
// resolved, a copy of the terrain conformed to its roads (the given grid is not touched),
// the drive world, the reset targets (road_sample_poses of the resolved roads), the car and
// its marks, the car put down on the start pose. Never fails: no terrain counts as flat
// ground at 0, no dummy or road as the origin. `car` must not be null.
DriveSession new_drive_session(Doc doc, std::uint64_t layout_index, std::shared_ptr<const HeightGrid> terrain,
                               std::span<const AcDummy> dummies, std::shared_ptr<const CarModel> car);

}  // namespace korvath
