/*
 * Draws the Dear ImGui controls for a road's dressing, paint and run-off, and turns what the user
 * does into document edits. The controls work on copies of the stored values, so drawing alone
 * leaves the document as it was. After drawing, a changed copy goes back through commit_click_edit
 * for a one-off choice or commit_continuous_edit for a drag. Both take a callback that finds its
 * road or point by index and stores the whole copied value, not a single field.
 */
#include "dressing_editor.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include <fmt/format.h>
#include <imgui.h>

#include "actions.hpp"
#include "section.hpp"

namespace korvath {
namespace {

constexpr float kDragWidth = 80.0f;     // points at most
// Also the lower bound of the drag width, so an item stays usable in a narrow panel even if its
// row then overruns the line.
constexpr float kMinItemWidth = 40.0f;  // points

// Widths for a combo box and a drag value sharing the rest of the line.
struct RowWidths {
    float combo;
    float drag;
};
// The drag takes 35 % of the line within 40 .. 80 points and the combo gets what is left after the
// spacing. With 200 points free and a spacing of 8 the drag is 70 and the combo 122; with 400 they
// are 80 and 312. Call it before drawing the row's first item, since it measures from the current
// cursor position.
RowWidths combo_and_drag_widths() {
    const float avail = ImGui::GetContentRegionAvail().x;
    const float drag = std::clamp(avail * 0.35f, kMinItemWidth, kDragWidth);
    return {std::max(avail - drag - ImGui::GetStyle().ItemSpacing.x, kMinItemWidth), drag};
}

// The width of each of two items sharing the rest of the line.
float half_width() {
    return std::max((ImGui::GetContentRegionAvail().x - ImGui::GetStyle().ItemSpacing.x) * 0.5f, kMinItemWidth);
}

// The rest of the line.
float full_width() { return std::max(ImGui::GetContentRegionAvail().x, kMinItemWidth); }

template <std::size_t N>
std::string_view label_of(const std::array<std::string_view, N>& labels, std::uint8_t v) {
    // The bound check comes before the indexing, so a value past the end of the table reads
    // nothing outside it.
    return v < N ? labels[v] : std::string_view("?");
}

// One selectable entry per label, in order; clicking one writes its value.
template <class Enum, std::size_t N>
bool enum_choices(Enum& value, const std::array<std::string_view, N>& labels) {
    bool chosen = false;
    for (std::size_t i = 0; i < N; ++i) {
        // The position in the table is taken as the enum's value, so the labels must stay in enum
        // order without gaps.
        const Enum v = static_cast<Enum>(i);
        // The index as ID keeps entries apart whatever their text.
        ImGui::PushID(static_cast<int>(i));
        // The labels are compile-time text of known length; Selectable wants a C string.
        if (ImGui::Selectable(std::string(labels[i]).c_str(), value == v)) {
            // Clicking the entry that is already current also counts as chosen: true means
            // clicked, not changed.
            value = v;
            chosen = true;
        }
        ImGui::PopID();
    }
    return chosen;
}

// A caption-less combo box identified by `id` showing `preview`; `choices` fills its pop-up.
template <class Choices>
void combo(const char* id, std::string_view preview, float width, Choices&& choices) {
    ImGui::SetNextItemWidth(width);
    // EndCombo may be called only when BeginCombo returned true, that is, while the pop-up is
    // open.
    if (ImGui::BeginCombo(id, std::string(preview).c_str())) {
        choices();
        ImGui::EndCombo();
    }
}

bool same_float(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

bool same_side(const Side& a, const Side& b) {
    return a.verge == b.verge && same_float(a.verge_m, b.verge_m) && a.barrier == b.barrier &&
           same_float(a.asphalt_m, b.asphalt_m);
}

// The field a target names in `doc`, or null when the selection no longer exists.
std::optional<Style>* target_field(Doc& doc, std::uint64_t road, const DressingTarget& target) {
    // The result points into the document's own vectors, so use it at once and look it up again
    // after anything that may resize them.
    if (road >= doc.roads.size()) return nullptr;
    Road& r = doc.roads[road];
    if (!target.point) return &r.profile.style;
    return *target.point < r.points.size() ? &r.points[*target.point].style : nullptr;
}

// Puts the next item on the current line when it is `width` wide and still fits.
void same_line_if_fits(float width) {
    // Window position plus content maximum gives the right edge in screen coordinates, the same
    // space as GetItemRectMax.
    const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
    if (ImGui::GetItemRectMax().x + ImGui::GetStyle().ItemSpacing.x + width <= right) ImGui::SameLine();
}

// Adds up what ImGui lays out for a check box: a square of frame height, the inner spacing and the
// text.
float checkbox_width(const char* label) {
    return ImGui::GetFrameHeight() + ImGui::GetStyle().ItemInnerSpacing.x + ImGui::CalcTextSize(label).x;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Labels

std::string_view verge_label(Verge v) { return label_of(kVergeLabels, static_cast<std::uint8_t>(v)); }
std::string_view barrier_label(Barrier b) { return label_of(kBarrierLabels, static_cast<std::uint8_t>(b)); }
std::string_view kerb_style_label(KerbStyle k) { return label_of(kKerbStyleLabels, static_cast<std::uint8_t>(k)); }
std::string_view kerb_shape_label(KerbShape k) { return label_of(kKerbShapeLabels, static_cast<std::uint8_t>(k)); }

KerbShape shown_kerb_shape(const Style& style) {
    // kerb_raised matters only for Flat: Flat with it set shows Raised, while any other shape
    // shows as itself.
    return style.kerb_shape == KerbShape::Flat && style.kerb_raised ? KerbShape::Raised : style.kerb_shape;
}

void choose_kerb_shape(Style& style, KerbShape choice) {
    // Picking Raised while Flat plus kerb_raised is stored returns here, so the stored pair stays
    // as it is and same_style sees no edit.
    if (choice == shown_kerb_shape(style)) return;
    style.kerb_shape = choice;
    // Left set, the flag would make a newly chosen Flat show as Raised again.
    style.kerb_raised = false;
}

bool same_style(const Style& a, const Style& b) {
    return same_side(a.left, b.left) && same_side(a.right, b.right) && a.kerb == b.kerb &&
           a.kerb_raised == b.kerb_raised && a.kerb_shape == b.kerb_shape;
}

// ---------------------------------------------------------------------------------------
// Choices

bool verge_surface_choices(Verge& verge) { return enum_choices(verge, kVergeLabels); }
bool barrier_choices(Barrier& barrier) { return enum_choices(barrier, kBarrierLabels); }
bool kerb_colour_choices(KerbStyle& kerb) { return enum_choices(kerb, kKerbStyleLabels); }
bool kerb_shape_choices(KerbShape& shape) { return enum_choices(shape, kKerbShapeLabels); }

bool runoff_surface_choices(Verge& surface) {
    bool chosen = false;
    for (std::size_t i = 0; i < kRunoffSurfaces.size(); ++i) {
        // Here the index is only a place in the offered list, so the surface comes from the table,
        // not from a cast as in enum_choices.
        const Verge v = kRunoffSurfaces[i];
        ImGui::PushID(static_cast<int>(i));
        if (ImGui::Selectable(std::string(verge_label(v)).c_str(), surface == v)) {
            surface = v;
            chosen = true;
        }
        ImGui::PopID();
    }
    return chosen;
}

// ---------------------------------------------------------------------------------------
// Side editor

void show_verge_row(Side& side, std::string_view side_label, std::vector<WidgetResponse>& drags) {
    // ImGui hides the text after ## but still hashes it, so "##Left verge" and "##Right verge" are
    // separate widgets without captions.
    const std::string id = fmt::format("##{} verge", side_label);
    const RowWidths w = combo_and_drag_widths();
    combo(id.c_str(), verge_label(side.verge), w.combo, [&] { verge_surface_choices(side.verge); });
    ImGui::SameLine();
    ImGui::SetNextItemWidth(w.drag);
    drags.push_back(drag_float(fmt::format("##{} verge_m", side_label).c_str(), side.verge_m, 0.1f, 0.0f, 60.0f,
                               "%.1f m"));
}

void show_kerb_row(Style& style) {
    const float w = half_width();
    combo("##kerb", kerb_style_label(style.kerb), w, [&] { kerb_colour_choices(style.kerb); });
    ImGui::SameLine();
    // The combo edits a local copy of the shown shape; choose_kerb_shape then turns the pick into
    // the two stored fields.
    KerbShape shape = shown_kerb_shape(style);
    combo("##kerb_shape", kerb_shape_label(shape), w, [&] {
        if (kerb_shape_choices(shape)) choose_kerb_shape(style, shape);
    });
}

void show_side_editor(App& app, Style style, DressingTarget target) {
    const std::uint64_t road = app.selected_road;
    if (target_field(app.doc, road, target) == nullptr) return;

    Style edited = style;
    std::vector<WidgetResponse> drags;
    ImGui::PushID(target.point ? "point" : "road");
    // Clamped because PushID takes an int. The matching PopID below depends on the same condition,
    // which keeps the ID stack balanced.
    if (target.point) ImGui::PushID(static_cast<int>(std::min<std::uint64_t>(*target.point, INT32_MAX)));
    for (const auto& [label, side] : {std::pair<std::string_view, Side*>{"Left", &edited.left}, {"Right", &edited.right}}) {
        ImGui::TextUnformatted(label.data(), label.data() + label.size());
        show_verge_row(*side, label, drags);
        // Tested after the verge row has been drawn, so it sees a verge picked in this very frame.
        if (side->verge == Verge::AsphaltGravel) {
            ImGui::SetNextItemWidth(full_width());
            drags.push_back(drag_float(fmt::format("##{} asphalt_m", label).c_str(), side->asphalt_m, 0.1f, 0.5f,
                                       20.0f, "asphalt %.1f m, then gravel"));
        }
        const std::string id = fmt::format("##{} barrier", label);
        // The init-capture copies the pointer, as C++17 lambdas cannot capture a structured
        // binding.
        combo(id.c_str(), barrier_label(side->barrier), full_width(), [chosen = side] { barrier_choices(chosen->barrier); });
    }
    show_kerb_row(edited);
    if (target.point) ImGui::PopID();
    ImGui::PopID();

    // Captures locals by reference, so it must not outlive this call. Assigning the whole style
    // also gives one to a road or point that had none.
    const auto write = [&](Doc& doc) {
        if (std::optional<Style>* field = target_field(doc, road, target)) *field = edited;
    };
    // The release frame counts as dragging too, so the end of a drag reaches
    // commit_continuous_edit instead of becoming a click edit.
    const bool dragging = std::any_of(drags.begin(), drags.end(), [](const WidgetResponse& r) {
        return r.activated || r.active || r.deactivated;
    });
    if (dragging) {
        for (const WidgetResponse& r : drags) commit_continuous_edit(app, r, write);
    } else if (!same_style(edited, style)) {
        commit_click_edit(app, write);
    }
}

void show_road_dressing(App& app) {
    if (app.selected_road >= app.doc.roads.size()) return;
    show_side_editor(app, road_level_style(app.doc.roads[app.selected_road]), DressingTarget{});
}

// ---------------------------------------------------------------------------------------
// Paint and run-off

void show_paint_row(Paint& paint) {
    ImGui::TextUnformatted("Paint:");
    for (const auto& [label, field] : {std::pair<const char*, bool*>{"edge lines", &paint.edge_lines},
                                       {"start line", &paint.start_line},
                                       {"grid boxes", &paint.grid_boxes}}) {
        // For the first box the previous item is the "Paint:" text, so it too wraps when the line
        // is short.
        same_line_if_fits(checkbox_width(label));
        ImGui::Checkbox(label, field);
    }
}

void show_runoff_row(App& app, std::uint64_t road, Runoff copy, const Runoff& stored) {
    ImGui::PushID("runoff");
    ImGui::PushID(static_cast<int>(std::min<std::uint64_t>(road, INT32_MAX)));
    const RowWidths w = combo_and_drag_widths();
    combo("##surface", verge_label(copy.surface), w.combo, [&] { runoff_surface_choices(copy.surface); });
    ImGui::SameLine();
    ImGui::SetNextItemWidth(w.drag);
    const WidgetResponse scale = drag_float("##scale", copy.scale, 0.01f, 0.3f, 3.0f, "width × %.2f");
    const auto write = [&](Doc& doc) {
        if (road < doc.roads.size()) doc.roads[road].profile.runoff = copy;
    };
    // A surface pick takes precedence over the scale's response, so one frame does not commit the
    // same copy both ways.
    if (copy.surface != stored.surface) {
        commit_click_edit(app, write);
    } else {
        commit_continuous_edit(app, scale, write);
    }
    if (copy.surface == Verge::AsphaltGravel) {
        ImGui::SetNextItemWidth(full_width());
        // drag_float runs while the arguments are evaluated, so the copy already holds the new
        // band width when the callback is used.
        commit_continuous_edit(app, drag_float("##band", copy.asphalt_m, 0.1f, 0.5f, 20.0f, "asphalt band %.1f m"),
                               write);
    }
    ImGui::PopID();
    ImGui::PopID();
}

void show_road_paint_and_runoff(App& app) {
    const std::uint64_t road = app.selected_road;
    if (road >= app.doc.roads.size()) return;
    Paint paint = app.doc.roads[road].profile.paint;
    show_paint_row(paint);
    if (paint != app.doc.roads[road].profile.paint) {
        commit_click_edit(app, [&](Doc& doc) { doc.roads[road].profile.paint = paint; });
    }
    if (app.doc.roads[road].kind != RoadKind::Main) return;

    // A copy taken before the check box: on the frame of ticking it is still empty, so the row
    // first appears on the next frame.
    const std::optional<Runoff> runoff = app.doc.roads[road].profile.runoff;
    bool on = runoff.has_value();
    if (ImGui::Checkbox("Run-off on corners", &on)) {
        commit_click_edit(app, [&](Doc& doc) {
            doc.roads[road].profile.runoff = on ? std::optional<Runoff>(Runoff{Verge::Gravel, 1.0f, 3.0f}) : std::nullopt;
        });
    }
    // IsItemHovered asks about the last item drawn, so no other widget may come between the check
    // box and this line.
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("Widens the verge on the outside of every corner, sized for the corner's speed");
    if (runoff) show_runoff_row(app, road, *runoff, *runoff);
}

}  // namespace korvath
