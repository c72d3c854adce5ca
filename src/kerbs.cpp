/*
 * Turns the bends of a road into kerb meshes in two stages. First, curvature flags per sample are
 * cleaned of short runs, widened and ramped into weights from 0 to 1, which road_kerb_weights
 * returns. Later push_kerb_items reads such weights from the context, together with each sample's
 * style, and lofts the strips, while the sausage bumps take their own flags from the detected
 * corners. On a closed road the flag lists change length on the way: they lose the repeated last
 * sample for the counting and get it back afterwards.
 */
#include "kerbs.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

#include "numeric.hpp"
#include "section.hpp"

namespace korvath {
namespace {

constexpr std::uint64_t kFar = std::numeric_limits<std::uint64_t>::max();
constexpr float kKerbTurn = 0.006666667f;  // rad per m: tighter than a 150 m radius

// The position in this table is also the piece number and output slot in push_sausage_pieces, so
// reordering the rows reorders the items.
constexpr std::array<SausageShape, 2> kSausageShapes{{
    {KerbShape::Sausage, 0.35f, 0.12f, 0.85f, 0.7f, 0.15f, "kerb_sausage"},
    {KerbShape::Baguette, 0.3f, 0.22f, 0.92f, 0.9f, 0.08f, "kerb_baguette"},
}};

// A length in metres as a whole number of samples, halves away from zero; negative (and
// NaN) gives 0, too large saturates.
std::int64_t samples_for(float metres, float ds) {
    // The floor of 0 matters because settle_kerb_flags casts the result to unsigned, where a
    // negative count would turn into a huge one.
    return std::max<std::int64_t>(round_to<std::int64_t>(metres / ds), 0);
}

// Per entry, the count of entries to the nearest one whose set-ness is `target`, 0 for such
// an entry itself (kFar where none is reachable). On an open list the entries beyond both
// ends count as targets when `ends_are_targets`; a closed list (here only its unique
// entries) wraps around, both passes going twice round the loop.
std::vector<std::uint64_t> steps_to_nearest(std::span<const std::uint8_t> mask, bool target, bool closed,
                                            bool ends_are_targets) {
    const std::size_t m = mask.size();
    std::vector<std::uint64_t> c(m, kFar);
    if (m == 0) return c;
    const std::size_t rounds = closed ? 2 : 1;
    const auto step = [&](std::uint64_t& counter, std::size_t i) {
        // The counter sticks at kFar until a target is met; adding 1 to it would wrap to 0 and
        // pass for a target.
        counter = (mask[i] != 0) == target ? 0 : (counter == kFar ? kFar : counter + 1);
        c[i] = std::min(c[i], counter);
    };
    // Starting at 0 puts a target just outside the list, so a non-target first entry gets 1.
    std::uint64_t counter = ends_are_targets && !closed ? 0 : kFar;
    // The second round carries the counter over the seam. For the closed mask 1 1 0 and target
    // unset, the forward pass gives kFar kFar 0, then 1 2 0; the backward pass brings the middle
    // entry down to 1.
    for (std::size_t r = 0; r < rounds; ++r) {
        for (std::size_t i = 0; i < m; ++i) step(counter, i);
    }
    counter = ends_are_targets && !closed ? 0 : kFar;
    for (std::size_t r = 0; r < rounds; ++r) {
        for (std::size_t i = m; i-- > 0;) step(counter, i);
    }
    return c;
}

// Sets flags[k] for k = lo .. hi: modulo m (non-negative) on a closed road, skipping k
// outside 0 .. n - 1 on an open one. A range as long as the loop sets all of it.
void set_range(std::vector<std::uint8_t>& flags, std::int64_t lo, std::int64_t hi, bool closed) {
    if (hi < lo) return;
    const auto n = static_cast<std::int64_t>(flags.size());
    if (!closed) {
        // Clamping both ends to the list keeps the loop short even when lo or hi has saturated.
        for (std::int64_t k = std::max<std::int64_t>(lo, 0); k <= std::min(hi, n - 1); ++k) {
            flags[static_cast<std::size_t>(k)] = 1;
        }
        return;
    }
    // Only the m unique entries are written here; the caller copies entry 0 to the repeated last
    // one. The caller has also turned away lists of two samples or fewer, so m is at least 2.
    const std::int64_t m = n - 1;
    if (sub_saturating(hi, lo) >= m - 1) {
        std::fill(flags.begin(), flags.begin() + m, std::uint8_t{1});
        return;
    }
    for (std::int64_t k = lo; k <= hi; ++k) flags[window_index(0, k, flags.size(), true)] = 1;
}

// The two sausage items, both sides each, over the corners of the road.
void push_sausage_pieces(const SectionContext& ctx, std::span<SectionItem, kSausageShapes.size()> out) {
    const std::span<const RoadSample> samples = ctx.samples;
    const auto corners = corner_sausage_flags(samples, ctx.road->closed, ctx.ds);
    for_each_piece(ctx, kSausageShapes.size(), [&](std::size_t k) {
        const SausageShape& shape = kSausageShapes[k];
        std::array<std::vector<float>, 2> weights;
        std::array<std::vector<std::uint8_t>, 2> masks;
        for (int side = 0; side < 2; ++side) {
            std::vector<std::uint8_t> at(samples.size(), 0);
            for (std::size_t i = 0; i < at.size(); ++i) {
                at[i] = corners[static_cast<std::size_t>(side)][i] != 0 && ctx.styles[i].kerb_shape == shape.shape;
            }
            // A side without flags keeps its weights empty, which the loft loop below takes as the
            // sign to skip it.
            if (!any_set(at)) continue;
            // The ramp lies inside the flagged run, so the bump never reaches past its flags. At 1
            // m spacing the first flagged sample next to an unset one has v = 1 / 1.5 and weight
            // 0.74, the next one 1.
            const std::vector<float>& w = weights[static_cast<std::size_t>(side)] =
                mask_ramp_weights(at, ctx.road->closed, ctx.ds, 1.5f);
            // Stretch j runs from sample j to j + 1. Testing both ends keeps the stretch in which
            // the bump sinks to 0.
            masks[static_cast<std::size_t>(side)] =
                stretch_mask(ctx, [&](std::size_t j) { return w[j] > 0.0f || w[j + 1] > 0.0f; });
        }
        MeshData mesh;
        reserve_loft<std::tuple_size_v<decltype(sausage_profile(shape, 0.0f, 0.0f))>>(
            mesh, set_count(masks[0]) + set_count(masks[1]));
        for (int side = 0; side < 2; ++side) {
            const std::vector<float>& w = weights[static_cast<std::size_t>(side)];
            if (w.empty()) continue;
            mesh = loft_side(ctx, masks[static_cast<std::size_t>(side)], side, [&](std::size_t i, const RoadSample& s) {
                return sausage_profile(shape, s.width, w[i]);
            }, ctx.outer_limits, shape.width, 2.0f, std::move(mesh));
        }
        // The slot is filled even when neither side had flags, so both sausage items exist for
        // every call, possibly with an empty mesh.
        out[k] = {std::move(mesh), shape.material, "sausage", "WALL"};
    });
}

}  // namespace

std::span<const SausageShape> sausage_shapes() { return kSausageShapes; }

bool kerb_is_raised(const Style& style) {
    return style.kerb_shape == KerbShape::Raised || (style.kerb_shape == KerbShape::Flat && style.kerb_raised);
}

std::string_view kerb_material(KerbStyle style) {
    switch (style) {
        case KerbStyle::RedWhite: return "kerb_red";
        case KerbStyle::BlueWhite: return "kerb_blue";
        case KerbStyle::YellowBlack: return "kerb_yellow";
        case KerbStyle::GreenWhite: return "kerb_green";
    }
    // Reached only by a value that is none of the four enumerators.
    return "kerb_red";
}

std::vector<std::uint8_t> kerb_sample_flags(std::span<const RoadSample> samples, bool closed, float ds) {
    const std::size_t n = samples.size();
    // Returning early also keeps n - 1 below from wrapping around on an empty closed list.
    if (n < 2) return std::vector<std::uint8_t>(closed ? 0 : n, 0);
    const std::size_t m = closed ? n - 1 : n;
    std::vector<std::uint8_t> flags(m, 0);
    for (std::size_t i = 0; i < m; ++i) {
        const std::size_t a = window_index(i, -5, n, closed);
        const std::size_t b = window_index(i, 5, n, closed);
        // On a closed road b may have wrapped to below a, so the window is taken as ten full
        // spacings. On an open one it shrinks: sample 0 sees samples 0 to 5, an arc of 5 ds.
        const float arc = closed ? 10.0f * ds : static_cast<float>(b - a) * ds;
        if (!(arc > 0.0f)) continue;
        flags[i] = tangent_angle(samples[a].tangent, samples[b].tangent) / arc > kKerbTurn ? 1 : 0;
    }
    return flags;
}

// Clearing comes before widening, or a stray flag would grow into a run long enough to stay. At 1
// m spacing a run of 9 vanishes, while a run of 10 away from the ends becomes 20.
std::vector<std::uint8_t> settle_kerb_flags(std::span<const std::uint8_t> flags, bool closed, float ds) {
    const std::size_t m = flags.size();
    std::vector<std::uint8_t> runs(flags.begin(), flags.end());

    // Short runs go. On a closed road the walk starts at an unset flag, so no run wraps.
    const auto first_unset = std::find(runs.begin(), runs.end(), std::uint8_t{0});
    // With no unset flag everything stays, however short the road. An empty list skips the block
    // too, so nothing is taken modulo 0.
    if (first_unset != runs.end()) {
        const auto min_run = static_cast<std::uint64_t>(samples_for(10.0f, ds));
        // With flags 10, 11, 0 and 1 set out of 12, the walk starts at 2 and meets them as one run
        // of 4.
        const std::size_t start = closed ? static_cast<std::size_t>(first_unset - runs.begin()) : 0;
        std::size_t run = 0;
        const auto end_run = [&](std::size_t at) {  // `at`: the walk step just past the run
            if (run > 0 && run < min_run) {
                for (std::size_t k = at - run; k < at; ++k) runs[(start + k) % m] = 0;
            }
            run = 0;
        };
        for (std::size_t k = 0; k < m; ++k) {
            if (runs[(start + k) % m] != 0) {
                ++run;
            } else {
                end_run(k);
            }
        }
        // A run that lasts to the end of the walk has no unset flag after it to close it.
        end_run(m);
    }

    // What is left widens by 5 m each way.
    const auto widen = static_cast<std::uint64_t>(samples_for(5.0f, ds));
    // Distances are measured on the cleared runs, not on the output, so widening cannot feed on
    // itself. Where no flag is set they stay kFar, which is above even a saturated `widen`.
    const std::vector<std::uint64_t> near = steps_to_nearest(runs, true, closed, false);
    std::vector<std::uint8_t> out(m, 0);
    for (std::size_t i = 0; i < m; ++i) out[i] = near[i] <= widen ? 1 : 0;
    if (closed && m > 0) out.push_back(out[0]);
    return out;
}

std::vector<float> mask_ramp_weights(std::span<const std::uint8_t> mask, bool closed, float ds, float ramp) {
    const std::size_t entries = mask.size();
    std::vector<float> out(entries, 0.0f);
    // A single closed entry leaves no unique one, and all_of over nothing is true, which would
    // give 1 instead of 0.
    if (closed && entries < 2) return out;
    const std::size_t m = closed ? entries - 1 : entries;
    const std::span<const std::uint8_t> unique = mask.first(m);
    // A loop without an unset entry has nothing to count from: each distance would stay kFar.
    if (closed && std::all_of(unique.begin(), unique.end(), [](std::uint8_t b) { return b != 0; })) {
        std::fill(out.begin(), out.end(), 1.0f);
        return out;
    }
    // Open ends count as unset, so a kerb that reaches the end of the road fades out there as
    // well. At 1 m spacing and a 4 m ramp the weights from the edge inwards are 0.16, 0.5, 0.84
    // and 1.
    const std::vector<std::uint64_t> c = steps_to_nearest(unique, false, closed, true);
    for (std::size_t i = 0; i < m; ++i) {
        out[i] = smoothstep01(static_cast<float>(c[i]) * ds / ramp);
    }
    if (closed) out[m] = out[0];
    return out;
}

std::vector<float> road_kerb_weights(const Road& road, std::span<const RoadSample> samples, float ds) {
    const std::size_t n = samples.size();
    if (!road.profile.kerbs || n <= 2) return std::vector<float>(n, 0.0f);
    // The 4 m ramp fits into the 5 m widening, so away from an open road's ends the strip has its
    // full weight by the time the tight bend begins.
    const std::vector<std::uint8_t> flags =
        settle_kerb_flags(kerb_sample_flags(samples, road.closed, ds), road.closed, ds);
    return mask_ramp_weights(flags, road.closed, ds, 4.0f);
}

// At k = 0 the four points fall together at (h, 0), so the strip grows out of the asphalt edge in
// both width and height.
std::array<Vec2, 4> kerb_strip_profile(float half_width, float k, bool raised) {
    const float h = half_width;
    if (raised) {
        return {Vec2{h + 1.0f * k, 0.0f}, Vec2{h + 0.6f * k, 0.05f * k}, Vec2{h + 0.25f * k, 0.045f * k},
                Vec2{h, 0.02f * k}};
    }
    const float y = 0.02f * k;
    return {Vec2{h + 1.0f * k, y}, Vec2{h + 0.6f * k, y}, Vec2{h + 0.25f * k, y}, Vec2{h, y}};
}

std::array<Vec2, 5> sausage_profile(const SausageShape& shape, float width, float k) {
    const float x0 = (width * 0.5f + 1.0f) + 0.05f;
    // Height goes to 0 with k but width stops at 5 %, so the end of a bump is a flat sliver, not a
    // single point. For the Sausage shape at road width 8 and k = 1 the foot points are at x = 5.4
    // and 5.05, the top at x = 5.225 and y = 0.14.
    const float wk = shape.width * std::max(k, 0.05f);
    const float hk = shape.height * k;
    return {Vec2{x0 + wk, 0.02f}, Vec2{x0 + shape.f0 * wk, 0.02f + shape.f1 * hk}, Vec2{x0 + 0.5f * wk, 0.02f + hk},
            Vec2{x0 + shape.t * wk, 0.02f + shape.f1 * hk}, Vec2{x0, 0.02f}};
}

std::array<std::vector<std::uint8_t>, 2> corner_sausage_flags(std::span<const RoadSample> samples, bool closed,
                                                              float ds) {
    const std::size_t n = samples.size();
    std::array<std::vector<std::uint8_t>, 2> flags{std::vector<std::uint8_t>(n, 0), std::vector<std::uint8_t>(n, 0)};
    if (n <= 2) return flags;
    const std::int64_t r8 = round_to<std::int64_t>(8.0f / ds);
    const std::int64_t r10 = round_to<std::int64_t>(10.0f / ds);
    const std::int64_t r15 = round_to<std::int64_t>(15.0f / ds);
    for (const Corner& c : detect_corners(samples, closed)) {
        const std::size_t outside = c.outside == 0 ? 0 : 1;
        // At 1 m spacing a corner with its apex at 100 and last sample at 120 sets 92 to 108
        // inside and 110 to 135 outside. Ranges of several corners add up, as flags are only ever
        // set.
        set_range(flags[1 - outside], sub_saturating(c.apex, r8), add_saturating(c.apex, r8), closed);
        set_range(flags[outside], add_saturating(c.apex, r10), add_saturating(c.last, r15), closed);
    }
    if (closed) {
        for (auto& side : flags) side[n - 1] = side[0];
    }
    return flags;
}

void push_kerb_items(const SectionContext& ctx, std::vector<SectionItem>& out) {
    const std::vector<float>& kw = ctx.kerb_weights;

    // Pieces 0 .. 7: the strips of each kerb style, flat then raised; 8: the sausage kerbs.
    constexpr KerbStyle kStyles[] = {KerbStyle::RedWhite, KerbStyle::BlueWhite, KerbStyle::YellowBlack,
                                     KerbStyle::GreenWhite};
    std::array<std::optional<SectionItem>, 8> strips;
    std::array<SectionItem, kSausageShapes.size()> sausages;
    // Each piece writes only its own slot, so the order of the items does not depend on the order
    // in which the pieces run. Piece 5, for example, is the raised YellowBlack strip.
    for_each_piece(ctx, strips.size() + 1, [&](std::size_t piece) {
        if (piece == strips.size()) {
            push_sausage_pieces(ctx, sausages);
            return;
        }
        const KerbStyle style = kStyles[piece / 2];
        const bool raised = piece % 2 == 1;
        const auto mask = stretch_mask(ctx, [&](std::size_t j) {
            const Style& st = ctx.styles[j];
            // The style at the stretch's first sample decides for the whole stretch, so no stretch
            // lands in two strip pieces where the style changes.
            return (kw[j] > 0.0f || kw[j + 1] > 0.0f) && st.kerb == style && kerb_is_raised(st) == raised;
        });
        // The slot stays empty, and the loop at the end appends no item for this pair.
        if (!any_set(mask)) return;
        const auto profile = [&](std::size_t i, const RoadSample& s) {
            return kerb_strip_profile(s.width / 2.0f, kw[i], raised);
        };
        MeshData mesh;
        reserve_loft<std::tuple_size_v<decltype(kerb_strip_profile(0.0f, 0.0f, false))>>(mesh, 2 * set_count(mask));
        for (int side = 0; side < 2; ++side) {
            mesh = loft_side(ctx, mask, side, profile, ctx.outer_limits, 1.0f, 2.0f, std::move(mesh));
        }
        strips[piece] = SectionItem{std::move(mesh), kerb_material(style), "kerb", "KERB"};
    });
    for (std::optional<SectionItem>& strip : strips) {
        if (strip) out.push_back(std::move(*strip));
    }
    for (SectionItem& sausage : sausages) out.push_back(std::move(sausage));
}


}  // namespace korvath
