#include "gizmo.hpp"

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "camera.hpp"
#include "prop_tools.hpp"

namespace korvath {
namespace {

using glm::dvec2;
using glm::dvec3;

// A camera nearly straight above the origin (the ground plane almost parallel to the
// screen, so screen moves map to ground moves linearly), in an 800 x 600 view.
struct GizmoBench : ::testing::Test {
    OrbitCamera camera{Vec3{0.0f}, 0.0f, 1.55f, 60.0f};
    ScreenRect rect{Vec2{0.0f}, Vec2{800.0f, 600.0f}};
    GizmoConfig config = prop_gizmo_config(camera, rect);
    GizmoTransform target;
    GizmoState state;

    dvec2 screen(dvec3 p) const {
        const glm::dvec4 clip = config.projection * config.view * glm::dvec4(p, 1.0);
        const dvec2 ndc = dvec2(clip) / clip.w;
        return config.viewport_min + dvec2{(ndc.x + 1.0) * 0.5, (1.0 - ndc.y) * 0.5} * (config.viewport_max - config.viewport_min);
    }
    // The screen move of one metre along `d` at the gizmo's centre.
    dvec2 per_metre(dvec3 d) const { return screen(target.translation + d) - screen(target.translation); }
    // Metres of one arrow: the look's size over the points per metre across the screen.
    double arrow_m() const { return config.look.size / glm::length(per_metre({1, 0, 0})); }

    // A press at `from`, the pointer moved to `to` over `frames` frames, the transform taken
    // on every change; returns the last result.
    GizmoResult drag(dvec2 from, dvec2 to, int frames = 5) {
        GizmoResult r = manipulate(state, config, GizmoInput{from, true, true}, target, nullptr);
        EXPECT_TRUE(r.in_use) << "the press starts a drag";
        EXPECT_TRUE(r.hovered);
        for (int i = 1; i <= frames; ++i) {
            const dvec2 p = from + (to - from) * (static_cast<double>(i) / frames);
            r = manipulate(state, config, GizmoInput{p, false, true}, target, nullptr);
            if (r.changed) target = *r.changed;
        }
        return r;
    }
};

TEST_F(GizmoBench, ArrowDragMovesAlongItsAxisByThePointersMetres) {
    const dvec2 c = screen(target.translation);
    const dvec2 tip = screen(target.translation + dvec3{arrow_m(), 0, 0});
    const dvec2 along = glm::normalize(tip - c);
    const dvec2 press = c + (tip - c) * 0.9;
    ASSERT_EQ(gizmo_hit_test(config, target, press), GizmoHandle::TranslateX);
    drag(press, press + along * 100.0);
    const double expected = 100.0 / glm::length(per_metre({1, 0, 0}));
    EXPECT_NEAR(target.translation.x, expected, 0.01 * expected);
    EXPECT_NEAR(target.translation.y, 0.0, 1e-9);
    EXPECT_NEAR(target.translation.z, 0.0, 1e-9);

    // Back to the press point within the same drag: where it started.
    const GizmoResult back = manipulate(state, config, GizmoInput{press, false, true}, target, nullptr);
    ASSERT_TRUE(back.changed);
    EXPECT_EQ(back.changed->translation, dvec3{0.0});
    const GizmoResult up = manipulate(state, config, GizmoInput{press, false, false}, *back.changed, nullptr);
    EXPECT_FALSE(up.in_use) << "released";
    EXPECT_FALSE(up.changed);
}

TEST_F(GizmoBench, PlaneDragFollowsThePointerOnTheGround) {
    const double l = arrow_m();
    const dvec2 press = screen(dvec3{0.4 * l, 0.0, 0.4 * l});  // the middle of the z-x square
    ASSERT_EQ(gizmo_hit_test(config, target, press), GizmoHandle::TranslateZX);
    const dvec2 move{50.0, -30.0};
    drag(press, press + move);
    // The ground move whose screen move is `move`: solve with the screen moves of x and z.
    const dvec2 sx = per_metre({1, 0, 0}), sz = per_metre({0, 0, 1});
    const double det = sx.x * sz.y - sz.x * sx.y;
    const double dx = (move.x * sz.y - sz.x * move.y) / det, dz = (sx.x * move.y - move.x * sx.y) / det;
    EXPECT_NEAR(target.translation.x, dx, 0.01 * std::fabs(dx));
    EXPECT_NEAR(target.translation.z, dz, 0.01 * std::fabs(dz));
    EXPECT_NEAR(target.translation.y, 0.0, 1e-9);
}

TEST_F(GizmoBench, RingDragTurnsAboutItsAxisByTheAngleSwept) {
    // The ring about y seen from above: from its point on +x to its point on +z.
    const double r = 1.2 * arrow_m();
    const dvec2 press = screen(dvec3{r, 0, 0});
    ASSERT_EQ(gizmo_hit_test(config, target, press), GizmoHandle::RotateY);
    drag(press, screen(dvec3{0, 0, r}), 8);
    const dvec3 x = target.rotation * dvec3{1, 0, 0};
    EXPECT_NEAR(x.x, 0.0, 0.01);
    EXPECT_NEAR(x.z, 1.0, 0.01);
    EXPECT_NEAR(glm::length(target.rotation), 1.0, 1e-9);
}

TEST_F(GizmoBench, UniformRingScalesByTheRatioOfDistancesFromTheCentre) {
    const dvec2 c = screen(target.translation);
    const dvec2 press = c + dvec2{1.6 * config.look.size, 0.0};
    ASSERT_EQ(gizmo_hit_test(config, target, press), GizmoHandle::ScaleUniform);
    target.scale = dvec3{1.0, 2.0, 3.0};
    drag(press, c + dvec2{2.4 * config.look.size, 0.0});
    EXPECT_NEAR(target.scale.x, 1.5, 0.015);
    EXPECT_NEAR(target.scale.y, 3.0, 0.03);
    EXPECT_NEAR(target.scale.z, 4.5, 0.045);
}

TEST_F(GizmoBench, AxisScaleFollowsItsTurnedAxis) {
    // Turned a quarter about y: the local x axis points along world -z.
    target.rotation = glm::angleAxis(std::numbers::pi / 2.0, dvec3{0, 1, 0});
    const dvec2 c = screen(target.translation);
    const dvec2 square = screen(target.rotation * dvec3{0.65 * arrow_m(), 0, 0});
    ASSERT_EQ(gizmo_hit_test(config, target, square), GizmoHandle::ScaleX);
    drag(square, c + (square - c) * 2.0);
    EXPECT_NEAR(target.scale.x, 2.0, 0.02);
    EXPECT_EQ(target.scale.y, 1.0);
    EXPECT_EQ(target.scale.z, 1.0);
}

TEST_F(GizmoBench, PressesAwayFromTheHandlesAndBrokenInputDoNothing) {
    const GizmoResult away = manipulate(state, config, GizmoInput{dvec2{20.0, 20.0}, true, true}, target, nullptr);
    EXPECT_FALSE(away.hovered);
    EXPECT_FALSE(away.in_use);
    EXPECT_FALSE(away.changed);

    const double nan = std::numeric_limits<double>::quiet_NaN();
    GizmoTransform broken;
    broken.translation = dvec3{nan, 0, 0};
    const dvec2 c = screen(dvec3{0.0});
    EXPECT_FALSE(gizmo_hit_test(config, broken, c));
    EXPECT_FALSE(manipulate(state, config, GizmoInput{c, true, true}, broken, nullptr).in_use);
    EXPECT_FALSE(gizmo_hit_test(config, target, dvec2{nan, 0.0}));

    // Behind the eye: nothing to hit.
    GizmoTransform behind;
    behind.translation = dvec3(camera_eye(camera)) + dvec3{0, 10, 0};
    EXPECT_FALSE(gizmo_hit_test(config, behind, c));

    // With the modes off, nothing answers.
    GizmoConfig none = config;
    none.modes = 0;
    EXPECT_FALSE(gizmo_hit_test(none, target, c));
}

}  // namespace
}  // namespace korvath
