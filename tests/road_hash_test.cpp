/*
 * Checks a spatial hash of 10 m cells that answers which road sample lies nearest a point within a
 * radius. Cell numbering comes first, since the window walked and the tie order both rest on it.
 * Hand-worked rows then pin the edge cases, and a linear scan serves as the reference for random
 * queries against both cell layouts. Answers are compared as indices or as addresses inside the
 * caller's sample list, so that list has to stay alive and unmoved while its hash is in use.
 */
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "road.hpp"

namespace korvath {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Only the position is set; the other sample fields keep their defaults, as these queries turn on
// position alone.
std::vector<RoadSample> samples_at(const std::vector<Vec3>& positions) {
    std::vector<RoadSample> out;
    for (Vec3 p : positions) {
        RoadSample s;
        s.pos = p;
        out.push_back(s);
    }
    return out;
}

// The contract, scanned: the nearest sample within r of those in the walked window, ties
// going to the lower cell row, then the lower cell column, then the lower index.
std::optional<std::size_t> brute_force(const std::vector<RoadSample>& s, Vec3 p, float r) {
    // The window reaches k cells each way: r = 6 gives 1, r = 20 gives 2. The radius must be
    // finite here, because casting NaN or infinity to an integer is undefined.
    const std::int64_t k = static_cast<std::int64_t>(std::ceil(r / 10.0f));
    std::optional<std::size_t> best;
    float best_d2 = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const Vec3 v = s[i].pos - p;
        const float d2 = glm::dot(v, v);
        // Written as a negated test so that a NaN distance is skipped too. The rounded root is
        // compared, not the squares, so a sample exactly r away counts.
        if (!(std::sqrt(d2) <= r)) continue;
        const std::int64_t dx = road_hash_cell(s[i].pos.x) - road_hash_cell(p.x);
        const std::int64_t dz = road_hash_cell(s[i].pos.z) - road_hash_cell(p.z);
        // Rounding makes this matter: from x = -1e-7 a sample at x = 20 measures 20 m, yet it lies
        // 3 cells away, outside the window of 2 for r = 20.
        if (std::abs(dx) > k || std::abs(dz) > k) continue;
        bool better = !best || d2 < best_d2;
        if (best && d2 == best_d2) {
            const std::int64_t bz = road_hash_cell(s[*best].pos.z), bx = road_hash_cell(s[*best].pos.x);
            const std::int64_t sz = road_hash_cell(s[i].pos.z), sx = road_hash_cell(s[i].pos.x);
            // Within one cell both comparisons are false, so the earlier index stays.
            better = sz < bz || (sz == bz && sx < bx);
        }
        if (better) {
            best = i;
            best_d2 = d2;
        }
    }
    return best;
}

// Truncating would put -0.5 in cell 0 and make that cell twice as wide as the others. A cell owns
// its lower edge, so 10.0 opens cell 1.
TEST(RoadPointHash, CellsFloorTowardNegative) {
    EXPECT_EQ(road_hash_cell(-0.5f), -1);
    EXPECT_EQ(road_hash_cell(9.99f), 0);
    EXPECT_EQ(road_hash_cell(10.0f), 1);
    EXPECT_EQ(road_hash_cell(kNaN), 0);
    // Past 32 bits: the cells of far coordinates stay distinct instead of saturating.
    EXPECT_EQ(road_hash_cell(1e12f), 99999997952LL);
    // A tenth of 3e38 is far beyond 64 bits, so the cell is clamped to the largest value.
    EXPECT_EQ(road_hash_cell(3e38f), INT64_MAX);
}

TEST(RoadPointHash, QueryCases) {
    struct Row {
        std::string name;
        std::vector<Vec3> samples;
        Vec3 p;
        float r;
        std::optional<std::size_t> expected;
    };
    // Ties are worked from (5, 0, 5), in cell row 0 and column 0. Samples at x = 12 and x = -2 are
    // both 7 m off, in columns 1 and -1, so the second wins. Distance includes height, which is
    // why 25 m up is beyond a 20 m reach.
    const std::vector<Row> rows = {
        {"exactly r away is found", {{3, 0, 4}}, {0, 0, 0}, 5.0f, 0},
        {"a hair beyond r is not", {{3, 0, 4.001f}}, {0, 0, 0}, 5.0f, std::nullopt},
        {"same cell, equally near: lower index",
         {{90, 0, 0}, {90, 0, 1}, {90, 0, 2}, {5, 0, 0}, {90, 0, 3}, {90, 0, 4}, {90, 0, 5}, {0, 0, 5}},
         {5, 0, 5}, 6.0f, 3},
        {"west beats east", {{12, 0, 5}, {-2, 0, 5}}, {5, 0, 5}, 7.0f, 1},
        {"north row beats west", {{-2, 0, 5}, {5, 0, -2}}, {5, 0, 5}, 7.0f, 1},
        {"nearer wins whatever the order", {{-2, 0, 5}, {5, 0, 6}}, {5, 0, 5}, 7.0f, 1},
        {"above a bridge is out of reach", {{1, 25, 1}}, {1, 0, 1}, 20.0f, std::nullopt},
        {"negative radius", {{0, 0, 0}}, {0, 0, 0}, -1.0f, std::nullopt},
        {"NaN radius", {{0, 0, 0}}, {0, 0, 0}, kNaN, std::nullopt},
        {"NaN sample never qualifies", {{kNaN, 0, 0}, {0.5f, 0, 0}}, {0, 0, 0}, 20.0f, 1},
        {"NaN point finds nothing", {{0, 0, 0}}, {kNaN, 0, 0}, 20.0f, std::nullopt},
        {"far coordinates", {{1e30f, 0, 1e30f}, {-1e30f, 0, 0}}, {1e30f, 0, 1e30f}, 20.0f, 0},
        {"far from a far road", {{1e30f, 0, 1e30f}}, {0, 0, 0}, 20.0f, std::nullopt},
        {"huge radius scans everything", {{1e6f, 0, 0}, {-3e5f, 0, 7}}, {0, 0, 0}, 1e30f, 1},
        {"infinite radius", {{1e6f, 0, 0}, {3e38f, 0, 3e38f}}, {0, 0, 0}, std::numeric_limits<float>::infinity(), 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto samples = samples_at(row.samples);
        const RoadPointHash hash = build_road_point_hash(samples);
        EXPECT_EQ(nearest_road_point_index_within(hash, row.p, row.r), row.expected);
        const RoadSample* s = nearest_road_point_within(hash, row.p, row.r);
        // Turns the returned pointer back into an index, with null as no answer, so both query
        // forms are held to the same expectation.
        EXPECT_EQ(s ? std::optional<std::size_t>(static_cast<std::size_t>(s - samples.data())) : std::nullopt,
                  row.expected);
    }
}

TEST(RoadPointHash, EmptyListAnswersNone) {
    const std::vector<RoadSample> none;
    EXPECT_EQ(nearest_road_point_within(build_road_point_hash(none), {0, 0, 0}, 20.0f), nullptr);
}

TEST(RoadPointHash, AgreesWithBruteForceOnRandomPoints) {
    // A closed road of 2 km, sampled at 1 m, queried all around it at the radii the
    // builders use, with a radius big enough to take the direct scan as well; the test for
    // any sample within agrees with the nearest search.
    Road road;
    road.closed = true;
    // The ring's radius runs from 260 to 340 m, so query coordinates within 400 m fall both inside
    // and outside it.
    for (int i = 0; i < 40; ++i) {
        const float a = 6.2831855f * static_cast<float>(i) / 40.0f;
        const float rad = 300.0f + 40.0f * std::sin(3.0f * a);
        road.points.push_back(CtrlPt{{rad * std::cos(a), 5.0f * std::sin(a), rad * std::sin(a)}, 10, 0, std::nullopt});
    }
    // Once as sampled (a compact road: its cells in a dense table), once with a far-away
    // sample that makes the table too large (cells found by searching their rows).
    for (const bool far_sample : {false, true}) {
        SCOPED_TRACE(far_sample ? "rows searched" : "dense table");
        std::vector<RoadSample> samples = sample_road_by_arc_length(road, 1.0f);
        ASSERT_GT(samples.size(), 1500u);
        if (far_sample) {
            RoadSample far = samples[7];
            far.pos = {1e7f, 0.0f, -1e7f};
            // Inserting in the middle shifts the later indices by one, so the answers must follow
            // list order. Query 100 below starts from this far sample.
            samples.insert(samples.begin() + 100, far);
        }
        const RoadPointHash hash = build_road_point_hash(samples);
        EXPECT_EQ(hash.grid.empty(), far_sample);
        std::mt19937 rng(11);
        std::uniform_real_distribution<float> coord(-400.0f, 400.0f);
        std::uniform_real_distribution<float> height(-20.0f, 20.0f);
        int found = 0;
        for (float r : {20.0f, 30.0f, 40.0f, 0.5f, 450.0f}) {
            for (int q = 0; q < 300; ++q) {
                Vec3 p{coord(rng), height(rng), coord(rng)};
                // Every fourth point sits about 1.06 m from a sample, which guarantees hits at the
                // radii from 20 m up.
                if (q % 4 == 0) p = samples[static_cast<std::size_t>(q) % samples.size()].pos + Vec3{0.3f, 1.0f, -0.2f};
                const auto got = nearest_road_point_index_within(hash, p, r);
                ASSERT_EQ(got, brute_force(samples, p, r)) << "r " << r << " query " << q;
                ASSERT_EQ(any_road_point_within(hash, p, r), got.has_value()) << "r " << r << " query " << q;
                found += got.has_value();
            }
        }
        // Keeps the comparison from passing on empty answers alone. The 75 near points hit at 20,
        // 30 and 40 m, and all 300 points hit at 450 m, so at least 525 are expected.
        EXPECT_GT(found, 450);
    }
}

// An empty list still takes its slot, so hash i belongs to list i. Comparing addresses shows that
// answers point into the caller's lists, not into copies.
TEST(RoadPointHash, OneHashPerList) {
    const std::vector<std::vector<RoadSample>> lists = {samples_at({{0, 0, 0}}), {}, samples_at({{50, 0, 50}})};
    const auto hashes = build_road_point_hashes(lists);
    ASSERT_EQ(hashes.size(), 3u);
    EXPECT_EQ(nearest_road_point_within(hashes[0], {1, 0, 0}, 5), &lists[0][0]);
    EXPECT_EQ(nearest_road_point_within(hashes[1], {1, 0, 0}, 5), nullptr);
    EXPECT_EQ(nearest_road_point_within(hashes[2], {50, 0, 51}, 5), &lists[2][0]);
}

}  // namespace
}  // namespace korvath
