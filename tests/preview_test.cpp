/*
 * Checks that rebuild_preview_scene turns a document into the scene items, dummies, issues,
 * crossings and racing line that the app shows. A test puts a document in app.doc, often
 * square_doc with changes, rebuilds, and compares what the app publishes with the same builders
 * called by hand on the result of resolve_doc. The fixture has one app per test, so successive
 * rebuilds share its caches, and several tests rely on that to compare reused meshes with newly
 * made ones. Items are told apart by position, by colour name or by the overlay's opacity, so the
 * order track, paint, props, overlay matters.
 */
#include "preview.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "checks.hpp"
#include "doc_actions.hpp"
#include "export/dummies.hpp"
#include "project_file.hpp"
#include "host_null.hpp"
#include "racing.hpp"
#include "rebuild_caches_access.hpp"
#include "resolve.hpp"
#include "road_mesh_fixtures.hpp"
#include "temp_dir.hpp"
#include "track_meshes.hpp"

namespace korvath {
namespace {

// A control point on the ground: the second argument is z, and y stays 0.
CtrlPt at(float x, float z, float width = 12.0f) {
    CtrlPt p;
    p.pos = Vec3{x, 0.0f, z};
    p.width = width;
    return p;
}

using test::road_of;

// A closed square main road of 100 m sides run anticlockwise seen from above
//
//   (0,100) <---- (50,100) <---- (100,100)
//      |             ^              ^
//      v          shortcut          |
//   (0,0) ------> (50,0) ------> (100,0)
//                  pit lane below (z = -14)
//
// road 1 a shortcut from the bottom side's middle to the top side's, road 2 a pit lane.
Doc square_doc() {
    // The order of the roads is part of the contract, as tests name them by index: 0 main, 1
    // shortcut, 2 pit lane. Points 1 and 5 of the main road, (50, 0) and (50, 100), are the spots
    // where the shortcut's ends meet it.
    Doc doc = default_doc();
    doc.pits = 2;
    doc.roads.push_back(road_of(RoadKind::Main,
                                {at(0, 0), at(50, 0), at(100, 0), at(100, 50), at(100, 100), at(50, 100), at(0, 100),
                                 at(0, 50)},
                                true));
    doc.roads.push_back(road_of(RoadKind::Shortcut, {at(50, 0, 10), at(50, 50, 10), at(50, 100, 10)}));
    doc.roads.push_back(road_of(RoadKind::Pit, {at(5, -14, 8), at(50, -14, 8), at(95, -14, 8)}));
    return doc;
}

// The shortcuts are indices into the document's roads, so {1} takes the shortcut of square_doc and
// {} leaves it out. Removing a road shifts what they refer to.
Layout layout_named(std::string name, std::vector<std::uint64_t> shortcuts) {
    Layout l;
    l.name = std::move(name);
    l.shortcuts = std::move(shortcuts);
    l.pits = 2;
    return l;
}

// host comes first because app is created from it, and members are built in the order they are
// declared.
struct Fixture : ::testing::Test {
    NullHost host;
    App app = create_app(host);

    // Replaces only the document. The caches, the layout index and the racing line switch stay as
    // the test left them, and so does the scene's version, which goes on counting.
    void rebuild_with(Doc doc) {
        app.doc = std::move(doc);
        rebuild_preview_scene(app);
    }
    // Refers to the list of the current scene. A rebuild publishes a new list, so fetch it again
    // afterwards, or hold the shared pointer if the old one is still needed.
    const std::vector<SceneItem>& items() const { return *app.scene->track.items; }
};

// Gives an empty name for an item that has no single material, so that it matches none of the
// colours the tests look for.
std::string colour_name(const SceneItem& item) {
    const auto* single = std::get_if<SingleMaterial>(&item.material);
    return single ? single->colour.name : std::string{};
}

using PreviewRebuild = Fixture;

TEST_F(PreviewRebuild, LayoutIndexIsClampedToTheLayouts) {
    struct Row {
        std::string name;
        int layouts;
        std::uint64_t index, expected;
    };
    // An index past the end falls back to the last layout, so 5 of 2 becomes 1; with no layouts
    // there is no last one and it becomes 0.
    const std::vector<Row> rows = {{"5 of 2", 2, 5, 1}, {"in range", 2, 1, 1}, {"no layouts", 0, 3, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Doc doc = square_doc();
        for (int i = 0; i < row.layouts; ++i) doc.layouts.push_back(layout_named("L" + std::to_string(i), {}));
        // Set before the rebuild, since it is the rebuild that clamps it and writes the result
        // back.
        app.layout_index = row.index;
        rebuild_with(doc);
        EXPECT_EQ(app.layout_index, row.expected);
        // The default layout of no layouts drives the main road: its dummies are there.
        EXPECT_FALSE(app.dummies.empty());
    }
}

TEST_F(PreviewRebuild, ItemsInOrderTrackPaintPropsOverlayWithTheTrackRaised) {
    Doc doc = square_doc();
    doc.layouts.push_back(layout_named("Short", {1}));
    Prop lamp;
    lamp.model = "gen/lamp";
    lamp.pos = Vec3{20.0f, 0.0f, -30.0f};
    doc.props.push_back(lamp);
    // Creating the app has already built a scene, so the version is compared with its value here.
    // It goes up by one on each rebuild, the second one included, though nothing changed in
    // between.
    const std::uint64_t before = app.scene->track.version;
    rebuild_with(doc);
    EXPECT_EQ(app.scene->track.version, before + 1);
    rebuild_preview_scene(app);
    EXPECT_EQ(app.scene->track.version, before + 2);

    // What the builders make of the same document, in the order the preview lists them.
    const Doc resolved = resolve_doc(app.doc);
    // The builders are given the resolved document, as the published roads and props are the
    // resolved ones too; app.doc itself could differ from it.
    const Result<std::vector<AcDummy>> dummies = layout_ac_dummies(resolved, 0);
    ASSERT_TRUE(dummies.ok()) << dummies.error();
    EXPECT_EQ(app.dummies.size(), dummies->size());
    const std::vector<SceneMesh> track = build_track_meshes(resolved, 0, *dummies);
    const MeshData paint = paint_gate_markings(select_start_dummies(*dummies, true, true));
    ModelTable table;
    const std::vector<PropBatch> props = build_prop_meshes(table, resolved.props, resolved.images);

    const std::vector<SceneItem>& got = items();
    // One item for the paint and one for the overlay join the track's and the props' items. The
    // overlay is there because taking the shortcut leaves a run of the main road undriven.
    ASSERT_EQ(got.size(), track.size() + 1 + props.size() + 1);
    std::size_t k = 0;
    for (const SceneMesh& m : track) {
        const SceneItem& item = got[k++];
        ASSERT_EQ(item.mesh->vertices.size(), m.mesh.vertices.size());
        for (std::size_t v = 0; v < m.mesh.vertices.size(); ++v) {
            // Exact equality of floats works here because both sides add the same 0.02 to the same
            // height once.
            EXPECT_EQ(item.mesh->vertices[v].pos.y, m.mesh.vertices[v].pos.y + 0.02f);
        }
        EXPECT_EQ(item.opacity, 1.0f);
    }
    const SceneItem& paint_item = got[k++];
    EXPECT_EQ(colour_name(paint_item), "paint_white");
    ASSERT_EQ(paint_item.mesh->vertices.size(), paint.vertices.size());
    for (std::size_t v = 0; v < paint.vertices.size(); ++v) {
        EXPECT_EQ(paint_item.mesh->vertices[v].pos.y, paint.vertices[v].pos.y + 0.02f);
    }
    for (const PropBatch& b : props) EXPECT_EQ(got[k++].mesh, b.mesh) << "props are not raised";
    const SceneItem& overlay = got[k++];
    EXPECT_EQ(overlay.opacity, 0.6f);
    EXPECT_EQ(colour_name(overlay), solid_colour_texture(Vec4{0.06f, 0.06f, 0.08f, 1.0f}).name);
    for (const SceneItem& item : got) {
        EXPECT_FALSE(item.grid);
        EXPECT_FALSE(item.range);
        EXPECT_EQ(item.gloss, 0.0f);
        EXPECT_EQ(item.metalness, 0.0f);
    }
    EXPECT_TRUE(app.terrain_dirty);
    EXPECT_EQ(app.resolved_roads, resolved.roads);
    EXPECT_EQ(app.resolved_props, resolved.props);
}

TEST_F(PreviewRebuild, PaintFollowsTheFirstMainRoadsSwitches) {
    struct Row {
        std::string name;
        bool start_line, grid_boxes;
        bool main_road;
    };
    const std::vector<Row> rows = {
        {"both on", true, true, true},
        {"grid boxes only", false, true, true},
        {"start line only", true, false, true},
        {"both off: an empty item", false, false, true},
        {"no Main road: no item", true, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Doc doc = square_doc();
        doc.roads[0].profile.paint.start_line = row.start_line;
        doc.roads[0].profile.paint.grid_boxes = row.grid_boxes;
        // A later Main road with the other switches is ignored.
        Road later = road_of(RoadKind::Main, {at(300, 0), at(300, 100), at(300, 200)});
        // With the opposite switches on the second Main road, reading the last road instead of the
        // first, or joining the two, gives different paint in the rows where the switches differ
        // or are both off.
        later.profile.paint.start_line = !row.start_line;
        later.profile.paint.grid_boxes = !row.grid_boxes;
        doc.roads.push_back(later);
        if (!row.main_road) {
            // Turning road 0 into a shortcut and dropping the road just added leaves no Main road
            // at all.
            doc.roads[0].kind = RoadKind::Shortcut;
            doc.roads.pop_back();
        }
        rebuild_with(doc);
        // The track's own white items (edge lines, gantry beam) come first: look past them.
        const std::size_t track = build_track_meshes(resolve_doc(app.doc), app.layout_index, app.dummies).size();
        ASSERT_LE(track, items().size());
        const SceneItem* paint = nullptr;
        int paint_items = 0;
        for (std::size_t k = track; k < items().size(); ++k) {
            if (colour_name(items()[k]) == "paint_white") {
                paint = &items()[k];
                ++paint_items;
            }
        }
        EXPECT_EQ(paint_items, row.main_road ? 1 : 0);
        // Without a Main road there is no item to compare, and the count above has already
        // confirmed that.
        if (!paint) continue;
        MeshData expected = paint_gate_markings(select_start_dummies(app.dummies, row.start_line, row.grid_boxes));
        raise_mesh(expected, 0.02f);
        EXPECT_EQ(*paint->mesh, expected);
        // Both switches off still give an item, only with no vertices, so the place of the items
        // after it does not depend on the switches.
        if (!row.start_line && !row.grid_boxes) {
            EXPECT_TRUE(paint->mesh->vertices.empty());
        }
    }
}

// The overlay's vertices: four per masked segment.
std::size_t overlay_vertices(const std::vector<SceneItem>& items) {
    // An opacity of 0.6 is what marks the overlay among the items; another item with that opacity
    // would be counted as well.
    std::size_t n = 0;
    for (const SceneItem& item : items) {
        if (item.opacity == 0.6f) n += item.mesh->vertices.size();
    }
    return n;
}

TEST_F(PreviewRebuild, OverlayCoversExactlyTheRoadsTheLayoutSkips) {
    struct Row {
        std::string name;
        std::vector<std::uint64_t> shortcuts;
        bool with_shortcut_road;
    };
    const std::vector<Row> rows = {
        {"the shortcut taken: the bypassed main run", {1}, true},
        {"the shortcut left out: the shortcut", {}, true},
        {"every road driven: no overlay", {}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Doc doc = square_doc();
        // Erasing road 1 moves the pit lane to index 1. The row lists no shortcuts, so no index in
        // the layout goes stale.
        if (!row.with_shortcut_road) doc.roads.erase(doc.roads.begin() + 1);
        doc.layouts.push_back(layout_named("L", row.shortcuts));
        rebuild_with(doc);

        const Doc resolved = resolve_doc(app.doc);
        const auto samples = sample_all_roads_1m(resolved.roads);
        const Result<Lap> lap = build_layout_lap(resolved, samples, resolved.layouts[0]);
        ASSERT_TRUE(lap.ok()) << lap.error();
        std::size_t segments = 0;
        // A segment joins two neighbouring samples. A span from 3 to 7 has five samples but 7 - 3
        // = 4 segments, which make 16 overlay vertices.
        for (const RoadSpan& span : lap->unused) segments += span.last - span.first;  // `last` is inclusive
        EXPECT_EQ(overlay_vertices(items()), 4 * segments);
        EXPECT_EQ(segments == 0, !row.with_shortcut_road);
        // The strip lies over the skipped samples.
        const MeshData strip = unused_road_overlay(samples, lap->unused);
        for (const SceneItem& item : items()) {
            if (item.opacity == 0.6f) {
                EXPECT_EQ(item.mesh, strip);
            }
        }
    }
}

TEST(UnusedRoadOverlay, SpansPastTheirRoadsAreHeld) {
    // Five samples make four segments, numbered 0 to 3, so 4 is the last sample a span may end on.
    std::vector<std::vector<RoadSample>> samples(1);
    for (int i = 0; i < 5; ++i) {
        RoadSample s;
        s.pos = Vec3{0.0f, 0.0f, static_cast<float>(i)};
        s.width = 10.0f;
        s.s = static_cast<float>(i);
        samples[0].push_back(s);
    }
    // The first span covers the segments from 1 to 3, which are two. The second is held from 99 to
    // sample 4 and adds one, and the third names a road that is not there and adds none: 3
    // segments, 12 vertices.
    const std::vector<RoadSpan> spans = {{0, 1, 3}, {0, 3, 99}, {7, 0, 4}};
    const MeshData strip = unused_road_overlay(samples, spans);
    EXPECT_EQ(strip.vertices.size(), 4u * (2 + 1)) << "segments 1, 2 and then 3; road 7 does not exist";
}

TEST_F(PreviewRebuild, UnbuildableLapKeepsTrackChecksAndCrossings) {
    // Two crossing roads and no main road the lap can use (two points only).
    Doc doc = default_doc();
    doc.roads.push_back(road_of(RoadKind::Main, {at(-100, 0), at(100, 0)}));
    doc.roads.push_back(road_of(RoadKind::Shortcut, {at(0, -100), at(0, 0), at(0, 100)}));
    // Switched on so that the empty racing line below is due to the missing lap and not to the
    // switch.
    app.show_racing_line = true;
    rebuild_with(doc);
    const Doc resolved = resolve_doc(app.doc);
    EXPECT_TRUE(app.dummies.empty());
    EXPECT_TRUE(app.racing_line.empty());
    EXPECT_EQ(overlay_vertices(items()), 0u);
    // A Main road exists, so the paint item is present even though there are no dummies to paint
    // from. The missing lap takes away the overlay but not the track.
    EXPECT_EQ(items().size(), build_track_meshes(resolved, 0, {}).size() + 1) << "track and the empty paint";
    ModelTable table;
    EXPECT_EQ(app.issues.size(), run_track_checks(resolved, table).size());
    EXPECT_EQ(app.crossings.size(), 1u);
}

TEST_F(PreviewRebuild, RacingLineHasOnePointPerDistinctSampleOfAClosedLap) {
    Doc doc = square_doc();
    app.show_racing_line = true;
    rebuild_with(doc);
    const Doc resolved = resolve_doc(app.doc);
    const auto samples = sample_all_roads_1m(resolved.roads);
    const Result<Lap> lap = build_layout_lap(resolved, samples, layout_by_index(resolved, 0));
    ASSERT_TRUE(lap.ok() && lap->closed);
    // A closed lap ends with a repeat of its first sample. That sample is left out of the
    // optimisation, as it would otherwise put two points of the line at one place.
    ASSERT_EQ(app.racing_line.size(), lap->samples.size() - 1);
    const RacingLine line = optimise_racing_line(lap->samples, lap->samples.size() - 1, true);
    EXPECT_EQ(app.racing_line, zip_line_points_with_speeds(line.points, line.speeds));

    // Switching the line off has to empty what the previous rebuild left, not merely skip the
    // calculation.
    app.show_racing_line = false;
    rebuild_preview_scene(app);
    EXPECT_TRUE(app.racing_line.empty());

    // The lists may differ in length: pairing stops at the shorter one, so three points and two
    // speeds make two.
    const std::vector<Vec3> points(3, Vec3{1.0f});
    const std::vector<float> speeds = {5.0f, 6.0f};
    EXPECT_EQ(zip_line_points_with_speeds(points, speeds).size(), 2u);
}

// The rebuild spreads its steps over the worker pool; what it publishes must be, byte for
// byte, what the builders give when run one after the other on the UI thread. Repeated, so
// a race between the steps has several chances to show.
TEST_F(PreviewRebuild, PoolRebuildIsByteEqualToTheStepsRunInOrder) {
    Doc doc = square_doc();
    doc.layouts.push_back(layout_named("Short", {1}));
    Prop lamp;
    lamp.model = "gen/lamp";
    lamp.pos = Vec3{20.0f, 0.0f, -30.0f};
    doc.props.push_back(lamp);
    app.layout_index = 0;
    app.show_racing_line = true;
    app.doc = doc;

    // The sequential run, step by step.
    const Doc resolved = resolve_doc(doc);
    const Result<std::vector<AcDummy>> dummies = layout_ac_dummies(resolved, 0);
    ASSERT_TRUE(dummies.ok()) << dummies.error();
    std::vector<MeshData> meshes;
    // Raises the track as the preview does, then adds paint, props and overlay in the same order
    // as the scene, because the rounds below compare by index.
    for (SceneMesh& m : build_track_meshes(resolved, 0, *dummies)) {
        raise_mesh(m.mesh, 0.02f);
        meshes.push_back(std::move(m.mesh));
    }
    MeshData paint = paint_gate_markings(select_start_dummies(*dummies, true, true));
    raise_mesh(paint, 0.02f);
    meshes.push_back(paint);
    ModelTable table;
    for (PropBatch& b : build_prop_meshes(table, resolved.props, resolved.images)) meshes.push_back(std::move(b.mesh));
    const auto samples = sample_all_roads_1m(resolved.roads);
    const Result<Lap> lap = build_layout_lap(resolved, samples, layout_by_index(resolved, 0));
    ASSERT_TRUE(lap.ok()) << lap.error();
    const MeshData strip = unused_road_overlay(samples, lap->unused);
    // An empty overlay would leave this comparison without a real mesh in the last place, so the
    // document has to have an undriven road.
    ASSERT_FALSE(strip.indices.empty());
    meshes.push_back(strip);
    const std::vector<TrackIssue> issues = run_track_checks(resolved, table);
    const std::vector<RoadCrossing> crossings = find_road_crossings(resolved.roads, samples);
    const RacingLine line = optimise_racing_line(lap->samples, lap->samples.size() - 1, lap->closed);
    const std::vector<RacingPoint> racing = zip_line_points_with_speeds(line.points, line.speeds);
    ASSERT_FALSE(racing.empty());

    // Compares memory instead of values, so 0.0 and -0.0 count as different and equal NaN bits as
    // the same. It needs elements that can be compared as raw bytes; empty lists are handled first
    // because their data pointer may be null.
    const auto same_bytes = [](const auto& a, const auto& b) {
        return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0);
    };
    // Rounds after the first may be served from meshes that an earlier one kept, so the loop
    // checks reuse as well as the parallel work.
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        rebuild_preview_scene(app);
        const std::vector<SceneItem>& got = items();
        ASSERT_EQ(got.size(), meshes.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_TRUE(same_bytes(got[i].mesh->vertices, meshes[i].vertices)) << "item " << i;
            EXPECT_TRUE(same_bytes(got[i].mesh->indices, meshes[i].indices)) << "item " << i;
        }
        ASSERT_EQ(app.dummies.size(), dummies->size());
        for (std::size_t i = 0; i < dummies->size(); ++i) {
            EXPECT_EQ(app.dummies[i].name, (*dummies)[i].name);
            EXPECT_EQ(app.dummies[i].matrix, (*dummies)[i].matrix);
        }
        ASSERT_EQ(app.issues.size(), issues.size());
        for (std::size_t i = 0; i < issues.size(); ++i) EXPECT_EQ(app.issues[i].message, issues[i].message);
        EXPECT_EQ(app.crossings, crossings);
        EXPECT_TRUE(same_bytes(app.racing_line, racing));
    }
}

// The rebuild of an opened project keeps every road's and the props' meshes, though they
// all changed: the first edit after the opening builds only what it changed (and finds the
// props built), as every later edit does, instead of building everything a second time;
// what it leaves alone reaches the new scene as the very meshes the last one showed.
TEST_F(PreviewRebuild, TheFirstEditAfterAnOpenFindsEveryRoadItLeftAlone) {
    Doc doc = square_doc();
    Prop lamp;
    lamp.model = "gen/lamp";
    doc.props.push_back(lamp);
    // One flag for each road, in document order, then one for the props. A road counts as kept
    // when its cache slot is filled and holds items, so three roads and the props give four flags.
    const auto kept = [&] {
        std::vector<bool> roads;
        for (const auto& road : app.caches().ui.sections.roads) roads.push_back(road && road->items);
        roads.push_back(app.caches().props.items.items.has_value());
        return roads;
    };
    // Works on a clone, as doc is changed further down to make the other project and must not
    // share those changes with the app.
    rebuild_with(clone_doc(doc));
    rebuild_preview_scene(app);
    EXPECT_EQ(kept(), (std::vector<bool>{true, true, true, true})) << "an unchanged document";

    const test::TempDir dir;
    // Every road and the prop are moved before saving, so no mesh kept from the first document
    // fits the opened one, and what is kept afterwards must come from the rebuild on opening.
    for (Road& road : doc.roads) road.points[1].pos.x += 4.0f;
    doc.props[0].pos.z += 2.0f;
    ASSERT_TRUE(save_doc_file(dir.path() / "other.korvath", doc).ok());
    open_project(app, dir.path() / "other.korvath");
    // open_project reports through the status line, so its beginning tells whether the file was
    // really loaded.
    ASSERT_EQ(app.status.rfind("Opened", 0), 0u) << app.status;
    EXPECT_EQ(kept(), (std::vector<bool>{true, true, true, true})) << "the opened project's rebuild";
    // Holding the list keeps the old meshes alive through the next rebuild, so they can still be
    // compared with the new ones.
    const std::shared_ptr<const std::vector<SceneItem>> before = app.scene->track.items;
    // Moves only the pit lane. The main road, the shortcut and the prop are unchanged by this
    // edit.
    app.doc.roads[2].points[1].pos.z -= 2.0f;
    rebuild_preview_scene(app);
    EXPECT_EQ(kept(), (std::vector<bool>{true, true, true, true})) << "a dragged road is kept too: it shares its meshes";
    const std::vector<SceneItem>& after = *app.scene->track.items;
    ASSERT_EQ(after.size(), before->size());
    std::size_t shared = 0;
    // Asks whether both scenes hold the very same mesh, not an equal one, since a mesh built again
    // with equal contents would hide lost reuse. Comparing by index works because the item count
    // was just found equal.
    for (std::size_t k = 0; k < after.size(); ++k) shared += after[k].mesh.same((*before)[k].mesh) ? 1 : 0;
    EXPECT_GE(shared, 2u) << "the shortcut, left alone, and the props";
    EXPECT_LT(shared, after.size()) << "the dragged road";
}

// The rebuild keeps what unchanged inputs made between rebuilds (the roads' and the props'
// meshes, the laps, dummies and overlays of the layouts, the furniture, the bridges, the
// crossings and the checks): through a run of edits each scene is byte-equal to the one an
// editor with nothing kept makes, and so are its checks, crossings, dummies and racing
// line. The automatic billboards and night lamps follow the main road, so a drag of it
// moves them behind the document's own props (lamps among them). Road 3 crosses the
// square and the shortcut on a bridge over the shortcut.
TEST_F(PreviewRebuild, KeptMeshesGiveTheSceneOfAFreshRebuild) {
    Doc doc = square_doc();
    doc.auto_billboards = true;
    doc.night = Night{10.0f};
    doc.layouts = {layout_named("Full", {}), layout_named("Short", {1})};
    // Runs across the square at z of about 40, so it meets the left side, the shortcut and the
    // right side. The bridge stands at the shortcut, at x = 50 and z = 44.
    doc.roads.push_back(road_of(RoadKind::Main, {at(-60, 40, 8), at(50, 44, 8), at(160, 40, 8)}));
    Bridge bridge;
    bridge.at = Vec2{50.0f, 44.0f};
    bridge.over = Vec2{1.0f, 0.0f};
    doc.bridges.push_back(bridge);
    for (int i = 0; i < 3; ++i) {
        Prop p;
        // A billboard between two lamps, so that edits to one prop are tried among props of
        // another model.
        p.model = i == 1 ? "gen/billboard" : "gen/lamp";
        p.pos = Vec3{20.0f * static_cast<float>(i), 0.0f, -30.0f};
        doc.props.push_back(p);
    }
    app.doc = doc;
    const auto same_bytes = [](const auto& a, const auto& b) {
        return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0);
    };
    // Rebuilds the long-lived app with all it has kept, then a new one with nothing kept from the
    // same document, and wants equal output. A failed ASSERT leaves only this lambda, so the steps
    // after it still run.
    const auto expect_fresh_scene = [&](const char* step) {
        SCOPED_TRACE(step);
        rebuild_preview_scene(app);
        App fresh = create_app(host);
        // Creating an app already runs a rebuild, which fills these caches. They are emptied so
        // that the reference is built from nothing and cannot repeat a fault in the reuse.
        writable_caches(fresh).ui.sections = {};  // what its own first rebuild kept
        writable_caches(fresh).ui.track = {};
        writable_caches(fresh).props.items = {};
        fresh.doc = clone_doc(app.doc);
        // The layout index and the racing line switch are not part of the document, so they are
        // copied separately. The index is taken after the app's rebuild, when it is already
        // clamped.
        fresh.layout_index = app.layout_index;
        fresh.show_racing_line = app.show_racing_line;
        rebuild_preview_scene(fresh);
        const std::vector<SceneItem>& got = items();
        const std::vector<SceneItem>& want = *fresh.scene->track.items;
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_TRUE(same_bytes(got[i].mesh->vertices, want[i].mesh->vertices)) << "item " << i;
            EXPECT_TRUE(same_bytes(got[i].mesh->indices, want[i].mesh->indices)) << "item " << i;
            EXPECT_EQ(colour_name(got[i]), colour_name(want[i])) << "item " << i;
        }
        EXPECT_EQ(app.issues, fresh.issues);
        EXPECT_EQ(app.crossings, fresh.crossings);
        EXPECT_EQ(app.racing_line, fresh.racing_line);
        ASSERT_EQ(app.dummies.size(), fresh.dummies.size());
        for (std::size_t i = 0; i < app.dummies.size(); ++i) {
            EXPECT_EQ(app.dummies[i].name, fresh.dummies[i].name);
            EXPECT_TRUE(same_bytes(app.dummies[i].matrix, fresh.dummies[i].matrix)) << "dummy " << i;
        }
    };
    expect_fresh_scene("first");
    // Makes sure that the automatic lamps are really there: with three props in the document, more
    // than 13 must come out of resolving. Without them the drags of the main road would move no
    // props.
    ASSERT_GT(app.resolved_props.size(), app.doc.props.size() + 10) << "lamps after the own props";
    expect_fresh_scene("unchanged: kept");
    expect_fresh_scene("unchanged: handed back");
    app.doc.props[2].pos.z += 3.0f;
    expect_fresh_scene("a prop moved");
    app.doc.props[2].rot = Quat{0.0f, 0.0f, 1.0f, 0.0f};
    expect_fresh_scene("a prop turned");
    app.doc.props[1].model = "gen/lamp";
    expect_fresh_scene("another model");
    app.doc.roads[2].points[1].pos.z -= 2.0f;
    expect_fresh_scene("the pit lane moved");
    // Three drags in a row add up, moving the corner from x = 100 to 103, 107 and 112, so each
    // rebuild meets a main road that none before it had.
    for (const float dx : {3.0f, 4.0f, 5.0f}) {
        app.doc.roads[0].points[2].pos.x += dx;
        expect_fresh_scene("the main road dragged");
    }
    // A change that concerns the checks rather than the look of the prop: what is kept for the one
    // must not go stale because the other still matches.
    app.doc.props[0].solid = !app.doc.props[0].solid;
    expect_fresh_scene("a prop made solid");
    app.doc.roads[0].points[5].pos.z -= 6.0f;
    expect_fresh_scene("the main road dragged after");
    app.layout_index = 1;
    expect_fresh_scene("the other layout");
    app.doc.roads[0].points[3].width = 14.0f;
    expect_fresh_scene("the main road widened");
    app.doc.props.erase(app.doc.props.begin());
    expect_fresh_scene("a prop removed");
    // The style of a point is optional and starts out empty, so it has to be set before a field in
    // it can be reached.
    app.doc.roads[0].points[4].style = Style{};
    app.doc.roads[0].points[4].style->left.verge_m = 3.0f;
    expect_fresh_scene("a section setting of the main road");
    app.doc.furniture.start_gantry = false;
    expect_fresh_scene("a furniture switch");
    app.show_racing_line = true;
    expect_fresh_scene("the racing line on");
    app.doc.roads[3].points[1].pos.z += 12.0f;
    expect_fresh_scene("the crossing road moved");
    app.layout_index = 0;
    expect_fresh_scene("back to the first layout");
    // Changes the roads that the current layout drives while every road stays the same, so laps
    // and overlays cannot be kept by the roads alone.
    app.doc.layouts[0].shortcuts = {1};
    expect_fresh_scene("a layout's shortcuts");
    app.doc.roads[1].points[1].pos.x += 2.0f;
    expect_fresh_scene("the shortcut moved");
    // Undo and redo bring back the document of the rebuild before the last: what each edit
    // made and what it replaced are both found again.
    const std::vector<std::pair<const char*, std::function<void(Doc&)>>> undone = {
        {"a section setting undone and redone", [](Doc& d) { d.roads[0].points[1].style->left.verge_m = 6.0f; }},
        {"a drag undone and redone", [](Doc& d) { d.roads[0].points[6].pos.x += 5.0f; }},
        {"the crossing road undone and redone", [](Doc& d) { d.roads[3].points[0].pos.z -= 3.0f; }},
    };
    // The first edit of the table writes through this point's style, which must exist before the
    // edit runs.
    app.doc.roads[0].points[1].style = Style{};
    expect_fresh_scene("a style to change");
    for (const auto& [name, edit] : undone) {
        SCOPED_TRACE(name);
        // Both states are cloned before and after the edit, so going back and forth assigns whole
        // documents, as undo does, instead of reversing the edit by arithmetic.
        const Doc before_edit = clone_doc(app.doc);
        edit(app.doc);
        const Doc after_edit = clone_doc(app.doc);
        expect_fresh_scene("edited");
        // Twice round gives edited, undone, redone, undone, redone, so each state is also reached
        // from a rebuild that was itself a return.
        for (int k = 0; k < 2; ++k) {
            app.doc = clone_doc(before_edit);
            expect_fresh_scene("undone");
            app.doc = clone_doc(after_edit);
            expect_fresh_scene("redone");
        }
    }
    app.doc = clone_doc(doc);
    expect_fresh_scene("back to the first document, as an undo gives it");
    // The layouts are cleared along with the road, since their shortcut index 1 would now mean the
    // pit lane. The crossing road moves from index 3 to 2.
    app.doc.roads.erase(app.doc.roads.begin() + 1);
    app.doc.layouts = {};
    expect_fresh_scene("the shortcut deleted");
    ASSERT_FALSE(app.crossings.empty()) << "road 3 still crosses the square";
}

// The bytes this process has read through system calls so far.
std::uint64_t bytes_read_by_this_process() {
    // Linux lists its counters here as pairs of name and number. rchar counts the bytes that read
    // calls returned for the whole process, pool threads included and whether or not the disk was
    // touched, so a file already cached by the system still counts.
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") return value;
    }
    ADD_FAILURE() << "no rchar in /proc/self/io";
    return 0;
}

// A cube as a glTF file whose buffer, a file of its own, is padded to 4 MiB: what reading
// the model reads.
std::uint64_t write_padded_cube_model(const std::filesystem::path& gltf) {
    // 8 corners of 3 floats take 96 bytes and 36 indices of 4 bytes take 144, the offsets and
    // lengths written in the JSON below. Changing the cube means changing both.
    const float corners[8][3] = {{-1, -1, -1}, {1, -1, -1}, {1, 1, -1}, {-1, 1, -1},
                                 {-1, -1, 1},  {1, -1, 1},  {1, 1, 1},  {-1, 1, 1}};
    const std::uint32_t triangles[36] = {4, 5, 6, 4, 6, 7, 1, 0, 3, 1, 3, 2, 5, 1, 2, 5, 2, 6,
                                         0, 4, 7, 0, 7, 3, 7, 6, 2, 7, 2, 3, 0, 1, 5, 0, 5, 4};
    std::vector<char> bin(std::size_t{4} << 20, 0);
    std::memcpy(bin.data(), corners, sizeof corners);
    std::memcpy(bin.data() + sizeof corners, triangles, sizeof triangles);
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before anything reads it.
    std::ofstream(gltf.parent_path() / "hall.bin", std::ios::binary).write(bin.data(), static_cast<std::streamsize>(bin.size()));
    // Doubled braces are fmt's way to write a single one; the only placeholder is the byteLength.
    // It covers the padding as well, so the buffer to be read is the full 4 MiB.
    const std::string json = fmt::format(
        R"({{"asset":{{"version":"2.0"}},"buffers":[{{"uri":"hall.bin","byteLength":{}}}],)"
        R"("bufferViews":[{{"buffer":0,"byteOffset":0,"byteLength":96}},{{"buffer":0,"byteOffset":96,"byteLength":144}}],)"
        R"("accessors":[{{"bufferView":0,"componentType":5126,"count":8,"type":"VEC3","min":[-1,-1,-1],"max":[1,1,1]}},)"
        R"({{"bufferView":1,"componentType":5125,"count":36,"type":"SCALAR"}}],)"
        R"("meshes":[{{"primitives":[{{"attributes":{{"POSITION":0}},"indices":1}}]}}],)"
        R"("nodes":[{{"mesh":0}}],"scenes":[{{"nodes":[0]}}],"scene":0}})",
        bin.size());
    std::ofstream(gltf, std::ios::binary) << json;
    return bin.size() + json.size();
}

// A solid prop of a model file that the editor has not met yet: the props and the checks
// both want the model, and its files are read once for both (each task read them into its
// own table, twice the reading, parsing and memory of a large model on Open).
TEST_F(PreviewRebuild, AModelFileThatPropsAndChecksBothWantIsReadOnce) {
    const test::TempDir dir;
    const std::filesystem::path model = dir.path() / "hall.gltf";
    const std::uint64_t size = write_padded_cube_model(model);
    Doc doc = square_doc();
    // A rebuild without the model first, so that the measured one differs from it only by the new
    // prop.
    rebuild_with(clone_doc(doc));
    Prop hall;
    hall.model = model.string();
    // The checks want the model only for a solid prop; without this the props would be its only
    // reader and the test would prove nothing.
    hall.solid = true;
    hall.pos = Vec3{50.0f, 0.0f, 50.0f};
    doc.props.push_back(hall);

    const std::uint64_t before = bytes_read_by_this_process();
    rebuild_with(std::move(doc));
    const std::uint64_t read = bytes_read_by_this_process() - before;
    // The lower bound proves that the model was read at all and the counter works. The upper bound
    // of one and a half times the size, about 6 MiB, leaves room for small reads elsewhere but not
    // for a second pass over 4 MiB.
    EXPECT_GE(read, size);
    EXPECT_LT(read, size + size / 2) << "the model's files were read more than once";
    // The table of models is keyed by the path as the prop spells it, and holds a result, so a
    // failed load would be found here too.
    const auto found = app.caches().props.models.find(model.string());
    ASSERT_NE(found, app.caches().props.models.end());
    EXPECT_TRUE(found->second.ok()) << found->second.error();
}

TEST_F(PreviewRebuild, BridgesNearACrossingAreReanchoredWithoutAnUndoStep) {
    struct Row {
        std::string name;
        float off_m;
        bool moved;
    };
    // The roads cross at the origin, so the offset in a row is the bridge's distance from the
    // crossing. The limit for moving it lies somewhere between the 20 m and 50 m tried here.
    const std::vector<Row> rows = {{"20 m off", 20.0f, true}, {"50 m off", 50.0f, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Doc doc = default_doc();
        doc.roads.push_back(road_of(RoadKind::Main, {at(-200, 0), at(0, 0), at(200, 0)}));
        doc.roads.push_back(road_of(RoadKind::Main, {at(0, -200), at(0, 0), at(0, 200)}));
        Bridge bridge;
        bridge.at = Vec2{row.off_m, 0.0f};
        bridge.over = Vec2{0.0f, 1.0f};
        doc.bridges.push_back(bridge);
        rebuild_with(doc);
        // Read from the app's document, because the rebuild moves the bridge there while the local
        // doc keeps its old place.
        const Vec2 at = app.doc.bridges[0].at;
        if (row.moved) {
            EXPECT_NEAR(at.x, 0.0f, 1e-3f);
            EXPECT_NEAR(at.y, 0.0f, 1e-3f);
        } else {
            EXPECT_EQ(at, bridge.at);
        }
        // The move is made by the rebuild and not by the user, so it must not leave a step for
        // undo to go back through.
        EXPECT_TRUE(app.history.undo.empty());
    }
}

TEST_F(PreviewRebuild, HostileDocumentNeitherCrashesNorReadsOutOfRange) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    Doc doc = square_doc();
    doc.roads[0].points[2].pos.x = nan;
    doc.roads[0].points[3].width = nan;
    doc.roads[1].points[1].pos = Vec3{inf, nan, -inf};
    doc.roads[2].points[0].width = -5.0f;
    // Of the three shortcut indices only 1 is a road. 7 is just past the list, and the last is too
    // large for 32 bits, so cutting it short would turn it into a different number.
    doc.layouts.push_back(layout_named("Bad", {1, 7, 99999999999ull}));
    Bridge bridge;
    bridge.at = Vec2{nan, 3.0f};
    bridge.clearance_m = nan;
    doc.bridges.push_back(bridge);
    Prop prop;
    prop.model = "gen/lamp";
    prop.pos = Vec3{nan};
    // A scale of zero flattens the lamp to a point, which leaves its triangles without area or a
    // normal.
    prop.scale = Vec3{0.0f};
    doc.props.push_back(prop);
    app.show_racing_line = true;
    app.layout_index = 3;
    rebuild_with(doc);
    // One layout exists, so index 3 is held to 0. The version is 2 because creating the app built
    // the first scene: the rebuild ran to its end and published in spite of the bad numbers.
    EXPECT_EQ(app.layout_index, 0u);
    EXPECT_EQ(app.scene->track.version, 2u);
}

}  // namespace
}  // namespace korvath
