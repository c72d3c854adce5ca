#include "barriers.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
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

// The vertex and index counts of what `push` appends, measured on one.
template <class F>
std::array<std::size_t, 2> size_of_one(F&& push) {
    MeshData one;
    push(one);
    return {one.vertices.size(), one.indices.size()};
}

// Grows the room of `mesh` by exactly `more` (vertices, indices), reserved before anything
// is appended so a mesh that both sides of a road add to is written in place, never moved.
void reserve_more(MeshData& mesh, std::array<std::size_t, 2> more) {
    mesh.vertices.reserve(mesh.vertices.size() + more[0]);
    mesh.indices.reserve(mesh.indices.size() + more[1]);
}

// Where posts or tyre stacks go along one side: a candidate wherever s has reached the next
// spacing mark, placed where the kind mask is set and the outer limit leaves room.
std::vector<std::size_t> post_spots(const SectionContext& ctx, std::span<const std::uint8_t> kind_mask,
                                    std::span<const float> x0s, int side, const PostPlacement& post) {
    const std::span<const RoadSample> samples = ctx.samples;
    const std::size_t n = samples.size();
    std::vector<std::size_t> at;
    // At most one spot per spacing along the road, and one per sample.
    const float along = n > 0 ? (samples.back().s - samples.front().s) / post.spacing_m * 1.001f : 0.0f;
    at.reserve(std::isfinite(along) && along >= 0.0f && along < static_cast<float>(n) ? static_cast<std::size_t>(along) + 2 : n);
    float next = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const RoadSample& s = samples[i];
        if (!(s.s >= next - 0.0001f)) continue;
        next = s.s + post.spacing_m;
        if (kind_mask[std::min(i, n - 2)] == 0 || !sample_is_finite(s)) continue;
        if (side_limit(ctx.outer_limits[i], side) >= (x0s[i] + post.fits_m) + post.fits_extra_m) at.push_back(i);
    }
    return at;
}

// One post (a box on the post axis) or one tyre stack.
void push_post(MeshData& mesh, const PostPlacement& post, Vec3 base, Vec3 tangent) {
    if (post.tyres) {
        push_cylinder(mesh, base);
        return;
    }
    const Vec3 a1 = post_axis(tangent);
    push_box(mesh, base + Vec3{0.0f, post.base_m, 0.0f}, a1, Vec3{a1.z, 0.0f, -a1.x}, post.size);
}

// The posts or tyre stacks of one placement along one side, at its spots, raised by `lift`.
void push_posts(MeshData& into, const PostPlacement& post, std::span<const std::size_t> spots,
                std::span<const float> x0s, std::span<const RoadSample> samples, int side, const HeightSteps& lift) {
    const float sign = side == 0 ? 1.0f : -1.0f;
    for (std::size_t i : spots) {
        const RoadSample& s = samples[i];
        const std::size_t from = into.vertices.size();
        push_post(into, post, s.pos + s.left * sign * (x0s[i] + post.lateral_m), s.tangent);
        lift.apply(std::span<Vertex>(into.vertices).subspan(from));
    }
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
    constexpr std::size_t kCount = std::size(kKinds);

    // Each kind builds its barrier and wall meshes (and its tyre stacks), side after side,
    // into lists reserved for both sides first, so nothing is copied to put the sides
    // together; the posts of all kinds go into one list of their own. The kinds are then
    // put together in order.
    struct Piece {
        MeshData mesh, walls;
    };
    struct SidePlan {
        std::vector<std::uint8_t> kind_mask, mask;
        std::vector<float> x0s;
        std::vector<std::vector<std::size_t>> spots;  // per post placement
        std::size_t lofted = 0;                        // stretches of the mask
        bool empty() const { return x0s.empty(); }
    };
    std::array<std::vector<PostPlacement>, kCount> placements;
    for (std::size_t k = 0; k < kCount; ++k) placements[k] = post_placements(kKinds[k]);

    // Where every kind stands on every side: masks, inner offsets and post spots, read from
    // the context alone.
    std::array<std::array<SidePlan, 2>, kCount> plans;
    for_each_piece(ctx, 2 * kCount, [&](std::size_t p) {
        const std::size_t k = p / 2;
        const int side = static_cast<int>(p % 2);
        const Barrier kind = kKinds[k];
        SidePlan& plan = plans[k][p % 2];
        plan.kind_mask.assign(n - 1, 0);
        for (std::size_t j = 0; j + 1 < n; ++j) {
            plan.kind_mask[j] = ctx.rows[j][static_cast<std::size_t>(side)].barrier == kind ? 1 : 0;
        }
        if (!any_set(plan.kind_mask)) return;
        const float thick = barrier_thickness(kind);
        // Only the samples of the kind's own stretches are read (by its loft, where both
        // ends fit, and by its posts), so the others are left at 0 and not fitted.
        plan.x0s.assign(n, 0.0f);
        std::vector<std::uint8_t> fits(n, 0);
        for (std::size_t i = 0; i < n; ++i) {
            if (plan.kind_mask[std::min(i, n - 2)] == 0) continue;
            plan.x0s[i] = barrier_inner_offset(ctx, i, samples[i].width, side, thick);
            fits[i] = barrier_sample_filter(ctx, plan.kind_mask, i, side, thick, plan.x0s[i]);
        }
        plan.mask = stretch_mask(ctx, [&](std::size_t j) { return fits[j] != 0 && fits[j + 1] != 0; });
        plan.lofted = set_count(plan.mask);
        for (const PostPlacement& post : placements[k]) {
            plan.spots.push_back(post_spots(ctx, plan.kind_mask, plan.x0s, side, post));
        }
    });

    // The profile points of each list a kind lofts: its barrier (mesh) and its wall.
    const auto loft_points = [](Barrier kind) -> std::array<std::size_t, 2> {
        switch (kind) {
            case Barrier::Concrete: return {concrete_wall_profile(0.0f).size(), 0};
            case Barrier::Armco: return {armco_rail_profile(0.0f).size(), 0};
            case Barrier::Fence: return {fence_panel_profile(0.0f).size(), 0};
            case Barrier::WallAndFence: return {wall_fence_panel_profile(0.0f).size(), concrete_wall_profile(0.0f).size()};
            case Barrier::Tyres:
            case Barrier::None: break;
        }
        return {0, 0};
    };
    // The vertices and indices of one post and of one tyre stack, measured once.
    static const std::array<std::size_t, 2> box_size = size_of_one([](MeshData& m) {
        push_post(m, post_placements(Barrier::Armco).front(), Vec3{0.0f}, Vec3{0.0f, 0.0f, 1.0f});
    });
    static const std::array<std::size_t, 2> stack_size = size_of_one([](MeshData& m) {
        push_post(m, post_placements(Barrier::Tyres).front(), Vec3{0.0f}, Vec3{0.0f, 0.0f, 1.0f});
    });
    const auto post_size = [&](const PostPlacement& post) { return post.tyres ? stack_size : box_size; };
    // The room the given sides of kind k take in each list: a loft appends 4 vertices and
    // at most 6 indices per profile segment and stretch.
    const auto room = [&](std::size_t k, std::initializer_list<int> sides) {
        std::array<std::array<std::size_t, 2>, 3> r{};  // mesh, walls, posts
        const std::array<std::size_t, 2> points = loft_points(kKinds[k]);
        for (const int side : sides) {
            const SidePlan& plan = plans[k][static_cast<std::size_t>(side)];
            if (plan.empty()) continue;
            for (std::size_t list = 0; list < 2; ++list) {
                if (points[list] < 2) continue;
                const std::size_t quads = (points[list] - 1) * plan.lofted;
                r[list][0] += 4 * quads, r[list][1] += 6 * quads;
            }
            for (std::size_t q = 0; q < placements[k].size(); ++q) {
                const std::size_t count = plan.spots[q].size();
                std::array<std::size_t, 2>& into = r[placements[k][q].tyres ? 0 : 2];
                const std::array<std::size_t, 2> one = post_size(placements[k][q]);
                into[0] += count * one[0], into[1] += count * one[1];
            }
        }
        return r;
    };
    const auto reserve_lofts = [](Piece& piece, const std::array<std::array<std::size_t, 2>, 3>& r) {
        reserve_more(piece.mesh, r[0]);
        reserve_more(piece.walls, r[1]);
    };

    // One side of kind k: its barrier and wall, and its tyre stacks, which belong to the
    // barrier's own mesh, appended to `piece`'s lists.
    const auto build_side = [&](std::size_t k, int side, Piece& piece) {
        const Barrier kind = kKinds[k];
        const SidePlan& plan = plans[k][static_cast<std::size_t>(side)];
        if (plan.empty()) return;
        const auto loft = [&](MeshData onto, auto&& profile, float t) {
            return loft_side(ctx, plan.mask, side, [&](std::size_t i, const RoadSample&) { return profile(plan.x0s[i]); },
                             ctx.outer_limits, t, t, std::move(onto));
        };
        if (plan.lofted > 0) {
            switch (kind) {
                case Barrier::Concrete: piece.mesh = loft(std::move(piece.mesh), concrete_wall_profile, concrete_t); break;
                case Barrier::Armco: piece.mesh = loft(std::move(piece.mesh), armco_rail_profile, metal_t); break;
                case Barrier::Fence: piece.mesh = loft(std::move(piece.mesh), fence_panel_profile, fence_t); break;
                case Barrier::WallAndFence:
                    piece.walls = loft(std::move(piece.walls), concrete_wall_profile, concrete_t);
                    piece.mesh = loft(std::move(piece.mesh), wall_fence_panel_profile, fence_t);
                    break;
                case Barrier::Tyres:
                case Barrier::None: break;
            }
        }
        for (std::size_t q = 0; q < placements[k].size(); ++q) {
            if (placements[k][q].tyres) push_posts(piece.mesh, placements[k][q], plan.spots[q], plan.x0s, samples, side, ctx.lift);
        }
    };
    // The posts of every kind, kind after kind and side after side, in the one list they
    // end up in, so they are never copied together.
    MeshData posts;
    const auto build_posts = [&] {
        std::array<std::size_t, 2> total{0, 0};
        for (std::size_t k = 0; k < kCount; ++k) {
            const auto r = room(k, {0, 1})[2];
            total[0] += r[0], total[1] += r[1];
        }
        reserve_more(posts, total);
        for (std::size_t k = 0; k < kCount; ++k) {
            for (int side = 0; side < 2; ++side) {
                const SidePlan& plan = plans[k][static_cast<std::size_t>(side)];
                if (plan.empty()) continue;
                for (std::size_t q = 0; q < placements[k].size(); ++q) {
                    if (!placements[k][q].tyres) push_posts(posts, placements[k][q], plan.spots[q], plan.x0s, samples, side, ctx.lift);
                }
            }
        }
    };

    std::array<Piece, kCount> pieces;
    for (std::size_t k = 0; k < kCount; ++k) reserve_lofts(pieces[k], room(k, {0, 1}));
    if (ctx.workers == nullptr || ctx.workers->helpers() == 0) {
        for (std::size_t k = 0; k < kCount; ++k) {
            for (int side = 0; side < 2; ++side) build_side(k, side, pieces[k]);
        }
        build_posts();
    } else {
        // On a pool each kind (both sides, the right lofted onto the left in place) and the
        // posts of all kinds are pieces of their own, the largest started first; a kind's
        // long lofts are spread further in runs (loft.hpp), so a large kind needs no cut.
        constexpr std::size_t kPosts = kCount;
        struct Job {
            std::size_t kind;  // kPosts: the posts of all kinds
            std::size_t vertices;
        };
        std::array<Job, kCount + 1> jobs{};
        std::size_t count = 0, post_vertices = 0;
        for (std::size_t k = 0; k < kCount; ++k) {
            const auto r = room(k, {0, 1});
            post_vertices += r[2][0];
            if (!plans[k][0].empty() || !plans[k][1].empty()) jobs[count++] = {k, r[0][0] + r[1][0]};
        }
        if (post_vertices > 0) jobs[count++] = {kPosts, post_vertices};
        std::stable_sort(jobs.begin(), jobs.begin() + static_cast<std::ptrdiff_t>(count),
                         [](const Job& x, const Job& y) { return x.vertices > y.vertices; });
        for_each_piece(ctx, count, [&](std::size_t j) {
            const std::size_t k = jobs[j].kind;
            if (k == kPosts) {
                build_posts();
                return;
            }
            for (int side = 0; side < 2; ++side) build_side(k, side, pieces[k]);
        });
    }

    // The items: one per kind, then the walls of all kinds (only one kind has them, so
    // nothing is copied), then the posts.
    std::array<std::size_t, 2> wall_room{0, 0};
    for (const Piece& p : pieces) wall_room[0] += p.walls.vertices.size(), wall_room[1] += p.walls.indices.size();
    MeshData walls;
    for (Piece& p : pieces) {
        if (p.walls.indices.empty() && p.walls.vertices.empty()) continue;
        if (walls.vertices.empty() && walls.indices.empty()) {
            walls = std::move(p.walls);
            reserve_more(walls, {wall_room[0] - walls.vertices.size(), wall_room[1] - walls.indices.size()});
        } else {
            append_mesh(walls, std::move(p.walls));
        }
    }
    for (std::size_t k = 0; k < kCount; ++k) {
        out.push_back({std::move(pieces[k].mesh), barrier_material(kKinds[k]), "barrier", "WALL"});
    }
    out.push_back({std::move(walls), "concrete", "barrier", "WALL"});
    out.push_back({std::move(posts), "metal", "posts", std::nullopt});
}

void push_edge_line_item(const SectionContext& ctx, std::vector<SectionItem>& out) {
    const std::span<const RoadSample> samples = ctx.samples;
    const bool pit = ctx.road->kind == RoadKind::Pit;
    // Both sides' masks first, so the one mesh is reserved for both and the right side is
    // lofted onto the left rather than copied after it.
    std::array<std::vector<std::uint8_t>, 2> masks;
    std::size_t lofted = 0;
    for (int side = 0; side < 2; ++side) {
        const auto clear = [&](std::size_t i) {
            const float w = samples[i].width;
            return w >= 3.0f && side_limit(ctx.junction_limits[i], side) > w / 2.0f + 1.0f;
        };
        std::vector<std::uint8_t>& mask = masks[static_cast<std::size_t>(side)];
        mask = stretch_mask(ctx, [&](std::size_t j) { return !pit || (clear(j) && clear(j + 1)); });
        lofted += set_count(mask);
    }
    MeshData mesh;
    reserve_loft<2>(mesh, lofted);
    for (int side = 0; side < 2; ++side) {
        mesh = loft_side(ctx, masks[static_cast<std::size_t>(side)], side, [](std::size_t, const RoadSample& s) {
            const float h = s.width / 2.0f;
            return std::array<Vec2, 2>{Vec2{h - 0.25f, 0.006f}, Vec2{h - 0.25f - 0.12f, 0.006f}};
        }, ctx.curvature_limits, 1.0f, 4.0f, std::move(mesh));
    }
    out.push_back({std::move(mesh), "paint_white", "paint", std::nullopt});
}

}  // namespace korvath
