// The writing of an export's track folder: its files go into a hidden staging folder as they
// are made, then take the earlier output's place (export/placing.cpp); the guard against
// another program's or another track's folder of the same name, and the clean-up of what an
// earlier export left.
#include "export/track.hpp"

#include <cassert>
#include <cerrno>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "export/export_io.hpp"
#include "export/placing.hpp"
#include "file_io.hpp"

namespace korvath {

namespace fs = std::filesystem;

namespace {

Status write_whole_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
    return write_file_runs(path, std::span<const std::span<const std::uint8_t>>(&bytes, 1));
}

// The marker naming `track_name`, in place of a link at its name (which is never written
// through).
Status write_marker(const fs::path& marker, std::string_view track_name) {
    struct stat st {};
    if (::lstat(marker.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::unlink(marker.c_str()) != 0)
        return export_io::errno_error();
    const std::string text = export_marker_text(track_name);
    return write_whole_file(marker, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The first `limit` bytes of the regular file `path` (all of a shorter one), never through
// a link and never waiting on a FIFO put there meanwhile.
Result<std::string> read_start(const fs::path& path, std::size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return export_io::errno_error();
    std::string text(limit, '\0');
    std::size_t have = 0;
    int err = 0;
    while (have < limit) {
        const ssize_t n = ::read(fd, text.data() + have, limit - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (err != 0) return errno_message(err);
    text.resize(have);
    return text;
}

Status create_folders(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return system_error(ec);
    return Ok{};
}

// Removes `path`: a link alone (never what it points at), a folder with its contents.
// remove_all does not follow links inside the folder.
std::error_code remove_entry(const fs::path& path) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(path, ec);
    if (ec) return ec;
    if (fs::is_directory(st)) {
        fs::remove_all(path, ec);
    } else {
        fs::remove(path, ec);
    }
    return ec;
}

// Writes every file under `staging`; messages name the place each file is meant for.
// Makes the folders of `rel` inside `staging`, never `staging` itself: once it is gone (the
// export was stopped, or another export's placing took it as a leftover) the writing fails
// rather than starting a half staging folder that would then be placed.
Status create_staged_folders(const fs::path& staging, const fs::path& rel) {
    fs::path at = staging;
    for (const fs::path& part : rel) {
        at /= part;
        if (::mkdir(at.c_str(), 0777) == 0) continue;
        if (errno != EEXIST) return export_io::errno_error();
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) return export_io::errno_error();
        if (!S_ISDIR(st.st_mode)) return errno_message(ENOTDIR);
    }
    return Ok{};
}

Status write_staged(const fs::path& track_folder, const fs::path& staging, const std::vector<ExportFile>& files,
                    export_io::DiskFlusher& flusher) {
    for (const ExportFile& file : files) {
        const fs::path target = staging / file.path;
        if (file.path.has_parent_path()) {
            Status made = create_parent_context(create_staged_folders(staging, file.path.parent_path()),
                                                track_folder / file.path.parent_path());
            if (!made) return made;
        }
        // On its way to the disk at once: the placing syncs every file, and would otherwise
        // wait for the whole export's bytes at its end.
        const auto whole = [&file](const ByteSink& sink) { return sink(file.bytes); };
        flusher.writing(target, track_folder / file.path);
        Status written = write_file_context(
            file.stream ? write_file_streamed(target, file.stream, WriteBack::Early)
                        : write_file_streamed(target, whole, WriteBack::Early),
            track_folder / file.path);
        if (!written) return written;
    }
    return Ok{};
}

// The folders that creating `folder` with its parents would make, deepest first.
std::vector<fs::path> missing_folders(const fs::path& folder) {
    std::vector<fs::path> missing;
    for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) == 0 || errno != ENOENT) break;
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    return missing;
}

// The next batch to write, none at the end, or the failure of making it.
using BatchSource = std::function<Result<const std::vector<ExportFile>*>()>;

Status check_paths(const std::vector<ExportFile>& files) {
    for (const ExportFile& file : files) {
        if (!export_io::is_plain_relative(file.path)) {
            assert(false && "export file paths are plain relative paths");
            return fail("the export file path {} is not a plain relative path", file.path.string());
        }
    }
    return Ok{};
}

Status write_batches(const fs::path& track_folder, std::string_view track_name, const BatchSource& next) {
    Result<const std::vector<ExportFile>*> first = next();
    if (!first) return std::move(first).take_error();
    if (*first) {
        if (Status s = check_paths(**first); !s) return s;
    }
    // Only this function deletes, so the guard lives here (the export asks it earlier too,
    // before it builds anything): a folder without the marker is someone else's, and
    // nothing in it is touched.
    if (Status s = check_track_folder_is_ours(track_folder, track_name); !s) return s;
    clear_export_leftovers(track_folder.has_parent_path() ? track_folder.parent_path() : fs::path("."));
    const std::vector<fs::path> created = missing_folders(track_folder);
    // Any failure from here on: where this call made the track folder and it holds nothing
    // but the marker, the marker and the folders made go again, so that a failed export
    // (a full disk, a batch that could not be made) leaves the disk as it was. A folder that
    // still holds something (what a failed undo left aside) keeps its marker, so the next
    // export knows it as its own.
    const auto forget_created = [&](Error error) -> Status {
        if (created.empty()) return error;
        std::error_code ec;
        std::size_t entries = 0;
        bool marker = false;
        for (fs::directory_iterator it(track_folder, ec); !ec && it != fs::directory_iterator() && entries < 2;
             it.increment(ec)) {
            ++entries;
            marker = marker || it->path().filename() == kExportMarker;
        }
        if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) return error;
        if (!ec && entries == 1 && marker) fs::remove(track_folder / kExportMarker, ec);
        for (const fs::path& folder : created) fs::remove(folder, ec);  // only while empty
        return error;
    };
    if (Status s = create_folder_context(create_folders(track_folder), track_folder); !s) {
        return forget_created(std::move(s).take_error());
    }
    if (Status s = write_marker(track_folder / kExportMarker, track_name); !s) {
        return forget_created(std::move(s).take_error());
    }

    // A placing cut short here before (a kill, a power cut) is finished or undone before
    // anything else: until then the folder may hold half of two exports, and the only
    // whole copy of one of them is in the hidden folders the clean-up would remove.
    const std::shared_ptr<ExportStop>& stop = current_export_stop();
    {
        const export_io::PlacingTurn turn(stop.get(), {});
        if (!turn) return forget_created(export_io::stopped_error());
        if (Status s = recover_export_folder(track_folder); !s) return forget_created(std::move(s).take_error());
    }

    // Held until its files are placed: another export placing its own files here meanwhile
    // leaves it alone.
    Result<StagingFolder> held = create_staging_folder(track_folder);
    if (!held) return forget_created(std::move(held).take_error());
    const fs::path& staging = held->path;
    export_io::RemoveOnExit remove_staging{staging};
    const export_io::StagingTurn building(stop.get(), staging);
    // The staging folder goes before forget_created looks at the track folder.
    const auto failed = [&](Error error) -> Status {
        std::error_code ec;
        fs::remove_all(staging, ec);
        return forget_created(std::move(error));
    };
    if (!building) return failed(export_io::stopped_error());
    // Stopped at the latest when this scope ends, before remove_staging clears up.
    std::optional<export_io::DiskFlusher> flusher(std::in_place);
    for (Result<const std::vector<ExportFile>*> batch = std::move(first); *batch;) {
        if (Status s = write_staged(track_folder, staging, **batch, *flusher); !s) {
            return failed(std::move(s).take_error());
        }
        batch = next();
        if (!batch) return failed(std::move(batch).take_error());
        if (*batch) {
            if (Status s = check_paths(**batch); !s) return failed(std::move(s).take_error());
        }
    }
    if (const std::optional<export_io::DiskFlusher::Failure> f = flusher->finish()) {
        return failed(write_file_context(Status(errno_message(f->error)), f->shown).take_error());
    }
    flusher.reset();

    // The placing: once it began it ends, even when the window closes meanwhile; an export
    // stopped before it gives up.
    const export_io::PlacingTurn turn(stop.get(), staging);
    if (!turn) return failed(export_io::stopped_error());
    PlacingOutcome placed = place_staged_export(track_folder, staging);
    // The staging folder is the placing's from here on: what it moved, or its record needs.
    remove_staging.folder.clear();
    if (placed.cut) return Error{"the placing was cut short"};
    if (!placed.status) return forget_created(std::move(placed.status).take_error());
    return Ok{};
}

}  // namespace

Error error_with_cause(std::string context, Error cause) {
    return Error{std::move(context), std::make_shared<const Error>(std::move(cause))};
}

Result<fs::path> create_fresh_folder(const fs::path& parent, std::string_view name) {
    fs::path candidate;
    for (int k = 1; k <= 100; ++k) {
        candidate = parent / (k == 1 ? std::string(name) : fmt::format("{}-{}", name, k));
        if (::mkdir(candidate.c_str(), 0700) == 0) return candidate;
        if (errno != EEXIST) return create_folder_context(Status(export_io::errno_error()), candidate).take_error();
    }
    return create_folder_context(Status(system_error(std::make_error_code(std::errc::file_exists))), candidate)
        .take_error();
}

Status clean_export_folder(const fs::path& folder) {
    for (const fs::path& entry : earlier_output(folder, {})) {
        if (std::error_code ec = remove_entry(entry)) return system_error(ec);
    }
    return Ok{};
}

Status check_track_folder_is_ours(const fs::path& track_folder, std::string_view track_name) {
    struct stat st {};
    if (::stat(track_folder.c_str(), &st) != 0) {
        // Missing (or under a file, which creating it will report): ours to create. Any
        // other failure may hide a folder of someone else's.
        if (errno == ENOENT || errno == ENOTDIR) return Ok{};
        return read_file_context(Status(system_error(std::error_code(errno, std::generic_category()))), track_folder);
    }
    const fs::path marker = track_folder / kExportMarker;
    const std::string folder = track_folder.filename().string();
    const std::string parent = track_folder.parent_path().string();
    if (::lstat(marker.c_str(), &st) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) {
            return read_file_context(Status(system_error(std::error_code(errno, std::generic_category()))), marker);
        }
        return fail("A folder named \"{}\" already exists in {} and wasn't created by korvath. Rename the track or "
                    "pick another folder.",
                    folder, parent);
    }
    // Anything but a file at the marker's name (a link, a folder) counts as a marker, as it
    // always did: writing the marker replaces a link, and fails on a folder.
    if (!S_ISREG(st.st_mode)) return Ok{};
    const std::string ours = export_marker_text(track_name);
    const std::size_t limit = std::max<std::size_t>(ours.size(), 4096) + 1;
    Result<std::string> text = read_file_context(read_start(marker, limit), marker);
    if (!text) return std::move(text).take_error();
    // Empty: written before markers named their track.
    if (text->empty() || *text == ours) return Ok{};
    constexpr std::string_view kPrefix = "track: ";
    if (text->size() < limit && text->size() > kPrefix.size() && text->starts_with(kPrefix) && text->ends_with('\n')) {
        const std::string_view theirs = std::string_view(*text).substr(kPrefix.size(),
                                                                       text->size() - kPrefix.size() - 1);
        return fail("A folder named \"{}\" already exists in {} and holds the export of the track \"{}\". Rename the "
                    "track or pick another folder.",
                    folder, parent, lossy_utf8(theirs));
    }
    return fail("A folder named \"{}\" already exists in {} and holds the export of another track. Rename the track "
                "or pick another folder.",
                folder, parent);
}

Status write_export_folder(const fs::path& track_folder, std::string_view track_name,
                           const std::vector<ExportFile>& files) {
    return write_batches(track_folder, track_name,
                         [&files, handed = false]() mutable -> Result<const std::vector<ExportFile>*> {
                             if (handed) return nullptr;
                             handed = true;
                             return &files;
                         });
}

Status write_export_folder(const fs::path& track_folder, std::string_view track_name, const ExportFileBatches& next) {
    std::vector<ExportFile> batch;
    std::exception_ptr thrown;
    Status written = write_batches(track_folder, track_name, [&]() -> Result<const std::vector<ExportFile>*> {
        batch.clear();  // the batch just written goes before the next one is made
        Result<std::vector<ExportFile>> made = Error{};
        try {
            made = next();
        } catch (...) {
            // Cleared up like any failure of making a batch, then thrown on to the caller.
            thrown = std::current_exception();
            return Error{"making the export files"};
        }
        if (!made) return std::move(made).take_error();
        batch = std::move(made).value();
        if (batch.empty()) return nullptr;
        return &batch;
    });
    if (thrown) std::rethrow_exception(thrown);
    return written;
}

}  // namespace korvath
