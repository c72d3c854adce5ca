// Verges, barriers, posts and edge lines.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "barriers.hpp"
#include "road_mesh_fixtures.hpp"
#include "verges.hpp"

namespace korvath {
namespace {

using test::both_sides;
using test::extent_of;
using test::Extent;
using test::find_item;
using test::plain_road;
using test::straight_samples;

using Lists = std::vector<std::span<const RoadSample>>;

// ---- Verges ----

TEST(VergeSurfaceProfile, FromTheKerbEdgeToTheVergeWidth) {
    // k is the kerb weight at the tested row, from 0 for no kerb to 1 for a full one. The offsets
    // are counted from the asphalt edge, 5 m from the centre line of the 10 m road.
    struct Case {
        const char* name;
        Side side;
        bool kerbs;
        float k;
        Verge kind;
        float outer, inner;  // beyond the asphalt edge
    };
    const float nan = std::nanf("");
    const Side grass{Verge::Grass, 8.0f, Barrier::None, 3.0f};
    const Side mixed{Verge::AsphaltGravel, 8.0f, Barrier::None, 3.0f};
    const Side mostly_asphalt{Verge::AsphaltGravel, 8.0f, Barrier::None, 10.0f};
    // The inner edge lies k times the 1 m kerb width out, and with kerbs on a grass verge reaches
    // at least that full 1 m: a 0.5 m verge ends at 1, and a NaN one at 1 even when k is 0.5.
    // AsphaltGravel is asked for twice, as Runoff for its asphalt part and under its own name for
    // the gravel beyond. Asphalt is cut at the verge width, so 10 m on an 8 m verge ends at 8 and
    // leaves the gravel no width.
    const Case cases[] = {
        {"beside a full kerb", grass, true, 1.0f, Verge::Grass, 8.0f, 1.0f},
        {"kerbs on, no kerb here", grass, true, 0.0f, Verge::Grass, 8.0f, 0.0f},
        {"kerbs off", grass, false, 0.0f, Verge::Grass, 8.0f, 0.0f},
        {"narrow verge under a full kerb", {Verge::Grass, 0.5f, Barrier::None, 3.0f}, true, 1.0f, Verge::Grass, 1.0f,
         1.0f},
        {"negative verge", {Verge::Grass, -2.0f, Barrier::None, 3.0f}, false, 0.0f, Verge::Grass, 0.0f, 0.0f},
        {"asphalt part", mixed, true, 1.0f, Verge::Runoff, 3.0f, 1.0f},
        {"gravel part", mixed, true, 1.0f, Verge::AsphaltGravel, 8.0f, 3.0f},
        {"asphalt wider than the verge", mostly_asphalt, true, 1.0f, Verge::Runoff, 8.0f, 1.0f},
        {"no gravel left", mostly_asphalt, true, 1.0f, Verge::AsphaltGravel, 8.0f, 8.0f},
        {"NaN verge width", {Verge::Grass, nan, Barrier::None, 3.0f}, true, 0.5f, Verge::Grass, 1.0f, 0.5f},
        {"NaN asphalt width", {Verge::AsphaltGravel, 8.0f, Barrier::None, nan}, true, 0.5f, Verge::Runoff, 0.5f,
         0.5f},
    };
    const std::vector<RoadSample> s = straight_samples(2, 10.0f);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Road road = plain_road(RoadKind::Main, c.kerbs);
        road.profile.style = both_sides(c.side);
        SectionContext ctx = make_section_context(road, s, {});
        // Overwrites the weights the context came with, so k alone decides the kerb here, whatever
        // the two short samples would give.
        ctx.kerb_weights.assign(s.size(), c.k);
        const std::array<Vec2, 2> p = verge_surface_profile(ctx, 1, s[1], 0, c.kind);
        // The outer edge comes first. Beside a full kerb that is x = 5 + 8 = 13, then 5 + 1 = 6
        // for the inner one.
        EXPECT_EQ(p[0], (Vec2{5.0f + c.outer, 0.0f}));
        EXPECT_EQ(p[1], (Vec2{5.0f + c.inner, 0.0f}));
    }
}

TEST(VergeItems, MaterialsAndSurfacesByKind) {
    struct Case {
        Verge kind;
        const char* material;
        const char* physics;
    };
    // AsphaltGravel stands for its gravel part here; the asphalt part goes by Runoff.
    const Case cases[] = {
        {Verge::Grass, "grass", "GRASS"},           {Verge::Gravel, "gravel", "SAND"},
        {Verge::Sand, "sand", "SAND"},              {Verge::Runoff, "asphalt_grey", "ROAD"},
        {Verge::Dirt, "dirt", "GRASS"},             {Verge::PaintedRed, "runoff_red", "ROAD"},
        {Verge::PaintedGreen, "runoff_green", "ROAD"}, {Verge::AsphaltGravel, "gravel", "SAND"},
        {Verge::Astroturf, "astroturf", "ROAD"},
    };
    Profile profile = default_profile();
    // Differs from the asphalt_dark that plain roads get in the other tests, so the Runoff row
    // shows that its material is taken from the profile.
    profile.asphalt = "asphalt_grey";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.material);
        EXPECT_EQ(verge_material(c.kind, profile), c.material);
        EXPECT_EQ(verge_physics(c.kind), c.physics);
    }
}

TEST(VergeItems, AsphaltGravelSplitsIntoRoadAndSand) {
    Road road = plain_road();
    road.profile.style = both_sides(Side{Verge::AsphaltGravel, 8.0f, Barrier::None, 3.0f});
    const std::vector<RoadSample> s = straight_samples(20, 10.0f);
    const std::vector<SceneMesh> items = build_road_section_meshes(road, s, {});
    const SceneMesh* asphalt = find_item(items, "verge", "asphalt_dark");
    const SceneMesh* gravel = find_item(items, "verge", "gravel");
    ASSERT_NE(asphalt, nullptr);
    ASSERT_NE(gravel, nullptr);
    EXPECT_EQ(asphalt->physics, "ROAD");
    EXPECT_EQ(gravel->physics, "SAND");
    // The first flag of extent_of limits it to the left side, where x is positive, and the second
    // to the right. The asphalt runs from 5 to 5 + 3 = 8 and the gravel on to 5 + 8 = 13, so the
    // parts meet without a gap.
    EXPECT_EQ(extent_of(asphalt->mesh, true).x0, 5.0f);
    EXPECT_EQ(extent_of(asphalt->mesh, true).x1, 8.0f);
    EXPECT_EQ(extent_of(gravel->mesh, true).x0, 8.0f);
    EXPECT_EQ(extent_of(gravel->mesh, true).x1, 13.0f);
    EXPECT_EQ(extent_of(gravel->mesh, false, true).x0, -13.0f);

    // With 10 m of asphalt the gravel part has no width and no item.
    road.profile.style->left.asphalt_m = road.profile.style->right.asphalt_m = 10.0f;
    const std::vector<SceneMesh> wide = build_road_section_meshes(road, s, {});
    EXPECT_EQ(find_item(wide, "verge", "gravel"), nullptr);
    ASSERT_NE(find_item(wide, "verge", "asphalt_dark"), nullptr);
    // 5 + 10 would be 15, but the asphalt stops at the verge's edge.
    EXPECT_EQ(extent_of(find_item(wide, "verge", "asphalt_dark")->mesh, true).x1, 13.0f);
}

// ---- Barriers ----

TEST(BarrierInnerOffset, StyleEdgeOrRunoffEdgeWithinTheLimit) {
    struct Case {
        const char* name;
        bool kerbs;
        float style_verge, row_verge, limit, expected;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // The style's edge is 5 m plus its verge, or plus the 1 m kerb if that is wider. A wider row
    // pushes the barrier out to its own edge, but no further than the limit less the 0.3 m
    // thickness: 20 - 0.3 = 19.7. With a limit of 10 that would be 9.7, inside the style's edge,
    // so 13 holds. A narrower row is followed inwards, to 5 + 4 = 9.
    const Case cases[] = {
        {"behind 8 m verges", false, 8.0f, 8.0f, inf, 13.0f},
        {"kerbs on, no verge", true, 0.0f, 0.0f, inf, 6.0f},
        {"run-off moves it out", false, 8.0f, 20.0f, inf, 25.0f},
        {"as far as it fits", false, 8.0f, 20.0f, 20.0f, 19.7f},
        {"never inside the style's edge", false, 8.0f, 20.0f, 10.0f, 13.0f},
        {"narrower run-off row", false, 8.0f, 4.0f, inf, 9.0f},
        {"NaN verge", true, std::nanf(""), std::nanf(""), inf, 6.0f},
    };
    const std::vector<RoadSample> s = straight_samples(2, 10.0f);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Road road = plain_road(RoadKind::Main, c.kerbs);
        road.profile.style = both_sides(Side{Verge::Grass, c.style_verge, Barrier::Concrete, 3.0f});
        SectionContext ctx = make_section_context(road, s, {});
        // Row 1, side 0 is the left. The row's verge and limit are set directly, so they can
        // differ from the style without building a run-off or a neighbouring road.
        ctx.rows[1][0].verge_m = c.row_verge;
        ctx.outer_limits[1].left = c.limit;
        EXPECT_NEAR(barrier_inner_offset(ctx, 1, 10.0f, 0, 0.3f), c.expected, 1e-5f);
    }
}

// A straight 10 m road, 100 m long, with the given barrier behind 8 m grass on the left
// and nothing on the right.
std::vector<SceneMesh> barrier_road(Barrier left, Barrier right = Barrier::None) {
    Road road = plain_road();
    Style st = both_sides(Side{Verge::Grass, 8.0f, Barrier::None, 3.0f});
    st.left.barrier = left;
    st.right.barrier = right;
    road.profile.style = st;
    return build_road_section_meshes(road, straight_samples(100, 10.0f), {});
}

TEST(BarrierItems, ProfilesStandBehindTheVerge) {
    struct Case {
        const char* name;
        Barrier kind;
        const char* material;
        Extent extent;
    };
    // The inner face is at 5 + 8 = 13. Rail and fence stand 0.05 m behind it, and the fence panel
    // on a wall 0.1 m behind it, starting at the wall's top of 1 m. The concrete reaches 0.5 m
    // below the road.
    const Case cases[] = {
        {"concrete", Barrier::Concrete, "concrete", {13.0f, 13.3f, -0.5f, 1.0f}},
        {"armco rail", Barrier::Armco, "metal", {13.05f, 13.2f, 0.45f, 0.75f}},
        {"fence", Barrier::Fence, "fence", {13.05f, 13.08f, 0.0f, 3.5f}},
        {"wall and fence: the panel", Barrier::WallAndFence, "fence", {13.1f, 13.13f, 1.0f, 5.0f}},
        // Tyre stacks of radius 0.3 in rows 0.3 and 0.9 m behind the face.
        {"tyres", Barrier::Tyres, "rubber", {13.0f, 14.2f, 0.0f, 0.75f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<SceneMesh> items = barrier_road(c.kind);
        // Looked up by material as well, since a wall with a fence also yields a concrete item
        // under the same object name.
        const SceneMesh* b = find_item(items, "barrier", c.material);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->physics, "WALL");
        const Extent e = extent_of(b->mesh);
        EXPECT_NEAR(e.x0, c.extent.x0, 1e-4f);
        EXPECT_NEAR(e.x1, c.extent.x1, 1e-4f);
        EXPECT_NEAR(e.y0, c.extent.y0, 1e-4f);
        EXPECT_NEAR(e.y1, c.extent.y1, 1e-4f);
    }
}

TEST(BarrierItems, PostsTyresAndWalls) {
    // 100 m of armco: candidates at 0, 4, ... 100 m, 26 posts of 20 vertices.
    const std::vector<SceneMesh> armco = barrier_road(Barrier::Armco);
    const SceneMesh* posts = find_item(armco, "posts", "metal");
    ASSERT_NE(posts, nullptr);
    EXPECT_FALSE(posts->physics.has_value());
    EXPECT_EQ(posts->mesh.vertices.size(), 26u * 20u);
    // The posts start below the road surface and end level with the top of the rail.
    EXPECT_NEAR(extent_of(posts->mesh).y0, -0.3f, 1e-6f);
    EXPECT_NEAR(extent_of(posts->mesh).y1, 0.75f, 1e-6f);

    // Tyres every metre in two rows, and no lofted wall.
    const std::vector<SceneMesh> tyre_items = barrier_road(Barrier::Tyres);
    const SceneMesh* tyres = find_item(tyre_items, "barrier", "rubber");
    ASSERT_NE(tyres, nullptr);
    // Two rows of 101 stacks, at 0 to 100 m with both ends counted, with 52 vertices to a stack.
    // Lofted geometry in the same item would change the count.
    EXPECT_EQ(tyres->mesh.vertices.size(), 2u * 101u * 52u);

    // Wall and fence: the wall after every barrier item, the posts on top of it.
    const std::vector<SceneMesh> both = barrier_road(Barrier::WallAndFence, Barrier::Concrete);
    // The order of the items is part of the check, and the index lookups below rely on it. The
    // wall under the fence stays separate from the plain concrete barrier although both are
    // barrier/concrete.
    std::vector<std::string> order;
    for (const SceneMesh& m : both) order.push_back(m.object + "/" + std::get<SingleMaterial>(m.material).colour.name);
    EXPECT_EQ(order, (std::vector<std::string>{"road/asphalt_dark", "verge/grass", "barrier/concrete", "barrier/fence",
                                               "barrier/concrete", "posts/metal"}));
    EXPECT_EQ(extent_of(both[4].mesh).x0, 13.0f);  // the wall under the fence, on the left
    EXPECT_NEAR(extent_of(both[5].mesh).y0, 1.0f, 1e-6f);
    // The posts rise 0.15 m above the panel, which ends at 5 m.
    EXPECT_NEAR(extent_of(both[5].mesh).y1, 5.15f, 1e-5f);
    EXPECT_EQ(extent_of(both[2].mesh).x1, -13.0f);  // the plain concrete wall, on the right

    // The same kind on both sides is one item.
    int barriers = 0;
    for (const SceneMesh& m : barrier_road(Barrier::Concrete, Barrier::Concrete)) barriers += m.object == "barrier";
    EXPECT_EQ(barriers, 1);
}

// A kind on both sides is one item per list: the left side's mesh, then the right side's,
// as if each side were built alone and the two appended; the sides of a kind share their
// lists rather than being copied together, so this shows nothing moved or was re-based.
TEST(BarrierItems, BothSidesAreTheLeftThenTheRightBuiltAlone) {
    const auto key = [](const SceneMesh& m) { return m.object + "/" + std::get<SingleMaterial>(m.material).colour.name; };
    // Gives back an empty mesh if there is no such item, so a side that was not built shows up as
    // a difference below.
    const auto item = [&](const std::vector<SceneMesh>& items, const std::string& k) {
        for (const SceneMesh& m : items) {
            if (key(m) == k) return m.mesh;
        }
        return MeshData{};
    };
    for (const Barrier kind : {Barrier::Concrete, Barrier::Armco, Barrier::Tyres, Barrier::Fence, Barrier::WallAndFence}) {
        SCOPED_TRACE(static_cast<int>(kind));
        const std::vector<SceneMesh> both = barrier_road(kind, kind);
        const std::vector<SceneMesh> left = barrier_road(kind);
        const std::vector<SceneMesh> right = barrier_road(Barrier::None, kind);
        int compared = 0;
        for (const SceneMesh& m : both) {
            // Road and verge are present on both sides in all three builds, so appending left and
            // right would double them.
            if (m.object != "barrier" && m.object != "posts") continue;
            // The order matters: the comparison covers the lists themselves, so right before left
            // would fail even with the same shape.
            MeshData expected = item(left, key(m));
            append_mesh(expected, item(right, key(m)));
            EXPECT_TRUE(m.mesh == expected) << key(m);
            ++compared;
        }
        // Without this a kind that yields no barrier items would pass with nothing compared.
        EXPECT_GE(compared, 1);
    }
}

TEST(BarrierItems, PostsFollowTheirOwnBound) {
    // Outer limits just short of the barrier's thickness: the rail or panel is left out,
    // while a post stands if its own bound fits.
    struct Case {
        const char* name;
        Barrier kind;
        float limit;  // beyond x0 = 13
        bool barrier, posts;
    };
    // The part and its post have separate bounds. The armco post fits at 0.33 m but not at 0.31,
    // while its rail needs more than 0.33. For the fence it is the other way round: the panel
    // already fits at 0.155 and the post only at 0.16.
    const Case cases[] = {
        {"armco post without its rail", Barrier::Armco, 0.33f, false, true},
        {"armco, neither", Barrier::Armco, 0.31f, false, false},
        {"fence panel without its post", Barrier::Fence, 0.155f, true, false},
        {"fence, both", Barrier::Fence, 0.16f, true, true},
    };
    const std::vector<RoadSample> s = straight_samples(30, 10.0f);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Road road = plain_road();
        road.profile.style = both_sides(Side{Verge::Grass, 8.0f, c.kind, 3.0f});
        SectionContext ctx = make_section_context(road, s, {});
        // Only the left is limited. The right side has the same barrier, which is why the checks
        // below look at the left half alone.
        for (LimitPair& l : ctx.outer_limits) l.left = 13.0f + c.limit;
        std::vector<SectionItem> items;
        push_barrier_items(ctx, items);
        // The items are pushed even when they hold no geometry, so their places are fixed and the
        // indexes below can be used.
        ASSERT_EQ(items.size(), 7u);  // five kinds, walls, posts
        std::size_t rail = 0;
        // The extent of an empty half is minus infinity, so the comparison counts just the kinds
        // with something on the left.
        for (std::size_t k = 0; k < 5; ++k) rail += extent_of(items[k].mesh, true).x1 > 0.0f;
        EXPECT_EQ(rail == 1, c.barrier);
        EXPECT_EQ(extent_of(items[6].mesh, true).x1 > 0.0f, c.posts);
    }
}

// ---- Edge lines ----

TEST(EdgeLines, JustInsideTheAsphaltEdges) {
    Road road = plain_road(RoadKind::Main, false, true);
    const std::vector<SceneMesh> items = build_road_section_meshes(road, straight_samples(20, 10.0f), {});
    const SceneMesh* paint = find_item(items, "paint", "paint_white");
    ASSERT_NE(paint, nullptr);
    EXPECT_FALSE(paint->physics.has_value());
    const Extent left = extent_of(paint->mesh, true), right = extent_of(paint->mesh, false, true);
    // The paint starts 0.25 m inside the asphalt edge at 5 and is 0.12 m wide: 4.75 down to 4.63.
    EXPECT_NEAR(left.x0, 4.63f, 1e-6f);
    EXPECT_NEAR(left.x1, 4.75f, 1e-6f);
    EXPECT_NEAR(right.x0, -4.75f, 1e-6f);
    EXPECT_NEAR(right.x1, -4.63f, 1e-6f);
    EXPECT_EQ(left.y0, 0.006f);

    // Pit lanes: none when narrower than 3 m; none on the side that runs 1.5 m beside the
    // main road's edge (8 m pit, 10 m main road 10.5 m to its left).
    Road pit = plain_road(RoadKind::Pit, false, true);
    EXPECT_EQ(find_item(build_road_section_meshes(pit, straight_samples(20, 2.5f), {}), "paint", "paint_white"),
              nullptr);
    // The main road's near edge is at 10.5 - 5 = 5.5 and the pit lane's left edge at 4, which
    // gives the 1.5 m between them.
    const std::vector<RoadSample> main = straight_samples(40, 10.0f, {10.5f, 0.0f, -10.0f});
    // Holds spans, not copies, so main must stay alive until the meshes are built.
    const Lists others{main};
    const std::vector<SceneMesh> pit_items = build_road_section_meshes(pit, straight_samples(20, 8.0f), others);
    const SceneMesh* beside = find_item(pit_items, "paint", "paint_white");
    ASSERT_NE(beside, nullptr);
    EXPECT_EQ(extent_of(beside->mesh, true).x1, -std::numeric_limits<float>::infinity());  // nothing left
    // The side away from the main road keeps its line, 0.25 m inside the pit lane's edge at -4.
    EXPECT_NEAR(extent_of(beside->mesh, false, true).x0, -3.75f, 1e-6f);
}

}  // namespace
}  // namespace korvath
