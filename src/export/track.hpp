#pragma once
// The files of an export and where they go: the in-memory file list, file-safe names, the
// writing of a track folder with the clean-up of what an earlier export left there, the
// error contexts of file operations, and the zip package of a track folder. Their bodies,
// by concern: export/file_names.cpp (the names, the marker's text), export/folder_writing.cpp
// (the track folder, its guard and clean-up), export/zip.cpp (the archives of a folder and
// of an export's files), export/zip_export.cpp (the zip export through a temporary folder).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "doc.hpp"
#include "file_io.hpp"
#include "grid.hpp"
#include "result.hpp"

namespace korvath {

class Workers;

// One output file of an export.
struct ExportFile {
    // Inside the track folder, components joined by "/" ("ai/fast_lane.ai"). Every
    // component is a plain name: never absolute, never empty, "." or "..".
    std::filesystem::path path;
    std::vector<std::uint8_t> bytes;  // the whole content
    // When set, the content instead: made while the file is written, handed to the sink in
    // pieces (a kn5 of hundreds of megabytes is never held whole in memory), and `bytes` is
    // empty. Its failure fails the writing of the file.
    std::function<Status(const ByteSink&)> stream = {};
};

// The file at the root of every folder this program wrote. It names the track that wrote
// the folder (export_marker_text), so that an export never replaces another track's whose
// name gives the same folder. Older versions left it empty: such a folder is taken as the
// exporting track's own, and the export writes the track's name into it.
inline constexpr std::string_view kExportMarker = ".korvath-export";

// The marker's content for the track named `track_name`: "track: {name}\n" with the name
// trimmed of Unicode white space (so "Monza " and "Monza" are one track; "monza" is another).
std::string export_marker_text(std::string_view track_name);

// A zip holds at most this many files (no ZIP64).
inline constexpr std::size_t kMaxZipFiles = 65534;

// Folder- and file-safe form of free UTF-8 text (an invalid sequence counts as one non-ASCII
// character): text that is not all ASCII is first written in Latin letters by ICU's
// "Any-Latin; Latin-ASCII" ("Трасса" gives "Trassa", "Ünter" "Unter", "鈴鹿" "ling lu", an
// ideograph its Mandarin reading), so that names in any script keep folders of their own;
// then full Unicode lower case (root locale), every character but ASCII a-z and 0-9 (what
// the transliteration left, such as emoji) becomes "_", runs of "_" collapse to one, "_" is
// trimmed at both ends, and an empty result becomes "korvath_track". ASCII text skips the
// transliteration. Never fails (without ICU's transliteration data the non-ASCII letters
// become "_"); the result only holds a-z, 0-9 and inner single "_". Thread-safe; the first
// non-ASCII text of the run loads the transliterator (tens of milliseconds).
std::string sanitize_file_name(std::string_view text);

// Whether `name` (as sanitize_file_name gives it) is one of the device names that Windows
// refuses as a file or folder name, with or without an extension: "con", "prn", "aux",
// "nul", "com1" to "com9" and "lpt1" to "lpt9".
bool is_reserved_device_name(std::string_view name);

// The longest track folder name and layout folder name (before a counter makes it unique)
// an export uses: a layout's kn5 file "{track}_{layout}_{n}.kn5" then stays well within the
// 255 bytes a file name may have on common file systems.
inline constexpr std::size_t kMaxTrackFolderName = 120;
inline constexpr std::size_t kMaxLayoutFolderName = 100;

// sanitize_file_name of `text`, no longer than `max_bytes` (at least 17): a longer one keeps
// its first max_bytes - 17 bytes (with "_" trimmed from their end) followed by "_" and the
// 16 hex digits of the SipHash-1-3 of the whole sanitised name, so that it stays the same
// from export to export and two long names that share their beginning stay apart. The
// result holds ASCII alone, so no character is ever cut.
std::string short_file_name(std::string_view text, std::size_t max_bytes);

// The folder name of a track: short_file_name of its name within kMaxTrackFolderName, with
// "_track" appended to a reserved device name ("con_track"), since the track's kn5 file
// "{}.kn5" is named after it too (the track folder, the zip's root folder, the proposed zip
// file name).
std::string track_folder_name(std::string_view track_name);

// `bytes` as text, every invalid UTF-8 sequence replaced by U+FFFD (file names, paths).
std::string lossy_utf8(std::string_view bytes);

// ---------------------------------------------------------------------------------------
// Error contexts. Each passes a success through unchanged; a failure becomes an Error whose
// message is the context alone ("writing /x/a.kn5") and whose cause is the failure it wraps
// (the system error). Paths are shown as path.string().

// `context` with `cause` attached.
Error error_with_cause(std::string context, Error cause);

// `result`, or its failure under the context "{what} {subject}".
template <class T>
Result<T> with_context(Result<T> result, std::string_view what, std::string_view subject) {
    if (result) return result;
    return error_with_cause(fmt::format("{} {}", what, subject), std::move(result).take_error());
}

template <class T>
Result<T> create_folder_context(Result<T> result, const std::filesystem::path& folder) {
    return with_context(std::move(result), "creating", folder.string());
}

// The parent folder of a file about to be written.
template <class T>
Result<T> create_parent_context(Result<T> result, const std::filesystem::path& parent) {
    return with_context(std::move(result), "creating", parent.string());
}

template <class T>
Result<T> write_file_context(Result<T> result, const std::filesystem::path& file) {
    return with_context(std::move(result), "writing", file.string());
}

template <class T>
Result<T> read_file_context(Result<T> result, const std::filesystem::path& file) {
    return with_context(std::move(result), "reading", file.string());
}

// `name` is the image's name as the import received it.
template <class T>
Result<T> read_image_context(Result<T> result, std::string_view name) {
    return with_context(std::move(result), "could not read", name);
}

// ---------------------------------------------------------------------------------------
// The track folder

// Whether the track named `track_name` may write `track_folder`: yes when nothing is there,
// or the marker is there and names this track (export_marker_text) or is empty (an older
// export's; anything but a regular file at the marker's name counts as an older one too).
// Refused, naming the folder and then its parent:
//   no marker         "A folder named "{}" already exists in {} and wasn't created by
//                     korvath. Rename the track or pick another folder."
//   another track's   "A folder named "{}" already exists in {} and holds the export of the
//                     track "{}". Rename the track or pick another folder." (its name)
//   a marker of another form: "... and holds the export of another track. Rename ..."
// A status or marker that cannot be read (other than a missing path) fails as "reading {}"
// with the system error, since it may hide such a folder.
Status check_track_folder_is_ours(const std::filesystem::path& track_folder, std::string_view track_name);

// Writes `files` of the track named `track_name` into `track_folder`, replacing the output
// of an earlier export of that track:
//  0. refuses a folder that check_track_folder_is_ours refuses, touching nothing; else
//     clears what killed exports left in the folder's parent (clear_export_leftovers,
//     export/placing.hpp);
//  1. creates the folder with its parents ("creating {}" with the folder) and writes the
//     marker naming the track (the system error's text), so the folder is known as this
//     track's from now on;
//     then finishes or undoes a placing cut short there (recover_export_folder, whose
//     failure ends the export);
//  2. writes every file, in list order, under a fresh staging folder inside the track
//     folder, held for this export (create_staging_folder) so that another export placing
//     its files there meanwhile leaves it alone ("creating {}" with a file's parent,
//     "writing {}" with its full path, both naming the place the file is meant for);
//  3. only when all are written, moves the earlier output (the rules of
//     clean_export_folder) aside and the new files into place, each by a rename, after
//     their list went to disk (place_staged_export, export/placing.hpp); a file the export
//     replaces in a folder that stays (extension/ext_config.ini) is moved aside too. A
//     link where a new file or folder goes is moved aside like a replaced file (never
//     written or deleted through). A file where a new folder goes fails as "creating {}",
//     a folder where a new file goes as "writing {}";
//  4. removes the staging folder and what was moved aside (the system error's text).
// Any failure before step 4 puts every moved entry back and removes the staging folder:
// the folder is left as it was, plus the marker; a track folder this call created (and
// its parents) is removed again, with the marker, unless something was left in it (what
// could not be put back, with the record that lets the next export put it right). Asserts
// that every path is a plain relative path (and refuses one in builds without asserts).
// An export on a thread whose ExportStop (export/placing.hpp) was stopped gives up before
// it places anything ("The export was stopped."); one placing its files ends that first.
Status write_export_folder(const std::filesystem::path& track_folder, std::string_view track_name,
                           const std::vector<ExportFile>& files);

// The files of an export handed over a batch at a time: each call gives the next batch, an
// empty batch once there are no more, or the failure that ends the export.
using ExportFileBatches = std::function<Result<std::vector<ExportFile>>()>;

// write_export_folder with the files made while they are written, so that only one batch
// is held at a time: the first batch is asked for before anything is touched (its failure
// passes unchanged and the disk stays as it was), then the folder, marker and staging
// folder are made as above and each batch is written to staging before the next is asked
// for. A later batch's failure passes unchanged too: the staging folder is removed and, when
// the track folder was not there before, so are the marker and every folder this call
// created, so a failed build leaves the disk as it was (so does a failure of writing, as
// above); a batch that throws is cleared up
// the same way and its exception passes on. Failures of writing and placing are those of
// the list form.
Status write_export_folder(const std::filesystem::path& track_folder, std::string_view track_name,
                           const ExportFileBatches& next);

// Removes what an earlier export left directly inside `folder`; names compare byte for byte
// and case-sensitively:
//   folder "data", "ai" or "ui"                     always, with all its contents
//   any other folder holding "ai/fast_lane.ai"      with all its contents (a layout folder)
//   folder ".korvath-new-*" or ".korvath-old-*"     the leavings of an interrupted write
//                                                   (write_export_folder first puts right
//                                                   a placing they were part of); not a
//                                                   staging folder an export under way holds
//   file ending in ".kn5", "models*.ini", "map.png" removed
//   anything else                                   kept (the marker, "extension", "skins",
//                                                   "texture", the user's own files)
// Entries count as folders through links, but a link itself is removed, never its target,
// and removal never follows a link inside a removed folder. An unlistable folder removes
// nothing and is no error; an unreadable entry is skipped; the first failed removal ends
// the clean-up with the system error's text.
Status clean_export_folder(const std::filesystem::path& folder);

// Creates a new folder `name` in `parent` (mode 0700), or "{name}-2", "{name}-3", ... when
// the name is taken: never reuses an existing entry. Fails with "creating {}" after 100
// taken names or on any other error.
Result<std::filesystem::path> create_fresh_folder(const std::filesystem::path& parent, std::string_view name);

// ---------------------------------------------------------------------------------------
// The zip package

// Every file below `folder`, folders replaced by their own listing (through links); at
// each level the names are in byte order ("." < digits < capitals < "_" < small letters).
// A folder or entry that cannot be read fails with the system error's text.
Result<std::vector<std::filesystem::path>> list_files_sorted(const std::filesystem::path& folder);

// Packs every file of `track_folder` into a plain zip (no ZIP64, no extra fields, no data
// descriptors, UTF-8 names, time 0 and date 1980-01-01) whose entries are "{root_name}/"
// plus the file's path with "/" between components (invalid UTF-8 replaced). An entry is
// raw DEFLATE at level 6 when that is shorter than the data, else stored. The archive is
// written as the zip path with extension "zip.tmp" and renamed over `zip_path`, which
// stays untouched on every failure before the rename. Failures:
// listing (system error), "too many files to zip ({})" past kMaxZipFiles, "reading {}",
// "the track is too large for a zip file (over 4 GB)", "writing {}" with the temporary
// path, the rename's system error (the temporary file is left behind). Only regular files
// are packed (through links): anything else fails as "reading {}" with "not a regular
// file", and a file whose length changes while it is packed with "the file changed while
// it was read". `root_name` must be one plain path component.
//
// The archive streams: files are cut into 1 MiB pieces (each compressed on its own, then
// joined into the file's one DEFLATE stream), which are read and compressed on the shared
// workers and written in archive order as they are done, at most 2 x threads + 2 (and at
// most 24) of them on their way at once; a file of more than 2 MiB that does not shrink is
// read again to be stored. So memory stays within a few tens of MiB whatever the folder
// holds, and the bytes do not depend on the number of threads.
Status write_track_zip(const std::filesystem::path& track_folder, std::string_view root_name,
                       const std::filesystem::path& zip_path);

// The same on `workers`.
Status write_track_zip(const std::filesystem::path& track_folder, std::string_view root_name,
                       const std::filesystem::path& zip_path, Workers& workers);

// ---------------------------------------------------------------------------------------
// The exports

// The folder export: builds every file of the track from a clone of the project and the
// unsculpted terrain and writes them with write_export_folder (in batches, a few layouts at
// a time) into destination / track_folder_name(doc.meta.name), and returns that folder.
// Defined with the export job.
Result<std::filesystem::path> export_track_folder(Doc doc, const HeightGrid& terrain,
                                                  const std::filesystem::path& destination);

using FolderExport =
    std::function<Result<std::filesystem::path>(Doc, const HeightGrid&, const std::filesystem::path&)>;

// One batch of an export's files for write_export_zip: the files of group `group`.
struct ZipBatch {
    std::size_t group = 0;
    std::vector<ExportFile> files;
};

// The batches one after the other, none once there are no more, or the failure that ends
// the export.
using ZipFileBatches = std::function<Result<std::optional<ZipBatch>>()>;

// The most first bytes of a file that begins_as_export_zip looks at.
inline constexpr std::size_t kZipHeadBytes = 30 + 1024;

// Whether `head`, the first bytes of a file, begin as every archive of an export does: the
// local header (version 20, UTF-8 names, time 0, date 1980-01-01, no extra field) of the
// marker's entry "{root}/.korvath-export", with one plain root folder name, whole.
bool begins_as_export_zip(std::span<const std::uint8_t> head);

// The archive write_track_zip(folder, root_name, zip_path) makes of a track folder that
// write_export_folder filled with the batches' files of the track named `track_name` (so
// its marker too), byte for byte, made without the folder. `groups` names every file a
// batch may bring, by group; a file of a group that its batch does not bring is not there,
// and every group comes in one batch. The first batch is
// asked for before anything is touched, and a failure of making one passes unchanged.
// A file whose turn in the archive has come goes in as it is made; one that comes early is
// compressed into a spool file without a name beside the archive until its turn, so memory
// stays within a few tens of MiB beyond the batch. Failures are write_track_zip's, and "The
// export was stopped." when the thread's ExportStop (export/placing.hpp) was stopped before
// the archive took its place: its stop removes the temporary file too. Before its temporary
// file is made, what killed exports left in the zip's folder is cleared
// (clear_export_leftovers); the temporary file is held (ExportLock) and begins with the
// marker's entry at once, so that no other export's clear-up removes it.
Status write_export_zip(std::string_view root_name, std::string_view track_name, const std::filesystem::path& zip_path,
                        std::span<const std::vector<std::filesystem::path>> groups, const ZipFileBatches& next,
                        Workers& workers);

// The zip export through `export_folder`: exports into a fresh folder
// "korvath-zip-{pid}-{ns since 1970}" of the system's temporary folder (created
// exclusively), packs the track folder it returns under the root name
// track_folder_name(doc.meta.name), removes that temporary folder whatever happened
// (ignoring a failed removal) and returns `zip_path` or the first error unchanged.
Result<std::filesystem::path> export_track_zip_with(const FolderExport& export_folder, Doc doc,
                                                    const HeightGrid& terrain,
                                                    const std::filesystem::path& zip_path);

// "Export as zip…": the archive export_track_zip_with(export_track_folder, ...) makes, the
// same bytes, written straight from the export's files (write_export_zip) without the
// temporary folder. Defined with the export job.
Result<std::filesystem::path> export_track_zip(Doc doc, const HeightGrid& terrain,
                                               const std::filesystem::path& zip_path);

}  // namespace korvath
