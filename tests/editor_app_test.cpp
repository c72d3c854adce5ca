// The editor as the window's application: its hooks, and the panel sizes kept in ImGui's
// memory file.
#include <string>

#include <gtest/gtest.h>
#include <imgui.h>

#include "editor_app.hpp"
#include "host_null.hpp"

namespace korvath {
namespace {

TEST(EditorApp, HooksAndPanelSizesInImGuiMemory) {
    NullHost host;
    host.begin_frame();  // the host's context current
    host.end_frame();
    std::unique_ptr<Application> box = create_app_box(host, {});
    auto& editor = static_cast<EditorApplication&>(*box);
    EXPECT_TRUE(editor.persist_gui_memory());
    EXPECT_EQ(editor.auto_save_interval(), std::chrono::seconds{30});
    const std::array<float, 4> clear = editor.clear_colour();
    EXPECT_FLOAT_EQ(clear[0], 0.0313725508749485f);
    EXPECT_FLOAT_EQ(clear[3], 0.7058823704719543f);
    EXPECT_FALSE(editor.busy());
    editor.audio_device_removed(7, false);  // no sound output: nothing to say

    editor.app().panels.side_width = 321.0f;
    const std::string saved = ImGui::SaveIniSettingsToMemory();
    EXPECT_NE(saved.find("[Korvath][Panels]\nSideWidth=321\nProfileHeight=210\n"), std::string::npos) << saved;

    editor.app().panels = PanelSizes{};
    ImGui::LoadIniSettingsFromMemory("[Korvath][Panels]\nSideWidth=300\nProfileHeight=nan\nOther=1\n");
    EXPECT_EQ(editor.app().panels.side_width, 300.0f);
    EXPECT_EQ(editor.app().panels.profile_height, kProfileDefaultHeight) << "not a size: kept";

    box.reset();
    EXPECT_EQ(std::string(ImGui::SaveIniSettingsToMemory()).find("Korvath"), std::string::npos)
        << "the handler goes with the App it points into";
}

TEST(EditorApp, PanelLinesRefuseSizesBelowTheMinimum) {
    PanelSizes s;
    parse_panel_line(s, "SideWidth=50");
    parse_panel_line(s, "ProfileHeight=inf");
    parse_panel_line(s, "ProfileHeight=12");
    EXPECT_EQ(s.side_width, kSideDefaultWidth);
    EXPECT_EQ(s.profile_height, kProfileDefaultHeight);
    parse_panel_line(s, "ProfileHeight=20");
    EXPECT_EQ(s.profile_height, 20.0f);
}

}  // namespace
}  // namespace korvath
