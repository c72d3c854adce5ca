// A material thumbnail drawn in a real window (Xvfb and Mesa under the test command) shows
// its material's colours: read back from the frame's picture.
#include <filesystem>
#include <memory>
#include <vector>


#include <gtest/gtest.h>
#include <imgui.h>

#include "file_bytes.hpp"
#include "host_sdl.hpp"
#include "material_picker.hpp"
#include "render/keep_driver_loaded.hpp"
#include "temp_dir.hpp"

namespace korvath {
namespace {

using test::open_host;

// The grass picker in a window at the top left, nothing else.
struct Picker final : Application {
    App app;
    void update(Host& host) override {
        ImGui::SetNextWindowPos(ImVec2{0.0f, 0.0f});
        ImGui::SetNextWindowSize(ImVec2{300.0f, 100.0f});
        ImGui::Begin("picker", nullptr, ImGuiWindowFlags_NoDecoration);
        (void)show_material_picker(app, host, "ground", "grass", kGroundThenRoad);
        ImGui::End();
    }
};

TEST(MaterialPickerGl, ADrawnThumbnailShowsItsMaterialsColours) {
    test::TempDir dir;
    HostTestHooks hooks;
    hooks.quit_after_frames = 3;
    hooks.screenshot = dir.path() / "frame.png";
    Result<std::unique_ptr<SdlHost>> opened = open_host(WindowOptions{}, hooks);
    ASSERT_TRUE(opened) << opened.error();
    std::unique_ptr<Application> app = (*opened)->run([](Host&) { return std::make_unique<Picker>(); });
    app.reset();

    Result<Rgba8Image> shot = decode_image(test::read_bytes(*hooks.screenshot));
    ASSERT_TRUE(shot) << shot.error();
    const Rgba8Image thumb = thumbnail_image(*texture_by_name("grass"));
    // The 40 x 40 thumbnail is drawn at 20 x 20 from the window padding (8, 8): screen
    // pixel 8 + i samples between texels 2i and 2i + 1, their mean under linear filtering.
    for (int i : {3, 9, 15}) {
        for (int j : {4, 12}) {
            int expected[3] = {0, 0, 0};
            for (int dy = 0; dy < 2; ++dy) {
                for (int dx = 0; dx < 2; ++dx) {
                    const std::uint8_t* t = thumb.pixels.data() + ((2 * j + dy) * 40 + (2 * i + dx)) * 4;
                    for (int c = 0; c < 3; ++c) expected[c] += t[c];
                }
            }
            const std::uint8_t* p = shot->pixels.data() + ((8 + j) * shot->width + (8 + i)) * 4;
            for (int c = 0; c < 3; ++c) EXPECT_NEAR(p[c], expected[c] / 4.0, 12.0) << i << "," << j << " channel " << c;
        }
    }
}

}  // namespace
}  // namespace korvath
