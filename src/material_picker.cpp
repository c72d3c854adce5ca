/*
 * Draws the material picker of the side panel and the list of layout names. The picker shows the
 * current material's thumbnail and a combo box; while the box is open, each row asks the same
 * thumbnail function for its texture, so an image is scaled and uploaded once per name and then
 * found in App's thumbnail map. A click travels back as an optional name: the row writes it, the
 * list passes it through, and the picker drops it when it equals the current one. The ImGui id
 * pushes and pops have to stay balanced on every path.
 */
#include "material_picker.hpp"

#include <fmt/format.h>
#include <stb_image_resize.h>

#include "panel_widgets.hpp"

namespace korvath {

Rgba8Image thumbnail_image(const Rgba8Image& image, std::uint32_t side) {
    const std::uint64_t w = image.width, h = image.height;
    // The sides are held in 64 bits and bounded before the multiplication, so the byte count
    // compared with pixels.size() is not a wrapped 32-bit product. A zero side fails here and is
    // never handed to the resizer.
    const bool well_formed = w > 0 && h > 0 && w <= max_image_side && h <= max_image_side &&
                             image.pixels.size() == w * h * 4;
    const Rgba8Image source = well_formed ? image : magenta_placeholder();
    Rgba8Image out;
    out.width = side;
    out.height = side;
    // The resizer writes into memory it does not own or grow, so the output needs its full size
    // first: side 40 takes 40 * 40 * 4 = 6400 bytes.
    out.pixels.resize(std::size_t{side} * side * 4);
    const int ok = stbir_resize_uint8_generic(source.pixels.data(), int(source.width), int(source.height), 0,
                                              out.pixels.data(), int(side), int(side), 0, 4, STBIR_ALPHA_CHANNEL_NONE, 0,
                                              STBIR_EDGE_CLAMP, STBIR_FILTER_DEFAULT, STBIR_COLORSPACE_LINEAR, nullptr);
    if (!ok) return filled_image(side, side, 255, 0, 255, 255);
    return out;
}

ImTextureID material_thumbnail(App& app, Host& host, std::string_view name) {
    const InlineText key("thumb_{}", name);
    if (auto it = app.thumbnails.find(key.view()); it != app.thumbnails.end()) return it->second;
    const SharedImage colour = texture_by_name(name);
    const ImTextureID id = host.upload_gui_texture(thumbnail_image(colour ? *colour : magenta_placeholder()));
    app.thumbnails.emplace(std::string(key.view()), id);
    return id;
}

void show_material_choice_row(ImTextureID thumbnail, const MaterialEntry& row, std::string_view current,
                              std::optional<std::string>& result) {
    // The name is a view without a promised terminator, so the id is hashed from its begin and end
    // pointers.
    ImGui::PushID(row.name.data(), row.name.data() + row.name.size());
    if (thumbnail) {
        ImGui::Image(thumbnail, ImVec2{28.0f, 28.0f});
    } else {
        // An empty item of the same size keeps the label in its column when there is no texture.
        ImGui::Dummy(ImVec2{28.0f, 28.0f});
    }
    ImGui::SameLine();
    const std::string label(row.label);
    if (ImGui::Selectable(label.c_str(), row.name == current, ImGuiSelectableFlags_None, ImVec2{0.0f, 28.0f})) {
        result = std::string(row.name);
    }
    ImGui::PopID();
}

void material_choices(App& app, Host& host, std::span<const MaterialCategory> categories, std::string_view current,
                      std::optional<std::string>& result) {
    int index = 0;
    for (MaterialCategory category : categories) {
        // Asking for one category at a time keeps the caller's category order in the list.
        const MaterialCategory one[] = {category};
        for (const MaterialEntry& row : materials_in_categories(one)) {
            // A category listed twice repeats its rows: each needs its own id.
            ImGui::PushID(index++);
            show_material_choice_row(material_thumbnail(app, host, row.name), row, current, result);
            ImGui::PopID();
        }
    }
}

std::optional<std::string> show_material_picker(App& app, Host& host, const char* id_salt, std::string_view current,
                                                std::span<const MaterialCategory> categories) {
    ImGui::PushID(id_salt);
    const ImTextureID thumbnail = material_thumbnail(app, host, current);
    if (thumbnail) {
        ImGui::Image(thumbnail, ImVec2{20.0f, 20.0f});
    } else {
        ImGui::Dummy(ImVec2{20.0f, 20.0f});
    }
    ImGui::SameLine();
    std::optional<std::string> result;
    const std::string closed = material_label(current);
    ImGui::SetNextItemWidth(-FLT_MIN);
    if (ImGui::BeginCombo("##material", closed.c_str(), ImGuiComboFlags_HeightLargest)) {
        material_choices(app, host, categories, current, result);
        ImGui::EndCombo();
    }
    ImGui::PopID();
    // Clicking the row already selected also fills `result`; this test turns that into no change.
    if (result && *result != current) return result;
    return std::nullopt;
}

bool layout_choices(std::span<const std::string> names, std::uint64_t& current) {
    bool changed = false;
    for (std::size_t i = 0; i < names.size(); ++i) {
        ImGui::PushID(static_cast<int>(i));
        // Selectable also returns true for a click on the selected row, hence the second test.
        if (ImGui::Selectable(names[i].c_str(), i == current) && i != current) {
            current = i;
            changed = true;
        }
        ImGui::PopID();
    }
    return changed;
}

}  // namespace korvath
