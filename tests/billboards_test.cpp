#include "billboards.hpp"

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dressing.hpp"
#include "furniture.hpp"
#include "workers.hpp"

namespace korvath {
namespace {

Road road_through(RoadKind kind, std::vector<Vec3> points, float width) {
    Road r;
    r.kind = kind;
    r.profile = default_profile();  // kerbs on, 8 m verges: reach = width / 2 + 8
    for (Vec3 p : points) r.points.push_back(CtrlPt{p, width, 0.0f, std::nullopt});
    return r;
}

// A straight main road of three points from the origin along `dir`, 10 m wide.
Doc straight_doc(float length, Vec3 dir = {0, 0, 1}) {
    Doc doc = default_doc();
    doc.roads.push_back(road_through(RoadKind::Main, {Vec3{0.0f}, dir * (length / 2), dir * length}, 10.0f));
    return doc;
}

PackedImage image(const char* id) {
    PackedImage i;
    i.id = id;
    return i;
}

void expect_near(Vec3 a, Vec3 b, float tol) {
    EXPECT_LE(glm::length(a - b), tol) << a.x << " " << a.y << " " << a.z << " vs " << b.x << " " << b.y << " " << b.z;
}

TEST(AutoBillboards, AlongACornerlessRoadAlternatingSides) {
    Doc doc = straight_doc(300.0f);
    doc.auto_billboards = true;
    // floor((300 - 40) / 50) + 1 = 6 spots at 20, 70, ... 270 m, the first on the left (+x).
    const std::vector<Prop> props = place_auto_billboards(doc);
    ASSERT_EQ(props.size(), 6u);
    for (std::size_t k = 0; k < props.size(); ++k) {
        SCOPED_TRACE(k);
        const Prop& p = props[k];
        const float side = k % 2 == 0 ? 1.0f : -1.0f;
        EXPECT_EQ(p.model, "gen/billboard");
        expect_near(p.pos, Vec3{side * (13.0f + 4.0f), -0.1f, 20.0f + 50.0f * static_cast<float>(k)}, 1e-3f);
        // Looking back along the road (-z), turned 40 degrees in toward it, upright.
        const Vec3 facing = glm::normalize(Vec3{-0.6427876f * side, 0.0f, -0.76604444f});
        expect_near(p.rot * Vec3{0, 0, 1}, facing, 1e-4f);
        expect_near(p.rot * Vec3{0, 1, 0}, Vec3{0, 1, 0}, 1e-4f);
        EXPECT_EQ(p.scale, Vec3{1.0f});
        EXPECT_TRUE(p.solid);
        EXPECT_FALSE(p.image.has_value());
    }

    // A road beside the fourth spot (right, 170 m) drops it; the images go round the
    // accepted spots only.
    doc.roads.push_back(road_through(RoadKind::Shortcut, {{-40, 0, 170}, {-25, 0, 170}}, 2.0f));
    doc.images = {image("a"), image("b"), image("c")};
    const std::vector<Prop> rest = place_auto_billboards(doc);
    ASSERT_EQ(rest.size(), 5u);
    const float z[] = {20, 70, 120, 220, 270};
    const char* ids[] = {"a", "b", "c", "a", "b"};
    for (std::size_t k = 0; k < rest.size(); ++k) {
        EXPECT_NEAR(rest[k].pos.z, z[k], 1e-3f);
        EXPECT_EQ(rest[k].image, std::optional<std::string>(ids[k]));
    }
}

TEST(AutoBillboards, BeforeTheBrakingZone) {
    // 500 m of straight into a left bend toward +x, then 150 m more.
    Doc doc = default_doc();
    doc.roads.push_back(road_through(RoadKind::Main, {{0, 0, 0}, {0, 0, 500}, {40, 0, 540}, {190, 0, 540}}, 10.0f));
    doc.auto_billboards = true;
    const std::vector<RoadSample> samples = sample_road_by_arc_length(doc.roads[0], 1.0f);
    const std::vector<Corner> corners = corners_sorted_by_start(samples, false);
    ASSERT_EQ(corners.size(), 1u);
    ASSERT_TRUE(corner_needs_braking_boards(samples, false, corners, 0));
    const Straight before = straight_before_corner(samples, false, corners, 0);
    EXPECT_EQ(before.start_m, 0.0f);
    EXPECT_EQ(before.length_m, samples[static_cast<std::size_t>(corners[0].first)].s);

    const std::vector<Prop> props = place_auto_billboards(doc);
    const auto count = static_cast<std::size_t>(std::floor((before.length_m - 40.0f) / 50.0f)) + 1;
    ASSERT_EQ(props.size(), count + 1);
    // The last stands 200 m before the corner's first sample, on its outside (the right).
    const RoadSample& at = samples[static_cast<std::size_t>(std::lround(before.length_m - 200.0f))];
    const Vec3 right = -horizontal_unit_or(at.left, {});
    expect_near(props.back().pos, at.pos + right * 17.0f + Vec3{0.0f, -0.1f, 0.0f}, 1e-3f);
    EXPECT_LT(right.x, -0.99f);  // the outside of a left bend toward +x
}

TEST(NightLamps, EverySpacingOnAlternatingSidesFacingTheRoad) {
    Doc doc = straight_doc(1000.0f);
    doc.night = Night{60.0f};
    const std::vector<Prop> lamps = place_auto_billboards(doc);
    ASSERT_EQ(lamps.size(), 16u);  // at 30, 90, ... 930 m
    for (std::size_t j = 0; j < lamps.size(); ++j) {
        SCOPED_TRACE(j);
        const float side = j % 2 == 0 ? 1.0f : -1.0f;
        EXPECT_EQ(lamps[j].model, "gen/lamp");
        expect_near(lamps[j].pos, Vec3{side * (13.0f + 1.5f), -0.1f, 30.0f + 60.0f * static_cast<float>(j)}, 1e-3f);
        expect_near(lamps[j].rot * Vec3{0, 0, 1}, Vec3{-side, 0, 0}, 1e-4f);
        EXPECT_TRUE(lamps[j].solid);
        EXPECT_FALSE(lamps[j].image.has_value());
    }
    // Spacing below 10 m, or not a number, counts as 10 m.
    for (const float every : {5.0f, NAN}) {
        doc.night = Night{every};
        EXPECT_EQ(place_auto_billboards(doc).size(), 100u);
    }
    // Along +x the lamps on the right face -z: still upright.
    Doc east = straight_doc(300.0f, {1, 0, 0});
    east.night = Night{60.0f};
    const std::vector<Prop> turned = place_auto_billboards(east);
    ASSERT_EQ(turned.size(), 5u);
    for (const Prop& p : turned) expect_near(p.rot * Vec3{0, 1, 0}, Vec3{0, 1, 0}, 1e-5f);
    expect_near(turned[1].rot * Vec3{0, 0, 1}, Vec3{0, 0, -1}, 1e-5f);

    // Billboards first, then the lamps.
    doc.night = Night{60.0f};
    doc.auto_billboards = true;
    const std::vector<Prop> both = place_auto_billboards(doc);
    EXPECT_EQ(both.front().model, "gen/billboard");
    EXPECT_EQ(both.back().model, "gen/lamp");
}

TEST(AutoBillboards, NothingWithoutTheSettingsOrAMainRoad) {
    Doc doc = straight_doc(300.0f);
    EXPECT_TRUE(place_auto_billboards(doc).empty());
    doc.auto_billboards = true;
    doc.night = Night{};
    doc.roads[0].points.pop_back();  // two points are not a main road here
    EXPECT_TRUE(place_auto_billboards(doc).empty());
    doc.roads[0] = road_through(RoadKind::Pit, {{0, 0, 0}, {0, 0, 100}, {0, 0, 200}}, 10.0f);
    EXPECT_TRUE(place_auto_billboards(doc).empty());
    // A damaged width drops every spot instead of placing props at NaN.
    Doc broken = straight_doc(300.0f);
    broken.auto_billboards = true;
    broken.night = Night{};
    for (CtrlPt& p : broken.roads[0].points) p.width = NAN;
    for (const Prop& p : place_auto_billboards(broken)) EXPECT_TRUE(is_finite(p.pos));
}

// A lobed loop with run-off, a pit lane beside it, a shortcut across a lobe and two roads
// leading away (one a Main road with run-off of its own), listed before and after it.
Doc lobed_doc() {
    Doc doc = default_doc();
    std::vector<Vec3> loop;
    for (int k = 0; k < 40; ++k) {
        const float a = static_cast<float>(k) * 6.2831855f / 40.0f;
        const float r = 500.0f + 100.0f * std::sin(5.0f * a);
        loop.push_back(Vec3{r * std::cos(a), 0.0f, r * std::sin(a)});
    }
    Road main = road_through(RoadKind::Main, loop, 12.0f);
    main.closed = true;
    main.profile.runoff = Runoff{};
    const std::vector<RoadSample> s = sample_road_by_arc_length(main, 1.0f);
    std::vector<Vec3> pit;
    for (std::size_t i = 50; i <= 400; i += 50) pit.push_back(s[i].pos - s[i].left * 24.0f);
    const std::size_t a = s.size() / 5, b = s.size() * 3 / 10;
    Road away = road_through(RoadKind::Main, {s[s.size() / 2].pos * 1.01f, s[s.size() / 2].pos * 1.3f, {900, 0, 900}}, 7.0f);
    away.profile.runoff = Runoff{};
    doc.roads = {road_through(RoadKind::Shortcut, {s[600].pos * 1.05f, s[600].pos * 1.5f}, 6.0f), main,
                 road_through(RoadKind::Pit, pit, 8.0f),
                 road_through(RoadKind::Shortcut, {s[a].pos, s[a].pos * 0.6f, s[b].pos * 0.6f, s[b].pos}, 10.0f), away};
    doc.images = {image("a"), image("b")};
    doc.auto_billboards = true;
    doc.night = Night{40.0f};
    return doc;
}

TEST(AutoBillboards, TheSameOnAnyNumberOfThreads) {
    const Doc doc = lobed_doc();
    const auto bits = [](const std::vector<Prop>& props) {
        std::vector<std::string> out;
        for (const Prop& p : props) {
            const float f[] = {p.pos.x, p.pos.y, p.pos.z, p.rot.w, p.rot.x, p.rot.y, p.rot.z, p.scale.x};
            out.push_back(p.model + std::string(reinterpret_cast<const char*>(f), sizeof f) + p.image.value_or("-") +
                          (p.solid ? "s" : ""));
        }
        return out;
    };
    Workers sequential(0), pool(3);
    const std::vector<RoadSample> main = sample_road_by_arc_length(doc.roads[1], 1.0f);
    const std::vector<Prop> first = place_auto_billboards(doc, 1, main, sequential);
    ASSERT_GT(first.size(), 20u);
    // Some spots are refused by the other roads: the clearance test sees them all.
    Doc alone = doc;
    alone.roads = {doc.roads[1]};
    ASSERT_GT(place_auto_billboards(alone).size(), first.size());
    const auto expected = bits(first);
    EXPECT_EQ(bits(place_auto_billboards(doc)), expected);
    EXPECT_EQ(bits(place_auto_billboards(doc, 2, sample_road_by_arc_length(doc.roads[2], 1.0f), sequential)), expected);
    for (int round = 0; round < 20; ++round) {
        EXPECT_EQ(bits(place_auto_billboards(doc, 1, main, pool)), expected) << round;
    }
    EXPECT_EQ(bits(place_auto_billboards(doc, doc.roads.size(), {}, pool)), expected);
}

TEST(RoadClearanceIndex, SameAnswerAsTestingEverySample) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> coord(-300.0f, 300.0f), reach(-2.0f, 15.0f);
    std::vector<std::vector<RoadSample>> lists(4);
    std::vector<std::vector<float>> reaches(4);
    for (std::size_t r = 0; r < lists.size(); ++r) {
        for (int j = 0; j < 400; ++j) {
            RoadSample s;
            s.pos = Vec3{coord(rng), coord(rng) * 0.01f, coord(rng)};
            lists[r].push_back(s);
            reaches[r].push_back(reach(rng));
        }
    }
    reaches[1][5] = NAN;
    reaches[2][9] = 250.0f;  // one wide reach in a run of narrow ones
    lists[3][0].pos.x = NAN;
    reaches[3].pop_back();   // a sample without a reach counts for nothing
    const RoadClearanceIndex index(lists, reaches);
    const auto brute = [&](Vec3 p) {
        for (std::size_t r = 0; r < lists.size(); ++r) {
            for (std::size_t j = 0; j < std::min(lists[r].size(), reaches[r].size()); ++j) {
                const float dx = lists[r][j].pos.x - p.x, dz = lists[r][j].pos.z - p.z;
                if (std::sqrt(dx * dx + dz * dz) <= reaches[r][j] + 0.5f) return true;
            }
        }
        return false;
    };
    int blocked = 0;
    for (int i = 0; i < 4000; ++i) {
        const Vec3 p{coord(rng) * 1.5f, 0.0f, coord(rng) * 1.5f};
        const bool expected = brute(p);
        ASSERT_EQ(index.blocks(p), expected) << p.x << " " << p.z;
        blocked += expected ? 1 : 0;
    }
    EXPECT_GT(blocked, 100);
    EXPECT_LT(blocked, 3900);
    EXPECT_FALSE(RoadClearanceIndex({}, {}).blocks(Vec3{0.0f}));
    // A reach without end blocks every point, one of -inf none.
    for (const float far : {INFINITY, -INFINITY}) {
        const std::vector<std::vector<RoadSample>> one(1, std::vector<RoadSample>(1));
        const std::vector<std::vector<float>> endless = {{far}};
        EXPECT_EQ(RoadClearanceIndex(one, endless).blocks(Vec3{1e30f, 0.0f, -1e30f}), far > 0.0f);
    }
}

}  // namespace
}  // namespace korvath
