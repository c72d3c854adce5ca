/*
 * Checks the 3D view from its arithmetic up to whole frames. Tests of the camera, overlays and
 * profile cursor call one function on values built by hand, and those on ViewBench add an App
 * whose camera looks down on flat ground. ViewFrames goes through show_viewport: a test writes
 * mouse and key state into the host's io, runs frame(), then looks at what changed in app. Input
 * takes effect when a frame runs, so a press and its release need a frame each, and the window
 * needs an earlier frame before the pointer can be over it. Whether a click reaches the ground
 * hangs on doc.terrain, loaded_terrain and area_rx together.
 */
#include "viewport.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "doc_actions.hpp"
#include "frame.hpp"
#include "jobs.hpp"
#include "status_bar.hpp"
#include "view_fixtures.hpp"

namespace korvath {
namespace {

using test::ViewBench;

// A drag in progress, with just the button, the movement and shift filled in. The pointer and
// hovered keep their defaults, which is enough for apply_camera_drag but not for the tools'
// handlers; ViewBench::drag_at serves those.
ViewResponse dragging(Button b, Vec2 delta, bool shift = false) {
    ViewResponse r;
    r.dragged[static_cast<std::size_t>(b)] = true;
    r.down[static_cast<std::size_t>(b)] = true;
    r.drag_delta = delta;
    r.shift = shift;
    return r;
}

TEST(ViewCamera, DragOrbitsWithTheSecondaryButtonAndPansWithMiddleOrShift) {
    OrbitCamera cam;
    cam.yaw = 0.8f;
    cam.pitch = 0.6f;
    // 100 points turn the yaw from 0.8 to 0.3, so the rate is 0.005 rad per point, and a drag to
    // the right lowers the yaw.
    apply_camera_drag(cam, dragging(Button::Secondary, Vec2{100.0f, 0.0f}), 600.0f);
    EXPECT_FLOAT_EQ(cam.yaw, 0.3f);
    EXPECT_EQ(cam.target, Vec3{0.0f});
    // Far more than a full turn, so the pitch ends exactly on its upper limit of 1.55, just short
    // of straight down (about 1.571). The opposite drag ends on 0.05, still a little above level.
    apply_camera_drag(cam, dragging(Button::Secondary, Vec2{0.0f, 1e6f}), 600.0f);
    EXPECT_EQ(cam.pitch, 1.55f);
    apply_camera_drag(cam, dragging(Button::Secondary, Vec2{0.0f, -1e6f}), 600.0f);
    EXPECT_EQ(cam.pitch, 0.05f);

    struct Row {
        std::string name;
        ViewResponse response;
        bool pans;
    };
    const std::vector<Row> rows = {
        {"middle", dragging(Button::Middle, Vec2{1.0f, 0.0f}), true},
        {"middle with shift", dragging(Button::Middle, Vec2{1.0f, 0.0f}, true), true},
        {"shift and secondary", dragging(Button::Secondary, Vec2{1.0f, 0.0f}, true), true},
        {"primary", dragging(Button::Primary, Vec2{1.0f, 0.0f}), false},
        {"primary with shift", dragging(Button::Primary, Vec2{1.0f, 0.0f}, true), false},
    };
    // Each row starts from a fresh camera, so the target shows whether that row panned. Yaw and
    // pitch must stay put in every row: shift turns the secondary button's orbit into a pan and
    // does not add one to it.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        OrbitCamera c;
        c.yaw = 0.0f;
        c.distance = 300.0f;
        const OrbitCamera before = c;
        apply_camera_drag(c, row.response, 600.0f);
        // 300 m away in a 600 point view: tan 30 deg metres per point.
        EXPECT_FLOAT_EQ(c.target.x, row.pans ? -0.5773503f : 0.0f);
        EXPECT_EQ(c.target.z, 0.0f);
        EXPECT_EQ(c.yaw, before.yaw);
        EXPECT_EQ(c.pitch, before.pitch);
    }
    // A view of no height pans as one of 1 point.
    OrbitCamera flat;
    flat.yaw = 0.0f;
    // Metres per point are 2 * distance * tan 30 deg / height. A height of 0 would divide by zero;
    // taken as 1 it gives about 346 m for the one point dragged.
    apply_camera_drag(flat, dragging(Button::Middle, Vec2{0.0f, 1.0f}), 0.0f);
    EXPECT_FLOAT_EQ(flat.target.z, -300.0f * 2.0f * 0.5773503f);
}

TEST(ViewCamera, ZoomIsHeldToItsLimits) {
    OrbitCamera cam;
    cam.distance = 300.0f;
    // Zoom multiplies the distance by exp(-0.002 * scroll): 100 gives exp(-0.2), so 300 m becomes
    // about 245.6 m.
    apply_zoom(cam, 100.0f);
    EXPECT_FLOAT_EQ(cam.distance, 300.0f * std::exp(-0.2f));
    // The factor underflows to 0 here and overflows to infinity for the opposite scroll, so the
    // limits of 5 and 10000 must hold for those results too.
    apply_zoom(cam, 1e6f);
    EXPECT_EQ(cam.distance, 5.0f);
    apply_zoom(cam, -1e6f);
    EXPECT_EQ(cam.distance, 10000.0f);
    // A NaN scroll must not get into the distance, since later zooms multiply it and could not
    // bring it back to a number.
    apply_zoom(cam, std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(cam.distance, 10000.0f);
}

TEST(ViewCamera, GroundClearanceTiltsUpInStepsUntilTheEyeIsTwoMetresAboveAHill) {
    // A 50 m hill on the +z side, where the eye looks from at yaw 0.
    const auto hill = test::terrain_of([](float, float z) { return z >= 50.0f ? 50.0f : 0.0f; });
    OrbitCamera cam;
    cam.target = Vec3{0.0f, 7.0f, 0.0f};
    cam.yaw = 0.0f;
    cam.pitch = 0.1f;
    cam.distance = 100.0f;
    // First the target drops from 7 to the ground under it, at 0. Then the pitch rises by 0.02 at
    // a time until the eye, 100 * sin(pitch) up, is at 52 or more: 0.54 gives 51.4, 0.56 gives
    // 53.1, so it stops after 23 steps.
    apply_ground_clearance(cam, *hill);
    EXPECT_EQ(cam.target.y, 0.0f);
    const float steps = (cam.pitch - 0.1f) / 0.02f;
    EXPECT_NEAR(steps, std::round(steps), 1e-3f);
    EXPECT_GT(steps, 10.0f);
    EXPECT_GE(camera_eye(cam).y, 52.0f);
    // One step back must be too low, which shows that the tilt stopped at the first pitch that was
    // enough.
    OrbitCamera lower = cam;
    lower.pitch -= 0.02f;
    EXPECT_LT(camera_eye(lower).y, 52.0f);

    // Nothing holds the eye up beyond 1.55.
    const auto wall = test::terrain_of([](float, float z) { return z >= 1.0f ? 5000.0f : 0.0f; });
    // With the eye 100 m from the target no pitch can lift it over 5000 m, so the search has to
    // end at the pitch limit instead of going on.
    apply_ground_clearance(cam, *wall);
    EXPECT_EQ(cam.pitch, 1.55f);
}

TEST(ViewCamera, NonFiniteGroundUnderTheTargetKeepsItsHeight) {
    const auto broken = test::terrain_of([](float, float) { return std::numeric_limits<float>::quiet_NaN(); });
    OrbitCamera cam;
    cam.target = Vec3{3.0f, 7.0f, 4.0f};
    const float pitch = cam.pitch;
    // Height under both the target and the eye is NaN. Neither may be used: a NaN in target.y
    // would spread to the eye and to everything drawn from it.
    apply_ground_clearance(cam, *broken);
    EXPECT_EQ(cam.target.y, 7.0f);
    EXPECT_EQ(cam.pitch, pitch);
}

TEST(ViewOverlays, RacingColoursRunFromBlueToRedAndIgnoreNaN) {
    std::vector<RacingPoint> line;
    // The NaN sits between good speeds, so it must be skipped wherever it comes in the line: the
    // range is still 10 to 40.
    for (const float v : {10.0f, 20.0f, std::numeric_limits<float>::quiet_NaN(), 30.0f, 40.0f}) {
        line.push_back({Vec3{0.0f}, v});
    }
    const SpeedRange range = racing_speed_range(line);
    EXPECT_EQ(range.min, 10.0f);
    EXPECT_EQ(range.range, 30.0f);
    // 25 is halfway, (25 - 10) / 30 = 0.5. The colour there is not the mean of the two ends, about
    // (138, 80, 148), so the ramp is not one straight blend from blue to red.
    EXPECT_EQ(racing_colour(25.0f, range), (Rgb8{145, 210, 65}));
    EXPECT_EQ(racing_colour(10.0f, range), (Rgb8{40, 110, 255}));
    EXPECT_EQ(racing_colour(40.0f, range), (Rgb8{235, 50, 40}));
    // Speeds above the range take the red end, and NaN takes the blue end, so no colour is
    // computed from a fraction outside 0 to 1.
    EXPECT_EQ(racing_colour(99.0f, range), (Rgb8{235, 50, 40}));
    EXPECT_EQ(racing_colour(std::numeric_limits<float>::quiet_NaN(), range), (Rgb8{40, 110, 255}));

    // With one speed throughout, max - min is 0. The range is held at 0.001 so that the division
    // stays finite, and each point gets fraction 0, the blue end.
    const std::vector<RacingPoint> same(4, RacingPoint{Vec3{0.0f}, 33.0f});
    const SpeedRange flat = racing_speed_range(same);
    EXPECT_EQ(flat.range, 0.001f);
    for (const RacingPoint& p : same) EXPECT_EQ(racing_colour(p.speed_mps, flat), (Rgb8{40, 110, 255}));
}

TEST(ViewOverlays, GatesJoinAnLeftDummyToItsRightPartner) {
    const auto dummies = [](std::vector<std::string> names) {
        std::vector<AcDummy> out;
        for (std::string& n : names) out.push_back(AcDummy{std::move(n), {}});
        return out;
    };
    using Pairs = std::vector<std::pair<std::size_t, std::size_t>>;
    EXPECT_EQ(gate_pairs(dummies({"AC_TIME_0_L", "AC_TIME_0_R"})), (Pairs{{0, 1}}));
    // A pair holds the left index first, whatever the order in the list: the left dummy is at 2
    // and the right one at 0.
    EXPECT_EQ(gate_pairs(dummies({"AC_TIME_0_R", "AC_START_0", "AC_TIME_0_L"})), (Pairs{{2, 0}}));
    EXPECT_TRUE(gate_pairs(dummies({"AC_TIME_0_L"})).empty());
    EXPECT_TRUE(gate_pairs(dummies({"AC_TIME_0_R"})).empty());
    // The whole name before the suffix has to agree, so AC_TIME_1 does not pair with AC_TIME_10.
    EXPECT_TRUE(gate_pairs(dummies({"AC_TIME_1_L", "AC_TIME_10_R", "AC_TIME_2_R"})).empty());
    // An empty stem still pairs, and of two right partners the first one wins.
    EXPECT_EQ(gate_pairs(dummies({"_L", "_R", "_R"})), (Pairs{{0, 1}}));

    AcDummy d;
    // The position is the translation part of the 4 x 4 matrix, at elements 12 to 14 of its 16.
    d.matrix[12] = 1.0f, d.matrix[13] = 2.0f, d.matrix[14] = 3.0f;
    EXPECT_EQ(dummy_position(d), (Vec3{1.0f, 2.0f, 3.0f}));
}

TEST_F(ViewBench, TerrainIsReadyOnlyForTheDocumentsSourceAndNoLoad) {
    EXPECT_TRUE(terrain_ready(app));
    const TerrainReal real{LatLon{45.6156, 9.2811}, 1500.0f};
    app.doc.terrain = real;
    EXPECT_FALSE(terrain_ready(app)) << "flat loaded, real wanted";
    app.loaded_terrain = real;
    EXPECT_TRUE(terrain_ready(app));
    TerrainReal off = real;
    // The smallest change a float can hold. Sources are compared exactly, without a tolerance, so
    // even this counts as another terrain.
    off.size_m = std::nextafter(real.size_m, 2000.0f);
    app.loaded_terrain = off;
    EXPECT_FALSE(terrain_ready(app)) << "one ulp of size_m";
    app.loaded_terrain = real;
    Channel<AreaLoadResult> load;
    // A receiver in area_rx is what marks a load as under way. The loaded terrain matches the
    // document at this point, so the receiver alone makes the terrain not ready.
    app.area_rx = std::move(load.receiver);
    EXPECT_FALSE(terrain_ready(app)) << "while loading";
    // The view's centre looks at flat ground and would give a hit; it is refused because of the
    // load.
    const ViewFrame frame = frame_of(click_at(Vec2{400.0f, 300.0f}));
    EXPECT_FALSE(ground_hit_under_pointer(app, frame, Vec2{400.0f, 300.0f}));
}

TEST_F(ViewBench, InputThatNeedsTheGroundIsToldApartPerTool) {
    app.doc.roads.push_back(Road{});
    app.doc.roads[0].points = {CtrlPt{Vec3{0.0f}, 12.0f, 0.0f, std::nullopt}};
    const Vec2 on_point = screen_of(Vec3{0.0f});
    // 100 points are about 58 m on the ground at this distance, well clear of the road point.
    const Vec2 away = on_point + Vec2{100.0f, 0.0f};
    const struct {
        const char* name;
        Tool tool;
        ViewResponse response;
        bool dragging_point;
        bool g;
        bool wants;
    } rows[] = {
        {"place a point", Tool::PlacePoints, click_at(away), false, false, true},
        {"click on a point", Tool::PlacePoints, click_at(on_point), false, false, false},
        {"place a prop", Tool::PlaceProps, click_at(away), false, false, true},
        {"select by a click", Tool::Select, click_at(away), false, false, false},
        {"start a point drag", Tool::Select, drag_at(Button::Primary, on_point, true), true, false, true},
        {"end a sketch", Tool::SketchRoad, drag_stop(Button::Primary), false, false, true},
        {"end an orbit in sketch", Tool::SketchRoad, drag_stop(Button::Secondary), false, false, false},
        {"start a sculpt stroke", Tool::Sculpt, drag_at(Button::Primary, away, true), false, false, true},
        {"go on painting", Tool::PaintGround, drag_at(Button::Primary, away), false, false, false},
        {"start a tree stroke", Tool::PaintTrees, drag_at(Button::Primary, away, true), false, false, true},
        {"orbit", Tool::Sculpt, drag_at(Button::Secondary, away, true), false, false, false},
        {"pick a road", Tool::PickRoads, click_at(away), false, false, false},
        {"G over the view", Tool::PickRoads, drag_at(Button::Secondary, away), false, true, true},
    };
    // The rows share one app, so tool and dragging_point are set anew for each. The marks are
    // prepared before the question is asked, in the same order as in ViewBench::run.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        app.tool = row.tool;
        app.dragging_point = row.dragging_point;
        const ViewFrame frame = frame_of(row.response);
        prepare_view_marks(app, frame);
        EXPECT_EQ(input_wants_ground(app, frame, row.g), row.wants);
    }
}

TEST_F(ViewBench, GroundHitUnderTheViewsCentreIsTheTarget) {
    app.camera.target = Vec3{30.0f, 0.0f, -20.0f};
    const ViewFrame frame = frame_of({});
    const std::optional<Vec3> hit = ground_hit_under_pointer(app, frame, Vec2{400.0f, 300.0f});
    ASSERT_TRUE(hit);
    EXPECT_NEAR(hit->x, 30.0f, 0.05f);
    EXPECT_NEAR(hit->z, -20.0f, 0.05f);
    // At the sky: no hit.
    app.camera.pitch = 0.05f;
    // The view looks down by only 0.05 rad, while its top edge lies about 30 degrees above its
    // axis, so this ray climbs and meets no ground.
    EXPECT_FALSE(ground_hit_under_pointer(app, frame_of({}), Vec2{400.0f, 1.0f}));
}

TEST(ViewProfile, CursorIsTheNearestSampleWithinHalfItsWidthAndTwentyMetres) {
    std::vector<RoadSample> samples;
    for (int i = 0; i <= 100; ++i) {
        RoadSample s;
        s.pos = Vec3{static_cast<float>(i), 0.0f, 0.0f};
        s.width = 10.0f;
        s.s = static_cast<float>(i);
        samples.push_back(s);
    }
    // The limit is 10 / 2 + 20 = 25 m. Sample 50 is about 24.9 m away and counts; at exactly 25 m,
    // on the next line, there is no cursor.
    EXPECT_EQ(profile_cursor_for_hit(samples, Vec3{50.2f, 0.0f, 24.9f}), 50.0f);
    EXPECT_FALSE(profile_cursor_for_hit(samples, Vec3{50.0f, 0.0f, 25.0f}));
    EXPECT_FALSE(profile_cursor_for_hit({}, Vec3{0.0f}));
    // Equal distances: the first.
    EXPECT_EQ(profile_cursor_for_hit(samples, Vec3{10.5f, 0.0f, 0.0f}), 10.0f);
}

// ---- Through real ImGui frames on the null host ----

struct ViewFrames : ViewBench {
    std::string text = "abc";

    // One frame of the editor's central area: optionally a text field (taking focus), then
    // the view in a window over the whole display.
    void frame(bool with_field = false) {
        host.begin_frame();
        begin_central_window();
        show_viewport(app, host);
        ImGui::End();
        if (with_field) {
            ImGui::SetNextWindowPos(ImVec2{900.0f, 100.0f});
            ImGui::Begin("panel");
            // Focus is asked for only while nothing is active; asking on each frame would keep
            // restarting the field's activation. The request reaches the InputText submitted next.
            if (!ImGui::IsAnyItemActive()) ImGui::SetKeyboardFocusHere();
            ImGui::InputText("##field", &text);
            ImGui::End();
        }
        host.end_frame();
    }

    // Sets the key's state until it is changed again. The view sees it at the next frame().
    void key(Key k, bool down) { host.io().KeysDown[key_scancode(k)] = down; }
};

TEST_F(ViewFrames, SecondaryDragOrbitsAndAPrimaryClickPlacesAPoint) {
    ImGuiIO& io = host.io();
    io.MousePos = ImVec2{400.0f, 300.0f};
    // ImGui finds the window under the pointer from windows it already knows, so the view has to
    // be shown before a press can land on it.
    frame();
    frame();
    const float yaw = app.camera.yaw;
    io.MouseDown[1] = true;
    frame();
    // Five moves of 10 points. If the first only starts the drag, 40 are left to turn the camera
    // by 0.2 rad; the check below asks for more than 0.15.
    for (int i = 1; i <= 5; ++i) {
        io.MousePos = ImVec2{400.0f + 10.0f * static_cast<float>(i), 300.0f};
        frame();
    }
    io.MouseDown[1] = false;
    frame();
    // Past the drag threshold (6 points) every move turns the camera; the first 10 points
    // only start the drag when ImGui reports it.
    EXPECT_LT(app.camera.yaw, yaw - 0.005f * 30.0f);
    EXPECT_FALSE(app.view.dragging[1]);
    EXPECT_TRUE(app.doc.roads.empty()) << "no secondary release places a point";

    app.tool = Tool::PlacePoints;
    io.MouseDown[0] = true;
    frame();
    io.MouseDown[0] = false;
    frame();
    ASSERT_EQ(app.doc.roads.size(), 1u);
    ASSERT_EQ(app.doc.roads[0].points.size(), 1u);
    // The click made both a road and its first point, and a single undo takes back the two
    // together.
    EXPECT_EQ(app.history.undo.size(), 1u);
}

TEST_F(ViewFrames, ViewKeysDoNothingWhileATextFieldTakesTyping) {
    app.doc.roads.push_back(Road{});
    app.doc.roads[0].points = {CtrlPt{Vec3{100.0f, 0.0f, 0.0f}, 12.0f, 0.0f, std::nullopt},
                               CtrlPt{Vec3{200.0f, 0.0f, 0.0f}, 12.0f, 0.0f, std::nullopt}};
    Prop prop;
    prop.model = "gen/lamp";
    app.doc.props.push_back(prop);
    app.selected_point = 0;
    app.tool = Tool::PlacePoints;
    host.io().MousePos = ImVec2{400.0f, 300.0f};
    // Keyboard focus asked for in one frame is taken up in a later one, so a few frames pass
    // before the field is typing.
    for (int i = 0; i < 4; ++i) frame(true);
    // Without this the checks below would not show that typing is what holds the keys back.
    ASSERT_TRUE(host.text_input_focused());
    const OrbitCamera camera = app.camera;
    for (const Key k : {Key::V, Key::G, Key::F, Key::S, Key::Delete}) key(k, true);
    frame(true);
    for (const Key k : {Key::V, Key::G, Key::F, Key::S, Key::Delete}) key(k, false);
    EXPECT_EQ(app.tool, Tool::PlacePoints);
    EXPECT_EQ(app.camera.target, camera.target);
    EXPECT_EQ(app.camera.distance, camera.distance);
    EXPECT_EQ(app.doc.roads[0].points.size(), 2u);
    EXPECT_TRUE(app.history.undo.empty());

    // Without the field the same keys act: S selects, Delete removes the point.
    for (int i = 0; i < 3; ++i) frame(false);
    ASSERT_FALSE(host.text_input_focused());
    key(Key::S, true);
    key(Key::Delete, true);
    frame(false);
    key(Key::S, false);
    key(Key::Delete, false);
    EXPECT_EQ(app.tool, Tool::Select);
    EXPECT_EQ(app.doc.roads[0].points.size(), 1u);
    EXPECT_EQ(app.history.undo.size(), 1u);
}

// A project file can hold a road of a million samples. Its centre line once went to ImGui
// in one call, whose scratch space on the stack (some 24 bytes a point) overflowed it.
TEST_F(ViewFrames, CentreLineOfAMillionSamplesIsDrawnWhole) {
    Road road;
    road.points = {CtrlPt{Vec3{0.0f, 0.0f, -500000.0f}, 12.0f, 0.0f, std::nullopt},
                   CtrlPt{Vec3{0.0f, 0.0f, 500000.0f}, 12.0f, 0.0f, std::nullopt}};
    // Put straight into the resolved roads, so the view draws it without the document holding such
    // a road.
    app.resolved_roads = {road};
    frame();
    const ImGuiWindow* central = ImGui::FindWindowByName("central");
    ASSERT_NE(central, nullptr);
    // Half of the road lies in front of the eye: hundreds of thousands of points, each
    // giving vertices.
    EXPECT_GT(central->DrawList->VtxBuffer.Size, 500000);
}

// Before the terrain is ready a click on the ground does nothing; the status bar says why,
// unless a failed load already shows its reason with Retry.
TEST_F(ViewFrames, AClickBeforeTheTerrainIsReadySaysSoInTheStatusBar) {
    app.tool = Tool::PlacePoints;
    // Kept alive to the end of the test with nothing sent, so the load stays under way for the
    // first click.
    Channel<AreaLoadResult> load;
    app.area_rx = std::move(load.receiver);
    ImGuiIO& io = host.io();
    io.MousePos = ImVec2{400.0f, 300.0f};
    // Press and release go into separate frames, because a click is complete only at the release.
    const auto click = [&] {
        io.MouseDown[0] = true;
        frame();
        io.MouseDown[0] = false;
        frame();
    };
    frame();
    click();
    EXPECT_TRUE(app.doc.roads.empty());
    EXPECT_EQ(app.status, kTerrainNotReadyForPick);

    app.status = "Loading the area failed: no network";
    // The state after a failed load: nothing under way, the document wanting a real place while
    // the flat ground is still loaded, and failed_area set. The terrain is as unready as before,
    // but now the status text must stay.
    app.area_rx.reset();
    app.doc.terrain = TerrainReal{LatLon{45.6156, 9.2811}, 1500.0f};
    app.failed_area = AreaLoadRequest{app.doc.terrain, true};
    click();
    EXPECT_TRUE(app.doc.roads.empty());
    EXPECT_EQ(app.status, "Loading the area failed: no network");

    // Ready again: the click places its point and says nothing.
    app.failed_area.reset();
    app.doc.terrain = TerrainFlat{};
    app.status.clear();
    click();
    EXPECT_EQ(app.doc.roads.size(), 1u);
    EXPECT_EQ(app.status, "");
}

// Offline, a real place's elevation download fails for good: a click that needs the ground
// and the export asked to wait for it, for ever, and their text replaced the real cause.
TEST_F(ViewFrames, AfterAFailedAreaLoadAClickAndTheExportSayItFailedWithRetry) {
    const std::string cause =
        "Could not download elevation (tile 15/17196/11731): Could not resolve host: tiles.example";
    app.tool = Tool::PlacePoints;
    app.doc.terrain = TerrainReal{LatLon{45.6156, 9.2811}, 1500.0f};
    app.area_request = AreaLoadRequest{app.doc.terrain, true};
    {
        // The error is sent before the receiver is handed over, so the single poll below finds it.
        // The sender is gone after this block, and the queued result must outlive it.
        Channel<AreaLoadResult> load;
        ASSERT_TRUE(load.sender.send(Error{cause}));
        app.area_rx = std::move(load.receiver);
    }
    poll_area_load(app, host);
    ASSERT_TRUE(app.failed_area);
    ASSERT_EQ(app.status, cause);

    ImGuiIO& io = host.io();
    io.MousePos = ImVec2{400.0f, 300.0f};
    frame();
    app.status = "Saved /tmp/track.korvath";  // another message has since replaced it
    io.MouseDown[0] = true;
    frame();
    io.MouseDown[0] = false;
    frame();
    EXPECT_TRUE(app.doc.roads.empty());
    // The status had been overwritten by then, so the cause has to come from somewhere other than
    // app.status.
    EXPECT_EQ(app.status, cause);

    app.status = "Saved /tmp/track.korvath";
    export_track(app, false);
    EXPECT_EQ(app.status, cause);
    EXPECT_EQ(app.export_error, cause);
    EXPECT_TRUE(status_row(app).retry);

    // Once Retry runs the load again (a load that never reports), waiting is what helps.
    JobServices held = real_job_services();
    // The job is dropped instead of run, so the retried load stays under way without touching the
    // network.
    held.start_thread = [](JobTask) {};
    app.services = std::make_shared<const JobServices>(std::move(held));
    retry_area_load(app);
    ASSERT_TRUE(app.area_rx);
    export_track(app, false);
    // A load under way takes precedence over the earlier failure: the message is now the one about
    // waiting, no longer the old cause.
    EXPECT_EQ(app.status, kTerrainNotReadyMessage);
    EXPECT_EQ(app.export_error, std::string(kTerrainNotReadyMessage));
    app.area_rx.reset();
}

TEST_F(ViewFrames, GFocusesOnTheGroundUnderThePointer) {
    app.camera.distance = 500.0f;
    host.io().MousePos = ImVec2{600.0f, 200.0f};
    frame();
    frame();
    // Worked out before the key press, because G moves the camera and the same pixel then shows
    // other ground.
    const std::optional<Vec3> ground = ground_hit_under_pointer(app, frame_of({}), Vec2{600.0f, 200.0f});
    ASSERT_TRUE(ground);
    key(Key::G, true);
    frame();
    key(Key::G, false);
    EXPECT_EQ(app.camera.distance, 120.0f);
    EXPECT_NEAR(app.camera.target.x, ground->x, 1e-3f);
    EXPECT_NEAR(app.camera.target.z, ground->z, 1e-3f);
    // Makes sure that the point lies well away from the old target at the origin; otherwise the
    // two checks above could pass with a camera that had not moved.
    EXPECT_GT(std::abs(ground->x) + std::abs(ground->z), 50.0f);

    // Over the sky nothing moves.
    app.camera.pitch = 0.05f;
    host.io().MousePos = ImVec2{400.0f, 2.0f};
    frame();
    // Taken after a frame with the new pitch, so whatever a plain frame does to the camera is
    // already in it and a difference can only come from the frame with G.
    const OrbitCamera before = app.camera;
    key(Key::G, true);
    frame();
    key(Key::G, false);
    EXPECT_EQ(app.camera.target, before.target);
    EXPECT_EQ(app.camera.distance, before.distance);
}

}  // namespace
}  // namespace korvath
