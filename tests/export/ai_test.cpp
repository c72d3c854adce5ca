#include "export/ai.hpp"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <numbers>
#include <random>

#include <gtest/gtest.h>

#include "doc.hpp"
#include "export/ai_grid_reference.hpp"
#include "export/ai_reader.hpp"
#include "lap.hpp"
#include "project_file.hpp"
#include "resolve.hpp"
#include "workers.hpp"

namespace korvath {
namespace {

using test::read_ai;
using test::ReadAi;

RoadSample sample(Vec3 pos, Vec3 tangent, float s, float width = 10.0f) {
    RoadSample r;
    r.pos = pos;
    r.tangent = tangent;
    r.left = glm::cross(r.up, tangent);
    r.width = width;
    r.s = s;
    return r;
}

// A closed counter-clockwise (on the map) circle of n + 1 samples 1 m apart, the last a
// copy of the first.
std::vector<RoadSample> circle_lap(int n, float width = 12.0f) {
    const double radius = n / (2.0 * std::numbers::pi);
    std::vector<RoadSample> lap;
    for (int i = 0; i <= n; ++i) {
        const double a = 2.0 * std::numbers::pi * (i % n) / n;
        lap.push_back(sample({float(radius * std::cos(a)), 0.0f, float(-radius * std::sin(a))},
                             {float(-std::sin(a)), 0.0f, float(-std::cos(a))}, float(i), width));
    }
    return lap;
}

// A straight open road eastwards from x = 0, samples at whole metres.
std::vector<RoadSample> straight(int length, float z = 0.0f, float x0 = 0.0f) {
    std::vector<RoadSample> lap;
    for (int i = 0; i <= length; ++i) lap.push_back(sample({x0 + float(i), 0.0f, z}, {1.0f, 0.0f, 0.0f}, float(i)));
    return lap;
}

ReadAi read_back(const Result<std::vector<std::uint8_t>>& file) {
    if (!file) {
        ADD_FAILURE() << file.error();
        return {};
    }
    Result<ReadAi> read = read_ai(*file);
    if (!read) {
        ADD_FAILURE() << read.error();
        return {};
    }
    return std::move(read).value();
}

AiPoint point_at(Vec3 pos, float speed = 20.0f) {
    AiPoint p;
    p.pos = pos;
    p.speed = speed;
    return p;
}

TEST(AiFile, NoPointsIsTheSixtyByteFile) {
    const Result<std::vector<std::uint8_t>> file = write_ai_file({}, false);
    ASSERT_TRUE(file);
    const std::vector<std::uint8_t> expected = {
        0x07, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0,  // version 7, no points, 0, 0
        0, 0, 0, 0,                                             // no extras
        1, 0, 0, 0,                                             // grid
        0xff, 0xff, 0x7f, 0xff,  0, 0, 0, 0,  0xff, 0xff, 0x7f, 0xff,  // X1 = Z1 = -FLT_MAX
        0xff, 0xff, 0x7f, 0x7f,  0, 0, 0, 0,  0xff, 0xff, 0x7f, 0x7f,  // X0 = Z0 = FLT_MAX
        10, 0, 0, 0,  0, 0, 0x20, 0x41,  0, 0, 0, 0,            // 10 ids, 10.0 m, nx 0
    };
    EXPECT_EQ(*file, expected);
}

TEST(AiFile, OnePointListsItselfInEveryCell) {
    const AiPoint one = point_at({5.0f, 1.0f, -7.0f});
    const Result<std::vector<std::uint8_t>> file = write_ai_file(std::span(&one, 1), false);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->size(), 39632u);
    const ReadAi ai = read_back(file);
    ASSERT_EQ(ai.points.size(), 1u);
    EXPECT_EQ(ai.nx, 70u);
    EXPECT_EQ(ai.nz, 70u);
    for (const auto& cell : ai.cells) EXPECT_EQ(cell, std::vector<std::int32_t>{0});
    const test::ReadAiPoint& p = ai.points[0];
    EXPECT_EQ(p.distance, 0.0f);
    EXPECT_EQ(p.step(), 0.0f);
    EXPECT_EQ(p.forward(), Vec3(0.0f, 0.0f, 1.0f));
    EXPECT_EQ(p.gas(), 0.35f);
    EXPECT_EQ(p.brake(), 0.0f);
}

TEST(AiFile, GasBrakeAndTurnFromTheNextPoints) {
    const struct {
        const char* name;
        float v, vn, d;
        float gas, brake;
    } rows[] = {
        {"braking hard is held to 1", 40.0f, 30.0f, 10.0f, 0.0f, 1.0f},
        {"braking", 30.0f, 20.0f, 100.0f, 0.0f, 0.25f},
        {"accelerating", 20.0f, 30.0f, 10.0f, 1.0f, 0.0f},
        {"holding a little faster", 20.0f, 20.0005f, 10.0f, 0.35f, 0.0f},
        {"holding a little slower", 20.0f, 19.9995f, 10.0f, 0.35f, 0.0f},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const AiPoint points[] = {point_at({0.0f, 0.0f, 0.0f}, row.v), point_at({0.0f, 0.0f, row.d}, row.vn)};
        const ReadAi ai = read_back(write_ai_file(points, false));
        ASSERT_EQ(ai.points.size(), 2u);
        EXPECT_EQ(ai.points[0].gas(), row.gas);
        EXPECT_FLOAT_EQ(ai.points[0].brake(), row.brake);
    }

    // Heading north (-z), then west: a left turn; then east: a right one.
    for (const auto& [x, turn] : {std::pair{-10.0f, 1.0f}, std::pair{10.0f, -1.0f}}) {
        const AiPoint points[] = {point_at({0.0f, 0.0f, 0.0f}), point_at({0.0f, 0.0f, -10.0f}), point_at({x, 0.0f, -10.0f})};
        const ReadAi ai = read_back(write_ai_file(points, false));
        ASSERT_EQ(ai.points.size(), 3u);
        EXPECT_EQ(ai.points[0].extra[8], turn);
    }

    // Lateral acceleration in g from speed and radius.
    AiPoint turning = point_at({0.0f, 0.0f, 0.0f}, 20.0f);
    turning.radius = 100.0f;
    EXPECT_FLOAT_EQ(read_back(write_ai_file(std::span(&turning, 1), false)).points[0].extra[3], 400.0f / 100.0f / 9.81f);
}

TEST(AiFile, FastLaneOfAClosedLapLeavesOutTheClosingCopy) {
    const std::vector<RoadSample> lap = circle_lap(499);
    ASSERT_EQ(lap.size(), 500u);
    const ReadAi closed = read_back(build_fast_lane_ai(lap, true));
    ASSERT_EQ(closed.points.size(), 499u);
    const test::ReadAiPoint& last = closed.points.back();
    const Vec3 to_first = closed.points.front().pos - last.pos;
    EXPECT_NEAR(last.step(), glm::length(to_first), 1e-5f);
    EXPECT_GT(last.step(), 0.5f);
    EXPECT_NEAR(glm::distance(last.forward(), glm::normalize(to_first)), 0.0f, 1e-5f);
    // A closed road's last sample comes out of its spline a rounding error away from the
    // first: still the closing copy, for the fast lane and the pit lane alike.
    std::vector<RoadSample> rounded = lap;
    rounded.back().pos += Vec3{1e-4f, 0.0f, -1e-4f};
    EXPECT_EQ(*build_fast_lane_ai(rounded, true), *build_fast_lane_ai(lap, true));
    std::vector<RoadSample> pit(lap.begin() + 100, lap.begin() + 300);
    for (RoadSample& s : pit) s.pos += 15.0f * s.left;
    EXPECT_EQ(*build_pit_lane_ai(rounded, true, pit), *build_pit_lane_ai(lap, true, pit));
    // Sides add up to the width and the line keeps inside the road.
    for (const test::ReadAiPoint& p : closed.points) {
        EXPECT_FLOAT_EQ(p.side_left() + p.side_right(), 12.0f);
        EXPECT_GE(p.side_left(), 0.99f);
        EXPECT_GE(p.side_right(), 0.99f);
        EXPECT_LE(p.speed(), 80.0f);
    }

    const ReadAi open = read_back(build_fast_lane_ai(straight(300), false));
    ASSERT_EQ(open.points.size(), 301u);
    EXPECT_EQ(open.points.back().step(), 0.0f);
    EXPECT_EQ(open.points.back().forward(), Vec3(0.0f, 0.0f, 1.0f));
}

void expect_cells_match_brute_force(std::span<const AiPoint> points) {
    const ReadAi ai = read_back(write_ai_file(points, false));
    std::vector<Vec3> positions;
    for (const AiPoint& p : points) positions.push_back(p.pos);
    ASSERT_GT(ai.nx, 0u);
    int mismatches = 0;
    for (std::uint32_t c = 0; c < ai.nx; ++c) {
        for (std::uint32_t r = 0; r < ai.nz; ++r) {
            const auto expected = test::brute_force_nearest(positions, ai.centre_x(c), ai.centre_z(r), 10);
            if (ai.cell(c, r) != expected && ++mismatches < 5) {
                ADD_FAILURE() << "cell " << c << ", " << r << " differs from the brute-force search";
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(AiFile, GridListsTheTenNearestLikeABruteForceSearch) {
    std::mt19937 random(27);
    std::uniform_real_distribution<float> coordinate(-200.0f, 200.0f);
    std::vector<AiPoint> scattered;
    for (int i = 0; i < 300; ++i) scattered.push_back(point_at({coordinate(random), 0.0f, coordinate(random)}));
    {
        SCOPED_TRACE("300 random points");
        expect_cells_match_brute_force(scattered);
    }
    // A 5 m lattice puts many points at exactly equal distances from the cell centres:
    // ties go to the lower id.
    std::vector<AiPoint> lattice;
    for (int i = 0; i < 400; ++i) lattice.push_back(point_at({5.0f * float(i % 20), 0.0f, 5.0f * float(i / 20)}));
    {
        SCOPED_TRACE("lattice");
        expect_cells_match_brute_force(lattice);
    }
    // Fewer than ten: every cell lists all of them, nearest first; a point whose position
    // is not a number comes last and leaves the extent alone.
    std::vector<AiPoint> few(scattered.begin(), scattered.begin() + 7);
    few[3].pos.x = std::nanf("");
    {
        SCOPED_TRACE("seven points, one of them NaN");
        expect_cells_match_brute_force(few);
        const ReadAi ai = read_back(write_ai_file(few, false));
        EXPECT_EQ(ai.cell(0, 0).back(), 3);
    }
}

// The file's grid, byte for byte, against the plain bucket search it replaced, on the
// file's own points.
void expect_grid_as_reference(const std::vector<std::uint8_t>& file) {
    const ReadAi ai = read_back(file);
    std::vector<AiPoint> points;
    for (const test::ReadAiPoint& p : ai.points) points.push_back(point_at(p.pos));
    const std::vector<std::uint8_t> expected = test::reference_ai_grid(points);
    const std::size_t grid_at = 60 + 92 * points.size();
    ASSERT_EQ(file.size(), grid_at + expected.size());
    const auto differs = std::mismatch(expected.begin(), expected.end(), file.begin() + std::ptrdiff_t(grid_at));
    EXPECT_TRUE(differs.first == expected.end()) << "the grids differ from byte " << grid_at + (differs.first - expected.begin());
}

// A closed road through `count` control points around a wobbly ring, sampled every metre.
std::vector<RoadSample> ring_lap(float radius, int count, float wobble, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> jitter(-wobble, wobble);
    Road road;
    road.closed = true;
    for (int i = 0; i < count; ++i) {
        const float a = 6.2831855f * float(i) / float(count);
        const float r = radius + jitter(random);
        road.points.push_back(CtrlPt{{r * std::cos(a), jitter(random) * 0.1f, r * std::sin(a)}, 12.0f, 0.0f, std::nullopt});
    }
    return sample_road_by_arc_length(road, 1.0f);
}

TEST(AiFile, GridIsTheSameWhateverTheSearchAndTheThreads) {
    std::mt19937 random(2027);
    std::vector<std::pair<std::string, std::vector<AiPoint>>> cases;
    for (const auto& [count, spread] : {std::pair{40, 30.0f}, std::pair{600, 400.0f}, std::pair{1500, 700.0f}}) {
        std::uniform_real_distribution<float> coordinate(-spread, spread);
        std::vector<AiPoint> scattered;
        for (int i = 0; i < count; ++i) scattered.push_back(point_at({coordinate(random), 0.0f, coordinate(random)}));
        cases.emplace_back(fmt::format("{} random points over {} m", count, 2 * spread), scattered);
    }
    {
        // Two tight clusters far apart: most cells are far from both.
        std::normal_distribution<float> blob(0.0f, 3.0f);
        std::vector<AiPoint> clusters;
        for (int i = 0; i < 400; ++i) {
            const float x = i % 2 == 0 ? -900.0f : 1200.0f;
            clusters.push_back(point_at({x + blob(random), 0.0f, 0.5f * x + blob(random)}));
        }
        cases.emplace_back("two clusters", clusters);
    }
    {
        // A 1 m lattice at whole coordinates: many points at exactly equal distances, and
        // ties at the tenth place.
        std::vector<AiPoint> lattice;
        for (int i = 0; i < 900; ++i) lattice.push_back(point_at({float(i % 30), 0.0f, float(i / 30)}));
        std::shuffle(lattice.begin(), lattice.end(), random);
        cases.emplace_back("shuffled lattice", lattice);
    }
    {
        // A circle: every point as near the middle as any other.
        std::vector<AiPoint> circle;
        for (const RoadSample& s : circle_lap(1500)) circle.push_back(point_at(s.pos));
        circle.pop_back();
        cases.emplace_back("circle", circle);
    }
    {
        std::vector<AiPoint> damaged;
        for (const RoadSample& s : ring_lap(300.0f, 40, 30.0f, 5)) damaged.push_back(point_at(s.pos));
        for (std::size_t i = 7; i < damaged.size(); i += 97) damaged[i].pos.z = std::nanf("");
        cases.emplace_back("a ring with NaN points", damaged);
    }

    Workers none(0), three(3);
    for (const auto& [name, points] : cases) {
        SCOPED_TRACE(name);
        const Result<std::vector<std::uint8_t>> file = write_ai_file(points, false, none);
        ASSERT_TRUE(file);
        expect_grid_as_reference(*file);
        EXPECT_EQ(*write_ai_file(points, false, three), *file);
        // The narrower instructions' searches too, where wider ones were taken.
        for (unsigned bits : {256u, 128u}) {
            set_ai_grid_vector_bits(bits);
            EXPECT_EQ(*write_ai_file(points, false, three), *file) << bits << " bits";
        }
        set_ai_grid_vector_bits(512);
    }

    // Laps as they are built: rings of two and three kilometres, and the pit lane beside one.
    for (unsigned seed : {1u, 2u}) {
        SCOPED_TRACE(fmt::format("ring {}", seed));
        const std::vector<RoadSample> lap = ring_lap(seed == 1 ? 300.0f : 500.0f, 60, 90.0f, seed);
        const Result<std::vector<std::uint8_t>> fast = build_fast_lane_ai(lap, true);
        ASSERT_TRUE(fast);
        expect_grid_as_reference(*fast);
        for (unsigned bits : {256u, 128u}) {
            set_ai_grid_vector_bits(bits);
            EXPECT_EQ(*build_fast_lane_ai(lap, true), *fast) << bits << " bits";
        }
        set_ai_grid_vector_bits(512);
        std::vector<RoadSample> pit(lap.begin() + 300, lap.begin() + 700);
        for (RoadSample& s : pit) s.pos += 15.0f * s.left;
        const Result<std::vector<std::uint8_t>> lane = build_pit_lane_ai(lap, true, pit);
        ASSERT_TRUE(lane);
        expect_grid_as_reference(*lane);
    }

    // And the laps of the projects the suite keeps.
    const char* data = std::getenv("KORVATH_TEST_DATA");
    ASSERT_TRUE(data && *data);
    int laps = 0;
    for (const char* name : {"two_layout_circuit.korvath", "point_to_point.korvath"}) {
        SCOPED_TRACE(name);
        const Result<Doc> doc = load_doc_file(std::filesystem::path(data) / "projects" / name);
        ASSERT_TRUE(doc) << doc.error();
        const Doc resolved = resolve_doc(*doc);
        const std::vector<std::vector<RoadSample>> samples = sample_all_roads_1m(resolved.roads);
        for (std::size_t i = 0; i < std::max<std::size_t>(1, resolved.layouts.size()); ++i) {
            const Result<Lap> lap = build_layout_lap(resolved, samples, layout_by_index(resolved, i));
            ASSERT_TRUE(lap) << lap.error();
            const Result<std::vector<std::uint8_t>> fast = build_fast_lane_ai(lap->samples, lap->closed);
            ASSERT_TRUE(fast);
            expect_grid_as_reference(*fast);
            ++laps;
        }
    }
    EXPECT_GE(laps, 3);
}

// `lap` shifted `by` metres along its samples' left, `from` ... `to`.
std::vector<RoadSample> beside(const std::vector<RoadSample>& lap, std::size_t from, std::size_t to, float by) {
    std::vector<RoadSample> pit(lap.begin() + std::ptrdiff_t(from), lap.begin() + std::ptrdiff_t(to));
    for (RoadSample& s : pit) s.pos += by * s.left;
    return pit;
}

TEST(AiFile, LanesAreTheSameFilesWhateverTheThreads) {
    const std::vector<RoadSample> ring = ring_lap(400.0f, 60, 90.0f, 3);
    // An open road: most of another ring, its ends apart.
    std::vector<RoadSample> open = ring_lap(350.0f, 50, 80.0f, 4);
    open.resize(open.size() * 3 / 4);
    std::vector<RoadSample> damaged = ring;
    damaged[200].pos.x = std::nanf("");
    using Build = std::function<Result<std::vector<std::uint8_t>>(Workers&)>;
    struct Case {
        const char* name;
        Build build;
    };
    const Case cases[] = {
        {"fast lane of a closed lap", [&](Workers& w) { return build_fast_lane_ai(ring, true, w); }},
        {"pit lane inside a closed lap", [&](Workers& w) { return build_pit_lane_ai(ring, true, beside(ring, 300, 700, 15.0f), w); }},
        {"pit lane outside a closed lap, drawn against it",
         [&](Workers& w) {
             return build_pit_lane_ai(ring, true, reverse_road_samples(beside(ring, 900, 1300, -15.0f)), w);
         }},
        {"fast lane of an open lap", [&](Workers& w) { return build_fast_lane_ai(open, false, w); }},
        {"pit lane of an open lap", [&](Workers& w) { return build_pit_lane_ai(open, false, beside(open, 400, 800, 15.0f), w); }},
        {"a lap with a point that has no position", [&](Workers& w) { return build_fast_lane_ai(damaged, true, w); }},
    };
    Workers none(0), three(3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result<std::vector<std::uint8_t>> plain = c.build(none);
        ASSERT_TRUE(plain);
        expect_grid_as_reference(*plain);
        const Result<std::vector<std::uint8_t>> file = c.build(three);
        ASSERT_TRUE(file);
        EXPECT_TRUE(*file == *plain);
    }
}

TEST(AiFile, GridExtentIsWorkedOutInDouble) {
    // In f32, (x + 350) - (x - 350) is 696 here, which would lose a whole cell.
    const AiPoint far = point_at({50000004.0f, 0.0f, 50000004.0f});
    const ReadAi ai = read_back(write_ai_file(std::span(&far, 1), false));
    EXPECT_EQ(ai.nx, 70u);
    EXPECT_EQ(ai.nz, 70u);
}

TEST(AiFile, TrackTooLargeForTheGridIsRefused) {
    const AiPoint wide[] = {point_at({0.0f, 0.0f, 0.0f}), point_at({19790.0f, 0.0f, 0.0f})};
    const Result<std::vector<std::uint8_t>> file = write_ai_file(wide, false);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), "The track is too large to export (20490 m across).");
    // 2048 cells a side still fit.
    const AiPoint widest[] = {point_at({0.0f, 0.0f, 0.0f}), point_at({19789.9f, 0.0f, 0.0f})};
    EXPECT_EQ(read_back(write_ai_file(widest, false)).nx, 2048u);
    const AiPoint endless[] = {point_at({0.0f, 0.0f, 0.0f}), point_at({INFINITY, 0.0f, 0.0f})};
    EXPECT_FALSE(write_ai_file(endless, false));
}

TEST(AiFile, DamagedSamplesGiveFiniteSides) {
    std::vector<RoadSample> lap = straight(300);
    lap[10].width = std::nanf("");
    lap[20].pos = {std::nanf(""), std::nanf(""), std::nanf("")};
    lap[30].left = {std::nanf(""), std::nanf(""), std::nanf("")};
    const ReadAi ai = read_back(build_fast_lane_ai(lap, false));
    ASSERT_EQ(ai.points.size(), 301u);
    for (const test::ReadAiPoint& p : ai.points) {
        EXPECT_TRUE(std::isfinite(p.side_left()) && std::isfinite(p.side_right()));
        EXPECT_TRUE(std::isfinite(p.extra[7]));  // camber
    }
    EXPECT_EQ(ai.points[10].side_left(), 0.0f);
    EXPECT_EQ(ai.nx, 100u);  // 300 m plus the margins
}

// A pit road 15 m inside the circle, along the lap's direction from angle a0 to a1 in
// 1 m samples: 8 m wide, narrowing to 4 m over its first and last 20 m.
std::vector<RoadSample> pit_arc(int lap_n, double a0, double a1, bool along_lap) {
    const double radius = lap_n / (2.0 * std::numbers::pi) - 15.0;
    const int count = int(std::ceil((a1 - a0) * radius));
    std::vector<RoadSample> pit;
    for (int i = 0; i <= count; ++i) {
        const int k = along_lap ? i : count - i;
        const double a = a0 + (a1 - a0) * k / count;
        const float taper = float(std::min({k, count - k, 20})) / 20.0f;
        const float dir = along_lap ? 1.0f : -1.0f;
        pit.push_back(sample({float(radius * std::cos(a)), 0.0f, float(-radius * std::sin(a))},
                             {dir * float(-std::sin(a)), 0.0f, dir * float(-std::cos(a))}, float(i),
                             4.0f + 4.0f * taper));
    }
    return pit;
}

TEST(AiFile, PitLaneRunsDownThePitRoadEitherWayItWasDrawn) {
    const std::vector<RoadSample> lap = circle_lap(1200);
    const std::vector<RoadSample> forward = pit_arc(1200, 0.5, 1.5, true);
    const std::vector<RoadSample> backward = pit_arc(1200, 0.5, 1.5, false);
    const Result<std::vector<std::uint8_t>> a = build_pit_lane_ai(lap, true, forward);
    const Result<std::vector<std::uint8_t>> b = build_pit_lane_ai(lap, true, backward);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    // The closing copy is no point of its own: the lap without it gives the same file.
    EXPECT_EQ(*a, *build_pit_lane_ai(std::span(lap).first(lap.size() - 1), true, forward));

    const ReadAi ai = read_back(a);
    ASSERT_GT(ai.points.size(), 1100u);
    EXPECT_EQ(ai.points.front().pos, ai.points.back().pos);
    int at_pit_speed = 0;
    for (std::size_t i = 0; i < ai.points.size(); ++i) {
        if (ai.points[i].speed() == kPitSpeed) ++at_pit_speed;
        if (i > 0) {
            EXPECT_LE(glm::distance(ai.points[i].pos, ai.points[i - 1].pos), 1.5f) << i;
        }
    }
    // The wide part of the pit road, less the metres the speed profile needs to slow down.
    EXPECT_GT(at_pit_speed, 120);
    EXPECT_LT(at_pit_speed, 200);
    // The pit road's points are on it, its sides half its width.
    const auto on_pit = std::find_if(ai.points.begin(), ai.points.end(),
                                     [&](const test::ReadAiPoint& p) { return p.pos == forward.front().pos; });
    ASSERT_NE(on_pit, ai.points.end());
    EXPECT_EQ(on_pit->side_left(), 2.0f);

    // Too short a lap or pit road: the empty file.
    EXPECT_EQ(build_pit_lane_ai(std::span(lap).first(2), false, forward)->size(), 60u);
    EXPECT_EQ(build_pit_lane_ai(lap, true, std::span(forward).first(1))->size(), 60u);
}

TEST(AiFile, PitLaneOfAnOpenLapNeverJumpsBackAcrossTheInfield) {
    // A point-to-point road along x with a pit road 15 m beside it from 400 m to 600 m.
    const std::vector<RoadSample> lap = straight(1000);
    const std::vector<RoadSample> pit = straight(200, 15.0f, 400.0f);
    const ReadAi ai = read_back(build_pit_lane_ai(lap, false, pit));
    ASSERT_GT(ai.points.size(), 900u);
    EXPECT_EQ(ai.points.front().pos, lap.front().pos);
    EXPECT_EQ(ai.points.back().pos, lap.back().pos);
    for (std::size_t i = 1; i < ai.points.size(); ++i) {
        const Vec3 step = ai.points[i].pos - ai.points[i - 1].pos;
        EXPECT_LE(glm::length(step), 1.5f) << i;
        EXPECT_GT(step.x, 0.0f) << i;
    }
    EXPECT_EQ(ai.points.back().step(), 0.0f);
}

TEST(AiFile, ReversedSamplesRunTheOtherWay) {
    const std::vector<RoadSample> road = straight(4);
    const std::vector<RoadSample> back = reverse_road_samples(road);
    ASSERT_EQ(back.size(), 5u);
    EXPECT_EQ(back[0].pos, road[4].pos);
    EXPECT_EQ(back[0].s, 0.0f);
    EXPECT_EQ(back[4].s, 4.0f);
    EXPECT_EQ(back[1].tangent, -road[3].tangent);
    EXPECT_EQ(back[1].left, -road[3].left);
    EXPECT_EQ(back[1].up, road[3].up);
}

}  // namespace
}  // namespace korvath
