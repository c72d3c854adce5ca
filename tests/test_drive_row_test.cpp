// The Track tab's test-drive row on the null host with scripted dialogs.
#include "test_drive_row.hpp"

#include <array>
#include <string>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "host_null.hpp"
#include "jobs.hpp"

namespace korvath {
namespace {

constexpr const char* kCarLabel = "Car\xE2\x80\xA6";

struct RowFixture : ::testing::Test {
    NullHost host;
    App app = create_app(host);
    std::shared_ptr<std::vector<JobTask>> held = std::make_shared<std::vector<JobTask>>();
    bool bundled_shown = false;

    RowFixture() {
        // Jobs are held, never run.
        JobServices s = real_job_services();
        auto tasks = held;
        s.start_thread = [tasks](JobTask t) { tasks->push_back(std::move(t)); };
        app.services = std::make_shared<const JobServices>(std::move(s));
    }
    ~RowFixture() override { held->clear(); }

    // One frame of the row in a bare window at the origin; `point` says where the button of
    // `label` sits (the row lays its buttons out left to right from the window's start).
    void draw(const char* label = nullptr, ImVec2* point = nullptr) {
        host.begin_frame();
        ImGui::SetNextWindowPos({0, 0});
        ImGui::SetNextWindowSize({800, 200});
        ImGui::Begin("row", nullptr, ImGuiWindowFlags_NoDecoration);
        const ImVec2 start = ImGui::GetCursorScreenPos();
        if (label && point) {
            const ImGuiStyle& style = ImGui::GetStyle();
            float x = start.x;
            for (const char* b : {"Test drive (V)", kCarLabel, "Bundled car"}) {
                if (std::string(b) == label) break;
                x += ImGui::CalcTextSize(b).x + 2.0f * style.FramePadding.x + style.ItemSpacing.x;
            }
            *point = ImVec2{x + 4.0f, start.y + 4.0f};
        }
        show_test_drive_row(app, host);
        bundled_shown = ImGui::GetCurrentContext()->LastItemData.ID == ImGui::GetID("Bundled car");
        ImGui::End();
        host.end_frame();
    }

    // Presses and releases the primary button over the row's button `label`.
    void click(const char* label) {
        ImVec2 at;
        draw(label, &at);
        host.io().MousePos = at;
        draw();
        host.io().MouseDown[0] = true;
        draw();
        host.io().MouseDown[0] = false;
        draw();
    }
};

TEST_F(RowFixture, TestDriveStartsUnlessAJobRuns) {
    app.drive_prep_rx.emplace(Channel<DrivePrepResult>{}.receiver);
    click("Test drive (V)");
    EXPECT_TRUE(held->empty()) << "disabled while a drive is being prepared";
    app.drive_prep_rx.reset();
    click("Test drive (V)");
    EXPECT_EQ(held->size(), 1u);
    EXPECT_TRUE(app.drive_prep_rx.has_value());
}

TEST_F(RowFixture, ChoosingTheCar) {
    FakeDialogs& dialogs = host.fake_dialogs();
    draw();
    EXPECT_FALSE(bundled_shown);

    // A cancel changes nothing.
    auto kept = std::make_shared<const CarModel>();
    app.car = kept;
    app.status = "before";
    click(kCarLabel);
    ASSERT_EQ(dialogs.calls.size(), 1u);
    EXPECT_EQ(dialogs.calls[0].kind, FakeDialogs::Kind::Open);
    EXPECT_EQ(dialogs.calls[0].filters, (std::vector<FileFilter>{{"glTF", {"glb", "gltf"}}}));
    EXPECT_EQ(app.status, "before");
    EXPECT_EQ(app.car, kept);
    EXPECT_FALSE(app.car_path.has_value());

    // A chosen file drops the kept car and shows "Bundled car"; the same file again drops
    // the car kept since.
    for (int again = 0; again < 2; ++again) {
        SCOPED_TRACE(again);
        app.car = kept;
        dialogs.answers.push_back(std::filesystem::path("/cars/my car.glb"));
        click(kCarLabel);
        EXPECT_EQ(app.status, "Test drive car: /cars/my car.glb (loads when you drive)");
        EXPECT_EQ(app.car, nullptr);
        EXPECT_EQ(app.car_path, std::filesystem::path("/cars/my car.glb"));
        draw();
        EXPECT_TRUE(bundled_shown);
    }

    // "Bundled car" goes back to the compiled-in car and goes away.
    app.car = kept;
    click("Bundled car");
    EXPECT_FALSE(app.car_path.has_value());
    EXPECT_EQ(app.car, nullptr);
    draw();
    EXPECT_FALSE(bundled_shown);
    EXPECT_TRUE(held->empty());
}

}  // namespace
}  // namespace korvath
