/*
 * Checks the rules of the document model with GoogleTest: default values, layout lookup, version
 * bumping, grid addressing, shared layers, equality and undo. Most tests start from default_doc,
 * change the result in place and compare by value. Layers are shared handles to const grids, so a
 * clone shares them with the live document, and edit_layer swaps in a new handle when it changes a
 * present layer. Undo builds on both: a snapshot is a clone taken before a change, and comparing
 * it with the live document decides whether push_undo_if_changed keeps a step.
 */
#include "doc.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvath {
namespace {

SculptGrid small_sculpt(float value) {
    SculptGrid g;
    g.origin = {-1000.0f, -1000.0f};
    g.spacing = 3.90625f;
    g.nx = 3;
    g.nz = 3;
    // Nine values match nx x nz = 3 x 3. With row-major addressing data[4] is the middle node, 1 +
    // 1 x 3.
    g.data.assign(9, value);
    return g;
}

TEST(DocDefaults, NewDocumentMatchesTheTables) {
    const Doc d = default_doc();
    EXPECT_EQ(d.meta.name, "My Track");
    EXPECT_EQ(d.meta.author, "");
    EXPECT_EQ(d.meta.country, "");
    EXPECT_EQ(d.meta.city, "");
    EXPECT_EQ(d.meta.description, "");
    EXPECT_TRUE(d.meta.tags.empty());
    EXPECT_EQ(d.meta.version, "1.0");
    EXPECT_TRUE(d.roads.empty());
    EXPECT_TRUE(std::holds_alternative<TerrainFlat>(d.terrain));
    EXPECT_EQ(d.pits, 8u);
    EXPECT_TRUE(d.props.empty());
    EXPECT_EQ(d.trees.per_ha, 0.0f);
    EXPECT_EQ(d.trees.seed, 1u);
    EXPECT_EQ(d.trees.mix, (std::array<float, 3>{0.5f, 0.35f, 0.15f}));
    // An absent layer is a null handle, not an empty grid, so code that reads sculpt, paint or
    // tree_density has to test for null first.
    EXPECT_EQ(d.sculpt, nullptr);
    EXPECT_EQ(d.ground, (std::array<std::string, 4>{"grass", "gravel", "dirt", "rock"}));
    EXPECT_EQ(d.paint, nullptr);
    EXPECT_EQ(d.tree_density, nullptr);
    const Furniture& f = d.furniture;
    EXPECT_TRUE(f.start_gantry && f.braking_boards && f.corner_signs && f.marshal_posts &&
                f.pit_wall && f.pit_signs);
    EXPECT_TRUE(d.bridges.empty());
    EXPECT_TRUE(d.layouts.empty());
    EXPECT_TRUE(d.images.empty());
    EXPECT_FALSE(d.auto_billboards);
    EXPECT_FALSE(d.night.has_value());
}

TEST(DocDefaults, DefaultProfile) {
    const Profile p = default_profile();
    EXPECT_TRUE(p.kerbs);
    EXPECT_EQ(p.verge_m, 8.0f);
    EXPECT_FALSE(p.wall);
    EXPECT_FALSE(p.style.has_value());
    EXPECT_EQ(p.asphalt, "asphalt_dark");
    EXPECT_TRUE(p.paint.edge_lines && p.paint.start_line && p.paint.grid_boxes);
    EXPECT_FALSE(p.runoff.has_value());
    EXPECT_TRUE(p.join_track);
    EXPECT_TRUE(p.bridge_lifts.empty());
    // A Road built without naming a profile must carry the same values as default_profile, so the
    // two sources of defaults cannot drift apart unnoticed. The next check does the same for the
    // ground materials.
    EXPECT_EQ(Road{}.profile, p);
    EXPECT_EQ(default_ground_materials(), default_doc().ground);
    EXPECT_EQ(default_meta_version(), "1.0");
}

TEST(DocHelpers, LayoutByIndexFallsBackToTheDefaultLayout) {
    Doc d = default_doc();
    // Twelve differs from the default of 8, so the check on fallback.pits proves that the count is
    // taken from the document and not from a constant.
    d.pits = 12;
    const Layout fallback = layout_by_index(d, 0);
    EXPECT_EQ(fallback.name, "");
    EXPECT_TRUE(fallback.shortcuts.empty());
    EXPECT_EQ(fallback.start_m, 0.0f);
    EXPECT_EQ(fallback.pits, 12u);
    EXPECT_TRUE(fallback.pit_lane);

    d.layouts = {Layout{"GP", {3}, 120.0f, 20, false}, Layout{"Club", {}, 0.0f, 4, true}};
    EXPECT_EQ(layout_by_index(d, 0), d.layouts[0]);
    EXPECT_EQ(layout_by_index(d, 1), d.layouts[1]);
    // Two layouts make 2 the first index out of range. The document's pits is still 12, so the
    // result equals the fallback obtained while the list was empty.
    EXPECT_EQ(layout_by_index(d, 2), fallback);
    // The largest 64-bit index catches a bounds check that adds one, which would wrap to 0, or one
    // that narrows to a signed int, which would see -1.
    EXPECT_EQ(layout_by_index(d, ~std::uint64_t{0}), fallback);
}

TEST(DocHelpers, BumpVersionTable) {
    struct Row {
        const char* input;
        const char* result;
    };
    // White space at the ends is dropped, then the text after the last dot, or the whole text
    // without a dot, is tried as a number. "1.09" reads 09 as 9 and gives "1.10", losing the
    // leading zero. "1." has nothing after its dot, so ".1" is appended and two dots result. One
    // plus sign is accepted, a minus is not. A number must fit 32 bits, yet its successor may not:
    // 4294967295 becomes 4294967296, while 4294967296 itself counts as text. Nothing but white
    // space gives "1.0".
    const Row rows[] = {
        {"1.0", "1.1"},
        {"9", "10"},
        {"rev2", "rev2.1"},
        {"", "1.0"},
        {"abc", "abc.1"},
        {"1.9", "1.10"},
        {"1.09", "1.10"},
        {"1.2.3", "1.2.4"},
        {"rev1.5", "rev1.6"},
        {" 2.5 ", "2.6"},
        {".5", ".6"},
        {"1.", "1..1"},
        {"1.0b", "1.0b.1"},
        {"1.+5", "1.6"},
        {"+7", "8"},
        {"007", "8"},
        {"-3", "-3.1"},
        {"+", "+.1"},
        {"4294967296", "4294967296.1"},
        // Beyond the worked examples: the largest number, white space of other kinds, a
        // second sign, text that is not UTF-8, white space only.
        {"1.4294967295", "1.4294967296"},
        {"\t\u00a0\u30003.4\u2028\n", "3.5"},
        {"1.++5", "1.++5.1"},
        {"\xff" "1.2\xfe", "\xff" "1.2\xfe.1"},
        {"\xe3\x80", "\xe3\x80.1"},
        {" \u3000 ", "1.0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.input);
        EXPECT_EQ(bump_version(row.input), row.result);
    }
}

TEST(Grid, NodeAddressing) {
    // Node (col, row) of the default terrain's 513 x 513 grid lies at origin + (col, row) x
    // spacing and holds data[col + row x nx], as the node query and the height lookup find it.
    SculptGrid g;
    g.origin = {-1000.0f, -1000.0f};
    g.spacing = 3.90625f;
    g.nx = g.nz = 513;
    // Each node stores its own index, so a height read back names the node that was read. The
    // largest, 263168, is below 2^24 and therefore exact in a float.
    for (std::uint64_t i = 0; i < g.nx * g.nz; ++i) g.data.push_back(static_cast<float>(i));
    // An assertion that ends the test here, since the lookups below depend on nx, nz and the size
    // of data agreeing.
    ASSERT_TRUE(grid_well_formed(g));

    // Node (1, 2) at (-996.09375, -992.1875), then the four one spacing away, rows ascending.
    EXPECT_EQ(grid_nodes_within_radius(g, -996.09375f, -992.1875f, 0.01f), (std::vector<NodeEntry>{{1027, 0.0f}}));
    // The radius equals the spacing, so nodes exactly on the circle must count. Around 1027 = 1 +
    // 2 x 513 the rows above and below are 513 away, giving 514 and 1540. The diagonal nodes,
    // about 5.52 away, stay out.
    std::vector<std::uint64_t> cross;
    for (const NodeEntry& e : grid_nodes_within_radius(g, -996.09375f, -992.1875f, 3.90625f)) cross.push_back(e.index);
    EXPECT_EQ(cross, (std::vector<std::uint64_t>{514, 1026, 1027, 1028, 1540}));
    EXPECT_EQ(grid_height_at(g, -996.09375f, -992.1875f), 1027.0f);
    // The far corner, node (512, 512) at (1000, 1000).
    EXPECT_EQ(grid_nodes_within_radius(g, 1000.0f, 1000.0f, 0.01f), (std::vector<NodeEntry>{{263168, 0.0f}}));
    EXPECT_EQ(grid_height_at(g, 1000.0f, 1000.0f), 263168.0f);
}

TEST(DocLayers, CloneDoesNotSeeLaterChanges) {
    Doc live = default_doc();
    live.sculpt = make_layer(small_sculpt(0.0f));
    const Doc snapshot = clone_doc(live);
    EXPECT_EQ(snapshot.sculpt, live.sculpt);  // shared, not copied

    // The snapshot holds the same grid, so edit_layer has to give the callback a copy. Writing
    // through the shared grid would change the snapshot, and with it any undo step made that way.
    edit_layer(live.sculpt, [](SculptGrid& g) { g.data[4] = 2.5f; });
    EXPECT_NE(snapshot.sculpt, live.sculpt);
    EXPECT_EQ(snapshot.sculpt->data[4], 0.0f);
    EXPECT_EQ(live.sculpt->data[4], 2.5f);
    EXPECT_FALSE(snapshot == live);
}

TEST(DocLayers, SoleOwnerChangeMovesDataUnderANewHandle) {
    Doc live = default_doc();
    live.sculpt = make_layer(small_sculpt(0.0f));
    // Both addresses are kept for comparison only. The handle must change even for a sole owner,
    // while the buffer address stays, because moving a vector hands over its storage.
    const void* old_handle = live.sculpt.get();
    const float* old_values = live.sculpt->data.data();
    edit_layer(live.sculpt, [](SculptGrid& g) { g.data[0] = 1.0f; });
    // This holds reliably only if the new grid is allocated while the old one still exists; an
    // address freed first could be handed out again.
    EXPECT_NE(static_cast<const void*>(live.sculpt.get()), old_handle);
    EXPECT_EQ(live.sculpt->data.data(), old_values);  // no copy of the values
    EXPECT_EQ(live.sculpt->data[0], 1.0f);
    // The new handle is one of make_layer's too: the next change moves again.
    edit_layer(live.sculpt, [](SculptGrid& g) { g.data[1] = 1.0f; });
    EXPECT_EQ(live.sculpt->data.data(), old_values);

    Layer<float> absent;
    // The callback must not run at all for a null handle, and no grid may be created for it.
    edit_layer(absent, [](SculptGrid&) { FAIL() << "edit of an absent layer"; });
    EXPECT_EQ(absent, nullptr);
}

TEST(DocLayers, OnlyLayersOfMakeLayerAreMovedFrom) {
    // A grid created const must never be moved from: debug builds stop at the edit, release
    // builds copy it.
    Layer<float> foreign = std::make_shared<const SculptGrid>(small_sculpt(1.0f));
    const float* values = foreign->data.data();
    // With assertions on, the statement runs in a child process, so foreign stays unchanged here.
    // With NDEBUG it runs in this process and the edit takes effect, hence the two sets of checks
    // below.
    EXPECT_DEBUG_DEATH(edit_layer(foreign, [](SculptGrid& g) { g.data[0] = 2.0f; }), "must come from make_layer");
#ifdef NDEBUG
    EXPECT_NE(foreign->data.data(), values);
    EXPECT_EQ(foreign->data[0], 2.0f);
#else
    EXPECT_EQ(foreign->data.data(), values);
#endif
}

TEST(DocEquality, Rules) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    Road road;
    road.points.push_back(CtrlPt{{0.0f, 0.0f, 0.0f}, 10.0f, 0.0f, std::nullopt});

    struct Case {
        const char* name;
        void (*change)(Doc&);
        bool equal;
    };
    // Each change works on a fresh clone of base, which has one road with one point and one prop
    // so that every index 0 here is valid. Zero and negative zero compare equal as floats, which
    // rules out comparing bytes. An optional holding a default Style or Night still differs from
    // an empty one.
    const Case cases[] = {
        {"untouched", [](Doc&) {}, true},
        {"zero to negative zero", [](Doc& d) { d.roads[0].points[0].pos.x = -0.0f; }, true},
        {"moved point", [](Doc& d) { d.roads[0].points[0].pos.x = 0.5f; }, false},
        {"bridge lift", [](Doc& d) { d.roads[0].profile.bridge_lifts.push_back({}); }, false},
        {"flat to real", [](Doc& d) { d.terrain = TerrainReal{}; }, false},
        {"style added", [](Doc& d) { d.roads[0].points[0].style = Style{}; }, false},
        {"night on", [](Doc& d) { d.night = Night{}; }, false},
        {"tag", [](Doc& d) { d.meta.tags.push_back(""); }, false},
        {"quat w", [](Doc& d) { d.props[0].rot.w = -1.0f; }, false},  // the same turn, another value
    };
    Doc base = default_doc();
    base.roads.push_back(road);
    base.props.push_back(Prop{});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Doc changed = clone_doc(base);
        c.change(changed);
        EXPECT_EQ(changed == base, c.equal);
    }

    Doc with_nan = base;
    with_nan.roads[0].points[0].bank_deg = nan;
    // NaN is unequal to itself, so such a document differs even from its own clone. Code that uses
    // == to detect a change will see one each time.
    EXPECT_FALSE(clone_doc(with_nan) == with_nan);
}

TEST(DocEquality, LayersAndImagesCompareByContents) {
    Doc a = default_doc();
    a.sculpt = make_layer(small_sculpt(1.0f));
    Doc b = default_doc();
    // A second make_layer call gives a separate handle, so equality here can only come from
    // comparing the grids' contents.
    b.sculpt = make_layer(small_sculpt(1.0f));
    EXPECT_TRUE(a == b);
    b.sculpt = nullptr;  // Reset sculpting
    EXPECT_FALSE(a == b);

    PackedImage i1{"img1", "a.png", std::make_shared<const std::string>("iVBORw0K")};
    PackedImage i2{"img1", "a.png", std::make_shared<const std::string>("iVBORw0K")};
    a.images = {i1};
    b = clone_doc(a);
    b.images = {i2};
    EXPECT_TRUE(a == b);
    // Only the last character of the data differs, while the other fields still match, so the
    // comparison must reach the text behind the pointer.
    b.images[0].data = std::make_shared<const std::string>("iVBORw0L");
    EXPECT_FALSE(a == b);

    // Same handle, but a NaN in it: contents are compared all the same.
    Doc n = default_doc();
    n.sculpt = make_layer(small_sculpt(std::numeric_limits<float>::quiet_NaN()));
    EXPECT_FALSE(clone_doc(n) == n);
}

// The number in the name marks which state a document holds, so the undo tests can tell the steps
// apart.
Doc named(int i) {
    Doc d = default_doc();
    d.meta.name = std::to_string(i);
    return d;
}

TEST(UndoHistory, KeepsTwoHundredStepsDroppingTheOldest) {
    UndoHistory h;
    // The 201st push exceeds the limit of 200 by one, so "1" is dropped from the front and "2"
    // becomes the oldest step.
    for (int i = 1; i <= 201; ++i) push_undo_snapshot(h, named(i));
    ASSERT_EQ(h.undo.size(), 200u);
    EXPECT_EQ(h.undo.front().meta.name, "2");
    EXPECT_EQ(h.undo.back().meta.name, "201");
}

TEST(UndoHistory, UndoRedoRoundTripAndPushClearsRedo) {
    UndoHistory h;
    Doc live = named(0);
    // The snapshot is pushed before the change. Undo then brings back "0" and puts the live "1" on
    // the redo list, and redo reverses that exchange, leaving one undo step again.
    push_undo_snapshot(h, clone_doc(live));
    live.meta.name = "1";

    EXPECT_TRUE(undo(h, live));
    EXPECT_EQ(live.meta.name, "0");
    ASSERT_EQ(h.redo.size(), 1u);
    EXPECT_TRUE(redo(h, live));
    EXPECT_EQ(live.meta.name, "1");
    EXPECT_TRUE(h.redo.empty());
    ASSERT_EQ(h.undo.size(), 1u);

    // Undoing once more refills the redo list, so that the push on the next line has something to
    // clear.
    EXPECT_TRUE(undo(h, live));
    push_undo_snapshot(h, clone_doc(live));
    EXPECT_TRUE(h.redo.empty());

    UndoHistory empty;
    Doc untouched = named(7);
    EXPECT_FALSE(undo(empty, untouched));
    EXPECT_FALSE(redo(empty, untouched));
    EXPECT_EQ(untouched.meta.name, "7");
}

TEST(UndoHistory, PushIfChanged) {
    UndoHistory h;
    Doc live = named(0);
    push_undo_snapshot(h, clone_doc(live));
    live.meta.name = "1";
    // Leaves one redo entry and no undo steps, the state in which a needless push would do visible
    // harm.
    ASSERT_TRUE(undo(h, live));
    ASSERT_EQ(h.redo.size(), 1u);

    // A gesture that ends where it began leaves no step and keeps the redo list.
    Doc snapshot = clone_doc(live);
    EXPECT_FALSE(push_undo_if_changed(h, std::move(snapshot), live));
    EXPECT_TRUE(h.undo.empty());
    EXPECT_EQ(h.redo.size(), 1u);

    // The earlier snapshot was moved from, so it has to be assigned anew before it is used again.
    snapshot = clone_doc(live);
    live.meta.author = "x";
    EXPECT_TRUE(push_undo_if_changed(h, std::move(snapshot), live));
    EXPECT_EQ(h.undo.size(), 1u);
    EXPECT_TRUE(h.redo.empty());
}

}  // namespace
}  // namespace korvath
