#include "resolve.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "billboards.hpp"
#include "bridge.hpp"
#include "road.hpp"

namespace korvath {
namespace {

Road road_through(RoadKind kind, std::vector<Vec3> positions, float width) {
    Road r;
    r.kind = kind;
    for (Vec3 p : positions) r.points.push_back(CtrlPt{p, width, 0.0f, std::nullopt});
    return r;
}

// The main road along +z (0 ... 600), a road across it at z = 300 carried under it by a
// bridge, a pit lane 12 m to the main road's left ending 20 m before the crossing, and a
// shortcut whose ends lie 4 m beside the main road, one of them on the bridge's deck.
Doc bridged_doc() {
    Doc doc = default_doc();
    doc.roads = {
        road_through(RoadKind::Main, {{0, 0, 0}, {0, 0, 600}}, 10.0f),
        road_through(RoadKind::Main, {{-200, 0, 300}, {200, 0, 300}}, 10.0f),
        road_through(RoadKind::Pit, {{11, 0, 150}, {12, 0, 220}, {11, 0, 280}}, 6.0f),
        road_through(RoadKind::Shortcut, {{-4, 0, 310}, {-60, 0, 400}, {-4, 0, 500}}, 8.0f),
    };
    doc.bridges = {{{0, 300}, {0, 1}, 5.0f}};
    return doc;
}

TEST(ResolveDoc, WithoutBridgesTheRoadsAreJoinedAndSnapped) {
    Doc doc = bridged_doc();
    doc.bridges.clear();
    const Doc resolved = resolve_doc(doc);
    std::vector<Road> expected = join_pit_lanes_to_track(doc.roads);
    snap_shortcut_ends_to_main_road(expected);
    EXPECT_TRUE(resolved.roads == expected);
    for (const Road& r : resolved.roads) EXPECT_TRUE(r.profile.bridge_lifts.empty());
    Doc rest = resolved;
    rest.roads = doc.roads;
    EXPECT_TRUE(rest == doc);
}

TEST(ResolveDoc, TaperAndSnappedEndsFollowTheLiftedMainRoad) {
    const Doc doc = bridged_doc();
    const Doc live = doc;
    const Doc resolved = resolve_doc(doc);
    EXPECT_TRUE(doc == live);
    for (const Road& r : doc.roads) EXPECT_TRUE(r.profile.bridge_lifts.empty());

    // The lifts are those of the first pass.
    std::vector<Road> first = join_pit_lanes_to_track(doc.roads);
    snap_shortcut_ends_to_main_road(first);
    raise_roads_over_bridges(first, doc.bridges);
    ASSERT_EQ(first[0].profile.bridge_lifts.size(), 1u);
    for (std::size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(resolved.roads[i].profile.bridge_lifts, first[i].profile.bridge_lifts) << i;
    }
    const BridgeLift lift = first[0].profile.bridge_lifts[0];
    EXPECT_NEAR(lift.lift, 6.2f, 1e-4f);

    // The pit lane's end taper: G7 beside s = 280 on the deck (within 26 m of 300), at the
    // deck's height; G0 70 m on, at s = 350, on the ramp.
    const std::vector<RoadSample> main = sample_road_by_arc_length(resolved.roads[0], 1.0f);
    const std::vector<CtrlPt>& pit = resolved.roads[2].points;
    ASSERT_GE(pit.size(), 8u);
    const CtrlPt& g7 = pit[pit.size() - 8];
    const CtrlPt& g0 = pit.back();
    EXPECT_NEAR(g7.pos.z, 280.0f, 1e-2f);
    EXPECT_NEAR(g7.pos.y, 6.2f, 1e-3f);
    EXPECT_NEAR(g0.pos.z, 350.0f, 1.0f);
    const RoadSample* beside = &main[0];
    for (const RoadSample& m : main) {
        if (std::fabs(m.pos.z - g0.pos.z) < std::fabs(beside->pos.z - g0.pos.z)) beside = &m;
    }
    EXPECT_NEAR(g0.pos.y, beside->pos.y, 1e-4f);
    EXPECT_GT(g0.pos.y, 0.5f);
    EXPECT_LT(g0.pos.y, 6.0f);

    // The shortcut's first end sits on the deck, at its height.
    EXPECT_NEAR(resolved.roads[3].points.front().pos.y, 6.2f, 1e-3f);
    EXPECT_NEAR(resolved.roads[3].points.front().pos.x, 0.0f, 1e-3f);
}

TEST(ResolveDoc, AutomaticPropsFollowTheDocumentsOwn) {
    Doc doc = bridged_doc();
    // Billboards need a main road of three points.
    doc.roads[0].points.insert(doc.roads[0].points.begin() + 1, CtrlPt{{0, 0, 100}, 10.0f, 0.0f, std::nullopt});
    for (int i = 0; i < 3; ++i) doc.props.push_back(Prop{"gen/cone", {float(i), 0, 0}, Quat(1, 0, 0, 0), {1, 1, 1}, false, {}});
    EXPECT_EQ(resolve_doc(doc).props, doc.props);
    doc.auto_billboards = true;
    doc.night = Night{};
    const Doc resolved = resolve_doc(doc);
    ASSERT_GT(resolved.props.size(), 3u);
    EXPECT_TRUE(std::equal(doc.props.begin(), doc.props.end(), resolved.props.begin()));
    // After the document's own props come the automatic ones, placed along the final
    // (joined, snapped, lifted) roads: billboards first, then lamps.
    Doc roads_only = resolved;
    roads_only.props.clear();
    const std::vector<Prop> automatic = place_auto_billboards(roads_only);
    ASSERT_FALSE(automatic.empty());
    EXPECT_EQ(automatic.front().model, "gen/billboard");
    EXPECT_EQ(automatic.back().model, "gen/lamp");
    EXPECT_EQ(std::vector<Prop>(resolved.props.begin() + 3, resolved.props.end()), automatic);
    // The lifted main road carries the props on the deck up with it.
    EXPECT_TRUE(std::any_of(automatic.begin(), automatic.end(), [](const Prop& p) { return p.pos.y > 5.0f; }));
}

// The samples resolving leaves are those of the final main road, byte for byte: sampling
// all roads with them as the known road gives what sampling every road gives.
TEST(ResolveDoc, LeavesTheSamplesOfTheFinalMainRoad) {
    const auto same = [](const std::vector<RoadSample>& a, const std::vector<RoadSample>& b) {
        return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(RoadSample)) == 0;
    };
    Doc unbridged = bridged_doc();
    unbridged.bridges.clear();
    Doc billboards = bridged_doc();
    billboards.auto_billboards = true;
    // The road across lifted over the main road, which keeps its samples of before the lifts.
    Doc under = bridged_doc();
    under.bridges[0].over = Vec2{1.0f, 0.0f};
    const Doc lifted_across = resolve_doc(under);
    EXPECT_TRUE(lifted_across.roads[0].profile.bridge_lifts.empty());
    EXPECT_FALSE(lifted_across.roads[1].profile.bridge_lifts.empty());
    for (const Doc& doc : {bridged_doc(), unbridged, billboards, under}) {
        ResolvedSamples sampled;
        const Doc resolved = resolve_doc(doc, sampled);
        EXPECT_TRUE(resolved == resolve_doc(doc));
        ASSERT_EQ(sampled.road, std::optional<std::size_t>(0));
        EXPECT_TRUE(same(sampled.samples, sample_road_by_arc_length(resolved.roads[0], 1.0f)));
        const auto all = sample_all_roads_1m(resolved.roads);
        const auto reused = sample_all_roads_1m(resolved.roads, 0, sampled.samples);
        ASSERT_EQ(all.size(), reused.size());
        for (std::size_t r = 0; r < all.size(); ++r) EXPECT_TRUE(same(all[r], reused[r])) << r;
    }
    ResolvedSamples none;
    resolve_doc(default_doc(), none);
    EXPECT_FALSE(none.road.has_value());
    EXPECT_TRUE(none.samples.empty());
}

// Equal as values and in every bit of the numbers the builders read (a zero's sign too).
bool same_roads_and_bridges(const Doc& a, const Doc& b) {
    if (!(a == b) || a.roads.size() != b.roads.size() || a.bridges.size() != b.bridges.size()) return false;
    for (std::size_t r = 0; r < a.roads.size(); ++r) {
        const Road& x = a.roads[r];
        const Road& y = b.roads[r];
        for (std::size_t k = 0; k < x.points.size(); ++k) {
            const CtrlPt& p = x.points[k];
            const CtrlPt& q = y.points[k];
            if (std::memcmp(&p.pos, &q.pos, sizeof p.pos) != 0 || std::memcmp(&p.width, &q.width, sizeof p.width) != 0 ||
                std::memcmp(&p.bank_deg, &q.bank_deg, sizeof p.bank_deg) != 0) {
                return false;
            }
        }
        const auto& lx = x.profile.bridge_lifts;
        if (!lx.empty() && std::memcmp(lx.data(), y.profile.bridge_lifts.data(), lx.size() * sizeof(BridgeLift)) != 0) {
            return false;
        }
    }
    return a.bridges.empty() || std::memcmp(a.bridges.data(), b.bridges.data(), a.bridges.size() * sizeof(Bridge)) == 0;
}

// Re-anchoring and resolving in one, through a memo kept from edit to edit, gives the
// bridges and the resolved copy that re-anchoring and then resolving give, and the memo
// then holds the resolved roads' samples.
TEST(ResolveDoc, ReanchoringAndResolvingInOneIsBothInTurn) {
    struct Row {
        const char* name;
        Doc doc;
    };
    std::vector<Row> rows;
    rows.push_back({"the main road lifted", bridged_doc()});
    Doc across = bridged_doc();
    across.bridges[0].over = Vec2{1.0f, 0.0f};
    rows.push_back({"the road across lifted", across});
    Doc on_main = bridged_doc();
    {
        // Shortcut ends already where the snap puts them: the snap moves nothing.
        const std::vector<RoadSample> main = sample_road_by_arc_length(on_main.roads[0], 1.0f);
        on_main.roads[3].points.front().pos = main[310].pos;
        on_main.roads[3].points.back().pos = main[500].pos;
    }
    rows.push_back({"shortcut ends on the main road", on_main});
    Doc off = bridged_doc();
    off.bridges[0] = Bridge{{6, 318}, {0.3f, 1.0f}, 4.0f};
    off.bridges.push_back(Bridge{{900, 900}, {1, 0}, 5.0f});
    rows.push_back({"bridges off their crossings", off});
    Doc unbridged = bridged_doc();
    unbridged.bridges.clear();
    rows.push_back({"no bridges", unbridged});
    Doc no_main = bridged_doc();
    no_main.roads[0].kind = RoadKind::Shortcut;
    no_main.roads[1].kind = RoadKind::Shortcut;
    rows.push_back({"no main road", no_main});
    Doc dressed = bridged_doc();
    dressed.roads[0].points.insert(dressed.roads[0].points.begin() + 1, CtrlPt{{0, 0, 100}, 10.0f, 0.0f, std::nullopt});
    dressed.auto_billboards = true;
    dressed.night = Night{};
    rows.push_back({"automatic props", dressed});
    Doc pit_over = default_doc();
    pit_over.roads = {
        road_through(RoadKind::Main, {{0, 0, 0}, {0, 0, 600}}, 10.0f),
        road_through(RoadKind::Pit, {{30, 0, 100}, {31, 0, 300}, {30, 0, 500}}, 6.0f),
        road_through(RoadKind::Main, {{70, 0, 200}, {3, 0, 380}}, 8.0f),
    };
    pit_over.bridges = {{{30, 307}, {0, 1}, 5.0f}};
    ASSERT_FALSE(resolve_doc(pit_over).roads[1].profile.bridge_lifts.empty());
    ASSERT_GT(resolve_doc(pit_over).roads[1].points.size(), pit_over.roads[1].points.size());  // joined
    rows.push_back({"a joined pit lane lifted", pit_over});
    rows.push_back({"nothing", default_doc()});

    RoadSampleMemo memo;  // one for all, as the editor keeps it from document to document
    for (const Row& row : rows) {
        Doc doc = row.doc;
        for (int edit = 0; edit < 3; ++edit) {
            SCOPED_TRACE(::testing::Message() << row.name << ", edit " << edit);
            if (edit == 1 && !doc.roads.empty()) doc.roads[0].points.back().pos.x += 0.75f;
            if (edit == 2 && doc.roads.size() > 1) doc.roads[1].points.front().pos.z -= 2.0f;
            Doc in_turn = doc;
            reanchor_bridges_to_crossings(in_turn);
            const Doc expected = resolve_doc(in_turn);
            Doc in_one = doc;
            const Doc resolved = reanchor_and_resolve(in_one, memo);
            EXPECT_TRUE(same_roads_and_bridges(in_one, in_turn));
            EXPECT_TRUE(same_roads_and_bridges(resolved, expected));
            const auto all = sample_all_roads_1m(expected.roads);
            const auto remembered = sample_all_roads_1m(resolved.roads, memo);
            ASSERT_EQ(remembered.size(), all.size());
            for (std::size_t r = 0; r < all.size(); ++r) {
                EXPECT_TRUE(all[r].size() == remembered[r].size() &&
                            std::memcmp(all[r].data(), remembered[r].data(), all[r].size() * sizeof(RoadSample)) == 0)
                    << r;
            }
            doc = in_turn;
        }
    }
}

TEST(ResolveDoc, EmptyDocumentResolvesToItself) {
    const Doc doc = default_doc();
    EXPECT_TRUE(resolve_doc(doc) == doc);
}

}  // namespace
}  // namespace korvath
