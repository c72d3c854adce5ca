#pragma once
// Putting a finished export in place so that nothing can leave the game half a track: the
// staged files take the earlier output's place by renames whose list (the placing record)
// is on disk before the first of them, so an export cut short anywhere (a kill, a crash, a
// power cut, a closed window) is finished or undone by the next export into that folder.
// And the stop of an export when its window closes: one that is placing its files ends
// that first, one still building them gives up.
//
// The record ".korvath-placing" in the track folder names the staging folder, the folder
// the earlier output goes to, and the moves in order, each "out p" (p into the aside
// folder, at the same path there) or "in p" (from the staging folder to p). It is read
// back as untrusted: every path stays inside the track folder, passes through no link,
// and names only what a placing moves.

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace korvath {

// The record of a placing under way, directly inside the track folder, and the name
// prefixes of the folders an export stages its files in and moves the earlier output to.
inline constexpr std::string_view kPlacingRecord = ".korvath-placing";
inline constexpr std::string_view kStagingPrefix = ".korvath-new";
inline constexpr std::string_view kAsidePrefix = ".korvath-old";

// Whether `entry`, directly inside a track folder, is the output of an earlier export by
// the rules of clean_export_folder; `is_folder` counts through links. A staging folder that
// an export under way holds (ExportLock) is not: it is that export's.
bool is_earlier_output(const std::filesystem::path& entry, bool is_folder);

// The earlier output directly inside `folder`, in listing order, leaving out the names in
// `skip`; an unlistable folder gives none, an unreadable entry is skipped.
std::vector<std::filesystem::path> earlier_output(const std::filesystem::path& folder,
                                                  const std::vector<std::filesystem::path>& skip);

// Finishes or undoes a placing into `track_folder` that was cut short, whichever leaves a
// complete export: every staged file still there to move in finishes it, else the earlier
// output goes back, and then the record, the staging and the aside folder go. No record:
// nothing to do. A record that cannot be read or used, or a placing that can be neither
// finished nor undone, fails with a message that names the folder, and nothing is moved.
// Waits while another export (of any process) places files there.
Status recover_export_folder(const std::filesystem::path& track_folder);

// What a placing ended with: done, failed (the folder as it was, or, where a move could not
// be undone, with its record for the next export to put right), or cut by the step hook.
struct PlacingOutcome {
    Status status;
    bool cut = false;
};

// Moves the staged export in `staging` (a direct child of `track_folder`) into
// `track_folder`, and the earlier output (by the clean-up rules, `staging` left out) into
// a fresh aside folder beside it, first putting right a placing cut short there. Every
// staged file and folder is synced before the record is written, the record before the
// first move, the moves before the record goes; then the aside and staging folders go.
// Failures: a file where a staged folder goes "creating {}", a folder where a staged file
// goes "writing {}" (both before anything moves); a move that fails, that move's system
// error under the same contexts (an earlier output's move bare), after everything moved
// went back; what could not be put back stays with its record and the staging folder, for
// the next export to put right; removing the aside folder afterwards, the system error's
// text. Unless cut, the staging folder is gone afterwards, but for a record left.
PlacingOutcome place_staged_export(const std::filesystem::path& track_folder, const std::filesystem::path& staging);

// Test seam: called before each step of a placing or a recovery (the record's writing, each
// move, the record's removal, each folder's removal); returning false stops there as if
// the process had been killed: nothing after it runs, nothing is cleaned up. Empty: none.
// Process-wide; set it only while no export runs.
using PlacingStepHook = std::function<bool()>;
void set_placing_step_hook(PlacingStepHook hook);

// ---------------------------------------------------------------------------------------
// Exports under way, and what killed ones left

// A staging folder or temporary zip of an export under way, locked (flock) while this
// lives, so that no clean-up of this or another process takes it for what a killed export
// left; the system drops the lock when its process dies. On a file system without locks it
// holds nothing off.
class ExportLock {
public:
    ExportLock() = default;
    // Locks `path`, a folder or a file this export made; an empty lock when it cannot be
    // opened.
    static ExportLock hold(const std::filesystem::path& path);
    ExportLock(ExportLock&& other) noexcept;
    ExportLock& operator=(ExportLock&& other) noexcept;
    ~ExportLock();

private:
    int fd_ = -1;
};

// Whether an ExportLock (of any process) holds `path`.
bool held_by_an_export(const std::filesystem::path& path);

// A new staging folder directly inside `track_folder` (kStagingPrefix, else with "-2",
// "-3", ... as create_fresh_folder names it), made and locked while no placing runs there,
// so that a placing under way never takes it for a killed export's. Fails as
// create_fresh_folder does, or when another export's placing holds the folder for a minute.
struct StagingFolder {
    std::filesystem::path path;
    ExportLock lock;
};
Result<StagingFolder> create_staging_folder(const std::filesystem::path& track_folder);

// Removes what killed exports left in `destination` (a folder exports write tracks or zips
// into), by this program's own names alone:
//   file "*.zip.tmp" that begins as an export's archive does (begins_as_export_zip)
//   inside a track folder (a folder holding the marker): folders ".korvath-new*" and
//   ".korvath-old*" and the file ".korvath-placing.tmp"
// Never one that an export under way holds (ExportLock), never inside a track folder where
// a placing runs or where a placing cut short left its record (that track's next export
// puts it right with them), never through a link. Failures are ignored: an entry that
// cannot be looked at or removed stays.
void clear_export_leftovers(const std::filesystem::path& destination);

// ---------------------------------------------------------------------------------------
// Stopping exports

// Shared by the owner of exports (the editor) and the exports that answer to it. Once
// stop() is called, an export still building its files gives up at its placing (it never
// starts one) and its staging folder is removed; one that is placing finishes that first.
class ExportStop {
public:
    // Returns once no placing of these exports is under way, and none will start; removes
    // the staging folders and temporary zips of the exports still building (their thread
    // may still be writing: what it adds afterwards is left for the next export to clear).
    // Again: only waits.
    void stop();
    bool stopped() const;

    // The export's side. begin_placing is false once stopped; otherwise end_placing must
    // follow. A zip's placing is the rename of its temporary file.
    bool begin_placing(const std::filesystem::path& staging);
    void end_placing();
    // A staging folder or temporary zip being filled (false once stopped), and no more.
    bool building(const std::filesystem::path& staging);
    void built(const std::filesystem::path& staging);

private:
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    bool stopped_ = false;
    int placing_ = 0;
    std::vector<std::filesystem::path> staging_;
};

// While it lives, the exports run on this thread answer to `stop`.
class ExportStopScope {
public:
    explicit ExportStopScope(std::shared_ptr<ExportStop> stop);
    ~ExportStopScope();
    ExportStopScope(const ExportStopScope&) = delete;
    ExportStopScope& operator=(const ExportStopScope&) = delete;

private:
    std::shared_ptr<ExportStop> before_;
};

// The stop that the exports of this thread answer to, or null.
const std::shared_ptr<ExportStop>& current_export_stop();

// Holds the stop of the running export and stops it when it goes (the editor's App, when
// the window closes): the placing under way ends first.
class ExportStopOnDrop {
public:
    ExportStopOnDrop() = default;
    explicit ExportStopOnDrop(std::shared_ptr<ExportStop> stop) : stop_(std::move(stop)) {}
    ExportStopOnDrop(ExportStopOnDrop&& other) noexcept : stop_(std::move(other.stop_)) {}
    ExportStopOnDrop& operator=(ExportStopOnDrop&& other) noexcept {
        if (this != &other) {
            release();
            stop_ = std::move(other.stop_);
        }
        return *this;
    }
    ~ExportStopOnDrop() { release(); }
    const std::shared_ptr<ExportStop>& get() const { return stop_; }

private:
    void release() {
        if (stop_) stop_->stop();
        stop_.reset();
    }
    std::shared_ptr<ExportStop> stop_;
};

}  // namespace korvath
