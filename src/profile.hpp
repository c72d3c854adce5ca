#pragma once
// The elevation profile of one road: its per-sample heights over the terrain, gradient and
// banking with one handle per control point (RoadProfile), the smoothing of control-point
// heights, and the logic of the profile plot that needs no GUI: its geometry and scales,
// handle positions and hits, the samples worth drawing, and the turning of one frame's
// pointer input into an action. The panel (profile_panel.hpp) draws and applies it.
//
// Everything here is pure and rebuilt every frame the panel shows; heights read from a file
// may be NaN, so scales skip non-finite values and callers leave such points out of curves.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "doc.hpp"
#include "grid.hpp"
#include "road.hpp"
#include "vec.hpp"

namespace korvath {

// ---------------------------------------------------------------------------------------
// Profile data

// A control point's place on the profile: where its segment starts (an open road's last
// point: at the road's end).
struct ProfileHandle {
    std::uint64_t point = 0;  // index into Road::points
    float s = 0.0f;           // m along the road
    bool operator==(const ProfileHandle&) const = default;
};

// One list entry per 1 m sample (all lists of equal length), handles by distance.
struct RoadProfile {
    std::vector<RoadSample> samples;
    std::vector<float> road_heights;     // m, the samples' y (bridge lifts included)
    std::vector<float> terrain_heights;  // m, the terrain under each sample
    std::vector<float> grades_pct;       // profile_grade_at
    std::vector<float> banks_deg;        // asin(left.y), positive with the left edge raised
    std::vector<ProfileHandle> handles;
    float length_m = 0.0f;               // s of the last sample; 0 without samples
};

// The profile of `road` (sampled at 1 m with its bridge lifts) on `terrain` (the sculpted
// heights the editor shows). A road without samples (points within 0.5 m of each other,
// fewer than 2) gives empty lists, no handles and length 0.
RoadProfile build_road_profile(const Road& road, const HeightGrid& terrain);

// The same from the road's 1 m samples already at hand; `road` gives the point count and
// whether it is closed.
RoadProfile build_road_profile(const Road& road, std::vector<RoadSample> samples, const HeightGrid& terrain);

// The same into `out`, whose lists (and `sampler`'s memory) keep their capacity, so that the
// panel's profile of every frame allocates nothing once the lists are large enough.
void build_road_profile(const Road& road, const HeightGrid& terrain, RoadSampler& sampler, RoadProfile& out);

// Gradient in percent at sample i of n: over the window lo = max(i - 5, 0) .. hi = min(i + 5,
// n - 1), (h[hi] - h[lo]) / max(s[hi] - s[lo], 0.001) x 100; 0 when hi <= lo. The window is
// one-sided at the ends (sample 0 reads samples 0 and 5).
float profile_grade_at(std::span<const float> heights, std::span<const RoadSample> samples, std::size_t i);

// Three passes of the [1/4, 1/2, 1/4] filter over the heights of points first .. last
// (inclusive; indices past the end skipped), each pass reading the previous pass's heights.
// Closed roads wrap around; on open roads the end points never move. Nothing with fewer
// than 3 points or first > last.
void smooth_point_heights(std::span<CtrlPt> points, std::uint64_t first, std::uint64_t last, bool closed);

// Index of the first sample whose distance is not less than d, limited to the last sample;
// 0 without samples. A NaN d gives sample 0.
std::size_t sample_at_distance(const RoadProfile& profile, float d);

// ---------------------------------------------------------------------------------------
// The plot

// A horizontal strip of the plot, in screen pixels (y down).
struct ProfileStrip {
    float top = 0.0f;
    float bottom = 0.0f;
    float middle() const { return 0.5f * (top + bottom); }
};

// The plot area (the widget's frame less 54 px left, 4 top, 8 right, 4 bottom) and its
// three strips over H = plot height - 12: height (T .. T + H/2), gradient (6 px below,
// H/4 high), banking (6 px below that, to B).
struct ProfileGeometry {
    float left = 0.0f;
    float top = 0.0f;
    float right = 0.0f;
    float bottom = 0.0f;
    ProfileStrip height;
    ProfileStrip grade;
    ProfileStrip bank;
    float width() const { return right - left; }
};

ProfileGeometry profile_geometry(Vec2 frame_min, Vec2 frame_max);

// x of the distance d: L + W d / max(length, 1).
float profile_x(const ProfileGeometry& g, float length_m, float d);
// The distance under screen x: clamp((x - L) / W, 0, 1) x length (0 for a plot of no width).
float profile_distance_at(const ProfileGeometry& g, float length_m, float x);

// The vertical scales: heights lo .. hi (lowest road or terrain height - 1; the larger of
// the highest + 1 and the lowest + 6), gradient +-grade_pct (at least 18), banking
// +-bank_deg (at least 15). Non-finite values are skipped; with none, heights 0 .. 7.
struct ProfileScales {
    float lo = 0.0f;
    float hi = 7.0f;
    float grade_pct = 18.0f;
    float bank_deg = 15.0f;
};

ProfileScales profile_scales(const RoadProfile& profile);

// Screen y of a height, gradient or banking in its strip.
float height_to_screen_y(const ProfileStrip& strip, float lo, float hi, float v);
float grade_to_screen_y(const ProfileStrip& strip, float scale_pct, float v);
float bank_to_screen_y(const ProfileStrip& strip, float scale_deg, float v);

// The two strips that carry handles.
enum class HandleStrip : std::uint8_t { Height, Banking };

// Where a handle sits in a strip: x of its distance, y of the road height (or banking) of
// the first sample not before it. The profile must have samples.
Vec2 profile_handle_screen_pos(const ProfileGeometry& g, const ProfileScales& scales, const RoadProfile& profile,
                               const ProfileHandle& handle, HandleStrip strip);

// The handle (index into profile.handles) of `strip` within 7 px of `point`: the first
// within reach, replaced only by a later one strictly nearer. None without one in reach.
std::optional<std::size_t> hit_profile_handle(const ProfileGeometry& g, const ProfileScales& scales,
                                              const RoadProfile& profile, HandleStrip strip, Vec2 point);

// The samples the curves go through: 0, step, 2 step, ... below n, then the last, with
// step = max(n / max(floor(width), 1), 1). Cleared first; empty for n = 0.
void drawn_sample_indices(std::size_t n, float width, std::vector<std::size_t>& out);

// ---------------------------------------------------------------------------------------
// Interaction

enum class ProfileDragMode : std::uint8_t { None, Height, Banking, Smoothing };

// The plot's drag, kept between frames.
struct ProfileDrag {
    ProfileDragMode mode = ProfileDragMode::None;
    bool active = false;      // a drag gesture is under way (whatever it hit)
    float start_s = 0.0f;     // m along the road where a smoothing drag began
    std::uint64_t point = 0;  // the dragged control point (handle modes)
    bool frozen = false;      // the height range is held while a height is dragged
    float frozen_lo = 0.0f;
    float frozen_hi = 0.0f;
};

// What one frame of the plot asks for.
struct ProfileAction {
    enum class Kind : std::uint8_t { None, SetHeight, SetBank, Smooth, LookAt, DragEnded };
    Kind kind = Kind::None;
    std::uint64_t point = 0;  // SetHeight, SetBank
    float value = 0.0f;       // SetHeight: m; SetBank: degrees; LookAt: m along the road
    float from_m = 0.0f;      // Smooth: from <= to
    float to_m = 0.0f;
    bool operator==(const ProfileAction&) const = default;
};

// One frame of the primary button over the plot. A press that never passes the drag
// threshold ends as a click; one that does starts, continues and stops a drag.
struct ProfileInput {
    bool drag_started = false;  // this frame passed the threshold (dragging is set too)
    bool dragging = false;      // the button is held in a drag
    bool drag_stopped = false;  // released after a drag
    bool clicked = false;       // released without a drag
    bool shift = false;
    Vec2 press{0.0f};              // where the button went down
    std::optional<Vec2> pointer;   // the pointer over (or holding) the plot
};

// The frame's height range: fresh unless a height is dragged, when the range of the drag's
// first frame is kept (stored here on that frame) so the strip holds still under the pointer.
void apply_frozen_range(ProfileDrag& drag, ProfileScales& scales);

// The frame's interaction in order (a later step's action replaces an earlier one's): drag
// start (Shift: smoothing from the press; else the height handle, then the banking handle
// at the press), dragging (SetHeight with the pointer's y held to the height strip;
// SetBank clamped to -15 .. 15 degrees), drag stop (Smooth between start and pointer, or
// DragEnded for a handle drag; the mode back to none), click (LookAt under the pointer).
ProfileAction profile_action_from_input(const ProfileInput& input, const ProfileGeometry& g,
                                        const ProfileScales& scales, const RoadProfile& profile, ProfileDrag& drag);

}  // namespace korvath
