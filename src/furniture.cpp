/*
 * Builds the objects that stand beside the lap and the pit lane as meshes grouped into buckets by
 * physics tag, object name and material. The work runs in three groups that can go side by side,
 * each into its own bucket list, and the lists are then merged in a fixed order so that the result
 * does not depend on timing. Road rows and corners are worked out once per call and shared: corner
 * boards and signs need the corners sorted by start, while the marshal posts take them as
 * detected. The pit lane first gives each sample a track side, turns the sides into segment masks,
 * and loft strips, posts and stands all follow those masks. Positions that are not finite are
 * mostly dropped before a mesh is made from them.
 */
#include "furniture.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "dressing.hpp"
#include "loft.hpp"
#include "numeric.hpp"
#include "props.hpp"
#include "road_mesh.hpp"
#include "signs.hpp"

namespace korvath {
namespace {

// Used as v = sqrt(a x radius): a corner of 50 m radius gives sqrt(588.6), about 24.3 m/s.
constexpr float kCornerSpeedAccel = 11.772f;  // m/s^2 of lateral acceleration in a corner
constexpr float kStraightAccel2 = 14.0f;      // 2 x 7 m/s^2 of acceleration along a straight
constexpr float kSpeedCap = 85.0f;            // m/s
constexpr float kBoardsMinStraight = 160.0f;  // m
// The straight's speed must be more than this many times the corner's. With the cap of 85 m/s, a
// corner faster than about 63.9 m/s, so a radius above about 347 m, cannot get boards.
constexpr float kBoardsSlowdown = 1.33f;

constexpr float kGantryLegBeyond = 2.5f;  // m beyond the lap's half width
constexpr float kGantryLegStep = 0.5f;    // m
constexpr float kGantryLegCap = 40.0f;    // m beyond the lap's half width at most
constexpr float kGantryClear = 3.0f;      // m beyond another road's half width

constexpr float kMarshalEvery = 300.0f;        // m between targets
// The search starts from this value plus one and compares with "less than", so a distance of
// exactly 99 still counts.
constexpr std::int64_t kMarshalCornerNear = 99;  // samples between a target and an apex
constexpr std::int64_t kMarshalPastApex = 25;    // samples
constexpr float kMarshalBeyond = 3.0f;           // m beyond the lap's reach
constexpr float kMarshalSink = 0.2f;             // m into the ground
constexpr float kMarshalRoadClear = 8.0f;        // m beyond any road's half width
constexpr float kMarshalOwnLap = 60.0f;          // m along the lap that never block a post
constexpr float kMarshalSpacing = 50.0f;         // m between posts at least

// Both ends are left out with strict comparisons, so a lane of 50 m or less gets no wall.
constexpr float kPitEndsClear = 25.0f;   // m at either end of the pit lane without wall
constexpr float kPitTrackSearch = 30.0f;  // m
constexpr float kPitMergeGap = 2.4f;      // m between the asphalt edges

// The number of samples to wrap indices by. The last sample of a closed list is left out, as the
// lap goes on from there at index 0. An empty closed list gives -1, which is why callers test for
// `<= 0` and not for zero.
std::int64_t unique_count(std::span<const RoadSample> samples, bool closed) {
    const auto n = static_cast<std::int64_t>(samples.size());
    return closed ? n - 1 : n;
}

// Whether some sample of `lists` lies within its half width + extra_m of p (horizontally).
bool near_road(std::span<const std::span<const RoadSample>> lists, Vec3 p, float extra_m) {
    // Linear over every sample. A NaN position or width makes the comparison false, so such a
    // sample counts as not near.
    for (const std::span<const RoadSample> list : lists) {
        for (const RoadSample& q : list) {
            const float dx = q.pos.x - p.x, dz = q.pos.z - p.z;
            if (std::sqrt(dx * dx + dz * dz) <= q.width * 0.5f + extra_m) return true;
        }
    }
    return false;
}

// An index past the mask reads as unmarked. Segment masks are one shorter than the sample list, so
// the last sample is unmarked without a test of its own.
bool marked(std::span<const std::uint8_t> mask, std::size_t j) { return j < mask.size() && mask[j] != 0; }

// The spots of both spacing rules; `keep(i)` is the rule's own condition on candidate i.
template <class Keep>
std::vector<PitSpot> spots_at_spacing(std::span<const RoadSample> pit, float spacing_m, float beyond_edge_m,
                                      float side_sign, Keep&& keep) {
    std::vector<PitSpot> out;
    float next = 0.0f;
    for (std::size_t i = 0; i < pit.size(); ++i) {
        const RoadSample& s = pit[i];
        // Written as a negated `>=` so that a NaN distance is skipped; let through, it would make
        // `next` NaN and end the row. The small tolerance keeps a sample that rounding put just
        // short of the target.
        if (!(s.s >= next - 0.0001f)) continue;
        // Moves on before `keep` is asked, so a refused candidate uses up its place. With samples
        // 1 m apart and a spacing of 3 m the candidates are at 0, 3 and 6 m; when 3 is refused the
        // next one is 6, not 4.
        next = s.s + spacing_m;
        if (!keep(i)) continue;
        PitSpot spot;
        // A side_sign of +1 puts the spot on the left of the lane, -1 on the right, measured from
        // the asphalt edge and not from the centre line.
        spot.pos = s.pos + s.left * ((s.width * 0.5f + beyond_edge_m) * side_sign);
        if (!is_finite(spot.pos)) continue;
        spot.forward = horizontal_unit_or(s.tangent, Vec3{0.0f, 0.0f, 1.0f});
        // The horizontal left of `forward`: for a forward of +Z this is +X. Callers multiply it by
        // the side sign to move toward or away from the wall.
        spot.side = Vec3{spot.forward.z, 0.0f, -spot.forward.x};
        out.push_back(spot);
    }
    return out;
}

// The first pit sample whose s reaches t, else the last.
const RoadSample& pit_sample_from(std::span<const RoadSample> pit, float t) {
    // The list must not be empty, since the fallback is its last element. The result refers into
    // `pit` and lives as long as its samples do.
    for (const RoadSample& s : pit) {
        if (s.s >= t) return s;
    }
    return pit.back();
}

// One side's wall, fence, posts and stands, for the segments set in `mask`. Flag 0 means the track
// is on the lane's left, 1 on its right; `g` is the same choice as a sign along `left`. The loft
// functions and the spacing functions must get the same mask and side, or the posts would part
// from their wall.
void push_pit_wall_side(std::vector<SceneMesh>& buckets, std::span<const RoadSample> pit,
                        std::span<const std::uint8_t> mask, int flag) {
    const bool right = flag == 1;
    const float g = right ? -1.0f : 1.0f;
    const MaterialRef concrete = material_by_name("concrete");
    append_mesh_to_material_bucket(buckets, "ROAD", "pitwall", concrete,
                                   loft_profiles_pit_strip(pit, mask, right, 2.5f, 2.5f));
    append_mesh_to_material_bucket(buckets, "WALL", "pitwall", concrete,
                                   loft_profiles_pit_wall(pit, mask, right, 2.5f, 2.5f));
    append_mesh_to_material_bucket(buckets, "WALL", "pitwall", material_by_name("fence"),
                                   loft_profiles_pit_fence(pit, mask, right, 2.0f, 2.0f));

    // Fence posts on the fence line of the wall, from its top (1.1 m) to 3.6 m.
    MeshData posts;
    // Box sizes are given along the forward axis, along the side axis and upward, and the position
    // is the middle of the box's foot: a foot at 1.1 m plus 2.5 m of height ends at 3.6 m.
    for (const PitSpot& p : place_items_at_spacing(pit, mask, 3.0f, 1.4f + 0.2f, g)) {
        push_box(posts, p.pos + Vec3{0.0f, 1.1f, 0.0f}, p.forward, p.side, {0.08f, 0.08f, 2.5f});
    }
    const MaterialRef metal = material_by_name("metal");
    append_mesh_to_material_bucket(buckets, std::nullopt, "pitwall", metal, std::move(posts));

    // Stands in front of the wall, their roof posts 0.4 m toward it.
    MeshData counter, top, roof_posts, roof;
    // The stand's centre is 0.85 m beyond the asphalt edge. Its counter is 0.9 m deep, so it
    // covers 0.4 m to 1.3 m from the edge, and the roof posts stand at 1.25 m.
    for (const PitSpot& p : place_items_at_spacing_offset(pit, mask, 16.0f, 1.4f - 0.55f, g)) {
        const Vec3 f = p.forward, s = p.side;
        push_box(counter, p.pos, f, s, {2.6f, 0.9f, 1.05f});
        // The heights stack up: the top lies on the 1.05 m counter, and the roof below starts at
        // 2.6 m, where its posts end.
        push_box(top, p.pos + Vec3{0.0f, 1.05f, 0.0f}, f, s, {2.6f, 0.95f, 0.05f});
        push_box(roof_posts, p.pos - f * 1.2f + s * g * 0.4f, f, s, {0.06f, 0.06f, 2.6f});
        push_box(roof_posts, p.pos + f * 1.2f + s * g * 0.4f, f, s, {0.06f, 0.06f, 2.6f});
        push_box(roof, p.pos + Vec3{0.0f, 2.6f, 0.0f}, f, s, {3.0f, 1.5f, 0.08f});
    }
    append_mesh_to_material_bucket(buckets, std::nullopt, "pitstand", material_by_name("paint_white"),
                                   std::move(counter));
    append_mesh_to_material_bucket(buckets, std::nullopt, "pitstand", material_by_name("rubber"), std::move(top));
    append_mesh_to_material_bucket(buckets, std::nullopt, "pitstand", metal, std::move(roof_posts));
    append_mesh_to_material_bucket(buckets, std::nullopt, "pitstand", material_by_name("steel_corrugated"),
                                   std::move(roof));
}

// Sign places are distances along the lane, kept inside its full-width zone. Both `pit` and `lap`
// must hold samples, as each is searched for a nearest or last one without a test here.
void push_pit_signs(std::vector<SceneMesh>& buckets, std::span<const RoadSample> pit,
                    std::span<const RoadSample> lap) {
    const PitZone zone = pit_full_width_zone(pit);
    const float o = zone.start, h = zone.end;
    const struct {
        const RoadSample& at;
        TextureRef picture;
        float width;
        int posts;
    } signs[] = {
        {pit_sample_from(pit, std::min(o + 10.0f, h)), make_text_sign_texture("PIT IN"), 1.6f, 2},
        {pit_sample_from(pit, std::min(o + 30.0f, h)), speed_limit_texture(60), 0.8f, 1},
        {pit_sample_from(pit, std::max(h - 15.0f, o)), make_text_sign_texture("PIT OUT"), 1.6f, 2},
    };
    for (const auto& sign : signs) {
        const RoadSample& s = sign.at;
        const RoadSample& q = lap[nearest_sample_index(lap, s.pos)];
        // Away from the track.
        const float side = glm::dot(q.pos - s.pos, s.left) > 0.0f ? -1.0f : 1.0f;
        const Vec3 p = s.pos + s.left * side * (s.width * 0.5f + 1.2f);
        // The facing is the reversed direction of travel, so the picture is turned to the cars
        // coming along the lane.
        build_sign_post(buckets, "signs", sign.picture, p, -s.tangent.x, -s.tangent.z, sign.width, 0.8f, 1.4f,
                        sign.posts);
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Furniture

std::vector<SceneMesh> place_trackside_furniture(const Doc& doc, std::span<const std::vector<RoadSample>> lists,
                                                 const Lap& lap, bool pit_lane, std::span<const AcDummy> dummies) {
    // For callers without a point hash of the lap: builds one here, which the pit wall uses to
    // find the track beside it, and leaves the workers at their default.
    return place_trackside_furniture(doc, lists, lap, build_road_point_hash(lap.samples), pit_lane, dummies);
}

// `lists` runs parallel to `doc.roads`: entry r holds the samples of road r. `lap_hash` must be
// built from the samples of this same lap. The switches in `doc.furniture` choose which parts are
// made.
std::vector<SceneMesh> place_trackside_furniture(const Doc& doc, std::span<const std::vector<RoadSample>> lists,
                                                 const Lap& lap, const RoadPointHash& lap_hash, bool pit_lane,
                                                 std::span<const AcDummy> dummies, Workers* workers) {
    std::vector<SceneMesh> out;
    const std::span<const RoadSample> samples = lap.samples;
    // With two samples or fewer there is no course to furnish, and the result is empty.
    if (samples.size() <= 2) return out;
    const Furniture& f = doc.furniture;

    // Three parts into buckets of their own, side by side on `workers`: the gantry and the
    // corner furniture; the marshal posts; the pit lane's furniture. The buckets of a part are
    // what it would have added to the ones before it, so merging them in that order gives
    // the items of one list filled part after part.
    std::vector<SceneMesh> marshal, pit_lane_items;
    const auto pit_part = [&] {
        // The pit road's index comes from the document, so it is checked against `lists` before
        // use. The signs also need `pit_lane`, while the wall depends on its own switch alone.
        if (const std::optional<std::size_t> pit = first_pit_road(doc.roads); pit && *pit < lists.size()) {
            push_pit_furniture(pit_lane_items, lists[*pit], samples, lap_hash, f.pit_wall, f.pit_signs && pit_lane);
        }
    };
    const auto lap_parts = [&] {
        // The rows of the roads the lap runs on, read at each lap sample's source.
        const std::size_t roads = std::min(doc.roads.size(), lists.size());
        // Marks the roads that the lap uses. Sections are evaluated for these alone, and the
        // gantry treats the others as foreign.
        std::vector<std::uint8_t> on_lap(roads, 0);
        for (const LapSource& src : lap.sources) {
            if (src.road < roads) on_lap[src.road] = 1;
        }
        std::vector<std::vector<SidePair>> rows(roads);
        std::vector<std::vector<float>> reach(roads);
        for (std::size_t r = 0; r < roads; ++r) {
            if (on_lap[r] == 0) continue;
            rows[r] = evaluate_sample_sections(doc.roads[r], lists[r]);
            reach[r] = section_outer_half_widths(rows[r], lists[r], doc.roads[r].profile.kerbs);
        }
        std::vector<SidePair> lap_sides(samples.size());
        std::vector<float> lap_reach(samples.size());
        for (std::size_t i = 0; i < samples.size(); ++i) {
            // The plain half width stands where a lap sample has no usable source; its sides then
            // keep their default values. With a source, the reach is that of the whole road
            // section there.
            lap_reach[i] = samples[i].width * 0.5f;
            if (i >= lap.sources.size()) continue;
            const LapSource& src = lap.sources[i];
            if (src.road < roads && src.sample < reach[src.road].size()) {
                lap_sides[i] = rows[src.road][src.sample];
                lap_reach[i] = reach[src.road][src.sample];
            }
        }

        if (f.start_gantry) {
            // The timed lap's gate is preferred, the other pair is the fallback; with neither, no
            // gantry is built.
            std::optional<TimingGate> gate = find_timing_gate(dummies, "AC_TIME_0");
            if (!gate) gate = find_timing_gate(dummies, "AC_AB_START");
            if (gate) {
                std::vector<std::span<const RoadSample>> foreign;
                for (std::size_t r = 0; r < lists.size(); ++r) {
                    // The lap's own roads stay out: a leg starts 2.5 m beyond the half width,
                    // inside the 3 m clearance, so the lap itself would push its legs away. Lists
                    // without a road in the document count as foreign.
                    if (r >= roads || on_lap[r] == 0) foreign.emplace_back(lists[r]);
                }
                push_start_gantry(out, *gate, samples, foreign);
            }
        }
        std::vector<Corner> corners;
        // Detected once for all three users, and not at all when none of them is switched on.
        if (f.braking_boards || f.corner_signs || f.marshal_posts) corners = detect_corners(samples, lap.closed);
        // Part 0 adds to `out`, which already holds the gantry, and part 1 to `marshal`, so the
        // two do not write to the same list. Both read `corners`, which is why part 0 sorts a
        // copy.
        for_each_on(workers, 2, [&](std::size_t part) {
            if (part == 0 && (f.braking_boards || f.corner_signs)) {
                std::vector<Corner> sorted = corners;
                sort_corners_by_start(sorted, samples, lap.closed);
                push_corner_furniture(out, samples, lap.closed, sorted, lap_sides, f.braking_boards, f.corner_signs);
            }
            if (part == 1 && f.marshal_posts) push_marshal_posts(marshal, lists, lap, lap_reach, corners, build_marshal_post_model());
        });
    };
    // The lambdas take the locals by reference, and the merge below needs both halves finished
    // when this call returns. The pit half writes to `pit_lane_items` alone.
    for_each_on(workers, 2, [&](std::size_t part) { part == 0 ? lap_parts() : pit_part(); });
    for (std::vector<SceneMesh>* part : {&marshal, &pit_lane_items}) {
        for (SceneMesh& bucket : *part) {
            // This is a view into the bucket's own string, so only the material and the mesh are
            // moved out of the bucket; the text must stay in place during the call.
            const std::optional<std::string_view> physics =
                bucket.physics ? std::optional<std::string_view>(*bucket.physics) : std::nullopt;
            append_mesh_to_material_bucket(out, physics, bucket.object, std::move(bucket.material), std::move(bucket.mesh));
        }
    }
    return out;
}

// Needs both dummies of a pair, such as AC_TIME_0_L and AC_TIME_0_R, and takes the first of each
// name. The centre is halfway between their positions; the direction is read from the left one
// alone, flattened to the ground.
std::optional<TimingGate> find_timing_gate(std::span<const AcDummy> dummies, std::string_view base) {
    const std::string left = fmt::format("{}_L", base), right = fmt::format("{}_R", base);
    const AcDummy* l = nullptr;
    const AcDummy* r = nullptr;
    for (const AcDummy& d : dummies) {
        if (l == nullptr && d.name == left) l = &d;
        if (r == nullptr && d.name == right) r = &d;
    }
    if (l == nullptr || r == nullptr) return std::nullopt;
    return TimingGate{(dummy_row(*l, 3) + dummy_row(*r, 3)) / 2.0f,
                      horizontal_unit_or(dummy_row(*l, 2), Vec3{0.0f, 0.0f, 1.0f})};
}

// Legs, beam, housing and lights across the road at the gate. `s` is the horizontal left of the
// gate's direction, and the two legs move outward independently of each other.
void push_start_gantry(std::vector<SceneMesh>& buckets, const TimingGate& gate, std::span<const RoadSample> lap,
                       std::span<const std::span<const RoadSample>> foreign) {
    if (lap.empty()) return;
    const Vec3 c = gate.centre, f = gate.forward, s{f.z, 0.0f, -f.x};
    const float w = lap[nearest_sample_index(lap, c)].width;
    // The walk's limit, 37.5 m past the start, so at most about 75 steps. A leg that gets there is
    // still built, even if a road is near.
    const float cap = w * 0.5f + kGantryLegCap;
    float legs[2] = {w * 0.5f + kGantryLegBeyond, w * 0.5f + kGantryLegBeyond};  // left, right
    // Example: a 12 m lap starts a leg at 8.5 m. A foreign road 8 m wide whose centre is 14 m out
    // blocks up to 14 + 4 + 3 = 21 m, so the leg steps on to 21.5 m.
    for (int k = 0; k < 2; ++k) {
        const float dir = k == 0 ? 1.0f : -1.0f;
        // `offset < cap` first: a NaN width ends the walk at once.
        while (legs[k] < cap && near_road(foreign, c + s * dir * legs[k], kGantryClear)) legs[k] += kGantryLegStep;
    }
    const float o1 = legs[0], o2 = legs[1];
    if (!is_finite(c) || !std::isfinite(o1) || !std::isfinite(o2)) return;

    const MaterialRef metal = material_by_name("metal");
    MeshData pair;
    push_box(pair, c + s * o1, f, s, {0.5f, 0.5f, 7.0f});
    push_box(pair, c - s * o2, f, s, {0.5f, 0.5f, 7.0f});
    append_mesh_to_material_bucket(buckets, "WALL", "gantry", metal, std::move(pair));
    // Beam and housing lie across the road: along S, F deep. Their second axis is -F so
    // that A1 x A2 points up and their tops face the sky.
    MeshData beam;
    // With legs at 8.5 m on the left and 21.5 m on the right, the middle lies 6.5 m to the right
    // and the beam is 30.6 m long, 0.3 m past each leg's axis. It spans 5.8 m to 7.0 m, ending
    // level with the leg tops.
    push_box(beam, c + s * ((o1 - o2) * 0.5f) + Vec3{0.0f, 5.8f, 0.0f}, s, -f, {o1 + o2 + 0.6f, 0.7f, 1.2f});
    append_mesh_to_material_bucket(buckets, std::nullopt, "gantry", material_by_name("paint_white"), std::move(beam));
    MeshData housing;
    // Hangs right under the beam, from 4.7 m to 5.8 m, centred on the gate even when the legs are
    // uneven.
    push_box(housing, c + Vec3{0.0f, 4.7f, 0.0f}, s, -f, {3.2f, 0.35f, 1.1f});
    append_mesh_to_material_bucket(buckets, std::nullopt, "gantry", metal, std::move(housing));
    // The housing's face is 0.175 m from the centre, so 0.18 m puts the picture just in front of
    // it; in the same plane the two would flicker. It faces the cars coming to the gate, at the
    // housing's middle height.
    push_sign_face(buckets, "gantry", start_lights_texture(), c + Vec3{0.0f, 5.25f, 0.0f} - f * 0.18f, -f, 3.0f, 0.75f);
}


// ---------------------------------------------------------------------------------------
// Buckets

void append_mesh_to_material_bucket(std::vector<SceneMesh>& buckets, std::optional<std::string_view> physics,
                                    std::string_view object, MaterialRef material, MeshData mesh) {
    // An empty mesh makes no bucket, so callers may pass one on without checking, as when no stand
    // found room.
    if (mesh.indices.empty()) return;
    const std::string key = material_key(material);
    for (SceneMesh& b : buckets) {
        // No physics tag matches only another missing tag; the values are compared when both are
        // present.
        const bool same_physics = b.physics.has_value() == physics.has_value() && (!physics || *b.physics == *physics);
        if (same_physics && b.object == object && material_key(b.material) == key) {
            append_mesh(b.mesh, std::move(mesh));
            return;
        }
    }
    // New buckets go to the end, so the order of the list is the order in which the combinations
    // first came up.
    buckets.push_back(SceneMesh{std::move(mesh), std::move(material), std::string(object),
                                physics ? std::optional<std::string>(*physics) : std::nullopt});
}

// ---------------------------------------------------------------------------------------
// Corners

std::vector<Corner> corners_sorted_by_start(std::span<const RoadSample> samples, bool closed) {
    std::vector<Corner> corners = detect_corners(samples, closed);
    sort_corners_by_start(corners, samples, closed);
    return corners;
}

// Corner numbers and the "previous corner" of the braking rule both rest on this order. Starts are
// wrapped first: with 1000 samples a corner starting at -20 sorts as 980, near the end. Equal
// starts keep their order.
void sort_corners_by_start(std::vector<Corner>& corners, std::span<const RoadSample> samples, bool closed) {
    const std::int64_t n_u = unique_count(samples, closed);
    if (n_u <= 0) return;
    std::stable_sort(corners.begin(), corners.end(), [n_u](const Corner& a, const Corner& b) {
        return wrap_index(a.first, n_u) < wrap_index(b.first, n_u);
    });
}

// Estimates the speed reached on the straight before corner k and compares it with the corner's
// own. `corners` must be sorted by start, since entry k - 1 is taken as the corner before it. An
// index past the list gives false.
bool corner_needs_braking_boards(std::span<const RoadSample> samples, bool closed, std::span<const Corner> corners,
                                 std::size_t k) {
    const std::int64_t n_u = unique_count(samples, closed);
    if (n_u <= 0 || k >= corners.size()) return false;
    const auto s_at = [&](std::int64_t i) { return samples[static_cast<std::size_t>(wrap_index(i, n_u))].s; };
    // A closed lap adds 1 m for the step from its last distinct sample back to the first.
    const float length = s_at(n_u - 1) + (closed ? 1.0f : 0.0f);
    // On a closed lap the first corner follows the last one, which may be the same corner when
    // there is only one. On an open lap it has none before it, and the car is taken to start from
    // rest at distance 0.
    const Corner* prev = k > 0 ? &corners[k - 1] : closed ? &corners.back() : nullptr;
    const float from = prev ? s_at(prev->last) : 0.0f;
    const float vp = prev ? std::min(std::sqrt(kCornerSpeedAccel * prev->radius), kSpeedCap) : 0.0f;
    const float m = forward_distance(from, s_at(corners[k].first), length);
    const float vc = std::min(std::sqrt(kCornerSpeedAccel * corners[k].radius), kSpeedCap);
    // Example: leaving a 50 m radius at 24.3 m/s, 300 m of straight give sqrt(4200 + 588.6), about
    // 69.2 m/s. A 100 m radius allows 34.3 m/s, times 1.33 is 45.6, so that corner gets boards.
    const float vr = std::min(std::sqrt(kStraightAccel2 * m + vp * vp), kSpeedCap);
    return m > kBoardsMinStraight && vc * kBoardsSlowdown < vr;
}

// `corners` must come sorted by start. `sides` holds one pair per lap sample and may be shorter;
// missing entries count as no verge.
void push_corner_furniture(std::vector<SceneMesh>& buckets, std::span<const RoadSample> lap, bool closed,
                           std::span<const Corner> corners, std::span<const SidePair> sides, bool boards, bool signs) {
    const std::int64_t n_u = unique_count(lap, closed);
    if (n_u <= 0) return;
    const auto at = [&](std::int64_t i) { return static_cast<std::size_t>(wrap_index(i, n_u)); };
    // The verge of sample i on the outside side.
    const auto verge = [&](std::size_t i, std::uint8_t outside) {
        return i < sides.size() && outside < 2 ? sides[i][outside].verge_m : 0.0f;
    };
    constexpr int kDistances[] = {150, 100, 50};
    for (std::size_t k = 0; k < corners.size(); ++k) {
        const Corner& c = corners[k];
        const float side = c.outside == 0 ? 1.0f : -1.0f;
        if (boards && corner_needs_braking_boards(lap, closed, corners, k)) {
            for (const int distance : kDistances) {
                // The board's distance is subtracted as a number of samples, which equals metres
                // while samples are 1 m apart. Wrapping lets the boards of an early corner stand
                // before the start line of a closed lap.
                const std::size_t i = at(c.first - distance);
                const RoadSample& s = lap[i];
                // Boards stand at the end of the verge but between 1.5 m and 3 m from the asphalt:
                // a verge of 0 gives 1.5 m, one of 10 m gives 3 m. The corner signs below go past
                // the whole verge instead.
                const float offset = s.width * 0.5f + clamp_lenient(verge(i, c.outside), 1.5f, 3.0f);
                build_sign_post(buckets, "boards", braking_board_texture(distance), s.pos + s.left * side * offset, -s.tangent.x,
                                -s.tangent.z, 1.0f, 0.75f, 0.25f, 2);
            }
        }
        if (signs) {
            const std::size_t i = at(c.apex);
            const RoadSample& s = lap[i];
            const float offset = s.width * 0.5f + verge(i, c.outside) + 1.5f;
            // Turned partly to the road and partly against the direction of travel. The weights
            // 0.6 and 0.8 give a length of 1 (0.36 + 0.64) when left and tangent are level unit
            // vectors at right angles.
            const float fx = -(0.6f * side * s.left.x + 0.8f * s.tangent.x);
            const float fz = -(0.6f * side * s.left.z + 0.8f * s.tangent.z);
            build_sign_post(buckets, "signs", corner_number_texture(k + 1), s.pos + s.left * side * offset, fx, fz,
                            0.8f, 0.8f, 1.6f, 1);
        }
    }
}

// ---------------------------------------------------------------------------------------
// Marshal posts

void push_marshal_posts(std::vector<SceneMesh>& buckets, std::span<const std::vector<RoadSample>> lists,
                        const Lap& lap, std::span<const float> reach, std::span<const Corner> corners,
                        const PropModel& model) {
    const std::span<const RoadSample> samples = lap.samples;
    const std::int64_t n_u = unique_count(samples, lap.closed);
    if (n_u <= 0 || model == nullptr) return;
    const auto at = [&](std::int64_t i) { return static_cast<std::size_t>(wrap_index(i, n_u)); };
    // The count below is one target per full 300 m: a lap of 1000 m gives 3, at 150, 450 and 750
    // m. A lap shorter than 300 m gets no post.
    const float total = samples[at(n_u - 1)].s;
    // Saturating: a lap length that is not a number gives no target. Past n_u targets
    // (samples far more than 1 m apart) every further one would repeat an earlier spot.
    const std::uint64_t count = std::min(saturating_cast<std::uint64_t>(std::floor(total / kMarshalEvery)),
                                         static_cast<std::uint64_t>(n_u));
    if (count == 0) return;

    // The lap distance at which the lap ran through each road sample; NaN where it never
    // did. A sample the lap passed twice keeps the later distance.
    std::vector<std::vector<float>> lap_s(lists.size());
    // Roads that the lap does not touch keep an empty row, which the test further down reads as
    // "not part of the lap".
    for (std::size_t i = 0; i < std::min(samples.size(), lap.sources.size()); ++i) {
        const LapSource& src = lap.sources[i];
        if (src.road >= lists.size() || src.sample >= lists[src.road].size()) continue;
        std::vector<float>& row = lap_s[src.road];
        if (row.empty()) row.assign(lists[src.road].size(), NAN);
        row[src.sample] = samples[i].s;
    }
    const auto along_lap = [&](float a, float b) {
        const float d = std::fabs(a - b);
        // On a closed lap the shorter way round counts: for 1000 m, the distances 990 and 20 are
        // 30 m apart, not 970. A NaN from a sample the lap did not pass stays NaN and fails the
        // later "less than", so that sample can block.
        return lap.closed ? std::min(d, total - d) : d;
    };

    // Runs of samples of each road with the ground box of their finite positions and their
    // largest clearance: a run whose box lies farther from a spot than that clearance holds
    // no sample that blocks it, and is passed over. The box's gap is rounded as the
    // samples' own distances are (float subtraction and squares keep the order), so it
    // never passes over a sample the test below would take.
    constexpr std::size_t kBoxRun = 64;
    struct RunBox {
        // Starts inside out, so a run without a usable position keeps x0 > x1 and is recognised as
        // empty.
        float x0 = INFINITY, x1 = -INFINITY, z0 = INFINITY, z1 = -INFINITY;
        float clear = -INFINITY;  // NaN clearances never block
    };
    std::vector<std::vector<RunBox>> boxes(lists.size());
    for (std::size_t r = 0; r < lists.size(); ++r) {
        const std::vector<RoadSample>& road = lists[r];
        boxes[r].resize((road.size() + kBoxRun - 1) / kBoxRun);
        for (std::size_t j = 0; j < road.size(); ++j) {
            RunBox& b = boxes[r][j / kBoxRun];
            const RoadSample& q = road[j];
            const float clear = q.width * 0.5f + kMarshalRoadClear;
            if (clear > b.clear) b.clear = clear;
            // The order of the arguments matters: std::min and std::max return the first one when
            // a comparison with NaN is false, so the box's value must come first.
            b.x0 = std::min(b.x0, q.pos.x), b.x1 = std::max(b.x1, q.pos.x);  // NaN stays out
            b.z0 = std::min(b.z0, q.pos.z), b.z1 = std::max(b.z1, q.pos.z);
        }
    }
    const auto out_of_reach = [](const RunBox& b, Vec3 p) {
        if (!(b.x0 <= b.x1 && b.z0 <= b.z1) || !(b.clear >= 0.0f)) return true;  // no finite sample or clearance
        const float gx = std::max({b.x0 - p.x, p.x - b.x1, 0.0f});
        const float gz = std::max({b.z0 - p.z, p.z - b.z1, 0.0f});
        // Strictly greater, to match the `<=` of the sample test: a box exactly at the clearance
        // still has its samples looked at.
        return gx * gx + gz * gz > b.clear * b.clear;
    };

    std::vector<Vec3> placed;
    for (std::uint64_t k = 0; k < count; ++k) {
        // The target in metres along the lap, used from here on as a sample index, so it relies on
        // samples about 1 m apart.
        const auto t = static_cast<std::int64_t>((static_cast<float>(k) + 0.5f) * kMarshalEvery);
        // The corner whose apex lies nearest the target, as plain sample indices.
        const Corner* near = nullptr;
        std::int64_t best = kMarshalCornerNear + 1;
        for (const Corner& c : corners) {
            const std::int64_t diff = wrap_index(c.apex, n_u) - t;
            const std::int64_t d = diff < 0 ? -diff : diff;
            // Of two corners equally near, the one earlier in `corners` is kept, so the order of
            // that list can decide where a post goes.
            if (d < best) best = d, near = &c;
        }
        // Example: for a target of 450 and an apex at 400 the post goes to sample 425, on the
        // outside of the corner. Without a near corner it stays at the target, and the side
        // alternates from one target to the next, starting on the left.
        const std::size_t i = near ? at(near->apex + kMarshalPastApex) : at(t);
        const float side = near ? (near->outside == 0 ? 1.0f : -1.0f) : (k % 2 == 0 ? 1.0f : -1.0f);
        const RoadSample& s = samples[i];
        const float beyond = (i < reach.size() ? reach[i] : s.width * 0.5f) + kMarshalBeyond;
        const Vec3 p = s.pos + s.left * side * beyond;
        if (!is_finite(p)) continue;

        bool blocked = false;
        for (std::size_t r = 0; r < lists.size() && !blocked; ++r) {
            const std::vector<RoadSample>& road = lists[r];
            for (std::size_t j = 0; j < road.size(); ++j) {
                if (j % kBoxRun == 0 && out_of_reach(boxes[r][j / kBoxRun], p)) {
                    // Together with the loop's own increment this lands on the first sample of the
                    // next run: from 0 to 63, then 64.
                    j += kBoxRun - 1;
                    continue;
                }
                const RoadSample& q = road[j];
                const float dx = q.pos.x - p.x, dz = q.pos.z - p.z;
                // Squared, as this runs over every sample of every road; a negative or NaN
                // reach never blocks, as with the root.
                const float clear = q.width * 0.5f + kMarshalRoadClear;
                if (!(clear >= 0.0f && dx * dx + dz * dz <= clear * clear)) continue;
                // The post stands 3 m beyond the lap's reach, often within the 8 m clearance of
                // the stretch it belongs to, so that stretch is let off. Another part of the lap
                // passing close by, 60 m or more along, still blocks.
                if (j < lap_s[r].size() && along_lap(lap_s[r][j], s.s) < kMarshalOwnLap) continue;
                blocked = true;
                break;
            }
        }
        if (blocked) continue;
        // Measured in a straight line, so posts on two stretches that run side by side also count.
        // The earlier target keeps its place.
        if (std::any_of(placed.begin(), placed.end(),
                        [&](Vec3 q) { return glm::length(q - p) < kMarshalSpacing; })) {
            continue;
        }
        placed.push_back(p);

        // Turns the model's +Z side toward the lap sample. A post right on top of the sample has
        // no direction and falls back to +Z.
        const Vec3 facing = horizontal_unit_or(s.pos - p, Vec3{0.0f, 0.0f, 1.0f});
        const Quat rot = shortest_arc_rotation(Vec3{0.0f, 0.0f, 1.0f}, facing);
        const Mat4 transform = prop_transform(p - Vec3{0.0f, kMarshalSink, 0.0f}, rot, Vec3{1.0f});
        for (const ModelMesh& part : model->meshes) {
            // The model's vertices are transformed into a new list and its indices copied, so the
            // same model serves every post.
            MeshData mesh{transform_model_vertices(part.mesh.vertices, transform, rot, Vec3{1.0f}), part.mesh.indices};
            append_mesh_to_material_bucket(buckets, "WALL", "marshal", part.material, std::move(mesh));
        }
    }
}

// ---------------------------------------------------------------------------------------
// Pit lane

float pit_sample_track_side(const RoadSample& sample, float pit_length_m, const RoadPointHash& lap) {
    // Returns +1 when the track is on the lane's left, -1 on its right and 0 where no wall
    // belongs. The negated test also gives 0 for a NaN distance or length. In a lane of 200 m,
    // samples strictly between 25 m and 175 m can have a wall.
    if (!(sample.s > kPitEndsClear && sample.s < pit_length_m - kPitEndsClear)) return 0.0f;
    const RoadSample* q = nearest_road_point_within(lap, sample.pos, kPitTrackSearch);
    if (q == nullptr) return 0.0f;
    const Vec3 to_track = q->pos - sample.pos;
    // From asphalt edge to asphalt edge: centres 12 m apart with widths of 10 m and 8 m leave 3 m,
    // enough for a wall; at 11 m the 2 m left are too few, as where the lane joins the track.
    const float gap = glm::length(to_track) - q->width * 0.5f - sample.width * 0.5f;
    if (!(gap >= kPitMergeGap)) return 0.0f;
    return glm::dot(to_track, sample.left) > 0.0f ? 1.0f : -1.0f;
}

// Entry j stands for the segment from sample j to j + 1 and needs the value at both ends: {1, 1,
// 0, 1, 1} gives {1, 0, 0, 1}. The exact comparison works because the sides are stored as exactly
// 0, 1 or -1. Fewer than two values give an empty mask.
std::vector<std::uint8_t> equal_value_segment_mask(std::span<const float> values, float v) {
    std::vector<std::uint8_t> mask(values.size() < 2 ? 0 : values.size() - 1);
    for (std::size_t j = 0; j < mask.size(); ++j) mask[j] = values[j] == v && values[j + 1] == v ? 1 : 0;
    return mask;
}

std::vector<PitSpot> place_items_at_spacing(std::span<const RoadSample> pit, std::span<const std::uint8_t> mask,
                                            float spacing_m, float beyond_edge_m, float side_sign) {
    // Asks only that the segment starting at the sample is marked.
    return spots_at_spacing(pit, spacing_m, beyond_edge_m, side_sign, [&](std::size_t i) { return marked(mask, i); });
}

std::vector<PitSpot> place_items_at_spacing_offset(std::span<const RoadSample> pit, std::span<const std::uint8_t> mask,
                                                   float spacing_m, float beyond_edge_m, float side_sign) {
    const std::size_t n = pit.size();
    return spots_at_spacing(pit, spacing_m, beyond_edge_m, side_sign, [&](std::size_t i) {
        // Long items need wall around them, so the segments three samples before and after must be
        // marked too. `i > 2` keeps the unsigned `i - 3` from wrapping round, and `i + 4 < n`
        // makes i + 3 a real segment of the mask.
        return i > 2 && i + 4 < n && marked(mask, i) && marked(mask, i + 3) && marked(mask, i - 3);
    });
}

// `pit` is the sampled pit road and `hash` must hold the points of `lap`. Wall and signs are
// independent of each other.
void push_pit_furniture(std::vector<SceneMesh>& buckets, std::span<const RoadSample> pit,
                        std::span<const RoadSample> lap, const RoadPointHash& hash, bool pit_wall, bool pit_signs) {
    if (pit.size() < 2 || lap.empty()) return;
    if (pit_wall) {
        // The last sample's distance serves as the lane's length, so distances are expected to
        // count from 0 at its first sample.
        const float length = pit.back().s;
        std::vector<float> sides(pit.size());
        for (std::size_t i = 0; i < pit.size(); ++i) sides[i] = pit_sample_track_side(pit[i], length, hash);
        // The track on the pit lane's left (+1) first, then on its right (-1).
        for (int flag = 0; flag < 2; ++flag) {
            const std::vector<std::uint8_t> mask = equal_value_segment_mask(sides, flag == 0 ? 1.0f : -1.0f);
            // A side without any marked segment is skipped. A lane with the track on its left in
            // one stretch and on its right in another gets both walls.
            if (!any_set(mask)) continue;
            push_pit_wall_side(buckets, pit, mask, flag);
        }
    }
    if (pit_signs) push_pit_signs(buckets, pit, lap);
}

}  // namespace korvath
