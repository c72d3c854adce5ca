/*
 * Builds the title and rows of a list of track issues and draws them with ImGui. A row's "Show"
 * button only fills the caller's look-at slot; the camera moves when that slot is handed to
 * apply_check_look_at.
 */
#include <algorithm>
#include <iterator>

#include <fmt/format.h>
#include <imgui.h>

#include "track_tab.hpp"

namespace korvath {

namespace {

constexpr float kCheckLookAtMaxDistanceM = 80.0f;

const char* plural(std::size_t n) { return n == 1 ? "" : "s"; }

}  // namespace

std::string checks_title(std::size_t errors, std::size_t warnings) {
    fmt::memory_buffer out;
    append_checks_title(out, errors, warnings);
    return fmt::to_string(out);
}

// With errors present the warnings are counted even at zero: 2 and 0 give "Checks: 2 errors, 0
// warnings".
void append_checks_title(fmt::memory_buffer& out, std::size_t errors, std::size_t warnings) {
    const auto to = std::back_inserter(out);
    if (errors > 0) {
        fmt::format_to(to, "Checks: {} error{}, {} warning{}", errors, plural(errors), warnings, plural(warnings));
    } else if (warnings > 0) {
        fmt::format_to(to, "Checks: {} warning{}", warnings, plural(warnings));
    } else {
        fmt::format_to(to, "Checks: all clear");
    }
}

void show_check_row(const TrackIssue& issue, std::optional<Vec3>& look_at) {
    if (issue.pos) {
        if (ImGui::SmallButton("Show")) look_at = *issue.pos;
        ImGui::SameLine();
    }
    if (issue.is_error) {
        error_text(issue.message);
    } else {
        warning_text(issue.message);
    }
}

void show_checks_list(std::span<const TrackIssue> issues, std::optional<Vec3>& look_at) {
    if (issues.empty()) {
        ImGui::TextDisabled("Nothing to fix before export.");
        return;
    }
    for (std::size_t i = 0; i < issues.size(); ++i) {
        // Every row's button has the same label, so ImGui needs the index to tell them apart.
        ImGui::PushID(static_cast<int>(i));
        show_check_row(issues[i], look_at);
        ImGui::PopID();
    }
}

void apply_check_look_at(OrbitCamera& camera, const std::optional<Vec3>& look_at) {
    if (!look_at) return;
    camera.target = *look_at;
    // Only ever moves closer: 200 m becomes 80 m, 30 m stays.
    camera.distance = std::min(camera.distance, kCheckLookAtMaxDistanceM);
}

}  // namespace korvath
