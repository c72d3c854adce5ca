/*
 * Drives the Track tab's panel frame by frame through the shared panel fixture and checks what it
 * draws and what each click, drag or keystroke leaves in the document, the camera and the undo
 * history. A test fills the app state, lets the fixture draw the tab as its body, acts on an item
 * found by its ImGui id path, then reads the app state back. The recurring rule is that one user
 * action gives one undo step, whose stored document is the one from before the action. Edits of
 * roads go through a scene rebuild, so lists derived from the roads, such as crossings and issues,
 * match what the panel shows. A few plain tests call the helpers for the title and the point style
 * without drawing anything.
 */
#include "track_tab.hpp"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "panel_fixture.hpp"
#include "preview.hpp"

namespace korvath {
namespace {

using test::PanelFixture;

// Points come out 12 m wide, unbanked and without a style of their own, so the tests on width
// start from 12 and those on dressing start from the road's profile.
Road road_of(RoadKind kind, std::vector<Vec3> points, bool closed = false) {
    Road r;
    r.kind = kind;
    r.closed = closed;
    r.profile = default_profile();
    for (Vec3 p : points) r.points.push_back(CtrlPt{p, 12.0f, 0.0f, {}});
    return r;
}

// Three sides of a 200 m square when open; closing it adds the fourth. Several tests rely on there
// being exactly four points, with indices 0 to 3.
Road main_road(bool closed = false) {
    return road_of(RoadKind::Main, {{0, 0, 0}, {200, 0, 0}, {200, 0, 200}, {0, 0, 200}}, closed);
}

// Binds the tab to the fixture's frame through `body`, so clicks, drags and text searches all run
// the real panel code. `set_roads` writes the document directly and records no undo step, which
// lets the tests count steps from zero afterwards.
struct TrackTab : PanelFixture {
    TrackTab() {
        body = [this] { show_track_tab(app, host); };
    }
    void set_roads(std::vector<Road> roads) {
        app.doc.roads = std::move(roads);
        rebuild_preview_scene(app);
    }
    // One frame per character makes each letter a separate change to the field, which the test on
    // rebuilds per change counts on.
    void type_chars(const std::string& chars) {
        for (char c : chars) {
            host.io().AddInputCharacter(static_cast<unsigned>(c));
            frame();
        }
    }
    // A click on nothing: a focused field loses focus.
    void click_away() {
        // Press and release need a frame each: ImGui compares the button with the previous frame,
        // so a press undone before the next frame would go unseen and the field would keep its
        // focus.
        host.io().MousePos = ImVec2{1000.0f, 10.0f};
        host.io().MouseDown[0] = true;
        frame();
        host.io().MouseDown[0] = false;
        frame();
    }
};

const char* const kHint = "Click on the ground to place road points.";

TEST_F(TrackTab, AnEmptyProjectShowsEverySectionButRoadsAndTheHintWithPlacingTools) {
    // Without a road the checks hold the lap error ("Draw a road first ...").
    const std::string text = text_frame();
    for (const char* s : {"Checks: 1 error, 0 warnings", "Track", "Details", "Layout", "Full circuit", "Tool", "Select  (S)",
                          "Place points  (P)", "Sketch road  (K)", "Pit boxes / grid slots 8", kHint}) {
        EXPECT_NE(text.find(s), std::string::npos) << s;
    }
    // The search is for substrings and is case-sensitive. The absence of "Remove" therefore also
    // rules out "Remove pit lane" and "Remove shortcut", while "Roads" would not match the
    // lower-case word in another label.
    for (const char* s : {"Roads", "Pick roads  (R)", "Real-world roads", "Remove"}) {
        EXPECT_EQ(text.find(s), std::string::npos) << s;
    }
    for (Tool tool : {Tool::Select, Tool::SketchRoad}) {
        app.tool = tool;
        EXPECT_TRUE(shows_text(kHint));
    }
    app.tool = Tool::PickRoads;
    EXPECT_FALSE(shows_text(kHint));
}

TEST_F(TrackTab, AStaleSelectionHidesTheSelectedRoad) {
    // The road has four points, so index 9 is past the end, and as labels count from 1 it would
    // read "Point 10". The road's own controls must survive a stale point; a stale road index, 3
    // with one road, hides them and brings back the hint.
    set_roads({main_road()});
    app.selected_road = 0;
    app.selected_point = 9;
    std::string text = text_frame();
    EXPECT_NE(text.find("Closed loop"), std::string::npos);
    EXPECT_EQ(text.find("Point 10"), std::string::npos) << "a point past the end";
    app.selected_road = 3;
    text = text_frame();
    EXPECT_EQ(text.find("Closed loop"), std::string::npos);
    EXPECT_NE(text.find(kHint), std::string::npos);
}

TEST_F(TrackTab, PitLaneAndShortcutButtonsFollowTheRoads) {
    struct Row {
        const char* name;
        std::vector<Road> roads;
        std::uint64_t selected;
        bool add_pit, remove_pit, add_shortcut;
    };
    const Road pit = road_of(RoadKind::Pit, {{0, 0, 10}, {50, 0, 10}});
    const Road shortcut = road_of(RoadKind::Shortcut, {{0, 0, 100}, {200, 0, 100}});
    // Adding a pit lane needs a main road and no pit lane yet; removing one needs the pit lane
    // itself to be selected; adding a shortcut needs a main road. The last row selects the
    // shortcut at index 1, so with no main road none of the three buttons appears.
    const std::vector<Row> rows = {
        {"main only", {main_road()}, 0, true, false, true},
        {"main and an unselected pit", {main_road(), pit}, 0, false, false, true},
        {"main and the selected pit", {main_road(), pit}, 1, false, true, true},
        {"only pit and shortcut", {pit, shortcut}, 1, false, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        set_roads(row.roads);
        app.selected_road = row.selected;
        const std::string text = text_frame();
        EXPECT_EQ(text.find("Add pit lane") != std::string::npos, row.add_pit);
        EXPECT_EQ(text.find("Remove pit lane") != std::string::npos, row.remove_pit);
        EXPECT_EQ(text.find("Add shortcut") != std::string::npos, row.add_shortcut);
    }
}

TEST_F(TrackTab, AddPitLaneAppendsTheNarrowVergedRoadSelectedForPlacing) {
    set_roads({main_road()});
    app.tool = Tool::Select;
    ASSERT_TRUE(click({"Add pit lane"}));
    ASSERT_EQ(app.doc.roads.size(), 2u);
    // This reference points into the roads vector, and adding the shortcut below can reallocate
    // it, so read `pit` only before that click.
    const Road& pit = app.doc.roads[1];
    EXPECT_EQ(pit.kind, RoadKind::Pit);
    EXPECT_FALSE(pit.closed);
    EXPECT_TRUE(pit.points.empty());
    EXPECT_FALSE(pit.profile.kerbs);
    EXPECT_FALSE(pit.profile.wall);
    EXPECT_EQ(pit.profile.verge_m, 8.0f);
    EXPECT_EQ(pit.profile.asphalt, "asphalt_dark");
    EXPECT_TRUE(pit.profile.join_track);
    EXPECT_FALSE(pit.profile.runoff);
    // The explicit style has a 2 m verge although the profile's own `verge_m` is 8, so the two
    // values have to be checked separately.
    const Side side{Verge::Grass, 2.0f, Barrier::None, 3.0f};
    ASSERT_TRUE(pit.profile.style);
    EXPECT_EQ(*pit.profile.style, (Style{side, side, KerbStyle::RedWhite, false, KerbShape::Flat}));
    EXPECT_EQ(app.selected_road, 1u);
    EXPECT_FALSE(app.selected_point);
    EXPECT_EQ(app.tool, Tool::PlacePoints);
    EXPECT_TRUE(shows_text("Pit lane"));
    ASSERT_EQ(app.history.undo.size(), 1u);
    // The step holds the document from before the click, with just the main road in it.
    EXPECT_EQ(app.history.undo[0].roads.size(), 1u);

    ASSERT_TRUE(click({"Add shortcut"}));
    ASSERT_EQ(app.doc.roads.size(), 3u);
    EXPECT_EQ(app.doc.roads[2], new_shortcut_road());
    EXPECT_EQ(app.doc.roads[2].profile, default_profile());
    EXPECT_EQ(app.selected_road, 2u);
    const std::string text = text_frame();
    EXPECT_NE(text.find("Reverse"), std::string::npos);
    EXPECT_EQ(text.find("Closed loop"), std::string::npos) << "a shortcut has neither switch";
    EXPECT_EQ(text.find("Join the track at both ends"), std::string::npos);
}

TEST_F(TrackTab, PointWidthAndBankAreOneStepPerDragAndHeldInTheirRanges) {
    set_roads({main_road()});
    app.selected_point = 1;
    ASSERT_TRUE(drag({"point", "##width"}, 10.0f, 8));
    EXPECT_FLOAT_EQ(app.doc.roads[0].points[1].width, 20.0f);
    EXPECT_EQ(app.history.undo.size(), 1u);
    // Three moves out and three back sum to zero. The width ends where the drag began, so the
    // history stays at the one step of the first drag.
    ASSERT_TRUE(drag({"point", "##width"}, std::vector<float>{10, 10, 10, -10, -10, -10}));
    EXPECT_FLOAT_EQ(app.doc.roads[0].points[1].width, 20.0f);
    EXPECT_EQ(app.history.undo.size(), 1u) << "a drag back to its start is no step";

    // Typed values are clamped, not refused: 50 becomes the 30 m maximum and -20 becomes -15
    // degrees. Each counts as a step, which with the first drag makes three.
    ASSERT_TRUE(type_into({"point", "##width"}, "50"));
    EXPECT_EQ(app.doc.roads[0].points[1].width, 30.0f);
    ASSERT_TRUE(type_into({"point", "##bank"}, "-20"));
    EXPECT_EQ(app.doc.roads[0].points[1].bank_deg, -15.0f);
    EXPECT_EQ(app.history.undo.size(), 3u);
}

TEST_F(TrackTab, ChangeDressingFromHereStoresTheStyleInForce) {
    // The point has no style, so the one in force comes from the profile: the wall turns into a
    // concrete barrier and the 8 m verge is copied, on both sides alike. The second click removes
    // the style again and is a step of its own.
    Road road = main_road();
    road.profile.wall = true;
    road.profile.verge_m = 8.0f;
    set_roads({road});
    app.selected_point = 0;
    ASSERT_TRUE(click({"point", "Change dressing from here"}));
    const std::optional<Style>& style = app.doc.roads[0].points[0].style;
    ASSERT_TRUE(style);
    for (const Side& side : {style->left, style->right}) {
        EXPECT_EQ(side.verge, Verge::Grass);
        EXPECT_EQ(side.verge_m, 8.0f);
        EXPECT_EQ(side.barrier, Barrier::Concrete);
    }
    ASSERT_TRUE(click({"point", "Change dressing from here"}));
    EXPECT_FALSE(app.doc.roads[0].points[0].style);
    EXPECT_EQ(app.history.undo.size(), 2u);
}

TEST(StyleAtPoint, TheLastStyleAtOrBeforeThePoint) {
    Road road = main_road();
    Style wide = road_level_style(road);
    wide.left.verge_m = 20.0f;
    // Point 0 lies before the change and falls back to the road-level style; point 3 inherits from
    // point 1. Index 99 is past the four points and still yields the last style instead of reading
    // out of range.
    road.points[1].style = wide;
    EXPECT_EQ(style_at_point(road, 0), road_level_style(road));
    EXPECT_EQ(style_at_point(road, 1), wide);
    EXPECT_EQ(style_at_point(road, 3), wide);
    EXPECT_EQ(style_at_point(road, 99), wide);
}

TEST_F(TrackTab, LengthPointsAndReclickingTheSelectedRoad) {
    // The length of 100.4 m is shown rounded to whole metres. Clicking the road that is already
    // selected must not clear the selected point.
    set_roads({road_of(RoadKind::Main, {{0, 0, 0}, {0, 0, 100.4f}})});
    app.selected_point = 1;
    const std::string text = text_frame();
    EXPECT_NE(text.find("Length: 100 m"), std::string::npos);
    EXPECT_NE(text.find("Points: 2"), std::string::npos);
    ASSERT_TRUE(click({0, "Main road"}));
    EXPECT_EQ(app.selected_point, 1u);
}

TEST_F(TrackTab, DetailsTypedLetterByLetterAreOneStepAtFocusLoss) {
    ASSERT_TRUE(click({"Details"}));
    ASSERT_TRUE(click({"Author", "##text"}));
    // Read after the field has its focus, so the difference counts the three typed letters and
    // nothing the clicks may have caused.
    const std::uint64_t version = app.scene->track.version;
    type_chars("Ann");
    EXPECT_EQ(app.doc.meta.author, "Ann");
    EXPECT_EQ(app.scene->track.version, version + 3) << "a rebuild per change";
    EXPECT_TRUE(app.history.undo.empty());
    click_away();
    ASSERT_EQ(app.history.undo.size(), 1u);
    EXPECT_EQ(app.history.undo[0].meta.author, "");

    // The step is decided by comparing the document at focus loss with the one at focus gain, so a
    // letter typed and deleted again leaves the history at one entry.
    ASSERT_TRUE(click({"Author", "##text"}));
    type_chars("x");
    press(Key::Backspace);
    click_away();
    EXPECT_EQ(app.doc.meta.author, "Ann");
    EXPECT_EQ(app.history.undo.size(), 1u) << "typed back to where it started";

    ASSERT_TRUE(click({"##tags"}));
    // The text is split at the commas and blank pieces are dropped, so the space between two
    // commas and the trailing comma give no tags. Entering and leaving the field without typing
    // adds no step either.
    type_chars("a, ,b,");
    click_away();
    EXPECT_EQ(app.doc.meta.tags, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(app.history.undo.size(), 2u);
    ASSERT_TRUE(click({"##tags"}));
    click_away();
    EXPECT_EQ(app.history.undo.size(), 2u);
}

// The fields of the focus test below, as the document holds them.
struct TypedFields {
    std::string author, country, city, layout_name;
    float width = 0.0f;
    // Lets the focus test compare whole snapshots, so a change that lands in the wrong field is
    // noticed as well.
    bool operator==(const TypedFields&) const = default;
};

// Needs a layout and a road 0 with at least two points, as `at` throws otherwise; the focus test
// sets up both before its first call.
TypedFields typed_fields(const Doc& doc) {
    return TypedFields{doc.meta.author, doc.meta.country, doc.meta.city, doc.layouts.at(0).name,
                       doc.roads.at(0).points.at(1).width};
}

// GoogleTest finds this operator by argument-dependent lookup and uses it to print the fields of a
// failed comparison.
std::ostream& operator<<(std::ostream& out, const TypedFields& f) {
    return out << f.author << "|" << f.country << "|" << f.city << "|" << f.layout_name << "|" << f.width;
}

// The direction of the move matters because ImGui handles items in drawing order. A field higher
// up can take the focus before the field losing it is drawn again in that frame, so the old edit
// must be closed without being mixed into the new one. The rows therefore go both up and down, by
// mouse and by keyboard.
TEST_F(TrackTab, EachFieldTypedIntoIsOneUndoStepWhereverTheFocusGoesNext) {
    enum class Reach { Click, CtrlClick, Tab, ShiftTab };
    struct Step {
        Reach reach;
        ImGuiID field;  // for the clicks
        std::string typed;
    };
    struct Row {
        const char* name;
        std::vector<Step> steps;
    };
    const ImGuiID author = item_id({"Author", "##text"});
    const ImGuiID city = item_id({"City", "##text"});
    const ImGuiID layout_name = item_id({"##layout_name"});
    const ImGuiID point_width = item_id({"point", "##width"});
    // The layout's name is drawn below the details and above the point's width.
    const std::vector<Row> rows = {
        {"City, then a click up into Author", {{Reach::Click, city, "Rome"}, {Reach::Click, author, "Ann"}}},
        {"Author, then a click down into City", {{Reach::Click, author, "Ann"}, {Reach::Click, city, "Rome"}}},
        {"a point's width typed, then a click up into the layout's name",
         {{Reach::CtrlClick, point_width, "20"}, {Reach::Click, layout_name, "GP"}}},
        {"the layout's name, then a click down into the width typed",
         {{Reach::Click, layout_name, "GP"}, {Reach::CtrlClick, point_width, "20"}}},
        {"Author, Tab, Country, Shift+Tab, Author",
         {{Reach::Click, author, "Ann"}, {Reach::Tab, 0, "Italy"}, {Reach::ShiftTab, 0, "Bo"}}},
        {"City, then Shift+Tab up into Country", {{Reach::Click, city, "Rome"}, {Reach::ShiftTab, 0, "Italy"}}},
    };
    // Stays outside the loop: a second click on the header would fold the section and hide its
    // fields from the later rows.
    ASSERT_TRUE(click({"Details"}));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from the same document and an empty history, since the final comparison
        // indexes the undo steps from 0.
        set_roads({main_road()});
        app.doc.meta = Meta{};
        app.doc.layouts.clear();
        ensure_default_layout(app.doc, 0);
        app.selected_point = 1;
        app.history = UndoHistory{};
        // Entry 0 is the document before any typing and one more follows per step, so a row of two
        // steps ends with three snapshots.
        std::vector<TypedFields> states = {typed_fields(app.doc)};
        for (const Step& step : row.steps) {
            switch (step.reach) {
                case Reach::Click: ASSERT_TRUE(click(step.field)); break;
                // The width is a drag field; ImGui turns it into a text box on Ctrl+click, where a
                // plain click would only start a drag.
                case Reach::CtrlClick: ASSERT_TRUE(click(step.field, true)); break;
                case Reach::Tab: press(Key::Tab); break;
                case Reach::ShiftTab:
                    host.io().KeyShift = true;
                    press(Key::Tab);
                    host.io().KeyShift = false;
                    break;
            }
            type_chars(step.typed);
            states.push_back(typed_fields(app.doc));
            ASSERT_NE(states.back(), states[states.size() - 2]) << "the field took the typing: " << step.typed;
        }
        click_away();
        EXPECT_EQ(typed_fields(app.doc), states.back());
        ASSERT_EQ(app.history.undo.size(), row.steps.size()) << "one step per field";
        // Step k must hold the state before field k was typed into. For City then Author, step 0
        // has both empty and step 1 has "Rome" with no author; had the two edits merged, one step
        // would be missing.
        for (std::size_t k = 0; k < row.steps.size(); ++k) EXPECT_EQ(typed_fields(app.history.undo[k]), states[k]) << k;
    }
}

TEST_F(TrackTab, AFailureShownStaysThroughACheckBoxEdit) {
    set_roads({main_road()});
    report_failure(app, "Export failed: creating /t: Permission denied");
    ASSERT_TRUE(click({"road", "Closed loop"}));
    // Shows that the click really edited the road; otherwise an unchanged status line would prove
    // nothing.
    ASSERT_TRUE(app.doc.roads[0].closed);
    EXPECT_EQ(app.status, "Export failed: creating /t: Permission denied") << "the edit wrote no text of its own";
}

TEST(ChecksTitle, CountsAndPlurals) {
    struct Row {
        std::size_t e, w;
        const char* title;
    };
    // With errors present the warnings are named even at zero; without errors the error part is
    // left out, and with neither the title is "all clear". The singular is used for exactly one.
    const Row rows[] = {{1, 1, "Checks: 1 error, 1 warning"},
                        {2, 0, "Checks: 2 errors, 0 warnings"},
                        {0, 3, "Checks: 3 warnings"},
                        {0, 1, "Checks: 1 warning"},
                        {0, 0, "Checks: all clear"}};
    for (const Row& row : rows) EXPECT_EQ(checks_title(row.e, row.w), row.title);
}

TEST_F(TrackTab, ChecksShowMovesTheCameraAndTheSectionOpensOnAnErrorUntilClosed) {
    // ImGui builds an id from only what follows "###", so the section keeps its open or closed
    // state while the counts in its title change.
    const std::string checks = "###checks";
    app.issues = {TrackIssue{"Somewhere", Vec3{10, 0, 20}, false}, TrackIssue{"Nowhere", std::nullopt, false}};
    EXPECT_FALSE(shows_text("Somewhere")) << "warnings alone: closed";
    app.issues.push_back(TrackIssue{"Broken layout", std::nullopt, true});
    std::string text = text_frame();
    EXPECT_NE(text.find("Checks: 1 error, 2 warnings"), std::string::npos);
    EXPECT_NE(text.find("Nowhere"), std::string::npos) << "an untouched section opens on the first error";
    // The number in the path is the issue's index in `app.issues`: 0 has a position, 1 has none.
    EXPECT_TRUE(shown({0, "Show"}));
    EXPECT_FALSE(shown({1, "Show"})) << "no position, no Show";

    // "Show" moves the camera to the issue and limits its distance to 80 m: 300 comes down to 80,
    // while 50 is already nearer and stays. The camera is not part of the document, so no undo
    // step follows.
    app.camera.distance = 300.0f;
    ASSERT_TRUE(click({0, "Show"}));
    EXPECT_EQ(app.camera.target, (Vec3{10, 0, 20}));
    EXPECT_EQ(app.camera.distance, 80.0f);
    app.camera.distance = 50.0f;
    ASSERT_TRUE(click({0, "Show"}));
    EXPECT_EQ(app.camera.distance, 50.0f);
    EXPECT_TRUE(app.history.undo.empty());

    ASSERT_TRUE(click({checks}));
    EXPECT_FALSE(shows_text("Nowhere")) << "closed by the user";
    // Opening on an error is a default for an untouched section; once the user has closed it, even
    // a new error must not open it again.
    app.issues.push_back(TrackIssue{"Another", std::nullopt, true});
    EXPECT_FALSE(shows_text("Nowhere")) << "stays closed";
}

// A figure of eight: the main road crosses itself at (100, 100), which the checks report
// with a position, so the checks list and the crossings list each show a "Show" in row 0.
TEST_F(TrackTab, EveryShowButtonLooksAtItsOwnPlaceAndNoTwoItemsShareAnId) {
    // The shortcut runs along x = 0, beside the main road's closing leg, and adds no crossing of
    // its own, but it brings its controls into the panel for the check on shared ids.
    set_roads({road_of(RoadKind::Main, {{0, 0, 0}, {200, 0, 200}, {200, 0, 0}, {0, 0, 200}}, true),
               road_of(RoadKind::Shortcut, {{0, 0, 0}, {0, 0, 200}})});
    ASSERT_EQ(app.crossings.size(), 1u) << "the main road's crossing with itself";
    ASSERT_FALSE(app.issues.empty());
    ASSERT_TRUE(app.issues[0].pos) << app.issues[0].message;
    ASSERT_TRUE(click({"###checks"}));  // warnings alone leave it closed
    // Brings the selected point's controls into the frame too, so the check for duplicate ids
    // covers them.
    app.selected_point = 1;

    EXPECT_TRUE(ids_drawn_twice().empty());

    app.camera.distance = 300.0f;
    ASSERT_TRUE(click({"crossings", 0, "Show"}));
    const RoadCrossing& c = app.crossings[0];
    EXPECT_EQ(app.camera.target.x, c.point.x);
    // The crossing is a point on the ground plane, so its second coordinate is the world's z.
    EXPECT_EQ(app.camera.target.z, c.point.y);
    EXPECT_EQ(app.camera.distance, 120.0f);
    // Reset so that the next click has to set the target itself. The two lists also differ in
    // their distance limit: 120 m for a crossing, 80 m for an issue.
    app.camera.target = Vec3{};
    ASSERT_TRUE(click({0, "Show"}));
    EXPECT_EQ(app.camera.target, *app.issues[0].pos);
    EXPECT_EQ(app.camera.distance, 80.0f);
}

TEST_F(TrackTab, LayoutsWithoutAnyBehaveAsFullCircuit) {
    set_roads({main_road(true)});
    std::string text = text_frame();
    EXPECT_FALSE(shown({"##layout_name"}));
    EXPECT_FALSE(shown({"Remove"}));
    // With no layout the pit count is written to the document itself and no layout is created. It
    // is held between 1 and 32, so 40 becomes 32 and 0 becomes 1.
    ASSERT_TRUE(type_into({"##pits"}, "12"));
    EXPECT_EQ(app.doc.pits, 12u);
    EXPECT_TRUE(app.doc.layouts.empty());
    ASSERT_TRUE(type_into({"##pits"}, "40"));
    EXPECT_EQ(app.doc.pits, 32u);
    ASSERT_TRUE(type_into({"##pits"}, "0"));
    EXPECT_EQ(app.doc.pits, 1u);

    const std::size_t steps = app.history.undo.size();
    // The start line is stored in a layout, so the first edit creates "Full circuit", which takes
    // over the document's pit count, by now 1. Creation and edit share one step, so a single undo
    // removes both.
    ASSERT_TRUE(type_into({"##start_line"}, "25"));
    ASSERT_EQ(app.doc.layouts.size(), 1u);
    EXPECT_EQ(app.doc.layouts[0].name, "Full circuit");
    EXPECT_EQ(app.doc.layouts[0].start_m, 25.0f);
    EXPECT_EQ(app.doc.layouts[0].pits, 1u);
    EXPECT_EQ(app.history.undo.size(), steps + 1);
    EXPECT_TRUE(app.history.undo.back().layouts.empty()) << "created within the same step";

    set_roads({main_road(false)});
    EXPECT_FALSE(shown({"##start_line"})) << "hidden on an open main road";
}

TEST_F(TrackTab, AddAndRemoveLayouts) {
    // From an empty list, "Add" first writes out the implied "Full circuit" and then appends the
    // new layout, all in one step; the new layout becomes the selected one.
    ASSERT_TRUE(click({"Add"}));
    ASSERT_EQ(app.doc.layouts.size(), 2u);
    EXPECT_EQ(app.doc.layouts[0].name, "Full circuit");
    EXPECT_EQ(app.doc.layouts[1].name, "Layout 2");
    EXPECT_EQ(app.layout_index, 1u);
    EXPECT_EQ(app.history.undo.size(), 1u);
    EXPECT_TRUE(app.history.undo[0].layouts.empty());

    // The new layout copies the shortcuts of the selected one, not of the last in the list. Layout
    // 0 is selected here and is the one given {4}, so the copy shows which was the source.
    app.doc.layouts[0].shortcuts = {4};
    app.layout_index = 0;
    ASSERT_TRUE(click({"Add"}));
    ASSERT_EQ(app.doc.layouts.size(), 3u);
    EXPECT_EQ(app.doc.layouts[2].name, "Layout 3");
    EXPECT_EQ(app.doc.layouts[2].shortcuts, (std::vector<std::uint64_t>{4}));
    EXPECT_EQ(app.layout_index, 2u);

    // Removing the last entry, index 2, moves the selection back to 1 so that it stays in range.
    // Removing index 0 keeps the index, which then names the layout that moved up. The final
    // layout offers no "Remove".
    ASSERT_TRUE(click({"Remove"}));
    EXPECT_EQ(app.doc.layouts.size(), 2u);
    EXPECT_EQ(app.layout_index, 1u);
    app.layout_index = 0;
    ASSERT_TRUE(click({"Remove"}));
    ASSERT_EQ(app.doc.layouts.size(), 1u);
    EXPECT_EQ(app.doc.layouts[0].name, "Layout 2");
    EXPECT_EQ(app.layout_index, 0u);
    EXPECT_TRUE(shown({"##layout_name"}));
    EXPECT_FALSE(shown({"Remove"}));
}

TEST_F(TrackTab, ShortcutTicksAndReverse) {
    set_roads({main_road(true), road_of(RoadKind::Shortcut, {{0, 0, 50}})});
    // The shortcut is listed twice on purpose: unticking has to drop both entries, or the box
    // would still read as ticked. Ticking it again adds one.
    app.doc.layouts = {Layout{"GP", {1, 1}, 0.0f, 8, true}};
    ASSERT_TRUE(click({1, "Takes Shortcut 1"}));
    EXPECT_TRUE(app.doc.layouts[0].shortcuts.empty()) << "both occurrences dropped";
    ASSERT_TRUE(click({1, "Takes Shortcut 1"}));
    EXPECT_EQ(app.doc.layouts[0].shortcuts, (std::vector<std::uint64_t>{1}));

    app.selected_road = 1;
    const std::size_t steps = app.history.undo.size();
    ASSERT_TRUE(click({"Reverse"}));
    EXPECT_EQ(app.history.undo.size(), steps + 1) << "a step even with one point";
    // Layouts refer to roads by index, so removing road 1 must also drop it from the layout's
    // shortcuts; a kept 1 would point past the end.
    ASSERT_TRUE(click({"Remove shortcut"}));
    EXPECT_EQ(app.doc.roads.size(), 1u);
    EXPECT_TRUE(app.doc.layouts[0].shortcuts.empty());
}

TEST_F(TrackTab, CreateTrackReplacesRoadsBridgesAndShortcutsInOneStep) {
    // A flat grid at 4 m: 201 samples 10 m apart span -1000 to 1000 on both axes, which covers the
    // picked roads, so the new points must land at height 4.
    app.terrain = std::make_shared<const HeightGrid>(
        HeightGrid{{-1000.0f, -1000.0f}, 10.0f, 201, 201, std::vector<float>(201 * 201, 4.0f)});
    set_roads({main_road(true), road_of(RoadKind::Pit, {{0, 0, 10}, {50, 0, 10}}),
               road_of(RoadKind::Shortcut, {{0, 0, 100}, {200, 0, 100}})});
    app.doc.bridges = {Bridge{}};
    // Shortcut 2 names the third road. Once one road replaces all three, that index would be
    // stale, so the layout must lose it while its name and pit count stay.
    app.doc.layouts = {Layout{"GP", {2}, 5.0f, 12, false}};
    // The two roads share the end (100, 0), so picking both gives one connected, open main road.
    app.area_roads = {AreaRoad{"primary", {}, {{0, 0}, {100, 0}}}, AreaRoad{"service", {}, {{100, 0}, {100, 100}}}};

    std::string text = text_frame();
    EXPECT_NE(text.find("0 roads picked"), std::string::npos);
    // The result is not asserted because the button is disabled here; the unchanged roads and
    // empty history are what count.
    click({"Create track"});
    EXPECT_EQ(app.doc.roads.size(), 3u) << "disabled without picks";
    EXPECT_TRUE(app.history.undo.empty());

    app.picked_roads = {0, 1};
    EXPECT_TRUE(shows_text("2 roads picked"));
    // Copied before the click, as the document is then changed in place; the undo step is compared
    // with this copy as a whole.
    const Doc before = clone_doc(app.doc);
    ASSERT_TRUE(click({"Create track"}));
    ASSERT_EQ(app.doc.roads.size(), 1u);
    const Road& road = app.doc.roads[0];
    EXPECT_EQ(road.kind, RoadKind::Main);
    EXPECT_FALSE(road.closed);
    ASSERT_GE(road.points.size(), 2u);
    EXPECT_EQ(road.points[0].width, 9.0f) << "the widest class picked";
    EXPECT_NEAR(road.points[0].pos.y, 4.0f, 1e-3f);
    EXPECT_TRUE(app.doc.bridges.empty());
    ASSERT_EQ(app.doc.layouts.size(), 1u);
    EXPECT_TRUE(app.doc.layouts[0].shortcuts.empty());
    EXPECT_EQ(app.doc.layouts[0].name, "GP");
    EXPECT_EQ(app.doc.layouts[0].pits, 12u);
    EXPECT_EQ(app.tool, Tool::Select);
    EXPECT_TRUE(app.picked_roads.empty());
    EXPECT_EQ(app.area_roads.size(), 2u);
    EXPECT_TRUE(shows_text("Pick roads  (R)"));
    ASSERT_EQ(app.history.undo.size(), 1u);
    EXPECT_TRUE(app.history.undo[0] == before) << "one undo restores roads, bridges and shortcuts";

    // Picks are not part of the document, so clearing them leaves the history alone. The loaded
    // area roads are still there, and the section with "Clear" is drawn even under the Select
    // tool.
    app.picked_roads = {1};
    ASSERT_TRUE(click({"Clear"}));
    EXPECT_TRUE(app.picked_roads.empty());
    EXPECT_EQ(app.history.undo.size(), 1u);
}

}  // namespace
}  // namespace korvath
