#pragma once
// What the export's file writers share (the folder writing and the zip): the message of a
// failed call, the check of an export file's path, and the scopes that tie a writing to the
// export's stop.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "export/placing.hpp"
#include "result.hpp"

namespace korvath::export_io {

// The message of the errno the last failed call left.
Error errno_error();

// Whether `path` is relative with only plain components (never empty, "." or "..").
bool is_plain_relative(const std::filesystem::path& path);

// What an export stopped before its placing answers.
Error stopped_error();

// Removes a folder when the scope ends, however it ends (none when emptied); a failed
// removal is ignored.
struct RemoveOnExit {
    std::filesystem::path folder;
    ~RemoveOnExit() {
        if (folder.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
};

// A placing (or a recovery) of the export on this thread, unless its stop came first:
// false then. Without a stop it always goes ahead.
class PlacingTurn {
public:
    PlacingTurn(ExportStop* stop, const std::filesystem::path& staging)
        : stop_(stop), allowed_(stop == nullptr || stop->begin_placing(staging)) {}
    ~PlacingTurn() {
        if (stop_ != nullptr && allowed_) stop_->end_placing();
    }
    PlacingTurn(const PlacingTurn&) = delete;
    PlacingTurn& operator=(const PlacingTurn&) = delete;
    explicit operator bool() const { return allowed_; }

private:
    ExportStop* stop_;
    bool allowed_;
};

// The staging folder of the export on this thread, known to its stop while it is filled.
class StagingTurn {
public:
    StagingTurn(ExportStop* stop, std::filesystem::path staging)
        : stop_(stop), staging_(std::move(staging)), allowed_(stop == nullptr || stop->building(staging_)) {}
    ~StagingTurn() {
        if (stop_ != nullptr && allowed_) stop_->built(staging_);
    }
    StagingTurn(const StagingTurn&) = delete;
    StagingTurn& operator=(const StagingTurn&) = delete;
    explicit operator bool() const { return allowed_; }

private:
    ExportStop* stop_;
    std::filesystem::path staging_;
    bool allowed_;
};

// Flushes the file being written to the disk every few milliseconds on a thread of its own,
// which mostly waits. Handing the bytes to the disk as they are written is not enough: a
// disk with a cache of its own (a virtual machine's above all) keeps them there until a
// sync asks for them, and the sync that makes an export durable then waits for all of them
// at once (some 250 ms for the 5 km track's 370 MB). Flushed as they come, they are on the
// disk by the time of that sync, which stays what makes them durable: a flush that fails
// is that file's failure to be written.
class DiskFlusher {
public:
    struct Failure {
        int error = 0;                // errno
        std::filesystem::path shown;  // the file's name in the message
    };

    DiskFlusher();
    ~DiskFlusher() { stop(); }
    DiskFlusher(const DiskFlusher&) = delete;
    DiskFlusher& operator=(const DiskFlusher&) = delete;

    // The file now being written, flushed from now on (and until the next one); `shown` is
    // its name as a failure names it.
    void writing(std::filesystem::path file, std::filesystem::path shown);

    // Stops the flushing (a flush under way ends first); the first flush that failed.
    std::optional<Failure> finish();

private:
    static constexpr std::chrono::milliseconds kEvery{20};

    void stop();
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::filesystem::path file_, shown_;  // under mutex_
    bool changed_ = false;                // under mutex_
    bool stopping_ = false;               // under mutex_
    std::optional<Failure> failed_;       // under mutex_ until the thread ends
    std::thread thread_;                  // last: it goes first
};

}  // namespace korvath::export_io
