#pragma once
// The body of the Track tab's crossings section: one block per crossing of the last
// rebuild, with a button that looks at it, a "Bridge" switch that adds or removes the
// crossing's Bridge record, and for a bridged crossing which road goes over (with "Swap")
// and its clearance. A crossing's bridge is nearest_bridge's and its upper end upper_is_a's
// (bridge.hpp): the rule the lifts use, so "Over:" names the road the rebuild raises.

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "app.hpp"
#include "bridge.hpp"
#include "camera.hpp"
#include "doc.hpp"

namespace korvath {

// Where "Show" looks at crossing `c`: its point at the higher of its two heights, a height
// that is not a number left out (0 when neither is one).
Vec3 crossing_look_point(const RoadCrossing& c);

// "{i + 1}. {a} crosses itself" for a road crossing itself, else "{i + 1}. {a} × {b}", with
// the roads' display names.
std::string crossing_label(std::size_t i, const RoadCrossing& c, std::span<const Road> roads);

// A filled look-at slot applied to the camera: the target moves to the point and the
// distance is held to at most 120 m (a shorter one stays).
void apply_crossing_look_at(OrbitCamera& camera, const std::optional<Vec3>& look_at);

// The "Show" button (filling `look_at` with crossing_look_point) and crossing i's label.
void show_crossing_row(std::size_t i, const RoadCrossing& c, std::span<const Road> roads,
                       std::optional<Vec3>& look_at);

// "Over: {road} at {s} m" for the upper end of `c` under app.doc.bridges[bridge], and
// "Swap", one click edit that turns the bridge's `over` to the lower end's direction.
void show_bridge_over_row(App& app, std::size_t bridge, const RoadCrossing& c, std::span<const Road> roads);

// The blocks of `crossings` (a copy of app.crossings), `roads` (a copy of the document's,
// for the names). "Bridge" toggled is one click edit (removing the crossing's bridge,
// searched again at that moment, or appending {point, a's direction, 5 m} so a goes over),
// after which the rest of that block waits for the next frame; "Clearance" (2 .. 15 m) is a
// continuous edit. "Show" fills `look_at`, which the caller applies.
void show_crossings_list(App& app, std::span<const RoadCrossing> crossings, std::span<const Road> roads,
                         std::optional<Vec3>& look_at);

}  // namespace korvath
