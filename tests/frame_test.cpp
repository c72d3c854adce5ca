// The frame update step by step on the null host: job results, layer identity, the stroke
// preview's gate, the shortcuts' gating, the menus' entries, the status row and the panels'
// rectangles.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <unistd.h>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "actions.hpp"
#include "app.hpp"
#include "geo/test_server.hpp"
#include "image_codec.hpp"
#include "temp_dir.hpp"
#include "buildable_track.hpp"
#include "frame.hpp"
#include "host_null.hpp"
#include "jobs.hpp"
#include "menus.hpp"
#include "panel_layout.hpp"
#include "picking.hpp"
#include "preview.hpp"
#include "rebuild_caches_access.hpp"
#include "status_bar.hpp"
#include "viewport.hpp"

namespace korvath {
namespace {

using namespace std::chrono_literals;

// The jobs the app asked to start, in the order it asked. None of them runs; the tests read the
// vector's size to prove that a step started a job or did not.
struct HeldTasks {
    std::vector<JobTask> tasks;
};

// A square grid of n by n heights, all zero, from (-10, -10) in steps of 5. With n = 4 it holds 16
// heights and reaches from -10 to 5 on both axes.
HeightGrid level_grid(std::uint64_t n) {
    HeightGrid g;
    g.origin = Vec2{-10.0f, -10.0f};
    g.spacing = 5.0f;
    g.nx = n;
    g.nz = n;
    g.data.assign(n * n, 0.0f);
    return g;
}

// Members are built in the order declared and destroyed in reverse: host has to exist before
// create_app takes it, and app goes away before the host and the cache directory do.
struct FrameFixture : ::testing::Test {
    test::TempDir cache;  // outlives the App, whose map may still write to it
    NullHost host;
    App app = create_app(host);
    // Shared, because the start function inside app.services keeps its own handle. This member is
    // destroyed before app, so a plain member would leave that function with a dangling list.
    std::shared_ptr<HeldTasks> held = std::make_shared<HeldTasks>();

    FrameFixture() {
        // Nothing a test does reaches past this machine or into the user's cache.
        const std::string nowhere = "http://127.0.0.1:" + std::to_string(test::closed_port());
        app.geo.elevation_url = nowhere + "/";
        app.geo.roads_url = nowhere;
        app.geo.map_tiles_url = nowhere + "/{z}/{x}/{y}.png";
        app.geo.cache_dir = cache.path();
        // Jobs are held, never run: each test decides what their channels carry.
        JobServices s = real_job_services();
        // A copy of the handle, so that the lambda captures the list itself and not the fixture.
        auto tasks = held;
        s.start_thread = [tasks](JobTask t) { tasks->tasks.push_back(std::move(t)); };
        // The services are held as const, so replacing one function means building a whole new
        // table and swapping the pointer. The other functions stay the real ones.
        app.services = std::make_shared<const JobServices>(std::move(s));
    }
    // A held task keeps the services that hold the tasks: break the ring.
    ~FrameFixture() override { held->tasks.clear(); }

    // Lets a test play the part of a job: the receiver goes where the app polls for it, and the
    // test keeps the sender. While the sender lives with nothing sent, the job counts as running;
    // a sender that goes out of scope unsent leaves a closed, empty channel, which is how the
    // tests make a job that died.
    template <class T>
    Sender<T> pending(std::optional<Receiver<T>>& rx) {
        Channel<T> channel;
        // Overwrites whatever receiver was there, so a job started earlier can no longer deliver
        // its result.
        rx = std::move(channel.receiver);
        return std::move(channel.sender);
    }

    // One whole frame. Keys and mouse state have to be written to host.io() before the call,
    // because begin_frame is where ImGui takes them in.
    void frame() {
        host.begin_frame();
        update(app, host);
        host.end_frame();
    }

    // Tells whether the window was part of the latest frame. ImGui keeps a window it has seen
    // once, so finding it by name is not enough; Active is set again only by a Begin in the
    // current frame. A window that was never begun gives null.
    bool window_drawn(const char* name) const {
        ImGuiWindow* w = ImGui::FindWindowByName(name);
        return w != nullptr && w->Active;
    }
};

// ---- Terrain shaping ----

TEST_F(FrameFixture, ShapeResultOfAnEarlierBaseTerrainIsDroppedAndTheNextJobStartsThatFrame) {
    // Cleared first, so that the dirty flag which starts the next job comes from
    // install_height_grid.
    app.terrain_dirty = false;
    Sender<ShapeResult> tx = pending(app.shape_rx);
    ShapeResult old;
    // Stamped with the generation of this moment. The install below raises the app's counter by
    // one, so the result is one behind when it is polled.
    old.generation = app.shape_generation;
    ASSERT_TRUE(tx.send(std::move(old)));
    install_height_grid(app, level_grid(4));  // generation + 1, dirty
    const std::size_t jobs_before = held->tasks.size();

    // The poll takes the stale result out of the channel and installs nothing. The start step
    // after it then fills shape_rx again, so the new terrain does not wait another frame for its
    // job.
    poll_shaping(app);
    EXPECT_FALSE(app.terrain_items.has_value());
    EXPECT_FALSE(app.scene->terrain.has_value());
    preview_or_start_shaping(app, host);
    EXPECT_TRUE(app.shape_rx.has_value());
    EXPECT_FALSE(app.terrain_dirty);
    EXPECT_EQ(held->tasks.size(), jobs_before + 1);
}

TEST_F(FrameFixture, ShapeResultOfTheInstalledTerrainBecomesTheNextTerrainAndSceneryLists) {
    // Two rounds show the version counting: the first accepted result makes version 1, the second
    // makes 2, for the terrain and the scenery alike.
    for (std::uint64_t want = 1; want <= 2; ++want) {
        Sender<ShapeResult> tx = pending(app.shape_rx);
        ShapeResult r;
        r.generation = app.shape_generation;
        r.scenery_items.resize(3);
        // One cell that claims all three scenery items, the smallest split in which the cells'
        // counts add up to the list.
        r.tree_cells.resize(1);
        r.tree_cells[0].items = 3;
        r.shaped = std::make_shared<const HeightGrid>(level_grid(4));
        // Taken before r is moved away. The check further down compares addresses, so it proves
        // that the very same grid was kept and not a copy.
        const HeightGrid* shaped = r.shaped.get();
        ASSERT_TRUE(tx.send(std::move(r)));
        poll_shaping(app);
        EXPECT_FALSE(app.shape_rx.has_value());
        EXPECT_EQ(app.caches().ui.shaped_terrain.get(), shaped) << "the heights shown, kept for painting";
        ASSERT_TRUE(app.scene->terrain && app.scene->scenery);
        EXPECT_EQ(app.scene->terrain->version, want);
        EXPECT_EQ(app.scene->terrain->items->size(), 1u);
        EXPECT_EQ(app.scene->scenery->version, want);
        EXPECT_EQ(app.scene->scenery->items->size(), 3u);
        // The next shaping is handed the trees shown, by cell, to keep what did not move.
        const std::shared_ptr<const TreeCellItems> kept = shaping_input(app).kept_trees;
        ASSERT_TRUE(kept);
        // Compares handles: the scene and the next job's input share one list of items.
        EXPECT_EQ(kept->items, app.scene->scenery->items);
        ASSERT_EQ(kept->cells.size(), 1u);
        EXPECT_EQ(kept->cells[0].items, 3u);
    }
    // A shaping job that ends without sending leaves everything as it was.
    { Sender<ShapeResult> dropped = pending(app.shape_rx); }
    // The sender died at the end of its block, so the poll finds a closed channel. It clears the
    // receiver and leaves the version at 2.
    poll_shaping(app);
    EXPECT_FALSE(app.shape_rx.has_value());
    EXPECT_EQ(app.scene->terrain->version, 2u);
    // A new base terrain makes the remembered shaped heights wrong, so the install drops them at
    // once instead of waiting for the next shaping result.
    install_height_grid(app, level_grid(4));
    EXPECT_FALSE(app.caches().ui.shaped_terrain) << "those heights are gone";
}

// While a brush is held the terrain is previewed without a shaping job. Painting keeps the
// shaped heights (a road's embankment stays); sculpting shows the heights it changes.
TEST_F(FrameFixture, APaintStrokesPreviewKeepsTheShapedGroundAndASculptStrokesShowsItsHeights) {
    install_height_grid(app, level_grid(4));
    HeightGrid embankment = level_grid(4);
    // Index 5 in a grid 4 wide is column 1 of row 1, a single inner point raised to 3 above ground
    // that is otherwise level.
    embankment.data[5] = 3.0f;
    // Written straight into the cache, as if a shaping job had delivered these heights. The base
    // terrain stays level, so the highest vertex tells which of the two grids a preview was built
    // from.
    writable_caches(app).ui.shaped_terrain = std::make_shared<const HeightGrid>(embankment);
    // A snapshot being present is what marks a stroke as held. It turns preview_or_start_shaping
    // from starting a job to building a preview.
    app.stroke_snapshot = app.doc;
    for (const Tool tool : {Tool::PaintGround, Tool::PaintTrees, Tool::Sculpt}) {
        SCOPED_TRACE(static_cast<int>(tool));
        app.tool = tool;
        app.terrain_dirty = true;
        // Set back to the clock's epoch, so that the wait since the previous tool's preview does
        // not hold this one back.
        app.last_preview = {};
        preview_or_start_shaping(app, host);
        ASSERT_TRUE(app.terrain_items && app.terrain_items->items->size() == 1);
        // The search starts at 0, the height of level ground. The two painting tools must find the
        // embankment's 3, and sculpting must find nothing above 0.
        float highest = 0.0f;
        for (const Vertex& v : app.terrain_items->items->front().mesh->vertices) highest = std::max(highest, v.pos.y);
        EXPECT_EQ(highest, tool == Tool::Sculpt ? 0.0f : 3.0f);
    }
}

// ---- Area loads ----

TEST_F(FrameFixture, FailedAreaLoadKeepsItsRequestUntilRetryReloadsWithTheSameRoadsChoice) {
    const TerrainSrc place = TerrainReal{LatLon{45.0, 9.0}, 800.0f};
    app.doc.terrain = place;
    // With closed_empty the sender is dropped without a result, so the app has to supply a text of
    // its own; otherwise the error's text is shown as it came.
    struct Row {
        const char* name;
        bool closed_empty;
        std::string status;
    };
    for (const Row& row : {Row{"failure", false, "Could not download elevation (tile 15/1/2): 404"},
                           Row{"closed", true, "Loading the area failed unexpectedly."}}) {
        SCOPED_TRACE(row.name);
        app.failed_area.reset();
        // A failed load carries no request with it. The poll takes the source and the roads choice
        // from area_request, so both have to be set as a real start would have set them.
        app.area_request = AreaLoadRequest{place, true};
        {
            // The inner block ends the sender's life before the poll. A result that was sent can
            // still be received after that; without one the channel reads as closed.
            Sender<AreaLoadResult> tx = pending(app.area_rx);
            if (!row.closed_empty) { ASSERT_TRUE(tx.send(Error{row.status})); }
        }
        poll_area_load(app, host);
        EXPECT_FALSE(app.area_rx.has_value());
        EXPECT_EQ(app.status, row.status);
        ASSERT_TRUE(app.failed_area.has_value());
        EXPECT_TRUE(terrain_sources_equal(app.failed_area->source, place));
        EXPECT_TRUE(app.failed_area->with_roads);
        EXPECT_TRUE(status_row(app).retry);

        // Later frames do not load the failed source again by themselves.
        const std::size_t jobs = held->tasks.size();
        // The document still names a source other than the loaded one, which by itself would start
        // a load. The remembered failure is what keeps these checks quiet; without it a dead
        // server would be asked again in each frame.
        for (int i = 0; i < 3; ++i) check_terrain_source(app);
        EXPECT_FALSE(app.area_rx.has_value());
        EXPECT_EQ(held->tasks.size(), jobs);

        // The retry moves the failed request back into area_request and forgets the failure, so
        // the Retry button goes away while the load runs.
        retry_area_load(app);
        EXPECT_TRUE(app.area_rx.has_value());
        EXPECT_EQ(held->tasks.size(), jobs + 1);
        EXPECT_TRUE(app.area_request.with_roads);
        EXPECT_FALSE(app.failed_area.has_value());
        EXPECT_FALSE(status_row(app).retry);
        // A click while the retry loads was refused; the load that then comes in writes no
        // text, so the refusal stays until another text replaces it.
        report_failure(app, std::string(kTerrainNotReadyForPick));
        {
            // Replaces the receiver of the held retry job, which would never answer, with a
            // channel the test can feed.
            Sender<AreaLoadResult> tx = pending(app.area_rx);
            // No roads in the result, although the request asked for them: what the poll does
            // depends on the data that arrives. This is why it writes no status text here.
            ASSERT_TRUE(tx.send(AreaData{level_grid(3), place, std::nullopt}));
        }
        poll_area_load(app, host);
        EXPECT_EQ(app.status, kTerrainNotReadyForPick);
        // The successful load made the place the loaded terrain. Set back to flat, the next row
        // again begins with a document whose source is not loaded.
        app.loaded_terrain = TerrainFlat{};
    }
}

TEST_F(FrameFixture, PendingAreaLoadAndExportAskForAFrameAfter100Ms) {
    // The sender is kept alive and unused, so the load stays pending through the poll. The poll
    // asks for a later frame, because with no input nothing else would bring the app back to look
    // at the channel.
    Sender<AreaLoadResult> area = pending(app.area_rx);
    poll_area_load(app, host);
    EXPECT_EQ(host.last_repaint_delay(), std::optional{100ms});
    EXPECT_EQ(host.delayed_repaints(), 1);
    Sender<ExportResult> out = pending(app.export_rx);
    poll_export(app, host);
    // The count goes from 1 to 2: the two polls ask separately, and neither takes the other's
    // request as its own.
    EXPECT_EQ(host.delayed_repaints(), 2);
    EXPECT_TRUE(app.area_rx && app.export_rx);
}

TEST_F(FrameFixture, AreaLoadWithRoadsStartsTheDocumentOverOnTheArea) {
    const TerrainSrc place = TerrainReal{LatLon{45.0, 9.0}, 800.0f};
    const OsmRoad road{"primary", {Vec2{-100.0f, 0.0f}, Vec2{100.0f, 0.0f}}};
    // The tool after the load depends on both the roads found and the tool before. With roads it
    // becomes PickRoads; with none, PickRoads falls back to Select since there is nothing to pick,
    // and another tool such as Sculpt stays.
    struct Row {
        const char* name;
        std::vector<OsmRoad> roads;
        Tool tool_before;
        Tool tool_after;
    };
    for (const Row& row : {Row{"no roads", {}, Tool::PickRoads, Tool::Select},
                           Row{"no roads, other tool", {}, Tool::Sculpt, Tool::Sculpt},
                           Row{"two roads", {road, road}, Tool::Sculpt, Tool::PickRoads}}) {
        SCOPED_TRACE(row.name);
        // Emptied for each row, so that the undo size checked below counts this load alone.
        app.history = {};
        app.tool = row.tool_before;
        // The document is filled with roads, a bridge, a layout's shortcuts and a sculpt layer,
        // and the app with an old error and a selected point, so that each clearing done by the
        // load can be seen.
        app.doc.roads.resize(2);
        app.doc.roads[0].points.resize(3);
        app.doc.bridges.resize(1);
        app.doc.layouts.resize(1);
        app.doc.layouts[0].shortcuts = {1};
        app.doc.sculpt = make_layer(SculptGrid{Vec2{0.0f}, 1.0f, 2, 2, std::vector<float>(4, 1.0f)});
        app.export_error = "old";
        app.selected_point = 1;
        app.camera.target = Vec3{5.0f, 0.0f, 5.0f};
        // Remembered because the load must install a new base terrain, which raises the generation
        // by one and makes shaping results still under way stale.
        const std::uint64_t generation = app.shape_generation;
        Sender<AreaLoadResult> tx = pending(app.area_rx);
        // An empty list of roads is still a result with roads, unlike std::nullopt, and it starts
        // the document over just the same.
        ASSERT_TRUE(tx.send(AreaData{level_grid(3), place, row.roads}));

        poll_area_load(app, host);
        EXPECT_EQ(app.shape_generation, generation + 1);
        EXPECT_TRUE(terrain_sources_equal(app.loaded_terrain, place));
        EXPECT_TRUE(terrain_sources_equal(app.doc.terrain, place));
        EXPECT_EQ(app.area_roads.size(), row.roads.size());
        EXPECT_TRUE(app.picked_roads.empty());
        // The whole change is one undo step, so a single undo brings the former document back.
        EXPECT_EQ(app.history.undo.size(), 1u);
        EXPECT_TRUE(app.doc.roads.empty());
        EXPECT_TRUE(app.doc.bridges.empty());
        // The layout itself stays; its list of shortcuts is what gets emptied.
        EXPECT_TRUE(app.doc.layouts[0].shortcuts.empty());
        EXPECT_FALSE(app.doc.sculpt || app.doc.paint || app.doc.tree_density);
        EXPECT_FALSE(app.export_error.has_value());
        EXPECT_FALSE(app.selected_point.has_value());
        EXPECT_EQ(app.tool, row.tool_after);
        // The text is the same for zero roads: the first two rows read "Loaded 0 roads."
        EXPECT_EQ(app.status, "Loaded " + std::to_string(row.roads.size()) +
                                  " roads. Click the roads that form your circuit, in order.");
        EXPECT_EQ(app.camera.target, Vec3{0.0f});
        // The camera's distance is the 800 of the area's source, and its target is the origin
        // instead of the (5, 0, 5) set above.
        EXPECT_EQ(app.camera.distance, 800.0f);
    }
}

TEST_F(FrameFixture, AreaLoadWithoutRoadsLeavesTheDocumentAlone) {
    const TerrainSrc place = TerrainReal{LatLon{45.0, 9.0}, 800.0f};
    app.doc.roads.resize(1);
    app.status = "kept";
    app.tool = Tool::PickRoads;
    app.area_roads.resize(2);
    Sender<AreaLoadResult> tx = pending(app.area_rx);
    // std::nullopt says that the load was for heights alone. The document then keeps its road, and
    // no undo step is pushed.
    ASSERT_TRUE(tx.send(AreaData{level_grid(3), place, std::nullopt}));
    poll_area_load(app, host);
    EXPECT_TRUE(terrain_sources_equal(app.loaded_terrain, place));
    EXPECT_EQ(app.doc.roads.size(), 1u);
    EXPECT_TRUE(app.history.undo.empty());
    // The roads offered for picking belonged to the area before, so they go even though this load
    // brings no others. That leaves PickRoads with nothing to pick, and the tool becomes Select.
    EXPECT_TRUE(app.area_roads.empty());
    EXPECT_EQ(app.tool, Tool::Select);
    EXPECT_EQ(app.status, "kept");
    // The camera is not moved to the 800 that a load with roads sets for the same place.
    EXPECT_EQ(app.camera.distance, 300.0f);
}

TEST_F(FrameFixture, DocumentTerrainSourceOtherThanTheLoadedOneStartsItsLoadOnce) {
    app.doc.terrain = TerrainReal{LatLon{45.0, 9.0}, 800.0f};
    check_terrain_source(app);
    ASSERT_TRUE(app.area_rx.has_value());
    // A source that the document itself names is loaded for its heights alone. With roads, the
    // result would start over the very document that asked for it.
    EXPECT_FALSE(app.area_request.with_roads);
    const std::size_t jobs = held->tasks.size();
    check_terrain_source(app);  // the load runs: nothing again
    EXPECT_EQ(held->tasks.size(), jobs);
}

// ---- Exports and drive preparation ----

TEST_F(FrameFixture, ExportResultTexts) {
    // The status carries the prefix "Export failed: ", while export_error holds the bare reason,
    // or nothing after a success.
    struct Row {
        const char* name;
        std::optional<ExportResult> result;  // none: the channel closes empty
        std::string status;
        std::optional<std::string> error;
    };
    // The wording follows the path's ending, compared with case: "out/t.zip" is called packed,
    // while "out/t.ZIP" and "out/my_track" get the folder's text. An error with a cause is joined
    // by a colon, "creating /ro/t" and "Read-only file system" becoming one line.
    const std::vector<Row> rows = {
        {"zip", ExportDone{"out/t.zip", "1.1"}, "Packed version 1.1 as out/t.zip. Drag it into Content Manager to install.",
         std::nullopt},
        {"zip in capitals is a folder's text", ExportDone{"out/t.ZIP", "1.1"},
         "Exported version 1.1 to out/t.ZIP. Copy the folder into assettocorsa/content/tracks/.", std::nullopt},
        {"folder", ExportDone{"out/my_track", "2.0"},
         "Exported version 2.0 to out/my_track. Copy the folder into assettocorsa/content/tracks/.", std::nullopt},
        {"failure", ExportResult{Error{"boom"}}, "Export failed: boom", "boom"},
        {"failure with the system's reason",
         ExportResult{Error{"creating /ro/t", std::make_shared<const Error>(Error{"Read-only file system"})}},
         "Export failed: creating /ro/t: Read-only file system", "creating /ro/t: Read-only file system"},
        {"closed", std::nullopt, "Export failed: Export stopped unexpectedly.", "Export stopped unexpectedly."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // An old error for each row to get rid of: a success has to clear it and a failure has to
        // replace it.
        app.export_error = "earlier";
        {
            // The sender's block closes before the poll, so the row without a result reaches the
            // app as a job that stopped unexpectedly.
            Sender<ExportResult> tx = pending(app.export_rx);
            if (row.result) { ASSERT_TRUE(tx.send(*row.result)); }
        }
        poll_export(app, host);
        EXPECT_FALSE(app.export_rx.has_value());
        EXPECT_EQ(app.status, row.status);
        EXPECT_EQ(app.export_error, row.error);
    }
}

TEST_F(FrameFixture, FailedOrClosedDrivePreparationForgetsTheCarFile) {
    for (bool closed : {false, true}) {
        SCOPED_TRACE(closed ? "closed" : "failure");
        // Set again in each round, because the failure before has just cleared it.
        app.car_path = "my/car.glb";
        {
            Sender<DrivePrepResult> tx = pending(app.drive_prep_rx);
            if (!closed) { ASSERT_TRUE(tx.send(Error{"Could not load car: no scene"})); }
        }
        poll_drive_preparation(app);
        EXPECT_FALSE(app.drive_prep_rx.has_value());
        EXPECT_FALSE(app.car_path.has_value());
        EXPECT_FALSE(app.drive.has_value());
        // Both ways of failing share the prefix; only the reason differs, with a fixed text when
        // the job sent none.
        EXPECT_EQ(app.status, closed ? "Test drive failed: Test drive stopped unexpectedly."
                                     : "Test drive failed: Could not load car: no scene");
    }
}

TEST_F(FrameFixture, PreparedDriveInstallsTheDriveAndKeepsTheCar) {
    // Has to come before the poll, which may open the audio. The last argument 0 keeps a driver
    // the environment already names; otherwise the dummy one lets the test run without a sound
    // device.
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    auto car = std::make_shared<const CarModel>();
    Sender<DrivePrepResult> tx = pending(app.drive_prep_rx);
    ASSERT_TRUE(tx.send(DrivePrep{DriveSession{}, car}));
    poll_drive_preparation(app);
    EXPECT_TRUE(app.drive.has_value());
    // The car is compared by handle: the app keeps the loaded model itself and not a copy of it.
    EXPECT_EQ(app.car, car);
    // Audio can be missing on the machine, and the drive starts all the same, so the volume is
    // checked only when there is audio.
    if (app.audio) { EXPECT_EQ(app.audio->params->volume.load(), 0.7f); }
}

// ---- Layers and the stroke preview ----

TEST_F(FrameFixture, LayerChangesAreToldByIdentity) {
    // Makes a new handle with each call, so two calls with the same value give layers of equal
    // content but different identity.
    auto paint = [](std::uint8_t v) {
        return make_layer(PaintGrid{Vec2{0.0f}, 1.0f, 2, 2, std::vector<std::array<std::uint8_t, 4>>(4, {v, 0, 0, 0})});
    };
    // Three by three points 1000 apart cover -1000 to 1000 on both axes. All nine carry the same
    // value, so any terrain point inside is raised by exactly v.
    auto sculpt = [](float v) { return make_layer(SculptGrid{Vec2{-1000.0f}, 1000.0f, 3, 3, std::vector<float>(9, v)}); };

    // The first check may find something to note after create_app, so its outcome is thrown away.
    // From here on the flag shows just the changes made by the test.
    check_layer_changes(app);  // what create_app left
    app.terrain_dirty = false;
    check_layer_changes(app);
    EXPECT_FALSE(app.terrain_dirty) << "absent and absent are the same";

    app.doc.paint = paint(1);
    check_layer_changes(app);
    EXPECT_TRUE(app.terrain_dirty) << "absent to present";
    app.terrain_dirty = false;
    check_layer_changes(app);
    EXPECT_FALSE(app.terrain_dirty) << "the same handle";
    // The content is not compared, so equal pixels under a new handle still count as a change. An
    // edit has to bring a new handle to be noticed, and needless work is the price of an
    // accidental one.
    app.doc.paint = paint(1);
    check_layer_changes(app);
    EXPECT_TRUE(app.terrain_dirty) << "a new handle with equal content";
    app.terrain_dirty = false;
    // The reset frees the layer's last owner. What the app remembers of it has then expired, and
    // that must not be mistaken for having seen no layer before.
    app.doc.paint.reset();
    check_layer_changes(app);
    EXPECT_TRUE(app.terrain_dirty) << "present to absent, though the seen layer expired";

    app.terrain_dirty = false;
    // Kept to show that a sculpt change replaces the terrain object. The new heights are the base
    // plus the layer, 0 + 2 = 2, and the base grid itself is not touched, so later layers start
    // from the same ground.
    const auto terrain_before = app.terrain;
    app.doc.sculpt = sculpt(2.0f);
    check_layer_changes(app);
    EXPECT_TRUE(app.terrain_dirty);
    EXPECT_NE(app.terrain, terrain_before);
    EXPECT_EQ(app.terrain->data[0], 2.0f);
    EXPECT_EQ(app.base_terrain->data[0], 0.0f);
}

TEST_F(FrameFixture, StrokePreviewWaits50MsAndStartsNoJobUntilTheStrokeEnds) {
    app.stroke_snapshot = clone_doc(app.doc);
    app.terrain_dirty = true;
    // The wait is counted from the last preview, so setting it to now makes the first one due 50
    // ms into the stroke.
    app.last_preview = host.now();
    struct Step {
        std::chrono::milliseconds at;
        std::optional<std::uint64_t> version;
    };
    // Each row is measured from the start of the stroke.
    const HostClock::time_point start = app.last_preview;
    // At 49 ms nothing is shown yet. At 50 ms the first preview comes and the wait starts again;
    // at 99 ms just 49 ms have passed since, so version 1 stays, and at 100 ms version 2 follows.
    for (const Step& s : {Step{49ms, std::nullopt}, Step{50ms, 1}, Step{99ms, 1}, Step{100ms, 2}}) {
        SCOPED_TRACE(s.at.count());
        host.set_now(start + s.at);
        preview_or_start_shaping(app, host);
        if (s.version) {
            ASSERT_TRUE(app.scene->terrain.has_value());
            EXPECT_EQ(app.scene->terrain->version, *s.version);
        } else {
            EXPECT_FALSE(app.scene->terrain.has_value());
        }
        // A preview must leave the flag set, because that flag is what starts the real shaping job
        // once the stroke is over.
        EXPECT_TRUE(app.terrain_dirty);
        EXPECT_FALSE(app.shape_rx.has_value());
    }
    EXPECT_EQ(app.last_preview, start + 100ms);
    EXPECT_FALSE(app.scene->scenery.has_value()) << "the scenery stays as it was";
    // The preview covers the full grid, one vertex for each of its 513 by 513 heights, and not a
    // coarser one.
    EXPECT_EQ(app.scene->terrain->items->front().mesh->vertices.size(), 513u * 513u);
    EXPECT_TRUE(app.scene->terrain->items->front().grid);

    // Dropping the snapshot ends the stroke. The very next call starts the job, without waiting
    // for the 50 ms, and only then clears the flag.
    app.stroke_snapshot.reset();
    preview_or_start_shaping(app, host);
    EXPECT_TRUE(app.shape_rx.has_value());
    EXPECT_FALSE(app.terrain_dirty);
}

// With a paint layer a sculpt stroke's previews keep the ground material; a new paint
// layer, other ground names or no layer at all give the material made afresh.
TEST_F(FrameFixture, StrokePreviewsKeepTheGroundMaterialOnlyWhileItCannotChange) {
    // A copy and not a reference, because app.terrain is replaced further down while the original
    // heights are still needed for the grid's shape.
    const HeightGrid t = *app.terrain;
    // The paint grid has the terrain's own origin, spacing and size, one cell for each height,
    // with all the weight in the second ground.
    app.doc.paint = make_layer(PaintGrid{t.origin, t.spacing, t.nx, t.nz,
                                         std::vector<std::array<std::uint8_t, 4>>(t.data.size(), {0, 255, 0, 0})});
    app.stroke_snapshot = clone_doc(app.doc);
    // Runs one due preview and returns a copy of the material it put in the scene. The flag is set
    // and the clock moved by exactly the 50 ms wait in each call, so none is skipped.
    const auto preview = [&] {
        app.terrain_dirty = true;
        host.advance(50ms);
        preview_or_start_shaping(app, host);
        return std::get<MultilayerMaterial>(app.scene->terrain->items->front().material);
    };
    // The reference: the material built straight from the present terrain, paint and ground names,
    // with nothing kept from earlier previews.
    const auto fresh = [&] {
        return std::get<MultilayerMaterial>(
            terrain_scene_item(*app.terrain, app.doc.paint.get(), app.doc.ground).material);
    };
    // Compares names, pixels and factors and not handles, since a material made afresh has an
    // image object of its own even when it looks the same.
    const auto expect_as_fresh = [&](const MultilayerMaterial& got, const char* step) {
        const MultilayerMaterial want = fresh();
        EXPECT_EQ(got.mask.name, want.mask.name) << step;
        EXPECT_EQ(got.mask.image->pixels, want.mask.image->pixels) << step;
        for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(got.detail[k].name, want.detail[k].name) << step;
        EXPECT_EQ(got.mult, want.mult) << step;
    };
    const MultilayerMaterial first = preview();
    expect_as_fresh(first, "first preview");
    // A sculpt step changes the heights under a new handle but not the paint. The mask must then
    // be the same image object, which shows that the material was reused and not just made equal.
    std::vector<float> raised = app.terrain->data;
    for (float& h : raised) h += 3.0f;  // a sculpt step: new heights, the same paint
    app.terrain = std::make_shared<const HeightGrid>(HeightGrid{t.origin, t.spacing, t.nx, t.nz, raised});
    EXPECT_EQ(preview().mask.image, first.mask.image) << "kept, not made again";

    // edit_layer changes one cell of the layer. The mask must now be another image, and it must
    // match one made from the edited paint.
    edit_layer(app.doc.paint, [](PaintGrid& g) { g.data[0] = {255, 0, 0, 0}; });
    const MultilayerMaterial repainted = preview();
    EXPECT_NE(repainted.mask.image, first.mask.image);
    expect_as_fresh(repainted, "a paint step");
    // The paint is untouched here, so a check of the layer alone would keep a material with the
    // old ground names.
    app.doc.ground[1] = "sand";
    expect_as_fresh(preview(), "other ground names");
    // Without a layer the ground is chosen by slope, so the material depends on the heights and
    // cannot be kept across a sculpt step as it was above.
    app.doc.paint.reset();
    expect_as_fresh(preview(), "painted by slope");
    app.terrain = std::make_shared<const HeightGrid>(HeightGrid{t.origin, t.spacing, t.nx, t.nz, app.terrain->data});
    expect_as_fresh(preview(), "painted by slope, new heights");
}

// ---- Whole frames: gating ----

struct KeysFixture : FrameFixture {
    // Writes the key state as a window system would. It takes effect with the next begin_frame and
    // stays down until release_all.
    void press(Key key, bool ctrl, bool shift) {
        ImGuiIO& io = host.io();
        io.KeyCtrl = ctrl;
        io.KeyShift = shift;
        io.KeysDown[key_scancode(key)] = true;
    }
    // Lets go of all keys and both modifiers. A frame has to follow before the same key is pressed
    // again, or ImGui sees one long hold and no new press.
    void release_all() {
        ImGuiIO& io = host.io();
        io.KeyCtrl = io.KeyShift = false;
        for (bool& down : io.KeysDown) down = false;
    }
};

TEST_F(KeysFixture, ShortcutsFireAndAreConsumedOnlyWhereAllowed) {
    frame();
    struct Row {
        const char* name;
        Key key;
        bool ctrl;
        bool shift;
        bool consumed;
    };
    // Z comes with both modifiers, with Ctrl alone and with none, so a shortcut that ignored a
    // modifier would show up in one of the rows.
    for (const Row& row : {Row{"Ctrl+Z", Key::Z, true, false, true}, Row{"Ctrl+Shift+Z", Key::Z, true, true, true},
                           Row{"Z alone", Key::Z, false, false, false}, Row{"Ctrl+S", Key::S, true, false, true}}) {
        SCOPED_TRACE(row.name);
        press(row.key, row.ctrl, row.shift);
        host.begin_frame();
        handle_shortcuts(app, host);
        // A shortcut that fires takes its key press, so pressed() answers false afterwards. A
        // press still visible here means that no shortcut wanted it.
        EXPECT_EQ(!host.keys().pressed(row.key), row.consumed);
        host.end_frame();
        release_all();
        // A frame with nothing held, so that the next row's press counts as new even when it uses
        // the same key.
        frame();
    }
}

TEST_F(KeysFixture, FocusedTextFieldKeepsCtrlZButCtrlSStillSaves) {
    frame();
    press(Key::Z, true, false);
    host.begin_frame();
    // Has to be set after begin_frame, because ImGui works the flag out anew at the start of each
    // frame and would overwrite an earlier value.
    host.io().WantTextInput = true;  // as ImGui says while a text field takes typing
    ASSERT_TRUE(host.text_input_focused());
    handle_shortcuts(app, host);
    EXPECT_TRUE(host.keys().pressed(Key::Z)) << "left to the text field";
    host.end_frame();
    release_all();
    // The same focus with Ctrl+S: a text field has no use for that key, so it goes to the app.
    press(Key::S, true, false);
    host.begin_frame();
    host.io().WantTextInput = true;
    ASSERT_TRUE(host.text_input_focused());
    handle_shortcuts(app, host);
    EXPECT_FALSE(host.keys().pressed(Key::S));
    host.end_frame();
}

TEST_F(FrameFixture, RunningDriveShowsOnlyTheDriveView) {
    frame();
    // A default session that was never prepared: enough to make update take the drive's path for
    // one frame.
    app.drive.emplace();
    app.export_rx.reset();
    Sender<ExportResult> tx = pending(app.export_rx);
    ASSERT_TRUE(tx.send(ExportDone{"out/t.zip", "1.1"}));
    // Ctrl+Z is held while the drive runs. If the shortcuts were handled, the press would be gone
    // after update.
    host.io().KeyCtrl = true;
    host.io().KeysDown[key_scancode(Key::Z)] = true;
    // Written out instead of calling frame(), because the key has to be looked at between update
    // and end_frame.
    host.begin_frame();
    update(app, host);
    EXPECT_TRUE(host.keys().pressed(Key::Z)) << "no shortcut while driving";
    host.end_frame();
    EXPECT_TRUE(window_drawn("drive"));
    EXPECT_FALSE(window_drawn("menu"));
    EXPECT_FALSE(window_drawn("side"));
    EXPECT_TRUE(app.export_rx.has_value()) << "the export is reported only after the drive";
    // A drive that was never set up ends on its first frame; the export comes next.
    EXPECT_FALSE(app.drive.has_value());
    // Released before the next frame, in which the editor and its shortcuts are back.
    host.io().KeysDown[key_scancode(Key::Z)] = false;
    frame();
    EXPECT_FALSE(app.export_rx.has_value());
    EXPECT_EQ(app.status, "Packed version 1.1 as out/t.zip. Drag it into Content Manager to install.");
}

TEST_F(FrameFixture, ProfilePanelOnlyForASelectedRoadOfTwoPoints) {
    app.doc.roads.resize(1);
    struct Row {
        const char* name;
        std::size_t points;
        bool show;
        bool drawn;
    };
    for (const Row& row : {Row{"one point", 1, true, false}, Row{"two points", 2, true, true},
                           Row{"switched off", 2, false, false}}) {
        SCOPED_TRACE(row.name);
        app.doc.roads[0].points.assign(row.points, CtrlPt{});
        app.show_profile = row.show;
        // Filled before each frame, so that the check can see it emptied whenever the panel is not
        // drawn.
        app.profile_cache.resize(4);
        frame();
        EXPECT_EQ(window_drawn("profile"), row.drawn);
        if (!row.drawn) { EXPECT_TRUE(app.profile_cache.empty()); }
    }
    // An index past the single road in the document. The panel has to treat it as no selection
    // instead of reading that road.
    app.selected_road = 5;
    app.show_profile = true;
    frame();
    EXPECT_FALSE(window_drawn("profile"));
}

// Layout names in Japanese and Arabic and a Korean status are drawn with their own glyphs:
// the first frame that shows them notes their characters and asks for the next frame at
// once, whose atlas holds them; that frame draws a quad of each glyph and none of U+FFFD,
// the stand-in for a character the atlas lacks.
TEST_F(FrameFixture, NamesInAnyScriptAreDrawnWithTheirGlyphs) {
    // The test needs a system font for these scripts, so a missing package is reported as such and
    // not as missing glyphs.
    ASSERT_TRUE(host.editor_font().has_cjk()) << "fonts-droid-fallback is not installed (scripts/setup.sh)";
    const std::string names[] = {"鈴鹿サーキット", "حلبة دبي"};
    for (const std::string& name : names) app.doc.layouts.push_back(Layout{name, {}, 0.0f, 8, true});
    app.status = "서울 트랙";
    for (std::uint64_t index : {0u, 1u}) {
        SCOPED_TRACE(names[index]);
        app.layout_index = index;
        app.name_edit = app.doc.meta.name;
        // Taken before the first frame of each round, so that the request for a rebuilt atlas can
        // be told from earlier ones.
        const int asked = host.delayed_repaints();
        frame();
        // Checked in the first round only: by the second, the status text's characters are already
        // in the atlas.
        if (index == 0) {
            EXPECT_TRUE(host.editor_font().stale(*host.io().Fonts)) << "the ideographs and Hangul are new";
            EXPECT_GT(host.delayed_repaints(), asked);
            EXPECT_EQ(host.last_repaint_delay(), 0ms);
        }
        // This is the frame that is examined, drawn with the atlas the one before asked for.
        frame();
        ASSERT_EQ(app.status, "서울 트랙");
        const ImFont& font = *host.io().Fonts->Fonts[0];
        // ImGui draws a glyph as a quad with a corner at its (U0, V0) in the atlas. Finding that
        // pair among the vertices shows that the glyph was really drawn. The values are copied and
        // not computed again, so exact comparison works.
        std::set<std::pair<float, float>> corners;  // every vertex's texture coordinates
        const ImDrawData& drawn = *ImGui::GetDrawData();
        for (int l = 0; l < drawn.CmdListsCount; ++l) {
            for (const ImDrawVert& v : drawn.CmdLists[l]->VtxBuffer) corners.insert({v.uv.x, v.uv.y});
        }
        const std::string shown = names[index] + app.status;
        for (const char* c = shown.c_str(); *c != '\0';) {
            unsigned int code = 0;
            // The call returns the number of bytes it read, which moves c on to the next
            // character.
            c += ImTextCharFromUtf8(&code, c, nullptr);
            const ImFontGlyph* glyph = font.FindGlyphNoFallback(static_cast<ImWchar>(code));
            ASSERT_NE(glyph, nullptr) << "U+" << std::hex << code;
            // Blanks, such as the space in the Arabic name, have a glyph but no quad, so there is
            // nothing to find for them.
            if (glyph->Visible) {
                EXPECT_TRUE(corners.contains({glyph->U0, glyph->V0})) << "U+" << std::hex << code;
            }
        }
        ASSERT_EQ(font.FallbackChar, 0xFFFD);
        EXPECT_FALSE(corners.contains({font.FallbackGlyph->U0, font.FallbackGlyph->V0}));
    }
}

TEST_F(FrameFixture, FirstFrameDrawsEveryPanelAndStartsShaping) {
    frame();
    for (const char* name : {"menu", "status", "side", "view"}) EXPECT_TRUE(window_drawn(name)) << name;
    EXPECT_FALSE(window_drawn("Pick a real place"));
    // The first frame finds the terrain never shaped and starts its job; with that the flag is
    // cleared.
    EXPECT_TRUE(app.shape_rx.has_value());
    EXPECT_FALSE(app.terrain_dirty);

    app.picker_open = true;
    frame();
    EXPECT_TRUE(window_drawn("Pick a real place"));
    // The tiles are made when the picker is shown, not with the app.
    EXPECT_TRUE(app.picker_tiles != nullptr);
    EXPECT_TRUE(app.picker_open);
}

TEST_F(FrameFixture, PickerMapTilesComeFromTheAppsSourcesAndAskForTheFrameThatShowsThem) {
    // One plain picture of 256 by 256 pixels answers for all tiles, since the test counts tiles
    // and does not look at them.
    const Result<std::vector<std::uint8_t>> png = encode_png(filled_image(256, 256, 10, 200, 30, 255));
    ASSERT_TRUE(png.ok());
    test::TestServer server([&](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(png->begin(), png->end()), "image/png");
    });
    // Set before the picker opens, because the tile store is made in the picker's first frame.
    app.geo.map_tiles_url = server.url("/map/{z}/{x}/{y}.png");
    frame();
    app.picker_open = true;
    const int asked = host.repaint_requests();
    frame();  // the picker's first frame asks for the tiles it shows
    ASSERT_TRUE(app.picker_tiles != nullptr);
    // The tiles arrive on other threads, so the test polls for them. The deadline ends the wait if
    // they never come, and the checks below then fail instead of the test hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!(app.picker_tiles->idle() && app.picker_tiles->tiles_loaded() >= 6) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(app.picker_tiles->tiles_loaded(), 6);
    // One request for each tile loaded: none was fetched twice and none failed.
    EXPECT_EQ(server.requests(), app.picker_tiles->tiles_loaded());
    // rfind with position 0 is a test for the prefix, here zoom level 14 in the app's own
    // template.
    EXPECT_EQ(server.paths().at(0).rfind("/map/14/", 0), 0u) << server.paths().at(0);
    EXPECT_GT(host.repaint_requests(), asked) << "no frame would show them while the user keeps still";
    EXPECT_TRUE(std::filesystem::exists(cache.path() / "osm-tiles" / "14")) << "cached with the app's other tiles";
}

TEST_F(FrameFixture, StrokeEndedInTheViewAsksForTheFrameThatShapesIt) {
    frame();
    app.shape_rx.reset();  // the first frame's job answered
    app.tool = Tool::Sculpt;
    ImGuiIO& io = host.io();
    // The middle of what the side panel leaves free. With a side width of 250 and a display 1600
    // wide, x is 250 + 1350 / 2 = 925.
    const ImVec2 centre{app.panels.side_width + (io.DisplaySize.x - app.panels.side_width) * 0.5f,
                        io.DisplaySize.y * 0.5f};
    io.MousePos = centre;
    // The pointer rests over the view for a frame before the button goes down, so that the press
    // lands on a view already hovered.
    frame();
    io.MouseDown[0] = true;
    // The first turn presses without moving, and the others drag 2 pixels to the right in each
    // frame, 16 in all.
    for (int i = 0; i <= 8; ++i) {
        io.MousePos = ImVec2{centre.x + 2.0f * static_cast<float>(i), centre.y};
        frame();
    }
    ASSERT_TRUE(app.stroke_snapshot.has_value()) << "the drag sculpts";
    // Counted just before the release, so that a request made during the drag cannot pass for the
    // one the stroke's end has to make.
    const int asked = host.delayed_repaints();
    io.MouseDown[0] = false;
    // In update the shaping step comes before the view. The release seen by the view therefore
    // leaves the terrain dirty with no job, and without the request for another frame it would
    // stay so until the user moved.
    frame();
    EXPECT_FALSE(app.stroke_snapshot.has_value());
    EXPECT_TRUE(app.terrain_dirty);
    EXPECT_FALSE(app.shape_rx.has_value()) << "the stroke ended after this frame's shaping step";
    EXPECT_GT(host.delayed_repaints(), asked);
    EXPECT_EQ(host.last_repaint_delay(), 0ms) << "the next frame comes at once";
    frame();
    EXPECT_TRUE(app.shape_rx.has_value());
    EXPECT_FALSE(app.terrain_dirty);
}

// Where the pointer goes for the view's centre, and for a world point in the view as the
// last frame laid it out.
ImVec2 view_centre(const App& app, const ImGuiIO& io) {
    return ImVec2{app.panels.side_width + (io.DisplaySize.x - app.panels.side_width) * 0.5f, io.DisplaySize.y * 0.5f};
}

// Uses the drawn window's rectangle and the app's camera, so the view must have been drawn once.
// Empty when it has not been, or when the point does not project onto the view.
std::optional<ImVec2> view_screen_of(const App& app, Vec3 p) {
    const ImGuiWindow* view = ImGui::FindWindowByName("view");
    if (view == nullptr) return std::nullopt;
    const ScreenRect rect{Vec2{view->Pos.x, view->Pos.y}, Vec2{view->Pos.x + view->Size.x, view->Pos.y + view->Size.y}};
    const std::optional<Vec2> s = project_to_screen(make_view_frame(app, rect, ViewResponse{}).view_proj, p, rect);
    if (!s) return std::nullopt;
    return ImVec2{s->x, s->y};
}

// The menu bar's "File", first in the bar.
const ImVec2 kFileMenuAt{18.0f, 10.0f};

TEST_F(KeysFixture, CtrlZInAHeldStrokeEndsItTheUndoneEditStaysUndoneAndItsRedoStays) {
    frame();
    app.shape_rx.reset();
    // One committed edit before the stroke, so that the history has a step for Ctrl+Z to take
    // back.
    commit_click_edit(app, [](Doc& doc) { doc.meta.author = "Ann"; });
    app.tool = Tool::Sculpt;
    ImGuiIO& io = host.io();
    const ImVec2 centre = view_centre(app, io);
    io.MousePos = centre;
    frame();
    io.MouseDown[0] = true;
    // Positions depend on i alone, so a second call with the next range goes on from where the
    // first stopped: 0 to 7 before the undo, 8 to 13 after it.
    const auto drag_frames = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            io.MousePos = ImVec2{centre.x + 2.0f * static_cast<float>(i), centre.y};
            frame();
        }
    };
    drag_frames(0, 8);
    ASSERT_TRUE(app.stroke_snapshot.has_value());
    ASSERT_TRUE(app.doc.sculpt) << "the drag sculpts";

    // Pressed with the mouse button still down. One undo takes away both the unfinished stroke and
    // the author's edit: the stroke gets no step of its own.
    press(Key::Z, true, false);
    frame();
    release_all();
    EXPECT_EQ(app.doc.meta.author, "");
    EXPECT_FALSE(app.doc.sculpt) << "the document before the author's edit";
    // The button is still held and the pointer still moves, and that must not begin another stroke
    // on the restored document.
    drag_frames(8, 14);
    EXPECT_FALSE(app.doc.sculpt) << "the stroke paints on the restored document no more";
    // The release is where a stroke is normally committed. Here it has nothing to commit; a push
    // would leave a step in undo and cost the user the redo.
    io.MouseDown[0] = false;
    frame();
    EXPECT_EQ(app.doc.meta.author, "");
    EXPECT_TRUE(app.history.undo.empty());
    ASSERT_EQ(app.history.redo.size(), 1u) << "the stroke's release pushed nothing";
    EXPECT_EQ(app.history.redo[0].meta.author, "Ann");
}

TEST_F(KeysFixture, EscapeClosesAnOpenMenuAndLeavesTheToolAlone) {
    // A tool other than Select, because Select is what Escape in the view leads to.
    app.tool = Tool::PlacePoints;
    ImGuiIO& io = host.io();
    io.MousePos = kFileMenuAt;
    // A frame to hover, one for the press, one for the release and one more for the opened menu to
    // settle.
    frame();
    io.MouseDown[0] = true;
    frame();
    io.MouseDown[0] = false;
    frame();
    frame();
    ASSERT_EQ(GImGui->OpenPopupStack.Size, 1) << "the File menu is open";
    press(Key::Escape, false, false);
    frame();
    release_all();
    frame();
    EXPECT_EQ(GImGui->OpenPopupStack.Size, 0);
    // ImGui's own name for the window of a menu opened from the bar.
    EXPECT_FALSE(window_drawn("##Menu_00"));
    EXPECT_EQ(app.tool, Tool::PlacePoints) << "the Escape went to the menu, not to the view";

    // The same key once more with no menu open: the first press was consumed by the menu, and this
    // one reaches the view.
    press(Key::Escape, false, false);
    frame();
    release_all();
    EXPECT_EQ(app.tool, Tool::Select) << "with nothing open the view takes it";
}

TEST_F(FrameFixture, AFrameThatChangedWhatThePanelsShowAsksForTheNextOne) {
    app.doc.roads = {Road{}};
    app.doc.roads[0].kind = RoadKind::Main;
    app.doc.roads[0].profile = default_profile();
    for (Vec3 p : {Vec3{0.0f}, Vec3{60.0f, 0.0f, 0.0f}, Vec3{60.0f, 0.0f, 60.0f}}) {
        app.doc.roads[0].points.push_back(CtrlPt{p, 12.0f, 0.0f, std::nullopt});
    }
    app.selected_road = 0;
    app.tool = Tool::PlacePoints;
    // The road was written into the document directly, so the scene has to be rebuilt by hand to
    // match it.
    rebuild_preview_scene(app);
    ImGuiIO& io = host.io();
    io.MousePos = view_centre(app, io);
    frame();
    frame();
    ASSERT_TRUE(app.shape_rx.has_value()) << "held: the shaping job asks for no frame here";
    // Where point 0 lies on the screen, asked after two frames so that the view has its final
    // rectangle.
    const std::optional<ImVec2> first = view_screen_of(app, Vec3{0.0f});
    ASSERT_TRUE(first.has_value());

    // The pointer goes 40 pixels off and back onto the point. This sets the measure: hovering
    // alone asks for no frame, so the request after the click must come from the click.
    int asked = host.delayed_repaints();
    io.MousePos = ImVec2{first->x + 40.0f, first->y + 40.0f};
    frame();
    io.MousePos = *first;
    frame();
    EXPECT_EQ(host.delayed_repaints(), asked) << "moving the pointer shows nothing new";

    // Down in one frame and up in the next makes a click. On the first point of the open road,
    // with the PlacePoints tool, it closes the loop instead of adding a point.
    io.MouseDown[0] = true;
    frame();
    io.MouseDown[0] = false;
    frame();
    ASSERT_TRUE(app.doc.roads[0].closed) << "the click on point 0 closed the loop";
    EXPECT_GT(host.delayed_repaints(), asked) << "the side panel was drawn before the click";
    EXPECT_EQ(host.last_repaint_delay(), 0ms);

    // Counted anew, so that the request made by the click is not taken for the menu's.
    asked = host.delayed_repaints();
    io.MousePos = kFileMenuAt;
    frame();
    EXPECT_EQ(host.delayed_repaints(), asked);
    io.MouseDown[0] = true;
    frame();
    io.MouseDown[0] = false;
    frame();
    ASSERT_EQ(GImGui->OpenPopupStack.Size, 1);
    EXPECT_GT(host.delayed_repaints(), asked) << "the menu opened";
    EXPECT_EQ(host.last_repaint_delay(), 0ms);
}

// ---- The heap between edits ----

// The heap's free memory, a copy of the scene a drag or an export replaced, stayed resident
// for the rest of the run.
TEST_F(FrameFixture, FreeHeapGoesBackOnceASecondPassesWithoutANewSceneOrAJob) {
    app.shape_rx.reset();
    app.terrain_dirty = false;
    // The first call may find a scene it has not seen and begin its wait. Two seconds later that
    // wait is over, which gives the test a state at rest to start from.
    settle_heap(app, host);
    host.advance(2s);
    settle_heap(app, host);
    ASSERT_FALSE(app.heap_release_at) << "at rest";

    // A new scene: released a second later, in a frame asked for then.
    app.scene = std::make_shared<const SceneSnapshot>(*app.scene);
    // The new scene has the same content; a different handle is enough to count as a change.
    int asked = host.delayed_repaints();
    settle_heap(app, host);
    EXPECT_EQ(host.delayed_repaints(), asked + 1);
    EXPECT_EQ(host.last_repaint_delay(), std::optional{1000ms});
    // The wait runs from the moment the new scene was seen and is not started again by later
    // calls: after 600 ms the next frame is asked for in the remaining 400.
    host.advance(600ms);
    settle_heap(app, host);
    EXPECT_TRUE(app.heap_release_at);
    EXPECT_EQ(host.last_repaint_delay(), std::optional{400ms});
    host.advance(400ms);
    settle_heap(app, host);
    EXPECT_FALSE(app.heap_release_at);
    asked = host.delayed_repaints();
    // With the wait over, a further call must ask for nothing, or the app would keep drawing
    // frames for no reason.
    settle_heap(app, host);
    EXPECT_EQ(host.delayed_repaints(), asked) << "nothing more to wait for";

    // A pending job holds it off and brings its own frames; its end starts the second.
    Sender<ShapeResult> tx = pending(app.shape_rx);
    asked = host.delayed_repaints();
    settle_heap(app, host);
    // Far longer than the one second, and still nothing is released: time spent with a job pending
    // does not count.
    host.advance(5s);
    settle_heap(app, host);
    EXPECT_EQ(host.delayed_repaints(), asked);
    EXPECT_TRUE(app.heap_release_at);
    // Stands for the job's end. The full second starts from here, even though five have passed
    // since the job was first seen.
    app.shape_rx.reset();
    settle_heap(app, host);
    EXPECT_EQ(host.last_repaint_delay(), std::optional{1000ms});
    host.advance(1s);
    settle_heap(app, host);
    EXPECT_FALSE(app.heap_release_at);
}

// ---- Menus ----

TEST(Menus, EntriesByteExact) {
    NullHost host;
    App app = create_app(host);
    const auto file = file_menu_entries(app);
    // The bytes \xE2\x80\xA6 are the UTF-8 form of the ellipsis character. The order matters as
    // well, since other tests reach the two export entries by their positions 5 and 6.
    const std::vector<std::string> file_labels = {"New",           "New from real place\xE2\x80\xA6",
                                                  "Open\xE2\x80\xA6", "Save",
                                                  "Save As\xE2\x80\xA6",  "Export to AC\xE2\x80\xA6",
                                                  "Export as zip\xE2\x80\xA6"};
    for (std::size_t i = 0; i < file.size(); ++i) {
        EXPECT_EQ(file[i].label, file_labels[i]);
        EXPECT_TRUE(file[i].enabled);
    }
    EXPECT_EQ(file[3].shortcut, "Ctrl+S");
    EXPECT_TRUE(file[5].separator_before);
    EXPECT_EQ(file[6].hover, "A zip with the track folder at its root, ready to drag into Content Manager");

    const auto view = view_menu_entries(app);
    EXPECT_EQ(view[0].label, "Ground grid");
    EXPECT_TRUE(view[0].check_box && view[0].checked);
    EXPECT_EQ(view[1].label, "Elevation profile");
    EXPECT_TRUE(view[1].check_box && view[1].checked);
    EXPECT_EQ(view[2].label, "Racing line");
    EXPECT_TRUE(view[2].check_box && !view[2].checked);
    EXPECT_EQ(view[2].hover, "The fastest line through the corners, coloured by speed: blue slow, red fast");
    EXPECT_EQ(view[3].label, "Test drive");
    EXPECT_EQ(view[3].shortcut, "V");
    EXPECT_TRUE(view[3].separator_before && !view[3].check_box);

    const auto edit = edit_menu_entries(app);
    EXPECT_EQ(edit[0].label, "Undo");
    EXPECT_EQ(edit[0].shortcut, "Ctrl+Z");
    EXPECT_EQ(edit[1].label, "Redo");
    EXPECT_EQ(edit[1].shortcut, "Ctrl+Shift+Z");
    // An empty history does not grey these out; choosing them then simply changes nothing in the
    // document.
    EXPECT_TRUE(edit[0].enabled && edit[1].enabled) << "enabled with an empty history";

    // All modifiers at once fix the order in which they are written: Ctrl, Alt, Shift, then the
    // key.
    EXPECT_EQ(format_shortcut(Shortcut{true, true, true, 'K'}), "Ctrl+Alt+Shift+K");
}

TEST(Menus, ExportsDisabledWhileAnExportRuns) {
    NullHost host;
    App app = create_app(host);
    Channel<ExportResult> channel;
    // A receiver in export_rx is all that marks an export as running; no job is needed.
    app.export_rx = std::move(channel.receiver);
    const auto file = file_menu_entries(app);
    EXPECT_FALSE(file[5].enabled);
    EXPECT_FALSE(file[6].enabled);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_TRUE(file[i].enabled);
}

TEST(Menus, RacingLineRebuildsBothWaysTheOtherSwitchesNothing) {
    NullHost host;
    App app = create_app(host);
    struct Row {
        MenuAction action;
        // A pointer to the member each action switches, so that one loop can check all three.
        bool App::*flag;
        std::uint64_t rebuilds;
    };
    for (const Row& row : {Row{MenuAction::ToggleRacingLine, &App::show_racing_line, 1},
                           Row{MenuAction::ToggleGrid, &App::show_grid, 0},
                           Row{MenuAction::ToggleProfile, &App::show_profile, 0}}) {
        // Twice, once in each direction, which also leaves the flag as it was found.
        for (int i = 0; i < 2; ++i) {
            const bool before = app.*row.flag;
            const std::uint64_t version = app.scene->track.version;
            run_menu_action(app, host, row.action);
            EXPECT_NE(app.*row.flag, before);
            // The racing line is part of the track's scene, so both showing and hiding it raise
            // the version by one. The other two are drawn or left out without a new scene.
            EXPECT_EQ(app.scene->track.version, version + row.rebuilds);
        }
    }
}

TEST(Menus, NewFromRealPlaceOnlyOpensThePicker) {
    NullHost host;
    App app = create_app(host);
    // Opening the picker must not touch the document: the path and the history stay until a place
    // has been chosen.
    app.path = "a.korvath";
    run_menu_action(app, host, MenuAction::NewFromRealPlace);
    EXPECT_TRUE(app.picker_open);
    EXPECT_EQ(app.path, std::optional<std::filesystem::path>{"a.korvath"});
    EXPECT_TRUE(app.history.undo.empty());
}

// ---- Status row ----

TEST(StatusRow, IndicatorsByRunningJobs) {
    NullHost host;
    App app = create_app(host);
    struct Row {
        const char* name;
        bool exporting, loading, shaping, preparing, failed;
        std::string_view job;
        bool spinner;
    };
    // One job label at a time: an export goes before an area load, and a load before shaping.
    // Shaping has a label but no spinner. Preparing a drive is shown beside the label and does not
    // replace it.
    const std::vector<Row> rows = {
        {"nothing", false, false, false, false, false, "", false},
        {"export and load", true, true, true, false, false, kExportingLabel, true},
        {"load", false, true, true, false, false, kLoadingAreaLabel, true},
        {"shaping only", false, false, true, false, false, kShapingLabel, false},
        {"drive during export", true, false, false, true, false, kExportingLabel, true},
        {"failed load", false, false, false, false, true, "", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Everything from the row before is cleared, since each row sets only what it needs.
        app.export_rx.reset();
        app.area_rx.reset();
        app.shape_rx.reset();
        app.drive_prep_rx.reset();
        app.failed_area.reset();
        // The channel is a temporary, so its sender is gone at once. That does not matter here,
        // because status_row looks at whether a receiver is present and does not poll it.
        if (row.exporting) app.export_rx.emplace(Channel<ExportResult>{}.receiver);
        if (row.loading) app.area_rx.emplace(Channel<AreaLoadResult>{}.receiver);
        if (row.shaping) app.shape_rx.emplace(Channel<ShapeResult>{}.receiver);
        if (row.preparing) app.drive_prep_rx.emplace(Channel<DrivePrepResult>{}.receiver);
        if (row.failed) app.failed_area = AreaLoadRequest{};
        app.status = row.failed ? "boom" : "";
        const StatusRow s = status_row(app);
        EXPECT_EQ(s.status, app.status);
        EXPECT_EQ(s.job, row.job);
        EXPECT_EQ(s.job_spinner, row.spinner);
        EXPECT_EQ(s.preparing_drive, row.preparing);
        EXPECT_EQ(s.retry, row.failed);
    }
    EXPECT_EQ(kExportingLabel, "Exporting\xE2\x80\xA6");
    EXPECT_EQ(kLoadingAreaLabel, "Loading elevation and roads\xE2\x80\xA6");
    EXPECT_EQ(kShapingLabel, "Shaping terrain\xE2\x80\xA6");
    EXPECT_EQ(kPreparingDriveLabel, "Preparing test drive\xE2\x80\xA6");
}

TEST(StatusRow, SpinnerAsksForFrames) {
    NullHost host;
    App app = create_app(host);
    app.drive_prep_rx.emplace(Channel<DrivePrepResult>{}.receiver);
    host.begin_frame();
    // The status bar draws into the current window, so the test has to open one around it.
    ImGui::Begin("row");
    show_status_bar(app, host);
    ImGui::End();
    host.end_frame();
    // A spinner moves only if frames keep coming, so showing it has to ask for the next one, once
    // per frame.
    EXPECT_EQ(host.delayed_repaints(), 1);
}

TEST(StatusRow, TabBarSelectsAtOnce) {
    SideTab tab = SideTab::Track;
    NullHost host;
    host.begin_frame();
    host.end_frame();
    // Click on "Scenery": the third label of the row.
    ImGuiIO& io = host.io();
    // What is written to io after one frame is seen by the next. Frame 0 finds the label's place,
    // frame 1 hovers it, frame 2 sees the button down, and frame 3 sees it up again.
    for (int f = 0; f < 4; ++f) {
        host.begin_frame();
        ImGui::SetNextWindowPos(ImVec2{0.0f, 0.0f});
        ImGui::Begin("tabs", nullptr, ImGuiWindowFlags_NoDecoration);
        show_tab_bar(tab);
        // The last item drawn is the last label, so its corner is taken from the real layout and
        // does not depend on the font's widths.
        const ImVec2 last = ImGui::GetItemRectMin();
        ImGui::End();
        host.end_frame();
        io.MousePos = ImVec2{last.x + 2.0f, last.y + 2.0f};
        io.MouseDown[0] = (f == 1);
    }
    EXPECT_EQ(tab, SideTab::Scenery);
}

// ---- Panel rectangles ----

TEST(PanelLayoutRects, InTheOrderAddedAt1600By1000) {
    PanelLayout layout(Vec2{1600.0f, 1000.0f});
    // Each call cuts a strip off what the calls before have left, so the order decides the result.
    // The status row takes the full width up to y = 1000 - 23 = 977; the profile comes after the
    // side panel and so starts at x = 250 and at y = 977 - 210 = 767.
    const ScreenRect menu = layout.take_top(20.0f);
    const ScreenRect status = layout.take_bottom(23.0f);
    const ScreenRect side = layout.take_left(250.0f);
    const ScreenRect profile = layout.take_bottom(210.0f);
    const ScreenRect centre = layout.free();
    auto is = [](const ScreenRect& r, float x0, float y0, float x1, float y1) {
        return r.min == Vec2{x0, y0} && r.max == Vec2{x1, y1};
    };
    EXPECT_TRUE(is(menu, 0, 0, 1600, 20));
    EXPECT_TRUE(is(status, 0, 977, 1600, 1000));
    EXPECT_TRUE(is(side, 0, 20, 250, 977));
    EXPECT_TRUE(is(profile, 250, 767, 1600, 977));
    EXPECT_TRUE(is(centre, 250, 20, 1600, 767));

    // A window too small for its panels. After the menu, 30 of 50 are left in height; the side
    // panel asks for 250 and gets the full 100, and the bottom panel asks for 210 and gets 30. No
    // rectangle turns inside out.
    PanelLayout small(Vec2{100.0f, 50.0f});
    small.take_top(20.0f);
    const ScreenRect side2 = small.take_left(250.0f);
    EXPECT_EQ(side2.max.x, 100.0f) << "never more than is left";
    EXPECT_EQ(small.take_bottom(210.0f).max.y - small.free().min.y, 30.0f);
}

TEST(PanelLayoutRects, DraggedSizes) {
    // The arguments are the size, the drag, the minimum and the room. 250 + 30 gives 280; 250 -
    // 500 is raised to 96; 250 + 5000 is cut to 1600. With room for only 50 the result is still
    // 96, so the minimum is applied last. A drag that is not a number leaves 250.
    EXPECT_EQ(dragged_panel_size(250.0f, 30.0f, 96.0f, 1600.0f), 280.0f);
    EXPECT_EQ(dragged_panel_size(250.0f, -500.0f, 96.0f, 1600.0f), 96.0f);
    EXPECT_EQ(dragged_panel_size(250.0f, 5000.0f, 96.0f, 1600.0f), 1600.0f);
    EXPECT_EQ(dragged_panel_size(250.0f, 10.0f, 96.0f, 50.0f), 96.0f) << "the minimum wins";
    EXPECT_EQ(dragged_panel_size(250.0f, std::nanf(""), 96.0f, 1600.0f), 250.0f);
}

TEST_F(FrameFixture, SideSplitterDraggedPastTheMinimumHoldsIt) {
    ImGuiIO& io = host.io();
    // The right edge of the side panel at its starting width, where the splitter can be grabbed.
    io.MousePos = ImVec2{250.0f, 500.0f};
    frame();
    frame();
    io.MouseDown[0] = true;
    frame();
    // Pulled 240 to the left, which would leave a width of 10. The panel must stop at its minimum
    // instead.
    io.MousePos = ImVec2{10.0f, 500.0f};
    frame();
    io.MouseDown[0] = false;
    frame();
    EXPECT_EQ(app.panels.side_width, kSideMinWidth);
    ImGuiWindow* side = ImGui::FindWindowByName("side");
    ASSERT_NE(side, nullptr);
    // The window itself has to follow the stored width, not just the number in app.panels.
    EXPECT_EQ(side->Size.x, kSideMinWidth);
}

}  // namespace
}  // namespace korvath

namespace korvath {
namespace {

TEST(TerrainPreviewMesh, ParallelBuildIsTheSingleThreadedOne) {
    // A grid that is not square, so that swapped rows and columns would show, with 37 * 23 = 851
    // heights from a sine, so that neighbouring vertices differ and a piece put in the wrong place
    // is noticed.
    HeightGrid g;
    g.origin = Vec2{-30.0f, 12.0f};
    g.spacing = 2.5f;
    g.nx = 37;
    g.nz = 23;  // not a whole number of row pieces
    for (std::uint64_t i = 0; i < g.nx * g.nz; ++i) g.data.push_back(std::sin(static_cast<float>(i) * 0.37f) * 9.0f);
    const MeshData want = build_terrain_mesh(g, g.data);
    const MeshData got = build_terrain_mesh_parallel(g);
    ASSERT_EQ(got.vertices.size(), want.vertices.size());
    // Compared byte for byte with no tolerance: splitting the work over threads must not change a
    // single bit of the vertices, those at the seams between pieces included.
    EXPECT_EQ(std::memcmp(got.vertices.data(), want.vertices.data(), want.vertices.size() * sizeof(Vertex)), 0);
    EXPECT_EQ(got.indices, want.indices);
}

}  // namespace
}  // namespace korvath

namespace korvath {
namespace {

// With the document actions: what the shortcuts and menus do to the document.
struct ActionsFixture : KeysFixture {
    // The snapshot is taken before each road is added, so the history holds the documents with no
    // road and with one, while the document itself has two.
    ActionsFixture() {
        frame();
        // Two steps to undo: roads 1, then 2.
        for (int i = 0; i < 2; ++i) {
            push_undo_snapshot(app.history, clone_doc(app.doc));
            app.doc.roads.emplace_back();
        }
    }
    // Presses a key for one whole update and then runs an empty frame, so that the next call's
    // press is a new one. The text focus is set between begin_frame and update, because
    // begin_frame would reset it.
    void frame_with(Key key, bool ctrl, bool shift, bool text_focus = false) {
        press(key, ctrl, shift);
        host.begin_frame();
        if (text_focus) host.io().WantTextInput = true;
        update(app, host);
        host.end_frame();
        release_all();
        frame();
    }
};

TEST_F(ActionsFixture, UndoRedoKeysAndTheirGates) {
    // This chord contains all of Ctrl+Z, so with an empty redo list it must not fall through to an
    // undo.
    frame_with(Key::Z, true, true);
    EXPECT_EQ(app.doc.roads.size(), 2u) << "Ctrl+Shift+Z with nothing to redo neither redoes nor undoes";
    frame_with(Key::Z, true, false, true);
    EXPECT_EQ(app.doc.roads.size(), 2u) << "left to the focused text field";
    // The first press that gets through: two roads become one, and the redo after it brings the
    // second back.
    frame_with(Key::Z, true, false);
    EXPECT_EQ(app.doc.roads.size(), 1u);
    frame_with(Key::Z, true, true);
    EXPECT_EQ(app.doc.roads.size(), 2u);
    // The history still has steps to undo, so an unchanged count shows that the drive holds the
    // shortcut back.
    app.drive.emplace();
    frame_with(Key::Z, true, false);
    EXPECT_EQ(app.doc.roads.size(), 2u) << "no shortcut during a drive";
}

TEST_F(ActionsFixture, SaveKeyWorksInAFocusedTextField) {
    // A path that is already set lets the save go ahead without a dialog. The process id keeps
    // test runs side by side from writing the same file.
    app.path = std::filesystem::temp_directory_path() / ("frame_test_" + std::to_string(::getpid()) + ".korvath");
    frame_with(Key::S, true, false, true);
    EXPECT_EQ(app.status, "Saved " + app.path->string());
    EXPECT_TRUE(std::filesystem::exists(*app.path));
    std::filesystem::remove(*app.path);
}

TEST_F(ActionsFixture, NewThenUndoKeepsThePathCleared) {
    app.path = "old.korvath";
    run_menu_action(app, host, MenuAction::New);
    EXPECT_TRUE(app.doc.roads.empty());
    EXPECT_FALSE(app.path.has_value());
    // The path is not part of the history. The undo brings back the two roads but not
    // "old.korvath", so a later save cannot overwrite that file unasked.
    run_menu_action(app, host, MenuAction::Undo);
    EXPECT_EQ(app.doc.roads.size(), 2u);
    EXPECT_FALSE(app.path.has_value());
}

TEST_F(ActionsFixture, StartedExportDisablesBothExportEntries) {
    test::give_buildable_track(app);
    // One answer for one dialog. The folder export uses it up, so the zip export further down
    // finds none left and counts as cancelled.
    host.fake_dialogs().answers.push_back(std::filesystem::path{"out"});
    run_menu_action(app, host, MenuAction::ExportFolder);
    ASSERT_TRUE(app.export_rx.has_value());
    const auto file = file_menu_entries(app);
    EXPECT_FALSE(file[5].enabled);
    EXPECT_FALSE(file[6].enabled);
    // Dropping the receiver ends the export as far as the menu is concerned, so that the second
    // part begins with both entries enabled.
    app.export_rx.reset();
    // A cancelled dialog leaves both enabled.
    run_menu_action(app, host, MenuAction::ExportZip);
    EXPECT_FALSE(app.export_rx.has_value());
    EXPECT_TRUE(file_menu_entries(app)[6].enabled);
}

}  // namespace
}  // namespace korvath
