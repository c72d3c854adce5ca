#pragma once
// The shell's small edits that the side panel, the 3D view and the document actions share,
// the display names of roads and layouts, and the tool keys of the 3D view.
//
// Every change of the document follows one pattern (commit_click_edit): a copy of the
// document taken before the change goes onto the undo history, the change is made, the
// last export error is cleared and the preview is rebuilt. The status bar's text is left
// alone: it stays until another message replaces it. An index past the end (a stale
// selection reaching an action from a panel) does nothing and pushes no undo step.

#include <array>
#include <optional>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "app.hpp"
#include "doc.hpp"
#include "host.hpp"
#include "preview.hpp"

namespace korvath {

// The two steps every document change shares, for the edits whose change is spread over
// several calls (a drag in the 3D view, the gizmo): the copy of the document before it
// onto the undo history, and the tail after it (export error cleared unless told not to,
// preview rebuilt).
inline void push_edit_snapshot(App& app) { push_undo_snapshot(app.history, clone_doc(app.doc)); }
inline void finish_doc_change(App& app, bool clear_export_error = true) {
    if (clear_export_error) app.export_error.reset();
    rebuild_preview_scene(app);
}

// A click edit (a button, a check box, a choice, placing or deleting a point or prop):
// snapshot, `change(app.doc)`, export error cleared, preview rebuilt.
template <class Change>
void commit_click_edit(App& app, Change&& change) {
    push_edit_snapshot(app);
    std::forward<Change>(change)(app.doc);
    finish_doc_change(app);
}

// What a panel widget did in this frame, read right after drawing it.
struct WidgetResponse {
    bool activated = false;    // a drag started or the field gained keyboard focus
    bool edited = false;       // the value changed
    bool deactivated = false;  // the drag stopped or the field lost keyboard focus
    bool active = false;       // being dragged or typed into
    std::uint32_t id = 0;      // the widget's ImGui id; 0 for an edit without a widget
};

// A continuous edit (a drag value or text field bound to the document), in this order
// within the frame: on activation a clone of the document goes into edit_snapshot, owned
// by the widget; on an edit `write(app.doc)`, the export error cleared (unless told not
// to: the profile's drags and tree strokes keep it) and the preview rebuilt, without an
// undo step; on its owner's deactivation the snapshot is taken out and pushed only if the
// document changed. A whole drag or spell of typing is thus at most one step.
//
// Focus that moves to a widget drawn above the one being typed into (a click, Shift+Tab)
// activates the upper widget before the lower one reports its end, later in the same
// frame: the activation pushes the snapshot still held (when the document changed), so
// the typing before is one step of its own, and the lower widget's end, not the owner of
// the new snapshot, leaves it to the upper one. An edit without a held snapshot (a widget
// activated before an undo replaced the document) is still written; its end pushes
// nothing.
template <class Write>
void commit_continuous_edit(App& app, const WidgetResponse& response, Write&& write, bool clear_export_error = true) {
    if (response.activated) {
        if (app.edit_snapshot) push_undo_if_changed(app.history, std::move(*app.edit_snapshot), app.doc);
        app.edit_snapshot = clone_doc(app.doc);
        app.edit_snapshot_owner = response.id;
    }
    if (response.edited) {
        std::forward<Write>(write)(app.doc);
        finish_doc_change(app, clear_export_error);
    }
    if (response.deactivated && app.edit_snapshot && app.edit_snapshot_owner == response.id) {
        std::optional<Doc> snapshot = std::exchange(app.edit_snapshot, std::nullopt);
        push_undo_if_changed(app.history, std::move(*snapshot), app.doc);
    }
}

// name_edit into the track name when it differs byte for byte (stored as typed, spaces
// kept); then commit_tags_edit. One undo step per field that changed.
void commit_name_edit(App& app);

// tags_edit split at ",", each piece trimmed of white space, empty pieces dropped, in order;
// stored when the list differs from the document's.
void commit_tags_edit(App& app);

// Removes prop `index` (later props move down) and clears the selected prop.
void delete_prop(App& app, std::uint64_t index);

// Appends a control point at `ground` to the selected road: 8 m wide on a pit lane, 12 m
// otherwise, no banking, no style. In a document without roads an open Main road with the
// default profile is made first (within the same undo step) and selected.
void append_point_to_selected_road(App& app, Vec3 ground);

// Closes road `index` into a loop; nothing for an index past the end.
void close_road_loop(App& app, std::uint64_t index);

// Removes road `index`; every layout drops it from its shortcuts and lowers the indices
// above it. The selection goes to road 0 without a point.
void remove_road(App& app, std::uint64_t index);

// The camera's target to the centre of the box around every control point, its distance
// to max(0.9 x the box's diagonal, 60 m); yaw and pitch kept. Non-finite positions (from a
// file) are left out; without a finite point nothing changes.
void frame_camera_on_roads(App& app);

// The layout to edit at min(index, count - 1); a document without layouts first gets
// "Full circuit" (no shortcuts, start 0, the document's pits, pit lane on). No undo step of
// its own: callers edit inside a commit.
Layout& ensure_default_layout(Doc& doc, std::uint64_t index);

// "Main road", "Pit lane" or "Shortcut {n}" (n counting the shortcuts up to this one from
// 1, in list order); "Main road" past the end.
std::string road_display_name(std::span<const Road> roads, std::uint64_t index);

// The name of layout_by_index(doc, index) as stored, or "Full circuit" when it is empty or
// only white space.
std::string layout_display_name(const Doc& doc, std::uint64_t index);

// The same written into `out`, which keeps its memory (no copy of the layout is made).
void assign_layout_display_name(const Doc& doc, std::uint64_t index, std::string& out);

// The tool buttons' labels in Tool order, the key after two blanks: "Select  (S)", ...
inline constexpr std::array<std::string_view, 8> kToolLabels = {
    "Select  (S)",  "Place points  (P)", "Pick roads  (R)",   "Place props  (O)",
    "Sketch road  (K)", "Sculpt  (T)",   "Paint ground  (B)", "Paint trees  (J)",
};
inline std::string_view tool_label(Tool tool) { return kToolLabels[static_cast<std::size_t>(tool)]; }

// The 3D view's single keys, read from the frame's keys (modifiers ignored, auto-repeat
// counted, consumed keys not seen), in this order so that with several keys the last one
// decides the tool: V sets `test_drive`; P Place points; S or Escape Select; R Pick roads
// (only with real-world roads offered); O Place props; K Sketch road; F frames the roads;
// T Sculpt; B Paint ground; J Paint trees; "[" brush radius / 1.25 (not below 3 m); "]"
// x 1.25 (not above 300 m). Call only while no widget takes typing.
void handle_tool_shortcuts(const FrameKeys& keys, bool& test_drive, App& app);

}  // namespace korvath
