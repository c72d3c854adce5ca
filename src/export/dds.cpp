#include "export/dds.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <stb_dxt.h>

#include "export/byte_writer.hpp"
#include "numeric.hpp"

namespace korvath {
namespace {

using DdsBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

struct DdsCache {
    std::mutex mutex;
    std::map<std::pair<std::string, bool>, DdsBytes> entries;
};

DdsCache& dds_cache() {
    static DdsCache cache;
    return cache;
}

struct AverageColourCache {
    std::mutex mutex;
    std::unordered_map<std::string, Vec4> entries;
};

AverageColourCache& average_colour_cache() {
    static AverageColourCache cache;
    return cache;
}

constexpr std::uint32_t blocks(std::uint32_t side) { return (side + 3) / 4; }

std::uint32_t mip_count(std::uint32_t w, std::uint32_t h) {
    return static_cast<std::uint32_t>(std::bit_width(std::max(w, h)));  // floor(log2) + 1
}

Status check_pixels(const Rgba8Image& image) {
    std::uint64_t bytes = 0;
    if (image.width == 0 || image.height == 0 ||
        !checked_mul(std::uint64_t{image.width} * image.height, 4, bytes) || bytes != image.pixels.size()) {
        return fail("texture of {}x{} pixels holds {} bytes", image.width, image.height, image.pixels.size());
    }
    return Ok{};
}

// Source pixels and weights of one output pixel along one axis.
struct Taps {
    std::vector<std::uint32_t> offset;  // output o uses entries offset[o] .. offset[o + 1]
    std::vector<std::uint32_t> index;
    std::vector<float> weight;
};

// A triangle (tent) filter from `src` to `dst` samples, widened by the reduction so that
// every source pixel contributes; indices past the edges are clamped to them.
Taps triangle_taps(std::uint32_t src, std::uint32_t dst) {
    const double scale = double(dst) / double(src);
    const double radius = scale < 1.0 ? 1.0 / scale : 1.0;
    Taps t;
    t.offset.push_back(0);
    for (std::uint32_t o = 0; o < dst; ++o) {
        const double c = (o + 0.5) / scale - 0.5;
        const auto lo = static_cast<std::int64_t>(std::ceil(c - radius));
        const auto hi = static_cast<std::int64_t>(std::floor(c + radius));
        const std::size_t first = t.weight.size();
        double sum = 0.0;
        for (std::int64_t i = lo; i <= hi; ++i) {
            const double w = 1.0 - std::abs(double(i) - c) / radius;
            if (w <= 0.0) continue;
            t.index.push_back(static_cast<std::uint32_t>(std::clamp<std::int64_t>(i, 0, src - 1)));
            t.weight.push_back(static_cast<float>(w));
            sum += w;
        }
        for (std::size_t k = first; k < t.weight.size(); ++k) t.weight[k] = static_cast<float>(t.weight[k] / sum);
        t.offset.push_back(static_cast<std::uint32_t>(t.weight.size()));
    }
    return t;
}

// Resamples with a triangle filter, rows first, one row of floats at a time. (stb's
// resizer aborts on an assertion for some reductions, 1000 to 683 rows among them.)
Rgba8Image scale_down(const Rgba8Image& image, std::uint32_t w, std::uint32_t h) {
    const Taps tx = triangle_taps(image.width, w), ty = triangle_taps(image.height, h);
    const std::size_t src_row = std::size_t{image.width} * 4;
    Rgba8Image out;
    out.width = w;
    out.height = h;
    out.pixels.resize(std::size_t{w} * h * 4);
    std::vector<float> row_buffer(src_row);
    float* row = row_buffer.data();
    // Raw pointers in the loops: a debug build's checked operator[] would dominate.
    const std::uint32_t* ix = tx.index.data();
    const float* wx = tx.weight.data();
    for (std::uint32_t y = 0; y < h; ++y) {
        std::fill(row, row + src_row, 0.0f);
        for (std::uint32_t k = ty.offset[y]; k < ty.offset[y + 1]; ++k) {
            const std::uint8_t* s = image.pixels.data() + ty.index[k] * src_row;
            const float wy = ty.weight[k];
            for (std::size_t i = 0; i < src_row; ++i) row[i] += wy * float(s[i]);
        }
        std::uint8_t* o = out.pixels.data() + std::size_t{y} * w * 4;
        for (std::uint32_t x = 0; x < w; ++x) {
            float acc[4] = {0, 0, 0, 0};
            for (std::uint32_t k = tx.offset[x]; k < tx.offset[x + 1]; ++k) {
                const float* p = row + std::size_t{ix[k]} * 4;
                for (int c = 0; c < 4; ++c) acc[c] += wx[k] * p[c];
            }
            for (int c = 0; c < 4; ++c) *o++ = static_cast<std::uint8_t>(std::clamp(std::lround(acc[c]), 0L, 255L));
        }
    }
    return out;
}

// Compresses one level of w x h RGBA pixels into `out`, blocks in row order. Blocks that
// reach past the right or bottom edge repeat the last column or row. BC1 blocks get
// opaque alpha, as stb_dxt's colour-constancy test compares whole pixels.
void compress_level(std::uint8_t* out, const std::uint8_t* pixels, std::uint32_t w, std::uint32_t h, bool alpha) {
    const std::size_t row_bytes = std::size_t{w} * 4;
    const std::size_t block_bytes = alpha ? 16 : 8;
    std::uint8_t block[64];
    for (std::uint32_t by = 0; by < blocks(h); ++by) {
        for (std::uint32_t bx = 0; bx < blocks(w); ++bx) {
            const std::uint32_t x0 = bx * 4, y0 = by * 4;
            if (x0 + 4 <= w && y0 + 4 <= h) {
                for (std::uint32_t r = 0; r < 4; ++r) {
                    std::memcpy(block + r * 16, pixels + (y0 + r) * row_bytes + std::size_t{x0} * 4, 16);
                }
            } else {
                for (std::uint32_t r = 0; r < 4; ++r) {
                    const std::uint32_t y = std::min(y0 + r, h - 1);
                    for (std::uint32_t c = 0; c < 4; ++c) {
                        const std::uint32_t x = std::min(x0 + c, w - 1);
                        std::memcpy(block + r * 16 + c * 4, pixels + y * row_bytes + std::size_t{x} * 4, 4);
                    }
                }
            }
            if (!alpha) {
                for (int i = 3; i < 64; i += 4) block[i] = 255;
            }
            stb_compress_dxt_block(out, block, alpha ? 1 : 0, STB_DXT_NORMAL);
            out += block_bytes;
        }
    }
}

// The next mip level: each pixel the rounded mean of a 2 x 2 box; on an odd side the
// last column or row is left out, on a side of 1 the box is 1 wide.
std::vector<std::uint8_t> halve(const std::vector<std::uint8_t>& src, std::uint32_t w, std::uint32_t h) {
    const std::uint32_t w2 = std::max<std::uint32_t>(w / 2, 1), h2 = std::max<std::uint32_t>(h / 2, 1);
    const std::size_t row = std::size_t{w} * 4;
    const std::uint32_t dx = w > 1 ? 4 : 0;
    const std::size_t dy = h > 1 ? row : 0;
    std::vector<std::uint8_t> out(std::size_t{w2} * h2 * 4);
    std::uint8_t* o = out.data();
    for (std::uint32_t y = 0; y < h2; ++y) {
        const std::uint8_t* a = src.data() + std::size_t{y} * 2 * row;
        for (std::uint32_t x = 0; x < w2; ++x, a += 8) {
            for (std::uint32_t k = 0; k < 4; ++k) {
                *o++ = static_cast<std::uint8_t>((a[k] + a[k + dx] + a[k + dy] + a[k + dy + dx] + 2) / 4);
            }
        }
    }
    return out;
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_texture_dds(const Rgba8Image& image, bool alpha) {
    if (Status s = check_pixels(image); !s) return std::move(s).take_error();

    const Rgba8Image* src = &image;
    Rgba8Image scaled;
    if (image.width > max_dds_side || image.height > max_dds_side) {
        const float s = float(max_dds_side) / float(std::max(image.width, image.height));
        // A very thin image would round to no pixels at all; one row fails the check below.
        const std::uint32_t w = std::max(round_to<std::uint32_t>(float(image.width) * s), 1u);
        const std::uint32_t h = std::max(round_to<std::uint32_t>(float(image.height) * s), 1u);
        scaled = scale_down(image, w, h);
        src = &scaled;
    }
    const std::uint32_t w = src->width, h = src->height;
    if (w % 4 != 0 || h % 4 != 0) return fail("texture is {}x{}; both sides must be a multiple of 4", w, h);

    const std::uint32_t levels = mip_count(w, h);
    const std::size_t block_bytes = alpha ? 16 : 8;
    std::size_t data_bytes = 0;
    for (std::uint32_t l = 0, lw = w, lh = h; l < levels; ++l, lw = std::max(lw / 2, 1u), lh = std::max(lh / 2, 1u)) {
        data_bytes += std::size_t{blocks(lw)} * blocks(lh) * block_bytes;
    }

    ByteWriter out;
    out.reserve(128 + data_bytes);
    out.raw("DDS ");
    out.u32(124);       // dwSize
    out.u32(0xA1007);   // CAPS | HEIGHT | WIDTH | PIXELFORMAT | MIPMAPCOUNT | LINEARSIZE
    out.u32(h);
    out.u32(w);
    out.u32(static_cast<std::uint32_t>(std::size_t{blocks(w)} * blocks(h) * block_bytes));
    out.u32(0);         // dwDepth
    out.u32(levels);
    out.zeros(44);      // dwReserved1
    out.u32(32);        // pixel format size
    out.u32(0x4);       // FOURCC
    out.raw(alpha ? "DXT5" : "DXT1");
    out.zeros(20);      // bit count and masks
    out.u32(0x401008);  // COMPLEX | TEXTURE | MIPMAP
    out.zeros(16);      // dwCaps2..4, dwReserved2

    std::vector<std::uint8_t> bytes = std::move(out).take();
    bytes.resize(128 + data_bytes);
    std::uint8_t* dst = bytes.data() + 128;
    std::vector<std::uint8_t> level;
    const std::uint8_t* pixels = src->pixels.data();
    std::uint32_t lw = w, lh = h;
    for (std::uint32_t l = 0; l < levels; ++l) {
        compress_level(dst, pixels, lw, lh, alpha);
        dst += std::size_t{blocks(lw)} * blocks(lh) * block_bytes;
        if (l + 1 == levels) break;
        level = l == 0 ? halve(src->pixels, lw, lh) : halve(level, lw, lh);
        pixels = level.data();
        lw = std::max(lw / 2, 1u);
        lh = std::max(lh / 2, 1u);
    }
    return bytes;
}

Result<std::string> register_kn5_texture(std::vector<Kn5Texture>& textures, const TextureRef& texture, bool alpha) {
    std::string name = fmt::format("{}.dds", texture.name);
    for (const Kn5Texture& t : textures) {
        if (t.name == name) return name;
    }
    DdsBytes bytes;
    if (texture.shared) {
        DdsCache& c = dds_cache();
        std::lock_guard lock(c.mutex);
        if (auto it = c.entries.find({texture.name, alpha}); it != c.entries.end()) bytes = it->second;
    }
    if (!bytes) {
        // Encoded without the lock: a library texture takes tens of milliseconds.
        Result<std::vector<std::uint8_t>> r = encode_texture_dds(texture.image ? *texture.image : Rgba8Image{}, alpha);
        if (!r) return std::move(r).take_error();
        bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(r).value());
        if (texture.shared) {
            DdsCache& c = dds_cache();
            std::lock_guard lock(c.mutex);
            c.entries.insert_or_assign({texture.name, alpha}, bytes);
        }
    }
    textures.push_back(Kn5Texture{name, *bytes});
    return name;
}

Vec4 texture_average_colour(const TextureRef& texture) {
    AverageColourCache& c = average_colour_cache();
    {
        std::lock_guard lock(c.mutex);
        if (auto it = c.entries.find(texture.name); it != c.entries.end()) return it->second;
    }
    Vec4 colour(1.0f);
    if (texture.image) {
        const Rgba8Image& img = *texture.image;
        // Bounded by the bytes present as well, should an image not match its sides.
        const std::uint64_t n = std::min(std::uint64_t{img.width} * img.height, std::uint64_t{img.pixels.size() / 4});
        if (n > 0) {
            const std::uint64_t step = std::max<std::uint64_t>(1, n / 4096);
            double sum[4] = {0, 0, 0, 0};
            std::uint64_t count = 0;
            for (std::uint64_t i = 0; i < n; i += step, ++count) {
                for (int k = 0; k < 4; ++k) sum[k] += double(img.pixels[i * 4 + k]) / 255.0;
            }
            for (int k = 0; k < 4; ++k) colour[k] = static_cast<float>(sum[k] / double(count));
        }
    }
    std::lock_guard lock(c.mutex);
    c.entries.insert_or_assign(texture.name, colour);
    return colour;
}

}  // namespace korvath
