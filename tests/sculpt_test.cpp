#include "sculpt.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvath {
namespace {

// 13 x 13 nodes 5 m apart from (0, 0): the centre node (6, 6) lies at (30, 30), and along
// its row the nodes 15 m and 30 m away are (9, 6) and (12, 6).
constexpr std::uint64_t kN = 13;
constexpr std::uint64_t kCentre = 6 + 6 * kN;
constexpr std::uint64_t kHalfRadius = 9 + 6 * kN;
constexpr std::uint64_t kRim = 12 + 6 * kN;

HeightGrid flat_grid(std::uint64_t n, float spacing, float height = 0.0f) {
    return HeightGrid{{0.0f, 0.0f}, spacing, n, n, std::vector<float>(n * n, height)};
}

float height(const HeightGrid& base, const SculptGrid& layer, std::uint64_t i) { return base.data[i] + layer.data[i]; }

TEST(SculptBrush, Defaults) {
    const SculptBrush b;
    EXPECT_EQ(b, (SculptBrush{30.0f, 3.0f, 0.0f, SculptMode::Raise}));
    EXPECT_EQ(sculpt_mode_label(SculptMode::Flatten), "Flatten");
    EXPECT_EQ(static_cast<int>(SculptMode::Noise), 4);
}

TEST(ApplySculptBrush, RaiseAndLowerFollowTheFalloff) {
    struct Row {
        std::string name;
        SculptMode mode;
        float centre, half_radius;
    };
    const std::vector<Row> rows = {
        {"raise", SculptMode::Raise, 0.3f, 0.15f},
        {"lower", SculptMode::Lower, -0.3f, -0.15f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const HeightGrid base = flat_grid(kN, 5.0f, 2.0f);
        SculptGrid layer = flat_grid(kN, 5.0f);
        apply_sculpt_brush(layer, base, 30.0f, 30.0f, SculptBrush{30.0f, 3.0f, 0.0f, row.mode}, 0.1f);
        EXPECT_FLOAT_EQ(layer.data[kCentre], row.centre);
        EXPECT_FLOAT_EQ(layer.data[kHalfRadius], row.half_radius);
        EXPECT_EQ(layer.data[kRim], 0.0f);  // exactly at the radius: w = 0
        EXPECT_EQ(layer.data[0], 0.0f);     // outside the radius
        // Raise and Lower have no limit: ten more calls keep adding.
        for (int i = 0; i < 10; ++i) {
            apply_sculpt_brush(layer, base, 30.0f, 30.0f, SculptBrush{30.0f, 3.0f, 0.0f, row.mode}, 0.1f);
        }
        EXPECT_NEAR(layer.data[kCentre], 11.0f * row.centre, 1e-5f);
    }
}

TEST(ApplySculptBrush, FlattenMovesTowardsTheTarget) {
    struct Row {
        std::string name;
        float strength;
        float expected;
    };
    // A node 4 m high (base 1 m plus offset 3 m), target 10 m, brush centre on it.
    const std::vector<Row> rows = {
        {"k 0.3 goes 30 % of the way", 3.0f, 5.8f},
        {"k 1 reaches the target exactly", 10.0f, 10.0f},
        {"k above 1 stops at the target", 20.0f, 10.0f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const HeightGrid base = flat_grid(kN, 5.0f, 1.0f);
        SculptGrid layer = flat_grid(kN, 5.0f, 3.0f);
        apply_sculpt_brush(layer, base, 30.0f, 30.0f, SculptBrush{30.0f, row.strength, 10.0f, SculptMode::Flatten},
                           0.1f);
        if (row.expected == 10.0f) {
            EXPECT_EQ(height(base, layer, kCentre), 10.0f);
        } else {
            EXPECT_FLOAT_EQ(height(base, layer, kCentre), row.expected);
        }
    }
}

TEST(ApplySculptBrush, SmoothWithFullStrengthReachesTheBlockMeans) {
    // 5 x 5 nodes 1 m apart, flat at 0 but for one node 3 m up (base 1 m, offset 2 m). The
    // brush covers the whole grid with c = 1 everywhere, so each node ends at the mean of
    // its 3 x 3 block as it was before the call.
    struct Row {
        std::string name;
        std::uint64_t bump;
        std::vector<std::pair<std::uint64_t, float>> expected;  // node index, height
    };
    const std::vector<Row> rows = {
        {"bump inside", 2 + 2 * 5, {{2 + 2 * 5, 1.0f / 3.0f}, {3 + 2 * 5, 1.0f / 3.0f}, {3 + 3 * 5, 1.0f / 3.0f},
                                    {4 + 2 * 5, 0.0f}}},
        {"bump on the corner", 0, {{0, 0.75f}, {1, 0.5f}, {5, 0.5f}, {1 + 5, 1.0f / 3.0f}, {2, 0.0f}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HeightGrid base = flat_grid(5, 1.0f);
        SculptGrid layer = flat_grid(5, 1.0f);
        base.data[row.bump] = 1.0f;
        layer.data[row.bump] = 2.0f;
        apply_sculpt_brush(layer, base, 2.0f, 2.0f, SculptBrush{100.0f, 20.0f, 0.0f, SculptMode::Smooth}, 0.1f);
        for (const auto& [index, h] : row.expected) {
            SCOPED_TRACE(index);
            EXPECT_FLOAT_EQ(height(base, layer, index), h);
        }
    }
}

TEST(SculptNoise, LatticeValuesAtWhole12MetreCells) {
    struct Row {
        std::string name;
        float x, z;
        std::uint32_t lattice;  // ((a XOR b) * 1274126177 >> 16), worked out by hand
    };
    const std::vector<Row> rows = {
        {"origin", 0.0f, 0.0f, 0},
        {"one cell east", 12.0f, 0.0f, 39365},
        {"one cell south", 0.0f, 12.0f, 33278},
        {"diagonal", 12.0f, 12.0f, 33419},
        {"west of the origin", -12.0f, 24.0f, 36763},
        {"cells wrap in 32 bits", 36.0f, -60.0f, 2338},
        {"cell saturates to 2^31 - 1", 1e12f, 0.0f, 58938},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(sculpt_noise_at(row.x, row.z), static_cast<float>(row.lattice) / 65535.0f);
    }
    // Halfway between two lattice values on one axis: their mean (smoothstep(0.5) = 0.5).
    EXPECT_FLOAT_EQ(sculpt_noise_at(6.0f, 0.0f), 39365.0f / 65535.0f / 2.0f);
}

TEST(ApplySculptBrush, NoiseStaysWithinKAndRepeatsItsPattern) {
    const HeightGrid base = flat_grid(kN, 5.0f);
    SculptGrid layer = flat_grid(kN, 5.0f);
    const SculptBrush brush{30.0f, 3.0f, 0.0f, SculptMode::Noise};
    apply_sculpt_brush(layer, base, 30.0f, 30.0f, brush, 0.1f);
    const std::vector<float> first = layer.data;
    apply_sculpt_brush(layer, base, 30.0f, 30.0f, brush, 0.1f);
    bool some_up = false, some_down = false;
    for (std::uint64_t i = 0; i < first.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_LE(std::abs(first[i]), 0.3f + 1e-6f);
        EXPECT_FLOAT_EQ(layer.data[i], 2.0f * first[i]);  // the second stroke deepens the same bumps
        some_up = some_up || first[i] > 0.0f;
        some_down = some_down || first[i] < 0.0f;
    }
    EXPECT_TRUE(some_up && some_down);
}

TEST(ApplySculptBrush, StrokeThroughEditLayerLeavesSnapshotsAlone) {
    // The viewport brushes the document's layer through edit_layer: each step gives a new
    // handle, and an undo snapshot taken before the stroke keeps the old offsets.
    const HeightGrid base = flat_grid(kN, 5.0f);
    Layer<float> layer = make_layer(flat_grid(kN, 5.0f));
    const Layer<float> snapshot = layer;
    edit_layer(layer, [&](SculptGrid& g) { apply_sculpt_brush(g, base, 30.0f, 30.0f, SculptBrush{}, 0.1f); });
    EXPECT_NE(layer, snapshot);
    EXPECT_EQ(snapshot->data, std::vector<float>(kN * kN, 0.0f));
    EXPECT_FLOAT_EQ(layer->data[kCentre], 0.3f);
}

TEST(ApplySculptBrush, CallsThatChangeNothing) {
    struct Row {
        std::string name;
        float x, z, radius, dt;
        std::uint64_t base_nodes;
    };
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    const std::vector<Row> rows = {
        {"time step 0", 30.0f, 30.0f, 30.0f, 0.0f, kN},
        {"centre more than the radius outside", -31.0f, 30.0f, 30.0f, 0.1f, kN},
        {"radius 0 (would be 0 / 0 at the centre)", 30.0f, 30.0f, 0.0f, 0.1f, kN},
        {"radius NaN", 30.0f, 30.0f, kNaN, 0.1f, kN},
        {"base of another size", 30.0f, 30.0f, 30.0f, 0.1f, kN - 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const HeightGrid base = flat_grid(row.base_nodes, 5.0f);
        SculptGrid layer = flat_grid(kN, 5.0f);
        for (SculptMode mode : {SculptMode::Raise, SculptMode::Smooth, SculptMode::Flatten, SculptMode::Noise}) {
            apply_sculpt_brush(layer, base, row.x, row.z, SculptBrush{row.radius, 3.0f, 5.0f, mode}, row.dt);
        }
        EXPECT_EQ(layer.data, std::vector<float>(kN * kN, 0.0f));
    }
}

}  // namespace
}  // namespace korvath
