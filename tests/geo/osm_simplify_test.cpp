#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "geo/osm.hpp"

namespace korvath {
namespace {

TEST(Simplify, KeepsWhatTheToleranceNeeds) {
    struct Row {
        std::string name;
        std::vector<Vec3> in;
        float tolerance;
        std::vector<Vec3> out;
    };
    const float hair = std::nextafter(1.5f, 2.0f);
    const std::vector<Row> rows = {
        {"empty", {}, 1.5f, {}},
        {"one point", {{1, 2, 3}}, 1.5f, {{1, 2, 3}}},
        {"two points", {{0, 0, 0}, {9, 9, 9}}, 1.5f, {{0, 0, 0}, {9, 9, 9}}},
        {"bump under the tolerance", {{0, 0, 0}, {10, 0, 1.4f}, {20, 0, 0}}, 1.5f, {{0, 0, 0}, {20, 0, 0}}},
        {"bump over the tolerance", {{0, 0, 0}, {10, 0, 1.6f}, {20, 0, 0}}, 1.5f,
         {{0, 0, 0}, {10, 0, 1.6f}, {20, 0, 0}}},
        {"exactly the tolerance is dropped", {{0, 0, 0}, {10, 1.5f, 0}, {20, 0, 0}}, 1.5f, {{0, 0, 0}, {20, 0, 0}}},
        {"a hair more is kept", {{0, 0, 0}, {10, hair, 0}, {20, 0, 0}}, 1.5f, {{0, 0, 0}, {10, hair, 0}, {20, 0, 0}}},
        // Both inner points lie 2 m off the chord: the later is kept first, and the earlier
        // is then 1.32 m from the shorter chord (0,0,0)-(15,0,2).
        {"equally far: the later wins", {{0, 0, 0}, {5, 0, 2}, {15, 0, 2}, {20, 0, 0}}, 1.5f,
         {{0, 0, 0}, {15, 0, 2}, {20, 0, 0}}},
        {"beyond the chord's end counts from the end", {{0, 0, 0}, {10, 0, 0}, {12, 0, 0}, {5, 0, 0}}, 1.5f,
         {{0, 0, 0}, {12, 0, 0}, {5, 0, 0}}},
        {"coincident ends", {{0, 0, 0}, {3, 0, 4}, {0, 0, 0}}, 1.5f, {{0, 0, 0}, {3, 0, 4}, {0, 0, 0}}},
        {"NaN tolerance keeps only the ends", {{0, 0, 0}, {10, 0, 9}, {20, 0, 0}},
         std::numeric_limits<float>::quiet_NaN(), {{0, 0, 0}, {20, 0, 0}}},
        {"NaN point is never kept", {{0, 0, 0}, {std::numeric_limits<float>::quiet_NaN(), 0, 0}, {20, 0, 0}}, 1.5f,
         {{0, 0, 0}, {20, 0, 0}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(simplify_douglas_peucker_3d(row.in, row.tolerance), row.out);
    }
}

TEST(Simplify, LongWigglyPolylineNeedsNoRecursion) {
    // Every point off the chords of its neighbours: all are kept, each split peeling one
    // point off the end (the deepest nesting a recursive version would meet).
    std::vector<Vec3> zigzag;
    for (int i = 0; i < 3000; ++i) zigzag.push_back({static_cast<float>(i), 0.0f, i % 2 ? 3.0f : -3.0f});
    EXPECT_EQ(simplify_douglas_peucker_3d(zigzag, 1.5f).size(), zigzag.size());
}

TEST(Simplify, FarthestPointAndMarkedPoints) {
    const std::vector<Vec3> pts = {{0, 0, 0}, {1, 0, 1}, {2, 0, 3}, {3, 0, 3}, {4, 0, 0}};
    // Nothing to scan: the first candidate comes back.
    const ChordPoint lone = farthest_point_from_chord(pts, 0, 2, {1, 7.0f});
    EXPECT_EQ(lone.index, 1u);
    EXPECT_EQ(lone.distance, 7.0f);
    const ChordPoint far = farthest_point_from_chord(pts, 0, 4, {1, distance_to_segment_3d(pts[1], pts[0], pts[4])});
    EXPECT_EQ(far.index, 3u);  // 2 and 3 are both 3 m off: the later wins
    EXPECT_EQ(far.distance, 3.0f);

    EXPECT_EQ(keep_marked_points(pts, {1, 0, 2, 0, 0, 1, 1}), (std::vector<Vec3>{{0, 0, 0}, {2, 0, 3}}));
    EXPECT_TRUE(keep_marked_points(pts, {0, 0, 0, 0, 0}).empty());
    EXPECT_EQ(distance_to_segment_3d({3, 4, 0}, {0, 0, 0}, {0, 0, 0}), 5.0f);
}

}  // namespace
}  // namespace korvath
