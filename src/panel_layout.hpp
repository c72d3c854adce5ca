#pragma once
// The editor window's panels: ImGui 1.86 has no docking panels, so the window is cut into
// rectangles here, in the order the panels are added (the menu bar at the top and the status
// bar at the bottom span the window, the side panel runs between them on the left, the
// profile panel lies under the 3D view), and each panel is a borderless window fixed on its
// rectangle. The side panel's width and the profile panel's height follow splitters the
// user drags; what they keep between frames is PanelSizes in the App.

#include <algorithm>

#include <imgui.h>

#include "terrain.hpp"
#include "vec.hpp"

namespace korvath {

inline constexpr float kBarMinHeight = 20.0f;       // menu and status bars
inline constexpr float kSideDefaultWidth = 250.0f;
inline constexpr float kSideMinWidth = 96.0f;
inline constexpr float kProfileDefaultHeight = 210.0f;
inline constexpr float kProfileMinHeight = 20.0f;
inline constexpr float kSplitterThickness = 6.0f;  // points the splitters can be grabbed by

// The resizable panels' sizes, kept between frames.
struct PanelSizes {
    float side_width = kSideDefaultWidth;
    float profile_height = kProfileDefaultHeight;
};

// What is left of the window after the panels added so far. Each take_* call cuts its panel
// off the free rectangle and returns it; a panel never gets more than what is left, nor a
// negative size.
class PanelLayout {
public:
    explicit PanelLayout(Vec2 display) : free_{Vec2{0.0f}, Vec2{std::max(display.x, 0.0f), std::max(display.y, 0.0f)}} {}

    ScreenRect take_top(float height);
    ScreenRect take_bottom(float height);
    ScreenRect take_left(float width);
    // The rest (the 3D view's).
    const ScreenRect& free() const { return free_; }

private:
    ScreenRect free_;
};

// A panel's size after a splitter moved it by `delta` points: held to at least `min` and at
// most `available` (the room the panel and what it shares with may take), `min` winning
// when the room is smaller. A non-finite delta leaves the size as it was.
float dragged_panel_size(float size, float delta, float min, float available);

// The bars' height: one row of controls of the current style and font, at least 20 points.
float bar_height();

// Begins a borderless window fixed on `rect` (no title, no move, no resize, no saved
// settings, not brought to the front by a click) with the given padding; always pair with
// ImGui::End. Returns what ImGui::Begin does.
bool begin_panel(const char* id, const ScreenRect& rect, ImVec2 padding, ImGuiWindowFlags extra = 0);

// A splitter over `rect` (its own window, drawn above the panels): the points the pointer
// dragged it by this frame along x (`horizontal_drag`) or y, 0 when it is not held. Shows
// the resize cursor while hovered or held.
float panel_splitter(const char* id, const ScreenRect& rect, bool horizontal_drag);

}  // namespace korvath
