/*
 * Checks the named transforms that build_ac_dummies, layout_ac_dummies and select_start_dummies
 * produce for a lap: names and order, place, direction, and the texts of refusals. The tests feed
 * in small synthetic laps and pit roads whose geometry can be worked out by hand, so a position is
 * compared with a plain number or rebuilt from the lap sample it belongs to. Dummies are looked up
 * by name, and their 4 x 4 matrices are read as rows: side, up, forward, position.
 */
#include "export/dummies.hpp"

#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

namespace korvath {
namespace {

// Expectations below depend on this value: 10 m puts the gate posts 10 / 2 + 2 = 7 m and the grid
// slots 2.5 m from the centre line.
constexpr float kWidth = 10.0f;

RoadSample sample(Vec3 pos, Vec3 tangent, float s, float width = kWidth) {
    RoadSample r;
    r.pos = pos;
    r.tangent = tangent;
    r.up = {0.0f, 1.0f, 0.0f};
    // up x tangent: for an eastward tangent (1, 0, 0) this gives (0, 0, -1), north.
    r.left = glm::cross(r.up, tangent);
    r.width = width;
    r.s = s;
    return r;
}

// A counter-clockwise circle of the given length in the ground plane, at most 1 m between
// samples, ending on a copy of its first sample.
Lap circle_lap(float length) {
    Lap lap;
    lap.closed = true;
    // `length` must be above 0, since n = 0 would make i % n undefined. 199.6 gives 200 steps of
    // 0.998 m; 1000 gives steps of exactly 1 m, so sample i has s = i.
    const auto n = static_cast<std::uint32_t>(std::ceil(length));
    const double radius = length / (2.0 * std::numbers::pi);
    for (std::uint32_t i = 0; i <= n; ++i) {
        // i % n brings the last sample back to angle 0, so its position and tangent equal the
        // first one's to the bit. The angle grows from +x towards +z, which makes `left` point
        // away from the centre.
        const double a = 2.0 * std::numbers::pi * double(i % n) / n;
        lap.samples.push_back(sample(Vec3(float(radius * std::cos(a)), 0.0f, float(radius * std::sin(a))),
                                     Vec3(float(-std::sin(a)), 0.0f, float(std::cos(a))),
                                     i == n ? length : float(double(length) * i / n)));
    }
    return lap;
}

// A straight open road from x = 0 eastwards, samples at whole metres.
Lap straight_lap(float length) {
    Lap lap;
    // Both ends are included: 250 gives 251 samples with s from 0 to 250.
    for (std::uint32_t i = 0; float(i) <= length; ++i) {
        lap.samples.push_back(sample(Vec3(float(i), 0.0f, 0.0f), Vec3(1.0f, 0.0f, 0.0f), float(i)));
    }
    return lap;
}

Road pit_road(std::vector<std::pair<float, float>> x_and_width, float z, bool eastwards = true) {
    Road r;
    r.kind = RoadKind::Pit;
    for (auto [x, w] : x_and_width) {
        CtrlPt p;
        p.pos = {x, 0.0f, z};
        p.width = w;
        r.points.push_back(p);
    }
    if (!eastwards) std::reverse(r.points.begin(), r.points.end());
    return r;
}

Layout layout_with(std::uint32_t pits, bool pit_lane = true) {
    Layout l;
    l.pits = pits;
    l.pit_lane = pit_lane;
    return l;
}

Vec3 position(const AcDummy& d) { return {d.matrix[12], d.matrix[13], d.matrix[14]}; }

// The reference points into `list`, which must outlive it. An unknown name fails the test but
// still returns the first entry, so the caller can go on; the list must not be empty, because
// front() would be undefined.
const AcDummy& named(const std::vector<AcDummy>& list, const std::string& name) {
    for (const AcDummy& d : list) {
        if (d.name == name) return d;
    }
    ADD_FAILURE() << "no dummy named " << name;
    return list.front();
}

// Distance along the circle lap of a dummy's foot (its position less the raise and the
// lateral offset), from its angle.
float lap_distance(const AcDummy& d, float length) {
    // A lateral offset on circle_lap runs along the radius, so it leaves the angle alone. atan2
    // gives -pi to pi, and a full turn is added to negative values: on 1000 m, (x, z) = (0, -r) is
    // -pi / 2, then 3 pi / 2, hence 750 m.
    const Vec3 p = position(d);
    double a = std::atan2(double(p.z), double(p.x));
    if (a < 0) a += 2.0 * std::numbers::pi;
    return float(a / (2.0 * std::numbers::pi) * length);
}

std::vector<std::string> names(const std::vector<AcDummy>& list) {
    std::vector<std::string> out;
    for (const AcDummy& d : list) out.push_back(d.name);
    return out;
}

std::vector<std::string> expected_names(bool closed, std::uint32_t n) {
    // The order counts, because tests compare whole lists. There are 5 + 2n names, 21 for n = 8.
    std::vector<std::string> out =
        closed ? std::vector<std::string>{"AC_TIME_0_L", "AC_TIME_0_R", "AC_TIME_1_L", "AC_TIME_1_R"}
               : std::vector<std::string>{"AC_AB_START_L", "AC_AB_START_R", "AC_AB_FINISH_L", "AC_AB_FINISH_R"};
    out.push_back("AC_HOTLAP_START_0");
    for (std::uint32_t i = 0; i < n; ++i) out.push_back("AC_START_" + std::to_string(i));
    for (std::uint32_t i = 0; i < n; ++i) out.push_back("AC_PIT_" + std::to_string(i));
    return out;
}

TEST(BuildAcDummies, ClosedLapOfOneKilometre) {
    const Lap lap = circle_lap(1000.0f);
    Result<std::vector<AcDummy>> r = build_ac_dummies({}, lap, layout_with(8));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(names(*r), expected_names(true, 8));

    // Places the slots again directly, to tie the grid dummies to lap samples: the first at 990 m,
    // 10 m before the line, the others 8 m apart going back.
    const std::vector<GridSlot> slots = place_grid_slots(lap.samples, 1000.0f, 8, SlotRule{990.0f, 8.0f});
    ASSERT_EQ(slots.size(), 8u);
    for (std::uint32_t n = 0; n < 8; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(lap.samples[slots[n].sample].s, 990.0f - 8.0f * float(n));  // 990, 982, ..., 934
        EXPECT_EQ(slots[n].lateral_m, n % 2 == 0 ? 2.5f : -2.5f);
        const RoadSample& s = lap.samples[slots[n].sample];
        const Vec3 expected = s.pos + s.left * slots[n].lateral_m + Vec3(0, 0.5f, 0);
        const Vec3 got = position(named(*r, "AC_START_" + std::to_string(n)));
        EXPECT_NEAR(glm::length(got - expected), 0.0f, 1e-4f);
        EXPECT_EQ(position(named(*r, "AC_PIT_" + std::to_string(n))), got) << "no pit road: boxes on the slots";
    }
    EXPECT_NEAR(lap_distance(named(*r, "AC_TIME_1_L"), 1000.0f), 500.0f, 0.01f);
    EXPECT_NEAR(lap_distance(named(*r, "AC_HOTLAP_START_0"), 1000.0f), 970.0f, 0.01f);
    const RoadSample& at970 = lap.samples[970];
    EXPECT_NEAR(glm::length(position(named(*r, "AC_HOTLAP_START_0")) - at970.pos - Vec3(0, 0.5f, 0)), 0.0f, 1e-4f)
        << "on the centre line";

    // The start gate straddles the line 2 m beyond each edge.
    const RoadSample& s0 = lap.samples[0];
    EXPECT_NEAR(glm::length(position(named(*r, "AC_TIME_0_L")) - (s0.pos + s0.left * 7.0f + Vec3(0, 0.5f, 0))), 0.0f,
                1e-4f);
    EXPECT_NEAR(glm::length(position(named(*r, "AC_TIME_0_R")) - (s0.pos - s0.left * 7.0f + Vec3(0, 0.5f, 0))), 0.0f,
                1e-4f);
}

// Slot 23 is at 190 - 184 = 6 m; slot 24 would be at -2 m and wraps to 198. Slot n + 25 shares the
// distance of slot n but has the other parity, so with even and odd slots on opposite sides the
// two stand next to each other.
TEST(PlaceGridSlots, ShortClosedLapWrapsTheLastSlots) {
    const Lap lap = circle_lap(200.0f);
    const std::vector<GridSlot> slots = place_grid_slots(lap.samples, 200.0f, 32, SlotRule{190.0f, 8.0f});
    ASSERT_EQ(slots.size(), 32u);
    for (std::uint32_t n = 0; n < 32; ++n) {
        SCOPED_TRACE(n);
        // 190 down to 6, then below 0: 198, 190, ..., 142 beside the first slots.
        const float expected = n < 24 ? 190.0f - 8.0f * float(n) : 198.0f - 8.0f * float(n - 24);
        EXPECT_EQ(lap.samples[slots[n].sample].s, expected);
    }
}

TEST(PlaceGridSlots, NearestSampleTakesTheEarlierOnATie) {
    Lap lap;
    for (float s : {0.0f, 1.0f, 2.0f, 3.0f}) lap.samples.push_back(sample({s, 0, 0}, {1, 0, 0}, s));
    // The rule asks for 1.5 m and then 0.5 m, both exactly halfway between two samples.
    const std::vector<GridSlot> slots = place_grid_slots(lap.samples, 3.0f, 2, SlotRule{1.5f, 1.0f});
    ASSERT_EQ(slots.size(), 2u);
    EXPECT_EQ(slots[0].sample, 1u);  // 1.5: between 1 and 2
    EXPECT_EQ(slots[1].sample, 0u);  // 0.5: between 0 and 1
    EXPECT_TRUE(place_grid_slots({}, 3.0f, 2, SlotRule{}).empty());
}

TEST(BuildAcDummies, OpenRoadGatesAndGrid) {
    // The grid fills up from the start of the road: the last of 8 slots is at 5 m, the first at 5
    // + 7 x 8 = 61 m, and the start gate 5 m further on at 66 m. The finish gate is 10 m before
    // the end.
    const Lap lap = straight_lap(250.0f);
    Result<std::vector<AcDummy>> r = build_ac_dummies({}, lap, layout_with(8));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(names(*r), expected_names(false, 8));
    EXPECT_EQ(position(named(*r, "AC_AB_START_L")).x, 66.0f);
    EXPECT_EQ(position(named(*r, "AC_AB_FINISH_R")).x, 240.0f);
    EXPECT_EQ(position(named(*r, "AC_HOTLAP_START_0")), Vec3(0, 0.5f, 0));
    const float slots[] = {61, 53, 45, 37, 29, 21, 13, 5};
    for (std::uint32_t n = 0; n < 8; ++n) {
        SCOPED_TRACE(n);
        const Vec3 p = position(named(*r, "AC_START_" + std::to_string(n)));
        EXPECT_EQ(p.x, slots[n]);
        // left is north (-z) on an eastward road: even slots north, odd ones south
        EXPECT_EQ(p.z, n % 2 == 0 ? -2.5f : 2.5f);
    }
}

TEST(BuildAcDummies, Refusals) {
    const Road pit60 = pit_road({{0.0f, 8.0f}, {60.0f, 8.0f}}, 30.0f);
    struct Case {
        const char* name;
        Lap lap;
        std::vector<Road> roads;
        std::uint32_t pits;
        std::string message;  // empty: succeeds
    };
    // The length check uses the exact value and the text a rounded one, so 199.6 m is refused with
    // the words "Track is 200 m". For 32 slots the front one would stand at 5 + 31 x 8 = 253 m,
    // past the end of a 250 m road. The last two rows share a pit road that is too short for 4
    // boxes but not for 2.
    const Case cases[] = {
        {"a lap of 199.6 m reads as 200", circle_lap(199.6f), {}, 8, "Track is 200 m; it must be at least 200 m."},
        {"an empty lap", Lap{}, {}, 8, "Track is 0 m; it must be at least 200 m."},
        {"an open road too short for 32 slots", straight_lap(250.0f), {}, 32,
         "Point-to-point road is 250 m; 32 grid slots need at least 318 m."},
        {"a 60 m pit zone and 4 boxes", circle_lap(400.0f), {pit60}, 4, "Pit lane is 60 m; 4 pit boxes need 80 m."},
        {"a 60 m pit zone and 2 boxes", circle_lap(400.0f), {pit60}, 2, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<std::vector<AcDummy>> r = build_ac_dummies(c.roads, c.lap, layout_with(c.pits));
        if (c.message.empty()) {
            EXPECT_TRUE(r) << r.error();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.message);
        }
    }
}

TEST(BuildAcDummies, PitsClampedToOneToThirtyTwo) {
    // Counts outside 1 to 32 are pulled to the nearer limit, not refused: 0 gives 1 and 40 gives
    // 32.
    for (auto [pits, n] : {std::pair{0u, 1u}, {1u, 1u}, {32u, 32u}, {40u, 32u}}) {
        SCOPED_TRACE(pits);
        Result<std::vector<AcDummy>> r = build_ac_dummies({}, circle_lap(1000.0f), layout_with(pits));
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(names(*r), expected_names(true, n));
    }
}

TEST(BuildAcDummies, PitBoxesOnTheWidePartAwayFromTheTrack) {
    // The track runs east along z = 0 (its left is north, -z). Pit roads 30 m off it.
    const Lap lap = straight_lap(400.0f);
    struct Case {
        const char* name;
        Road pit;
        float box_z_sign;  // which way the boxes move off the pit road's centre line
    };
    // Boxes must lie on the side facing away from the track, whichever way the pit road was drawn.
    // In the third row the points run against the lap, and the side, order and direction of the
    // boxes have to follow the lap instead.
    const Case cases[] = {
        {"south, eastwards: track on its left, boxes to its right (south)",
         pit_road({{100, 8}, {200, 8}}, 30.0f), 1.0f},
        {"north, eastwards: track on its right, boxes to its left (north)",
         pit_road({{100, 8}, {200, 8}}, -30.0f), -1.0f},
        {"south, drawn westwards against the track: driven eastwards, boxes south",
         pit_road({{100, 8}, {200, 8}}, 30.0f, false), 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<std::vector<AcDummy>> r = build_ac_dummies(std::span(&c.pit, 1), lap, layout_with(4));
        ASSERT_TRUE(r) << r.error();
        const float z0 = c.pit.points[0].pos.z;
        for (std::uint32_t k = 0; k < 4; ++k) {
            SCOPED_TRACE(k);
            const Vec3 p = position(named(*r, "AC_PIT_" + std::to_string(k)));
            EXPECT_NEAR(p.z, z0 + c.box_z_sign * 2.0f, 1e-4f);  // 0.25 x width 8
            EXPECT_NEAR(p.y, 0.5f, 1e-6f);
            // Centred on the middle (150), 10 m apart the way the track runs, facing along it.
            EXPECT_NEAR(p.x, 150.0f - 15.0f + 10.0f * float(k), 1e-3f);
            const AcDummy& box = named(*r, "AC_PIT_" + std::to_string(k));
            EXPECT_EQ(Vec3(box.matrix[8], box.matrix[9], box.matrix[10]), Vec3(1.0f, 0.0f, 0.0f));
        }
    }

    // Narrow ends: the zone is the part at least 0.95 of the widest (s 15.9 to 168.2 here),
    // not the whole road, so two boxes sit 5 m either side of about 92 m.
    const Road tapered = pit_road({{0, 3}, {20, 8}, {160, 8}, {200, 3}}, 30.0f);
    // The middle of 15.9 and 168.2 is about 92, giving 87 and 97. Centred on the whole 200 m the
    // boxes would be at 95 and 105, outside the 1 m tolerance.
    Result<std::vector<AcDummy>> r = build_ac_dummies(std::span(&tapered, 1), lap, layout_with(2));
    ASSERT_TRUE(r) << r.error();
    EXPECT_NEAR(position(named(*r, "AC_PIT_0")).x, 87.0f, 1.0f);
    EXPECT_NEAR(position(named(*r, "AC_PIT_1")).x, 97.0f, 1.0f);
}

TEST(BuildAcDummies, BoxesOnTheSlotsWithoutAUsablePitRoad) {
    const Road pit = pit_road({{100, 8}, {200, 8}}, 30.0f);
    Road one_point = pit;
    one_point.points.resize(1);
    Road coincident = pit;  // two points 0.5 m apart or closer sample to nothing
    coincident.points[1].pos = coincident.points[0].pos;
    struct Case {
        const char* name;
        std::vector<Road> roads;
        bool pit_lane;
    };
    const Case cases[] = {
        {"the layout leaves the pit lane out", {pit}, false},
        {"no pit road", {}, true},
        {"a pit road of one point", {one_point}, true},
        {"a pit road without samples", {coincident}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<std::vector<AcDummy>> r = build_ac_dummies(c.roads, straight_lap(400.0f), layout_with(4, c.pit_lane));
        ASSERT_TRUE(r) << r.error();
        for (std::uint32_t n = 0; n < 4; ++n) {
            // Whole matrices are compared, so a box must match its slot in direction as well as in
            // place.
            EXPECT_EQ(named(*r, "AC_PIT_" + std::to_string(n)).matrix, named(*r, "AC_START_" + std::to_string(n)).matrix);
        }
    }
}

TEST(LayoutAcDummies, MatrixRowsOrthonormalOnABankedLap) {
    Doc doc = default_doc();
    Road ring;
    ring.closed = true;
    for (int i = 0; i < 8; ++i) {
        const float a = float(i) * std::numbers::pi_v<float> / 4.0f;
        CtrlPt p;
        // Heights of 0, 2 and 4 m tilt the tangent, so the frames are tested on slopes as well as
        // on the bank.
        p.pos = {120.0f * std::cos(a), 2.0f * float(i % 3), 120.0f * std::sin(a)};
        p.width = 12.0f;
        p.bank_deg = 8.0f;
        ring.points.push_back(p);
    }
    doc.roads = {ring};
    doc.pits = 6;
    Result<std::vector<AcDummy>> r = layout_ac_dummies(doc, 0);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(names(*r), expected_names(true, 6));

    const std::vector<RoadSample> samples = sample_road_by_arc_length(ring, 1.0f);
    const RoadSample& s0 = samples.front();
    ASSERT_GT(std::abs(s0.up.x) + std::abs(s0.up.z), 0.05f) << "the fixture is banked";
    const AcDummy& gate = named(*r, "AC_TIME_0_L");
    const Vec3 side(gate.matrix[0], gate.matrix[1], gate.matrix[2]);
    const Vec3 up(gate.matrix[4], gate.matrix[5], gate.matrix[6]);
    const Vec3 forward(gate.matrix[8], gate.matrix[9], gate.matrix[10]);
    EXPECT_NEAR(glm::length(side - s0.left), 0.0f, 1e-5f);
    EXPECT_EQ(up, s0.up);
    EXPECT_EQ(forward, s0.tangent);
    // 8 m is 12 / 2 + 2. The sideways offset follows the banked `left`, while the 0.5 m raise goes
    // straight up along world y.
    EXPECT_NEAR(glm::length(position(gate) - (s0.pos + s0.left * 8.0f + Vec3(0, 0.5f, 0))), 0.0f, 1e-4f);

    for (const AcDummy& d : *r) {
        SCOPED_TRACE(d.name);
        const Vec3 rows[3] = {{d.matrix[0], d.matrix[1], d.matrix[2]},
                              {d.matrix[4], d.matrix[5], d.matrix[6]},
                              {d.matrix[8], d.matrix[9], d.matrix[10]}};
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(glm::length(rows[i]), 1.0f, 1e-5f);
            for (int j = i + 1; j < 3; ++j) EXPECT_NEAR(glm::dot(rows[i], rows[j]), 0.0f, 1e-5f);
        }
        EXPECT_EQ(d.matrix[3], 0.0f);
        EXPECT_EQ(d.matrix[7], 0.0f);
        EXPECT_EQ(d.matrix[11], 0.0f);
        EXPECT_EQ(d.matrix[15], 1.0f);
    }
}

TEST(LayoutAcDummies, LapErrorsPassUnchanged) {
    const Doc doc = default_doc();  // no roads
    Result<std::vector<AcDummy>> r = layout_ac_dummies(doc, 3);
    ASSERT_FALSE(r);
    // Builds the lap directly with the same layout index, to get the error text that
    // layout_ac_dummies has to hand on word for word.
    Result<Lap> lap = build_layout_lap(doc, sample_all_roads_1m(doc.roads), layout_by_index(doc, 3));
    ASSERT_FALSE(lap);
    EXPECT_EQ(r.error(), lap.error());
}

TEST(SelectStartDummies, FollowsThePaintSwitches) {
    Result<std::vector<AcDummy>> all = build_ac_dummies({}, circle_lap(1000.0f), layout_with(2));
    ASSERT_TRUE(all) << all.error();
    struct Case {
        bool start_line, grid_boxes;
        std::vector<std::string> names;
    };
    // `start_line` picks the gates, the hotlap start and the pit boxes, `grid_boxes` the AC_START
    // dummies. With two pits that is 7 and 2 names, together the full 9, in the order of the
    // input.
    const Case cases[] = {
        {true, false,
         {"AC_TIME_0_L", "AC_TIME_0_R", "AC_TIME_1_L", "AC_TIME_1_R", "AC_HOTLAP_START_0", "AC_PIT_0", "AC_PIT_1"}},
        {false, true, {"AC_START_0", "AC_START_1"}},
        {true, true, names(*all)},
        {false, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "start_line " << c.start_line << ", grid_boxes " << c.grid_boxes);
        const std::vector<AcDummy> picked = select_start_dummies(*all, c.start_line, c.grid_boxes);
        EXPECT_EQ(names(picked), c.names);
        for (const AcDummy& d : picked) EXPECT_EQ(d.matrix, named(*all, d.name).matrix);
    }
}

}  // namespace
}  // namespace korvath
