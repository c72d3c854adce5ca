#pragma once
// Kerbs: where a road bends tightly a striped kerb strip 1 m wide lies beside the asphalt on
// both sides, flat or raised, fading in and out over 4 m; around corners whose style asks
// for it a sausage or baguette kerb stands just beyond the strip, on the inside around the
// apex and on the outside from after the apex to past the corner's end. The kerb weights
// also set where the verges begin.
//
// Masks are one byte per entry (non-zero: set). A closed road's last sample repeats its
// first; its m = n - 1 unique samples wrap around.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "doc.hpp"
#include "road.hpp"
#include "road_mesh.hpp"
#include "vec.hpp"

namespace korvath {

// The rounded bump of a sausage kerb: W wide, H high, its profile points at the fractions
// F0, 0.5 and T of the width, the outer and inner shoulders at F1 of the height.
struct SausageShape {
    KerbShape shape = KerbShape::Sausage;
    float width = 0.0f;   // W, m
    float height = 0.0f;  // H, m
    float f0 = 0.0f;
    float f1 = 0.0f;
    float t = 0.0f;
    std::string_view material;
};

// Sausage (0.35 x 0.12 m, kerb_sausage) and Baguette (0.3 x 0.22 m, kerb_baguette), in the
// order their items are built.
std::span<const SausageShape> sausage_shapes();

// A style's kerb strip is raised when its shape is Raised, or Flat with kerb_raised set.
// Sausage and Baguette strips are flat.
bool kerb_is_raised(const Style& style);

// kerb_red, kerb_blue, kerb_yellow or kerb_green.
std::string_view kerb_material(KerbStyle style);

// One flag per unique sample (n - 1 on a closed road, n on an open one): the road turns
// here on average more tightly than a 150 m radius over the ten samples around it (indices
// wrapped on a closed road, clamped at an open road's ends, where the arc shrinks with the
// window). A window of no length or a NaN angle gives no flag.
std::vector<std::uint8_t> kerb_sample_flags(std::span<const RoadSample> samples, bool closed, float ds);

// The raw flags cleaned up: runs shorter than 10 m are cleared, the rest widened by 5 m at
// each end (wrapping on a closed road, which then gets its first flag repeated for the last
// sample). Both lengths are rounded to whole samples, halves away from zero; a spacing that
// makes them negative or NaN gives 0.
std::vector<std::uint8_t> settle_kerb_flags(std::span<const std::uint8_t> flags, bool closed, float ds);

// Per mask entry a weight in 0 .. 1: with c the count of entries to the nearest unset one
// (0 for an unset entry; an open mask's ends count as unset entries beyond it), v =
// clamp(c ds / ramp, 0, 1) and weight = v^2 (3 - 2 v). A closed mask (last entry repeating
// the first) counts around the loop, is 1 everywhere when no unique entry is unset, and
// gives zeros with fewer than two entries.
std::vector<float> mask_ramp_weights(std::span<const std::uint8_t> mask, bool closed, float ds, float ramp);

// The kerb weight of every sample: 4 m ramps over the settled flags; all 0 with the
// profile's kerbs off and on a road of 2 samples.
std::vector<float> road_kerb_weights(const Road& road, std::span<const RoadSample> samples, float ds);

// The left-side kerb strip at half width h and weight k, from the outside in: x at h + 1.0k,
// h + 0.6k, h + 0.25k and h; flat at 0.02k, raised 0.0, 0.05k, 0.045k, 0.02k.
std::array<Vec2, 4> kerb_strip_profile(float half_width, float k, bool raised);

// The left-side bump of a shape at road width w and sausage weight k, from the outside in:
// its inner foot 0.05 m beyond the kerb strip's outer edge (w/2 + 1.05), on a base 0.02 m
// up, keeping 5 % of its width where k falls to 0.
std::array<Vec2, 5> sausage_profile(const SausageShape& shape, float width, float k);

// Per side (0 left, 1 right) and sample, whether a sausage kerb may stand there: on a
// corner's inside within 8 m of the apex, on its outside from 10 m after the apex to 15 m
// after its last sample. All unset on a road of 2 samples or fewer.
std::array<std::vector<std::uint8_t>, 2> corner_sausage_flags(std::span<const RoadSample> samples, bool closed,
                                                              float ds);

// The kerb strip items (one per kerb style and flat/raised pair that occurs, "kerb",
// "KERB") and the two sausage items ("sausage", "WALL"), appended in that order. Only
// called with the profile's kerbs on.
void push_kerb_items(const SectionContext& ctx, std::vector<SectionItem>& out);

}  // namespace korvath
