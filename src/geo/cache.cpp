/*
 * Turns cache locations into bytes and back with plain file calls. The reading side answers every
 * failure with a bare nothing, because load_cached then simply downloads again, while the writing
 * side returns a message. The two sides meet only in the file system; the one piece of in-process
 * state is the counter that keeps temporary names apart.
 */
#include "geo/cache.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_io.hpp"

namespace korvath {
namespace {

namespace fs = std::filesystem;

// The process id separates processes and this counter separates writes within one, so concurrent
// writers of the same target use different temporary files.
std::atomic<std::uint64_t> temp_counter{0};

// The bytes of an open regular file, or nothing for any other kind of file, a failed
// read, or more than `limit` bytes.
std::optional<Bytes> read_regular_file(int fd, std::uint64_t limit) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (static_cast<std::uint64_t>(st.st_size) > limit) return std::nullopt;
    Bytes out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t buf[65536];
    // out.size() never exceeds limit, so the subtraction below cannot wrap: with a limit of 100
    // and 90 bytes held, a read of 11 is refused.
    for (;;) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0) {
            // A signal arrived before any byte was read; nothing is lost by asking again.
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) return out;
        // The file may grow while it is read.
        if (static_cast<std::uint64_t>(got) > limit - out.size()) return std::nullopt;
        out.insert(out.end(), buf, buf + got);
    }
}

bool is_key_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

fs::path program_cache_dir() {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    // A relative path is passed over, since the cache would then move with the working directory.
    if (xdg != nullptr && xdg[0] == '/') return fs::path(xdg) / "korvath";
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return fs::path(home) / ".cache" / "korvath";
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec || tmp.empty()) tmp = "/tmp";
    return tmp / "korvath";
}

Status write_cache_file_atomically(const fs::path& target, std::span<const std::uint8_t> bytes) {
    const fs::path parent = target.parent_path();
    if (parent.empty()) return fail("cache path has no parent");
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail("creating {}: {}", parent.string(), ec.message());

    const std::uint64_t n = temp_counter.fetch_add(1);
    // The temporary sits in the target's own folder because a rename cannot cross file systems.
    const fs::path temp = parent / fmt::format(".{}-{}.tmp", static_cast<long>(getpid()), n);
    if (Status written = write_file_runs(temp, std::span(&bytes, 1)); !written) {
        ::unlink(temp.c_str());
        return fail("writing {}: {}", temp.string(), written.error());
    }
    fs::rename(temp, target, ec);
    if (ec) return fail("writing {}: {}", target.string(), ec.message());
    return Ok{};
}

std::optional<Bytes> read_cache_file(const fs::path& path, std::uint64_t limit) {
    // Non-blocking: opening a named pipe would otherwise wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<Bytes> out = read_regular_file(fd, limit);
    ::close(fd);
    return out;
}

std::string sanitize_cache_key(std::string_view text) {
    std::string out;
    for (char c : text) {
        // The length counts kept characters only: "v1.2/a" becomes "v12a". Text without any kept
        // character gives an empty key.
        if (out.size() == cache_key_max_length) break;
        if (is_key_char(c)) out.push_back(c);
    }
    return out;
}

}  // namespace korvath
