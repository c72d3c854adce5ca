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
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assets.hpp"
#include "result.hpp"
#include "vec.hpp"
#include "workers.hpp"

namespace korvath {

// A whole DDS file, shared and never changed.
using DdsFile = std::shared_ptr<const std::vector<std::uint8_t>>;

// One texture embedded in a kn5 file: `name` is "{TextureRef name}.dds", `bytes` a whole
// DDS file (never null), shared with the DDS cache rather than copied into every scene.
struct Kn5Texture {
    std::string name;
    DdsFile bytes;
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

// `image` scaled down as encode_texture_dds scales it before compression, or none when no
// side passes max_dds_side. The glTF import brings model pictures to this size as it decodes
// them, so the export finds them ready and writes the same bytes.
std::optional<Rgba8Image> scaled_for_dds(const Rgba8Image& image);

// scaled_for_dds of a picture that arrives one row at a time, top to bottom: the same
// bytes, while only the few source rows the next output row weighs are held (some 17 rows
// at the largest reduction). A decoder fills it so that a picture larger than the export
// writes is never held at full size.
class DdsRowScaler final : public RowReducer {
public:
    // For a picture of width x height pixels, at least one side past max_dds_side.
    DdsRowScaler(std::uint32_t width, std::uint32_t height);
    ~DdsRowScaler() override;
    // The next source row, width * 4 bytes.
    void push_row(const std::uint8_t* rgba) override;
    // The scaled picture, once all `height` rows came.
    Rgba8Image take() override;

private:
    struct State;
    std::unique_ptr<State> s_;
};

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

// The DDS files of many textures, in request order, as register_kn5_texture obtains them:
// a shared texture's from the DDS cache when it is there, every other one encoded on
// `workers` (largest first, each texture on one thread, the cache lock never held while
// encoding), shared ones stored in the cache as they are done. A (name, alpha) of a shared
// texture asked for twice is encoded once. Each entry is the file or encode_texture_dds's
// error. The export and the filling of a cold cache encode through this.
std::vector<Result<DdsFile>> dds_files(std::span<const DdsRequest> requests, Workers& workers);

// ---- Ready-made files ----
//
// The build encodes the textures every export may need (the library's and the tree
// impostors) ahead of time and compiles them into the editor as one pack, because encoding
// them is most of the first export of a session. Installed, the pack stands behind the DDS
// cache: a shared texture missing from the cache takes its file from the pack when the
// pack holds its (name, alpha), before anything is encoded. The pack holds
// encode_texture_dds's bytes of the very images those names stand for, so an export is the
// same byte for byte with or without it.

// One file of a pack: the texture's name and compression, and its DDS bytes.
struct DdsPackEntry {
    std::string name;
    bool alpha = false;
    DdsFile bytes;
};

// The pack of `entries`; equal files are stored once. Little-endian: "KDDS", u32 file
// count, each file as u64 size and bytes, u32 name count, each name as u16 length, bytes,
// u8 alpha and u32 file index. An entry without bytes, or with a name longer than 65,535
// bytes, is left out.
std::vector<std::uint8_t> write_dds_pack(std::span<const DdsPackEntry> entries);

// Puts `pack` behind the DDS cache in place of any installed before; its bytes must live
// as long as the process (a compiled-in array). A pack that does not read back whole
// leaves none installed: the textures are encoded as without one. Whether it was taken.
bool install_dds_pack(std::span<const std::uint8_t> pack);

// The installed pack's file for (name, alpha), if it holds one.
std::optional<std::span<const std::uint8_t>> packed_dds(std::string_view name, bool alpha);

// Average colour (R, G, B, A in 0..1) of about 4096 pixels spread evenly in row-major
// order (every max(1, floor(w * h / 4096))-th pixel); (1, 1, 1, 1) for an image without
// pixels. Cached by the texture's name alone: two images under one name share the first
// result.
Vec4 texture_average_colour(const TextureRef& texture);

}  // namespace korvath
