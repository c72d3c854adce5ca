#pragma once
// The file dialogs of the editor: open a file, save a file, pick a folder and ask whether an
// existing file may be replaced. Every dialog is modal: the call returns when the user has
// answered, and the frame that asked waits for it.
//
// ZenityDialogs runs the desktop's `zenity` from an argument vector (posix_spawnp, never a
// shell), so titles, names and paths reach it as they are, whatever they hold. When zenity
// cannot start or fails in another way than a cancel, the question goes to a fallback (the
// window's own path prompt); without one it counts as a cancel. FakeDialogs answers from a
// script and records every call: the null host hands it out to the tests.

#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace korvath {

// A named file-type filter: "korvath" for {"korvath"}, "glTF" for {"gltf", "glb"}.
// Extensions are written without the dot.
struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
    bool operator==(const FileFilter&) const = default;
};

class FileDialogs {
public:
    FileDialogs() = default;
    FileDialogs(const FileDialogs&) = delete;
    FileDialogs& operator=(const FileDialogs&) = delete;
    virtual ~FileDialogs();

    // An existing file to read; none when the user cancels.
    virtual std::optional<std::filesystem::path> open_file(std::span<const FileFilter> filters) = 0;
    // A file to write, starting from `default_name` (empty: none); an empty title leaves the
    // dialog's own. The path is as chosen: the caller sets the extension it needs. A chosen
    // file that exists was confirmed for replacing by the dialog itself.
    virtual std::optional<std::filesystem::path> save_file(std::string_view title, std::string_view default_name,
                                                           std::span<const FileFilter> filters) = 0;
    // A folder; none on cancel.
    virtual std::optional<std::filesystem::path> pick_folder(std::string_view title) = 0;
    // Whether the existing file at `path` may be replaced; false on cancel.
    virtual bool confirm_replace(const std::filesystem::path& path) = 0;
};

// Dialogs that cancel every question: where no dialog can be shown.
class NoDialogs final : public FileDialogs {
public:
    std::optional<std::filesystem::path> open_file(std::span<const FileFilter>) override { return std::nullopt; }
    std::optional<std::filesystem::path> save_file(std::string_view, std::string_view,
                                                   std::span<const FileFilter>) override {
        return std::nullopt;
    }
    std::optional<std::filesystem::path> pick_folder(std::string_view) override { return std::nullopt; }
    bool confirm_replace(const std::filesystem::path&) override { return false; }
};

// ---- zenity ----

// The argument vectors given to zenity, the program name first:
//   open:    zenity --file-selection [--file-filter=NAME | *.e1 *.e2]...
//   save:    zenity --file-selection --save --confirm-overwrite [--title=T] [--filename=N] [filters]
//   folder:  zenity --file-selection --directory [--title=T]
//   replace: zenity --question --no-markup --title=Replace file? --text="{}" already exists. Replace it?
// Empty titles and names are left out. The question's text is plain (no markup), so a path
// holding "<" or "&" shows as it is.
std::vector<std::string> zenity_open_arguments(std::string_view program, std::span<const FileFilter> filters);
std::vector<std::string> zenity_save_arguments(std::string_view program, std::string_view title,
                                               std::string_view default_name, std::span<const FileFilter> filters);
std::vector<std::string> zenity_folder_arguments(std::string_view program, std::string_view title);
std::vector<std::string> zenity_replace_arguments(std::string_view program, const std::filesystem::path& path);

// A finished child process: its exit status (-1 when a signal ended it) and what it wrote
// on its standard output.
struct ProcessOutput {
    int exit_code = 0;
    std::string out;
};

// Runs argv[0] (looked up on PATH) with the arguments as given, no shell, the caller's
// environment and standard input and error, and waits for it. Fails with "starting {}: {}"
// and the system's message when it cannot start. argv must not be empty.
Result<ProcessOutput> run_and_capture(std::span<const std::string> argv);

// Sends `sig` to the program a run_and_capture call is waiting for, if any; returns whether
// there was one. Any thread: an editor that must stop while a dialog is open ends the
// dialog with it. The program is never reaped while it can be named here, so the signal
// never reaches a later process that took over its id.
bool signal_running_child_process(int sig);

class ZenityDialogs final : public FileDialogs {
public:
    // `fallback` answers when zenity cannot start or fails (not on a cancel); null: those
    // count as cancels. `program` is the name or path of zenity.
    explicit ZenityDialogs(std::shared_ptr<FileDialogs> fallback = nullptr, std::string program = "zenity");

    std::optional<std::filesystem::path> open_file(std::span<const FileFilter> filters) override;
    std::optional<std::filesystem::path> save_file(std::string_view title, std::string_view default_name,
                                                   std::span<const FileFilter> filters) override;
    std::optional<std::filesystem::path> pick_folder(std::string_view title) override;
    bool confirm_replace(const std::filesystem::path& path) override;

private:
    std::shared_ptr<FileDialogs> fallback_;
    std::string program_;
};

// The dialogs of the desktop: ZenityDialogs when zenity is an executable on PATH and a
// display is set (zenity without a display exits as if cancelled), else `fallback` (or
// NoDialogs when that is null).
std::shared_ptr<FileDialogs> make_system_dialogs(std::shared_ptr<FileDialogs> fallback);

// ---- scripted dialogs for tests ----

class FakeDialogs final : public FileDialogs {
public:
    enum class Kind { Open, Save, Folder, Replace };
    struct Call {
        Kind kind = Kind::Open;
        std::string title;
        std::string default_name;
        std::vector<FileFilter> filters;
        std::filesystem::path path;  // of confirm_replace
    };

    // The answers of open_file, save_file and pick_folder, taken in order; none (or an
    // empty script) is a cancel.
    std::deque<std::optional<std::filesystem::path>> answers;
    // The answers of confirm_replace, in order; an empty script says no.
    std::deque<bool> replace_answers;
    std::vector<Call> calls;

    std::optional<std::filesystem::path> open_file(std::span<const FileFilter> filters) override;
    std::optional<std::filesystem::path> save_file(std::string_view title, std::string_view default_name,
                                                   std::span<const FileFilter> filters) override;
    std::optional<std::filesystem::path> pick_folder(std::string_view title) override;
    bool confirm_replace(const std::filesystem::path& path) override;

private:
    std::optional<std::filesystem::path> next_answer();
};

}  // namespace korvath
