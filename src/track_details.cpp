/*
 * Draws the track's metadata fields. Most rows edit a copy of the document's text and pass it with
 * the widget's response to commit_continuous_edit, whose callback writes the copy back. The tags
 * differ: they live in an App buffer and are committed when the field is left.
 */
#include <array>

#include <imgui.h>
#include <imgui_stdlib.h>

#include "actions.hpp"
#include "track_tab.hpp"

namespace korvath {

namespace {

// These return references into whichever Doc they are given, so one table row serves both to read
// the current text and to write the edited one.
std::string& meta_author_field(Doc& doc) { return doc.meta.author; }
std::string& meta_country_field(Doc& doc) { return doc.meta.country; }
std::string& meta_city_field(Doc& doc) { return doc.meta.city; }

struct TextRow {
    const char* label;
    std::string& (*field)(Doc&);
};
constexpr std::array<TextRow, 3> kTextRows = {{
    {"Author", meta_author_field},
    {"Country", meta_country_field},
    {"City", meta_city_field},
}};

constexpr float kLabelColumn = 60.0f;

void row_label(const char* label) {
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(label);
    ImGui::SameLine(kLabelColumn);
    // Stretches the next item to the right edge, so the input field must be submitted straight
    // after this call.
    ImGui::SetNextItemWidth(-FLT_MIN);
}

// ImGui 1.86's multi-line field has no hint: drawn over the empty field while it is idle.
void multiline_hint(const std::string& text, const char* hint) {
    // Works on the last item's state and rectangle, so it has to follow the field with no other
    // item between.
    if (!text.empty() || ImGui::IsItemActive()) return;
    const ImVec2 at{ImGui::GetItemRectMin().x + ImGui::GetStyle().FramePadding.x,
                    ImGui::GetItemRectMin().y + ImGui::GetStyle().FramePadding.y};
    ImGui::GetWindowDrawList()->AddText(at, ImGui::GetColorU32(ImGuiCol_TextDisabled), hint);
}

}  // namespace

WidgetResponse show_labelled_text_row(const char* label, std::string& text) {
    // Each row's field is called "##text"; the label on the ID stack keeps them apart, so labels
    // must differ.
    ImGui::PushID(label);
    row_label(label);
    ImGui::InputText("##text", &text);
    const WidgetResponse r = last_item_response();
    ImGui::PopID();
    return r;
}

WidgetResponse show_tags_row(App& app) {
    row_label("Tags");
    ImGui::InputTextWithHint("##tags", "e.g. original, Italy", &app.tags_edit);
    return last_item_response();
}

WidgetResponse show_version_row(std::string& text) {
    row_label("Version");
    ImGui::InputText("##version", &text);
    const WidgetResponse r = last_item_response();
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("Goes up by one on every export");
    return r;
}

void show_track_details(App& app) {
    for (const TextRow& row : kTextRows) {
        std::string text = row.field(app.doc);
        const WidgetResponse r = show_labelled_text_row(row.label, text);
        commit_continuous_edit(app, r, [&](Doc& doc) { row.field(doc) = text; });
    }
    if (show_tags_row(app).deactivated) commit_tags_edit(app);

    std::string version = app.doc.meta.version;
    const WidgetResponse v = show_version_row(version);
    commit_continuous_edit(app, v, [&](Doc& doc) { doc.meta.version = version; });

    ImGui::TextUnformatted("Description");
    std::string description = app.doc.meta.description;
    // Three text lines plus the padding above and below: 13 px lines with 3 px padding give 45 px.
    const float rows = 3.0f * ImGui::GetTextLineHeight() + 2.0f * ImGui::GetStyle().FramePadding.y;
    ImGui::InputTextMultiline("##description", &description, ImVec2{-FLT_MIN, rows});
    const WidgetResponse d = last_item_response();
    multiline_hint(description, "Shown in Content Manager; credits are added on export");
    commit_continuous_edit(app, d, [&](Doc& doc) { doc.meta.description = description; });
}

}  // namespace korvath
