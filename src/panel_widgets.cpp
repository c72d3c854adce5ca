/*
 * Wraps ImGui's value widgets so that they return a WidgetResponse, and its text calls so that
 * they take string views. The float widgets remember the value, let ImGui write to it, then pass
 * both through refuse_non_finite, which may undo the write. The hint, error and warning labels
 * differ only in the colour they hand to wrapped_coloured.
 */
#include "panel_widgets.hpp"

#include <algorithm>
#include <cmath>

#include <imgui_internal.h>

namespace korvath {

// Reads ImGui's last-item state, so it must run before any other item is submitted.
WidgetResponse last_item_response() {
    return WidgetResponse{ImGui::IsItemActivated(), ImGui::IsItemEdited(), ImGui::IsItemDeactivated(),
                          ImGui::IsItemActive(), ImGui::GetItemID()};
}

namespace {

// ImGui writes the result into the value it is given; the old value comes back when the
// result is not finite, and the edit is then not reported.
WidgetResponse refuse_non_finite(float& value, float before, WidgetResponse r) {
    if (!std::isfinite(value)) {
        value = before;
        // Only the edit flag is cleared; activation and deactivation still go out, so the start
        // and end of the interaction stay visible to the caller.
        r.edited = false;
    }
    return r;
}

void wrapped_coloured(const ImVec4& colour, std::string_view text) {
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    // Position 0 wraps at the window's content edge.
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
}

}  // namespace

WidgetResponse drag_float(const char* label, float& value, float speed, float min, float max, const char* format) {
    const float before = value;
    ImGui::DragFloat(label, &value, speed, min, max, format, ImGuiSliderFlags_AlwaysClamp);
    return refuse_non_finite(value, before, last_item_response());
}

WidgetResponse drag_int(const char* label, int& value, float speed, int min, int max, const char* format) {
    // An int has no NaN or infinity, so the result needs no refusal step.
    ImGui::DragInt(label, &value, speed, min, max, format, ImGuiSliderFlags_AlwaysClamp);
    return last_item_response();
}

WidgetResponse slider_float(const char* label, float& value, float min, float max, const char* format) {
    // Writes to the caller's value at once: 7 in a range of 0 to 5 becomes 5, and this alone is
    // not reported as an edit. The copy below is taken afterwards, so a refused result returns to
    // the clamped value.
    if (std::isfinite(value)) value = std::clamp(value, min, max);
    const float before = value;
    ImGui::SliderFloat(label, &value, min, max, format, ImGuiSliderFlags_AlwaysClamp);
    return refuse_non_finite(value, before, last_item_response());
}

void heading(std::string_view text) { ImGui::TextUnformatted(text.data(), text.data() + text.size()); }

void hint_text(std::string_view text) { wrapped_coloured(ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled), text); }

void error_text(std::string_view text) { wrapped_coloured(kErrorColour, text); }

void warning_text(std::string_view text) { wrapped_coloured(kWarningColour, text); }

void item_tooltip(const char* text) {
    // Passing the text through "%s" keeps a percent sign in it from being read as a format.
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", text);
}

}  // namespace korvath
