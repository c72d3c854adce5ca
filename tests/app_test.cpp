/*
 * Builds one App on a NullHost and checks the state it starts in. The optional and container
 * members are tested directly, the plain fields go through a table of named conditions, and the
 * scene version and the two terrain grids come last. The app is const and is never stepped or
 * drawn here, so the checks see what create_app alone leaves behind.
 */
#include "app.hpp"

#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "host_null.hpp"

namespace korvath {
namespace {

TEST(CreateApp, StartValues) {
    // Declared before the app, so it is destroyed after it. The table also asks the host for its
    // clock and its repaint signal, to compare them with what the app took from it.
    NullHost host;
    const App app = create_app(host);

    EXPECT_EQ(app.doc, default_doc());
    EXPECT_TRUE(app.history.undo.empty());
    EXPECT_TRUE(app.history.redo.empty());
    EXPECT_FALSE(app.path);
    EXPECT_FALSE(app.edit_snapshot);
    EXPECT_FALSE(app.stroke_snapshot);

    struct Row {
        std::string name;
        bool ok;
    };
    // The conditions are evaluated here, while the table is built; the loop below only reports
    // them. Float fields are compared with == because they should hold exactly the literal they
    // were set to. The "last preview is now" row needs a host clock that reads the same on both
    // calls.
    const std::vector<Row> rows = {
        {"selected_road 0", app.selected_road == 0},
        {"no selected point", !app.selected_point},
        {"no selected prop", !app.selected_prop},
        {"layout 0", app.layout_index == 0},
        {"tool Place points", app.tool == Tool::PlacePoints},
        {"tab Track", app.tab == SideTab::Track},
        {"profile shown", app.show_profile},
        {"grid shown", app.show_grid},
        {"no racing line", !app.show_racing_line && app.racing_line.empty()},
        {"status empty", app.status.empty()},
        {"name_edit is the track name", app.name_edit == "My Track"},
        {"tags_edit empty", app.tags_edit.empty()},
        {"no export error", !app.export_error},
        {"camera target", app.camera.target == Vec3{0.0f}},
        {"camera yaw", app.camera.yaw == 0.8f},
        {"camera pitch", app.camera.pitch == 0.6f},
        {"camera distance", app.camera.distance == 300.0f},
        {"brush radius 30", app.brush_radius_m == 30.0f},
        {"brush strength 3", app.brush_strength == 3.0f},
        {"brush target 0", app.brush_target == 0.0f},
        {"sculpt mode Raise", app.sculpt_mode == SculptMode::Raise},
        {"paint channel 1", app.paint_channel == 1},
        {"80 trees per hectare", app.paint_trees_per_ha == 80.0f},
        {"grandstand placed", app.prop_model == "gen/grandstand"},
        {"flat terrain loaded", std::holds_alternative<TerrainFlat>(app.loaded_terrain)},
        {"no area load", std::holds_alternative<TerrainFlat>(app.area_request.source) && !app.area_request.with_roads},
        {"no failed area", !app.failed_area},
        {"no area roads", app.area_roads.empty() && app.picked_roads.empty()},
        {"terrain dirty", app.terrain_dirty},
        {"generation 0", app.shape_generation == 0},
        {"no layers seen", app.seen_sculpt.expired() && app.seen_paint.expired() && app.seen_density.expired()},
        {"last preview is now", app.last_preview == host.now()},
        {"no drive", !app.drive && !app.audio && !app.car && !app.car_path},
        {"no terrain or scenery items", !app.terrain_items && !app.scenery_items},
        {"no terrain or scenery in the scene", !app.scene->terrain && !app.scene->scenery},
        {"thumbnails empty", app.thumbnails.empty()},
        {"no sketch", app.sketch_points.empty()},
        {"no profile", app.profile_cache.empty() && !app.profile_marker},
        {"no drags", !app.dragging_point && !app.gizmo_dragging},
        {"picker closed", !app.picker_open && !app.picker_text_invalid && !app.picker_tiles},
        {"picker centre", app.picker_center.lat == 45.6156 && app.picker_center.lon == 9.2811},
        {"picker 1500 m", app.picker_size_m == 1500.0f},
        {"picker zoom 14", app.picker_map.zoom == 14.0},
        {"repaint signal of the host", app.repaint == host.repaint_signal()},
    };
    for (const Row& row : rows) {
        // A failing row would otherwise print only "row.ok", so the trace supplies which default
        // is wrong.
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(row.ok);
    }
    // The text shows the same coordinates as picker_center in the table. It stands outside the
    // table so that a mismatch prints both strings.
    EXPECT_EQ(app.picker_text, "45.6156, 9.2811");

    // One rebuild at start: version 1 over the empty list of version 0.
    EXPECT_EQ(app.scene->track.version, 1u);
    // Stops the test here when a grid is absent, because the loop below dereferences both
    // pointers.
    ASSERT_TRUE(app.base_terrain && app.terrain);
    EXPECT_NE(app.base_terrain, app.terrain) << "two grids, so sculpting replaces one alone";
    // The braced list copies the two pointers, not the grids.
    for (const auto& grid : {app.base_terrain, app.terrain}) {
        EXPECT_EQ(grid->nx, 513u);
        EXPECT_EQ(grid->nz, 513u);
        // 513 points make 512 steps, and 512 * 3.90625 = 2000, so a grid starting at -1000 ends at
        // +1000 on both axes. The spacing is 125/32, which a float holds exactly, so == is enough.
        EXPECT_EQ(grid->spacing, 3.90625f);
        EXPECT_EQ(grid->origin, (Vec2{-1000.0f, -1000.0f}));
        EXPECT_EQ(grid->data.size(), 513u * 513u);
    }
}

}  // namespace
}  // namespace korvath
