/*
 * Asks for a path in an ImGui window and returns it, or nothing when cancelled. ask owns the
 * prompt state and draws it through show_path_prompt once per call from the modal loop, until the
 * answer is no longer Pending. Opening, saving, picking a folder and confirming a replacement all
 * go through ask; saving repeats it until the path is free, the replacement is confirmed or the
 * user cancels.
 */
#include "path_prompt.hpp"

#include <cstdlib>
#include <system_error>

#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <imgui_stdlib.h>

namespace korvath {

// A filter "Images" with png and jpg followed by "Models" with obj gives "Images: *.png *.jpg;
// Models: *.obj"; no filters give an empty hint.
std::string filter_hint(std::span<const FileFilter> filters) {
    std::string hint;
    for (const FileFilter& f : filters) {
        if (!hint.empty()) hint += "; ";
        hint += f.name;
        hint += ":";
        for (const std::string& ext : f.extensions) hint += fmt::format(" *.{}", ext);
    }
    return hint;
}

// With home "/home/u", "~/a" becomes "/home/u/a". Another user's "~bob/a" stays as typed, and so
// does everything when home is empty.
std::string expand_home(std::string_view typed, std::string_view home) {
    const bool own = typed == "~" || typed.starts_with("~/");
    if (!own || home.empty()) return std::string(typed);
    std::string path(home);
    // "~/x" under "/" is "/x", not "//x".
    if (typed.size() > 1 && path.ends_with('/')) path.pop_back();
    // Drops the tilde but keeps the slash after it, which joins the two parts.
    path += typed.substr(1);
    return path;
}

namespace {

std::string home_folder() {
    // An empty HOME counts as unset and falls through to the user database.
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
    return {};
}

}  // namespace

PromptAnswer show_path_prompt(PathPrompt& prompt, FrameKeys& keys) {
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    ImGui::SetNextWindowPos(ImVec2{display.x * 0.5f, display.y * 0.5f}, ImGuiCond_Always, ImVec2{0.5f, 0.5f});
    // Width is 560 at most and 100 at least: a display 400 wide gives 380. Height 0 lets ImGui fit
    // the content, and the 0.5 pivot above keeps the window centred at whatever height results.
    ImGui::SetNextWindowSize(ImVec2{std::min(560.0f, std::max(display.x - 20.0f, 100.0f)), 0.0f});
    bool open = true;
    PromptAnswer answer = PromptAnswer::Pending;
    // ImGui takes the window's identity from the part starting at "###", so changing the title
    // does not make a new window.
    const std::string title = fmt::format("{}###path_prompt", prompt.title.empty() ? "Choose a file" : prompt.title);
    if (ImGui::Begin(title.c_str(), &open, ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings)) {
        ImGui::TextUnformatted("Path:");
        ImGui::SetNextItemWidth(-1.0f);
        // Focus is requested once per prompt; asking every frame would keep pulling the keyboard
        // back to the text field.
        if (!prompt.focused) {
            ImGui::SetKeyboardFocusHere();
            prompt.focused = true;
        }
        // With this flag the field returns true on Enter instead of on each change, so typing does
        // not accept the path.
        ImGuiInputTextFlags flags = ImGuiInputTextFlags_EnterReturnsTrue;
        if (prompt.read_only) flags |= ImGuiInputTextFlags_ReadOnly;
        const bool entered = ImGui::InputTextWithHint("##path", prompt.hint.c_str(), &prompt.path, flags);
        const bool ok = ImGui::Button("OK");
        ImGui::SameLine();
        const bool cancel = ImGui::Button("Cancel");
        // OK or Enter on an empty path leaves the answer Pending, so the prompt stays up.
        if ((ok || entered) && !prompt.path.empty()) answer = PromptAnswer::Ok;
        if (cancel) answer = PromptAnswer::Cancel;
    }
    // ImGui requires End even when Begin returned false, so it stands outside the block.
    ImGui::End();
    // Checked after the buttons, so Escape overrides an OK from the same frame; the close box
    // below does too.
    if (keys.pressed(Key::Escape)) {
        keys.consume(Key::Escape);
        answer = PromptAnswer::Cancel;
    }
    if (!open) answer = PromptAnswer::Cancel;
    return answer;
}

PromptDialogs::PromptDialogs(ModalLoop run_modal) : run_modal_(std::move(run_modal)) {}

std::optional<std::filesystem::path> PromptDialogs::ask(PathPrompt prompt) {
    std::optional<std::filesystem::path> chosen;
    // The callback returns true to go on and false to stop. chosen is set only on Ok, so any other
    // ending returns nullopt.
    run_modal_([&](FrameKeys& keys) {
        switch (show_path_prompt(prompt, keys)) {
            case PromptAnswer::Pending: return true;
            case PromptAnswer::Ok: chosen = std::filesystem::path(expand_home(prompt.path, home_folder())); return false;
            case PromptAnswer::Cancel: return false;
        }
        return false;
    });
    return chosen;
}

std::optional<std::filesystem::path> PromptDialogs::open_file(std::span<const FileFilter> filters) {
    return ask(PathPrompt{"Open", "", filter_hint(filters)});
}

std::optional<std::filesystem::path> PromptDialogs::save_file(std::string_view title, std::string_view default_name,
                                                              std::span<const FileFilter> filters) {
    PathPrompt prompt{title.empty() ? "Save" : std::string(title), std::string(default_name), filter_hint(filters)};
    while (true) {
        std::optional<std::filesystem::path> chosen = ask(prompt);
        if (!chosen) return std::nullopt;
        // As a native save dialog does: a file that is there is replaced only when the user
        // says so; no goes back to the path as typed. A status that cannot be read counts as
        // present.
        std::error_code ec;
        // symlink_status does not follow links, so a link whose target is gone still counts as
        // present and needs confirmation.
        const bool absent = std::filesystem::symlink_status(*chosen, ec).type() == std::filesystem::file_type::not_found;
        if (absent || confirm_replace(*chosen)) return chosen;
        // ask worked on its own copy, so the text has to be put back here. It is the expanded
        // path: "~/a" returns as "/home/u/a".
        prompt.path = chosen->string();
        prompt.focused = false;
    }
}

std::optional<std::filesystem::path> PromptDialogs::pick_folder(std::string_view title) {
    return ask(PathPrompt{title.empty() ? "Choose a folder" : std::string(title), "", "a folder"});
}

bool PromptDialogs::confirm_replace(const std::filesystem::path& path) {
    // The same prompt: OK with the path as shown replaces it, Cancel keeps the file. The path
    // cannot be edited there: a name typed into it would be dropped and the shown file replaced.
    PathPrompt prompt{fmt::format("Replace {}?", path.filename().string()), path.string(), ""};
    prompt.read_only = true;
    // Only whether a path came back matters; the path itself is dropped, since the caller already
    // holds it.
    return ask(std::move(prompt)).has_value();
}

}  // namespace korvath
