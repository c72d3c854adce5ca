// The placing of an export cut short at every step (as a kill would cut it), then put
// right by a recovery pass or by the next export; records that cannot be trusted; a
// placing that waits for the stop of a closing window.
#include "export/placing.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "export/track.hpp"
#include "file_bytes.hpp"
#include "temp_dir.hpp"
#include "workers.hpp"

namespace korvath {
namespace {

namespace fs = std::filesystem;

using Tree = std::map<std::string, std::string>;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

using test::read_text;

void write_text(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

Tree tree(const fs::path& root) { return test::file_tree(root); }

// What the game sees: the tree without the hidden folders of a placing.
Tree visible(Tree t) {
    std::erase_if(t, [](const auto& e) {
        return e.first.starts_with(kStagingPrefix) || e.first.starts_with(kAsidePrefix);
    });
    return t;
}

// Two layouts, as an earlier export leaves them.
std::vector<ExportFile> old_export() {
    return {
        {"t.kn5", bytes_of("old shared")},
        {"t_gp.kn5", bytes_of("old gp")},
        {"models_gp.ini", bytes_of("[MODEL_0] old")},
        {"gp/ai/fast_lane.ai", bytes_of("old lane")},
        {"gp/data/map.ini", bytes_of("old map")},
        {"ui/gp/ui_track.json", bytes_of("old ui")},
        {"extension/ext_config.ini", bytes_of("; Written by korvath. old")},
    };
}

// One layout, whose extension configuration replaces the earlier one in a folder that stays.
std::vector<ExportFile> new_export(std::string_view tag = "new") {
    const std::string t(tag);
    return {
        {"t.kn5", bytes_of(t + " single")},
        {"models.ini", bytes_of("[MODEL_0] " + t)},
        {"ai/fast_lane.ai", bytes_of(t + " lane")},
        {"map.png", bytes_of(t + " png")},
        {"data/map.ini", bytes_of(t + " map")},
        {"ui/ui_track.json", bytes_of(t + " ui")},
        {"extension/ext_config.ini", bytes_of("; Written by korvath. " + t)},
    };
}

const Tree kUserFiles{{"notes.txt", "mine"}, {"extension/user.ini", "mine too"}};

Tree expected(const std::vector<ExportFile>& files) {
    Tree t = kUserFiles;
    t[std::string(kExportMarker)] = export_marker_text("T");
    for (const ExportFile& f : files) {
        for (fs::path p = f.path.parent_path(); !p.empty(); p = p.parent_path()) t[p.string() + "/"] = "";
        t[f.path.string()] = std::string(f.bytes.begin(), f.bytes.end());
    }
    return t;
}

// Lets `steps` steps of placings and recoveries run, then cuts; for as long as it lives.
class CutAfter {
public:
    explicit CutAfter(std::size_t steps) {
        set_placing_step_hook([this, steps] { return ran_++ < steps; });
    }
    ~CutAfter() { set_placing_step_hook({}); }
    CutAfter(const CutAfter&) = delete;
    CutAfter& operator=(const CutAfter&) = delete;

private:
    std::size_t ran_ = 0;
};

// Steps that a whole run of `body` takes.
template <class F>
std::size_t steps_of(F body) {
    std::size_t steps = 0;
    set_placing_step_hook([&steps] {
        ++steps;
        return true;
    });
    body();
    set_placing_step_hook({});
    return steps;
}

class PlacingCut : public ::testing::Test {
protected:
    test::TempDir tmp;
    fs::path track = tmp.path() / "dest" / "t";

    // The earlier export with the user's files beside it.
    void lay_out_earlier_export() {
        fs::remove_all(tmp.path() / "dest");
        ASSERT_TRUE(write_export_folder(track, "T", old_export()));
        for (const auto& [name, text] : kUserFiles) write_text(track / name, text);
        ASSERT_EQ(tree(track), expected(old_export()));
    }
};

TEST_F(PlacingCut, EveryCutLeavesOneWholeExportAfterRecoveryOrTheNextExport) {
    ASSERT_NO_FATAL_FAILURE(lay_out_earlier_export());
    const std::size_t steps = steps_of([&] { ASSERT_TRUE(write_export_folder(track, "T", new_export())); });
    // The record; 5 earlier entries and the earlier configuration out; 7 entries in; the
    // record's and the two folders' removal.
    ASSERT_EQ(steps, 17u);
    const struct {
        const char* name;
        bool recovery_pass;  // else the next export puts it right itself
    } follow_ups[] = {{"a recovery pass", true}, {"one more export", false}};
    for (const auto& follow : follow_ups) {
        for (std::size_t cut = 0; cut < steps; ++cut) {
            SCOPED_TRACE(testing::Message() << follow.name << ", cut after " << cut << " of " << steps << " steps");
            ASSERT_NO_FATAL_FAILURE(lay_out_earlier_export());
            {
                CutAfter cutter(cut);
                EXPECT_FALSE(write_export_folder(track, "T", new_export())) << "cut short";
            }
            if (follow.recovery_pass) {
                const Status s = recover_export_folder(track);
                ASSERT_TRUE(s) << s.error();
                const Tree now = visible(tree(track));
                // Before the record is on disk nothing has moved; after it, the staged
                // export is whole and the placing is finished.
                EXPECT_EQ(now, cut == 0 ? expected(old_export()) : expected(new_export()));
                EXPECT_FALSE(fs::exists(track / kPlacingRecord));
            }
            const Status next = write_export_folder(track, "T", new_export("newer"));
            ASSERT_TRUE(next) << next.error();
            EXPECT_EQ(tree(track), expected(new_export("newer"))) << "no leftovers, nothing lost";
        }
    }
}

TEST_F(PlacingCut, CutDuringTheRecoveryIsPutRightByTheNextOne) {
    ASSERT_NO_FATAL_FAILURE(lay_out_earlier_export());
    const std::size_t steps = steps_of([&] { ASSERT_TRUE(write_export_folder(track, "T", new_export())); });
    const struct {
        const char* name;
        bool staged_file_lost;  // a staged file gone: the placing cannot go on, so it goes back
    } rows[] = {{"finished", false}, {"undone", true}};
    for (const auto& row : rows) {
        // Cuts while the record is on disk and moves remain: just after it is written, half
        // way, and before the last move.
        for (const std::size_t first_cut : {std::size_t{1}, steps / 2, steps - 4}) {
            ASSERT_NO_FATAL_FAILURE(lay_out_earlier_export());
            {
                CutAfter cutter(first_cut);
                EXPECT_FALSE(write_export_folder(track, "T", new_export()));
            }
            std::vector<fs::path> staging;
            for (const auto& e : fs::directory_iterator(track)) {
                if (e.path().filename().native().starts_with(kStagingPrefix)) staging.push_back(e.path());
            }
            ASSERT_EQ(staging.size(), 1u);
            if (row.staged_file_lost && fs::exists(staging[0] / "map.png")) fs::remove(staging[0] / "map.png");
            const bool can_go_on = !row.staged_file_lost || fs::exists(track / "map.png");
            const Tree cut_state = tree(track);
            const std::size_t recovery_steps = steps_of([&] { ASSERT_TRUE(recover_export_folder(track)); });
            for (std::size_t second_cut = 0; second_cut < recovery_steps; ++second_cut) {
                SCOPED_TRACE(testing::Message() << row.name << ", placing cut after " << first_cut
                                                << ", recovery cut after " << second_cut);
                // The cut state again: the recovery just run changed it.
                fs::remove_all(track);
                for (const auto& [name, text] : cut_state) {
                    if (name.ends_with("/")) {
                        fs::create_directories(track / name);
                    } else {
                        write_text(track / name, text);
                    }
                }
                {
                    CutAfter cutter(second_cut);
                    EXPECT_FALSE(recover_export_folder(track));
                }
                const Status s = recover_export_folder(track);
                ASSERT_TRUE(s) << s.error();
                EXPECT_EQ(visible(tree(track)), can_go_on ? expected(new_export()) : expected(old_export()));
                EXPECT_FALSE(fs::exists(track / kPlacingRecord));
            }
        }
    }
}

// ---------------------------------------------------------------------------------------
// records that cannot be trusted

class PlacingRecord : public ::testing::Test {
protected:
    test::TempDir tmp;
    fs::path track = tmp.path() / "t";
    fs::path outside = tmp.path() / "outside";

    void SetUp() override {
        write_text(outside / "keep.txt", "keep");
        write_text(track / std::string(kExportMarker), export_marker_text("T"));
        write_text(track / "t.kn5", "earlier");
        write_text(track / "notes.txt", "mine");
        write_text(track / ".korvath-new/t.kn5", "staged");
        write_text(track / ".korvath-new/data/map.ini", "staged");
        fs::create_directories(track / ".korvath-old");
        fs::create_directory_symlink(outside, track / "linked");
    }
};

TEST_F(PlacingRecord, OneThatCannotBeTrustedMovesNothing) {
    const std::string head = "korvath placing 1\nstaging .korvath-new\naside .korvath-old\n";
    const struct {
        const char* name;
        std::string text;
        std::string why;
    } rows[] = {
        {"another file", "hello\n", "it is not a placing record"},
        {"cut in a line", head + "out t.kn5\nin t.kn", "it ends in the middle of a line"},
        {"no end", head + "out t.kn5\n", "it has no end"},
        {"a staging folder of another name", "korvath placing 1\nstaging data\naside .korvath-old\nend\n",
         "line 2 names no staging folder"},
        {"the aside folder outside", "korvath placing 1\nstaging .korvath-new\naside ../x\nend\n",
         "line 3 names no aside folder"},
        {"a path up and out", head + "out ../outside/keep.txt\nend\n", "line 4 names a path the placing never moves"},
        {"an absolute path", head + "out /etc/passwd\nend\n", "line 4 names a path the placing never moves"},
        {"a slash in a name", head + "out ..%2Foutside\nend\n", "line 4 names a path the placing never moves"},
        {"a NUL in a name", head + "out t%00.kn5\nend\n", "line 4 names a path the placing never moves"},
        {"a byte not escaped", head + "out t kn5\nend\n", "line 4 names a path the placing never moves"},
        {"the marker", head + "out .korvath-export\nend\n", "line 4 names a path the placing never moves"},
        {"the staging folder itself", head + "out .korvath-new\nend\n", "line 4 names a path the placing never moves"},
        {"no move", head + "copy t.kn5\nend\n", "line 4 is no move"},
        {"a path twice", head + "out t.kn5\nout t.kn5\nend\n", "line 5 moves a path twice"},
        {"in before out", head + "in t.kn5\nout t.kn5\nend\n", "line 5 moves a path twice"},
        {"a path inside another", head + "in data\nin data/map.ini\nend\n", "it moves data and a path inside it"},
        {"the user's file", head + "out notes.txt\nend\n", "notes.txt is no earlier output"},
        {"through a link", head + "out linked/keep.txt\nin linked/keep.txt\nend\n",
         "the way to linked/keep.txt passes a link"},
    };
    const Tree before = tree(tmp.path());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        write_text(track / std::string(kPlacingRecord), row.text);
        const Status s = recover_export_folder(track);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error(), fmt::format("An export into {} was cut short and its record \".korvath-placing\" can't "
                                         "be used ({}). Its files are in the folders \".korvath-old…\" and "
                                         "\".korvath-new…\" there: put back what the game needs, then remove "
                                         "\".korvath-placing\" to export there again.",
                                         track.string(), row.why));
        fs::remove(track / std::string(kPlacingRecord));
        EXPECT_EQ(tree(tmp.path()), before);
        // An export there is refused the same way, before it writes anything.
        write_text(track / std::string(kPlacingRecord), row.text);
        const Status exported = write_export_folder(track, "T", new_export());
        ASSERT_FALSE(exported);
        EXPECT_EQ(exported.error(), s.error());
        fs::remove(track / std::string(kPlacingRecord));
        EXPECT_EQ(tree(tmp.path()), before);
    }
}

TEST_F(PlacingRecord, ANameOfAnyBytesTravelsEscaped) {
    // An earlier kn5 whose name holds a new line and a byte that is no UTF-8.
    const std::string odd = "x\ny\xff.kn5";
    write_text(track / odd, "earlier");
    fs::remove_all(track / ".korvath-new");
    fs::remove_all(track / ".korvath-old");
    {
        CutAfter cutter(2);  // the record and the first move
        EXPECT_FALSE(write_export_folder(track, "T", new_export()));
    }
    ASSERT_TRUE(fs::exists(track / kPlacingRecord));
    const Status s = recover_export_folder(track);
    ASSERT_TRUE(s) << s.error();
    EXPECT_FALSE(fs::exists(track / odd)) << "earlier output, removed with the placing";
    EXPECT_EQ(read_text(track / "t.kn5"), "new single");
    EXPECT_EQ(read_text(track / "notes.txt"), "mine");
}

// ---------------------------------------------------------------------------------------
// the stop of a closing window

TEST(ExportStop, WaitsForThePlacingUnderWayAndStopsTheNextOne) {
    test::TempDir tmp;
    const fs::path track = tmp.path() / "t";
    ASSERT_TRUE(write_export_folder(track, "T", old_export()));
    for (const auto& [name, text] : kUserFiles) write_text(track / name, text);

    auto stop = std::make_shared<ExportStop>();
    std::mutex m;
    std::condition_variable changed;
    bool reached = false;
    // The placing halts at its fourth step until the stop has been asked for.
    std::size_t step = 0;
    set_placing_step_hook([&] {
        if (++step != 4) return true;
        std::unique_lock lock(m);
        reached = true;
        changed.notify_all();
        // stop() waits for this placing, so it is asked for while the placing halts here.
        while (!stop->stopped()) changed.wait_for(lock, std::chrono::milliseconds(5));
        return true;
    });
    std::thread job([&] {
        const ExportStopScope scope(stop);
        EXPECT_TRUE(write_export_folder(track, "T", new_export()));
    });
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return reached; }));
    }
    stop->stop();
    EXPECT_EQ(tree(track), expected(new_export())) << "stop() returned only once the placing had ended";
    job.join();
    set_placing_step_hook({});

    // Stopped, the next export gives up before it places anything.
    std::thread later([&] {
        const ExportStopScope scope(stop);
        const Status s = write_export_folder(track, "T", new_export("later"));
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error(), "The export was stopped.");
    });
    later.join();
    EXPECT_EQ(tree(track), expected(new_export()));
}

// ---------------------------------------------------------------------------------------
// exports under way, and what killed ones left

Tree without_user_files(Tree t) {
    for (const auto& [name, text] : kUserFiles) t.erase(name);
    return t;
}

// A zip export of `files` (one group) into `zip` on this thread.
Status zip_export(const fs::path& zip, const std::vector<ExportFile>& files,
                  const std::function<void(std::size_t)>& asked = {}) {
    std::vector<fs::path> group;
    for (const ExportFile& f : files) group.push_back(f.path);
    const std::vector<std::vector<fs::path>> groups = {group};
    std::size_t next = 0;
    return write_export_zip("t", "t", zip, groups, [&]() -> Result<std::optional<ZipBatch>> {
        if (asked) asked(next);
        if (next++ > 0) return std::optional<ZipBatch>();
        return std::optional<ZipBatch>(ZipBatch{0, files});
    }, shared_workers());
}

// A destination where exports were killed (their staging, aside and temporary zips left),
// beside what is not theirs to clear: a live export's, a cut placing's (its record needs
// them), a user's folder and files. The next export, of either kind and of another track,
// clears the first and leaves the rest.
TEST(ExportLeftovers, TheNextExportClearsWhatKilledExportsLeftAndNothingElse) {
    const struct {
        const char* name;
        bool zip;
    } rows[] = {{"folder export", false}, {"zip export", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir tmp;
        const fs::path dest = tmp.path() / "tracks";
        ASSERT_TRUE(zip_export(tmp.path() / "made.zip", new_export("zipped")));
        const std::string archive = read_text(tmp.path() / "made.zip");
        const auto killed_track = [&](const std::string& name) {
            write_text(dest / name / std::string(kExportMarker), "");
            write_text(dest / name / (name + ".kn5"), "placed");
        };
        // Left by killed exports.
        killed_track("other");
        write_text(dest / "other/.korvath-new/other.kn5", "staged, 1 GB of it");
        write_text(dest / "other/.korvath-new-2/ai/fast_lane.ai", "staged");
        write_text(dest / "other/.korvath-old/other.kn5", "moved aside");
        write_text(dest / "other/.korvath-placing.tmp", "korvath placing 1\n");
        write_text(dest / "killed.zip.tmp", archive);
        // Not theirs to clear.
        killed_track("cut");
        write_text(dest / "cut/.korvath-placing", "korvath placing 1\n");
        write_text(dest / "cut/.korvath-new/cut.kn5", "what the record puts in place");
        killed_track("live");
        write_text(dest / "live/.korvath-new/live.kn5", "being written");
        write_text(dest / "live.zip.tmp", archive);
        write_text(dest / "mine/.korvath-new/notes.txt", "a folder of the user's");
        write_text(dest / "user.zip.tmp", "PK but the user's own");
        write_text(dest / "other.zip", archive);
        fs::create_symlink(dest / "killed.zip.tmp", dest / "linked.zip.tmp");
        const ExportLock live_staging = ExportLock::hold(dest / "live/.korvath-new");
        const ExportLock live_zip = ExportLock::hold(dest / "live.zip.tmp");
        ASSERT_TRUE(held_by_an_export(dest / "live.zip.tmp"));

        Tree want = tree(dest);
        for (const auto& gone : {"other/.korvath-new/", "other/.korvath-new/other.kn5", "other/.korvath-new-2/",
                                 "other/.korvath-new-2/ai/", "other/.korvath-new-2/ai/fast_lane.ai",
                                 "other/.korvath-old/", "other/.korvath-old/other.kn5", "other/.korvath-placing.tmp"}) {
            ASSERT_EQ(want.erase(gone), 1u) << gone;
        }
        ASSERT_EQ(want.erase("killed.zip.tmp"), 1u);
        if (row.zip) {
            ASSERT_TRUE(zip_export(dest / "t.zip", new_export()));
            want["t.zip"] = read_text(dest / "t.zip");
        } else {
            ASSERT_TRUE(write_export_folder(dest / "t", "t", new_export()));
            for (const auto& [name, text] : tree(dest / "t")) want["t/" + name] = text;
            want["t/"] = "";
        }
        EXPECT_EQ(tree(dest), want);
    }
}

// A window closed while a zip is made: its temporary file goes with the stop, at once (the
// process ends without unwinding the job's thread), and the zip already there stays.
TEST(ExportLeftovers, TheStopOfAClosingWindowRemovesTheTemporaryZip) {
    test::TempDir tmp;
    const fs::path zip = tmp.path() / "t.zip";
    write_text(zip, "the zip of an earlier export");
    auto stop = std::make_shared<ExportStop>();
    std::mutex m;
    std::condition_variable changed;
    bool building = false, closed = false;
    Status result = Ok{};
    std::thread job([&] {
        const ExportStopScope scope(stop);
        result = zip_export(zip, new_export(), [&](std::size_t asked) {
            if (asked != 1) return;
            std::unique_lock lock(m);
            building = true;
            changed.notify_all();
            changed.wait(lock, [&] { return closed; });  // the thread goes on only afterwards
        });
    });
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return building; }));
    }
    ASSERT_TRUE(fs::exists(tmp.path() / "t.zip.tmp"));
    stop->stop();
    EXPECT_FALSE(fs::exists(tmp.path() / "t.zip.tmp")) << "left for quick_exit";
    {
        std::lock_guard lock(m);
        closed = true;
    }
    changed.notify_all();
    job.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "The export was stopped.");
    EXPECT_EQ(tree(tmp.path()), (Tree{{"t.zip", "the zip of an earlier export"}}));
}

// Two exports into one track folder at once (two editors): the one that places its files
// first leaves the other's staging folder alone, and the other then places its own.
TEST(ExportLeftovers, TwoExportsIntoOneTrackFolderBothSucceedAndTheLaterWins) {
    test::TempDir tmp;
    const fs::path track = tmp.path() / "t";
    ASSERT_TRUE(write_export_folder(track, "T", old_export()));
    std::mutex m;
    std::condition_variable changed;
    bool staged = false, other_done = false;
    Status later = Ok{};
    std::thread second([&] {
        std::size_t asked = 0;
        const std::vector<ExportFile> files = new_export("later");
        later = write_export_folder(track, "T", [&]() -> Result<std::vector<ExportFile>> {
            const std::size_t i = asked++;
            if (i == 1) {
                // Half of it staged: the other export comes and goes meanwhile.
                std::unique_lock lock(m);
                staged = true;
                changed.notify_all();
                changed.wait(lock, [&] { return other_done; });
            }
            if (i >= files.size()) return std::vector<ExportFile>{};
            return std::vector<ExportFile>{files[i]};
        });
    });
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return staged; }));
    }
    const Status first = write_export_folder(track, "T", new_export("first"));
    EXPECT_TRUE(first) << first.error();
    EXPECT_EQ(visible(tree(track)), without_user_files(expected(new_export("first"))));
    {
        std::lock_guard lock(m);
        other_done = true;
    }
    changed.notify_all();
    second.join();
    EXPECT_TRUE(later) << later.error();
    EXPECT_EQ(tree(track), without_user_files(expected(new_export("later")))) << "the later export whole, no staging left";
}

}  // namespace
}  // namespace korvath
