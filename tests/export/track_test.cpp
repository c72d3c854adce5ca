/*
 * Runs the track export against real files in a temporary folder: turning names into file names,
 * writing an export folder over an earlier one, and packing tracks into zip archives. The usual
 * path is to lay out a starting state, snapshot it with `tree`, run the export, then compare the
 * disk with an expected map or with the snapshot. Failure cases hold the returned message and its
 * cause, and require the snapshot to be unchanged. Archives are read back through `read_zip`,
 * compared byte for byte, and given to unzip and Python where those are installed. The small
 * sample exports are shared, so several tests depend on how many files they hold and on the track
 * being called "T".
 */
#include "export/track.hpp"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include "export/zip_reader.hpp"
#include "file_bytes.hpp"
#include "temp_dir.hpp"
#include "workers.hpp"

namespace korvath {
namespace {

namespace fs = std::filesystem;

// A string literal reaches this as a view that ends at its first zero byte, so the terminator is
// not part of the result. Content with zeros inside has to be built as a vector instead.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

using test::read_text;

// Parent folders are made first because an ofstream does not create them. The stream is a
// temporary, so it is flushed and closed at the end of the statement and the text can be read back
// by the next line. Binary mode keeps "\n" as one byte, which the exact comparisons need.
void write_text(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Takes the low byte of each draw. The C++ standard fixes the sequence of mt19937, so one seed
// gives the same bytes with any standard library and a test's expectations do not drift between
// runs.
std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
}

// One map holds a whole folder, so a single comparison catches missing, extra and changed entries.
// Folders appear as "name/" with empty text, links as "name -> target" with empty text, and files
// as their path with their content.
std::map<std::string, std::string> tree(const fs::path& root) { return test::file_tree(root); }

// Fixture for the tests that touch the disk. The suites below are aliases of it, which gives each
// its own name in the test output while sharing this code; each test gets a new object and so a
// new folder.
class TempDir : public ::testing::Test {
protected:
    // Must stay above `dir`: members are initialised in the order they are declared, and `dir`
    // reads the path from `tmp`.
    test::TempDir tmp;
    fs::path dir = tmp.path();
};

// ---------------------------------------------------------------------------------------
// sanitize_file_name

TEST(SanitizeFileName, Table) {
    struct Row {
        const char* name;
        std::string in;
        std::string out;
    };
    const Row rows[] = {
        {"words and digits", "Monza GP 2024!", "monza_gp_2024"},
        {"accented capital in Latin letters", "\u00dcnter Bahn", "unter_bahn"},
        {"empty", "", "korvath_track"},
        {"punctuation only", "!!!", "korvath_track"},
        {"underscores collapse", "a__b", "a_b"},
        {"mixed run collapses", "a  - b", "a_b"},
        {"trimmed", "_x_", "x"},
        {"dotted capital I", "\u0130zmir", "izmir"},
        {"Kelvin sign", "\u212Aart", "kart"},
        {"sharp s", "Stra\u00dfe", "strasse"},
        {"invalid UTF-8", "a\xff\xfe" "b", "a_b"},
        {"Greek capitals", "\u03a3\u03a0A", "spa"},
        {"what has no Latin form", "a\u2460b", "a_b"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string got = sanitize_file_name(row.in);
        EXPECT_EQ(got, row.out);
        // These four checks hold for any input, so they run on each row besides the exact result.
        // `front` and `back` need a non-empty string; the fallback name supplies one where nothing
        // of the input survives, as with "" and "!!!".
        EXPECT_EQ(got.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_"), std::string::npos);
        EXPECT_EQ(got.find("__"), std::string::npos);
        EXPECT_NE(got.front(), '_');
        EXPECT_NE(got.back(), '_');
    }
}

// A name within the limit comes back as `sanitize_file_name` gives it. A longer one keeps its
// beginning and gets a suffix, so that two long names with the same beginning do not end up in one
// place.
TEST(ShortFileName, LongNamesAreCutStablyAndStayApart) {
    const std::string long_a = std::string(300, 'a');
    // The limit applies after sanitising. "A-", 38 times "b" and "!!!" make 43 bytes, but the
    // sanitised name is "a_" and 38 "b", exactly 40, so nothing is cut. With 41 times "x" the name
    // is one over: 23 "x" are kept and the 17 characters of the suffix bring it to 40.
    const struct {
        const char* name;
        std::string in;
        std::size_t max;
        std::string out;  // empty: cut, checked below
    } rows[] = {
        {"short name as sanitised", "Monza GP 2024!", 40, "monza_gp_2024"},
        {"exactly the limit", std::string(40, 'x'), 40, std::string(40, 'x')},
        {"sanitised first, then measured", "A-" + std::string(38, 'b') + "!!!", 40, "a_" + std::string(38, 'b')},
        {"one past the limit", std::string(41, 'x'), 40, ""},
        {"300 letters", long_a, 120, ""},
        {"non-ASCII text", [] {
             // Each repeat sanitises to "grosser_preis_", 14 characters as the sharp s becomes
             // two. A hundred of them, less the last "_", make 1399, far past the limit of 100.
             std::string s;
             for (int i = 0; i < 100; ++i) s += "Gro\u00dfer Preis ";
             return s;
         }(), 100, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string got = short_file_name(row.in, row.max);
        // The second call shows that the suffix depends on the input alone. A suffix from a random
        // or per-call source would send a re-export of the same track to another folder.
        EXPECT_EQ(got, short_file_name(row.in, row.max)) << "stable";
        EXPECT_LE(got.size(), row.max);
        EXPECT_EQ(got.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_"), std::string::npos);
        EXPECT_EQ(got.find("__"), std::string::npos);
        EXPECT_NE(got.back(), '_');
        if (!row.out.empty()) {
            EXPECT_EQ(got, row.out);
            continue;
        }
        // The sanitised name's beginning, then "_" and 16 hex digits.
        const std::string whole = sanitize_file_name(row.in);
        // Has to stop the test here: the subtractions below are unsigned and would wrap around for
        // a result shorter than the suffix.
        ASSERT_GT(got.size(), 17u);
        const std::string kept = got.substr(0, got.size() - 17);
        EXPECT_EQ(whole.rfind(kept, 0), 0u) << got;
        // With a limit of 40 there is room for 23 characters before the suffix. If the cut falls
        // just behind a "_", that one is dropped so that "__" cannot arise, and 22 remain; fewer
        // than that would mean the name was cut more than needed.
        EXPECT_GE(kept.size() + 1, row.max - 17) << "only a trailing \"_\" goes";
        EXPECT_EQ(got[got.size() - 17], '_');
        EXPECT_EQ(got.substr(got.size() - 16).find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    // Long names that differ only past the cut stay apart.
    EXPECT_NE(short_file_name(long_a + "1", 120), short_file_name(long_a + "2", 120));
    // A name of plain letters has no "_" at the cut to drop, so the result uses the limit to its
    // last character.
    EXPECT_EQ(track_folder_name(long_a).size(), kMaxTrackFolderName);
    EXPECT_EQ(track_folder_name("Test Ring"), "test_ring");
}

// Folder names of tracks in any script: each keeps the name's Latin reading, so that two
// names of two scripts get two folders; what has no reading falls back to the default name.
TEST(TrackFolderName, NamesInAnyScriptAndDeviceNames) {
    // Characters without a reading act like punctuation: in the row with the flag emoji, the space
    // and the emoji after "lu" form a trailing run and are trimmed. The device check looks at the
    // sanitised name, so "CON" becomes "con" and then gets "_track". "nul.txt" is already
    // "nul_txt" by then, which is no device name and needs no suffix.
    const struct {
        const char* name;
        std::string in;
        std::string out;
    } rows[] = {
        {"ASCII as it always was", "Monza GP 2024!", "monza_gp_2024"},
        {"ASCII punctuation only", "!!!", "korvath_track"},
        {"Cyrillic", "\u0422\u0440\u0430\u0441\u0441\u0430", "trassa"},
        {"Cyrillic, ideographs and emoji", "\u0422\u0440\u0430\u0441\u0441\u0430 \u9234\u9e7f \U0001F3C1",
         "trassa_ling_lu"},
        {"Cyrillic and ideographs", "\u0416\u0443\u043a \u65e5\u672c", "zuk_ri_ben"},
        {"Greek", "\u0395\u03bb\u03bb\u03ac\u03b4\u03b1", "ellada"},
        {"Japanese kana", "\u30b5\u30fc\u30ad\u30c3\u30c8", "sakitto"},
        {"Chinese", "\u4e0a\u6d77", "shang_hai"},
        {"Korean", "\uc11c\uc6b8", "seoul"},
        {"Arabic", "\u062f\u0628\u064a", "dby"},
        {"Hebrew", "\u05e9\u05dc\u05d5\u05dd", "slwm"},
        {"Thai", "\u0e2a\u0e19\u0e32\u0e21", "snam"},
        {"accented Latin", "\u00c6r\u00f8 \u0141\u00f3d\u017a", "aero_lodz"},
        {"emoji only", "\U0001F3C1\U0001F3CE", "korvath_track"},
        {"device name", "CON", "con_track"},
        {"device names with a digit", "Lpt9", "lpt9_track"},
        {"not a device name", "com10", "com10"},
        {"a device name with an extension", "nul.txt", "nul_txt"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(track_folder_name(row.in), row.out);
    }
    // Two names that differ only in punctuation share a folder: the marker tells them apart.
    EXPECT_EQ(track_folder_name("Monza GP"), track_folder_name("monza-gp!"));
    // Windows reserves these names in any folder. They are tested in lower case, the form that
    // sanitising produces.
    for (const char* device : {"con", "prn", "aux", "nul", "com1", "com9", "lpt1", "lpt5"}) {
        EXPECT_TRUE(is_reserved_device_name(device)) << device;
    }
    // Only a whole name counts, and for com and lpt only with one digit from 1 to 9. "con_track"
    // has to be free, or the suffix that `track_folder_name` adds would not help.
    for (const char* other : {"com", "com0", "lpt", "conn", "con_track", "nul1"}) {
        EXPECT_FALSE(is_reserved_device_name(other)) << other;
    }
}

// ---------------------------------------------------------------------------------------
// error contexts

TEST(ErrorContexts, MessageIsTheContextAndTheCauseStaysAttached) {
    const fs::path p = "/x/t/a.kn5";
    // A function rather than a value, so that each row starts from a failure of its own to wrap.
    const auto cause = [] { return Result<int>(fail("No space left on device")); };
    struct Row {
        Result<int> got;
        const char* message;
    };
    // The last row takes a plain string and the others a path. The two folder contexts give the
    // same text here, since both name the path they were handed and not its parent.
    Row rows[] = {
        {create_folder_context(cause(), p), "creating /x/t/a.kn5"},
        {create_parent_context(cause(), p), "creating /x/t/a.kn5"},
        {write_file_context(cause(), p), "writing /x/t/a.kn5"},
        {read_file_context(cause(), p), "reading /x/t/a.kn5"},
        {read_image_context(cause(), "logo.png"), "could not read logo.png"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        ASSERT_FALSE(row.got);
        EXPECT_EQ(row.got.error(), row.message);
        // The pointer is checked with ASSERT because the next line reads through it.
        ASSERT_NE(row.got.failure().cause, nullptr);
        EXPECT_EQ(row.got.failure().cause->message, "No space left on device");
    }
    // A context wraps failures only; the value of a successful result comes through as it was.
    EXPECT_EQ(*write_file_context(Result<int>(7), p), 7);
}

// ---------------------------------------------------------------------------------------
// clean_export_folder

using CleanExportFolder = TempDir;

// All rows but the last are laid out in one folder before a single cleaning, so an entry kept or
// removed must be judged by itself and not by its neighbours.
TEST_F(CleanExportFolder, RemovesEarlierOutputOnly) {
    struct Row {
        const char* entry;  // a trailing "/" makes a folder
        bool removed;
    };
    // Names count with their case: "data/" goes but "Data/" stays, so the table needs a file
    // system that tells the two apart. Kind counts too: "track.kn5" goes as a file, while
    // "folder.kn5/" stays as a folder. A folder of any other name goes only if it holds
    // ai/fast_lane.ai, which is why "mine/ai/other.ai" and "mine2/fast_lane.ai" survive.
    const Row rows[] = {
        {"data/", true},
        {"ai/", true},
        {"ui/", true},
        {"old_layout/ai/fast_lane.ai", true},
        {".korvath-new/ai/fast_lane.ai", true},
        {".korvath-old-2/t.kn5", true},
        {"track.kn5", true},
        {".kn5", true},
        {"models.ini", true},
        {"models_gp.ini", true},
        {"map.png", true},
        {".korvath-export", false},
        {"Data/", false},
        {"AI/", false},
        {"extension/ext_config.ini", false},
        {"skins/", false},
        {"texture/", false},
        {"mine/ai/other.ai", false},
        {"mine2/fast_lane.ai", false},
        {"x.KN5", false},
        {"MAP.PNG", false},
        {"map.png.bak", false},
        {"models.txt", false},
        {"mymodels.ini", false},
        {"Models.ini", false},
        {"notes.txt", false},
        {"folder.kn5/", false},
        {"data", false},  // a file, not a folder
    };
    for (const Row& row : rows) {
        const std::string e = row.entry;
        // "data" as a file would collide with the folder row: give it a folder of its own.
        const fs::path root = e == "data" ? dir / "as_file" : dir / "track";
        if (e.back() == '/') {
            fs::create_directories(root / e);
            write_text(root / e / "inside.txt", "x");
        } else {
            write_text(root / e, "x");
        }
    }
    ASSERT_TRUE(clean_export_folder(dir / "track"));
    ASSERT_TRUE(clean_export_folder(dir / "as_file"));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.entry);
        const std::string e = row.entry;
        const fs::path root = e == "data" ? dir / "as_file" : dir / "track";
        // Cleaning removes or keeps whole entries of the track folder, so each row looks at the
        // first part of its path. For "old_layout/ai/fast_lane.ai" that is "old_layout", which has
        // to be gone altogether.
        const fs::path top = root / fs::path(e).begin()->string();
        // `symlink_status` looks at the entry itself. Plain `exists` would follow a link and
        // report one with a missing target as absent.
        EXPECT_EQ(fs::exists(fs::symlink_status(top)), !row.removed);
    }
}

TEST_F(CleanExportFolder, RemovesLinksNeverTheirTargets) {
    // Each folder outside stands for one way a removal could leave the track: through a link at a
    // known name, through one that looks like a layout, and through one deeper inside a folder
    // that is deleted.
    const fs::path outside = dir / "outside";
    write_text(outside / "data_target/keep.txt", "keep");
    write_text(outside / "layout_target/ai/fast_lane.ai", "keep");
    write_text(outside / "inner_target/keep.txt", "keep");
    write_text(outside / "file_target.kn5", "keep");
    write_text(outside / "ext_target/ext_config.ini", "someone else's");
    const fs::path track = dir / "track";
    fs::create_directories(track / "ai");
    fs::create_directory_symlink(outside / "data_target", track / "data");
    // Its target holds ai/fast_lane.ai, so seen through the link it is an earlier layout and has
    // to go. Only the link may be removed; a recursive delete that followed it would empty the
    // target.
    fs::create_directory_symlink(outside / "layout_target", track / "old_layout");
    fs::create_directory_symlink(outside / "inner_target", track / "ai" / "link");
    fs::create_symlink(outside / "file_target.kn5", track / "t.kn5");
    // The target holds just keep.txt, nothing that marks a layout, so this link counts as the
    // user's and stays.
    fs::create_directory_symlink(outside / "inner_target", track / "user_link");
    // Taken before any cleaning and compared after both the cleaning and the export, so one
    // snapshot covers both ways of removing links.
    const auto before = tree(outside);

    ASSERT_TRUE(clean_export_folder(track));
    EXPECT_EQ(tree(outside), before);
    EXPECT_EQ(tree(track), (std::map<std::string, std::string>{
                               {"user_link -> " + (outside / "inner_target").string(), ""}}));

    // Writing an export clears the same links the same way.
    fs::create_directory_symlink(outside / "data_target", track / "data");
    fs::create_directories(track / "ai");
    fs::create_directory_symlink(outside / "inner_target", track / "ai" / "link");
    fs::remove(track / ".korvath-export");  // the marker as a link is replaced, never written through
    // The export below goes ahead, so a link at the marker's name counts as a marker, even though
    // its target holds "keep" and no track line. Afterwards the marker is a regular file and the
    // target still says "keep".
    fs::create_symlink(outside / "inner_target" / "keep.txt", track / ".korvath-export");
    // A link at a folder the export writes into becomes a real folder.
    fs::create_directory_symlink(outside / "ext_target", track / "extension");
    // ext_target has a file at the very path written here, ext_config.ini. Writing through the
    // link would overwrite it, which the comparison of `outside` would show.
    ASSERT_TRUE(write_export_folder(track, "T",
                                    {{"data/map.ini", bytes_of("map")},
                                     {"extension/ext_config.ini", bytes_of("; Written by korvath.")}}));
    EXPECT_EQ(tree(outside), before);
    EXPECT_EQ(tree(track), (std::map<std::string, std::string>{
                               {".korvath-export", "track: T\n"},
                               {"data/", ""},
                               {"data/map.ini", "map"},
                               {"extension/", ""},
                               {"extension/ext_config.ini", "; Written by korvath."},
                               {"user_link -> " + (outside / "inner_target").string(), ""}}));
}

TEST_F(CleanExportFolder, MissingFolderIsNoError) { EXPECT_TRUE(clean_export_folder(dir / "absent")); }

// ---------------------------------------------------------------------------------------
// write_export_folder

using WriteExportFolder = TempDir;

// Stands for the earlier export in the re-export tests. Its files lie at other paths than those of
// `one_layout_export`, mostly below "gp", so anything left behind after the second export shows up
// in the tree.
std::vector<ExportFile> two_layout_export() {
    return {
        {"t.kn5", bytes_of("shared")},
        {"t_gp.kn5", bytes_of("gp scene")},
        {"models_gp.ini", bytes_of("[MODEL_0]")},
        {"gp/ai/fast_lane.ai", bytes_of("gp lane")},
        {"gp/data/map.ini", bytes_of("gp map")},
        {"gp/map.png", bytes_of("gp png")},
        {"ui/gp/ui_track.json", bytes_of("{}")},
        {"extension/ext_config.ini", bytes_of("; Written by korvath. 1")},
    };
}

// Nine files, a number other tests build on: a failure at 9 hits the request after the last file,
// and inserting at 9 appends. preview.png is empty on purpose, since a file of no bytes must still
// be created.
std::vector<ExportFile> one_layout_export() {
    return {
        {"t.kn5", bytes_of("single")},
        {"models.ini", bytes_of("[MODEL_0]\r\n")},
        {"ai/fast_lane.ai", bytes_of("lane")},
        {"map.png", bytes_of("png")},
        {"data/map.ini", bytes_of("map")},
        {"data/cameras.ini", bytes_of("cams")},
        {"ui/ui_track.json", bytes_of("{\"name\":1}")},
        {"ui/preview.png", std::vector<std::uint8_t>{}},
        {"extension/ext_config.ini", bytes_of("; Written by korvath. 2")},
    };
}

// `extra` comes by value and is filled up to become the result, so callers pass just the user's
// entries. It reads `bytes` alone, so a file whose content comes from a stream would be expected
// to be empty. The marker line assumes the export was made for track "T".
std::map<std::string, std::string> expected_tree(const std::vector<ExportFile>& files,
                                                 std::map<std::string, std::string> extra) {
    extra[".korvath-export"] = "track: T\n";
    for (const ExportFile& f : files) {
        // Adds each folder above the file: for gp/ai/fast_lane.ai first "gp/ai/", then "gp/", and
        // the parent of "gp" is empty, which ends the loop. The paths have to be relative, as the
        // parent of "/" is "/" again and the loop would not end.
        for (fs::path p = f.path.parent_path(); !p.empty(); p = p.parent_path()) extra[p.string() + "/"] = "";
        extra[f.path.string()] = std::string(f.bytes.begin(), f.bytes.end());
    }
    return extra;
}

TEST_F(WriteExportFolder, WritesMarkerAndFilesWithParents) {
    // Neither "dest" nor "t" exists yet, so the export has to make the whole chain of folders.
    const fs::path track = dir / "dest" / "t";
    ASSERT_TRUE(write_export_folder(track, "T", one_layout_export()));
    EXPECT_EQ(tree(track), expected_tree(one_layout_export(), {}));
}

TEST_F(WriteExportFolder, ReExportReplacesEarlierOutputAndKeepsTheUsersFiles) {
    const fs::path track = dir / "t";
    ASSERT_TRUE(write_export_folder(track, "T", two_layout_export()));
    // "extension/user.ini" lies in a folder that both exports write into, so that folder must be
    // merged, not replaced. "skins/" is listed because `tree` reports folders as well.
    const std::map<std::string, std::string> user{
        {"notes.txt", "mine"}, {"skins/", ""}, {"skins/a.dds", "skin"}, {"extension/user.ini", "user"}};
    for (const auto& [name, text] : user) {
        // Entries ending in "/" are skipped, as writing skins/a.dds makes its folder on the way.
        if (name.back() != '/') write_text(track / name, text);
    }

    // The layout's folder "gp" and its files go, the single-layout files come, the user's stay.
    ASSERT_TRUE(write_export_folder(track, "T", one_layout_export()));
    const auto first = tree(track);
    EXPECT_EQ(first, expected_tree(one_layout_export(), user));

    // A second run over its own output must change nothing: no growing leftovers, no numbered
    // copies, and the user's files still there.
    ASSERT_TRUE(write_export_folder(track, "T", one_layout_export()));
    EXPECT_EQ(tree(track), first);
}

TEST_F(WriteExportFolder, FailureLeavesTheEarlierExportAsItWas) {
    struct Row {
        const char* name;
        std::vector<ExportFile> files;
        std::vector<std::string> user_files;  // made before the failing export; "/" ends a folder
        std::string message;                  // after the track folder's path
        std::string cause;
    };
    // The clash comes after at least one good file in each row, so there is finished work to undo
    // when the export fails. The first two rows clash within the export's own list; in "ai", the
    // folder exists because ai/fast_lane.ai was written before it. The next two clash with
    // something of the user's, which shows only when the new files meet the folder as it is.
    const std::vector<Row> rows = {
        {"a file where a written folder is",
         {{"t.kn5", bytes_of("new")}, {"ai/fast_lane.ai", bytes_of("new")}, {"ai", bytes_of("x")}},
         {},
         "writing {}/ai",
         "Is a directory"},
        {"a folder below a written file",
         {{"t.kn5", bytes_of("new")}, {"notes", bytes_of("x")}, {"notes/a.txt", bytes_of("x")}},
         {},
         "creating {}/notes",
         "Not a directory"},
        {"the user's file where a new folder goes",
         {{"t.kn5", bytes_of("new")}, {"layout/ai/fast_lane.ai", bytes_of("new")}, {"zz/a", bytes_of("x")}},
         {"zz"},
         "creating {}/zz",
         "File exists"},
        {"the user's folder where a new file goes",
         {{"t.kn5", bytes_of("new")}, {"data/map.ini", bytes_of("new")}, {"extension/own", bytes_of("new")}},
         {"extension/own/"},
         "writing {}/extension/own",
         "Is a directory"},
        {"a streamed file whose making fails after its first piece",
         {{"data/map.ini", bytes_of("new")},
          {"t.kn5", {}, [](const ByteSink& put) -> Status {
               // A stream function has to hand on a failure of the sink at once. Here the first
               // piece succeeds, so some of the file has been written when the next line reports
               // the failure.
               if (Status s = put(bytes_of("sc6969")); !s) return s;
               return Error{"No space left on device"};
           }}},
         {},
         "writing {}/t.kn5",
         "No space left on device"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path track = dir / "t";
        // The rows share one path, so each starts from nothing and then lays down a good export to
        // protect.
        fs::remove_all(track);
        ASSERT_TRUE(write_export_folder(track, "T", one_layout_export()));
        for (const std::string& f : row.user_files) {
            if (f.back() == '/') {
                fs::create_directories(track / f);
            } else {
                write_text(track / f, "user");
            }
        }
        // Taken after the user's entries are in place, so the comparison at the end covers those
        // as well as the earlier export.
        const auto before = tree(track);

        const Status s = write_export_folder(track, "T", row.files);
        ASSERT_FALSE(s);
        // fmt checks literal patterns at compile time; this one comes from the table and needs
        // `fmt::runtime` to be accepted.
        EXPECT_EQ(s.error(), fmt::format(fmt::runtime(row.message), track.string()));
        ASSERT_NE(s.failure().cause, nullptr);
        EXPECT_EQ(s.failure().cause->message, row.cause);
        EXPECT_EQ(tree(track), before);
    }
}

// `files` handed over one file a batch; the batch at `fail_at` fails (or throws) instead.
ExportFileBatches batches_of(std::vector<ExportFile> files, std::size_t fail_at = SIZE_MAX, bool throws = false) {
    // The closure is mutable and carries its own position, so successive calls give files[0],
    // files[1] and so on. With `fail_at` left at SIZE_MAX no call reaches the failure.
    return [files = std::move(files), fail_at, throws, at = std::size_t{0}]() mutable -> Result<std::vector<ExportFile>> {
        const std::size_t i = at++;
        if (i == fail_at) {
            if (throws) throw std::runtime_error("out of memory");
            return Error{"Layout \"b\": the scene failed"};
        }
        // An empty list tells the exporter that there are no more batches. It is not a failure,
        // and a source must not return one in the middle.
        if (i >= files.size()) return std::vector<ExportFile>{};
        return std::vector<ExportFile>{files[i]};
    };
}

TEST_F(WriteExportFolder, BatchesGiveTheFilesOfTheWholeList) {
    const fs::path track = dir / "t";
    ASSERT_TRUE(write_export_folder(track, "T", two_layout_export()));
    // A file of the user's, which must outlast the batched export just as it does the export of a
    // whole list.
    write_text(track / "notes.txt", "mine");
    // Each batch is asked for only once the one before is on disk.
    std::size_t asked = 0;
    const std::vector<ExportFile> files = one_layout_export();
    const Status s = write_export_folder(track, "T", [&]() -> Result<std::vector<ExportFile>> {
        // When the callback runs, `asked` is the number of files handed over before. On the first
        // call nothing is staged and there is nothing to count; on the fourth, three files must
        // lie below the staging folder. Reading ahead by even one batch would break the equality.
        if (asked > 0 && asked <= files.size()) {
            std::size_t staged = 0;
            for (const auto& e : fs::recursive_directory_iterator(track)) {
                // Paths are taken relative to the track, so a staged file reads like
                // ".korvath-new/ai/fast_lane.ai". Only regular files count, or the folders made
                // for them would add to the number.
                if (e.is_regular_file() && e.path().lexically_relative(track).string().starts_with(".korvath-new"))
                    ++staged;
            }
            EXPECT_EQ(staged, asked) << "batch " << asked;
        }
        if (asked >= files.size()) return std::vector<ExportFile>{};
        return std::vector<ExportFile>{files[asked++]};
    });
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(tree(track), expected_tree(one_layout_export(), {{"notes.txt", "mine"}}));
}

// `dest` made empty; with `earlier`, an earlier export at `track` below it, holding a file of
// the user's.
void lay_out_destination(const fs::path& dest, const fs::path& track, bool earlier) {
    fs::remove_all(dest);
    fs::create_directories(dest);
    if (earlier) {
        // A failing ASSERT in a helper returns from the helper alone. Callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE so that their test ends too.
        ASSERT_TRUE(write_export_folder(track, "T", two_layout_export()));
        write_text(track / "notes.txt", "mine");
    }
}

TEST_F(WriteExportFolder, BatchThatCannotBeMadeLeavesTheDiskAsItWas) {
    // Nine files come from the sample, so 3 fails with three files already staged, and 9 fails on
    // the request that would otherwise have ended the export, with everything staged but nothing
    // yet in place.
    const struct {
        const char* name;
        bool earlier;       // an earlier export is there (else nothing is, not even the parent)
        std::size_t fail_at;
        bool throws;
    } rows[] = {
        {"first batch, nothing there", false, 0, false},
        {"later batch, nothing there", false, 3, false},
        {"later batch, an earlier export there", true, 3, false},
        {"last batch, an earlier export there", true, 9, false},
        {"a batch that throws, nothing there", false, 2, true},
        {"a batch that throws, an earlier export there", true, 2, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path dest = dir / "dest";
        // Without an earlier export "new" does not exist, so the exporter has to make it, and has
        // to take it away again when it fails.
        const fs::path track = dest / "new" / "t";
        ASSERT_NO_FATAL_FAILURE(lay_out_destination(dest, track, row.earlier));
        // Taken from `dest` and not from `track`, so that a parent folder left behind is noticed
        // as well. With nothing there the map is empty.
        const auto before = tree(dest);
        const ExportFileBatches next = batches_of(one_layout_export(), row.fail_at, row.throws);
        if (row.throws) {
            // An exception skips the normal error return, so the cleanup has to happen while the
            // stack unwinds. The cast to void says that the result is dropped on purpose.
            EXPECT_THROW((void)write_export_folder(track, "T", next), std::runtime_error);
        } else {
            const Status s = write_export_folder(track, "T", next);
            ASSERT_FALSE(s);
            EXPECT_EQ(s.error(), "Layout \"b\": the scene failed") << "the failure passes unchanged";
        }
        EXPECT_EQ(tree(dest), before) << "no staging folder, no marker, no folder made";
    }
}

TEST_F(WriteExportFolder, FileThatCannotBeWrittenLeavesTheDiskAsItWas) {
    // A full disk part way: the file's content fails while it is written.
    const ExportFile broken{"broken.kn5", {}, [](const ByteSink& put) -> Status {
                                if (Status s = put(bytes_of("the first piece")); !s) return s;
                                return Error{"No space left on device"};
                            }};
    const struct {
        const char* name;
        bool earlier;  // an earlier export is there (else nothing is, not even the parent)
        bool batches;  // handed over a batch at a time (else as one list)
        std::size_t at;  // where the broken file comes
    } rows[] = {
        {"first file of a list, nothing there", false, false, 0},
        {"last file of a list, nothing there", false, false, 9},
        {"first batch, nothing there", false, true, 0},
        {"later batch, nothing there", false, true, 5},
        {"later batch, an earlier export there", true, true, 5},
        {"last file of a list, an earlier export there", true, false, 9},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path dest = dir / "dest";
        const fs::path track = dest / "new" / "t";
        ASSERT_NO_FATAL_FAILURE(lay_out_destination(dest, track, row.earlier));
        const auto before = tree(dest);
        std::vector<ExportFile> files = one_layout_export();
        // Inserting at 0 puts the broken file first, and at 9 behind the nine good ones. One list
        // then serves both ways of handing files over.
        files.insert(files.begin() + std::ptrdiff_t(row.at), broken);
        const Status s =
            row.batches ? write_export_folder(track, "T", batches_of(files)) : write_export_folder(track, "T", files);
        ASSERT_FALSE(s);
        // The message names the place the file was meant for, without any staging folder in the
        // path, so the user can recognise it.
        EXPECT_EQ(s.error(), "writing " + (track / "broken.kn5").string()) << "the failure passes unchanged";
        EXPECT_EQ(tree(dest), before) << "no staging folder, no marker, no folder made";
    }
}

TEST_F(WriteExportFolder, StreamedFileHoldsItsPiecesInOrder) {
    const fs::path track = dir / "t";
    std::vector<ExportFile> files = one_layout_export();
    files.push_back({"streamed.kn5", {}, [](const ByteSink& put) -> Status {
                         // The empty piece in the middle must add nothing and must not be taken
                         // for the end of the file.
                         for (std::string_view piece : {"one,", "", "two,", "three"}) {
                             if (Status s = put(bytes_of(piece)); !s) return s;
                         }
                         return Ok{};
                     }});
    ASSERT_TRUE(write_export_folder(track, "T", files));
    EXPECT_EQ(tree(track).at("streamed.kn5"), "one,two,three");
}

TEST_F(WriteExportFolder, FolderAndMarkerFailures) {
    write_text(dir / "file", "x");
    // "file" is a regular file, so no folder can be made below it. The message carries the path
    // and the system's reason is kept as the cause.
    const Status no_folder = write_export_folder(dir / "file" / "t", "T", one_layout_export());
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error(), "creating " + (dir / "file" / "t").string());
    EXPECT_EQ(no_folder.failure().cause->message, "Not a directory");

    // A folder at the marker's name can be neither read nor replaced as a file. The export stops
    // there, so the folder holds that one entry and no track files afterwards.
    fs::create_directories(dir / "t" / ".korvath-export");
    const Status no_marker = write_export_folder(dir / "t", "T", one_layout_export());
    ASSERT_FALSE(no_marker);
    EXPECT_EQ(no_marker.error(), "Is a directory");
    EXPECT_EQ(tree(dir / "t"), (std::map<std::string, std::string>{{".korvath-export/", ""}}));
}

TEST_F(WriteExportFolder, RefusesAFolderWithoutTheMarkerAndTouchesNothing) {
    struct Row {
        const char* name;
        std::vector<std::string> entries;  // "/" ends a folder; files hold their own name
    };
    // Even an empty folder is refused, since only the marker shows who made it. The second row is
    // filled with names that `clean_export_folder` would delete, so they would be lost if cleaning
    // ran ahead of the check.
    const Row rows[] = {
        {"empty", {}},
        {"the user's files, earlier output by name",
         {"data/map.ini", "ui/mine.txt", "other.kn5", "models_x.ini", "map.png", "sub/ai/fast_lane.ai",
          "sub/unrelated.txt", "extension/ext_config.ini"}},
        {"a file by the track's name", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path parent = dir / "dest";
        const fs::path track = parent / "monza";
        fs::remove_all(parent);
        fs::create_directories(parent);
        // This row is recognised by its text: changing the name in the table without changing it
        // here would turn the case into a second empty folder.
        if (std::string_view(row.name) == "a file by the track's name") {
            write_text(track, "mine");
        } else {
            fs::create_directories(track);
        }
        for (const std::string& e : row.entries) write_text(track / e, e);
        const auto before = tree(parent);

        const Status s = write_export_folder(track, "T", one_layout_export());
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error(), fmt::format("A folder named \"monza\" already exists in {} and wasn't created by korvath. "
                                         "Rename the track or pick another folder.",
                                         parent.string()));
        EXPECT_EQ(tree(parent), before);
    }
}

// The marker names the track that wrote the folder: the same track (its name trimmed of
// white space) and an older export's empty marker may write there, and the marker then
// names this track; another track's folder is refused and left as it was.
TEST_F(WriteExportFolder, MarkerNamesTheTrackAndRefusesAnotherTracksFolder) {
    // Longer than 4096 characters, so a marker with this name cannot be read whole in one block of
    // 4 KiB. The same track must still be recognised; for another track the message leaves such a
    // name out.
    const std::string long_name(5000, 'm');
    struct Row {
        const char* name;
        std::string marker;  // what the folder's marker holds before the export
        std::string track;
        std::string message;  // after "A folder named "monza" already exists in {parent} and "; empty: written
    };
    // Only white space at the ends is forgiven, the no-break space U+00A0 included. Case,
    // punctuation and script all count, even where the folder names would be equal: "Monza!" and
    // "Monza" both give "monza", which is just the clash that the marker is there to settle.
    const std::vector<Row> rows = {
        {"an older export's empty marker", "", "Monza", ""},
        {"this track", "track: Monza\n", "Monza", ""},
        {"this track with white space around its name", "track: Monza\n", " Monza\u00a0", ""},
        {"this track with a name past the first 4 KiB", "track: " + long_name + "\n", long_name, ""},
        {"a name that differs in punctuation", "track: Monza!\n", "Monza",
         "holds the export of the track \"Monza!\". Rename the track or pick another folder."},
        {"a name that differs in case", "track: monza\n", "Monza",
         "holds the export of the track \"monza\". Rename the track or pick another folder."},
        {"another script", "track: \u041c\u043e\u043d\u0446\u0430\n", "Monza",
         "holds the export of the track \"\u041c\u043e\u043d\u0446\u0430\". Rename the track or pick another folder."},
        {"a marker of another form", "written by hand", "Monza",
         "holds the export of another track. Rename the track or pick another folder."},
        {"a long name of another track", "track: " + long_name + "\n", "Monza",
         "holds the export of another track. Rename the track or pick another folder."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path parent = dir / "dest";
        const fs::path track = parent / "monza";
        fs::remove_all(parent);
        // Old content at a path the sample export writes too, so reading "lane" afterwards proves
        // that the file was replaced, not just left in place.
        write_text(track / "ai" / "fast_lane.ai", "earlier");
        write_text(track / ".korvath-export", row.marker);
        const auto before = tree(parent);

        const Status s = write_export_folder(track, row.track, one_layout_export());
        if (row.message.empty()) {
            ASSERT_TRUE(s) << s.error();
            // An empty marker is accepted once and then filled in: the folder now says "track:
            // Monza", and from then on belongs to that track.
            EXPECT_EQ(read_text(track / ".korvath-export"), export_marker_text(row.track));
            EXPECT_EQ(read_text(track / "ai" / "fast_lane.ai"), "lane");
            continue;
        }
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error(),
                  fmt::format("A folder named \"monza\" already exists in {} and {}", parent.string(), row.message));
        EXPECT_EQ(tree(parent), before);
    }
    // The line break at the end of the name is trimmed like other white space, which leaves the
    // marker a single line.
    EXPECT_EQ(export_marker_text(" Monza GP\n"), "track: Monza GP\n");
}

TEST_F(WriteExportFolder, FolderWhoseStatusCannotBeReadIsRefused) {
    // A link that points at itself: its status cannot be read, so what lies behind it is
    // unknown and nothing may be cleaned there.
    const fs::path track = dir / "loop";
    // The target is relative to the folder of the link, so "loop" leads back to itself and
    // following it ends in an error, neither in "exists" nor in "absent".
    fs::create_symlink("loop", track);
    const Status s = write_export_folder(track, "T", one_layout_export());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), fmt::format("reading {}", track.string()));
    ASSERT_NE(s.failure().cause, nullptr);
    EXPECT_TRUE(fs::is_symlink(track));
    // A folder that is not there passes the check, unlike one that cannot be examined. Without
    // this difference a first export could not start.
    EXPECT_TRUE(check_track_folder_is_ours(dir / "absent", "T"));
}

TEST_F(WriteExportFolder, PathsArePlainRelative) {
    write_text(dir / "outside.txt", "keep");
    const char* bad[] = {"../outside.txt", "/tmp/x", "ai/../../outside.txt", "ai/./x", ""};
    for (const char* p : bad) {
        SCOPED_TRACE(p);
        // The good file comes first, so finding no t.kn5 afterwards shows that all paths are
        // checked before the first one is written.
        const std::vector<ExportFile> files{{"t.kn5", bytes_of("new")}, {p, bytes_of("evil")}};
        // In a debug build the statement must end the process with this text, and it runs in a
        // child process. With NDEBUG it runs here and must return the error instead. The checks
        // below look at the disk and so hold for both.
        EXPECT_DEBUG_DEATH(
            {
                const Status s = write_export_folder(dir / "t", "T", files);
                EXPECT_EQ(s.error(), fmt::format("the export file path {} is not a plain relative path", p));
            },
            "plain relative paths");
        EXPECT_EQ(read_text(dir / "outside.txt"), "keep");
        EXPECT_FALSE(fs::exists(dir / "t" / "t.kn5"));
    }
}

// ---------------------------------------------------------------------------------------
// create_fresh_folder

using CreateFreshFolder = TempDir;

// "tmp" is taken by a folder and "tmp-2" by a file, so the count goes on to "tmp-3". Either kind
// of entry blocks a name, and neither is touched.
TEST_F(CreateFreshFolder, NeverReusesAnExistingEntry) {
    write_text(dir / "tmp" / "inside.txt", "keep");
    write_text(dir / "tmp-2", "a file");
    const Result<fs::path> made = create_fresh_folder(dir, "tmp");
    ASSERT_TRUE(made);
    EXPECT_EQ(*made, dir / "tmp-3");
    EXPECT_TRUE(fs::is_empty(*made));
    EXPECT_EQ(read_text(dir / "tmp" / "inside.txt"), "keep");

    // A missing parent is an error, not something to create. Trying further numbers would not
    // help, so the message names the first candidate.
    const Result<fs::path> no_parent = create_fresh_folder(dir / "absent", "tmp");
    ASSERT_FALSE(no_parent);
    EXPECT_EQ(no_parent.error(), "creating " + (dir / "absent" / "tmp").string());
}

// ---------------------------------------------------------------------------------------
// The zip package

using test::le16;
using test::le32;
using test::read_zip;
using test::ZipEntry;

std::vector<std::uint8_t> read_bytes(const fs::path& p) {
    const std::string s = read_text(p);
    return {s.begin(), s.end()};
}

using ListFilesSorted = TempDir;

// The archive's order of entries comes from this listing, so it must not depend on the order in
// which the system returns a folder's entries.
TEST_F(ListFilesSorted, ByteOrderAtEachLevelThroughLinks) {
    for (const char* f : {"b", "a/z", "a/.c", "_u", "Z", "9", ".korvath-export", "ai/fast_lane.ai",
                          "B/x", "a_b", "elsewhere/q"}) {
        write_text(dir / "t" / f, "");
    }
    fs::create_directory_symlink(dir / "t" / "elsewhere", dir / "t" / "link");
    const auto listed = list_files_sorted(dir / "t");
    ASSERT_TRUE(listed);
    std::vector<std::string> rel;
    for (const fs::path& p : *listed) rel.push_back(p.lexically_relative(dir / "t").string());
    // By byte value "." comes before digits, digits before capitals, capitals before "_" and "_"
    // before small letters. So "a_b" comes between the folders "a" and "ai". The file q is listed
    // twice, once in its own folder and once through the link.
    EXPECT_EQ(rel, (std::vector<std::string>{".korvath-export", "9", "B/x", "Z", "_u", "a/.c", "a/z", "a_b",
                                             "ai/fast_lane.ai", "b", "elsewhere/q", "link/q"}));

    const auto missing = list_files_sorted(dir / "absent");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
}

using WriteTrackZip = TempDir;

// Fixes the layout to the byte. The local header has 30 bytes and the name "r/x" three, so the
// central directory starts at 33; its one header has 46 bytes and the same name, which gives 49.
// The date is 33 because the day takes the low five bits and the month the next four: 1 * 32 + 1,
// with year 0 meaning 1980.
TEST_F(WriteTrackZip, GoldenBytesOfOneEmptyFile) {
    write_text(dir / "t" / "x", "");
    ASSERT_TRUE(write_track_zip(dir / "t", "r", dir / "t.zip"));
    const std::vector<std::uint8_t> golden = {
        // local header
        0x50, 0x4B, 0x03, 0x04,  // signature
        20, 0,                   // version needed
        0x00, 0x08,              // flags: UTF-8 name
        0, 0,                    // method: stored
        0, 0,                    // time
        33, 0,                   // date 1980-01-01
        0, 0, 0, 0,              // CRC-32 of nothing
        0, 0, 0, 0,              // stored size
        0, 0, 0, 0,              // size
        3, 0,                    // name length
        0, 0,                    // extra length
        'r', '/', 'x',
        // central header
        0x50, 0x4B, 0x01, 0x02,  // signature
        20, 0,                   // made by
        20, 0,                   // version needed
        0x00, 0x08,              // flags
        0, 0,                    // method
        0, 0,                    // time
        33, 0,                   // date
        0, 0, 0, 0,              // CRC-32
        0, 0, 0, 0,              // stored size
        0, 0, 0, 0,              // size
        3, 0,                    // name length
        0, 0,                    // extra length
        0, 0,                    // comment length
        0, 0,                    // disk number start
        0, 0,                    // internal attributes
        0, 0, 0, 0,              // external attributes
        0, 0, 0, 0,              // local header offset
        'r', '/', 'x',
        // end of central directory
        0x50, 0x4B, 0x05, 0x06,  // signature
        0, 0,                    // this disk
        0, 0,                    // disk of the central directory
        1, 0,                    // entries on this disk
        1, 0,                    // entries in total
        49, 0, 0, 0,             // central directory size
        33, 0, 0, 0,             // central directory offset
        0, 0,                    // comment length
    };
    EXPECT_EQ(read_bytes(dir / "t.zip"), golden);
}

TEST_F(WriteTrackZip, EntriesOrderMethodsAndContents) {
    const fs::path track = dir / "monza_gp";
    std::string lane;
    for (int i = 0; i < 2000; ++i) lane += "0.5,1.25,-3\n";
    // Three compression pieces of one random block repeated: each piece pays for the block
    // once and finds the rest of itself as matches.
    const std::vector<std::uint8_t> block = random_bytes(20000, 7);
    std::vector<std::uint8_t> kn5;
    while (kn5.size() < 2500000) kn5.insert(kn5.end(), block.begin(), block.end());
    const std::vector<std::uint8_t> noise = random_bytes(5000, 9);
    write_text(track / ".korvath-export", "");
    write_text(track / "ai" / "fast_lane.ai", lane);
    write_text(track / "monza_gp.kn5", std::string(kn5.begin(), kn5.end()));
    write_text(track / "ui" / "preview.png", std::string(noise.begin(), noise.end()));
    // Ends in a byte that is not valid UTF-8, which the file system stores as it is. The archive
    // marks its names as UTF-8, so the entry has U+FFFD in place of that byte.
    write_text(track / "caf\xc3\xa9\xff.txt", "abc");
    ASSERT_TRUE(write_track_zip(track, "monza_gp", dir / "monza_gp.zip"));
    EXPECT_FALSE(fs::exists(dir / "monza_gp.zip.tmp"));

    const auto zip = read_bytes(dir / "monza_gp.zip");
    const std::vector<ZipEntry> entries = read_zip(zip);
    struct Want {
        std::string name;
        std::uint32_t method;
        std::string data;
    };
    const std::vector<Want> want = {
        {"monza_gp/.korvath-export", 0, ""},
        {"monza_gp/ai/fast_lane.ai", 8, lane},
        {"monza_gp/caf\xc3\xa9\xef\xbf\xbd.txt", 0, "abc"},  // invalid byte replaced; 3 bytes do not shrink
        {"monza_gp/monza_gp.kn5", 8, std::string(kn5.begin(), kn5.end())},
        {"monza_gp/ui/preview.png", 0, std::string(noise.begin(), noise.end())},
    };
    // Stops on a wrong count, as the loop reads `entries` by the index of `want`.
    ASSERT_EQ(entries.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(entries[i].name, want[i].name);
        EXPECT_EQ(entries[i].method, want[i].method);
        EXPECT_EQ(std::string(entries[i].data.begin(), entries[i].data.end()), want[i].data);
    }
    // The data is 2,500,000 bytes, so the bound is 100,000. Three pieces that each store the
    // 20,000 random bytes once need a little over 60,000; failing to find the repeats would come
    // nowhere near.
    EXPECT_LT(entries[3].stored_size, kn5.size() / 25);

    // The same folder gives the same bytes.
    ASSERT_TRUE(write_track_zip(track, "monza_gp", dir / "again.zip"));
    EXPECT_EQ(read_bytes(dir / "again.zip"), zip);
}

// Bytes that do not compress, cheaply (splitmix64, 8 bytes a step).
std::vector<std::uint8_t> noise_bytes(std::size_t n, std::uint64_t seed) {
    // The seed is a copy that moves on with each step. Values are copied in the machine's byte
    // order, so the bytes, and the checksum expected of archives made from them, are those of a
    // little-endian machine.
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; i += 8) {
        std::uint64_t z = (seed += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        // The last step copies only what is left. For 2 * 1048576 + 17 bytes that is one byte,
        // where a full eight would write past the end.
        std::memcpy(v.data() + i, &z, std::min<std::size_t>(8, n - i));
    }
    return v;
}

// A file's pieces are compressed each on its own and joined into one DEFLATE stream: pieces
// of every kind (text, zeros, noise the compressor stores, repeats), ending on either side
// of a byte's last three bits, must read back as the file.
TEST_F(WriteTrackZip, PiecesOfEveryKindJoinIntoOneStream) {
    std::string kn5;
    // Each of the four kinds comes three times, with different content where the number of the
    // piece goes into it. So the joins fall behind text, zeros, noise and repeats alike.
    for (std::uint64_t piece = 0; piece < 12; ++piece) {
        std::string part;
        switch (piece % 4) {
        case 0:
            for (std::uint64_t i = 0; part.size() < 1048576; ++i) part += std::to_string(i * piece) + ",0.5\n";
            break;
        case 1: part.assign(1048576, '\0'); break;
        case 2: {
            const std::vector<std::uint8_t> noise = noise_bytes(1048576, piece);
            part.assign(noise.begin(), noise.end());
            break;
        }
        default:
            while (part.size() < 1048576) part += "kn5 vertex " + std::to_string(piece);
        }
        // The loops overshoot by part of a line; cutting to exactly 1 MiB keeps the kinds in step
        // with the pieces the archive is compressed in. Otherwise one piece would mix two kinds.
        part.resize(1048576);
        kn5 += part;
    }
    // Adds a thirteenth piece of seven bytes, so the stream ends on a short piece instead of on a
    // full one.
    kn5 += "the end";
    write_text(dir / "t" / "t.kn5", kn5);
    ASSERT_TRUE(write_track_zip(dir / "t", "t", dir / "t.zip"));
    const std::vector<ZipEntry> entries = read_zip(read_bytes(dir / "t.zip"));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].method, 8u);
    // Compared with == inside EXPECT_TRUE, so that a mismatch does not print two strings of over
    // 12 MiB.
    EXPECT_TRUE(std::string(entries[0].data.begin(), entries[0].data.end()) == kn5);
}

// A folder through every path of the streaming writer: files held whole and files that
// stream, ones that shrink and ones stored, a file larger than the window of a pool of
// one helper (six pieces), empty files, and a streamed stored file at the very end.
void write_streaming_fixture(const fs::path& t) {
    write_text(t / ".korvath-export", "");
    std::string lane;
    for (int i = 0; i < 30000; ++i) lane += std::to_string(i) + ",0.25," + std::to_string(i * 37 % 1000) + "\n";
    write_text(t / "ai" / "fast_lane.ai", lane);
    const std::vector<std::uint8_t> block = noise_bytes(20000, 1);
    std::string held;
    while (held.size() < 1500000) held.append(block.begin(), block.end());
    write_text(t / "held.bin", held);  // two pieces, held, shrinks
    const auto as_text = [](const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); };
    write_text(t / "map.png", as_text(noise_bytes(1200000, 2)));           // held, stored
    // Two full pieces and a third of 17 bytes, which covers a very short tail in a file that
    // streams.
    write_text(t / "noise.png", as_text(noise_bytes(2 * 1048576 + 17, 3)));  // streams, stored
    std::string kn5 = as_text(noise_bytes(7 * 1048576, 4));
    // Clears 8 KiB out of each 64 KiB, so an eighth of the noise turns into zeros and the file
    // shrinks by about that much. The replaced and the new length are equal, so the file stays at
    // 7 MiB, seven pieces.
    for (std::size_t at = 0; at < kn5.size(); at += 65536) kn5.replace(at, 8192, 8192, '\0');
    write_text(t / "t.kn5", kn5);  // streams, shrinks, longer than the window
    write_text(t / "data" / "empty.ini", "");
    write_text(t / "z_last.png", as_text(noise_bytes(2359296, 5)));  // streams, stored, last
}

// The archive streams through a bounded window of pieces; its bytes are the same (this
// folder's size and CRC-32) on any number of threads, and the outside readers take it.
TEST_F(WriteTrackZip, StreamedArchiveHasTheBytesOfTheWholeArchiveInMemory) {
    write_streaming_fixture(dir / "t");
    std::vector<std::uint8_t> first;
    // Without helpers the calling thread does the work alone; with one, pieces can finish out of
    // order. Both must write the same archive.
    for (const std::size_t helpers : {0u, 1u}) {
        SCOPED_TRACE(helpers);
        Workers workers(helpers);
        const fs::path zip = dir / fmt::format("t{}.zip", helpers);
        ASSERT_TRUE(write_track_zip(dir / "t", "t", zip, workers));
        const std::vector<std::uint8_t> bytes = read_bytes(zip);
        // Size and checksum are fixed numbers, so they also pin the choices of the compressor. A
        // change of level or of compression library can give a valid archive that still fails
        // here, and then these two have to be taken anew.
        EXPECT_EQ(bytes.size(), 12209156u);
        EXPECT_EQ(crc32_z(0, bytes.data(), bytes.size()), 0x9de582b5u);
        if (first.empty()) first = bytes;
        EXPECT_TRUE(bytes == first);
    }
    const fs::path zip = dir / "t0.zip";
    // The shell lookup keeps the test usable where unzip is missing. The path goes into the
    // command in single quotes, so spaces in it do no harm.
    if (std::system("command -v unzip >/dev/null 2>&1") == 0) {
        EXPECT_EQ(std::system(("unzip -tqq '" + zip.string() + "'").c_str()), 0);
    }
    if (fs::exists("/usr/bin/python3")) {
        // The list follows the archive's order: marker 0, lane 8, empty.ini 0, held.bin 8, map.png
        // 0, noise.png 0, t.kn5 8, z_last.png 0. Empty files and noise are stored, the rest is
        // deflated.
        write_text(dir / "check.py",
                   "import sys, zipfile\n"
                   "z = zipfile.ZipFile(sys.argv[1])\n"
                   "assert z.testzip() is None\n"
                   "assert [i.compress_type for i in z.infolist()] == [0, 8, 0, 8, 0, 0, 8, 0]\n");
        EXPECT_EQ(std::system(("/usr/bin/python3 '" + (dir / "check.py").string() + "' '" + zip.string() + "'").c_str()),
                  0);
    }
}

// The zip made from the export's files as they come is the zip of the folder they fill,
// byte for byte: whether a file comes in its turn or early (compressed to the spool, the
// archive's last entry first of all), as bytes or made while it is written (in odd pieces),
// shrinking or stored, and with a file its group names that does not come; on one thread
// and on a pool.
TEST_F(WriteTrackZip, ExportFilesAsTheyComeGiveTheArchiveOfTheirFolder) {
    write_streaming_fixture(dir / "t");
    write_text(dir / "t" / ".korvath-export", export_marker_text("T"));  // as the export writes it
    ASSERT_TRUE(write_track_zip(dir / "t", "t", dir / "folder.zip"));
    const std::vector<std::uint8_t> expected = read_bytes(dir / "folder.zip");

    // Makes the same file in one of two forms: with its bytes in place, or empty and with a
    // function that delivers them.
    const auto file = [&](const char* rel, bool streamed) {
        ExportFile f{fs::path(rel), read_bytes(dir / "t" / rel)};
        if (!streamed) return f;
        f.stream = [bytes = std::move(f.bytes)](const ByteSink& sink) -> Status {
            // Pieces that do not fall on the archive's 1 MiB boundaries.
            for (std::size_t at = 0; at < bytes.size(); at += 300001) {
                const std::size_t n = std::min<std::size_t>(300001, bytes.size() - at);
                if (Status s = sink(std::span(bytes).subspan(at, n)); !s) return s;
            }
            return Ok{};
        };
        // The bytes were moved into the stream function, which leaves this vector in an
        // unspecified state. Clearing it makes sure that it is empty.
        f.bytes.clear();
        return f;
    };
    // Archive order: ai/fast_lane.ai, data/empty.ini, held.bin, map.png, noise.png, t.kn5,
    // z_last.png. The last file comes first, t.kn5 in its turn.
    const std::vector<std::vector<fs::path>> groups = {
        {"z_last.png", "absent.bin"}, {"ai/fast_lane.ai", "data/empty.ini"}, {"held.bin", "map.png", "noise.png"},
        {"t.kn5", "u/never.ini"}};
    for (const std::size_t helpers : {0u, 2u}) {
        SCOPED_TRACE(helpers);
        Workers workers(helpers);
        // Rebuilt for each number of helpers, because `source` moves the batches out and leaves
        // nothing to use again.
        std::vector<ZipBatch> batches;
        // The number is the batch's index in `groups`. Group 0 also names absent.bin, which does
        // not come; the archive must go on without an entry for it.
        batches.push_back({0, {}});
        batches.back().files.push_back(file("z_last.png", true));
        batches.push_back({1, {}});
        // Within the group the files come in the reverse of their archive order, so the writer has
        // to hold one back or spool it to put them right.
        batches.back().files.push_back(file("data/empty.ini", false));
        batches.back().files.push_back(file("ai/fast_lane.ai", true));
        batches.push_back({2, {}});
        batches.back().files.push_back(file("held.bin", false));
        batches.back().files.push_back(file("map.png", true));
        batches.back().files.push_back(file("noise.png", false));
        batches.push_back({3, {}});
        batches.back().files.push_back(file("t.kn5", true));
        std::size_t next = 0;
        // An empty optional ends the source, whereas an error ends the whole zip. The two must not
        // be mixed up.
        const ZipFileBatches source = [&]() -> Result<std::optional<ZipBatch>> {
            if (next == batches.size()) return std::optional<ZipBatch>();
            return std::optional<ZipBatch>(std::move(batches[next++]));
        };
        const fs::path zip = dir / fmt::format("files{}.zip", helpers);
        // No batch brings the marker, yet the expected archive starts with it. The writer makes it
        // from the track's name "T", with the same text as `export_marker_text`.
        ASSERT_TRUE(write_export_zip("t", "T", zip, groups, source, workers));
        EXPECT_TRUE(read_bytes(zip) == expected);
        EXPECT_FALSE(fs::exists(dir / fmt::format("files{}.zip.tmp", helpers)));
    }
}

// A batch that cannot be made ends the zip with its failure; the target stays as it was and
// the temporary archive goes.
TEST_F(WriteTrackZip, ExportFilesThatFailLeaveTheTargetUnchanged) {
    write_text(dir / "old.zip", "old");
    const std::vector<std::vector<fs::path>> groups = {{"a.ini"}, {"b.ini"}};
    int calls = 0;
    const ZipFileBatches source = [&]() -> Result<std::optional<ZipBatch>> {
        // The first batch is good, so the failure comes when an entry may already have been
        // written and there is something to clean up.
        if (calls++ == 0) return std::optional<ZipBatch>(ZipBatch{0, {ExportFile{"a.ini", bytes_of("a")}}});
        return Error{"the layout could not be built"};
    };
    const Status s = write_export_zip("t", "T", dir / "old.zip", groups, source, shared_workers());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "the layout could not be built");
    EXPECT_EQ(read_text(dir / "old.zip"), "old");
    EXPECT_FALSE(fs::exists(dir / "old.zip.tmp"));
}

// Outside readers: Info-ZIP's unzip and Python's zipfile must accept the archive as it is.
TEST_F(WriteTrackZip, OutsideReadersAccept) {
    const bool have_unzip = std::system("command -v unzip >/dev/null 2>&1") == 0;
    const bool have_python = fs::exists("/usr/bin/python3");
    // One of the two readers is enough to run. GTEST_SKIP returns from the test, so nothing below
    // runs without either.
    if (!have_unzip && !have_python) GTEST_SKIP() << "neither unzip nor /usr/bin/python3 is installed";
    const fs::path track = dir / "t";
    write_text(track / ".korvath-export", "");
    write_text(track / "ai" / "fast_lane.ai", std::string(300000, 'a'));
    const auto noise = random_bytes(1500000, 3);
    write_text(track / "t.kn5", std::string(noise.begin(), noise.end()));
    write_text(track / "ui" / "\xc3\xbc.json", "{}");
    const fs::path zip = dir / "t.zip";
    ASSERT_TRUE(write_track_zip(track, "t", zip));
    if (have_unzip) {
        EXPECT_EQ(std::system(("unzip -tqq '" + zip.string() + "'").c_str()), 0);
    } else {
        std::puts("unzip is not installed: skipping Info-ZIP's check");
    }
    if (have_python) {
        // A failed assert makes Python exit with a status other than zero, which `system` reports.
        // The script checks the order of entries, the decoded name with "ü" in it, the content,
        // and that the dates are the fixed one and not those of the files.
        const std::string script =
            "import sys, zipfile\n"
            "z = zipfile.ZipFile(sys.argv[1])\n"
            "assert z.testzip() is None\n"
            "names = [i.filename for i in z.infolist()]\n"
            "assert names == ['t/.korvath-export', 't/ai/fast_lane.ai', 't/t.kn5', 't/ui/\\u00fc.json'], names\n"
            "assert z.read('t/ai/fast_lane.ai') == b'a' * 300000\n"
            "assert [i.compress_type for i in z.infolist()] == [0, 8, 0, 0]\n"
            "assert all(i.date_time == (1980, 1, 1, 0, 0, 0) for i in z.infolist())\n";
        write_text(dir / "check.py", script);
        EXPECT_EQ(std::system(("/usr/bin/python3 '" + (dir / "check.py").string() + "' '" + zip.string() + "'").c_str()),
                  0);
    } else {
        std::puts("/usr/bin/python3 is not installed: skipping zipfile's check");
    }
}

TEST_F(WriteTrackZip, FailureLeavesTheTargetUnchanged) {
    struct Row {
        const char* name;
        std::string zip;          // inside dir
        std::string message;      // "{}" is dir
        std::string cause;        // empty: no cause
        bool small_file_limit;    // writes past 100 bytes fail, as on a full disk
        bool temporary_stays;     // a failed rename keeps the complete archive
    };
    // "full.zip" and "full" both lead to the temporary name full.zip.tmp, as a missing extension
    // is added. The last row lets the archive be written in full and fails at the very end, when
    // it is renamed onto a folder.
    const Row rows[] = {
        {"file too large", "full.zip", "writing {}/full.zip.tmp", "File too large", true, false},
        {"no extension", "full", "writing {}/full.zip.tmp", "File too large", true, false},
        {"rename onto a folder", "folder.zip", "Is a directory", "", false, true},
    };
    write_text(dir / "t" / "a.txt", "data");
    write_text(dir / "full", "old archive");
    write_text(dir / "full.zip", "old archive");
    write_text(dir / "folder.zip" / "x", "old");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const bool folder = fs::is_directory(dir / row.zip);
        const auto before = folder ? tree(dir / row.zip) : std::map<std::string, std::string>{};
        rlimit old_limit{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
        // Going over the size limit raises SIGXFSZ, which by default kills the process. Ignored,
        // the write fails with "File too large" instead, an ordinary error that the writer can
        // report.
        const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
        if (row.small_file_limit) {
            rlimit small = old_limit;
            // The archive of t/a.txt takes 116 bytes: 30 + 7 + 4 for the entry, 46 + 7 for its
            // central header and 22 for the end record. A limit of 100 therefore stops it before
            // it is complete. Only the soft limit is lowered, so it can be raised again.
            small.rlim_cur = 100;
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        }
        const Status s = write_track_zip(dir / "t", "t", dir / row.zip);
        ::setrlimit(RLIMIT_FSIZE, &old_limit);
        // Limit and handler are put back before the first ASSERT, which could leave the test early
        // and pass the small limit on to later tests.
        std::signal(SIGXFSZ, old_handler);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error(), fmt::format(fmt::runtime(row.message), dir.string()));
        if (row.cause.empty()) {
            EXPECT_EQ(s.failure().cause, nullptr);
        } else {
            ASSERT_NE(s.failure().cause, nullptr);
            EXPECT_EQ(s.failure().cause->message, row.cause);
        }
        if (folder) {
            EXPECT_EQ(tree(dir / row.zip), before);
        } else {
            EXPECT_EQ(read_text(dir / row.zip), "old archive");
        }
        fs::path temporary = dir / row.zip;
        // Derives the temporary name as the writer does: "full.zip" and "full" both become
        // "full.zip.tmp".
        temporary.replace_extension("zip.tmp");
        EXPECT_EQ(fs::is_regular_file(fs::symlink_status(temporary)), row.temporary_stays);
    }

    // An unreadable file (a dangling link) ends the packing before anything is written.
    fs::create_symlink(dir / "gone", dir / "t" / "b.txt");
    const Status unreadable = write_track_zip(dir / "t", "t", dir / "full.zip");
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(), "reading " + (dir / "t" / "b.txt").string());
    EXPECT_EQ(unreadable.failure().cause->message, "No such file or directory");
    EXPECT_EQ(read_text(dir / "full.zip"), "old archive");

    // Nor is anything but a regular file packed: a named pipe would never end.
    fs::remove(dir / "t" / "b.txt");
    // Opening a pipe for reading waits until someone writes to it, so the kind of file has to be
    // checked beforehand or this test would hang.
    ASSERT_EQ(::mkfifo((dir / "t" / "c.fifo").c_str(), 0600), 0);
    const Status pipe = write_track_zip(dir / "t", "t", dir / "full.zip");
    ASSERT_FALSE(pipe);
    EXPECT_EQ(pipe.error(), "reading " + (dir / "t" / "c.fifo").string());
    EXPECT_EQ(pipe.failure().cause->message, "not a regular file");
    EXPECT_EQ(read_text(dir / "full.zip"), "old archive");

    const Status unlisted = write_track_zip(dir / "absent", "t", dir / "full.zip");
    ASSERT_FALSE(unlisted);
    EXPECT_EQ(unlisted.error(), "No such file or directory");
}

TEST_F(WriteTrackZip, NeverWritesThroughALinkAtTheTemporaryName) {
    write_text(dir / "t" / "a.txt", "data");
    write_text(dir / "victim", "keep me");
    // Opening the temporary name for writing in the usual way would follow this link and cut
    // `victim` to nothing. The link has to be removed or replaced first.
    fs::create_symlink(dir / "victim", dir / "t.zip.tmp");
    ASSERT_TRUE(write_track_zip(dir / "t", "t", dir / "t.zip"));
    EXPECT_EQ(read_text(dir / "victim"), "keep me");
    // Checks for the link itself, since `victim` still exists and following the link would say
    // nothing about whether the entry is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "t.zip.tmp")));
    EXPECT_EQ(read_text(dir / "t.zip").substr(0, 4), std::string("PK\x03\x04", 4));
}

TEST_F(WriteTrackZip, RefusesTooManyFiles) {
    // 255 links to one folder of 257 files list 65535 files from 512 entries.
    for (int i = 0; i < 257; ++i) write_text(dir / "many" / std::to_string(i), "");
    // "many" lies beside "t" and not in it, so its files count only through the links: 255 * 257 =
    // 65535. The plain zip format holds the number of entries in 16 bits, and 65535 there is the
    // sign that a ZIP64 record follows.
    fs::create_directories(dir / "t");
    for (int i = 0; i < 255; ++i) fs::create_directory_symlink(dir / "many", dir / "t" / std::to_string(i));
    const Status s = write_track_zip(dir / "t", "t", dir / "t.zip");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "too many files to zip (65535)");
    EXPECT_FALSE(fs::exists(dir / "t.zip.tmp"));
}

// ---------------------------------------------------------------------------------------
// The zip export around a folder export

class ExportTrackZip : public TempDir {
protected:
    // The folder export goes to the system's temporary folder, so TMPDIR is pointed at an empty
    // folder of the test's own, where leftovers can be counted. `dir` is ready by now, as it is
    // made in the constructor.
    void SetUp() override {
        TempDir::SetUp();
        const char* old = std::getenv("TMPDIR");
        // Copied to a string at once, because the pointer from `getenv` need not stay valid after
        // `setenv`.
        old_tmpdir = old ? std::optional<std::string>(old) : std::nullopt;
        fs::create_directories(dir / "tmp");
        ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
    }
    void TearDown() override {
        // The environment belongs to the whole process, so later tests would see the change. A
        // variable that was not set is removed again rather than set to an empty text.
        if (old_tmpdir) {
            ::setenv("TMPDIR", old_tmpdir->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
        TempDir::TearDown();
    }
    std::optional<std::string> old_tmpdir;
};

TEST_F(ExportTrackZip, PacksTheFolderAndRemovesOnlyItsOwnTemporaryFolder) {
    // A neighbour in the temporary folder. It shows that the cleanup removes the one folder it
    // made and not all it finds.
    write_text(dir / "tmp" / "someone_else" / "keep.txt", "keep");
    Doc doc = default_doc();
    doc.meta.name = "Monza GP";
    fs::path seen;
    // Takes the place of the real track builder and notes the folder it was given. It uses EXPECT
    // because ASSERT returns without a value, which a function with a result does not allow.
    const FolderExport fake = [&](Doc d, const HeightGrid&, const fs::path& destination) -> Result<fs::path> {
        seen = destination;
        EXPECT_TRUE(fs::is_empty(destination));
        const fs::path track = destination / sanitize_file_name(d.meta.name);
        Status s = write_export_folder(track, d.meta.name,
                                       {{"monza_gp.kn5", bytes_of("kn5")}, {"ai/fast_lane.ai", bytes_of("ai")}});
        if (!s) return std::move(s).take_error();
        return track;
    };
    const Result<fs::path> got = export_track_zip_with(fake, doc, HeightGrid{}, dir / "out.zip");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, dir / "out.zip");
    EXPECT_EQ(seen.parent_path(), dir / "tmp");
    // The name starts with the process id, so two running programs do not pick the same folder;
    // what follows the last dash is left open here.
    EXPECT_TRUE(seen.filename().string().starts_with(fmt::format("korvath-zip-{}-", ::getpid())));
    EXPECT_FALSE(fs::exists(seen));
    EXPECT_EQ(tree(dir / "tmp"), (std::map<std::string, std::string>{{"someone_else/", ""},
                                                                      {"someone_else/keep.txt", "keep"}}));
    std::vector<std::string> names;
    for (const ZipEntry& e : read_zip(read_bytes(dir / "out.zip"))) names.push_back(e.name);
    // The entries start with "monza_gp/", the name of the folder that the export returned, and not
    // with anything from the temporary path or from out.zip.
    EXPECT_EQ(names, (std::vector<std::string>{"monza_gp/.korvath-export", "monza_gp/ai/fast_lane.ai",
                                               "monza_gp/monza_gp.kn5"}));
}

TEST_F(ExportTrackZip, FailuresPassUnchangedAndTheTemporaryFolderGoes) {
    write_text(dir / "out.zip", "old archive");
    fs::path seen;
    const FolderExport failing = [&](Doc, const HeightGrid&, const fs::path& destination) -> Result<fs::path> {
        seen = destination;
        // Leaves a started track folder behind before failing, so the cleanup has to remove a
        // folder with content.
        write_text(destination / "t" / ".korvath-export", "");
        return fail("Draw a road first (at least 3 points).");
    };
    const Result<fs::path> failed = export_track_zip_with(failing, default_doc(), HeightGrid{}, dir / "out.zip");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Draw a road first (at least 3 points).");
    EXPECT_FALSE(fs::exists(seen));

    // The return type is written out because the body only throws, and a type deduced from it
    // would be void and not fit `FolderExport`.
    const FolderExport throwing = [&](Doc, const HeightGrid&, const fs::path& destination) -> Result<fs::path> {
        seen = destination;
        throw std::runtime_error("boom");
    };
    EXPECT_THROW((void)export_track_zip_with(throwing, default_doc(), HeightGrid{}, dir / "out.zip"),
                 std::runtime_error);
    EXPECT_FALSE(fs::exists(seen));
    // Checked after both failures, so it covers what either of them could have left in the
    // temporary folder.
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
    EXPECT_EQ(read_text(dir / "out.zip"), "old archive");
}

}  // namespace
}  // namespace korvath
