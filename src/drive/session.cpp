/*
 * Builds a test drive from a project and stands its car on the ground. The terrain is fitted to
 * the resolved roads, the world is built on it, and road samples give both the reset poses and the
 * fallback start. Putting the car down comes last because it needs the finished world and an
 * existing car.
 */
#include "drive/session.hpp"

#include <cassert>
#include <string_view>

#include "resolve.hpp"
#include "road.hpp"
#include "terrain.hpp"
#include "workers.hpp"

namespace korvath {

std::vector<DrivePose> road_sample_poses(std::span<const Road> roads) {
    std::vector<DrivePose> poses;
    for (const Road& road : roads) {
        if (road.points.size() < 2) continue;
        for (const RoadSample& s : sample_road_by_arc_length(road, 1.0f)) poses.push_back({s.pos, s.tangent});
    }
    return poses;
}

DrivePose choose_start_pose(std::span<const AcDummy> dummies, std::span<const DrivePose> road_points) {
    for (const AcDummy& d : dummies) {
        if (d.name == std::string_view("AC_START_0")) return {dummy_row(d, 3), dummy_row(d, 2)};
    }
    if (!road_points.empty()) return road_points.front();
    return {};
}

void place_chase_camera(DriveSession& session, Vec3 origin, Vec3 direction) {
    // With the origin at 0 and heading +z the eye is (0, 1.9, -5.8). The direction's vertical part
    // counts too, so an uphill heading lowers the eye.
    session.chase_eye = origin - kChaseBack_m * direction + Vec3{0.0f, kChaseUp_m, 0.0f};
    session.chase_target = origin;
}

void put_car_down(DriveSession& session, const DrivePose& pose) {
    const Vec3 p = pose.position;
    // query_ground accepts track surfaces up to 1 m above its point, so one as much as 3 m above
    // the pose can be chosen.
    const GroundHit ground = query_ground(session.world, p + Vec3{0.0f, kGroundSearchUp_m, 0.0f});
    reset_car(session.car, Vec3{p.x, ground.height + kPutDownLift_m, p.z}, pose.direction);
    // Column 3 is the model origin in the world; car.pos is the centre of mass, 0.45 m higher on a
    // level car.
    place_chase_camera(session, Vec3(body_world_matrix(session.car)[3]), pose.direction);
}

DriveSession new_drive_session(Doc doc, std::uint64_t layout_index, std::shared_ptr<const HeightGrid> terrain,
                               std::span<const AcDummy> dummies, std::shared_ptr<const CarModel> car) {
    assert(car && "a prepared car");
    const Doc resolved = resolve_doc(doc);

    HeightGrid conformed;
    if (terrain) {
        conformed.origin = terrain->origin;
        conformed.spacing = terrain->spacing;
        conformed.nx = terrain->nx;
        conformed.nz = terrain->nz;
        conformed.data = conform_terrain_to_roads(*terrain, resolved.roads, shared_workers());
    } else {
        // Flat ground at 0 wherever the car goes: the height lookups clamp to the grid.
        conformed.origin = {-1.0f, -1.0f};
        conformed.spacing = 2.0f;
        conformed.nx = conformed.nz = 2;
        conformed.data.assign(4, 0.0f);
    }
    terrain.reset();

    DriveSession session;
    session.world = build_drive_world(resolved, layout_index, std::move(conformed));
    session.road_points = road_sample_poses(resolved.roads);
    // Reads the model through car, so it must come before the move below empties that pointer.
    session.car = new_car_state(car->wheel_positions, car->wheel_radius, car->half_extents);
    session.tyre_marks = new_tyre_marks(kTyreMarkCapacity);
    session.car_model = std::move(car);
    session.start = choose_start_pose(dummies, session.road_points);
    put_car_down(session, session.start);
    return session;
}

}  // namespace korvath
