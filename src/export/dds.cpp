#include "export/dds.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <stb_dxt.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "export/byte_writer.hpp"
#include "numeric.hpp"

namespace korvath {
namespace {

struct DdsCache {
    std::mutex mutex;
    std::map<std::pair<std::string, bool>, DdsFile> entries;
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

// One output row of the triangle filter: the source rows of its vertical taps weighted
// into one row of floats, in tap order, then the horizontal taps of each output pixel.
// `source(i)` is source row i; `row` holds image.width * 4 floats.
template <class Source>
void triangle_scale_row(const Taps& tx, const Taps& ty, std::uint32_t y, std::size_t src_row, const Source& source,
                        float* row, std::uint8_t* o, std::uint32_t w) {
    // Raw pointers in the loops: a debug build's checked operator[] would dominate.
    const std::uint32_t* ix = tx.index.data();
    const float* wx = tx.weight.data();
    std::fill(row, row + src_row, 0.0f);
    for (std::uint32_t k = ty.offset[y]; k < ty.offset[y + 1]; ++k) {
        const std::uint8_t* s = source(ty.index[k]);
        const float wy = ty.weight[k];
        std::size_t i = 0;
#if defined(__SSE2__)
        // Each lane rounds its product and its sum as the scalar loop does: the same floats,
        // four at a time (a 16384-wide picture reduced 8:1 weighs 17 rows per output row).
        const __m128i zero = _mm_setzero_si128();
        const __m128 w4 = _mm_set1_ps(wy);
        for (; i + 16 <= src_row; i += 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
            const __m128i lo = _mm_unpacklo_epi8(bytes, zero), hi = _mm_unpackhi_epi8(bytes, zero);
            const __m128i q[4] = {_mm_unpacklo_epi16(lo, zero), _mm_unpackhi_epi16(lo, zero),
                                  _mm_unpacklo_epi16(hi, zero), _mm_unpackhi_epi16(hi, zero)};
            for (int j = 0; j < 4; ++j) {
                float* r = row + i + 4 * static_cast<std::size_t>(j);
                _mm_storeu_ps(r, _mm_add_ps(_mm_loadu_ps(r), _mm_mul_ps(w4, _mm_cvtepi32_ps(q[j]))));
            }
        }
#endif
        for (; i < src_row; ++i) row[i] += wy * float(s[i]);
    }
    for (std::uint32_t x = 0; x < w; ++x) {
        float acc[4] = {0, 0, 0, 0};
        for (std::uint32_t k = tx.offset[x]; k < tx.offset[x + 1]; ++k) {
            const float* p = row + std::size_t{ix[k]} * 4;
            for (int c = 0; c < 4; ++c) acc[c] += wx[k] * p[c];
        }
        for (int c = 0; c < 4; ++c) *o++ = static_cast<std::uint8_t>(std::clamp(std::lround(acc[c]), 0L, 255L));
    }
}

// One output row of triangle_halve from source rows 2y - 1 .. 2y + 2 (clamped), each
// `src_row` bytes; `padded` holds src_row + 8 values.
void triangle_halve_row(const std::uint8_t* r0, const std::uint8_t* r1, const std::uint8_t* r2,
                        const std::uint8_t* r3, std::size_t src_row, std::uint16_t* padded, std::uint8_t* o,
                        std::uint32_t w) {
    // One row of column sums with one pixel of padding at each end, so that the clamped
    // taps of the first and last output pixels need no test.
    std::uint16_t* v = padded + 4;
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= src_row; i += 16) {
        const auto load = [&](const std::uint8_t* r) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + i)); };
        const __m128i a = load(r0), b = load(r1), c = load(r2), d = load(r3);
        const auto column = [&](auto unpack) {
            const __m128i mid = _mm_add_epi16(unpack(b, zero), unpack(c, zero));
            return _mm_add_epi16(_mm_add_epi16(unpack(a, zero), unpack(d, zero)),
                                 _mm_add_epi16(mid, _mm_add_epi16(mid, mid)));
        };
        _mm_storeu_si128(reinterpret_cast<__m128i*>(v + i),
                         column([](__m128i x, __m128i z) { return _mm_unpacklo_epi8(x, z); }));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(v + i + 8),
                         column([](__m128i x, __m128i z) { return _mm_unpackhi_epi8(x, z); }));
    }
#endif
    for (; i < src_row; ++i) v[i] = static_cast<std::uint16_t>(r0[i] + 3 * (r1[i] + r2[i]) + r3[i]);
    std::copy(v, v + 4, padded);
    std::copy(v + src_row - 4, v + src_row, padded + src_row + 4);

    // Output pixel x: padded pixels 2x .. 2x + 3 with weights 1 3 3 1.
    const std::uint16_t* p = padded;
    std::uint32_t x = 0;
#if defined(__SSE2__)
    const __m128i half = _mm_set1_epi16(32);
    for (; x + 2 <= w; x += 2) {
        const auto pair = [&](std::uint32_t px) {  // pixels px, px + 1
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + std::size_t{px} * 4));
        };
        const __m128i a = pair(2 * x), b = pair(2 * x + 2), c = pair(2 * x + 4);
        // (outer, inner) sums of each output pixel's four taps: a.lo + b.hi, a.hi + b.lo.
        const __m128i s0 = _mm_add_epi16(a, _mm_shuffle_epi32(b, 0x4E));
        const __m128i s1 = _mm_add_epi16(b, _mm_shuffle_epi32(c, 0x4E));
        const __m128i outer = _mm_unpacklo_epi64(s0, s1), inner = _mm_unpackhi_epi64(s0, s1);
        const __m128i t = _mm_add_epi16(_mm_add_epi16(outer, inner), _mm_add_epi16(inner, inner));
        const __m128i q = _mm_srli_epi16(_mm_add_epi16(t, half), 6);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(o + std::size_t{x} * 4), _mm_packus_epi16(q, q));
    }
#endif
    for (; x < w; ++x) {
        const std::uint16_t* t = p + std::size_t{x} * 8;
        for (int k = 0; k < 4; ++k) {
            const unsigned sum = t[k] + 3u * (t[k + 4] + t[k + 8]) + t[k + 12];
            o[std::size_t{x} * 4 + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>((sum + 32) >> 6);
        }
    }
}

// The sides scaled_for_dds brings an image to.
std::pair<std::uint32_t, std::uint32_t> dds_scaled_sides(std::uint32_t width, std::uint32_t height) {
    const float s = float(max_dds_side) / float(std::max(width, height));
    // A very thin image would round to no pixels at all; one row fails the encoder's check.
    return {std::max(round_to<std::uint32_t>(float(width) * s), 1u),
            std::max(round_to<std::uint32_t>(float(height) * s), 1u)};
}

}  // namespace

// Rows first, one row of floats at a time. (stb's resizer aborts on an assertion for some
// reductions, 1000 to 683 rows among them.)
Rgba8Image triangle_scale(const Rgba8Image& image, std::uint32_t w, std::uint32_t h) {
    const Taps tx = triangle_taps(image.width, w), ty = triangle_taps(image.height, h);
    const std::size_t src_row = std::size_t{image.width} * 4;
    Rgba8Image out;
    out.width = w;
    out.height = h;
    out.pixels.resize(std::size_t{w} * h * 4);
    std::vector<float> row(src_row);
    const auto source = [&](std::uint32_t i) { return image.pixels.data() + i * src_row; };
    for (std::uint32_t y = 0; y < h; ++y) {
        triangle_scale_row(tx, ty, y, src_row, source, row.data(), out.pixels.data() + std::size_t{y} * w * 4, w);
    }
    return out;
}

// At exactly 2:1 the general filter's taps of output o are the sources 2o - 1 .. 2o + 2
// (clamped at the edges) with weights 1/8, 3/8, 3/8, 1/8 on each axis. Every product and
// partial sum of its float loops is then a multiple of 1/64 below 2^14 / 64 and so exact:
// the row pass gives (a + 3b + 3c + d) / 8 and the column pass T / 64 for the integer
// T = sum of (1 3 3 1) x (1 3 3 1) times the pixels, at most 64 x 255. lround of that is
// (T + 32) >> 6. So this computes the same bytes in 16-bit integers, eight lanes at a time.
Rgba8Image triangle_halve(const Rgba8Image& image) {
    assert(image.width >= 2 && image.height >= 2 && image.width % 2 == 0 && image.height % 2 == 0 &&
           "halving needs even sides");
    const std::uint32_t w = image.width / 2, h = image.height / 2;
    const std::size_t src_row = std::size_t{image.width} * 4;
    Rgba8Image out;
    out.width = w;
    out.height = h;
    out.pixels.resize(std::size_t{w} * h * 4);
    std::vector<std::uint16_t> padded(src_row + 8);
    const std::uint8_t* src = image.pixels.data();
    for (std::uint32_t y = 0; y < h; ++y) {
        const std::uint8_t* r0 = src + std::size_t{y == 0 ? 0 : 2 * y - 1} * src_row;
        const std::uint8_t* r1 = src + std::size_t{2 * y} * src_row;
        const std::uint8_t* r2 = r1 + src_row;
        const std::uint8_t* r3 = src + std::size_t{std::min(2 * y + 2, image.height - 1)} * src_row;
        triangle_halve_row(r0, r1, r2, r3, src_row, padded.data(), out.pixels.data() + std::size_t{y} * w * 4, w);
    }
    return out;
}

// Each output row is made as soon as the last source row it weighs has come; source rows
// are kept in a ring just long enough for the widest output row (17 rows at 8:1, the most
// a picture within max_image_side is reduced).
struct DdsRowScaler::State {
    std::uint32_t width = 0, height = 0;
    bool halve = false;
    Taps tx, ty;
    std::size_t src_row = 0;
    std::uint32_t ring_rows = 0;
    std::vector<std::uint8_t> ring;
    std::vector<float> floats;
    std::vector<std::uint16_t> padded;
    std::uint32_t rows_in = 0;  // source rows pushed
    std::uint32_t rows_out = 0;  // output rows made
    Rgba8Image out;

    // The last source row output row y weighs.
    std::uint32_t last_source(std::uint32_t y) const {
        if (halve) return std::min(2 * y + 2, height - 1);
        std::uint32_t last = 0;
        for (std::uint32_t k = ty.offset[y]; k < ty.offset[y + 1]; ++k) last = std::max(last, ty.index[k]);
        return last;
    }
    const std::uint8_t* source(std::uint32_t i) const { return ring.data() + std::size_t{i % ring_rows} * src_row; }
};

DdsRowScaler::DdsRowScaler(std::uint32_t width, std::uint32_t height) : s_(std::make_unique<State>()) {
    assert(width >= 1 && height >= 1 && (width > max_dds_side || height > max_dds_side) &&
           "only a picture past the export's size is scaled");
    State& s = *s_;
    s.width = width;
    s.height = height;
    const auto [w, h] = dds_scaled_sides(width, height);
    s.out.width = w;
    s.out.height = h;
    s.out.pixels.resize(std::size_t{w} * h * 4);
    s.src_row = std::size_t{width} * 4;
    s.halve = width == 2 * w && height == 2 * h;
    if (s.halve) {
        s.ring_rows = 4;
        s.padded.resize(s.src_row + 8);
    } else {
        s.tx = triangle_taps(width, w);
        s.ty = triangle_taps(height, h);
        for (std::uint32_t y = 0; y < h; ++y) {
            std::uint32_t lo = height, hi = 0;
            for (std::uint32_t k = s.ty.offset[y]; k < s.ty.offset[y + 1]; ++k) {
                lo = std::min(lo, s.ty.index[k]);
                hi = std::max(hi, s.ty.index[k]);
            }
            if (lo <= hi) s.ring_rows = std::max(s.ring_rows, hi - lo + 1);
        }
        s.ring_rows = std::max(s.ring_rows, 1u);
        s.floats.resize(s.src_row);
    }
    s.ring.resize(s.ring_rows * s.src_row);
}

DdsRowScaler::~DdsRowScaler() = default;

void DdsRowScaler::push_row(const std::uint8_t* rgba) {
    State& s = *s_;
    assert(s.rows_in < s.height && "more rows than the picture has");
    std::memcpy(s.ring.data() + std::size_t{s.rows_in % s.ring_rows} * s.src_row, rgba, s.src_row);
    const std::uint32_t have = s.rows_in++;
    for (; s.rows_out < s.out.height && s.last_source(s.rows_out) <= have; ++s.rows_out) {
        const std::uint32_t y = s.rows_out;
        std::uint8_t* o = s.out.pixels.data() + std::size_t{y} * s.out.width * 4;
        if (s.halve) {
            triangle_halve_row(s.source(y == 0 ? 0 : 2 * y - 1), s.source(2 * y), s.source(2 * y + 1),
                               s.source(std::min(2 * y + 2, s.height - 1)), s.src_row, s.padded.data(), o,
                               s.out.width);
        } else {
            const auto source = [&s](std::uint32_t i) { return s.source(i); };
            triangle_scale_row(s.tx, s.ty, y, s.src_row, source, s.floats.data(), o, s.out.width);
        }
    }
}

Rgba8Image DdsRowScaler::take() {
    assert(s_->rows_in == s_->height && "every row is pushed before the picture is taken");
    return std::move(s_->out);
}

namespace {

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

std::optional<Rgba8Image> scaled_for_dds(const Rgba8Image& image) {
    if (image.width <= max_dds_side && image.height <= max_dds_side) return std::nullopt;
    const auto [w, h] = dds_scaled_sides(image.width, image.height);
    return image.width == 2 * w && image.height == 2 * h ? triangle_halve(image) : triangle_scale(image, w, h);
}

Result<std::vector<std::uint8_t>> encode_texture_dds(const Rgba8Image& image, bool alpha) {
    if (Status s = check_pixels(image); !s) return std::move(s).take_error();

    const Rgba8Image* src = &image;
    std::optional<Rgba8Image> scaled = scaled_for_dds(image);
    if (scaled) src = &*scaled;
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

namespace {

// The installed pack, read once into a table of its files.
struct DdsPack {
    std::mutex mutex;
    std::map<std::pair<std::string, bool>, std::span<const std::uint8_t>> files;
};

DdsPack& dds_pack() {
    static DdsPack pack;
    return pack;
}

// Reads a pack; none when any count, size or index runs past its end or its files.
std::optional<std::map<std::pair<std::string, bool>, std::span<const std::uint8_t>>> read_dds_pack(
    std::span<const std::uint8_t> pack) {
    std::size_t at = 0;
    const auto take = [&](std::size_t n) -> std::optional<std::span<const std::uint8_t>> {
        if (n > pack.size() - at) return std::nullopt;
        const std::span<const std::uint8_t> part = pack.subspan(at, n);
        at += n;
        return part;
    };
    const auto number = [&](std::size_t bytes) -> std::optional<std::uint64_t> {
        const auto part = take(bytes);
        if (!part) return std::nullopt;
        std::uint64_t v = 0;
        for (std::size_t k = bytes; k-- > 0;) v = v << 8 | (*part)[k];
        return v;
    };
    const auto magic = take(4);
    if (!magic || std::memcmp(magic->data(), "KDDS", 4) != 0) return std::nullopt;
    const auto file_count = number(4);
    if (!file_count) return std::nullopt;
    std::vector<std::span<const std::uint8_t>> files;
    for (std::uint64_t i = 0; i < *file_count; ++i) {
        const auto size = number(8);
        if (!size || *size > pack.size()) return std::nullopt;
        const auto file = take(static_cast<std::size_t>(*size));
        if (!file) return std::nullopt;
        files.push_back(*file);
    }
    const auto name_count = number(4);
    if (!name_count) return std::nullopt;
    std::map<std::pair<std::string, bool>, std::span<const std::uint8_t>> table;
    for (std::uint64_t i = 0; i < *name_count; ++i) {
        const auto length = number(2);
        const auto name = length ? take(static_cast<std::size_t>(*length)) : std::nullopt;
        const auto alpha = name ? number(1) : std::nullopt;
        const auto index = alpha ? number(4) : std::nullopt;
        if (!index || *alpha > 1 || *index >= files.size()) return std::nullopt;
        table.insert_or_assign({std::string(name->begin(), name->end()), *alpha == 1}, files[*index]);
    }
    if (at != pack.size()) return std::nullopt;
    return table;
}

DdsFile cached_dds(const TextureRef& texture, bool alpha) {
    if (!texture.shared) return nullptr;
    DdsCache& c = dds_cache();
    {
        std::lock_guard lock(c.mutex);
        if (auto it = c.entries.find({texture.name, alpha}); it != c.entries.end()) return it->second;
    }
    const std::optional<std::span<const std::uint8_t>> packed = packed_dds(texture.name, alpha);
    if (!packed) return nullptr;
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(packed->begin(), packed->end());
    std::lock_guard lock(c.mutex);
    return c.entries.try_emplace({texture.name, alpha}, std::move(bytes)).first->second;
}

// Encoded without the lock: a library texture takes tens of milliseconds.
Result<DdsFile> encode_and_cache(const TextureRef& texture, bool alpha) {
    Result<std::vector<std::uint8_t>> r = encode_texture_dds(texture.image ? *texture.image : Rgba8Image{}, alpha);
    if (!r) return std::move(r).take_error();
    DdsFile bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(r).value());
    if (texture.shared) {
        DdsCache& c = dds_cache();
        std::lock_guard lock(c.mutex);
        c.entries.insert_or_assign({texture.name, alpha}, bytes);
    }
    return bytes;
}

}  // namespace

Result<std::string> register_kn5_texture(std::vector<Kn5Texture>& textures, const TextureRef& texture, bool alpha) {
    std::string name = fmt::format("{}.dds", texture.name);
    for (const Kn5Texture& t : textures) {
        if (t.name == name) return name;
    }
    DdsFile bytes = cached_dds(texture, alpha);
    if (!bytes) {
        Result<DdsFile> r = encode_and_cache(texture, alpha);
        if (!r) return std::move(r).take_error();
        bytes = std::move(r).value();
    }
    textures.push_back(Kn5Texture{name, std::move(bytes)});
    return name;
}

std::vector<Result<DdsFile>> dds_files(std::span<const DdsRequest> requests, Workers& workers) {
    std::vector<Result<DdsFile>> out(requests.size(), Result<DdsFile>(DdsFile{}));
    // What must be encoded: one request per shared (name, alpha), every unshared one.
    std::vector<std::size_t> encode;
    std::map<std::pair<std::string_view, bool>, std::size_t> first_shared;
    std::vector<std::size_t> same_as(requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const DdsRequest& r = requests[i];
        same_as[i] = i;
        if (r.texture.shared) {
            const auto [it, fresh] = first_shared.try_emplace({r.texture.name, r.alpha}, i);
            if (!fresh) {
                same_as[i] = it->second;
                continue;
            }
            if (DdsFile hit = cached_dds(r.texture, r.alpha)) {
                out[i] = std::move(hit);
                continue;
            }
        }
        encode.push_back(i);
    }
    // Largest first, so that a big texture does not start last and hold up the end.
    const auto pixels = [&](std::size_t i) {
        const SharedImage& img = requests[i].texture.image;
        return img ? std::uint64_t{img->width} * img->height : 0;
    };
    std::stable_sort(encode.begin(), encode.end(), [&](std::size_t a, std::size_t b) { return pixels(a) > pixels(b); });
    workers.for_each_index(encode.size(), [&](std::size_t k) {
        const std::size_t i = encode[k];
        out[i] = encode_and_cache(requests[i].texture, requests[i].alpha);
    });
    for (std::size_t i = 0; i < requests.size(); ++i) {
        if (same_as[i] != i) out[i] = out[same_as[i]];
    }
    return out;
}

std::vector<std::uint8_t> write_dds_pack(std::span<const DdsPackEntry> entries) {
    std::vector<const std::vector<std::uint8_t>*> files;
    std::vector<std::pair<const DdsPackEntry*, std::uint32_t>> names;
    for (const DdsPackEntry& e : entries) {
        if (!e.bytes || e.name.size() > 0xFFFF) continue;
        const auto same = std::find_if(files.begin(), files.end(), [&](const auto* f) { return *f == *e.bytes; });
        names.emplace_back(&e, static_cast<std::uint32_t>(same - files.begin()));
        if (same == files.end()) files.push_back(e.bytes.get());
    }
    ByteWriter out;
    out.raw("KDDS");
    out.u32(static_cast<std::uint32_t>(files.size()));
    for (const std::vector<std::uint8_t>* f : files) {
        const std::uint64_t size = f->size();
        out.u32(static_cast<std::uint32_t>(size));
        out.u32(static_cast<std::uint32_t>(size >> 32));
        out.raw(*f);
    }
    out.u32(static_cast<std::uint32_t>(names.size()));
    for (const auto& [e, index] : names) {
        out.u16(static_cast<std::uint16_t>(e->name.size()));
        out.raw(std::string_view(e->name));
        out.u8(e->alpha ? 1 : 0);
        out.u32(index);
    }
    return std::move(out).take();
}

bool install_dds_pack(std::span<const std::uint8_t> pack) {
    auto table = read_dds_pack(pack);
    DdsPack& p = dds_pack();
    std::lock_guard lock(p.mutex);
    if (!table) {
        p.files.clear();
        return false;
    }
    p.files = std::move(*table);
    return true;
}

std::optional<std::span<const std::uint8_t>> packed_dds(std::string_view name, bool alpha) {
    DdsPack& p = dds_pack();
    std::lock_guard lock(p.mutex);
    const auto it = p.files.find({std::string(name), alpha});
    if (it == p.files.end()) return std::nullopt;
    return it->second;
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
