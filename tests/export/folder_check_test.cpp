// Whole exports read back as the game reads them: every file of every layout, and the
// references between them (see export/folder_check.hpp).

#include "export/folder_check.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "big_project.hpp"
#include "export/ring_project.hpp"
#include "export/track.hpp"
#include "road.hpp"
#include "temp_dir.hpp"
#include "terrain.hpp"

namespace korvath {
namespace {

namespace fs = std::filesystem;

// Exports `doc` as a folder and as a zip and reads both back.
void export_and_check(const Doc& doc, const HeightGrid& terrain) {
    const test::TempDir dir;
    const Result<fs::path> folder = export_track_folder(doc, terrain, dir.path());
    ASSERT_TRUE(folder) << folder.error();
    const std::vector<std::string> faults = test::check_exported_track(*folder, doc, terrain);
    EXPECT_TRUE(faults.empty()) << fmt::format("{}", fmt::join(faults, "\n"));
    const fs::path zip = dir.path() / "track.zip";
    const Result<fs::path> zipped = export_track_zip(doc, terrain, zip);
    ASSERT_TRUE(zipped) << zipped.error();
    const std::vector<std::string> zip_faults = test::check_zip_against_folder(zip, *folder);
    EXPECT_TRUE(zip_faults.empty()) << fmt::format("{}", fmt::join(zip_faults, "\n"));
}

// A 1 km banked ring with a pit road 20 m outside a sixth of it, drawn against the lap,
// lamps and a few trees; a layout with the pit lane and one starting elsewhere without it,
// under hostile names.
Doc ring_with_pits() {
    Doc doc = default_doc();
    doc.meta.name = "Ring \"Nord\" – Ünterberg/../";
    doc.meta.author = "A \"quoted\"\tauthor\\";
    doc.meta.description = "  Line one\nline two  ";
    doc.meta.tags = {" Fast ", "fast", "", "Übung"};
    doc.roads = {test::ring_road(160.0f, 24)};
    for (CtrlPt& p : doc.roads[0].points) p.bank_deg = 6.0f;
    Road pit;
    pit.kind = RoadKind::Pit;
    pit.profile = default_profile();
    for (int k = 0; k <= 6; ++k) {
        const float a = 0.25f + 0.2f * static_cast<float>(k);
        const float r = k == 0 || k == 6 ? 160.0f : 180.0f;
        pit.points.push_back(CtrlPt{{r * std::cos(a), 0.0f, r * std::sin(a)}, 10.0f, 0.0f, std::nullopt});
    }
    std::reverse(pit.points.begin(), pit.points.end());  // drawn against the lap
    doc.roads.push_back(pit);
    doc.layouts = {Layout{"Grand Prix", {}, 0.0f, 4, true}, Layout{"AI", {}, 400.0f, 40, false}};
    for (const char* model : {"gen/lamp", "gen/floodlight", "gen/tyre_stack"}) {
        Prop p;
        p.model = model;
        p.pos = {0.0f, 0.0f, 40.0f * static_cast<float>(doc.props.size())};
        doc.props.push_back(p);
    }
    doc.trees.per_ha = 1.0f;
    return doc;
}

TEST(ExportedTrack, ClosedLapWithPitRoadAndTwoLayoutsHoldsTogether) {
    export_and_check(ring_with_pits(), test::small_terrain());
}

// A point-to-point climb up rolling real land, one layout.
TEST(ExportedTrack, HillClimbOnRealLandHoldsTogether) {
    const auto height = [](float x, float z) { return 30.0f + 12.0f * std::sin(x / 90.0f) + 0.08f * z; };
    const HeightGrid terrain =
        dem_heights_at_nodes(GridShape{{-256.0f, -256.0f}, 8.0f, 65, 65}, [&](float x, float z) { return height(x, z); });
    Doc doc = default_doc();
    doc.meta.name = "Col de Test";
    doc.terrain = TerrainReal{{-45.5, -7.25}, 512.0f};
    doc.pits = 6;
    Road climb;
    climb.profile = default_profile();
    for (int k = 0; k <= 8; ++k) {
        const float z = -200.0f + 50.0f * static_cast<float>(k);
        const float x = 60.0f * std::sin(static_cast<float>(k) * 0.9f);
        climb.points.push_back(CtrlPt{{x, height(x, z), z}, 8.0f, 0.0f, std::nullopt});
    }
    doc.roads = {climb};
    export_and_check(doc, terrain);
}

// The big project of the benchmarks (seven layouts, 26 km of road, 5,000 props, trees over
// 7 km of real land): some minutes, so only when KORVATH_CHECK_BIG_EXPORT is set.
TEST(ExportedTrack, BigProjectHoldsTogether) {
    if (!std::getenv("KORVATH_CHECK_BIG_EXPORT")) GTEST_SKIP() << "set KORVATH_CHECK_BIG_EXPORT to run";
    Doc doc = bench::big_project_doc();
    doc.terrain = TerrainReal{LatLon{47.2, 11.3}, 7168.0f};
    export_and_check(doc, bench::big_terrain());
}

}  // namespace
}  // namespace korvath
