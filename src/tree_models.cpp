/*
 * Builds tree models out of bark tubes and textured foliage cards, and draws them on the CPU into
 * small RGBA pictures that can stand in for the models. One seeded random stream feeds a whole
 * model, so its shape depends on the order of the draws as much as on the seed. The extents
 * measured from the finished meshes later set the scale of the picture. Models and pictures are
 * each cached on first use under a once flag. Ready-made pictures can replace the rendering, but
 * they must be installed before the picture cache is first asked for.
 */
#include "tree_models.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <mutex>

#include "assets.hpp"
#include "numeric.hpp"
#include "trees.hpp"

namespace korvath {
namespace {

constexpr Vec3 kUp{0.0f, 1.0f, 0.0f};

// The model's SplitMix64 stream: unit draws are its outputs' top 24 bits, quadrant draws
// the two lowest bits of its complete outputs.
class TreeRandom {
public:
    explicit TreeRandom(std::uint64_t seed) : state_(seed) {}

    // Each draw of either sort moves the state on by one kGolden step. Adding, dropping or
    // reordering a draw in a builder therefore changes everything drawn after it, and with it the
    // shape of the trees.
    float unit() {
        const float u = splitmix_unit(state_, 1);
        state_ += kGolden;
        return u;
    }

    // Steps first and then mixes the new state with the SplitMix64 finaliser; the mask leaves 0 to
    // 3, a quadrant of the atlas.
    std::uint32_t quadrant() {
        state_ += kGolden;
        std::uint64_t z = state_;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        return static_cast<std::uint32_t>(z & 3u);
    }

private:
    std::uint64_t state_;
};

// One double-sided card from its four corners: c0-c1 is the bottom edge of the atlas
// quadrant's picture; the texture stays 0.005 inside the quadrant.
void push_card(MeshData& mesh, const std::array<Vec3, 4>& corner, Vec3 normal, Vec3 tangent, std::uint32_t q) {
    // Bit 0 of `q` picks the column and bit 1 the row, so `q` must be below 4. For q = 2 the card
    // covers u 0.005 to 0.495 and v 0.505 to 0.995, with the larger v at the bottom edge c0-c1.
    const float qu = 0.5f * static_cast<float>(q & 1u);
    const float qv = 0.5f * static_cast<float>(q >> 1);
    const std::array<Vec2, 4> uv = {Vec2{qu + 0.005f, qv + 0.495f}, Vec2{qu + 0.495f, qv + 0.495f},
                                    Vec2{qu + 0.495f, qv + 0.005f}, Vec2{qu + 0.005f, qv + 0.005f}};
    const Vec3 n = normalize_or(normal, kUp);
    // The second copy has its own four vertices and the reversed winding, so the card can be seen
    // from behind with back faces culled. Both copies carry the same normal and so get the same
    // light. A card costs 8 vertices and 12 indices.
    for (int copy = 0; copy < 2; ++copy) {
        const auto base = static_cast<std::uint32_t>(mesh.vertices.size());
        for (int k = 0; k < 4; ++k) mesh.vertices.push_back({corner[k], n, uv[k], tangent});
        if (copy == 0) {
            mesh.indices.insert(mesh.indices.end(), {base, base + 1, base + 2, base, base + 2, base + 3});
        } else {
            mesh.indices.insert(mesh.indices.end(), {base, base + 2, base + 1, base, base + 3, base + 2});
        }
    }
}

// The crown of a broadleaf tree or a bush: one card in four fills the inside, the rest
// form the shell; cards lean upward and outward with some scatter.
void push_crown(MeshData& foliage, TreeRandom& rnd, int cards, float c, float rh, float rv, bool bush) {
    for (int i = 0; i < cards; ++i) {
        const float d1 = rnd.unit();
        // Cards 0, 4, 8 and so on sit at 0.15 to 0.5 of the crown's radius, the others at 0.6 to
        // 0.95. Of a broadleaf crown's 90 cards 23 are inside, of a bush's 24 there are 6.
        const float f = i % 4 == 0 ? 0.15f + 0.35f * d1 : 0.6f + 0.34999996f * d1;
        const float alpha = rnd.unit() * kTwoPi;
        // The height part of the direction runs from -0.85 to 1, which leaves the underside of the
        // crown bare. It stays within -1 to 1, so the root below is real.
        const float m = rnd.unit() * 1.85f - 0.85f;
        const float ring = std::sqrt(1.0f - m * m);
        const Vec3 dir{std::cos(alpha) * ring, m, std::sin(alpha) * ring};
        const float d4 = rnd.unit();
        const float s = bush ? 1.0f + 0.6f * d4 : 2.2f + d4;
        // Separate statements fix the order of the two draws, which the result depends on.
        const float d5 = rnd.unit();
        const float d6 = rnd.unit();
        const Vec3 n = normalize_or(Vec3{(d5 - 0.5f) + dir.x, dir.y + 0.6f, (d6 - 0.5f) + dir.z}, kUp);
        const std::uint32_t q = rnd.quadrant();
        // The cross product vanishes when the lean and the outward direction coincide, as straight
        // above the centre; the x axis then serves as the side.
        const Vec3 side = normalize_or(glm::cross(n, dir), Vec3{1.0f, 0.0f, 0.0f});
        // The point on the crown's ellipsoid is moved back by 0.4 of the card's height, so the
        // card reaches from 0.4 s behind it to 0.6 s beyond. The lighting normal passed on is
        // `dir`, not the card's own plane, which shades the crown as one round body.
        const Vec3 base = Vec3{dir.x * rh * f, c + dir.y * rv * f, dir.z * rh * f} - n * (0.4f * s);
        push_foliage_card(foliage, base, n, side, s, s, dir, q);
    }
}

void build_pine(TreeModel& model, TreeRandom& rnd) {
    const float h = 13.0f + 6.0f * rnd.unit();
    push_tapered_tube(model.bark, Vec3{0.0f}, Vec3{0.0f, h, 0.0f}, 0.28f, 0.03f, 7, 0.0f);
    const float r = 0.28f * h;
    // Whorls of drooping branch cards.
    for (int i = 0; i <= 12; ++i) {
        // Runs from 0 to 12/13, so the whorls sit between 0.2 h and about 0.9 h. For h = 15, r is
        // 4.2 and the length before scatter falls from 4.9 at the lowest whorl to about 1.02 at
        // the highest.
        const float t = static_cast<float>(i) / 13.0f;
        const float len = (0.9f + 0.25f * rnd.unit()) * ((1.0f - t) * r + 0.7f);
        const float phase = rnd.unit() * kTwoPi;
        const Vec3 p{0.0f, (0.2f + 0.76f * t) * h, 0.0f};
        for (int j = 0; j < 5; ++j) {
            const float phi = static_cast<float>(j) / 5.0f * kTwoPi + phase;
            const float droop = 0.15f + 0.25f * rnd.unit();
            // Half of a roll between -0.6 and 0.6 radians; it is doubled again where it is used.
            const float half_roll = (rnd.unit() * 1.2f - 0.6f) * 0.5f;
            const std::uint32_t q = rnd.quadrant();
            const Vec3 b = normalize_or(Vec3{std::cos(phi), -droop, std::sin(phi)}, kUp);
            // Horizontal, of unit length and at right angles to the branch `b`, which the rotation
            // on the next line relies on: it turns `a` about `b` by the roll.
            const Vec3 a{std::sin(phi), 0.0f, -std::cos(phi)};
            const Vec3 s = a * std::cos(2.0f * half_roll) + glm::cross(b, a) * std::sin(2.0f * half_roll);
            const Vec3 c0 = p - (0.525f * len) * s;
            const Vec3 c1 = p + (0.525f * len) * s;
            push_card(model.foliage, {c0, c1, c1 + len * b, c0 + len * b}, Vec3{std::cos(phi), 0.6f, std::sin(phi)}, s,
                      q);
        }
    }
    // Three layers of crossed cards give the cone its body.
    for (int k = 0; k < 3; ++k) {
        // The layers start at 0.2, 0.45 and 0.7 h and are 0.36 h tall, so the highest ends at 1.06
        // h, above the trunk. For h = 15 their widths `e` are 8.82, 6.3 and 3.78.
        const float w = (0.2f + 0.25f * static_cast<float>(k)) * h;
        const float x = (1.0f - static_cast<float>(k) / 3.0f) * r + 0.7f;
        const float e = (x + x) * 0.9f;
        for (int j = 0; j < 2; ++j) {
            const float a = static_cast<float>(j) * kHalfPi + rnd.unit() * 3.2f;
            const std::uint32_t q = rnd.quadrant();
            const Vec3 c0{-(e / 2.0f) * std::cos(a), w, -(e / 2.0f) * std::sin(a)};
            const Vec3 c1{(e / 2.0f) * std::cos(a), w, (e / 2.0f) * std::sin(a)};
            const Vec3 rise{0.0f, 0.36f * h, 0.0f};
            push_card(model.foliage, {c0, c1, c1 + rise, c0 + rise}, Vec3{std::sin(a), 0.5f, -std::cos(a)},
                      Vec3{std::cos(a), 0.0f, std::sin(a)}, q);
        }
    }
    // The top.
    for (int j = 0; j < 2; ++j) {
        // Two cards at right angles from 0.9 h to 1.04 h, with a fixed quadrant and no random
        // draw.
        const float a = static_cast<float>(j) * kHalfPi;
        push_foliage_card(model.foliage, Vec3{0.0f, 0.9f * h, 0.0f}, kUp, Vec3{std::cos(a), 0.0f, std::sin(a)},
                          0.14f * h, 1.0f, kUp, 0);
    }
}

void build_broadleaf(TreeModel& model, TreeRandom& rnd) {
    const float h = 10.0f + 5.0f * rnd.unit();
    const Vec3 fork{0.0f, 0.42f * h, 0.0f};
    push_tapered_tube(model.bark, Vec3{0.0f}, fork, 0.3f, 0.2f, 7, 0.0f);
    for (int i = 0; i < 3; ++i) {
        const float angle = static_cast<float>(i) * 2.1f + rnd.unit() * kTwoPi;
        // The tip lies 0.192 h from the trunk's axis at 0.728 h; for h = 10 that is 1.92 out and
        // 7.28 up, inside the crown added below.
        const Vec3 tip{std::cos(angle) * 0.32f * h * 0.6f, 0.3f * 0.36f * h + 0.62f * h,
                       std::sin(angle) * 0.32f * h * 0.6f};
        // The bark texture continues from the trunk.
        push_tapered_tube(model.bark, fork, tip, 0.17f, 0.04f, 5, 0.42f * h);
    }
    push_crown(model.foliage, rnd, 90, 0.62f * h, 0.32f * h, 0.36f * h, false);
}

void build_bush(TreeModel& model, TreeRandom& rnd) {
    // Between 1.6 and 2.8. A bush gets no tube, so its bark mesh stays empty.
    const float h = 1.6f + 1.1999999f * rnd.unit();
    push_crown(model.foliage, rnd, 24, 0.5f * h, 0.6f * h, 0.5f * h, true);
}

// Widens the extents the model already has, so calling it for bark and foliage in turn gives those
// of both. The radius is measured from the vertical axis through the origin.
void take_extent(const MeshData& mesh, TreeModel& model) {
    for (const Vertex& v : mesh.vertices) {
        model.height = std::max(model.height, v.pos.y);
        model.radius = std::max(model.radius, std::sqrt(v.pos.x * v.pos.x + v.pos.z * v.pos.z));
    }
}

// ---- Impostor rasteriser ----

constexpr int kImpW = static_cast<int>(kImpostorWidth);
constexpr int kImpH = static_cast<int>(kImpostorHeight);
constexpr std::size_t kImpostorBytes = std::size_t{kImpostorWidth} * kImpostorHeight * 4;

// Alpha 0 marks a pixel nothing was drawn on. A larger z is nearer to the viewer, so depth starts
// at minus infinity and the first finite value wins.
struct Target {
    std::vector<std::uint8_t> rgba = std::vector<std::uint8_t>(std::size_t{kImpW} * kImpH * 4, 0);
    std::vector<float> depth = std::vector<float>(std::size_t{kImpW} * kImpH, -std::numeric_limits<float>::infinity());
};

// fmod keeps the sign, so -0.25 gives -0.25 and then 0.75. A tiny negative value can round up to
// exactly 1, which texel_at wraps back to 0.
float fract_wrapped(float u) {
    float f = std::fmod(u, 1.0f);
    if (f < 0.0f) f += 1.0f;
    return f;
}

// Texel index of (u, v) in [0, 1): nearest sample, wrapping.
std::size_t texel_at(const Rgba8Image& tex, float u, float v) {
    const auto w = static_cast<std::int64_t>(tex.width);
    const auto h = static_cast<std::int64_t>(tex.height);
    // The second remainder brings negative columns into range: -1 in a width of 8 becomes 7. The
    // size must not be 0, which draw_mesh checks first. The result is a byte offset, four per
    // texel.
    const std::int64_t col = ((saturating_cast<std::int64_t>(std::floor(u * static_cast<float>(w))) % w) + w) % w;
    const std::int64_t row = ((saturating_cast<std::int64_t>(std::floor(v * static_cast<float>(h))) % h) + h) % h;
    return static_cast<std::size_t>(row * w + col) * 4;
}

// Pixel range [lo, hi) of a triangle's box on an axis of n pixels.
std::pair<int, int> pixel_span(float a, float b, float c, int n) {
    // Corners at 3.2, 5 and 7.5 give pixels 3 to 7. A triangle wholly off one end gives a first
    // not below last, which draw_mesh skips as empty.
    const float lo = std::min({a, b, c});
    const float hi = std::max({a, b, c});
    const int first = std::max(saturating_cast<int>(lo), 0);
    const int last = std::min(saturating_cast<int>(std::ceil(hi)), n);
    return {first, last};
}

// Draws by orthographic projection along z, with `k` pixels per unit, into colour and depth
// buffers that successive calls share; that is how bark and foliage hide each other.
void draw_mesh(Target& target, const MeshData& mesh, const Rgba8Image& tex, float k) {
    // A texture with fewer bytes than its size calls for would be read past its end, so nothing is
    // drawn with it.
    if (tex.width == 0 || tex.height == 0 ||
        tex.pixels.size() < std::size_t{tex.width} * tex.height * 4) {
        return;
    }
    const Vec3 light{0.25916055f, 0.8638684f, 0.4319342f};
    const std::size_t tris = mesh.indices.size() / 3;
    for (std::size_t t = 0; t < tris; ++t) {
        const std::uint32_t i0 = mesh.indices[3 * t], i1 = mesh.indices[3 * t + 1], i2 = mesh.indices[3 * t + 2];
        if (i0 >= mesh.vertices.size() || i1 >= mesh.vertices.size() || i2 >= mesh.vertices.size()) continue;
        const Vertex& v0 = mesh.vertices[i0];
        const Vertex& v1 = mesh.vertices[i1];
        const Vertex& v2 = mesh.vertices[i2];
        // The trunk's axis falls on column 128 and the ground on row 512, with rows counting
        // downward. At k = 32 the point x = 1, y = 8 lands at column 160, row 256.
        const Vec2 p0{v0.pos.x * k + 128.0f, 512.0f - v0.pos.y * k};
        const Vec2 p1{v1.pos.x * k + 128.0f, 512.0f - v1.pos.y * k};
        const Vec2 p2{v2.pos.x * k + 128.0f, 512.0f - v2.pos.y * k};
        // Twice the signed area. Dividing by it makes the weights positive inside the triangle for
        // either winding, so both copies of a card count as visible.
        const float area = (p1.x - p0.x) * (p2.y - p0.y) - (p2.x - p0.x) * (p1.y - p0.y);
        if (!(std::fabs(area) >= 1e-6f)) continue;  // NaN corners skip too
        const auto [row0, row1] = pixel_span(p0.y, p1.y, p2.y, kImpH);
        const auto [col0, col1] = pixel_span(p0.x, p1.x, p2.x, kImpW);
        if (row0 >= row1 || col0 >= col1) continue;
        for (int row = row0; row < row1; ++row) {
            const float py = static_cast<float>(row) + 0.5f;
            for (int col = col0; col < col1; ++col) {
                const float px = static_cast<float>(col) + 0.5f;
                // Barycentric weights of the pixel's centre; a negative one means the centre lies
                // outside. They also interpolate depth, texture position and normal.
                const float w0 = ((p1.x - px) * (p2.y - py) - (p2.x - px) * (p1.y - py)) / area;
                const float w1 = ((p2.x - px) * (p0.y - py) - (p0.x - px) * (p2.y - py)) / area;
                const float w2 = ((p0.x - px) * (p1.y - py) - (p1.x - px) * (p0.y - py)) / area;
                if (!(w0 >= 0.0f && w1 >= 0.0f && w2 >= 0.0f)) continue;
                const std::size_t pix = static_cast<std::size_t>(row) * kImpW + static_cast<std::size_t>(col);
                const float depth = w0 * v0.pos.z + w1 * v1.pos.z + w2 * v2.pos.z;
                // Strictly nearer is required, so an equal depth keeps the earlier pixel. The new
                // depth is stored further down, after the alpha test: stored here, a transparent
                // texel would hide what lies behind it.
                if (!(target.depth[pix] < depth)) continue;
                const float u = fract_wrapped(w0 * v0.uv.x + w1 * v1.uv.x + w2 * v2.uv.x);
                const float v = fract_wrapped(w0 * v0.uv.y + w1 * v1.uv.y + w2 * v2.uv.y);
                const std::size_t texel = texel_at(tex, u, v);
                if (tex.pixels[texel + 3] < 128) continue;
                const Vec3 n = w0 * v0.normal + w1 * v1.normal + w2 * v2.normal;
                const float len = glm::length(n);
                float l = 0.9387408f;  // an upward normal's light
                // Light runs from 0.55 for a normal facing away to 1 for one facing the light. A
                // normal of no usable length keeps the value set above.
                if (len > 0.0f && std::isfinite(len)) l = std::max(0.0f, glm::dot(n / len, light)) * 0.45f + 0.55f;
                target.depth[pix] = depth;
                std::uint8_t* out = &target.rgba[pix * 4];
                for (int ch = 0; ch < 3; ++ch) {
                    out[ch] = static_cast<std::uint8_t>(
                        saturating_cast<int>(clamp_lenient(static_cast<float>(tex.pixels[texel + ch]) * l, 0.0f, 255.0f)));
                }
                out[3] = 255;
            }
        }
    }
}

}  // namespace

// Makes an open tube of two rings without end caps. The first corner is repeated at the end
// because the seam needs a second u there: 7 sides give 16 vertices and 42 indices.
void push_tapered_tube(MeshData& mesh, Vec3 p0, Vec3 p1, float r0, float r1, int sides, float v_start) {
    assert(sides >= 1 && "a tube needs at least one side");
    const Vec3 axis = normalize_or(p1 - p0, kUp);
    const float length = glm::length(p1 - p0);
    // Either choice is at right angles to the axis. The first shrinks to nothing for a vertical
    // axis, so steep tubes use the second.
    Vec3 s = std::fabs(axis.y) < 0.9f ? Vec3{-axis.z, 0.0f, axis.x} : Vec3{0.0f, axis.z, -axis.y};
    s = normalize_or(s, Vec3{1.0f, 0.0f, 0.0f});
    const Vec3 t = glm::cross(axis, s);
    const auto base = static_cast<std::uint32_t>(mesh.vertices.size());
    // Texture positions are lengths, not fractions: u follows the circumference at `p0`, at least
    // 0.4, and v the tube's length. Both rings share u, so the texture narrows with the taper.
    const float around = std::max(kTwoPi * r0, 0.4f);
    const float n = static_cast<float>(sides);
    for (int i = 0; i <= sides; ++i) {
        const float theta = static_cast<float>(i) / n * kTwoPi;
        const Vec3 d = std::cos(theta) * s + std::sin(theta) * t;
        const Vec3 normal = normalize_or(d, kUp);
        const float u = static_cast<float>(i) / n * around;
        mesh.vertices.push_back({p0 + r0 * d, normal, Vec2{u, v_start}, axis});
        mesh.vertices.push_back({p1 + r1 * d, normal, Vec2{u, v_start + length}, axis});
    }
    for (int i = 0; i < sides; ++i) {
        // Vertices alternate between the rings: k and k + 2 lie on the ring at `p0`, k + 1 and k +
        // 3 on the one at `p1`.
        const std::uint32_t k = base + 2u * static_cast<std::uint32_t>(i);
        mesh.indices.insert(mesh.indices.end(), {k, k + 2, k + 1, k + 1, k + 2, k + 3});
    }
}

// `up` and `side` are used as given, so they must be unit vectors for `height` and `width` to
// hold.
void push_foliage_card(MeshData& mesh, Vec3 base_centre, Vec3 up, Vec3 side, float height, float width, Vec3 normal,
                       std::uint32_t quadrant) {
    const Vec3 c0 = base_centre - (width / 2.0f) * side;
    const Vec3 c1 = base_centre + (width / 2.0f) * side;
    push_card(mesh, {c0, c1, c1 + height * up, c0 + height * up}, normal, side, quadrant & 3u);
}

TreeModel generate_tree_model(std::uint8_t kind, std::uint64_t variant) {
    TreeModel model;
    // The same kind and variant give the same model again. Kind 1, variant 2 has the seed 15838 +
    // 104729 + 32485 = 153052.
    TreeRandom rnd(variant * 7919u + std::uint64_t{kind} * 104729u + 32485u);
    if (kind == 0) {
        build_pine(model, rnd);
    } else if (kind == 2) {
        build_bush(model, rnd);
    } else {
        build_broadleaf(model, rnd);
    }
    take_extent(model.bark, model);
    take_extent(model.foliage, model);
    return model;
}

// Concurrent first callers wait until the whole array is filled. It is not changed afterwards, so
// the reference can be read without a lock.
const std::array<std::shared_ptr<const TreeModel>, 12>& tree_model_cache() {
    static std::once_flag once;
    static std::array<std::shared_ptr<const TreeModel>, 12> cache;
    std::call_once(once, [] {
        for (int kind = 0; kind < kTreeKinds; ++kind) {
            for (int variant = 0; variant < kTreeVariants; ++variant) {
                cache[static_cast<std::size_t>(kind * kTreeVariants + variant)] = std::make_shared<const TreeModel>(
                    generate_tree_model(static_cast<std::uint8_t>(kind), static_cast<std::uint64_t>(variant)));
            }
        }
    });
    return cache;
}

std::shared_ptr<const TreeModel> cached_tree_model(std::uint8_t kind, std::uint64_t variant) {
    // A kind beyond the cache is generated anew on each call, with its variant as given. Cached
    // kinds wrap the variant instead: 5 gives the model of variant 1.
    if (kind >= kTreeKinds) return std::make_shared<const TreeModel>(generate_tree_model(kind, variant));
    return tree_model_cache()[std::size_t{kind} * kTreeVariants + (variant & 3u)];
}

Rgba8Image render_tree_impostor(const TreeModel& model, std::uint8_t kind) {
    Target target;
    // The smaller scale wins so that height and width both fit: height 16 and radius 5 allow 32
    // and 25.6, and 25.6 is used. An empty model has no finite scale and yields a fully
    // transparent picture.
    const float k = std::min(512.0f / model.height, 256.0f / (2.0f * model.radius));
    if (std::isfinite(k) && k > 0.0f) {
        const SharedImage bark = texture_by_name(kind == 0 ? "bark_pine" : "bark_birch");
        const SharedImage foliage = texture_by_name(kind == 0 ? "foliage_pine" : "foliage_broad");
        draw_mesh(target, model.bark, *bark, k);
        draw_mesh(target, model.foliage, *foliage, k);
    }
    // Edge fill: transparent pixels take the average colour of the opaque ones.
    std::array<std::uint64_t, 3> sum{0, 0, 0};
    std::uint64_t count = 0;
    for (std::size_t p = 0; p < target.rgba.size(); p += 4) {
        if (target.rgba[p + 3] == 0) continue;
        for (int ch = 0; ch < 3; ++ch) sum[ch] += target.rgba[p + ch];
        ++count;
    }
    // Avoids a division by zero when nothing was drawn; the sums are 0 then, so the colour stays
    // black.
    if (count == 0) count = 1;
    // Alpha stays 0, so the fill is not seen itself. It matters when the picture is filtered,
    // where black neighbours would darken the tree's outline.
    for (std::size_t p = 0; p < target.rgba.size(); p += 4) {
        if (target.rgba[p + 3] != 0) continue;
        for (int ch = 0; ch < 3; ++ch) target.rgba[p + ch] = static_cast<std::uint8_t>(sum[ch] / count);
    }
    return Rgba8Image{kImpW, kImpH, std::move(target.rgba)};
}

namespace {

// The mutex guards both other members. `pixels` is a view, so its memory must stay valid until the
// cache has copied it.
struct InstalledImpostors {
    std::mutex mutex;
    bool cache_built = false;
    std::span<const std::uint8_t> pixels;
};

InstalledImpostors& installed_impostors() {
    static InstalledImpostors installed;
    return installed;
}

}  // namespace

// Refuses a wrong size, and anything once the cache has begun to build, since it would have no
// effect. Until then a further call replaces the earlier pixels.
bool install_tree_impostor_pixels(std::span<const std::uint8_t> pixels) {
    InstalledImpostors& installed = installed_impostors();
    std::lock_guard lock(installed.mutex);
    if (installed.cache_built || pixels.size() != 12 * kImpostorBytes) return false;
    installed.pixels = pixels;
    return true;
}

const std::array<SharedImage, 12>& tree_impostor_cache() {
    static std::once_flag once;
    static std::array<SharedImage, 12> cache;
    std::call_once(once, [] {
        std::span<const std::uint8_t> ready;
        {
            // Setting the flag and taking the view under one lock means an install is either used
            // here or refused. The lock is released before the slow work.
            InstalledImpostors& installed = installed_impostors();
            std::lock_guard lock(installed.mutex);
            installed.cache_built = true;
            ready = installed.pixels;
        }
        if (!ready.empty()) {
            for (std::size_t i = 0; i < cache.size(); ++i) {
                // Pictures lie back to back in the order of the cache, the variants of one kind
                // together.
                const std::span<const std::uint8_t> picture = ready.subspan(i * kImpostorBytes, kImpostorBytes);
                cache[i] = std::make_shared<const Rgba8Image>(
                    Rgba8Image{kImpostorWidth, kImpostorHeight, {picture.begin(), picture.end()}});
            }
            return;
        }
        for (int kind = 0; kind < kTreeKinds; ++kind) {
            for (int variant = 0; variant < kTreeVariants; ++variant) {
                const auto kind8 = static_cast<std::uint8_t>(kind);
                // Rendering goes through cached_tree_model, so the first call also builds the
                // model cache if it does not exist yet.
                cache[static_cast<std::size_t>(kind * kTreeVariants + variant)] = std::make_shared<const Rgba8Image>(
                    render_tree_impostor(*cached_tree_model(kind8, static_cast<std::uint64_t>(variant)), kind8));
            }
        }
    });
    return cache;
}

}  // namespace korvath
