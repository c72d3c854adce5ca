#pragma once
// The author's own pictures, stored inside the project: a PNG or JPEG is brought to at most
// 2048 pixels on its longer side and to sides that are multiples of 4, encoded again (JPEG
// at quality 90 for photographs, PNG otherwise), named by a hash of those bytes and kept as
// Base64 text in a PackedImage. Scene builds turn a stored picture back into pixels once
// per run through a process-wide cache.
//
// Also here: the small codecs the store is made of (FNV-1a 64, Base64) and a separable
// Lanczos-3 resampler.

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "doc.hpp"
#include "image_codec.hpp"
#include "result.hpp"

namespace korvath {

// Longest side an imported picture keeps.
inline constexpr std::uint32_t kMaxImportedImageSide = 2048;

// Longest side a stored picture may have when it is decoded: a project file could declare
// any size in a few bytes, and the decoded pixels stay cached for the run. Import writes at
// most kMaxImportedImageSide; past this the placeholder is drawn.
inline constexpr std::uint32_t kMaxStoredImageSide = 4096;

// The picture in `bytes` (a file's contents) made ready for the project: recognised by its
// first bytes, decoded, scaled down with Lanczos-3 to at most 2048 pixels on the longer side
// (sides at least 4), sides rounded down to multiples of 4, encoded (JPEG at quality 90
// without alpha when it came as JPEG, else PNG with alpha), `id` the 16 lowercase hex digits
// of FNV-1a 64 of the encoded bytes, `data` their Base64, `name` stored as given (the file
// name with its extension). Errors: "not a PNG or JPEG image"; "could not read {name}" with
// the decoder's error as its cause; the encoder's error.
Result<PackedImage> import_user_image(std::string_view name, std::span<const std::uint8_t> bytes);

// The pixels of a stored picture, decoded once per run and id: ASCII white space in `data`
// is ignored; damaged Base64, undecodable bytes or a side past kMaxStoredImageSide give the
// 4 x 4 magenta placeholder. Sides are multiples of 4. Never fails; any thread.
SharedImage decode_stored_image(const PackedImage& image);

// The same decoding without the cache (what a first request costs).
Rgba8Image decode_packed_image(const PackedImage& image);

// The decoded pictures by image id, never emptied. Its lock is held only to look up and to
// insert, never while decoding; of two racing decodes of one id the later insert stays.
struct StoredImageCache {
    std::mutex mutex;
    std::unordered_map<std::string, SharedImage> images;
};
StoredImageCache& stored_image_cache();

// `text` without the bytes 0x20, 0x09, 0x0A, 0x0C and 0x0D.
std::string strip_ascii_whitespace(std::string_view text);

// FNV-1a 64 (offset basis 14695981039346656037, prime 1099511628211).
std::uint64_t fnv1a_64(std::span<const std::uint8_t> bytes);

// Standard Base64 (A-Z, a-z, 0-9, "+", "/") with "=" padding and no line breaks.
std::string base64_encode(std::span<const std::uint8_t> bytes);

// Decodes canonical Base64: a length that is a multiple of 4, only the alphabet, "=" only as
// the last one or two characters. None for anything else (white space included).
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// `image` resampled to width x height (each at least 1) with a separable Lanczos-3 filter
// (sinc(x) sinc(x / 3), |x| < 3, stretched by the scale on a shrinking axis), edges
// clamped, every channel on its own. A malformed image gives the placeholder.
Rgba8Image resize_lanczos3(const Rgba8Image& image, std::uint32_t width, std::uint32_t height);

}  // namespace korvath
