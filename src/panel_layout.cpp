/*
 * Cuts a display rectangle into panels and opens ImGui windows on the pieces. The take_* calls
 * share one free rectangle and each moves one of its edges inward, so their order decides which
 * panel spans the full width and what is left for the next. A splitter only reports pointer
 * movement; dragged_panel_size turns that into a size that can be passed to a take_* call.
 */
#include "panel_layout.hpp"

#include <algorithm>
#include <cmath>

namespace korvath {

ScreenRect PanelLayout::take_top(float height) {
    // A request of 700 with 600 left yields 600, and the next vertical cut gets height 0.
    // std::clamp needs its upper bound not below 0, which is why the constructor raises a negative
    // display size to 0.
    const float h = std::clamp(height, 0.0f, free_.max.y - free_.min.y);
    ScreenRect r{free_.min, Vec2{free_.max.x, free_.min.y + h}};
    free_.min.y += h;
    return r;
}

ScreenRect PanelLayout::take_bottom(float height) {
    const float h = std::clamp(height, 0.0f, free_.max.y - free_.min.y);
    // Built before the edge moves, because it needs the old bottom: with y from 0 to 600 and h =
    // 20 the panel is 580 to 600 and the free area then ends at 580.
    ScreenRect r{Vec2{free_.min.x, free_.max.y - h}, free_.max};
    free_.max.y -= h;
    return r;
}

ScreenRect PanelLayout::take_left(float width) {
    const float w = std::clamp(width, 0.0f, free_.max.x - free_.min.x);
    ScreenRect r{free_.min, Vec2{free_.min.x + w, free_.max.y}};
    free_.min.x += w;
    return r;
}

float dragged_panel_size(float size, float delta, float min, float available) {
    if (!std::isfinite(delta)) return size;
    const float base = std::isfinite(size) ? size : min;
    // The outer max lets min win: size 250, delta -200 and min 96 give 50, raised to 96; with only
    // 60 available the result is still 96.
    return std::max(std::min(base + delta, available), min);
}

float bar_height() { return std::max(kBarMinHeight, ImGui::GetFrameHeight()); }

bool begin_panel(const char* id, const ScreenRect& rect, ImVec2 padding, ImGuiWindowFlags extra) {
    constexpr ImGuiWindowFlags kFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                        ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                                        ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;
    ImGui::SetNextWindowPos(ImVec2{rect.min.x, rect.min.y});
    ImGui::SetNextWindowSize(ImVec2{rect.max.x - rect.min.x, rect.max.y - rect.min.y});
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, padding);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    // A panel may be as small as its bar: ImGui's own minimum window size would grow it.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2{1.0f, 1.0f});
    const bool open = ImGui::Begin(id, nullptr, kFlags | extra);
    // Begin has already used these values, so popping here keeps them from child windows and
    // popups opened in the panel. The count must match the four pushes above.
    ImGui::PopStyleVar(4);
    return open;
}

float panel_splitter(const char* id, const ScreenRect& rect, bool horizontal_drag) {
    // InvisibleButton asserts on a zero size, and a window size of 0 means auto-fit, so an empty
    // rect still gets 1 point.
    const ImVec2 size{std::max(rect.max.x - rect.min.x, 1.0f), std::max(rect.max.y - rect.min.y, 1.0f)};
    ImGui::SetNextWindowPos(ImVec2{rect.min.x, rect.min.y});
    ImGui::SetNextWindowSize(size);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2{0.0f, 0.0f});
    ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2{1.0f, 1.0f});
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    // Unlike begin_panel, this leaves out NoBringToFrontOnFocus, so a click raises the splitter
    // while a click on a panel does not cover it.
    ImGui::Begin(id, nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoFocusOnAppearing);
    ImGui::PopStyleVar(3);
    ImGui::InvisibleButton("##grip", size);
    float delta = 0.0f;
    if (ImGui::IsItemHovered() || ImGui::IsItemActive()) {
        ImGui::SetMouseCursor(horizontal_drag ? ImGuiMouseCursor_ResizeEW : ImGuiMouseCursor_ResizeNS);
    }
    // An item stays active while the button is held, even when the pointer outruns the thin strip.
    if (ImGui::IsItemActive()) {
        const ImVec2 d = ImGui::GetIO().MouseDelta;
        delta = horizontal_drag ? d.x : d.y;
    }
    ImGui::End();
    return delta;
}

}  // namespace korvath
