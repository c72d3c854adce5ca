#pragma once
// The elevation-profile panel under the 3D view: the selected road plotted along its length
// in three strips (height over the terrain, gradient, banking; red past 18 % and 12 degrees)
// with one height and one banking handle per control point. Dragging a handle sets that
// point's height or banking, Shift-dragging smooths the heights of a stretch, a click moves
// the camera there; a cursor with a readout follows the pointer over the plot, or the spot
// of the road under the pointer in the 3D view (App::profile_marker).
//
// The shell calls show_profile_panel inside its bottom "profile" panel, only while the View
// menu's "Elevation profile" is on and the selected road has at least 2 points; it empties
// App::profile_cache in every frame the panel is hidden.

#include <optional>
#include <string>
#include <vector>

#include "app.hpp"
#include "profile.hpp"

namespace korvath {

// The hint shown instead of the plot for a road of fewer than 2 samples.
inline constexpr const char* kProfileHint = "Place at least two points to see this road's profile.";

// What one frame of the widget drew, for tests and tools (the drawing itself goes to the
// window's draw list).
struct ProfileDrawn {
    bool hint = false;                  // kProfileHint instead of the plot
    ProfileGeometry geometry;           // of the plot
    ProfileScales scales;               // as drawn (a dragged height's range frozen)
    std::vector<std::string> header;    // the header's labels, in order
    std::string hi_label, lo_label;     // "{:.0f} m" of the height range
    int grade_bands = 0;                // runs of too-steep samples drawn red
    int bank_bands = 0;                 // runs of too-banked samples drawn red
    int terrain_quads = 0;
    std::optional<float> cursor_m;      // where the cursor line stands
    std::string readout;                // the cursor's text
    float readout_left = 0.0f;          // its screen x extent, beside the cursor line
    float readout_right = 0.0f;
};

// The panel's body: the selected road (a pit lane as drawn in app.doc, any other in its
// resolved form when app.resolved_roads has the index, else as drawn), its profile on
// app.terrain, the widget on app.profile_drag and app.profile_marker, the action applied,
// and the samples kept in app.profile_cache for the 3D view.
void show_profile_panel(App& app, ProfileDrawn* drawn = nullptr);

// The road show_profile_panel plots; null when the selection names no road.
const Road* profiled_road(const App& app);

// The header row and the plot filling the rest of the current window, sensing the primary
// button (ImGui's drag threshold tells a click from a drag; the press point is
// io.MouseClickedPos[0], Shift io.KeyShift). Under 2 samples: the dimmed hint and no action.
ProfileAction show_profile_widget(const RoadProfile& profile, ProfileDrag& drag, std::optional<float> cursor,
                                  ProfileDrawn* drawn = nullptr, ProfilePlotLists* lists = nullptr);

// "Length {:.0f} m" | "Climb {:.0f} m" | "High {:.1f} m  Low {:.1f} m" | "Max gradient {:.1f}%"
// (red above 18) | "Max banking {:.1f}°" (red above 12) | the dimmed usage hint.
void show_profile_header(const RoadProfile& profile, ProfileDrawn* drawn = nullptr);

// Applies one frame's action to the selected road of app.doc (indices checked first):
// SetHeight and SetBank are frames of a continuous edit of the plot (commit_continuous_edit;
// the first takes the snapshot): they select the point, write it (a height less this
// frame's offset of the plotted curve from the stored point, bridge lift included) and
// rebuild without clearing the export error; DragEnded ends it, one undo step when the
// road changed; Smooth over the handles in from .. to is one undo step (none: no
// step); LookAt puts the camera target on the road there, at most 80 m away.
void apply_profile_action(App& app, const RoadProfile& profile, const ProfileAction& action);

}  // namespace korvath
