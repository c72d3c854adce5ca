#include "checks.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "bridge.hpp"
#include "export/ai.hpp"
#include "export/dummies.hpp"
#include "lap.hpp"
#include "numeric.hpp"
#include "section.hpp"
#include "workers.hpp"

namespace korvath {

namespace {

constexpr std::size_t kGradientFindings = 3;
constexpr std::size_t kUnbridgedFindings = 3;
constexpr std::size_t kBankingFindings = 3;
constexpr float kMaxBank_deg = 12.0f;
constexpr float kMinBarrierVerge_m = 1.5f;
constexpr float kBridgeSearch_m = 40.0f;
constexpr float kBridgeHeightGap_m = 4.0f;
constexpr float kMinClearance_m = 4.0f;
constexpr float kLiftMatch_m = 1.0f;
constexpr float kDeckReachExtra_m = 1.0f + 0.3f;
constexpr float kUnderDeck_m = 1.2f;
constexpr float kSolidSearch_m = 20.0f;
constexpr float kAsphaltInset_m = 0.2f;
constexpr float kSolidHeight_m = 2.0f;
constexpr float kSolidSpacing_m = 20.0f;
constexpr std::size_t kExaminedVertices = 400;

TrackIssue warning(std::string message, std::optional<Vec3> pos) { return {std::move(message), pos, false}; }

float road_length(std::span<const RoadSample> samples) { return samples.empty() ? 0.0f : samples.back().s; }

// The widest span of a track the AI lines' grid holds: its cells a side less the margin
// the grid keeps around the line on both sides.
constexpr double kAiLineSpan_m =
    double(kAiGridMaxCells) * double(kAiGridCell_m) - 2.0 * double(kAiGridMargin_m);

// How far the lap's asphalt reaches across, east-west or north-south, whichever is more:
// the racing line that the AI files hold stays on it. Non-finite positions and widths are
// passed over (the lap refuses the positions already).
double lap_span_m(std::span<const RoadSample> lap) {
    double x0 = std::numeric_limits<double>::infinity(), z0 = x0, x1 = -x0, z1 = -x0;
    for (const RoadSample& s : lap) {
        if (!std::isfinite(s.pos.x) || !std::isfinite(s.pos.z)) continue;
        const double reach = std::isfinite(s.width) ? std::fabs(double(s.width)) * 0.5 : 0.0;
        x0 = std::min(x0, double(s.pos.x) - reach);
        x1 = std::max(x1, double(s.pos.x) + reach);
        z0 = std::min(z0, double(s.pos.z) - reach);
        z1 = std::max(z1, double(s.pos.z) + reach);
    }
    return x1 < x0 ? 0.0 : std::max(x1 - x0, z1 - z0);
}

// A layout's finding: its message alone with fewer than 2 layouts, else named after it.
std::string for_layout(const Doc& doc, std::size_t i, const std::string& message) {
    if (doc.layouts.size() < 2) return message;
    return fmt::format("Layout \"{}\": {}", layout_by_index(doc, i).name, message);
}

// The layouts' laps are built side by side (unless `known` holds their findings): each
// failure goes in its own slot, and they are listed in layout order; a lap too wide for the
// AI lines fails here rather than at the end of an export. Beside them, the ends of the pit
// road that a layout using it leaves behind with its shortcuts: warnings for `pit_out`, in
// layout order.
void check_layouts(const Doc& doc, std::span<const std::vector<RoadSample>> samples, Workers* workers,
                   std::span<const LayoutFindings> known, std::vector<TrackIssue>& out,
                   std::vector<TrackIssue>& pit_out) {
    const std::uint64_t count = std::max<std::uint64_t>(doc.layouts.size(), 1);
    std::vector<LayoutFindings> made;
    if (known.size() != count) {
        made.resize(count);
        for_each_on(workers, count, [&](std::size_t i) {
            const Layout layout = layout_by_index(doc, i);
            const Result<Lap> lap = build_layout_lap(doc, samples, layout);
            const Result<std::vector<AcDummy>> dummies =
                lap ? build_ac_dummies(doc.roads, *lap, layout, samples) : Result<std::vector<AcDummy>>(lap.failure());
            made[i] = layout_findings(doc, samples, layout, lap, dummies);
        });
        known = made;
    }
    for (std::uint64_t i = 0; i < count; ++i) {
        if (known[i].failure) out.push_back({for_layout(doc, i, *known[i].failure), std::nullopt, true});
        for (const PitEndOffLap& end : known[i].off_lap) {
            pit_out.push_back(warning(
                for_layout(doc, i, fmt::format("The pit lane {} is {:.0f} m from this layout's lap (its shortcuts leave "
                                               "that stretch out), so the layout gets no AI pit lane.",
                                               end.exit ? "exit" : "entry", end.distance_m)),
                end.pos));
        }
    }
}

// The main road's corners tighter than the road and barriers close on their outsides,
// numbered in the order of their first samples from the road's start.
void check_corners(const Road& road, std::span<const RoadSample> samples, std::vector<TrackIssue>& out) {
    std::vector<Corner> corners = detect_corners(samples, road.closed);
    if (corners.empty()) return;
    const std::vector<SidePair> sides = evaluate_sample_sections(road, samples, corners);
    const auto period = static_cast<std::int64_t>(road.closed ? samples.size() - 1 : samples.size());
    std::stable_sort(corners.begin(), corners.end(), [&](const Corner& a, const Corner& b) {
        return wrap_index(a.first, period) < wrap_index(b.first, period);
    });
    for (std::size_t k = 0; k < corners.size(); ++k) {
        const Corner& c = corners[k];
        const auto a = static_cast<std::size_t>(wrap_index(c.apex, period));
        const RoadSample& apex = samples[a];
        if (apex.width > c.radius && std::isfinite(c.radius)) {
            out.push_back(warning(
                fmt::format("Corner {}: {:.0f} m radius is tighter than the road is wide.", k + 1, c.radius), apex.pos));
        }
        if (a >= sides.size() || c.outside > 1) continue;
        const Side& outside = sides[a][c.outside];
        if (outside.barrier != Barrier::None && outside.verge_m < kMinBarrierVerge_m && std::isfinite(outside.verge_m)) {
            out.push_back(warning(fmt::format("Corner {}: the barrier is only {:.1f} m from the asphalt on the outside.",
                                              k + 1, outside.verge_m),
                                  apex.pos));
        }
    }
}

// Pit-lane ends far from the main road's edge. With no finite distance (no main
// samples, NaN widths) there is nothing to measure and nothing is said.
void check_pit_lane(const Doc& doc, std::span<const std::vector<RoadSample>> samples, std::span<const RoadSample> main,
                    std::vector<TrackIssue>& out) {
    const std::optional<std::size_t> pit = first_pit_road(doc.roads);
    if (!pit || *pit >= samples.size() || samples[*pit].empty()) return;
    const std::vector<RoadSample>& lane = samples[*pit];
    const std::pair<const char*, const RoadSample*> ends[] = {{"entry", &lane.front()}, {"exit", &lane.back()}};
    for (const auto& [name, end] : ends) {
        float least = std::numeric_limits<float>::infinity();
        for (const RoadSample& m : main) {
            const float d = glm::length(end->pos - m.pos) - m.width * 0.5f;
            if (d < least) least = d;
        }
        if (least > kPitEndReach_m && std::isfinite(least)) {
            out.push_back(warning(fmt::format("The pit lane {} is {:.0f} m from the track.", name, least), end->pos));
        }
    }
}

// Crossings without a bridge, and the clearance and ramps of bridged ones.
void check_crossings(const Doc& doc, std::span<const std::vector<RoadSample>> samples,
                     std::span<const RoadCrossing> crossings, std::vector<TrackIssue>& out) {
    std::size_t unbridged = 0;
    for (const RoadCrossing& c : crossings) {
        const Bridge* bridge = nullptr;
        float nearest = std::numeric_limits<float>::infinity();
        for (const Bridge& b : doc.bridges) {
            const float d = glm::length(b.at - c.point);
            if (d <= kBridgeSearch_m && (bridge == nullptr || d < nearest)) {
                bridge = &b;
                nearest = d;
            }
        }
        if (bridge == nullptr) {
            if (std::fabs(c.a.height - c.b.height) < kBridgeHeightGap_m && unbridged < kUnbridgedFindings) {
                const char* text = c.a.road == c.b.road ? "The road crosses itself here without a bridge."
                                                        : "Two roads cross here without a bridge.";
                out.push_back(warning(text, Vec3{c.point.x, std::max(c.a.height, c.b.height), c.point.y}));
                ++unbridged;
            }
            continue;
        }
        const float dot_a = std::fabs(glm::dot(c.a.dir, bridge->over));
        const float dot_b = std::fabs(glm::dot(c.b.dir, bridge->over));
        const CrossingEnd& upper = dot_a >= dot_b ? c.a : c.b;  // a NaN product leaves b on top
        const Vec3 at{c.point.x, upper.height, c.point.y};
        if (bridge->clearance_m < kMinClearance_m && std::isfinite(bridge->clearance_m)) {
            out.push_back(warning(
                fmt::format("Bridge: {:.1f} m of clearance is under {:.0f} m.", bridge->clearance_m, kMinClearance_m),
                at));
        }
        if (upper.road >= doc.roads.size() || upper.road >= samples.size()) continue;
        const Road& road = doc.roads[upper.road];
        const auto lift = std::find_if(road.profile.bridge_lifts.begin(), road.profile.bridge_lifts.end(),
                                       [&](const BridgeLift& l) { return std::fabs(l.s - upper.s) < kLiftMatch_m; });
        if (lift == road.profile.bridge_lifts.end()) continue;
        const std::vector<RoadSample>& along = samples[upper.road];
        const std::vector<SteepStretch> steep =
            find_steep_stretches(collect_ramp_samples(along, *lift, road.closed, road_length(along)));
        if (steep.empty()) continue;
        float grade = steep.front().grade;
        for (const SteepStretch& st : steep) grade = std::max(grade, st.grade);
        out.push_back(warning(fmt::format("Bridge: its ramp climbs {:.0f}%, steeper than {:.0f}%.", grade * 100.0f,
                                          kSteepGrade * 100.0f),
                              at));
    }
}

// Props standing below a deck: a prop more than 1.2 m below a deck sample and within its
// half width + 1.3 m horizontally, one finding per prop. Which sample shows it does not
// matter, so the deck samples are sorted by x and each prop looks only at those within the
// widest reach of it in x (all of them when some reach is not finite).
void check_props_under_decks(const Doc& doc, std::span<const std::vector<RoadSample>> samples,
                             std::vector<TrackIssue>& out) {
    if (doc.props.empty()) return;
    std::vector<const RoadSample*> deck;
    float widest = 0.0f;
    for (std::size_t r = 0; r < doc.roads.size() && r < samples.size(); ++r) {
        const Road& road = doc.roads[r];
        const std::vector<RoadSample>& along = samples[r];
        if (along.empty() || road.profile.bridge_lifts.empty()) continue;
        const float length = road_length(along);
        for (const RoadSample& smp : along) {
            if (!on_bridge_deck(road, smp.s, length)) continue;
            deck.push_back(&smp);
            const float reach = smp.width * 0.5f + kDeckReachExtra_m;
            if (!(reach <= widest)) widest = reach;  // NaN too: it makes the reach unknown
        }
    }
    if (deck.empty()) return;
    const bool bounded = std::isfinite(widest);
    if (bounded) {
        std::erase_if(deck, [](const RoadSample* smp) { return std::isnan(smp->pos.x); });
        std::sort(deck.begin(), deck.end(), [](const RoadSample* a, const RoadSample* b) { return a->pos.x < b->pos.x; });
    }
    for (const Prop& prop : doc.props) {
        if (!std::isfinite(prop.pos.x) || !std::isfinite(prop.pos.z)) continue;  // no distance is below a reach
        auto first = deck.begin(), last = deck.end();
        if (bounded) {
            first = std::lower_bound(deck.begin(), deck.end(), prop.pos.x - widest,
                                     [](const RoadSample* smp, float x) { return smp->pos.x < x; });
            last = std::upper_bound(first, deck.end(), prop.pos.x + widest,
                                    [](float x, const RoadSample* smp) { return x < smp->pos.x; });
        }
        for (auto it = first; it != last; ++it) {
            const RoadSample* smp = *it;
            if (horizontal_distance(smp->pos, prop.pos) < smp->width * 0.5f + kDeckReachExtra_m &&
                prop.pos.y < smp->pos.y - kUnderDeck_m) {
                out.push_back(warning("A prop stands under a bridge deck.", prop.pos));
                break;
            }
        }
    }
}

// The first three steeply banked control points of each road.
void check_banking(const Doc& doc, std::vector<TrackIssue>& out) {
    for (const Road& road : doc.roads) {
        std::size_t found = 0;
        for (const CtrlPt& p : road.points) {
            if (found == kBankingFindings) break;
            const float bank = std::fabs(p.bank_deg);
            if (!(bank > kMaxBank_deg) || !std::isfinite(bank)) continue;
            // A point of a damaged file may have no place: its finding has no Show, which
            // would send the camera to NaN and leave the 3D view empty for good.
            const std::optional<Vec3> at = is_finite(p.pos) ? std::optional<Vec3>(p.pos) : std::nullopt;
            out.push_back(warning(fmt::format("{:.0f}\u00b0 of banking: more than AC's cars are set up for.", bank), at));
            ++found;
        }
    }
}

// The models of the call's props with how far their vertices reach from their origins.
class ModelReach {
public:
    struct Entry {
        PropModel model;  // null when the model does not load (it then has no mesh either)
        float reach = 0.0f;
    };

    explicit ModelReach(ModelTable& models) : models_(models) {}

    const Entry& of(std::string_view id) {
        if (const auto it = known_.find(id); it != known_.end()) return it->second;
        Entry entry;
        if (Result<PropModel> model = model_by_id(models_, id)) {
            entry.model = std::move(model).value();
            float r2 = 0.0f;
            for (const ModelMesh& part : entry.model->meshes) {
                for (const Vertex& v : part.mesh.vertices) r2 = std::max(r2, glm::dot(v.pos, v.pos));
            }
            entry.reach = std::sqrt(r2);
        }
        return known_.emplace(id, std::move(entry)).first->second;
    }

private:
    ModelTable& models_;
    std::unordered_map<std::string_view, Entry> known_;
};

// How far the prop's vertices may lie from its position: reach x |scale| x |rotation| (the
// rotation as stored, unnormalised, bounded by its Frobenius norm), with a little room for
// rounding. Infinite when nothing can be bounded.
float placed_reach(const Prop& prop, float reach) {
    const glm::mat3 turn = prop_rotation_matrix(prop.rot);
    float turn2 = 0.0f;
    for (int c = 0; c < 3; ++c) turn2 += glm::dot(turn[c], turn[c]);
    const float scale = std::max({std::fabs(prop.scale.x), std::fabs(prop.scale.y), std::fabs(prop.scale.z)});
    const float bound = reach * scale * std::sqrt(turn2) * 1.001f + 0.01f;
    return is_finite(prop.pos) && std::isfinite(bound) ? bound : std::numeric_limits<float>::infinity();
}

// Whether f(position) holds for some sample of the hash in the cells within `r` of `centre`
// horizontally (whole cells, so perhaps a little beyond r), asked in the hash's order until
// it does.
template <class F>
bool any_in_cells_around(const RoadPointHash& hash, Vec3 centre, float r, F&& f) {
    const std::int64_t x0 = road_hash_cell(centre.x - r), x1 = road_hash_cell(centre.x + r);
    const std::int64_t z0 = road_hash_cell(centre.z - r), z1 = road_hash_cell(centre.z + r);
    const auto row = std::lower_bound(hash.rows.begin(), hash.rows.end(), z0,
                                      [](const RoadPointHash::Row& w, std::int64_t z) { return w.cz < z; });
    for (auto w = row; w != hash.rows.end() && w->cz <= z1; ++w) {
        for (std::uint32_t c = w->begin; c < w->begin + w->count; ++c) {
            const RoadPointHash::Cell& cell = hash.cells[c];
            if (cell.cx < x0 || cell.cx > x1) continue;
            for (std::uint32_t j = cell.begin; j < cell.begin + cell.count; ++j) {
                if (f(hash.points[j])) return true;
            }
        }
    }
    return false;
}

// The highest sample of the hash within `r` of `centre` horizontally, through whole cells
// (so perhaps a little beyond r); +infinity when some such sample has an infinite height,
// -infinity when there is none. A NaN height is passed over: it never stands under anything.
float local_top(const RoadPointHash& hash, Vec3 centre, float r) {
    float top = -std::numeric_limits<float>::infinity();
    any_in_cells_around(hash, centre, r, [&](Vec3 p) {
        if (p.y > top) top = p.y;
        return false;
    });
    return top;
}

// Whether some sample of the hash lies within `r` of `centre` seen from above.
bool any_within_from_above(const RoadPointHash& hash, Vec3 centre, float r) {
    return any_in_cells_around(hash, centre, r, [&](Vec3 p) { return horizontal_distance(p, centre) <= r; });
}

// Half the widest finite width of the samples (-infinity when none): no vertex stands on
// the asphalt of a sample farther from it than this, less the inset, seen from above.
float widest_half_width(std::span<const RoadSample> samples) {
    float widest = -std::numeric_limits<float>::infinity();
    for (const RoadSample& s : samples) {
        if (s.width * 0.5f > widest) widest = s.width * 0.5f;  // NaN passes over
    }
    return widest;
}

// One road as a prop's vertices meet it: its hash and its highest sample near the prop.
struct NearRoad {
    const RoadPointHash* hash = nullptr;
    float top = 0.0f;
};

// The examined vertices of one prop (every step-th), each place once, the first of each
// place kept, in order: the corners of a box come three times, once per face. The places
// seen are kept in an open-addressed table of bit patterns, cleared by a new stamp.
class PlaceFilter {
public:
    void examined(std::span<const Vec3> vertices, std::vector<Vec3>& out) {
        out.clear();
        const std::size_t step = std::max<std::size_t>(vertices.size() / kExaminedVertices, 1);
        const std::size_t count = (vertices.size() + step - 1) / step;
        std::size_t size = 64;
        while (size < 2 * count) size *= 2;
        if (slots_.size() < size) {
            slots_.assign(size, Slot{});
        } else if (++stamp_ == 0) {
            std::fill(slots_.begin(), slots_.end(), Slot{});
            stamp_ = 1;
        }
        const std::size_t mask = size - 1;
        for (std::size_t i = 0; i < vertices.size(); i += step) {
            const Vec3 v = vertices[i];
            const std::uint32_t x = std::bit_cast<std::uint32_t>(v.x), y = std::bit_cast<std::uint32_t>(v.y),
                                z = std::bit_cast<std::uint32_t>(v.z);
            std::uint64_t h = (std::uint64_t{x} * 0x9E3779B97F4A7C15ull) ^ (std::uint64_t{y} * 0xC2B2AE3D27D4EB4Full) ^
                              (std::uint64_t{z} * 0x165667B19E3779F9ull);
            h ^= h >> 31;
            for (std::size_t k = h & mask;; k = (k + 1) & mask) {
                Slot& slot = slots_[k];
                if (slot.stamp != stamp_) {
                    slot = Slot{x, y, z, stamp_};
                    out.push_back(v);
                    break;
                }
                if (slot.x == x && slot.y == y && slot.z == z) break;
            }
        }
    }

private:
    struct Slot {
        std::uint32_t x = 0, y = 0, z = 0;
        std::uint32_t stamp = 0;
    };
    std::vector<Slot> slots_;
    std::uint32_t stamp_ = 1;
};

// Solid props whose vertices stand on the asphalt, findings more than 20 m apart.
// A prop's vertex list is what build_prop_meshes gives that prop alone: its batches'
// positions in order.
//
// Four short cuts leave the findings as they are. A vertex at the very place of an earlier
// one of its prop can only be dropped: that place failed every road, or was reported, or was
// dropped for a reported position that is still within 20 m. Every sample within 20 m of a
// vertex lies within 20 m plus the prop's reach of its position: a road with no sample
// there is not asked, and a vertex 2 m or more above the highest sample there fails the
// height test whichever sample is nearest (float subtraction keeps the order), so it is not
// looked up. And a vertex stands on a sample's asphalt only within half the road's widest
// width of it seen from above: a road with no sample within that plus the prop's reach of
// its position, seen from above, is not asked either.
void check_solid_props(const Doc& doc, ModelTable& models, std::span<const std::vector<RoadSample>> samples,
                       std::span<const std::uint64_t> stamps, Workers* workers, const SolidPropSearch* before,
                       SolidPropSearch& made, std::vector<TrackIssue>& out) {
    const std::vector<Prop> solid = collect_solid_props(doc.props);
    if (solid.empty()) return;
    // A road whose stamp the last search had keeps its hash: the same samples, bit for bit.
    const auto kept_road = [&](std::size_t r) {
        return before != nullptr && r < stamps.size() && r < before->stamps.size() && before->stamps[r] == stamps[r] &&
               before->hashes[r] != nullptr;
    };
    made.stamps.assign(stamps.begin(), stamps.end());
    made.hashes.assign(samples.size(), nullptr);
    std::vector<float> widest(samples.size());
    for_each_on(workers, samples.size(), [&](std::size_t r) {
        made.hashes[r] = kept_road(r) ? before->hashes[r] : std::make_shared<RoadPointHash>(build_road_point_hash(samples[r]));
        made.hashes[r]->samples = samples[r];
        widest[r] = widest_half_width(samples[r]);
    });
    std::vector<std::uint32_t> changed;
    for (std::size_t r = 0; r < samples.size(); ++r) {
        if (!kept_road(r)) changed.push_back(static_cast<std::uint32_t>(r));
    }
    // The model table has no lock: every model is looked up here, before the props are
    // examined side by side.
    ModelReach reach(models);
    std::vector<const ModelReach::Entry*> model_of;
    model_of.reserve(solid.size());
    for (const Prop& prop : solid) model_of.push_back(&reach.of(prop.model));

    // Per run of props, in order, the vertices that stand on some road's asphalt; whether
    // one is reported depends on those reported before it, which the walk below decides
    // in the same order as one prop after another would.
    constexpr std::size_t kPropsPerRun = 64;
    const std::size_t runs = (solid.size() + kPropsPerRun - 1) / kPropsPerRun;
    const bool runs_kept = before != nullptr && before->standing.size() == runs && before->near.size() == runs;
    made.standing.assign(runs, {});
    made.near.assign(runs, {});
    for_each_on(workers, runs, [&](std::size_t run) {
        const std::size_t first = run * kPropsPerRun, last = std::min(solid.size(), (run + 1) * kPropsPerRun);
        const auto bound_of = [&](std::size_t k) {
            const ModelReach::Entry& model = *model_of[k];
            return kSolidSearch_m + placed_reach(solid[k], model.reach);
        };
        // A run keeps what it found when no road it came near has changed and no changed road
        // comes near any of its props now: each prop then meets the very roads it met.
        if (runs_kept) {
            const std::vector<std::uint32_t>& met = before->near[run];
            bool same = std::none_of(met.begin(), met.end(), [&](std::uint32_t r) { return !kept_road(r); });
            for (std::size_t k = first; same && k < last; ++k) {
                if (!model_of[k]->model) continue;
                const float bound = bound_of(k);
                for (const std::uint32_t r : changed) {
                    if (!std::isfinite(bound) || any_road_point_within(*made.hashes[r], solid[k].pos, bound)) {
                        same = false;
                        break;
                    }
                }
            }
            if (same) {
                made.standing[run] = before->standing[run];
                made.near[run] = met;
                return;
            }
        }
        std::vector<Vec3> vertices;
        std::vector<Vec3> places;
        PlaceFilter filter;
        std::vector<NearRoad> near;
        std::vector<std::uint8_t> met(samples.size(), 0);
        for (std::size_t k = first; k < last; ++k) {
            const Prop& prop = solid[k];
            const ModelReach::Entry& model = *model_of[k];
            if (!model.model) continue;
            const float bound = bound_of(k);
            const float prop_reach = placed_reach(prop, model.reach);
            near.clear();
            for (std::size_t r = 0; r < made.hashes.size(); ++r) {
                const RoadPointHash& hash = *made.hashes[r];
                if (!std::isfinite(bound)) {
                    near.push_back({&hash, std::numeric_limits<float>::infinity()});
                } else if (any_road_point_within(hash, prop.pos, bound)) {
                    // A road none of whose samples comes within its widest asphalt of the
                    // prop's reach, seen from above, has none of its vertices on it: the
                    // vertices are not looked up there. With room for the rounding of the
                    // distances, which grows with the coordinates.
                    const float room = 0.05f + 1e-5f * (std::fabs(prop.pos.x) + std::fabs(prop.pos.z));
                    const float from_above = widest[r] - kAsphaltInset_m + prop_reach + room;
                    if (!std::isfinite(from_above) || any_within_from_above(hash, prop.pos, from_above)) {
                        near.push_back({&hash, local_top(hash, prop.pos, bound)});
                    }
                } else {
                    continue;
                }
                met[r] = 1;
            }
            if (near.empty()) continue;
            vertices.clear();
            append_placed_positions(*model.model, prop, vertices);
            filter.examined(vertices, places);
            for (const Vec3 v : places) {
                for (const NearRoad& road : near) {
                    if (!(v.y - road.top < kSolidHeight_m)) continue;
                    const RoadSample* n = nearest_road_point_within(*road.hash, v, kSolidSearch_m);
                    if (n == nullptr || !(horizontal_distance(n->pos, v) < n->width * 0.5f - kAsphaltInset_m) ||
                        !(v.y - n->pos.y < kSolidHeight_m)) {
                        continue;
                    }
                    made.standing[run].push_back(v);
                    break;
                }
            }
        }
        for (std::size_t r = 0; r < met.size(); ++r) {
            if (met[r] != 0) made.near[run].push_back(static_cast<std::uint32_t>(r));
        }
    });
    std::vector<Vec3> reported;
    for (const std::vector<Vec3>& run : made.standing) {
        for (const Vec3 v : run) {
            // Latest first: a prop's own findings are the likely near ones.
            const bool near_earlier = std::any_of(reported.rbegin(), reported.rend(),
                                                  [&](Vec3 p) { return glm::length(p - v) <= kSolidSpacing_m; });
            if (!near_earlier) {
                reported.push_back(v);
                out.push_back(warning("A solid object stands on the asphalt.", v));
            }
        }
    }
}

std::vector<TrackIssue> run_checks(const Doc& doc, ModelTable& models, std::span<const std::vector<RoadSample>> samples,
                                   std::span<const RoadCrossing> crossings, Workers* workers,
                                   const KnownFindings& known) {
    assert(samples.size() == doc.roads.size() && "one sample list per road");
    std::vector<TrackIssue> out, pit_off_laps;
    check_layouts(doc, samples, workers, known.layouts, out, pit_off_laps);
    if (trim_unicode_space(doc.meta.name).empty()) out.push_back(warning("The track has no name.", std::nullopt));

    if (const std::optional<std::size_t> main = lap_main_road(doc.roads); main && *main < samples.size()) {
        const std::vector<RoadSample>& along = samples[*main];
        const std::vector<SteepStretch> steep = find_steep_stretches(along);
        format_gradient_issues(std::span(steep).first(std::min(steep.size(), kGradientFindings)), out);
        check_corners(doc.roads[*main], along, out);
        // A main road without samples has nothing to measure a pit lane against; its lap
        // error already says what is wrong.
        if (!along.empty()) check_pit_lane(doc, samples, along, out);
    }
    out.insert(out.end(), pit_off_laps.begin(), pit_off_laps.end());

    check_crossings(doc, samples, crossings, out);
    check_props_under_decks(doc, samples, out);
    check_banking(doc, out);
    if (known.solid_props != nullptr) {
        out.insert(out.end(), known.solid_props->begin(), known.solid_props->end());
    } else {
        SolidPropSearch made;
        check_solid_props(doc, models, samples, {}, workers, nullptr, made, out);
    }

    std::stable_partition(out.begin(), out.end(), [](const TrackIssue& i) { return i.is_error; });
    return out;
}

}  // namespace

std::vector<SteepStretch> find_steep_stretches(std::span<const RoadSample> samples) {
    std::vector<SteepStretch> out;
    constexpr std::size_t window = 10;
    bool in_run = false;
    for (std::size_t i = 0; i + window < samples.size(); ++i) {
        const RoadSample& a = samples[i];
        const RoadSample& b = samples[i + window];
        const float grade = std::fabs(b.pos.y - a.pos.y) / std::max(b.s - a.s, 0.001f);
        const bool steep = grade > kSteepGrade && std::isfinite(grade);
        if (steep && !in_run) {
            out.push_back({a.pos, grade});
        } else if (steep) {
            out.back().grade = std::max(out.back().grade, grade);
        }
        in_run = steep;
    }
    return out;
}

void format_gradient_issues(std::span<const SteepStretch> stretches, std::vector<TrackIssue>& out) {
    for (const SteepStretch& st : stretches) {
        out.push_back(
            warning(fmt::format("{:.0f}% gradient: steeper than most cars can manage.", st.grade * 100.0f), st.pos));
    }
}

std::vector<Prop> collect_solid_props(std::span<const Prop> props) {
    std::vector<Prop> out;
    for (const Prop& p : props) {
        if (p.solid) out.push_back(p);
    }
    return out;
}

std::vector<RoadSample> collect_ramp_samples(std::span<const RoadSample> samples, const BridgeLift& lift, bool closed,
                                             float length) {
    std::vector<RoadSample> out;
    const float reach = lift.half_deck + lift.ramp;
    for (const RoadSample& smp : samples) {
        if (distance_along(smp.s, lift.s, length, closed) <= reach) out.push_back(smp);
    }
    return out;
}

std::optional<std::string> lap_too_wide_for_ai_lines(std::span<const RoadSample> lap) {
    const double span = lap_span_m(lap);
    if (!(span > kAiLineSpan_m)) return std::nullopt;
    return fmt::format("The track is {:.0f} m across, more than the {:.0f} m its AI lines can cover.", span,
                       kAiLineSpan_m);
}

std::vector<TrackIssue> run_track_checks(const Doc& doc, ModelTable& models) {
    return run_track_checks(doc, models, sample_all_roads_1m(doc.roads));
}

std::vector<TrackIssue> run_track_checks(const Doc& doc, ModelTable& models,
                                         std::span<const std::vector<RoadSample>> samples) {
    return run_checks(doc, models, samples, find_road_crossings(doc.roads, samples), nullptr, {});
}

std::vector<TrackIssue> run_track_checks(const Doc& doc, ModelTable& models,
                                         std::span<const std::vector<RoadSample>> samples,
                                         std::span<const RoadCrossing> crossings, Workers& workers) {
    return run_checks(doc, models, samples, crossings, &workers, {});
}

std::vector<TrackIssue> run_track_checks(const Doc& doc, ModelTable& models,
                                         std::span<const std::vector<RoadSample>> samples,
                                         std::span<const RoadCrossing> crossings, Workers& workers,
                                         const KnownFindings& known) {
    return run_checks(doc, models, samples, crossings, &workers, known);
}

std::vector<TrackIssue> solid_prop_findings(const Doc& doc, ModelTable& models,
                                            std::span<const std::vector<RoadSample>> samples, Workers* workers) {
    SolidPropSearch made;
    return solid_prop_findings(doc, models, samples, {}, workers, nullptr, made);
}

std::vector<TrackIssue> solid_prop_findings(const Doc& doc, ModelTable& models,
                                            std::span<const std::vector<RoadSample>> samples,
                                            std::span<const std::uint64_t> stamps, Workers* workers,
                                            const SolidPropSearch* before, SolidPropSearch& made) {
    std::vector<TrackIssue> out;
    check_solid_props(doc, models, samples, stamps, workers, before, made, out);
    return out;
}

LayoutFindings layout_findings(const Doc& doc, std::span<const std::vector<RoadSample>> samples, const Layout& layout,
                               const Result<Lap>& lap, const Result<std::vector<AcDummy>>& dummies) {
    LayoutFindings found;
    if (!lap) {
        found.failure = lap.error();
        return found;
    }
    found.failure = !dummies ? std::optional<std::string>(dummies.error()) : lap_too_wide_for_ai_lines(lap->samples);
    const std::optional<std::size_t> main = lap_main_road(doc.roads);
    const std::optional<std::size_t> pit = first_pit_road(doc.roads);
    if (layout.pit_lane && main && pit && *main < samples.size() && *pit < samples.size()) {
        found.off_lap = pit_ends_off_lap(*lap, *main, samples[*main], doc.roads[*main].closed, samples[*pit]);
    }
    return found;
}

}  // namespace korvath
