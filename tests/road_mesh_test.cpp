#include "road_mesh.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "road_mesh_fixtures.hpp"

namespace korvath {
namespace {

using test::arc_samples;
using test::both_sides;
using test::extent_of;
using test::find_item;
using test::plain_road;
using test::straight_samples;

constexpr float kInf = std::numeric_limits<float>::infinity();

using Lists = std::vector<std::span<const RoadSample>>;

// A closed circle of `count` unique samples (count + 1 with the repeated first), turning
// left around the origin, starting at (-radius, 0, 0) heading +z.
std::vector<RoadSample> circle_samples(float radius, int count, float width) {
    std::vector<RoadSample> out;
    const float step = 6.2831855f / static_cast<float>(count);
    for (int i = 0; i <= count; ++i) {
        const float a = static_cast<float>(i % count) * step;
        RoadSample s;
        s.pos = Vec3{-radius * std::cos(a), 0.0f, radius * std::sin(a)};
        const RoadFrame f = road_frame(Vec3{std::sin(a), 0.0f, std::cos(a)}, 0.0f);
        s.tangent = f.tangent, s.left = f.left, s.up = f.up;
        s.width = width;
        s.s = static_cast<float>(i) * step * radius;
        out.push_back(s);
    }
    return out;
}

// ---- Lateral limits ----

TEST(CurvatureLimits, LimitTheInsideOfTightBends) {
    struct Case {
        const char* name;
        std::vector<RoadSample> samples;
        std::size_t at;
        float left, right;
    };
    std::vector<RoadSample> coincident = straight_samples(10, 10.0f);
    for (RoadSample& s : coincident) s.pos = Vec3{0.0f}, s.s = 0.0f;
    std::vector<RoadSample> nan_tangent = arc_samples(10.0f, 20, 10.0f, true);
    nan_tangent[7].tangent = Vec3{std::nanf("")};
    const Case cases[] = {
        {"left bend of radius 10", arc_samples(10.0f, 20, 10.0f, true), 10, 7.5f, kInf},
        {"right bend of radius 10", arc_samples(10.0f, 20, 10.0f, false), 10, kInf, 7.5f},
        // Near an open road's end the window is clamped and the arc shrinks with it.
        {"open end", arc_samples(10.0f, 20, 10.0f, true), 0, 7.5f, kInf},
        {"straight", straight_samples(20, 10.0f), 10, kInf, kInf},
        {"two samples", arc_samples(10.0f, 1, 10.0f, true), 0, kInf, kInf},
        {"coincident samples", coincident, 5, kInf, kInf},
        {"NaN tangent in the window", nan_tangent, 10, kInf, kInf},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<LimitPair> l = curvature_limits(c.samples, false);
        ASSERT_EQ(l.size(), c.samples.size());
        if (std::isinf(c.left)) EXPECT_EQ(l[c.at].left, kInf); else EXPECT_NEAR(l[c.at].left, c.left, 1e-3f);
        if (std::isinf(c.right)) EXPECT_EQ(l[c.at].right, kInf); else EXPECT_NEAR(l[c.at].right, c.right, 1e-3f);
    }
}

TEST(JunctionLimits, StopHalfwayToRoadsBeside) {
    // Road A runs along +z at x = 0 (its left is +x); the neighbours run beside it.
    const std::vector<RoadSample> a = straight_samples(200, 10.0f);
    struct Case {
        const char* name;
        std::vector<RoadSample> other;
        float left, right;
    };
    const Case cases[] = {
        {"parallel road 30 m to the left", straight_samples(200, 10.0f, {30.0f, 0.0f, 0.0f}), 15.0f, kInf},
        {"parallel road 30 m to the right", straight_samples(200, 10.0f, {-30.0f, 0.0f, 0.0f}), kInf, 15.0f},
        {"3 m above still counts", straight_samples(200, 10.0f, {30.0f, 3.0f, 0.0f}), 15.0f, kInf},
        {"4 m above passes over", straight_samples(200, 10.0f, {30.0f, 4.0f, 0.0f}), kInf, kInf},
        {"4 m below passes under", straight_samples(200, 10.0f, {30.0f, -4.0f, 0.0f}), kInf, kInf},
        {"one point abeam at 119 m", straight_samples(0, 10.0f, {119.0f, 0.0f, 100.0f}), 59.5f, kInf},
        {"one point abeam at 121 m", straight_samples(0, 10.0f, {121.0f, 0.0f, 100.0f}), kInf, kInf},
        {"one point 100 m ahead", straight_samples(0, 10.0f, {0.0f, 0.0f, 200.0f}), kInf, kInf},
        // The middle of the gap may lie inside the asphalt; the outer limits stop it there.
        {"neighbour reaching past the middle", straight_samples(200, 60.0f, {30.0f, 0.0f, 0.0f}), 2.5f, kInf},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Lists others{c.other};
        const std::vector<LimitPair> l = junction_limits(a, false, others);
        ASSERT_EQ(l.size(), a.size());
        EXPECT_EQ(l[100].left, c.left);
        EXPECT_EQ(l[100].right, c.right);
    }
}

TEST(JunctionLimits, OwnReturnsCountButNotTheSameStretch) {
    // A hairpin: 100 m up at x = 0, a half circle of radius 15, 100 m back down at x = 30.
    std::vector<RoadSample> hairpin = straight_samples(100, 10.0f);
    for (const RoadSample& b : arc_samples(15.0f, 47, 10.0f, true)) {
        RoadSample s = b;
        s.pos += Vec3{0.0f, 0.0f, 100.0f};
        s.s += 100.0f;
        if (s.s > 100.0f) hairpin.push_back(s);
    }
    const float turn_end = hairpin.back().s;
    for (const RoadSample& b : straight_samples(100, 10.0f, {30.0f, 0.0f, 100.0f}, {0.0f, 0.0f, -1.0f})) {
        RoadSample s = b;
        s.s += turn_end;
        if (b.s > 0.0f) hairpin.push_back(s);
    }
    const std::vector<LimitPair> l = junction_limits(hairpin, false, {});
    EXPECT_NEAR(l[50].left, 15.0f, 0.05f);  // the other leg lies to the left
    EXPECT_EQ(l[50].right, kInf);
    EXPECT_EQ(junction_limits(straight_samples(300, 10.0f), false, {})[150].left, kInf);

    // On a closed loop the distance along the road is measured the short way round, so the
    // samples by the seam see the loop as every other sample does.
    const std::vector<RoadSample> loop = circle_samples(10.0f, 63, 4.0f);
    const std::vector<LimitPair> c = junction_limits(loop, true, {});
    for (std::size_t i = 0; i < loop.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(c[i].left, c[31].left, 1e-3f);
    }
    EXPECT_LT(c[31].left, 10.0f);
}

// The junction limits of road r straight from their definition: every point of every road
// looked at, no cells.
std::vector<LimitPair> plain_junction_limits(const std::vector<std::vector<RoadSample>>& lists, std::size_t r,
                                             bool closed) {
    const std::vector<RoadSample>& own = lists[r];
    std::vector<LimitPair> out(own.size());
    if (own.empty()) return out;
    const float length = own.back().s;
    const auto unit = [](Vec3 v) {
        const Vec2 h{v.x, v.z};
        const float inv = 1.0f / std::sqrt(h.x * h.x + h.y * h.y);
        return std::isfinite(inv) && inv > 0.0f ? h * inv : Vec2{0.0f};
    };
    for (std::size_t i = 0; i < own.size(); ++i) {
        const RoadSample& p = own[i];
        if (!sample_is_finite(p)) continue;
        const Vec2 t = unit(p.tangent), lh = unit(p.left);
        for (std::size_t o = 0; o < lists.size(); ++o) {
            for (const RoadSample& q : lists[o]) {
                if (!std::isfinite(q.pos.x) || !std::isfinite(q.pos.y) || !std::isfinite(q.pos.z) ||
                    !std::isfinite(q.width)) {
                    continue;
                }
                const float dx = q.pos.x - p.pos.x, dz = q.pos.z - p.pos.z;
                const float d = std::sqrt(dx * dx + dz * dz);
                if (d > 120.0f || d < 0.001f) continue;
                if (std::fabs(q.pos.y - p.pos.y) > 3.0f) continue;
                if (o == r && (!std::isfinite(q.s) || distance_along(q.s, p.s, length, closed) < d + 2.0f)) continue;
                if (std::fabs(t.x * dx + t.y * dz) > d * 0.70710677f) continue;
                const float mid = (d + p.width / 2.0f - q.width / 2.0f) / 2.0f;
                float& side = lh.x * dx + lh.y * dz > 0.0f ? out[i].left : out[i].right;
                side = std::min(side, mid);
            }
        }
    }
    return out;
}

// Unsigned 64-bit draws turned into floats by hand, so the roads are the same everywhere.
struct Draws {
    std::mt19937_64 rng;
    float in(float lo, float hi) { return lo + (hi - lo) * static_cast<float>(rng() >> 40) / 16777216.0f; }
};

TEST(JunctionLimits, SharedLookupEqualsAPlainLoop) {
    Workers pool(2);
    for (std::uint64_t seed = 1; seed <= 3; ++seed) {
        SCOPED_TRACE(seed);
        Draws draw{std::mt19937_64(seed)};
        std::vector<Road> roads(6);
        for (Road& road : roads) {
            road.closed = draw.in(0.0f, 1.0f) < 0.3f;
            const int points = 3 + static_cast<int>(draw.in(0.0f, 1.99f));
            for (int k = 0; k < points; ++k) {
                road.points.push_back(CtrlPt{Vec3{draw.in(0.0f, 160.0f), draw.in(0.0f, 6.0f), draw.in(0.0f, 160.0f)},
                                             draw.in(4.0f, 15.0f), draw.in(-8.0f, 8.0f), std::nullopt});
            }
        }
        std::vector<std::vector<RoadSample>> lists = sample_all_roads_1m(roads);
        lists[0][5].s = std::nanf("");  // an own point without a distance along the road
        lists[1][7].pos.x = std::nanf("");
        const Lists spans(lists.begin(), lists.end());
        const NeighbourCells cells = build_neighbour_cells(neighbour_points_of_roads(spans));
        std::size_t limited = 0;  // the roads must meet, or nothing is compared
        for (std::size_t r = 0; r < roads.size(); ++r) {
            SCOPED_TRACE(r);
            Lists others;
            for (std::size_t o = 0; o < lists.size(); ++o) {
                if (o != r) others.emplace_back(lists[o]);
            }
            const std::vector<LimitPair> plain = plain_junction_limits(lists, r, roads[r].closed);
            for (const LimitPair& l : plain) limited += std::isfinite(l.left) + std::isfinite(l.right);
            const auto r32 = static_cast<std::uint32_t>(r);
            for (const std::vector<LimitPair>& got :
                 {junction_limits(cells, r32, lists[r], roads[r].closed),
                  junction_limits(cells, r32, lists[r], roads[r].closed, &pool),
                  junction_limits(lists[r], roads[r].closed, others)}) {
                ASSERT_EQ(got.size(), plain.size());
                for (std::size_t i = 0; i < plain.size(); ++i) {
                    ASSERT_EQ(got[i].left, plain[i].left) << i;
                    ASSERT_EQ(got[i].right, plain[i].right) << i;
                }
            }
        }
        EXPECT_GT(limited, 500u);
    }
}

TEST(OuterLimits, NeighboursNeverReachInsideTheAsphalt) {
    struct Case {
        const char* name;
        float curvature, junction, expected;
    };
    const Case cases[] = {
        {"no limits", kInf, kInf, kInf},
        {"junction", kInf, 15.0f, 15.0f},
        {"junction inside the asphalt edge", kInf, 3.0f, 5.0f},
        {"tight bend cuts the asphalt", 4.0f, kInf, 4.0f},
        {"bend tighter than the junction", 7.5f, 15.0f, 7.5f},
    };
    const std::vector<RoadSample> s = straight_samples(0, 10.0f);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<LimitPair> curvature{{c.curvature, kInf}}, junction{{c.junction, kInf}};
        const std::vector<LimitPair> out = outer_limits(curvature, junction, s);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].left, c.expected);
        EXPECT_EQ(out[0].right, kInf);
    }
}

TEST(FoldFreeLimits, StopShortOfWhereConsecutiveCrossSectionsMeet) {
    // On a circle the cross-section lines are radii: consecutive ones meet at the centre.
    struct Case {
        const char* name;
        std::vector<RoadSample> samples;
        bool closed;
        float left, right;  // expected at every sample from limits of `before`
        LimitPair before;
    };
    std::vector<RoadSample> nan_left = arc_samples(2.0f, 6, 10.0f, true);
    for (RoadSample& s : nan_left) s.left = Vec3{std::nanf("")};
    const Case cases[] = {
        {"left bend of radius 2", arc_samples(2.0f, 6, 10.0f, true), false, 1.8f, kInf, {}},
        {"right bend of radius 2", arc_samples(2.0f, 6, 10.0f, false), false, kInf, 1.8f, {}},
        {"nearer limits stay", arc_samples(2.0f, 6, 10.0f, true), false, 1.0f, 3.0f, {1.0f, 3.0f}},
        {"straight", straight_samples(6, 10.0f), false, kInf, kInf, {}},
        {"NaN axes", nan_left, false, kInf, kInf, {}},
        // Radius 10: the curvature window's 7.5 m is nearer than 9 m.
        {"constant bend", arc_samples(10.0f, 6, 10.0f, true), false, 7.5f, kInf, {7.5f, kInf}},
        {"closed circle of radius 2", circle_samples(2.0f, 12, 10.0f), true, 1.8f, kInf, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<LimitPair> l(c.samples.size(), c.before);
        narrow_limits_to_fold_free(c.samples, c.closed, l);
        for (const LimitPair& p : l) {
            if (std::isinf(c.left)) EXPECT_EQ(p.left, kInf); else EXPECT_NEAR(p.left, c.left, 1e-4f);
            if (std::isinf(c.right)) EXPECT_EQ(p.right, kInf); else EXPECT_NEAR(p.right, c.right, 1e-4f);
        }
    }

    // A closed road's seam sample takes the nearer of its two limits at both of its copies.
    std::vector<RoadSample> seam = circle_samples(20.0f, 40, 4.0f);
    seam[1].pos -= seam[1].tangent * 1.5f;  // a kink just after the seam
    std::vector<LimitPair> open(seam.size()), closed(seam.size());
    narrow_limits_to_fold_free(seam, false, open);
    narrow_limits_to_fold_free(seam, true, closed);
    ASSERT_NE(open[0].left, open.back().left);
    for (const LimitPair& l : {closed[0], closed.back()}) {
        EXPECT_EQ(l.left, std::min(open[0].left, open.back().left));
        EXPECT_EQ(l.right, kInf);
    }
}

TEST(NeighbourCells, CellsSaturateAndSkipNonFinitePoints) {
    EXPECT_EQ(neighbour_cell(39.9f), 1);
    EXPECT_EQ(neighbour_cell(-0.1f), -1);
    EXPECT_EQ(neighbour_cell(1e30f), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(neighbour_cell(-1e30f), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(neighbour_cell(std::nanf("")), 0);

    std::vector<RoadSample> own = straight_samples(2, 4.0f);
    own[1].pos.x = std::nanf("");
    std::vector<RoadSample> other = straight_samples(1, 4.0f, {50.0f, 0.0f, 0.0f});
    other[0].width = kInf;
    // A road whose nearest point lies 121.5 m beyond the box of the first cannot reach it.
    const std::vector<RoadSample> far = straight_samples(5, 4.0f, {0.0f, 0.0f, 123.5f});
    const std::vector<RoadSample> near = straight_samples(5, 4.0f, {0.0f, 0.0f, 122.5f});
    const Lists others{other, far, near};
    const std::vector<NeighbourPoint> points = neighbour_points(own, others);
    ASSERT_EQ(points.size(), 9u);
    for (std::size_t i = 0; i < points.size(); ++i) EXPECT_EQ(points[i].road, i < 2 ? 0u : i < 3 ? 1u : 3u) << i;
    EXPECT_EQ(points[1].s, 2.0f);
    EXPECT_EQ(points[3].z, 122.5f);
    EXPECT_EQ(neighbour_points_of_roads(Lists{own, far}).size(), 8u);

    const NeighbourCells cells = build_neighbour_cells(std::span(points).first(3));
    ASSERT_EQ(cells.rows.size(), 1u);
    ASSERT_EQ(cells.cells.size(), 2u);  // x = 0 and x = 50 share the row z in [0, 20)
    EXPECT_EQ(cells.cells[0].cx, 0);
    EXPECT_EQ(cells.cells[1].cx, 2);
    EXPECT_EQ(cells.cells[0].end - cells.cells[0].begin, 2u);
    EXPECT_EQ(cells.cells[0].z1, 2.0f);
}

// Points grouped by cell, cells by row then column, each cell's points in the order of
// their index, whatever the order the roads visit the cells in: roads that leave a cell
// and come back, and single points scattered at random.
TEST(NeighbourCells, CellsHoldTheirPointsInIndexOrder) {
    std::vector<NeighbourPoint> points;
    for (int k = 0; k < 300; ++k) {  // a road zigzagging across a cell border
        const float x = 15.0f + 10.0f * std::sin(0.2f * static_cast<float>(k));
        points.push_back(NeighbourPoint{0, static_cast<float>(k), x, 0.5f * static_cast<float>(k), 8.0f, 0.0f});
    }
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> at(-100.0f, 100.0f);
    for (int k = 0; k < 300; ++k) points.push_back(NeighbourPoint{1, 0.0f, at(rng), at(rng), 8.0f, 0.0f});

    const NeighbourCells cells = build_neighbour_cells(points);
    ASSERT_EQ(cells.points.size(), points.size());
    std::vector<std::tuple<std::int32_t, std::int32_t, std::size_t>> want;
    for (std::size_t i = 0; i < points.size(); ++i) want.emplace_back(neighbour_cell(points[i].z), neighbour_cell(points[i].x), i);
    std::sort(want.begin(), want.end());
    std::size_t k = 0;
    for (const NeighbourCells::Row& row : cells.rows) {
        for (std::uint32_t c = row.begin; c < row.end; ++c) {
            const NeighbourCells::Cell& cell = cells.cells[c];
            for (std::uint32_t p = cell.begin; p < cell.end; ++p, ++k) {
                ASSERT_LT(k, want.size());
                const auto [cz, cx, index] = want[k];
                EXPECT_EQ(row.cz, cz);
                EXPECT_EQ(cell.cx, cx);
                EXPECT_EQ(std::memcmp(&cells.points[p], &points[index], sizeof(NeighbourPoint)), 0) << k;
            }
        }
    }
    EXPECT_EQ(k, points.size());
}

TEST(LoftSide, SpanOfTheSetStretchesGivesTheFullLoft) {
    const Road road = plain_road();
    const std::vector<RoadSample> s = arc_samples(30.0f, 40, 8.0f, true);
    const SectionContext ctx = make_section_context(road, s, {});
    const auto profile = [](std::size_t i, const RoadSample& smp) {
        return std::array<Vec2, 3>{Vec2{smp.width + 0.1f * static_cast<float>(i), 0.5f}, Vec2{smp.width, 0.0f},
                                   Vec2{smp.width / 2.0f, 0.0f}};
    };
    std::vector<LimitPair> limits(s.size(), LimitPair{20.0f, 6.0f});
    for (const char* bits : {"0000110111000000000000000000000000000100", "1000000000000000000000000000000000000001",
                             "0000000000000000000000000000000000000000"}) {
        SCOPED_TRACE(bits);
        std::vector<std::uint8_t> mask;
        for (const char* c = bits; *c; ++c) mask.push_back(*c == '1');
        for (int side = 0; side < 2; ++side) {
            EXPECT_EQ(loft_side(ctx, mask, side, profile, limits, 2.0f, 3.0f),
                      loft_profiles_road(s, mask, profile, side == 1, limits, 2.0f, 3.0f));
        }
    }
}

// ---- Whole builds ----

std::vector<std::tuple<std::string, std::string, std::string>> summary(const std::vector<SceneMesh>& items) {
    std::vector<std::tuple<std::string, std::string, std::string>> out;
    for (const SceneMesh& m : items) {
        out.emplace_back(m.object, m.physics.value_or("-"), std::get<SingleMaterial>(m.material).colour.name);
    }
    return out;
}

TEST(RoadSectionMeshes, ItemsInTheirFixedOrder) {
    Road road = plain_road(RoadKind::Main, true, true);
    Style st;
    st.left = Side{Verge::Grass, 8.0f, Barrier::Concrete, 3.0f};
    st.right = Side{Verge::Sand, 5.0f, Barrier::Armco, 3.0f};
    road.profile.style = st;
    const std::vector<RoadSample> s = straight_samples(60, 10.0f);
    using T = std::tuple<std::string, std::string, std::string>;
    const std::vector<T> expected{
        {"road", "ROAD", "asphalt_dark"}, {"verge", "GRASS", "grass"},      {"verge", "SAND", "sand"},
        {"barrier", "WALL", "concrete"},  {"barrier", "WALL", "metal"},     {"posts", "-", "metal"},
        {"paint", "-", "paint_white"},
    };
    EXPECT_EQ(summary(build_road_section_meshes(road, s, {})), expected);

    // Fewer than two samples build nothing; two build no kerbs.
    EXPECT_TRUE(build_road_section_meshes(road, std::span(s).first(0), {}).empty());
    EXPECT_TRUE(build_road_section_meshes(road, std::span(s).first(1), {}).empty());
    Road kerbed = plain_road(RoadKind::Main, true, false);
    const std::vector<RoadSample> two = arc_samples(10.0f, 1, 10.0f, true);
    for (const SceneMesh& m : build_road_section_meshes(kerbed, two, {})) {
        EXPECT_NE(m.object, "kerb");
        EXPECT_NE(m.object, "sausage");
    }
}

TEST(RoadSectionMeshes, PitRoadLiesOneCentimetreHigher) {
    Road main = plain_road(RoadKind::Main, false, true);
    Road pit = plain_road(RoadKind::Pit, false, true);
    const std::vector<RoadSample> s = straight_samples(30, 10.0f);
    const std::vector<SceneMesh> a = build_road_section_meshes(main, s, {});
    const std::vector<SceneMesh> b = build_road_section_meshes(pit, s, {});
    ASSERT_EQ(summary(a), summary(b));
    for (std::size_t k = 0; k < a.size(); ++k) {
        ASSERT_EQ(a[k].mesh.vertices.size(), b[k].mesh.vertices.size());
        for (std::size_t v = 0; v < a[k].mesh.vertices.size(); ++v) {
            EXPECT_EQ(a[k].mesh.vertices[v].pos.y + 0.01f, b[k].mesh.vertices[v].pos.y);
        }
    }
}

TEST(RoadSectionMeshes, ParallelRoadsStopEachOtherHalfway) {
    Road road = plain_road();
    road.profile.verge_m = 20.0f;  // grass to 25 m, then concrete: would reach 25.3 m
    road.profile.wall = true;
    const std::vector<RoadSample> a = straight_samples(200, 10.0f);
    const std::vector<RoadSample> b = straight_samples(200, 10.0f, {30.0f, 0.0f, 0.0f});
    const Lists others{b};
    const std::vector<SceneMesh> items = build_road_section_meshes(road, a, others);
    const SceneMesh* verge = find_item(items, "verge", "grass");
    ASSERT_NE(verge, nullptr);
    EXPECT_EQ(extent_of(verge->mesh, true).x1, 15.0f);
    EXPECT_EQ(extent_of(verge->mesh, false, true).x0, -25.0f);  // nothing beside on the right
    // The wall does not fit on the left; it stands on the right only.
    const SceneMesh* wall = find_item(items, "barrier", "concrete");
    ASSERT_NE(wall, nullptr);
    EXPECT_EQ(extent_of(wall->mesh).x1, -25.0f);
}

TEST(RoadSectionMeshes, NothingReachesPastTheInsideOfATightBend) {
    // Left bend of radius 10: nothing may come nearer than 2.5 m to the centre (10, 0, 0).
    Road road = plain_road(RoadKind::Main, true, true);
    road.profile.wall = true;
    const std::vector<RoadSample> s = arc_samples(10.0f, 40, 10.0f, true);
    const std::vector<SceneMesh> items = build_road_section_meshes(road, s, {});
    ASSERT_FALSE(items.empty());
    for (const SceneMesh& m : items) {
        SCOPED_TRACE(m.object);
        for (std::uint32_t i : m.mesh.indices) {
            const Vec3 p = m.mesh.vertices[i].pos;
            EXPECT_GE(std::hypot(p.x - 10.0f, p.z), 2.5f - 1e-3f);
        }
    }
}

// Every item of a dressed track: a closed main road through every style, with run-off, a
// parallel pit road and a shortcut across.
std::vector<Road> dressed_track() {
    Road main;
    main.kind = RoadKind::Main;
    main.closed = true;
    main.profile = default_profile();
    main.profile.runoff = Runoff{Verge::Gravel, 1.0f, 3.0f};
    const Vec3 course[] = {{0, 0, 0},     {0, 0, 200},   {25, 0, 250},  {100, 0, 270},  {200, 0, 250},
                           {240, 0, 180}, {215, 0, 110}, {260, 0, 40},  {200, 0, -40},  {100, 0, -60},
                           {30, 0, -40}};
    for (const Vec3& p : course) main.points.push_back(CtrlPt{p, 12.0f, 0.0f, std::nullopt});
    main.points[3].bank_deg = 4.0f;

    using test::style_of;
    main.points[1].style = style_of({Verge::Gravel, 6.0f, Barrier::Armco, 3.0f},
                                    {Verge::Sand, 5.0f, Barrier::Tyres, 3.0f}, KerbStyle::BlueWhite,
                                    KerbShape::Sausage);
    main.points[4].style = style_of({Verge::AsphaltGravel, 10.0f, Barrier::Fence, 3.0f},
                                    {Verge::PaintedRed, 4.0f, Barrier::WallAndFence, 3.0f}, KerbStyle::YellowBlack,
                                    KerbShape::Raised);
    main.points[6].style = style_of({Verge::Dirt, 3.0f, Barrier::Concrete, 3.0f},
                                    {Verge::Astroturf, 2.0f, Barrier::None, 3.0f}, KerbStyle::GreenWhite,
                                    KerbShape::Baguette);
    main.points[8].style = style_of({Verge::Runoff, 6.0f, Barrier::Armco, 3.0f},
                                    {Verge::PaintedGreen, 6.0f, Barrier::Concrete, 3.0f}, KerbStyle::RedWhite,
                                    KerbShape::Flat, true);

    Road pit;
    pit.kind = RoadKind::Pit;
    pit.profile = default_profile();
    for (const Vec3& p : {Vec3{-18, 0, 10}, Vec3{-18, 0, 100}, Vec3{-18, 0, 190}}) {
        pit.points.push_back(CtrlPt{p, 8.0f, 0.0f, std::nullopt});
    }
    Road shortcut;
    shortcut.kind = RoadKind::Shortcut;
    shortcut.profile = default_profile();
    for (const Vec3& p : {Vec3{0, 0, 100}, Vec3{120, 0, 110}, Vec3{240, 0, 180}}) {
        shortcut.points.push_back(CtrlPt{p, 10.0f, 0.0f, std::nullopt});
    }
    return {main, pit, shortcut};
}

// A closed stadium of about 2.8 km (straights along z at x = 0 and x = 380, half circles of
// radius 190 at the ends), 12 m wide, and a pit lane 10 m wide on its inside whose ends lie
// 28 m from the main straight's centre line. Once joined, each end is kept beside its taper
// (17 m from it, more than 1.5 x the lane's width), so the lane leaves the taper sideways in
// a hairpin of under 4 m radius: sharper there than the curvature window measures.
std::vector<Road> sharp_pit_join_track() {
    Road main;
    main.kind = RoadKind::Main;
    main.closed = true;
    main.profile = default_profile();
    std::vector<Vec3> course;
    for (int z = 0; z <= 800; z += 100) course.push_back({0.0f, 0.0f, static_cast<float>(z)});
    for (int k = 1; k < 8; ++k) {
        const float a = 3.1415927f * static_cast<float>(k) / 8.0f;
        course.push_back({190.0f - 190.0f * std::cos(a), 0.0f, 800.0f + 190.0f * std::sin(a)});
    }
    for (int z = 800; z >= 0; z -= 100) course.push_back({380.0f, 0.0f, static_cast<float>(z)});
    for (int k = 1; k < 8; ++k) {
        const float a = 3.1415927f * static_cast<float>(k) / 8.0f;
        course.push_back({190.0f + 190.0f * std::cos(a), 0.0f, -190.0f * std::sin(a)});
    }
    for (const Vec3& p : course) main.points.push_back(CtrlPt{p, 12.0f, 0.0f, std::nullopt});
    Road pit;
    pit.kind = RoadKind::Pit;
    pit.profile = default_profile();
    const float xs[] = {28.0f, 26.0f, 24.0f, 26.0f, 28.0f};
    for (int i = 0; i < 5; ++i) {
        pit.points.push_back(CtrlPt{Vec3{xs[i], 0.0f, 200.0f + 150.0f * static_cast<float>(i)}, 10.0f, 0.0f,
                                    std::nullopt});
    }
    return join_pit_lanes_to_track(std::vector<Road>{main, pit});
}

// The roads of a fixture track as the resolved copy has them: pit lanes joined, shortcut
// ends snapped.
std::vector<Road> resolved_roads(std::vector<Road> roads) {
    std::vector<Road> out = join_pit_lanes_to_track(roads);
    snap_shortcut_ends_to_main_road(out);
    return out;
}

// The items of every road of a track, each built against the samples of all the others.
std::vector<std::vector<SceneMesh>> dress_track(const std::vector<Road>& roads) {
    const std::vector<std::vector<RoadSample>> lists = sample_all_roads_1m(roads);
    std::vector<std::vector<SceneMesh>> out;
    for (std::size_t r = 0; r < roads.size(); ++r) {
        Lists others;
        for (std::size_t o = 0; o < lists.size(); ++o) {
            if (o != r) others.emplace_back(lists[o]);
        }
        out.push_back(build_road_section_meshes(roads[r], lists[r], others));
    }
    return out;
}

// Triangles of a mesh whose geometric normal points down.
std::size_t facing_down(const MeshData& mesh) {
    std::size_t count = 0;
    for (std::size_t t = 0; t + 2 < mesh.indices.size(); t += 3) {
        const Vec3 a = mesh.vertices[mesh.indices[t]].pos;
        const Vec3 b = mesh.vertices[mesh.indices[t + 1]].pos;
        const Vec3 c = mesh.vertices[mesh.indices[t + 2]].pos;
        count += glm::cross(b - a, c - a).y < 0.0f;
    }
    return count;
}

TEST(RoadSectionMeshes, EveryItemOfADressedTrackIsSound) {
    struct Track {
        const char* name;
        std::vector<Road> roads;
    };
    const Track tracks[] = {
        {"dressed track as drawn", dressed_track()},
        {"dressed track resolved", resolved_roads(dressed_track())},
        {"pit lane joined at a sharp angle", sharp_pit_join_track()},
    };
    std::set<std::string> objects, physics;
    for (const Track& track : tracks) {
        SCOPED_TRACE(track.name);
        for (const std::vector<SceneMesh>& items : dress_track(track.roads)) {
            for (const SceneMesh& m : items) {
                SCOPED_TRACE(m.object);
                objects.insert(m.object);
                physics.insert(m.physics.value_or("-"));
                ASSERT_FALSE(m.mesh.indices.empty());
                EXPECT_EQ(m.mesh.indices.size() % 3, 0u);
                for (std::uint32_t i : m.mesh.indices) ASSERT_LT(i, m.mesh.vertices.size());
                for (const Vertex& v : m.mesh.vertices) {
                    for (float f : {v.pos.x, v.pos.y, v.pos.z, v.uv.x, v.uv.y, v.tangent.x, v.tangent.y, v.tangent.z}) {
                        ASSERT_TRUE(std::isfinite(f));
                    }
                    ASSERT_NEAR(glm::length(v.normal), 1.0f, 1e-4f);
                }
                // The surfaces one drives and stands on never turn over.
                if (m.object == "road" || m.object == "kerb" || m.object == "verge") {
                    EXPECT_EQ(facing_down(m.mesh), 0u);
                }
            }
        }
    }
    EXPECT_EQ(objects, (std::set<std::string>{"road", "kerb", "sausage", "verge", "barrier", "posts", "paint"}));
    EXPECT_EQ(physics, (std::set<std::string>{"ROAD", "KERB", "GRASS", "SAND", "WALL", "-"}));
}

// A closed loop of awkward coordinates 1 km from the origin, 12 m wide, its start in a bend (kerbs there), with
// an armco on the left and a concrete wall on the right; with `style_changes`, point 0
// starts a style whose verges are narrower than those of the style in force at the end, as
// a loop dressed stretch by stretch has it.
Road awkward_loop(bool style_changes) {
    Road road;
    road.kind = RoadKind::Main;
    road.closed = true;
    road.profile = default_profile();
    const Vec3 course[] = {{159.35843f, 0.0f, -150.30045f}, {175.11664f, 0.0f, -110.010826f},
                           {179.63536f, 0.0f, -59.155006f}, {139.20804f, 0.0f, -17.529175f},
                           {68.95076f, 0.0f, -9.475122f},   {-9.552994f, 0.0f, -96.75153f},
                           {-23.341476f, 0.0f, -215.84396f}, {95.86827f, 0.0f, -205.29999f}};
    // A kilometre out, where the first and the last sample round apart.
    for (const Vec3& p : course) road.points.push_back(CtrlPt{p + Vec3{1000.0f, 0.0f, 0.0f}, 12.0f, 0.0f, std::nullopt});
    using test::style_of;
    road.profile.style = style_of({Verge::Grass, 4.0f, Barrier::Armco, 3.0f}, {Verge::Gravel, 3.0f, Barrier::Concrete, 3.0f});
    if (style_changes) {
        road.points[0].style = style_of({Verge::Grass, 2.0f, Barrier::Armco, 3.0f},
                                        {Verge::Gravel, 1.5f, Barrier::Concrete, 3.0f});
        road.points[4].style = style_of({Verge::Grass, 7.0f, Barrier::Armco, 3.0f},
                                        {Verge::Gravel, 6.0f, Barrier::Concrete, 3.0f});
    }
    return road;
}

// The sampler evaluates a loop's last sample apart from its first, a rounding away, and a
// style that point 0 starts was not in force at the last sample: both left a crack at the
// start of every closed lap (a wheel there, or the fast lane's first point, found no
// ROAD). Every part lofted across the seam ends on the vertices it starts from.
TEST(RoadSectionMeshes, ClosedLoopSeamHasNoCrack) {
    for (const bool style_changes : {false, true}) {
        SCOPED_TRACE(style_changes ? "a style starts at point 0" : "one style all round");
        const Road road = awkward_loop(style_changes);
        const std::vector<RoadSample> samples = sample_road_by_arc_length(road, 1.0f);
        ASSERT_GT(samples.size(), 100u);
        Workers pool(2);
        const std::vector<SceneMesh> alone = build_road_section_meshes(road, samples, {});
        const std::vector<SceneMesh> tracked =
            build_all_road_section_meshes(std::span<const Road>(&road, 1), std::span(&samples, 1), pool);
        for (const std::vector<SceneMesh>* items : {&alone, &tracked}) {
            std::set<std::string> seamed;
            for (const SceneMesh& m : *items) {
                if (m.object == "posts") continue;  // boxes standing at marks, not lofted
                SCOPED_TRACE(m.object + " " + material_key(m.material));
                const auto [first, last] = test::seam_vertices(m.mesh, samples.front());
                EXPECT_EQ(first, last);
                if (!first.empty()) seamed.insert(m.object);
            }
            EXPECT_EQ(seamed, (std::set<std::string>{"road", "kerb", "verge", "barrier", "paint"}));
        }
    }
}

TEST(RoadSectionMeshes, SharplyJoinedPitLaneAsphaltNeverFolds) {
    const std::vector<Road> roads = sharp_pit_join_track();
    ASSERT_EQ(roads[1].points.size(), 21u);  // both ends kept beside their tapers
    const std::vector<SceneMesh> items = dress_track(roads)[1];
    const SceneMesh* asphalt = find_item(items, "road", "asphalt_dark");
    ASSERT_NE(asphalt, nullptr);
    EXPECT_EQ(facing_down(asphalt->mesh), 0u);
    // Seen from above, the cross-section at a sample never crosses the one at the next: each
    // quad's four vertices are sample j's left and right, then sample j + 1's.
    const auto side = [](Vec3 a, Vec3 b, Vec3 p) { return (b.x - a.x) * (p.z - a.z) - (b.z - a.z) * (p.x - a.x); };
    const VertexList& v = asphalt->mesh.vertices;
    std::size_t crossing = 0;
    for (std::size_t q = 0; q + 3 < v.size(); q += 4) {
        const Vec3 a0 = v[q].pos, a1 = v[q + 1].pos, b0 = v[q + 2].pos, b1 = v[q + 3].pos;
        crossing += side(a0, a1, b0) * side(a0, a1, b1) < 0.0f && side(b0, b1, a0) * side(b0, b1, a1) < 0.0f;
    }
    EXPECT_EQ(crossing, 0u);
}

// Items equal to the byte: names, materials, every vertex's bits and the indices.
void expect_same_items(const std::vector<SceneMesh>& got, const std::vector<SceneMesh>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(got[k].object, want[k].object);
        EXPECT_EQ(got[k].physics, want[k].physics);
        EXPECT_EQ(std::get<SingleMaterial>(got[k].material).colour.name,
                  std::get<SingleMaterial>(want[k].material).colour.name);
        const MeshData& got_mesh = geometry_of(got[k]);
        const MeshData& want_mesh = geometry_of(want[k]);
        ASSERT_EQ(got_mesh.vertices.size(), want_mesh.vertices.size());
        EXPECT_EQ(std::memcmp(got_mesh.vertices.data(), want_mesh.vertices.data(),
                              want_mesh.vertices.size() * sizeof(Vertex)),
                  0);
        EXPECT_EQ(got_mesh.indices, want_mesh.indices);
    }
}

TEST(RoadSectionMeshes, AllRoadsOnWorkersGiveTheRoadByRoadBytes) {
    Workers sequential(0), parallel(3);
    struct Case {
        const char* name;
        std::vector<Road> roads;
    };
    const Case cases[] = {
        {"dressed track", dressed_track()},
        {"many short streets", test::short_road_grid(4, 5, 80.0f)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::vector<RoadSample>> lists = sample_all_roads_1m(c.roads);
        std::vector<SceneMesh> want;
        for (std::size_t r = 0; r < c.roads.size(); ++r) {
            if (c.roads[r].points.size() < 2) continue;
            Lists others;
            for (std::size_t o = 0; o < lists.size(); ++o) {
                if (o != r) others.emplace_back(lists[o]);
            }
            for (SceneMesh& m : build_road_section_meshes(c.roads[r], lists[r], others)) want.push_back(std::move(m));
        }
        ASSERT_GT(want.size(), c.roads.size());
        expect_same_items(build_all_road_section_meshes(c.roads, lists, sequential), want);
        expect_same_items(build_all_road_section_meshes(c.roads, lists, parallel), want);
    }
}

// A file can pile thousands of roads onto one spot, and the junction searches grow with the
// square of the pile (a thousand 20 m roads took most of a minute). Past the bound on the
// points they look at, the roads left, in road order, are dressed as if alone.
// The bound counts, for every finite sample, the points of the cells within 6 cells of its
// own on both axes. Consecutive samples are looked up by the cell of the one before where
// they stay inside it: walked across cell borders, just short of them, through -0 and out
// to where the cell coordinates saturate, the count is that of a plain loop.
TEST(JunctionSearchPoints, CountEveryPointInTheCellsWithinReach) {
    const float below20 = std::nextafter(20.0f, 0.0f), below_minus20 = std::nextafter(-20.0f, -100.0f);
    const std::vector<std::array<float, 2>> walk = {
        {0.0f, 0.0f},       {below20, 5.0f},    {20.0f, 5.0f},       {39.9f, below20},   {40.0f, 20.0f},
        {-0.0f, -0.0f},     {-1e-40f, 3.0f},    {-20.0f, -20.0f},    {below_minus20, 1.0f}, {-120.0f, 119.99f},
        {-121.0f, 140.0f},  {261.0f, -139.0f},  {2.0e11f, 7.0f},     {2.0e11f, 8.0f},    {-3.0e12f, -2.0e11f},
        {std::nanf(""), 4.0f}, {130.0f, 0.0f},  {below20, 0.0f},     {-0.0f, below20},   {19.5f, -0.0f},
    };
    std::vector<RoadSample> own;
    for (const auto& [x, z] : walk) {
        RoadSample s;
        s.pos = Vec3{x, 0.0f, z};
        s.tangent = Vec3{0.0f, 0.0f, 1.0f}, s.left = Vec3{1.0f, 0.0f, 0.0f}, s.up = Vec3{0.0f, 1.0f, 0.0f};
        s.width = 8.0f;
        own.push_back(s);
    }
    std::vector<RoadSample> other;
    for (int k = -40; k <= 40; ++k) {
        RoadSample s = own[0];
        s.pos = Vec3{9.7f * static_cast<float>(k), 0.0f, 3.1f * static_cast<float>(k % 17)};
        other.push_back(s);
        s.pos = Vec3{2.0e11f + static_cast<float>(k) * 1.0e5f, 0.0f, 5.0f};
        other.push_back(s);
    }
    const Lists lists{own, other};
    const std::vector<NeighbourPoint> points = neighbour_points_of_roads(lists);
    const NeighbourCells cells = build_neighbour_cells(points);
    std::uint64_t plain = 0;
    for (const RoadSample& s : own) {
        if (!sample_is_finite(s)) continue;
        const std::int64_t cx = neighbour_cell(s.pos.x), cz = neighbour_cell(s.pos.z);
        for (const NeighbourPoint& q : points) {
            plain += std::abs(neighbour_cell(q.x) - cx) <= 6 && std::abs(neighbour_cell(q.z) - cz) <= 6 ? 1 : 0;
        }
    }
    ASSERT_GT(plain, 100u);
    EXPECT_EQ(junction_search_points(cells, own), plain);
}

TEST(RoadSectionMeshes, RoadsPastTheJunctionSearchBoundKeepNoJunctionLimits) {
    // Straight roads side by side, 16 m apart: each one's verges stop halfway to the next,
    // and none meets itself (which a road alone would still see).
    std::vector<Road> roads;
    for (int k = 0; k < 4; ++k) {
        Road road;
        road.profile = default_profile();
        const float x = 16.0f * static_cast<float>(k);
        road.points = {CtrlPt{Vec3{x, 0.0f, 0.0f}, 8.0f, 0.0f, std::nullopt},
                       CtrlPt{Vec3{x, 0.0f, 100.0f}, 8.0f, 0.0f, std::nullopt}};
        roads.push_back(road);
    }
    const std::vector<std::vector<RoadSample>> lists = sample_all_roads_1m(roads);
    const Lists all(lists.begin(), lists.end());
    const NeighbourCells cells = build_neighbour_cells(neighbour_points_of_roads(all));
    const std::uint64_t first = junction_search_points(cells, lists[0]);
    const std::uint64_t second = junction_search_points(cells, lists[1]);
    ASSERT_GT(first, 0u);
    ASSERT_GT(second, 0u);

    std::vector<SceneMesh> want;
    for (std::size_t r = 0; r < roads.size(); ++r) {
        Lists others;
        for (std::size_t o = 0; r == 0 && o < lists.size(); ++o) {
            if (o != r) others.emplace_back(lists[o]);
        }
        for (SceneMesh& m : build_road_section_meshes(roads[r], lists[r], others)) want.push_back(std::move(m));
    }
    Workers workers(2);
    // Road 0 fits the bound, road 1 would pass it.
    expect_same_items(build_all_road_section_meshes(roads, lists, workers, first + second - 1), want);
    // Alone, road 1 reaches over road 0's verge, 12 m to its left; beside it, only 8 m.
    const auto leftmost = [](const std::vector<SceneMesh>& items) {
        float x = std::numeric_limits<float>::infinity();
        for (const SceneMesh& m : items) {
            for (const Vertex& v : m.mesh.vertices) x = std::min(x, v.pos.x);
        }
        return x;
    };
    const Lists beside{lists[0], lists[2], lists[3]};
    EXPECT_LT(leftmost(build_road_section_meshes(roads[1], lists[1], {})), 5.0f);
    EXPECT_GT(leftmost(build_road_section_meshes(roads[1], lists[1], beside)), 7.5f);
    EXPECT_GT(kMaxJunctionSearchPoints, 1000 * (first + second));
}

// The meshes of `meshes` raised by `lift`, as scene items: what the editor's cache gives.
std::vector<SceneMesh> lifted(std::vector<SceneMesh> meshes, float lift) {
    for (SceneMesh& m : meshes) raise_mesh(m.mesh, lift);
    return meshes;
}

// Scene items equal to the byte to meshes: materials, every vertex's bits and the indices.
void expect_same_items(const std::vector<SceneItem>& got, const std::vector<SceneMesh>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(std::get<SingleMaterial>(got[k].material).colour.name,
                  std::get<SingleMaterial>(want[k].material).colour.name);
        ASSERT_EQ(got[k].mesh->vertices.size(), want[k].mesh.vertices.size());
        EXPECT_EQ(std::memcmp(got[k].mesh->vertices.data(), want[k].mesh.vertices.data(),
                              want[k].mesh.vertices.size() * sizeof(Vertex)),
                  0);
        EXPECT_EQ(got[k].mesh->indices, want[k].mesh.indices);
    }
}

// The editor and the export keep every road's items between builds: through a run of
// edits, each build with a cache gives the bytes of a build without one (the editor's
// raised by its lift), whether a road was rebuilt, kept or handed back, a neighbour's
// junction limits moved or the roads' indices shifted; and both caches hand a kept road's
// meshes back themselves, not copies.
TEST(RoadSectionMeshes, KeptItemsGiveTheBytesOfAFreshBuild) {
    Workers parallel(3), sequential(0);
    std::vector<Road> roads = test::short_road_grid(3, 4, 80.0f);
    SectionMeshCache meshes;
    SectionItemCache items;
    std::vector<SceneItem> last;
    std::vector<SceneMesh> last_exported;
    const auto build = [&](const char* step, float lift = 0.02f) {
        SCOPED_TRACE(step);
        const std::vector<std::vector<RoadSample>> lists = sample_all_roads_1m(roads);
        const std::vector<SceneMesh> fresh = build_all_road_section_meshes(roads, lists, sequential);
        std::vector<SceneMesh> exported =
            build_all_road_section_meshes(roads, lists, parallel, kMaxJunctionSearchPoints, &meshes);
        expect_same_items(exported, fresh);
        std::vector<SceneItem> got =
            build_all_road_section_items(roads, lists, parallel, kMaxJunctionSearchPoints, items, lift);
        expect_same_items(got, lifted(fresh, lift));
        std::size_t shared = 0, shared_exported = 0;
        for (std::size_t k = 0; k < std::min(got.size(), last.size()); ++k) shared += got[k].mesh.same(last[k].mesh);
        for (std::size_t k = 0; k < std::min(exported.size(), last_exported.size()); ++k) {
            EXPECT_TRUE(exported[k].shared && exported[k].mesh.vertices.empty()) << "kept, so shared";
            shared_exported += exported[k].shared == last_exported[k].shared;
        }
        // A lift of the editor's own keeps nothing of its cache: the export's has none.
        if (lift == 0.02f) {
            EXPECT_EQ(shared_exported, shared);
        }
        last = std::move(got);
        last_exported = std::move(exported);
        return shared;
    };
    const auto kept = [](const auto& cache) {
        std::size_t n = 0;
        for (const auto& entry : cache.roads) n += entry && entry->items ? 1 : 0;
        return n;
    };
    EXPECT_EQ(build("first"), 0u);
    const std::size_t dressed = kept(items);
    EXPECT_GT(dressed, 10u) << "every road built is kept at once";
    EXPECT_EQ(kept(meshes), dressed);
    EXPECT_EQ(build("unchanged, handed back"), last.size()) << "every mesh handed back itself";
    EXPECT_EQ(kept(items), dressed);

    roads[0].points[4].pos.x += 6.0f;  // road 0 ends across road 1: both change
    const std::size_t moved = build("a point moved into a neighbour");
    EXPECT_GT(moved, 0u);
    EXPECT_LT(moved, last.size());
    build("the moved roads kept again");
    roads[2].profile.verge_m += 1.5f;  // the same samples, another dressing
    build("a profile changed");
    roads.erase(roads.begin() + 3);
    build("a road removed, the later ones moved down");
    build("and again");
    EXPECT_EQ(kept(items), dressed - 1);
    EXPECT_EQ(build("another lift keeps nothing", 0.5f), 0u);
    EXPECT_EQ(kept(meshes), dressed - 1);
}

// A road whose samples are as kept searches again only the runs of samples that a changed
// road comes near, as it lies now or as it lay: a neighbour moved beside a long road, moved
// away from it, removed or added, and the long road itself edited, each build with the
// cache gives the bytes of a build without one.
TEST(RoadSectionMeshes, KeptJunctionLimitsGiveTheLimitsOfAFreshSearch) {
    const auto straight = [](float x0, float z0, float x1, float z1, int points) {
        Road road;
        road.profile = default_profile();
        for (int k = 0; k < points; ++k) {
            const float t = static_cast<float>(k) / static_cast<float>(points - 1);
            road.points.push_back(CtrlPt{Vec3{x0 + (x1 - x0) * t, 0.0f, z0 + (z1 - z0) * t}, 10.0f, 0.0f, std::nullopt});
        }
        return road;
    };
    // A 2 km road, one far away, and a short neighbour beside the long one, last.
    std::vector<Road> roads = {straight(0.0f, 0.0f, 0.0f, 2000.0f, 41), straight(1000.0f, 0.0f, 1000.0f, 400.0f, 5),
                               straight(17.0f, 300.0f, 17.0f, 420.0f, 4)};
    Workers parallel(3), sequential(0);
    SectionMeshCache cache;
    SectionItemCache editor;
    const auto moved = [](Road& road, Vec3 by) {
        for (CtrlPt& p : road.points) p.pos += by;
    };
    struct Step {
        const char* name;
        std::function<void(std::vector<Road>&)> edit;
    };
    const std::vector<Step> steps = {
        {"first", [](std::vector<Road>&) {}},
        {"unchanged", [](std::vector<Road>&) {}},
        {"the neighbour nearer", [&](std::vector<Road>& r) { moved(r[2], Vec3{-3.0f, 0.0f, 0.0f}); }},
        {"the neighbour far away", [&](std::vector<Road>& r) { moved(r[2], Vec3{500.0f, 0.0f, 0.0f}); }},
        {"the neighbour back beside another stretch", [&](std::vector<Road>& r) { moved(r[2], Vec3{-498.0f, 0.0f, 900.0f}); }},
        {"the neighbour lifted over", [&](std::vector<Road>& r) { moved(r[2], Vec3{0.0f, 6.0f, 0.0f}); }},
        {"the neighbour lowered", [&](std::vector<Road>& r) { moved(r[2], Vec3{0.0f, -6.0f, 0.0f}); }},
        {"the neighbour removed", [](std::vector<Road>& r) { r.pop_back(); }},
        {"a road across", [&](std::vector<Road>& r) { r.push_back(straight(-60.0f, 1500.0f, 60.0f, 1520.0f, 3)); }},
        {"a point of the long road moved", [](std::vector<Road>& r) { r[0].points[20].pos.x += 9.0f; }},
        {"the far road brought beside the long road's end", [&](std::vector<Road>& r) { moved(r[1], Vec3{-985.0f, 0.0f, 1590.0f}); }},
        {"the long road narrower", [](std::vector<Road>& r) { r[0].points[30].width = 7.0f; }},
        // A list may come with a road that is not dressed (here of one point): its samples
        // still stand beside the others.
        {"a road of one point with samples beside the long road",
         [&](std::vector<Road>& r) { r.push_back(straight(15.0f, 700.0f, 15.0f, 700.0f, 1)); }},
        {"those samples moved away", [](std::vector<Road>&) {}},
    };
    std::vector<RoadSample> stray = sample_road_by_arc_length(straight(15.0f, 700.0f, 15.0f, 780.0f, 2), 1.0f);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.edit(roads);
        std::vector<std::vector<RoadSample>> lists = sample_all_roads_1m(roads);
        if (std::string_view(step.name) == "those samples moved away") {
            for (RoadSample& smp : stray) smp.pos.x += 400.0f;
        }
        if (roads.back().points.size() == 1) lists.back() = stray;
        const std::vector<SceneMesh> fresh = build_all_road_section_meshes(roads, lists, sequential);
        expect_same_items(build_all_road_section_meshes(roads, lists, parallel, kMaxJunctionSearchPoints, &cache), fresh);
        expect_same_items(build_all_road_section_items(roads, lists, parallel, kMaxJunctionSearchPoints, editor, 0.0f),
                          fresh);
    }

    // The last build hands the kept meshes over (and the long road's are built anew beside
    // them): the same bytes, and the cache keeps no items; a build after it makes them again.
    roads[0].points[5].pos.x += 2.0f;
    const std::vector<std::vector<RoadSample>> lists = sample_all_roads_1m(roads);
    const std::vector<SceneMesh> fresh = build_all_road_section_meshes(roads, lists, sequential);
    cache.hand_over = true;
    expect_same_items(build_all_road_section_meshes(roads, lists, parallel, kMaxJunctionSearchPoints, &cache), fresh);
    for (const auto& entry : cache.roads) EXPECT_FALSE(entry && entry->items) << "no items kept";
    cache.hand_over = false;
    expect_same_items(build_all_road_section_meshes(roads, lists, parallel, kMaxJunctionSearchPoints, &cache), fresh);
}

TEST(RoadSectionMeshes, FiveKilometreTrackOnWorkersGivesTheSequentialBytes) {
    const std::vector<Road> roads = test::five_km_track();
    const std::vector<std::vector<RoadSample>> lists = sample_all_roads_1m(roads);
    Workers sequential(0), parallel(3);
    expect_same_items(build_all_road_section_meshes(roads, lists, parallel),
                      build_all_road_section_meshes(roads, lists, sequential));
}

// Triangles over all items, and whether every vertex is finite.
std::size_t triangles(const std::vector<SceneMesh>& items, bool& finite) {
    std::size_t t = 0;
    finite = true;
    for (const SceneMesh& m : items) {
        t += m.mesh.indices.size() / 3;
        for (std::uint32_t i : m.mesh.indices) finite = finite && i < m.mesh.vertices.size();
        for (const Vertex& v : m.mesh.vertices) {
            for (int k = 0; k < 3; ++k) {
                finite = finite && std::isfinite(v.pos[k]) && std::isfinite(v.normal[k]) && std::isfinite(v.tangent[k]);
            }
            finite = finite && std::isfinite(v.uv.x) && std::isfinite(v.uv.y);
        }
    }
    return t;
}

TEST(RoadSectionMeshes, BadSamplesGiveFewerTrianglesNeverNonFiniteVertices) {
    Road road = plain_road(RoadKind::Main, true, true);
    Style st = both_sides(Side{Verge::AsphaltGravel, 8.0f, Barrier::Tyres, 3.0f});
    st.kerb_shape = KerbShape::Sausage;
    road.profile.style = st;
    road.profile.runoff = Runoff{};
    const std::vector<RoadSample> clean = arc_samples(60.0f, 120, 10.0f, true);
    bool finite = false;
    const std::size_t full = triangles(build_road_section_meshes(road, clean, {}), finite);
    ASSERT_TRUE(finite);

    struct Case {
        const char* name;
        void (*spoil)(std::vector<RoadSample>&, Road&, std::vector<RoadSample>& other);
    };
    const Case cases[] = {
        {"NaN position", [](auto& s, auto&, auto&) { s[40].pos.x = std::nanf(""); }},
        {"NaN width", [](auto& s, auto&, auto&) { s[40].width = std::nanf(""); }},
        {"infinite width", [](auto& s, auto&, auto&) { s[40].width = kInf; }},
        {"zero width", [](auto& s, auto&, auto&) { for (auto& x : s) x.width = 0.0f; }},
        {"NaN axes", [](auto& s, auto&, auto&) { s[40].left = s[41].tangent = s[42].up = Vec3{std::nanf("")}; }},
        {"zero tangents", [](auto& s, auto&, auto&) { for (auto& x : s) x.tangent = Vec3{0.0f}; }},
        {"NaN s", [](auto& s, auto&, auto&) { s[40].s = std::nanf(""); }},
        {"coincident samples", [](auto& s, auto&, auto&) { for (auto& x : s) x.pos = Vec3{1.0f}, x.s = 0.0f; }},
        {"half the samples coincide", [](auto& s, auto&, auto&) {
             for (std::size_t i = 60; i < s.size(); ++i) s[i] = s[60];
         }},
        {"NaN verge width", [](auto&, auto& r, auto&) { r.profile.style->left.verge_m = std::nanf(""); }},
        {"infinite verge width", [](auto&, auto& r, auto&) {
             r.profile.style->right.verge_m = kInf;
             r.profile.style->right.asphalt_m = std::nanf("");
         }},
        {"infinite run-off scale", [](auto&, auto& r, auto&) { r.profile.runoff->scale = kInf; }},
        {"NaN neighbours", [](auto&, auto&, auto& o) {
             for (auto& x : o) x.pos.y = std::nanf(""), x.width = std::nanf("");
         }},
        {"far away", [](auto& s, auto&, auto& o) { for (auto& x : s) x.pos += Vec3{1e12f, 0.0f, -1e12f}; o = s; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<RoadSample> s = clean;
        std::vector<RoadSample> other = straight_samples(100, 8.0f, {-30.0f, 0.0f, 0.0f});
        Road r = road;
        c.spoil(s, r, other);
        const Lists others{other};
        const std::size_t t = triangles(build_road_section_meshes(r, s, others), finite);
        EXPECT_TRUE(finite);
        EXPECT_LE(t, full);
    }
}

}  // namespace
}  // namespace korvath
