/*
 * Turns the application's state into menu entries, draws them and carries out the clicked one.
 * Each frame the menu bar passes one builder function per menu to a shared drawing template, which
 * calls the builder again before every entry and runs the action as soon as its item reports a
 * click. Actions are plain enum values, mapped to calls or flag flips in a single switch. Labels
 * and shortcuts travel as views and reach ImGui as C strings, so they have to point at terminated
 * text that outlives the frame.
 */
#include "menus.hpp"

#include <span>

#include "doc_actions.hpp"
#include "jobs.hpp"
#include "preview.hpp"

namespace korvath {

namespace {

// Formatted once: the entries hand out views of them every frame.
const std::string& save_text() {
    // A function-local static is built on the first call and stays at the same address, so views
    // of it held in entries do not dangle.
    static const std::string text = format_shortcut(kSaveShortcut);
    return text;
}
const std::string& undo_text() {
    static const std::string text = format_shortcut(kUndoShortcut);
    return text;
}
const std::string& redo_text() {
    static const std::string text = format_shortcut(kRedoShortcut);
    return text;
}

MenuEntry entry(std::string_view label, MenuAction action) {
    MenuEntry e;
    e.label = label;
    e.action = action;
    return e;
}

MenuEntry check_box(std::string_view label, MenuAction action, bool checked) {
    MenuEntry e = entry(label, action);
    e.check_box = true;
    e.checked = checked;
    return e;
}

// N is deduced from the builder's return type, so the loop bound always matches the array the
// builder fills.
template <std::size_t N>
void show_menu(App& app, Host& host, const char* title, std::array<MenuEntry, N> (*entries)(const App&)) {
    // EndMenu may be called only after BeginMenu returned true, so a closed menu leaves here.
    if (!ImGui::BeginMenu(title)) return;
    for (std::size_t i = 0; i < N; ++i) {
        // Made anew for each entry: one drawn after a clicked entry shows what its action
        // changed (an export started disables the other export in the same frame).
        const std::array<MenuEntry, N> now = entries(app);
        const MenuEntry& e = now[i];
        if (e.separator_before) ImGui::Separator();
        // ImGui draws no shortcut for a null pointer. data() is used as a C string here and for
        // the label, so a view cut out of a longer text would show the text beyond its end.
        const char* shortcut = e.shortcut.empty() ? nullptr : e.shortcut.data();
        if (ImGui::MenuItem(e.label.data(), shortcut, e.check_box && e.checked, e.enabled)) {
            run_menu_action(app, host, e.action);
        }
        // IsItemHovered speaks of the item drawn last, so nothing may be drawn between the
        // MenuItem and this test.
        if (e.enabled && !e.hover.empty() && ImGui::IsItemHovered()) {
            // The text is passed as an argument with its length, so a percent sign in it is not
            // taken as a format and it needs no terminator.
            ImGui::SetTooltip("%.*s", static_cast<int>(e.hover.size()), e.hover.data());
        }
    }
    ImGui::EndMenu();
}

}  // namespace

std::string format_shortcut(const Shortcut& shortcut) {
    std::string text;
    if (shortcut.ctrl) text += "Ctrl+";
    if (shortcut.alt) text += "Alt+";
    if (shortcut.shift) text += "Shift+";
    text += shortcut.key;
    return text;
}

std::array<MenuEntry, 7> file_menu_entries(const App& app) {
    // Both export entries hang on the one export_rx, so while it holds a value neither can be
    // clicked.
    const bool can_export = !app.export_rx.has_value();
    std::array<MenuEntry, 7> e{};
    e[0] = entry("New", MenuAction::New);
    e[1] = entry("New from real place\u2026", MenuAction::NewFromRealPlace);
    e[2] = entry("Open\u2026", MenuAction::Open);
    e[3] = entry("Save", MenuAction::Save);
    e[3].shortcut = save_text();
    e[4] = entry("Save As\u2026", MenuAction::SaveAs);
    e[5] = entry("Export to AC\u2026", MenuAction::ExportFolder);
    e[5].separator_before = true;
    e[5].enabled = can_export;
    e[6] = entry("Export as zip\u2026", MenuAction::ExportZip);
    e[6].enabled = can_export;
    e[6].hover = "A zip with the track folder at its root, ready to drag into Content Manager";
    return e;
}

std::array<MenuEntry, 4> view_menu_entries(const App& app) {
    std::array<MenuEntry, 4> e{};
    e[0] = check_box("Ground grid", MenuAction::ToggleGrid, app.show_grid);
    e[1] = check_box("Elevation profile", MenuAction::ToggleProfile, app.show_profile);
    e[2] = check_box("Racing line", MenuAction::ToggleRacingLine, app.show_racing_line);
    e[2].hover = "The fastest line through the corners, coloured by speed: blue slow, red fast";
    e[3] = entry("Test drive", MenuAction::TestDrive);
    e[3].shortcut = "V";
    e[3].separator_before = true;
    return e;
}

std::array<MenuEntry, 2> edit_menu_entries(const App&) {
    std::array<MenuEntry, 2> e{};
    e[0] = entry("Undo", MenuAction::Undo);
    e[0].shortcut = undo_text();
    e[1] = entry("Redo", MenuAction::Redo);
    e[1].shortcut = redo_text();
    return e;
}

void run_menu_action(App& app, Host& host, MenuAction action) {
    switch (action) {
        case MenuAction::New: new_project_from_menu(app); break;
        case MenuAction::NewFromRealPlace: app.picker_open = true; break;
        case MenuAction::Open: open_project_with_dialog(app); break;
        case MenuAction::Save: save_project(app, false); break;
        case MenuAction::SaveAs: save_project(app, true); break;
        case MenuAction::ExportFolder: export_track(app, false); break;
        case MenuAction::ExportZip: export_track(app, true); break;
        case MenuAction::ToggleGrid: app.show_grid = !app.show_grid; break;
        case MenuAction::ToggleProfile: app.show_profile = !app.show_profile; break;
        case MenuAction::ToggleRacingLine:
            // The flag flips before the rebuild, so the rebuild already finds the new value in
            // App.
            app.show_racing_line = !app.show_racing_line;
            rebuild_preview_scene(app);
            break;
        case MenuAction::TestDrive: start_test_drive(app, host); break;
        case MenuAction::Undo: undo_edit(app); break;
        case MenuAction::Redo: redo_edit(app); break;
    }
}

void show_menu_bar(App& app, Host& host) {
    show_menu(app, host, "File", &file_menu_entries);
    show_menu(app, host, "View", &view_menu_entries);
    show_menu(app, host, "Edit", &edit_menu_entries);
}

}  // namespace korvath
