/*
 * Ties the editor's App to the window's frame loop and to ImGui's settings file. The constructor
 * registers a settings handler whose UserData points at the App's panel sizes, so the callbacks
 * here read and write them in place, and the destructor takes it out again. An ImGui context must
 * exist before construction, or the sizes are not kept.
 */
#include "editor_app.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>
#include <imgui_internal.h>

#include "drive/audio_output.hpp"
#include "frame.hpp"

namespace korvath {

namespace {

constexpr const char* kSettingsType = "Korvath";

void* settings_open(ImGuiContext*, ImGuiSettingsHandler* handler, const char* name) {
    // Only the one entry is known; others are left to be dropped.
    return std::strcmp(name, "Panels") == 0 ? handler->UserData : nullptr;
}

void settings_line(ImGuiContext*, ImGuiSettingsHandler*, void* entry, const char* line) {
    parse_panel_line(*static_cast<PanelSizes*>(entry), line);
}

void settings_write(ImGuiContext*, ImGuiSettingsHandler* handler, ImGuiTextBuffer* out) {
    const std::string text = panel_settings_text(*static_cast<const PanelSizes*>(handler->UserData));
    out->append(text.c_str());
}

void remove_settings_handler() {
    // The context may already be gone at destruction, and its handler list with it.
    if (ImGui::GetCurrentContext() == nullptr) return;
    ImVector<ImGuiSettingsHandler>& handlers = ImGui::GetCurrentContext()->SettingsHandlers;
    const ImGuiID id = ImHashStr(kSettingsType);
    for (int i = 0; i < handlers.Size; ++i) {
        if (handlers[i].TypeHash == id) {
            handlers.erase(handlers.Data + i);
            return;
        }
    }
}

}  // namespace

void parse_panel_line(PanelSizes& sizes, const char* line) {
    float v = 0.0f;
    if (std::sscanf(line, "SideWidth=%f", &v) == 1) {
        // %f also accepts "nan" and "inf", hence the finite test; a rejected value leaves the size
        // unchanged.
        if (std::isfinite(v) && v >= kSideMinWidth) sizes.side_width = v;
    } else if (std::sscanf(line, "ProfileHeight=%f", &v) == 1) {
        if (std::isfinite(v) && v >= kProfileMinHeight) sizes.profile_height = v;
    }
}

std::string panel_settings_text(const PanelSizes& sizes) {
    // Sizes are rounded to whole numbers: 250.4 is written as SideWidth=250.
    return fmt::format("[{}][Panels]\nSideWidth={:.0f}\nProfileHeight={:.0f}\n\n", kSettingsType, sizes.side_width,
                       sizes.profile_height);
}

EditorApplication::EditorApplication(App app) : app_(std::make_unique<App>(std::move(app))) {
    if (ImGui::GetCurrentContext() == nullptr) return;
    // ImGui uses the first handler with a matching hash, so one left behind would receive the
    // lines instead.
    remove_settings_handler();
    ImGuiSettingsHandler handler;
    handler.TypeName = kSettingsType;
    handler.TypeHash = ImHashStr(kSettingsType);
    handler.ReadOpenFn = settings_open;
    handler.ReadLineFn = settings_line;
    handler.WriteAllFn = settings_write;
    handler.UserData = &app_->panels;
    ImGui::GetCurrentContext()->SettingsHandlers.push_back(handler);
}

// Runs before app_ is destroyed, so the handler never outlives the sizes it points to.
EditorApplication::~EditorApplication() { remove_settings_handler(); }

void EditorApplication::update(Host& host) {
    const PanelSizes before = app_->panels;
    korvath::update(*app_, host);
    // ImGui does not watch these values; unless marked dirty, a resize alone would not trigger a
    // save.
    if (app_->panels.side_width != before.side_width || app_->panels.profile_height != before.profile_height) {
        ImGui::MarkIniSettingsDirty();
    }
}

bool EditorApplication::busy() const {
    // Nothing is polled: a job counts as pending while its receiver is set.
    return app_->shape_rx || app_->area_rx || app_->export_rx || app_->drive_prep_rx;
}

void EditorApplication::audio_device_removed(std::uint32_t device, bool capture) {
    report_audio_device_removed(app_->audio, device, capture);
}

std::unique_ptr<Application> create_app_box(Host& host, std::span<const std::string> args) {
    return std::make_unique<EditorApplication>(create_app(host, args));
}

}  // namespace korvath
