#pragma once
// The editor as the window's application: the App on the heap with the hooks the window
// asks about (the frame update, ImGui's memory kept in a file and written every 30 s, the
// clear colour, the jobs still pending, a removed sound device). The side panel's width
// and the profile panel's height are kept in ImGui's memory file with the window places.

#include <array>
#include <memory>
#include <span>
#include <string>

#include "app.hpp"
#include "host_sdl.hpp"

namespace korvath {

// (8, 8, 8, 180) / 255.
inline constexpr std::array<float, 4> kEditorClearColour = {8.0f / 255.0f, 8.0f / 255.0f, 8.0f / 255.0f,
                                                            180.0f / 255.0f};

class EditorApplication final : public Application {
public:
    explicit EditorApplication(App app);
    ~EditorApplication() override;

    void update(Host& host) override;
    std::chrono::seconds auto_save_interval() const override { return std::chrono::seconds{30}; }
    std::array<float, 4> clear_colour() const override { return kEditorClearColour; }
    bool persist_gui_memory() const override { return true; }
    bool busy() const override;
    void audio_device_removed(std::uint32_t device, bool capture) override;

    App& app() { return *app_; }

private:
    std::unique_ptr<App> app_;  // on the heap: ImGui's settings handler points into it
};

// create_app with the program's arguments (after its own name), as the window's
// application. Never fails.
std::unique_ptr<Application> create_app_box(Host& host, std::span<const std::string> args);

// The "[Korvath][Panels]" lines of ImGui's memory file: "SideWidth=250" and
// "ProfileHeight=210". parse_panel_line reads one into `sizes`, ignoring unknown keys and
// values that are not finite or below the panel's minimum.
void parse_panel_line(PanelSizes& sizes, const char* line);
std::string panel_settings_text(const PanelSizes& sizes);

}  // namespace korvath
