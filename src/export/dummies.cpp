/*
 * Turns a lap's samples into named placement matrices. build_ac_dummies takes the lap length from
 * the last sample, places the gates and the hotlap start by distance, then derives the grid slots
 * from a rule that differs between closed and open laps. The pit boxes come last, either on a pit
 * road or on the spots of those same slots. Distances go through sample_at and samples become
 * matrices in dummy_on, so both sampled lists must be non-empty with rising s. A length check that
 * fails returns an error and no partial list.
 */
#include "export/dummies.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "export/ai.hpp"

namespace korvath {
namespace {

constexpr float kDummyRaise_m = 0.5f;
constexpr float kGateBeyondEdge_m = 2.0f;
constexpr float kSlotSpacing_m = 8.0f;
constexpr float kPitBoxSpacing_m = 10.0f;

// A negative lateral_m goes to the right. The side axis is derived from up and forward, so it is
// perpendicular to both, while the offset follows the sample's own left.
AcDummy dummy_on(std::string name, const RoadSample& s, float lateral_m) {
    const Vec3 forward = s.tangent;
    const Vec3 up = s.up;
    const Vec3 side = glm::normalize(glm::cross(up, forward));
    const Vec3 p = s.pos + s.left * lateral_m + Vec3(0.0f, kDummyRaise_m, 0.0f);
    return AcDummy{std::move(name),
                   {side.x, side.y, side.z, 0.0f, up.x, up.y, up.z, 0.0f, forward.x, forward.y, forward.z, 0.0f, p.x,
                    p.y, p.z, 1.0f}};
}

// The first sample whose s is not below v (the count when none).
std::size_t first_not_below(std::span<const RoadSample> samples, double v) {
    return std::size_t(std::lower_bound(samples.begin(), samples.end(), v,
                                        [](const RoadSample& s, double x) { return double(s.s) < x; }) -
                       samples.begin());
}

// Index of the sample at distance t (see the header); `samples` is not empty and its s
// rises. Worked in doubles so that a remainder near a whole metre stays on it.
std::size_t sample_at(std::span<const RoadSample> samples, double length, double t) {
    // The floor keeps negative distances on the lap: t = -30 on a length of 500 gives 470, and t =
    // 500 gives 0. A zero or non-finite length falls back to 0 instead of dividing by it.
    t = length > 0.0 && std::isfinite(length) ? t - length * std::floor(t / length) : 0.0;
    const std::size_t after = first_not_below(samples, t);
    if (after == 0) return 0;
    // Of equal distances the first sample is taken.
    if (after == samples.size()) return first_not_below(samples, samples.back().s);
    const double before_s = samples[after - 1].s;
    // With samples at 4 and 5, t = 4.5 takes the one at 4. The second search steps back to the
    // first of several samples sharing that distance.
    return t - before_s <= double(samples[after].s) - t ? first_not_below(samples, before_s) : after;
}

}  // namespace

std::array<AcDummy, 2> timing_gate_pair(std::string_view name, const RoadSample& sample) {
    const float offset = sample.width / 2.0f + kGateBeyondEdge_m;
    return {dummy_on(fmt::format("{}_L", name), sample, offset), dummy_on(fmt::format("{}_R", name), sample, -offset)};
}

std::vector<GridSlot> place_grid_slots(std::span<const RoadSample> lap, float length_m, std::uint32_t count,
                                       SlotRule rule) {
    std::vector<GridSlot> out;
    if (lap.empty()) return out;
    out.reserve(count);
    for (std::uint32_t n = 0; n < count; ++n) {
        // Slots run backwards from first_m: 490 with a spacing of 8 gives 490, 482, 474. The
        // product is a double, so a large n goes negative and wraps in sample_at.
        const double t = double(rule.first_m) - double(rule.spacing_m) * n;
        const std::size_t i = sample_at(lap, length_m, t);
        const float side = n % 2 == 0 ? 1.0f : -1.0f;
        out.push_back(GridSlot{i, side * 0.25f * lap[i].width});
    }
    return out;
}

Result<std::vector<AcDummy>> build_ac_dummies(std::span<const Road> roads, const Lap& lap, const Layout& layout,
                                              std::span<const std::vector<RoadSample>> road_samples) {
    const std::span<const RoadSample> samples = lap.samples;
    const float L = samples.empty() ? 0.0f : samples.back().s;
    // Written to fail on NaN as well.
    if (!(L >= kMinLapLength_m)) {
        return fail("Track is {:.0f} m; it must be at least {:.0f} m.", L, kMinLapLength_m);
    }
    // At least one slot is made even when the layout asks for 0 pits, so N - 1 below cannot
    // underflow.
    const std::uint32_t N = std::clamp<std::uint32_t>(layout.pits, 1, kMaxGridSlots);
    const auto at = [&](double t) -> const RoadSample& { return samples[sample_at(samples, L, t)]; };

    std::vector<AcDummy> out;
    out.reserve(5 + 2 * std::size_t{N});
    const auto add_gate = [&](std::string_view name, const RoadSample& s) {
        for (AcDummy& d : timing_gate_pair(name, s)) out.push_back(std::move(d));
    };
    SlotRule rule;
    if (lap.closed) {
        add_gate("AC_TIME_0", at(0.0));
        add_gate("AC_TIME_1", at(0.5 * double(L)));
        out.push_back(dummy_on("AC_HOTLAP_START_0", at(double(L) - 30.0), 0.0f));
        rule = SlotRule{L - 10.0f, kSlotSpacing_m};
    } else {
        // D is the start gate's distance, leaving room behind it for the whole grid. For N = 10 it
        // is 82: the first slot stands at 77 and the last at 5. The length test keeps at least 50
        // m between the start gate and the finish gate, which is 10 m before the end.
        const float D = float(N - 1) * kSlotSpacing_m + 10.0f;
        if (L < 50.0f + D + 10.0f) {
            return fail("Point-to-point road is {:.0f} m; {} grid slots need at least {:.0f} m.", L, N,
                        50.0f + D + 10.0f);
        }
        add_gate("AC_AB_START", at(D));
        add_gate("AC_AB_FINISH", at(double(L) - 10.0));
        out.push_back(dummy_on("AC_HOTLAP_START_0", at(0.0), 0.0f));
        rule = SlotRule{D - 5.0f, kSlotSpacing_m};
    }
    const std::vector<GridSlot> slots = place_grid_slots(samples, L, N, rule);
    for (std::uint32_t n = 0; n < N; ++n) {
        out.push_back(dummy_on(fmt::format("AC_START_{}", n), samples[slots[n].sample], slots[n].lateral_m));
    }

    std::vector<RoadSample> pit;
    if (const std::optional<std::size_t> road = first_pit_road(roads); road && layout.pit_lane) {
        // An empty list at hand may be one the bound on all roads' samples left out.
        const bool known = *road < road_samples.size() && !road_samples[*road].empty();
        pit = known ? road_samples[*road] : sample_road_by_arc_length(roads[*road], 1.0f);
    }
    // A pit road drawn against the lap is driven the lap's way, as its AI line is (which
    // reverses it the same way): the boxes face along the lap and count from the entry.
    if (!pit.empty()) {
        // The middle sample alone decides the direction, compared with the lap sample nearest to
        // it.
        const RoadSample& mid = pit[pit.size() / 2];
        if (glm::dot(mid.tangent, samples[nearest_sample_index(samples, mid.pos)].tangent) < 0.0f)
            pit = reverse_road_samples(pit);
    }
    if (pit.empty()) {
        for (std::uint32_t n = 0; n < N; ++n) {
            out.push_back(dummy_on(fmt::format("AC_PIT_{}", n), samples[slots[n].sample], slots[n].lateral_m));
        }
        return out;
    }
    // Measured after any reversal, because the zone and the box distances refer to the list as
    // driven.
    const float P = pit.back().s;
    const PitZone zone = pit_full_width_zone(pit);
    const float Z = zone.end - zone.start;
    // The boxes span 10 (N - 1) m, so this minimum leaves 25 m of full width at either end of the
    // row.
    const float needed = kPitBoxSpacing_m * float(N) + 40.0f;
    if (Z < needed) return fail("Pit lane is {:.0f} m; {} pit boxes need {:.0f} m.", Z, N, needed);
    const double M = double(zone.start) + 0.5 * double(Z);
    // Boxes go on the side of the pit road away from the track.
    const RoadSample& w = pit[sample_at(pit, P, M)];
    const RoadSample& e = samples[nearest_sample_index(samples, w.pos)];
    // The offset is positive when the pit road's left points away from the nearest lap sample. The
    // side is chosen once at the middle, so the boxes stay in one row.
    const float sign = glm::dot(w.left, w.pos - e.pos) >= 0.0f ? 1.0f : -1.0f;
    for (std::uint32_t k = 0; k < N; ++k) {
        // Centres the row on M: with M = 100 and N = 4 the boxes stand at 85, 95, 105 and 115. The
        // 5.0 is half of kPitBoxSpacing_m and has to change with it.
        const double t = M - 5.0 * double(N - 1) + double(kPitBoxSpacing_m) * k;
        const RoadSample& b = pit[sample_at(pit, P, t)];
        out.push_back(dummy_on(fmt::format("AC_PIT_{}", k), b, sign * 0.25f * b.width));
    }
    return out;
}

Result<std::vector<AcDummy>> layout_ac_dummies(const Doc& doc, std::uint64_t layout_index) {
    const std::vector<std::vector<RoadSample>> samples = sample_all_roads_1m(doc.roads);
    const Layout layout = layout_by_index(doc, layout_index);
    Result<Lap> lap = build_layout_lap(doc, samples, layout);
    if (!lap) return std::move(lap).take_error();
    return build_ac_dummies(doc.roads, *lap, layout);
}

std::vector<AcDummy> select_start_dummies(std::span<const AcDummy> dummies, bool start_line, bool grid_boxes) {
    std::vector<AcDummy> out;
    for (const AcDummy& d : dummies) {
        // The prefix test leaves AC_AB_START and AC_HOTLAP_START_0 with the start_line group,
        // along with the pit boxes.
        if (d.name.starts_with("AC_START_") ? grid_boxes : start_line) out.push_back(d);
    }
    return out;
}

}  // namespace korvath
