// One frame of the selected prop's gizmo as the 3D view runs it: the configuration from the
// camera, the hit test of the pointer and the handles drawn into a draw list, while hovering
// and while dragging a ring.
#include <benchmark/benchmark.h>

#include <imgui.h>
#include <imgui_internal.h>

#include "gizmo.hpp"
#include "host_null.hpp"
#include "prop_tools.hpp"

namespace korvath {
namespace {

void gizmo_frame(benchmark::State& state, bool dragging) {
    NullHost host;
    host.begin_frame();
    ImDrawList list(ImGui::GetDrawListSharedData());
    const OrbitCamera camera{Vec3{0.0f}, 0.8f, 0.6f, 60.0f};
    const ScreenRect rect{Vec2{0.0f}, Vec2{1350.0f, 980.0f}};
    GizmoTransform target;
    target.rotation = glm::angleAxis(0.3, glm::dvec3{0, 1, 0});
    GizmoState gizmo;
    const GizmoConfig config = prop_gizmo_config(camera, rect);
    const glm::dvec2 centre{675.0, 490.0};
    if (dragging) {
        // A press on the view ring, then the pointer moved round it.
        const glm::dvec2 ring = centre + glm::dvec2{1.4 * config.look.size, 0.0};
        manipulate(gizmo, config, GizmoInput{ring, true, true}, target, nullptr);
    }
    double angle = 0.0;
    for (auto _ : state) {
        list._ResetForNewFrame();
        list.PushClipRect(ImVec2(0, 0), ImVec2(1350, 980));
        list.PushTextureID(ImGui::GetIO().Fonts->TexID);
        angle += 0.01;
        const glm::dvec2 p = centre + glm::dvec2{std::cos(angle), std::sin(angle)} * (1.4 * config.look.size);
        const GizmoConfig c = prop_gizmo_config(camera, rect);
        const GizmoResult r = manipulate(gizmo, c, GizmoInput{p, false, dragging}, target, &list);
        benchmark::DoNotOptimize(r);
    }
    host.end_frame();
}

void BM_GizmoFrameHovering(benchmark::State& state) { gizmo_frame(state, false); }
BENCHMARK(BM_GizmoFrameHovering)->Unit(benchmark::kMicrosecond);

void BM_GizmoFrameDraggingARing(benchmark::State& state) { gizmo_frame(state, true); }
BENCHMARK(BM_GizmoFrameDraggingARing)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace korvath
