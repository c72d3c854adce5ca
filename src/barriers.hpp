#pragma once
// Barriers beyond the verges (concrete walls, armco rails on posts, double rows of tyre
// stacks, fences on posts, walls with a fence on top), their posts, and the white edge
// lines just inside both asphalt edges. Barriers collide ("WALL"); posts and lines are only
// seen.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "doc.hpp"
#include "road.hpp"
#include "road_mesh.hpp"
#include "vec.hpp"

namespace korvath {

// How posts or tyre stacks stand along one barrier kind.
struct PostPlacement {
    float spacing_m = 0.0f;  // along the road between candidates
    float fits_m = 0.0f;     // placed only where the outer limit is at least
    float fits_extra_m = 0.0f;  // (x0 + fits_m) + fits_extra_m
    float lateral_m = 0.0f;  // from the centre line: x0 + this
    float base_m = 0.0f;     // base height above the sample (posts)
    Vec3 size{0.0f};         // along, across, tall (posts)
    bool tyres = false;      // a tyre stack instead of a post
};

// Armco: a post every 4 m, 0.1 x 0.1 x 1.05 m from 0.3 m below the sample, at x0 + 0.27
// where the limit allows x0 + 0.32. Fence: every 3 m, 0.08 x 0.08 x 3.6 at x0 + 0.12 (fits
// x0 + 0.16). WallAndFence: every 3 m, 0.1 x 0.1 x 4.15 from 1 m up at x0 + 0.15 (fits
// x0 + 0.2). Tyres: a stack every 0.62 m in each of two rows r = 0.3 and 0.9, at x0 + r
// (fits x0 + r + 0.3). Concrete and None: none.
std::vector<PostPlacement> post_placements(Barrier kind);

// The material of a barrier kind's item: concrete, metal, rubber, fence, fence (empty for
// None).
std::string_view barrier_material(Barrier kind);

// Where a barrier's inner face stands at sample i on `side`, from the centre line: the outer
// edge of the verge the style asks for, or, where run-off widens the drawn verge beyond it,
// that wider edge as far as a barrier `thickness` thick still fits inside the outer limit.
// Verge widths that are not finite count as 0.
float barrier_inner_offset(const SectionContext& ctx, std::size_t i, float width, int side, float thickness);

// Whether a barrier of `thickness` may stand at sample i on `side`: the kind mask is set at
// min(i, n - 2) and the outer limit there is at least thickness + x0, x0 being sample i's
// barrier_inner_offset (worked out once by the caller, which lofts from it too).
bool barrier_sample_filter(const SectionContext& ctx, std::span<const std::uint8_t> kind_mask, std::size_t i,
                           int side, float thickness, float x0);

// Left-side profiles at inner offset x0, from the outside in.
std::array<Vec2, 4> concrete_wall_profile(float x0);  // 0.3 thick, 0.5 below to 1.0 above
std::array<Vec2, 8> armco_rail_profile(float x0);     // a W-rail from 0.45 to 0.75 up
std::array<Vec2, 4> fence_panel_profile(float x0);    // 0.03 thick, 0.05 out, 0 to 3.5 up
std::array<Vec2, 4> wall_fence_panel_profile(float x0);  // 0.03 thick, 0.1 out, 1 to 5 up

// One "barrier" item per kind from Concrete to WallAndFence, the walls under wall-and-fence
// barriers ("barrier", concrete), then the posts ("posts", metal, no physics). Nothing for
// fewer than 2 samples.
void push_barrier_items(const SectionContext& ctx, std::vector<SectionItem>& out);

// The "paint" item (paint_white, no physics): a line 0.12 m wide whose outer edge lies
// 0.25 m inside each asphalt edge, 6 mm up, clamped by the curvature limits only. A Pit road
// gets it only where it is at least 3 m wide and more than 2 m from another road's edge on
// that side.
void push_edge_line_item(const SectionContext& ctx, std::vector<SectionItem>& out);

}  // namespace korvath
