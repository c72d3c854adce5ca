/*
 * Exercises the desktop dialogs without opening a window: a shell script named zenity takes the
 * real program's place on PATH. The fixture writes that script and points the environment at it; a
 * test then sets the reply through environment variables, calls ZenityDialogs and reads the logged
 * arguments back with calls(). Since the script gets its reply from the environment, the overrides
 * must still be in scope when a dialog method runs. The later tests start real sh and sleep
 * processes through run_and_capture, and check the scripted FakeDialogs by its answers and its
 * log.
 */
#include "file_dialogs.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace korvath {
namespace {

using Args = std::vector<std::string>;

using test::ScopedEnv;

// A stand-in zenity first on PATH: it logs its arguments (NUL after each, a newline after
// the call), prints $FAKE_ZENITY_OUT and exits with $FAKE_ZENITY_EXIT.
struct StandIn : ::testing::Test {
    // Declared first because log is built from it, and because members are destroyed in reverse
    // order: both environment overrides are gone before the directory they point into.
    test::TempDir dir;
    std::filesystem::path log = dir.path() / "log";
    std::optional<ScopedEnv> path_env;
    std::optional<ScopedEnv> log_env;

    void SetUp() override {
        const std::filesystem::path script = dir.path() / "zenity";
        // The temporary stream closes the file at the end of this statement. A script still open
        // for writing could not be executed ("Text file busy").
        std::ofstream(script) << "#!/bin/sh\n"
                                 "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$FAKE_ZENITY_LOG\"; done\n"
                                 "printf '\\n' >> \"$FAKE_ZENITY_LOG\"\n"
                                 "printf '%s' \"$FAKE_ZENITY_OUT\"\n"
                                 "exit \"${FAKE_ZENITY_EXIT:-0}\"\n";
        ::chmod(script.c_str(), 0755);
        const char* old = std::getenv("PATH");
        // The old value is copied into a new string before PATH is replaced, as the pointer from
        // getenv may not outlive the change. Keeping the old directories behind ours leaves
        // ordinary commands such as touch reachable.
        const std::string path = dir.path().string() + ":" + (old ? old : "/usr/bin:/bin");
        path_env.emplace("PATH", path.c_str());
        log_env.emplace("FAKE_ZENITY_LOG", log.c_str());
    }

    // Every call's arguments after the program name.
    std::vector<Args> calls() const {
        std::ifstream in(log, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        const std::string text = s.str();
        std::vector<Args> out;
        Args current;
        std::string arg;
        for (char c : text) {
            // A newline ends a call only directly after a NUL, so "a\0b\0\n" gives one call {"a",
            // "b"}, while a newline further inside an argument stays part of it. An argument that
            // begins with a newline would be taken for the end of a call, so the tests must not
            // pass one.
            if (c == '\0') {
                current.push_back(arg);
                arg.clear();
            } else if (c == '\n' && arg.empty()) {
                out.push_back(current);
                current.clear();
            } else {
                arg += c;
            }
        }
        return out;
    }
};

TEST_F(StandIn, ZenityGetsExactArgumentVectorsAndNoShellReadsThem) {
    // The newline at the end is expected to be gone from the returned path, while the space inside
    // it stays.
    ScopedEnv out("FAKE_ZENITY_OUT", "/tmp/chosen file.korvath\n");
    ScopedEnv code("FAKE_ZENITY_EXIT", "0");
    ZenityDialogs dialogs;
    const std::vector<FileFilter> project{{"korvath", {"korvath"}}};
    const std::vector<FileFilter> model{{"glTF", {"gltf", "glb"}}};
    // Were a shell to parse this title, the command substitution would create the file "pwned",
    // whose absence is checked at the end.
    const std::string hostile = "it's \"$(touch " + (dir.path() / "pwned").string() + ")\" `id` ; *";

    EXPECT_EQ(dialogs.open_file(project), std::filesystem::path("/tmp/chosen file.korvath"));
    EXPECT_EQ(dialogs.open_file(model), std::filesystem::path("/tmp/chosen file.korvath"));
    EXPECT_EQ(dialogs.save_file(hostile, "my_track.zip", std::vector<FileFilter>{{"Zip", {"zip"}}}),
              std::filesystem::path("/tmp/chosen file.korvath"));
    // An empty title and an empty default name must leave out their options altogether, not pass
    // "--title=" with nothing after it.
    EXPECT_TRUE(dialogs.save_file("", "", project));
    EXPECT_TRUE(dialogs.pick_folder("Export track into folder"));
    EXPECT_TRUE(dialogs.confirm_replace("/a/<b>&c.zip"));

    const std::vector<Args> expected{
        {"--file-selection", "--file-filter=korvath | *.korvath"},
        {"--file-selection", "--file-filter=glTF | *.gltf *.glb"},
        {"--file-selection", "--save", "--confirm-overwrite", "--title=" + hostile, "--filename=my_track.zip",
         "--file-filter=Zip | *.zip"},
        {"--file-selection", "--save", "--confirm-overwrite", "--file-filter=korvath | *.korvath"},
        {"--file-selection", "--directory", "--title=Export track into folder"},
        {"--question", "--no-markup", "--title=Replace file?", "--text=\"/a/<b>&c.zip\" already exists. Replace it?"},
    };
    EXPECT_EQ(calls(), expected);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "pwned"));
}

// A fallback that says which question reached it.
class Recorder final : public FileDialogs {
public:
    std::vector<std::string> seen;
    std::optional<std::filesystem::path> open_file(std::span<const FileFilter>) override {
        seen.push_back("open");
        return "/from/prompt";
    }
    std::optional<std::filesystem::path> save_file(std::string_view title, std::string_view,
                                                   std::span<const FileFilter>) override {
        seen.push_back("save " + std::string(title));
        return "/from/prompt";
    }
    std::optional<std::filesystem::path> pick_folder(std::string_view) override {
        seen.push_back("folder");
        return "/from/prompt";
    }
    bool confirm_replace(const std::filesystem::path&) override {
        seen.push_back("replace");
        return true;
    }
};

TEST_F(StandIn, ACancelIsACancelAndOtherExitsGoToTheFallback) {
    auto prompt = std::make_shared<Recorder>();
    ZenityDialogs dialogs(prompt);
    {
        ScopedEnv code("FAKE_ZENITY_EXIT", "1");
        // Output is present on purpose: with exit status 1 it must be disregarded, and the
        // fallback must not be asked either.
        ScopedEnv out("FAKE_ZENITY_OUT", "/ignored");
        EXPECT_FALSE(dialogs.open_file({}));
        EXPECT_FALSE(dialogs.save_file("t", "", {}));
        EXPECT_FALSE(dialogs.pick_folder("t"));
        EXPECT_FALSE(dialogs.confirm_replace("/x"));
        EXPECT_TRUE(prompt->seen.empty());
    }
    {
        ScopedEnv code("FAKE_ZENITY_EXIT", "0");
        ScopedEnv out("FAKE_ZENITY_OUT", "");
        EXPECT_FALSE(dialogs.open_file({})) << "an empty answer";
    }
    {
        ScopedEnv code("FAKE_ZENITY_EXIT", "5");
        EXPECT_EQ(dialogs.open_file({}), std::filesystem::path("/from/prompt"));
        EXPECT_EQ(dialogs.save_file("t", "", {}), std::filesystem::path("/from/prompt"));
        EXPECT_EQ(dialogs.pick_folder("t"), std::filesystem::path("/from/prompt"));
        EXPECT_TRUE(dialogs.confirm_replace("/x"));
        // "open" stands here once although open_file ran in all three blocks, so neither the
        // cancel nor the empty answer reached the prompt.
        EXPECT_EQ(prompt->seen, (std::vector<std::string>{"open", "save t", "folder", "replace"}));
    }

    // zenity missing: the prompt; without a prompt, a cancel.
    ZenityDialogs missing(prompt, "korvath-no-such-program");
    EXPECT_EQ(missing.pick_folder("t"), std::filesystem::path("/from/prompt"));
    ZenityDialogs alone(nullptr, "korvath-no-such-program");
    EXPECT_FALSE(alone.pick_folder("t"));
    EXPECT_FALSE(alone.confirm_replace("/x"));
}

TEST_F(StandIn, SystemDialogsAreZenityOnlyWithADisplay) {
    auto prompt = std::make_shared<Recorder>();
    {
        ScopedEnv display("DISPLAY", ":99");
        // The temporary shared_ptr lives until the end of the full expression, so the raw pointer
        // is still valid for the cast.
        EXPECT_NE(dynamic_cast<ZenityDialogs*>(make_system_dialogs(prompt).get()), nullptr);
    }
    ScopedEnv display("DISPLAY", nullptr);
    ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
    // Compares pointers: without a display the prompt itself comes back, not a wrapper round it.
    EXPECT_EQ(make_system_dialogs(prompt), prompt);
    EXPECT_NE(dynamic_cast<NoDialogs*>(make_system_dialogs(nullptr).get()), nullptr);
}

TEST(RunAndCapture, ReportsTheExitStatusOutputAndAFailedStart) {
    const Result<ProcessOutput> ok = run_and_capture(Args{"sh", "-c", "printf 'a\\nb'; exit 3"});
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(ok->exit_code, 3);
    EXPECT_EQ(ok->out, "a\nb");
    // $$ is the shell's own process id, so it dies by a signal and has no exit status; that is
    // reported as -1 in a successful result, unlike a program that could not be started, which
    // gives an error.
    const Result<ProcessOutput> killed = run_and_capture(Args{"sh", "-c", "kill -9 $$"});
    ASSERT_TRUE(killed.ok());
    EXPECT_EQ(killed->exit_code, -1);
    const Result<ProcessOutput> missing = run_and_capture(Args{"korvath-no-such-program"});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "starting korvath-no-such-program: No such file or directory");
}

// An editor that must stop while a dialog is open ends the dialog as well; with none
// running there is nothing to signal.
TEST(RunAndCapture, TheProgramWaitedForCanBeSignalledFromAnotherThread) {
    EXPECT_FALSE(signal_running_child_process(SIGTERM));
    std::optional<Result<ProcessOutput>> result;
    std::thread dialog([&] { result = run_and_capture(Args{"sleep", "60"}); });
    const auto started = std::chrono::steady_clock::now();
    bool signalled = false;
    // The child may not be running yet when the first signal is tried, so the loop retries every 5
    // ms until one is delivered or 20 s have passed.
    while (!signalled && std::chrono::steady_clock::now() - started < std::chrono::seconds{20}) {
        signalled = signal_running_child_process(SIGTERM);
        if (!signalled) std::this_thread::sleep_for(std::chrono::milliseconds{5});
    }
    // The other thread writes result, so it may be read only after this join.
    dialog.join();
    EXPECT_TRUE(signalled);
    ASSERT_TRUE(result && result->ok());
    EXPECT_EQ((*result)->exit_code, -1) << "ended by the signal";
    // The limit lies above the 20 s of retries and below the 60 s sleep, so a sleep that ran its
    // full length fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds{30});
    EXPECT_FALSE(signal_running_child_process(SIGTERM)) << "withdrawn once it ended";
}

TEST(FakeDialogsScript, AnswersInOrderAndLogsEveryQuestion) {
    FakeDialogs fake;
    // One queue serves the open, save and folder questions in order: "/a", then a cancel, then
    // nothing left. The replace questions draw on their own queue, where running out means no.
    fake.answers = {std::filesystem::path("/a"), std::nullopt};
    fake.replace_answers = {true};
    EXPECT_EQ(fake.open_file(std::vector<FileFilter>{{"Image", {"png"}}}), std::filesystem::path("/a"));
    EXPECT_FALSE(fake.save_file("T", "n.zip", {}));
    EXPECT_FALSE(fake.pick_folder("F")) << "the script ran out: a cancel";
    EXPECT_TRUE(fake.confirm_replace("/r"));
    EXPECT_FALSE(fake.confirm_replace("/r"));
    // Questions asked after a queue ran out are logged too: three for paths and two for replacing.
    // An ASSERT, because the lines below index up to 4.
    ASSERT_EQ(fake.calls.size(), 5u);
    EXPECT_EQ(fake.calls[0].filters[0].name, "Image");
    EXPECT_EQ(fake.calls[1].title, "T");
    EXPECT_EQ(fake.calls[1].default_name, "n.zip");
    EXPECT_EQ(fake.calls[2].kind, FakeDialogs::Kind::Folder);
    EXPECT_EQ(fake.calls[4].path, std::filesystem::path("/r"));
}

}  // namespace
}  // namespace korvath
