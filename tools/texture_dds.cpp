// Encodes, ahead of any export, the DDS files of every texture an export takes from the
// material library or the tree impostors, with the compression its kn5 material gives it,
// and writes them as one pack (see write_dds_pack) for the editor to compile in; and
// writes the twelve impostor pictures' pixels and the generated library pictures (kerbs,
// run-off, ...), which the editor would otherwise paint on first use (see
// install_tree_impostor_pixels and install_generated_texture_pixels).
//
//   korvath_texture_dds <pack file> <impostor pixels file> <generated pictures file>
//
// Both are made by the same code as at run time from the same images, so they hold the
// bytes the editor would otherwise make; the output is the same on every run.
#include <cstdio>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "assets.hpp"
#include "export/dds.hpp"
#include "export/scene.hpp"
#include "file_io.hpp"
#include "tree_models.hpp"
#include "trees.hpp"
#include "workers.hpp"

int main(int argc, char** argv) {
    using namespace korvath;
    if (argc != 4) {
        std::fprintf(stderr, "usage: korvath_texture_dds <pack file> <impostor pixels file> <generated pictures file>\n");
        return 2;
    }
    std::vector<MaterialRef> materials;
    for (const MaterialEntry& e : material_library()) materials.push_back(material_by_name(e.name));
    for (MaterialRef& m : tree_batch_materials()) materials.push_back(std::move(m));

    // One request per (name, alpha), in the order first asked for.
    std::vector<DdsRequest> requests;
    std::map<std::pair<std::string, bool>, bool> seen;
    for (DdsRequest& r : kn5_texture_requests(materials)) {
        if (seen.try_emplace({r.texture.name, r.alpha}, true).second) requests.push_back(std::move(r));
    }
    const std::vector<Result<DdsFile>> files = dds_files(requests, shared_workers());
    std::vector<DdsPackEntry> entries;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        if (!files[i]) {
            std::fprintf(stderr, "korvath_texture_dds: %s: %s\n", requests[i].texture.name.c_str(),
                         files[i].error().c_str());
            return 1;
        }
        entries.push_back({requests[i].texture.name, requests[i].alpha, *files[i]});
    }
    const std::vector<std::uint8_t> pack = write_dds_pack(entries);
    const std::span<const std::uint8_t> pack_runs[] = {pack};
    std::vector<std::span<const std::uint8_t>> pictures;
    for (const SharedImage& image : tree_impostor_cache()) pictures.emplace_back(image->pixels);
    const std::vector<std::uint8_t> painted = generated_texture_pixel_pack();
    const std::span<const std::uint8_t> painted_runs[] = {painted};
    for (const auto& [path, runs] : {std::pair(argv[1], std::span<const std::span<const std::uint8_t>>(pack_runs)),
                                     std::pair(argv[2], std::span<const std::span<const std::uint8_t>>(pictures)),
                                     std::pair(argv[3], std::span<const std::span<const std::uint8_t>>(painted_runs))}) {
        if (Status written = write_file_runs(path, runs); !written) {
            std::fprintf(stderr, "korvath_texture_dds: %s: %s\n", path, written.error().c_str());
            return 1;
        }
    }
    return 0;
}
