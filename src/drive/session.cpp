#include "drive/session.hpp"

#include "road.hpp"

namespace korvath {

std::vector<DrivePose> road_sample_poses(std::span<const Road> roads) {
    std::vector<DrivePose> poses;
    for (const Road& road : roads) {
        if (road.points.size() < 2) continue;
        for (const RoadSample& s : sample_road_by_arc_length(road, 1.0f)) poses.push_back({s.pos, s.tangent});
    }
    return poses;
}

}  // namespace korvath
