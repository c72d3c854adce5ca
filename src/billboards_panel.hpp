#pragma once
// The Scenery tab's billboards section: the automatic billboards switch and the images
// stored in the project: adding a PNG or JPEG file, each image's 64 x 32 thumbnail
// ("img_{id}", made once per run) with its use count, moving every use of one image to
// another, and removing one. Every change of the document is one click edit.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <imgui.h>

#include "app.hpp"
#include "host.hpp"
#include "image_codec.hpp"

namespace korvath {

// The automatic billboards switch and the images stored in the project.
void show_billboards_section(App& app, Host& host);

// The image file at `path` added to the project, named by its file name with extension
// ("image" without one): read (a regular file of at most 256 MiB), imported, appended unless
// an image of the same id is there (which keeps its name), and shown by the selected prop
// when its model has a face; one undo step and the status "Added {}. ...". A failure to
// read or import leaves the document and history alone and says "Could not add {}: {}".
void add_project_image(App& app, const std::filesystem::path& path);

// Every prop showing image `from` shows `to` instead (one undo step); the image stays.
void swap_image_uses(App& app, const std::string& from, const std::string& to);

// Every image of id `id` removed and the props showing it blanked (one undo step).
void remove_project_image(App& app, const std::string& id);

// The number of props showing image `id`.
std::uint64_t image_use_count(std::span<const Prop> props, std::string_view id);

// "on {} billboard{}": the plural unless the count is exactly 1.
std::string image_use_caption(std::uint64_t count);

// The thumbnail's pixels: the stored image decoded (its placeholder when damaged) and
// scaled to exactly 64 x 32.
Rgba8Image image_thumbnail_pixels(const PackedImage& image);

// The image's thumbnail from app.thumbnails, made and uploaded on its first request.
ImTextureID image_thumbnail(App& app, Host& host, const PackedImage& image);

// The first row of an image's entry: the thumbnail at 64 x 32, beside its caption.
void show_image_thumbnail_row(ImTextureID thumbnail, const PackedImage& image, std::uint64_t count);
// The image's name and, dimmed, its use caption.
void show_image_caption(const PackedImage& image, std::uint64_t count);

// The second row: the "Swap to…" combo (id salted with "swap" and the image's id) and the
// "Remove" button, applied at once.
void show_image_actions_row(const PackedImage& image, std::span<const PackedImage> images, App& app);

// The swap pop-up's buttons: the name of every other image in list order; a click picks
// its id. True when one was picked.
bool swap_image_choices(std::span<const PackedImage> images, std::string_view current,
                        std::optional<std::string>& picked);

}  // namespace korvath
