// A drive frame drawn for real: the compiled-in car on a small track, through ImGui's
// OpenGL3 backend into an offscreen target, read back.
#include <array>
#include <memory>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>

#include "drive/drive_fixtures.hpp"
#include "drive/drive_view.hpp"
#include "render/gl_fixture.hpp"
#include "render/view.hpp"

namespace korvath {
namespace {

constexpr int kW = 800, kH = 500;

// A grey square of 2 x 200 m at height 0, facing up: the track as the editor shows it.
SceneSnapshot grey_ground() {
    SceneItem item;
    item.material = SingleMaterial{
        TextureRef{"grey", std::make_shared<const Rgba8Image>(filled_image(1, 1, 90, 90, 90, 255))}, std::nullopt,
        false};
    MeshData mesh;
    for (const Vec2 c : {Vec2{-200, 200}, Vec2{200, 200}, Vec2{200, -200}, Vec2{-200, -200}}) {
        mesh.vertices.push_back(Vertex{Vec3{c.x, 0.0f, c.y}, Vec3{0, 1, 0}, Vec2{0.5f}, Vec3{1, 0, 0}});
    }
    mesh.indices = {0, 1, 2, 0, 2, 3};
    item.mesh = std::move(mesh);
    return SceneSnapshot{SceneList{std::make_shared<const std::vector<SceneItem>>(std::vector{item}), 1},
                         std::nullopt, std::nullopt};
}

class DriveViewGl : public test::GuiFrameTest {
protected:
    DriveViewGl() : GuiFrameTest(kW, kH) {}
};

TEST_F(DriveViewGl, TheCarShowsAboutTheViewsCentre) {
    auto car = prepare_car(std::nullopt);
    ASSERT_TRUE(car.ok()) << car.error();
    Doc doc = default_doc();
    Road road;
    road.profile = default_profile();
    road.points = {CtrlPt{Vec3{-60, 0, 0}, 12.0f, 0.0f, std::nullopt}, CtrlPt{Vec3{60, 0, 0}, 12.0f, 0.0f, std::nullopt}};
    doc.roads.push_back(road);
    DriveSession session = new_drive_session(doc, 0, test::level_ground(0.0f), {}, car.value());
    const SharedScene scene = std::make_shared<const SceneSnapshot>(grey_ground());

    ImGui_ImplOpenGL3_NewFrame();
    ImGui::NewFrame();
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize({kW, kH});
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::Begin("drive", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground);
    EXPECT_TRUE(drive_frame(session, *host_, ScreenRect{{0, 0}, {kW, kH}}, scene, nullptr));
    ImGui::End();
    ImGui::PopStyleVar();
    ImGui::Render();
    prepare_view_callbacks(*host_);
    target_->clear(0, 0, 0, 255);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    end_view_frame(*host_);

    // The chase camera looks over the car from behind: its red paint (lit, or in its own
    // shade) fills the middle; the sky and the grey ground are nowhere near as red.
    int red = 0;
    for (int y = kH / 2 - 20; y < kH / 2 + 30; ++y) {
        for (int x = kW / 2 - 30; x < kW / 2 + 30; ++x) {
            const std::array<int, 4> p = target_->pixel(x, y);
            if (p[0] > 30 && p[0] > 2 * p[1] && p[0] > 2 * p[2]) ++red;
        }
    }
    EXPECT_GT(red, 1500) << "of 3000 pixels about the centre";
    // Above the car, the sky.
    const std::array<int, 4> sky = target_->pixel(kW / 2, 4);
    EXPECT_GT(sky[2], sky[0]);
}

}  // namespace
}  // namespace korvath
