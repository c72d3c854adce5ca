// The zip export through a folder: a folder export into a fresh temporary folder, packed
// by write_track_zip and removed (the export job writes its zip straight from its files).
#include "export/track.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "export/export_io.hpp"
#include "file_io.hpp"

namespace korvath {

namespace fs = std::filesystem;

Result<fs::path> export_track_zip_with(const FolderExport& export_folder, Doc doc, const HeightGrid& terrain,
                                       const fs::path& zip_path) {
    const std::string root_name = track_folder_name(doc.meta.name);
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
    const std::string name = fmt::format("korvath-zip-{}-{}", ::getpid(), ns);
    std::error_code ec;
    const fs::path temp_root = fs::temp_directory_path(ec);
    if (ec) return create_folder_context(Status(system_error(ec)), fs::path(name)).take_error();

    Result<fs::path> temp = create_fresh_folder(temp_root, name);
    if (!temp) return std::move(temp).take_error();
    export_io::RemoveOnExit remove_temp{*temp};  // only the folder made just now, never one that was there

    Result<fs::path> track_folder = export_folder(std::move(doc), terrain, *temp);
    if (!track_folder) return track_folder;
    if (Status s = write_track_zip(*track_folder, root_name, zip_path); !s) return std::move(s).take_error();
    return zip_path;
}

}  // namespace korvath
