/*
 * Drives the road dressing, side, paint and run-off editors through simulated ImGui frames and
 * checks what they show, what they store and how many undo steps result. The fixture holds an app
 * with one selected road and a body callback that draws the editor under test in every frame.
 * Clicks, drags and typed text change app.doc through that editor, and the tests then read the
 * road's profile and the undo list. A recurring rule is that drawing alone writes nothing, and
 * that one gesture makes one step, or none if its value ends unchanged.
 */
#include "dressing_editor.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "panel_fixture.hpp"
#include "section.hpp"

namespace korvath {
namespace {

using test::PanelFixture;

TEST(DressingLabels, ShownKerbShapeAndTheChoiceOfOne) {
    struct Row {
        KerbShape shape;
        bool raised;
        KerbShape shown;
    };
    // The raised flag shows only on a flat kerb: Flat with the flag is shown as Raised, while
    // Sausage with the flag stays Sausage.
    for (const Row row : {Row{KerbShape::Flat, false, KerbShape::Flat}, Row{KerbShape::Flat, true, KerbShape::Raised},
                          Row{KerbShape::Sausage, true, KerbShape::Sausage}}) {
        Style s;
        s.kerb_shape = row.shape;
        s.kerb_raised = row.raised;
        EXPECT_EQ(shown_kerb_shape(s), row.shown);
    }
    Style raised;
    raised.kerb_raised = true;
    Style same = raised;
    // Must leave the style untouched, including how Raised is stored, since any difference would
    // count as an edit and cost an undo step.
    choose_kerb_shape(same, KerbShape::Raised);  // the shape already shown
    EXPECT_EQ(same, raised);
    // Choosing Flat has to clear the flag too; otherwise the kerb would go on being shown as
    // Raised.
    choose_kerb_shape(same, KerbShape::Flat);
    EXPECT_EQ(same.kerb_shape, KerbShape::Flat);
    EXPECT_FALSE(same.kerb_raised);

    EXPECT_EQ(verge_label(Verge::AsphaltGravel), "Asphalt, then gravel");
    // A value that matches no listed verge gets a placeholder text.
    EXPECT_EQ(verge_label(static_cast<Verge>(200)), "?");
    EXPECT_EQ(barrier_label(Barrier::WallAndFence), "Wall + catch fence");
    for (const Verge v : kRunoffSurfaces) EXPECT_NE(v, Verge::Dirt);
}

TEST(DressingLabels, StylesCompareWithNaNEqualToNaN) {
    Style a;
    a.left.verge_m = NAN;
    Style b = a;
    EXPECT_FALSE(a == b);  // why the editor needs its own comparison
    EXPECT_TRUE(same_style(a, b));
    b.left.verge_m = 8.0f;
    EXPECT_FALSE(same_style(a, b));
    // Starting again from a each time leaves one field different per check, so a comparison that
    // skips the right side or the kerb is caught.
    b = a;
    b.right.asphalt_m = 3.0001f;
    EXPECT_FALSE(same_style(a, b));
    b = a;
    b.kerb = KerbStyle::BlueWhite;
    EXPECT_FALSE(same_style(a, b));
}

// Three points in a line along z form the one road, which is also the selected one. The body
// callback is called per frame and can be replaced by a test to draw something else or to record
// values.
struct DressingEditor : PanelFixture {
    DressingEditor() {
        Road road;
        road.profile = default_profile();
        for (const float z : {0.0f, 100.0f, 200.0f}) road.points.push_back(CtrlPt{{0, 0, z}, 12.0f, 0.0f, std::nullopt});
        app.doc.roads = {road};
        app.selected_road = 0;
        body = [this] { show_road_dressing(app); };
    }
    // Fetches the road anew at each call. Undo replaces the document's contents, so a reference
    // kept across it could point to a road that is gone.
    Road& road() { return app.doc.roads[0]; }
    std::size_t steps() const { return app.history.undo.size(); }
    // ImGui draws an open combo list in a window of its own, named by nesting depth, so entries
    // are addressed there and not under the editor's path. The index is part of the id, so it must
    // match the entry's place in the list.
    static ImGuiID entry(int i, const char* label) { return item_id({i, label}, "##Combo_00"); }
    // Opens the combo box at `path` and picks entry i, `label`.
    bool choose(std::initializer_list<test::IdPart> path, int i, const char* label) {
        // The first click opens the list and the second picks the entry. If the first fails, the
        // second is not tried.
        return click(path) && click(entry(i, label));
    }
};

TEST_F(DressingEditor, TheRoadsImpliedStyleIsWrittenOnlyByAChange) {
    // No style is stored, so the editor derives one: the wall flag becomes a concrete barrier and
    // 6 m the verge width. Each text is expected twice, once for the left side and once for the
    // right.
    road().profile.wall = true;
    road().profile.verge_m = 6.0f;
    const std::string shown = text_frame();
    EXPECT_EQ(count(shown, "Concrete wall"), 2);
    EXPECT_EQ(count(shown, "Grass"), 2);
    EXPECT_EQ(count(shown, "6.0 m"), 2);
    // Idle frames must not store the derived style, or merely opening the editor would alter the
    // document.
    for (int i = 0; i < 5; ++i) frame();
    EXPECT_FALSE(road().profile.style.has_value());
    EXPECT_EQ(steps(), 0u);

    // The first change stores a complete style: the left verge becomes gravel, while the width,
    // the barriers and the right side keep the values derived from the road.
    ASSERT_TRUE(choose({"road", "##Left verge"}, 1, "Gravel trap"));
    ASSERT_TRUE(road().profile.style.has_value());
    const Style& s = *road().profile.style;
    EXPECT_EQ(s.left.verge, Verge::Gravel);
    EXPECT_EQ(s.left.verge_m, 6.0f);
    EXPECT_EQ(s.right, (Side{Verge::Grass, 6.0f, Barrier::Concrete, 3.0f}));
    EXPECT_EQ(s.left.barrier, Barrier::Concrete);
    EXPECT_EQ(steps(), 1u);
    EXPECT_NE(text_frame().find("Gravel trap"), std::string::npos);
    ASSERT_TRUE(undo(app.history, app.doc));
    // Undo removes the stored style altogether and does not leave a copy of the derived one
    // behind.
    EXPECT_FALSE(road().profile.style.has_value());
}

TEST_F(DressingEditor, AStyleHoldingNaNMakesNoStep) {
    Style broken = road_level_style(road());
    broken.left.verge_m = NAN;
    broken.right.asphalt_m = NAN;
    // This verge makes the right side's asphalt band visible, so its NaN passes through a drawn
    // field as well. A plain == would report a change in every frame.
    broken.right.verge = Verge::AsphaltGravel;
    road().profile.style = broken;
    for (int i = 0; i < 10; ++i) frame();
    EXPECT_EQ(steps(), 0u);
}

TEST_F(DressingEditor, TheAsphaltBandShowsInTheFrameOfTheChoice) {
    Style s = road_level_style(road());
    // A band width set beforehand can be recognised in the text once the verge that uses it is
    // chosen.
    s.left.asphalt_m = 4.5f;
    road().profile.style = s;
    // Where each frame's editor ended, and its verge after it: the band's line shows in the
    // frame the choice was made in. (ImGui's log stops at a pop-up's end, so the text of the
    // frames with the list open is not to be had.)
    std::vector<float> ends;
    std::vector<Verge> verges;
    body = [&] {
        show_road_dressing(app);
        ends.push_back(ImGui::GetCursorPosY());
        verges.push_back(road().profile.style->left.verge);
    };
    ASSERT_TRUE(choose({"road", "##Left verge"}, 7, "Asphalt, then gravel"));
    const auto first = std::find(verges.begin(), verges.end(), Verge::AsphaltGravel);
    // The check against begin also ensures that a frame before the change exists, so that k - 1
    // below is a valid index.
    ASSERT_TRUE(first != verges.end() && first != verges.begin());
    const std::size_t k = static_cast<std::size_t>(first - verges.begin());
    // The editor is taller than one frame earlier and already as tall as in the last frame, so the
    // extra line did not arrive a frame late.
    EXPECT_GT(ends[k], ends[k - 1]);
    EXPECT_EQ(ends[k], ends.back());
    body = [this] { show_road_dressing(app); };
    EXPECT_NE(text_frame().find("asphalt 4.5 m, then gravel"), std::string::npos);
    EXPECT_EQ(steps(), 1u);

    // Typed values are held in range: the band to 0.5 m, a verge width to 60 m.
    ASSERT_TRUE(type_into({"road", "##Left asphalt_m"}, "0.2"));
    EXPECT_EQ(road().profile.style->left.asphalt_m, 0.5f);
    ASSERT_TRUE(type_into({"road", "##Right verge_m"}, "75"));
    EXPECT_EQ(road().profile.style->right.verge_m, 60.0f);
    // One step for the chosen verge and one for each of the two typed values.
    EXPECT_EQ(steps(), 3u);

    // Another verge hides the band and keeps its value.
    body = [this] { show_road_dressing(app); };
    ASSERT_TRUE(choose({"road", "##Left verge"}, 0, "Grass"));
    EXPECT_FALSE(shown({"road", "##Left asphalt_m"}));
    EXPECT_EQ(road().profile.style->left.asphalt_m, 0.5f);
}

TEST_F(DressingEditor, AVergeDragIsOneStepOrNone) {
    road().profile.verge_m = 8.0f;
    int rebuilds = 0;
    const std::uint64_t before = app.scene->track.version;
    // Four moves of 10 raise the width from 8 m to 12 m, which is 0.1 m per unit of movement. The
    // whole drag counts as one step although the value changes on the way.
    ASSERT_TRUE(drag({"road", "##Left verge_m"}, 10.0f, 4));
    EXPECT_NEAR(road().profile.style->left.verge_m, 12.0f, 1e-4f);
    EXPECT_EQ(steps(), 1u);
    rebuilds = static_cast<int>(app.scene->track.version - before);
    EXPECT_GE(rebuilds, 4);  // a rebuild per change
    // The moves add up to zero, so the value returns to 12 m and the step count stays at 1 despite
    // the changes in between.
    ASSERT_TRUE(drag({"road", "##Left verge_m"}, std::vector<float>{10, 10, -10, -10}));
    EXPECT_NEAR(road().profile.style->left.verge_m, 12.0f, 1e-4f);
    EXPECT_EQ(steps(), 1u);
}

TEST_F(DressingEditor, KerbShapeShownAndChosen) {
    Style s = road_level_style(road());
    s.kerb_raised = true;
    road().profile.style = s;
    EXPECT_NE(text_frame().find("Raised"), std::string::npos);
    // Picks the entry that is already shown, so no step may result and the flag must survive.
    ASSERT_TRUE(choose({"road", "##kerb_shape"}, 1, "Raised"));
    EXPECT_EQ(steps(), 0u);
    EXPECT_TRUE(road().profile.style->kerb_raised);
    ASSERT_TRUE(choose({"road", "##kerb_shape"}, 0, "Flat"));
    EXPECT_EQ(steps(), 1u);
    EXPECT_EQ(road().profile.style->kerb_shape, KerbShape::Flat);
    EXPECT_FALSE(road().profile.style->kerb_raised);
    EXPECT_EQ(count(text_frame(), "Raised"), 0);
}

TEST_F(DressingEditor, RoadAndPointEditorsKeepTheirPopUpsApart) {
    Style at_point = road_level_style(road());
    at_point.left.barrier = Barrier::Armco;
    road().points[1].style = at_point;
    // Draws both editors in the same frame. Their controls share labels, so only the id prefixes,
    // "road" and "point" with its index, keep a click from reaching the wrong one.
    body = [this] {
        show_road_dressing(app);
        show_side_editor(app, *road().points[1].style, DressingTarget{1});
    };
    ASSERT_TRUE(choose({"point", 1, "##Left barrier"}, 3, "Tyre wall"));
    EXPECT_EQ(road().points[1].style->left.barrier, Barrier::Tyres);
    // Editing a point's style must not cause the road's derived style to be stored.
    EXPECT_FALSE(road().profile.style.has_value());
    ASSERT_TRUE(choose({"road", "##Right verge"}, 2, "Sand trap"));
    EXPECT_EQ(road().profile.style->right.verge, Verge::Sand);
    EXPECT_EQ(road().points[1].style->right.verge, Verge::Grass);
    EXPECT_EQ(steps(), 2u);

    // A selection that no longer exists shows nothing and writes nothing.
    app.selected_road = 5;
    EXPECT_EQ(text_frame(), "");
    app.selected_road = 0;
    // The road has three points, so 7 names none. The style passed in is valid, which shows that
    // the target itself is checked.
    body = [&] { show_side_editor(app, at_point, DressingTarget{7}); };
    EXPECT_EQ(text_frame(), "");
    EXPECT_EQ(steps(), 2u);
}

struct PaintAndRunoff : DressingEditor {
    PaintAndRunoff() {
        // The base constructor has already built the road and set a body, so only the drawn editor
        // is replaced here.
        body = [this] { show_road_paint_and_runoff(app); };
    }
};

TEST_F(PaintAndRunoff, PaintSwitches) {
    ASSERT_TRUE(click({"edge lines"}));
    EXPECT_EQ(road().profile.paint, (Paint{false, true, true}));
    EXPECT_EQ(steps(), 1u);
    // A further frame without input must not record the same click again.
    frame();
    EXPECT_EQ(steps(), 1u);
}

TEST_F(PaintAndRunoff, RunOffOnCorners) {
    EXPECT_EQ(count(text_frame(), "[ ] Run-off on corners"), 1);
    // Ticking the box stores a run-off with starting values: gravel, width factor 1 and a 3 m
    // asphalt band.
    ASSERT_TRUE(click({"Run-off on corners"}));
    ASSERT_TRUE(road().profile.runoff.has_value());
    EXPECT_EQ(*road().profile.runoff, (Runoff{Verge::Gravel, 1.0f, 3.0f}));
    const std::string shown = text_frame();
    EXPECT_NE(shown.find("Gravel trap"), std::string::npos);
    EXPECT_NE(shown.find("width × 1.00"), std::string::npos);

    std::vector<float> ends;
    std::vector<Verge> surfaces;
    // Records height and surface per frame, as in the verge test, to show that the band's line
    // appears in the very frame of the choice.
    body = [&] {
        show_road_paint_and_runoff(app);
        ends.push_back(ImGui::GetCursorPosY());
        surfaces.push_back(road().profile.runoff->surface);
    };
    // The run-off list has its own order: this surface is entry 2 here but entry 7 in the verge
    // list.
    ASSERT_TRUE(click({"runoff", 0, "##surface"}) && click(entry(2, "Asphalt, then gravel")));
    const auto first = std::find(surfaces.begin(), surfaces.end(), Verge::AsphaltGravel);
    ASSERT_TRUE(first != surfaces.end() && first != surfaces.begin());
    const std::size_t k = static_cast<std::size_t>(first - surfaces.begin());
    EXPECT_GT(ends[k], ends[k - 1]);
    EXPECT_EQ(ends[k], ends.back());
    EXPECT_EQ(steps(), 2u);
    body = [this] { show_road_paint_and_runoff(app); };
    EXPECT_NE(text_frame().find("asphalt band 3.0 m"), std::string::npos);
    body = [this] { show_road_paint_and_runoff(app); };

    ASSERT_TRUE(type_into({"runoff", 0, "##scale"}, "5"));
    // The typed 5 is held to the upper limit of 3, and the surface chosen before stays as it was.
    EXPECT_EQ(road().profile.runoff->scale, 3.0f);
    EXPECT_EQ(road().profile.runoff->surface, Verge::AsphaltGravel);
    EXPECT_EQ(steps(), 3u);

    // Off and on again: a fresh run-off.
    ASSERT_TRUE(click({"Run-off on corners"}));
    EXPECT_FALSE(road().profile.runoff.has_value());
    ASSERT_TRUE(click({"Run-off on corners"}));
    EXPECT_EQ(*road().profile.runoff, (Runoff{Verge::Gravel, 1.0f, 3.0f}));
    EXPECT_EQ(steps(), 5u);

    // Pit and Shortcut roads: the paint row, no run-off, even with one stored.
    for (const RoadKind kind : {RoadKind::Pit, RoadKind::Shortcut}) {
        road().kind = kind;
        const std::string text = text_frame();
        EXPECT_NE(text.find("edge lines"), std::string::npos);
        EXPECT_EQ(text.find("Run-off"), std::string::npos);
        // The stored run-off is gravel, so its surface label would appear here if any part of the
        // run-off editor were still drawn.
        EXPECT_EQ(text.find("Gravel trap"), std::string::npos);
    }
}

}  // namespace
}  // namespace korvath
