// The SDL window host under the test command's Xvfb and Mesa: frames drawn and read back
// from the back buffer, GUI textures, and the nested loop of a modal prompt.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include <dlfcn.h>
#include <link.h>

#include <gtest/gtest.h>
#include <imgui.h>

#include "host_sdl.hpp"
#include "image_codec.hpp"
#include "temp_dir.hpp"

namespace korvath {
namespace {

// Mesa's DRI driver is unloaded when the display closes, before the leak check names the
// modules of its allocations; kept loaded, its own leaks are suppressed by name.
int keep_driver_loaded(dl_phdr_info* info, std::size_t, void*) {
    if (info->dlpi_name != nullptr && std::strstr(info->dlpi_name, "_dri.so") != nullptr) {
        dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    }
    return 0;
}

// Paints a red rectangle behind the GUI over the editor's clear colour.
struct Painter final : Application {
    int* frames;
    explicit Painter(int* f) : frames(f) {}
    void update(Host&) override {
        ++*frames;
        ImGui::GetBackgroundDrawList()->AddRectFilled(ImVec2{100.0f, 100.0f}, ImVec2{300.0f, 200.0f},
                                                      IM_COL32(255, 0, 0, 255));
    }
    std::array<float, 4> clear_colour() const override { return {8.0f / 255.0f, 8.0f / 255.0f, 8.0f / 255.0f, 0.7f}; }
};

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<std::uint8_t> bytes;
    char buf[4096];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) bytes.insert(bytes.end(), buf, buf + in.gcount());
    return bytes;
}

TEST(SdlHost, DrawsFramesReadsTheLastBackAndRunsAModalLoop) {
    test::TempDir dir;
    HostTestHooks hooks;
    hooks.quit_after_frames = 2;
    hooks.screenshot = dir.path() / "frame.png";
    Result<std::unique_ptr<SdlHost>> opened = SdlHost::open(WindowOptions{}, hooks);
    ASSERT_TRUE(opened) << opened.error();
    dl_iterate_phdr(keep_driver_loaded, nullptr);
    SdlHost& host = **opened;
    std::printf("multisampling %s\n", host.multisampled() ? "granted" : "not granted (retried without)");
    RecordProperty("multisampled", host.multisampled() ? "yes" : "no");

    Rgba8Image image{2, 2, std::vector<std::uint8_t>(16, 200)};
    const ImTextureID texture = host.upload_gui_texture(image);
    EXPECT_NE(texture, nullptr);
    host.release_gui_texture(texture);
    EXPECT_EQ(host.upload_gui_texture(Rgba8Image{2, 2, {}}), nullptr) << "pixels missing";

    int calls = 0;
    host.run_modal([&](FrameKeys&) {
        ImGui::Begin("question");
        ImGui::TextUnformatted("?");
        ImGui::End();
        return ++calls < 3;
    });
    EXPECT_EQ(calls, 3);

    int frames = 0;
    std::unique_ptr<Application> app = host.run([&](Host&) { return std::make_unique<Painter>(&frames); });
    EXPECT_GE(frames, 2);
    app.reset();

    Result<Rgba8Image> shot = decode_image(read_bytes(*hooks.screenshot));
    ASSERT_TRUE(shot) << shot.error();
    ASSERT_EQ(shot->width, 1600u);
    ASSERT_EQ(shot->height, 1000u);
    auto px = [&](int x, int y) {
        const std::uint8_t* p = shot->pixels.data() + (static_cast<std::size_t>(y) * shot->width + x) * 4;
        return std::array<int, 3>{p[0], p[1], p[2]};
    };
    EXPECT_EQ(px(200, 150), (std::array<int, 3>{255, 0, 0})) << "rows from the top";
    EXPECT_EQ(px(1500, 900), (std::array<int, 3>{8, 8, 8})) << "the clear colour";
}

}  // namespace
}  // namespace korvath
