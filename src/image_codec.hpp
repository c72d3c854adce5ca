#pragma once
// 8-bit RGBA images and the PNG (read by libspng, written as libspng writes it by
// png_encoder.hpp) and JPEG (libjpeg-turbo) codecs every subsystem shares: the material
// images, elevation tiles, user images and the export's images.
//
// Decoders treat their bytes as untrusted: dimensions are checked against
// `max_image_side` and `max_image_pixels` before any pixel memory is allocated.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "result.hpp"

namespace korvath {

// width x height pixels, 4 bytes each in the order R, G, B, A, rows from top to bottom,
// colours in sRGB. A well-formed image holds exactly width * height * 4 bytes.
struct Rgba8Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;

    bool operator==(const Rgba8Image&) const = default;
};

// Images shared between caches and scene items: never changed after creation.
using SharedImage = std::shared_ptr<const Rgba8Image>;

enum class ImageKind : std::uint8_t { Unknown, Png, Jpeg };

// Largest side and pixel count a decoder accepts (a 16384 x 4096 panorama passes; the
// RGBA result then takes 256 MiB at most).
inline constexpr std::uint32_t max_image_side = 16384;
inline constexpr std::uint64_t max_image_pixels = std::uint64_t{1} << 26;

// An image of width x height pixels, all of colour (r, g, b, a). Sides are not bounded:
// callers pass small constants.
Rgba8Image filled_image(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g,
                        std::uint8_t b, std::uint8_t a);

// The kind of image file that `bytes` begins with (PNG or JPEG signature), Unknown otherwise.
ImageKind image_kind(std::span<const std::uint8_t> bytes);

// Decodes a PNG or JPEG file (kind from its first bytes) to 8-bit RGBA; PNG transparency
// (tRNS) becomes alpha, JPEG pixels are opaque; CMYK and YCCK JPEGs (inks stored inverted, as
// Adobe writes them) come out as RGB. Errors: "not a PNG or JPEG image", sizes
// beyond the bounds above or a side past `max_side` (read from the header, before any
// pixel memory: "image of {}x{} pixels is larger than allowed ({} pixels on a side, {} in
// all)") and the decoder's own message for damaged files, progressive JPEGs of more than
// 500 scans included ("JPEG: Progressive JPEG image has more than 500 scans").
Result<Rgba8Image> decode_image(std::span<const std::uint8_t> bytes, std::uint32_t max_side = max_image_side);

// The sides a PNG or JPEG file's header gives, read without decoding a pixel: what
// decode_image would make of the file when it decodes, so that its cost can be weighed
// first. Fails as decode_image does on what it refuses before decoding (not an image, sides
// past the bounds, more pixels than the bytes can hold); a file cut short or damaged past
// its header passes, and fails only when decoded.
struct ImageSides {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
Result<ImageSides> image_sides(std::span<const std::uint8_t> bytes, std::uint32_t max_side = max_image_side);

// Takes a picture's rows from a decoder, top to bottom, and makes the image kept in their
// place, so that a picture brought to a smaller size is never held at its full size.
class RowReducer {
public:
    virtual ~RowReducer() = default;
    virtual void push_row(const std::uint8_t* rgba) = 0;  // width * 4 bytes
    virtual Rgba8Image take() = 0;                        // after the last row
};

// The reducer for a picture of the given sides (already within the bounds), or none to
// keep the picture as it is decoded.
using ReducerFor = std::function<std::unique_ptr<RowReducer>(std::uint32_t width, std::uint32_t height)>;

// decode_image, the picture handed row by row to `reduce`'s reducer when it gives one and
// the result then the reducer's image. A non-interlaced PNG goes to the reducer as its rows
// are inflated; a JPEG or an interlaced PNG (whose rows come in passes) is decoded whole
// first. Errors as decode_image's, before the reducer's image is taken.
Result<Rgba8Image> decode_image_reduced(std::span<const std::uint8_t> bytes, std::uint32_t max_side,
                                        const ReducerFor& reduce);

// PNG file of the image, 8-bit RGBA (colour type 6). Fails only on a malformed image
// (pixel count not width * height * 4, zero side) or an encoder failure.
Result<std::vector<std::uint8_t>> encode_png(const Rgba8Image& image);

// PNG file of the image's RGB channels, 8-bit RGB (colour type 2): the alpha is dropped.
// Fails as encode_png.
Result<std::vector<std::uint8_t>> encode_png_rgb(const Rgba8Image& image);

// Baseline JPEG file of the image's RGB channels (alpha is dropped). quality 1..100
// (clamped); chroma_subsampled picks 4:2:0 over 4:4:4. Fails as encode_png.
Result<std::vector<std::uint8_t>> encode_jpeg(const Rgba8Image& image, int quality,
                                              bool chroma_subsampled = true);

}  // namespace korvath
