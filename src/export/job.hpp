#pragma once
// The export job's own pieces: the model lists, the folder names of layouts and the choice
// of the extension configuration's file name. The export itself, export_track_folder, is
// declared with the other exports in export/track.hpp.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "doc.hpp"

namespace korvath {

// The extension configuration's place, normally, and beside a foreign file at that place.
inline constexpr std::string_view kExtConfigPath = "extension/ext_config.ini";
inline constexpr std::string_view kExtConfigOwnPath = "extension/ext_config_korvath.ini";

// One section of a model list: "[MODEL_{index}]\r\nFILE={file}\r\nPOSITION=0,0,0\r\n
// ROTATION=0,0,0\r\n".
std::string models_ini_section(std::uint64_t index, std::string_view file);

// The folder name of every layout, in order: short_file_name of the name within
// kMaxLayoutFolderName, or
// "layout_{i + 1}" when the name is blank; a name the track folder uses itself ("ai", "ui",
// "data", "skins", "texture", "extension") or a device name Windows refuses
// (is_reserved_device_name: "con", "lpt1", ...) gets "_layout"; a name an earlier layout took
// gets "_2", "_3", ... (exact comparison).
std::vector<std::string> layout_folder_names(std::span<const Layout> layouts);

// Where this export writes its extension configuration inside `track_folder`: the normal
// place unless a file is there that this program did not write (one that does not begin
// with kExtConfigSignature, or anything but a regular file: a FIFO or device is never
// opened for reading). At most the first 21 bytes are read, without blocking; a file that
// cannot be read at all counts as absent.
std::string ext_config_entry_name(const std::filesystem::path& track_folder);

}  // namespace korvath
