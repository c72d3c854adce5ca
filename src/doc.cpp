/*
 * Implements document equality, defaults, version texts and the undo history. Equality decides
 * whether a finished gesture becomes an undo step. New steps enter through push_undo_snapshot,
 * which caps the undo list and empties redo; undo and redo then only move documents between the
 * two lists and the live one.
 */
#include "doc.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace korvath {

bool PackedImage::operator==(const PackedImage& o) const {
    if (id != o.id || name != o.name) return false;
    // The same handle, or two null ones, settles it without reading the bytes. After this line at
    // most one side can be null, and then the images differ.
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
    // The fallback takes the document's pit count, not Layout's own 8: a document with 12 pits
    // yields 12.
    l.pits = doc.pits;
    l.pit_lane = true;
    return l;
}

namespace {

// The value of an unsigned 32-bit decimal: an optional single "+", then one or more ASCII
// digits, at most 4294967295.
std::optional<std::uint64_t> version_number(std::string_view t) {
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (const char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
        if (n > UINT32_MAX) return std::nullopt;  // stops before n * 10 could overflow
    }
    return n;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
    std::int32_t begin = -1, end = 0;  // of the first and past the last other character
    for (std::int32_t i = 0; i < length;) {
        const std::int32_t at = i;
        UChar32 c = 0;
        // U8_NEXT moves i past the whole character and gives a negative c for a malformed
        // sequence, which the test below therefore keeps as text.
        U8_NEXT(s, i, length, c);
        if (c >= 0 && u_isUWhiteSpace(c)) continue;
        if (begin < 0) begin = at;
        // Moves on at each character that is not white space, so inner spaces survive: " a b "
        // ends with begin 1 and end 4, giving "a b".
        end = i;
    }
    if (begin < 0) return {};
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string bump_version(std::string_view version) {
    const std::string_view t = trim_unicode_space(version);
    // Only the part after the last dot counts. If it is no number, the text falls through to the
    // cases below: "1.2.x" has no number at its end or as a whole and becomes "1.2.x.1".
    if (const std::size_t dot = t.rfind('.'); dot != std::string_view::npos) {
        if (const std::optional<std::uint64_t> n = version_number(t.substr(dot + 1))) {
            return fmt::format("{}.{}", t.substr(0, dot), *n + 1);
        }
    }
    if (t.empty()) return "1.0";
    if (const std::optional<std::uint64_t> n = version_number(t)) return fmt::format("{}", *n + 1);
    return fmt::format("{}.1", t);
}

// The copy constructor already shares the layers and image texts (they are shared_ptr);
// this function names the intent at the call sites.
Doc clone_doc(const Doc& doc) { return doc; }

void push_undo_snapshot(UndoHistory& history, Doc snapshot) {
    history.redo.clear();
    // Read before the append: a list of 200 grows to 201 and then loses its oldest entry, ending
    // at 200 again.
    const bool was_full = history.undo.size() >= kMaxUndoSteps;
    history.undo.push_back(std::move(snapshot));
    if (was_full) history.undo.erase(history.undo.begin());
}

bool push_undo_if_changed(UndoHistory& history, Doc snapshot, const Doc& current) {
    if (snapshot == current) return false;
    push_undo_snapshot(history, std::move(snapshot));
    return true;
}

namespace {

// The last snapshot of `from` becomes the live document, which goes onto `to`.
bool swap_in_last(std::vector<Doc>& from, std::vector<Doc>& to, Doc& live) {
    if (from.empty()) return false;
    // Taken out before `live` is overwritten. One document leaves a list and one joins the other,
    // so their total stays the same; as a new step empties redo, redoing cannot push the undo list
    // past its cap.
    Doc taken = std::move(from.back());
    from.pop_back();
    to.push_back(std::move(live));
    live = std::move(taken);
    return true;
}

}  // namespace

bool undo(UndoHistory& history, Doc& live) { return swap_in_last(history.undo, history.redo, live); }

bool redo(UndoHistory& history, Doc& live) { return swap_in_last(history.redo, history.undo, live); }

}  // namespace korvath
