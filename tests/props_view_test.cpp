/*
 * Runs the viewport with simulated mouse input, and calls the prop functions directly, to check
 * placing, the gizmo's limits, undo steps and which presses the gizmo claims. A test puts the
 * pointer somewhere with mouse(), which just stores ImGui input, then calls frame() so that the
 * view reacts to it. Results are read from the shared app: its document, selection and history.
 * x_arrow_of() links the two halves by turning a world position into a screen point on the gizmo.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "gizmo.hpp"
#include "images.hpp"
#include "prop_tools.hpp"
#include "view_fixtures.hpp"

namespace korvath {
namespace {

using test::kViewRect;

PackedImage image_with_id(std::string id) {
    PackedImage p;
    p.id = std::move(id);
    p.name = p.id + ".png";
    return p;
}

struct PropsView : test::ViewBench {
    // One frame of the view in a window over the whole 800 x 600 display.
    void frame() {
        host.begin_frame();
        begin_central_window();
        show_viewport(app, host);
        ImGui::End();
        host.end_frame();
    }

    void mouse(Vec2 p, bool down) {
        host.io().MousePos = ImVec2{p.x, p.y};
        host.io().MouseDown[0] = down;
    }

    // A point of the selected prop's X arrow, 0.9 of the way to its tip.
    Vec2 x_arrow_of(Vec3 pos) const {
        // Pixels covered by one metre along X at this spot. The gizmo's size is in pixels, so
        // dividing by this gives the arrow's length in metres: were the size 90 and a metre 30
        // pixels, the arrow would be 3 m long and the returned point 2.7 m along it.
        const float per_m = glm::length(screen_of(pos + Vec3{1, 0, 0}) - screen_of(pos));
        const float arrow_m = GizmoLook{}.size / per_m;
        return screen_of(pos + Vec3{0.9f * arrow_m, 0.0f, 0.0f});
    }

    void select_new_prop(std::string model, Vec3 pos) {
        Prop p;
        p.model = std::move(model);
        p.pos = pos;
        // Added straight to the document without touching the history, so a later undo count
        // covers just the action under test.
        app.doc.props.push_back(p);
        app.selected_prop = app.doc.props.size() - 1;
    }
};

TEST_F(PropsView, PlacingTakesTheNewestImageForAFaceAndTheCatalogueSolidity) {
    // Two images are loaded, "a" then "b", so "b" shows that the last in the list is taken. The
    // model path that names no built-in prop is expected to be placed all the same, but not solid.
    const struct {
        const char* model;
        std::optional<std::string> image;
        bool solid;
    } rows[] = {
        {"gen/billboard", "b", true},
        {"gen/grandstand", std::nullopt, true},
        {"gen/lamp", std::nullopt, true},
        {"gen/crowd", std::nullopt, false},
        {"/no/such/user_model.glb", std::nullopt, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.model);
        app.doc = default_doc();
        // Document and history start afresh for each row; otherwise the undo count of 1 would hold
        // for the first row alone.
        app.history = {};
        app.doc.images = {image_with_id("a"), image_with_id("b")};
        // Two props are there beforehand, so the new one must get index 2, which tells "select the
        // new prop" from "select the first".
        app.doc.props.resize(2);
        // Set so that the check below can see the placement clear it.
        app.selected_point = 0;
        app.prop_model = row.model;
        place_selected_prop(app, Vec3{10.0f, 1.0f, -5.0f});
        ASSERT_EQ(app.doc.props.size(), 3u);
        const Prop& p = app.doc.props.back();
        EXPECT_EQ(p.model, row.model);
        EXPECT_EQ(p.image, row.image);
        EXPECT_EQ(p.solid, row.solid);
        EXPECT_EQ(p.pos, (Vec3{10.0f, 1.0f, -5.0f}));
        EXPECT_EQ(p.scale, Vec3{1.0f});
        EXPECT_EQ(p.rot, Quat(1.0f, 0.0f, 0.0f, 0.0f));
        EXPECT_EQ(app.selected_prop, 2u);
        EXPECT_FALSE(app.selected_point);
        EXPECT_EQ(app.history.undo.size(), 1u);
    }
    app.doc.images.clear();
    app.prop_model = "gen/billboard";
    place_selected_prop(app, Vec3{0.0f});
    EXPECT_FALSE(app.doc.props.back().image) << "no images: a blank face";
}

TEST_F(PropsView, GizmoTransformsAreStoredWithinTheirLimits) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Prop prop;
    // 0.36 + 0.64 = 1, so this is a unit rotation, and as it differs from the identity, a row that
    // keeps it can be told from one that resets it.
    prop.rot = Quat(0.6f, 0.8f, 0.0f, 0.0f);
    // Scales of -1 and NaN both end at 0.01 while 2 passes unchanged. A rotation of length 1.02
    // comes back to length 1; a zero or NaN one has no usable direction, so the prop's own stays.
    const struct {
        const char* name;
        GizmoTransform t;
        Vec3 scale;
        Quat rot;
    } rows[] = {
        {"scale below the least and NaN", {{-1.0, nan, 2.0}, {1.0, 0.0, 0.0, 0.0}, {1, 2, 3}}, {0.01f, 0.01f, 2.0f},
         Quat(1.0f, 0.0f, 0.0f, 0.0f)},
        {"a rotation slightly long", {{1, 1, 1}, {1.02, 0.0, 0.0, 0.0}, {1, 2, 3}}, Vec3{1.0f}, Quat(1.0f, 0.0f, 0.0f, 0.0f)},
        {"a zero rotation keeps the old", {{1, 1, 1}, {0.0, 0.0, 0.0, 0.0}, {1, 2, 3}}, Vec3{1.0f}, prop.rot},
        {"a NaN rotation keeps the old", {{1, 1, 1}, {nan, 0.0, 0.0, 0.0}, {1, 2, 3}}, Vec3{1.0f}, prop.rot},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Prop p = prop;
        apply_gizmo_transform(p, row.t);
        EXPECT_EQ(p.scale, row.scale);
        EXPECT_EQ(p.rot, row.rot);
        EXPECT_EQ(p.pos, (Vec3{1, 2, 3}));
    }
    Prop p = prop;
    apply_gizmo_transform(p, GizmoTransform{{1, 1, 1}, {1, 0, 0, 0}, {nan, 0, 0}});
    EXPECT_EQ(p.pos, Vec3{0.0f}) << "a position that is not a number keeps the old";
}

TEST_F(PropsView, AGizmoDragOverManyFramesIsOneUndoStep) {
    select_new_prop("gen/lamp", Vec3{0.0f});
    // With this tool active, a press that got past the gizmo would add a road point; the empty
    // road list below rules that out.
    app.tool = Tool::PlacePoints;
    // A stale message, there to show that the drag clears it.
    app.export_error = "old";
    const Vec2 press = x_arrow_of(Vec3{0.0f});
    // The pointer rests on the arrow for two frames before the button goes down, so the press
    // starts from a settled hover.
    mouse(press, false);
    frame();
    frame();
    mouse(press, true);
    frame();
    // Twenty moves of 3 pixels end at 60, the same place as the release, so letting go adds no
    // further movement.
    for (int i = 1; i <= 20; ++i) {
        mouse(press + Vec2{3.0f * static_cast<float>(i), 0.0f}, true);
        frame();
        EXPECT_TRUE(app.gizmo_dragging);
    }
    mouse(press + Vec2{60.0f, 0.0f}, false);
    frame();
    EXPECT_FALSE(app.gizmo_dragging) << "cleared on release";
    EXPECT_GT(app.doc.props[0].pos.x, 1.0f);
    EXPECT_EQ(app.doc.props[0].pos.z, 0.0f);
    EXPECT_EQ(app.history.undo.size(), 1u);
    EXPECT_FALSE(app.export_error);
    EXPECT_TRUE(app.doc.roads.empty()) << "the press placed no point";
    // The undo entry is the whole document from before the drag, so moving it back restores the
    // starting position in one go.
    app.doc = std::move(app.history.undo.back());
    EXPECT_EQ(app.doc.props[0].pos, Vec3{0.0f});
}

TEST_F(PropsView, APressOnTheGizmoPlacesNothingAndOneElsewherePlaces) {
    select_new_prop("gen/lamp", Vec3{0.0f});
    app.tool = Tool::PlaceProps;
    const Vec2 handle = x_arrow_of(Vec3{0.0f});
    // Asked directly first, without running a frame, so the ownership rule is checked apart from
    // the clicks that follow.
    EXPECT_TRUE(gizmo_owns_pointer(app, frame_of(click_at(handle))));
    EXPECT_FALSE(gizmo_owns_pointer(app, frame_of(click_at(Vec2{700.0f, 500.0f}))));
    // The handle comes first, while prop 0 is still selected and shows its gizmo. Each click takes
    // three frames: hover, press, release.
    for (const Vec2 at : {handle, Vec2{700.0f, 500.0f}}) {
        mouse(at, false);
        frame();
        mouse(at, true);
        frame();
        mouse(at, false);
        frame();
    }
    ASSERT_EQ(app.doc.props.size(), 2u) << "only the click beside the gizmo placed";
    EXPECT_EQ(app.selected_prop, 1u);
    EXPECT_EQ(app.history.undo.size(), 1u);

    // Over the sky nothing is placed and no step is made.
    app.selected_prop.reset();
    app.camera.pitch = 0.05f;
    for (int i = 0; i < 2; ++i) {
        mouse(Vec2{400.0f, 5.0f}, i == 0);
        frame();
    }
    EXPECT_EQ(app.doc.props.size(), 2u);
    EXPECT_EQ(app.history.undo.size(), 1u);
}

TEST_F(PropsView, NoGizmoForASelectionPastTheEnd) {
    select_new_prop("gen/lamp", Vec3{0.0f});
    // The document holds one prop, so index 5 points at nothing, yet the pointer is put where the
    // gizmo of prop 0 would be.
    app.selected_prop = 5;
    EXPECT_FALSE(gizmo_owns_pointer(app, frame_of(click_at(x_arrow_of(Vec3{0.0f})))));
    frame();
    EXPECT_FALSE(app.gizmo.active);
}

}  // namespace
}  // namespace korvath
