#pragma once
// The data and interface files of one exported layout besides its kn5 files: the AI lines,
// the map image with the parameters that place cars on it, the replay cameras, the track
// description ui_track.json, the outline and the preview image.

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "doc.hpp"
#include "export/extras.hpp"
#include "export/track.hpp"
#include "export/track_images.hpp"
#include "grid.hpp"
#include "lap.hpp"
#include "result.hpp"

namespace korvath {

// How the lap is drawn into map.png: its box (finite positions; all 0 without any) plus
// 20 m on each side, at max(longer side / 1600, 1) metres per pixel; x_offset = 20 - min x,
// z_offset = 20 - min z (metres, before scaling).
MapParams map_params_of_lap(std::span<const RoadSample> samples);

// The text of ui_track.json: twelve members in byte order of their names, pretty-printed
// with two spaces, ": " after keys, UTF-8 kept, invalid UTF-8 replaced by U+FFFD, and a line
// feed after the closing brace. "name" is "{track} - {layout}" with several layouts.
std::string ui_track_json(const Doc& doc, const Layout& layout, const Lap& lap, bool several_layouts);

// The files of one layout, in this order, D the data folder (empty for a single layout)
// and U the interface folder: D/ai/fast_lane.ai, D/ai/pit_lane.ai (only when the layout
// uses the pit lane, the first Pit road with 2 points gives at least 2 samples and the
// layout's shortcuts leave neither end of it off the lap: pit_ends_off_lap),
// D/map.png (RGBA), D/data/map.ini, D/data/cameras.ini, U/ui_track.json, U/outline.png
// (RGBA), U/preview.png (RGB). `doc` is the resolved document, `terrain` the conformed
// heights, `preview` the meshes the preview draws. Fails with the AI or PNG writer's error.
Result<std::vector<ExportFile>> build_layout_data_files(const Doc& doc, const Layout& layout, const Lap& lap,
                                                        const HeightGrid& terrain,
                                                        std::span<const PreviewMesh> preview,
                                                        const std::filesystem::path& data_folder,
                                                        const std::filesystem::path& ui_folder,
                                                        bool several_layouts);

// Every file build_layout_data_files may make for these folders, in its order (the pit lane
// and the cameras whether or not they are made).
std::vector<std::filesystem::path> layout_data_file_paths(const std::filesystem::path& data_folder,
                                                          const std::filesystem::path& ui_folder);

// build_layout_data_files in two parts, for a caller that has the layout's files made
// while the meshes of its preview are still being built: every file but U/preview.png, in
// the same order, then U/preview.png alone. The files are those build_layout_data_files
// makes, and it is the two one after the other.
Result<std::vector<ExportFile>> build_layout_data_files_but_preview(const Doc& doc, const Layout& layout,
                                                                    const Lap& lap, const HeightGrid& terrain,
                                                                    const std::filesystem::path& data_folder,
                                                                    const std::filesystem::path& ui_folder,
                                                                    bool several_layouts);
Result<ExportFile> build_layout_preview_file(const Lap& lap, std::span<const PreviewMesh> preview,
                                             const std::filesystem::path& ui_folder);
// The same picture from the lap's frame, with the pixels of meshes drawn after `preview`
// given as their layer (render_preview_png); `behind` may be none.
Result<ExportFile> build_layout_preview_file(const PreviewFrame& frame, std::span<const PreviewMesh> preview,
                                             const PreviewLayer* behind, const std::filesystem::path& ui_folder);

}  // namespace korvath
