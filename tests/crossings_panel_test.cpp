/*
 * Exercises the list of road crossings in the editor panel: its labels, the camera target it
 * offers, and the bridge, swap, clearance and show controls of an entry. The fixture keeps a
 * crossings list and a look-at slot, and a body callback draws the list from them each frame.
 * Tests set up the document, send simulated clicks, drags or typing through that callback, then
 * read back the drawn text, the document's bridges and the undo count. Crossings are made by hand
 * except in the last test, where rebuilding the preview scene finds them from road geometry.
 */
#include "crossings_panel.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "panel_fixture.hpp"
#include "preview.hpp"

namespace korvath {
namespace {

using test::PanelFixture;

Road road_of(RoadKind kind) {
    Road r;
    r.kind = kind;
    r.profile = default_profile();
    return r;
}

// Road 0 (Main) heading +x meets road 1 (a shortcut) heading +z at `point`.
RoadCrossing main_by_shortcut(Vec2 point) {
    RoadCrossing c;
    // 120.4 and 39.6 sit on either side of a whole metre so that rounding shows: the panel prints
    // "at 120 m" and "at 40 m". The heights 2 and 3 differ so that a test can tell which end was
    // used.
    c.a = CrossingEnd{0, {1.0f, 0.0f}, 120.4f, 2.0f, 6.0f};
    c.b = CrossingEnd{1, {0.0f, 1.0f}, 39.6f, 3.0f, 6.0f};
    c.point = point;
    return c;
}

struct CrossingsPanel : PanelFixture {
    std::vector<RoadCrossing> crossings;
    std::optional<Vec3> look_at;

    CrossingsPanel() {
        // The order matters: the road indices 0 and 1 in main_by_shortcut point into this list.
        app.doc.roads = {road_of(RoadKind::Main), road_of(RoadKind::Shortcut)};
        // Captures this, not copies, so a test can refill crossings or the document between frames
        // and the next draw uses the new values.
        body = [this] { show_crossings_list(app, crossings, app.doc.roads, look_at); };
    }
    std::size_t steps() const { return app.history.undo.size(); }
};

TEST(CrossingLabels, NamesLookPointAndCamera) {
    const std::vector<Road> roads = {road_of(RoadKind::Main), road_of(RoadKind::Shortcut)};
    RoadCrossing itself = main_by_shortcut({0, 0});
    itself.b.road = 0;
    EXPECT_EQ(crossing_label(0, itself, roads), "1. Main road crosses itself");
    EXPECT_EQ(crossing_label(1, main_by_shortcut({0, 0}), roads), "2. Main road × Shortcut 1");

    struct Row {
        float a, b, y;
    };
    // The greater height wins, a NaN height is passed over in favour of the other end, and two
    // NaNs fall back to 0.
    for (const Row row : {Row{2, 3, 3}, Row{NAN, 7, 7}, Row{7, NAN, 7}, Row{NAN, NAN, 0}}) {
        RoadCrossing c = main_by_shortcut({10, -20});
        c.a.height = row.a;
        c.b.height = row.b;
        EXPECT_EQ(crossing_look_point(c), (Vec3{10, row.y, -20}));
    }

    OrbitCamera far;
    apply_crossing_look_at(far, Vec3{1, 2, 3});
    EXPECT_EQ(far.target, (Vec3{1, 2, 3}));
    // 120 acts as an upper limit: the default camera is pulled in to it, while the one at 50 keeps
    // its distance.
    EXPECT_EQ(far.distance, 120.0f);
    OrbitCamera near;
    near.distance = 50.0f;
    apply_crossing_look_at(near, Vec3{1, 2, 3});
    EXPECT_EQ(near.distance, 50.0f);
    apply_crossing_look_at(near, std::nullopt);
    EXPECT_EQ(near.target, (Vec3{1, 2, 3}));
}

TEST_F(CrossingsPanel, BridgeOverAndSwap) {
    crossings = {main_by_shortcut({50, 60})};
    std::string shown = text_frame();
    EXPECT_NE(shown.find("1. Main road × Shortcut 1"), std::string::npos);
    EXPECT_EQ(count(shown, "[ ] Bridge"), 1);
    EXPECT_EQ(shown.find("Over:"), std::string::npos);

    // The frame of the toggle draws no more of the block: it ends where the unbridged block
    // did, the next frame below it.
    std::vector<float> ends;
    std::vector<std::size_t> bridges;
    // Wraps the usual body to record, after each draw, where the block ended and how many bridges
    // existed, so the toggle frame can be found afterwards.
    body = [&] {
        show_crossings_list(app, crossings, app.doc.roads, look_at);
        ends.push_back(ImGui::GetCursorPosY());
        bridges.push_back(app.doc.bridges.size());
    };
    ASSERT_TRUE(click({0, "Bridge"}));
    const auto first = std::find(bridges.begin(), bridges.end(), 1u);
    // The toggle frame needs a recorded frame before it, or ends[k - 1] would read out of range.
    ASSERT_TRUE(first != bridges.end() && first != bridges.begin());
    const std::size_t k = static_cast<std::size_t>(first - bridges.begin());
    EXPECT_EQ(ends[k], ends[k - 1]);
    EXPECT_GT(ends.back(), ends[k]);
    // Drops the wrapper because it refers to this test's local vectors, which are destroyed before
    // the fixture that holds body.
    body = [this] { show_crossings_list(app, crossings, app.doc.roads, look_at); };
    ASSERT_EQ(app.doc.bridges.size(), 1u);
    // Ticking places the bridge at the crossing point with road 0's heading as its over direction;
    // Swap below changes that to road 1's heading, {0, 1}.
    EXPECT_EQ(app.doc.bridges[0], (Bridge{{50, 60}, {1, 0}, 5.0f}));
    EXPECT_EQ(steps(), 1u);

    shown = text_frame();
    EXPECT_EQ(count(shown, "[x] Bridge"), 1);
    EXPECT_NE(shown.find("Over: Main road at 120 m"), std::string::npos);
    EXPECT_NE(shown.find("Clearance 5.0 m"), std::string::npos);
    ASSERT_TRUE(click({0, "Swap"}));
    EXPECT_EQ(app.doc.bridges[0].over, (Vec2{0, 1}));
    EXPECT_NE(text_frame().find("Over: Shortcut 1 at 40 m"), std::string::npos);
    EXPECT_EQ(steps(), 2u);
    ASSERT_TRUE(undo(app.history, app.doc));
    EXPECT_NE(text_frame().find("Over: Main road at 120 m"), std::string::npos);
}

TEST_F(CrossingsPanel, CrossingsShareTheNearestBridge) {
    // Two crossings 30 m apart and one bridge between them: both ticked, either unticks it.
    crossings = {main_by_shortcut({0, 0}), main_by_shortcut({30, 0})};
    app.doc.bridges = {Bridge{{15, 0}, {1, 0}, 6.0f}};
    EXPECT_EQ(count(text_frame(), "[x] Bridge"), 2);
    ASSERT_TRUE(click({1, "Bridge"}));
    EXPECT_TRUE(app.doc.bridges.empty());
    EXPECT_EQ(count(text_frame(), "[ ] Bridge"), 2);

    // Two bridges in reach of one crossing: unticking removes the nearer, and the box stays
    // ticked for the other.
    crossings = {main_by_shortcut({0, 0})};
    // The bridges lie 30 m and 10 m from the crossing, so the second in the list goes and the one
    // at {30, 0} still counts as in reach.
    app.doc.bridges = {Bridge{{30, 0}, {1, 0}, 5.0f}, Bridge{{0, 10}, {1, 0}, 5.0f}};
    ASSERT_TRUE(click({0, "Bridge"}));
    ASSERT_EQ(app.doc.bridges.size(), 1u);
    EXPECT_EQ(app.doc.bridges[0].at, (Vec2{30, 0}));
    EXPECT_EQ(count(text_frame(), "[x] Bridge"), 1);
}

TEST_F(CrossingsPanel, ShowFillsTheLookAtSlot) {
    crossings = {main_by_shortcut({0, 0}), main_by_shortcut({100, 40})};
    crossings[1].a.height = NAN;
    frame();
    EXPECT_FALSE(look_at.has_value());
    ASSERT_TRUE(click({1, "Show"}));
    ASSERT_TRUE(look_at.has_value());
    // The first height is NaN, so the look point takes the other end's 3.
    EXPECT_EQ(*look_at, (Vec3{100, 3, 40}));
    EXPECT_EQ(steps(), 0u);
}

TEST_F(CrossingsPanel, ClearanceIsOneStepAndHeldInRange) {
    crossings = {main_by_shortcut({0, 0})};
    app.doc.bridges = {Bridge{{0, 0}, {1, 0}, 5.0f}};
    // Six moves of 10 points at 0.05 m each add 3 m, taking 5 to 8, all in one undo step.
    ASSERT_TRUE(drag({0, "##clearance"}, 10.0f, 6));  // 0.05 m per point
    EXPECT_NEAR(app.doc.bridges[0].clearance_m, 8.0f, 1e-4f);
    EXPECT_EQ(steps(), 1u);
    // The moves sum to zero, so the value ends where it began and no step is recorded.
    ASSERT_TRUE(drag({0, "##clearance"}, std::vector<float>{10, 10, -10, -10}));
    EXPECT_EQ(steps(), 1u);
    for (const auto& [typed, held] : {std::pair{"20", 15.0f}, std::pair{"1", 2.0f}, std::pair{"nan", 2.0f}}) {
        SCOPED_TRACE(typed);
        ASSERT_TRUE(type_into({0, "##clearance"}, typed));
        EXPECT_EQ(app.doc.bridges[0].clearance_m, held);
    }
    // One step from the first drag plus one each for "20" and "1"; "nan" leaves the value at 2 and
    // adds none.
    EXPECT_EQ(steps(), 3u);
}

// Through the real rebuild: "Over:" names the stretch the resolved document lifts.
TEST_F(CrossingsPanel, OverNamesTheRoadTheRebuildLifts) {
    Road main = road_of(RoadKind::Main);
    // The main road starts at x = -200 and the pit road at z = -100, so they meet at the origin,
    // 200 m along one and 100 m along the other.
    for (const float x : {-200.0f, 0.0f, 200.0f}) main.points.push_back(CtrlPt{{x, 0, 0}, 10.0f, 0.0f, std::nullopt});
    Road pit = road_of(RoadKind::Pit);
    pit.profile.join_track = false;
    for (const float z : {-100.0f, 300.0f}) pit.points.push_back(CtrlPt{{0, 0, z}, 8.0f, 0.0f, std::nullopt});
    app.doc.roads = {main, pit};
    rebuild_preview_scene(app);
    ASSERT_EQ(app.crossings.size(), 1u);
    body = [this] {
        // Draws from copies, so the lists handed to the panel stay fixed even if the call changes
        // app.
        const std::vector<RoadCrossing> listed = app.crossings;
        const std::vector<Road> roads = app.doc.roads;
        show_crossings_list(app, listed, roads, look_at);
    };
    // Reads the resolved roads rather than the document's, so it sees what the rebuild made of the
    // bridge.
    const auto lifted = [&](std::size_t r) { return !app.resolved_roads.at(r).profile.bridge_lifts.empty(); };
    EXPECT_FALSE(lifted(0) || lifted(1));

    ASSERT_TRUE(click({0, "Bridge"}));
    EXPECT_TRUE(shows_text("Over: Main road at 200 m"));
    EXPECT_TRUE(lifted(0));
    EXPECT_FALSE(lifted(1));
    ASSERT_TRUE(click({0, "Swap"}));
    EXPECT_TRUE(shows_text("Over: Pit lane at 100 m"));
    EXPECT_FALSE(lifted(0));
    EXPECT_TRUE(lifted(1));
    EXPECT_EQ(steps(), 2u);
}

}  // namespace
}  // namespace korvath
