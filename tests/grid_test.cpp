/*
 * Checks the grid helpers: interpolated height lookup, search for nodes near a point, repair of a
 * grid shape, and a filled grid that takes its shape from another. The first three run tables of
 * named rows, where the name is traced so that a failure says which row broke. Results are
 * compared exactly, which works for the heights because the inputs and their blends are binary
 * fractions that a float holds without rounding.
 */
#include "grid.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvath {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// 3 x 2 nodes, 2 m apart from (10, 20):
//   z = 20:  1   2   4
//   z = 22:  8  16  32
HeightGrid small_grid() { return {{10.0f, 20.0f}, 2.0f, 3, 2, {1, 2, 4, 8, 16, 32}}; }

TEST(GridHeightAt, ExactAtNodesBilinearBetweenClampedOutside) {
    struct Row {
        std::string name;
        float x, z, expected;
    };
    const std::vector<Row> rows = {
        {"first node", 10, 20, 1},
        {"last column", 14, 20, 4},
        {"last row", 12, 22, 16},
        {"last node", 14, 22, 32},
        {"cell centre", 11, 21, 6.75f},          // top 1.5, bottom 12
        {"last cell", 13, 20.5f, 8.25f},         // top 3, bottom 24, a quarter down
        {"east of the grid", 100, 20, 4},
        {"west of the grid", 0, 22, 8},
        {"north-east corner beyond", 100, -50, 4},
        {"south, x inside", 11, 100, 12},        // x keeps its blend, z clamps
        {"x infinite", kInf, 22, 32},
        {"z minus infinite", 12, -kInf, 2},
    };
    const HeightGrid g = small_grid();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(grid_height_at(g, row.x, row.z), row.expected);
    }
    // NaN stands outside the table because it equals nothing, itself included, so EXPECT_EQ could
    // not match it.
    EXPECT_TRUE(std::isnan(grid_height_at(g, kNaN, 21)));
    EXPECT_TRUE(std::isnan(grid_height_at(g, 11, kNaN)));
}

TEST(GridHeightAt, NeverReadsOutsideTheData) {
    struct Row {
        std::string name;
        HeightGrid grid;
        float expected;
    };
    // In the overflow row 2^40 * 2^40 wraps to 0 in 64 bits, so a plain product compared with the
    // four values held would seem to fit. Rejected grids give 0.
    const std::vector<Row> rows = {
        {"one value short", {{0, 0}, 1, 3, 2, {1, 2, 3, 4, 5}}, 0},
        {"no nodes", {{0, 0}, 1, 0, 0, {}}, 0},
        {"node count overflows", {{0, 0}, 1, std::uint64_t{1} << 40, std::uint64_t{1} << 40, {1, 2, 3, 4}}, 0},
        {"one column", {{0, 0}, 1, 1, 2, {3, 5}}, 4},  // constant along x
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // x = 7 lies past the last column of the small grids, and z = 0.5 lies halfway between
        // rows, so the single column gives (3 + 5) / 2 = 4.
        EXPECT_EQ(grid_height_at(row.grid, 7.0f, 0.5f), row.expected);
    }
}

TEST(GridNodesWithinRadius, SquareAroundCentreInRowOrder) {
    const Grid<std::uint8_t> g{{0, 0}, 1.0f, 4, 4, std::vector<std::uint8_t>(16)};
    struct Row {
        std::string name;
        float x, z, r;
        std::vector<NodeEntry> expected;
    };
    // An entry is a node index, row * 4 + column, and its distance: node (1, 1) is 5. With radius
    // 1 the diagonal neighbours, 1.41 away, drop out. The vectors compare in order, so ascending
    // index is part of the contract.
    const std::vector<Row> rows = {
        {"radius 0 on a node", 1, 1, 0, {{5, 0}}},
        {"cross of five", 1, 1, 1, {{1, 1}, {4, 1}, {5, 0}, {6, 1}, {9, 1}}},
        {"nodes exactly at the radius", 1.5f, 1, 0.5f, {{5, 0.5f}, {6, 0.5f}}},
        {"centre outside, within reach", -1, 1, 1, {{4, 1}}},
        {"centre farther than the radius outside", -2, 1, 1.5f, {}},
        {"negative radius", 1, 1, -1, {}},
        {"NaN centre", kNaN, 1, 2, {}},
        {"NaN radius", 1, 1, kNaN, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(grid_nodes_within_radius(g, row.x, row.z, row.r), row.expected);
    }
    // Squaring 1e30 overflows a float to infinity, yet an infinite radius must still reach all 16
    // nodes.
    EXPECT_EQ(grid_nodes_within_radius(g, 1e30f, -1e30f, kInf).size(), 16u);
}

TEST(BoundedGridShape, HoldsCountsSpacingAndOrigin) {
    struct Row {
        std::string name;
        GridShape in, expected;
    };
    // Each count is held to 2 .. 1025 on its own, so 1026 becomes 1025 while 600 stays. A spacing
    // that is not positive and finite becomes 1, and a non-finite origin coordinate becomes 0.
    const std::vector<Row> rows = {
        {"sound shape kept", {{-5, 7}, 2.5f, 3, 600}, {{-5, 7}, 2.5f, 3, 600}},
        {"no nodes", {{0, 0}, 2, 0, 1}, {{0, 0}, 2, 2, 2}},
        {"a billion nodes", {{0, 0}, 2, 1000000000, 1026}, {{0, 0}, 2, 1025, 1025}},
        {"NaN spacing and origin", {{kNaN, -kInf}, kNaN, 513, 513}, {{0, 0}, 1, 513, 513}},
        {"zero spacing", {{1, 1}, 0, 2, 2}, {{1, 1}, 1, 2, 2}},
        {"negative spacing", {{1, 1}, -3, 2, 2}, {{1, 1}, 1, 2, 2}},
        {"infinite spacing", {{1, 1}, kInf, 2, 2}, {{1, 1}, 1, 2, 2}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(bounded_grid_shape(row.in), row.expected);
    }
}

TEST(GridFilledWith, KeepsTheShapeOfAnyGrid) {
    // The source holds four bytes per node and the result one float, so only the shape can carry
    // over.
    const PaintGrid paint{{-3, 4}, 0.5f, 3, 2, std::vector<std::array<std::uint8_t, 4>>(6)};
    const HeightGrid filled = grid_filled_with(paint, 0.25f);
    EXPECT_EQ(filled, (HeightGrid{{-3, 4}, 0.5f, 3, 2, std::vector<float>(6, 0.25f)}));
}

}  // namespace
}  // namespace korvath
