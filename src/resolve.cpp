#include "resolve.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "billboards.hpp"
#include "bridge.hpp"
#include "road.hpp"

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

}  // namespace

Doc resolve_doc(const Doc& doc) { return resolve_into(doc, nullptr); }

Doc resolve_doc(const Doc& doc, ResolvedSamples& sampled) {
    sampled = ResolvedSamples{};
    return resolve_into(doc, &sampled);
}

}  // namespace korvath
