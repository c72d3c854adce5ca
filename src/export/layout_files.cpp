/*
 * Turns one layout's lap into its data and interface files, held as paths and bytes for the caller
 * to write. The map parameters are worked out once from the lap and feed both the map picture and
 * map.ini, so the two agree. The main builder encodes the map on a helper thread while it makes
 * the AI lines, then collects the results in a fixed order. The preview picture is built
 * separately, because its meshes may be ready later, and comes last. The first step that fails
 * ends the build with its error, and the files made so far are dropped.
 */
#include "export/layout_files.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "export/ai.hpp"
#include "export/byte_writer.hpp"
#include "image_codec.hpp"
#include "numeric.hpp"
#include "workers.hpp"

namespace korvath {
namespace {

// Metres of ground kept free on each side of the lap's box; the box therefore grows by twice this
// in each direction.
constexpr float kMapMargin_m = 20.0f;
// Pixels along the longer side at most; a longer lap gets more metres per pixel instead of a
// larger picture.
constexpr float kMapMaxSize = 1600.0f;

// Only A to Z are folded; other bytes, such as those of accented UTF-8 letters, must match
// exactly. The sizes are compared first because std::equal reads as many characters of `b` as `a`
// has.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
               return lower(x) == lower(y);
           });
}

// Sign of the area the samples enclose (shoelace sum), with x to the right and z down the page.
// The corners (0,0), (1,0), (1,1), (0,1), (0,0) add 0 + 1 + 1 + 0 = 2, so that lap is clockwise.
// No edge is added from the last sample back to the first, so a closed lap should end where it
// began. A zero or NaN sum gives false.
bool lap_is_clockwise(std::span<const RoadSample> samples) {
    double sum = 0.0;
    for (std::size_t i = 0; i + 1 < samples.size(); ++i) {
        const Vec3 a = samples[i].pos, b = samples[i + 1].pos;
        // Multiplied as doubles: far from the origin the products are large and nearly cancel,
        // which would cost a float sum its sign.
        sum += double{a.x} * double{b.z} - double{b.x} * double{a.z};
    }
    return sum > 0.0;
}

// The author's description, a blank line, then one credits line. A source is credited only when
// the document uses it, apart from the texture and closing credits, which are unconditional. A
// description of nothing but spaces counts as empty and leaves the credits line alone.
std::string description_of(const Doc& doc) {
    std::vector<std::string_view> credits;
    if (std::holds_alternative<TerrainReal>(doc.terrain)) {
        credits.push_back(
            "Map data \u00a9 OpenStreetMap contributors (ODbL), \u00a9 OpenMapTiles via OpenFreeMap. "
            "Elevation: AWS Terrain Tiles (Mapzen/Tilezen).");
    }
    credits.push_back("Textures: ambientCG (CC0).");
    if (std::any_of(doc.props.begin(), doc.props.end(), [](const Prop& p) { return p.model.starts_with("tovrin/"); })) {
        credits.push_back("Models: Tovrin Racing Kit (CC0).");
    }
    if (std::any_of(doc.props.begin(), doc.props.end(), [](const Prop& p) { return p.image.has_value(); })) {
        credits.push_back("Billboard images supplied by the track's author.");
    }
    credits.push_back("Made with korvath.");
    const std::string line = fmt::format("Credits: {}", fmt::join(credits, " "));
    const std::string_view own = trim_unicode_space(doc.meta.description);
    return own.empty() ? line : fmt::format("{}\n\n{}", own, line);
}

// Whether the lap passes both ends of the pit road: a layout whose shortcuts leave out
// the stretch where the pit road meets the main road gets no pit lane line, which would
// run from its lap across the infield to the pit road (the track checks say so). Only a
// lap that leaves out some of the main road costs the main road's samples.
bool pit_road_on_lap(const Doc& doc, const Lap& lap, std::span<const RoadSample> pit) {
    const std::optional<std::size_t> main = lap_main_road(doc.roads);
    // Without a main road there is nothing to hold the pit ends against, so the pit lane is kept.
    if (!main || !lap_leaves_out(lap, *main)) return true;
    const Road& road = doc.roads[*main];
    return pit_ends_off_lap(lap, *main, sample_road_by_arc_length(road, 1.0f), road.closed, pit).empty();
}

}  // namespace

// A lap box of 3000 by 1000 m becomes 3040 by 1040 m with the margins; the scale is 3040 / 1600 =
// 1.9, and the picture 1600 by about 547 pixels. Without a finite position the box is a point at
// the origin, giving 40 by 40 pixels.
MapParams map_params_of_lap(std::span<const RoadSample> samples) {
    float min_x = 0.0f, max_x = 0.0f, min_z = 0.0f, max_z = 0.0f;
    bool any = false;
    for (const RoadSample& s : samples) {
        if (!std::isfinite(s.pos.x) || !std::isfinite(s.pos.z)) continue;
        // The first finite sample sets the box; starting from the zeros would stretch it to the
        // origin for a lap that lies far away.
        if (!any) {
            min_x = max_x = s.pos.x;
            min_z = max_z = s.pos.z;
            any = true;
        }
        min_x = std::min(min_x, s.pos.x);
        max_x = std::max(max_x, s.pos.x);
        min_z = std::min(min_z, s.pos.z);
        max_z = std::max(max_z, s.pos.z);
    }
    const float w = (max_x - min_x) + 2.0f * kMapMargin_m;
    const float h = (max_z - min_z) + 2.0f * kMapMargin_m;
    MapParams p;
    // Never below 1 metre per pixel, so a small lap gives a smaller picture: 500 by 300 m comes to
    // 540 by 340 pixels.
    p.scale = std::max(std::max(w, h) / kMapMaxSize, 1.0f);
    p.x_offset = kMapMargin_m - min_x;
    p.z_offset = kMapMargin_m - min_z;
    p.width = w / p.scale;
    p.height = h / p.scale;
    return p;
}

std::string ui_track_json(const Doc& doc, const Layout& layout, const Lap& lap, bool several_layouts) {
    const std::span<const RoadSample> samples = lap.samples;
    nlohmann::json tags = nlohmann::json::array();
    // The layout's own tag goes in first, so an author's "Circuit" on a closed lap is dropped as a
    // repeat. Among the author's tags the first spelling wins.
    std::vector<std::string> seen = {lap.closed ? "circuit" : "A2B"};
    for (const std::string& tag : doc.meta.tags) {
        const std::string_view t = trim_unicode_space(tag);
        if (t.empty()) continue;
        if (std::any_of(seen.begin(), seen.end(), [&](const std::string& s) { return equal_ignoring_ascii_case(s, t); })) {
            continue;
        }
        seen.emplace_back(t);
    }
    for (const std::string& tag : seen) tags.push_back(tag);

    nlohmann::json geotags = nlohmann::json::array();
    if (const auto* real = std::get_if<TerrainReal>(&doc.terrain)) {
        // The letter carries the sign, so the number is written without it: -33.8568 becomes
        // 33.8568 with "S". Zero counts as N or E.
        geotags.push_back(fmt::format("{:.4f}\u00b0 {}", std::fabs(real->center.lat), real->center.lat >= 0.0 ? "N" : "S"));
        geotags.push_back(fmt::format("{:.4f}\u00b0 {}", std::fabs(real->center.lon), real->center.lon >= 0.0 ? "E" : "W"));
    }

    float widest = 0.0f;
    for (const RoadSample& s : samples) widest = std::max(widest, s.width);  // NaN widths pass over
    // The last sample's distance along the lap serves as its length.
    const float length = samples.empty() ? 0.0f : samples.back().s;
    // At least one pit box is stated, even when the layout asks for 0.
    const std::uint32_t pits = std::clamp<std::uint32_t>(layout.pits, 1, kMaxGridSlots);

    nlohmann::json ui = nlohmann::json::object();
    ui["author"] = doc.meta.author;
    ui["city"] = doc.meta.city;
    ui["country"] = doc.meta.country;
    ui["description"] = description_of(doc);
    ui["geotags"] = std::move(geotags);
    // Length, pit boxes and width are written as strings, not JSON numbers.
    ui["length"] = fmt::format("{:.0f}", length);
    ui["name"] = several_layouts ? fmt::format("{} - {}", doc.meta.name, layout.name) : doc.meta.name;
    ui["pitboxes"] = fmt::format("{}", pits);
    // The direction is only asked of a closed lap; an open one encloses no area.
    ui["run"] = !lap.closed ? "A2B" : lap_is_clockwise(samples) ? "clockwise" : "anticlockwise";
    ui["tags"] = std::move(tags);
    ui["version"] = doc.meta.version;
    ui["width"] = fmt::format("{:.0f}", widest);
    // With the default handler, dump throws on invalid UTF-8; replacing lets a damaged name or tag
    // through to the file.
    return ui.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

Result<std::vector<ExportFile>> build_layout_data_files(const Doc& doc, const Layout& layout, const Lap& lap,
                                                        const HeightGrid& terrain,
                                                        std::span<const PreviewMesh> preview,
                                                        const std::filesystem::path& data_folder,
                                                        const std::filesystem::path& ui_folder,
                                                        bool several_layouts) {
    Result<std::vector<ExportFile>> files =
        build_layout_data_files_but_preview(doc, layout, lap, terrain, data_folder, ui_folder, several_layouts);
    if (!files) return files;
    Result<ExportFile> picture = build_layout_preview_file(lap, preview, ui_folder);
    if (!picture) return std::move(picture).take_error();
    files->push_back(std::move(picture).value());
    return files;
}

std::vector<std::filesystem::path> layout_data_file_paths(const std::filesystem::path& data_folder,
                                                          const std::filesystem::path& ui_folder) {
    // This list is kept by hand: a file added to or moved in the builders must be changed here
    // too, or the two orders part.
    return {data_folder / "ai/fast_lane.ai", data_folder / "ai/pit_lane.ai", data_folder / "map.png",
            data_folder / "data/map.ini",    data_folder / "data/cameras.ini", ui_folder / "ui_track.json",
            ui_folder / "outline.png",       ui_folder / "preview.png"};
}

Result<std::vector<ExportFile>> build_layout_data_files_but_preview(const Doc& doc, const Layout& layout,
                                                                    const Lap& lap, const HeightGrid& terrain,
                                                                    const std::filesystem::path& data_folder,
                                                                    const std::filesystem::path& ui_folder,
                                                                    bool several_layouts) {
    const std::span<const RoadSample> samples = lap.samples;
    std::vector<ExportFile> files;

    // The map's picture (its PNG compression above all) on a helper while the AI lines are
    // worked out here: the two are the longest parts, and the last layout's wait for them
    // ends the export. Its failure still comes after theirs.
    const MapParams params = map_params_of_lap(samples);
    // The task reads `params` by reference and the lap's samples through a span, so both must stay
    // alive and unchanged until it has finished.
    Task<Result<std::vector<std::uint8_t>>> map_task =
        shared_workers().start([samples, &params] { return encode_png(render_map_png(samples, params)); });

    Result<std::vector<std::uint8_t>> fast = build_fast_lane_ai(samples, lap.closed);
    if (!fast) return std::move(fast).take_error();
    files.push_back({data_folder / "ai/fast_lane.ai", std::move(fast).value()});

    if (layout.pit_lane) {
        // Only the first pit road with two points is considered; if it is then turned down, no
        // later one is tried.
        const auto pit = std::find_if(doc.roads.begin(), doc.roads.end(),
                                      [](const Road& r) { return r.kind == RoadKind::Pit && r.points.size() >= 2; });
        if (pit != doc.roads.end()) {
            const std::vector<RoadSample> pit_samples = sample_road_by_arc_length(*pit, 1.0f);
            if (pit_samples.size() >= 2 && pit_road_on_lap(doc, lap, pit_samples)) {
                // The lap as it is built: the pit lane sets its closing copy aside itself.
                Result<std::vector<std::uint8_t>> lane = build_pit_lane_ai(samples, lap.closed, pit_samples);
                if (!lane) return std::move(lane).take_error();
                files.push_back({data_folder / "ai/pit_lane.ai", std::move(lane).value()});
            }
        }
    }

    // Waits for the helper here, after the AI files are in the list, which keeps the map in its
    // place in the order.
    Result<std::vector<std::uint8_t>> map = map_task.get();
    if (!map) return std::move(map).take_error();
    files.push_back({data_folder / "map.png", std::move(map).value()});
    files.push_back({data_folder / "data/map.ini", bytes_of(write_map_ini(params))});
    // Without samples there is no cameras file.
    if (!samples.empty()) files.push_back({data_folder / "data/cameras.ini", bytes_of(write_cameras_ini(samples, terrain))});
    files.push_back({ui_folder / "ui_track.json", bytes_of(ui_track_json(doc, layout, lap, several_layouts))});

    Result<std::vector<std::uint8_t>> outline = encode_png(render_outline_png(samples));
    if (!outline) return std::move(outline).take_error();
    files.push_back({ui_folder / "outline.png", std::move(outline).value()});
    return files;
}

Result<ExportFile> build_layout_preview_file(const Lap& lap, std::span<const PreviewMesh> preview,
                                             const std::filesystem::path& ui_folder) {
    // Frames the picture on the lap itself, with no layer of already drawn pixels behind the
    // meshes.
    return build_layout_preview_file(preview_frame(lap.samples), preview, nullptr, ui_folder);
}

Result<ExportFile> build_layout_preview_file(const PreviewFrame& frame, std::span<const PreviewMesh> preview,
                                             const PreviewLayer* behind, const std::filesystem::path& ui_folder) {
    // Encoded as RGB, unlike the map and the outline, which go through encode_png.
    Result<std::vector<std::uint8_t>> picture = encode_png_rgb(render_preview_png(preview, frame, behind));
    if (!picture) return std::move(picture).take_error();
    return ExportFile{ui_folder / "preview.png", std::move(picture).value()};
}

}  // namespace korvath
