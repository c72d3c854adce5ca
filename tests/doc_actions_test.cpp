/*
 * Checks the actions that act on a whole document: saving, opening, starting anew, undo and redo,
 * export, and the command line. Each test drives an App built on a null host, whose fake dialogs
 * hand out queued answers and log every call, with files kept in a temporary directory. The
 * outcome is read from the status text, the document, the history lists, the dialog log and the
 * files on disk. Export jobs are caught in a shared list instead of being run, so export is
 * followed only up to the start of its job.
 */
#include "doc_actions.hpp"

#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "actions.hpp"
#include "brush_tools.hpp"
#include "buildable_track.hpp"
#include "host_null.hpp"
#include "preview.hpp"
#include "project_file.hpp"
#include "temp_dir.hpp"

namespace korvath {
namespace {

using Kind = FakeDialogs::Kind;

// Points are spaced 10 apart along x, so two points give a road from x = 0 to x = 10, and zero
// gives a road without points.
Road road_with_points(int points) {
    Road r;
    r.profile = default_profile();
    for (int i = 0; i < points; ++i) r.points.push_back(CtrlPt{{10.0f * static_cast<float>(i), 0.0f, 0.0f}, 12.0f, 0.0f, {}});
    return r;
}

// Each added road has two points. The name serves as a marker, letting a test tell which document
// is live after an undo or an open.
Doc doc_named(std::string name, int roads = 0) {
    Doc d = default_doc();
    d.meta.name = std::move(name);
    for (int i = 0; i < roads; ++i) d.roads.push_back(road_with_points(2));
    return d;
}

void write_text(const std::filesystem::path& p, std::string_view text) {
    // Binary mode keeps the bytes as given, with no newline translation; the stream is flushed and
    // closed when it goes out of scope.
    std::ofstream out(p, std::ios::binary);
    out << text;
}

// Returns an empty string when the file cannot be opened, so comparing with known content also
// proves that the file is there.
std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Lives behind a shared pointer because both the fixture and the start_thread callback need to
// reach the same list.
struct HeldTasks {
    std::vector<JobTask> tasks;
};

struct DocActions : ::testing::Test {
    NullHost host;
    test::TempDir dir;
    // Members are built in this order and destroyed in reverse: app is created from host and goes
    // away before it, and dialogs refers to an object reached through host.
    App app = create_app(host);
    FakeDialogs& dialogs = host.fake_dialogs();
    std::shared_ptr<HeldTasks> held = std::make_shared<HeldTasks>();

    DocActions() {
        // Export jobs are held, never run: the tests look at what export_track did.
        JobServices s = real_job_services();
        // A local copy of the pointer is captured by value, so the callback owns a share of the
        // list and does not depend on the fixture's this.
        auto tasks = held;
        s.start_thread = [tasks](JobTask t) { tasks->tasks.push_back(std::move(t)); };
        // Swapped in before a test body runs, so no export in these tests can reach the real
        // thread starter.
        app.services = std::make_shared<const JobServices>(std::move(s));
    }
    // A held task keeps the services that hold the tasks: break the ring.
    ~DocActions() override { held->tasks.clear(); }

    // Writes the document into the temporary directory and returns its path. A failed write is
    // recorded as a test failure but does not stop the test.
    std::filesystem::path saved(const Doc& d, const std::string& name) {
        const std::filesystem::path p = dir.path() / name;
        EXPECT_TRUE(save_doc_file(p, d).ok());
        return p;
    }
};

// ---------------------------------------------------------------------------------------
// Save

TEST_F(DocActions, SaveAsSetsTheExtensionAndAsksBeforeReplacingAFileTheDialogNeverShowed) {
    // The extension is replaced, not appended: track.txt is chosen and track.korvath is written.
    // The dialog therefore never showed the name that is really used.
    const std::filesystem::path chosen = dir.path() / "track.txt";
    const std::filesystem::path target = dir.path() / "track.korvath";
    app.name_edit = "Typed";  // committed before saving
    dialogs.answers.push_back(chosen);
    save_project(app, true);
    EXPECT_EQ(app.status, "Saved " + target.string());
    EXPECT_EQ(app.path, target);
    EXPECT_FALSE(std::filesystem::exists(chosen));
    EXPECT_EQ(load_doc_file(target)->meta.name, "Typed");
    ASSERT_EQ(dialogs.calls.size(), 1u) << "nothing there yet: no question";
    EXPECT_EQ(dialogs.calls[0].kind, Kind::Save);
    EXPECT_EQ(dialogs.calls[0].title, "");
    EXPECT_EQ(dialogs.calls[0].filters, std::vector<FileFilter>{kProjectFilter});

    // Now track.korvath exists: choosing track.txt again asks; no is a cancel.
    app.name_edit = "Second";
    app.status.clear();
    // Two queues are in play: answers feeds the dialogs that pick a path, replace_answers the yes
    // or no question about replacing a file.
    dialogs.answers.push_back(chosen);
    dialogs.replace_answers.push_back(false);
    save_project(app, true);
    EXPECT_EQ(app.status, "");
    // The refused save must leave the file on disk as it was, still holding the first name.
    EXPECT_EQ(load_doc_file(target)->meta.name, "Typed");
    // One call from the first save, then a Save and a Replace from the second.
    ASSERT_EQ(dialogs.calls.size(), 3u);
    EXPECT_EQ(dialogs.calls[2].kind, Kind::Replace);
    EXPECT_EQ(dialogs.calls[2].path, target);

    dialogs.answers.push_back(chosen);
    dialogs.replace_answers.push_back(true);
    save_project(app, true);
    EXPECT_EQ(load_doc_file(target)->meta.name, "Second");

    // The dialog's own choice of an existing file was confirmed there: no second question.
    dialogs.answers.push_back(target);
    save_project(app, true);
    // The three earlier calls, a Save and a Replace for the confirmed overwrite, and a lone Save
    // here.
    EXPECT_EQ(dialogs.calls.size(), 6u);
    EXPECT_EQ(dialogs.calls.back().kind, Kind::Save);
}

TEST_F(DocActions, SaveWritesToThePathWithoutAskingAndCancelsSayNothing) {
    // No answer is queued, which the fake dialog treats as a cancel.
    save_project(app, false);
    ASSERT_EQ(dialogs.calls.size(), 1u) << "no path yet: the dialog asks";
    EXPECT_EQ(app.status, "");
    EXPECT_FALSE(app.path);

    app.path = dir.path() / "kept";  // saved as it stands, no extension forced
    save_project(app, false);
    // The count stays at one, so the second save used app.path without opening a dialog.
    EXPECT_EQ(dialogs.calls.size(), 1u);
    EXPECT_EQ(app.status, "Saved " + (dir.path() / "kept").string());
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "kept"));
}

TEST_F(DocActions, AFailedSaveKeepsThePathAndNamesTheSystemsReason) {
    app.path = dir.path() / "old.korvath";
    // The directory "missing" is never created, so the write fails whatever the file's name.
    const std::filesystem::path target = dir.path() / "missing" / "t.korvath";
    dialogs.answers.push_back(target);
    save_project(app, true);
    // The expected text comes from repeating the same save, so it follows the wording of
    // save_doc_file; the next check pins the part that comes from the system.
    EXPECT_EQ(app.status, "Could not save " + target.string() + ": " + save_doc_file(target, app.doc).error());
    EXPECT_NE(app.status.find("No such file or directory"), std::string::npos) << app.status;
    // A new path is taken over only when the save succeeds, so a later plain save still goes to
    // the old file.
    EXPECT_EQ(app.path, dir.path() / "old.korvath");
}

// ---------------------------------------------------------------------------------------
// Undo and redo

TEST_F(DocActions, UndoAndRedoMoveWholeDocumentsAndKeepTheSelectionInRange) {
    undo_edit(app);
    redo_edit(app);
    EXPECT_EQ(app.doc, default_doc()) << "empty lists: nothing";

    struct Row {
        const char* name;
        int roads_restored;
        std::uint64_t selected_after;
    };
    // Road 3 is selected in a live document of six. Restoring three roads clamps the selection to
    // the last index, 2; restoring none gives 0; restoring five leaves 3 alone.
    for (const Row& row : {Row{"three roads", 3, 2}, Row{"no roads", 0, 0}, Row{"five roads", 5, 3}}) {
        SCOPED_TRACE(row.name);
        // Cleared for each row, so the single redo entry checked below belongs to this row's undo.
        app.history = {};
        push_undo_snapshot(app.history, doc_named("old", row.roads_restored));
        app.doc = doc_named("live", 6);
        app.selected_road = 3;
        app.selected_point = 1;
        undo_edit(app);
        EXPECT_EQ(app.doc.meta.name, "old");
        EXPECT_EQ(app.name_edit, "old");
        EXPECT_EQ(app.selected_road, row.selected_after);
        // The selected point is dropped in every row, even where the road selection survives.
        EXPECT_FALSE(app.selected_point);
        ASSERT_EQ(app.history.redo.size(), 1u);
        // Undo moves the live document onto the redo list, which is what lets redo bring it back.
        EXPECT_EQ(app.history.redo[0].meta.name, "live");
    }

    // 200 steps undone and redone: all kept, no cap on the other list, equal documents.
    app.history = {};
    app.doc = doc_named("step 0");
    for (int i = 1; i <= 200; ++i) {
        // The snapshot is taken before the change, so the undo list ends up holding "step 0" to
        // "step 199" while "step 200" is live.
        push_undo_snapshot(app.history, clone_doc(app.doc));
        app.doc.meta.name = "step " + std::to_string(i);
    }
    // Set after the last snapshot, so the tags exist only in the live document. They can return
    // only by way of the redo list, and tags_edit must then follow them.
    app.doc.meta.tags = {"a", "b"};
    const Doc last = clone_doc(app.doc);
    for (int i = 0; i < 200; ++i) undo_edit(app);
    EXPECT_EQ(app.doc.meta.name, "step 0");
    EXPECT_EQ(app.history.redo.size(), 200u);
    for (int i = 0; i < 200; ++i) redo_edit(app);
    EXPECT_EQ(app.doc, last);
    EXPECT_EQ(app.tags_edit, "a, b");
    EXPECT_EQ(app.history.undo.size(), 200u);
    EXPECT_TRUE(app.history.redo.empty());
}

// ---------------------------------------------------------------------------------------
// Open and New

TEST_F(DocActions, OpeningADamagedFileKeepsEverythingAndAGoodOneResetsTheHistory) {
    const std::filesystem::path bad = dir.path() / "bad.korvath";
    write_text(bad, "(meta: 5)");
    app.doc = doc_named("mine", 1);
    // Gives the history one entry, so the check after the failed open can show that it was kept.
    push_undo_snapshot(app.history, default_doc());
    app.path = dir.path() / "mine.korvath";
    open_project(app, bad);
    // Loading the same file directly supplies the error text that the status is expected to carry
    // after its prefix.
    const Result<Doc> expected = load_doc_file(bad);
    ASSERT_FALSE(expected.ok());
    EXPECT_EQ(app.status, "Could not open " + bad.string() + ": " + expected.error());
    EXPECT_NE(app.status.find(": 1:"), std::string::npos) << "a positioned message: " << app.status;
    EXPECT_EQ(app.doc.meta.name, "mine");
    EXPECT_EQ(app.history.undo.size(), 1u);
    EXPECT_EQ(app.path, dir.path() / "mine.korvath");

    Doc other = doc_named("other", 2);
    other.meta.tags = {"x", "y"};
    const std::filesystem::path good = saved(other, "good.korvath");
    // The undo list already holds one entry. This push and the undo after it leave one entry on
    // each list, so finding both empty later shows that the open cleared them.
    push_undo_snapshot(app.history, default_doc());
    undo_edit(app);
    ASSERT_FALSE(app.history.redo.empty());
    // Road 1 would still be valid in the two-road file, so ending at 0 shows a reset and not just
    // a clamp.
    app.selected_road = 1;
    const std::uint64_t version = app.scene->track.version;
    open_project(app, good);
    EXPECT_EQ(app.status, "Opened " + good.string());
    EXPECT_EQ(app.path, good);
    EXPECT_EQ(app.doc, other);
    EXPECT_EQ(app.tags_edit, "x, y");
    EXPECT_EQ(app.selected_road, 0u);
    EXPECT_TRUE(app.history.undo.empty());
    EXPECT_TRUE(app.history.redo.empty());
    // Opening must raise the scene's track version by exactly one.
    EXPECT_EQ(app.scene->track.version, version + 1);
}

TEST_F(DocActions, NewCanBeUndoneAndTheMenusNewForgetsThePath) {
    app.doc = doc_named("before", 2);
    app.path = dir.path() / "before.korvath";
    app.export_error = "old";
    // Unlike opening a file, New keeps the old document on the undo list. The path is not part of
    // the document, so undo restores the content but not the path.
    new_project_from_menu(app);
    EXPECT_EQ(app.doc, default_doc());
    EXPECT_EQ(app.name_edit, "My Track");
    EXPECT_FALSE(app.path);
    EXPECT_FALSE(app.export_error);
    undo_edit(app);
    EXPECT_EQ(app.doc.meta.name, "before");
    EXPECT_EQ(app.doc.roads.size(), 2u);
    EXPECT_FALSE(app.path) << "the next Save asks";
}

TEST_F(DocActions, ReplacingTheDocumentAbandonsTheAreaLoadAndResetsTheEditState) {
    Channel<AreaLoadResult> load;
    // The receiver moves into app while the sender stays here, so the test can try to send after
    // the replacement.
    app.area_rx = std::move(load.receiver);
    app.failed_area = AreaLoadRequest{};
    app.edit_snapshot = default_doc();
    app.selected_prop = 2;
    app.dragging_point = true;
    app.gizmo_dragging = true;
    app.layout_index = 4;
    app.path = dir.path() / "p.korvath";
    // Called directly, this clears the editing state but keeps app.path, whereas New from the menu
    // also clears the path.
    replace_document(app, doc_named("new"));
    EXPECT_FALSE(app.area_rx);
    EXPECT_FALSE(app.failed_area);
    EXPECT_FALSE(app.edit_snapshot);
    EXPECT_FALSE(app.selected_prop);
    EXPECT_FALSE(app.dragging_point);
    EXPECT_FALSE(app.gizmo_dragging);
    EXPECT_EQ(app.path, dir.path() / "p.korvath");
    // Sending reports false once the receiver is gone, which shows that the load was let go and
    // not merely hidden.
    EXPECT_FALSE(load.sender.send(AreaLoadResult{Error{"late"}})) << "nobody reads it any more";
}

TEST_F(DocActions, AStatusTextStaysUntilAnotherTextReplacesIt) {
    struct Row {
        const char* name;
        std::function<void(App&)> before;  // what put the message there
        std::function<void(App&)> then;    // what came next
        std::string status;                // shown afterwards
    };
    const std::filesystem::path missing = dir.path() / "missing.korvath";
    // Only a prefix, since the rest is the reason given by the failed load; the loop compares just
    // as many characters as the row supplies.
    const std::string failed_open = fmt::format("Could not open {}: ", missing.string());
    // A plain document edit that sets no status of its own, so whatever message was showing has to
    // remain.
    const auto edit = [](App& a) { append_point_to_selected_road(a, Vec3{1.0f, 0.0f, 2.0f}); };
    const auto export_failed = [](App& a) { report_failure(a, "Export failed: creating /t: Permission denied"); };
    const std::vector<Row> rows = {
        {"a failed open, then New", [&](App& a) { open_project(a, missing); }, new_project_from_menu, failed_open},
        {"a refused model, then an edit", [](App& a) { report_failure(a, "Could not load model x.glb: no scene"); },
         edit, "Could not load model x.glb: no scene"},
        {"a failed drive, then Undo", [](App& a) { report_failure(a, "Test drive failed: no car"); }, undo_edit,
         "Test drive failed: no car"},
        {"a failed export, then a drag frame",
         export_failed,
         [](App& a) {
             // Activated, edited and active at once stands for the first frame of a drag that is
             // still held, so the edit has begun but has not ended.
             commit_continuous_edit(a, WidgetResponse{.activated = true, .edited = true, .active = true, .id = 7},
                                    [](Doc& doc) { doc.meta.city = "Rome"; });
         },
         "Export failed: creating /t: Permission denied"},
        {"a failed export, then a brush step", export_failed,
         [](App& a) { sculpt_stroke(a, 0.0f, 0.0f, 0.05f); }, "Export failed: creating /t: Permission denied"},
        {"a success stays", [](App& a) { a.status = "Saved /t/a.korvath"; }, edit, "Saved /t/a.korvath"},
        {"a later message replaces a failure",
         [](App& a) {
             // Both messages are set in the before step, and the later one is what must still be
             // showing after the edit.
             report_failure(a, "Could not add x.png: not a PNG or JPEG image");
             a.status = "Imported x.glb. Click the ground to place it.";
         },
         edit, "Imported x.glb. Click the ground to place it."},
        {"a failed area load stays beside its Retry",
         [](App& a) {
             report_failure(a, "Could not download elevation (tile 15/1/2): 404");
             a.failed_area = AreaLoadRequest{};
         },
         edit, "Could not download elevation (tile 15/1/2): 404"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Rows share one app, so whatever an earlier row left in the failed load or the open edit
        // is cleared first.
        app.failed_area.reset();
        app.edit_snapshot.reset();
        // Gives the row that ends in an undo something to restore; with an empty list that undo
        // would do nothing and prove nothing.
        push_undo_snapshot(app.history, clone_doc(app.doc));
        row.before(app);
        // Guards the row itself: if the first step set no text, the comparison below would have
        // nothing to protect.
        ASSERT_FALSE(app.status.empty());
        row.then(app);
        EXPECT_EQ(app.status.substr(0, row.status.size()), row.status);
        EXPECT_GE(app.status.size(), row.status.size());
    }
}

TEST_F(DocActions, OpenFromTheMenuAsksWithTheProjectFilter) {
    open_project_with_dialog(app);
    EXPECT_EQ(app.status, "") << "a cancel changes nothing";
    const std::filesystem::path good = saved(doc_named("picked"), "picked.korvath");
    dialogs.answers.push_back(good);
    open_project_with_dialog(app);
    EXPECT_EQ(app.doc.meta.name, "picked");
    // The cancelled dialog is logged too, so the successful pick is the second call.
    ASSERT_EQ(dialogs.calls.size(), 2u);
    EXPECT_EQ(dialogs.calls[1].kind, Kind::Open);
    EXPECT_EQ(dialogs.calls[1].filters, std::vector<FileFilter>{kProjectFilter});
}

// ---------------------------------------------------------------------------------------
// Export

TEST_F(DocActions, ExportIsRefusedInItsOrderBeforeAnyDialog) {
    // An area load running: the terrain message even though the loaded terrain matches.
    Channel<AreaLoadResult> load;
    // A present receiver is what marks a load as running. The sender stays alive in load, so the
    // channel is not closed from the other end.
    app.area_rx = std::move(load.receiver);
    export_track(app, true);
    EXPECT_EQ(app.status, kTerrainNotReadyMessage);
    EXPECT_EQ(app.export_error, std::string(kTerrainNotReadyMessage));
    app.area_rx.reset();

    // The document asks for a real place that is not loaded.
    app.doc.terrain = TerrainReal{LatLon{45.0, 9.0}, 1000.0f};
    app.export_error.reset();
    // Passes false for a folder export, which is refused in the same way as the zip.
    export_track(app, false);
    EXPECT_EQ(app.export_error, std::string(kTerrainNotReadyMessage));
    // Makes the loaded terrain match the document, so the next refusal can only come from the
    // checks.
    app.loaded_terrain = app.doc.terrain;

    // Two error checks: the first one named.
    app.issues = {TrackIssue{"just a warning", {}, false}, TrackIssue{"first error", {}, true},
                  TrackIssue{"second error", {}, true}};
    // The warning stands first in the list but does not block. The status carries the advice
    // around the first error, while export_error holds the bare message.
    export_track(app, true);
    EXPECT_EQ(app.status, "Fix the errors under Checks before exporting: first error");
    EXPECT_EQ(app.export_error, std::string("first error"));
    EXPECT_EQ(app.doc.meta.version, "1.0");

    // An export running: nothing at all, not even the check message.
    app.status.clear();
    Channel<ExportResult> running;
    // The failing checks are still in place, so an empty status shows that a running export is
    // tested for before them.
    app.export_rx = std::move(running.receiver);
    export_track(app, true);
    EXPECT_EQ(app.status, "");
    // Covers the whole test: none of the refusals above opened a dialog or started a job.
    EXPECT_TRUE(dialogs.calls.empty());
    EXPECT_TRUE(held->tasks.empty());
}

TEST_F(DocActions, ExportAsksForTheTargetThenBumpsTheVersionAndStartsTheJob) {
    // Without a track that passes the checks, export would be refused before it reached a dialog.
    test::give_buildable_track(app);
    app.doc.meta.name = "My Track";
    // The text field is committed on export, so it is set to match the document and the suggested
    // name below is sure to come from "My Track".
    app.name_edit = "My Track";
    export_track(app, true);  // cancelled
    // The version goes up only once a target is settled, so a cancel leaves it at 1.0.
    EXPECT_EQ(app.doc.meta.version, "1.0");
    EXPECT_FALSE(app.export_rx);
    ASSERT_EQ(dialogs.calls.size(), 1u);
    EXPECT_EQ(dialogs.calls[0].kind, Kind::Save);
    EXPECT_EQ(dialogs.calls[0].title, "Export track as zip");
    EXPECT_EQ(dialogs.calls[0].default_name, "my_track.zip");
    EXPECT_EQ(dialogs.calls[0].filters, std::vector<FileFilter>{kZipFilter});

    // "x.ZIP" becomes "x.zip"; an existing x.zip is not replaced unasked.
    write_text(dir.path() / "x.zip", "keep");
    // No replace answer is queued, so the question about x.zip counts as refused and the export
    // ends there.
    dialogs.answers.push_back(dir.path() / "x.ZIP");
    export_track(app, true);
    EXPECT_EQ(dialogs.calls.back().kind, Kind::Replace);
    EXPECT_EQ(dialogs.calls.back().path, dir.path() / "x.zip");
    EXPECT_EQ(app.doc.meta.version, "1.0");
    EXPECT_TRUE(held->tasks.empty());

    app.status = "old status";
    app.export_error = "old";
    // A fresh name with no extension, so no replace question stands between the dialog and the
    // job.
    dialogs.answers.push_back(dir.path() / "track");
    export_track(app, true);
    EXPECT_EQ(app.doc.meta.version, "1.1");
    EXPECT_TRUE(app.export_rx);
    // Starting a job clears the old status text.
    EXPECT_EQ(app.status, "");
    EXPECT_EQ(held->tasks.size(), 1u);
    EXPECT_TRUE(app.history.undo.empty()) << "the version takes no undo step";

    // The folder export asks its own question and keeps the folder as chosen.
    app.export_rx.reset();
    dialogs.answers.push_back(dir.path());
    export_track(app, false);
    EXPECT_EQ(dialogs.calls.back().kind, Kind::Folder);
    EXPECT_EQ(dialogs.calls.back().title, "Export track into folder");
    // Zip and folder exports share one version counter: 1.0, then 1.1 for the zip, then 1.2 here.
    EXPECT_EQ(app.doc.meta.version, "1.2");
    EXPECT_EQ(held->tasks.size(), 2u);
    // Checked last, so it shows that neither the refused replace nor the later exports touched the
    // existing file.
    EXPECT_EQ(read_text(dir.path() / "x.zip"), "keep");
}

TEST_F(DocActions, AHostileTrackNameReachesTheZipNameOnlySanitised) {
    test::give_buildable_track(app);
    // Each run of other characters shrinks to one underscore, with none at either end: etc, rm, rf
    // and a remain and are joined to "etc_rm_rf_a". The name is typed but not committed, so export
    // must commit it first.
    app.name_edit = "../../etc/$(rm -rf ~) \"a\"";
    export_track(app, true);
    ASSERT_EQ(dialogs.calls.size(), 1u);
    EXPECT_EQ(dialogs.calls[0].default_name, "etc_rm_rf_a.zip");
}

// ---------------------------------------------------------------------------------------
// Command line

TEST_F(DocActions, LookSetsTheCameraFromExactlyFiveFiniteNumbers) {
    struct Row {
        const char* value;
        bool sets;
    };
    // The rows fit a rule of counting the parts that read as finite floats and asking for exactly
    // five. A stray "x" or an empty part after five numbers is harmless, but a sixth number is
    // not, and "x" in the middle leaves only four. 1e39 is beyond the range of a float.
    const Row rows[] = {
        {"10,20,500,1.2,0.4", true},  {"1,2,3,4,5,x", true},      {"1, 2, 3, 4, 5,", true},
        {"+1,+2,3e1,.5,5.", true},    {"1,2,3,4,5,6", false},     {"1,2,x,4,5", false},
        {"1,2,inf,4,5", false},       {"1,2,nan,4,5", false},     {"1,2,3,4,1e39", false},
        {"1,2,3,4", false},           {"", false},                {"1,2,3,4,5 6", false},
        {"+-1,2,3,4,5", false},       {"0x1,2,3,4,5", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        // Starts each row from the default camera, so distance 300 and yaw 0.8 show that a refused
        // value changed nothing.
        app.camera = OrbitCamera{};
        EXPECT_EQ(apply_look(app, row.value), row.sets);
        if (!row.sets) {
            EXPECT_EQ(app.camera.distance, 300.0f);
            EXPECT_EQ(app.camera.yaw, 0.8f);
        }
    }
    apply_look(app, "10,20,500,1.2,0.4");
    // The first two numbers become x and z on the ground, with y set to 0; distance, yaw and pitch
    // follow in that order.
    EXPECT_EQ(app.camera.target, Vec3(10.0f, 0.0f, 20.0f));
    EXPECT_EQ(app.camera.distance, 500.0f);
    EXPECT_EQ(app.camera.yaw, 1.2f);
    EXPECT_EQ(app.camera.pitch, 0.4f);
}

TEST_F(DocActions, TheCommandLineOpensPathsInOrderAndLookTakesItsValue) {
    const std::filesystem::path a = saved(doc_named("A"), "a.korvath");
    const std::filesystem::path b = saved(doc_named("B"), "b.korvath");
    // The --look pair stands between two paths, so the test shows both that its value is not
    // opened as a file and that paths after it still are.
    const std::vector<std::string> args{a.string(), "--look", "1,2,3,4,5", b.string()};
    // Declared before started, which is built on it and so must be destroyed first.
    NullHost other;
    App started = create_app(other, args);
    // Both files are opened in turn and the last one stays, while the camera given between them is
    // still in effect.
    EXPECT_EQ(started.doc.meta.name, "B");
    EXPECT_EQ(started.path, b);
    EXPECT_EQ(started.camera.distance, 3.0f);
    EXPECT_EQ(started.camera.target, Vec3(1.0f, 0.0f, 2.0f));

    // A trailing --look opens nothing; --look=... is a path that fails to open.
    apply_command_line(app, std::vector<std::string>{"--look"});
    EXPECT_EQ(app.status, "");
    EXPECT_EQ(app.doc, default_doc());
    apply_command_line(app, std::vector<std::string>{"--look=1,2,3,4,5"});
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that leaves the load's own reason open.
    EXPECT_EQ(app.status.rfind("Could not open --look=1,2,3,4,5: ", 0), 0u) << app.status;
    EXPECT_EQ(app.camera.distance, 300.0f);
    EXPECT_EQ(app.doc, default_doc());
}

}  // namespace
}  // namespace korvath
