#include "resolve.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "billboards.hpp"
#include "bridge.hpp"
#include "road.hpp"
#include "workers.hpp"

namespace korvath {
namespace {

// The main road of pit joins and its 1 m samples.
struct SampledMain {
    std::optional<std::size_t> index;
    std::vector<RoadSample> samples;
};

// Pit lanes joined and shortcut ends snapped, then the roads lifted by `bridges` (none:
// not lifted). The main road is sampled once for all three: joining and snapping change
// pit lanes and shortcuts only. Its samples are left in `sampled` (taken before any lift:
// they are those of the result's main road when no lift was made). With `main_known`,
// `sampled` already holds the samples of this main road, bit for bit the same record.
std::vector<Road> join_snap_and_lift(std::span<const Road> roads, std::span<const Bridge> bridges,
                                     SampledMain& sampled, bool main_known = false) {
    const std::optional<std::size_t> main = pit_join_main_road(roads);
    std::vector<Road> out;
    std::vector<RoadSample>& samples = sampled.samples;
    const bool known = main_known && main && sampled.index == main;
    sampled.index = main;
    if (!known) samples.clear();
    if (main) {
        if (!known) samples = sample_road_by_arc_length(roads[*main], 1.0f);
        out = join_pit_lanes_to_track(roads, samples);
        snap_shortcut_ends_to_main_road(out, samples);
    } else {
        out.assign(roads.begin(), roads.end());
    }
    if (!bridges.empty()) {
        raise_roads_over_bridges(out, bridges, sample_all_roads_1m(out, main.value_or(out.size()), samples));
    }
    return out;
}

bool carries_lifts(const Road& road) { return !road.profile.bridge_lifts.empty(); }

// The resolved copy, leaving the samples of its main road in `sampled` when given.
Doc resolve_into(const Doc& doc, ResolvedSamples* sampled) {
    SampledMain main;
    std::vector<Road> roads = join_snap_and_lift(doc.roads, doc.bridges, main);
    if (std::any_of(roads.begin(), roads.end(), carries_lifts)) {
        // Again from the roads as drawn, now carrying their lifts: the tapers and the
        // snapped ends then meet the lifted heights.
        // Lifts are only ever appended: a main road that got none is the record sampled
        // above, and keeps its samples.
        const bool main_unlifted =
            main.index && *main.index < roads.size() &&
            roads[*main.index].profile.bridge_lifts.size() == doc.roads[*main.index].profile.bridge_lifts.size();
        std::vector<Road> lifted = doc.roads;
        for (std::size_t i = 0; i < std::min(lifted.size(), roads.size()); ++i) {
            lifted[i].profile.bridge_lifts = std::move(roads[i].profile.bridge_lifts);
        }
        roads = join_snap_and_lift(lifted, {}, main, main_unlifted);
    }
    Doc out = clone_doc(doc);
    out.roads = std::move(roads);
    // The last samples taken are those of the final main road: joining and snapping
    // change pit lanes and shortcuts only, and the last pass lifts nothing.
    std::vector<Prop> automatic;
    if (sampled != nullptr) sampled->road = main.index;
    if (!main.index) {
        automatic = place_auto_billboards(out);
    } else if (sampled != nullptr && !out.auto_billboards && !out.night) {
        // No automatic props to place: the samples go to the caller whole. (Were there any
        // after all, this call would sample the main road for them itself.)
        sampled->samples = std::move(main.samples);
        automatic = place_auto_billboards(out);
    } else {
        if (sampled != nullptr) sampled->samples = main.samples;
        automatic = place_auto_billboards(out, *main.index, std::move(main.samples));
    }
    out.props.insert(out.props.end(), std::make_move_iterator(automatic.begin()),
                     std::make_move_iterator(automatic.end()));
    return out;
}

// snap_shortcut_ends_to_main_road, and which roads it changed in any bit (one flag per
// road; empty when none): the others are the records they were, with the same samples and
// the same crossings among them.
std::vector<std::uint8_t> snap_changes(std::vector<Road>& roads, std::span<const RoadSample> main) {
    const auto is_shortcut = [](const Road& road) { return road.kind == RoadKind::Shortcut; };
    std::vector<Vec3> before;
    for (const Road& road : roads) {
        if (!is_shortcut(road)) continue;
        for (const CtrlPt& p : road.points) before.push_back(p.pos);
    }
    snap_shortcut_ends_to_main_road(roads, main);
    std::vector<std::uint8_t> changed(roads.size(), 0);
    bool any = false;
    std::size_t k = 0;
    for (std::size_t r = 0; r < roads.size(); ++r) {
        if (!is_shortcut(roads[r])) continue;
        for (const CtrlPt& p : roads[r].points) {
            if (std::memcmp(&p.pos, &before[k++], sizeof p.pos) != 0) changed[r] = 1;
        }
        any = any || changed[r];
    }
    if (!any) changed.clear();
    return changed;
}

// Whether resolve_doc's second pass (the drawn roads with the first pass's lifts, joined
// and snapped again) can give other roads than the first pass did. Only a lift read by a
// join or a snap changes what they make: one on the main road, whose samples both read, or
// on a pit lane that is joined, whose own samples its join reads. Shortcut ends are snapped
// from the main road's samples alone, every other road is copied, and lifts are only ever
// appended; so without such a lift every road of the second pass equals its first-pass
// record bit for bit.
bool second_pass_moves(const std::vector<Road>& first, const std::vector<Road>& drawn, std::optional<std::size_t> main) {
    if (!main) return false;
    const auto lifted = [&](std::size_t i) {
        return first[i].profile.bridge_lifts.size() != drawn[i].profile.bridge_lifts.size();
    };
    if (lifted(*main)) return true;
    for (std::size_t i = 0; i < drawn.size(); ++i) {
        const Road& road = drawn[i];
        if (road.kind == RoadKind::Pit && road.profile.join_track && road.points.size() >= 2 && lifted(i)) return true;
    }
    return false;
}

std::vector<std::span<const RoadSample>> shared_views(const std::vector<RoadSampleMemo::Samples>& lists) {
    std::vector<std::span<const RoadSample>> views;
    views.reserve(lists.size());
    for (const RoadSampleMemo::Samples& list : lists) views.emplace_back(*list);
    return views;
}

// Whether two shared sample lists hold the same samples, bit for bit.
bool same_sample_bits(const RoadSampleMemo::Samples& a, const RoadSampleMemo::Samples& b) {
    if (a == b) return true;
    if (!a || !b || a->size() != b->size()) return false;
    return a->empty() || std::memcmp(a->data(), b->data(), a->size() * sizeof(RoadSample)) == 0;
}

// The re-anchoring's search of the joined roads, through `kept` when given.
CrossingSearch joined_crossings(const std::vector<Road>& roads, const std::vector<RoadSampleMemo::Samples>& lists,
                                Workers& workers, ReanchorSearch* kept) {
    const std::vector<std::span<const RoadSample>> views = shared_views(lists);
    if (kept == nullptr) return search_road_crossings(roads, views, workers);
    std::vector<std::uint8_t> changed(roads.size(), 1);
    bool any = roads.size() != kept->closed.size();
    for (std::size_t r = 0; r < roads.size(); ++r) {
        if (r < kept->closed.size() && (kept->closed[r] != 0) == roads[r].closed &&
            same_sample_bits(kept->samples[r], lists[r])) {
            changed[r] = 0;
        } else {
            any = true;
        }
    }
    if (any) {
        kept->search = kept->search.complete ? search_road_crossings_again(kept->search, roads, views, changed, workers)
                                             : search_road_crossings(roads, views, workers);
        kept->closed.resize(roads.size());
        for (std::size_t r = 0; r < roads.size(); ++r) kept->closed[r] = roads[r].closed ? 1 : 0;
        kept->samples = lists;
    }
    return kept->search;
}

ResolvedRoads reanchor_and_resolve_into(Doc& doc, RoadSampleMemo& memo, ReanchorSearch* kept) {
    memo.next_round();
    Workers& workers = shared_workers();
    const std::optional<std::size_t> main = pit_join_main_road(doc.roads);
    RoadSampleMemo::Samples main_samples;
    if (main) main_samples = memo.samples_1m(doc.roads[*main]);

    // Re-anchoring and the first pass join the same roads: joining reads no bridge, and
    // re-anchoring changes nothing but the bridges.
    std::vector<Road> roads =
        main ? join_pit_lanes_to_track(doc.roads, *main_samples, memo) : std::vector<Road>(doc.roads);
    CrossingSearch joined;
    if (!doc.bridges.empty()) {
        const std::vector<RoadSampleMemo::Samples> lists = shared_samples_1m(roads, memo);
        joined = joined_crossings(roads, lists, workers, kept);
        reanchor_bridges_to_crossings(doc, joined.crossings);
    }

    // The first pass: shortcut ends snapped, then the roads lifted by the re-anchored
    // bridges. The snap changes only shortcuts: the crossings of the other roads among
    // themselves are those just found (all of them when it moved nothing).
    const std::vector<std::uint8_t> snapped = main ? snap_changes(roads, *main_samples) : std::vector<std::uint8_t>{};
    if (!doc.bridges.empty()) {
        const std::vector<RoadSampleMemo::Samples> lists = shared_samples_1m(roads, memo);
        const std::vector<std::span<const RoadSample>> views = shared_views(lists);
        const std::vector<RoadCrossing> crossings =
            snapped.empty() ? std::move(joined.crossings) : find_road_crossings_again(joined, roads, views, snapped, workers);
        raise_roads_over_bridges(roads, doc.bridges, views, crossings);
    }

    if (std::any_of(roads.begin(), roads.end(), carries_lifts) && second_pass_moves(roads, doc.roads, main)) {
        // Again from the roads as drawn, now carrying their lifts, as resolve_doc does (when
        // a lift can change what the joins make). A main road that got no lift is the record
        // sampled above, and the memo knows it.
        std::vector<Road> lifted = doc.roads;
        for (std::size_t i = 0; i < std::min(lifted.size(), roads.size()); ++i) {
            lifted[i].profile.bridge_lifts = std::move(roads[i].profile.bridge_lifts);
        }
        if (main) {
            main_samples = memo.samples_1m(lifted[*main]);
            roads = join_pit_lanes_to_track(lifted, *main_samples, memo);
            snap_shortcut_ends_to_main_road(roads, *main_samples);
        } else {
            roads = std::move(lifted);
        }
    }
    ResolvedRoads out{clone_doc(doc), main, std::move(main_samples)};
    out.doc.roads = std::move(roads);
    return out;
}

}  // namespace

Doc resolve_doc(const Doc& doc) { return resolve_into(doc, nullptr); }

ResolvedRoads reanchor_and_resolve_roads(Doc& doc, RoadSampleMemo& memo) {
    return reanchor_and_resolve_into(doc, memo, nullptr);
}

ResolvedRoads reanchor_and_resolve_roads(Doc& doc, RoadSampleMemo& memo, ReanchorSearch& kept) {
    return reanchor_and_resolve_into(doc, memo, &kept);
}

std::vector<Prop> resolved_automatic_props(const ResolvedRoads& resolved) {
    const Doc& doc = resolved.doc;
    return !resolved.main || (!doc.auto_billboards && !doc.night)
               ? place_auto_billboards(doc)
               : place_auto_billboards(doc, *resolved.main, *resolved.main_samples);
}

Doc reanchor_and_resolve(Doc& doc, RoadSampleMemo& memo) {
    ResolvedRoads out = reanchor_and_resolve_roads(doc, memo);
    std::vector<Prop> automatic = resolved_automatic_props(out);
    out.doc.props.insert(out.doc.props.end(), std::make_move_iterator(automatic.begin()),
                         std::make_move_iterator(automatic.end()));
    return std::move(out.doc);
}

Doc resolve_doc(const Doc& doc, ResolvedSamples& sampled) {
    sampled = ResolvedSamples{};
    return resolve_into(doc, &sampled);
}

}  // namespace korvath
