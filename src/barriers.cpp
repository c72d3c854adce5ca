#include "barriers.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>

#include "dressing.hpp"
#include "section.hpp"

namespace korvath {
namespace {

// Axis A1 of a post: the tangent with y dropped and normalised, (0, 0, 1) where that fails.
Vec3 post_axis(Vec3 tangent) {
    const Vec3 h{tangent.x, 0.0f, tangent.z};
    const float inv = 1.0f / glm::length(h);
    return std::isfinite(inv) && inv > 0.0f ? h * inv : Vec3{0.0f, 0.0f, 1.0f};
}

// Room for `count` more of what `push` appends, measured on one: the tyre rows append
// thousands of stacks, and growing the lists stack by stack costs more than building them.
template <class F>
void reserve_for(MeshData& mesh, std::size_t count, F&& push) {
    MeshData one;
    push(one);
    const auto grow = [](auto& list, std::size_t more) {
        const std::size_t need = list.size() + more;
        if (need > list.capacity()) list.reserve(std::max(need, 2 * list.capacity()));
    };
    grow(mesh.vertices, count * one.vertices.size());
    grow(mesh.indices, count * one.indices.size());
}

// Posts or tyre stacks along one side: a candidate wherever s has reached the next spacing
// mark, placed where the kind mask is set and the outer limit leaves room.
void place_posts(const SectionContext& ctx, std::span<const std::uint8_t> kind_mask, std::span<const float> x0s,
                 int side, const PostPlacement& post, MeshData& posts, MeshData& tyres) {
    const std::span<const RoadSample> samples = ctx.samples;
    const std::size_t n = samples.size();
    const float sign = side == 0 ? 1.0f : -1.0f;
    std::vector<std::size_t> at;
    float next = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const RoadSample& s = samples[i];
        if (!(s.s >= next - 0.0001f)) continue;
        next = s.s + post.spacing_m;
        if (kind_mask[std::min(i, n - 2)] == 0 || !sample_is_finite(s)) continue;
        if (side_limit(ctx.outer_limits[i], side) >= (x0s[i] + post.fits_m) + post.fits_extra_m) at.push_back(i);
    }
    const auto base_of = [&](std::size_t i) {
        const RoadSample& s = samples[i];
        return s.pos + s.left * sign * (x0s[i] + post.lateral_m);
    };
    if (post.tyres) {
        reserve_for(tyres, at.size(), [](MeshData& m) { push_cylinder(m, Vec3{0.0f}); });
        for (std::size_t i : at) push_cylinder(tyres, base_of(i));
        return;
    }
    const auto push_post = [&](MeshData& m, Vec3 p, Vec3 tangent) {
        const Vec3 a1 = post_axis(tangent);
        push_box(m, p + Vec3{0.0f, post.base_m, 0.0f}, a1, Vec3{a1.z, 0.0f, -a1.x}, post.size);
    };
    reserve_for(posts, at.size(), [&](MeshData& m) { push_post(m, Vec3{0.0f}, Vec3{0.0f, 0.0f, 1.0f}); });
    for (std::size_t i : at) push_post(posts, base_of(i), samples[i].tangent);
}

}  // namespace

std::vector<PostPlacement> post_placements(Barrier kind) {
    switch (kind) {
        case Barrier::Armco: return {{4.0f, 0.32f, 0.0f, 0.27f, -0.3f, {0.1f, 0.1f, 1.05f}, false}};
        case Barrier::Fence: return {{3.0f, 0.16f, 0.0f, 0.12f, 0.0f, {0.08f, 0.08f, 3.6f}, false}};
        case Barrier::WallAndFence: return {{3.0f, 0.2f, 0.0f, 0.15f, 1.0f, {0.1f, 0.1f, 4.15f}, false}};
        case Barrier::Tyres:
            return {{0.62f, 0.3f, 0.3f, 0.3f, 0.0f, {0.0f, 0.0f, 0.0f}, true},
                    {0.62f, 0.9f, 0.3f, 0.9f, 0.0f, {0.0f, 0.0f, 0.0f}, true}};
        case Barrier::None:
        case Barrier::Concrete: return {};
    }
    return {};
}

std::string_view barrier_material(Barrier kind) {
    switch (kind) {
        case Barrier::Concrete: return "concrete";
        case Barrier::Armco: return "metal";
        case Barrier::Tyres: return "rubber";
        case Barrier::Fence:
        case Barrier::WallAndFence: return "fence";
        case Barrier::None: return "";
    }
    return "";
}

float barrier_inner_offset(const SectionContext& ctx, std::size_t i, float width, int side, float thickness) {
    const float h = width / 2.0f;
    const float k = kerb_allowance(*ctx.road);
    const Style& style = ctx.styles[i];
    const Side& asked = side == 0 ? style.left : style.right;
    const Side& drawn = ctx.rows[i][static_cast<std::size_t>(side)];
    const float base = h + std::max(finite_or_zero(asked.verge_m), k);
    const float wide = h + std::max(finite_or_zero(drawn.verge_m), k);
    if (!(wide > base)) return wide;
    return std::max(base, std::min(wide, side_limit(ctx.outer_limits[i], side) - thickness));
}

bool barrier_sample_filter(const SectionContext& ctx, std::span<const std::uint8_t> kind_mask, std::size_t i,
                           int side, float thickness, float x0) {
    const std::size_t n = ctx.samples.size();
    if (kind_mask[std::min(i, n - 2)] == 0) return false;
    return side_limit(ctx.outer_limits[i], side) >= thickness + x0;
}

std::array<Vec2, 4> concrete_wall_profile(float x0) {
    return {Vec2{x0 + 0.3f, -0.5f}, Vec2{x0 + 0.3f, 1.0f}, Vec2{x0, 1.0f}, Vec2{x0, -0.5f}};
}

std::array<Vec2, 8> armco_rail_profile(float x0) {
    return {Vec2{x0 + 0.15f, 0.75f}, Vec2{x0 + 0.05f, 0.69f}, Vec2{x0 + 0.12f, 0.6f}, Vec2{x0 + 0.05f, 0.51f},
            Vec2{x0 + 0.15f, 0.45f}, Vec2{x0 + 0.2f, 0.45f},  Vec2{x0 + 0.2f, 0.75f}, Vec2{x0 + 0.15f, 0.75f}};
}

std::array<Vec2, 4> fence_panel_profile(float x0) {
    const float in = x0 + 0.05f;
    const float out = in + 0.03f;
    return {Vec2{out, 0.0f}, Vec2{out, 3.5f}, Vec2{in, 3.5f}, Vec2{in, 0.0f}};
}

std::array<Vec2, 4> wall_fence_panel_profile(float x0) {
    const float in = x0 + 0.1f;
    const float out = in + 0.03f;
    return {Vec2{out, 1.0f}, Vec2{out, 5.0f}, Vec2{in, 5.0f}, Vec2{in, 1.0f}};
}

void push_barrier_items(const SectionContext& ctx, std::vector<SectionItem>& out) {
    const std::span<const RoadSample> samples = ctx.samples;
    const std::size_t n = samples.size();
    if (n < 2) return;  // no stretch to stand on
    const float concrete_t = tile_or_default("concrete");
    const float fence_t = tile_or_default("fence");
    const float metal_t = tile_or_default("metal");
    constexpr Barrier kKinds[] = {Barrier::Concrete, Barrier::Armco, Barrier::Tyres, Barrier::Fence,
                                  Barrier::WallAndFence};

    // One piece per kind and side; each builds its own barrier, wall and post meshes, which
    // are then put together kind after kind, side after side.
    struct Piece {
        MeshData mesh, walls, posts;
    };
    std::array<Piece, std::size(kKinds) * 2> pieces;
    for_each_piece(ctx, pieces.size(), [&](std::size_t p) {
        const Barrier kind = kKinds[p / 2];
        const int side = static_cast<int>(p % 2);
        Piece& piece = pieces[p];
        const float thick = barrier_thickness(kind);
        std::vector<std::uint8_t> kind_mask(n - 1, 0);
        for (std::size_t j = 0; j + 1 < n; ++j) {
            kind_mask[j] = ctx.rows[j][static_cast<std::size_t>(side)].barrier == kind ? 1 : 0;
        }
        if (!any_set(kind_mask)) return;
        std::vector<float> x0s(n);
        std::vector<std::uint8_t> fits(n);
        for (std::size_t i = 0; i < n; ++i) {
            x0s[i] = barrier_inner_offset(ctx, i, samples[i].width, side, thick);
            fits[i] = barrier_sample_filter(ctx, kind_mask, i, side, thick, x0s[i]);
        }
        const auto mask = stretch_mask(ctx, [&](std::size_t j) { return fits[j] != 0 && fits[j + 1] != 0; });
        const auto loft = [&](auto&& profile, float t) {
            return loft_side(ctx, mask, side, [&](std::size_t i, const RoadSample&) { return profile(x0s[i]); },
                             ctx.outer_limits, t, t);
        };
        if (any_set(mask)) {
            switch (kind) {
                case Barrier::Concrete: piece.mesh = loft(concrete_wall_profile, concrete_t); break;
                case Barrier::Armco: piece.mesh = loft(armco_rail_profile, metal_t); break;
                case Barrier::Fence: piece.mesh = loft(fence_panel_profile, fence_t); break;
                case Barrier::WallAndFence:
                    piece.walls = loft(concrete_wall_profile, concrete_t);
                    piece.mesh = loft(wall_fence_panel_profile, fence_t);
                    break;
                case Barrier::Tyres:
                case Barrier::None: break;
            }
        }
        for (const PostPlacement& post : post_placements(kind)) {
            place_posts(ctx, kind_mask, x0s, side, post, piece.posts, piece.mesh);
        }
    });

    // The items: one per kind, then the walls and the posts of all kinds, each put
    // together on its own.
    std::array<MeshData, std::size(kKinds) + 2> meshes;
    for_each_piece(ctx, meshes.size(), [&](std::size_t m) {
        for (std::size_t p = 0; p < pieces.size(); ++p) {
            if (m < std::size(kKinds)) {
                if (p / 2 == m) append_mesh(meshes[m], std::move(pieces[p].mesh));
            } else {
                append_mesh(meshes[m], std::move(m == std::size(kKinds) ? pieces[p].walls : pieces[p].posts));
            }
        }
    });
    for (std::size_t k = 0; k < std::size(kKinds); ++k) {
        out.push_back({std::move(meshes[k]), barrier_material(kKinds[k]), "barrier", "WALL"});
    }
    out.push_back({std::move(meshes[std::size(kKinds)]), "concrete", "barrier", "WALL"});
    out.push_back({std::move(meshes[std::size(kKinds) + 1]), "metal", "posts", std::nullopt});
}

void push_edge_line_item(const SectionContext& ctx, std::vector<SectionItem>& out) {
    const std::span<const RoadSample> samples = ctx.samples;
    const bool pit = ctx.road->kind == RoadKind::Pit;
    std::array<MeshData, 2> sides;
    for_each_piece(ctx, 2, [&](std::size_t k) {
        const int side = static_cast<int>(k);
        const auto clear = [&](std::size_t i) {
            const float w = samples[i].width;
            return w >= 3.0f && side_limit(ctx.junction_limits[i], side) > w / 2.0f + 1.0f;
        };
        const auto mask = stretch_mask(ctx, [&](std::size_t j) { return !pit || (clear(j) && clear(j + 1)); });
        if (!any_set(mask)) return;
        sides[k] = loft_side(ctx, mask, side, [](std::size_t, const RoadSample& s) {
            const float h = s.width / 2.0f;
            return std::array<Vec2, 2>{Vec2{h - 0.25f, 0.006f}, Vec2{h - 0.25f - 0.12f, 0.006f}};
        }, ctx.curvature_limits, 1.0f, 4.0f);
    });
    MeshData mesh;
    for (MeshData& side : sides) append_mesh(mesh, std::move(side));
    out.push_back({std::move(mesh), "paint_white", "paint", std::nullopt});
}

}  // namespace korvath
