#pragma once
// The actions on the whole document: New, Open, Save, Save As, Undo, Redo, the two exports,
// and the command line of program start. They run on the UI thread, report through
// app.status and app.export_error, and return nothing. Their dialogs come from app.dialogs
// and block the frame until answered; only the export goes on in a job.
//
// Closing a road's loop from the 3D view is close_road_loop in actions.hpp.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "actions.hpp"
#include "app.hpp"
#include "doc.hpp"
#include "file_dialogs.hpp"

namespace korvath {

// The filters of the project and zip dialogs, and of the panels' model and image pickers.
inline const FileFilter kProjectFilter{"korvath", {"korvath"}};
inline const FileFilter kZipFilter{"Zip", {"zip"}};
inline const FileFilter kGltfFilter{"glTF", {"gltf", "glb"}};
inline const FileFilter kImageFilter{"Image", {"png", "jpg", "jpeg"}};

// Status texts.
inline constexpr std::string_view kTerrainNotReadyMessage =
    "The terrain for this track isn't loaded yet. Wait for it (or press Retry), then export.";

// The old document onto the undo list, the default document in its place, export error
// cleared, preview rebuilt. The File menu follows it with new_project_from_menu's steps.
void new_project(App& app);

// The File menu's "New": new_project, replace_document with a copy of the new document
// (edit buffers and selection follow it) and `path` forgotten, so the next Save asks.
void new_project_from_menu(App& app);

// Reads the project at `path` (as given; a relative path against the working folder).
// Success: both history lists emptied, replace_document, "Opened {path}", path kept.
// Failure: "Could not open {path}: {message}", all else untouched.
void open_project(App& app, std::filesystem::path path);

// The File menu's "Open…": the open dialog with the "korvath" filter, then open_project;
// a cancel changes nothing.
void open_project_with_dialog(App& app);

// Commits the name and tags fields, then writes the project: to `path`, or (with save_as or
// no path) to what the save dialog gives, its extension set to "korvath". When setting the
// extension names another file than the chosen one and that file exists, confirm_replace
// asks first; no is a cancel. Cancels say nothing. "Saved {target}" and path := target, or
// "Could not save {target}: {message}" with path kept.
void save_project(App& app, bool save_as);

// Undo and Redo: the current document goes onto the other list directly (no 200 cap, no
// clearing), the snapshot through replace_document, the selected road kept within the
// restored roads (min(index, max(roads, 1) - 1)). Nothing on an empty list.
void undo_edit(App& app);
void redo_edit(App& app);

// The common tail of Open, Undo, Redo and New: edit buffers from the new document, the
// document replaced, selection and drags reset, export error and edit snapshot dropped, a
// brush stroke in progress ended without an undo step (its snapshot holds the document
// replaced; the stroke paints no more until the button is pressed again), a running area
// load abandoned, failed_area cleared, preview rebuilt. Path, history, layout
// index, tool, camera, offered roads and loaded terrain stay.
void replace_document(App& app, Doc doc);

// Commits the name and tags fields; refuses while the terrain is not the document's (or an
// area load runs) with kTerrainNotReadyMessage in status and export_error (after a failed
// area load, that load's failure text instead: terrain_refusal); does nothing
// while an export runs; refuses on the first error check ("Fix the errors under Checks
// before exporting: {}" in status, the message alone in export_error). Then asks for the
// target (zip: the save dialog "Export track as zip" with "{sanitized name}.zip", its
// extension set to "zip" under the rule of save_project; folder: "Export track into
// folder"), bumps the document's version (no undo step, no rebuild) and starts the export
// job. A cancel says nothing and keeps the version.
void export_track(App& app, bool zip);

// The "--look" value: pieces split at ",", each trimmed and read whole as a 32-bit float
// (a leading "+" allowed), reading stopping at the first piece that is no finite number.
// Exactly five numbers set the camera: target (a, 0, b), distance c, yaw d, pitch e, as
// given. Returns whether it did.
bool apply_look(App& app, std::string_view value);

// The program's arguments after its own name, left to right: "--look" takes the next
// argument as its value (apply_look; a "--look" at the end is ignored); every other
// argument, one starting with "-" too, is a project path for open_project, as given.
void apply_command_line(App& app, std::span<const std::string> args);

}  // namespace korvath
