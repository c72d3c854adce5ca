#include "furniture.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dressing.hpp"
#include "road_mesh_fixtures.hpp"

namespace korvath {
namespace {

using test::polyline_samples;
using test::stadium_lap;
using test::straight_samples;

MeshData box_at(float x) {
    MeshData m;
    push_box(m, {x, 0, 0}, {1, 0, 0}, {0, 0, -1}, {0.1f, 0.1f, 1.0f});
    return m;
}

TextureRef named(const char* name) { return TextureRef{name, std::make_shared<const Rgba8Image>(magenta_placeholder()), true}; }

std::string colour_of(const SceneMesh& m) { return std::get<SingleMaterial>(m.material).colour.name; }

// The items as "physics/object/colour" lines, for comparing whole lists.
std::vector<std::string> describe(const std::vector<SceneMesh>& items) {
    std::vector<std::string> out;
    for (const SceneMesh& m : items) out.push_back(m.physics.value_or("-") + "/" + m.object + "/" + colour_of(m));
    return out;
}

Vec3 centroid(const MeshData& m, std::size_t first = 0, std::size_t count = SIZE_MAX) {
    Vec3 sum{0.0f};
    const std::size_t end = std::min(m.vertices.size(), first + std::min(count, m.vertices.size()));
    for (std::size_t i = first; i < end; ++i) sum += m.vertices[i].pos;
    return sum / static_cast<float>(end - first);
}

TEST(FurnitureBuckets, PiecesMergeByPhysicsObjectAndMaterialKey) {
    const SingleMaterial metal{named("metal"), std::nullopt, false};
    const SingleMaterial metal_nm{named("metal"), named("metal_nm"), false};
    std::vector<SceneMesh> b;
    append_mesh_to_material_bucket(b, std::nullopt, "posts", metal, box_at(0));
    append_mesh_to_material_bucket(b, std::nullopt, "posts", metal, box_at(1));
    append_mesh_to_material_bucket(b, "WALL", "posts", metal, box_at(2));
    append_mesh_to_material_bucket(b, std::nullopt, "signs", metal, box_at(3));
    append_mesh_to_material_bucket(b, std::nullopt, "posts", metal_nm, box_at(4));
    append_mesh_to_material_bucket(b, std::nullopt, "posts", SingleMaterial{named("concrete"), std::nullopt, false},
                                   box_at(5));
    append_mesh_to_material_bucket(b, "WALL", "posts", metal, box_at(6));
    append_mesh_to_material_bucket(b, "ROAD", "posts", metal, box_at(7));
    // Vertices without indices add nothing, not even an item.
    MeshData loose = box_at(8);
    loose.indices.clear();
    append_mesh_to_material_bucket(b, std::nullopt, "other", metal, std::move(loose));

    EXPECT_EQ(describe(b), (std::vector<std::string>{"-/posts/metal", "WALL/posts/metal", "-/signs/metal",
                                                     "-/posts/metal", "-/posts/concrete", "ROAD/posts/metal"}));
    EXPECT_TRUE(std::get<SingleMaterial>(b[3].material).normal.has_value());
    // Merged pieces keep their order and their indices are re-based.
    ASSERT_EQ(b[0].mesh.vertices.size(), 40u);
    EXPECT_FLOAT_EQ(centroid(b[0].mesh, 20, 20).x, 1.0f);
    EXPECT_EQ(*std::min_element(b[0].mesh.indices.begin() + 30, b[0].mesh.indices.end()), 20u);
    EXPECT_FLOAT_EQ(centroid(b[1].mesh, 20, 20).x, 6.0f);
}

TEST(BrakingBoards, WhichCornersNeedThem) {
    const std::vector<RoadSample> line = straight_samples(1000, 10.0f);
    const auto corner = [](std::int64_t first, std::int64_t last, float radius) {
        return Corner{first, last, (first + last) / 2, radius, 1};
    };
    struct Row {
        const char* name;
        bool closed;
        std::vector<Corner> corners;
        std::size_t k;
        bool expected;
    };
    const std::vector<Row> rows = {
        // vp 15.34, vr = sqrt(14 x 170 + 235.44) 51.14 > 1.33 x 24.26.
        {"R 50 after R 20 and 170 m", false, {corner(50, 100, 20), corner(270, 300, 50)}, 1, true},
        {"R 50 after R 20 and 150 m", false, {corner(50, 100, 20), corner(250, 300, 50)}, 1, false},
        {"R 340 after 600 m", false, {corner(50, 100, 20), corner(700, 750, 340)}, 1, true},
        {"R 347 after 600 m", false, {corner(50, 100, 20), corner(700, 750, 347)}, 1, false},
        {"first on an open lap from standstill, 170 m", false, {corner(170, 200, 50)}, 0, true},
        {"first on an open lap from standstill, 150 m", false, {corner(150, 200, 50)}, 0, false},
        // L = 999 + 1: from the last corner's end at 900 across the start, 200 m.
        {"first on a closed lap, 200 m across the start", true, {corner(100, 120, 50), corner(500, 900, 20)}, 0, true},
        {"first on a closed lap, 140 m across the start", true, {corner(100, 120, 50), corner(500, 960, 20)}, 0, false},
        {"past the list", false, {corner(170, 200, 50)}, 1, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(corner_needs_braking_boards(line, row.closed, row.corners, row.k), row.expected);
    }
}

// Both sides of every sample with the given verge width.
std::vector<SidePair> sides_with_verge(std::size_t n, float verge_m) {
    Side side;
    side.verge_m = verge_m;
    return std::vector<SidePair>(n, SidePair{side, side});
}

TEST(CornerFurniture, BoardsAndSignsOnTheOutside) {
    // Two left-hand half circles of radius 50 after 400 m straights: both corners need
    // boards; their outsides are on the right.
    const std::vector<RoadSample> lap = stadium_lap(400.0f, 50.0f, 10.0f);
    const std::vector<Corner> corners = corners_sorted_by_start(lap, true);
    ASSERT_EQ(corners.size(), 2u);
    struct Row {
        float verge;
        float board_out;  // beyond the centre line
        float sign_out;
    };
    for (const Row row : {Row{0.5f, 6.5f, 7.0f}, Row{5.0f, 8.0f, 11.5f}}) {
        SCOPED_TRACE(row.verge);
        std::vector<SceneMesh> items;
        push_corner_furniture(items, lap, true, corners, sides_with_verge(lap.size(), row.verge), true, true);
        EXPECT_EQ(describe(items),
                  (std::vector<std::string>{"-/boards/metal", "-/boards/sign_board_150", "-/boards/sign_board_100",
                                            "-/boards/sign_board_50", "-/signs/metal", "-/signs/sign_corner_1",
                                            "-/signs/sign_corner_2"}));
        // One face per corner in each picture's item; boards 50 m apart on the right of
        // the first straight (x = 0, heading +z), facing the cars.
        const float z_at[3] = {centroid(items[1].mesh, 0, 4).z, centroid(items[2].mesh, 0, 4).z,
                               centroid(items[3].mesh, 0, 4).z};
        for (int b = 1; b <= 3; ++b) {
            ASSERT_EQ(items[static_cast<std::size_t>(b)].mesh.vertices.size(), 8u);
            EXPECT_NEAR(centroid(items[static_cast<std::size_t>(b)].mesh, 0, 4).x, -row.board_out, 1e-4f);
            EXPECT_NEAR(centroid(items[static_cast<std::size_t>(b)].mesh, 4, 4).x, 100.0f + row.board_out, 1e-4f);
            EXPECT_EQ(items[static_cast<std::size_t>(b)].mesh.vertices[0].normal, (Vec3{0, 0, -1}));
        }
        EXPECT_NEAR(z_at[1] - z_at[0], 50.0f, 0.05f);  // 50 samples a little under 1 m apart
        EXPECT_NEAR(z_at[2] - z_at[1], 50.0f, 0.05f);
        EXPECT_GT(z_at[2], 300.0f);
        EXPECT_LT(z_at[2], 400.0f);
        // The corner numbers at the apexes, beyond the verge on the outside of the arcs.
        for (const auto& [item, centre] : {std::pair{5, Vec3{50, 0, 400}}, std::pair{6, Vec3{50, 0, 0}}}) {
            const Vec3 c = centroid(items[static_cast<std::size_t>(item)].mesh);
            EXPECT_NEAR(std::hypot(c.x - centre.x, c.z - centre.z), 50.0f + row.sign_out, 0.05f);
            EXPECT_NEAR(c.y, 1.6f + 0.4f, 1e-4f);
        }
    }
    std::vector<SceneMesh> boards_only;
    push_corner_furniture(boards_only, lap, true, corners, sides_with_verge(lap.size(), 1.0f), true, false);
    EXPECT_EQ(boards_only.size(), 4u);
    std::vector<SceneMesh> none;
    push_corner_furniture(none, lap, true, corners, sides_with_verge(lap.size(), 1.0f), false, false);
    EXPECT_TRUE(none.empty());
}

// An open lap run on road 0's samples, and the other roads of `others` beside it.
struct PostCase {
    std::vector<std::vector<RoadSample>> lists;
    Lap lap;
};
PostCase lap_on(std::vector<RoadSample> samples, std::vector<std::vector<RoadSample>> others = {}) {
    PostCase c;
    c.lap.samples = samples;
    for (std::uint64_t i = 0; i < samples.size(); ++i) c.lap.sources.push_back({0, i});
    c.lists.push_back(std::move(samples));
    for (auto& o : others) c.lists.push_back(std::move(o));
    return c;
}

// The feet of the posts in a marshal item list: the middle of each post's four legs.
std::vector<Vec3> post_feet(const std::vector<SceneMesh>& items) {
    std::vector<Vec3> out;
    if (items.empty()) return out;
    const std::size_t per_post = build_marshal_post_model()->meshes[0].mesh.vertices.size();
    for (std::size_t v = 0; v < items[0].mesh.vertices.size(); v += per_post) {
        out.push_back(centroid(items[0].mesh, v, per_post) - Vec3{0.0f, 0.75f, 0.0f});
    }
    return out;
}

TEST(MarshalPosts, Placement) {
    const PropModel model = build_marshal_post_model();
    const auto corner = [](std::int64_t apex, std::uint8_t outside) { return Corner{apex - 5, apex + 5, apex, 40.0f, outside}; };
    // A U of two 300 m legs `gap` m apart: heading +z at x = 0, then back at x = -gap.
    const auto u_turn = [](float gap) {
        const std::vector<Vec3> p = {{0, 0, 0}, {0, 0, 300}, {-gap, 0, 300}, {-gap, 0, 0}};
        return polyline_samples(p, 10.0f);
    };
    struct Row {
        const char* name;
        PostCase c;
        std::vector<Corner> corners;
        std::vector<Vec3> feet;  // (x, z) of each post; y is -0.2
    };
    // Posts stand 5 + 3 m beside a 10 m lap along +z: left is +x.
    const std::vector<Row> rows = {
        {"a lap under 300 m", lap_on(straight_samples(299, 10.0f)), {}, {}},
        {"alternating sides", lap_on(straight_samples(1000, 10.0f)), {}, {{8, 0, 150}, {-8, 0, 450}, {8, 0, 750}}},
        {"past the apex on the outside", lap_on(straight_samples(1000, 10.0f)), {corner(400, 1)},
         {{8, 0, 150}, {-8, 0, 425}, {8, 0, 750}}},
        {"99 samples off still counts", lap_on(straight_samples(1000, 10.0f)), {corner(351, 0)},
         {{8, 0, 150}, {8, 0, 376}, {8, 0, 750}}},
        {"100 samples off does not", lap_on(straight_samples(1000, 10.0f)), {corner(550, 0)},
         {{8, 0, 150}, {-8, 0, 450}, {8, 0, 750}}},
        {"the nearer corner, the first of equals", lap_on(straight_samples(1000, 10.0f)),
         {corner(530, 1), corner(500, 0), corner(400, 1)}, {{8, 0, 150}, {8, 0, 525}, {8, 0, 750}}},
        {"another road within its half width + 8 m", lap_on(straight_samples(1000, 10.0f), {straight_samples(1000, 4.0f, {-17.9f, 0, 0})}),
         {}, {{8, 0, 150}, {8, 0, 750}}},
        {"another road just clear", lap_on(straight_samples(1000, 10.0f), {straight_samples(1000, 4.0f, {-18.1f, 0, 0})}),
         {}, {{8, 0, 150}, {-8, 0, 450}, {8, 0, 750}}},
        // The second post, on the inside of the far leg, lies 12 m from the near leg, which
        // the lap passed 280 m earlier.
        {"the lap's own road farther along", lap_on(u_turn(20.0f)), {}, {{8, 0, 150}}},
        // Clear of both legs, but 42 m from the first post.
        {"an earlier post within 50 m", lap_on(u_turn(30.0f)), {}, {{8, 0, 150}}},
        {"an earlier post 57 m away", lap_on(u_turn(40.0f)), {}, {{8, 0, 150}, {-32, 0, 190}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<float> reach(row.c.lap.samples.size(), 5.0f);
        std::vector<SceneMesh> items;
        push_marshal_posts(items, row.c.lists, row.c.lap, reach, row.corners, model);
        const std::vector<Vec3> feet = post_feet(items);
        ASSERT_EQ(feet.size(), row.feet.size());
        for (std::size_t k = 0; k < feet.size(); ++k) {
            EXPECT_NEAR(feet[k].x, row.feet[k].x, 1e-3f);
            EXPECT_NEAR(feet[k].y, -0.2f, 1e-4f);
            EXPECT_NEAR(feet[k].z, row.feet[k].z, 1e-3f);
        }
        if (feet.empty()) {
            EXPECT_TRUE(items.empty());
            continue;
        }
        EXPECT_EQ(describe(items), (std::vector<std::string>{"WALL/marshal/metal", "WALL/marshal/paint_white",
                                                             "WALL/marshal/steel_corrugated"}));
    }

    // Each post faces its lap sample: the roof's overhang (1.4 m in front, 1.3 m behind)
    // points at the lap, and the normals stay unit length.
    const PostCase straight = lap_on(straight_samples(1000, 10.0f));
    std::vector<SceneMesh> items;
    push_marshal_posts(items, straight.lists, straight.lap, std::vector<float>(1001, 5.0f), {}, model);
    ASSERT_EQ(items.size(), 3u);
    const std::size_t roof = model->meshes[2].mesh.vertices.size();
    for (std::size_t k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        float lo = 1e9f, hi = -1e9f;
        for (std::size_t v = k * roof; v < (k + 1) * roof; ++v) {
            lo = std::min(lo, items[2].mesh.vertices[v].pos.x);
            hi = std::max(hi, items[2].mesh.vertices[v].pos.x);
        }
        const float x = k == 0 ? 8.0f : -8.0f;
        EXPECT_NEAR(k == 0 ? lo : -hi, std::fabs(x) - 1.4f, 1e-4f);
        EXPECT_NEAR(k == 0 ? hi : -lo, std::fabs(x) + 1.3f, 1e-4f);
    }
    for (const SceneMesh& m : items) {
        for (const Vertex& v : m.mesh.vertices) EXPECT_NEAR(glm::length(v.normal), 1.0f, 1e-5f);
    }

    // Damaged reaches place nothing rather than a post that is not finite.
    std::vector<SceneMesh> damaged;
    push_marshal_posts(damaged, straight.lists, straight.lap, std::vector<float>(1001, NAN), {}, model);
    EXPECT_TRUE(damaged.empty());
}

// A pit lane `length` m long and 6 m wide along +z from z = 100, `x` m beside a 10 m
// track on x = 0 (the track is on its left for x < 0).
std::vector<RoadSample> pit_at(float x, int length = 200) {
    return straight_samples(length, 6.0f, Vec3{x, 0.0f, 100.0f});
}

TEST(PitFurniture, TrackSide) {
    const std::vector<RoadSample> lap = straight_samples(400, 10.0f);
    const RoadPointHash hash = build_road_point_hash(lap);
    struct Row {
        const char* name;
        float x;
        std::size_t sample;
        float expected;
    };
    const std::vector<Row> rows = {
        {"first 25 m", -13.0f, 25, 0.0f},       {"just after", -13.0f, 26, 1.0f},
        {"just before the end", -13.0f, 174, 1.0f}, {"last 25 m", -13.0f, 175, 0.0f},
        {"track on the right", 13.0f, 100, -1.0f}, {"gap of 1 m", -9.0f, 100, 0.0f},
        {"gap of 2.5 m", -10.5f, 100, 1.0f},   {"no track within 30 m", -45.0f, 100, 0.0f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<RoadSample> pit = pit_at(row.x);
        EXPECT_EQ(pit_sample_track_side(pit[row.sample], 200.0f, hash), row.expected);
    }
    RoadSample broken = pit_at(-13.0f)[100];
    broken.width = NAN;
    EXPECT_EQ(pit_sample_track_side(broken, 200.0f, hash), 0.0f);
    broken = pit_at(-13.0f)[100];
    broken.pos.x = NAN;
    EXPECT_EQ(pit_sample_track_side(broken, 200.0f, hash), 0.0f);
}

TEST(PitFurniture, WallFenceStripPostsAndStands) {
    const std::vector<RoadSample> lap = straight_samples(400, 10.0f);
    std::vector<SceneMesh> items;
    push_pit_furniture(items, pit_at(-13.0f), lap, build_road_point_hash(lap), true, false);
    EXPECT_EQ(describe(items),
              (std::vector<std::string>{"ROAD/pitwall/concrete", "WALL/pitwall/concrete", "WALL/pitwall/fence",
                                        "-/pitwall/metal", "-/pitstand/paint_white", "-/pitstand/rubber",
                                        "-/pitstand/metal", "-/pitstand/steel_corrugated"}));
    // Stretches 26 .. 173 (z 126 .. 274) on the pit lane's left (+x), its edge at x = -10.
    const auto extent = [](const MeshData& m) {
        test::Extent e;
        float z0 = 1e9f, z1 = -1e9f;
        for (const Vertex& v : m.vertices) {
            e.x0 = std::min(e.x0, v.pos.x), e.x1 = std::max(e.x1, v.pos.x);
            z0 = std::min(z0, v.pos.z), z1 = std::max(z1, v.pos.z);
        }
        return std::array<float, 4>{e.x0, e.x1, z0, z1};
    };
    const auto near4 = [](std::array<float, 4> a, std::array<float, 4> b) {
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(a[static_cast<std::size_t>(i)], b[static_cast<std::size_t>(i)], 1e-4f) << i;
    };
    near4(extent(items[0].mesh), {-10.0f, -8.6f, 126.0f, 274.0f});
    near4(extent(items[1].mesh), {-8.6f, -8.2f, 126.0f, 274.0f});
    near4(extent(items[2].mesh), {-8.4f, -8.37f, 126.0f, 274.0f});
    // Fence posts every 3 m from the pit lane's start, where the wall is: s = 27 ... 171.
    EXPECT_EQ(items[3].mesh.vertices.size(), 49u * 20u);
    EXPECT_NEAR(centroid(items[3].mesh, 0, 20).z, 127.0f, 1e-4f);
    // Stands every 16 m where the wall runs 3 m on either side: s = 32 ... 160.
    EXPECT_EQ(items[4].mesh.vertices.size(), 9u * 20u);
    EXPECT_NEAR(centroid(items[4].mesh, 0, 20).z, 132.0f, 1e-4f);
    EXPECT_NEAR(centroid(items[4].mesh, 0, 20).x, -13.0f + 3.0f + 0.85f, 1e-4f);

    // A stretch where the lanes nearly touch (gap 1 m) breaks the wall.
    std::vector<RoadSample> pinched = pit_at(-13.0f);
    for (std::size_t i = 80; i <= 90; ++i) pinched[i].pos.x = -9.0f;
    std::vector<SceneMesh> broken;
    push_pit_furniture(broken, pinched, lap, build_road_point_hash(lap), true, false);
    ASSERT_FALSE(broken.empty());
    for (const Vertex& v : broken[1].mesh.vertices) EXPECT_FALSE(v.pos.z > 179.5f && v.pos.z < 190.5f) << v.pos.z;

    // The track on the left for the first half, on the right for the second: both sides,
    // the left one first in every item.
    std::vector<RoadSample> crossing = pit_at(-13.0f);
    for (std::size_t i = 101; i < crossing.size(); ++i) crossing[i].pos.x = 13.0f;
    std::vector<SceneMesh> both;
    push_pit_furniture(both, crossing, lap, build_road_point_hash(lap), true, false);
    ASSERT_EQ(both.size(), 8u);
    for (const SceneMesh& m : both) {
        SCOPED_TRACE(m.object + "/" + colour_of(m));
        std::size_t last_left = 0, first_right = SIZE_MAX;
        for (std::size_t i = 0; i < m.mesh.vertices.size(); ++i) {
            if (m.mesh.vertices[i].pos.x < 0.0f) last_left = i;
            if (m.mesh.vertices[i].pos.x > 0.0f) first_right = std::min(first_right, i);
        }
        EXPECT_LT(last_left, first_right);
        EXPECT_NE(first_right, SIZE_MAX);
    }

    // A pit lane under 50 m never runs beside the track by the rules: no wall.
    std::vector<SceneMesh> short_lane;
    push_pit_furniture(short_lane, pit_at(-13.0f, 49), lap, build_road_point_hash(lap), true, false);
    EXPECT_TRUE(short_lane.empty());
}

TEST(PitFurniture, StandsNeedSevenMarkedStretches) {
    const std::vector<RoadSample> pit = straight_samples(40, 6.0f);
    const auto stands_with = [&](std::size_t from, std::size_t to) {
        std::vector<std::uint8_t> mask(pit.size() - 1, 0);
        for (std::size_t j = from; j <= to; ++j) mask[j] = 1;
        return place_items_at_spacing_offset(pit, mask, 16.0f, 0.85f, 1.0f).size();
    };
    EXPECT_EQ(stands_with(13, 19), 1u);  // the candidate at s = 16
    EXPECT_EQ(stands_with(13, 18), 0u);
    EXPECT_EQ(stands_with(14, 19), 0u);
    // Fence posts count from the pit lane's start: candidates 0, 3, 6 ... on stretches 10 ..
    std::vector<std::uint8_t> mask(pit.size() - 1, 0);
    for (std::size_t j = 10; j < mask.size(); ++j) mask[j] = 1;
    const std::vector<PitSpot> posts = place_items_at_spacing(pit, mask, 3.0f, 1.6f, -1.0f);
    ASSERT_EQ(posts.size(), 10u);  // s = 12, 15, ... 39
    EXPECT_NEAR(posts[0].pos.z, 12.0f, 1e-5f);
    EXPECT_NEAR(posts[0].pos.x, -(3.0f + 1.6f), 1e-5f);
    EXPECT_EQ(posts[0].forward, (Vec3{0, 0, 1}));
    EXPECT_EQ(posts[0].side, (Vec3{1, 0, 0}));
    EXPECT_EQ(equal_value_segment_mask(std::vector<float>{1, 1, 0, -1, -1, 1}, -1.0f),
              (std::vector<std::uint8_t>{0, 0, 0, 1, 0}));
    EXPECT_TRUE(equal_value_segment_mask(std::vector<float>{1}, 1.0f).empty());
}

TEST(PitFurniture, SignsAtTheEntryAndExitAwayFromTheTrack) {
    const std::vector<RoadSample> lap = straight_samples(400, 10.0f);
    struct Row {
        const char* name;
        std::size_t narrow;  // samples 0 .. narrow - 1 are only half as wide
        std::array<float, 3> s;
    };
    for (const Row& row : {Row{"constant width", 0, {10, 30, 185}}, Row{"narrow entry", 20, {30, 50, 185}}}) {
        SCOPED_TRACE(row.name);
        std::vector<RoadSample> pit = pit_at(-13.0f);
        for (std::size_t i = 0; i < row.narrow; ++i) pit[i].width = 3.0f;
        std::vector<SceneMesh> items;
        push_pit_furniture(items, pit, lap, build_road_point_hash(lap), false, true);
        EXPECT_EQ(describe(items), (std::vector<std::string>{"-/signs/metal", "-/signs/sign_pit_in",
                                                             "-/signs/sign_speed_60", "-/signs/sign_pit_out"}));
        for (std::size_t k = 0; k < 3; ++k) {
            const Vec3 c = centroid(items[k + 1].mesh);
            EXPECT_NEAR(c.z, 100.0f + row.s[k] - 0.025f, 1e-4f);  // facing the cars: -z
            EXPECT_NEAR(c.x, -13.0f - (3.0f + 1.2f), 1e-4f) << k;
            EXPECT_NEAR(c.y, 1.4f + 0.4f, 1e-4f);
        }
    }
    std::vector<SceneMesh> none;
    push_pit_furniture(none, {}, lap, build_road_point_hash(lap), true, true);
    push_pit_furniture(none, pit_at(-13.0f), {}, build_road_point_hash(std::span<const RoadSample>{}), true, true);
    EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace korvath
