/*
 * Checks how widget responses become document edits and undo steps, and how drag and slider
 * widgets hold their values in range. The commit tests feed hand-made responses to a fresh app
 * without drawing a window, so starts, changes and ends can come in orders that are hard to
 * produce with a pointer. The widget tests draw on the null host instead; the drag ones work the
 * widget by pointer and keyboard and record the response of each frame.
 */
#include "panel_widgets.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "panel_fixture.hpp"

namespace korvath {
namespace {

using test::PanelFixture;

// The flags are positional: activated, edited, deactivated, then one that these helpers set while
// a gesture runs and clear in the frame that ends it.
WidgetResponse activated() { return {true, false, false, true}; }
WidgetResponse edited() { return {false, true, false, true}; }
WidgetResponse deactivated() { return {false, false, true, false}; }
WidgetResponse activated_and_edited() { return {true, true, false, true}; }
WidgetResponse idle() { return {}; }

TEST(CommitContinuousEdit, ResponseSequencesMakeAtMostOneStep) {
    struct Step {
        WidgetResponse response;
        std::uint32_t value;  // written when the response reports an edit
    };
    struct Row {
        const char* name;
        std::vector<Step> steps;
        std::size_t undo_steps;
        std::uint32_t pits_after;
        std::uint32_t undone_pits = 8;  // what the step restores
    };
    // Pits start at 8. Going 8, 9, 8 makes no step, because the end equals the snapshot. In the
    // last row the second start finds snapshot 8 but pits 9, so 8 becomes a step and 9 the new
    // snapshot; the end then stores 9, which makes two steps.
    const std::vector<Row> rows = {
        {"a drag over five changes", {{activated(), 0}, {edited(), 9}, {edited(), 10}, {edited(), 11},
                                      {edited(), 12}, {edited(), 13}, {deactivated(), 0}}, 1, 13},
        {"a drag ending on its start value", {{activated(), 0}, {edited(), 9}, {edited(), 8}, {deactivated(), 0}}, 0, 8},
        {"a typed entry changed in its first frame", {{activated_and_edited(), 20}, {deactivated(), 0}}, 1, 20},
        {"activated and left without a change", {{activated(), 0}, {idle(), 0}, {deactivated(), 0}}, 0, 8},
        {"an end without a start", {{edited(), 30}, {deactivated(), 0}}, 0, 30},
        {"a start while a changed snapshot is held keeps its step", {{activated(), 0}, {edited(), 9}, {activated(), 0},
                                                                     {edited(), 10}, {deactivated(), 0}}, 2, 10, 9},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        NullHost host;
        App app = create_app(host);
        for (const Step& s : row.steps) {
            // Set again before each response, so the checks below tell what this response did to
            // the message, not an earlier one.
            app.export_error = "old failure";
            const std::uint64_t before = app.scene->track.version;
            commit_continuous_edit(app, s.response, [&](Doc& doc) { doc.pits = s.value; });
            if (s.response.edited) {
                EXPECT_EQ(app.scene->track.version, before + 1) << "one rebuild per edit";
                EXPECT_FALSE(app.export_error);
            } else {
                EXPECT_EQ(app.scene->track.version, before);
                EXPECT_TRUE(app.export_error);
            }
        }
        EXPECT_EQ(app.history.undo.size(), row.undo_steps);
        EXPECT_EQ(app.doc.pits, row.pits_after);
        EXPECT_FALSE(app.edit_snapshot) << "the snapshot is taken out at the end";
        if (row.undo_steps >= 1) {
            EXPECT_EQ(app.history.undo.back().pits, row.undone_pits) << "the document before the gesture";
        }
    }
}

TEST(CommitContinuousEdit, KeepsTheExportErrorWhenAsked) {
    NullHost host;
    App app = create_app(host);
    app.export_error = "disk full";
    commit_continuous_edit(app, activated_and_edited(), [](Doc& doc) { doc.pits = 3; }, false);
    EXPECT_EQ(app.export_error, "disk full");
}

TEST(CommitClickEdit, OneClickIsOneStep) {
    NullHost host;
    App app = create_app(host);
    app.export_error = "old";
    commit_click_edit(app, [](Doc& doc) { doc.pits = 4; });
    ASSERT_EQ(app.history.undo.size(), 1u);
    EXPECT_EQ(app.history.undo[0].pits, 8u);
    EXPECT_EQ(app.doc.pits, 4u);
    EXPECT_FALSE(app.export_error);
}

struct Drags : PanelFixture {
    float value = 12.0f;
    WidgetResponse last;
    // Grows by one response per drawn frame, including the frames in which the pointer only
    // searches for the item.
    std::vector<WidgetResponse> seen;
    Drags() {
        body = [this] {
            last = drag_float("##width", value, 0.1f, 4.0f, 30.0f, "Width %.1f m");
            seen.push_back(last);
        };
    }
};

TEST_F(Drags, TypedValuesAreHeldInTheRangeAndNonFiniteOnesRefused) {
    struct Row {
        const char* typed;
        float expected;
    };
    // The rows share one value, so their order matters: the three non-finite entries expect the
    // 17.5 typed just before them.
    const Row rows[] = {{"50", 30.0f}, {"1", 4.0f}, {"17.5", 17.5f}, {"nan", 17.5f}, {"inf", 17.5f}, {"-inf", 17.5f}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.typed);
        seen.clear();
        ASSERT_TRUE(type_into({"##width"}, row.typed));
        EXPECT_EQ(value, row.expected);
        EXPECT_TRUE(std::isfinite(value));
        for (const WidgetResponse& r : seen) {
            if (r.edited) {
                EXPECT_TRUE(std::isfinite(value));
            }
        }
    }
}

TEST_F(Drags, ADragReportsStartChangesAndStop) {
    // Ten moves of 10 points at 0.1 per point ask for about 10 m, so the value stays below its
    // maximum of 30 and edits are not cut short.
    ASSERT_TRUE(drag({"##width"}, 10.0f, 10));
    EXPECT_GT(value, 12.0f);
    int starts = 0, stops = 0, edits = 0;
    for (const WidgetResponse& r : seen) {
        starts += r.activated;
        stops += r.deactivated;
        edits += r.edited;
    }
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(stops, 1);
    EXPECT_GE(edits, 5);
}

TEST(Sliders, AValueOutsideTheRangeIsShownInsideIt) {
    NullHost host;
    float radius = 1000.0f;
    host.begin_frame();
    ImGui::Begin("w");
    // Drawing alone writes 300 back into `radius`; no input is needed.
    slider_float("Radius", radius, 3.0f, 300.0f);
    ImGui::End();
    host.end_frame();
    EXPECT_EQ(radius, 300.0f);
}

}  // namespace
}  // namespace korvath
