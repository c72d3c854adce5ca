/*
 * Checks the editor's actions on a document: committing text edits, adding and removing roads and
 * props, framing the camera, display names and tool keys. Most tests drive an App created on a
 * NullHost, set fields of the document or selection directly, call one action, then compare the
 * document with the length of the undo list. That length shows whether an action recorded a step,
 * so edits a test makes directly to app.doc don't count. The key tests go through host frames,
 * since the shortcut handler reads the host's key state.
 */
#include "actions.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_null.hpp"

namespace korvath {
namespace {

// The road has no points; tests that need some add them.
Road road_of_kind(RoadKind kind) {
    Road r;
    r.kind = kind;
    r.profile = default_profile();
    return r;
}

struct EditorActions : ::testing::Test {
    NullHost host;
    // Must stay declared after host: members are built in order and destroyed in reverse, so the
    // host exists before create_app uses it and outlives the app.
    App app = create_app(host);

    // Undo entries recorded so far; a call that changes nothing must leave this as it was.
    std::size_t steps() const { return app.history.undo.size(); }
};

TEST_F(EditorActions, TagsAreTrimmedWordsAndRetypingThemChangesNothing) {
    // Seeded so that the check below can tell a commit that clears the old failure from one that
    // never touches it.
    app.export_error = "old failure";
    app.tags_edit = "  a , b,, c,";
    commit_tags_edit(app);
    EXPECT_EQ(app.doc.meta.tags, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(steps(), 1u);
    EXPECT_FALSE(app.export_error);

    // The text differs from the last commit but splits into the same three words, so the
    // comparison has to be between lists, not strings.
    app.tags_edit = "a,b , c";
    commit_tags_edit(app);
    EXPECT_EQ(steps(), 1u) << "the same list with other spacing";

    app.tags_edit = " \xE2\x80\x83 ,\t";  // an em space and a tab: no words
    commit_tags_edit(app);
    EXPECT_TRUE(app.doc.meta.tags.empty());
    EXPECT_EQ(steps(), 2u);
}

TEST_F(EditorActions, NameIsKeptAsTypedAndEachChangedFieldIsOneStep) {
    // Taken before the commit, because a rebuild is recognised by the version rising by exactly
    // one.
    const std::uint64_t version = app.scene->track.version;
    app.name_edit = " X ";
    commit_name_edit(app);
    EXPECT_EQ(app.doc.meta.name, " X ");
    EXPECT_EQ(steps(), 1u);
    EXPECT_EQ(app.scene->track.version, version + 1) << "rebuilt";
    // An undo entry holds the document as it was before the edit, hence the old name.
    EXPECT_EQ(app.history.undo.back().meta.name, "My Track");

    app.name_edit = "Y";
    // Only commit_name_edit is called afterwards, yet the count goes from 1 to 3: it commits
    // pending tags too, as a step of their own.
    app.tags_edit = "t";
    commit_name_edit(app);
    EXPECT_EQ(steps(), 3u) << "name and tags together: two steps";
    commit_name_edit(app);
    EXPECT_EQ(steps(), 3u);
}

TEST_F(EditorActions, FirstPointMakesAMainRoadAndPitLanePointsAreNarrower) {
    // With no roads, index 0 refers to nothing yet; appending then creates the road. Once roads
    // exist, an index past the end (7 of 2, below) is ignored instead.
    app.selected_road = 0;
    append_point_to_selected_road(app, Vec3{1.0f, 2.0f, 3.0f});
    ASSERT_EQ(app.doc.roads.size(), 1u);
    const Road& road = app.doc.roads[0];
    EXPECT_EQ(road.kind, RoadKind::Main);
    EXPECT_FALSE(road.closed);
    EXPECT_EQ(road.profile, default_profile());
    ASSERT_EQ(road.points.size(), 1u);
    EXPECT_EQ(road.points[0].pos, (Vec3{1.0f, 2.0f, 3.0f}));
    EXPECT_EQ(road.points[0].width, 12.0f);
    EXPECT_EQ(road.points[0].bank_deg, 0.0f);
    EXPECT_FALSE(road.points[0].style);
    EXPECT_EQ(steps(), 1u);
    EXPECT_TRUE(app.history.undo.back().roads.empty()) << "the road's creation is in the same step";

    // Added behind the history's back, so the step count rises from 1 to 2 through the append
    // alone.
    app.doc.roads.push_back(road_of_kind(RoadKind::Pit));
    app.selected_road = 1;
    append_point_to_selected_road(app, Vec3{5.0f});
    EXPECT_EQ(app.doc.roads[1].points.at(0).width, 8.0f);
    EXPECT_EQ(steps(), 2u);

    app.selected_road = 7;  // stale
    append_point_to_selected_road(app, Vec3{5.0f});
    EXPECT_EQ(steps(), 2u);
}

TEST_F(EditorActions, RemovingARoadRenumbersTheShortcuts) {
    for (int i = 0; i < 6; ++i) app.doc.roads.push_back(road_of_kind(RoadKind::Shortcut));
    // Removing road 2 drops every reference to it, duplicates included, and lowers the higher ones
    // by one: {1, 2, 3} becomes {1, 2} and {0, 2, 2, 5} becomes {0, 4}.
    Layout a, b;
    a.shortcuts = {1, 2, 3};
    b.shortcuts = {0, 2, 2, 5};
    app.doc.layouts = {a, b};
    app.selected_road = 4;
    app.selected_point = 1;
    remove_road(app, 2);
    EXPECT_EQ(app.doc.roads.size(), 5u);
    EXPECT_EQ(app.doc.layouts[0].shortcuts, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(app.doc.layouts[1].shortcuts, (std::vector<std::uint64_t>{0, 4}));
    EXPECT_EQ(app.selected_road, 0u);
    EXPECT_FALSE(app.selected_point);
    EXPECT_EQ(steps(), 1u);
}

TEST_F(EditorActions, StaleIndicesDoNothing) {
    app.doc.roads.push_back(road_of_kind(RoadKind::Main));
    app.doc.props.push_back(Prop{});
    app.selected_prop = 0;
    app.selected_road = 0;
    app.export_error = "kept";
    // Index 1 is one past the end of both one-element lists. The error text must survive too, so a
    // refused call may not clear it first.
    remove_road(app, 1);
    delete_prop(app, 1);
    EXPECT_EQ(steps(), 0u);
    EXPECT_EQ(app.doc.roads.size(), 1u);
    EXPECT_EQ(app.doc.props.size(), 1u);
    EXPECT_EQ(app.export_error, "kept");

    delete_prop(app, 0);
    EXPECT_TRUE(app.doc.props.empty());
    EXPECT_FALSE(app.selected_prop);
    EXPECT_FALSE(app.export_error);
    EXPECT_EQ(steps(), 1u);
}

TEST_F(EditorActions, FramingTheRoads) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Row {
        std::string name;
        std::vector<Vec3> points;
        bool moves;
        Vec3 target;
        float distance;
    };
    // The two-point target is the midpoint, and 450 is 0.9 times the 500 between the points (300
    // by 400). A single point has no extent but still gets a distance of 60. The NaN point is
    // dropped whole: had its y of 1 counted, the target's y would not be 0.
    const std::vector<Row> rows = {
        {"no roads", {}, false, {}, 0},
        {"one point", {{10, 2, -5}}, true, {10, 2, -5}, 60},
        {"two points", {{0, 0, 0}, {300, 0, 400}}, true, {150, 0, 200}, 450},
        {"a NaN point is left out", {{0, 0, 0}, {nan, 1, 1}, {300, 0, 400}}, true, {150, 0, 200}, 450},
        {"only NaN", {{nan, nan, nan}}, false, {}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        app.doc.roads.clear();
        if (!row.points.empty()) {
            Road r = road_of_kind(RoadKind::Main);
            for (const Vec3& p : row.points) r.points.push_back(CtrlPt{p, 12.0f, 0.0f, std::nullopt});
            app.doc.roads.push_back(r);
        }
        // Reset for each row to values no row expects, so a camera left alone can't be mistaken
        // for one that moved.
        OrbitCamera before;
        before.target = Vec3{7.0f, 8.0f, 9.0f};
        before.yaw = 1.1f;
        before.pitch = 0.3f;
        before.distance = 123.0f;
        app.camera = before;
        frame_camera_on_roads(app);
        EXPECT_EQ(app.camera.yaw, before.yaw);
        EXPECT_EQ(app.camera.pitch, before.pitch);
        EXPECT_EQ(app.camera.target, row.moves ? row.target : before.target);
        EXPECT_EQ(app.camera.distance, row.moves ? row.distance : before.distance);
    }
}

TEST(DisplayNames, RoadsAndLayouts) {
    const std::vector<Road> roads = {road_of_kind(RoadKind::Main), road_of_kind(RoadKind::Shortcut),
                                     road_of_kind(RoadKind::Pit), road_of_kind(RoadKind::Shortcut)};
    // Shortcuts are numbered among themselves, so road 3 is "Shortcut 2". The fifth entry asks for
    // index 4, past the four roads, and gets the main road's name.
    const std::vector<std::string> expected = {"Main road", "Shortcut 1", "Pit lane", "Shortcut 2", "Main road"};
    for (std::uint64_t i = 0; i < expected.size(); ++i) EXPECT_EQ(road_display_name(roads, i), expected[i]);

    Doc doc = default_doc();
    EXPECT_EQ(layout_display_name(doc, 0), "Full circuit") << "the default layout has no name";
    Layout spaces, named;
    // A name of blanks alone counts as none, while blanks around a real name are kept.
    spaces.name = "   ";
    named.name = " GP ";
    doc.layouts = {spaces, named};
    EXPECT_EQ(layout_display_name(doc, 0), "Full circuit");
    EXPECT_EQ(layout_display_name(doc, 1), " GP ") << "as stored";
}

TEST(DefaultLayout, IsMadeOnceAndTheIndexHeldToTheList) {
    Doc doc = default_doc();
    doc.pits = 5;
    // Index 3 is out of range on purpose: with no layouts, one is made, takes the document's pits
    // and is returned by reference into the list. With two layouts, index 9 below gives the last
    // one and adds nothing.
    Layout& made = ensure_default_layout(doc, 3);
    ASSERT_EQ(doc.layouts.size(), 1u);
    EXPECT_EQ(&made, &doc.layouts[0]);
    EXPECT_EQ(made.name, "Full circuit");
    EXPECT_TRUE(made.shortcuts.empty());
    EXPECT_EQ(made.start_m, 0.0f);
    EXPECT_EQ(made.pits, 5u);
    EXPECT_TRUE(made.pit_lane);
    doc.layouts.push_back(Layout{});
    EXPECT_EQ(&ensure_default_layout(doc, 9), &doc.layouts[1]);
    EXPECT_EQ(doc.layouts.size(), 2u);
}

TEST(ToolLabels, CarryTheirKeysAfterTwoBlanks) {
    EXPECT_EQ(tool_label(Tool::Select), "Select  (S)");
    EXPECT_EQ(tool_label(Tool::SketchRoad), "Sketch road  (K)");
    EXPECT_EQ(tool_label(Tool::PaintTrees), "Paint trees  (J)");
}

// Tool keys on the null host: each press is one frame with the keys down, then one with
// every key up.
struct ToolKeys : EditorActions {
    bool test_drive = false;

    void press(std::initializer_list<Key> keys, bool consume_s = false) {
        ImGuiIO& io = host.io();
        for (Key k : keys) io.KeysDown[key_scancode(k)] = true;
        host.begin_frame();
        // Takes S away before the shortcuts look at it, as a frame that had already used the key
        // would.
        if (consume_s && host.keys().pressed(Key::S)) host.keys().consume(Key::S);
        handle_tool_shortcuts(host.keys(), test_drive, app);
        host.end_frame();
        // The frame with the keys up lets the next press of the same key count as a new one; the
        // bracket test repeats one key 20 times.
        for (Key k : keys) io.KeysDown[key_scancode(k)] = false;
        host.begin_frame();
        host.end_frame();
    }
};

TEST_F(ToolKeys, BracketsScaleTheBrushWithinItsLimits) {
    ASSERT_EQ(app.brush_radius_m, 30.0f);
    // From 30, both limits are a factor of 10 away, so 20 presses reach them only if each scales
    // by about 1.122 or more.
    for (int i = 0; i < 20; ++i) press({Key::RightBracket});
    EXPECT_EQ(app.brush_radius_m, 300.0f);
    app.brush_radius_m = 30.0f;
    for (int i = 0; i < 20; ++i) press({Key::LeftBracket});
    EXPECT_EQ(app.brush_radius_m, 3.0f);
}

TEST_F(ToolKeys, TheLastKeyOfTheTableDecidesAndOnlyVAsksForADrive) {
    press({Key::R});
    EXPECT_EQ(app.tool, Tool::PlacePoints) << "no real-world roads offered";
    // R picks its tool only while this list has an entry.
    app.area_roads.push_back(AreaRoad{});
    press({Key::R});
    EXPECT_EQ(app.tool, Tool::PickRoads);

    // Both keys go down in one frame. P alone selects PlacePoints, as the rows below show, so
    // Sculpt means T had the last word.
    press({Key::T, Key::P});
    EXPECT_EQ(app.tool, Tool::Sculpt);

    const OrbitCamera camera = app.camera;
    press({Key::V});
    EXPECT_TRUE(test_drive);
    EXPECT_EQ(app.tool, Tool::Sculpt);
    EXPECT_EQ(app.camera.distance, camera.distance);

    press({Key::S}, /*consume_s=*/true);
    EXPECT_EQ(app.tool, Tool::Sculpt) << "a Ctrl+S the frame update consumed";
    press({Key::Escape});
    EXPECT_EQ(app.tool, Tool::Select);

    struct Row {
        Key key;
        Tool tool;
    };
    const std::vector<Row> rows = {{Key::P, Tool::PlacePoints}, {Key::O, Tool::PlaceProps},
                                   {Key::K, Tool::SketchRoad},  {Key::B, Tool::PaintGround},
                                   {Key::J, Tool::PaintTrees},  {Key::S, Tool::Select}};
    // Each row starts from the tool the previous one left, always a different one, so a key that
    // did nothing would fail.
    for (const Row& row : rows) {
        press({row.key});
        EXPECT_EQ(app.tool, row.tool) << tool_label(row.tool);
    }
}

TEST_F(ToolKeys, FFramesTheRoads) {
    Road r = road_of_kind(RoadKind::Main);
    // A lone point gives the same 60 as in the framing table, this time reached through the key.
    r.points.push_back(CtrlPt{Vec3{40.0f, 0.0f, 40.0f}, 12.0f, 0.0f, std::nullopt});
    app.doc.roads.push_back(r);
    press({Key::F});
    EXPECT_EQ(app.camera.target, (Vec3{40.0f, 0.0f, 40.0f}));
    EXPECT_EQ(app.camera.distance, 60.0f);
}

}  // namespace
}  // namespace korvath
