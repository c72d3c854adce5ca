/*
 * Encodes 8-bit RGB or RGBA pixels as a PNG file in memory. For each row, filter_row produces all
 * five PNG filter forms and picks the one with the smallest weight, and write_png feeds that form
 * to a single zlib stream. The stream's output is cut into IDAT chunks as a fixed buffer fills up.
 * The SSE2 path must give the same bytes and sums as the plain one, because both can work on parts
 * of the same row.
 */
#include "png_encoder.hpp"

#include <array>
#include <cassert>
#include <climits>
#include <cstddef>
#include <cstdlib>

#include <fmt/format.h>
#include <zlib.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace korvath {
namespace {

// Each IDAT chunk holds exactly this many bytes, except that the last may hold fewer.
constexpr std::size_t kIdatBytes = 8192;
// The order is that of PNG's filter type bytes, so an index into the arrays is also the byte
// written before the row.
constexpr int kFilters = 5;  // None, Sub, Up, Average, Paeth

// libspng sums a row's magnitudes in an int32 and gives every filter the worst score past
// this row size, so such a row keeps filter None.
constexpr std::size_t kMaxScoredRow = INT32_MAX / 128;

// Picks whichever neighbour is closest to a + b - c, with ties going to a, then b; a decoder
// repeats this choice, so the order is fixed. For a = 10, b = 20, c = 15 the estimate is 15 and c
// wins.
int paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return a;
    if (pb <= pc) return b;
    return c;
}

// A filtered byte's weight in the choice: its magnitude read as a signed byte (-128 weighs
// 128).
std::uint32_t weight(std::uint8_t v) { return v < 128 ? v : 256u - v; }

// Bytes [from, to) of the five filtered rows, one at a time; their weights added to `sums`.
void filter_bytes(const std::uint8_t* row, const std::uint8_t* prev, std::size_t from, std::size_t to, unsigned bpp,
                  std::array<std::uint8_t*, kFilters>& out, std::array<std::uint64_t, kFilters>& sums) {
    for (std::size_t i = from; i < to; ++i) {
        const int x = row[i], b = prev[i];
        // Neighbours left of the row's start count as 0, as PNG defines them.
        const int a = i >= bpp ? row[i - bpp] : 0;
        const int c = i >= bpp ? prev[i - bpp] : 0;
        // Differences wrap modulo 256: 3 - 5 is stored as 254, which weighs 2. The average is
        // summed as int, so the carry of a + b is not lost.
        const std::uint8_t f[kFilters] = {
            static_cast<std::uint8_t>(x),
            static_cast<std::uint8_t>(x - a),
            static_cast<std::uint8_t>(x - b),
            static_cast<std::uint8_t>(x - ((a + b) >> 1)),
            static_cast<std::uint8_t>(x - paeth(a, b, c)),
        };
        for (int k = 0; k < kFilters; ++k) {
            out[k][i] = f[k];
            sums[k] += weight(f[k]);
        }
    }
}

#if defined(__SSE2__)
// The Paeth predictor of eight pixels' bytes widened to 16 bits.
__m128i paeth8(__m128i a, __m128i b, __m128i c) {
    const __m128i zero = _mm_setzero_si128();
    const auto abs16 = [&](__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(zero, v)); };
    // With p = a + b - c, p - a is b - c, p - b is a - c, and p - c is the sum of the two, so p
    // itself is not needed.
    const __m128i bc = _mm_sub_epi16(b, c), ac = _mm_sub_epi16(a, c);
    const __m128i pa = abs16(bc), pb = abs16(ac), pc = abs16(_mm_add_epi16(bc, ac));
    const __m128i ones = _mm_cmpeq_epi16(zero, zero);
    // Negating "greater than" gives the <= of the scalar version, so ties fall the same way. The
    // three masks exclude each other, which lets the results be joined with OR.
    const __m128i take_a = _mm_andnot_si128(_mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc)), ones);
    const __m128i take_b = _mm_andnot_si128(take_a, _mm_andnot_si128(_mm_cmpgt_epi16(pb, pc), ones));
    const __m128i take_c = _mm_andnot_si128(_mm_or_si128(take_a, take_b), ones);
    return _mm_or_si128(_mm_or_si128(_mm_and_si128(take_a, a), _mm_and_si128(take_b, b)), _mm_and_si128(take_c, c));
}

// The sum of 16 filtered bytes' weights, in the two halves of the result.
__m128i weights16(__m128i v) {
    const __m128i zero = _mm_setzero_si128();
    // The unsigned minimum of v and -v is the magnitude: 254 gives 2, 128 stays 128. The sum of
    // absolute differences against zero then adds each group of eight bytes into a 64-bit half.
    return _mm_sad_epu8(_mm_min_epu8(v, _mm_sub_epi8(zero, v)), zero);
}
#endif

// Writes the five filtered forms of `row` (`prev` is the row above, zeros for the first)
// and returns the filter libspng chooses for it.
int filter_row(const std::uint8_t* row, const std::uint8_t* prev, std::size_t n, unsigned bpp,
               std::array<std::uint8_t*, kFilters>& out) {
    std::array<std::uint64_t, kFilters> sums{};
    // The first pixel has no left neighbour, and the vector loads at i - bpp would begin before
    // the row, so these bytes go through the plain path.
    std::size_t i = std::min<std::size_t>(bpp, n);
    filter_bytes(row, prev, 0, i, bpp, out, sums);
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i low_bit = _mm_set1_epi8(1);
    __m128i acc[kFilters] = {zero, zero, zero, zero, zero};
    for (; i + 16 <= n; i += 16) {
        const auto load = [](const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
        // All neighbours come from the unfiltered pixels, not from filtered output, so 16 bytes
        // can be worked on at once.
        const __m128i x = load(row + i), a = load(row + i - bpp), b = load(prev + i), c = load(prev + i - bpp);
        // _mm_avg_epu8 rounds up while PNG's average rounds down. Subtracting the low bit of a ^ b
        // corrects it: for 2 and 3 the average is 3, minus 1 gives 2.
        const __m128i mean = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), low_bit));
        // The Paeth differences do not fit in a byte, so each half is widened to 16 bits; the
        // predictors are byte values again and pack back without loss.
        const __m128i pred_lo =
            paeth8(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero), _mm_unpacklo_epi8(c, zero));
        const __m128i pred_hi =
            paeth8(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero), _mm_unpackhi_epi8(c, zero));
        const __m128i f[kFilters] = {x, _mm_sub_epi8(x, a), _mm_sub_epi8(x, b), _mm_sub_epi8(x, mean),
                                     _mm_sub_epi8(x, _mm_packus_epi16(pred_lo, pred_hi))};
        for (int k = 0; k < kFilters; ++k) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out[k] + i), f[k]);
            acc[k] = _mm_add_epi64(acc[k], weights16(f[k]));
        }
    }
    for (int k = 0; k < kFilters; ++k) {
        alignas(16) std::uint64_t halves[2];
        _mm_store_si128(reinterpret_cast<__m128i*>(halves), acc[k]);
        sums[k] += halves[0] + halves[1];
    }
#endif
    // Finishes the bytes short of a full block of 16, or the whole remainder of the row without
    // SSE2.
    filter_bytes(row, prev, i, n, bpp, out, sums);
    if (n > kMaxScoredRow) return 0;
    int best = 0;
    for (int k = 1; k < kFilters; ++k) {
        // Strictly less, so equal sums keep the lower filter number; a row of zeros stays with
        // None.
        if (sums[k] < sums[best]) best = k;
    }
    return best;
}

// PNG stores its integers with the highest byte first.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Appends a chunk of `type` holding `data`.
void put_chunk(std::vector<std::uint8_t>& out, const char (&type)[5], std::span<const std::uint8_t> data) {
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    // Taken after the length is written, because the checksum covers the type and the data but not
    // the length.
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    put_u32(out, static_cast<std::uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

// Frees the zlib state on every way out of write_png, including the failures; open is set only
// once initialisation has succeeded.
struct Deflater {
    z_stream zs{};
    bool open = false;
    ~Deflater() {
        if (open) deflateEnd(&zs);
    }
};

}  // namespace

Result<std::vector<std::uint8_t>> write_png(std::uint32_t width, std::uint32_t height,
                                            std::span<const std::uint8_t> pixels, unsigned channels) {
    assert((channels == 3 || channels == 4) && "RGB or RGBA");
    const std::size_t stride = std::size_t{width} * channels;
    // Rows must be packed without padding, since the row above is found by stepping back one
    // stride.
    assert(width > 0 && height > 0 && pixels.size() == stride * height && "a checked image");

    std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
    // Width and height, then bit depth 8, colour type 6 for RGBA or 2 for RGB, and zeros for
    // compression, filter method and no interlacing.
    const std::uint8_t ihdr[13] = {static_cast<std::uint8_t>(width >> 24),  static_cast<std::uint8_t>(width >> 16),
                                   static_cast<std::uint8_t>(width >> 8),   static_cast<std::uint8_t>(width),
                                   static_cast<std::uint8_t>(height >> 24), static_cast<std::uint8_t>(height >> 16),
                                   static_cast<std::uint8_t>(height >> 8),  static_cast<std::uint8_t>(height),
                                   8,
                                   static_cast<std::uint8_t>(channels == 4 ? 6 : 2),
                                   0,
                                   0,
                                   0};
    put_chunk(out, "IHDR", ihdr);

    Deflater z;
    if (deflateInit2(&z.zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8, Z_FILTERED) != Z_OK) {
        return fail("PNG encoder: {}", z.zs.msg ? z.zs.msg : "zlib could not start");
    }
    z.open = true;

    // The five filtered forms of the current row, each after its filter byte, and the
    // IDAT chunk being filled.
    std::vector<std::uint8_t> forms(kFilters * (stride + 1));
    std::array<std::uint8_t*, kFilters> form{};
    // Each form points just past its filter byte. With a stride of 6, form k begins at 7 * k + 1,
    // and form[k] - 1 is the complete line to compress.
    for (int k = 0; k < kFilters; ++k) {
        std::uint8_t* at = forms.data() + k * (stride + 1);
        at[0] = static_cast<std::uint8_t>(k);
        form[k] = at + 1;
    }
    const std::vector<std::uint8_t> zeros(stride, 0);
    std::vector<std::uint8_t> idat(kIdatBytes);
    z.zs.next_out = idat.data();
    z.zs.avail_out = static_cast<uInt>(kIdatBytes);

    // One pass more than there are rows: the last brings no input and only finishes the stream.
    for (std::uint32_t y = 0; y <= height; ++y) {
        const bool last = y == height;
        if (!last) {
            const std::uint8_t* row = pixels.data() + y * stride;
            const int best = filter_row(row, y == 0 ? zeros.data() : row - stride, stride, channels, form);
            z.zs.next_in = form[best] - 1;
            z.zs.avail_in = static_cast<uInt>(stride + 1);
        }
        for (;;) {
            const int r = deflate(&z.zs, last ? Z_FINISH : Z_NO_FLUSH);
            // Z_BUF_ERROR only means no progress was possible, as when a row's input ran out just
            // as the buffer filled and deflate is called again with nothing to read.
            if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) {
                return fail("PNG encoder: {}", z.zs.msg ? z.zs.msg : "zlib failed");
            }
            // Tested before leaving the loop, so the next call has room to write and pending
            // output is not left behind.
            if (z.zs.avail_out == 0) {
                put_chunk(out, "IDAT", idat);
                z.zs.next_out = idat.data();
                z.zs.avail_out = static_cast<uInt>(kIdatBytes);
                continue;
            }
            // The row must be used up entirely before moving on, because the next filter_row
            // overwrites the memory next_in points into.
            if (last ? r == Z_STREAM_END : z.zs.avail_in == 0) break;
        }
    }
    // Compressed data of 20000 bytes leaves 3616 here after two full chunks; an exact multiple
    // leaves none, and no empty chunk is written.
    if (const std::size_t left = kIdatBytes - z.zs.avail_out; left > 0) {
        put_chunk(out, "IDAT", std::span(idat.data(), left));
    }
    put_chunk(out, "IEND", {});
    return out;
}

}  // namespace korvath
