// Placing a staged export with its record on disk. Sections:
//   steps and small file operations   the test seam, lstat, renames that never replace
//   the record                        its text (paths %-escaped), its checks against the disk
//   the folder lock                   one placing or recovery per track folder at a time
//   running a record                  where it got to, whether it can go on or back, the moves
//   placing and recovery              planning the moves, then the record's run
//   exports under way                 their locks, and the clean-up of what killed ones left
//   stopping                          the stop of the exports of a closing window
#include "export/placing.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "export/track.hpp"
#include "file_io.hpp"

namespace korvath {

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------------------
// steps and small file operations

std::mutex g_hook_mutex;
PlacingStepHook g_hook;

// Whether the next step may run (the test seam's cut says no).
bool next_step() {
    PlacingStepHook hook;
    {
        std::lock_guard lock(g_hook_mutex);
        hook = g_hook;
    }
    return !hook || hook();
}

std::error_code errno_code(int e) { return {e, std::generic_category()}; }

// Whether something is at `path` (a link counts, never followed); an error other than a
// missing entry fails.
Result<bool> present(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return errno_message(errno);
}

bool is_real_folder(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Renames `from` to `to` unless something is at `to`: a move never replaces anything.
std::error_code move_entry(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return errno_code(errno);
    // A file system without the flag: looked at first, which is as good while no one else
    // writes there.
    Result<bool> taken = present(to);
    if (!taken) return std::make_error_code(std::errc::io_error);
    if (*taken) return std::make_error_code(std::errc::file_exists);
    if (::rename(from.c_str(), to.c_str()) != 0) return errno_code(errno);
    return {};
}

void sync_folder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Every file and folder below `folder` (and it) reaches the disk, so that what the record
// moves in is whole after a power cut. Links are not followed.
Status sync_tree(const fs::path& folder) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::file_status st = it->symlink_status(ec);
        if (ec) break;
        if (!fs::is_regular_file(st) && !fs::is_directory(st)) continue;
        const int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return write_file_context(Status(errno_message(errno)), it->path());
        const int err = ::fsync(fd) != 0 ? errno : 0;
        ::close(fd);
        if (err != 0 && err != EINVAL) return write_file_context(Status(errno_message(err)), it->path());
    }
    if (ec) return system_error(ec);
    sync_folder(folder);
    return Ok{};
}

// Removes `path`: a link alone (never what it points at), a folder with its contents;
// nothing there is no failure.
std::error_code remove_entry_if_present(const fs::path& path) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(path, ec);
    if (ec) return ec == std::errc::no_such_file_or_directory ? std::error_code{} : ec;
    if (fs::is_directory(st)) {
        fs::remove_all(path, ec);
    } else {
        fs::remove(path, ec);
    }
    return ec;
}

// ---------------------------------------------------------------------------------------
// the record
//
//   korvath placing 1
//   staging .korvath-new
//   aside .korvath-old
//   out t.kn5              t.kn5 into the aside folder
//   in t.kn5               the staged t.kn5 into its place
//   ...
//   end
//
// Paths are components joined by "/"; every byte but ASCII letters, digits, ".", "_" and
// "-" is written "%XX" (upper-case hex), so that any file name fits on its line.

constexpr std::string_view kRecordHeader = "korvath placing 1";
constexpr std::string_view kRecordTemp = ".korvath-placing.tmp";
constexpr std::size_t kMaxRecordBytes = std::size_t{16} << 20;

struct Move {
    bool out = false;  // the earlier entry into the aside folder; else the staged one in
    fs::path rel;      // inside the track folder (and the same inside the staging and aside folders)
};

struct Record {
    fs::path staging;  // names of folders directly inside the track folder
    fs::path aside;
    std::vector<Move> moves;
};

bool plain_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

std::string encode_path(const fs::path& path) {
    std::string out;
    for (const fs::path& part : path) {
        if (!out.empty()) out += '/';
        for (const unsigned char c : part.native()) {
            if (plain_byte(c)) {
                out += static_cast<char>(c);
            } else {
                out += fmt::format("%{:02X}", c);
            }
        }
    }
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A plain relative path, or none: no empty, "." or ".." component, no NUL.
std::optional<fs::path> decode_path(std::string_view text) {
    fs::path out;
    std::string part;
    const auto end_part = [&]() -> bool {
        if (part.empty() || part == "." || part == "..") return false;
        out /= part;
        part.clear();
        return true;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '/') {
            if (!end_part()) return std::nullopt;
        } else if (c == '%') {
            if (i + 2 >= text.size()) return std::nullopt;
            const int hi = hex_digit(text[i + 1]), lo = hex_digit(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            const char byte = static_cast<char>(hi * 16 + lo);
            if (byte == '\0' || byte == '/') return std::nullopt;
            part += byte;
            i += 2;
        } else if (plain_byte(static_cast<unsigned char>(c))) {
            part += c;
        } else {
            return std::nullopt;
        }
    }
    if (!end_part()) return std::nullopt;
    return out;
}

std::string record_text(const Record& record) {
    std::string text = fmt::format("{}\nstaging {}\naside {}\n", kRecordHeader, encode_path(record.staging),
                                   encode_path(record.aside));
    for (const Move& m : record.moves) text += fmt::format("{} {}\n", m.out ? "out" : "in", encode_path(m.rel));
    text += "end\n";
    return text;
}

bool is_prefix_of(const fs::path& a, const fs::path& b) {
    auto ia = a.begin(), ib = b.begin();
    for (; ia != a.end(); ++ia, ++ib) {
        if (ib == b.end() || *ia != *ib) return false;
    }
    return true;
}

// The record's text read by its form alone: what it names stays inside the track folder
// and touches neither the marker, the record nor the two folders of the placing.
Result<Record> parse_record(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        if (nl == std::string_view::npos) return Error{"it ends in the middle of a line"};
        lines.push_back(text.substr(0, nl));
        text.remove_prefix(nl + 1);
    }
    if (lines.size() < 4 || lines[0] != kRecordHeader) return Error{"it is not a placing record"};
    if (lines.back() != "end") return Error{"it has no end"};
    Record record;
    const auto folder_line = [&](std::string_view line, std::string_view key, std::string_view prefix,
                                 fs::path& out) -> bool {
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ' ') return false;
        const std::optional<fs::path> name = decode_path(line.substr(key.size() + 1));
        if (!name || std::distance(name->begin(), name->end()) != 1 || !name->native().starts_with(prefix)) return false;
        out = *name;
        return true;
    };
    if (!folder_line(lines[1], "staging", kStagingPrefix, record.staging)) return Error{"line 2 names no staging folder"};
    if (!folder_line(lines[2], "aside", kAsidePrefix, record.aside)) return Error{"line 3 names no aside folder"};

    const std::set<fs::path> reserved{record.staging, record.aside, fs::path(kExportMarker), fs::path(kPlacingRecord),
                                      fs::path(kRecordTemp)};
    std::map<fs::path, std::pair<bool, bool>> seen;  // out, in
    for (std::size_t i = 3; i + 1 < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const bool out = line.starts_with("out ");
        if (!out && !line.starts_with("in ")) return fail("line {} is no move", i + 1);
        const std::optional<fs::path> rel = decode_path(line.substr(out ? 4 : 3));
        if (!rel || reserved.contains(*rel->begin())) return fail("line {} names a path the placing never moves", i + 1);
        auto& [was_out, was_in] = seen[*rel];
        // Each path goes out at most once, before the staged one comes in at most once.
        if ((out && (was_out || was_in)) || (!out && was_in)) return fail("line {} moves a path twice", i + 1);
        (out ? was_out : was_in) = true;
        record.moves.push_back({out, *rel});
    }
    // No moved path lies inside another: each moves on its own, whatever moved before.
    for (auto it = seen.begin(); it != seen.end(); ++it) {
        const auto next = std::next(it);
        if (next != seen.end() && is_prefix_of(it->first, next->first)) {
            return fail("it moves {} and a path inside it", encode_path(it->first));
        }
    }
    return record;
}

struct Placing {
    fs::path track;
    fs::path staging;  // full paths
    fs::path aside;
    std::vector<Move> moves;

    fs::path from(const Move& m) const { return m.out ? track / m.rel : staging / m.rel; }
    fs::path to(const Move& m) const { return m.out ? aside / m.rel : track / m.rel; }
};

// Nothing on the way to `rel` below `base` is a link (nor anything but a folder): a move
// never reaches outside the track folder.
bool real_folders_on_the_way(const fs::path& base, const fs::path& rel) {
    fs::path at = base;
    for (const fs::path& part : rel.parent_path()) {
        at /= part;
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) return errno == ENOENT;
        if (!S_ISDIR(st.st_mode)) return false;
    }
    return true;
}

// The record's paths against the disk: the two folders are real folders, nothing on the
// way is a link, and what goes out without something staged in its place is earlier output.
Status check_on_disk(const Placing& p) {
    if (!is_real_folder(p.staging) || !is_real_folder(p.aside)) return Error{"its folders are not there"};
    std::set<fs::path> coming_in;
    for (const Move& m : p.moves) {
        if (!m.out) coming_in.insert(m.rel);
    }
    for (const Move& m : p.moves) {
        for (const fs::path* base : {&p.track, &p.staging, &p.aside}) {
            if (!real_folders_on_the_way(*base, m.rel)) return fail("the way to {} passes a link", encode_path(m.rel));
        }
        if (!m.out || coming_in.contains(m.rel)) continue;
        if (std::distance(m.rel.begin(), m.rel.end()) != 1) return fail("{} is no earlier output", encode_path(m.rel));
        Result<bool> here = present(p.track / m.rel);
        if (!here) return std::move(here).take_error();
        const fs::path at = *here ? p.track / m.rel : p.aside / m.rel;
        std::error_code ec;
        const Result<bool> at_there = present(at);
        if (at_there && *at_there && !is_earlier_output(at, fs::is_directory(fs::status(at, ec)))) {
            return fail("{} is no earlier output", encode_path(m.rel));
        }
    }
    return Ok{};
}

// ---------------------------------------------------------------------------------------
// the folder lock

constexpr std::chrono::seconds kLockWait{60};

// An exclusive lock on the track folder for one placing or recovery, so that no two (of
// any process) run there at once; the system drops it when its holder dies. A file system
// without locks goes without.
class FolderLock {
public:
    static Result<FolderLock> take(const fs::path& folder) {
        FolderLock lock;
        lock.fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (lock.fd_ < 0) return read_file_context(Status(errno_message(errno)), folder).take_error();
        const auto until = std::chrono::steady_clock::now() + kLockWait;
        while (::flock(lock.fd_, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR) continue;
            if (errno != EWOULDBLOCK) break;
            // Another export's renames take a moment; a holder stuck for a minute is no
            // reason to hang.
            if (std::chrono::steady_clock::now() > until) {
                return fail("Another export is putting its files into {}. Export again once it has finished.",
                            folder.string());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return lock;
    }
    // One try: none while another holds it (or the folder cannot be opened).
    static std::optional<FolderLock> try_take(const fs::path& folder) {
        FolderLock lock;
        lock.fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (lock.fd_ < 0) return std::nullopt;
        int r = 0;
        while ((r = ::flock(lock.fd_, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
        }
        if (r != 0 && errno == EWOULDBLOCK) return std::nullopt;
        return lock;
    }
    FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FolderLock& operator=(FolderLock&&) = delete;
    ~FolderLock() {
        if (fd_ >= 0) ::close(fd_);
    }

private:
    FolderLock() = default;
    int fd_ = -1;
};

// ---------------------------------------------------------------------------------------
// running a record

// How many moves are done: they run in order, each at once, so it is the first whose
// target is not there.
Result<std::size_t> moves_done(const Placing& p) {
    for (std::size_t i = 0; i < p.moves.size(); ++i) {
        Result<bool> there = present(p.to(p.moves[i]));
        if (!there) return std::move(there).take_error();
        if (!*there) return i;
    }
    return p.moves.size();
}

// Whether the moves from `done` on (forwards) or those before it (backwards, last first)
// can all run: each one's source there and its target free when its turn comes.
Result<bool> can_run(const Placing& p, std::size_t done, bool forwards) {
    std::map<fs::path, bool> moved;  // what the moves before in this run changed
    const auto is_there = [&](const fs::path& path) -> Result<bool> {
        if (auto it = moved.find(path); it != moved.end()) return it->second;
        return present(path);
    };
    // `base / rel`'s folder must be there for the move to land, unless it is `base` itself.
    const auto can_move = [&](const fs::path& from, const fs::path& to, const fs::path* base,
                              const fs::path& rel) -> Result<bool> {
        Result<bool> src = is_there(from);
        if (!src) return src;
        Result<bool> dst = is_there(to);
        if (!dst) return dst;
        if (!*src || *dst) return false;
        if (base != nullptr && rel.has_parent_path() && !is_real_folder(*base / rel.parent_path())) return false;
        moved[from] = false;
        moved[to] = true;
        return true;
    };
    if (forwards) {
        for (std::size_t i = done; i < p.moves.size(); ++i) {
            const Move& m = p.moves[i];
            // The aside folder's inner folders are made as needed.
            Result<bool> ok = can_move(p.from(m), p.to(m), m.out ? nullptr : &p.track, m.rel);
            if (!ok || !*ok) return ok;
        }
    } else {
        for (std::size_t i = done; i-- > 0;) {
            const Move& m = p.moves[i];
            Result<bool> ok = can_move(p.to(m), p.from(m), m.out ? &p.track : &p.staging, m.rel);
            if (!ok || !*ok) return ok;
        }
    }
    return true;
}

// One move forwards; a moved-out entry's folders inside the aside folder are made first.
std::error_code move_forwards(const Placing& p, const Move& m) {
    if (m.out && m.rel.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(p.aside / m.rel.parent_path(), ec);
        if (ec) return ec;
    }
    return move_entry(p.from(m), p.to(m));
}

// The message of a move forwards that failed, as placing the file or folder would say it.
Error forwards_error(const Placing& p, const Move& m, std::error_code ec) {
    if (m.out) return system_error(ec);
    std::error_code st;
    const bool folder = fs::is_directory(fs::symlink_status(p.from(m), st));
    Status failed = system_error(ec);
    return folder ? create_parent_context(std::move(failed), p.to(m)).take_error()
                  : write_file_context(std::move(failed), p.to(m)).take_error();
}

struct Run {
    std::size_t done = 0;  // moves done when it ended
    bool cut = false;
    std::optional<Error> error;
};

Run run_forwards(const Placing& p, std::size_t done) {
    for (; done < p.moves.size(); ++done) {
        if (!next_step()) return {done, true, std::nullopt};
        if (std::error_code ec = move_forwards(p, p.moves[done])) return {done, false, forwards_error(p, p.moves[done], ec)};
    }
    return {done, false, std::nullopt};
}

Run run_backwards(const Placing& p, std::size_t done) {
    for (; done > 0; --done) {
        if (!next_step()) return {done, true, std::nullopt};
        const Move& m = p.moves[done - 1];
        if (std::error_code ec = move_entry(p.to(m), p.from(m))) return {done, false, system_error(ec)};
    }
    return {0, false, std::nullopt};
}

// After a whole run: the moves reach the disk, then the record goes, then the aside and
// staging folders (the record first: without their content a record would be read wrongly).
// `forwards`: a failure to remove the aside folder is the result.
PlacingOutcome finish(const Placing& p, bool forwards) {
    std::set<fs::path> folders{p.track, p.staging, p.aside};
    for (const Move& m : p.moves) {
        folders.insert(p.from(m).parent_path());
        folders.insert(p.to(m).parent_path());
    }
    for (const fs::path& f : folders) sync_folder(f);
    if (!next_step()) return {Ok{}, true};
    const fs::path record = p.track / kPlacingRecord;
    if (::unlink(record.c_str()) != 0 && errno != ENOENT) return {errno_message(errno)};
    sync_folder(p.track);
    if (!next_step()) return {Ok{}, true};
    const std::error_code aside_gone = remove_entry_if_present(p.aside);
    if (!next_step()) return {Ok{}, true};
    (void)remove_entry_if_present(p.staging);
    if (forwards && aside_gone) return {system_error(aside_gone)};
    return {Ok{}};
}

std::string leftovers_hint() {
    return fmt::format("Its files are in the folders \"{}…\" and \"{}…\" there: put back what the game needs, then "
                       "remove \"{}\" to export there again.",
                       kAsidePrefix, kStagingPrefix, kPlacingRecord);
}

// The record's run from where it got to: on when it can go on, else back.
PlacingOutcome run_record(const Placing& p) {
    const auto stuck = [&](std::string why) -> PlacingOutcome {
        return {fail("An export into {} was cut short and can be neither finished nor undone ({}). {}", p.track.string(),
                     why, leftovers_hint())};
    };
    Result<std::size_t> done = moves_done(p);
    if (!done) return stuck(done.error());
    Result<bool> on = can_run(p, *done, true);
    if (!on) return stuck(on.error());
    if (*on) {
        Run run = run_forwards(p, *done);
        if (run.cut) return {Ok{}, true};
        if (!run.error) return finish(p, true);
        done = run.done;
    }
    Result<bool> back = can_run(p, *done, false);
    if (!back) return stuck(back.error());
    if (!*back) return stuck("some of its files are missing");
    Run run = run_backwards(p, *done);
    if (run.cut) return {Ok{}, true};
    if (run.error) return stuck(run.error->message);
    return finish(p, false);
}

// A placing cut short in `track` put right; the caller holds the lock.
PlacingOutcome recover_locked(const fs::path& track) {
    // A record that never took its name: its placing never began.
    (void)::unlink((track / kRecordTemp).c_str());
    const fs::path path = track / kPlacingRecord;
    const auto unusable = [&](std::string why) -> PlacingOutcome {
        return {fail("An export into {} was cut short and its record \"{}\" can't be used ({}). {}", track.string(),
                     kPlacingRecord, why, leftovers_hint())};
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return {Ok{}};
        return unusable(errno_code(errno).message());
    }
    std::string text;
    struct stat st {};
    int err = 0;
    if (::fstat(fd, &st) != 0) {
        err = errno;
    } else if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxRecordBytes) {
        err = -1;
    } else {
        text.resize(static_cast<std::size_t>(st.st_size));
        std::size_t have = 0;
        while (have < text.size()) {
            const ssize_t n = ::read(fd, text.data() + have, text.size() - have);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                err = n < 0 ? errno : -1;
                break;
            }
            have += static_cast<std::size_t>(n);
        }
    }
    ::close(fd);
    if (err > 0) return unusable(errno_code(err).message());
    if (err < 0) return unusable("it is no plain file of at most 16 MiB, or changed while it was read");
    Result<Record> record = parse_record(text);
    if (!record) return unusable(record.error());
    const Placing p{track, track / record->staging, track / record->aside, std::move(record->moves)};
    if (Status s = check_on_disk(p); !s) return unusable(s.error());
    return run_record(p);
}

// ---------------------------------------------------------------------------------------
// placing and recovery

// The moves that put `staging/rel` in place, as writing it there would: into a missing
// place as a whole, over a file or a link after that went aside, into a folder entry by
// entry. `gone` are the names that go aside first.
Status plan_into(const Placing& p, const fs::path& rel, const std::set<fs::path>& gone, std::vector<Move>& moves) {
    const fs::path src = p.staging / rel, dst = p.track / rel;
    std::error_code ec;
    const bool src_is_folder = fs::is_directory(fs::symlink_status(src, ec));
    const auto place_failed = [&](std::error_code cause) -> Status {
        Status s = system_error(cause);
        return src_is_folder ? create_parent_context(std::move(s), dst) : write_file_context(std::move(s), dst);
    };
    const fs::file_status here =
        gone.contains(rel) ? fs::file_status(fs::file_type::not_found) : fs::symlink_status(dst, ec);
    if (here.type() == fs::file_type::not_found) {
        moves.push_back({false, rel});
        return Ok{};
    }
    // A link goes aside and the staged entry takes its place: merging into a linked folder
    // would replace, and then delete, files outside the track folder.
    if (fs::is_symlink(here)) {
        moves.push_back({true, rel});
        moves.push_back({false, rel});
        return Ok{};
    }
    const bool dst_is_folder = fs::is_directory(here);
    if (src_is_folder != dst_is_folder) {
        return place_failed(std::make_error_code(src_is_folder ? std::errc::file_exists : std::errc::is_a_directory));
    }
    if (!src_is_folder) {
        moves.push_back({true, rel});
        moves.push_back({false, rel});
        return Ok{};
    }
    std::vector<fs::path> children;
    for (fs::directory_iterator it(src, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        children.push_back(it->path().filename());
    }
    if (ec) return place_failed(ec);
    for (const fs::path& child : children) {
        if (Status s = plan_into(p, rel / child, gone, moves); !s) return s;
    }
    return Ok{};
}

PlacingOutcome place_locked(const fs::path& track, const fs::path& staging) {
    if (PlacingOutcome before = recover_locked(track); before.cut || !before.status) return before;
    Result<fs::path> aside = create_fresh_folder(track, kAsidePrefix);
    if (!aside) return {std::move(aside).take_error()};
    Placing p{track, staging, *aside, {}};
    const auto unplaced = [&](Error e) -> PlacingOutcome {
        (void)remove_entry_if_present(p.aside);
        (void)remove_entry_if_present(p.staging);
        return {std::move(e)};
    };
    std::set<fs::path> gone;
    for (const fs::path& old : earlier_output(track, {staging.filename(), aside->filename()})) {
        p.moves.push_back({true, old.filename()});
        gone.insert(old.filename());
    }
    std::vector<fs::path> top;
    std::error_code ec;
    for (fs::directory_iterator it(staging, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        top.push_back(it->path().filename());
    }
    if (ec) return unplaced(system_error(ec));
    for (const fs::path& name : top) {
        if (Status s = plan_into(p, name, gone, p.moves); !s) return unplaced(std::move(s).take_error());
    }
    if (Status s = sync_tree(staging); !s) return unplaced(std::move(s).take_error());

    if (!next_step()) return {Ok{}, true};
    const std::string text = record_text({staging.filename(), aside->filename(), p.moves});
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    const fs::path temp = track / kRecordTemp;
    Status written = write_file_context(write_fresh_file(temp, std::span(&bytes, 1), temp), temp);
    if (written) written = write_file_context(rename_into_place(temp, track / kPlacingRecord), track / kPlacingRecord);
    if (!written) {
        (void)::unlink(temp.c_str());
        return unplaced(std::move(written).take_error());
    }

    Run run = run_forwards(p, 0);
    if (run.cut) return {Ok{}, true};
    if (!run.error) return finish(p, true);
    // Everything moved goes back; what cannot stays with the record for the next export.
    Run back = run_backwards(p, run.done);
    if (back.cut) return {Ok{}, true};
    if (back.error) return {std::move(*run.error)};
    PlacingOutcome undone = finish(p, false);
    if (undone.cut) return undone;
    return {std::move(*run.error)};
}

}  // namespace

bool is_earlier_output(const fs::path& entry, bool is_folder) {
    // Raw bytes: replacing invalid UTF-8 never touches the ASCII bytes these rules test.
    const std::string name = entry.filename().native();
    if (is_folder) {
        if (name == "data" || name == "ai" || name == "ui") return true;
        // Another export's staging folder, while it fills it, is that export's.
        if (name.starts_with(kStagingPrefix)) return !held_by_an_export(entry);
        if (name.starts_with(kAsidePrefix)) return true;
        std::error_code ec;
        return fs::exists(entry / "ai" / "fast_lane.ai", ec);
    }
    return name.ends_with(".kn5") || (name.starts_with("models") && name.ends_with(".ini")) || name == "map.png";
}

std::vector<fs::path> earlier_output(const fs::path& folder, const std::vector<fs::path>& skip) {
    std::vector<fs::path> found;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return found;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& p = it->path();
        if (std::find(skip.begin(), skip.end(), p.filename()) != skip.end()) continue;
        std::error_code st_ec;
        const fs::file_status st = fs::status(p, st_ec);  // through links
        if (st_ec && st.type() != fs::file_type::not_found) continue;  // unreadable: skipped
        if (is_earlier_output(p, fs::is_directory(st))) found.push_back(p);
    }
    return found;
}

Status recover_export_folder(const fs::path& track_folder) {
    std::error_code ec;
    if (!fs::is_directory(track_folder, ec)) return Ok{};
    Result<FolderLock> lock = FolderLock::take(track_folder);
    if (!lock) return std::move(lock).take_error();
    PlacingOutcome done = recover_locked(track_folder);
    if (done.cut) return Error{"the recovery was cut short"};
    return std::move(done.status);
}

PlacingOutcome place_staged_export(const fs::path& track_folder, const fs::path& staging) {
    Result<FolderLock> lock = FolderLock::take(track_folder);
    if (!lock) return {std::move(lock).take_error()};
    return place_locked(track_folder, staging);
}

void set_placing_step_hook(PlacingStepHook hook) {
    std::lock_guard lock(g_hook_mutex);
    g_hook = std::move(hook);
}

// ---------------------------------------------------------------------------------------
// exports under way

namespace {

// What a killed export left inside the track folder `track`, unless a placing runs there
// or a cut one needs it.
void clear_track_leftovers(const fs::path& track) {
    struct stat st {};
    if (::lstat((track / kExportMarker).c_str(), &st) != 0) return;  // no track folder of ours
    const std::optional<FolderLock> lock = FolderLock::try_take(track);
    if (!lock) return;
    if (::lstat((track / kPlacingRecord).c_str(), &st) == 0 || errno != ENOENT) return;
    std::error_code ec;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(track, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        entries.push_back(it->path());
    }
    for (const fs::path& entry : entries) {
        const std::string name = entry.filename().native();
        if (::lstat(entry.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode) && ((name.starts_with(kStagingPrefix) && !held_by_an_export(entry)) ||
                                    name.starts_with(kAsidePrefix))) {
            fs::remove_all(entry, ec);  // links inside are removed, never followed
        } else if (S_ISREG(st.st_mode) && name == kRecordTemp) {
            (void)::unlink(entry.c_str());
        }
    }
}

// Removes `path` when it is the temporary zip of a killed export: no export holds it, and it
// begins as an export's archive does.
void clear_zip_leftover(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    int r = 0;
    while ((r = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    // Held from here on, so no export takes up this file while it is looked at.
    if (r == 0 || errno != EWOULDBLOCK) {
        std::vector<std::uint8_t> head(kZipHeadBytes);
        const ssize_t n = ::pread(fd, head.data(), head.size(), 0);
        struct stat opened {}, named {};
        if (n > 0 && ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
            begins_as_export_zip(std::span(head).first(static_cast<std::size_t>(n))) &&
            ::lstat(path.c_str(), &named) == 0 && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
            (void)::unlink(path.c_str());
        }
    }
    ::close(fd);
}

}  // namespace

ExportLock ExportLock::hold(const fs::path& path) {
    ExportLock lock;
    lock.fd_ = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (lock.fd_ >= 0) {
        // A clean-up looking at it holds it for a moment.
        while (::flock(lock.fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    return lock;
}

ExportLock::ExportLock(ExportLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ExportLock& ExportLock::operator=(ExportLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

ExportLock::~ExportLock() {
    if (fd_ >= 0) ::close(fd_);
}

bool held_by_an_export(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int r = 0;
    while ((r = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    const bool held = r != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

Result<StagingFolder> create_staging_folder(const fs::path& track_folder) {
    // Under the folder's lock: a placing lists the folder only while it holds it, so it
    // never meets this folder made but not yet locked.
    Result<FolderLock> lock = FolderLock::take(track_folder);
    if (!lock) return std::move(lock).take_error();
    Result<fs::path> made = create_fresh_folder(track_folder, kStagingPrefix);
    if (!made) return std::move(made).take_error();
    StagingFolder staging{std::move(made).value(), {}};
    staging.lock = ExportLock::hold(staging.path);
    return staging;
}

void clear_export_leftovers(const fs::path& destination) {
    std::error_code ec;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(destination, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        entries.push_back(it->path());
    }
    for (const fs::path& entry : entries) {
        struct stat st {};
        if (::lstat(entry.c_str(), &st) != 0) continue;
        if (S_ISREG(st.st_mode) && entry.filename().native().ends_with(".zip.tmp")) {
            clear_zip_leftover(entry);
        } else if (S_ISDIR(st.st_mode)) {
            clear_track_leftovers(entry);
        }
    }
}

// ---------------------------------------------------------------------------------------
// stopping

void ExportStop::stop() {
    std::vector<fs::path> building;
    {
        std::unique_lock lock(mutex_);
        stopped_ = true;
        idle_.wait(lock, [&] { return placing_ == 0; });
        building.swap(staging_);
    }
    for (const fs::path& folder : building) {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
}

bool ExportStop::stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

bool ExportStop::begin_placing(const fs::path& staging) {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    ++placing_;
    std::erase(staging_, staging);
    return true;
}

void ExportStop::end_placing() {
    std::lock_guard lock(mutex_);
    --placing_;
    idle_.notify_all();
}

bool ExportStop::building(const fs::path& staging) {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    staging_.push_back(staging);
    return true;
}

void ExportStop::built(const fs::path& staging) {
    std::lock_guard lock(mutex_);
    std::erase(staging_, staging);
}

namespace {
thread_local std::shared_ptr<ExportStop> t_export_stop;
}  // namespace

ExportStopScope::ExportStopScope(std::shared_ptr<ExportStop> stop) : before_(std::exchange(t_export_stop, std::move(stop))) {}

ExportStopScope::~ExportStopScope() { t_export_stop = std::move(before_); }

const std::shared_ptr<ExportStop>& current_export_stop() { return t_export_stop; }

}  // namespace korvath
