/*
 * Turns failed calls into errors, vets relative paths, and runs a background thread that keeps
 * syncing the file an export is writing. The writer announces each file through writing(); the
 * thread picks it up under the mutex and syncs it with the lock released, so the writer need not
 * wait for the disk.
 */
#include "export/export_io.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "file_io.hpp"

namespace korvath::export_io {

namespace fs = std::filesystem;

Error errno_error() { return errno_message(errno); }

bool is_plain_relative(const fs::path& path) {
    if (path.empty() || path.has_root_path()) return false;
    for (const fs::path& part : path) {
        // A trailing slash yields an empty last part, so "a/" is refused too.
        if (part.empty() || part == "." || part == "..") return false;
    }
    return true;
}

Error stopped_error() { return Error{"The export was stopped."}; }

DiskFlusher::DiskFlusher() {
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        // No thread: the closing sync does it all, as it would anyway.
    }
}

void DiskFlusher::writing(fs::path file, fs::path shown) {
    const std::lock_guard lock(mutex_);
    file_ = std::move(file);
    shown_ = std::move(shown);
    changed_ = true;
    wake_.notify_one();
}

std::optional<DiskFlusher::Failure> DiskFlusher::finish() {
    stop();
    // Needs no lock: the join has ended the thread that sets it.
    return failed_;
}

void DiskFlusher::stop() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
        wake_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
}

void DiskFlusher::run() {
    int fd = -1;
    fs::path file, shown;
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (changed_) {
            changed_ = false;
            if (fd >= 0) ::close(fd);
            fd = -1;
            file = file_;
            shown = shown_;
        }
        lock.unlock();
        // Not there yet (or gone with a failed export): tried again next time.
        if (fd < 0 && !file.empty()) fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        const int err = fd >= 0 && ::fdatasync(fd) != 0 ? errno : 0;
        lock.lock();
        // EINVAL means the descriptor does not support syncing, which is no write failure.
        if (err != 0 && err != EINVAL && !failed_) failed_ = Failure{err, shown};
        // The predicate is tested before sleeping, so a file announced during the sync is taken up
        // at once.
        wake_.wait_for(lock, kEvery, [&] { return stopping_ || changed_; });
    }
    lock.unlock();
    if (fd >= 0) ::close(fd);
}

}  // namespace korvath::export_io
