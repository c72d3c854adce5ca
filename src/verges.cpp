/*
 * Turns the verge rows of a road section into flat strips, one item per verge kind with its
 * material and physics surface. push_verge_items marks, per side, the samples a kind covers, then
 * lofts both sides into one mesh with verge_surface_profile giving the cross-section at each
 * sample. A side that is asphalt first and gravel beyond passes through twice, once under Runoff
 * and once under AsphaltGravel, and both passes compute the same split so that the strips meet.
 */
#include "verges.hpp"

#include <algorithm>
#include <array>

namespace korvath {

// The result owns no text: for Runoff it refers to the profile's asphalt name and must not outlive
// it. The return after the switch covers values outside the enum.
std::string_view verge_material(Verge kind, const Profile& profile) {
    switch (kind) {
        case Verge::Grass: return "grass";
        case Verge::Gravel: return "gravel";
        case Verge::Sand: return "sand";
        case Verge::Runoff: return profile.asphalt;
        case Verge::Dirt: return "dirt";
        case Verge::PaintedRed: return "runoff_red";
        case Verge::PaintedGreen: return "runoff_green";
        case Verge::AsphaltGravel: return "gravel";
        case Verge::Astroturf: return "astroturf";
    }
    return "grass";
}

// AsphaltGravel is SAND here because its asphalt part is lofted under Runoff, which gives ROAD.
std::string_view verge_physics(Verge kind) {
    switch (kind) {
        case Verge::Grass:
        case Verge::Dirt: return "GRASS";
        case Verge::Gravel:
        case Verge::Sand:
        case Verge::AsphaltGravel: return "SAND";
        case Verge::Runoff:
        case Verge::PaintedRed:
        case Verge::PaintedGreen:
        case Verge::Astroturf: return "ROAD";
    }
    return "GRASS";
}

std::array<Vec2, 2> verge_surface_profile(const SectionContext& ctx, std::size_t i, const RoadSample& sample,
                                          int side, Verge kind) {
    const Side& row = ctx.rows[i][static_cast<std::size_t>(side)];
    const float h = sample.width / 2.0f;
    const float k = ctx.kerb_weights[i];
    float inner = k;
    float outer = std::max(finite_or_zero(row.verge_m), kerb_allowance(*ctx.road));
    // The test is on the row's verge, so a plain Runoff row keeps its full width. With width 10,
    // kerb weight 0, verge_m 8 and asphalt_m 3, split is 3: Runoff spans 5 to 8 from the centre
    // and AsphaltGravel 8 to 13.
    if (row.verge == Verge::AsphaltGravel) {
        const float split = std::min(std::max(finite_or_zero(row.asphalt_m), k), outer);
        if (kind == Verge::Runoff) outer = split;
        if (kind == Verge::AsphaltGravel) inner = split;
    }
    return {Vec2{h + outer, 0.0f}, Vec2{h + inner, 0.0f}};
}

void push_verge_items(const SectionContext& ctx, std::vector<SectionItem>& out) {
    // The count relies on Astroturf being the last enumerator; a kind added after it would get no
    // item.
    constexpr std::size_t kinds = static_cast<std::size_t>(Verge::Astroturf) + 1;
    std::array<SectionItem, kinds> items;
    for_each_piece(ctx, kinds, [&](std::size_t v) {
        const auto kind = static_cast<Verge>(v);
        const std::string_view material = verge_material(kind, ctx.road->profile);
        const float t = tile_or_default(material);
        std::array<std::vector<std::uint8_t>, 2> masks;
        for (int side = 0; side < 2; ++side) {
            masks[static_cast<std::size_t>(side)] = stretch_mask(ctx, [&](std::size_t j) {
                const Verge here = ctx.rows[j][static_cast<std::size_t>(side)].verge;
                return here == kind || (kind == Verge::Runoff && here == Verge::AsphaltGravel);
            });
        }
        MeshData mesh;
        // Both sides go into this one mesh, so the reservation adds up their masks; the 2 matches
        // the points per profile.
        reserve_loft<2>(mesh, set_count(masks[0]) + set_count(masks[1]));
        for (int side = 0; side < 2; ++side) {
            mesh = loft_side(ctx, masks[static_cast<std::size_t>(side)], side, [&](std::size_t i, const RoadSample& s) {
                return verge_surface_profile(ctx, i, s, side, kind);
            }, ctx.outer_limits, t, t, std::move(mesh));
        }
        // Each kind writes its own slot and the slots are appended afterwards, so the output keeps
        // enum order whatever order the pieces run in.
        items[v] = {std::move(mesh), material, "verge", verge_physics(kind)};
    });
    for (SectionItem& item : items) out.push_back(std::move(item));
}

}  // namespace korvath
