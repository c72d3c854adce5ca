// User images. The resampler is the classic separable Lanczos filter (Duchon's windowed
// sinc, a = 3): rows are filtered across first, into a small ring of filtered rows, and the
// output rows are weighed from that ring, so memory stays a few rows wide.
#include "images.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "assets.hpp"
#include "export/track.hpp"
#include "numeric.hpp"

namespace korvath {
namespace {

// A character's position is its six-bit value. The encoder indexes this string and the decoder's
// table is built from it, so both stay in step when it changes.
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of each byte in the alphabet, 64 for "=", 255 for anything else.
constexpr std::array<std::uint8_t, 256> base64_values() {
    std::array<std::uint8_t, 256> v{};
    // 255 has bits 6 and 7 set and the padding value 64 has bit 6, while real digits stay at 0 to
    // 63; base64_decode relies on those two bits to spot bad input.
    for (auto& x : v) x = 255;
    for (int i = 0; i < 64; ++i) v[static_cast<std::uint8_t>(kBase64[i])] = static_cast<std::uint8_t>(i);
    v['='] = 64;
    return v;
}
constexpr std::array<std::uint8_t, 256> kBase64Values = base64_values();

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// ---- Lanczos-3 ----

double lanczos3(double x) {
    x = std::fabs(x);
    if (x >= 3.0) return 0.0;
    // The formula below would be 0 / 0 at the centre, so its limit is returned instead.
    if (x < 1e-9) return 1.0;
    constexpr double pi = 3.14159265358979323846;
    const double px = pi * x;
    // Between 1 and 2 the result is negative: at x = 1.5 it is 3 * -1 * 1 / 22.2, about -0.135.
    // Filtered values can therefore leave 0..255, which to_byte has to catch.
    return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// For every output position along one axis: its source positions (clamped to the edge) and
// normalised weights, `taps` of them each (unused taps weigh 0).
struct AxisTaps {
    std::size_t taps = 0;
    std::vector<std::uint32_t> index;  // out * taps
    std::vector<float> weight;         // out * taps
};

// Both sides must be at least 1: `in` is a divisor and `in - 1` would wrap at zero.
// resize_lanczos3 checks this before calling.
AxisTaps axis_taps(std::uint32_t in, std::uint32_t out) {
    const double scale = static_cast<double>(out) / static_cast<double>(in);
    const double stretch = std::min(scale, 1.0);  // a shrinking axis widens the filter
    const double support = 3.0 / stretch;
    AxisTaps a;
    // Enough slots for every whole position within `support` on either side of any centre.
    // Enlarging gives support 3 and 7 taps; halving gives support 6 and 13 taps.
    a.taps = static_cast<std::size_t>(std::ceil(support)) * 2 + 1;
    a.index.assign(std::size_t{out} * a.taps, 0);
    a.weight.assign(std::size_t{out} * a.taps, 0.0f);
    std::vector<double> w(a.taps);
    for (std::uint32_t x = 0; x < out; ++x) {
        // Pixel centres lie at half positions, hence the two shifts by 0.5. Going from 4 pixels to
        // 2, output 0 maps to 0.5 / 0.5 - 0.5 = 0.5, midway between source pixels 0 and 1.
        const double centre = (x + 0.5) / scale - 0.5;
        const auto first = static_cast<std::int64_t>(std::ceil(centre - support));
        double sum = 0.0;
        for (std::size_t k = 0; k < a.taps; ++k) {
            w[k] = lanczos3((static_cast<double>(first + static_cast<std::int64_t>(k)) - centre) * stretch);
            sum += w[k];
        }
        for (std::size_t k = 0; k < a.taps; ++k) {
            // Only the index is clamped; the weight was taken at the unclamped position. Taps
            // beyond the edge thus add their weight to the edge pixel.
            const std::int64_t j = std::clamp<std::int64_t>(first + static_cast<std::int64_t>(k), 0, in - 1);
            a.index[x * a.taps + k] = static_cast<std::uint32_t>(j);
            // Dividing by the sum makes the weights of one output add up to 1, so a flat colour
            // keeps its value through both passes.
            a.weight[x * a.taps + k] = static_cast<float>(sum != 0.0 ? w[k] / sum : 0.0);
        }
    }
    return a;
}

std::uint8_t to_byte(float v) { return static_cast<std::uint8_t>(clamp_lenient(std::round(v), 0.0f, 255.0f)); }

}  // namespace

// ---------------------------------------------------------------------------------------

std::string strip_ascii_whitespace(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (!is_ascii_space(c)) out.push_back(c);
    }
    return out;
}

// The exclusive or comes before the multiplication, which wraps modulo 2^64. Empty input gives the
// starting value. Imported pictures take their ids from this, so another constant or order would
// give the same bytes a different id.
std::uint64_t fnv1a_64(std::span<const std::uint8_t> bytes) {
    std::uint64_t h = 14695981039346656037ull;
    for (std::uint8_t b : bytes) {
        h ^= b;
        h *= 1099511628211ull;
    }
    return h;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes become one 24-bit number, cut into four six-bit digits from the top. "Man"
        // is 0x4D616E, with digits 19, 22, 5 and 46, written "TWFu".
        const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out.push_back(kBase64[(v >> 18) & 63]);
        out.push_back(kBase64[(v >> 12) & 63]);
        out.push_back(kBase64[(v >> 6) & 63]);
        out.push_back(kBase64[v & 63]);
    }
    // One or two bytes remain, and the missing low bits are zero: "M" gives "TQ==" and "Ma" gives
    // "TWE=".
    if (const std::size_t left = bytes.size() - i; left > 0) {
        const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (left == 2 ? std::uint32_t{bytes[i + 1]} << 8 : 0u);
        out.push_back(kBase64[(v >> 18) & 63]);
        out.push_back(kBase64[(v >> 12) & 63]);
        out.push_back(left == 2 ? kBase64[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    if (text.empty()) return std::vector<std::uint8_t>{};
    // The two checks above leave at least four characters, so looking at the second to last is in
    // range.
    const std::size_t pad = text.back() != '=' ? 0 : text[text.size() - 2] == '=' ? 2 : 1;
    // Each group yields three bytes less the padding: "TWE=" gives 4 / 4 * 3 - 1 = 2.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 - pad);
    const auto* in = reinterpret_cast<const std::uint8_t*>(text.data());
    // Whole groups first: any byte outside the alphabet (or "=") sets bit 6 or 7 of `bad`.
    const std::size_t whole = text.size() / 4 - (pad > 0 ? 1 : 0);
    std::uint32_t bad = 0;
    std::uint8_t* o = out.data();
    for (std::size_t g = 0; g < whole; ++g, in += 4, o += 3) {
        const std::uint32_t a = kBase64Values[in[0]], b = kBase64Values[in[1]], c = kBase64Values[in[2]],
                            d = kBase64Values[in[3]];
        // Errors are gathered here and tested once after the loop, which keeps the loop free of
        // branches. Bytes written from a bad group are dropped with `out` when the test fails.
        bad |= a | b | c | d;
        const std::uint32_t v = a << 18 | b << 12 | c << 6 | d;
        o[0] = static_cast<std::uint8_t>(v >> 16);
        o[1] = static_cast<std::uint8_t>(v >> 8);
        o[2] = static_cast<std::uint8_t>(v);
    }
    if ((bad & 0xC0) != 0) return std::nullopt;
    if (pad > 0) {
        // The last group: "xx==" or "xxx=", the padding only at the very end.
        const std::uint32_t a = kBase64Values[in[0]], b = kBase64Values[in[1]];
        const std::uint32_t c = pad == 2 ? 0 : kBase64Values[in[2]];
        // Values below 64 combined by "or" stay below 64, so one comparison covers all the digits
        // of the group.
        if ((a | b | c) >= 64 || (pad == 2 && in[2] != '=')) return std::nullopt;
        const std::uint32_t v = a << 18 | b << 12 | c << 6;
        o[0] = static_cast<std::uint8_t>(v >> 16);
        if (pad == 1) o[1] = static_cast<std::uint8_t>(v >> 8);
    }
    return out;
}

Rgba8Image resize_lanczos3(const Rgba8Image& image, std::uint32_t width, std::uint32_t height) {
    const std::uint64_t iw = image.width, ih = image.height;
    // The sides are bounded before the byte count is multiplied out, so the product is at most
    // 16384 * 16384 * 4 and cannot overflow.
    if (iw == 0 || ih == 0 || width == 0 || height == 0 || iw > max_image_side || ih > max_image_side ||
        width > max_image_side || height > max_image_side || image.pixels.size() != iw * ih * 4) {
        return magenta_placeholder();
    }
    const AxisTaps across = axis_taps(image.width, width);
    const AxisTaps down = axis_taps(image.height, height);
    const std::size_t row_floats = std::size_t{width} * 4;

    std::array<float, 256> value{};
    for (int i = 0; i < 256; ++i) value[static_cast<std::size_t>(i)] = static_cast<float>(i);

    // Source rows filtered across, kept in a ring: the rows one output row weighs form one
    // run of consecutive rows, never more than `down.taps` of them.
    const std::size_t ring = down.taps;
    std::vector<float> rows(ring * row_floats);
    // -1 equals no row number, so every slot is filled on first use.
    std::vector<std::int64_t> held(ring, -1);
    // Gives source row `y` filtered to the output width, computing it only when its slot holds
    // another row. The pointer is good until a later call puts a different row in that slot, so
    // the caller uses it at once.
    auto filtered_row = [&](std::uint32_t y) -> const float* {
        float* dst = rows.data() + (y % ring) * row_floats;
        if (held[y % ring] == y) return dst;
        held[y % ring] = y;
        const std::uint8_t* src = image.pixels.data() + std::size_t{y} * iw * 4;
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint32_t* idx = &across.index[x * across.taps];
            const float* w = &across.weight[x * across.taps];
            float r = 0, g = 0, b = 0, a = 0;
            for (std::size_t k = 0; k < across.taps; ++k) {
                const std::uint8_t* p = src + std::size_t{idx[k]} * 4;
                r += w[k] * value[p[0]];
                g += w[k] * value[p[1]];
                b += w[k] * value[p[2]];
                a += w[k] * value[p[3]];
            }
            // Kept as unrounded floats, negative values included, so that rounding and clamping
            // happen once, after the second pass.
            dst[x * 4] = r;
            dst[x * 4 + 1] = g;
            dst[x * 4 + 2] = b;
            dst[x * 4 + 3] = a;
        }
        return dst;
    };

    Rgba8Image out;
    out.width = width;
    out.height = height;
    out.pixels.resize(row_floats * height);
    std::vector<float> acc(row_floats);
    for (std::uint32_t y = 0; y < height; ++y) {
        std::fill(acc.begin(), acc.end(), 0.0f);
        for (std::size_t k = 0; k < down.taps; ++k) {
            const float w = down.weight[y * down.taps + k];
            // Skipping a zero weight also avoids filtering a source row that would add nothing.
            if (w == 0.0f) continue;
            const float* src = filtered_row(down.index[y * down.taps + k]);
            for (std::size_t i = 0; i < row_floats; ++i) acc[i] += w * src[i];
        }
        std::uint8_t* dst = out.pixels.data() + std::size_t{y} * row_floats;
        for (std::size_t i = 0; i < row_floats; ++i) dst[i] = to_byte(acc[i]);
    }
    return out;
}

Result<PackedImage> import_user_image(std::string_view name, std::span<const std::uint8_t> bytes) {
    // The kind is kept because the decoded pixels no longer tell it, and it picks the encoder
    // below.
    const ImageKind kind = image_kind(bytes);
    if (kind == ImageKind::Unknown) return fail("not a PNG or JPEG image");
    Result<Rgba8Image> decoded = read_image_context(decode_image(bytes), name);
    if (!decoded) return std::move(decoded).take_error();
    Rgba8Image picture = std::move(decoded).value();

    // Capped at 1, so small pictures are not enlarged. A 4000 x 3000 picture gets 2048 / 4000 =
    // 0.512 and becomes 2048 x 1536.
    const float s = std::min(static_cast<float>(kMaxImportedImageSide) /
                                 static_cast<float>(std::max(picture.width, picture.height)),
                             1.0f);
    if (s < 1.0f) {
        // The floor of 4 matters for long, thin pictures: 16384 x 10 scales by 0.125 to a height
        // of about 1, which is raised to 4.
        const auto w = std::max(round_to<std::uint32_t>(static_cast<float>(picture.width) * s), 4u);
        const auto h = std::max(round_to<std::uint32_t>(static_cast<float>(picture.height) * s), 4u);
        picture = resize_lanczos3(picture, w, h);
    }
    // Has to follow the scaling, whose rounded sides need not be multiples of 4.
    if (picture.width % 4 != 0 || picture.height % 4 != 0) picture = resize_to_multiple_of_4(picture);

    Result<std::vector<std::uint8_t>> encoded = kind == ImageKind::Jpeg ? encode_jpeg(picture, 90) : encode_png(picture);
    if (!encoded) return std::move(encoded).take_error();
    PackedImage out;
    // The hash covers the encoded file and not the name, so two imports that encode to the same
    // bytes share an id, and with it a cache entry.
    out.id = fmt::format("{:016x}", fnv1a_64(*encoded));
    out.name = std::string(name);
    out.data = std::make_shared<const std::string>(base64_encode(*encoded));
    return out;
}

Rgba8Image decode_packed_image(const PackedImage& image) {
    // Absent data reads as empty text. That decodes to zero bytes, which decode_image refuses, so
    // the result is the placeholder.
    const std::string_view text = image.data ? std::string_view(*image.data) : std::string_view();
    // Stored text has no white space unless someone edited the file: it is read where it
    // lies first, and only text that fails is read again without its white space.
    std::optional<std::vector<std::uint8_t>> bytes = base64_decode(text);
    if (!bytes && std::any_of(text.begin(), text.end(), is_ascii_space)) {
        bytes = base64_decode(strip_ascii_whitespace(text));
    }
    if (!bytes) return magenta_placeholder();
    Result<Rgba8Image> decoded = decode_image(*bytes, kMaxStoredImageSide);
    if (!decoded) return magenta_placeholder();
    Rgba8Image pixels = std::move(decoded).value();
    // The stored file's own sides decide here, so the multiple of 4 holds even for a picture that
    // import did not write.
    if (pixels.width % 4 != 0 || pixels.height % 4 != 0) pixels = resize_to_multiple_of_4(pixels);
    return pixels;
}

// The static local is built on first use, and the language makes that safe when several threads
// arrive together.
StoredImageCache& stored_image_cache() {
    static StoredImageCache cache;
    return cache;
}

// The lookup goes by id alone: a picture whose id is already cached gets those pixels, whatever
// its `data` holds. A placeholder is cached like any other result, so damaged data is not decoded
// again.
SharedImage decode_stored_image(const PackedImage& image) {
    StoredImageCache& cache = stored_image_cache();
    {
        std::lock_guard lock(cache.mutex);
        const auto it = cache.images.find(image.id);
        if (it != cache.images.end()) return it->second;
    }
    auto pixels = std::make_shared<const Rgba8Image>(decode_packed_image(image));
    std::lock_guard lock(cache.mutex);
    // A racing thread may have stored the same id meanwhile. Its entry is replaced, yet the pixels
    // it returned stay alive through their shared pointer.
    cache.images.insert_or_assign(image.id, pixels);
    return pixels;
}

}  // namespace korvath
