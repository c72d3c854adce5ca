#pragma once
// Writing files so that a failure or a crash never leaves a half-written file where a good
// one was: the bytes go to a fresh temporary file, reach the disk, and only then take the
// target's name.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <system_error>
#include <utility>

#include "result.hpp"

namespace korvath {

// The message of an errno value ("No space left on device").
Error errno_message(int err);

// The message of a failed file-system call.
Error system_error(std::error_code ec);

// Writes the runs one after the other to `path`, created or truncated, with as few system
// calls as the runs allow; a failed write or close is an error. A link at the name is an
// error (ELOOP), never written through.
Status write_file_runs(const std::filesystem::path& path, std::span<const std::span<const std::uint8_t>> runs);

// When a written file goes to the disk: whenever the kernel likes, or (Early) at once, its
// bytes handed to the disk every few megabytes as they are written, without waiting for
// them. A caller that syncs many files at its end (the export's placing) then finds most
// of them written already, instead of waiting for a gigabyte at once.
enum class WriteBack { Later, Early };

// Takes the next piece of a file's bytes; its failure ends the writing.
using ByteSink = std::function<Status(std::span<const std::uint8_t>)>;

// Writes `path` as write_file_runs does, with the bytes that `produce` hands to the sink it
// is given, in order, each piece written before the next is made (a file too large to hold
// whole in memory). The first failed write, or the failure `produce` returns, is the
// result; the file is then left as far as it got.
Status write_file_streamed(const std::filesystem::path& path, const std::function<Status(const ByteSink&)>& produce,
                           WriteBack write_back = WriteBack::Later);

// Writes the runs to a new file at `path` and syncs it to the disk. A leftover file or a
// link already at the name is removed, never written through (the file is created with
// O_EXCL | O_NOFOLLOW). The file takes the permissions of `keep_mode_of` where that is a
// regular file, so a file kept private stays private. A failed write leaves no file behind.
Status write_fresh_file(const std::filesystem::path& path, std::span<const std::span<const std::uint8_t>> runs,
                        const std::filesystem::path& keep_mode_of);

// A new file written piece by piece: created as write_fresh_file creates it, then written
// in runs at its end or at given offsets, cut to its final length, synced and closed by
// finish(). Dropped before finish() succeeded, it is removed, so a failed write leaves no
// file behind.
class FreshFile {
public:
    static Result<FreshFile> create(const std::filesystem::path& path, const std::filesystem::path& keep_mode_of);
    FreshFile(FreshFile&& other) noexcept;
    FreshFile& operator=(FreshFile&&) = delete;
    ~FreshFile();

    // The runs one after the other at the file's current end of writing.
    Status write_runs(std::span<const std::span<const std::uint8_t>> runs);
    // `bytes` at `offset`, over what is there.
    Status write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);
    // Cuts the file to `size` bytes, syncs it to the disk and closes it.
    Status finish(std::uint64_t size);
    // Syncs and closes the file as it is.
    Status finish();

private:
    FreshFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::filesystem::path path_;
};

// Renames `temp` onto `target`, then syncs the folder so that the rename lasts. A failed
// rename leaves `temp` where it is: for a save it is the only complete copy of the latest
// work, and the next write to the same target replaces it. A failed folder sync is not
// reported: the new file is in place.
Status rename_into_place(const std::filesystem::path& temp, const std::filesystem::path& target);

}  // namespace korvath
