/*
 * Draws the images stored in a document and applies the user's choices to it. The section walks a
 * copy of the image list and builds two rows per image, while buttons and combos only record what
 * was clicked; the change is made after the widget is finished. Images and props are tied together
 * by id alone: a prop holds an optional image id, so adding, swapping, removing and counting all
 * compare ids. Thumbnails live outside the document in app.thumbnails, under a key made from the
 * same id.
 */
#include "billboards_panel.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "actions.hpp"
#include "gltf.hpp"
#include "images.hpp"
#include "notation.hpp"
#include "panel_widgets.hpp"
#include "props.hpp"

namespace korvath {

namespace {

const FileFilter kImageFilter{"Image", {"png", "jpg", "jpeg"}};
constexpr std::uint32_t kThumbWidth = 64, kThumbHeight = 32;

// The file name with its extension as text, bytes that are not UTF-8 replaced.
std::string image_name_of(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    if (name.empty()) return "image";
    // The limit is the largest size_t, so the name is never shortened; the call is here for its
    // replacement of bad bytes.
    return cut_message(name, std::numeric_limits<std::size_t>::max());
}

// Refers to the item submitted last, so call it directly after the widget it describes.
void hover_text(const char* text) {
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", text);
}

}  // namespace

void add_project_image(App& app, const std::filesystem::path& path) {
    const std::string name = image_name_of(path);
    const Result<std::vector<std::uint8_t>> bytes = read_model_file(path);
    if (!bytes) {
        report_failure(app, fmt::format("Could not add {}: {}", name, bytes.error()));
        return;
    }
    Result<PackedImage> image = import_user_image(name, *bytes);
    if (!image) {
        report_failure(app, fmt::format("Could not add {}: {}", name, image.error()));
        return;
    }
    std::optional<std::size_t> target;
    // The selection is an index, so it is checked against the current prop count before it is used
    // to read a prop.
    if (app.selected_prop && *app.selected_prop < app.doc.props.size() &&
        prop_model_has_face_mesh(app, app.doc.props[*app.selected_prop].model)) {
        target = static_cast<std::size_t>(*app.selected_prop);
    }
    // Copied first because the edit below may move the whole image away and still needs the id for
    // the prop.
    const std::string id = image->id;
    commit_click_edit(app, [&](Doc& doc) {
        const bool known = std::any_of(doc.images.begin(), doc.images.end(), [&](const PackedImage& p) { return p.id == id; });
        if (!known) doc.images.push_back(std::move(*image));
        if (target) doc.props[*target].image = id;
    });
    app.status = fmt::format("Added {}. Place a billboard or banner, or pick it for a selected one.", name);
}

void swap_image_uses(App& app, const std::string& from, const std::string& to) {
    commit_click_edit(app, [&](Doc& doc) {
        for (Prop& p : doc.props) {
            // A prop without an image compares unequal to any string, so blank props stay blank.
            if (p.image == from) p.image = to;
        }
    });
}

// `id` must not refer into the document's own image list: erasing shifts the elements before the
// loop over the props reads it.
void remove_project_image(App& app, const std::string& id) {
    commit_click_edit(app, [&](Doc& doc) {
        std::erase_if(doc.images, [&](const PackedImage& p) { return p.id == id; });
        for (Prop& p : doc.props) {
            if (p.image == id) p.image.reset();
        }
    });
}

std::uint64_t image_use_count(std::span<const Prop> props, std::string_view id) {
    return static_cast<std::uint64_t>(
        std::count_if(props.begin(), props.end(), [&](const Prop& p) { return p.image && *p.image == id; }));
}

std::string image_use_caption(std::uint64_t count) {
    // 0 gives "on 0 billboards", 1 gives "on 1 billboard".
    return fmt::format("on {} billboard{}", count, count == 1 ? "" : "s");
}

Rgba8Image image_thumbnail_pixels(const PackedImage& image) {
    // The proportions are not kept: a 512 x 512 image is squeezed to half its height.
    return resize_lanczos3(*decode_stored_image(image), kThumbWidth, kThumbHeight);
}

ImTextureID image_thumbnail(App& app, Host& host, const PackedImage& image) {
    const std::string key = fmt::format("img_{}", image.id);
    // Nothing in this panel drops an entry, so an image removed and added again under the same id
    // reuses its texture.
    if (const auto it = app.thumbnails.find(key); it != app.thumbnails.end()) return it->second;
    const ImTextureID texture = host.upload_gui_texture(image_thumbnail_pixels(image));
    app.thumbnails.emplace(key, texture);
    return texture;
}

void show_image_caption(const PackedImage& image, std::uint64_t count) {
    ImGui::TextUnformatted(image.name.c_str());
    ImGui::TextDisabled("%s", image_use_caption(count).c_str());
}

void show_image_thumbnail_row(ImTextureID thumbnail, const PackedImage& image, std::uint64_t count) {
    ImGui::Image(thumbnail, ImVec2(static_cast<float>(kThumbWidth), static_cast<float>(kThumbHeight)));
    ImGui::SameLine();
    // The group makes both caption lines one item beside the thumbnail; without it the second line
    // would start back at the left edge.
    ImGui::BeginGroup();
    show_image_caption(image, count);
    ImGui::EndGroup();
}

bool swap_image_choices(std::span<const PackedImage> images, std::string_view current,
                        std::optional<std::string>& picked) {
    bool any = false;
    for (std::size_t i = 0; i < images.size(); ++i) {
        if (images[i].id == current) continue;
        // Button ids come from their labels, and two images may share a name, so the list index
        // keeps them apart.
        ImGui::PushID(static_cast<int>(i));
        if (ImGui::Button(images[i].name.c_str())) {
            picked = images[i].id;
            any = true;
            ImGui::CloseCurrentPopup();
        }
        ImGui::PopID();
    }
    return any;
}

void show_image_actions_row(const PackedImage& image, std::span<const PackedImage> images, App& app) {
    std::optional<std::string> picked;
    ImGui::PushID("swap");
    ImGui::PushID(image.id.c_str());
    if (ImGui::BeginCombo("##swap", "Swap to\u2026")) {
        swap_image_choices(images, image.id, picked);
        ImGui::EndCombo();
    }
    ImGui::PopID();
    ImGui::PopID();
    if (picked) swap_image_uses(app, image.id, *picked);
    ImGui::SameLine();
    ImGui::PushID(image.id.c_str());
    // The click is kept in a variable so that the tooltip still follows its button and the id is
    // popped before the document changes.
    const bool remove = ImGui::SmallButton("Remove");
    hover_text("Billboards showing it go blank");
    ImGui::PopID();
    if (remove) remove_project_image(app, image.id);
}

void show_billboards_section(App& app, Host& host) {
    heading("Billboards");
    // The checkbox writes to this local, so the document itself changes only inside the edit.
    bool automatic = app.doc.auto_billboards;
    if (ImGui::Checkbox("Along the main straight and before braking zones", &automatic)) {
        commit_click_edit(app, [&](Doc& doc) { doc.auto_billboards = automatic; });
    }
    hover_text("Placed from the track, facing the cars coming, cycling through these images");
    const bool add = ImGui::Button("Add image\u2026");
    hover_text("Any PNG or JPEG; it is stored in the track file");
    if (add) {
        const FileFilter filters[] = {kImageFilter};
        if (const std::optional<std::filesystem::path> path = app.dialogs->open_file(filters)) {
            add_project_image(app, *path);
        }
    }
    // A copy: the rows below may change the document's list while it is drawn.
    const std::vector<PackedImage> images = app.doc.images;
    for (std::size_t i = 0; i < images.size(); ++i) {
        const PackedImage& image = images[i];
        ImGui::PushID(static_cast<int>(i));
        // Counted from the live props, not a copy, so a swap made in an earlier row can already
        // show here.
        const std::uint64_t count = image_use_count(app.doc.props, image.id);
        show_image_thumbnail_row(image_thumbnail(app, host, image), image, count);
        show_image_actions_row(image, images, app);
        ImGui::PopID();
    }
}

}  // namespace korvath
