// The window's own path prompt on the null host: typed path and OK give the path, Cancel and
// Escape give none; the hint names the filters.
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "file_bytes.hpp"
#include "host_null.hpp"
#include "path_prompt.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace korvath {
namespace {

struct PromptFixture : ::testing::Test {
    NullHost host;
    PathPrompt prompt{"Save", "my_track.zip", "Zip: *.zip"};

    PromptAnswer frame() {
        host.begin_frame();
        const PromptAnswer a = show_path_prompt(prompt, host.keys());
        host.end_frame();
        return a;
    }

    // Moves the pointer down the window's left edge until it is over `button`.
    ImVec2 find_button(const char* button) {
        ImGuiWindow* w = ImGui::FindWindowByName("Save###path_prompt");
        if (w == nullptr) return {};
        const ImGuiID id = w->GetID(button);
        for (float y = w->Pos.y; y < w->Pos.y + w->Size.y; y += 2.0f) {
            for (float x = w->Pos.x; x < w->Pos.x + 200.0f; x += 8.0f) {
                host.io().MousePos = ImVec2{x, y};
                frame();
                if (ImGui::GetCurrentContext()->HoveredId == id) return ImVec2{x, y};
            }
        }
        ADD_FAILURE() << "no " << button << " button";
        return {};
    }

    PromptAnswer click(ImVec2 at) {
        host.io().MousePos = at;
        host.io().MouseDown[0] = true;
        PromptAnswer a = frame();
        host.io().MouseDown[0] = false;
        if (a == PromptAnswer::Pending) a = frame();
        return a;
    }
};

TEST_F(PromptFixture, TypedPathAndOk) {
    EXPECT_EQ(frame(), PromptAnswer::Pending);
    EXPECT_EQ(frame(), PromptAnswer::Pending);  // the field takes the keyboard
    // The default name comes selected: what is typed takes its place.
    host.io().AddInputCharactersUTF8("out/t.zip");
    EXPECT_EQ(frame(), PromptAnswer::Pending);
    EXPECT_EQ(prompt.path, "out/t.zip");
    const ImVec2 ok = find_button("OK");
    EXPECT_EQ(click(ok), PromptAnswer::Ok);
    EXPECT_EQ(prompt.path, "out/t.zip");
}

TEST_F(PromptFixture, CancelAndEscapeGiveNone) {
    frame();
    EXPECT_EQ(click(find_button("Cancel")), PromptAnswer::Cancel);

    PromptFixture::prompt = PathPrompt{"Save", "a.korvath", ""};
    frame();
    host.io().KeysDown[key_scancode(Key::Escape)] = true;
    EXPECT_EQ(frame(), PromptAnswer::Cancel);
}

// A question about one file shows its path and takes no other: a name typed there would be
// dropped and the shown file replaced all the same.
TEST_F(PromptFixture, AQuestionAboutAFileTakesNoOtherName) {
    prompt = PathPrompt{"Replace a.korvath?", "/tmp/a.korvath", ""};
    prompt.read_only = true;
    frame();
    frame();
    host.io().AddInputCharactersUTF8("b");
    frame();
    EXPECT_EQ(prompt.path, "/tmp/a.korvath");
    host.io().KeysDown[key_scancode(Key::Enter)] = true;
    EXPECT_EQ(frame(), PromptAnswer::Ok) << "Enter still answers";
}

TEST_F(PromptFixture, OkNeedsAPath) {
    prompt.path.clear();
    frame();
    EXPECT_EQ(click(find_button("OK")), PromptAnswer::Pending);
}

TEST(PromptDialogsAsk, AnswersThroughTheModalLoop) {
    NullHost host;
    int frames = 0;
    // The nested loop: frames on the null host until the body says it is done.
    PromptDialogs dialogs([&](const std::function<bool(FrameKeys&)>& body) {
        bool going = true;
        while (going && frames < 50) {
            host.begin_frame();
            if (frames == 2) host.io().AddInputCharactersUTF8("/tmp/t.korvath");
            if (frames == 3) host.io().KeysDown[key_scancode(Key::Escape)] = true;
            going = body(host.keys());
            host.end_frame();
            ++frames;
        }
        host.io().KeysDown[key_scancode(Key::Escape)] = false;
    });
    const FileFilter filters[] = {{"korvath", {"korvath"}}};
    EXPECT_EQ(dialogs.open_file(filters), std::nullopt) << "Escape cancels, whatever was typed";
    EXPECT_EQ(frames, 5);
}

// One prompt of a scripted user: the text typed once the field has the keyboard (if any),
// then the key pressed.
struct PromptStep {
    std::string typed;
    Key key = Key::Enter;
};

TEST(PromptDialogsSave, AFileThatIsThereIsReplacedOnlyWhenTheUserSaysSo) {
    test::TempDir dir;
    const std::filesystem::path taken = dir.path() / "other.korvath";
    { std::ofstream(taken) << "kept"; }
    NullHost host;
    std::vector<PromptStep> script;
    std::size_t asked = 0;
    PromptDialogs dialogs([&](const std::function<bool(FrameKeys&)>& body) {
        ASSERT_LT(asked, script.size()) << "a prompt more than the user answers";
        const PromptStep& step = script[asked++];
        bool going = true;
        for (int frame = 0; going && frame < 50; ++frame) {
            host.begin_frame();
            if (frame == 2) host.io().AddInputCharactersUTF8(step.typed.c_str());
            host.io().KeysDown[key_scancode(step.key)] = frame == 3;
            going = body(host.keys());
            host.end_frame();
        }
        host.io().KeysDown[key_scancode(step.key)] = false;
        EXPECT_FALSE(going) << "prompt " << asked << " was answered";
    });
    const FileFilter filters[] = {{"korvath", {"korvath"}}};

    // The typed name of another project; no to replacing it, which goes back to the path as
    // typed (Enter takes it again); yes the second time.
    script = {{taken.string(), Key::Enter}, {"", Key::Escape}, {"", Key::Enter}, {"", Key::Enter}};
    EXPECT_EQ(dialogs.save_file("", "", filters), std::optional{taken});
    EXPECT_EQ(asked, 4u);

    // No, then a cancel of the path prompt: nothing.
    asked = 0;
    script = {{taken.string(), Key::Enter}, {"", Key::Escape}, {"", Key::Escape}};
    EXPECT_EQ(dialogs.save_file("", "", filters), std::nullopt);
    EXPECT_EQ(asked, 3u);

    // A new name is not asked about.
    asked = 0;
    const std::filesystem::path fresh = dir.path() / "new.korvath";
    script = {{fresh.string(), Key::Enter}};
    EXPECT_EQ(dialogs.save_file("", "", filters), std::optional{fresh});
    EXPECT_EQ(asked, 1u);
    const std::vector<std::uint8_t> kept = test::read_bytes(taken);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "kept");

    // "~/" is the home folder, also for the question about a file that is there.
    const test::ScopedEnv home("HOME", dir.path().c_str());
    asked = 0;
    script = {{"~/other.korvath", Key::Enter}, {"", Key::Enter}};
    EXPECT_EQ(dialogs.save_file("", "", filters), std::optional{taken});
    EXPECT_EQ(asked, 2u);
}

TEST(PromptHome, ALeadingTildeIsTheHomeFolder) {
    struct Row {
        const char* typed;
        const char* home;
        const char* path;
    };
    for (const Row& row : {Row{"~/tracks/x.korvath", "/home/ann", "/home/ann/tracks/x.korvath"},
                           Row{"~", "/home/ann", "/home/ann"},
                           Row{"~/", "/home/ann/", "/home/ann/"},
                           Row{"~/x", "/", "/x"},
                           Row{"~ann/x", "/home/bob", "~ann/x"},
                           Row{"tracks/~/x", "/home/ann", "tracks/~/x"},
                           Row{"/tmp/~x", "/home/ann", "/tmp/~x"},
                           Row{"~/x", "", "~/x"}}) {
        SCOPED_TRACE(row.typed);
        EXPECT_EQ(expand_home(row.typed, row.home), row.path);
    }
}

TEST(PromptHint, NamesTheFilters) {
    const FileFilter filters[] = {{"glTF", {"gltf", "glb"}}, {"Image", {"png"}}};
    EXPECT_EQ(filter_hint(filters), "glTF: *.gltf *.glb; Image: *.png");
    EXPECT_EQ(filter_hint({}), "");
}

}  // namespace
}  // namespace korvath
