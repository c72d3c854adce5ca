// One headless frame of the selected road's settings as the Track tab shows them: the paint
// and run-off rows of a Main road with an asphalt-then-gravel run-off, the road's dressing
// editor and a control point's beside it, and 30 crossings of which 3 are bridged; beside it
// the empty frame of the null host it stands on.
#include <benchmark/benchmark.h>

#include <optional>
#include <vector>

#include <imgui.h>

#include "app.hpp"
#include "crossings_panel.hpp"
#include "dressing_editor.hpp"
#include "host_null.hpp"

namespace korvath {
namespace {

struct Fixture {
    NullHost host;
    App app = create_app(host);
    std::vector<RoadCrossing> crossings;

    Fixture() {
        Road main;
        main.profile = default_profile();
        main.profile.runoff = Runoff{Verge::AsphaltGravel, 1.0f, 3.0f};
        for (int i = 0; i < 40; ++i) {
            main.points.push_back(CtrlPt{{static_cast<float>(i) * 50.0f, 0.0f, 0.0f}, 12.0f, 0.0f, std::nullopt});
        }
        Style changed;
        changed.left.verge = Verge::AsphaltGravel;
        main.points[3].style = changed;
        Road shortcut;
        shortcut.kind = RoadKind::Shortcut;
        shortcut.profile = default_profile();
        app.doc.roads = {main, shortcut};
        app.selected_road = 0;
        app.selected_point = 3;
        for (int i = 0; i < 30; ++i) {
            RoadCrossing c;
            c.a = CrossingEnd{0, {1.0f, 0.0f}, static_cast<float>(i) * 100.0f, 1.0f, 6.0f};
            c.b = CrossingEnd{static_cast<std::uint64_t>(i % 3 == 0 ? 0 : 1), {0.0f, 1.0f}, 40.0f, 2.0f, 6.0f};
            c.point = Vec2{static_cast<float>(i) * 100.0f, 0.0f};
            crossings.push_back(c);
        }
        for (int i = 0; i < 3; ++i) app.doc.bridges.push_back(Bridge{crossings[static_cast<std::size_t>(i) * 10].point, {1.0f, 0.0f}, 5.0f});
    }

    void frame(bool panel) {
        host.begin_frame();
        ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
        ImGui::SetNextWindowSize(ImVec2(250.0f, 1000.0f));
        ImGui::Begin("panel", nullptr, ImGuiWindowFlags_NoDecoration);
        if (panel) {
            show_road_paint_and_runoff(app);
            show_road_dressing(app);
            show_side_editor(app, *app.doc.roads[0].points[3].style, DressingTarget{3});
            std::optional<Vec3> look_at;
            show_crossings_list(app, crossings, app.doc.roads, look_at);
        }
        ImGui::End();
        host.end_frame();
    }
};

void BM_SelectedRoadFrame(benchmark::State& state) {
    Fixture f;
    const bool panel = state.range(0) != 0;
    for (int i = 0; i < 10; ++i) f.frame(panel);
    for (auto _ : state) f.frame(panel);
    state.SetLabel(panel ? "editors and crossings" : "empty window");
}
BENCHMARK(BM_SelectedRoadFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace korvath
