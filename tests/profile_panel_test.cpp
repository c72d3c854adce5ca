/*
 * Drives the road profile panel frame by frame on a null host and checks what it draws, which road
 * it plots and what it changes in the document. A test puts roads and terrain into the app,
 * rebuilds the preview scene so the resolved roads match the document, sets the pointer or the
 * marker, and reads the result of the frame it then runs. Positions reported by one frame aim the
 * pointer for the next, so a press, a move and a release need a frame each. The tests of applied
 * actions pass them straight to apply_profile_action, without pointer or frame.
 */
#include "profile_panel.hpp"

#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>

#include "host_null.hpp"
#include "preview.hpp"

namespace korvath {
namespace {

using Kind = ProfileAction::Kind;

// Flat ground from -1000 m to 1000 m on both axes: 21 posts 100 m apart span 20 * 100 = 2000 m, so
// the roads of these tests lie well inside it.
std::shared_ptr<const HeightGrid> level(float height) {
    return std::make_shared<const HeightGrid>(
        HeightGrid{{-1000.0f, -1000.0f}, 100.0f, 21, 21, std::vector<float>(21 * 21, height)});
}

// The points differ in position alone, so whatever a profile shows beyond that comes from the path
// given here.
Road road_through(std::vector<Vec3> points, RoadKind kind = RoadKind::Main, bool closed = false) {
    Road r;
    r.kind = kind;
    r.closed = closed;
    r.profile = default_profile();
    for (Vec3 p : points) r.points.push_back(CtrlPt{p, 10.0f, 0.0f, {}});
    return r;
}

// Eight points 100 m apart along z at 50 m over terrain at 50 m.
Road straight_road() {
    std::vector<Vec3> pts;
    for (int i = 0; i < 8; ++i) pts.push_back({0.0f, 50.0f, 100.0f * static_cast<float>(i)});
    return road_through(pts);
}

// The host stands before the app because members are built in order and create_app takes the host;
// they are destroyed in reverse, the app first.
struct ProfilePanel : ::testing::Test {
    NullHost host;
    App app = create_app(host);

    ProfilePanel() {
        app.terrain = level(50.0f);
        app.doc.roads = {straight_road()};
        // Needed after each change of the document's roads: the panel plots the resolved copy of a
        // main road, which would otherwise still be the old one.
        rebuild_preview_scene(app);
        // The pointer away from the plot until a test moves it.
        host.io().MousePos = ImVec2{5.0f, 5.0f};
    }

    // One frame of the panel in a 1600 x 210 window at the bottom of the display.
    ProfileDrawn frame() {
        ProfileDrawn drawn;
        host.begin_frame();
        // Position and size hold only for the next Begin, so they are set anew in each frame; the
        // window then covers y 790 to 1000.
        ImGui::SetNextWindowPos(ImVec2{0.0f, 790.0f});
        ImGui::SetNextWindowSize(ImVec2{1600.0f, 210.0f});
        ImGui::Begin("profile", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
        show_profile_panel(app, &drawn);
        ImGui::End();
        host.end_frame();
        return drawn;
    }

    // Built afresh from the road and terrain, not taken from the panel's cache, so it can serve to
    // check that cache. The selected road must exist, as the pointer is dereferenced unchecked.
    RoadProfile profile() const { return build_road_profile(*profiled_road(app), *app.terrain); }

    // The drawn frame must show the road as it is now: its geometry and scales are combined with a
    // fresh profile, and a handle moved since that frame would be looked for in the wrong place.
    Vec2 handle_at(const ProfileDrawn& d, std::size_t i, HandleStrip strip) const {
        const RoadProfile p = profile();
        return profile_handle_screen_pos(d.geometry, d.scales, p, p.handles[i], strip);
    }

    // Only stores the input; the panel reacts in the next frame(). A click therefore takes two
    // calls, down and up, with a frame after each.
    void mouse(Vec2 p, bool down) {
        host.io().MousePos = ImVec2{p.x, p.y};
        host.io().MouseDown[0] = down;
    }
};

TEST_F(ProfilePanel, ARoadWithoutSamplesShowsTheHintAndActsOnNothing) {
    // The two points are about 0.22 m apart, too short a road to give samples.
    app.doc.roads = {road_through({{0, 0, 0}, {0.2f, 0, 0.1f}})};
    rebuild_preview_scene(app);
    // Inside the panel's window, so the press and release would count as a click if there were a
    // plot to take it.
    mouse({800, 900}, true);
    frame();
    mouse({800, 900}, false);
    const ProfileDrawn d = frame();
    EXPECT_TRUE(d.hint);
    EXPECT_TRUE(d.header.empty());
    EXPECT_TRUE(app.history.undo.empty());
    EXPECT_TRUE(app.profile_cache.empty());
}

TEST_F(ProfilePanel, HeaderLabelsAndCursorFollowTheViewsMarker) {
    app.terrain = level(100.0f);
    app.doc.roads = {road_through({{0, 100, 0}, {0, 103, 100}})};
    rebuild_preview_scene(app);
    // With the pointer off the plot the marker alone places the cursor: halfway along a climb from
    // 100 m to 103 m the readout gives 101.5 m and 3 %.
    app.profile_marker = 50.0f;
    const ProfileDrawn d = frame();
    EXPECT_EQ(d.hi_label, "106 m");
    EXPECT_EQ(d.lo_label, "99 m");
    ASSERT_EQ(d.header.size(), 5u);
    EXPECT_EQ(d.header[0], "Length 100 m");
    EXPECT_EQ(d.header[1], "Climb 3 m");
    EXPECT_EQ(d.header[2], "High 103.0 m  Low 100.0 m");
    EXPECT_EQ(d.header[3], "Max gradient 3.0%");
    EXPECT_EQ(d.header[4], "Max banking 0.0°");
    ASSERT_TRUE(d.cursor_m);
    EXPECT_EQ(*d.cursor_m, 50.0f) << "the pointer is elsewhere";
    // rfind from position 0 tests for a prefix, so the readout may go on after the banking.
    EXPECT_EQ(d.readout.rfind("50 m  101.5 m  +3.0%  +0.0°", 0), 0u) << d.readout;
    EXPECT_EQ(app.profile_cache.size(), profile().samples.size()) << "samples kept for the view";
    EXPECT_GT(d.terrain_quads, 0);
    EXPECT_EQ(d.grade_bands, 0);

    // A 25 % stretch: red bands, a wider scale; the marker gone and the pointer away: no cursor.
    app.doc.roads = {road_through({{0, 0, 0}, {0, 0, 100}, {0, 25, 200}, {0, 25, 300}})};
    rebuild_preview_scene(app);
    app.profile_marker.reset();
    const ProfileDrawn steep = frame();
    EXPECT_GE(steep.grade_bands, 1);
    EXPECT_GT(steep.scales.grade_pct, 18.0f);
    EXPECT_FALSE(steep.cursor_m);
}

// The readout stood right of the cursor line always: at a road's end it ran past the plot
// and was cut off, unread.
TEST_F(ProfilePanel, TheReadoutStaysOnThePlotAtTheRoadsEnds) {
    app.terrain = level(100.0f);
    app.doc.roads = {road_through({{0, 100, 0}, {0, 103, 100}})};
    rebuild_preview_scene(app);
    // At 0 and 50 m the text fits right of the line; at 100 m the line is on the plot's right edge
    // and the text has to go to its left. 99 m is just short of that edge.
    for (const float at : {0.0f, 50.0f, 99.0f, 100.0f}) {
        SCOPED_TRACE(at);
        app.profile_marker = at;
        const ProfileDrawn d = frame();
        ASSERT_TRUE(d.cursor_m);
        const float x = profile_x(d.geometry, profile().length_m, at);
        EXPECT_GE(d.readout_left, d.geometry.left);
        EXPECT_LE(d.readout_right, d.geometry.right);
        // Compared exactly, so the panel has to compute the line's x and the 4 pixel gap with the
        // same float arithmetic as here.
        EXPECT_TRUE(d.readout_left == x + 4.0f || d.readout_right == x - 4.0f) << "beside the line";
        if (at <= 50.0f) {
            EXPECT_EQ(d.readout_left, x + 4.0f) << "right of the line wherever it fits";
        }
    }
}

// Printed with one decimal, -0.015 m would come out as "-0.0" and the gradient of -0.01 %
// likewise, so the sign has to go once the figure rounds to zero.
TEST_F(ProfilePanel, LevelGroundReadsZeroNotMinusZero) {
    // A centimetre below zero, falling a centimetre over the road: every figure rounds to 0.
    app.terrain = level(-0.01f);
    app.doc.roads = {road_through({{0, -0.01f, 0}, {0, -0.02f, 100}})};
    rebuild_preview_scene(app);
    app.profile_marker = 50.0f;
    const ProfileDrawn d = frame();
    std::vector<std::string> texts = d.header;
    texts.insert(texts.end(), {d.readout, d.hi_label, d.lo_label});
    for (const std::string& text : texts) {
        EXPECT_EQ(text.find("-0.0"), std::string::npos) << text;
        EXPECT_NE(text, "-0 m");
    }
    // This alone would also accept "-0.0 m  +0.0%", which contains the text; the loop above rules
    // that out.
    EXPECT_NE(d.readout.find("0.0 m  +0.0%"), std::string::npos) << d.readout;
}

TEST_F(ProfilePanel, APitLaneIsPlottedAsDrawnAndOtherRoadsResolved) {
    app.doc.roads.push_back(road_through({{20, 50, 100}, {30, 50, 200}, {30, 50, 400}, {20, 50, 500}}, RoadKind::Pit));
    rebuild_preview_scene(app);
    // One resolved road for each document road, in the same order, so selected_road indexes both
    // lists.
    ASSERT_EQ(app.resolved_roads.size(), 2u);
    EXPECT_EQ(profiled_road(app), &app.resolved_roads[0]);
    app.selected_road = 1;
    EXPECT_EQ(profiled_road(app), &app.doc.roads[1]) << "without the taper that joins it";
    app.resolved_roads.clear();
    app.selected_road = 0;
    EXPECT_EQ(profiled_road(app), &app.doc.roads[0]) << "no resolved copy: as drawn";
    // An index past the end gives a null road, and the panel must then fall back to the hint.
    app.selected_road = 7;
    EXPECT_EQ(profiled_road(app), nullptr);
    EXPECT_TRUE(frame().hint);
}

TEST_F(ProfilePanel, DraggingAHandleSetsItsHeightAsOneUndoStep) {
    app.export_error = "shown until the next edit";
    ProfileDrawn d = frame();
    const Vec2 h2 = handle_at(d, 2, HandleStrip::Height);
    // Worked out before the press, with the scales of the frame the handle was drawn in.
    const float y52 = height_to_screen_y(d.geometry.height, d.scales.lo, d.scales.hi, 52.0f);
    mouse(h2, true);
    frame();
    mouse({h2.x, h2.y - 3.0f}, true);
    frame();  // still under the drag threshold
    EXPECT_TRUE(app.history.undo.empty());
    mouse({h2.x, y52}, true);
    d = frame();
    EXPECT_EQ(app.profile_drag.mode, ProfileDragMode::Height);
    EXPECT_NEAR(app.doc.roads[0].points[2].pos.y, 52.0f, 0.1f) << "ImGui floors the pointer to whole pixels";
    EXPECT_EQ(app.selected_point, 2u);
    // While the button is held the state before the drag waits in the snapshot; the release turns
    // it into the one undo step, which is why that step still holds 50 m.
    EXPECT_TRUE(app.edit_snapshot);
    EXPECT_TRUE(app.history.undo.empty()) << "no step while dragging";
    mouse({h2.x, y52 + 1.0f}, true);
    frame();
    mouse({h2.x, y52 + 1.0f}, false);
    frame();
    EXPECT_EQ(app.profile_drag.mode, ProfileDragMode::None);
    EXPECT_EQ(app.history.undo.size(), 1u);
    EXPECT_FALSE(app.edit_snapshot);
    EXPECT_EQ(app.history.undo[0].roads[0].points[2].pos.y, 50.0f);
    EXPECT_EQ(app.export_error, std::string("shown until the next edit"));
}

TEST_F(ProfilePanel, AClickLooksAtTheRoadThere) {
    const ProfileDrawn d = frame();
    // Three quarters along the plot is three quarters along the road: 0.75 * 700 m = 525 m. The
    // press and release stay on one spot, so no drag starts.
    const Vec2 p{d.geometry.left + 0.75f * d.geometry.width(), d.geometry.grade.middle()};
    mouse(p, true);
    frame();
    mouse(p, false);
    frame();
    const RoadProfile prof = profile();
    const Vec3 expected = prof.samples[sample_at_distance(prof, 0.75f * prof.length_m)].pos;
    EXPECT_NEAR(app.camera.target.z, expected.z, 1e-3f);
    EXPECT_NEAR(app.camera.target.z, 525.0f, 1.0f);
    EXPECT_LE(app.camera.distance, 80.0f);
    // A click moves the camera, not the document, so there is nothing to undo.
    EXPECT_TRUE(app.history.undo.empty());
}

// ---------------------------------------------------------------------------------------
// Actions applied

TEST_F(ProfilePanel, SetHeightTakesOffThisFramesLiftAtTheHandle) {
    RoadProfile lifted = profile();
    for (float& h : lifted.road_heights) h += 2.0f;  // a bridge ramp's lift at the handle
    // The handle is drawn 2 m above the stored height, so dragging it to 55 m must store 55 - 2 =
    // 53 m; storing 55 would add the lift a second time in the next frame.
    apply_profile_action(app, lifted, {Kind::SetHeight, 3, 55.0f, 0.0f, 0.0f});
    EXPECT_NEAR(app.doc.roads[0].points[3].pos.y, 53.0f, 1e-4f);
    apply_profile_action(app, lifted, {Kind::SetBank, 3, -7.5f, 0.0f, 0.0f});
    EXPECT_EQ(app.doc.roads[0].points[3].bank_deg, -7.5f);
    apply_profile_action(app, lifted, {Kind::SetHeight, 99, 55.0f, 0.0f, 0.0f});  // past the end
    apply_profile_action(app, lifted, {Kind::DragEnded});
    // Both edits fall under one DragEnded and so make one step; the handle past the end is
    // ignored.
    EXPECT_EQ(app.history.undo.size(), 1u);

    // A stored height that is not a number takes the dragged height as it is.
    app.doc.roads[0].points[4].pos.y = std::nanf("");
    // The lift cannot be worked out from a NaN height, and subtracting it would keep the point NaN
    // for good.
    apply_profile_action(app, build_road_profile(app.doc.roads[0], *app.terrain), {Kind::SetHeight, 4, 51.0f});
    EXPECT_EQ(app.doc.roads[0].points[4].pos.y, 51.0f);
}

TEST_F(ProfilePanel, SmoothingTakesTheHandlesInTheStretch) {
    Road& r = app.doc.roads[0];
    const std::vector<float> zigzag{0, 10, 0, 10, 0, 10, 0, 10};
    for (std::size_t i = 0; i < 8; ++i) r.points[i].pos.y = zigzag[i];
    rebuild_preview_scene(app);
    RoadProfile p = profile();

    // A stretch that holds no handle changes nothing, so it must not leave an empty undo step
    // either.
    apply_profile_action(app, p, {Kind::Smooth, 0, 0.0f, 710.0f, 760.0f});  // between handles 7 and... none
    EXPECT_TRUE(app.history.undo.empty());

    app.export_error = "old";
    // A metre of slack on each side takes in handles 3 and 6 themselves, while their neighbours 2
    // and 7 are some 100 m further off and stay as they are. Unlike a dragged height, smoothing is
    // a complete edit and makes its undo step at once.
    apply_profile_action(app, p, {Kind::Smooth, 0, 0.0f, p.handles[3].s - 1.0f, p.handles[6].s + 1.0f});
    ASSERT_EQ(app.history.undo.size(), 1u);
    EXPECT_FALSE(app.export_error);
    // The undo step holds the road from before the smoothing, so the expected heights start from
    // the same input.
    Road expected = app.history.undo[0].roads[0];
    smooth_point_heights(expected.points, 3, 6, false);
    EXPECT_EQ(app.doc.roads[0].points, expected.points);
    EXPECT_EQ(app.doc.roads[0].points[2].pos.y, 0.0f);
    EXPECT_EQ(app.doc.roads[0].points[7].pos.y, 10.0f);

    // The smoothed heights make the old profile out of date, so the whole stretch is taken from a
    // new one.
    p = profile();
    apply_profile_action(app, p, {Kind::Smooth, 0, 0.0f, 0.0f, p.length_m});
    EXPECT_EQ(app.doc.roads[0].points[0].pos.y, 0.0f) << "open ends never move";
    EXPECT_EQ(app.doc.roads[0].points[7].pos.y, 10.0f);
}

// The panel keeps its profile between frames; every change of what it shows is seen: the
// road edited in place, another terrain, the panel hidden and shown again.
TEST_F(ProfilePanel, AKeptProfileFollowsTheRoadAndTheTerrain) {
    // Runs a frame and compares what the panel kept with a profile built from scratch. The top of
    // the scale is checked besides the sample positions because the terrain moves it too.
    const auto shown_matches_a_fresh_build = [&](const char* step) -> ProfileDrawn {
        const ProfileDrawn d = frame();
        const RoadProfile fresh = profile();
        std::vector<Vec3> shown, built;
        for (const RoadSample& s : app.profile_cache) shown.push_back(s.pos);
        for (const RoadSample& s : fresh.samples) built.push_back(s.pos);
        EXPECT_EQ(shown, built) << step;
        EXPECT_EQ(d.scales.hi, profile_scales(fresh).hi) << step;
        return d;
    };
    shown_matches_a_fresh_build("first frame");
    const ProfileDrawn kept = shown_matches_a_fresh_build("a frame with nothing changed");

    // The number of points stays at eight, so a check by count alone would miss this change.
    app.doc.roads[0].points[3].pos.y += 20.0f;  // as a drag of the height does
    rebuild_preview_scene(app);
    const ProfileDrawn raised = shown_matches_a_fresh_build("a point raised");
    EXPECT_GT(raised.scales.hi, kept.scales.hi);

    // No scene rebuild follows: the panel itself has to notice that the terrain was replaced.
    app.terrain = level(300.0f);
    const ProfileDrawn sculpted = shown_matches_a_fresh_build("another terrain");
    EXPECT_GT(sculpted.scales.hi, raised.scales.hi) << "the terrain now stands over the road";

    // With the samples and the remembered road both gone, the next frame has to fill the cache
    // again although road and terrain are unchanged.
    app.profile_cache.clear();  // what the frame does while the panel is hidden
    app.profile_scratch.road.reset();
    shown_matches_a_fresh_build("shown again");
}

}  // namespace
}  // namespace korvath
