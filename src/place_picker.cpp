/*
 * Draws one frame of the place picker: a coordinate field, the map with a square showing the
 * area's size, a size slider and the button that accepts the place. A typed position moves the map
 * before it is drawn, and the square is then laid over the frame the map returns. What must last
 * from frame to frame, such as the text, the error flag and the size, belongs to the caller.
 */
#include "place_picker.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include "geo/projection.hpp"
#include "panel_widgets.hpp"

namespace korvath {

namespace {

// The slider and the button below are laid out against this width too.
const ImVec2 kMapSize{700.0f, 500.0f};
constexpr ImU32 kSquareColour = IM_COL32(230, 120, 30, 255);
constexpr float kSquareThickness = 2.0f;

}  // namespace

std::optional<LatLon> show_place_picker(Host& host, MapView& map, LatLon& centre, std::string& text, bool& invalid,
                                        float& size_m, MapTileSource& tiles) {
    const float area_m = size_m;  // the square drawn is the one at the start of the frame

    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("Go to");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(220.0f);
    // Must stay directly before the Enter test, since IsItemDeactivated asks about the last item
    // submitted.
    ImGui::InputText("##place_query", &text);
    // Either Enter ends the field (the toolkit takes both), so either makes the entry.
    const bool entered = ImGui::IsItemDeactivated() &&
                         (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
                          ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false));
    ImGui::SameLine();
    const bool go = ImGui::Button("Go");
    if (entered || go) {
        if (const std::optional<LatLon> point = parse_lat_lon(text)) {
            invalid = false;
            centre = *point;
            recenter(map, *point);
        } else {
            // The centre and the map stay where they were; the message remains until an entry
            // parses.
            invalid = true;
        }
    }
    if (invalid) {
        ImGui::SameLine();
        ImGui::TextColored(kErrorColour, "Type \"lat, lon\"");
    }

    const MapFrame frame = show_map_view(host, map, tiles, centre, kMapSize);
    // Zoom and latitude come from the returned frame, so the square has the scale of the map it
    // covers.
    const float side = static_cast<float>(area_square_side_points(area_m, frame.zoom, frame.centre.lat));
    const ImVec2 mid{frame.min.x + frame.size.x * 0.5f, frame.min.y + frame.size.y * 0.5f};
    ImDrawList& dl = *ImGui::GetWindowDrawList();
    // Keeps a square larger than the map from being drawn over the widgets around it; the matching
    // pop must always run.
    dl.PushClipRect(frame.min, ImVec2{frame.min.x + frame.size.x, frame.min.y + frame.size.y}, true);
    if (std::isfinite(side)) {
        dl.AddRect(ImVec2{mid.x - side * 0.5f, mid.y - side * 0.5f}, ImVec2{mid.x + side * 0.5f, mid.y + side * 0.5f},
                   kSquareColour, 0.0f, ImDrawFlags_None, kSquareThickness);
    }
    dl.PopClipRect();

    // The label stands to the right of the slider, so its width and the gap come off the map's
    // width.
    ImGui::SetNextItemWidth(kMapSize.x - ImGui::CalcTextSize("Area size (m)").x - ImGui::GetStyle().ItemInnerSpacing.x);
    slider_float("Area size (m)", size_m, 500.0f, 3000.0f, "%.0f");

    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("Map © OpenStreetMap contributors. Roads: OpenFreeMap, © OpenMapTiles.");
    const char* use = "Use this area";
    const float button = ImGui::CalcTextSize(use).x + 2.0f * ImGui::GetStyle().FramePadding.x;
    ImGui::SameLine();
    // Puts the button's right edge at the map's, unless the text before it already reaches
    // further; then the button simply follows the text.
    ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), ImGui::GetCursorStartPos().x + kMapSize.x - button));
    if (ImGui::Button(use)) return frame.centre;
    return std::nullopt;
}

}  // namespace korvath
