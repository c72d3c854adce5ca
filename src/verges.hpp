#pragma once
// Verges and run-off: beside the asphalt, beyond the kerb strip where there is one, each
// side carries a flat strip of the surface its row names, in the banked plane of the road.
// Run-off on a corner's outside arrives here already in the rows (section.hpp), as the
// verge kind and width of those samples.

#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

#include "doc.hpp"
#include "road.hpp"
#include "road_mesh.hpp"
#include "vec.hpp"

namespace korvath {

// The material of a verge kind: grass, gravel, sand, the road's own asphalt for Runoff,
// dirt, runoff_red, runoff_green, gravel for AsphaltGravel, astroturf.
std::string_view verge_material(Verge kind, const Profile& profile);

// Its physics surface: GRASS for Grass and Dirt, SAND for Gravel, Sand and AsphaltGravel,
// ROAD for the rest.
std::string_view verge_physics(Verge kind);

// The left-side strip of kind `kind` at sample i on `side`, from the outside in: (h + outer,
// 0), (h + inner, 0) with inner the sample's kerb weight and outer max(verge_m, 1 with
// kerbs on, else 0). A side whose verge is AsphaltGravel is split at min(max(asphalt_m,
// inner), outer): its Runoff part ends there, its AsphaltGravel part begins there. A
// verge_m or asphalt_m that is not finite counts as 0.
std::array<Vec2, 2> verge_surface_profile(const SectionContext& ctx, std::size_t i, const RoadSample& sample,
                                          int side, Verge kind);

// One "verge" item per Verge kind in enum order, each lofted over the stretches whose first
// sample's row has that kind (an AsphaltGravel side also feeds the Runoff kind), with the
// outer limits.
void push_verge_items(const SectionContext& ctx, std::vector<SectionItem>& out);

}  // namespace korvath
