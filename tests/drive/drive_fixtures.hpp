#pragma once
// The drive tests' small world: level ground round the origin and roads of plain control
// points on it.

#include <memory>
#include <vector>

#include "doc.hpp"
#include "terrain.hpp"

namespace korvath::test {

// 51 x 51 nodes 4 m apart from (-100, -100), all at `height`.
inline std::shared_ptr<const HeightGrid> level_ground(float height) {
    auto g = std::make_shared<HeightGrid>();
    g->origin = {-100.0f, -100.0f};
    g->spacing = 4.0f;
    g->nx = g->nz = 51;
    g->data.assign(51 * 51, height);
    return g;
}

// A main road through `points`, 10 m wide at each, with the default profile.
inline Road road_through(std::vector<Vec3> points, bool closed = false) {
    Road r;
    r.profile = default_profile();
    r.closed = closed;
    for (const Vec3& p : points) r.points.push_back(CtrlPt{p, 10.0f, 0.0f, std::nullopt});
    return r;
}

}  // namespace korvath::test
