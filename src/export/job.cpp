// The export job: a project becomes every file of a track folder (kn5 scenes, model lists,
// AI lines, map, cameras, images, ui_track.json, extension configuration). The files are
// made a layout at a time and written into write_export_folder's staging folder as they are
// done, so memory stays that of one layout's scene whatever their number (the data files of
// the next few are made on the helpers meanwhile, and a layout's preview while its kn5 is
// written; the shared scene's part of every preview is drawn on the helpers as its kn5 is
// written, export/preview_layers.hpp); only when all of them exist do they take the earlier
// output's place, and a failure on the way leaves the disk as it was.

#include "export/job.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "assets.hpp"
#include "checks.hpp"
#include "export/byte_writer.hpp"
#include "export/dummies.hpp"
#include "export/extras.hpp"
#include "export/kn5.hpp"
#include "export/layout_files.hpp"
#include "export/preview_layers.hpp"
#include "export/scene.hpp"
#include "export/track.hpp"
#include "export/track_images.hpp"
#include "lap.hpp"
#include "resolve.hpp"
#include "road.hpp"
#include "terrain.hpp"
#include "track_meshes.hpp"
#include "workers.hpp"

namespace korvath {

namespace fs = std::filesystem;

namespace {

bool is_blank(std::string_view text) {
    return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

// Layouts whose data files are on their way at once: enough to keep the helpers busy with
// the layouts side by side, few enough that memory does not grow with the number of
// layouts. Only the first of them has its scene (the whole track's road meshes again).
constexpr std::size_t kLayoutsInFlight = 4;

// How far a kn5 writer may run ahead of the drawing of its meshes into the layouts' preview
// layers: about a tree cell's geometry, so that the writer seldom waits and the cells
// waiting add little to the export's peak.
constexpr std::size_t kLayerDrawingWaitBytes = std::size_t{4} << 20;

// What the second pass needs of each layout, built once in the first. Only the first
// layouts keep their lap (a lap holds a sample per metre); the others build it again
// when their turn comes.
struct LayoutRecord {
    Layout layout;
    std::optional<Lap> lap;
    std::vector<AcDummy> dummies;
    PreviewFrame frame;  // where its preview looks from
};

// One layout on its way to the disk; its scene is built when it is the next to be written.
// The tasks come last, so they are settled before what they read goes.
struct LayoutInFlight {
    std::size_t index = 0;
    Lap lap;
    std::shared_ptr<const Kn5Scene> scene;
    std::vector<ExportFile> head;  // the kn5 file and the model list, with the scene
    std::filesystem::path ui_folder;
    Task<Result<std::vector<ExportFile>>> data;  // every data file but the preview
    Task<Result<ExportFile>> preview;            // started with the scene
    Task<Status> building;                       // the scene, when made on a helper
};

// The bytes of a scene's vertex and index lists, made meshes included.
std::size_t mesh_bytes(const Kn5Scene& scene) {
    std::size_t bytes = 0;
    for (const Kn5Mesh& m : scene.meshes)
        bytes += kn5_vertices(m).size_bytes() + kn5_indices(m).size_bytes() + m.bytes;
    return bytes;
}

// The kn5 file of `scene`, made while it is written; the file keeps the scene alive. With
// `visit`, each mesh goes to it as it is written, the first time the file is made whole.
std::function<Status(const ByteSink&)> kn5_stream(std::shared_ptr<const Kn5Scene> scene, std::string root_name,
                                                  Kn5MeshVisitor visit = {}) {
    if (!visit) {
        return [scene = std::move(scene), root_name = std::move(root_name)](const ByteSink& sink) {
            return write_kn5_streamed(*scene, root_name, sink);
        };
    }
    return [scene = std::move(scene), root_name = std::move(root_name), visit = std::move(visit),
            visited = std::make_shared<bool>(false)](const ByteSink& sink) {
        if (*visited) return write_kn5_streamed(*scene, root_name, sink);
        Status written = write_kn5_streamed(*scene, root_name, sink, visit);
        *visited = written.ok();
        return written;
    };
}

// The first 21 bytes of an open regular file, or none when reading fails.
std::optional<std::string> read_head(int fd) {
    std::string head(kExtConfigSignature.size(), '\0');
    std::size_t have = 0;
    while (have < head.size()) {
        const ssize_t n = ::read(fd, head.data() + have, head.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    head.resize(have);
    return head;
}

// Where an export goes: its track folder inside `destination`, or with `zip` set, the zip
// file there (its files never written as a folder).
struct ExportTarget {
    fs::path destination;
    std::optional<fs::path> zip;
};

Result<fs::path> export_unguarded(Doc doc, const HeightGrid& unsculpted, const ExportTarget& target) {
    // 1. Everything below reads the resolved copy.
    const Doc resolved = resolve_doc(doc);
    doc = Doc{};

    // 2. The sculpted terrain.
    const HeightGrid sculpted = apply_sculpt_to_terrain(unsculpted, resolved.sculpt.get());

    // 3. The main road decides the painted markings.
    const auto main_road = std::find_if(resolved.roads.begin(), resolved.roads.end(), [](const Road& r) {
        return r.kind == RoadKind::Main && r.points.size() >= 3;
    });
    if (main_road == resolved.roads.end()) return Error{"Draw a road first (at least 3 points)."};
    const Paint paint = main_road->profile.paint;

    // 4, 5. Every layout's lap and dummies, before anything else may refuse the export.
    const std::vector<std::vector<RoadSample>> samples = sample_all_roads_1m(resolved.roads);
    const bool several = resolved.layouts.size() >= 2;
    const std::size_t layout_count = std::max<std::size_t>(1, resolved.layouts.size());
    const auto layout_failure = [several](const Layout& layout, std::string message) -> Error {
        if (several) return fail("Layout \"{}\": {}", lossy_utf8(layout.name), message);
        return Error{std::move(message)};
    };
    // 10. Folder names (used only with several layouts), chosen here already: a zip takes the
    // layouts in the order of their kn5 files in the archive (the folder names' order), so
    // that each kn5 goes into it as it is written.
    std::vector<Layout> layouts;
    for (std::size_t i = 0; i < layout_count; ++i) layouts.push_back(layout_by_index(resolved, i));
    const std::vector<std::string> folders = layout_folder_names(layouts);
    layouts.clear();
    std::vector<std::size_t> order(layout_count);
    for (std::size_t i = 0; i < layout_count; ++i) order[i] = i;
    if (target.zip) {
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return folders[a] < folders[b]; });
    }
    std::vector<std::size_t> turn_of(layout_count);
    for (std::size_t k = 0; k < layout_count; ++k) turn_of[order[k]] = k;

    std::vector<LayoutRecord> records;
    records.reserve(layout_count);
    for (std::size_t i = 0; i < layout_count; ++i) {
        LayoutRecord record{layout_by_index(resolved, i), {}, {}, {}};
        Result<Lap> lap = build_layout_lap(resolved, samples, record.layout);
        Result<std::vector<AcDummy>> dummies =
            lap ? build_ac_dummies(resolved.roads, *lap, record.layout, samples) : Result<std::vector<AcDummy>>(Error{});
        if (!lap || !dummies) return layout_failure(record.layout, !lap ? lap.error() : dummies.error());
        // As the checks refuse it, before the terrain and the meshes are built for a track of
        // 3e38 m: the AI lines would refuse it only at the end.
        if (std::optional<std::string> wide = lap_too_wide_for_ai_lines(lap->samples)) {
            return layout_failure(record.layout, std::move(*wide));
        }
        record.frame = preview_frame(lap->samples);
        if (turn_of[i] < kLayoutsInFlight) record.lap = std::move(lap).value();
        record.dummies = std::move(dummies).value();
        records.push_back(std::move(record));
    }

    // 6. The terrain conformed to the roads, in the sculpted grid's shape.
    HeightGrid terrain = sculpted;
    if (std::vector<float> heights = conform_terrain_to_roads(sculpted, resolved.roads, shared_workers());
        heights.size() == terrain.data.size())
        terrain.data = std::move(heights);

    // 7. The track folder, refused early when another program's folder is there.
    const std::string track_name = track_folder_name(resolved.meta.name);
    const fs::path track_folder = target.destination / track_name;
    if (!target.zip) {
        if (Status ours = check_track_folder_is_ours(track_folder, resolved.meta.name); !ours) {
            return std::move(ours).take_error();
        }
    }

    // 8, 9. With several layouts the shared scene comes first, built here with the helpers;
    // each layout's scene is built only once the shared one is written and gone, so the two
    // never take memory at once. Every kn5 is written straight from its scene, never held
    // whole in memory (the shared one holds the trees' merged geometry, hundreds of
    // megabytes).
    ExtConfigMaterialSets sets;
    std::shared_ptr<const Kn5Scene> shared;

    // 11. Each layout's data files but the preview (AI lines, map, cameras, outline) need no
    // scene and are made on the helpers as soon as the layout is in flight.
    const auto start_flight = [&](std::size_t i) -> Result<std::unique_ptr<LayoutInFlight>> {
        LayoutRecord& record = records[i];
        auto flight = std::make_unique<LayoutInFlight>();
        flight->index = i;
        if (record.lap) {
            flight->lap = std::move(*record.lap);
            record.lap.reset();
        } else {
            Result<Lap> lap = build_layout_lap(resolved, samples, record.layout);
            if (!lap) return layout_failure(record.layout, lap.error());
            flight->lap = std::move(lap).value();
        }
        fs::path data_folder = several ? fs::path(folders[i]) : fs::path();
        flight->ui_folder = several ? fs::path("ui") / folders[i] : fs::path("ui");
        flight->data = shared_workers().start([&resolved, &record, &terrain, several, &lap = flight->lap,
                                               data_folder = std::move(data_folder),
                                               &ui_folder = flight->ui_folder] {
            return build_layout_data_files_but_preview(resolved, record.layout, lap, terrain, data_folder, ui_folder,
                                                       several);
        });
        return flight;
    };

    // Every layout dresses the same roads: their section meshes are made for the first
    // layout and shared with the others' scenes. A single layout keeps none.
    SectionMeshCache sections;
    SectionMeshCache* const section_cache = records.size() > 1 ? &sections : nullptr;
    std::size_t scenes_built = 0;
    // The chunks of those shared meshes, worked out for the first scene that has them; each
    // entry holds its mesh, so that its address names no other meanwhile.
    std::unordered_map<const MeshData*, std::pair<std::shared_ptr<const MeshData>, std::shared_ptr<const Kn5MeshChunks>>>
        shared_chunks;
    // A layout's meshes with their chunks, worked out where they are made rather than by
    // the writer, which is the export's critical path.
    const auto plan_scene_chunks = [&shared_chunks](Kn5Scene& scene) {
        std::vector<std::size_t> wanted;
        for (std::size_t i = 0; i < scene.meshes.size(); ++i) {
            Kn5Mesh& m = scene.meshes[i];
            if (m.group != kNoKn5MeshGroup) continue;
            const auto known = m.shared ? shared_chunks.find(m.shared.get()) : shared_chunks.end();
            if (known != shared_chunks.end()) {
                m.planned = known->second.second;
            } else {
                wanted.push_back(i);
            }
        }
        shared_workers().for_each_index(wanted.size(), [&](std::size_t k) {
            Kn5Mesh& m = scene.meshes[wanted[k]];
            m.planned = kn5_mesh_chunks(kn5_vertices(m), kn5_indices(m));
        });
        for (const std::size_t i : wanted) {
            const Kn5Mesh& m = scene.meshes[i];
            if (m.shared) shared_chunks.emplace(m.shared.get(), std::pair(m.shared, m.planned));
        }
    };

    // A layout's scene and model list, made here when it is the next to be written.
    const auto build_scene = [&](LayoutInFlight& flight) -> Status {
        const LayoutRecord& record = records[flight.index];
        const std::string& folder = folders[flight.index];
        Kn5SceneBuilder builder = new_kn5_scene_builder(record.dummies);
        // The last layout's scene takes the cache's hold on the meshes: they go with it.
        sections.hand_over = ++scenes_built == records.size();
        std::vector<SceneMesh> items = build_track_meshes(resolved, samples, record.layout, &flight.lap,
                                                          record.dummies, shared_workers(), section_cache);
        {
            std::vector<MaterialRef> materials{material_by_name("paint_white")};
            for (const SceneMesh& item : items) materials.push_back(item.material);
            prefetch_kn5_textures(materials, shared_workers());
        }
        for (SceneMesh& item : items) {
            if (Status added = add_scene_mesh(builder, std::move(item)); !added) return added;
        }
        items.clear();
        const std::vector<AcDummy> gates = select_start_dummies(record.dummies, paint.start_line, paint.grid_boxes);
        if (Status added = add_scene_mesh(builder, std::nullopt, "paint", paint_gate_markings(gates),
                                          material_by_name("paint_white"), 0.0f, 0.0f);
            !added)
            return added;
        if (!several) {
            if (Status built = build_shared_kn5_scene(builder, resolved, terrain, shared_workers()); !built)
                return built;
        }
        Kn5Scene scene = finish_kn5_scene(std::move(builder), sets);
        plan_scene_chunks(scene);
        if (sections.hand_over) shared_chunks.clear();  // no later scene shares them
        flight.scene = std::make_shared<const Kn5Scene>(std::move(scene));

        const std::string kn5_stem = several ? fmt::format("{}_{}", track_name, folder) : track_name;
        const std::string kn5_name = kn5_stem + ".kn5";
        flight.head.push_back(
            {fs::path(kn5_name), {}, kn5_stream(flight.scene, fmt::format("FBX: {}.fbx", kn5_stem))});
        if (several) {
            const std::string models =
                models_ini_section(0, track_name + ".kn5") + "\r\n" + models_ini_section(1, kn5_name);
            flight.head.push_back({fs::path(fmt::format("models_{}.ini", folder)), bytes_of(models)});
        } else {
            flight.head.push_back({fs::path("models.ini"), bytes_of(models_ini_section(0, kn5_name))});
        }
        return Ok{};
    };

    // The shared scene's part of every preview. While the shared scene is held, its meshes
    // are drawn after each layout's own; when the pictures of what it draws for every
    // layout take less memory than its meshes, those pictures are drawn once its kn5 is on
    // its way, and the scene (the trees above all) goes as soon as that file is written.
    std::vector<PreviewMesh> shared_preview;
    std::vector<PreviewLayer> shared_layers;  // by layout, each handed to its preview's task
    bool layered = false;
    // Draws the layers while the shared kn5 is written; gone before the scene it reads.
    std::optional<PreviewLayerDrawing> drawing;
    const auto start_preview = [&](LayoutInFlight& flight) {
        std::vector<PreviewMesh> preview = preview_mesh_colours(flight.scene->meshes, flight.scene->material_colours);
        if (!layered) preview.insert(preview.end(), shared_preview.begin(), shared_preview.end());
        // The layout scene outlives the task; the layer is the task's, gone as soon as the
        // picture is made (while the layout's kn5 is still being written).
        PreviewLayer behind = layered ? std::move(shared_layers[flight.index]) : PreviewLayer{};
        flight.preview = shared_workers().start([&frame = records[flight.index].frame, &ui_folder = flight.ui_folder,
                                                 preview = std::move(preview), behind = std::move(behind),
                                                 layered = layered] {
            return build_layout_preview_file(frame, preview, layered ? &behind : nullptr, ui_folder);
        });
    };
    // Once the shared kn5 is written and the layers are drawn: the shared scene goes.
    const auto let_shared_go = [&] {
        if (drawing) {
            shared_layers = drawing->finish();
            drawing.reset();
        }
        if (!layered || !shared) return;
        shared_preview.clear();
        shared_preview.shrink_to_fit();
        shared.reset();
    };

    // The files in their order, a batch at a time: the shared kn5, each layout's files, the
    // extension configuration. While one layout is written the next ones' data files are
    // being made.
    std::deque<std::unique_ptr<LayoutInFlight>> flying;
    // The layout whose kn5 and model list were handed over: its data files come next (made
    // on the helpers while the kn5 is written), then its preview.
    std::unique_ptr<LayoutInFlight> finishing;
    bool finishing_data_handed = false;
    std::size_t next_turn = 0;
    // What each batch may hold, for a zip: the shared kn5, each layout's kn5 and model list,
    // its data files and its preview, the extension configuration; `batch_group` is that of
    // the last batch.
    const std::size_t first_layout_group = several ? 1 : 0;
    std::vector<std::vector<fs::path>> groups;
    if (several) groups.push_back({fs::path(track_name + ".kn5")});
    for (const std::size_t i : order) {
        const fs::path data_folder = several ? fs::path(folders[i]) : fs::path();
        const fs::path ui_folder = several ? fs::path("ui") / folders[i] : fs::path("ui");
        std::vector<fs::path> files;
        if (several) {
            files.push_back(fmt::format("{}_{}.kn5", track_name, folders[i]));
            files.push_back(fmt::format("models_{}.ini", folders[i]));
        } else {
            files.push_back(track_name + ".kn5");
            files.push_back("models.ini");
        }
        std::vector<fs::path> data = layout_data_file_paths(data_folder, ui_folder);
        assert(!data.empty() && data.back().filename() == "preview.png" && "the preview comes last");
        std::vector<fs::path> preview{std::move(data.back())};
        data.pop_back();
        groups.push_back(std::move(files));
        groups.push_back(std::move(data));
        groups.push_back(std::move(preview));
    }
    const std::string ext_config_path = target.zip ? std::string(kExtConfigPath) : ext_config_entry_name(track_folder);
    groups.push_back({fs::path(ext_config_path)});
    std::size_t batch_group = 0;
    bool started = false;
    bool ext_config_done = false;
    const auto top_up = [&]() -> Status {
        while (flying.size() < kLayoutsInFlight && next_turn < records.size()) {
            Result<std::unique_ptr<LayoutInFlight>> flight = start_flight(order[next_turn++]);
            if (!flight) return std::move(flight).take_error();
            flying.push_back(std::move(flight).value());
        }
        return Ok{};
    };
    const auto next_batch = [&]() -> Result<std::vector<ExportFile>> {
        std::vector<ExportFile> batch;
        if (!started) {
            started = true;
            if (!several) {
                if (Status s = top_up(); !s) return std::move(s).take_error();
            }
            if (several) {
                // The trees are made a cell at a time as the kn5 is written, and drawn into
                // every layout's layer as they come (each mesh of the file in its order,
                // which is the preview's): their merged geometry is never held whole.
                Kn5SceneBuilder builder = new_kn5_scene_builder();
                if (Status built = build_shared_kn5_scene(builder, resolved, terrain, shared_workers(),
                                                          TreeMeshes::MadeWhenWritten);
                    !built)
                    return std::move(built).take_error();
                Kn5Scene scene = finish_kn5_scene(std::move(builder), sets);
                // The layouts' data files are wanted only after the shared kn5: until it is
                // made its batches have every core, and the disk gets its bytes sooner.
                if (Status s = top_up(); !s) return std::move(s).take_error();
                constexpr std::size_t layer_bytes =
                    std::size_t{kPreviewDrawWidth} * kPreviewDrawHeight * (sizeof(Vec3) + sizeof(float));
                layered = records.size() * layer_bytes < mesh_bytes(scene);
                // Small scenes are drawn with each layout's own meshes instead: held whole.
                if (!layered) make_kn5_mesh_groups(scene, shared_workers());
                shared = std::make_shared<const Kn5Scene>(std::move(scene));
                Kn5MeshVisitor draw_layers;
                if (layered) {
                    std::vector<PreviewFrame> frames;
                    for (const LayoutRecord& record : records) frames.push_back(record.frame);
                    drawing.emplace(std::move(frames), shared_workers(), kLayerDrawingWaitBytes);
                    // The scene's own meshes are held by the scene; the drawing keeps it.
                    draw_layers = [&drawing, scene = shared](std::size_t mesh, std::span<const Vertex> vertices,
                                                             std::span<const std::uint32_t> indices,
                                                             const std::shared_ptr<const void>& owner) {
                        const std::uint32_t material = scene->meshes[mesh].material;
                        assert(material < scene->material_colours.size() && "one colour per material");
                        const PreviewMesh drawn{vertices, indices,
                                                material < scene->material_colours.size()
                                                    ? scene->material_colours[material]
                                                    : Vec4(1.0f)};
                        drawing->add(drawn, owner ? owner : std::shared_ptr<const void>(scene));
                    };
                } else {
                    shared_preview = preview_mesh_colours(shared->meshes, shared->material_colours);
                    // A small shared scene stays for every layout's preview anyway, so the
                    // first layout's scene can be made beside it while its kn5 is written.
                    if (!flying.empty()) {
                        LayoutInFlight& first = *flying.front();
                        first.building = shared_workers().start([&build_scene, &first] { return build_scene(first); });
                    }
                }
                batch.push_back({fs::path(track_name + ".kn5"), {},
                                 kn5_stream(shared, fmt::format("FBX: {}.fbx", track_name), std::move(draw_layers))});
                batch_group = 0;
                return batch;
            }
        }
        let_shared_go();
        if (finishing && !finishing_data_handed) {
            finishing_data_handed = true;
            Result<std::vector<ExportFile>> data = finishing->data.get();
            if (!data) return std::move(data).take_error();
            batch = std::move(data).value();
            batch_group = first_layout_group + 3 * turn_of[finishing->index] + 1;
            return batch;
        }
        if (finishing) {
            // Drawn on a helper while the layout's other files were written.
            const std::unique_ptr<LayoutInFlight> flight = std::move(finishing);
            Result<ExportFile> picture = flight->preview.get();
            if (!picture) return std::move(picture).take_error();
            batch.push_back(std::move(picture).value());
            batch_group = first_layout_group + 3 * turn_of[flight->index] + 2;
            return batch;
        }
        if (!flying.empty()) {
            LayoutInFlight& front = *flying.front();
            if (front.building.valid()) {
                if (Status s = front.building.get(); !s) return std::move(s).take_error();
            }
            if (!front.scene) {
                if (Status s = build_scene(front); !s) return std::move(s).take_error();
            }
            start_preview(front);
            // The kn5 goes first: the job thread writes it while the helpers finish the
            // layout's data files and draw its preview, rather than waiting for them.
            std::unique_ptr<LayoutInFlight> flight = std::move(flying.front());
            flying.pop_front();
            batch = std::move(flight->head);
            batch_group = first_layout_group + 3 * turn_of[flight->index];
            finishing = std::move(flight);
            finishing_data_handed = false;
            if (Status s = top_up(); !s) return std::move(s).take_error();
            // The next layout's scene is made on a helper while this kn5 is written, not
            // on this thread after it: it shares the roads' meshes with this one, so that
            // costs little memory.
            if (!flying.empty() && !flying.front()->scene && !flying.front()->building.valid()) {
                LayoutInFlight& next = *flying.front();
                next.building = shared_workers().start([&build_scene, &next] { return build_scene(next); });
            }
            return batch;
        }
        if (!ext_config_done) {
            ext_config_done = true;
            // 12. The extension configuration, beside a foreign one rather than over it;
            // the earlier output is still in place until every file is written.
            const std::vector<LightSpot> lights = light_spots_of_props(resolved.props);
            batch.push_back({fs::path(ext_config_path), bytes_of(write_ext_config(sets, lights))});
            batch_group = groups.size() - 1;
        }
        return batch;
    };

    // 13, 14.
    if (target.zip) {
        const ZipFileBatches zip_batches = [&]() -> Result<std::optional<ZipBatch>> {
            Result<std::vector<ExportFile>> files = next_batch();
            if (!files) return std::move(files).take_error();
            if (files->empty()) return std::optional<ZipBatch>();
            return std::optional<ZipBatch>(ZipBatch{batch_group, std::move(files).value()});
        };
        if (Status written = write_export_zip(track_name, resolved.meta.name, *target.zip, groups, zip_batches,
                                              shared_workers());
            !written)
            return std::move(written).take_error();
        return *target.zip;
    }
    if (Status written = write_export_folder(track_folder, resolved.meta.name, next_batch); !written)
        return std::move(written).take_error();
    return track_folder;
}

}  // namespace

std::string models_ini_section(std::uint64_t index, std::string_view file) {
    return fmt::format("[MODEL_{}]\r\nFILE={}\r\nPOSITION=0,0,0\r\nROTATION=0,0,0\r\n", index, file);
}

std::vector<std::string> layout_folder_names(std::span<const Layout> layouts) {
    static constexpr std::string_view kReserved[] = {"ai", "ui", "data", "skins", "texture", "extension"};
    std::vector<std::string> names;
    std::set<std::string, std::less<>> taken;
    for (std::size_t i = 0; i < layouts.size(); ++i) {
        std::string name = is_blank(layouts[i].name) ? fmt::format("layout_{}", i + 1)
                                                     : short_file_name(layouts[i].name, kMaxLayoutFolderName);
        if (std::find(std::begin(kReserved), std::end(kReserved), name) != std::end(kReserved) ||
            is_reserved_device_name(name))
            name += "_layout";
        if (taken.contains(name)) {
            for (std::uint64_t n = 2;; ++n) {
                std::string candidate = fmt::format("{}_{}", name, n);
                if (!taken.contains(candidate)) {
                    name = std::move(candidate);
                    break;
                }
            }
        }
        taken.insert(name);
        names.push_back(std::move(name));
    }
    return names;
}

std::string ext_config_entry_name(const fs::path& track_folder) {
    const std::string path = (track_folder / kExtConfigPath).string();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::string(kExtConfigPath);  // absent or unreadable
    // A FIFO would block a reader and a device may act on being opened: neither is ours.
    if (!S_ISREG(st.st_mode)) return std::string(kExtConfigOwnPath);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::string(kExtConfigPath);
    std::optional<std::string> head;
    // Checked again on the open file: the entry may have been swapped since the stat.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        head = read_head(fd);
    } else {
        head = std::string();
    }
    ::close(fd);
    if (!head) return std::string(kExtConfigPath);
    return *head == kExtConfigSignature ? std::string(kExtConfigPath) : std::string(kExtConfigOwnPath);
}

Result<fs::path> export_track_folder(Doc doc, const HeightGrid& terrain, const fs::path& destination) {
    try {
        return export_unguarded(std::move(doc), terrain, ExportTarget{destination, std::nullopt});
    } catch (...) {
        // An export ends with an answer, whatever a builder throws (memory, above all).
        return Error{"Export stopped unexpectedly."};
    }
}

Result<fs::path> export_track_zip(Doc doc, const HeightGrid& terrain, const fs::path& zip_path) {
    try {
        const fs::path folder = zip_path.has_parent_path() ? zip_path.parent_path() : fs::path(".");
        return export_unguarded(std::move(doc), terrain, ExportTarget{folder, zip_path});
    } catch (...) {
        return Error{"Export stopped unexpectedly."};
    }
}

}  // namespace korvath
