// The editor as the window's application: its hooks, the panel sizes kept in ImGui's
// memory file, and an export that the window's closing meets.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>

#include "editor_app.hpp"
#include "export/placing.hpp"
#include "export/track.hpp"
#include "host_null.hpp"
#include "temp_dir.hpp"

namespace korvath {
namespace {

TEST(EditorApp, HooksAndPanelSizesInImGuiMemory) {
    NullHost host;
    host.begin_frame();  // the host's context current
    host.end_frame();
    std::unique_ptr<Application> box = create_app_box(host, {});
    auto& editor = static_cast<EditorApplication&>(*box);
    EXPECT_TRUE(editor.persist_gui_memory());
    EXPECT_EQ(editor.auto_save_interval(), std::chrono::seconds{30});
    const std::array<float, 4> clear = editor.clear_colour();
    EXPECT_FLOAT_EQ(clear[0], 0.0313725508749485f);
    EXPECT_FLOAT_EQ(clear[3], 0.7058823704719543f);
    EXPECT_FALSE(editor.busy());
    editor.audio_device_removed(7, false);  // no sound output: nothing to say

    editor.app().panels.side_width = 321.0f;
    const std::string saved = ImGui::SaveIniSettingsToMemory();
    EXPECT_NE(saved.find("[Korvath][Panels]\nSideWidth=321\nProfileHeight=210\n"), std::string::npos) << saved;

    editor.app().panels = PanelSizes{};
    ImGui::LoadIniSettingsFromMemory("[Korvath][Panels]\nSideWidth=300\nProfileHeight=nan\nOther=1\n");
    EXPECT_EQ(editor.app().panels.side_width, 300.0f);
    EXPECT_EQ(editor.app().panels.profile_height, kProfileDefaultHeight) << "not a size: kept";

    box.reset();
    EXPECT_EQ(std::string(ImGui::SaveIniSettingsToMemory()).find("Korvath"), std::string::npos)
        << "the handler goes with the App it points into";
}

TEST(EditorApp, PanelLinesRefuseSizesBelowTheMinimum) {
    PanelSizes s;
    parse_panel_line(s, "SideWidth=50");
    parse_panel_line(s, "ProfileHeight=inf");
    parse_panel_line(s, "ProfileHeight=12");
    EXPECT_EQ(s.side_width, kSideDefaultWidth);
    EXPECT_EQ(s.profile_height, kProfileDefaultHeight);
    parse_panel_line(s, "ProfileHeight=20");
    EXPECT_EQ(s.profile_height, 20.0f);
}

// ---------------------------------------------------------------------------------------
// Closing the window during an export

namespace fs = std::filesystem;

std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = it->path().lexically_relative(root).string();
        if (it->is_directory()) {
            out[rel + "/"] = "";
        } else {
            std::ifstream in(it->path(), std::ios::binary);
            out[rel] = {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        }
    }
    return out;
}

std::vector<ExportFile> track_files(const std::string& tag) {
    const auto bytes = [&](std::string_view what) {
        const std::string text = tag + " " + std::string(what);
        return std::vector<std::uint8_t>(text.begin(), text.end());
    };
    return {{"t.kn5", bytes("kn5")},           {"models.ini", bytes("models")},
            {"ai/fast_lane.ai", bytes("lane")}, {"data/map.ini", bytes("map")},
            {"ui/ui_track.json", bytes("ui")},  {"extension/ext_config.ini", bytes("; Written by korvath.")}};
}

// The editor on the null host, whose folder export writes `files` (a batch at a time, each
// asked for through `next_batch`) with the real writing and placing into `track`.
struct ClosingFixture {
    test::TempDir tmp;
    fs::path track = tmp.path() / "t";
    NullHost host;
    std::unique_ptr<Application> box;
    std::atomic<bool> export_returned{false};

    explicit ClosingFixture(std::function<Result<std::vector<ExportFile>>(std::size_t)> next_batch) {
        EXPECT_TRUE(write_export_folder(track, "T", track_files("old")));
        host.begin_frame();
        host.end_frame();
        box = create_app_box(host, {});
        App& app = static_cast<EditorApplication&>(*box).app();
        JobServices services = *app.services;
        services.export_track_folder = [this, next_batch](Doc, const HeightGrid&, const fs::path&) -> Result<fs::path> {
            std::size_t asked = 0;
            const Status s = write_export_folder(track, "T", [&] { return next_batch(asked++); });
            Result<fs::path> written = s ? Result<fs::path>(track) : Result<fs::path>(s.failure());
            export_returned = true;  // the fixture may go from here on: nothing of it is read after
            return written;
        };
        app.services = std::make_shared<const JobServices>(std::move(services));
        start_export_job(app, tmp.path(), false);
    }
    // The job's thread reads the fixture until its export returns: the window's close does
    // not wait for it.
    ~ClosingFixture() {
        for (int i = 0; i < 12000 && !export_returned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        set_placing_step_hook({});
    }

    // Waits (at most a minute) for `cond`, checked whenever `changed` is told.
    static bool wait_for(std::mutex& m, std::condition_variable& changed, const std::function<bool()>& cond) {
        std::unique_lock lock(m);
        return changed.wait_for(lock, std::chrono::seconds(60), cond);
    }
};

// Blocks the job's thread until the window has been closed, that is until its stop came.
void wait_for_the_close() {
    const std::shared_ptr<ExportStop>& stop = current_export_stop();
    ASSERT_TRUE(stop);
    for (int i = 0; i < 12000 && !stop->stopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST(EditorApp, ClosingTheWindowDuringThePlacingLetsItFinish) {
    std::mutex m;
    std::condition_variable changed;
    bool halted = false;
    std::size_t step = 0;
    // The placing halts half way through its moves, until the window closes.
    set_placing_step_hook([&] {
        // Only the job's placing: the earlier export is written here, without a stop.
        if (!current_export_stop() || ++step != 6) return true;
        {
            std::lock_guard lock(m);
            halted = true;
        }
        changed.notify_all();
        wait_for_the_close();
        return true;
    });
    ClosingFixture f([](std::size_t i) -> Result<std::vector<ExportFile>> {
        if (i > 0) return std::vector<ExportFile>{};
        return track_files("new");
    });
    ASSERT_TRUE(ClosingFixture::wait_for(m, changed, [&] { return halted; }));
    f.box.reset();  // the window closed: the App goes
    std::map<std::string, std::string> expected;
    {
        test::TempDir want;
        ASSERT_TRUE(write_export_folder(want.path() / "t", "T", track_files("new")));
        expected = tree(want.path() / "t");
    }
    EXPECT_EQ(tree(f.track), expected) << "the whole new export, nothing left of the placing";
}

TEST(EditorApp, ClosingTheWindowWhileTheFilesAreBuiltDropsTheExport) {
    std::mutex m;
    std::condition_variable changed;
    bool building = false;
    ClosingFixture f([&](std::size_t i) -> Result<std::vector<ExportFile>> {
        const std::vector<ExportFile> files = track_files("new");
        if (i == 1) {
            // The second batch is being made when the window closes.
            {
                std::lock_guard lock(m);
                building = true;
            }
            changed.notify_all();
            wait_for_the_close();
        }
        if (i >= files.size()) return std::vector<ExportFile>{};
        return std::vector<ExportFile>{files[i]};
    });
    ASSERT_TRUE(ClosingFixture::wait_for(m, changed, [&] { return building; }));
    f.box.reset();
    for (int i = 0; i < 12000 && !f.export_returned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(f.export_returned);
    std::map<std::string, std::string> expected;
    {
        test::TempDir want;
        ASSERT_TRUE(write_export_folder(want.path() / "t", "T", track_files("old")));
        expected = tree(want.path() / "t");
    }
    EXPECT_EQ(tree(f.track), expected) << "the earlier export as it was, no staging left";
}

}  // namespace
}  // namespace korvath
