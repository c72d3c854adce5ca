#pragma once
// One test drive: everything the drive view carries from frame to frame, and the places on
// the roads where the car can be put down.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "doc.hpp"
#include "drive/car_model.hpp"
#include "export/dummies.hpp"
#include "grid.hpp"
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

// Built on the drive-preparation job, kept by the editor while the drive runs. (Its fields
// come with the drive set-up.)
struct DriveSession {};

// The drive of a copy of the project on the layout `layout_index`, over the sculpted
// terrain the view shows, starting from the layout's dummies, with the shared car. Never
// fails: every missing input has a fallback.
DriveSession new_drive_session(Doc doc, std::uint64_t layout_index, std::shared_ptr<const HeightGrid> terrain,
                               std::span<const AcDummy> dummies, std::shared_ptr<const CarModel> car);

}  // namespace korvath
