#pragma once
// What the export's file writers share (the folder writing and the zip): the message of a
// failed call, the check of an export file's path, and the scopes that tie a writing to the
// export's stop.

#include <filesystem>
#include <system_error>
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

}  // namespace korvath::export_io
