#pragma once
// The menu bar: "File", "View" and "Edit", drawn each frame with ImGui's MenuItem (its own
// rule closes a menu after a click and on Escape) from a data model of entries, so that the
// texts, the order and the enabling are plain values, and the clicked entry's action runs
// within the same frame, before the later steps of the frame update.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "app.hpp"
#include "host.hpp"

namespace korvath {

// A keyboard shortcut: modifiers and one key (an upper-case letter).
struct Shortcut {
    bool ctrl = false;
    bool shift = false;
    bool alt = false;
    char key = 0;
};

inline constexpr Shortcut kSaveShortcut{true, false, false, 'S'};
inline constexpr Shortcut kUndoShortcut{true, false, false, 'Z'};
inline constexpr Shortcut kRedoShortcut{true, true, false, 'Z'};

// "Ctrl+", "Alt+", "Shift+" in that order, then the key: "Ctrl+Shift+Z".
std::string format_shortcut(const Shortcut& shortcut);

enum class MenuAction : std::uint8_t {
    New,
    NewFromRealPlace,
    Open,
    Save,
    SaveAs,
    ExportFolder,
    ExportZip,
    ToggleGrid,
    ToggleProfile,
    ToggleRacingLine,
    TestDrive,
    Undo,
    Redo,
};

// One entry of a drop-down menu.
struct MenuEntry {
    std::string_view label;
    std::string_view shortcut;  // dimmed at the entry's right end; empty: none
    MenuAction action = MenuAction::New;
    bool enabled = true;
    bool check_box = false;  // drawn with a tick when `checked`
    bool checked = false;
    bool separator_before = false;
    std::string_view hover;  // shown while hovered, only while enabled; empty: none
};

// The entries, top to bottom. The shortcut texts are those of format_shortcut (they point
// at texts kept for the program's run).
std::array<MenuEntry, 7> file_menu_entries(const App& app);
std::array<MenuEntry, 4> view_menu_entries(const App& app);
std::array<MenuEntry, 2> edit_menu_entries(const App& app);

// What a click on an entry does: New (new_project_from_menu), the real-place picker opened,
// Open (its dialog, then open_project), Save, Save As, the two exports, the three view
// switches (Racing line rebuilding the preview both ways), the test drive, Undo and Redo.
void run_menu_action(App& app, Host& host, MenuAction action);

// The three menu buttons inside the current window's menu bar (between BeginMenuBar and
// EndMenuBar), each drop-down drawn while open; a clicked entry's action runs at once, so an
// entry drawn after it already shows what it changed.
void show_menu_bar(App& app, Host& host);

}  // namespace korvath
