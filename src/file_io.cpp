#include "file_io.hpp"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace korvath {
namespace {

// Writes every run to fd, retrying short writes and interrupted calls; errno on failure.
int write_all_runs(int fd, std::span<const std::span<const std::uint8_t>> runs) {
    std::vector<iovec> pending;
    for (const auto& run : runs) {
        if (!run.empty()) pending.push_back(iovec{const_cast<std::uint8_t*>(run.data()), run.size()});
    }
    std::size_t first = 0;
    while (first < pending.size()) {
        const int count = static_cast<int>(std::min<std::size_t>(pending.size() - first, IOV_MAX));
        const ssize_t n = ::writev(fd, pending.data() + first, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // Skip what was written; a partial write leaves the rest of a run for the next call.
        auto left = static_cast<std::size_t>(n);
        while (first < pending.size() && left >= pending[first].iov_len) left -= pending[first++].iov_len;
        if (left > 0) {
            pending[first].iov_base = static_cast<std::uint8_t*>(pending[first].iov_base) + left;
            pending[first].iov_len -= left;
        }
    }
    return 0;
}

// Early write-back hands the disk this much at a time: enough for large requests, soon
// enough that the disk works while the rest of a large file is made.
constexpr std::uint64_t kWriteBackStep = std::uint64_t{8} << 20;

// Starts the disk writing `size` bytes of `fd` from `offset`, without waiting for it. Only
// a hint: a failure (a file system without it) changes nothing, the later sync still writes.
void start_write_back(int fd, std::uint64_t offset, std::uint64_t size) {
#ifdef SYNC_FILE_RANGE_WRITE
    ::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(size), SYNC_FILE_RANGE_WRITE);
#else
    (void)fd;
    (void)offset;
    (void)size;
#endif
}

}  // namespace

Error errno_message(int err) { return Error{std::generic_category().message(err)}; }

Error system_error(std::error_code ec) { return Error{ec.message()}; }

Status write_file_runs(const std::filesystem::path& path, std::span<const std::span<const std::uint8_t>> runs) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return errno_message(errno);
    int err = write_all_runs(fd, runs);
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) return errno_message(err);
    return Ok{};
}

Status write_file_streamed(const std::filesystem::path& path, const std::function<Status(const ByteSink&)>& produce,
                           WriteBack write_back) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return errno_message(errno);
    // Written bytes from `handed` on are not yet handed to the disk.
    std::uint64_t written = 0, handed = 0;
    const auto hand_on = [&] {
        if (written > handed) start_write_back(fd, handed, written - handed);
        handed = written;
    };
    const ByteSink sink = [&](std::span<const std::uint8_t> piece) -> Status {
        if (const int err = write_all_runs(fd, std::span<const std::span<const std::uint8_t>>(&piece, 1)); err != 0)
            return errno_message(err);
        written += piece.size();
        if (write_back == WriteBack::Early && written - handed >= kWriteBackStep) hand_on();
        return Ok{};
    };
    // Closed however `produce` ends, a thrown exception (out of memory) included.
    Status made = [&]() -> Status {
        try {
            return produce(sink);
        } catch (...) {
            ::close(fd);
            throw;
        }
    }();
    if (made && write_back == WriteBack::Early) hand_on();
    const int closed = ::close(fd) != 0 ? errno : 0;
    if (!made) return made;
    if (closed != 0) return errno_message(closed);
    return Ok{};
}

Result<FreshFile> FreshFile::create(const std::filesystem::path& path, const std::filesystem::path& keep_mode_of) {
    // Looked at first: `keep_mode_of` may be `path` itself.
    struct stat old_file {};
    const bool keep_mode = ::stat(keep_mode_of.c_str(), &old_file) == 0 && S_ISREG(old_file.st_mode);
    // What cannot be removed (a folder) makes the exclusive open below fail instead.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != EISDIR && errno != EPERM) {
        return errno_message(errno);
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return errno_message(errno);
    if (keep_mode) ::fchmod(fd, old_file.st_mode & 07777);
    return FreshFile(fd, path);
}

FreshFile::FreshFile(FreshFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

FreshFile::~FreshFile() {
    if (fd_ < 0) return;
    ::close(fd_);
    ::unlink(path_.c_str());
}

Status FreshFile::write_runs(std::span<const std::span<const std::uint8_t>> runs) {
    assert(fd_ >= 0 && "write to a finished file");
    if (const int err = write_all_runs(fd_, runs); err != 0) return errno_message(err);
    return Ok{};
}

Status FreshFile::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    assert(fd_ >= 0 && "write to a finished file");
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_message(errno);
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return Ok{};
}

Status FreshFile::finish(std::uint64_t size) {
    assert(fd_ >= 0 && "finish of a finished file");
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return errno_message(errno);
    return finish();
}

Status FreshFile::finish() {
    assert(fd_ >= 0 && "finish of a finished file");
    int err = ::fsync(fd_) != 0 ? errno : 0;
    if (::close(std::exchange(fd_, -1)) != 0 && err == 0) err = errno;
    if (err != 0) {
        ::unlink(path_.c_str());
        return errno_message(err);
    }
    return Ok{};
}

Status write_fresh_file(const std::filesystem::path& path, std::span<const std::span<const std::uint8_t>> runs,
                        const std::filesystem::path& keep_mode_of) {
    Result<FreshFile> file = FreshFile::create(path, keep_mode_of);
    if (!file) return std::move(file).take_error();
    if (Status s = file->write_runs(runs); !s) return s;
    return file->finish();
}

Status rename_into_place(const std::filesystem::path& temp, const std::filesystem::path& target) {
    if (::rename(temp.c_str(), target.c_str()) != 0) return errno_message(errno);
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return Ok{};
}

}  // namespace korvath
