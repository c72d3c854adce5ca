/*
 * Checks the maths behind picking in the viewport, then the small list builders and lazily filled
 * layers that belong with it. World points go through the orbit camera into a screen rectangle,
 * and the nearest projected point or polyline to a pointer is then chosen by index. That is why
 * lists that are picked from keep one entry per input, with a point behind the eye marked rather
 * than dropped, while lists that are only drawn may get shorter. Expected values are mostly small
 * enough to work out by hand.
 */
#include "picking.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ground.hpp"
#include "terrain.hpp"

namespace korvath {
namespace {

// Stands in a projected list for a prop or control point behind the eye. Its distance to a pointer
// is infinite, so no finite radius reaches it and the indices of the other entries stay put.
constexpr float kInf = std::numeric_limits<float>::infinity();
// The two pairs are opposite corners, not a corner and a size, so the centre that the projection
// tests expect is (400, 300).
const ScreenRect kRect{{0.0f, 0.0f}, {800.0f, 600.0f}};
constexpr float kAspect = 800.0f / 600.0f;

TEST(Projection, TargetAtTheCentreAndTheEyeBehindInEveryMember) {
    const OrbitCamera camera;  // the start camera
    const Vec3 eye = camera_eye(camera);

    // The camera's target projects to the middle of the rectangle. The eye itself has no depth in
    // front of the camera, so a perspective divide has no usable result for it; this form leaves
    // such a point out and the list shrinks from two to one.
    const std::vector<Vec3> points = {camera.target, eye};
    const std::vector<Vec2> visible = project_points_to_screen(points, camera, kAspect, kRect);
    ASSERT_EQ(visible.size(), 1u) << "the eye is left out";
    EXPECT_NEAR(visible[0].x, 400.0f, 1e-3f);
    EXPECT_NEAR(visible[0].y, 300.0f, 1e-3f);

    // Road samples keep their places: the result has two entries for two samples, and the flag
    // tells which one can be drawn.
    std::vector<RoadSample> samples(2);
    samples[0].pos = camera.target;
    samples[1].pos = eye;
    const std::vector<ProjectedSample> projected = project_road_samples_to_screen(samples, camera, kAspect, kRect);
    ASSERT_EQ(projected.size(), 2u);
    EXPECT_TRUE(projected[0].visible);
    EXPECT_NEAR(projected[0].pos.x, 400.0f, 1e-3f);
    EXPECT_FALSE(projected[1].visible);

    // Props and control points have no such flag. The infinite position does its work, so entry 1
    // still means prop 1 when a pick returns an index.
    std::vector<Prop> props(2);
    props[0].pos = camera.target;
    props[1].pos = eye;
    const std::vector<Vec2> marks = project_props_to_screen(props, camera, kAspect, kRect);
    ASSERT_EQ(marks.size(), 2u);
    EXPECT_NEAR(marks[0].y, 300.0f, 1e-3f);
    EXPECT_EQ(marks[1], (Vec2{kInf, kInf}));

    std::vector<CtrlPt> ctrl(2);
    ctrl[0].pos = camera.target;
    ctrl[1].pos = eye;
    EXPECT_EQ(project_control_points_to_screen(ctrl, camera, kAspect, kRect)[1], (Vec2{kInf, kInf}));

    // Fill forms reuse the caller's list.
    std::vector<Vec2> reused(10, Vec2{1.0f});
    // The list arrives with ten stale entries and must end with just the one visible point, so
    // filling has to replace the contents instead of appending to them.
    project_points_to_screen(points, camera, kAspect, kRect, reused);
    EXPECT_EQ(reused, visible);

    // Above the view's centre on screen is up, which is smaller y.
    const ScreenRect offset{{100.0f, 50.0f}, {900.0f, 650.0f}};
    // The rectangle runs from (100, 50) to (900, 650), so its centre is (500, 350). A point 10
    // above the target keeps x at 500 and must land at a y below 350.
    const std::vector<Vec3> up = {camera.target + Vec3{0.0f, 10.0f, 0.0f}};
    const Vec2 p = project_points_to_screen(up, camera, kAspect, offset).at(0);
    EXPECT_NEAR(p.x, 500.0f, 1e-2f);
    EXPECT_LT(p.y, 350.0f);
}

TEST(PickNearestScreenPoint, RadiusTiesAndPointsBehindTheEye) {
    const Vec2 pointer{100.0f, 100.0f};
    struct Row {
        std::string name;
        std::vector<Vec2> points;
        std::optional<std::size_t> expected;
    };
    // The radius is 10 and includes its edge: (110, 100) is exactly 10 from the pointer and
    // counts. In the tie row the distances are about 141, 6 and 6, and the first of the two sixes,
    // index 1, wins.
    const std::vector<Row> rows = {
        {"exactly the radius", {{110.0f, 100.0f}}, 0},
        {"just past it", {{110.001f, 100.0f}}, std::nullopt},
        {"equal distances: the earlier", {{200.0f, 0.0f}, {100.0f, 106.0f}, {106.0f, 100.0f}}, 1},
        {"a strictly nearer later point", {{108.0f, 100.0f}, {103.0f, 100.0f}}, 1},
        {"only a point behind the eye", {{kInf, kInf}}, std::nullopt},
        {"nothing", {}, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(pick_nearest_screen_point(row.points, pointer, 10.0f), row.expected);
    }
    // The continuation keeps a first hit unless something is strictly nearer.
    const std::vector<Vec2> rest = {{104.0f, 100.0f}, {102.0f, 100.0f}};
    // The points in rest are numbered from 5, and the hit to beat is index 4 at distance 4. Their
    // distances are 4 and 2, so the second, 5 + 1 = 6, wins; in the next call the hit to beat is
    // already at 2, and equality does not replace it.
    EXPECT_EQ(nearest_vec2_within_radius(rest, 5, pointer, 10.0f, 4.0f, 4), 6u);
    EXPECT_EQ(nearest_vec2_within_radius(rest, 5, pointer, 10.0f, 2.0f, 4), 4u);
}

// What the view gets from the split pair.
std::optional<std::size_t> pick_road(const std::vector<std::vector<ScreenPolyline>>& candidates, Vec2 pointer) {
    // The first call yields a starting hit with its index, and the search goes on from the
    // candidate after it. With no starting hit there is nothing to continue from, and the subspan
    // would have no index to start at.
    const std::optional<PolylineHit> first = polyline_set_distances(candidates, pointer);
    if (!first) return std::nullopt;
    return nearest_polyline_set_within(std::span(candidates).subspan(first->index + 1), *first, pointer);
}

TEST(PickRoad, NearestRoadWithinEightPixels) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Vec2 pointer{0.0f, 0.0f};
    // A horizontal line at height y from x = -50 to 50.
    auto line_at = [](float y) { return std::vector<ScreenPolyline>{{{-50.0f, y}, {50.0f, y}}}; };
    struct Row {
        std::string name;
        std::vector<std::vector<ScreenPolyline>> candidates;
        std::optional<std::size_t> expected;
    };
    const std::vector<Row> rows = {
        {"8 px away", {line_at(8.0f)}, 0},
        {"8.01 px away", {line_at(8.01f)}, std::nullopt},
        {"an empty polyline never", {{ScreenPolyline{}}, {}}, std::nullopt},
        {"5 px then 3 px: the second", {line_at(5.0f), line_at(-3.0f)}, 1},
        {"equal distances: the earlier", {line_at(4.0f), line_at(-4.0f)}, 0},
        {"a one-point polyline counts as a point", {{ScreenPolyline{{6.0f, 0.0f}}}}, 0},
        {"a degenerate segment uses the point distance", {{ScreenPolyline{{0.0f, 7.0f}, {0.0f, 7.0f}}}}, 0},
        {"a NaN distance is passed over", {{ScreenPolyline{{nan, 0.0f}, {nan, 1.0f}}}, line_at(2.0f)}, 1},
        {"the nearer piece of a road counts", {{ScreenPolyline{{100.0f, 100.0f}}, ScreenPolyline{{0.0f, 1.0f}}}}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(pick_road(row.candidates, pointer), row.expected);
    }
    // Both ends coincide, so there is no direction to project on and the distance is that to the
    // point: 3, 4, 5. In the next line the nearest spot on the endless line would be 4 away, but
    // the segment begins at x = 0.
    EXPECT_FLOAT_EQ(point_segment_distance({3.0f, 4.0f}, {0.0f, 0.0f}, {0.0f, 0.0f}), 5.0f);
    EXPECT_FLOAT_EQ(point_segment_distance({-3.0f, 4.0f}, {0.0f, 0.0f}, {10.0f, 0.0f}), 5.0f) << "held to the end";
}

TEST(BrushCircle, ClosesSeenFromAboveAndLeavesOutWhatIsBehindTheEye) {
    const HeightGrid terrain = flat_terrain();
    OrbitCamera above;
    above.pitch = 1.5f;
    above.distance = 400.0f;
    // A pitch of 1.5 radians is just short of straight down, and from 400 away the whole circle is
    // in front of the eye. 64 steps plus a repeat of the first point make 65, which closes the
    // outline.
    const std::vector<Vec2> ring = brush_circle_screen_points({0.0f, 0.0f}, 30.0f, terrain, above, kAspect, kRect);
    ASSERT_EQ(ring.size(), 65u);
    EXPECT_NEAR(ring.front().x, ring.back().x, 1e-4f);
    EXPECT_NEAR(ring.front().y, ring.back().y, 1e-4f);

    // From inside the circle, looking down at an angle, the points behind the eye go.
    OrbitCamera inside;
    inside.distance = 20.0f;
    const float radius = 100.0f;
    const std::vector<Vec2> part = brush_circle_screen_points({0.0f, 0.0f}, radius, terrain, inside, kAspect, kRect);
    const Mat4 vp = camera_view_projection(inside, kAspect);
    std::size_t in_front = 0;
    // Counts the expected points independently: 65 angles, with 0 and 64 the same direction, at a
    // height of 0.3, kept when the clip w is clearly positive.
    for (int i = 0; i <= 64; ++i) {
        const float a = static_cast<float>(i) / 64.0f * 6.2831855f;
        const Vec4 clip = vp * Vec4{radius * std::cos(a), 0.3f, radius * std::sin(a), 1.0f};
        if (clip.w > 1e-6f) ++in_front;
    }
    // These two bounds prove that the camera really splits the circle. If all points or none were
    // in front, the size comparison would say nothing about leaving points out.
    EXPECT_GT(in_front, 0u);
    EXPECT_LT(in_front, 65u);
    EXPECT_EQ(part.size(), in_front);
}

TEST(PanelLists, Builders) {
    std::vector<Road> roads(5);
    roads[1].kind = RoadKind::Shortcut;
    roads[3].kind = RoadKind::Shortcut;
    roads[4].kind = RoadKind::Pit;
    // The numbers are a start and an end past the last road. The indices returned count from the
    // start of the whole list, an end of 99 is held to the five roads, and a start after the end
    // gives nothing.
    EXPECT_EQ(collect_shortcut_indices(roads, 0, 5), (std::vector<std::uint64_t>{1, 3}));
    EXPECT_EQ(collect_shortcut_indices(roads, 2, 99), (std::vector<std::uint64_t>{3}));
    EXPECT_TRUE(collect_shortcut_indices(roads, 4, 2).empty());

    Doc doc = default_doc();
    Layout named;
    named.name = "Club";
    doc.layouts = {named, Layout{}};
    // Three names are asked of two layouts: the range is not cut to the document, and the index
    // past the end still gets a name.
    EXPECT_EQ(collect_layout_names(doc, 0, 3), (std::vector<std::string>{"Club", "Full circuit", "Full circuit"}));
    EXPECT_TRUE(collect_layout_names(doc, 2, 2).empty());
    EXPECT_TRUE(collect_layout_names(doc, 3, 1).empty());

    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<Vec3> profile = {{0, 1, 5}, {1, 2, 10}, {2, 3, 15}, {3, 4, nan}, {4, 5, 10.5f}};
    // The third component is tested against the window, both ends included, and the first two are
    // returned. 5, 10 and 10.5 pass, 15 is too large, and NaN fails as it compares false with
    // everything.
    EXPECT_EQ(collect_profile_points_in_window(profile, 5.0f, 10.5f),
              (std::vector<Vec2>{{0, 1}, {1, 2}, {4, 5}}));

    const std::vector<Vec3> positions = {{1, 2, 3}, {4, 5, 6}};
    for (const RoadKind kind : {RoadKind::Main, RoadKind::Shortcut, RoadKind::Pit}) {
        const std::vector<CtrlPt> pts = positions_to_control_points(positions, kind);
        ASSERT_EQ(pts.size(), 2u);
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(pts[i].pos, positions[i]);
            EXPECT_EQ(pts[i].width, kind == RoadKind::Pit ? 8.0f : 12.0f);
            EXPECT_EQ(pts[i].bank_deg, 0.0f);
            EXPECT_FALSE(pts[i].style);
        }
    }

    std::vector<AreaRoad> area(2);
    area[0].inside = {{1, 1}};
    area[1].inside = {{2, 2}, {3, 3}};
    // The pieces come back in the order of the picks, so road 1 precedes road 0, and the pick of 5
    // is skipped because there are two roads.
    const std::vector<std::uint64_t> picks = {1, 0, 5};
    EXPECT_EQ(picked_road_pieces(picks, area), (std::vector<std::vector<Vec2>>{{{2, 2}, {3, 3}}, {{1, 1}}}));
}

TEST(LazyLayers, FillOnlyAnEmptySlot) {
    const HeightGrid terrain = flat_terrain();
    Layer<float> sculpt;
    empty_sculpt_layer(sculpt, terrain);
    ASSERT_TRUE(sculpt);
    EXPECT_EQ(grid_shape(*sculpt), grid_shape(terrain));
    EXPECT_EQ(sculpt->data, std::vector<float>(terrain.data.size(), 0.0f));
    const Layer<float> kept = sculpt;
    EXPECT_EQ(empty_sculpt_layer(sculpt, terrain), kept) << "the same handle";

    Layer<std::array<std::uint8_t, 4>> paint;
    default_ground_paint_layer(paint, terrain);
    ASSERT_TRUE(paint);
    EXPECT_EQ(*paint, ground_paint_for_terrain(terrain, nullptr));
    const auto paint_kept = paint;
    EXPECT_EQ(default_ground_paint_layer(paint, terrain), paint_kept);
}

}  // namespace
}  // namespace korvath
