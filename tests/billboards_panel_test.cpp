/*
 * Drives the billboards section of the side panel through simulated clicks and through direct
 * calls to its helpers, then looks at the document, the status text and the undo history. The
 * fixture draws the section and finds items by their ids, while a scripted file dialog supplies
 * paths in a temporary folder. The tests hold the panel to one rule in particular: a change to the
 * document adds exactly one undo step, and a failed one adds none.
 */
#include "billboards_panel.hpp"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_bytes.hpp"
#include "image_codec.hpp"
#include "images.hpp"
#include "panel_fixture.hpp"
#include "temp_dir.hpp"

namespace korvath {
namespace {

using test::prop_of;

struct Billboards : test::PanelFixture {
    test::TempDir dir;

    Billboards() {
        // The lambda captures the fixture and reads app when it is called, so a test may replace
        // the document between frames and the next frame shows the new one.
        body = [this] { show_billboards_section(app, host); };
    }

    // A small PNG of one shade written as `name`.
    std::filesystem::path png_file(const std::string& name, std::uint8_t shade) {
        const std::filesystem::path p = dir.path() / name;
        // The shade is only the red channel; the rest is fixed. Files written with the same shade
        // therefore hold the same picture, which the test for known images relies on.
        test::write_bytes(p, *encode_png(filled_image(8, 8, shade, 10, 20, 255)));
        return p;
    }
    // Imports a picture in memory, for tests that need the resulting id without going through the
    // file dialog or the disk.
    PackedImage imported(std::uint8_t shade, std::string name) {
        return *import_user_image(name, *encode_png(filled_image(8, 8, shade, 10, 20, 255)));
    }
};

TEST_F(Billboards, AddingAKnownImageKeepsItsFirstNameAndRetargetsASelectedBillboard) {
    // The answer has to be queued before the click, because the click is what opens the dialog.
    host.fake_dialogs().answers = {png_file("logo.png", 200)};
    ASSERT_TRUE(click({"Add image\u2026"}));
    // at(0) throws if no dialog was opened, so the test fails rather than reading an empty list.
    EXPECT_EQ(host.fake_dialogs().calls.at(0).filters, (std::vector<FileFilter>{{"Image", {"png", "jpg", "jpeg"}}}));
    ASSERT_EQ(app.doc.images.size(), 1u);
    EXPECT_EQ(app.doc.images[0].name, "logo.png");
    EXPECT_EQ(app.status, "Added logo.png. Place a billboard or banner, or pick it for a selected one.");
    EXPECT_EQ(app.history.undo.size(), 1u);

    // The same pixels again under another name, with a billboard selected.
    app.doc.props = {prop_of("gen/billboard")};
    app.selected_prop = 0;
    // The list does not grow, but the selected billboard now shows the image, which is a change
    // and accounts for the second undo step. The status names the file just chosen, while the list
    // keeps the first name.
    add_project_image(app, png_file("copy.png", 200));
    ASSERT_EQ(app.doc.images.size(), 1u);
    EXPECT_EQ(app.doc.images[0].name, "logo.png");
    EXPECT_EQ(app.doc.props[0].image, app.doc.images[0].id);
    EXPECT_EQ(app.status, "Added copy.png. Place a billboard or banner, or pick it for a selected one.");
    EXPECT_EQ(app.history.undo.size(), 2u);

    // A grandstand selected: only appended.
    app.doc.props = {prop_of("gen/grandstand")};
    // selected_prop is still 0 and now refers to the grandstand, which must not receive the image.
    add_project_image(app, png_file("other.png", 90));
    EXPECT_EQ(app.doc.images.size(), 2u);
    EXPECT_FALSE(app.doc.props[0].image);
}

TEST_F(Billboards, FilesThatAreNoImagesChangeNothing) {
    const std::filesystem::path text = dir.path() / "notes.png";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the panel reads it. The .png ending shows that the content decides, not the name.
    std::ofstream(text) << "hello";
    const struct {
        std::filesystem::path path;
        std::string status;
    } rows[] = {
        {text, "Could not add notes.png: not a PNG or JPEG image"},
        {dir.path() / "gone.png", "Could not add gone.png: No such file or directory"},
        {dir.path(), ""},  // a folder: its own file name is not a regular file
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path.string());
        add_project_image(app, row.path);
        // An empty expected status means that only the start of the message is checked, as for the
        // folder.
        if (!row.status.empty()) {
            EXPECT_EQ(app.status, row.status);
        }
        EXPECT_TRUE(app.status.starts_with("Could not add ")) << app.status;
        EXPECT_TRUE(app.doc.images.empty());
        EXPECT_TRUE(app.history.undo.empty());
    }
}

TEST_F(Billboards, CaptionsCountTheUses) {
    EXPECT_EQ(image_use_caption(0), "on 0 billboards");
    EXPECT_EQ(image_use_caption(1), "on 1 billboard");
    EXPECT_EQ(image_use_caption(2), "on 2 billboards");
    const std::vector<Prop> props = {prop_of("gen/billboard", "a"), prop_of("gen/billboard", "b"),
                                     prop_of("gen/billboard", "a"), prop_of("gen/billboard")};
    // Uses are counted by image id. The fourth prop has no image and counts for none.
    EXPECT_EQ(image_use_count(props, "a"), 2u);
    EXPECT_EQ(image_use_count(props, "c"), 0u);
}

TEST_F(Billboards, SwapMovesEveryUseInOneStepAndRemoveBlanksThem) {
    const PackedImage a = imported(10, "a.png"), b = imported(250, "b.png");
    app.doc.images = {a, b};
    // Three props use A, one of them a banner, so the swap and the removal have to reach more than
    // billboards. The fourth uses B from the start and must keep it.
    app.doc.props = {prop_of("gen/billboard", a.id), prop_of("gen/billboard", a.id), prop_of("gen/banner_fence", a.id),
                     prop_of("gen/billboard", b.id)};
    // A separate copy taken before the click, to compare with the document that undo brings back.
    const Doc before = clone_doc(app.doc);

    // Only the other images are offered; with one image nothing is.
    ASSERT_TRUE(click({0, "swap", a.id.c_str(), "##swap"}));
    // The number in the id is the image's place in the project list, so B is 1 even though it is
    // the only entry offered. "##Combo_00" is the popup window of the open combo.
    EXPECT_TRUE(locate(item_id({1, "b.png"}, "##Combo_00")));
    EXPECT_FALSE(locate(item_id({0, "a.png"}, "##Combo_00")));
    ASSERT_TRUE(click(item_id({1, "b.png"}, "##Combo_00")));
    EXPECT_EQ(image_use_count(app.doc.props, a.id), 0u);
    // The three moved uses join the one B already had.
    EXPECT_EQ(image_use_count(app.doc.props, b.id), 4u);
    EXPECT_EQ(app.doc.images.size(), 2u) << "A stays";
    ASSERT_EQ(app.history.undo.size(), 1u);
    // Performs the undo by hand, by moving the saved document back. This also puts the three uses
    // of A in place for the removal below.
    app.doc = std::move(app.history.undo.back());
    EXPECT_TRUE(app.doc == before) << "one undo restores all three";

    // Emptied so that the count after the removal covers that step alone.
    app.history = {};
    ASSERT_TRUE(click({0, a.id.c_str(), "Remove"}));
    EXPECT_EQ(app.doc.images.size(), 1u);
    EXPECT_EQ(image_use_count(app.doc.props, a.id), 0u);
    EXPECT_FALSE(app.doc.props[0].image);
    EXPECT_FALSE(app.doc.props[2].image);
    EXPECT_EQ(app.doc.props[3].image, b.id);
    EXPECT_EQ(app.history.undo.size(), 1u);

    // One image left: its swap list is empty.
    ASSERT_TRUE(click({0, "swap", b.id.c_str(), "##swap"}));
    EXPECT_FALSE(locate(item_id({0, "b.png"}, "##Combo_00")));
}

TEST_F(Billboards, ThumbnailsAreMadeOnceAndDamagedDataShowsMagenta) {
    PackedImage broken;
    broken.id = "bad";
    broken.name = "bad.png";
    // The text cannot be decoded, so the thumbnail has to come from the fallback and still have
    // the usual 64 by 32 pixels.
    broken.data = std::make_shared<const std::string>("%%% not base64 %%%");
    const Rgba8Image pixels = image_thumbnail_pixels(broken);
    ASSERT_EQ(pixels.width, 64u);
    ASSERT_EQ(pixels.height, 32u);
    for (std::size_t i = 0; i < pixels.pixels.size(); i += 4) {
        ASSERT_EQ(pixels.pixels[i], 255);
        ASSERT_EQ(pixels.pixels[i + 1], 0);
        ASSERT_EQ(pixels.pixels[i + 2], 255);
    }
    app.doc.images = {broken, imported(30, "ok.png")};
    // Two frames with two images must give two uploads in total; making thumbnails anew in each
    // frame would give four. The damaged image is cached like the other, under "img_" and its id.
    frame();
    frame();
    EXPECT_EQ(host.uploaded_textures(), 2);
    EXPECT_EQ(app.thumbnails.count("img_bad"), 1u);
}

TEST_F(Billboards, TheAutomaticSwitchIsOneStep) {
    // The click fails if no item carries exactly this label, so the text here has to follow the
    // panel's wording.
    ASSERT_TRUE(click({"Along the main straight and before braking zones"}));
    EXPECT_TRUE(app.doc.auto_billboards);
    EXPECT_EQ(app.history.undo.size(), 1u);
}

}  // namespace
}  // namespace korvath
