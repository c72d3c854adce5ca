/*
 * Drives the place picker through a simulated ImGui host, with mouse, key and text input spread
 * over frames as a user would produce them. The fixture's body shows the picker with the app's own
 * state, so a test can act on a widget and then read picker_center, picker_map or chosen. Two
 * positions are kept apart: the entered centre, which changes on a valid entry, and the map's own
 * centre, which a drag moves and which \"Use this area\" returns.
 */
#include "place_picker.hpp"

#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "panel_fixture.hpp"
#include "temp_dir.hpp"

namespace korvath {
namespace {

// The order of the members matters: tiles is built from cache.path(), so cache has to be declared
// before it.
struct PlacePicker : test::PanelFixture {
    test::TempDir cache;
    // Nothing listens on port 1 of the loopback: every tile is missing at once.
    MapTileSource tiles{cache.path(), "korvath/0.1", "http://127.0.0.1:1/{z}/{x}/{y}.png", [] {
                            HttpSettings s;
                            s.pauses = {};
                            return s;
                        }()};
    // Keeps the last place the picker returned. Frames without a result leave it alone, so a test
    // can read it after the click's frames are over, but must reset it before expecting another.
    std::optional<LatLon> chosen;

    PlacePicker() {
        width = 760.0f;
        body = [this] {
            const std::optional<LatLon> r = show_place_picker(host, app.picker_map, app.picker_center, app.picker_text,
                                                              app.picker_text_invalid, app.picker_size_m, tiles);
            if (r) chosen = r;
        };
    }
    // Types `text` into the coordinate field, then leaves it with the key of scancode
    // `enter_code` (Return by default) or, without `enter`, with a click elsewhere.
    void type_and(const std::string& text, bool enter, int enter_code = key_scancode(Key::Enter)) {
        ASSERT_TRUE(click({"##place_query"}));
        // The click may put the cursor anywhere in the text, so each round deletes one character
        // on either side of it; 40 rounds clear up to 40 characters each way.
        for (int i = 0; i < 40; ++i) {
            press(Key::Backspace);
            press(Key::Delete);
        }
        host.io().AddInputCharactersUTF8(text.c_str());
        frame();
        if (enter) {
            // The key state is set directly by scancode, so that keypad Enter can be sent too.
            // Down and up each need a frame for ImGui to see the press and the release.
            ImGuiIO& io = host.io();
            io.KeysDown[enter_code] = true;
            frame();
            io.KeysDown[enter_code] = false;
            frame();
        } else {
            host.io().MousePos = ImVec2{1000.0f, 10.0f};
            host.io().MouseDown[0] = true;
            frame();
            host.io().MouseDown[0] = false;
            frame();
        }
    }
};

TEST_F(PlacePicker, UseThisAreaHandsOverTheDraggedToCentre) {
    frame();
    const ImVec2 middle{8.0f + 350.0f, 60.0f + 250.0f};
    ImGuiIO& io = host.io();
    // The pointer gets a frame at its place before the button goes down, so the press begins on an
    // item that ImGui already knows to be hovered.
    io.MousePos = middle;
    frame();
    io.MouseDown[0] = true;
    frame();
    for (int i = 0; i < 4; ++i) {
        io.MousePos.y += 25.0f;
        frame();
    }
    io.MouseDown[0] = false;
    frame();
    EXPECT_FALSE(app.picker_map.following);
    EXPECT_EQ(app.picker_center, (LatLon{45.6156, 9.2811})) << "a drag moves only the map";

    ASSERT_TRUE(click({"Use this area"}));
    ASSERT_TRUE(chosen);
    EXPECT_GT(chosen->lat, 45.6156) << "dragged down: the centre moved north";
    EXPECT_NEAR(chosen->lon, 9.2811, 1e-9);

    type_and("46.5, 8.25", false);
    EXPECT_EQ(app.picker_center, (LatLon{45.6156, 9.2811})) << "focus loss alone makes no entry";
    type_and("46.5, 8.25", true);
    EXPECT_EQ(app.picker_center, (LatLon{46.5, 8.25}));
    EXPECT_TRUE(app.picker_map.following);
    // Without this the next check of chosen could pass on the place handed over before.
    chosen.reset();
    ASSERT_TRUE(click({"Use this area"}));
    ASSERT_TRUE(chosen);
    EXPECT_NEAR(chosen->lat, 46.5, 1e-9);
    EXPECT_NEAR(chosen->lon, 8.25, 1e-9);
}

// Keypad Enter ended the field like Enter but made no entry.
TEST_F(PlacePicker, EitherEnterKeyMakesAnEntry) {
    struct Row {
        const char* name;
        int scancode;
    };
    const Row rows[] = {{"Enter", key_scancode(Key::Enter)}, {"keypad Enter", kKeypadEnterScancode}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Puts the old centre back, so the second key cannot pass on the entry the first one made.
        app.picker_center = LatLon{45.6156, 9.2811};
        type_and("46.5, 8.25", true, row.scancode);
        EXPECT_EQ(app.picker_center, (LatLon{46.5, 8.25}));
        EXPECT_FALSE(ImGui::IsAnyItemActive()) << "the field was left";
    }
}

TEST_F(PlacePicker, AnInvalidEntryShowsTheErrorUntilAValidOne) {
    type_and("45.6156 9.2811", true);
    EXPECT_TRUE(app.picker_text_invalid);
    EXPECT_NE(text_frame().find("Type \"lat, lon\""), std::string::npos);
    EXPECT_EQ(app.picker_center, (LatLon{45.6156, 9.2811}));
    // The text is left without Enter, so nothing is entered yet; the \"Go\" button then takes what
    // still stands in the field.
    type_and("10, 20", false);
    ASSERT_TRUE(click({"Go"}));
    EXPECT_FALSE(app.picker_text_invalid);
    EXPECT_EQ(app.picker_center, (LatLon{10.0, 20.0}));
}

TEST_F(PlacePicker, AreaSliderHeldTo500To3000) {
    ASSERT_TRUE(type_into({"Area size (m)"}, "100"));
    EXPECT_EQ(app.picker_size_m, 500.0f);
    ASSERT_TRUE(type_into({"Area size (m)"}, "5000"));
    EXPECT_EQ(app.picker_size_m, 3000.0f);
}

}  // namespace
}  // namespace korvath
