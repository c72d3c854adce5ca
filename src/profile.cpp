/*
 * Turns a road's samples into parallel lists of heights, grades and banks, maps them to plot
 * pixels, and maps pointer input back to road distances, heights and angles. Profile lists share
 * one index, so a handle's distance is looked up in the samples and the result indexes the heights
 * or banks. Scales are computed afresh from the profile, then passed through apply_frozen_range
 * before drawing and input, because a height drag must read the range it started with. ProfileDrag
 * is the only state carried from frame to frame; profile_action_from_input starts and ends the
 * drag, and the caller applies the returned action.
 */
#include "profile.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace korvath {

namespace {

constexpr float kDegPerRad = 57.29578f;
constexpr float kHandleReachPx = 7.0f;

// A largest or smallest value over the finite entries only.
struct FiniteRange {
    // The bounds start inverted so that the first finite value replaces both; they mean nothing
    // until `any` is set.
    float lo = std::numeric_limits<float>::infinity();
    float hi = -std::numeric_limits<float>::infinity();
    bool any = false;
    void add(float v) {
        // An infinity would stretch the range without limit, and a NaN would set `any` while the
        // bounds were still infinite.
        if (!std::isfinite(v)) return;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
        any = true;
    }
};

// Gives 0 when no entry is finite, so the minimum scales in profile_scales take over.
float largest_magnitude(std::span<const float> values) {
    float m = 0.0f;
    for (float v : values) {
        if (std::isfinite(v)) m = std::max(m, std::fabs(v));
    }
    return m;
}

float strip_height(const ProfileStrip& s) { return s.bottom - s.top; }

}  // namespace

// ---------------------------------------------------------------------------------------
// Profile data

RoadProfile build_road_profile(const Road& road, const HeightGrid& terrain) {
    return build_road_profile(road, sample_road_by_arc_length(road, 1.0f), terrain);
}

namespace {

// Everything of `p` from its samples, the other lists rewritten in place.
void fill_road_profile(const Road& road, const HeightGrid& terrain, RoadProfile& p) {
    // Clearing comes before the early return because `p` may hold the previous frame's road;
    // clear() also keeps the capacity.
    p.road_heights.clear();
    p.terrain_heights.clear();
    p.grades_pct.clear();
    p.banks_deg.clear();
    p.handles.clear();
    p.length_m = 0.0f;
    const std::size_t n = p.samples.size();
    if (n == 0) return;
    p.road_heights.resize(n);
    p.terrain_heights.resize(n);
    p.banks_deg.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const RoadSample& s = p.samples[i];
        p.road_heights[i] = s.pos.y;
        p.terrain_heights[i] = grid_height_at(terrain, s.pos.x, s.pos.z);
        // Rounding can leave a unit vector's y just past 1, where asin gives NaN. A left.y of 0.1
        // gives about 5.7 degrees.
        p.banks_deg[i] = std::asin(std::clamp(s.left.y, -1.0f, 1.0f)) * kDegPerRad;
        // A handle is made where the sample's point changes: points 0, 0, 0, 1, 1 give handles at
        // samples 0 and 3. Testing i == 0 first keeps back() off an empty list.
        if (i == 0 || s.point != p.handles.back().point) p.handles.push_back({s.point, s.s});
    }
    p.grades_pct.resize(n);
    // A second loop, since a grade reads heights up to five samples ahead, which the first loop
    // has not yet written.
    for (std::size_t i = 0; i < n; ++i) p.grades_pct[i] = profile_grade_at(p.road_heights, p.samples, i);
    p.length_m = p.samples.back().s;
    const std::uint64_t points = road.points.size();
    // An open road's last point starts no segment, so it gets its handle here: with 4 points and a
    // last handle for point 2, point 3 is added at the road's end. The test prevents a second
    // handle if the samples already named it.
    if (!road.closed && p.handles.back().point + 1 < points) p.handles.push_back({points - 1, p.length_m});
}

}  // namespace

RoadProfile build_road_profile(const Road& road, std::vector<RoadSample> samples, const HeightGrid& terrain) {
    RoadProfile p;
    p.samples = std::move(samples);
    fill_road_profile(road, terrain, p);
    return p;
}

void build_road_profile(const Road& road, const HeightGrid& terrain, RoadSampler& sampler, RoadProfile& out) {
    sampler.sample(road, 1.0f, out.samples);
    fill_road_profile(road, terrain, out);
}

float profile_grade_at(std::span<const float> heights, std::span<const RoadSample> samples, std::size_t i) {
    const std::size_t n = std::min(heights.size(), samples.size());
    if (n == 0) return 0.0f;
    const std::size_t lo = i < 5 ? 0 : i - 5;
    const std::size_t hi = std::min(i + 5, n - 1);
    // Covers a single sample, and an i far past the end such as 20 of 10, where lo is 15 and hi is
    // 9.
    if (hi <= lo) return 0.0f;
    // With 1 m samples the inner window spans 10 m, so a rise of 0.5 m gives 5 percent. The 0.001
    // floor prevents division by zero when distances coincide.
    return (heights[hi] - heights[lo]) / std::max(samples[hi].s - samples[lo].s, 0.001f) * 100.0f;
}

void smooth_point_heights(std::span<CtrlPt> points, std::uint64_t first, std::uint64_t last, bool closed) {
    const std::uint64_t n = points.size();
    if (n < 3 || first > last) return;
    const std::uint64_t end = std::min(last, n - 1);
    std::vector<float> copy(n);
    for (int pass = 0; pass < 3; ++pass) {
        // All heights are copied because the filter also reads neighbours just outside first ..
        // last, and reading `points` directly would mix in heights already changed in this pass.
        // On an open road 0, 4, 0 the middle goes 2, 1, 0.5.
        for (std::uint64_t i = 0; i < n; ++i) copy[i] = points[i].pos.y;
        for (std::uint64_t i = first; i <= end; ++i) {
            if (!closed && (i == 0 || i == n - 1)) continue;
            const std::uint64_t before = i == 0 ? n - 1 : i - 1;
            const std::uint64_t after = i == n - 1 ? 0 : i + 1;
            points[i].pos.y = 0.25f * copy[before] + 0.5f * copy[i] + 0.25f * copy[after];
        }
    }
}

std::size_t sample_at_distance(const RoadProfile& profile, float d) {
    const std::vector<RoadSample>& s = profile.samples;
    if (s.empty()) return 0;
    // The binary search needs distances that never decrease. With samples at 0, 1 and 2 m, 1.4
    // finds sample 2.
    const auto it = std::lower_bound(s.begin(), s.end(), d, [](const RoadSample& a, float v) { return a.s < v; });
    return std::min(static_cast<std::size_t>(it - s.begin()), s.size() - 1);
}

// ---------------------------------------------------------------------------------------
// The plot

ProfileGeometry profile_geometry(Vec2 frame_min, Vec2 frame_max) {
    ProfileGeometry g;
    g.left = frame_min.x + 54.0f;
    g.top = frame_min.y + 4.0f;
    g.right = frame_max.x - 8.0f;
    g.bottom = frame_max.y - 4.0f;
    // The 12 px are the two 6 px gaps. A frame from y 0 to 200 gives h = 180 and strips 4 .. 94,
    // 100 .. 145 and 151 .. 196.
    const float h = (g.bottom - g.top) - 12.0f;
    g.height = {g.top, g.top + h / 2.0f};
    g.grade = {g.top + h / 2.0f + 6.0f, g.top + h / 2.0f + 6.0f + h / 4.0f};
    g.bank = {g.top + 3.0f * h / 4.0f + 12.0f, g.bottom};
    return g;
}

float profile_x(const ProfileGeometry& g, float length_m, float d) {
    return g.left + g.width() * d / std::max(length_m, 1.0f);
}

float profile_distance_at(const ProfileGeometry& g, float length_m, float x) {
    const float w = g.width();
    // Written as a negated test so that a NaN width also returns 0.
    if (!(w > 0.0f)) return 0.0f;
    return std::clamp((x - g.left) / w, 0.0f, 1.0f) * length_m;
}

ProfileScales profile_scales(const RoadProfile& profile) {
    ProfileScales sc;
    FiniteRange heights;
    for (float v : profile.road_heights) heights.add(v);
    for (float v : profile.terrain_heights) heights.add(v);
    if (heights.any) {
        sc.lo = heights.lo - 1.0f;
        // Heights 10 .. 12 give 9 .. 16. The minimum span of 7 m keeps a flat road from filling
        // the strip with tiny differences and keeps height_to_screen_y from dividing by zero.
        sc.hi = std::max(heights.hi + 1.0f, heights.lo + 6.0f);
    }
    sc.grade_pct = std::max(18.0f, largest_magnitude(profile.grades_pct));
    sc.bank_deg = std::max(15.0f, largest_magnitude(profile.banks_deg));
    return sc;
}

float height_to_screen_y(const ProfileStrip& strip, float lo, float hi, float v) {
    return strip.bottom - strip_height(strip) * (v - lo) / (hi - lo);
}

float grade_to_screen_y(const ProfileStrip& strip, float scale_pct, float v) {
    // Zero lies on the middle line and +-scale on the edges: 9 percent at scale 18 in a 45 px
    // strip sits 11.25 px above the middle.
    return strip.middle() - strip_height(strip) * (v / scale_pct) * 0.5f;
}

float bank_to_screen_y(const ProfileStrip& strip, float scale_deg, float v) {
    return strip.middle() - strip_height(strip) * (v / scale_deg) * 0.5f;
}

Vec2 profile_handle_screen_pos(const ProfileGeometry& g, const ProfileScales& scales, const RoadProfile& profile,
                               const ProfileHandle& handle, HandleStrip strip) {
    const std::size_t k = sample_at_distance(profile, handle.s);
    const float x = profile_x(g, profile.length_m, handle.s);
    if (strip == HandleStrip::Height) {
        return {x, height_to_screen_y(g.height, scales.lo, scales.hi, profile.road_heights[k])};
    }
    return {x, bank_to_screen_y(g.bank, scales.bank_deg, profile.banks_deg[k])};
}

std::optional<std::size_t> hit_profile_handle(const ProfileGeometry& g, const ProfileScales& scales,
                                              const RoadProfile& profile, HandleStrip strip, Vec2 point) {
    if (profile.samples.empty()) return std::nullopt;
    std::optional<std::size_t> best;
    float best_d = 0.0f;
    for (std::size_t i = 0; i < profile.handles.size(); ++i) {
        const Vec2 p = profile_handle_screen_pos(g, scales, profile, profile.handles[i], strip);
        const float d = glm::length(p - point);
        // The negated test also drops NaN distances, so a handle whose height is NaN cannot be
        // grabbed.
        if (!(d <= kHandleReachPx)) continue;
        if (!best || d < best_d) {
            best = i;
            best_d = d;
        }
    }
    return best;
}

void drawn_sample_indices(std::size_t n, float width, std::vector<std::size_t>& out) {
    out.clear();
    if (n == 0) return;
    const float columns = std::max(std::floor(width), 1.0f);
    // A width past the range of size_t (or NaN) counts as one column per sample.
    const std::size_t cols = columns < static_cast<float>(n) ? static_cast<std::size_t>(columns) : n;
    // The division rounds down, so there can be nearly twice as many points as columns: 599
    // samples over 300 columns keep step 1.
    const std::size_t step = std::max<std::size_t>(n / std::max<std::size_t>(cols, 1), 1);
    out.reserve(n / step + 2);
    for (std::size_t i = 0; i < n; i += step) out.push_back(i);
    // Without the last sample the curve would stop short of the road's end.
    if (out.back() != n - 1) out.push_back(n - 1);
}

// ---------------------------------------------------------------------------------------
// Interaction

void apply_frozen_range(ProfileDrag& drag, ProfileScales& scales) {
    if (drag.mode != ProfileDragMode::Height) {
        drag.frozen = false;
        return;
    }
    // A drag begun in profile_action_from_input arrives already frozen; this stores the range for
    // a height drag that has none yet.
    if (!drag.frozen) {
        drag.frozen = true;
        drag.frozen_lo = scales.lo;
        drag.frozen_hi = scales.hi;
        return;
    }
    // With a fresh range, raising the highest point would rescale the strip, and a still pointer
    // would then mean a new height each frame.
    scales.lo = drag.frozen_lo;
    scales.hi = drag.frozen_hi;
}

ProfileAction profile_action_from_input(const ProfileInput& input, const ProfileGeometry& g,
                                        const ProfileScales& scales, const RoadProfile& profile, ProfileDrag& drag) {
    using Kind = ProfileAction::Kind;
    ProfileAction action;
    if (input.drag_started) {
        drag.active = true;
        // A press that hits nothing leaves the mode at None, so the gesture stays active but
        // yields no action.
        drag.mode = ProfileDragMode::None;
        if (input.shift) {
            drag.mode = ProfileDragMode::Smoothing;
            drag.start_s = profile_distance_at(g, profile.length_m, input.press.x);
        } else if (auto h = hit_profile_handle(g, scales, profile, HandleStrip::Height, input.press)) {
            drag.mode = ProfileDragMode::Height;
            // The control point is kept, not the handle's index, because the handle list is
            // rebuilt while the drag goes on.
            drag.point = profile.handles[*h].point;
            // The range this frame shows is the one the whole drag keeps.
            drag.frozen = true;
            drag.frozen_lo = scales.lo;
            drag.frozen_hi = scales.hi;
        } else if (auto b = hit_profile_handle(g, scales, profile, HandleStrip::Banking, input.press)) {
            drag.mode = ProfileDragMode::Banking;
            drag.point = profile.handles[*b].point;
        }
    }
    if (input.dragging && input.pointer) {
        const float y = input.pointer->y;
        if (drag.mode == ProfileDragMode::Height && strip_height(g.height) > 0.0f) {
            const float held = std::clamp(y, g.height.top, g.height.bottom);
            // Inverse of height_to_screen_y: in a strip 4 .. 94 with range 9 .. 16, y = 49 gives
            // 12.5 m. As y is held to the strip, one drag cannot leave the frozen range.
            const float h = scales.lo + (g.height.bottom - held) / strip_height(g.height) * (scales.hi - scales.lo);
            if (std::isfinite(h)) action = {Kind::SetHeight, drag.point, h, 0.0f, 0.0f};
        } else if (drag.mode == ProfileDragMode::Banking && strip_height(g.bank) > 0.0f) {
            const float deg = (g.bank.middle() - y) / (strip_height(g.bank) / 2.0f) * scales.bank_deg;
            // The scale can exceed 15 degrees when the road banks more, so the result is clamped
            // separately: at scale 30 the strip's top edge still gives 15.
            if (!std::isnan(deg)) action = {Kind::SetBank, drag.point, std::clamp(deg, -15.0f, 15.0f), 0.0f, 0.0f};
        }
    }
    if (input.drag_stopped) {
        // The mode is saved before the reset because the closing action depends on it.
        const ProfileDragMode ended = drag.mode;
        drag.mode = ProfileDragMode::None;
        drag.active = false;
        drag.frozen = false;
        if (ended == ProfileDragMode::Smoothing && input.pointer) {
            const float here = profile_distance_at(g, profile.length_m, input.pointer->x);
            // Ordering the ends lets the drag run either way: from 80 m back to 30 m smooths 30 ..
            // 80.
            action = {Kind::Smooth, 0, 0.0f, std::min(drag.start_s, here), std::max(drag.start_s, here)};
        } else if (ended == ProfileDragMode::Height || ended == ProfileDragMode::Banking) {
            // Needs no pointer, so the caller learns of the end even when the release has no
            // pointer position.
            action = {Kind::DragEnded, 0, 0.0f, 0.0f, 0.0f};
        }
    }
    if (input.clicked && input.pointer) {
        action = {Kind::LookAt, 0, profile_distance_at(g, profile.length_m, input.pointer->x), 0.0f, 0.0f};
    }
    return action;
}

}  // namespace korvath
