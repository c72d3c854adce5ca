/*
 * Draws the test-drive buttons and keeps the car choice in App, where an empty car_path means the
 * bundled car.
 */
#include "test_drive_row.hpp"

#include <array>

#include <fmt/format.h>
#include <imgui.h>

#include "jobs.hpp"

namespace korvath {

void show_test_drive_row(App& app, Host& host) {
    ImGui::BeginDisabled(app.drive_prep_rx.has_value());
    if (ImGui::Button("Test drive (V)")) start_test_drive(app, host);
    ImGui::EndDisabled();

    ImGui::SameLine();
    const bool choose = ImGui::Button("Car\xE2\x80\xA6");
    // The hover test refers to the last item drawn, so it comes right after the button and the
    // click is handled afterwards.
    if (ImGui::IsItemHovered()) {
        ImGui::SetTooltip("Drive a glTF car with nodes named WheelFrontL, WheelFrontR, WheelRearL and WheelRearR");
    }
    if (choose) {
        const std::array<FileFilter, 1> filters{FileFilter{"glTF", {"glb", "gltf"}}};
        if (std::optional<std::filesystem::path> file = host.dialogs()->open_file(filters)) {
            // The message is built before the path is moved away.
            app.status = fmt::format("Test drive car: {} (loads when you drive)", file->string());
            // The same file again is read again too: it may have changed on disk.
            app.car.reset();
            app.car_path = std::move(*file);
        }
    }

    // Tested after the dialog, so a file chosen in this call shows the button at once.
    if (app.car_path) {
        ImGui::SameLine();
        if (ImGui::Button("Bundled car")) {
            app.car_path.reset();
            app.car.reset();
        }
    }
}

}  // namespace korvath
