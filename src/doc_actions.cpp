/*
 * Carries out the whole-document commands by combining dialogs, project files, the undo history
 * and the export job. Open, Undo, Redo and the menu's New all end in replace_document, which
 * resets whatever refers to the old document and rebuilds the preview. Callers deal with history
 * and path themselves, as replace_document leaves both alone. Save and export first commit the
 * pending text fields and change nothing else until a target is settled.
 */
#include "doc_actions.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "export/track.hpp"
#include "jobs.hpp"
#include "preview.hpp"
#include "project_file.hpp"

namespace korvath {

namespace {

// The chosen path with its extension set to `ext`. When that names another file than the
// one the dialog returned (and so never confirmed) and that file exists, the user is asked
// first; none when they say no.
std::optional<std::filesystem::path> with_forced_extension(FileDialogs& dialogs, const std::filesystem::path& chosen,
                                                           std::string_view ext) {
    std::filesystem::path target = chosen;
    target.replace_extension(ext);
    // "lap.v2" becomes "lap.korvath", a name the dialog never showed the user, so it needs its own
    // question. An unchanged name skips it.
    if (target != chosen) {
        // A status that cannot be read counts as present: better one question too many
        // than a file replaced unasked.
        std::error_code ec;
        // symlink_status looks at the link itself, so a link whose target is gone still counts as
        // present.
        const bool absent = std::filesystem::symlink_status(target, ec).type() == std::filesystem::file_type::not_found;
        if (!absent && !dialogs.confirm_replace(target)) return std::nullopt;
    }
    return target;
}

std::string join_tags(const std::vector<std::string>& tags) {
    std::string out;
    for (std::size_t i = 0; i < tags.size(); ++i) {
        if (i > 0) out += ", ";
        out += tags[i];
    }
    return out;
}

// One "--look" piece: the whole trimmed text as a finite 32-bit float, an optional "+" in
// front. "inf", "nan" and values past the float range are no number.
std::optional<float> look_number(std::string_view piece) {
    piece = trim_unicode_space(piece);
    if (!piece.empty() && piece.front() == '+') {
        // from_chars accepts no leading "+", so it is removed here. A second sign is refused, or
        // "+-3" would be read as -3.
        piece.remove_prefix(1);
        if (!piece.empty() && (piece.front() == '-' || piece.front() == '+')) return std::nullopt;
    }
    if (piece.empty()) return std::nullopt;
    float value = 0.0f;
    const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // The end test refuses trailing text: "12m" stops at the "m". from_chars does parse "inf" and
    // "nan", hence the isfinite test.
    if (ec != std::errc{} || end != piece.data() + piece.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

template <bool Undo>
void step_history(App& app) {
    // The history works on a copy, because replace_document has to receive the restored document
    // as a value. `current` goes in as the live document, which lands on the other list, and comes
    // out as the snapshot.
    Doc current = clone_doc(app.doc);
    const bool moved = Undo ? undo(app.history, current) : redo(app.history, current);
    if (!moved) return;
    // Saved first, as replace_document sets the selection to 0.
    const std::uint64_t remembered = app.selected_road;
    replace_document(app, std::move(current));
    const std::uint64_t roads = app.doc.roads.size();
    // Road 4 remembered with 3 roads restored selects 2. The max keeps an empty list from wrapping
    // below zero and gives 0.
    app.selected_road = std::min<std::uint64_t>(remembered, std::max<std::uint64_t>(roads, 1) - 1);
}

}  // namespace

void new_project(App& app) {
    // Unlike opening a project, starting a new one can be undone.
    push_undo_snapshot(app.history, clone_doc(app.doc));
    app.doc = default_doc();
    app.export_error.reset();
    rebuild_preview_scene(app);
}

void new_project_from_menu(App& app) {
    new_project(app);
    replace_document(app, clone_doc(app.doc));
    app.path.reset();
}

void replace_document(App& app, Doc doc) {
    // The edit buffers are filled before `doc` is moved from; afterwards its texts could no longer
    // be relied on.
    app.name_edit = doc.meta.name;
    app.tags_edit = join_tags(doc.meta.tags);
    app.doc = std::move(doc);
    app.selected_road = 0;
    app.selected_point.reset();
    app.selected_prop.reset();
    app.dragging_point = false;
    app.gizmo_dragging = false;
    app.export_error.reset();
    app.edit_snapshot.reset();
    app.stroke_snapshot.reset();
    app.area_rx.reset();
    app.failed_area.reset();
    rebuild_preview_scene(app);
}

void open_project(App& app, std::filesystem::path path) {
    // Loaded into a local first, so a file that fails to load leaves the current document and its
    // history as they were.
    Result<Doc> loaded = load_doc_file(path);
    if (!loaded) {
        report_failure(app, fmt::format("Could not open {}: {}", path.string(), loaded.error()));
        return;
    }
    app.history.undo.clear();
    app.history.redo.clear();
    // The rebuild readies what the first edit of the opened project needs.
    app.rebuild_request.opened = true;
    // The flag above is set before this call because the call itself starts the rebuild.
    replace_document(app, std::move(loaded).value());
    app.status = fmt::format("Opened {}", path.string());
    // Moved last, since the status text still needs the path.
    app.path = std::move(path);
}

void open_project_with_dialog(App& app) {
    const std::array filters{kProjectFilter};
    std::optional<std::filesystem::path> chosen = app.dialogs->open_file(filters);
    if (chosen) open_project(app, std::move(*chosen));
}

void save_project(App& app, bool save_as) {
    // Runs before the document is written, so a name still being typed reaches the file.
    commit_name_edit(app);
    std::filesystem::path target;
    if (save_as || !app.path) {
        const std::array filters{kProjectFilter};
        const std::optional<std::filesystem::path> chosen = app.dialogs->save_file("", "", filters);
        if (!chosen) return;
        std::optional<std::filesystem::path> forced = with_forced_extension(*app.dialogs, *chosen, "korvath");
        if (!forced) return;
        target = std::move(*forced);
    } else {
        target = *app.path;
    }
    const Status saved = save_doc_file(target, app.doc);
    if (!saved) {
        report_failure(app, fmt::format("Could not save {}: {}", target.string(), saved.error()));
        return;
    }
    app.status = fmt::format("Saved {}", target.string());
    // Reached only after a successful write, so a failed Save As keeps the former path for the
    // next Save.
    app.path = std::move(target);
}

void undo_edit(App& app) { step_history<true>(app); }
void redo_edit(App& app) { step_history<false>(app); }

void export_track(App& app, bool zip) {
    commit_name_edit(app);
    // Tested ahead of the running-export check, so this refusal is reported even while an export
    // runs.
    if (app.area_rx || !terrain_sources_equal(app.loaded_terrain, app.doc.terrain)) {
        std::string refusal = terrain_refusal(app, kTerrainNotReadyMessage);
        app.export_error = refusal;
        report_failure(app, std::move(refusal));
        return;
    }
    if (app.export_rx) return;
    // Takes the first error in list order; warnings alone do not stop an export.
    const auto error = std::find_if(app.issues.begin(), app.issues.end(), [](const TrackIssue& i) { return i.is_error; });
    if (error != app.issues.end()) {
        report_failure(app, fmt::format("Fix the errors under Checks before exporting: {}", error->message));
        app.export_error = error->message;
        return;
    }

    std::optional<std::filesystem::path> target;
    if (zip) {
        const std::array filters{kZipFilter};
        const std::string name = fmt::format("{}.zip", track_folder_name(app.doc.meta.name));
        const std::optional<std::filesystem::path> chosen =
            app.dialogs->save_file("Export track as zip", name, filters);
        // A refused replacement leaves `target` empty just as a cancelled dialog does, and both
        // return below.
        if (chosen) target = with_forced_extension(*app.dialogs, *chosen, "zip");
    } else {
        target = app.dialogs->pick_folder("Export track into folder");
    }
    if (!target) return;

    // Bumped once a target is certain but before the job starts, so the job is started with the
    // new version: "1.9" is already "1.10" by then.
    app.doc.meta.version = bump_version(app.doc.meta.version);
    start_export_job(app, std::move(*target), zip);
}

bool apply_look(App& app, std::string_view value) {
    // Numbers are collected here and the camera is set only at the end, so a bad value never
    // leaves it half changed.
    std::array<float, 5> numbers{};
    std::size_t count = 0;
    while (true) {
        const std::size_t comma = value.find(',');
        const std::optional<float> n = look_number(value.substr(0, comma));
        // Stops reading but does not reject yet: "1,2,3,4,5,x" still sets the camera from its five
        // numbers, while "1,2,x" fails the count below.
        if (!n) break;
        // A sixth number makes the count wrong: nothing is set.
        if (count == numbers.size()) return false;
        numbers[count++] = *n;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    if (count != numbers.size()) return false;
    app.camera.target = Vec3{numbers[0], 0.0f, numbers[1]};
    app.camera.distance = numbers[2];
    app.camera.yaw = numbers[3];
    app.camera.pitch = numbers[4];
    return true;
}

void apply_command_line(App& app, std::span<const std::string> args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--look") {
            // The increment also steps over the value, which would otherwise be opened as a
            // project.
            if (i + 1 < args.size()) apply_look(app, args[++i]);
            continue;
        }
        // Several paths are opened in turn, each successful one replacing the document before it.
        open_project(app, std::filesystem::path(args[i]));
    }
}

}  // namespace korvath
