#include "export/job.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <regex>
#include <system_error>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "checks.hpp"
#include "export/ai.hpp"
#include "export/ai_reader.hpp"
#include "export/dummies.hpp"
#include "export/extras.hpp"
#include "export/kn5_reader.hpp"
#include "export/ring_project.hpp"
#include "export/track.hpp"
#include "export/zip_reader.hpp"
#include "file_bytes.hpp"
#include "lap.hpp"
#include "project_file.hpp"
#include "resolve.hpp"
#include "road.hpp"
#include "road_mesh_fixtures.hpp"
#include "temp_dir.hpp"
#include "terrain.hpp"

namespace korvath {
namespace {

namespace fs = std::filesystem;

using test::read_bytes;
using test::read_text;

void write_text(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Every file below `folder`, relative, "/" between components.
std::set<std::string> files_below(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        if (e.is_regular_file()) out.insert(e.path().lexically_relative(folder).generic_string());
    }
    return out;
}

using test::ring_road;
using test::small_terrain;

// A 1 km ring, one layout.
Doc ring_doc() {
    Doc doc = default_doc();
    doc.meta.name = "Test Ring";
    doc.roads = {ring_road(160.0f, 24)};
    return doc;
}

// ---------------------------------------------------------------------------------------

TEST(ExportJob, ModelListSectionBytes) {
    EXPECT_EQ(models_ini_section(1, "t_a.kn5"), "[MODEL_1]\r\nFILE=t_a.kn5\r\nPOSITION=0,0,0\r\nROTATION=0,0,0\r\n");
}

TEST(ExportJob, LayoutFolderNames) {
    const struct {
        const char* name;
        std::vector<std::string> layouts;
        std::vector<std::string> folders;
    } rows[] = {
        {"sanitised", {"Monza GP 2024!"}, {"monza_gp_2024"}},
        {"equal after sanitising", {"Pit", "pit", "PIT"}, {"pit", "pit_2", "pit_3"}},
        {"reserved names", {"AI", "ui", "Data", "skins", "texture", "extension"},
         {"ai_layout", "ui_layout", "data_layout", "skins_layout", "texture_layout", "extension_layout"}},
        {"blank at index 2", {"a", "b", "  \t"}, {"a", "b", "layout_3"}},
        {"nothing usable", {"!!!"}, {"korvath_track"}},
        {"device names", {"CON", "lpt1", "Aux"}, {"con_layout", "lpt1_layout", "aux_layout"}},
        {"names in other scripts", {"\u30b5\u30fc\u30ad\u30c3\u30c8", "\u062f\u0628\u064a"}, {"sakitto", "dby"}},
        {"counter skips a taken name", {"x", "x_2", "x"}, {"x", "x_2", "x_3"}},
        {"long names cut, the same name counted", {std::string(300, 'a'), std::string(300, 'a')},
         {short_file_name(std::string(300, 'a'), kMaxLayoutFolderName),
          short_file_name(std::string(300, 'a'), kMaxLayoutFolderName) + "_2"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<Layout> layouts;
        for (const std::string& n : row.layouts) layouts.push_back(Layout{n, {}, 0.0f, 8, true});
        EXPECT_EQ(layout_folder_names(layouts), row.folders);
    }
}

TEST(ExtConfigName, OursIsReplacedAnythingElseIsLeftAlone) {
    const test::TempDir dir;
    const std::string own(kExtConfigSignature);
    const struct {
        const char* name;
        std::optional<std::string> content;  // none: absent
        bool ours;
    } rows[] = {
        {"absent", std::nullopt, true},
        {"exactly the signature", own, true},
        {"ours with more", own + " Edit with care.\r\n", true},
        {"20 bytes of it", own.substr(0, 20), false},
        {"empty", "", false},
        {"another tool's", "[INCLUDE]\r\n; Written by korvath. later", false},
    };
    int k = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path track = dir.path() / std::to_string(k++);
        fs::create_directories(track);
        if (row.content) write_text(track / kExtConfigPath, *row.content);
        EXPECT_EQ(ext_config_entry_name(track), row.ours ? kExtConfigPath : kExtConfigOwnPath);
    }

    // A FIFO would block a reader: it is never opened, and counts as foreign; so does a folder.
    const fs::path fifo = dir.path() / "fifo";
    fs::create_directories(fifo / "extension");
    ASSERT_EQ(::mkfifo((fifo / kExtConfigPath).c_str(), 0600), 0);
    EXPECT_EQ(ext_config_entry_name(fifo), kExtConfigOwnPath);
    const fs::path folder = dir.path() / "folder";
    fs::create_directories(folder / kExtConfigPath);
    EXPECT_EQ(ext_config_entry_name(folder), kExtConfigOwnPath);
}

TEST(ExportJob, RefusesWithoutAMainRoadOfThreePoints) {
    const test::TempDir dir;
    Road two = ring_road(100.0f, 2);
    two.closed = false;
    const struct {
        const char* name;
        std::vector<Road> roads;
    } rows[] = {
        {"no roads", {}},
        {"pit and shortcut only", {ring_road(100.0f, 5, RoadKind::Pit), ring_road(100.0f, 5, RoadKind::Shortcut)}},
        {"main road of two points", {two}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Doc doc = ring_doc();
        doc.roads = row.roads;
        const Result<fs::path> r = export_track_folder(doc, small_terrain(), dir.path());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Draw a road first (at least 3 points).");
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));

    // A two-point main road before a good one: the second is the main road, and its paint
    // switches decide whether the grid boxes and timing lines are painted (one more mesh).
    const auto paint_meshes = [&](bool on) {
        Doc doc = ring_doc();
        doc.roads.insert(doc.roads.begin(), two);
        doc.roads[0].profile.paint.start_line = doc.roads[0].profile.paint.grid_boxes = !on;
        doc.roads[1].profile.paint.start_line = doc.roads[1].profile.paint.grid_boxes = on;
        const test::TempDir out;
        const Result<fs::path> r = export_track_folder(doc, small_terrain(), out.path());
        EXPECT_TRUE(r) << r.error();
        std::size_t count = 0;
        if (!r) return count;
        const Result<test::ReadKn5> kn5 = test::read_kn5(read_bytes(*r / "test_ring.kn5"));
        EXPECT_TRUE(kn5);
        if (kn5) {
            for (const auto& node : kn5->nodes) count += node.name.rfind("paint_", 0) == 0 ? 1 : 0;
        }
        return count;
    };
    EXPECT_EQ(paint_meshes(true), paint_meshes(false) + 1);
}

TEST(ExportJob, LayoutErrorsComeFirstAndNameTheLayout) {
    const test::TempDir dir;
    Doc doc = ring_doc();
    doc.layouts = {Layout{"A", {7}, 0.0f, 8, true}};  // no road 7 to take as a shortcut
    const Doc resolved = resolve_doc(doc);
    const Result<Lap> lap = build_layout_lap(resolved, sample_all_roads_1m(resolved.roads), resolved.layouts[0]);
    ASSERT_FALSE(lap);

    // The folder would be refused as well: the layouts are built before it is looked at.
    write_text(dir.path() / "test_ring" / "mine.txt", "keep");
    const Result<fs::path> one = export_track_folder(doc, small_terrain(), dir.path());
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error(), lap.error());

    doc.layouts.insert(doc.layouts.begin(), Layout{"Fine", {}, 0.0f, 8, true});
    const Result<fs::path> two = export_track_folder(doc, small_terrain(), dir.path());
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error(), "Layout \"A\": " + lap.error());
    EXPECT_EQ(files_below(dir.path()), (std::set<std::string>{"test_ring/mine.txt"}));
}

TEST(ExportJob, ForeignFolderIsRefusedAndLeftUntouched) {
    const test::TempDir dir;
    write_text(dir.path() / "test_ring" / "models.ini", "theirs");
    const Result<fs::path> r = export_track_folder(ring_doc(), small_terrain(), dir.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "A folder named \"test_ring\" already exists in " + dir.path().string() +
                             " and wasn't created by korvath. Rename the track or pick another folder.");
    EXPECT_EQ(files_below(dir.path()), (std::set<std::string>{"test_ring/models.ini"}));
    EXPECT_EQ(read_text(dir.path() / "test_ring" / "models.ini"), "theirs");
}

// Names that give one folder are two tracks all the same: the second export into that
// folder is refused and the first stays byte for byte. Names in two scripts get two folders.
TEST(ExportJob, AnotherTracksFolderIsRefusedAndStaysByteForByte) {
    const test::TempDir dir;
    Doc first = ring_doc();
    first.meta.name = "Monza GP";
    const Result<fs::path> made = export_track_folder(first, small_terrain(), dir.path());
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(read_text(*made / ".korvath-export"), "track: Monza GP\n");
    const std::map<std::string, std::string> before = test::file_tree(dir.path());

    Doc second = first;
    second.meta.name = "Monza-GP!";
    const Result<fs::path> refused = export_track_folder(second, small_terrain(), dir.path());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "A folder named \"monza_gp\" already exists in " + dir.path().string() +
                                   " and holds the export of the track \"Monza GP\". Rename the track or pick another "
                                   "folder.");
    EXPECT_TRUE(test::file_tree(dir.path()) == before);
    EXPECT_TRUE(export_track_folder(first, small_terrain(), dir.path())) << "the first track exports there again";

    Doc cyrillic = first, japanese = first;
    cyrillic.meta.name = "\u0422\u0440\u0430\u0441\u0441\u0430 \u9234\u9e7f \U0001F3C1";
    japanese.meta.name = "\u0416\u0443\u043a \u65e5\u672c";
    const Result<fs::path> a = export_track_folder(cyrillic, small_terrain(), dir.path());
    const Result<fs::path> b = export_track_folder(japanese, small_terrain(), dir.path());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, dir.path() / "trassa_ling_lu");
    EXPECT_EQ(*b, dir.path() / "zuk_ri_ben");
    EXPECT_TRUE(fs::exists(*a / "trassa_ling_lu.kn5"));
    EXPECT_EQ(read_text(*a / ".korvath-export"), export_marker_text(cyrillic.meta.name));
}

TEST(ExportJob, OneLayoutFilesAtTheRoot) {
    const test::TempDir dir;
    Doc doc = ring_doc();
    const Result<fs::path> r = export_track_folder(doc, small_terrain(), dir.path());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, dir.path() / "test_ring");
    EXPECT_EQ(files_below(*r), (std::set<std::string>{".korvath-export", "test_ring.kn5", "models.ini",
                                                      "ai/fast_lane.ai", "map.png", "data/map.ini",
                                                      "data/cameras.ini", "ui/ui_track.json", "ui/outline.png",
                                                      "ui/preview.png", "extension/ext_config.ini"}));
    EXPECT_EQ(read_text(*r / "models.ini"), models_ini_section(0, "test_ring.kn5"));
    EXPECT_EQ(read_text(*r / kExtConfigPath).substr(0, 21), kExtConfigSignature);

    // Again into the same folder: ours, so replaced; a foreign ext_config is kept beside ours.
    write_text(*r / kExtConfigPath, "; someone else's\r\n");
    write_text(*r / "mine.txt", "keep");
    const Result<fs::path> again = export_track_folder(doc, small_terrain(), dir.path());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(read_text(*r / kExtConfigPath), "; someone else's\r\n");
    EXPECT_EQ(read_text(*r / kExtConfigOwnPath).substr(0, 21), kExtConfigSignature);
    EXPECT_EQ(read_text(*r / "mine.txt"), "keep");
}

// Flat ground under the whole of it: 81 x 121 nodes 8 m apart from (-320, -320).
HeightGrid pit_shortcut_terrain() {
    HeightGrid g;
    g.origin = {-320.0f, -320.0f};
    g.spacing = 8.0f;
    g.nx = 81;
    g.nz = 121;
    g.data.assign(g.nx * g.nz, 0.0f);
    return g;
}

// The distance from p to the triangle (a, b, c) (the closest point by regions, as in
// Ericson's Real-Time Collision Detection, 5.1.5).
float distance_to_triangle(Vec3 p, Vec3 a, Vec3 b, Vec3 c) {
    const Vec3 ab = b - a, ac = c - a, ap = p - a;
    const float d1 = glm::dot(ab, ap), d2 = glm::dot(ac, ap);
    if (d1 <= 0.0f && d2 <= 0.0f) return glm::length(p - a);
    const Vec3 bp = p - b;
    const float d3 = glm::dot(ab, bp), d4 = glm::dot(ac, bp);
    if (d3 >= 0.0f && d4 <= d3) return glm::length(p - b);
    const float vc = d1 * d4 - d3 * d2;
    if (vc <= 0.0f && d1 >= 0.0f && d3 <= 0.0f) return glm::length(p - (a + ab * (d1 / (d1 - d3))));
    const Vec3 cp = p - c;
    const float d5 = glm::dot(ab, cp), d6 = glm::dot(ac, cp);
    if (d6 >= 0.0f && d5 <= d6) return glm::length(p - c);
    const float vb = d5 * d2 - d1 * d6;
    if (vb <= 0.0f && d2 >= 0.0f && d6 <= 0.0f) return glm::length(p - (a + ac * (d2 / (d2 - d6))));
    const float va = d3 * d6 - d5 * d4;
    if (va <= 0.0f && d4 - d3 >= 0.0f && d5 - d6 >= 0.0f) {
        return glm::length(p - (b + (c - b) * ((d4 - d3) / ((d4 - d3) + (d5 - d6)))));
    }
    const float denom = 1.0f / (va + vb + vc);
    return glm::length(p - (a + ab * (vb * denom) + ac * (vc * denom)));
}

// The points of an AI line farther than `reach` from every ROAD and KERB triangle of a kn5.
std::size_t points_off_the_road(const test::ReadKn5& kn5, const test::ReadAi& line, float reach) {
    struct Triangle {
        Vec3 a, b, c, lo, hi;
    };
    std::vector<Triangle> drivable;
    for (const test::ReadKn5Node& n : kn5.nodes) {
        if (n.name.rfind("1ROAD_", 0) != 0 && n.name.rfind("1KERB_", 0) != 0) continue;
        for (std::size_t t = 0; t + 2 < n.indices.size(); t += 3) {
            const Vec3 a = n.vertices[n.indices[t]].pos, b = n.vertices[n.indices[t + 1]].pos,
                       c = n.vertices[n.indices[t + 2]].pos;
            drivable.push_back({a, b, c, glm::min(a, glm::min(b, c)) - reach, glm::max(a, glm::max(b, c)) + reach});
        }
    }
    std::size_t off = 0;
    for (const test::ReadAiPoint& q : line.points) {
        const Vec3 p = q.pos;
        const bool near = std::any_of(drivable.begin(), drivable.end(), [&](const Triangle& t) {
            return glm::all(glm::greaterThanEqual(p, t.lo)) && glm::all(glm::lessThanEqual(p, t.hi)) &&
                   distance_to_triangle(p, t.a, t.b, t.c) <= reach;
        });
        off += near ? 0 : 1;
    }
    return off;
}

// A layout whose shortcut leaves the pit entry off its lap had a pit lane line from the
// lap across the infield to the pit road (off the asphalt, and off map.png, which the lap
// sizes). Such a layout gets no pit lane line and the checks name it; the layouts whose
// laps pass the pit road keep theirs, every point on asphalt or kerb.
TEST(ExportJob, PitLaneLineOfALayoutOnAShortcutStaysOnTheRoad) {
    const Doc doc = test::pit_shortcut_doc();
    ModelTable models;
    std::vector<TrackIssue> pit_findings;
    for (const TrackIssue& issue : run_track_checks(resolve_doc(doc), models)) {
        EXPECT_FALSE(issue.is_error) << issue.message;
        if (issue.message.find("pit lane") != std::string::npos) pit_findings.push_back(issue);
    }
    ASSERT_EQ(pit_findings.size(), 1u);
    const std::string& message = pit_findings[0].message;
    EXPECT_TRUE(message.starts_with("Layout \"Short\": The pit lane entry is ")) << message;
    EXPECT_TRUE(message.ends_with(" m from this layout's lap (its shortcuts leave that stretch out), so the layout "
                                  "gets no AI pit lane."))
        << message;
    ASSERT_TRUE(pit_findings[0].pos);
    EXPECT_LT(pit_findings[0].pos->z, -50.0f) << "at the entry taper's start";

    const test::TempDir dir;
    const Result<fs::path> track = export_track_folder(doc, pit_shortcut_terrain(), dir.path());
    ASSERT_TRUE(track) << track.error();
    EXPECT_FALSE(fs::exists(*track / "short/ai/pit_lane.ai"));
    EXPECT_TRUE(fs::exists(*track / "short/ai/fast_lane.ai"));
    {
        // What a line built on Short's lap would be: off the road on its way to the entry.
        const Doc resolved = resolve_doc(doc);
        const std::vector<std::vector<RoadSample>> samples = sample_all_roads_1m(resolved.roads);
        const Result<Lap> lap = build_layout_lap(resolved, samples, resolved.layouts[1]);
        ASSERT_TRUE(lap) << lap.error();
        const Result<std::vector<std::uint8_t>> bytes = build_pit_lane_ai(lap->samples, lap->closed, samples[1]);
        ASSERT_TRUE(bytes) << bytes.error();
        const Result<test::ReadAi> line = test::read_ai(*bytes);
        const Result<test::ReadKn5> kn5 = test::read_kn5(read_bytes(*track / "pit_shortcut_short.kn5"));
        ASSERT_TRUE(line && kn5);
        EXPECT_GT(points_off_the_road(*kn5, *line, 2.5f), 50u);
    }
    for (const std::string layout : {"full", "inner"}) {
        SCOPED_TRACE(layout);
        const Result<test::ReadKn5> kn5 = test::read_kn5(read_bytes(*track / ("pit_shortcut_" + layout + ".kn5")));
        ASSERT_TRUE(kn5) << kn5.error();
        const Result<test::ReadAi> line = test::read_ai(read_bytes(*track / layout / "ai/pit_lane.ai"));
        ASSERT_TRUE(line) << line.error();
        EXPECT_GT(line->points.size(), 300u);
        EXPECT_EQ(points_off_the_road(*kn5, *line, 2.5f), 0u);
    }
}

// Checks an exported two-layout folder: every model list names files that exist and
// matches a ui folder, the shared kn5 has no dummies and the layout kn5 files no terrain,
// trees or props, material names are unique in each file, pitboxes match the AC_PIT
// dummies, and the AI lines read back.
void check_two_layout_folder(const fs::path& track, const std::string& t, const std::vector<std::string>& folders) {
    std::set<std::string> expected{".korvath-export", t + ".kn5", "extension/ext_config.ini"};
    for (const std::string& f : folders) {
        for (const std::string& e : {t + "_" + f + ".kn5", "models_" + f + ".ini", f + "/ai/fast_lane.ai",
                                     f + "/ai/pit_lane.ai", f + "/map.png", f + "/data/map.ini",
                                     f + "/data/cameras.ini", "ui/" + f + "/ui_track.json",
                                     "ui/" + f + "/outline.png", "ui/" + f + "/preview.png"})
            expected.insert(e);
    }
    EXPECT_EQ(files_below(track), expected);

    const auto read = [&](const std::string& name) {
        Result<test::ReadKn5> kn5 = test::read_kn5(read_bytes(track / name));
        EXPECT_TRUE(kn5) << name << ": " << (kn5 ? "" : kn5.error());
        std::set<std::string> materials;
        if (kn5) {
            for (const auto& m : kn5->materials) EXPECT_TRUE(materials.insert(m.name).second) << name << " " << m.name;
        }
        return kn5;
    };
    const Result<test::ReadKn5> shared = read(t + ".kn5");
    ASSERT_TRUE(shared);
    bool trees = false, props = false, ground = false;
    std::size_t dummies = 0;
    for (const auto& n : shared->nodes) {
        dummies += n.node_class == 1 ? 1 : 0;
        trees |= n.name.rfind("tree_", 0) == 0;
        props |= n.name.rfind("prop_", 0) == 0;
    }
    for (const auto& m : shared->materials) ground |= m.name.rfind("ml_", 0) == 0;
    EXPECT_EQ(dummies, 1u) << "the root alone";
    EXPECT_TRUE(trees && props && ground);

    for (const std::string& f : folders) {
        SCOPED_TRACE(f);
        EXPECT_EQ(read_text(track / ("models_" + f + ".ini")),
                  models_ini_section(0, t + ".kn5") + "\r\n" + models_ini_section(1, t + "_" + f + ".kn5"));
        const Result<test::ReadKn5> layout = read(t + "_" + f + ".kn5");
        ASSERT_TRUE(layout);
        std::size_t pits = 0;
        for (const auto& n : layout->nodes) {
            if (n.node_class == 1 && n.name.rfind("AC_PIT_", 0) == 0) ++pits;
            EXPECT_NE(n.name.rfind("tree_", 0), 0u);
            EXPECT_NE(n.name.rfind("prop_", 0), 0u);
        }
        for (const auto& m : layout->materials) EXPECT_NE(m.name.rfind("ml_", 0), 0u);
        const nlohmann::json ui = nlohmann::json::parse(read_text(track / "ui" / f / "ui_track.json"));
        EXPECT_EQ(ui["pitboxes"], std::to_string(pits));
        EXPECT_GT(pits, 0u);
        for (const char* ai : {"/ai/fast_lane.ai", "/ai/pit_lane.ai"}) {
            const Result<test::ReadAi> lane = test::read_ai(read_bytes(track / (f + ai)));
            ASSERT_TRUE(lane) << lane.error();
            EXPECT_GT(lane->points.size(), 10u);
        }
    }
}

// The 5 km track drawn at two fifths of its size, with its pit road, its two layouts and
// every verge, barrier and kerb of the full-size one, dressed with props (a billboard with a
// stored image among them), night lamps and trees: what the full size adds is only more of
// the same meshes, and its two exports took a minute under the sanitizers.
Doc dressed_two_km() {
    Doc doc = test::five_km_doc(0.4f);
    doc.meta.name = "Two K";
    doc.trees.per_ha = 4.0f;
    doc.auto_billboards = true;
    doc.night = Night{};
    const std::vector<RoadSample> along = sample_road_by_arc_length(doc.roads[0], 1.0f);
    const char* models[] = {"gen/lamp", "gen/tyre_stack", "gen/grandstand_small", "gen/floodlight"};
    for (int i = 0; i < 40; ++i) {
        const RoadSample& s = along[static_cast<std::size_t>(i) * along.size() / 40];
        Prop p;
        p.model = models[i % 4];
        p.pos = s.pos + s.left * 16.0f;
        p.solid = i % 2 == 0;
        doc.props.push_back(p);
    }
    return doc;
}

TEST(ExportJob, TwoLayoutFolderAndZipReadBack) {
    const test::TempDir dir;
    const Doc doc = dressed_two_km();
    // The middle kilometre square of the flat terrain, at a coarser spacing.
    HeightGrid terrain = flat_terrain();
    terrain.origin *= 0.5f;
    terrain.spacing *= 4.0f;
    terrain.nx = terrain.nz = 65;
    terrain.data.assign(65 * 65, 0.0f);
    const Result<fs::path> folder = export_track_folder(doc, terrain, dir.path());
    ASSERT_TRUE(folder) << folder.error();
    check_two_layout_folder(*folder, "two_k", {"full", "short"});

    const fs::path zip = dir.path() / "two.zip";
    const Result<fs::path> zipped = export_track_zip(doc, terrain, zip);
    ASSERT_TRUE(zipped) << zipped.error();
    const std::vector<test::ZipEntry> entries = test::read_zip(read_bytes(zip));
    std::set<std::string> names;
    for (const auto& e : entries) {
        ASSERT_EQ(e.name.rfind("two_k/", 0), 0u) << e.name;
        names.insert(e.name.substr(6));
        // A second export of the same project gives the same bytes.
        EXPECT_EQ(e.data, read_bytes(*folder / e.name.substr(6))) << e.name;
    }
    EXPECT_EQ(names, files_below(*folder));
}

// The zip export writes the archive straight from the export's files; it is the archive of
// the folder export packed afterwards, byte for byte, whatever the order of the layouts'
// folders and the track's kn5 files in it: layouts whose folders sort before the track's
// name and after it, given out of that order, and a single layout.
TEST(ExportJob, ZipIsThePackedFolderByteForByte) {
    struct Row {
        const char* name;
        const char* track;
        std::vector<Layout> layouts;
    };
    Doc two = dressed_two_km();
    const Layout full = two.layouts.at(0), cut = two.layouts.at(1);
    const auto named = [](Layout layout, const char* name) {
        layout.name = name;
        return layout;
    };
    const std::vector<Row> rows = {
        {"folders around the track's name", "Monza", {named(full, "Zeta"), named(cut, "Alpha"), named(full, "Monza")}},
        {"one layout", "Solo", {named(cut, "Only")}},
    };
    HeightGrid terrain = flat_terrain();
    terrain.origin *= 0.5f;
    terrain.spacing *= 4.0f;
    terrain.nx = terrain.nz = 65;
    terrain.data.assign(65 * 65, 0.0f);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const test::TempDir dir;
        Doc doc = two;
        doc.meta.name = row.track;
        doc.layouts = row.layouts;
        const Result<fs::path> packed = export_track_zip_with(export_track_folder, doc, terrain, dir.path() / "a.zip");
        ASSERT_TRUE(packed) << packed.error();
        const Result<fs::path> direct = export_track_zip(doc, terrain, dir.path() / "b.zip");
        ASSERT_TRUE(direct) << direct.error();
        EXPECT_EQ(*direct, dir.path() / "b.zip");
        const std::vector<std::uint8_t> a = read_bytes(dir.path() / "a.zip"), b = read_bytes(dir.path() / "b.zip");
        EXPECT_EQ(a.size(), b.size());
        EXPECT_TRUE(a == b);
        EXPECT_EQ(files_below(dir.path()), (std::set<std::string>{"a.zip", "b.zip"})) << "nothing left beside";
    }
}

TEST(ExportJob, HostileNamesStayInsideTheDestination) {
    const test::TempDir dir;
    Doc doc = ring_doc();
    doc.meta.name = "../../evil/\xff\xfe Name\x01";
    doc.meta.description = "bad \xc3 utf-8";
    doc.layouts = {Layout{"ai", {}, 0.0f, 8, true}, Layout{"..", {}, 0.0f, 4, false}};
    Prop damaged;
    damaged.model = "gen/lamp";
    damaged.pos = {NAN, 0.0f, 1e30f};
    doc.props = {damaged};

    const fs::path out = dir.path() / "out";
    fs::create_directories(out);
    const Result<fs::path> r = export_track_folder(doc, small_terrain(), out);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, out / "evil_name");
    EXPECT_EQ(files_below(dir.path()).size(), files_below(*r).size());  // nothing outside
    EXPECT_TRUE(fs::exists(*r / "models_ai_layout.ini"));
    EXPECT_TRUE(fs::exists(*r / "models_korvath_track.ini"));
    EXPECT_EQ(read_text(*r / kExtConfigPath).find("nan"), std::string::npos);
    const nlohmann::json ui = nlohmann::json::parse(read_text(*r / "ui" / "ai_layout" / "ui_track.json"));
    EXPECT_EQ(ui["description"].get<std::string>().find("\xef\xbf\xbd"), 4u);

    const fs::path zip = dir.path() / "evil.zip";
    const Result<fs::path> zipped = export_track_zip(doc, small_terrain(), zip);
    ASSERT_TRUE(zipped) << zipped.error();
    for (const auto& e : test::read_zip(read_bytes(zip))) {
        EXPECT_EQ(e.name.rfind("evil_name/", 0), 0u) << e.name;
        EXPECT_EQ(e.name.find(".."), std::string::npos) << e.name;
    }
}

TEST(ExportJob, LongNamesExportWithinTheFileNameLimit) {
    const test::TempDir dir;
    Doc doc = ring_doc();
    std::string words;
    for (int i = 0; i < 30; ++i) words += "Gro\u00dfer Preis ";  // 300 characters
    doc.meta.name = words;
    doc.layouts = {Layout{words + "Nord", {}, 0.0f, 8, true}, Layout{words + "S\u00fcd", {}, 0.0f, 4, true},
                   Layout{words + "Nord", {}, 0.0f, 2, false}};
    const Result<fs::path> folder = export_track_folder(doc, small_terrain(), dir.path());
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(folder->filename().string(), track_folder_name(words));
    const std::vector<std::string> layouts = layout_folder_names(doc.layouts);
    ASSERT_EQ(std::set<std::string>(layouts.begin(), layouts.end()).size(), 3u);
    for (const std::string& f : layouts) {
        EXPECT_TRUE(fs::exists(*folder / f / "ai" / "fast_lane.ai")) << f;
        EXPECT_TRUE(fs::exists(*folder / fmt::format("{}_{}.kn5", folder->filename().string(), f))) << f;
    }
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
        EXPECT_LE(e.path().filename().native().size(), 255u) << e.path();
    }
    // The same names again: the same folders, replaced in place.
    ASSERT_TRUE(export_track_folder(doc, small_terrain(), dir.path()));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    const fs::path zip = dir.path() / "long.zip";
    ASSERT_TRUE(export_track_zip(doc, small_terrain(), zip));
    for (const auto& e : test::read_zip(read_bytes(zip))) {
        EXPECT_EQ(e.name.rfind(track_folder_name(words) + "/", 0), 0u) << e.name;
    }
}

TEST(ExportJob, DamagedCoordinatesGiveFilesOrAMessage) {
    const struct {
        const char* name;
        Vec3 point;
    } rows[] = {
        {"NaN point", {NAN, 0.0f, 10.0f}},
        {"infinite point", {INFINITY, 0.0f, 0.0f}},
        {"huge point", {1e30f, 1e30f, -1e30f}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const test::TempDir dir;
        Doc doc = ring_doc();
        doc.roads[0].points[3].pos = row.point;
        doc.roads[0].points[5].width = NAN;
        const Result<fs::path> r = export_track_folder(doc, small_terrain(), dir.path());
        if (r) {
            EXPECT_TRUE(fs::exists(*r / "test_ring.kn5"));
            EXPECT_EQ(read_text(*r / kExtConfigPath).find("nan"), std::string::npos);
        } else {
            EXPECT_FALSE(r.error().empty());
            EXPECT_TRUE(fs::is_empty(dir.path())) << "nothing half-written";
        }
    }
}

// A control point whose width is no finite number (a damaged file) is no width: an infinite
// one reached cameras.ini as POSITION=inf, ui_track.json as "inf" and the start dummies of
// the kn5 as NaN, where a NaN or a huge one gave clean files.
TEST(ExportJob, DamagedWidthsGiveCleanFiles) {
    const struct {
        const char* name;
        float width;
    } rows[] = {
        {"NaN width", NAN},
        {"infinite width", INFINITY},
        {"negative infinite width", -INFINITY},
        {"huge width", 3e38f},
    };
    const std::regex not_a_number("\\b(inf|nan)\\b", std::regex::icase);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const test::TempDir dir;
        Doc doc = ring_doc();
        doc.roads[0].points[5].width = row.width;
        const Result<fs::path> r = export_track_folder(doc, small_terrain(), dir.path());
        if (!r) {
            EXPECT_FALSE(r.error().empty());
            EXPECT_TRUE(fs::is_empty(dir.path())) << "nothing half-written";
            continue;
        }
        for (const auto& e : fs::recursive_directory_iterator(*r)) {
            const fs::path ext = e.path().extension();
            if (ext == ".ini" || ext == ".json") {
                EXPECT_FALSE(std::regex_search(read_text(e.path()), not_a_number)) << e.path();
            } else if (ext == ".kn5") {
                const Result<test::ReadKn5> kn5 = test::read_kn5(read_bytes(e.path()));
                ASSERT_TRUE(kn5) << kn5.error();
                for (const test::ReadKn5Node& n : kn5->nodes) {
                    for (float v : n.transform) EXPECT_TRUE(std::isfinite(v)) << e.path() << " " << n.name;
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------------------
// A damaged control point on an open road and on a ring with a pit lane: the export either
// fails with the checks' message and writes nothing, or every number of every file it
// writes is finite and every start, pit and hot-lap dummy and every AI point stands on the
// road. A NaN width (or an infinite one, which became NaN) stood 18 dummies at NaN and gave
// 427 points of fast_lane.ai no side widths, and the checks said nothing.

// The ring of ring_doc with a pit lane 12 m inside it along a sixth of the way round.
Doc ring_with_pit_doc() {
    Doc doc = ring_doc();
    Road pit;
    pit.kind = RoadKind::Pit;
    pit.profile = default_profile();
    for (int k = 0; k < 7; ++k) {
        const float a = 0.2f + 0.18f * static_cast<float>(k);
        pit.points.push_back(CtrlPt{{148.0f * std::cos(a), 0.0f, 148.0f * std::sin(a)}, 8.0f, 0.0f, std::nullopt});
    }
    doc.roads.push_back(pit);
    return doc;
}

Doc point_to_point_doc() {
    const char* data = std::getenv("KORVATH_TEST_DATA");
    const Result<Doc> doc = load_doc_file(fs::path(data ? data : "") / "projects" / "point_to_point.korvath");
    EXPECT_TRUE(doc) << doc.error();
    return doc ? *doc : Doc{};
}

// Flat ground under both: 1400 m x 600 m.
HeightGrid damaged_points_terrain() {
    HeightGrid g;
    g.origin = {-700.0f, -300.0f};
    g.spacing = 10.0f;
    g.nx = 141;
    g.nz = 61;
    g.data.assign(g.nx * g.nz, 0.0f);
    return g;
}

// The ROAD triangles of a kn5 (and KERB ones with `kerbs`) by the 10 m cells their boxes
// cover, and whether a point lies within `reach` of one.
class RoadSurface {
public:
    RoadSurface(const test::ReadKn5& kn5, bool kerbs, float reach) : reach_(reach) {
        for (const test::ReadKn5Node& n : kn5.nodes) {
            if (n.name.rfind("1ROAD_", 0) != 0 && !(kerbs && n.name.rfind("1KERB_", 0) == 0)) continue;
            for (std::size_t t = 0; t + 2 < n.indices.size(); t += 3) {
                const std::array<Vec3, 3> tri = {n.vertices[n.indices[t]].pos, n.vertices[n.indices[t + 1]].pos,
                                                 n.vertices[n.indices[t + 2]].pos};
                const Vec3 lo = glm::min(tri[0], glm::min(tri[1], tri[2])) - reach;
                const Vec3 hi = glm::max(tri[0], glm::max(tri[1], tri[2])) + reach;
                for (int cx = cell(lo.x); cx <= cell(hi.x); ++cx) {
                    for (int cz = cell(lo.z); cz <= cell(hi.z); ++cz) cells_[{cx, cz}].push_back(tris_.size());
                }
                tris_.push_back(tri);
            }
        }
    }
    bool under(Vec3 p) const {
        const auto it = cells_.find({cell(p.x), cell(p.z)});
        if (it == cells_.end()) return false;
        return std::any_of(it->second.begin(), it->second.end(), [&](std::size_t t) {
            return distance_to_triangle(p, tris_[t][0], tris_[t][1], tris_[t][2]) <= reach_;
        });
    }

private:
    static int cell(float v) { return static_cast<int>(std::floor(v / 10.0f)); }
    float reach_;
    std::vector<std::array<Vec3, 3>> tris_;
    std::map<std::pair<int, int>, std::vector<std::size_t>> cells_;
};

struct PointDamage {
    const char* name;
    void (*apply)(CtrlPt&);
};

const PointDamage kPointDamages[] = {
    {"NaNWidth", [](CtrlPt& p) { p.width = NAN; }},
    {"InfiniteWidth", [](CtrlPt& p) { p.width = INFINITY; }},
    {"NegativeInfiniteWidth", [](CtrlPt& p) { p.width = -INFINITY; }},
    {"ZeroWidth", [](CtrlPt& p) { p.width = 0.0f; }},
    {"NegativeWidth", [](CtrlPt& p) { p.width = -6.0f; }},
    {"HugeWidth", [](CtrlPt& p) { p.width = 3e38f; }},
    {"NaNPosition", [](CtrlPt& p) { p.pos = Vec3(NAN); }},
    {"NaNBank", [](CtrlPt& p) { p.bank_deg = NAN; }},
};

// (ring: the ring with a pit lane, else the open road; which point: first, second, middle,
// last; the damage)
using DamagedPoint = std::tuple<bool, int, std::size_t>;

class DamagedControlPoint : public ::testing::TestWithParam<DamagedPoint> {};

TEST_P(DamagedControlPoint, GivesFiniteFilesOnTheRoadOrTheChecksMessage) {
    const auto [ring, which, damage] = GetParam();
    Doc doc = ring ? ring_with_pit_doc() : point_to_point_doc();
    ASSERT_FALSE(doc.roads.empty());
    std::vector<CtrlPt>& points = doc.roads[0].points;
    const std::size_t at[] = {0, 1, points.size() / 2, points.size() - 1};
    kPointDamages[damage].apply(points[at[which]]);

    ModelTable models;
    std::optional<std::string> refused;
    for (const TrackIssue& issue : run_track_checks(resolve_doc(doc), models)) {
        if (issue.is_error && !refused) refused = issue.message;
    }
    const test::TempDir dir;
    const Result<fs::path> track = export_track_folder(doc, damaged_points_terrain(), dir.path());
    if (refused) {
        ASSERT_FALSE(track) << "the checks refuse it: " << *refused;
        EXPECT_EQ(track.error(), *refused);
        EXPECT_TRUE(fs::is_empty(dir.path())) << "nothing written";
        return;
    }
    ASSERT_TRUE(track) << track.error();
    const std::regex not_a_number("\\b(inf|nan)\\b", std::regex::icase);
    std::size_t dummies = 0;
    for (const auto& e : fs::recursive_directory_iterator(*track)) {
        const fs::path ext = e.path().extension();
        if (ext == ".ini" || ext == ".json") {
            EXPECT_FALSE(std::regex_search(read_text(e.path()), not_a_number)) << e.path();
        } else if (ext == ".ai") {
            const Result<test::ReadAi> line = test::read_ai(read_bytes(e.path()));
            ASSERT_TRUE(line) << line.error();
            for (const test::ReadAiPoint& q : line->points) {
                ASSERT_TRUE(is_finite(q.pos) && std::isfinite(q.distance)) << e.path();
                for (float v : q.extra) ASSERT_TRUE(std::isfinite(v)) << e.path();
                ASSERT_GT(q.side_left() + q.side_right(), 0.0f) << e.path();
            }
        } else if (ext == ".kn5") {
            const Result<test::ReadKn5> kn5 = test::read_kn5(read_bytes(e.path()));
            ASSERT_TRUE(kn5) << kn5.error();
            for (const test::ReadKn5Node& n : kn5->nodes) {
                for (float v : n.transform) ASSERT_TRUE(std::isfinite(v)) << n.name;
                for (const Vertex& v : n.vertices) {
                    ASSERT_TRUE(is_finite(v.pos) && is_finite(v.normal) && is_finite(v.tangent) &&
                                std::isfinite(v.uv.x) && std::isfinite(v.uv.y))
                        << n.name;
                }
            }
            // The grid, the pit boxes and the hot-lap start on the asphalt, 0.5 m over it.
            const RoadSurface asphalt(*kn5, false, 0.6f);
            for (const test::ReadKn5Node& n : kn5->nodes) {
                if (n.node_class != 1 || !(n.name.starts_with("AC_START_") || n.name.starts_with("AC_PIT_") ||
                                           n.name.starts_with("AC_HOTLAP_START_"))) {
                    continue;
                }
                ++dummies;
                EXPECT_TRUE(asphalt.under({n.transform[12], n.transform[13], n.transform[14]})) << n.name;
            }
        }
    }
    EXPECT_EQ(dummies, 17u);
    // The racing line on the road (kerbs included) from start to end.
    const Result<test::ReadAi> fast = test::read_ai(read_bytes(*track / "ai" / "fast_lane.ai"));
    const Result<test::ReadKn5> kn5 = test::read_kn5(read_bytes(*track / (track->filename().string() + ".kn5")));
    ASSERT_TRUE(fast && kn5);
    const RoadSurface road(*kn5, true, 0.3f);
    std::size_t off = 0;
    for (const test::ReadAiPoint& q : fast->points) off += road.under(q.pos) ? 0 : 1;
    EXPECT_EQ(off, 0u) << "of " << fast->points.size();
}

std::string damaged_point_name(const ::testing::TestParamInfo<DamagedPoint>& param) {
    static const char* const which[] = {"First", "Second", "Middle", "Last"};
    return std::string(std::get<0>(param.param) ? "Ring" : "Open") + which[std::get<1>(param.param)] + "Point" +
           kPointDamages[std::get<2>(param.param)].name;
}

INSTANTIATE_TEST_SUITE_P(OpenRoadAndRing, DamagedControlPoint,
                         ::testing::Combine(::testing::Bool(), ::testing::Range(0, 4),
                                            ::testing::Range<std::size_t>(0, std::size(kPointDamages))),
                         damaged_point_name);

// ---------------------------------------------------------------------------------------
// Every project fixture the suite keeps, and the good/ files under KORVATH_EXTRA_FIXTURES,
// exported as a folder and as a zip on the flat terrain. With KORVATH_EXPORT_DIR set, each
// export stays in KORVATH_EXPORT_DIR/<fixture stem>/ (the track folder and the zip, or
// error.txt alone when the export fails) for readers kept outside the repository.

std::vector<fs::path> project_fixtures() {
    std::vector<fs::path> files;
    const auto collect = [&](const fs::path& folder) {
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) return;
        for (const auto& e : fs::recursive_directory_iterator(folder, ec)) {
            if (e.is_regular_file() && e.path().extension() == ".korvath") files.push_back(e.path());
        }
    };
    if (const char* data = std::getenv("KORVATH_TEST_DATA"); data && *data) collect(fs::path(data) / "projects");
    if (const char* extra = std::getenv("KORVATH_EXTRA_FIXTURES"); extra && *extra) collect(fs::path(extra) / "good");
    std::sort(files.begin(), files.end());
    return files;
}

// Whether the export must fail on its own terms: no main road to export, or a layout whose
// lap or dummies cannot be built.
bool layouts_fail(const Doc& doc) {
    const Doc resolved = resolve_doc(doc);
    const bool has_main = std::any_of(resolved.roads.begin(), resolved.roads.end(),
                                      [](const Road& r) { return r.kind == RoadKind::Main && r.points.size() >= 3; });
    if (!has_main) return true;
    for (std::size_t i = 0; i < std::max<std::size_t>(1, resolved.layouts.size()); ++i) {
        if (!layout_ac_dummies(resolved, i)) return true;
    }
    return false;
}

TEST(ExportFixtures, EveryProjectExportsAsFolderAndZip) {
    const std::vector<fs::path> fixtures = project_fixtures();
    ASSERT_GE(fixtures.size(), 2u) << "the suite keeps at least two projects under KORVATH_TEST_DATA/projects";
    const char* keep = std::getenv("KORVATH_EXPORT_DIR");
    const test::TempDir scratch;
    const fs::path root = keep && *keep ? fs::path(keep) : scratch.path();
    const HeightGrid terrain = flat_terrain();
    for (const fs::path& file : fixtures) {
        SCOPED_TRACE(file.string());
        const Result<Doc> doc = load_doc_file(file);
        if (!doc) {
            ADD_FAILURE() << doc.error();
            continue;
        }
        const bool expect_failure = layouts_fail(*doc);

        const fs::path out = root / file.stem();
        std::error_code ec;
        fs::remove_all(out, ec);
        fs::create_directories(out);
        const Result<fs::path> folder = export_track_folder(*doc, terrain, out);
        const fs::path zip = out / (sanitize_file_name(doc->meta.name) + ".zip");
        const Result<fs::path> zipped = folder ? export_track_zip(*doc, terrain, zip) : folder;
        if (!folder || !zipped) {
            const std::string message = !folder ? folder.error() : zipped.error();
            fs::remove_all(out, ec);
            fs::create_directories(out);
            write_text(out / "error.txt", message);
            EXPECT_TRUE(expect_failure) << message;
            continue;
        }
        EXPECT_FALSE(expect_failure) << "a layout that cannot be built exported";
        std::set<std::string> entries;
        for (const test::ZipEntry& e : test::read_zip(read_bytes(zip))) entries.insert(e.name);
        std::set<std::string> expected;
        for (const std::string& f : files_below(*folder)) expected.insert(folder->filename().string() + "/" + f);
        EXPECT_EQ(entries, expected);
        // Every kn5 file a model list names is there and reads back.
        for (const std::string& f : files_below(*folder)) {
            if (f.rfind("models", 0) != 0) continue;
            std::istringstream lines(read_text(*folder / f));
            for (std::string line; std::getline(lines, line);) {
                if (line.rfind("FILE=", 0) != 0) continue;
                const std::string kn5 = line.substr(5, line.find('\r') - 5);
                const Result<test::ReadKn5> read = test::read_kn5(read_bytes(*folder / kn5));
                EXPECT_TRUE(read) << f << " names " << kn5;
            }
        }
    }
}

}  // namespace
}  // namespace korvath
