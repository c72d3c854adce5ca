#include "doc.hpp"

#include <utility>

namespace korvath {

bool PackedImage::operator==(const PackedImage& o) const {
    if (id != o.id || name != o.name) return false;
    if (data == o.data) return true;
    if (!data || !o.data) return false;
    return *data == *o.data;
}

bool Doc::operator==(const Doc& o) const {
    return meta == o.meta && roads == o.roads && terrain == o.terrain && pits == o.pits &&
           props == o.props && trees == o.trees && layers_equal(sculpt, o.sculpt) &&
           ground == o.ground && layers_equal(paint, o.paint) &&
           layers_equal(tree_density, o.tree_density) && furniture == o.furniture &&
           bridges == o.bridges && layouts == o.layouts && images == o.images &&
           auto_billboards == o.auto_billboards && night == o.night;
}

Doc default_doc() {
    Doc d;
    d.meta.version = default_meta_version();
    d.ground = default_ground_materials();
    return d;
}

Profile default_profile() { return Profile{}; }

std::array<std::string, 4> default_ground_materials() { return {"grass", "gravel", "dirt", "rock"}; }

std::string default_meta_version() { return "1.0"; }

Layout layout_by_index(const Doc& doc, std::uint64_t index) {
    if (index < doc.layouts.size()) return doc.layouts[index];
    Layout l;
    l.pits = doc.pits;
    l.pit_lane = true;
    return l;
}

// The copy constructor already shares the layers and image texts (they are shared_ptr);
// this function names the intent at the call sites.
Doc clone_doc(const Doc& doc) { return doc; }

void push_undo_snapshot(UndoHistory& history, Doc snapshot) {
    history.redo.clear();
    const bool was_full = history.undo.size() >= kMaxUndoSteps;
    history.undo.push_back(std::move(snapshot));
    if (was_full) history.undo.erase(history.undo.begin());
}

bool push_undo_if_changed(UndoHistory& history, Doc snapshot, const Doc& current) {
    if (snapshot == current) return false;
    push_undo_snapshot(history, std::move(snapshot));
    return true;
}

bool undo(UndoHistory& history, Doc& live) {
    if (history.undo.empty()) return false;
    Doc taken = std::move(history.undo.back());
    history.undo.pop_back();
    history.redo.push_back(std::move(live));
    live = std::move(taken);
    return true;
}

bool redo(UndoHistory& history, Doc& live) {
    if (history.redo.empty()) return false;
    Doc taken = std::move(history.redo.back());
    history.redo.pop_back();
    history.undo.push_back(std::move(live));
    live = std::move(taken);
    return true;
}

}  // namespace korvath
