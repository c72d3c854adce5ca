#pragma once
// The 3D view's test bench: an editor on the null host looking almost straight down at the
// origin of the flat ground, in an 800 x 600 view, and responses built by hand so that the
// tools' handlers run without ImGui.

#include <cmath>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>

#include "app.hpp"
#include "host_null.hpp"
#include "picking.hpp"
#include "road_tools.hpp"
#include "terrain.hpp"
#include "viewport.hpp"

namespace korvath::test {

inline constexpr ScreenRect kViewRect{Vec2{0.0f, 0.0f}, Vec2{800.0f, 600.0f}};

// A grid over the 2 km square whose height is height(x, z) at every node, 10 m apart.
template <class Height>
std::shared_ptr<const HeightGrid> terrain_of(Height&& height) {
    HeightGrid g{Vec2{-1000.0f, -1000.0f}, 10.0f, 201, 201, {}};
    for (std::uint64_t row = 0; row < g.nz; ++row) {
        for (std::uint64_t col = 0; col < g.nx; ++col) {
            g.data.push_back(height(g.origin.x + static_cast<float>(col) * g.spacing,
                                    g.origin.y + static_cast<float>(row) * g.spacing));
        }
    }
    return std::make_shared<const HeightGrid>(std::move(g));
}

struct ViewBench : ::testing::Test {
    NullHost host;
    App app = create_app(host);

    ViewBench() {
        app.camera.target = Vec3{0.0f};
        app.camera.yaw = 0.0f;
        app.camera.pitch = 1.5f;
        app.camera.distance = 300.0f;
    }

    ViewFrame frame_of(const ViewResponse& r) const { return make_view_frame(app, kViewRect, r); }

    // Opens the editor's central window, where the view goes: over the whole display, no
    // padding, no decoration. The caller ends it.
    static void begin_central_window() {
        ImGui::SetNextWindowPos(ImVec2{0.0f, 0.0f});
        ImGui::SetNextWindowSize(ImVec2{800.0f, 600.0f});
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2{0.0f, 0.0f});
        ImGui::Begin("central", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
        ImGui::PopStyleVar();
    }

    // Where a world point shows in the view.
    Vec2 screen_of(Vec3 p) const {
        const std::optional<Vec2> s = project_to_screen(frame_of({}).view_proj, p, kViewRect);
        EXPECT_TRUE(s.has_value());
        return s.value_or(Vec2{0.0f});
    }

    // One frame of the tools: the marks, then `handler`.
    template <class Handler>
    void run(const ViewResponse& r, Handler&& handler) {
        const ViewFrame frame = frame_of(r);
        prepare_view_marks(app, frame);
        handler(app, frame);
    }

    static ViewResponse click_at(Vec2 p) {
        ViewResponse r;
        r.hovered = true;
        r.clicked = true;
        r.pointer = p;
        r.latest_pointer = p;
        r.press = p;
        return r;
    }

    // A frame of a drag with `button` held at `p` (`start` on its first frame).
    static ViewResponse drag_at(Button button, Vec2 p, bool start = false) {
        ViewResponse r;
        const auto b = static_cast<std::size_t>(button);
        r.hovered = true;
        r.dragged[b] = true;
        r.drag_started[b] = start;
        r.down[b] = true;
        r.pointer = p;
        r.latest_pointer = p;
        return r;
    }

    static ViewResponse drag_stop(Button button) {
        ViewResponse r;
        r.hovered = true;
        r.drag_stopped[static_cast<std::size_t>(button)] = true;
        return r;
    }
};

}  // namespace korvath::test
