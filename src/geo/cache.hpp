#pragma once
// The disk cache of downloaded tiles and the tile index: a plain folder tree holding the bytes
// exactly as downloaded. Writes go through a temporary file and a rename, so a reader never
// sees half a file and the last complete writer wins; no lock is taken. No expiry, no size
// limit: a damaged file is replaced when its decode fails on the next use.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "geo/http.hpp"
#include "result.hpp"

namespace korvath {

// The longest version key kept by sanitize_cache_key; it names a folder.
inline constexpr std::size_t cache_key_max_length = 128;

// The program's cache folder: $XDG_CACHE_HOME/korvath when that is an absolute path, else
// $HOME/.cache/korvath, else the temporary folder's "korvath". Does not create it.
std::filesystem::path program_cache_dir();

// Writes `bytes` to ".{pid}-{n}.tmp" beside `target` (n: a process-wide counter; a link
// at that name is never written through), creating missing folders, then renames it onto
// `target`. Fails with "cache path has no parent" or the system's message ("creating {}:
// {}", "writing {}: {}"). A failed write or close removes its temporary file, so a full
// disk leaves nothing behind on every load; one whose rename failed is left behind.
Status write_cache_file_atomically(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);

// The whole file, or nothing when it is missing, unreadable, not a regular file (a named
// pipe there would block its reader for ever) or larger than `limit` bytes.
std::optional<Bytes> read_cache_file(const std::filesystem::path& path, std::uint64_t limit = http_body_limit);

// `text` keeping only ASCII letters, digits and '_' (order kept), cut to
// cache_key_max_length characters.
std::string sanitize_cache_key(std::string_view text);

// The cached loaders' common order, read before download: the cache file's bytes when they
// decode; otherwise a download with http_get_with_retry, whose failure is the result; then
// the decode of the fresh bytes, whose failure is the result and leaves the cache alone;
// then the bytes, unchanged, written to the cache (a failed write is ignored).
// `decode` maps std::span<const std::uint8_t> to Result<T>.
template <class T, class Decode>
Result<T> load_cached(std::string_view url, const std::filesystem::path& cache_path,
                      const HttpSettings& http, Decode&& decode) {
    if (std::optional<Bytes> cached = read_cache_file(cache_path, http.body_limit)) {
        Result<T> r = decode(std::span<const std::uint8_t>(*cached));
        if (r) return r;
    }
    Result<Bytes> fresh = http_get_with_retry(url, http);
    if (!fresh) return std::move(fresh).take_error();
    Result<T> r = decode(std::span<const std::uint8_t>(*fresh));
    if (!r) return r;
    (void)write_cache_file_atomically(cache_path, *fresh);
    return r;
}

}  // namespace korvath
