#include "dressing.hpp"

#include <cassert>
#include <cmath>
#include <cstdint>

#include "numeric.hpp"

namespace korvath {
namespace {

constexpr float kPaintLift = 0.006f;  // m: keeps paint from flickering into its surface
constexpr Vec3 kUp{0.0f, 1.0f, 0.0f};

void push_quad_indices(MeshData& mesh, std::uint32_t n) {
    mesh.indices.insert(mesh.indices.end(), {n, n + 1, n + 2, n, n + 2, n + 3});
}

}  // namespace

void push_dressing_vertices(MeshData& mesh, const std::array<Vec3, 4>& pos, Vec3 normal,
                            const std::array<Vec2, 4>& uv, Vec3 tangent, std::size_t begin, std::size_t end) {
    assert(begin <= end && end <= 4 && "a quad has four vertices");
    for (std::size_t k = begin; k < end && k < 4; ++k) mesh.vertices.push_back(Vertex{pos[k], normal, uv[k], tangent});
}

void push_quad_vertices(MeshData& mesh, const std::array<Vec3, 4>& pos, Vec3 normal, const std::array<Vec2, 4>& uv,
                        Vec3 tangent) {
    const auto n = static_cast<std::uint32_t>(mesh.vertices.size());
    // One append of the four: element by element, the growth checks cost more than the quad.
    const std::array<Vertex, 4> quad{Vertex{pos[0], normal, uv[0], tangent}, Vertex{pos[1], normal, uv[1], tangent},
                                     Vertex{pos[2], normal, uv[2], tangent}, Vertex{pos[3], normal, uv[3], tangent}};
    mesh.vertices.insert(mesh.vertices.end(), quad.begin(), quad.end());
    push_quad_indices(mesh, n);
}

void push_paint_quad(MeshData& mesh, Vec3 c, Vec3 u, Vec3 v, Vec3 n, float size_along_u, float size_along_v) {
    const Vec3 m = c + kPaintLift * n;
    const Vec3 a = (size_along_u / 2.0f) * u;
    const Vec3 b = (size_along_v / 2.0f) * v;
    push_quad_vertices(mesh, {m - a + b, m - a - b, m + a - b, m + a + b}, n,
                       {Vec2{0.0f, 0.0f}, Vec2{size_along_v, 0.0f}, Vec2{size_along_v, size_along_u},
                        Vec2{0.0f, size_along_u}},
                       v);
}

void push_box(MeshData& mesh, Vec3 base, Vec3 a1, Vec3 a2, Vec3 size) {
    const float sx = size.x, sy = size.y, h = size.z;
    const Vec3 rise{0.0f, h, 0.0f};
    struct Face {
        Vec3 d;
        float p, q;
    };
    const Face faces[4] = {{a1, sx, sy}, {-a1, sx, sy}, {a2, sy, sx}, {-a2, sy, sx}};
    for (const Face& f : faces) {
        const Vec3 bottom = base + f.d * f.p / 2.0f;
        const Vec3 t = glm::normalize(glm::cross(kUp, f.d));
        const Vec3 w = t * f.q / 2.0f;
        push_quad_vertices(mesh, {bottom - w, bottom + w, bottom + w + rise, bottom - w + rise}, f.d,
                           {Vec2{0.0f, 0.0f}, Vec2{f.q, 0.0f}, Vec2{f.q, h}, Vec2{0.0f, h}}, t);
    }
    const Vec3 top = base + rise;
    const Vec3 a = a1 * sx / 2.0f;
    const Vec3 b = a2 * sy / 2.0f;
    push_quad_vertices(mesh, {top - a - b, top + a - b, top + a + b, top - a + b}, kUp,
                       {Vec2{0.0f, 0.0f}, Vec2{sx, 0.0f}, Vec2{sx, sy}, Vec2{0.0f, sy}}, a1);
}

Vec3 horizontal_unit_or(Vec3 v, Vec3 fallback) { return normalize_or(Vec3{v.x, 0.0f, v.z}, fallback); }

Quat shortest_arc_rotation(Vec3 from, Vec3 to) {
    const Vec3 a = normalize_or(from, Vec3{0.0f}), b = normalize_or(to, Vec3{0.0f});
    if (a == Vec3{0.0f} || b == Vec3{0.0f}) return Quat(1.0f, 0.0f, 0.0f, 0.0f);
    const float d = glm::dot(a, b);
    if (d < -1.0f + 1e-6f) {
        // The axis perpendicular to `from` nearest to up: up itself for a horizontal one.
        const Vec3 axis = normalize_or(kUp - a * a.y, normalize_or(Vec3{1.0f, 0.0f, 0.0f} - a * a.x, Vec3{0, 0, 1}));
        return Quat(0.0f, axis.x, axis.y, axis.z);
    }
    const Vec3 c = glm::cross(a, b);
    return glm::normalize(Quat(1.0f + d, c.x, c.y, c.z));
}

namespace {

// Everything of a tyre stack but where it stands: per vertex its offset from the base
// before the rise (added after, as the stack is built) and its fixed attributes, and the
// indices counted from the stack's first vertex. Worked out once; a barrier of tyres
// holds thousands of stacks.
struct TyreStack {
    static constexpr std::size_t kSideVertices = 4 * kTyreStackSides;
    static constexpr std::size_t kVertices = kSideVertices + 1 + (kTyreStackSides + 1);
    static constexpr std::size_t kIndices = 6 * kTyreStackSides + 3 * kTyreStackSides;
    std::array<Vertex, kVertices> shape;   // pos: the offset from the base, without the rise
    std::array<bool, kVertices> risen{};   // whether the rise is added
    std::array<std::uint32_t, kIndices> indices;
};

TyreStack make_tyre_stack() {
    TyreStack t;
    const auto angle = [](int i) { return static_cast<float>(i) / static_cast<float>(kTyreStackSides) * kTwoPi; };
    const auto ring = [](float theta, float r) { return Vec3{r * std::cos(theta), 0.0f, r * std::sin(theta)}; };
    std::size_t v = 0, x = 0;
    for (int i = 0; i < kTyreStackSides; ++i) {
        const float t0 = angle(i), t1 = angle(i + 1);
        const Vec3 b0 = ring(t0, kTyreStackRadius), b1 = ring(t1, kTyreStackRadius);
        const float c0 = std::cos(t0), c1 = std::cos(t1), s0 = std::sin(t0), s1 = std::sin(t1);
        const Vec3 normal = glm::normalize(Vec3{c0 + c1, 0.0f, s0 + s1});
        const Vec3 tangent = glm::normalize(Vec3{c0 - c1, 0.0f, s0 - s1});
        const float u0 = 0.2f * static_cast<float>(i), u1 = 0.2f * static_cast<float>(i + 1);
        const std::array<Vec3, 4> pos{b1, b0, b0, b1};
        const std::array<Vec2, 4> uv{Vec2{u1, 0.0f}, Vec2{u0, 0.0f}, Vec2{u0, 3.0f}, Vec2{u1, 3.0f}};
        const auto n = static_cast<std::uint32_t>(v);
        for (std::size_t k = 0; k < 4; ++k) {
            t.shape[v] = Vertex{pos[k], normal, uv[k], tangent};
            t.risen[v++] = k >= 2;
        }
        for (const std::uint32_t k : {n, n + 1, n + 2, n, n + 2, n + 3}) t.indices[x++] = k;
    }
    // Top cap: a fan around the centre, counter-clockwise seen from above.
    const auto c = static_cast<std::uint32_t>(v);
    const Vec3 tangent{1.0f, 0.0f, 0.0f};
    t.shape[v] = Vertex{Vec3{0.0f}, kUp, {0.5f, 0.5f}, tangent};
    t.risen[v++] = true;
    for (int i = 0; i <= kTyreStackSides; ++i) {
        const float a = angle(i);
        t.shape[v] = Vertex{ring(a, kTyreStackRadius * 0.55f), kUp, {0.5f + 0.5f * std::cos(a), 0.5f + 0.5f * std::sin(a)},
                            tangent};
        t.risen[v++] = true;
    }
    for (std::uint32_t k = 1; k <= static_cast<std::uint32_t>(kTyreStackSides); ++k) {
        for (const std::uint32_t i : {c, c + k + 1, c + k}) t.indices[x++] = i;
    }
    assert(v == TyreStack::kVertices && x == TyreStack::kIndices);
    return t;
}

}  // namespace

void push_cylinder(MeshData& mesh, Vec3 base) {
    static const TyreStack stack = make_tyre_stack();
    const Vec3 rise{0.0f, kTyreStackHeight, 0.0f};
    const std::size_t first = mesh.vertices.size();
    // A point of the stack is the base plus its offset, then plus the rise where it is
    // raised, added in that order as always; the centre of the cap has no offset at all.
    mesh.vertices.insert(mesh.vertices.end(), stack.shape.begin(), stack.shape.end());
    Vertex* vertices = mesh.vertices.data() + first;
    for (std::size_t k = 0; k < TyreStack::kVertices; ++k) {
        Vertex& v = vertices[k];
        const bool centre = k == TyreStack::kSideVertices;
        const Vec3 at = centre ? base : base + v.pos;
        v.pos = stack.risen[k] ? at + rise : at;
    }
    const std::size_t at = mesh.indices.size();
    mesh.indices.insert(mesh.indices.end(), stack.indices.begin(), stack.indices.end());
    std::uint32_t* indices = mesh.indices.data() + at;
    // Modulo 2^32, as the indices themselves.
    const auto base_index = static_cast<std::uint32_t>(first);
    for (std::size_t k = 0; k < TyreStack::kIndices; ++k) indices[k] += base_index;
}

}  // namespace korvath
