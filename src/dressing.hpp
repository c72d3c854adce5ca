#pragma once
// The small mesh builders that trackside dressing is assembled from: quads of given
// corners, paint quads lying on a surface, upright boxes and tyre stacks. Each appends
// vertices and indices to a mesh the caller owns; the new indices name only vertices of
// the same call.
//
// Every face is a quad of four vertices of its own, so normals are flat per face (the tyre
// stack's top cap, a fan, is the one exception). A quad whose first vertex is n has the
// triangles (n, n + 1, n + 2) and (n, n + 2, n + 3), counter-clockwise seen from the side
// its normal points to. UVs are metres of the surface (a 2 m x 1 m face runs 0..2 and
// 0..1), except on the tyre stack.

#include <array>
#include <cstddef>

#include "mesh.hpp"
#include "vec.hpp"

namespace korvath {

// The tyre stack's fixed size.
inline constexpr float kTyreStackRadius = 0.3f;  // m
inline constexpr float kTyreStackHeight = 0.75f;  // m
inline constexpr int kTyreStackSides = 10;

// Appends the vertices begin .. end - 1 (within 0 .. 4) of a quad: position k, the shared
// normal, uv k, the shared tangent. Writes no indices.
void push_dressing_vertices(MeshData& mesh, const std::array<Vec3, 4>& pos, Vec3 normal,
                            const std::array<Vec2, 4>& uv, Vec3 tangent, std::size_t begin = 0, std::size_t end = 4);

// Appends the quad's four vertices in the given order and its two triangles.
void push_quad_vertices(MeshData& mesh, const std::array<Vec3, 4>& pos, Vec3 normal, const std::array<Vec2, 4>& uv,
                        Vec3 tangent);

// A flat painted quad 6 mm above its surface: centred on c + 0.006 n, size_along_u along
// the unit axis u and size_along_v along v, facing u x v (give n = u x v). UVs run 0..b
// across v and 0..a along u; normal n, tangent v.
void push_paint_quad(MeshData& mesh, Vec3 c, Vec3 u, Vec3 v, Vec3 n, float size_along_u, float size_along_v);

// An upright box without a bottom, standing on the centre of its bottom face `base`:
// size.x along the horizontal unit axis a1, size.y along a2 (a1 x a2 points up) and size.z
// up along world y. Four side faces (toward +a1, -a1, +a2, -a2) and the top: 20 vertices,
// 10 triangles. The sides are vertical whatever the axes.
void push_box(MeshData& mesh, Vec3 base, Vec3 a1, Vec3 a2, Vec3 size);

// The horizontal direction of v: (v.x, 0, v.z) at unit length, or `fallback` where that
// has no length or is not finite (normalize_or).
Vec3 horizontal_unit_or(Vec3 v, Vec3 fallback);

// The rotation of least angle that turns the direction `from` onto `to` (any lengths):
// billboards, lamps and marshal posts turn their model's front (+z) toward the road with
// it. Opposite directions have no single such rotation, and a half turn about a horizontal
// axis would stand a prop on its head: they get the half turn about world up (about the
// horizontal axis nearest to up when `from` itself is vertical). Identity when either
// direction has no length or is not finite.
Quat shortest_arc_rotation(Vec3 from, Vec3 to);

// One tyre stack standing on `base`: 10 sides of radius 0.3 m and 0.75 m high, the texture
// wrapping twice around and three times up, and a top cap of radius 0.165 m (the ring out
// to 0.3 m stays open; no bottom): 52 vertices, 30 triangles.
void push_cylinder(MeshData& mesh, Vec3 base);

}  // namespace korvath
