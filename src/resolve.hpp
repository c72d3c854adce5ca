#pragma once
// The resolved copy of a document, from which the preview, the export and the test drive
// all build: pit lanes joined to the main road, shortcut ends on it, roads lifted over
// their bridges and the automatic props appended. The live document is never changed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "bridge.hpp"
#include "doc.hpp"
#include "road.hpp"

namespace korvath {

// The resolved copy of `doc`. Pit lanes are joined and shortcut ends snapped, then the
// bridges lift the roads they carry. When some road got a lift, the joining and snapping
// run once more on the document's own roads carrying those lifts, so tapers and snapped
// ends follow the raised heights (the bridges are not raised a second time). The
// automatic props follow the document's own props. Never fails; without a main road,
// pit lanes, shortcuts or bridges the roads come back as they are.
Doc resolve_doc(const Doc& doc);

// The 1 m samples (sample_road_by_arc_length, 1 m) of one road of a resolved copy, taken
// while resolving: the main road that pit lanes join. `road` is none when no road was
// sampled. Handed to sample_all_roads_1m as its known road, they spare sampling that road
// a second time.
struct ResolvedSamples {
    std::optional<std::size_t> road;
    std::vector<RoadSample> samples;
};

// resolve_doc, also leaving the samples it took of the resolved main road in `sampled`.
Doc resolve_doc(const Doc& doc, ResolvedSamples& sampled);

// reanchor_bridges_to_crossings(doc) and then resolve_doc(doc), as the preview rebuild
// starts: the same bridges and the same copy, bit for bit. The two share what they would
// each do alike: the roads' 1 m samples come through `memo` (each record sampled once, and
// not at all while the memo remembers it from a rebuild before; a round of the memo starts
// here), the pit lanes are joined once, and the lifts take the crossings that the
// re-anchoring found, searched again only for the pairs with a shortcut whose ends the
// snap moved. The second join and snap are left out where they would give back the roads
// of the first.
Doc reanchor_and_resolve(Doc& doc, RoadSampleMemo& memo);

// reanchor_and_resolve in two steps, so that the automatic props can be placed while the
// caller samples the roads: first the resolved document without them (with what placing
// them reads), then the props themselves, which reanchor_and_resolve appends to the
// document's own.
struct ResolvedRoads {
    Doc doc;
    std::optional<std::size_t> main;         // pit_join_main_road of the drawn roads
    RoadSampleMemo::Samples main_samples;    // the resolved main road's, when there is one
};
ResolvedRoads reanchor_and_resolve_roads(Doc& doc, RoadSampleMemo& memo);

// The crossing search the re-anchoring made of the joined roads, with the roads and their
// samples it searched: the next one searches again only the pairs with a road whose samples
// or closed flag (all a crossing search reads of a road) differ.
struct ReanchorSearch {
    std::vector<std::uint8_t> closed;  // per road
    std::vector<RoadSampleMemo::Samples> samples;
    CrossingSearch search;
};

// The same, the re-anchoring's crossings through `kept` (the same crossings).
ResolvedRoads reanchor_and_resolve_roads(Doc& doc, RoadSampleMemo& memo, ReanchorSearch& kept);
std::vector<Prop> resolved_automatic_props(const ResolvedRoads& resolved);

}  // namespace korvath
