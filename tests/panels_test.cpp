/*
 * Drives the terrain and scenery tabs as a user would and checks the app state that results: tool
 * settings, document, undo history, rebuild count and uploaded thumbnails. Both fixtures draw
 * through the same function, and `app.tab` decides which tab it shows. Tests often write to the
 * document directly to set up a case; such writes bypass the commit functions and add no undo
 * step, so the history sizes count only what the clicks, drags and typed entries did.
 */
#include "panels.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "material_picker.hpp"
#include "panel_fixture.hpp"

namespace korvath {
namespace {

using test::PanelFixture;

struct TerrainTab : PanelFixture {
    TerrainTab() {
        app.tab = SideTab::Terrain;
        body = [this] { show_terrain_tab(app, host); };
    }
    // The open combo box's pop-up (the first one opened in this run of ImGui).
    static ImGuiID combo_item(std::initializer_list<test::IdPart> path) { return item_id(path, "##Combo_00"); }
    // Must repeat the id scopes under which the picker is drawn: the layer number, the picker's
    // own salt, then the combo's label. If one of them changes in the panel, the lookup finds
    // nothing.
    static ImGuiID layer_combo(int k) { return item_id({k, "layer" + std::to_string(k), "##material"}); }
};

TEST_F(TerrainTab, StrengthIsLoweredToTheCeilingOfTheModeShownAndNotRaisedAgain) {
    app.tool = Tool::Sculpt;
    app.brush_strength = 12.0f;
    frame();
    EXPECT_EQ(app.brush_strength, 12.0f) << "Raise allows 20";
    ASSERT_TRUE(click({"Smooth"}));
    EXPECT_EQ(app.sculpt_mode, SculptMode::Smooth);
    EXPECT_EQ(app.brush_strength, 5.0f);
    ASSERT_TRUE(click({"Raise"}));
    EXPECT_EQ(app.brush_strength, 5.0f);

    // Back to 20, which Raise allows, so that the 5 below can only come from the switch to
    // painting and is not left over from Smooth.
    app.brush_strength = 20.0f;
    ASSERT_TRUE(click({"Paint ground  (B)"}));
    EXPECT_EQ(app.tool, Tool::PaintGround);
    EXPECT_EQ(app.brush_strength, 5.0f);

    app.brush_strength = 20.0f;
    app.tool = Tool::PaintTrees;
    // The tree brush is checked on the scenery tab, which the same body draws from the next frame
    // on. No click is involved, so drawing alone lowers the strength.
    app.tab = SideTab::Scenery;
    frame();
    EXPECT_EQ(app.brush_strength, 5.0f);
    EXPECT_TRUE(app.history.undo.empty()) << "tool settings make no step";
}

TEST_F(TerrainTab, SculptSettingsOnlyWithTheSculptToolAndLayerRowsAlways) {
    app.tool = Tool::Select;
    EXPECT_FALSE(shown({"Raise"}));
    EXPECT_TRUE(shown({0, "R"}));
    ASSERT_TRUE(click({3, "A"}));
    EXPECT_EQ(app.paint_channel, 3u);
    EXPECT_EQ(app.tool, Tool::Select) << "a layer button keeps the tool";
    ASSERT_TRUE(click({"Sculpt  (T)"}));
    EXPECT_EQ(app.tool, Tool::Sculpt);
    // The tool buttons act as a choice, not as toggles, so the tool in use cannot be switched off
    // by its own button.
    ASSERT_TRUE(click({"Sculpt  (T)"}));
    EXPECT_EQ(app.tool, Tool::Sculpt) << "a second click does not deselect";
    EXPECT_TRUE(shown({"Noise"}));
    EXPECT_TRUE(shown({0, "R"}));
}

TEST_F(TerrainTab, ResetsAppearWithTheirLayerAndAreOneStepEach) {
    EXPECT_FALSE(shown({"Reset sculpting"}));
    EXPECT_FALSE(shown({"Reset painting"}));
    // All four values are zero, yet the reset button appears: it depends on the grid being there,
    // not on what the grid holds. The grids are shared and const, so the undo entry can keep the
    // old one after the document has dropped its pointer.
    app.doc.sculpt = std::make_shared<const SculptGrid>(SculptGrid{{0.0f, 0.0f}, 1.0f, 2, 2, {0, 0, 0, 0}});
    app.doc.paint = std::make_shared<const PaintGrid>(PaintGrid{{0.0f, 0.0f}, 1.0f, 1, 1, {{0, 255, 0, 0}}});
    ASSERT_TRUE(click({"Reset sculpting"}));
    EXPECT_FALSE(app.doc.sculpt);
    EXPECT_TRUE(app.doc.paint);
    ASSERT_EQ(app.history.undo.size(), 1u);
    EXPECT_TRUE(app.history.undo[0].sculpt);
    EXPECT_TRUE(app.terrain_dirty) << "the rebuild asks for a terrain job";
    ASSERT_TRUE(click({"Reset painting"}));
    EXPECT_FALSE(app.doc.paint);
    EXPECT_EQ(app.history.undo.size(), 2u);
    EXPECT_FALSE(shown({"Reset painting"}));
}

TEST_F(TerrainTab, GroundListThumbnailsAreBuiltOnceAndPickingTheCurrentMaterialDoesNothing) {
    frame();
    // Taken after one frame with the list closed, as the base for the later differences. Clicking
    // draws many frames while it searches for the item, so a thumbnail built again in each frame
    // would push the counts far above those expected.
    const int closed = host.uploaded_textures();
    EXPECT_EQ(closed, 4) << "the four layers' current materials";

    ASSERT_TRUE(click(layer_combo(0)));
    const int first_opening = host.uploaded_textures() - closed;
    std::vector<std::string> labels;
    for (const MaterialEntry& row : materials_in_categories(kGroundThenRoad)) {
        labels.emplace_back(row.label);
        EXPECT_TRUE(app.thumbnails.contains("thumb_" + std::string(row.name))) << row.name;
    }
    const std::vector<std::string> expected = {"Grass", "Grass (lush)", "Grass (bright)", "Gravel (trap)",
                                               "Gravel (grey)", "Sand", "Dirt", "Forest floor", "Rock",
                                               "Rock (layered)", "Ground variation", "Asphalt (dark)",
                                               "Asphalt (grey)", "Concrete"};
    EXPECT_EQ(labels, expected);
    EXPECT_EQ(first_opening, 14 - 4) << "every row's thumbnail, the four current ones already made";

    // The current material's row: selected, and clicking it makes no step and no rebuild.
    const std::uint64_t version = app.scene->track.version;
    ASSERT_TRUE(click(combo_item({0, "grass", "Grass"})));
    EXPECT_EQ(app.doc.ground[0], "grass");
    EXPECT_TRUE(app.history.undo.empty());
    EXPECT_EQ(app.scene->track.version, version);

    // Open again, pick Sand: one step; no thumbnail built again.
    const int before = host.uploaded_textures();
    ASSERT_TRUE(click(layer_combo(0)));
    // The number is the row's place in the label list above, counted from 0: Grass is 0 and Sand
    // is 5. Adding or reordering materials moves it, and the path must follow.
    ASSERT_TRUE(click(combo_item({5, "sand", "Sand"})));
    EXPECT_EQ(app.doc.ground[0], "sand");
    ASSERT_EQ(app.history.undo.size(), 1u);
    EXPECT_EQ(app.history.undo[0].ground[0], "grass");
    EXPECT_EQ(host.uploaded_textures(), before);
}

TEST_F(TerrainTab, PickersWithDifferentSaltsOpenApart) {
    ASSERT_TRUE(click(layer_combo(1)));
    ASSERT_EQ(GImGui->OpenPopupStack.Size, 1);
    // ImGui derives a combo's pop-up id from the id of the combo itself, so two pickers open apart
    // only if their salts give them different ids. With a shared id, opening one would open the
    // other too.
    EXPECT_EQ(GImGui->OpenPopupStack[0].PopupId, ImHashStr("##ComboPopup", 0, layer_combo(1)));
}

TEST(MaterialPicker, ANameOutsideTheLibraryShowsItselfAndTheFallbackImage) {
    EXPECT_EQ(material_label("foo"), "foo");
    EXPECT_EQ(material_label("asphalt_dark"), "Asphalt (dark)");
    const Rgba8Image thumb = thumbnail_image(*texture_by_name("foo"));
    ASSERT_EQ(thumb.width, kThumbnailSide);
    ASSERT_EQ(thumb.height, kThumbnailSide);
    EXPECT_EQ(thumb, filled_image(kThumbnailSide, kThumbnailSide, 255, 0, 255, 255));
    // Claims 3 by 3 pixels, which takes 36 bytes in RGBA, but holds none. The size and the data
    // have to be compared before any pixel is read.
    const Rgba8Image broken{3, 3, {}};
    EXPECT_EQ(thumbnail_image(broken), thumb) << "a malformed image scales the placeholder";
}

TEST(LayoutChoices, OnlyAnotherNameIsAChange) {
    NullHost host;
    const std::vector<std::string> one = {"Full circuit"};
    std::uint64_t current = 0;
    host.begin_frame();
    ImGui::Begin("w");
    EXPECT_FALSE(layout_choices(one, current));
    ImGui::End();
    host.end_frame();
    EXPECT_EQ(current, 0u);
}

struct SceneryTab : PanelFixture {
    SceneryTab() {
        app.tab = SideTab::Scenery;
        body = [this] { show_terrain_tab(app, host); };
    }
};

TEST_F(SceneryTab, FurnitureAndNightAreOneStepEach) {
    ASSERT_TRUE(click({"Corner numbers"}));
    EXPECT_FALSE(app.doc.furniture.corner_signs);
    ASSERT_EQ(app.history.undo.size(), 1u);
    EXPECT_TRUE(app.history.undo[0].furniture.corner_signs);

    EXPECT_FALSE(shown({"##lamp_spacing"}));
    ASSERT_TRUE(click({"Night lighting"}));
    ASSERT_TRUE(app.doc.night);
    EXPECT_EQ(app.doc.night->every_m, 60.0f);
    // Written directly, so it adds no step: the four counted at the end are the corner numbers
    // click and three night clicks. The value differs from 60 so that a remembered spacing would
    // show after switching off and on.
    app.doc.night->every_m = 200.0f;
    ASSERT_TRUE(click({"Night lighting"}));
    EXPECT_FALSE(app.doc.night);
    ASSERT_TRUE(click({"Night lighting"}));
    ASSERT_TRUE(app.doc.night);
    EXPECT_EQ(app.doc.night->every_m, 60.0f) << "an earlier spacing is not kept";
    EXPECT_EQ(app.history.undo.size(), 4u);
}

TEST_F(SceneryTab, LampSpacingDragIsOneStepAndNoneWhenItEndsWhereItStarted) {
    app.doc.night = Night{60.0f};
    const std::uint64_t version = app.scene->track.version;
    // Twelve moves of 10 points take the spacing from 60 to 120, which is 5 m a move. The whole
    // drag is still one step, although the track is rebuilt as the value changes.
    ASSERT_TRUE(drag({"##lamp_spacing"}, 10.0f, 12));
    EXPECT_EQ(app.doc.night->every_m, 120.0f);
    EXPECT_EQ(app.history.undo.size(), 1u);
    EXPECT_GE(app.scene->track.version, version + 10) << "a rebuild per changed frame";
    EXPECT_FALSE(app.edit_snapshot);

    // Three moves out and three back: 120 rises to 135 and returns to 120. The end matches the
    // snapshot, so the history stays at one step.
    ASSERT_TRUE(drag({"##lamp_spacing"}, std::vector<float>{10, 10, 10, -10, -10, -10}));
    EXPECT_EQ(app.doc.night->every_m, 120.0f);
    EXPECT_EQ(app.history.undo.size(), 1u);

    // At 5 m a move, 80 moves would reach 520 without the limit.
    ASSERT_TRUE(drag({"##lamp_spacing"}, 10.0f, 80));
    EXPECT_EQ(app.doc.night->every_m, 300.0f) << "held at the range's end";
}

TEST_F(SceneryTab, TreesReseedClearAndTypedDensity) {
    ASSERT_TRUE(click({"Reseed trees"}));
    EXPECT_EQ(app.doc.trees.seed, 2u);
    ASSERT_TRUE(click({"Reseed trees"}));
    EXPECT_EQ(app.doc.trees.seed, 3u);
    EXPECT_EQ(app.history.undo.size(), 2u);

    EXPECT_FALSE(shown({"Clear painted trees"}));
    app.doc.tree_density = std::make_shared<const DensityGrid>(DensityGrid{{0.0f, 0.0f}, 1.0f, 1, 1, {7}});
    ASSERT_TRUE(click({"Clear painted trees"}));
    EXPECT_FALSE(app.doc.tree_density);
    EXPECT_EQ(app.history.undo.size(), 3u);

    ASSERT_TRUE(type_into({"##around_roads"}, "99"));
    EXPECT_EQ(app.doc.trees.per_ha, 60.0f);
    EXPECT_EQ(app.history.undo.size(), 4u) << "one step for the typed entry";
    // The refused entry leaves the density at 60, the maximum to which 99 was lowered, so there is
    // no change to store and the count stays at 4.
    ASSERT_TRUE(type_into({"##around_roads"}, "nan"));
    EXPECT_EQ(app.doc.trees.per_ha, 60.0f);
    EXPECT_EQ(app.history.undo.size(), 4u);
}

}  // namespace
}  // namespace korvath
