// The tyre-mark trails and their ring: slip threshold and strength, the minimum step and the
// jump limit, the quad's corners, surfaces that end a trail, the ring's wrap and the clear.
#include "render/tyre_marks.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "drive/physics.hpp"

namespace korvath {
namespace {

// Wheel 0 sliding at `slip` on `surface` at (0, 0, z); the others at rest.
std::array<WheelContact, 4> slide(float z, float slip, SurfaceClass surface = SurfaceClass::ROAD) {
    // The value-initialised contacts of wheels 1 to 3 start no trail, so whatever is written comes
    // from wheel 0.
    std::array<WheelContact, 4> w{};
    w[0] = WheelContact{true, Vec3{0.0f, 0.0f, z}, slip, surface};
    return w;
}

// glm's constructor takes w first, so this is the identity.
const Quat kUpright{1.0f, 0.0f, 0.0f, 0.0f};  // heading along +z

std::uint64_t written(const TyreMarks& m) { return m.store->written; }

TEST(TyreMarks, SlipThresholdAndStrength) {
    struct Row {
        const char* name;
        float slip;
        bool starts;
        float strength;
    };
    // The strengths fit a line from 1.4 to 4.0 with a floor of 0.2 and a ceiling of 1: (2.7 - 1.4)
    // / 2.6 = 0.5, while 1.41 would give 0.004 and is raised to 0.2. A NaN slip must start
    // nothing.
    const Row rows[] = {
        {"at the threshold", 1.4f, false, 0.0f}, {"just above", 1.41f, true, 0.2f},
        {"middle", 2.7f, true, 0.5f},           {"full", 4.0f, true, 1.0f},
        {"past full", 9.0f, true, 1.0f},        {"not a number", std::nanf(""), false, 0.0f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TyreMarks m = new_tyre_marks(8);
        update_tyre_marks(m, kUpright, slide(0.0f, row.slip));
        EXPECT_EQ(m.trails[0].active, row.starts);
        EXPECT_EQ(written(m), 0u) << "a trail's start writes no quad";
        if (row.starts) {
            EXPECT_NEAR(m.trails[0].last_strength, row.strength, 1e-6f);
            // Marks lie 12 mm above the contact point.
            EXPECT_FLOAT_EQ(m.trails[0].last_point.y, 0.012f);
        }
        for (std::size_t i = 1; i < 4; ++i) EXPECT_FALSE(m.trails[i].active);
    }
}

TEST(TyreMarks, StepsBetweenQuads) {
    // A quad joins the trail's last kept point to the new contact, so the first update can only
    // set that point. Steps under 0.3 m leave it where it is, which lets slow sliding add up to a
    // quad.
    TyreMarks m = new_tyre_marks(8);
    update_tyre_marks(m, kUpright, slide(0.0f, 3.0f));
    update_tyre_marks(m, kUpright, slide(0.29f, 3.0f));
    EXPECT_EQ(written(m), 0u) << "0.29 m is short of a quad";
    EXPECT_FLOAT_EQ(m.trails[0].last_point.z, 0.0f) << "the trail keeps its end until 0.3 m";
    update_tyre_marks(m, kUpright, slide(0.31f, 3.0f));
    EXPECT_EQ(written(m), 1u);
    EXPECT_FLOAT_EQ(m.trails[0].last_point.z, 0.31f);

    update_tyre_marks(m, kUpright, slide(2.81f, 3.0f));  // 2.5 m on: a jump
    EXPECT_EQ(written(m), 1u) << "a jump starts a new trail instead of a long quad";
    EXPECT_FLOAT_EQ(m.trails[0].last_point.z, 2.81f);
    update_tyre_marks(m, kUpright, slide(4.81f, 3.0f));  // exactly 2 m: still one quad
    EXPECT_EQ(written(m), 2u);
}

TEST(TyreMarks, QuadCorners) {
    TyreMarks m = new_tyre_marks(8);
    update_tyre_marks(m, kUpright, slide(0.0f, 1.41f));
    update_tyre_marks(m, kUpright, slide(1.0f, 4.0f));
    ASSERT_EQ(m.store->quads.size(), 1u);
    const TyreQuad& q = m.store->quads[0];
    // Each end keeps the strength of its own moment in uv.y: slip 1.41 gives the floor of 0.2 and
    // slip 4.0 gives 1.
    const float s0 = 0.2f, s1 = 1.0f;
    // The old end comes first, left then right, followed by the new end right then left. Half a
    // mark is 0.13 m wide.
    const Vec3 pos[4] = {{-0.13f, 0.012f, 0.0f}, {0.13f, 0.012f, 0.0f}, {0.13f, 0.012f, 1.0f}, {-0.13f, 0.012f, 1.0f}};
    const Vec2 uv[4] = {{0.0f, s0}, {1.0f, s0}, {1.0f, s1}, {0.0f, s1}};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(q[i].pos.x, pos[i].x, 1e-6f);
        EXPECT_NEAR(q[i].pos.y, pos[i].y, 1e-6f);
        EXPECT_NEAR(q[i].pos.z, pos[i].z, 1e-6f);
        EXPECT_NEAR(q[i].uv.x, uv[i].x, 1e-6f);
        EXPECT_NEAR(q[i].uv.y, uv[i].y, 1e-6f);
        EXPECT_EQ(q[i].normal, Vec3(0.0f, 1.0f, 0.0f));
        EXPECT_EQ(q[i].tangent, Vec3(1.0f, 0.0f, 0.0f));
    }
}

TEST(TyreMarks, TurnedCarUsesItsSideAxisAtEachEnd) {
    TyreMarks m = new_tyre_marks(8);
    update_tyre_marks(m, kUpright, slide(0.0f, 3.0f));
    const Quat quarter = glm::angleAxis(1.5707964f, Vec3{0.0f, 1.0f, 0.0f});  // +x turns to -z
    update_tyre_marks(m, quarter, slide(0.5f, 3.0f));
    const TyreQuad& q = m.store->quads.at(0);
    // The trail has stored the old end's side axis, so turning the car bends the mark instead of
    // moving the end already laid.
    EXPECT_NEAR(q[0].pos.x, -0.13f, 1e-6f);  // the old end across x
    EXPECT_NEAR(q[2].pos.x, 0.0f, 1e-6f);    // the new end across z
    EXPECT_NEAR(q[2].pos.z, 0.5f - 0.13f, 1e-6f);
}

TEST(TyreMarks, SurfacesAndGround) {
    TyreMarks m = new_tyre_marks(8);
    // One trail is taken through all the surfaces, so each step starts from the state the last one
    // left.
    update_tyre_marks(m, kUpright, slide(0.0f, 3.0f, SurfaceClass::KERB));
    EXPECT_TRUE(m.trails[0].active) << "kerbs take marks";
    update_tyre_marks(m, kUpright, slide(0.5f, 3.0f, SurfaceClass::GRASS));
    EXPECT_FALSE(m.trails[0].active);
    update_tyre_marks(m, kUpright, slide(1.0f, 3.0f, SurfaceClass::ROAD));
    EXPECT_TRUE(m.trails[0].active);
    EXPECT_EQ(written(m), 0u) << "back on asphalt a new trail starts, not joined to the old one";
    update_tyre_marks(m, kUpright, slide(1.5f, 3.0f, SurfaceClass::SAND));
    EXPECT_FALSE(m.trails[0].active);

    std::array<WheelContact, 4> air = slide(2.0f, 3.0f);
    // Starts a trail on the road first; without it the check below would pass on the trail that
    // sand had already ended.
    update_tyre_marks(m, kUpright, air);
    air[0].on_ground = false;
    update_tyre_marks(m, kUpright, air);
    EXPECT_FALSE(m.trails[0].active) << "off the ground ends the trail";
}

TEST(TyreMarks, RingWrapsAndClears) {
    TyreMarks m = new_tyre_marks();
    ASSERT_EQ(m.store->capacity, 16384u);
    // Room for the full ring is reserved at the start, so filling it doesn't move the quads.
    ASSERT_GE(m.store->quads.capacity(), 16384u);
    float z = 0.0f;
    update_tyre_marks(m, kUpright, slide(z, 3.0f));
    // Steps of 0.5 m lie between the minimum and the jump limit, so each update writes one quad,
    // and the sums are exact in float. Quad n ends at 0.5 * n: the second at 1.0, the last at
    // 8192.5.
    for (int i = 0; i < 16385; ++i) update_tyre_marks(m, kUpright, slide(z += 0.5f, 3.0f));
    EXPECT_EQ(written(m), 16385u);
    EXPECT_EQ(m.store->quads.size(), 16384u);
    EXPECT_FLOAT_EQ(m.store->quads[0].at(2).pos.z, z) << "the 16385th quad sits in slot 0";
    EXPECT_FLOAT_EQ(m.store->quads[1].at(2).pos.z, 1.0f) << "the second quad is still there";

    const std::uint64_t generation = m.store->generation;
    clear_tyre_marks(m);
    EXPECT_TRUE(m.store->quads.empty());
    EXPECT_EQ(written(m), 0u);
    // The generation goes up because `written` starts again at 0 and could not by itself tell a
    // cleared ring from the old one.
    EXPECT_EQ(m.store->generation, generation + 1);
    EXPECT_FALSE(m.trails[0].active);
    // Half a metre on from the last point, which would have made a quad had the clear left the
    // trail running.
    update_tyre_marks(m, kUpright, slide(z + 0.5f, 3.0f));
    EXPECT_EQ(written(m), 0u) << "the next slide starts a fresh trail";
}

TEST(TyreMarks, QuadIndices) {
    // Two triangles per quad, (0, 1, 2) and (0, 2, 3), moved on by four vertices for the next one.
    EXPECT_EQ(tyre_mark_quad_indices(2), (std::vector<std::uint32_t>{0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7}));
    EXPECT_EQ(tyre_mark_quad_indices(16384).size(), 6u * 16384u);
    EXPECT_EQ(new_tyre_marks(0).store->capacity, 1u) << "a ring is never empty";
}

TEST(TyreMarks, FromTheCarState) {
    CarState car;
    // Wheel 2 rather than 0, so a mix-up of indices between car and trails shows.
    car.wheels[2].on_ground = true;
    car.wheels[2].contact = Vec3{1.0f, 0.0f, 0.0f};
    car.wheels[2].slip = 2.7f;
    car.wheels[2].surface = SurfaceClass::ROAD;
    TyreMarks m = new_tyre_marks(8);
    update_tyre_marks(m, car);
    EXPECT_TRUE(m.trails[2].active);
    EXPECT_FALSE(m.trails[0].active);
    EXPECT_NEAR(m.trails[2].last_strength, 0.5f, 1e-6f);
}

}  // namespace
}  // namespace korvath
