/*
 * Plots the selected road's height, gradient and banking, and turns mouse input on the plot into
 * edits of the document or a camera move. show_profile_panel picks the road, rebuilds or reuses
 * its sampled profile, runs the widget and hands the action it returns to apply_profile_action;
 * the widget itself has no access to the document. One geometry and one set of scales per frame
 * serve both input and drawing, so what is grabbed is what is seen. The sample list is swapped
 * between the scratch profile and app.profile_cache, so it has to be back in the profile before
 * the widget or the action reads it.
 */
#include "profile_panel.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "panel_widgets.hpp"
#include "polyline.hpp"
#include "frame.hpp"
#include "preview.hpp"

namespace korvath {

namespace {

constexpr float kLabelFontSize = 11.0f;
// The header and the bands both test this limit and kBankedDeg with a strict greater-than, so a
// gradient of exactly 18 is not marked by either.
constexpr float kSteepPct = 18.0f;
constexpr float kBankedDeg = 12.0f;
constexpr float kHandleRadius = 4.0f;
constexpr float kLookAtMaxDistanceM = 80.0f;

constexpr ImU32 kBackground = IM_COL32(24, 24, 24, 255);
constexpr ImU32 kLabel = IM_COL32(160, 160, 160, 255);
constexpr ImU32 kZeroLine = IM_COL32(60, 60, 60, 255);
constexpr ImU32 kTerrain = IM_COL32(70, 95, 55, 255);
constexpr ImU32 kRoadCurve = IM_COL32(240, 200, 70, 255);
constexpr ImU32 kGradeCurve = IM_COL32(120, 190, 255, 255);
constexpr ImU32 kBankCurve = IM_COL32(200, 140, 255, 255);
constexpr ImU32 kHandleFill = IM_COL32(255, 255, 255, 255);
constexpr ImU32 kHandleOutline = IM_COL32(0, 0, 0, 255);
constexpr ImU32 kCursor = IM_COL32(255, 140, 0, 255);
constexpr ImU32 kReadout = IM_COL32(255, 180, 90, 255);
const ImVec4 kOverLimit{230.0f / 255.0f, 80.0f / 255.0f, 70.0f / 255.0f, 1.0f};

// The colour table gives translucent colours premultiplied; ImGui blends straight alpha.
constexpr ImU32 premultiplied(int r, int g, int b, int a) {
    // Divides the alpha back out, rounding to nearest by adding a / 2 and capping at 255; the
    // alpha must not be 0. For kLimitBand, 120 at alpha 120 gives (30600 + 60) / 120 = 255, and 30
    // gives (7650 + 60) / 120 = 64.
    const auto straight = [a](int c) { return static_cast<unsigned>(std::min(255, (c * 255 + a / 2) / a)); };
    return IM_COL32(straight(r), straight(g), straight(b), a);
}
constexpr ImU32 kLimitBand = premultiplied(120, 30, 30, 120);
constexpr ImU32 kSmoothingBand = premultiplied(19, 31, 40, 40);

bool finite(ImVec2 p) { return std::isfinite(p.x) && std::isfinite(p.y); }

// A polyline through the drawn samples, broken where a point is not finite.
template <class Y>
void draw_curve(ImDrawList& dl, std::span<const std::size_t> drawn, const std::vector<float>& xs, Y&& y_of,
                ImU32 colour, std::vector<ImVec2>& run) {
    // The buffer belongs to the caller and may still hold the previous curve; clearing keeps its
    // capacity, so the curves of a frame share one allocation.
    run.clear();
    const auto flush = [&] {
        // The run can hold no point or a single one here, for instance after two non-finite
        // samples in a row.
        add_polyline_in_pieces(dl, run, colour, ImDrawFlags_None, 1.5f);
        run.clear();
    };
    for (std::size_t j = 0; j < drawn.size(); ++j) {
        // The two lookups differ: xs runs parallel to drawn and takes j, while y_of takes the
        // sample index stored at drawn[j].
        const ImVec2 p{xs[j], y_of(drawn[j])};
        if (finite(p)) {
            run.push_back(p);
        } else {
            flush();
        }
    }
    // The last run has no broken point after it to end it, so it is drawn here.
    flush();
}

// Red bands over a strip for each run of samples i whose |value[i]| passes the limit, from
// the x of the run's first sample to the x of the sample after its last.
int draw_limit_bands(ImDrawList& dl, const ProfileGeometry& g, const RoadProfile& p, const std::vector<float>& values,
                     float limit, const ProfileStrip& strip) {
    int bands = 0;
    const std::size_t n = values.size();
    std::size_t i = 0;
    // Written as i + 1 < n so that an empty list does not wrap round; a band needs a following
    // sample to reach to, so the last sample starts none.
    while (i + 1 < n) {
        // The negated test treats NaN as within the limit, because a comparison with NaN is false.
        if (!(std::fabs(values[i]) > limit)) {
            ++i;
            continue;
        }
        // With values 0, 20, 25, 5 and a limit of 18, first is 1, the inner loop stops at i = 3,
        // and one band spans samples 1 to 3. A run that lasts to the end stops at n - 1, which
        // keeps samples[i] in range as long as there is a sample for each value.
        const std::size_t first = i;
        while (i + 1 < n && std::fabs(values[i]) > limit) ++i;
        const float x0 = profile_x(g, p.length_m, p.samples[first].s);
        const float x1 = profile_x(g, p.length_m, p.samples[i].s);
        dl.AddRectFilled(ImVec2{x0, strip.top}, ImVec2{x1, strip.bottom}, kLimitBand);
        ++bands;
    }
    return bands;
}

void right_aligned_label(ImDrawList& dl, float right_x, float centre_y, const char* text) {
    ImFont* font = ImGui::GetFont();
    // FLT_MAX and 0 switch off clipping and wrapping, so the size is that of the whole text on its
    // own lines, which the right alignment needs.
    const ImVec2 size = font->CalcTextSizeA(kLabelFontSize, FLT_MAX, 0.0f, text);
    dl.AddText(font, kLabelFontSize, ImVec2{right_x - size.x, centre_y - size.y * 0.5f}, kLabel, text);
}

void header_separator() {
    ImGui::SameLine();
    ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
    ImGui::SameLine();
}

// A value as shown rounded to `unit`: what rounds to zero is +0, so level ground reads "0.0 m"
// and "+0.0%", never "-0.0" from a rounding hair below it.
float shown_as(float v, float unit) { return std::abs(v) < 0.5f * unit ? 0.0f : v; }
// For example, -0.04 comes back as 0, while -0.06 is kept and prints as -0.1. NaN passes through
// unchanged.
float shown_tenths(float v) { return shown_as(v, 0.1f); }

void header_label(const InlineText& text, bool over_limit, ProfileDrawn* drawn) {
    if (over_limit) {
        // The labels contain percent signs, so the text must be an argument and never the format
        // string itself.
        ImGui::TextColored(kOverLimit, "%s", text.c_str());
    } else {
        ImGui::TextUnformatted(text.c_str());
    }
    if (drawn) drawn->header.emplace_back(text.view());
}

// Returns the smallest value instead when `smallest` is set, and nothing when no value is finite.
// With `magnitude`, the values 4, -9 and NaN give 9, so a steep descent counts like a steep climb.
std::optional<float> largest_finite(std::span<const float> values, bool magnitude, bool smallest = false) {
    std::optional<float> best;
    for (float v : values) {
        if (!std::isfinite(v)) continue;
        const float x = magnitude ? std::fabs(v) : v;
        if (!best || (smallest ? x < *best : x > *best)) best = x;
    }
    return best;
}

}  // namespace

// The result points into app.doc.roads or app.resolved_roads and is good only until that vector
// changes; show_profile_panel has finished with it before it applies an action.
const Road* profiled_road(const App& app) {
    const std::uint64_t i = app.selected_road;
    if (i >= app.doc.roads.size()) return nullptr;
    const Road& drawn = app.doc.roads[i];
    // resolved_roads shares its indices with doc.roads but can be shorter, hence its own bounds
    // check.
    if (drawn.kind == RoadKind::Pit || i >= app.resolved_roads.size()) return &drawn;
    return &app.resolved_roads[i];
}

void show_profile_header(const RoadProfile& p, ProfileDrawn* drawn) {
    float climb = 0.0f;
    // Sums the rises between neighbouring samples and ignores the falls: heights 10, 12, 11, 14
    // give 2 + 3 = 5. Starting at 1 also makes an empty list harmless, and steps that are not
    // finite are left out so that one bad sample cannot spoil the sum.
    for (std::size_t i = 1; i < p.road_heights.size(); ++i) {
        const float up = p.road_heights[i] - p.road_heights[i - 1];
        if (up > 0.0f && std::isfinite(up)) climb += up;
    }
    const float high = largest_finite(p.road_heights, false).value_or(0.0f);
    const float low = largest_finite(p.road_heights, false, true).value_or(0.0f);
    const float grade = largest_finite(p.grades_pct, true).value_or(0.0f);
    const float bank = largest_finite(p.banks_deg, true).value_or(0.0f);

    header_label(InlineText("Length {:.0f} m", p.length_m), false, drawn);
    header_separator();
    header_label(InlineText("Climb {:.0f} m", climb), false, drawn);
    header_separator();
    header_label(InlineText("High {:.1f} m  Low {:.1f} m", shown_tenths(high), shown_tenths(low)), false, drawn);
    header_separator();
    // The colour follows the unrounded value, so a gradient of 18.04 reads "18.0%" and is still
    // red.
    header_label(InlineText("Max gradient {:.1f}%", shown_tenths(grade)), grade > kSteepPct, drawn);
    header_separator();
    header_label(InlineText("Max banking {:.1f}°", shown_tenths(bank)), bank > kBankedDeg, drawn);
    header_separator();
    ImGui::TextDisabled("Drag a handle: height or banking. Shift-drag: smooth a stretch. Click: look there.");
}

ProfileAction show_profile_widget(const RoadProfile& p, ProfileDrag& drag, std::optional<float> cursor,
                                  ProfileDrawn* drawn, ProfilePlotLists* lists) {
    if (p.samples.size() < 2) {
        ImGui::TextDisabled("%s", kProfileHint);
        if (drawn) drawn->hint = true;
        return {};
    }
    show_profile_header(p, drawn);

    // The plot: all the space left, sensed by one invisible button.
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    // ImGui's InvisibleButton does not accept a zero size, and the space left can shrink to
    // nothing in a small panel.
    const ImVec2 size{std::max(avail.x, 1.0f), std::max(avail.y, 1.0f)};
    // True in the frame the button is released over the plot. The active and hovered queries below
    // refer to the last item submitted, so no other item may come between them.
    const bool released_on_plot = ImGui::InvisibleButton("profile_plot", size);
    const bool held = ImGui::IsItemActive();
    const bool hovered = ImGui::IsItemHovered();
    const ImGuiIO& io = ImGui::GetIO();
    const ProfileGeometry g = profile_geometry(Vec2{origin.x, origin.y}, Vec2{origin.x + size.x, origin.y + size.y});

    ProfileScales scales = profile_scales(p);
    // Has to precede both the input mapping and the drawing: a height drag would otherwise rescale
    // the axis under the pointer as it changes the range.
    apply_frozen_range(drag, scales);

    ProfileInput input;
    input.shift = io.KeyShift;
    // The press point, not the current position, tells what was grabbed, since the pointer has
    // already moved by ImGui's drag threshold when a drag is recognised.
    input.press = Vec2{io.MouseClickedPos[0].x, io.MouseClickedPos[0].y};
    // A running drag keeps its pointer even outside the plot; without a drag or a held button, a
    // pointer elsewhere leaves this empty.
    if (ImGui::IsMousePosValid() && (hovered || held || drag.active)) input.pointer = Vec2{io.MousePos.x, io.MousePos.y};
    const bool down = io.MouseDown[0];
    // A running drag is tested first, so the release that ends it over the plot is not taken for a
    // click as well. The raw button state is used, which also notices a release outside the plot.
    if (drag.active) {
        input.dragging = down;
        input.drag_stopped = !down;
    } else if (held && ImGui::IsMouseDragging(ImGuiMouseButton_Left)) {
        input.drag_started = true;
        input.dragging = true;
    } else if (released_on_plot) {
        input.clicked = true;
    }
    // Decided before drawing but applied by the caller afterwards, so this frame still shows the
    // profile as it was before the edit.
    const ProfileAction action = profile_action_from_input(input, g, scales, p, drag);

    // ---- Drawing, back to front ----
    ImDrawList& dl = *ImGui::GetWindowDrawList();
    dl.AddRectFilled(origin, ImVec2{origin.x + size.x, origin.y + size.y}, kBackground, 2.0f);

    const InlineText hi("{:.0f} m", shown_as(scales.hi, 1.0f));
    const InlineText lo("{:.0f} m", shown_as(scales.lo, 1.0f));
    right_aligned_label(dl, g.left - 6.0f, g.top + 6.0f, hi.c_str());
    right_aligned_label(dl, g.left - 6.0f, g.height.bottom - 6.0f, lo.c_str());
    right_aligned_label(dl, g.left - 6.0f, g.grade.middle(), "grade");
    right_aligned_label(dl, g.left - 6.0f, g.bank.middle(), "bank");

    dl.AddLine(ImVec2{g.left, g.grade.middle()}, ImVec2{g.right, g.grade.middle()}, kZeroLine, 1.0f);
    dl.AddLine(ImVec2{g.left, g.bank.middle()}, ImVec2{g.right, g.bank.middle()}, kZeroLine, 1.0f);

    // The bands walk all samples rather than the thinned list used for the curves, so a short
    // steep run is not lost on a narrow plot.
    const int grade_bands = draw_limit_bands(dl, g, p, p.grades_pct, kSteepPct, g.grade);
    const int bank_bands = draw_limit_bands(dl, g, p, p.banks_deg, kBankedDeg, g.bank);

    // Fallback for callers that pass no lists; lists kept by the caller hold on to their memory
    // from frame to frame.
    ProfilePlotLists own;
    ProfilePlotLists& l = lists ? *lists : own;
    std::vector<std::size_t>& shown = l.shown;
    drawn_sample_indices(p.samples.size(), g.width(), shown);
    std::vector<float>& xs = l.xs;
    xs.resize(shown.size());
    // Worked out once here for the terrain and the three curves, in step with `shown`.
    for (std::size_t j = 0; j < shown.size(); ++j) xs[j] = profile_x(g, p.length_m, p.samples[shown[j]].s);

    // The terrain is not convex: one quad per pair of drawn samples.
    int quads = 0;
    const auto terrain_y = [&](std::size_t k) {
        const float y = height_to_screen_y(g.height, scales.lo, scales.hi, p.terrain_heights[k]);
        // Keeps the fill inside the height strip. A NaN compares false with both ends and comes
        // out as NaN, which the loop below turns into a gap.
        return std::clamp(y, g.height.top, g.height.bottom);
    };
    for (std::size_t j = 0; j + 1 < shown.size(); ++j) {
        const float y0 = terrain_y(shown[j]);
        const float y1 = terrain_y(shown[j + 1]);
        if (!std::isfinite(y0) || !std::isfinite(y1)) continue;
        // Bottom left, top left, top right, bottom right: clockwise on screen, the order ImGui
        // expects for filled shapes.
        dl.AddQuadFilled(ImVec2{xs[j], g.height.bottom}, ImVec2{xs[j], y0}, ImVec2{xs[j + 1], y1},
                         ImVec2{xs[j + 1], g.height.bottom}, kTerrain);
        ++quads;
    }

    std::vector<ImVec2>& run = l.run;
    run.reserve(shown.size());
    draw_curve(dl, shown, xs, [&](std::size_t k) { return height_to_screen_y(g.height, scales.lo, scales.hi, p.road_heights[k]); },
               kRoadCurve, run);
    draw_curve(dl, shown, xs, [&](std::size_t k) { return grade_to_screen_y(g.grade, scales.grade_pct, p.grades_pct[k]); },
               kGradeCurve, run);
    draw_curve(dl, shown, xs, [&](std::size_t k) { return bank_to_screen_y(g.bank, scales.bank_deg, p.banks_deg[k]); },
               kBankCurve, run);

    // Runs after the input step, so the band follows the drag mode of this same frame. The min and
    // max below allow dragging towards the start of the road.
    if (drag.mode == ProfileDragMode::Smoothing && input.pointer) {
        const float x0 = profile_x(g, p.length_m, drag.start_s);
        const float x1 = input.pointer->x;
        dl.AddRectFilled(ImVec2{std::min(x0, x1), g.top}, ImVec2{std::max(x0, x1), g.bottom}, kSmoothingBand);
    }

    for (const ProfileHandle& h : p.handles) {
        for (HandleStrip strip : {HandleStrip::Height, HandleStrip::Banking}) {
            const Vec2 at = profile_handle_screen_pos(g, scales, p, h, strip);
            const ImVec2 c{at.x, at.y};
            if (!finite(c)) continue;
            dl.AddCircleFilled(c, kHandleRadius, kHandleFill, 12);
            dl.AddCircle(c, kHandleRadius, kHandleOutline, 12, 1.0f);
        }
    }

    // The spot passed in by the caller wins over the pointer on the plot.
    std::optional<float> at = cursor;
    if (!at && hovered && input.pointer) at = profile_distance_at(g, p.length_m, input.pointer->x);
    if (at && std::isfinite(*at)) {
        const float x = profile_x(g, p.length_m, *at);
        const std::size_t k = sample_at_distance(p, *at);
        dl.AddLine(ImVec2{x, g.top}, ImVec2{x, g.bottom}, kCursor, 1.0f);
        const InlineText readout("{:.0f} m  {:.1f} m  {:+.1f}%  {:+.1f}°", *at, shown_tenths(p.road_heights[k]),
                                 shown_tenths(p.grades_pct[k]), shown_tenths(p.banks_deg[k]));
        // Right of the line, unless it would run past the plot (the cursor near the road's
        // end, where it was cut off unread): then left of it.
        const float width = ImGui::GetFont()->CalcTextSizeA(kLabelFontSize, FLT_MAX, 0.0f, readout.c_str()).x;
        // With g.right at 500, a width of 120 and x at 400, the text would end at 524, so it
        // starts at 400 - 4 - 120 = 276 instead.
        const float left = x + 4.0f + width <= g.right ? x + 4.0f : x - 4.0f - width;
        dl.AddText(ImGui::GetFont(), kLabelFontSize, ImVec2{left, g.top + 2.0f}, kReadout, readout.c_str());
        if (drawn) {
            drawn->readout = readout.view();
            drawn->readout_left = left;
            drawn->readout_right = left + width;
        }
    } else {
        // Drops a distance that is not finite, so cursor_m below reports a cursor only when a line
        // was drawn.
        at.reset();
        if (drawn) drawn->readout.clear();
    }

    if (drawn) {
        drawn->geometry = g;
        drawn->scales = scales;
        drawn->hi_label = hi.view();
        drawn->lo_label = lo.view();
        drawn->grade_bands = grade_bands;
        drawn->bank_bands = bank_bands;
        drawn->terrain_quads = quads;
        drawn->cursor_m = at;
    }
    return action;
}

void apply_profile_action(App& app, const RoadProfile& profile, const ProfileAction& action) {
    using Kind = ProfileAction::Kind;
    if (action.kind == Kind::None) return;
    if (action.kind == Kind::LookAt) {
        if (profile.samples.empty()) return;
        const Vec3 target = profile.samples[sample_at_distance(profile, action.value)].pos;
        // Checked before anything is written, so a bad sample leaves the camera as it was.
        if (!std::isfinite(target.x) || !std::isfinite(target.y) || !std::isfinite(target.z)) return;
        app.camera.target = target;
        // Only ever brings the camera closer: 300 becomes 80, while 25 stays 25.
        app.camera.distance = std::min(app.camera.distance, kLookAtMaxDistanceM);
        return;
    }
    // A handle drag is a continuous edit of its own widget, the plot.
    static const std::uint32_t drag_id = ImHashStr("##profile_handle_drag");
    // Comes before the check of the selected road, so a drag is closed even if its road is gone.
    // The edit is empty because the drag's earlier frames have already written their values.
    if (action.kind == Kind::DragEnded) {
        commit_continuous_edit(app, WidgetResponse{.deactivated = true, .id = drag_id}, [](Doc&) {});
        return;
    }
    if (app.selected_road >= app.doc.roads.size()) return;
    const std::uint64_t road = app.selected_road;

    if (action.kind == Kind::Smooth) {
        std::optional<std::uint64_t> first, last;
        // Finds the lowest and highest point index among the handles in the stretch, both ends
        // included; value_or seeds each with the first hit. Handles of points 3, 4 and 5 give
        // first = 3 and last = 5.
        for (const ProfileHandle& h : profile.handles) {
            if (h.s < action.from_m || h.s > action.to_m) continue;
            first = std::min(first.value_or(h.point), h.point);
            last = std::max(last.value_or(h.point), h.point);
        }
        if (!first) return;
        commit_click_edit(app, [&](Doc& doc) {
            Road& r = doc.roads[road];
            smooth_point_heights(r.points, *first, *last, r.closed);
        });
        return;
    }

    // SetHeight, SetBank: a continuous edit, one undo step when the drag ends.
    if (action.point >= app.doc.roads[road].points.size()) return;
    // True once an earlier frame of this drag has taken the snapshot; only a frame without one
    // reports `activated`, which keeps the whole drag a single undo step.
    const bool held = app.edit_snapshot && app.edit_snapshot_owner == drag_id;
    const WidgetResponse response{.activated = !held, .edited = true, .active = true, .id = drag_id};
    app.selected_point = action.point;
    commit_continuous_edit(
        app, response,
        [&](Doc& doc) {
            CtrlPt& point = doc.roads[road].points[action.point];
            if (action.kind == Kind::SetHeight) {
                float offset = 0.0f;
                const auto h = std::find_if(profile.handles.begin(), profile.handles.end(),
                                            [&](const ProfileHandle& x) { return x.point == action.point; });
                if (h != profile.handles.end() && !profile.samples.empty()) {
                    // The curve can lie above the stored point. Stored at 10 and plotted at 14,
                    // the offset is 4; dragging to 20 then stores 16, which puts the curve at 20.
                    // It must be read before pos.y is overwritten.
                    offset = profile.road_heights[sample_at_distance(profile, h->s)] - point.pos.y;
                }
                // A point whose stored height is not a number takes the dragged height as it is.
                if (!std::isfinite(offset)) offset = 0.0f;
                point.pos.y = action.value - offset;
            } else {
                point.bank_deg = action.value;
            }
        },
        false);
}

void show_profile_panel(App& app, ProfileDrawn* drawn) {
    const Road* road = profiled_road(app);
    ProfilePanelScratch& scratch = app.profile_scratch;
    RoadProfile& profile = scratch.profile;
    if (road && app.terrain) {
        // Compares the road by value with the copy from the last build, so a changed road is
        // sampled again, as is one on another terrain layer.
        if (scratch.road && *scratch.road == *road && same_layer(scratch.terrain, app.terrain)) {
            std::swap(app.profile_cache, profile.samples);  // last frame's samples, still this road's
        } else {
            build_road_profile(*road, *app.terrain, scratch.sampler, profile);
            scratch.road = *road;
            scratch.terrain = app.terrain;
        }
    } else {
        // The empty profile makes the widget show its hint, and dropping the remembered road
        // forces a rebuild once there is a road and terrain again.
        profile = RoadProfile{};
        scratch.road.reset();
    }
    const ProfileAction action =
        show_profile_widget(profile, app.profile_drag, app.profile_marker, drawn, &scratch.plot);
    // Has to run before the swap below, since looking up a distance or an offset needs the samples
    // of this frame.
    apply_profile_action(app, profile, action);
    // The 3D view reads this frame's samples; the old list's memory serves the next frame.
    std::swap(app.profile_cache, profile.samples);
}

}  // namespace korvath
