// The terrain brushes over a flat 513 x 513 terrain with a 12 m plateau around the origin:
// layer identity per step, one undo step per stroke, Flatten's target, the tree target,
// layers of another shape, the time step, right drags, the brush outline; and one stroke
// through real ImGui frames.
#include "brush_tools.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "grid.hpp"
#include "ground.hpp"
#include "preview.hpp"
#include "rebuild_caches_access.hpp"
#include "terrain.hpp"
#include "view_fixtures.hpp"
#include "workers.hpp"

namespace korvath {
namespace {

using test::kViewRect;

constexpr Vec2 kCentre{400.0f, 300.0f};  // the view's centre: the ground under the target
constexpr Vec2 kSky{400.0f, 2.0f};       // the top row, with the camera tilted to the horizon

// 513 x 513 nodes 3.90625 m apart from (-1000, -1000); 12 m within 60 m of the origin.
HeightGrid plateau_terrain(std::uint64_t n = 513) {
    HeightGrid g;
    g.origin = Vec2{-1000.0f};
    g.spacing = 2000.0f / static_cast<float>(n - 1);
    g.nx = g.nz = n;
    for (std::uint64_t row = 0; row < n; ++row) {
        for (std::uint64_t col = 0; col < n; ++col) {
            const float x = g.origin.x + static_cast<float>(col) * g.spacing;
            const float z = g.origin.y + static_cast<float>(row) * g.spacing;
            g.data.push_back(std::abs(x) < 60.0f && std::abs(z) < 60.0f ? 12.0f : 0.0f);
        }
    }
    return g;
}

// The same nodes all at 0 m.
HeightGrid level_grid_like(const HeightGrid& like) {
    HeightGrid g = like;
    std::fill(g.data.begin(), g.data.end(), 0.0f);
    return g;
}

template <class T>
Layer<T> filled_layer(const HeightGrid& like, T value) {
    Grid<T> g{like.origin, like.spacing, like.nx, like.nz, std::vector<T>(like.data.size(), value)};
    return make_layer(std::move(g));
}

struct Brushes : test::ViewBench {
    Brushes() { install(plateau_terrain()); }

    void install(HeightGrid heights) {
        auto grid = std::make_shared<const HeightGrid>(std::move(heights));
        app.base_terrain = grid;
        app.terrain = std::make_shared<const HeightGrid>(*grid);  // no sculpting yet
    }

    static ViewResponse at(Vec2 p, float dt, bool start = false, bool shift = false) {
        ViewResponse r = drag_at(Button::Primary, p, start);
        r.dt = dt;
        r.shift = shift;
        return r;
    }

    // A stroke of `frames` dragged frames at `p`, then the stop.
    void stroke(Vec2 p, int frames, float dt = 1.0f / 60.0f, bool shift = false) {
        for (int i = 0; i < frames; ++i) run(at(p, dt, i == 0, shift), handle_brush_tool);
        run(drag_stop(Button::Primary), handle_brush_tool);
    }

    // The raw pointer and data of the tool's layer, for identity checks.
    std::pair<const void*, const void*> layer_of(Tool tool) const {
        switch (tool) {
            case Tool::Sculpt: return {app.doc.sculpt.get(), app.doc.sculpt->data.data()};
            case Tool::PaintGround: return {app.doc.paint.get(), app.doc.paint->data.data()};
            default: return {app.doc.tree_density.get(), app.doc.tree_density->data.data()};
        }
    }

    void give_all_layers() {
        app.doc.sculpt = filled_layer(*app.base_terrain, 0.0f);
        app.doc.paint = filled_layer(*app.terrain, std::array<std::uint8_t, 4>{255, 0, 0, 0});
        app.doc.tree_density = filled_layer(*app.terrain, std::uint8_t{0});
    }

    // The sculpt offset at the node nearest to the origin.
    float centre_offset() const {
        const SculptGrid& g = *app.doc.sculpt;
        return g.data[(g.nz / 2) * g.nx + g.nx / 2];
    }
};

const Tool kBrushes[] = {Tool::Sculpt, Tool::PaintGround, Tool::PaintTrees};

std::string name_of(Tool t) {
    return t == Tool::Sculpt ? "Sculpt" : t == Tool::PaintGround ? "PaintGround" : "PaintTrees";
}

TEST_F(Brushes, EveryStepLeavesANewHandleFirstCopiedThenMoved) {
    for (const Tool tool : kBrushes) {
        SCOPED_TRACE(name_of(tool));
        give_all_layers();
        app.tool = tool;
        app.doc.tree_density = filled_layer(*app.terrain, std::uint8_t{0});
        const auto [old_handle, old_data] = layer_of(tool);
        const Doc before = app.doc;

        run(at(kCentre, 0.05f, true), handle_brush_tool);
        ASSERT_TRUE(app.stroke_snapshot.has_value());
        const auto [h1, d1] = layer_of(tool);
        EXPECT_NE(h1, old_handle);
        EXPECT_NE(d1, old_data) << "the first step copies: the snapshot shares the layer";
        EXPECT_TRUE(*app.stroke_snapshot == before) << "the snapshot still reads the old values";
        EXPECT_FALSE(app.doc == before);

        for (int i = 0; i < 3; ++i) {
            const auto [h_prev, d_prev] = layer_of(tool);
            run(at(kCentre, 0.05f), handle_brush_tool);
            const auto [h, d] = layer_of(tool);
            EXPECT_NE(h, h_prev) << "a new handle every step";
            EXPECT_EQ(d, d_prev) << "later steps move the grid";
        }
        run(drag_stop(Button::Primary), handle_brush_tool);
    }
}

TEST_F(Brushes, UndoAfterAStrokeRestoresTheDocumentInOneStep) {
    give_all_layers();
    for (const Tool tool : kBrushes) {
        SCOPED_TRACE(name_of(tool));
        app.tool = tool;
        app.paint_trees_per_ha = 200.0f;
        const Doc before = app.doc;
        const std::size_t steps = app.history.undo.size();
        stroke(kCentre, 10);
        EXPECT_FALSE(app.stroke_snapshot.has_value());
        ASSERT_EQ(app.history.undo.size(), steps + 1) << "one undo step per stroke";
        ASSERT_TRUE(undo(app.history, app.doc));
        EXPECT_TRUE(app.doc == before) << "the three layers included";
        EXPECT_EQ(app.doc.sculpt, before.sculpt);
        EXPECT_EQ(app.doc.paint, before.paint);
        EXPECT_EQ(app.doc.tree_density, before.tree_density);
    }

    // Over the sky: no step, no repaint, no undo step.
    app.tool = Tool::Sculpt;
    app.camera.pitch = 0.3f;
    const std::size_t steps = app.history.undo.size();
    const int repaints = host.repaint_requests();
    const Doc before = app.doc;
    stroke(kSky, 10);
    EXPECT_EQ(app.history.undo.size(), steps);
    EXPECT_TRUE(app.doc == before);
    EXPECT_EQ(host.repaint_requests(), repaints);
}

TEST_F(Brushes, FlattenStartedOverTheSkyLevelsThePlateauTowardsZero) {
    app.tool = Tool::Sculpt;
    app.sculpt_mode = SculptMode::Flatten;
    app.brush_target = 7.0f;
    app.camera.pitch = 0.3f;
    run(at(kSky, 0.1f, true), handle_brush_tool);
    EXPECT_EQ(app.brush_target, 0.0f);
    EXPECT_FALSE(app.doc.sculpt) << "nothing under the pointer, nothing made";
    app.camera.pitch = 1.5f;  // looking down on the plateau
    for (int i = 0; i < 10; ++i) run(at(kCentre, 0.1f), handle_brush_tool);
    ASSERT_TRUE(app.doc.sculpt);
    EXPECT_LT(12.0f + centre_offset(), 1.0f) << "the plateau's centre went down towards 0 m";
    EXPECT_GE(12.0f + centre_offset(), -1e-3f) << "never past the target";

    // Started on the plateau, Flatten holds it at its own height.
    run(drag_stop(Button::Primary), handle_brush_tool);
    app.doc.sculpt.reset();
    run(at(kCentre, 0.1f, true), handle_brush_tool);
    EXPECT_NEAR(app.brush_target, 12.0f, 1e-3f);
}

TEST_F(Brushes, TreeTargets) {
    EXPECT_EQ(tree_paint_target(80.0f, true), 0);
    EXPECT_EQ(tree_paint_target(250.0f, true), 0);
    EXPECT_EQ(tree_paint_target(80.0f, false), 82);
    EXPECT_EQ(tree_paint_target(250.0f, false), 255);
    EXPECT_EQ(tree_paint_target(900.0f, false), 255);
    EXPECT_EQ(tree_paint_target(-5.0f, false), 0);
    EXPECT_EQ(tree_paint_target(std::nanf(""), false), 0);

    // Shift erases whatever the density.
    app.tool = Tool::PaintTrees;
    app.paint_trees_per_ha = 250.0f;
    app.brush_strength = 10.0f;
    app.doc.tree_density = filled_layer(*app.terrain, std::uint8_t{200});
    stroke(kCentre, 5, 0.1f, true);
    const DensityGrid& g = *app.doc.tree_density;
    EXPECT_EQ(g.data[(g.nz / 2) * g.nx + g.nx / 2], 0);
    EXPECT_EQ(g.data[0], 200) << "outside the brush";
}

TEST_F(Brushes, LayersOfAnotherShapeAreReplacedOrResampled) {
    // Layers of the 513 x 513 terrain, then the terrain becomes 251 x 251.
    app.doc.sculpt = filled_layer(*app.base_terrain, 5.0f);
    app.doc.paint = filled_layer(*app.terrain, std::array<std::uint8_t, 4>{0, 0, 255, 0});
    app.doc.tree_density = filled_layer(*app.terrain, std::uint8_t{100});
    install(plateau_terrain(251));
    const GridShape shape = grid_shape(*app.terrain);

    for (const Tool tool : kBrushes) {
        SCOPED_TRACE(name_of(tool));
        app.tool = tool;
        stroke(kCentre, 2);
    }
    ASSERT_EQ(grid_shape(*app.doc.sculpt), shape);
    ASSERT_EQ(grid_shape(*app.doc.paint), shape);
    ASSERT_EQ(grid_shape(*app.doc.tree_density), shape);
    EXPECT_EQ(app.doc.sculpt->data.front(), 0.0f) << "Sculpt starts from zeros";
    EXPECT_EQ(app.doc.tree_density->data.front(), 0) << "Paint trees starts from zeros";
    EXPECT_EQ(app.doc.paint->data.front(), (std::array<std::uint8_t, 4>{0, 0, 255, 0}))
        << "Paint ground resamples the old weights";

    // A layer of the right node counts but a moved origin does not match either.
    HeightGrid moved = *app.terrain;
    moved.origin.x += 0.5f;
    app.doc.tree_density = filled_layer(moved, std::uint8_t{100});
    app.tool = Tool::PaintTrees;
    stroke(kCentre, 1);
    EXPECT_EQ(grid_shape(*app.doc.tree_density), shape);
}

// The first Paint ground step seeds the layer from the ground as shown: the last shaping's
// heights, whose embankments are steep enough for rock, not the flat heights under them.
TEST_F(Brushes, PaintGroundIsSeededFromTheShapedGround) {
    install(level_grid_like(*app.terrain));
    app.tool = Tool::PaintGround;
    // The plateau's edge at x = 60 m is as steep as an embankment.
    const std::uint64_t row = app.terrain->nz / 2;
    const auto edge = static_cast<std::uint64_t>((60.0f + 1000.0f) / app.terrain->spacing);
    auto rock_at_edge = [&] { return app.doc.paint->data[row * app.doc.paint->nx + edge][3]; };

    writable_caches(app).ui.shaped_terrain = std::make_shared<const HeightGrid>(plateau_terrain());
    writable_caches(app).ui.shaped_from = app.terrain;  // shaped from these heights and no roads
    paint_ground_stroke(app, -800.0f, -800.0f, 0.1f);
    ASSERT_TRUE(app.doc.paint);
    EXPECT_GT(rock_at_edge(), 200) << "the embankment keeps its rock";

    // A shaping of other heights (an earlier area of another size) is not the ground shown.
    app.doc.paint = {};
    writable_caches(app).ui.shaped_terrain = std::make_shared<const HeightGrid>(plateau_terrain(251));
    paint_ground_stroke(app, -800.0f, -800.0f, 0.1f);
    ASSERT_TRUE(app.doc.paint);
    EXPECT_EQ(rock_at_edge(), 0);
}

// The seed stays in the document, so it comes from the ground the roads and heights shape
// now, not from a shaping made before the last edit (still running, or not started while
// another stroke was held): the embankments of a road moved away kept their rock, the new
// ones got grass, and a cliff just sculpted was grass.
TEST_F(Brushes, PaintGroundSeedFollowsTheRoadsAndHeightsAsTheyAreNotAnOutOfDateShaping) {
    // A straight road 20 m above the level ground along z = 0, from x = -300 to 300 m: its
    // embankments, 20 m high over 20 m of blend, are steep enough for rock.
    const auto road_at = [](float z) {
        Road road;
        road.kind = RoadKind::Main;
        road.profile = default_profile();
        for (int k = 0; k < 4; ++k) {
            road.points.push_back(CtrlPt{Vec3{-300.0f + 200.0f * static_cast<float>(k), 20.0f, z}, 12.0f, 0.0f, std::nullopt});
        }
        return road;
    };
    const auto shape_now = [&] {
        HeightGrid shaped = *app.terrain;
        shaped.data = conform_terrain_to_roads(*app.terrain, app.resolved_roads);
        writable_caches(app).ui.shaped_terrain = std::make_shared<const HeightGrid>(std::move(shaped));
        writable_caches(app).ui.shaped_from = app.terrain;
        writable_caches(app).ui.shaped_roads = app.resolved_roads;
    };
    struct Row {
        const char* name;
        std::function<void()> edit;  // after the shaping
    };
    const Row rows[] = {
        {"a road moved", [&] {
             app.doc.roads = {road_at(400.0f)};
             rebuild_preview_scene(app);
         }},
        {"a road removed", [&] {
             app.doc.roads.clear();
             rebuild_preview_scene(app);
         }},
        {"a cliff sculpted", [&] {
             SculptGrid cliff = *filled_layer(*app.base_terrain, 0.0f);
             for (std::uint64_t i = 0; i < cliff.data.size(); ++i) cliff.data[i] = i % cliff.nx > cliff.nx / 2 ? 30.0f : 0.0f;
             app.doc.sculpt = make_layer(std::move(cliff));
             app.terrain = std::make_shared<const HeightGrid>(apply_sculpt_to_terrain(*app.base_terrain, app.doc.sculpt.get()));
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        install(level_grid_like(*app.terrain));
        app.doc.sculpt = {};
        app.doc.paint = {};
        app.doc.roads = {road_at(0.0f)};
        rebuild_preview_scene(app);
        shape_now();
        const PaintGrid stale = ground_paint_for_terrain(*app.caches().ui.shaped_terrain, nullptr);
        row.edit();

        app.tool = Tool::PaintGround;
        paint_ground_stroke(app, -800.0f, -800.0f, 0.0f);  // no time: only the seed
        ASSERT_TRUE(app.doc.paint);
        HeightGrid expected = *app.terrain;
        expected.data = conform_terrain_to_roads(*app.terrain, app.resolved_roads);
        const PaintGrid now = ground_paint_for_terrain(expected, nullptr);
        ASSERT_FALSE(now == stale) << "the edit changes the automatic paint";
        EXPECT_TRUE(*app.doc.paint == now);
        // The ground shaped here is the one shown until the next shaping arrives.
        ASSERT_TRUE(app.caches().ui.shaped_terrain);
        EXPECT_TRUE(app.caches().ui.shaped_terrain->data == expected.data);
        paint_ground_stroke(app, -800.0f, -800.0f, 0.0f);
        EXPECT_TRUE(*app.doc.paint == now) << "a layer already there is kept";
    }
}

// The first Paint ground step of a layer seeded the paint from the ground shaped to every
// road, on the UI thread, when the last shaping was out of date: a quarter of a second on a
// 5 km track. The shaping goes to the workers and the dabs wait for it; the document ends
// as the seed and the dabs made it at once. Here the pool's one helper is held up until the
// test lets it go, so what happens meanwhile is seen.
TEST_F(Brushes, FirstPaintGroundStepsWaitForTheSeedShapedOnTheWorkers) {
    Workers pool(1);
    app.workers = &pool;
    struct Restore {  // whatever fails, nothing of the pool's outlives it
        App& app;
        ~Restore() {
            app.paint_seed.reset();
            app.workers = nullptr;
        }
    } restore{app};
    struct Gate {  // opened at the latest when the row ends, so the helper never hangs
        std::promise<void> promise;
        std::shared_future<void> future = promise.get_future().share();
        bool open = false;
        void release() {
            if (!open) promise.set_value();
            open = true;
        }
        ~Gate() { release(); }
    };
    install(level_grid_like(*app.terrain));
    Road road;  // 20 m above the ground along z = 0: steep embankments, rock on them
    road.kind = RoadKind::Main;
    road.profile = default_profile();
    for (int k = 0; k < 4; ++k) {
        const Vec3 at_k{-300.0f + 200.0f * static_cast<float>(k), 20.0f, 0.0f};
        road.points.push_back(CtrlPt{at_k, 12.0f, 0.0f, std::nullopt});
    }
    app.doc.roads = {road};
    rebuild_preview_scene(app);
    app.tool = Tool::PaintGround;
    app.brush_radius_m = 60.0f;
    app.paint_channel = 2;

    // What the stroke must leave: the automatic paint of the conformed ground, then the dabs.
    HeightGrid shaped = *app.terrain;
    shaped.data = conform_terrain_to_roads(*app.terrain, app.resolved_roads);
    const std::optional<Vec3> hit = brush_point(app, frame_of(at(kCentre, 0.05f)));
    ASSERT_TRUE(hit.has_value());
    const auto painted = [&](int dabs) {
        PaintGrid p = ground_paint_for_terrain(shaped, nullptr);
        for (int i = 0; i < dabs; ++i) paint_ground_brush(p, hit->x, hit->z, 60.0f, 2, app.brush_strength, 0.05f);
        return p;
    };

    struct Row {
        const char* name;
        int dabs_before_release;  // dragged frames while the helper is held up
        bool release_first;       // let the helper go before the stroke ends
    };
    for (const Row row : {Row{"a long stroke", 3, true}, Row{"a stroke shorter than the shaping", 2, false}}) {
        SCOPED_TRACE(row.name);
        app.doc.paint = {};
        writable_caches(app).ui.shaped_terrain.reset();
        app.history = {};
        Task<void> hold;
        Gate gate;
        hold = pool.start([go = gate.future] { go.wait(); });

        for (int i = 0; i < row.dabs_before_release; ++i) run(at(kCentre, 0.05f, i == 0), handle_brush_tool);
        EXPECT_FALSE(app.doc.paint) << "the dabs wait; nothing was shaped on this thread";
        EXPECT_FALSE(app.caches().ui.shaped_terrain);
        ASSERT_TRUE(app.paint_seed);
        EXPECT_EQ(app.paint_seed->dabs.size(), static_cast<std::size_t>(row.dabs_before_release));

        int dabs = row.dabs_before_release;
        if (row.release_first) {
            gate.release();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!app.paint_seed->heights.ready() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            ASSERT_TRUE(app.paint_seed->heights.ready());
            run(at(kCentre, 0.05f), handle_brush_tool);
            ++dabs;
            EXPECT_FALSE(app.paint_seed) << "the seed is in";
            ASSERT_TRUE(app.doc.paint);
            EXPECT_TRUE(*app.doc.paint == painted(dabs));
        }
        run(drag_stop(Button::Primary), handle_brush_tool);
        if (!row.release_first) gate.release();
        EXPECT_FALSE(app.paint_seed);
        ASSERT_TRUE(app.doc.paint);
        EXPECT_TRUE(*app.doc.paint == painted(dabs));
        ASSERT_TRUE(app.caches().ui.shaped_terrain);
        EXPECT_TRUE(app.caches().ui.shaped_terrain->data == shaped.data) << "the ground shaped is the one shown";
        EXPECT_EQ(app.history.undo.size(), 1u) << "one stroke, one undo step";
        hold.get();
    }

    // With the shaping current the first step paints at once.
    app.doc.paint = {};
    run(at(kCentre, 0.05f, true), handle_brush_tool);
    EXPECT_FALSE(app.paint_seed);
    ASSERT_TRUE(app.doc.paint);
    EXPECT_TRUE(*app.doc.paint == painted(1));
    run(drag_stop(Button::Primary), handle_brush_tool);
}

TEST_F(Brushes, StepsFollowTimeCappedAtATenthOfASecond) {
    app.tool = Tool::Sculpt;
    give_all_layers();
    const ViewFrame frame = frame_of(at(kCentre, 0.1f));
    const std::optional<Vec3> hit = brush_point(app, frame);
    ASSERT_TRUE(hit.has_value());
    SculptGrid expected = *app.doc.sculpt;
    apply_sculpt_brush(expected, *app.base_terrain, hit->x, hit->z, sculpt_brush_of(app), 0.1f);

    run(at(kCentre, 0.5f, true), handle_brush_tool);
    EXPECT_TRUE(*app.doc.sculpt == expected) << "a 0.5 s frame applies 0.1 s";
    run(drag_stop(Button::Primary), handle_brush_tool);

    // Holding still: every frame a step and a repaint, raising in proportion to time.
    app.doc.sculpt = filled_layer(*app.base_terrain, 0.0f);
    const int repaints = host.repaint_requests();
    for (int i = 0; i < 30; ++i) run(at(kCentre, 1.0f / 60.0f, i == 0), handle_brush_tool);
    const float half_second = centre_offset();
    for (int i = 0; i < 30; ++i) run(at(kCentre, 1.0f / 60.0f), handle_brush_tool);
    EXPECT_GT(half_second, 0.0f);
    EXPECT_NEAR(centre_offset(), 2.0f * half_second, 1e-4f);
    EXPECT_EQ(host.repaint_requests(), repaints + 60);

    // A right drag never starts a stroke.
    run(drag_stop(Button::Primary), handle_brush_tool);
    const Doc before = app.doc;
    const std::size_t steps = app.history.undo.size();
    for (int i = 0; i < 5; ++i) {
        ViewResponse r = drag_at(Button::Secondary, kCentre, i == 0);
        r.dt = 0.05f;
        run(r, handle_brush_tool);
        EXPECT_FALSE(app.stroke_snapshot.has_value());
    }
    run(drag_stop(Button::Secondary), handle_brush_tool);
    EXPECT_TRUE(app.doc == before);
    EXPECT_EQ(app.history.undo.size(), steps);
}

TEST_F(Brushes, OutlineFollowsTheGroundUnderThePointer) {
    std::vector<Vec2> points;
    ViewResponse hover;
    hover.hovered = true;
    hover.pointer = kCentre;
    for (const Tool tool : kBrushes) {
        SCOPED_TRACE(name_of(tool));
        app.tool = tool;
        brush_circle_points(app, frame_of(hover), points);
        ASSERT_EQ(points.size(), 65u);
        // Around the centre, about radius 30 m across at 300 m looking down.
        EXPECT_NEAR(points.front().x, points.back().x, 1e-3f);
        EXPECT_GT(points[0].x, kCentre.x);
    }
    app.tool = Tool::PlacePoints;
    brush_circle_points(app, frame_of(hover), points);
    EXPECT_TRUE(points.empty()) << "only the brush tools";

    app.tool = Tool::Sculpt;
    const OrbitCamera camera = app.camera;
    app.camera.target = Vec3{500.0f, 0.0f, 500.0f};  // off the plateau
    app.camera.distance = 5.0f;
    app.camera.pitch = 0.05f;
    app.brush_radius_m = 300.0f;
    brush_circle_points(app, frame_of(hover), points);
    EXPECT_GT(points.size(), 0u);
    EXPECT_LT(points.size(), 65u) << "points behind the eye are left out";

    app.camera = camera;
    app.loaded_terrain = TerrainReal{LatLon{45.0, 9.0}, 2000.0f};
    brush_circle_points(app, frame_of(hover), points);
    EXPECT_TRUE(points.empty()) << "none while the terrain is not ready";
}

// ---- Through real ImGui frames ----

struct BrushFrames : Brushes {
    void frame() {
        host.begin_frame();
        begin_central_window();
        show_viewport(app, host);
        outline_colour_seen = false;
        const ImDrawList& list = *ImGui::GetWindowDrawList();
        for (const ImDrawVert& v : list.VtxBuffer) outline_colour_seen = outline_colour_seen || v.col == kBrushCircleColour;
        ImGui::End();
        host.end_frame();
    }
    bool outline_colour_seen = false;
};

TEST_F(BrushFrames, APrimaryDragSculptsAsOneUndoStepAndTheOutlineFollows) {
    app.tool = Tool::Sculpt;
    ImGuiIO& io = host.io();
    io.MousePos = ImVec2{kCentre.x, kCentre.y};
    frame();
    frame();
    EXPECT_TRUE(outline_colour_seen) << "the outline over the ground";
    io.MouseDown[0] = true;
    for (int i = 0; i <= 8; ++i) {
        io.MousePos = ImVec2{kCentre.x + 2.0f * static_cast<float>(i), kCentre.y};
        frame();
    }
    EXPECT_TRUE(app.stroke_snapshot.has_value());
    io.MouseDown[0] = false;
    frame();
    EXPECT_FALSE(app.stroke_snapshot.has_value());
    ASSERT_TRUE(app.doc.sculpt);
    EXPECT_GT(centre_offset(), 0.0f) << "raised";
    EXPECT_EQ(app.history.undo.size(), 1u);

    // A tool switch in the middle of a stroke still ends it with its undo step.
    io.MouseDown[0] = true;
    for (int i = 0; i <= 8; ++i) {
        io.MousePos = ImVec2{kCentre.x - 2.0f * static_cast<float>(i), kCentre.y};
        frame();
    }
    app.tool = Tool::Select;
    frame();
    EXPECT_FALSE(app.stroke_snapshot.has_value());
    EXPECT_EQ(app.history.undo.size(), 2u);
    io.MouseDown[0] = false;
    frame();
}

}  // namespace
}  // namespace korvath
