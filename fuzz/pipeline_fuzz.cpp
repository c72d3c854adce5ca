// Any bytes that load as a project, taken through everything the editor and the export job
// do with a document after Open: the preview rebuild of every layout (resolve, the checks,
// the track meshes and the scene), the terrain load of its source, the terrain shaping job
// (conform, ground material, trees), a few frames of the panels on the null host, and the
// export the Export menu starts (for half the inputs, by their length), as a folder or as
// a zip, with a plain export of the folder after an export the checks refused. Nothing may crash, hang or eat memory without bound:
// run it with -timeout and -rss_limit_mb so that those are findings too.
//
// The destination holds, by the input's length, nothing, a file of the user's, an earlier
// export of the track with a file of the user's inside, or a folder of the track's name
// that is not the editor's (an earlier archive for a zip); and for some inputs a limit on
// the size of a file makes the writing fail part way, as a full disk would. An export that
// fails must leave the destination exactly as it was (and no temporary folder behind); one
// that succeeds must keep the user's files and leave no staging folder.
//
// Jobs run at once on the calling thread, so one input is one deterministic run. A Real
// terrain never reaches the network: the elevation tiles of its area are made up here
// (a gentle slope) and go through the same area, mosaic and sampling code as downloaded
// ones. Everything written goes under one temporary folder of this process, emptied after
// every input.
//
// The custom mutator (doc_mutator.hpp) mostly edits documents as documents: hostile
// numbers, degenerate and huge roads, many layouts, layers of odd shapes.
//
//   build/fuzz/fuzz/pipeline_fuzz -timeout=60 -rss_limit_mb=4096 -max_len=200000
//       <work folder> fuzz/corpus/pipeline fuzz/corpus/project_file tests/data/projects
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "app.hpp"
#include "doc_actions.hpp"
#include "doc_mutator.hpp"
#include "export/track.hpp"
#include "frame.hpp"
#include "fuzz_entry_points.hpp"
#include "geo/dem.hpp"
#include "geo/projection.hpp"
#include "geo/tiles.hpp"
#include "host_null.hpp"
#include "jobs.hpp"
#include "preview.hpp"
#include "project_file.hpp"
#include "road.hpp"
#include "terrain.hpp"

namespace fs = std::filesystem;
using namespace korvath;

namespace {

// The same steps as fetch_elevation_grid, the tiles made up instead of fetched: every
// pixel of tile (x, y) rises with x and falls with y (within 256 m), so the grid is not flat
// and the shift to the lowest height runs.
Result<HeightGrid> offline_elevation_grid(double lat, double lon, float size_m, const GeoSources&) {
    Result<std::vector<TileId>> ids = area_tiles(lat, lon, size_m, elevation_zoom, elevation_max_index);
    if (!ids) return std::move(ids).take_error();
    std::vector<ElevationTile> tiles;
    for (const TileId& id : *ids) {
        ElevationTile tile;
        tile.x = id.x;
        tile.y = id.y;
        tile.width = 256;
        tile.height = 256;
        tile.rgb.resize(256 * 256 * 3);
        for (std::size_t p = 0; p < 256 * 256; ++p) {
            tile.rgb[3 * p] = 128;  // 0 m
            tile.rgb[3 * p + 1] = static_cast<std::uint8_t>(id.x - id.y);
            tile.rgb[3 * p + 2] = static_cast<std::uint8_t>(p % 256);
        }
        tiles.push_back(std::move(tile));
    }
    return elevation_grid_from_tiles(lat, lon, size_m, std::move(tiles));
}

Result<std::vector<OsmRoad>> no_osm_roads(double, double, float, const GeoSources&) {
    return std::vector<OsmRoad>{};
}

Result<std::shared_ptr<const CarModel>> no_car(const std::optional<fs::path>&) {
    return Error{"no test drive while fuzzing"};
}

// Lives for the whole process: the host's ImGui context, and the folder that everything
// written goes into (TMPDIR points into it, for the zip export's own temporary folder).
struct Harness {
    NullHost host;
    fs::path root;
    fs::path out;   // the export's destination, emptied after every input
    fs::path temp;  // TMPDIR
    std::shared_ptr<const JobServices> services;
    bool verbose = std::getenv("KORVATH_FUZZ_VERBOSE") != nullptr;  // what each step said
};

Harness& harness() {
    static Harness* h = [] {
        auto* made = new Harness;
        const char* base = std::getenv("KORVATH_FUZZ_DIR");
        std::error_code ec;
        fs::path parent = base ? fs::path(base) : (fs::exists("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path());
        std::string tmpl = (parent / "korvath-pipeline-fuzz-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        made->root = tmpl;
        made->out = made->root / "out";
        made->temp = made->root / "tmp";
        fs::create_directories(made->out);
        fs::create_directories(made->temp);
        ::setenv("TMPDIR", made->temp.c_str(), 1);

        JobServices s = real_job_services();
        s.fetch_elevation_grid = &offline_elevation_grid;
        s.import_osm_roads = &no_osm_roads;
        s.prepare_car = &no_car;
        s.start_thread = [](JobTask task) { task(); };
        made->services = std::make_shared<const JobServices>(std::move(s));
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(harness().root, ignored);
        });
        return made;
    }();
    return *h;
}

// Everything below a folder: relative path -> "d", "f" and the bytes, or "l" and the target
// (links are not followed).
using Tree = std::map<std::string, std::string>;

Tree snapshot(const fs::path& root) {
    Tree tree;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const fs::path& p = it->path();
        const std::string rel = fs::relative(p, root, ec).string();
        const fs::file_status st = fs::symlink_status(p, ec);
        if (fs::is_symlink(st)) {
            tree[rel] = "l" + fs::read_symlink(p, ec).string();
        } else if (fs::is_directory(st)) {
            tree[rel] = "d";
        } else {
            std::ifstream in(p, std::ios::binary | std::ios::ate);
            const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
            std::string bytes(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
            in.seekg(0);
            in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            tree[rel] = (size < 0 ? "?" : "f") + bytes;
        }
    }
    return tree;
}

void print_differences(const Tree& before, const Tree& after) {
    for (const auto& [path, what] : before) {
        const auto found = after.find(path);
        if (found == after.end()) {
            std::fprintf(stderr, "  gone: %s\n", path.c_str());
        } else if (found->second != what) {
            std::fprintf(stderr, "  changed: %s\n", path.c_str());
        }
    }
    for (const auto& [path, what] : after) {
        if (!before.contains(path)) std::fprintf(stderr, "  new: %s\n", path.c_str());
    }
}

void write_file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

// The destination before the export, one of four states.
void prepare_destination(const fs::path& out, const std::string& track_folder, bool zip, std::size_t state) {
    if (state >= 1) write_file(out / "notes.txt", "the user's own file");
    if (state == 2) {
        if (zip) {
            write_file(out / "track.zip", "an earlier archive");
        } else {
            const fs::path t = out / track_folder;
            write_file(t / std::string(kExportMarker), "");
            write_file(t / "old.kn5", "an earlier kn5");
            write_file(t / "ai" / "fast_lane.ai", "earlier lines");
            write_file(t / "layout_a" / "ai" / "fast_lane.ai", "earlier lines");
            write_file(t / "layout_a" / "data" / "cameras.ini", "earlier cameras");
            write_file(t / "extension" / "ext_config.ini", "earlier settings");
            write_file(t / "skins" / "mine.txt", "the user's file inside");
            write_file(t / "readme.txt", "the user's file inside");
        }
    }
    if (state == 3) write_file(out / track_folder / "someone_elses.txt", "not made by the editor");
}

// After an export that succeeded: the user's files are as they were and nothing was left
// on the way.
bool kept_users_files(const Tree& before, const Tree& after) {
    bool ok = true;
    for (const auto& [path, what] : before) {
        const bool users = path.ends_with(".txt");
        if (users && (!after.contains(path) || after.at(path) != what)) {
            std::fprintf(stderr, "  user's file lost or changed: %s\n", path.c_str());
            ok = false;
        }
    }
    for (const auto& [path, what] : after) {
        if (path.find(".korvath-new") != std::string::npos || path.find(".korvath-old") != std::string::npos ||
            path.ends_with(".tmp")) {
            std::fprintf(stderr, "  left on the way: %s\n", path.c_str());
            ok = false;
        }
    }
    return ok;
}

bool leaves_no_zip_folder(const fs::path& temp) {
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(temp, ec)) {
        if (e.path().filename().string().starts_with("korvath-zip-")) {
            std::fprintf(stderr, "  zip export's folder left: %s\n", e.path().c_str());
            return false;
        }
    }
    return true;
}

// The largest file this process may write, as a full disk would cut it (0: no limit).
void limit_file_size(std::uint64_t bytes) {
    // Writing past the limit fails with an error rather than ending the process (libFuzzer
    // puts its own handler in place after the harness starts).
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    limit.rlim_cur = bytes == 0 ? RLIM_INFINITY : bytes;
    limit.rlim_max = RLIM_INFINITY;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::abort();
}

void empty_folder(const fs::path& folder) {
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(folder, ec)) fs::remove_all(e.path(), ec);
}

// With KORVATH_FUZZ_VERBOSE, how long each step took.
struct StepClock {
    bool on = false;
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    void lap(const char* step) {
        const auto now = std::chrono::steady_clock::now();
        if (on) std::fprintf(stderr, "%s: %.2f s\n", step, std::chrono::duration<double>(now - last).count());
        last = now;
    }
};

void frame(App& app, NullHost& host) {
    host.begin_frame();
    update(app, host);
    host.end_frame();
}

// Frames until no job is left (jobs run at once, so a few do: the area load's answer, then
// the shaping job's start and its answer).
void settle(App& app, NullHost& host) {
    for (int i = 0; i < 4; ++i) frame(app, host);
}

// What the run left, for KORVATH_FUZZ_VERBOSE: the document's size, the status, the
// resolved roads' sample counts (and with KORVATH_FUZZ_POINTS their points) and the checks.
void describe(const App& app) {
    std::fprintf(stderr, "roads %zu, layouts %zu, issues %zu, status: %s\n", app.doc.roads.size(),
                 app.doc.layouts.size(), app.issues.size(), app.status.c_str());
    const bool points = std::getenv("KORVATH_FUZZ_POINTS") != nullptr;
    for (const Road& road : app.resolved_roads) {
        std::fprintf(stderr, "  resolved road: %zu points, %zu samples\n", road.points.size(),
                     sample_road_by_arc_length(road, 1.0f).size());
        if (!points) continue;
        for (const CtrlPt& p : road.points) {
            std::fprintf(stderr, "    (%g, %g, %g) width %g bank %g\n", p.pos.x, p.pos.y, p.pos.z, p.width, p.bank_deg);
        }
    }
    for (const TrackIssue& issue : app.issues) {
        std::fprintf(stderr, "  %s%s\n", issue.is_error ? "error: " : "", issue.message.c_str());
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    harness();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    Result<Doc> loaded = load_doc_bytes(bytes);
    Harness& h = harness();
    if (!loaded) {
        if (h.verbose) std::fprintf(stderr, "not loaded: %s\n", loaded.error().c_str());
        return 0;
    }

    StepClock clock{h.verbose};
    App app = create_app(h.host);
    app.services = h.services;
    app.geo.cache_dir = h.temp / "cache";
    app.geo.elevation_url = "http://127.0.0.1:9/";
    app.geo.roads_url = "http://127.0.0.1:9";
    app.tab = SideTab::Track;
    app.show_racing_line = true;

    // Open: the document replaces the default one and the preview is rebuilt; the frames
    // load its terrain, shape it and draw the panels.
    replace_document(app, std::move(loaded).value());
    clock.lap("open");
    settle(app, h.host);
    clock.lap("terrain");
    for (SideTab tab : {SideTab::Terrain, SideTab::Scenery}) {
        app.tab = tab;
        frame(app, h.host);
    }
    app.tab = SideTab::Track;
    clock.lap("tabs");

    // The first layouts once each as the current one (the rebuild builds only that
    // layout's track; the export builds every layout).
    const std::uint64_t layouts = app.doc.layouts.size();
    for (std::uint64_t i = 1; i < layouts && i < 4; ++i) {
        app.layout_index = i;
        rebuild_preview_scene(app);
        frame(app, h.host);
    }

    clock.lap("layouts");

    // The export as the menu starts it, for half the inputs (it takes most of a run's
    // time): a folder, or a zip.
    // KORVATH_FUZZ_EXPORT=folder, zip or none decides it instead, to look into one input.
    std::size_t kind = size % 4;
    if (const char* chosen = std::getenv("KORVATH_FUZZ_EXPORT")) {
        const std::string_view c = chosen;
        kind = c == "folder" ? 0 : c == "zip" ? 1 : 2;
    }
    if (kind < 2) {
        const bool zip = kind == 1;
        const std::size_t state = (size >> 2) % 4;
        // A failure part way: the kn5 files pass the smaller limit at once, the larger one
        // lets the first files through.
        const std::uint64_t limit = std::array<std::uint64_t, 4>{0, 0, 512 << 10, 8 << 20}[(size >> 4) % 4];
        prepare_destination(h.out, track_folder_name(app.doc.meta.name), zip, state);
        const Tree before = snapshot(h.out);
        auto& dialogs = h.host.fake_dialogs();
        dialogs.answers.clear();
        dialogs.replace_answers.clear();
        dialogs.calls.clear();
        dialogs.answers.push_back(zip ? h.out / "track.zip" : h.out);
        limit_file_size(limit);
        export_track(app, zip);
        const bool started = app.export_rx.has_value();
        settle(app, h.host);
        bool failed = started && app.status.starts_with("Export failed");
        if (!started) {
            // The checks (or the terrain) refused it: the folder export on its own must
            // still answer with a message.
            const Result<fs::path> written = export_track_folder(clone_doc(app.doc), *app.base_terrain, h.out);
            if (!written && written.error().empty()) __builtin_trap();
            failed = !written;
        }
        limit_file_size(0);
        const Tree after = snapshot(h.out);
        if (h.verbose) {
            std::fprintf(stderr, "destination %zu, file size limit %llu, %s\n", state, static_cast<unsigned long long>(limit),
                         failed ? "failed" : "written");
        }
        if (failed && after != before) {
            std::fprintf(stderr, "a failed export changed the destination (%s, state %zu, limit %llu): %s\n",
                         zip ? "zip" : "folder", state, static_cast<unsigned long long>(limit), app.status.c_str());
            print_differences(before, after);
            __builtin_trap();
        }
        if (!failed && !kept_users_files(before, after)) {
            std::fprintf(stderr, "an export that succeeded lost the user's files or left its own: %s\n",
                         app.status.c_str());
            __builtin_trap();
        }
        if (!leaves_no_zip_folder(h.temp)) __builtin_trap();
        dialogs.answers.clear();
        dialogs.calls.clear();
    }
    clock.lap("export");
    if (h.verbose) describe(app);
    empty_folder(h.out);
    empty_folder(h.temp);
    return 0;
}

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned int seed) {
    return mutate_project_bytes(data, size, max_size, seed);
}
