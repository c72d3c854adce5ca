#include "image_codec.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <spng.h>
#include <turbojpeg.h>

#include "numeric.hpp"
#include "png_encoder.hpp"

namespace korvath {
namespace {

constexpr std::uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};

// PNG text and other ancillary chunks are skipped, but their sizes are still bounded so a
// crafted file cannot make the decoder cache megabytes of metadata.
constexpr std::size_t png_chunk_limit = std::size_t{1} << 24;
constexpr std::size_t png_cache_limit = std::size_t{1} << 26;

Status check_size(std::uint64_t width, std::uint64_t height, std::uint32_t max_side) {
    max_side = std::min(max_side, max_image_side);
    if (width == 0 || height == 0) return fail("image of {}x{} pixels is empty", width, height);
    if (width > max_side || height > max_side || width * height > max_image_pixels) {
        return fail("image of {}x{} pixels is larger than allowed ({} pixels on a side, {} in all)",
                    width, height, max_side, max_image_pixels);
    }
    return Ok{};
}

// A file claiming more pixels than its bytes could encode is refused before pixel memory is
// allocated. Deflate expands at most about 1032 times, so PNG rows (filter byte plus packed
// samples) need bytes / 1100 of file at least; every 8 x 8 JPEG block of the first component
// costs at least one bit of entropy-coded data, even when later scans are cut off.
Status check_fits(std::uint64_t width, std::uint64_t height, std::uint64_t needed, std::size_t have) {
    if (needed > have) {
        return fail("image of {}x{} pixels cannot fit in {} bytes", width, height, have);
    }
    return Ok{};
}

Status check_image(const Rgba8Image& image) {
    std::uint64_t bytes = 0;
    if (image.width == 0 || image.height == 0 ||
        !checked_mul(std::uint64_t{image.width} * image.height, 4, bytes) || bytes != image.pixels.size()) {
        return fail("malformed image of {}x{} pixels with {} bytes", image.width, image.height,
                    image.pixels.size());
    }
    return Ok{};
}

struct SpngFree {
    void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using SpngCtx = std::unique_ptr<spng_ctx, SpngFree>;

struct TjFree {
    void operator()(void* handle) const { tjDestroy(handle); }
};
using TjHandle = std::unique_ptr<void, TjFree>;

// The image through `reducer`, row by row, as a decoder that cannot stream would give it.
Rgba8Image reduced(const Rgba8Image& image, RowReducer& reducer) {
    const std::size_t row = std::size_t{image.width} * 4;
    for (std::uint32_t y = 0; y < image.height; ++y) reducer.push_row(image.pixels.data() + y * row);
    return reducer.take();
}

// The header of a PNG the decoder takes on: its sides within the bounds and its bytes
// enough for them.
Result<spng_ihdr> png_header(spng_ctx* ctx, std::span<const std::uint8_t> bytes, std::uint32_t max_side) {
    spng_set_chunk_limits(ctx, png_chunk_limit, png_cache_limit);
    if (int e = spng_set_png_buffer(ctx, bytes.data(), bytes.size())) return fail("PNG: {}", spng_strerror(e));
    spng_ihdr ihdr{};
    if (int e = spng_get_ihdr(ctx, &ihdr)) return fail("PNG: {}", spng_strerror(e));
    if (Status s = check_size(ihdr.width, ihdr.height, max_side); !s) return std::move(s).take_error();
    const std::uint64_t channels = ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR         ? 3
                                   : ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ? 2
                                   : ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA ? 4
                                                                                        : 1;
    const std::uint64_t row_bytes = 1 + (std::uint64_t{ihdr.width} * channels * ihdr.bit_depth + 7) / 8;
    if (Status s = check_fits(ihdr.width, ihdr.height, row_bytes * ihdr.height / 1100, bytes.size()); !s) {
        return std::move(s).take_error();
    }
    return ihdr;
}

// The sides of a JPEG the decoder takes on, as png_header; `subsamp` and `colorspace` as
// turbojpeg reads them.
struct JpegHeader {
    int width = 0, height = 0, subsamp = 0, colorspace = 0;
};

Result<JpegHeader> jpeg_header(void* tj, std::span<const std::uint8_t> bytes, std::uint32_t max_side) {
    // turbojpeg takes a non-const pointer but does not write through it.
    auto* data = const_cast<unsigned char*>(bytes.data());
    JpegHeader h;
    if (tjDecompressHeader3(tj, data, static_cast<unsigned long>(bytes.size()), &h.width, &h.height, &h.subsamp,
                            &h.colorspace) != 0) {
        return fail("JPEG: {}", tjGetErrorStr2(tj));
    }
    if (h.width < 0 || h.height < 0) return fail("JPEG: negative size");
    const auto w = static_cast<std::uint64_t>(h.width), ht = static_cast<std::uint64_t>(h.height);
    if (Status s = check_size(w, ht, max_side); !s) return std::move(s).take_error();
    if (Status s = check_fits(w, ht, ((w + 7) / 8) * ((ht + 7) / 8) / 8, bytes.size()); !s) {
        return std::move(s).take_error();
    }
    return h;
}

Result<Rgba8Image> decode_png(std::span<const std::uint8_t> bytes, std::uint32_t max_side, const ReducerFor& reduce) {
    SpngCtx ctx(spng_ctx_new(0));
    if (!ctx) return fail("PNG decoder: out of memory");
    Result<spng_ihdr> header = png_header(ctx.get(), bytes, max_side);
    if (!header) return std::move(header).take_error();
    const spng_ihdr& ihdr = *header;

    std::size_t size = 0;
    if (int e = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size)) {
        return fail("PNG: {}", spng_strerror(e));
    }
    if (size != std::size_t{ihdr.width} * ihdr.height * 4) return fail("PNG: unexpected decoded size");
    std::unique_ptr<RowReducer> reducer = reduce ? reduce(ihdr.width, ihdr.height) : nullptr;
    if (reducer && ihdr.interlace_method == SPNG_INTERLACE_NONE) {
        // Row by row: a 16384 x 4096 picture brought to 2048 x 512 spent half its load
        // touching the 256 MiB it was first decoded into.
        if (int e = spng_decode_image(ctx.get(), nullptr, 0, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE)) {
            return fail("PNG: {}", spng_strerror(e));
        }
        std::vector<std::uint8_t> row(std::size_t{ihdr.width} * 4);
        for (std::uint32_t y = 0; y < ihdr.height; ++y) {
            const int e = spng_decode_row(ctx.get(), row.data(), row.size());
            if (e != 0 && !(e == SPNG_EOI && y + 1 == ihdr.height)) return fail("PNG: {}", spng_strerror(e));
            reducer->push_row(row.data());
        }
        return reducer->take();
    }
    Rgba8Image out;
    out.width = ihdr.width;
    out.height = ihdr.height;
    out.pixels.resize(size);
    if (int e = spng_decode_image(ctx.get(), out.pixels.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS)) {
        return fail("PNG: {}", spng_strerror(e));
    }
    return reducer ? reduced(out, *reducer) : out;
}

Result<Rgba8Image> decode_jpeg(std::span<const std::uint8_t> bytes, std::uint32_t max_side) {
    TjHandle tj(tjInitDecompress());
    if (!tj) return fail("JPEG decoder: {}", tjGetErrorStr2(nullptr));
    Result<JpegHeader> header = jpeg_header(tj.get(), bytes, max_side);
    if (!header) return std::move(header).take_error();
    const int width = header->width, height = header->height, colorspace = header->colorspace;
    auto* data = const_cast<unsigned char*>(bytes.data());
    const auto size = static_cast<unsigned long>(bytes.size());

    Rgba8Image out;
    out.width = static_cast<std::uint32_t>(width);
    out.height = static_cast<std::uint32_t>(height);
    out.pixels.resize(std::size_t{out.width} * out.height * 4);
    // libjpeg-turbo converts no CMYK file (print artwork, a sponsor's logo) to RGB: such a
    // file is decoded as CMYK, four bytes a pixel as RGBA is, and converted in place.
    const bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
    // A progressive file may hold thousands of scans that each add nothing and each cost a
    // pass over every block: a 132 KB file kept the decoder busy for minutes. Past 500
    // scans the decoder stops with an error.
    if (tjDecompress2(tj.get(), data, size, out.pixels.data(), width, 0, height, cmyk ? TJPF_CMYK : TJPF_RGBA,
                      TJFLAG_LIMITSCANS) != 0 &&
        tjGetErrorCode(tj.get()) != TJERR_WARNING) {
        // A warning (a truncated scan, say) still leaves a complete, if partly grey, picture.
        return fail("JPEG: {}", tjGetErrorStr2(tj.get()));
    }
    if (cmyk) {
        // The decoder's CMYK is stored inverted, as Adobe writes it (255: no ink), so each
        // colour is its inverted ink times the inverted black.
        for (std::size_t i = 0; i < out.pixels.size(); i += 4) {
            std::uint8_t* p = &out.pixels[i];
            const unsigned k = p[3];
            for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>((p[c] * k + 127) / 255);
            p[3] = 255;
        }
    }
    return out;
}

}  // namespace

Rgba8Image filled_image(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g,
                        std::uint8_t b, std::uint8_t a) {
    Rgba8Image out;
    out.width = width;
    out.height = height;
    out.pixels.resize(std::size_t{width} * height * 4);
    for (std::size_t i = 0; i < out.pixels.size(); i += 4) {
        out.pixels[i] = r;
        out.pixels[i + 1] = g;
        out.pixels[i + 2] = b;
        out.pixels[i + 3] = a;
    }
    return out;
}

ImageKind image_kind(std::span<const std::uint8_t> bytes) {
    if (bytes.size() >= 8 && std::memcmp(bytes.data(), png_signature, 8) == 0) return ImageKind::Png;
    if (bytes.size() >= 3 && bytes[0] == 0xff && bytes[1] == 0xd8 && bytes[2] == 0xff) return ImageKind::Jpeg;
    return ImageKind::Unknown;
}

Result<ImageSides> image_sides(std::span<const std::uint8_t> bytes, std::uint32_t max_side) {
    switch (image_kind(bytes)) {
        case ImageKind::Png: {
            SpngCtx ctx(spng_ctx_new(0));
            if (!ctx) return fail("PNG decoder: out of memory");
            Result<spng_ihdr> header = png_header(ctx.get(), bytes, max_side);
            if (!header) return std::move(header).take_error();
            return ImageSides{header->width, header->height};
        }
        case ImageKind::Jpeg: {
            TjHandle tj(tjInitDecompress());
            if (!tj) return fail("JPEG decoder: {}", tjGetErrorStr2(nullptr));
            Result<JpegHeader> header = jpeg_header(tj.get(), bytes, max_side);
            if (!header) return std::move(header).take_error();
            return ImageSides{static_cast<std::uint32_t>(header->width), static_cast<std::uint32_t>(header->height)};
        }
        case ImageKind::Unknown: break;
    }
    return fail("not a PNG or JPEG image");
}

Result<Rgba8Image> decode_image(std::span<const std::uint8_t> bytes, std::uint32_t max_side) {
    return decode_image_reduced(bytes, max_side, nullptr);
}

Result<Rgba8Image> decode_image_reduced(std::span<const std::uint8_t> bytes, std::uint32_t max_side,
                                        const ReducerFor& reduce) {
    switch (image_kind(bytes)) {
        case ImageKind::Png: return decode_png(bytes, max_side, reduce);
        case ImageKind::Jpeg: {
            Result<Rgba8Image> image = decode_jpeg(bytes, max_side);
            if (!image || !reduce) return image;
            std::unique_ptr<RowReducer> reducer = reduce(image->width, image->height);
            if (!reducer) return image;
            return reduced(*image, *reducer);
        }
        case ImageKind::Unknown: break;
    }
    return fail("not a PNG or JPEG image");
}

Result<std::vector<std::uint8_t>> encode_png(const Rgba8Image& image) {
    if (Status s = check_image(image); !s) return std::move(s).take_error();
    return write_png(image.width, image.height, image.pixels, 4);
}

Result<std::vector<std::uint8_t>> encode_png_rgb(const Rgba8Image& image) {
    if (Status s = check_image(image); !s) return std::move(s).take_error();
    std::vector<std::uint8_t> rgb(image.pixels.size() / 4 * 3);
    for (std::size_t i = 0, o = 0; i < image.pixels.size(); i += 4, o += 3) {
        rgb[o] = image.pixels[i];
        rgb[o + 1] = image.pixels[i + 1];
        rgb[o + 2] = image.pixels[i + 2];
    }
    return write_png(image.width, image.height, rgb, 3);
}

Result<std::vector<std::uint8_t>> encode_jpeg(const Rgba8Image& image, int quality, bool chroma_subsampled) {
    if (Status s = check_image(image); !s) return std::move(s).take_error();
    if (image.width > max_image_side || image.height > max_image_side) {
        return fail("JPEG encoder: image of {}x{} pixels is too large", image.width, image.height);
    }
    TjHandle tj(tjInitCompress());
    if (!tj) return fail("JPEG encoder: {}", tjGetErrorStr2(nullptr));
    unsigned char* buf = nullptr;
    unsigned long len = 0;
    const int rc = tjCompress2(tj.get(), image.pixels.data(), static_cast<int>(image.width), 0,
                               static_cast<int>(image.height), TJPF_RGBA, &buf, &len,
                               chroma_subsampled ? TJSAMP_420 : TJSAMP_444, std::clamp(quality, 1, 100), 0);
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(buf, [](unsigned char* b) { tjFree(b); });
    if (rc != 0) return fail("JPEG encoder: {}", tjGetErrorStr2(tj.get()));
    return std::vector<std::uint8_t>(buf, buf + len);
}

}  // namespace korvath
