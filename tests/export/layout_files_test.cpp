/*
 * Checks the per-layout files of an export: the map parameters, the ui_track.json text and the
 * list of data files with parts of their contents. The JSON tests use a hand-built square lap, so
 * length, width and direction are known numbers. The file tests instead build a Doc with a
 * circular road, run it through the road sampler and the lap builder, and hand the lap to
 * build_layout_data_files together with a flat height grid. Text is compared byte for byte in the
 * golden tests, so a change of key order, indentation or credit wording shows up there.
 */
#include "export/layout_files.hpp"

#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "export/ai_reader.hpp"

namespace korvath {
namespace {

RoadSample at(float x, float z, float s, float width = 12.0f) {
    RoadSample r;
    r.pos = {x, 0.0f, z};
    r.width = width;
    r.s = s;
    return r;
}

// A 10 m square driven east, south, west and north: clockwise on a north-up map.
Lap square_lap(bool clockwise = true) {
    // The fifth sample repeats the first corner at s = 40, which gives the expected length "40".
    // Reversing walks the corners from the other end but still takes s from i, so s rises from 0
    // to 40 in both directions. One sample is 12.4 m wide, yet the expected width stays "12".
    Lap lap;
    lap.closed = true;
    const float xs[] = {0.0f, 10.0f, 10.0f, 0.0f, 0.0f};
    const float zs[] = {0.0f, 0.0f, 10.0f, 10.0f, 0.0f};
    for (int i = 0; i < 5; ++i) {
        const int k = clockwise ? i : 4 - i;
        lap.samples.push_back(at(xs[k], zs[k], 10.0f * float(i), i == 2 ? 12.4f : 12.0f));
    }
    return lap;
}

// The padding, mixed case, repeat and empty tag are there to be tidied. On a closed lap "circuit"
// leads the list, so "Circuit" drops out as a repeat, as does "FAST" after "fast", and the empty
// tag vanishes.
Doc test_doc() {
    Doc doc = default_doc();
    doc.meta.name = "Test Track";
    doc.meta.author = "Ann";
    doc.meta.description = "  A fast one.  ";
    doc.meta.tags = {"  Circuit ", "fast", "FAST", ""};
    doc.meta.version = "1.2";
    return doc;
}

// The margin is 20 m a side. In the first row x starts at -100, so its offset is 100 + 20 = 120,
// and the width is 1000 + 40 = 1040. In the second, 3160 + 40 = 3200 m over 1600 px gives scale 2
// and height (100 + 40) / 2 = 70, while the offsets stay in metres.
TEST(LayoutFiles, MapParamsFitTheLapWithAMargin) {
    const struct {
        const char* name;
        float span_x, span_z;
        MapParams expected;
    } rows[] = {
        {"1 m per pixel up to 1560 m", 1000.0f, 300.0f, {1.0f, 120.0f, -30.0f, 1040.0f, 340.0f}},
        {"larger tracks scaled to 1600 px", 3160.0f, 100.0f, {2.0f, 120.0f, -30.0f, 1600.0f, 70.0f}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // From (-100, 50) across the spans; a damaged sample in between changes nothing.
        const RoadSample samples[] = {at(-100.0f, 50.0f, 0.0f), at(NAN, 1e30f, 1.0f),
                                      at(-100.0f + row.span_x, 50.0f + row.span_z, 2.0f)};
        // The damaged sample must be dropped whole: skipping just its NaN x would let z = 1e30
        // stretch the height.
        const MapParams p = map_params_of_lap(samples);
        EXPECT_EQ(p.scale, row.expected.scale);
        EXPECT_EQ(p.x_offset, row.expected.x_offset);
        EXPECT_EQ(p.z_offset, row.expected.z_offset);
        EXPECT_EQ(p.width, row.expected.width);
        EXPECT_EQ(p.height, row.expected.height);
    }
}

TEST(LayoutFiles, UiTrackJsonGoldenFlat) {
    Layout layout;
    // Above the limit: 40 pits are written as 32.
    layout.pits = 40;
    EXPECT_EQ(ui_track_json(test_doc(), layout, square_lap(), false),
              "{\n"
              "  \"author\": \"Ann\",\n"
              "  \"city\": \"\",\n"
              "  \"country\": \"\",\n"
              "  \"description\": \"A fast one.\\n\\nCredits: Textures: ambientCG (CC0). Made with korvath.\",\n"
              "  \"geotags\": [],\n"
              "  \"length\": \"40\",\n"
              "  \"name\": \"Test Track\",\n"
              "  \"pitboxes\": \"32\",\n"
              "  \"run\": \"clockwise\",\n"
              "  \"tags\": [\n"
              "    \"circuit\",\n"
              "    \"fast\"\n"
              "  ],\n"
              "  \"version\": \"1.2\",\n"
              "  \"width\": \"12\"\n"
              "}\n");
}

TEST(LayoutFiles, UiTrackJsonGoldenRealPlaceWithProps) {
    Doc doc = test_doc();
    // Blank once trimmed, so the credits must stand alone with no empty paragraph before them.
    doc.meta.description = " \n ";
    doc.meta.tags = {};
    // The signs turn into hemispheres: -33.8688 is written as 33.8688 S and 151.2093 as E.
    doc.terrain = TerrainReal{{-33.8688, 151.2093}, 2000.0f};
    Prop cone;
    cone.model = "tovrin/pylon";
    Prop board;
    board.model = "gen/billboard";
    board.image = "0123456789abcdef";
    doc.props = {cone, board};
    Layout layout;
    layout.name = "A";
    // The lower limit: 0 pits are written as 1.
    layout.pits = 0;
    EXPECT_EQ(ui_track_json(doc, layout, square_lap(false), true),
              "{\n"
              "  \"author\": \"Ann\",\n"
              "  \"city\": \"\",\n"
              "  \"country\": \"\",\n"
              "  \"description\": \"Credits: Map data \u00a9 OpenStreetMap contributors (ODbL), \u00a9 OpenMapTiles via "
              "OpenFreeMap. Elevation: AWS Terrain Tiles (Mapzen/Tilezen). Textures: ambientCG (CC0). Models: Tovrin "
              "Racing Kit (CC0). Billboard images supplied by the track's author. Made with korvath.\",\n"
              "  \"geotags\": [\n"
              "    \"33.8688\u00b0 S\",\n"
              "    \"151.2093\u00b0 E\"\n"
              "  ],\n"
              "  \"length\": \"40\",\n"
              "  \"name\": \"Test Track - A\",\n"
              "  \"pitboxes\": \"1\",\n"
              "  \"run\": \"anticlockwise\",\n"
              "  \"tags\": [\n"
              "    \"circuit\"\n"
              "  ],\n"
              "  \"version\": \"1.2\",\n"
              "  \"width\": \"12\"\n"
              "}\n");
}

TEST(LayoutFiles, UiTrackJsonOfAPointToPointRoadAndBrokenText) {
    Lap open = square_lap();
    open.closed = false;
    // A NaN width must not spoil the result, which stays "12".
    open.samples[1].width = NAN;
    Doc doc = test_doc();
    doc.meta.name = "Bad \xff\xfe name";
    const std::string json = ui_track_json(doc, Layout{}, open, false);
    EXPECT_NE(json.find("\"run\": \"A2B\""), std::string::npos);
    // "A2B" leads the tags of an open lap, so here "Circuit" repeats nothing and keeps its
    // capital.
    EXPECT_NE(json.find("\"tags\": [\n    \"A2B\",\n    \"Circuit\",\n    \"fast\"\n  ]"), std::string::npos) << json;
    // Each invalid byte becomes its own U+FFFD, hence two replacement characters in a row.
    EXPECT_NE(json.find("\"name\": \"Bad \xef\xbf\xbd\xef\xbf\xbd name\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"width\": \"12\""), std::string::npos);
    // An empty lap: length and width 0, anticlockwise.
    Lap none;
    // Without this flag the run would be "A2B", as for the open lap above.
    none.closed = true;
    const std::string empty = ui_track_json(doc, Layout{}, none, false);
    EXPECT_NE(empty.find("\"length\": \"0\""), std::string::npos);
    EXPECT_NE(empty.find("\"run\": \"anticlockwise\""), std::string::npos);
}

// A closed circle of radius 120 m as the main road and a pit road 20 m inside it.
Doc circuit_doc(bool pit_road) {
    Doc doc = test_doc();
    Road main;
    main.closed = true;
    // Twelve points 30 degrees apart; closed joins the last to the first, so no point is repeated.
    // The lap is about 754 m long.
    for (int i = 0; i < 12; ++i) {
        const float a = float(i) * float(std::numbers::pi) / 6.0f;
        main.points.push_back(CtrlPt{{120.0f * std::cos(a), 0.0f, -120.0f * std::sin(a)}, 12.0f, 0.0f, std::nullopt});
    }
    doc.roads.push_back(main);
    if (pit_road) {
        Road pit;
        pit.kind = RoadKind::Pit;
        pit.profile.join_track = false;
        for (int i = 0; i < 5; ++i) {
            // Angles from 0.3 to 1.3 rad at radius 100 m make a pit road about 100 m long, running
            // the same way round as the main road.
            const float a = 0.3f + 0.25f * float(i);
            pit.points.push_back(CtrlPt{{100.0f * std::cos(a), 0.0f, -100.0f * std::sin(a)}, 8.0f, 0.0f, std::nullopt});
        }
        doc.roads.push_back(pit);
    }
    return doc;
}

Lap lap_of(const Doc& doc) {
    const auto samples = sample_all_roads_1m(doc.roads);
    Result<Lap> lap = build_layout_lap(doc, samples, layout_by_index(doc, 0));
    // ASSERT_TRUE needs a function returning void, so a failure is recorded here and the caller
    // goes on with an empty lap.
    EXPECT_TRUE(lap) << (lap ? "" : lap.error());
    return lap ? std::move(lap).value() : Lap{};
}

// Four zero heights spanning -1000 to 1000 m on both axes, well beyond the 120 m circle. The data
// must hold nx * nz values.
HeightGrid flat_terrain() {
    HeightGrid g;
    g.origin = {-1000.0f, -1000.0f};
    g.spacing = 2000.0f;
    g.nx = g.nz = 2;
    g.data.assign(4, 0.0f);
    return g;
}

std::vector<std::string> paths_of(const std::vector<ExportFile>& files) {
    std::vector<std::string> out;
    for (const ExportFile& f : files) out.push_back(f.path.generic_string());
    return out;
}

TEST(LayoutFiles, EntriesOfOneLayout) {
    const Doc doc = circuit_doc(true);
    const Lap lap = lap_of(doc);
    Result<std::vector<ExportFile>> files =
        build_layout_data_files(doc, layout_by_index(doc, 0), lap, flat_terrain(), {}, "", "ui", false);
    ASSERT_TRUE(files) << files.error();
    // The order matters too, as the checks below pick files by index.
    EXPECT_EQ(paths_of(*files), (std::vector<std::string>{"ai/fast_lane.ai", "ai/pit_lane.ai", "map.png",
                                                          "data/map.ini", "data/cameras.ini", "ui/ui_track.json",
                                                          "ui/outline.png", "ui/preview.png"}));
    for (int i : {0, 1}) {
        Result<test::ReadAi> ai = test::read_ai((*files)[i].bytes);
        ASSERT_TRUE(ai) << ai.error();
        EXPECT_GT(ai->points.size(), 500u);
    }
    // RGBA map and outline, an RGB preview.
    EXPECT_EQ((*files)[2].bytes[25], 6);
    // Byte 25 of a PNG is its colour type, after the signature (8), chunk length and type (8),
    // width and height (8) and bit depth (1).
    EXPECT_EQ((*files)[6].bytes[25], 6);
    EXPECT_EQ((*files)[7].bytes[25], 2);
    const std::string map_ini((*files)[3].bytes.begin(), (*files)[3].bytes.end());
    // rfind from position 0 matches at the start or nowhere, so this is a prefix test.
    EXPECT_EQ(map_ini.rfind("[PARAMETERS]\r\nWIDTH=", 0), 0u);
}

TEST(LayoutFiles, PitLaneOnlyWhereTheLayoutTakesAPitRoad) {
    const struct {
        const char* name;
        bool pit_road, pit_lane, tiny_pit;
        std::size_t count;
    } rows[] = {
        {"pit road taken", true, true, false, 8},
        {"layout without the pit lane", true, false, false, 7},
        {"no pit road", false, true, false, 7},
        {"pit road that samples to nothing", true, true, true, 7},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Doc doc = circuit_doc(row.pit_road);
        if (row.tiny_pit) {
            // The first pass shifts point 0 itself by 0.1 m; the later points then land together
            // 0.1 m beyond it, leaving a road 0.1 m long.
            for (CtrlPt& p : doc.roads[1].points) p.pos = doc.roads[1].points[0].pos + Vec3(0.1f, 0.0f, 0.0f);
        }
        Layout layout = layout_by_index(doc, 0);
        layout.pit_lane = row.pit_lane;
        Result<std::vector<ExportFile>> files =
            build_layout_data_files(doc, layout, lap_of(doc), flat_terrain(), {}, "b", "ui/b", true);
        ASSERT_TRUE(files) << files.error();
        EXPECT_EQ(files->size(), row.count);
        EXPECT_EQ(files->front().path.generic_string(), "b/ai/fast_lane.ai");
        // First and last paths are the same in every row, so leaving out the pit lane must not
        // disturb either end of the list.
        EXPECT_EQ(files->back().path.generic_string(), "ui/b/preview.png");
    }
}

}  // namespace
}  // namespace korvath
