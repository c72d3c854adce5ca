#pragma once
// A project the track checks pass: a closed main road round a 100 m circle. Without a road
// the checks hold the lap error, and the export refuses to start.

#include <cmath>

#include "app.hpp"
#include "preview.hpp"

namespace korvath::test {

inline void give_buildable_track(App& app) {
    Road road;
    road.closed = true;
    road.profile = default_profile();
    for (int k = 0; k < 12; ++k) {
        const float a = static_cast<float>(k) * 6.2831855f / 12.0f;
        road.points.push_back(CtrlPt{Vec3{100.0f * std::cos(a), 0.0f, 100.0f * std::sin(a)}, 12.0f, 0.0f, std::nullopt});
    }
    app.doc.roads = {road};
    rebuild_preview_scene(app);
}

}  // namespace korvath::test
