#include "geo/cache.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

#include <unistd.h>

namespace korvath {
namespace {

namespace fs = std::filesystem;

std::atomic<std::uint64_t> temp_counter{0};

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

bool is_key_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

fs::path program_cache_dir() {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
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
    const fs::path temp = parent / fmt::format(".{}-{}.tmp", static_cast<long>(getpid()), n);
    {
        std::unique_ptr<std::FILE, FileCloser> f(std::fopen(temp.c_str(), "wb"));
        if (!f) return fail("writing {}: {}", temp.string(), std::strerror(errno));
        if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size()) {
            return fail("writing {}: {}", temp.string(), std::strerror(errno));
        }
        if (std::fclose(f.release()) != 0) return fail("writing {}: {}", temp.string(), std::strerror(errno));
    }
    fs::rename(temp, target, ec);
    if (ec) return fail("writing {}: {}", target.string(), ec.message());
    return Ok{};
}

std::optional<Bytes> read_cache_file(const fs::path& path, std::uint64_t limit) {
    std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
    if (!f) return std::nullopt;
    Bytes out;
    std::uint8_t buf[65536];
    for (;;) {
        const std::size_t got = std::fread(buf, 1, sizeof buf, f.get());
        if (got > limit - out.size()) return std::nullopt;
        out.insert(out.end(), buf, buf + got);
        if (got < sizeof buf) break;
    }
    if (std::ferror(f.get())) return std::nullopt;
    return out;
}

std::string sanitize_cache_key(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (out.size() == cache_key_max_length) break;
        if (is_key_char(c)) out.push_back(c);
    }
    return out;
}

}  // namespace korvath
