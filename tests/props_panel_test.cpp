/*
 * Clicks through the props section of the panel and checks what it leaves in the app: tool, chosen
 * model, status text, undo history and placed props. The fixture draws that section alone, a fake
 * file dialog answers the import button, and a temporary folder holds the files to import. The
 * clicks of a test build on each other, so their order matters, as do the counts of undo steps
 * taken between them.
 */
#include "props_panel.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_bytes.hpp"
#include "panel_fixture.hpp"
#include "prop_tools.hpp"
#include "resources.hpp"
#include "temp_dir.hpp"

namespace korvath {
namespace {

using test::prop_of;

// Sets no pixels: the panel tests need just the id a prop refers to and the name the combo shows.
PackedImage image_with_id(std::string id, std::string name) {
    PackedImage p;
    p.id = std::move(id);
    p.name = std::move(name);
    return p;
}

struct PropsPanel : test::PanelFixture {
    test::TempDir dir;

    // The lambda captures this, so the section is drawn with the app and host of the running test.
    PropsPanel() {
        body = [this] { show_props_section(app, host); };
    }
    // ImGui puts the rows of an open combo in a popup window of its own, named "##Combo_00" at the
    // first level, so their ids start there and not in the panel. The combo must have been clicked
    // open first.
    static ImGuiID combo_item(std::initializer_list<test::IdPart> path) { return item_id(path, "##Combo_00"); }

    std::filesystem::path write_file(const std::string& name, std::span<const std::uint8_t> bytes) {
        const std::filesystem::path p = dir.path() / name;
        test::write_bytes(p, bytes);
        return p;
    }
};

TEST(PropModels, CustomIdsAreSortedOnceEach) {
    const std::vector<Prop> props = {prop_of("/m/b.glb"), prop_of("gen/lamp"), prop_of("/m/a.glb"), prop_of("/m/b.glb")};
    // The catalogue id is left out, and the file used by two props is listed once.
    EXPECT_EQ(custom_prop_model_ids(props), (std::vector<std::string>{"/m/a.glb", "/m/b.glb"}));
}

TEST_F(PropsPanel, OneFileNameInTwoFoldersIsTwoEntriesOfOneLabel) {
    // The files are listed in sorted order, not in prop order: /x/arch.glb is row 18 and
    // /y/arch.glb row 19. The row number in the id keeps the two equal labels apart.
    app.doc.props = {prop_of("/y/arch.glb"), prop_of("/x/arch.glb"), prop_of("/y/arch.glb")};
    ASSERT_TRUE(click({"Model"}));
    // 18 catalogue rows, then the two files, both labelled by their stem.
    EXPECT_TRUE(locate(combo_item({18, "arch"})));
    ASSERT_TRUE(click(combo_item({19, "arch"})));
    EXPECT_EQ(app.prop_model, "/y/arch.glb");
    ASSERT_TRUE(click({"Model"}));
    ASSERT_TRUE(click(combo_item({14, "Billboard"})));
    EXPECT_EQ(app.prop_model, "tovrin/billboard");
    EXPECT_TRUE(app.history.undo.empty()) << "tool state, no step";
}

TEST_F(PropsPanel, ImportSetsTheToolAndModelAndAFailureStaysCached) {
    const std::filesystem::path good = write_file("cone.glb", resource_bytes("models/pylon.glb"));
    // This file can be read but is no glTF, so its error differs from that of a missing file. The
    // repeated import below depends on that difference.
    const std::vector<std::uint8_t> junk = {'n', 'o', 't', ' ', 'g', 'l', 'T', 'F'};
    const std::filesystem::path bad = write_file("broken.glb", junk);
    app.tool = Tool::Sculpt;

    host.fake_dialogs().answers = {bad};
    ASSERT_TRUE(click({"Import glTF\u2026"}));
    ASSERT_EQ(host.fake_dialogs().calls.size(), 1u);
    EXPECT_EQ(host.fake_dialogs().calls[0].filters, (std::vector<FileFilter>{{"glTF", {"gltf", "glb"}}}));
    // Copied because later imports overwrite the status. A failed import leaves the tool and the
    // chosen model as they were.
    const std::string failure = app.status;
    EXPECT_TRUE(failure.starts_with("Could not load model ")) << failure;
    EXPECT_EQ(app.tool, Tool::Sculpt);
    EXPECT_EQ(app.prop_model, "gen/grandstand");
    // Gone from the disk: a second import shows the kept text, not a reading error.
    std::filesystem::remove(bad);
    import_prop_model(app, bad);
    EXPECT_EQ(app.status, failure);

    host.fake_dialogs().answers = {good};
    ASSERT_TRUE(click({"Import glTF\u2026"}));
    EXPECT_EQ(app.status, "Imported cone. Click the ground to place it.");
    // A successful import chooses the model by its full path and switches the tool, but places
    // nothing and takes no undo step.
    EXPECT_EQ(app.prop_model, good.string());
    EXPECT_EQ(app.tool, Tool::PlaceProps);
    EXPECT_TRUE(app.history.undo.empty());
    EXPECT_TRUE(app.doc.props.empty());

    host.fake_dialogs().answers = {std::nullopt};
    // Cleared first, so that text left by the import before cannot be taken for the cancel's own.
    app.status.clear();
    ASSERT_TRUE(click({"Import glTF\u2026"}));
    EXPECT_TRUE(app.status.empty()) << "a cancel does nothing";
}

// The panels read the rebuild's model table and never write it: what they load goes to the
// next rebuild, so a file imported and then gone from the disk still gives its placed props.
TEST_F(PropsPanel, ModelsThePanelsLoadReachTheRebuildOnlyThroughItsNextRun) {
    // A reference to the live table, so the later size checks see what happens to it.
    const ModelTable& models = app.caches().props.models;
    const std::size_t held = models.size();
    app.doc.images = {image_with_id("i1", "logo.png")};
    app.doc.props = {prop_of("gen/billboard")};  // not through a rebuild: its model is not loaded
    app.selected_prop = 0;
    ASSERT_FALSE(models.contains("gen/billboard"));
    // Whether to show the image row depends on the model's parts, so the panel has to load the
    // billboard, yet the table must not grow.
    EXPECT_TRUE(shown({"Image"})) << "a billboard has a face";
    EXPECT_EQ(models.size(), held);

    const std::filesystem::path cone = write_file("cone.glb", resource_bytes("models/pylon.glb"));
    host.fake_dialogs().answers = {cone};
    ASSERT_TRUE(click({"Import glTF\u2026"}));
    EXPECT_EQ(app.status, "Imported cone. Click the ground to place it.");
    EXPECT_EQ(models.size(), held);
    // The file goes before the prop is placed, so the rebuild can have the cone just from what the
    // import loaded.
    std::filesystem::remove(cone);
    place_selected_prop(app, Vec3{0.0f});
    ASSERT_EQ(app.doc.props.size(), 2u);
    for (const std::string& id : {std::string("gen/billboard"), cone.string()}) {
        SCOPED_TRACE(id);
        const auto it = models.find(id);
        ASSERT_NE(it, models.end());
        EXPECT_TRUE(it->second.ok()) << "read before the file went";
    }
    // The loaded models were handed over by that run, and none are left waiting for the next.
    EXPECT_TRUE(app.rebuild_request.models.empty());
}

TEST_F(PropsPanel, SelectedPropSolidityImageAndRemoval) {
    app.doc.images = {image_with_id("i1", "logo.png"), image_with_id("i2", "sky.jpg")};
    app.doc.props = {prop_of("gen/grandstand"), prop_of("gen/billboard", "i1")};
    app.selected_prop = 0;
    EXPECT_TRUE(shown({"Solid (cars collide)"}));
    EXPECT_FALSE(shown({"Image"})) << "a grandstand has no face";

    app.selected_prop = 1;
    ASSERT_TRUE(click({"Solid (cars collide)"}));
    EXPECT_TRUE(app.doc.props[1].solid);
    EXPECT_EQ(app.history.undo.size(), 1u);

    // The image it shows already: no step; "Blank": one.
    ASSERT_TRUE(click({"Image"}));
    ASSERT_TRUE(click(combo_item({0, "logo.png"})));
    EXPECT_EQ(app.history.undo.size(), 1u);
    ASSERT_TRUE(click({"Image"}));
    // The blank row has no number in its id, while the image rows carry their index before the
    // name.
    ASSERT_TRUE(click(combo_item({"Blank"})));
    EXPECT_FALSE(app.doc.props[1].image);
    EXPECT_EQ(app.history.undo.size(), 2u);
    ASSERT_TRUE(click({"Image"}));
    ASSERT_TRUE(click(combo_item({1, "sky.jpg"})));
    EXPECT_EQ(app.doc.props[1].image, "i2");

    ASSERT_TRUE(click({"Delete prop"}));
    EXPECT_EQ(app.doc.props.size(), 1u);
    // Removal clears the selection, as the index 1 would now lie past the end of the list.
    EXPECT_FALSE(app.selected_prop);
    EXPECT_FALSE(shown({"Delete prop"}));
    // Four steps: solid, blank, sky.jpg and the removal. Choosing logo.png again added none.
    EXPECT_EQ(app.history.undo.size(), 4u);

    app.selected_prop = 7;  // past the end
    EXPECT_FALSE(shown({"Solid (cars collide)"}));
}

TEST_F(PropsPanel, PlacePropsButtonChoosesTheTool) {
    app.tool = Tool::Select;
    // The whole label, with its two spaces and the key, makes up the button's id, so new wording
    // needs a change here too.
    ASSERT_TRUE(click({"Place props  (O)"}));
    EXPECT_EQ(app.tool, Tool::PlaceProps);
}

}  // namespace
}  // namespace korvath
