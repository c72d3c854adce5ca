#pragma once
// A reader of a whole exported track folder as the game takes it, for tests: it works out
// from the project what the folder must hold and reads every file back, checking that the
// files hold together: the file list of every layout, model lists against kn5 files, kn5
// materials against their embedded textures, mesh names against the game's surface keys,
// dummies against the lap and the drivable surfaces under them, map.ini against map.png and
// the lap, AI lines against the lap and the pit road, cameras against the lap and the
// ground, ui_track.json against the layout, the extension configuration against the kn5
// materials and the lamps, and that every number is finite and in its range.

#include <filesystem>
#include <string>
#include <vector>

#include "doc.hpp"
#include "grid.hpp"

namespace korvath::test {

// The faults found in `track_folder`, the export of `doc` on the unsculpted `terrain`; each
// names the file and what does not hold. Empty when the folder holds together.
std::vector<std::string> check_exported_track(const std::filesystem::path& track_folder, const Doc& doc,
                                              const HeightGrid& terrain);

// The faults of a zip export against the folder export of the same project: the entries
// must be the folder's files under the track folder's name, byte for byte.
std::vector<std::string> check_zip_against_folder(const std::filesystem::path& zip,
                                                  const std::filesystem::path& track_folder);

}  // namespace korvath::test
