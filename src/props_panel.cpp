/*
 * Draws the props controls with ImGui and turns clicks into tool state or click edits of the
 * document. show_props_section runs each frame: tool row, model pop-up, import button, then the
 * block of the selected prop. The two pop-up bodies know nothing of the App; they write into a
 * string or optional handed to them. For the model that is app.prop_model itself, while the image
 * is a working copy that is committed only when it differs from the document.
 */
#include "props_panel.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <imgui.h>

#include "actions.hpp"
#include "panel_widgets.hpp"
#include "picking.hpp"
#include "props.hpp"

namespace korvath {

namespace {

const FileFilter kGltfFilter{"glTF", {"gltf", "glb"}};

// The name of the image the prop shows, "Blank" when none or when its id is gone.
std::string image_label(const std::optional<std::string>& image, std::span<const PackedImage> images) {
    if (!image) return "Blank";
    const auto it = std::find_if(images.begin(), images.end(), [&](const PackedImage& p) { return p.id == *image; });
    return it == images.end() ? "Blank" : it->name;
}

void model_combo(App& app) {
    // Built from placed props alone, so a freshly imported model shows as the combo's preview but
    // has no entry until a prop uses it.
    const std::vector<std::string> custom = custom_prop_model_ids(app.doc.props);
    if (ImGui::BeginCombo("Model", prop_model_label(app.prop_model).c_str(), ImGuiComboFlags_HeightLargest)) {
        prop_model_choices(custom, app.prop_model);
        ImGui::EndCombo();
    }
}

void selected_prop_block(App& app, std::size_t index) {
    ImGui::Separator();
    // A copy, because the model is used again after the Solid commit and a reference into
    // doc.props would rely on that edit leaving the vector in place.
    const std::string model = app.doc.props[index].model;
    ImGui::TextUnformatted(fmt::format("Prop: {}", prop_model_label(model)).c_str());

    bool solid = app.doc.props[index].solid;
    if (ImGui::Checkbox("Solid (cars collide)", &solid)) {
        commit_click_edit(app, [&](Doc& doc) { doc.props[index].solid = solid; });
    }

    if (prop_model_has_face_mesh(app, model)) {
        std::optional<std::string> image = app.doc.props[index].image;
        if (ImGui::BeginCombo("Image", image_label(image, app.doc.images).c_str())) {
            prop_image_choices(image, app.doc.images);
            ImGui::EndCombo();
        }
        // Picking the image already shown makes no edit.
        if (image != app.doc.props[index].image) {
            commit_click_edit(app, [&](Doc& doc) { doc.props[index].image = image; });
        }
    }

    // Kept last: after the deletion the index may be past the end or name another prop.
    if (ImGui::Button("Delete prop")) delete_prop(app, index);
}

}  // namespace

std::vector<std::string> custom_prop_model_ids(std::span<const Prop> props) {
    std::vector<std::string> ids = collect_custom_prop_models(props);
    // std::unique drops only neighbouring duplicates, so sorting comes first: {b, a, b} becomes
    // {a, b, b}, then {a, b}.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

bool prop_model_choices(std::span<const std::string> custom, std::string& place_model) {
    bool changed = false;
    const auto entry = [&](int n, std::string_view id, const std::string& label) {
        ImGui::PushID(n);
        const bool selected = place_model == id;
        // Selectable also reports clicks on the current entry; those must not count as a change.
        if (ImGui::Selectable(label.c_str(), selected) && !selected) {
            place_model = std::string(id);
            changed = true;
        }
        ImGui::PopID();
    };
    // One counter runs through both lists, so catalogue and custom entries never share an ImGui
    // id.
    int n = 0;
    for (const CatalogueEntry& row : PROP_CATALOGUE) entry(n++, row.id, std::string(row.label));
    // Two files of one name show one label: the ids keep the entries apart.
    for (const std::string& id : custom) entry(n++, id, prop_model_label(id));
    return changed;
}

bool prop_image_choices(std::optional<std::string>& selection, std::span<const PackedImage> images) {
    bool changed = false;
    if (ImGui::Selectable("Blank", !selection.has_value()) && selection) {
        selection.reset();
        changed = true;
    }
    for (std::size_t i = 0; i < images.size(); ++i) {
        // The position serves as the id, since two images may have the same name.
        ImGui::PushID(static_cast<int>(i));
        const bool selected = selection == images[i].id;
        if (ImGui::Selectable(images[i].name.c_str(), selected) && !selected) {
            selection = images[i].id;
            changed = true;
        }
        ImGui::PopID();
    }
    return changed;
}

void import_prop_model(App& app, const std::filesystem::path& path) {
    const std::string id = path.string();
    const Result<PropModel> model = prop_model_for(app, id);
    // Checked before anything is set, so a failed import leaves the previous model and tool in
    // place.
    if (!model) {
        report_failure(app, model.error());
        return;
    }
    app.status = fmt::format("Imported {}. Click the ground to place it.", prop_model_label(id));
    app.prop_model = id;
    app.tool = Tool::PlaceProps;
}

void show_props_section(App& app, Host&) {
    heading("Props");
    if (ImGui::Selectable(std::string(tool_label(Tool::PlaceProps)).c_str(), app.tool == Tool::PlaceProps)) {
        app.tool = Tool::PlaceProps;
    }
    model_combo(app);
    if (ImGui::Button("Import glTF\u2026")) {
        const FileFilter filters[] = {kGltfFilter};
        if (const std::optional<std::filesystem::path> path = app.dialogs->open_file(filters)) {
            import_prop_model(app, *path);
        }
    }
    // The stored index can outlive its prop, so it is checked against the current list before use.
    if (app.selected_prop && *app.selected_prop < app.doc.props.size()) {
        selected_prop_block(app, static_cast<std::size_t>(*app.selected_prop));
    }
}

}  // namespace korvath
