/*
 * Drives the road editing tools with made-up mouse input and checks the document, the selection
 * and the undo history afterwards. The tests turn a world position into a pixel with screen_of,
 * wrap it in a click or drag response and pass that to run together with the handler of one tool.
 * What carries over between frames, such as a half-drawn stroke or a drag in progress, sits in the
 * fixture's app, so the order of calls within a test matters. A drag is a first frame flagged as
 * the start, then further frames, then drag_stop.
 */
#include "road_tools.hpp"

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jobs.hpp"
#include "road_mesh_fixtures.hpp"
#include "view_fixtures.hpp"

namespace korvath {
namespace {

using test::ViewBench;

CtrlPt at(float x, float z) { return CtrlPt{Vec3{x, 0.0f, z}, 12.0f, 0.0f, std::nullopt}; }

using test::road_of;

using RoadTools = ViewBench;

TEST_F(RoadTools, PlacePointsClosesAnOpenMainRoadOnlyFromPointZeroOfThree) {
    app.doc.roads.push_back(road_of(RoadKind::Main, {at(0, 0), at(60, 0)}));
    app.selected_road = 0;
    // The world point becomes a pixel and the tool has to work back from that pixel, so the checks
    // below cover picking as well as editing.
    const auto click_on = [&](Vec3 p) { run(click_at(screen_of(p)), handle_place_points); };

    click_on(Vec3{0.0f});
    EXPECT_EQ(app.doc.roads[0].points.size(), 2u) << "two points: a click on point 0 does nothing";
    EXPECT_TRUE(app.history.undo.empty());

    // Pushed straight into the document, past the undo history, so the counts below hold only what
    // the tool itself recorded.
    app.doc.roads[0].points.push_back(at(60, 60));
    click_on(Vec3{60.0f, 0.0f, 0.0f});
    EXPECT_FALSE(app.doc.roads[0].closed) << "point 1 does nothing";
    EXPECT_TRUE(app.history.undo.empty());
    click_on(Vec3{0.0f});
    EXPECT_TRUE(app.doc.roads[0].closed);
    EXPECT_EQ(app.history.undo.size(), 1u);
    click_on(Vec3{0.0f});
    EXPECT_EQ(app.history.undo.size(), 1u) << "closed: nothing";

    // Away from the points a click adds one, the last of the loop.
    click_on(Vec3{-40.0f, 0.0f, 30.0f});
    ASSERT_EQ(app.doc.roads[0].points.size(), 4u);
    // The position has been through the screen and back, hence a tolerance instead of equality.
    EXPECT_NEAR(app.doc.roads[0].points[3].pos.x, -40.0f, 0.1f);
    EXPECT_NEAR(app.doc.roads[0].points[3].pos.z, 30.0f, 0.1f);
    // Two steps in total: the closing click and this added point.
    EXPECT_EQ(app.history.undo.size(), 2u);
}

TEST_F(RoadTools, PlacePointsInAnEmptyDocumentMakesTheFirstMainRoad) {
    run(click_at(screen_of(Vec3{10.0f, 0.0f, 5.0f})), handle_place_points);
    ASSERT_EQ(app.doc.roads.size(), 1u);
    EXPECT_EQ(app.doc.roads[0].kind, RoadKind::Main);
    ASSERT_EQ(app.doc.roads[0].points.size(), 1u);
    EXPECT_EQ(app.history.undo.size(), 1u);
    // Over the sky nothing is added.
    app.camera.pitch = 0.05f;
    run(click_at(Vec2{400.0f, 1.0f}), handle_place_points);
    EXPECT_EQ(app.doc.roads[0].points.size(), 1u);
}

TEST_F(RoadTools, SelectClickPrefersControlPointsAndFallsBackToProps) {
    app.doc.roads.push_back(road_of(RoadKind::Main, {at(0, 0), at(60, 0)}));
    Prop prop;
    prop.model = "gen/lamp";
    app.doc.props.push_back(prop);
    const Vec2 click{400.0f, 300.0f};
    // The marks are replaced after prepare_view_marks and before handle_select, so the tool sees
    // exactly these pixel positions and the distances don't depend on the camera.
    const auto select_with = [&](std::vector<Vec2> points, std::vector<Vec2> props, std::optional<Vec2> pointer) {
        ViewResponse r = click_at(click);
        r.pointer = pointer;
        const ViewFrame frame = frame_of(r);
        prepare_view_marks(app, frame);
        app.view.point_marks = std::move(points);
        app.view.prop_marks = std::move(props);
        handle_select(app, frame);
    };
    select_with({{409.0f, 300.0f}, {500.0f, 300.0f}}, {{405.0f, 300.0f}}, click);
    EXPECT_EQ(app.selected_point, 0u) << "a point 9 away beats a prop 5 away";
    EXPECT_FALSE(app.selected_prop);
    // The distances are 20, 6 and 6 pixels, so points 1 and 2 tie and the lower index wins.
    select_with({{420.0f, 300.0f}, {406.0f, 300.0f}, {394.0f, 300.0f}}, {}, click);
    EXPECT_EQ(app.selected_point, 1u) << "the nearest, the earlier of equals";
    // A point 11 pixels away is already out of reach, while a prop at exactly 12 still counts.
    select_with({{411.0f, 300.0f}}, {{412.0f, 300.0f}}, click);
    EXPECT_FALSE(app.selected_point);
    EXPECT_EQ(app.selected_prop, 0u) << "a prop within 12";
    // At 12.1 pixels the prop is missed too, and the miss clears the prop selected by the previous
    // click.
    select_with({{411.0f, 300.0f}}, {{412.1f, 300.0f}}, click);
    EXPECT_FALSE(app.selected_prop);
    // Both selections are filled in first, so the checks show them being cleared. The mark lies
    // right on the click position and still must not be picked.
    app.selected_point = 1;
    app.selected_prop = 0;
    select_with({{400.0f, 300.0f}}, {}, std::nullopt);
    EXPECT_FALSE(app.selected_point) << "no pointer: nothing selected";
    EXPECT_FALSE(app.selected_prop);
    EXPECT_TRUE(app.history.undo.empty());
}

TEST_F(RoadTools, DraggingAPointOntoAHillSetsItsHeightInOneUndoStep) {
    app.terrain = test::terrain_of([](float, float) { return 12.0f; });
    app.doc.roads.push_back(road_of(RoadKind::Main, {at(0, 0), at(60, 0), at(60, 60)}));
    const Vec2 press = screen_of(Vec3{60.0f, 0.0f, 0.0f});
    // On the first frame the pointer is already 8 pixels from where the button went down, so press
    // is set separately to the point's own pixel.
    ViewResponse start = drag_at(Button::Primary, press + Vec2{8.0f, 0.0f}, true);
    start.press = press;
    run(start, handle_select);
    EXPECT_EQ(app.selected_point, 1u);
    EXPECT_TRUE(app.dragging_point);
    // The undo step is taken as the drag starts. The count is still 1 after the five moves and the
    // release.
    EXPECT_EQ(app.history.undo.size(), 1u);
    for (int i = 1; i <= 5; ++i) {
        // The targets lie at the terrain's height of 12, so the pixel meets the hill at the wanted
        // x: 65, 70 and so on up to 85.
        run(drag_at(Button::Primary, screen_of(Vec3{60.0f + 5.0f * static_cast<float>(i), 12.0f, 0.0f})),
            handle_select);
    }
    run(drag_stop(Button::Primary), handle_select);
    EXPECT_FALSE(app.dragging_point);
    const Vec3 moved = app.doc.roads[0].points[1].pos;
    EXPECT_NEAR(moved.y, 12.0f, 1e-3f);
    EXPECT_NEAR(moved.x, 85.0f, 0.2f);
    EXPECT_NEAR(moved.z, 0.0f, 0.2f);
    EXPECT_EQ(app.history.undo.size(), 1u);

    // A drag that starts away from every point selects and moves nothing.
    app.selected_point.reset();
    ViewResponse away = drag_at(Button::Primary, Vec2{10.0f, 10.0f}, true);
    away.press = Vec2{10.0f, 10.0f};
    run(away, handle_select);
    // A later frame of the same drag must not start a move either, since the first frame took hold
    // of no point.
    run(drag_at(Button::Primary, Vec2{30.0f, 10.0f}), handle_select);
    EXPECT_FALSE(app.selected_point);
    EXPECT_FALSE(app.dragging_point);
    EXPECT_EQ(app.history.undo.size(), 1u);
}

// A ring of radius 60 m drawn from angle 0 to 1.9 pi: its ends are about 19 m apart.
std::vector<Vec3> ring_stroke() {
    std::vector<Vec3> out;
    // 361 points along an arc of about 358 m, so neighbours are roughly 1 m apart.
    for (int i = 0; i <= 360; ++i) {
        const float a = 1.9f * std::numbers::pi_v<float> * static_cast<float>(i) / 360.0f;
        out.push_back(Vec3{60.0f * std::cos(a), 0.0f, 60.0f * std::sin(a)});
    }
    return out;
}

TEST_F(RoadTools, ARingSketchClosesAMainRoadAndLeavesAPitLaneOpen) {
    struct Row {
        std::string name;
        RoadKind kind;
        bool closed;
    };
    for (const Row& row : {Row{"main", RoadKind::Main, true}, Row{"pit", RoadKind::Pit, false}}) {
        SCOPED_TRACE(row.name);
        // The old road lies far from the ring and has a selected point, so the checks can tell
        // that its points were replaced and the selection dropped.
        app.doc.roads = {road_of(row.kind, {at(500, 500), at(520, 500)})};
        app.selected_road = 0;
        app.selected_point = 1;
        app.history = {};
        app.tool = Tool::SketchRoad;
        bool first = true;
        for (const Vec3& p : ring_stroke()) {
            run(drag_at(Button::Primary, screen_of(p), first), handle_sketch_road);
            first = false;
        }
        // Copied before the release, because drag_stop empties sketch_points.
        const std::vector<Vec3> stroke = app.sketch_points;
        ASSERT_GT(stroke.size(), 300u);
        // The fit calls the ring closed for both rows. That the pit lane stays open is therefore
        // decided by the handler from the road's kind.
        const std::optional<SketchedRoad> expected = polyline_to_control_points(stroke);
        ASSERT_TRUE(expected && expected->closed);
        run(drag_stop(Button::Primary), handle_sketch_road);
        EXPECT_TRUE(app.sketch_points.empty());
        const Road& road = app.doc.roads[0];
        EXPECT_EQ(road.closed, row.closed);
        // A closed road keeps one point fewer than the fit returned, an open one keeps them all.
        EXPECT_EQ(road.points.size(), expected->points.size() - (row.closed ? 1 : 0));
        EXPECT_EQ(road.points[0].pos, expected->points[0]);
        EXPECT_EQ(road.points[0].width, row.kind == RoadKind::Pit ? 8.0f : 12.0f);
        EXPECT_EQ(app.history.undo.size(), 1u);
        EXPECT_FALSE(app.selected_point);
    }
}

TEST_F(RoadTools, ShortStrokesAndCameraDragsAskForALongerSketch) {
    app.tool = Tool::SketchRoad;
    // 15 m, and a still mouse that adds no point.
    for (int i = 0; i <= 15; ++i) {
        run(drag_at(Button::Primary, screen_of(Vec3{static_cast<float>(i), 0.0f, 0.0f}), i == 0), handle_sketch_road);
        // The same position is sent a second time, so 32 drag frames must leave 16 points.
        run(drag_at(Button::Primary, screen_of(Vec3{static_cast<float>(i), 0.0f, 0.0f})), handle_sketch_road);
    }
    EXPECT_EQ(app.sketch_points.size(), 16u);
    run(drag_stop(Button::Primary), handle_sketch_road);
    EXPECT_EQ(app.status, kSketchTooShort);
    EXPECT_TRUE(app.doc.roads.empty());
    EXPECT_TRUE(app.history.undo.empty());

    // Cleared so that the message checked below can only come from the second gesture.
    app.status.clear();
    for (int i = 0; i < 50; ++i) {
        run(drag_at(Button::Secondary, Vec2{100.0f + 5.0f * static_cast<float>(i), 300.0f}, i == 0),
            handle_sketch_road);
    }
    EXPECT_TRUE(app.sketch_points.empty()) << "an orbit records nothing";
    run(drag_stop(Button::Secondary), handle_sketch_road);
    EXPECT_EQ(app.status, kSketchTooShort);

    // Another tool throws an unfinished stroke away.
    run(drag_at(Button::Primary, Vec2{100.0f, 300.0f}, true), handle_sketch_road);
    // No drag_stop follows, so the stroke is still pending when the tool changes. One idle frame
    // of the other tool is enough to drop it.
    EXPECT_FALSE(app.sketch_points.empty());
    app.tool = Tool::Select;
    run(ViewResponse{}, handle_select);
    EXPECT_TRUE(app.sketch_points.empty());
}

TEST_F(RoadTools, PickingARoadAgainRemovesIt) {
    for (const float z : {-80.0f, 0.0f, 80.0f}) {
        app.area_roads.push_back(AreaRoad{"primary", {}, {Vec2{-100.0f, z}, Vec2{100.0f, z}}});
    }
    app.tool = Tool::PickRoads;
    const auto pick = [&](std::size_t road) {
        // The outline is two-dimensional: its y is the world's z.
        const float z = app.area_roads[road].inside[0].y;
        run(click_at(screen_of(Vec3{20.0f, 0.5f, z})), handle_pick_roads);
        EXPECT_EQ(app.view.hovered_road, road);
    };
    // The second pick of road 0 takes it out and leaves 1 and 2 in the order they were picked.
    // Picks are not undo steps.
    pick(0);
    pick(1);
    pick(2);
    pick(0);
    EXPECT_EQ(app.picked_roads, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_TRUE(app.history.undo.empty());
    // Away from every road: no hover, no pick.
    run(click_at(screen_of(Vec3{20.0f, 0.0f, 40.0f})), handle_pick_roads);
    // z = 40 is midway between the roads at 0 and 80, 40 m from both.
    EXPECT_FALSE(app.view.hovered_road);
    EXPECT_EQ(app.picked_roads.size(), 2u);
}

TEST_F(RoadTools, DeleteRemovesTheSelectedPointInOneStep) {
    app.doc.roads.push_back(road_of(RoadKind::Main, {at(0, 0), at(60, 0), at(60, 60)}));
    app.selected_point = 1;
    delete_selected_point(app);
    ASSERT_EQ(app.doc.roads[0].points.size(), 2u);
    // The former point 2 has moved down to index 1.
    EXPECT_EQ(app.doc.roads[0].points[1].pos, (Vec3{60.0f, 0.0f, 60.0f}));
    EXPECT_FALSE(app.selected_point);
    EXPECT_EQ(app.history.undo.size(), 1u);
}

TEST_F(RoadTools, AStaleSelectionIsNeverActedOn) {
    const auto reset = [&](std::uint64_t road, std::optional<std::uint64_t> point) {
        app.doc.roads = {road_of(RoadKind::Main, {at(0, 0), at(60, 0)})};
        app.history = {};
        app.selected_road = road;
        app.selected_point = point;
    };
    const auto drag_point = [&] {
        // Set by hand, as if a drag had been under way when the selection went stale.
        app.dragging_point = true;
        run(drag_at(Button::Primary, screen_of(Vec3{30.0f, 0.0f, 30.0f})), handle_select);
    };

    // Road 5 of a document with one road: deleting, dragging, placing and sketching must all leave
    // it unchanged.
    reset(5, 0);
    const Doc before = app.doc;
    delete_selected_point(app);
    drag_point();
    run(click_at(screen_of(Vec3{-50.0f, 0.0f, 50.0f})), handle_place_points);
    app.tool = Tool::SketchRoad;
    for (int i = 0; i <= 40; ++i) {
        run(drag_at(Button::Primary, screen_of(Vec3{2.0f * static_cast<float>(i), 0.0f, 30.0f}), i == 0),
            handle_sketch_road);
    }
    run(drag_stop(Button::Primary), handle_sketch_road);
    EXPECT_TRUE(app.doc == before) << "a road past the end";
    EXPECT_TRUE(app.history.undo.empty());

    // The road is valid but has only points 0 and 1. reset rebuilds the same road, so the earlier
    // copy still serves for comparison.
    reset(0, 9);
    delete_selected_point(app);
    drag_point();
    EXPECT_TRUE(app.doc == before) << "a point past the end";
    EXPECT_TRUE(app.history.undo.empty());
}

}  // namespace
}  // namespace korvath
