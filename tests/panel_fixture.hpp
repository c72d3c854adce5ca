#pragma once
// Drives side-panel code on the null host: one frame draws `body` in a 250-point wide
// window "side" at the top left; items are found by their ImGui id (the label path through
// the PushID scopes) by moving the pointer over the window until ImGui reports the item
// hovered, then clicked, dragged or typed into as a user would.

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>
#include <algorithm>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "app.hpp"
#include "host.hpp"
#include "host_null.hpp"

namespace korvath::test {

using IdPart = std::variant<std::string, int>;

// A prop of `model` with its picture `image`, for the panels that list props.
inline Prop prop_of(std::string model, std::optional<std::string> image = std::nullopt) {
    Prop p;
    p.model = std::move(model);
    p.image = std::move(image);
    return p;
}

struct PanelFixture : ::testing::Test {
    NullHost host;
    App app = create_app(host);
    std::function<void()> body;
    float width = 250.0f;  // of the window; wider for the place picker
    static constexpr float kHeight = 3000.0f;

    PanelFixture() {
        host.io().DisplaySize = ImVec2{1600.0f, kHeight};
        host.io().MousePos = ImVec2{1000.0f, 10.0f};
    }

    void frame() {
        host.begin_frame();
        ImGui::SetNextWindowPos(ImVec2{0.0f, 0.0f});
        ImGui::SetNextWindowSize(ImVec2{width, kHeight});
        ImGui::Begin("side", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                          ImGuiWindowFlags_NoSavedSettings);
        if (body) body();
        ImGui::End();
        host.end_frame();
    }

    // One frame whose shown text (labels, buttons, fields' contents) comes back, one line
    // per row of ImGui's log.
    std::string text_frame() {
        host.begin_frame();
        ImGui::SetNextWindowPos(ImVec2{0.0f, 0.0f});
        ImGui::SetNextWindowSize(ImVec2{width, kHeight});
        ImGui::Begin("side", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                          ImGuiWindowFlags_NoSavedSettings);
        ImGui::LogToBuffer();
        if (body) body();
        std::string text = GImGui->LogBuffer.c_str();
        ImGui::LogFinish();
        ImGui::End();
        host.end_frame();
        return text;
    }
    bool shows_text(const std::string& s) { return text_frame().find(s) != std::string::npos; }
    // How often `text` occurs in `shown` (check boxes show as "[x]" or "[ ]" before their
    // label).
    static int count(std::string_view shown, std::string_view text) {
        int n = 0;
        for (std::size_t at = shown.find(text); at != std::string_view::npos; at = shown.find(text, at + 1)) ++n;
        return n;
    }

    // The id of the item reached through `path` from the root of window `window` (the
    // side window, or a pop-up such as a combo box's "##Combo_00").
    static ImGuiID item_id(std::initializer_list<IdPart> path, const char* window = "side") {
        ImGuiID seed = ImHashStr(window);
        for (const IdPart& part : path) {
            if (const auto* s = std::get_if<std::string>(&part)) {
                seed = ImHashStr(s->c_str(), 0, seed);
            } else {
                const int n = std::get<int>(part);
                seed = ImHashData(&n, sizeof(int), seed);
            }
        }
        return seed;
    }

    // Where the pointer hovers the item, or nothing when it is not drawn. Leaves the
    // pointer away from the window.
    std::optional<ImVec2> locate(ImGuiID id) {
        std::optional<ImVec2> found;
        const float bottom = content_bottom();
        for (float y = 2.0f; y < bottom && !found; y += 4.0f) {
            for (float x = 12.0f; x < width; x += 16.0f) {
                host.io().MousePos = ImVec2{x, y};
                frame();
                if (GImGui->HoveredId == id) {
                    found = ImVec2{x, y};
                    break;
                }
            }
        }
        host.io().MousePos = ImVec2{1000.0f, 10.0f};
        frame();
        return found;
    }
    std::optional<ImVec2> locate(std::initializer_list<IdPart> path) { return locate(item_id(path)); }
    bool shown(std::initializer_list<IdPart> path) { return locate(path).has_value(); }

    // The ids that ImGui reports hovered over two separate places of the window: two items
    // drawn under one id, of which ImGui treats the first as the only one (a click on the
    // second is taken and dropped by the first).
    std::vector<ImGuiID> ids_drawn_twice() {
        constexpr float kStepX = 8.0f, kStepY = 2.0f;
        std::map<ImGuiID, std::set<std::pair<int, int>>> hits;  // grid cells where hovered
        const float bottom = content_bottom();
        for (int row = 0; row * kStepY < bottom; ++row) {
            for (int col = 0; col * kStepX < width; ++col) {
                host.io().MousePos = ImVec2{2.0f + col * kStepX, 1.0f + row * kStepY};
                frame();
                if (GImGui->HoveredId != 0) hits[GImGui->HoveredId].insert({col, row});
            }
        }
        host.io().MousePos = ImVec2{1000.0f, 10.0f};
        frame();
        std::vector<ImGuiID> twice;
        for (auto& [id, cells] : hits) {
            // One item covers one connected patch of cells.
            std::set<std::pair<int, int>> left = cells;
            std::vector<std::pair<int, int>> todo{*left.begin()};
            left.erase(left.begin());
            while (!todo.empty()) {
                const auto [c, r] = todo.back();
                todo.pop_back();
                for (const std::pair<int, int>& n : {std::pair{c + 1, r}, {c - 1, r}, {c, r + 1}, {c, r - 1}}) {
                    if (left.erase(n) > 0) todo.push_back(n);
                }
            }
            if (!left.empty()) twice.push_back(id);
        }
        return twice;
    }

    // Press and release over the item: true when it was found.
    bool click(std::initializer_list<IdPart> path, bool ctrl = false) { return click(item_id(path), ctrl); }
    bool click(ImGuiID id, bool ctrl = false) {
        const std::optional<ImVec2> at = locate(id);
        if (!at) return false;
        ImGuiIO& io = host.io();
        io.MousePos = *at;
        frame();
        io.KeyCtrl = ctrl;
        io.MouseDown[0] = true;
        frame();
        io.MouseDown[0] = false;
        frame();
        io.KeyCtrl = false;
        io.MousePos = ImVec2{1000.0f, 10.0f};
        frame();
        return true;
    }

    // Presses on the item and moves the pointer by `dx` per frame for `frames` frames, then
    // releases it.
    bool drag(std::initializer_list<IdPart> path, float dx, int frames) {
        return drag(path, std::vector<float>(static_cast<std::size_t>(frames), dx));
    }
    // The same with one horizontal move per frame.
    bool drag(std::initializer_list<IdPart> path, const std::vector<float>& moves) {
        const std::optional<ImVec2> at = locate(path);
        if (!at) return false;
        ImGuiIO& io = host.io();
        io.MousePos = *at;
        frame();
        io.MouseDown[0] = true;
        frame();
        for (float dx : moves) {
            io.MousePos.x += dx;
            frame();
        }
        io.MouseDown[0] = false;
        frame();
        return true;
    }

    // Ctrl+click into a drag value (its text entry), types `text` over the selected value
    // and presses Enter.
    bool type_into(std::initializer_list<IdPart> path, const std::string& text) {
        if (!click(path, true)) return false;
        ImGuiIO& io = host.io();
        io.AddInputCharactersUTF8(text.c_str());
        frame();
        press(Key::Enter);
        return true;
    }

    void press(Key key) {
        ImGuiIO& io = host.io();
        io.KeysDown[key_scancode(key)] = true;
        frame();
        io.KeysDown[key_scancode(key)] = false;
        frame();
    }

private:
    float content_bottom() {
        frame();
        frame();
        float bottom = 0.0f;
        for (ImGuiWindow* w : GImGui->Windows) {
            if (!w->Active && !w->WasActive) continue;
            const bool side = std::string_view(w->Name) == "side";
            bottom = std::max(bottom, side ? w->Pos.y + w->ContentSize.y + 40.0f : w->Pos.y + w->Size.y);
        }
        return std::min(kHeight, bottom);
    }
};

}  // namespace korvath::test
