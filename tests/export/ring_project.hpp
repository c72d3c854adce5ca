#pragma once
// The small project the export job's tests build: rings of control points round the origin
// on a flat terrain that holds them.

#include <cmath>

#include "doc.hpp"
#include "terrain.hpp"

namespace korvath::test {

// 65 x 65 flat nodes 8 m apart around the origin: 512 m across.
inline HeightGrid small_terrain() {
    HeightGrid g;
    g.origin = {-256.0f, -256.0f};
    g.spacing = 8.0f;
    g.nx = g.nz = 65;
    g.data.assign(65 * 65, 0.0f);
    return g;
}

// `points` control points 12 m wide, evenly round a circle of `radius` m; closed for a main
// road, open otherwise.
inline Road ring_road(float radius, int points, RoadKind kind = RoadKind::Main) {
    Road road;
    road.kind = kind;
    road.closed = kind == RoadKind::Main;
    road.profile = default_profile();
    for (int k = 0; k < points; ++k) {
        const float a = static_cast<float>(k) * 6.2831855f / static_cast<float>(points);
        road.points.push_back(CtrlPt{{radius * std::cos(a), 0.0f, radius * std::sin(a)}, 12.0f, 0.0f, std::nullopt});
    }
    return road;
}

}  // namespace korvath::test
