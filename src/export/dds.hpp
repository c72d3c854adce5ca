#pragma once
// DDS textures for kn5 files: block compression (BC1 "DXT1" for opaque textures, BC3
// "DXT5" with alpha) with a full mip chain, the once-per-scene registration of a texture,
// and the average colour of a texture.
//
// Two process-wide caches, each behind its own mutex that is held only for a lookup or an
// insert, never while encoding or averaging: the DDS bytes of shared textures by (name,
// alpha), and average colours by name. Both live for the whole run and are never emptied;
// two threads that miss on one key both compute it and the later insert wins.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "assets.hpp"
#include "result.hpp"
#include "vec.hpp"
#include "workers.hpp"

namespace korvath {

// One texture embedded in a kn5 file: `name` is "{TextureRef name}.dds", `bytes` a whole
// DDS file.
struct Kn5Texture {
    std::string name;
    std::vector<std::uint8_t> bytes;
};

// Textures larger than this on a side are scaled down before compression.
inline constexpr std::uint32_t max_dds_side = 2048;

// The scene's name for `texture` ("{name}.dds"), appending its DDS file to `textures` when
// the scene does not hold that name yet. The first registration of a name in a scene
// decides its compression: a later call with the other alpha flag reuses it. Shared
// textures take their bytes from the DDS cache and fill it. On an encoding error the list
// is unchanged and the error is returned as it is.
Result<std::string> register_kn5_texture(std::vector<Kn5Texture>& textures, const TextureRef& texture, bool alpha);

// The DDS file of `image`: scaled to at most max_dds_side on its longer side (sides
// rounded to nearest, triangle filter; exactly halved sides take triangle_halve), then BC1 (alpha false) or BC3 (alpha true) with
// floor(log2(max side)) + 1 mip levels down to 1 x 1, each level box-filtered from the
// one above and compressed from its own pixels; partial edge blocks repeat the edge
// pixels. Errors: "texture is {w}x{h}; both sides must be a multiple of 4" (sides after
// scaling), and "texture of {w}x{h} pixels holds {n} bytes" for an image whose pixel
// bytes do not match its sides (a zero side included).
Result<std::vector<std::uint8_t>> encode_texture_dds(const Rgba8Image& image, bool alpha);

// The triangle filter of the scale-down: each output pixel the normalised tent-weighted
// sum of the source pixels within one output pixel's width (widened by the reduction),
// edges clamped, rounded to nearest. Any sizes of at least 1.
Rgba8Image triangle_scale(const Rgba8Image& image, std::uint32_t w, std::uint32_t h);

// triangle_scale to half of both (even, non-zero) sides, the same bytes several times
// faster: at 2:1 every output pixel takes the same four taps per axis.
Rgba8Image triangle_halve(const Rgba8Image& image);

// ---- Many textures ----

// One texture to encode, with the compression its kn5 sampler gives it.
struct DdsRequest {
    TextureRef texture;
    bool alpha = false;
};

using DdsFile = std::shared_ptr<const std::vector<std::uint8_t>>;

// The DDS files of many textures, in request order, as register_kn5_texture obtains them:
// a shared texture's from the DDS cache when it is there, every other one encoded on
// `workers` (largest first, each texture on one thread, the cache lock never held while
// encoding), shared ones stored in the cache as they are done. A (name, alpha) of a shared
// texture asked for twice is encoded once. Each entry is the file or encode_texture_dds's
// error. The export and the filling of a cold cache encode through this.
std::vector<Result<DdsFile>> dds_files(std::span<const DdsRequest> requests, Workers& workers);

// Average colour (R, G, B, A in 0..1) of about 4096 pixels spread evenly in row-major
// order (every max(1, floor(w * h / 4096))-th pixel); (1, 1, 1, 1) for an image without
// pixels. Cached by the texture's name alone: two images under one name share the first
// result.
Vec4 texture_average_colour(const TextureRef& texture);

}  // namespace korvath
