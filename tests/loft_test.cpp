#include "loft.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "workers.hpp"

namespace korvath {
namespace {

// n samples 1 m apart heading +z, left +x, up +y, of the given width.
std::vector<RoadSample> straight_samples(std::size_t n, float width = 10.0f) {
    std::vector<RoadSample> out(n);
    for (std::size_t k = 0; k < n; ++k) {
        out[k].pos = {0.0f, 0.0f, static_cast<float>(k)};
        out[k].s = static_cast<float>(k);
        out[k].width = width;
    }
    return out;
}

ProfileTable table_of(std::span<const RoadSample> samples, std::vector<Vec2> profile) {
    return build_profile_table(samples, [&](std::size_t, const RoadSample&) { return profile; });
}

std::size_t triangles(const MeshData& m) { return m.indices.size() / 3; }

float min_of(const MeshData& m, int axis) {
    float v = INFINITY;
    for (const Vertex& x : m.vertices) v = std::min(v, x.pos[axis]);
    return v;
}
float max_of(const MeshData& m, int axis) {
    float v = -INFINITY;
    for (const Vertex& x : m.vertices) v = std::max(v, x.pos[axis]);
    return v;
}

TEST(Loft, EmptyResults) {
    struct Row {
        std::string name;
        std::size_t samples;
        std::vector<Vec2> profile;
        std::vector<std::uint8_t> mask;
    };
    const std::vector<Row> rows = {
        {"no samples", 0, {{1, 0}, {-1, 0}}, {}},
        {"one sample", 1, {{1, 0}, {-1, 0}}, {1}},
        {"one profile point", 3, {{1, 0}}, {1, 1}},
        {"no profile points", 3, {}, {1, 1}},
        {"all-zero mask", 3, {{1, 0}, {-1, 0}}, {0, 0}},
        {"mask too short", 3, {{1, 0}, {-1, 0}}, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const auto samples = straight_samples(r.samples);
        const MeshData m = loft_profiles(samples, r.mask, table_of(samples, r.profile), 1.0f, 1.0f);
        EXPECT_TRUE(m.vertices.empty());
        EXPECT_TRUE(m.indices.empty());
    }
}

TEST(Loft, OneStretchOfAFlatStrip) {
    // Samples 0, 1, 2 along +z; only stretch 1 (samples 1 and 2) is lofted.
    const auto samples = straight_samples(3, 8.0f);
    const std::vector<std::uint8_t> mask = {0, 1};
    const MeshData m = loft_profiles(samples, mask, table_of(samples, {{4, 0}, {-4, 0}}), 2.0f, 4.0f);
    ASSERT_EQ(m.vertices.size(), 4u);
    EXPECT_EQ(m.indices, (std::vector<std::uint32_t>{0, 1, 2, 1, 3, 2}));
    const Vertex want[4] = {
        {{4, 0, 1}, {0, 1, 0}, {0.0f, 0.25f}, {0, 0, 1}},
        {{-4, 0, 1}, {0, 1, 0}, {4.0f, 0.25f}, {0, 0, 1}},
        {{4, 0, 2}, {0, 1, 0}, {0.0f, 0.5f}, {0, 0, 1}},
        {{-4, 0, 2}, {0, 1, 0}, {4.0f, 0.5f}, {0, 0, 1}},
    };
    for (int k = 0; k < 4; ++k) EXPECT_EQ(m.vertices[static_cast<std::size_t>(k)], want[k]) << k;
}

TEST(Loft, SegmentsOuterStretchesInner) {
    // Three points, two stretches: segment 0 over stretches 0 and 1, then segment 1.
    const auto samples = straight_samples(3);
    const std::vector<std::uint8_t> mask = {1, 1};
    // A kerb-like step: up the outer face, then inwards across the top.
    const MeshData m = loft_profiles(samples, mask, table_of(samples, {{2, 0}, {2, 1}, {0, 1}}), 1.0f, 1.0f);
    ASSERT_EQ(m.vertices.size(), 16u);
    ASSERT_EQ(triangles(m), 8u);
    EXPECT_EQ(m.vertices[4].pos, (Vec3{2, 0, 1}));  // segment 0, stretch 1, sample 1 point 0
    EXPECT_EQ(m.vertices[8].pos, (Vec3{2, 1, 0}));  // segment 1, stretch 0, sample 0 point 1
    EXPECT_EQ(m.vertices[0].normal, (Vec3{1, 0, 0}));  // the outer face faces left, outwards
    EXPECT_EQ(m.vertices[8].normal, (Vec3{0, 1, 0}));
    // u runs along the profile: 0, 1 at the corner, 3 at the end.
    EXPECT_EQ(m.vertices[8].uv.x, 1.0f);
    EXPECT_EQ(m.vertices[9].uv.x, 3.0f);
}

TEST(Loft, ZeroLengthSegmentTakesTheSamplesUp) {
    // Segment 1 has no length at sample 0 (points 1 and 2 coincide) but has one at sample 1.
    auto samples = straight_samples(2);
    samples[0].up = glm::normalize(Vec3{0.1f, 1.0f, 0.0f});
    const ProfileTable t{3, {{3, 0}, {1, 0}, {1, 0}, {3, 0}, {1, 0}, {0, 0}}};
    const std::vector<std::uint8_t> mask = {1};
    const MeshData m = loft_profiles(samples, mask, t, 1.0f, 1.0f);
    ASSERT_EQ(m.vertices.size(), 8u);
    EXPECT_EQ(m.vertices[4].normal, samples[0].up);
    EXPECT_EQ(m.vertices[5].normal, samples[0].up);
    EXPECT_EQ(m.vertices[6].normal, (Vec3{0, 1, 0}));
}

TEST(Loft, CoincidentPointsKeepVerticesButNoTriangles) {
    const auto samples = straight_samples(3);
    const std::vector<std::uint8_t> mask = {1, 1};
    const MeshData m = loft_profiles(samples, mask, table_of(samples, {{2, 0}, {2, 0}, {0, 0}}), 1.0f, 1.0f);
    EXPECT_EQ(m.vertices.size(), 16u);
    EXPECT_EQ(triangles(m), 4u);  // only the second segment's
    for (std::uint32_t i : m.indices) EXPECT_GE(i, 8u);
}

TEST(Loft, LaterProfilesReadOnlyTheFirstsPointCount) {
    const auto samples = straight_samples(2);
    std::size_t calls = 0;
    const ProfileTable t = build_profile_table(samples, [&](std::size_t j, const RoadSample&) {
        ++calls;
        return j == 0 ? std::vector<Vec2>{{1, 0}, {-1, 0}} : std::vector<Vec2>{{1, 0}, {-1, 0}, {-5, 5}};
    });
    EXPECT_EQ(calls, 2u);
    EXPECT_EQ(t.points, 2u);
    EXPECT_EQ(t.xy.size(), 4u);
}

TEST(Loft, MirrorProfile) {
    const std::vector<Vec2> left = {{6, 0.5f}, {5, 0}, {4.5f, 0}};
    EXPECT_EQ(mirror_profile(left, false), left);
    EXPECT_EQ(mirror_profile(left, true), (std::vector<Vec2>{{-4.5f, 0}, {-5, 0}, {-6, 0.5f}}));
}

TEST(Loft, RoadInstanceMirrorsThenClamps) {
    const auto samples = straight_samples(2);
    const std::vector<std::uint8_t> mask = {1};
    const std::vector<LimitPair> limits = {{5.5f, 5.25f}, {}};
    const auto verge = [](std::size_t, const RoadSample&) {
        return std::array<Vec2, 3>{Vec2{6.0f, 0.0f}, Vec2{5.0f, 0.0f}, Vec2{4.0f, 0.0f}};
    };
    const MeshData left = loft_profiles_road(samples, mask, verge, false, limits, 1.0f, 1.0f);
    const MeshData right = loft_profiles_road(samples, mask, verge, true, limits, 1.0f, 1.0f);
    ASSERT_EQ(left.vertices.size(), 8u);
    ASSERT_EQ(right.vertices.size(), 8u);
    // Sample 0 is clamped (its u distances shrink with it), sample 1 has no limits.
    EXPECT_EQ(left.vertices[0].pos.x, 5.5f);
    EXPECT_EQ(left.vertices[1].uv.x, 0.5f);
    EXPECT_EQ(left.vertices[2].pos.x, 6.0f);
    EXPECT_EQ(left.vertices[3].uv.x, 1.0f);
    // The right side runs from the inside out and is clamped by the right limit.
    EXPECT_EQ(right.vertices[0].pos.x, -4.0f);
    EXPECT_EQ(right.vertices[5].pos.x, -5.25f);
    EXPECT_EQ(right.vertices[7].pos.x, -6.0f);
    for (const Vertex& v : right.vertices) EXPECT_EQ(v.normal, (Vec3{0, 1, 0}));
}

TEST(Loft, InstanceExtents) {
    struct Row {
        std::string name;
        MeshData mesh;
        float min_x, max_x, min_y, max_y;
    };
    const auto road = straight_samples(3, 10.0f);
    const auto pit = straight_samples(3, 8.0f);
    const std::vector<std::uint8_t> mask = {1, 1};
    const std::vector<Row> rows = {
        {"bridge deck of a 10 m road", loft_profiles_bridge(road, mask, 2.5f, 2.5f), -6.3f, 6.3f, -1.2f, -0.05f},
        {"preview strip", loft_profiles_preview(road, mask, 4.0f, 4.0f), -5.0f, 5.0f, 0.08f, 0.08f},
        {"pit strip, left", loft_profiles_pit_strip(pit, mask, false, 2.5f, 2.5f), 4.0f, 5.4f, 0.012f, 0.012f},
        {"pit strip, right", loft_profiles_pit_strip(pit, mask, true, 2.5f, 2.5f), -5.4f, -4.0f, 0.012f, 0.012f},
        {"pit wall of an 8 m pit road", loft_profiles_pit_wall(pit, mask, false, 2.5f, 2.5f), 5.4f, 5.8f, -0.3f, 1.1f},
        {"pit wall, right", loft_profiles_pit_wall(pit, mask, true, 2.5f, 2.5f), -5.8f, -5.4f, -0.3f, 1.1f},
        {"pit fence", loft_profiles_pit_fence(pit, mask, false, 2.0f, 2.0f), 5.6f, 5.63f, 1.1f, 3.5f},
        {"pit fence, right", loft_profiles_pit_fence(pit, mask, true, 2.0f, 2.0f), -5.63f, -5.6f, 1.1f, 3.5f},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_FLOAT_EQ(min_of(r.mesh, 0), r.min_x);
        EXPECT_FLOAT_EQ(max_of(r.mesh, 0), r.max_x);
        EXPECT_FLOAT_EQ(min_of(r.mesh, 1), r.min_y);
        EXPECT_FLOAT_EQ(max_of(r.mesh, 1), r.max_y);
        EXPECT_FALSE(r.mesh.indices.empty());
    }
    // Bridge deck: right face, underside, left face, so 3 segments x 2 stretches x 4.
    const MeshData deck = loft_profiles_bridge(road, mask, 2.5f, 2.5f);
    EXPECT_EQ(deck.vertices.size(), 24u);
    const Vec3 faces[3] = {{-1, 0, 0}, {0, -1, 0}, {1, 0, 0}};
    for (int f = 0; f < 3; ++f) {
        const Vec3 n = deck.vertices[static_cast<std::size_t>(8 * f)].normal;
        EXPECT_NEAR(glm::length(n - faces[f]), 0.0f, 1e-6f) << f;
    }
}

// A long loft is cut into runs lofted side by side; the runs must join into the bytes of
// the loft on one thread, wherever the set stretches, the holes, the triangles without
// area and the cuts fall, and onto whatever the mesh already holds.
TEST(Loft, RunsOnWorkersGiveTheSequentialBytes) {
    // The stretches of one run of the five-point profile below.
    const std::size_t run = loft_run_stretches(5);
    const std::size_t n = 3 * run + 517;
    std::vector<RoadSample> samples(n);
    for (std::size_t k = 0; k < n; ++k) {
        const float a = static_cast<float>(k) * 0.002f;
        samples[k].pos = {300.0f * std::sin(a), 0.01f * static_cast<float>(k % 97), 300.0f * std::cos(a)};
        samples[k].tangent = {std::cos(a), 0.0f, -std::sin(a)};
        samples[k].left = {std::sin(a + 1.5707964f), 0.0f, std::cos(a + 1.5707964f)};
        samples[k].s = static_cast<float>(k) * 0.999f;
        samples[k].width = 6.0f + static_cast<float>(k % 13);
    }
    // A stretch of coincident samples: vertices without triangles.
    for (std::size_t k = run - 3; k < run + 3; ++k) samples[k].pos = samples[run - 3].pos;
    const auto mask_where = [&](auto&& set, std::size_t size) {
        std::vector<std::uint8_t> m(size);
        for (std::size_t j = 0; j < size; ++j) m[j] = set(j) ? 1 : 0;
        return m;
    };
    struct Case {
        std::string name;
        std::vector<std::uint8_t> mask;
        bool onto;  // lofted onto a mesh that already holds something
    };
    const std::vector<Case> cases = {
        {"every stretch", mask_where([](std::size_t) { return true; }, n - 1), false},
        {"holes across every cut", mask_where([run](std::size_t j) { return (j + 40) % run > 80 && j % 7 != 3; }, n - 1), true},
        {"only the last run", mask_where([run](std::size_t j) { return j >= 3 * run; }, n - 1), false},
        {"only the first run", mask_where([run](std::size_t j) { return j < run; }, n - 1), true},
        {"a run with nothing set", mask_where([run](std::size_t j) { return j / run != 1; }, n - 1), false},
        {"a mask shorter than the stretches", mask_where([](std::size_t j) { return j % 3 != 0; }, 2 * run + 9), true},
    };
    const std::vector<Vec2> profile{{7.0f, 0.2f}, {5.0f, 0.0f}, {5.0f, 0.0f}, {-5.0f, 0.0f}, {-7.0f, 0.3f}};
    const ProfileTable table = table_of(samples, profile);
    Workers workers(3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MeshData onto;
        if (c.onto) onto = loft_profiles(std::span(samples).first(40), std::vector<std::uint8_t>(39, 1), table, 2.0f, 3.0f);
        const MeshData want = loft_profiles(samples, c.mask, table, 2.0f, 3.0f, onto);
        const MeshData got = loft_profiles(samples, c.mask, table, 2.0f, 3.0f, onto, &workers);
        ASSERT_GT(want.indices.size(), onto.indices.size());
        ASSERT_EQ(got.vertices.size(), want.vertices.size());
        EXPECT_EQ(std::memcmp(got.vertices.data(), want.vertices.data(), want.vertices.size() * sizeof(Vertex)), 0);
        EXPECT_EQ(got.indices, want.indices);
        // Raised as it is written, in runs or not, a loft is the loft raised after: what it
        // wrote, not what it was lofted onto, each step in turn.
        MeshData raised_after = want;
        for (std::size_t k = onto.vertices.size(); k < raised_after.vertices.size(); ++k) {
            raised_after.vertices[k].pos.y += 0.01f;
            raised_after.vertices[k].pos.y += 0.02f;
        }
        const HeightSteps steps = HeightSteps{}.then(0.01f).then(0.02f);
        for (Workers* on : {static_cast<Workers*>(nullptr), &workers}) {
            const MeshData raised = loft_profiles(samples, c.mask, table, 2.0f, 3.0f, onto, on, steps);
            ASSERT_EQ(raised.vertices.size(), raised_after.vertices.size());
            EXPECT_EQ(std::memcmp(raised.vertices.data(), raised_after.vertices.data(), want.vertices.size() * sizeof(Vertex)), 0);
            EXPECT_EQ(raised.indices, want.indices);
        }
    }
    // The road instance fills its profile table in runs too.
    const auto road_profile = [](std::size_t i, const RoadSample& s) {
        return std::array<Vec2, 3>{Vec2{s.width, 0.1f * static_cast<float>(i % 5)}, Vec2{s.width / 2.0f, 0.0f},
                                   Vec2{-s.width / 2.0f, 0.0f}};
    };
    std::vector<LimitPair> limits(n);
    for (std::size_t k = 0; k < n; k += 5) limits[k] = {4.0f, 3.5f};
    const std::vector<std::uint8_t> all(n - 1, 1);
    const MeshData want = loft_profiles_road(samples, all, road_profile, true, limits, 1.0f, 2.0f);
    const MeshData got = loft_profiles_road(samples, all, road_profile, true, limits, 1.0f, 2.0f, {}, &workers);
    ASSERT_EQ(got.vertices.size(), want.vertices.size());
    EXPECT_EQ(std::memcmp(got.vertices.data(), want.vertices.data(), want.vertices.size() * sizeof(Vertex)), 0);
    EXPECT_EQ(got.indices, want.indices);
}

}  // namespace
}  // namespace korvath
