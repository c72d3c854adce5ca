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

std::vector<std::string> prop_bits(const std::vector<Prop>& props) {
    std::vector<std::string> out;
    for (const Prop& p : props) {
        const float f[] = {p.pos.x, p.pos.y, p.pos.z, p.rot.w, p.rot.x, p.rot.y, p.rot.z, p.scale.x, p.scale.y, p.scale.z};
        out.push_back(p.model + std::string(reinterpret_cast<const char*>(f), sizeof f) + p.image.value_or("-") +
                      (p.solid ? "s" : ""));
    }
    return out;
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
    const auto bits = prop_bits;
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

// The props as the plain reading places them: every road sampled whole with its frames,
// every reach from its sections, every point tested against every sample.
std::vector<Prop> plainly_placed(const Doc& doc) {
    const std::optional<std::size_t> main = lap_main_road(doc.roads);
    if (!main || (!doc.auto_billboards && !doc.night)) return {};
    const std::vector<std::vector<RoadSample>> lists = sample_all_roads_1m(doc.roads);
    const std::vector<RoadSample>& samples = lists[*main];
    if (samples.size() <= 2) return {};
    const std::vector<std::vector<float>> reaches = outer_half_widths_for_roads(doc.roads, lists);
    const auto blocked = [&](Vec3 p) {
        for (std::size_t r = 0; r < lists.size(); ++r) {
            for (std::size_t j = 0; j < lists[r].size(); ++j) {
                const Vec3 q = lists[r][j].pos;
                if (!std::isfinite(q.x) || !std::isfinite(q.z)) continue;
                const float dx = q.x - p.x, dz = q.z - p.z;
                if (std::sqrt(dx * dx + dz * dz) <= reaches[r][j] + 0.5f) return true;
            }
        }
        return false;
    };
    const bool closed = doc.roads[*main].closed;
    const auto n_u = static_cast<std::int64_t>(samples.size()) - (closed ? 1 : 0);
    const float length = samples[static_cast<std::size_t>(n_u - 1)].s;
    const auto nearest = [&](float s) {
        const auto i = static_cast<std::int64_t>(std::lround(s));
        return static_cast<std::size_t>(((i % n_u) + n_u) % n_u);
    };
    const std::vector<float>& reach = reaches[*main];
    std::vector<Prop> out;
    if (doc.auto_billboards) {
        const std::vector<Corner> corners = corners_sorted_by_start(samples, closed);
        Straight longest{0.0f, length};
        for (std::size_t j = 0; j < corners.size(); ++j) {
            const Straight st = straight_before_corner(samples, closed, corners, j);
            if (j == 0 || st.length_m >= longest.length_m) longest = st;
        }
        std::vector<std::pair<std::size_t, float>> spots;  // sample, side
        const auto count = std::max<std::int64_t>(static_cast<std::int64_t>(std::floor((longest.length_m - 40.0f) / 50.0f)), 0);
        for (std::int64_t k = 0; k <= count; ++k) {
            spots.push_back({nearest(longest.start_m + 20.0f + 50.0f * static_cast<float>(k)), k % 2 == 0 ? 1.0f : -1.0f});
        }
        for (std::size_t k = 0; k < corners.size(); ++k) {
            if (!corner_needs_braking_boards(samples, closed, corners, k)) continue;
            const float first_s = samples[static_cast<std::size_t>(((corners[k].first % n_u) + n_u) % n_u)].s;
            spots.push_back({nearest(first_s - 200.0f), corners[k].outside == 0 ? 1.0f : -1.0f});
        }
        std::size_t accepted = 0;
        for (const auto& [i, side] : spots) {
            const RoadSample& s = samples[i];
            const Vec3 d = horizontal_unit_or(s.left, Vec3{0, 0, 1}) * side;
            const Vec3 t = horizontal_unit_or(s.tangent, Vec3{0, 0, 1});
            const Vec3 c = s.pos + d * (reach[i] + 4.0f);
            const Vec3 facing = glm::normalize(-0.76604444f * t - 0.6427876f * d);
            const Vec3 h = 3.2f * glm::normalize(Vec3{-facing.z, 0.0f, facing.x});
            if (!is_finite(c) || !is_finite(h) || blocked(c) || blocked(c + h) || blocked(c - h)) continue;
            Prop prop;
            prop.model = "gen/billboard";
            prop.pos = Vec3{c.x, s.pos.y - 0.1f, c.z};
            prop.rot = shortest_arc_rotation(Vec3{0, 0, 1}, facing);
            prop.solid = true;
            if (!doc.images.empty()) prop.image = doc.images[accepted % doc.images.size()].id;
            out.push_back(prop);
            ++accepted;
        }
    }
    if (doc.night) {
        const float spacing = doc.night->every_m >= 10.0f ? doc.night->every_m : 10.0f;
        const auto count = std::max<std::int64_t>(static_cast<std::int64_t>(std::floor(length / spacing)), 0);
        for (std::int64_t j = 0; j < count; ++j) {
            const std::size_t i = nearest((static_cast<float>(j) + 0.5f) * spacing);
            const RoadSample& s = samples[i];
            const Vec3 v = horizontal_unit_or(s.left, Vec3{0, 0, 1});
            const float g = j % 2 == 0 ? 1.0f : -1.0f;
            const Vec3 p = s.pos + v * g * (reach[i] + 1.5f);
            if (!is_finite(p) || blocked(p)) continue;
            Prop prop;
            prop.model = "gen/lamp";
            prop.pos = Vec3{p.x, s.pos.y - 0.1f, p.z};
            prop.rot = shortest_arc_rotation(Vec3{0, 0, 1}, -g * v);
            prop.solid = true;
            out.push_back(prop);
        }
    }
    return out;
}

// Tracks drawn at random: lobed loops (some open, some far from the origin, some with
// banking, varying widths and styles), pit lanes beside them, shortcuts across them, roads
// leading away (some Main roads with run-off, some lifted over bridges, one with a width
// that is not a number) and a road crossing over.
Doc random_track(unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u01(0.0f, 1.0f);
    Doc doc = default_doc();
    const int n = 8 + static_cast<int>(u01(rng) * 50);
    const float base = 200.0f + u01(rng) * 1200.0f, lobe = base * (0.05f + 0.25f * u01(rng));
    const float lobes = static_cast<float>(2 + static_cast<int>(u01(rng) * 6));
    const float jitter = u01(rng) < 0.5f ? 0.0f : u01(rng) * 20.0f;
    const bool closed = u01(rng) < 0.8f;
    const float cx = u01(rng) < 0.3f ? (u01(rng) - 0.5f) * 20000.0f : 0.0f;
    std::vector<Vec3> loop;
    for (int k = 0; k < n; ++k) {
        const float a = static_cast<float>(k) * 6.2831855f / static_cast<float>(n) * (closed ? 1.0f : 0.8f);
        const float r = base + lobe * std::sin(lobes * a);
        loop.push_back(Vec3{cx + r * std::cos(a) + jitter * (u01(rng) - 0.5f), 5.0f * std::sin(3.0f * a),
                            r * std::sin(a) + jitter * (u01(rng) - 0.5f)});
    }
    const float width = 8.0f + u01(rng) * 8.0f;
    Road m = road_through(RoadKind::Main, loop, width);
    m.closed = closed;
    if (u01(rng) < 0.7f) m.profile.runoff = Runoff{};
    m.profile.kerbs = u01(rng) < 0.7f;
    m.profile.verge_m = u01(rng) * 10.0f;
    m.profile.wall = u01(rng) < 0.3f;
    if (u01(rng) < 0.4f) {
        for (std::size_t i = 0; i < m.points.size(); i += 4) {
            Style st;
            st.left.verge_m = u01(rng) < 0.1f ? NAN : u01(rng) * 12.0f - 1.0f;
            st.right.verge_m = u01(rng) * 12.0f;
            st.left.barrier = static_cast<Barrier>(static_cast<int>(u01(rng) * 5.99f));
            m.points[i].style = st;
        }
    }
    for (CtrlPt& p : m.points) {
        if (u01(rng) < 0.2f) p.width = width * (0.7f + 0.6f * u01(rng));
        if (u01(rng) < 0.2f) p.bank_deg = (u01(rng) - 0.5f) * 10.0f;
    }
    doc.roads.push_back(m);
    const std::vector<RoadSample> s = sample_road_by_arc_length(m, 1.0f);
    const std::size_t ms = s.size();
    const auto at = [&](float f) { return s[std::min(ms - 1, static_cast<std::size_t>(f * static_cast<float>(ms - 1)))].pos; };
    if (u01(rng) < 0.8f) {
        const float off = (u01(rng) < 0.5f ? 1.0f : -1.0f) * (width + 5.0f + u01(rng) * 30.0f);
        const std::size_t from = static_cast<std::size_t>(u01(rng) * 0.5f * static_cast<float>(ms));
        const std::size_t step = 20 + static_cast<std::size_t>(u01(rng) * 60);
        std::vector<Vec3> pit;
        for (std::size_t i = from; i < std::min(ms, from + 300 + static_cast<std::size_t>(u01(rng) * 800)); i += step) {
            pit.push_back(s[i].pos - s[i].left * off);
        }
        if (pit.size() >= 2) doc.roads.push_back(road_through(RoadKind::Pit, pit, 6.0f + u01(rng) * 4.0f));
    }
    for (int k = static_cast<int>(u01(rng) * 3); k > 0; --k) {
        const float a = u01(rng), b = std::min(1.0f, a + 0.05f + 0.3f * u01(rng)), f = 0.5f + 0.4f * u01(rng);
        doc.roads.push_back(road_through(RoadKind::Shortcut, {at(a), at(a) * f, at(b) * f, at(b)}, 6.0f + u01(rng) * 6.0f));
    }
    for (int k = static_cast<int>(u01(rng) * 3); k > 0; --k) {
        const Vec3 c{cx, 0.0f, 0.0f}, o = at(u01(rng)) - c;
        Road r = road_through(u01(rng) < 0.3f ? RoadKind::Main : RoadKind::Shortcut,
                              {c + o * 1.01f, c + o * 1.2f, c + o * 1.4f + Vec3{50, 0, 0}, c + o * 1.6f}, 5.0f + u01(rng) * 5.0f);
        if (r.kind == RoadKind::Main && u01(rng) < 0.6f) r.profile.runoff = Runoff{};
        if (u01(rng) < 0.3f) r.profile.bridge_lifts.push_back(BridgeLift{20.0f + u01(rng) * 100.0f, 6.0f, 10.0f, 30.0f, 0.0f});
        if (u01(rng) < 0.1f) r.points[1].width = NAN;
        doc.roads.push_back(r);
    }
    if (u01(rng) < 0.3f) {
        const Vec3 o = at(0.33f);
        doc.roads.push_back(road_through(RoadKind::Shortcut, {o + Vec3{-200, 0, -30}, o, o + Vec3{200, 0, 40}}, 8.0f));
    }
    if (u01(rng) < 0.15f && doc.roads.size() > 1) std::swap(doc.roads[0], doc.roads[1]);
    for (int k = static_cast<int>(u01(rng) * 4); k > 0; --k) doc.images.push_back(image(k == 1 ? "a" : k == 2 ? "b" : "c"));
    doc.auto_billboards = u01(rng) < 0.9f;
    const float night = u01(rng);
    if (night < 0.7f) doc.night = Night{night < 0.05f ? NAN : night < 0.1f ? 3.0f : 20.0f + u01(rng) * 60.0f};
    return doc;
}

// Skipping the stretches of other roads far from every spot, indexing and the rest give
// the plain reading's props, bit for bit, on many tracks; and other roads do refuse spots.
TEST(AutoBillboards, TheSameAsThePlainReading) {
    std::vector<Doc> docs = {lobed_doc()};
    for (unsigned seed = 0; seed < 40; ++seed) docs.push_back(random_track(seed));
    std::size_t props = 0, refused = 0;
    for (std::size_t d = 0; d < docs.size(); ++d) {
        SCOPED_TRACE(d);
        const std::vector<Prop> placed = place_auto_billboards(docs[d]);
        ASSERT_EQ(prop_bits(placed), prop_bits(plainly_placed(docs[d])));
        props += placed.size();
        const std::optional<std::size_t> main = lap_main_road(docs[d].roads);
        if (!main) continue;
        Doc alone = docs[d];
        alone.roads = {docs[d].roads[*main]};
        refused += place_auto_billboards(alone).size() - placed.size();
    }
    EXPECT_GT(props, 2000u);
    EXPECT_GT(refused, 50u);
}

TEST(TestedPoints, SameAnswerAsTestingEverySample) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> coord(-300.0f, 300.0f), reach(-2.0f, 15.0f);
    // Short roads wandering 1 m a sample (so that 16 in a row lie close together), each
    // reaching as far all along but for the last two: one with a reach per sample, one of
    // samples strewn about.
    std::vector<std::vector<RoadSample>> lists(42);
    std::vector<std::vector<float>> reaches(lists.size());
    for (std::size_t r = 0; r < lists.size(); ++r) {
        Vec3 at{coord(rng), 0.0f, coord(rng)};
        float heading = coord(rng);
        const float even = reach(rng) + 2.0f;
        for (int j = 0; j < (r < 40 ? 37 : 600); ++j) {
            heading += coord(rng) * 0.0003f;
            at += Vec3{std::cos(heading), 0.0f, std::sin(heading)};
            RoadSample s;
            s.pos = r == 41 ? Vec3{coord(rng), 0.0f, coord(rng)} : at;
            lists[r].push_back(s);
            reaches[r].push_back(r < 40 ? even : reach(rng));
        }
    }
    reaches[40][5] = NAN;
    reaches[41][9] = 250.0f;  // one wide reach in a run of narrow ones
    lists[40][0].pos.x = NAN;
    reaches[41].pop_back();  // a sample without a reach counts for nothing
    const auto brute = [&](Vec3 p) {
        for (std::size_t r = 0; r < lists.size(); ++r) {
            for (std::size_t j = 0; j < std::min(lists[r].size(), reaches[r].size()); ++j) {
                const float dx = lists[r][j].pos.x - p.x, dz = lists[r][j].pos.z - p.z;
                if (std::sqrt(dx * dx + dz * dz) <= reaches[r][j] + 0.5f) return true;
            }
        }
        return false;
    };
    // Points spread over the roads and beyond, some bunched in one spot.
    std::vector<Vec3> points;
    for (int i = 0; i < 4000; ++i) points.push_back(Vec3{coord(rng) * 1.5f, 0.0f, coord(rng) * 1.5f});
    for (int i = 0; i < 50; ++i) points.push_back(Vec3{10.0f + coord(rng) * 0.01f, 0.0f, 20.0f});
    // Points on the edge of the reach of a road's end, just inside or just outside, beyond
    // the end: no other sample is as near.
    for (std::size_t r = 0; r < 40; ++r) {
        for (const std::size_t j : {std::size_t{0}, lists[r].size() - 1}) {
            const RoadSample& end = lists[r][j];
            const Vec3 out = glm::normalize(end.pos - lists[r][j == 0 ? 1 : j - 1].pos);
            for (int i = 0; i < 12; ++i) {
                const float a = coord(rng) * 0.003f, edge = (reaches[r][j] + 0.5f) * (i % 2 == 0 ? 0.999999f : 1.000001f);
                const Vec3 d{out.x * std::cos(a) - out.z * std::sin(a), 0.0f, out.x * std::sin(a) + out.z * std::cos(a)};
                points.push_back(end.pos + d * edge);
            }
        }
    }
    TestedPoints tested(points);
    for (std::size_t r = 0; r < lists.size(); ++r) tested.add_road(lists[r], reaches[r]);
    int blocked = 0;
    for (std::size_t k = 0; k < points.size(); ++k) {
        const bool expected = brute(points[k]);
        ASSERT_EQ(tested.reached(k), expected) << points[k].x << " " << points[k].z;
        blocked += expected ? 1 : 0;
    }
    EXPECT_GT(blocked, 300);
    EXPECT_LT(blocked, 4000);
    // One road given as columns of ground positions and reaches answers as its samples do.
    for (std::size_t r = 0; r < lists.size(); ++r) {
        SCOPED_TRACE(r);
        std::vector<float> xs, zs;
        for (const RoadSample& s : lists[r]) xs.push_back(s.pos.x), zs.push_back(s.pos.z);
        TestedPoints columns(points), one(points);
        columns.add_road(xs, zs, reaches[r]);
        one.add_road(lists[r], reaches[r]);
        for (std::size_t k = 0; k < points.size(); ++k) ASSERT_EQ(columns.reached(k), one.reached(k)) << k;
    }
    // A few points very far away (the grid then spans the others) change no answer.
    std::vector<Vec3> with_far = points;
    for (const float far : {1e30f, -1e25f, 3e6f}) with_far.push_back(Vec3{far, 0.0f, -far});
    TestedPoints far_too(with_far);
    for (std::size_t r = 0; r < lists.size(); ++r) far_too.add_road(lists[r], reaches[r]);
    for (std::size_t k = 0; k < with_far.size(); ++k) ASSERT_EQ(far_too.reached(k), brute(with_far[k])) << k;
    // The box question against every point, a bound that is not a number answering yes.
    for (int i = 0; i < 2000; ++i) {
        const double x0 = coord(rng) * 1.5, z0 = coord(rng) * 1.5, w = (coord(rng) + 300.0) * 0.1, h = (coord(rng) + 300.0) * 0.1;
        bool expected = false;
        for (const Vec3& p : points) expected = expected || (x0 <= p.x && p.x <= x0 + w && z0 <= p.z && p.z <= z0 + h);
        ASSERT_EQ(tested.any_within(x0, x0 + w, z0, z0 + h), expected) << x0 << " " << z0;
    }
    EXPECT_TRUE(tested.any_within(NAN, 0.0, 0.0, 1.0));
    EXPECT_FALSE(TestedPoints({}).any_within(-1e9, 1e9, -1e9, 1e9));
    TestedPoints none({});
    none.add_road(lists[0], reaches[0]);
    // A reach without end reaches every point, one of -inf none.
    for (const float far : {INFINITY, -INFINITY}) {
        TestedPoints one(std::vector<Vec3>{Vec3{0.0f}, Vec3{1e30f, 0.0f, -1e30f}});
        one.add_road(std::vector<RoadSample>(1), std::vector<float>{far});
        EXPECT_EQ(one.reached(0), far > 0.0f);
        EXPECT_EQ(one.reached(1), far > 0.0f);
    }
}

}  // namespace
}  // namespace korvath
