#pragma once
// What the 3D view keeps in the App between frames: which mouse buttons it was dragging
// (ImGui 1.86 reports a drag, not its start or end), and the scratch lists of its
// overlays, which keep their capacity so that a steady frame allocates nothing. The same
// for the Track tab and the elevation-profile panel, whose lists are rebuilt every frame.

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <imgui.h>

#include "bridge.hpp"
#include "doc.hpp"
#include "picking.hpp"
#include "profile.hpp"
#include "road.hpp"
#include "terrain.hpp"
#include "vec.hpp"

namespace korvath {

struct ViewState {
    std::array<bool, 3> dragging{};  // primary, secondary, middle: dragged last frame

    // Per-frame scratch, rebuilt every frame.
    std::vector<Vec2> point_marks;  // the selected road's control points, kOffScreen behind
    std::vector<Vec2> prop_marks;   // every prop, kOffScreen behind
    std::vector<std::vector<ScreenPolyline>> offered;  // the offered roads' screen pieces
    std::optional<std::size_t> hovered_road;           // Pick roads: the offered road under the pointer
    RoadSampler sampler;
    std::vector<RoadSample> samples;
    // The centre lines' 1 m samples of the resolved roads, kept with the roads they were
    // taken from: sampling some 20 km of road anew every frame took milliseconds.
    std::vector<Road> centre_roads;
    std::vector<std::vector<RoadSample>> centre_samples;
    std::vector<ProjectedSample> projected;  // per sample
    std::vector<Vec2> screen;                // projected points in front of the eye
    std::vector<ImVec2> line;                // one polyline being drawn
};

// The profile plot's lists of one frame: the samples drawn, their x and one curve's run.
struct ProfilePlotLists {
    std::vector<std::size_t> shown;
    std::vector<float> xs;
    std::vector<ImVec2> run;
};

// The Track tab's lists of one frame: the layout names of its combo, the layout it shows
// and the name being typed, and the copies the crossings list draws from.
struct TrackTabScratch {
    std::vector<std::string> layout_names;
    Layout layout;
    std::string layout_name;
    std::vector<RoadCrossing> crossings;
    std::vector<Road> roads;
};

struct ProfilePanelScratch {
    RoadSampler sampler;
    RoadProfile profile;  // this frame's; its samples then go to App::profile_cache
    // What `profile` was built from: while the road and the terrain stay the same, the
    // profile is kept (a long road's profile took milliseconds to build every frame).
    // Whoever empties App::profile_cache forgets the road too.
    std::optional<Road> road;
    std::weak_ptr<const HeightGrid> terrain;
    ProfilePlotLists plot;
};

}  // namespace korvath
