#pragma once
// The material picker of the side panel (a thumbnail of the current material and a combo
// box with its label, whose pop-up lists the library's materials of the categories the
// caller asks for) and the layout list of the layouts section's combo box.
//
// Thumbnails are the materials' colour images scaled to 40 x 40, uploaded once per name
// through the host and kept in App.thumbnails under "thumb_{name}" for the whole run.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <imgui.h>

#include "app.hpp"
#include "assets.hpp"
#include "host.hpp"

namespace korvath {

inline constexpr std::uint32_t kThumbnailSide = 40;

// The categories of the ground layers' pickers and of a road's surface.
inline constexpr MaterialCategory kGroundThenRoad[] = {MaterialCategory::Ground, MaterialCategory::Pavement};
inline constexpr MaterialCategory kRoadOnly[] = {MaterialCategory::Pavement};

// `image` scaled to side x side (per channel, linear); a malformed image gives the
// placeholder scaled the same way.
Rgba8Image thumbnail_image(const Rgba8Image& image, std::uint32_t side = kThumbnailSide);

// The GUI texture of material `name`'s thumbnail: App.thumbnails["thumb_{name}"], made on
// first use from texture_by_name (the fallback image for names outside the library). A
// host that refuses the upload gives a null id, which is kept too (drawn as nothing).
ImTextureID material_thumbnail(App& app, Host& host, std::string_view name);

// One row of the list: the thumbnail at 28 x 28, then a selectable with the row's label,
// selected when its name is `current`. A click writes the row's name into `result` (also
// the current one).
void show_material_choice_row(ImTextureID thumbnail, const MaterialEntry& row, std::string_view current,
                              std::optional<std::string>& result);

// The rows of `categories`, category by category in the order given, each in table order
// (a category listed twice lists its rows twice).
void material_choices(App& app, Host& host, std::span<const MaterialCategory> categories, std::string_view current,
                      std::optional<std::string>& result);

// The picker in one row: the thumbnail at 20 x 20, then a combo box identified by
// `id_salt` whose closed text is the material's label (the name itself outside the
// library). Returns the name picked in this frame when it differs from `current`.
std::optional<std::string> show_material_picker(App& app, Host& host, const char* id_salt, std::string_view current,
                                                std::span<const MaterialCategory> categories);

// A selectable per layout name, the one at `current` selected; a click on another sets
// `current` and returns true (a click on the selected one changes nothing).
bool layout_choices(std::span<const std::string> names, std::uint64_t& current);

}  // namespace korvath
