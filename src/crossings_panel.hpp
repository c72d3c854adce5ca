#pragma once
// The body of the Track tab's crossings section.

#include <optional>
#include <span>

#include "app.hpp"
#include "bridge.hpp"
#include "camera.hpp"
#include "doc.hpp"

namespace korvath {

// A filled look-at slot applied to the camera: the target moves to the point and the
// distance is held to at most 120 m (a shorter one stays).
void apply_crossing_look_at(OrbitCamera& camera, const std::optional<Vec3>& look_at);

// The blocks of `crossings` (a copy of app.crossings), `roads` (a copy of the document's,
// for the names). "Show" fills `look_at`, which the caller applies.
void show_crossings_list(App& app, std::span<const RoadCrossing> crossings, std::span<const Road> roads,
                         std::optional<Vec3>& look_at);

}  // namespace korvath
