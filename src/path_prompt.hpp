#pragma once
// The window's own file dialog, for desktops without zenity: a modal prompt with the
// question's title, a path field holding the default name, the file filter as the field's
// hint, and OK and Cancel. The window runs it in a nested loop of frames of its own, so the
// frame that asked still waits for the answer, as a native dialog would make it.
//
// The prompt's body is a plain function of one frame, so the null host's tests drive it.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "file_dialogs.hpp"
#include "host.hpp"

namespace korvath {

// One question being asked.
struct PathPrompt {
    std::string title;  // the window's title ("Open", "Save", "Choose a folder" when none)
    std::string path;   // the field's text, starting with the default name
    std::string hint;   // shown while the field is empty: the filter ("korvath: *.korvath")
    bool focused = false;  // the field took the keyboard once
    bool read_only = false;  // the path is shown, not asked for (a question about that file)
};

enum class PromptAnswer : std::uint8_t { Pending, Ok, Cancel };

// "{name}: *.{ext} *.{ext}" for each filter, joined by "; "; empty without filters.
std::string filter_hint(std::span<const FileFilter> filters);

// A typed path with a leading "~" or "~/" put under `home`, as a shell would read it (the
// user's own folder; no folder of another user, "~name", is looked up). Anything else, or
// an empty `home`, comes back as typed.
std::string expand_home(std::string_view typed, std::string_view home);

// One frame of the prompt: a window over the middle of the display with the field and the
// two buttons. OK (or Enter in the field) with a non-empty path answers Ok; Cancel, Escape
// or the window's close button answers Cancel. Escape and Enter come from `keys`.
PromptAnswer show_path_prompt(PathPrompt& prompt, FrameKeys& keys);

// Dialogs that ask through the prompt. `run_modal` runs frames, each calling the given
// body, until the body returns false (or the window closes, which cancels).
class PromptDialogs final : public FileDialogs {
public:
    using ModalLoop = std::function<void(const std::function<bool(FrameKeys&)>& body)>;
    explicit PromptDialogs(ModalLoop run_modal);

    std::optional<std::filesystem::path> open_file(std::span<const FileFilter> filters) override;
    std::optional<std::filesystem::path> save_file(std::string_view title, std::string_view default_name,
                                                   std::span<const FileFilter> filters) override;
    std::optional<std::filesystem::path> pick_folder(std::string_view title) override;
    bool confirm_replace(const std::filesystem::path& path) override;

    // The question of one prompt, answered in the nested loop: the path (a leading "~" put
    // under $HOME, else the account's home folder), or none.
    std::optional<std::filesystem::path> ask(PathPrompt prompt);

private:
    ModalLoop run_modal_;
};

}  // namespace korvath
