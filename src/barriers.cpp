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

namespace {

// The kinds of barrier items, in the order of their items.
constexpr Barrier kKinds[] = {Barrier::Concrete, Barrier::Armco, Barrier::Tyres, Barrier::Fence,
                              Barrier::WallAndFence};
constexpr std::size_t kKindCount = std::size(kKinds);

// Where one kind stands along one side: read from the context alone, before any mesh is made.
struct SidePlan {
    std::vector<std::uint8_t> kind_mask, mask;
    std::vector<float> x0s;
    std::vector<std::vector<std::size_t>> spots;  // per post placement
    std::size_t lofted = 0;                        // stretches of the mask
    bool empty() const { return x0s.empty(); }
};

// Every kind on both sides, with the post placements of each kind.
struct BarrierPlan {
    std::array<std::vector<PostPlacement>, kKindCount> placements;
    std::array<std::array<SidePlan, 2>, kKindCount> sides;
};

// What one kind builds: its barrier (tyre stacks included) and its walls.
struct Piece {
    MeshData mesh, walls;
};

// The metres per texture repeat of the lofted materials.
struct LoftTiles {
    float concrete_m = 0.0f, fence_m = 0.0f, metal_m = 0.0f;
};

// Vertices and indices of each list a kind appends to: its mesh, its walls, the posts.
using Room = std::array<std::array<std::size_t, 2>, 3>;

// Kind k on one side: its mask, its inner offsets and its post spots. Only the samples of the
// kind's own stretches are read (by its loft, where both ends fit, and by its posts), so the
// others are left at 0 and not fitted. Empty where the kind does not stand on that side.
SidePlan plan_side(const SectionContext& ctx, Barrier kind, int side, std::span<const PostPlacement> placements) {
    const std::span<const RoadSample> samples = ctx.samples;
    const std::size_t n = samples.size();
    SidePlan plan;
    plan.kind_mask.assign(n - 1, 0);
    for (std::size_t j = 0; j + 1 < n; ++j) {
        plan.kind_mask[j] = ctx.rows[j][static_cast<std::size_t>(side)].barrier == kind ? 1 : 0;
    }
    if (!any_set(plan.kind_mask)) return plan;
    const float thick = barrier_thickness(kind);
    plan.x0s.assign(n, 0.0f);
    std::vector<std::uint8_t> fits(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        if (plan.kind_mask[std::min(i, n - 2)] == 0) continue;
        plan.x0s[i] = barrier_inner_offset(ctx, i, samples[i].width, side, thick);
        fits[i] = barrier_sample_filter(ctx, plan.kind_mask, i, side, thick, plan.x0s[i]);
    }
    plan.mask = stretch_mask(ctx, [&](std::size_t j) { return fits[j] != 0 && fits[j + 1] != 0; });
    plan.lofted = set_count(plan.mask);
    for (const PostPlacement& post : placements) {
        plan.spots.push_back(post_spots(ctx, plan.kind_mask, plan.x0s, side, post));
    }
    return plan;
}

// Every kind on every side, each a piece of its own on the context's workers.
BarrierPlan plan_barriers(const SectionContext& ctx) {
    BarrierPlan plan;
    for (std::size_t k = 0; k < kKindCount; ++k) plan.placements[k] = post_placements(kKinds[k]);
    for_each_piece(ctx, 2 * kKindCount, [&](std::size_t p) {
        const std::size_t k = p / 2;
        plan.sides[k][p % 2] = plan_side(ctx, kKinds[k], static_cast<int>(p % 2), plan.placements[k]);
    });
    return plan;
}

// The profile points of each list a kind lofts: its barrier (mesh) and its wall.
std::array<std::size_t, 2> loft_points(Barrier kind) {
    switch (kind) {
        case Barrier::Concrete: return {concrete_wall_profile(0.0f).size(), 0};
        case Barrier::Armco: return {armco_rail_profile(0.0f).size(), 0};
        case Barrier::Fence: return {fence_panel_profile(0.0f).size(), 0};
        case Barrier::WallAndFence: return {wall_fence_panel_profile(0.0f).size(), concrete_wall_profile(0.0f).size()};
        case Barrier::Tyres:
        case Barrier::None: break;
    }
    return {0, 0};
}

// The vertices and indices of one post or one tyre stack, each measured once.
std::array<std::size_t, 2> post_size(const PostPlacement& post) {
    static const std::array<std::size_t, 2> box_size = size_of_one([](MeshData& m) {
        push_post(m, post_placements(Barrier::Armco).front(), Vec3{0.0f}, Vec3{0.0f, 0.0f, 1.0f});
    });
    static const std::array<std::size_t, 2> stack_size = size_of_one([](MeshData& m) {
        push_post(m, post_placements(Barrier::Tyres).front(), Vec3{0.0f}, Vec3{0.0f, 0.0f, 1.0f});
    });
    return post.tyres ? stack_size : box_size;
}

// The room both sides of kind k take in each list: a loft appends 4 vertices and at most 6
// indices per profile segment and stretch; tyre stacks go into the kind's mesh.
Room kind_room(const BarrierPlan& plan, std::size_t k) {
    Room r{};
    const std::array<std::size_t, 2> points = loft_points(kKinds[k]);
    const std::span<const PostPlacement> placements = plan.placements[k];
    for (const SidePlan& side : plan.sides[k]) {
        if (side.empty()) continue;
        for (std::size_t list = 0; list < 2; ++list) {
            if (points[list] < 2) continue;
            const std::size_t quads = (points[list] - 1) * side.lofted;
            r[list][0] += 4 * quads, r[list][1] += 6 * quads;
        }
        for (std::size_t q = 0; q < placements.size(); ++q) {
            const std::size_t count = side.spots[q].size();
            std::array<std::size_t, 2>& into = r[placements[q].tyres ? 0 : 2];
            const std::array<std::size_t, 2> one = post_size(placements[q]);
            into[0] += count * one[0], into[1] += count * one[1];
        }
    }
    return r;
}

// One side of kind k: its barrier and wall, and its tyre stacks, which belong to the
// barrier's own mesh, appended to `piece`'s lists.
void build_side(const SectionContext& ctx, const BarrierPlan& plan, const LoftTiles& tiles, std::size_t k, int side,
                Piece& piece) {
    const SidePlan& at = plan.sides[k][static_cast<std::size_t>(side)];
    if (at.empty()) return;
    const auto loft = [&](MeshData onto, auto&& profile, float t) {
        return loft_side(ctx, at.mask, side, [&](std::size_t i, const RoadSample&) { return profile(at.x0s[i]); },
                         ctx.outer_limits, t, t, std::move(onto));
    };
    if (at.lofted > 0) {
        switch (kKinds[k]) {
            case Barrier::Concrete: piece.mesh = loft(std::move(piece.mesh), concrete_wall_profile, tiles.concrete_m); break;
            case Barrier::Armco: piece.mesh = loft(std::move(piece.mesh), armco_rail_profile, tiles.metal_m); break;
            case Barrier::Fence: piece.mesh = loft(std::move(piece.mesh), fence_panel_profile, tiles.fence_m); break;
            case Barrier::WallAndFence:
                piece.walls = loft(std::move(piece.walls), concrete_wall_profile, tiles.concrete_m);
                piece.mesh = loft(std::move(piece.mesh), wall_fence_panel_profile, tiles.fence_m);
                break;
            case Barrier::Tyres:
            case Barrier::None: break;
        }
    }
    const std::span<const PostPlacement> placements = plan.placements[k];
    for (std::size_t q = 0; q < placements.size(); ++q) {
        if (placements[q].tyres) push_posts(piece.mesh, placements[q], at.spots[q], at.x0s, ctx.samples, side, ctx.lift);
    }
}

// The posts of every kind, kind after kind and side after side, in the one list they end up
// in, so they are never copied together.
void build_posts(const SectionContext& ctx, const BarrierPlan& plan, MeshData& posts) {
    std::array<std::size_t, 2> total{0, 0};
    for (std::size_t k = 0; k < kKindCount; ++k) {
        const auto r = kind_room(plan, k)[2];
        total[0] += r[0], total[1] += r[1];
    }
    reserve_more(posts, total);
    for (std::size_t k = 0; k < kKindCount; ++k) {
        const std::span<const PostPlacement> placements = plan.placements[k];
        for (int side = 0; side < 2; ++side) {
            const SidePlan& at = plan.sides[k][static_cast<std::size_t>(side)];
            if (at.empty()) continue;
            for (std::size_t q = 0; q < placements.size(); ++q) {
                if (!placements[q].tyres) push_posts(posts, placements[q], at.spots[q], at.x0s, ctx.samples, side, ctx.lift);
            }
        }
    }
}

// Each kind, both sides, into `pieces` (reserved for both sides first), and the posts of all
// kinds into `posts`. On a pool each kind (the right lofted onto the left in place) and the
// posts are pieces of their own, the largest started first; a kind's long lofts are spread
// further in runs (loft.hpp), so a large kind needs no cut.
void build_pieces(const SectionContext& ctx, const BarrierPlan& plan, const LoftTiles& tiles,
                  std::array<Piece, kKindCount>& pieces, MeshData& posts) {
    if (ctx.workers == nullptr || ctx.workers->helpers() == 0) {
        for (std::size_t k = 0; k < kKindCount; ++k) {
            for (int side = 0; side < 2; ++side) build_side(ctx, plan, tiles, k, side, pieces[k]);
        }
        build_posts(ctx, plan, posts);
        return;
    }
    constexpr std::size_t kPosts = kKindCount;
    struct Job {
        std::size_t kind;  // kPosts: the posts of all kinds
        std::size_t vertices;
    };
    std::array<Job, kKindCount + 1> jobs{};
    std::size_t count = 0, post_vertices = 0;
    for (std::size_t k = 0; k < kKindCount; ++k) {
        const Room r = kind_room(plan, k);
        post_vertices += r[2][0];
        if (!plan.sides[k][0].empty() || !plan.sides[k][1].empty()) jobs[count++] = {k, r[0][0] + r[1][0]};
    }
    if (post_vertices > 0) jobs[count++] = {kPosts, post_vertices};
    std::stable_sort(jobs.begin(), jobs.begin() + static_cast<std::ptrdiff_t>(count),
                     [](const Job& x, const Job& y) { return x.vertices > y.vertices; });
    for_each_piece(ctx, count, [&](std::size_t j) {
        const std::size_t k = jobs[j].kind;
        if (k == kPosts) {
            build_posts(ctx, plan, posts);
            return;
        }
        for (int side = 0; side < 2; ++side) build_side(ctx, plan, tiles, k, side, pieces[k]);
    });
}

// The walls of all kinds in one list: only one kind has them, so the first is moved, not
// copied, and room for any others is reserved behind it.
MeshData gather_walls(std::array<Piece, kKindCount>& pieces) {
    std::array<std::size_t, 2> room{0, 0};
    for (const Piece& p : pieces) room[0] += p.walls.vertices.size(), room[1] += p.walls.indices.size();
    MeshData walls;
    for (Piece& p : pieces) {
        if (p.walls.indices.empty() && p.walls.vertices.empty()) continue;
        if (walls.vertices.empty() && walls.indices.empty()) {
            walls = std::move(p.walls);
            reserve_more(walls, {room[0] - walls.vertices.size(), room[1] - walls.indices.size()});
        } else {
            append_mesh(walls, std::move(p.walls));
        }
    }
    return walls;
}

}  // namespace

// Each kind builds its barrier and wall meshes (and its tyre stacks), side after side, into
// lists reserved for both sides first, so nothing is copied to put the sides together; the
// posts of all kinds go into one list of their own. The kinds are then put together in order.
void push_barrier_items(const SectionContext& ctx, std::vector<SectionItem>& out) {
    if (ctx.samples.size() < 2) return;  // no stretch to stand on
    const LoftTiles tiles{tile_or_default("concrete"), tile_or_default("fence"), tile_or_default("metal")};
    const BarrierPlan plan = plan_barriers(ctx);
    std::array<Piece, kKindCount> pieces;
    for (std::size_t k = 0; k < kKindCount; ++k) {
        const Room r = kind_room(plan, k);
        reserve_more(pieces[k].mesh, r[0]);
        reserve_more(pieces[k].walls, r[1]);
    }
    MeshData posts;
    build_pieces(ctx, plan, tiles, pieces, posts);
    MeshData walls = gather_walls(pieces);
    for (std::size_t k = 0; k < kKindCount; ++k) {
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
