#pragma once
// The Scenery tab's props section: the Place props tool, the model it places (the catalogue,
// then the custom models of placed props), glTF import, and the selected prop's solidity,
// image and removal. Every change of the document is one click edit.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app.hpp"
#include "host.hpp"

namespace korvath {

// The Place props tool, the model to place, glTF import and the selected prop.
void show_props_section(App& app, Host& host);

// The custom model ids of the props (those not in the catalogue), sorted by byte order,
// each once.
std::vector<std::string> custom_prop_model_ids(std::span<const Prop> props);

// The Model pop-up's entries: the 18 catalogue rows by label, then the custom ids by their
// display names (prop_model_label), each selected when it is `place_model`; a click on
// another entry sets `place_model`. True when it changed.
bool prop_model_choices(std::span<const std::string> custom, std::string& place_model);

// The Image pop-up's entries: "Blank" (none), then every image by name, each selected when
// it is the working `selection`; a click sets it. True when it changed.
bool prop_image_choices(std::optional<std::string>& selection, std::span<const PackedImage> images);

// The model file at `path` loaded through the App's model table (its id the path as text):
// on success the status "Imported {}. Click the ground to place it." with its display name,
// the model to place and the Place props tool; on failure the loader's text as the status,
// kept in the table so that the file is not read again. The document never changes.
void import_prop_model(App& app, const std::filesystem::path& path);

}  // namespace korvath
