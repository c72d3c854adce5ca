#pragma once
// The benchmarks' large project: the tests' 5 km track (road_mesh_fixtures.hpp, so the
// program needs the tests folder on its include path) with props and trees.

#include <cstddef>
#include <vector>

#include "road_mesh_fixtures.hpp"

namespace korvath::bench {

// The 5 km track with `props` props of six models spread evenly along its main road, 14 m to
// either side by turns and every third solid, and trees at `trees_per_ha` (250: some 20,000
// on the flat terrain).
inline Doc dressed_five_km_doc(int props, float trees_per_ha) {
    Doc doc = test::five_km_doc();
    doc.trees.per_ha = trees_per_ha;
    const char* models[] = {"gen/lamp", "gen/tyre_stack", "gen/grandstand_small", "gen/billboard", "gen/floodlight",
                            "gen/banner_fence"};
    const std::vector<RoadSample> along = sample_road_by_arc_length(doc.roads[0], 1.0f);
    for (int i = 0; i < props; ++i) {
        const RoadSample& s = along[static_cast<std::size_t>(i) * along.size() / static_cast<std::size_t>(props)];
        Prop p;
        p.model = models[i % 6];
        p.pos = s.pos + s.left * (i % 2 == 0 ? 14.0f : -14.0f);
        p.solid = i % 3 == 0;
        doc.props.push_back(p);
    }
    return doc;
}

}  // namespace korvath::bench
