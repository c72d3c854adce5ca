// What the editor keeps between rebuilds and frames (section and prop meshes, the profile,
// the centre lines, the stroke preview's ground material, the shaped ground, the scene
// lists), against the same document built from scratch in a fresh App: a seeded run of
// edits through the editor's own actions, compared after every edit. A kept result whose
// key misses an input shows here as a difference at the step that changed that input.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "actions.hpp"
#include "app.hpp"
#include "billboards_panel.hpp"
#include "brush_tools.hpp"
#include "doc_actions.hpp"
#include "frame.hpp"
#include "host_null.hpp"
#include "image_codec.hpp"
#include "images.hpp"
#include "jobs.hpp"
#include "preview.hpp"
#include "project_file.hpp"
#include "prop_tools.hpp"
#include "props.hpp"
#include "road_tools.hpp"
#include "sanitizers.hpp"
#include "temp_dir.hpp"

namespace korvath {
namespace {

// ---- Comparing, bit for bit ----

// The first difference found, in words; empty while everything is the same.
struct Diff {
    std::string text;
    explicit operator bool() const { return !text.empty(); }
};

template <class T>
bool same_bits(std::span<const T> a, std::span<const T> b) {
    static_assert(std::is_trivially_copyable_v<T>);
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size_bytes()) == 0);
}

template <class T>
bool same_bits(const T& a, const T& b) {
    return same_bits<T>(std::span<const T>(&a, 1), std::span<const T>(&b, 1));
}

Diff compare_texture(const TextureRef& a, const TextureRef& b, std::string_view what) {
    if (a.name != b.name) return {fmt::format("{} named \"{}\" against \"{}\"", what, a.name, b.name)};
    if (a.shared != b.shared) return {fmt::format("{} \"{}\" shared differs", what, a.name)};
    if (!a.image != !b.image) return {fmt::format("{} \"{}\" has an image on one side only", what, a.name)};
    if (a.image && a.image != b.image && !(*a.image == *b.image)) {
        return {fmt::format("{} \"{}\" has other pixels", what, a.name)};
    }
    return {};
}

Diff compare_material(const MaterialRef& a, const MaterialRef& b) {
    if (a.index() != b.index()) return {"the material's kind differs"};
    if (const auto* x = std::get_if<SingleMaterial>(&a)) {
        const auto& y = std::get<SingleMaterial>(b);
        if (Diff d = compare_texture(x->colour, y.colour, "colour texture")) return d;
        if (x->normal.has_value() != y.normal.has_value()) return {"a normal map on one side only"};
        if (x->normal) {
            if (Diff d = compare_texture(*x->normal, *y.normal, "normal map")) return d;
        }
        if (x->alpha_test != y.alpha_test) return {"alpha testing differs"};
        return {};
    }
    const auto& x = std::get<MultilayerMaterial>(a);
    const auto& y = std::get<MultilayerMaterial>(b);
    if (Diff d = compare_texture(x.diffuse, y.diffuse, "diffuse")) return d;
    if (Diff d = compare_texture(x.mask, y.mask, "mask")) return d;
    for (std::size_t k = 0; k < 4; ++k) {
        if (Diff d = compare_texture(x.detail[k], y.detail[k], fmt::format("detail {}", k))) return d;
    }
    if (!same_bits(x.mult, y.mult)) return {"detail repeats differ"};
    return {};
}

Diff compare_item(const SceneItem& a, const SceneItem& b) {
    if (!same_bits<Vertex>(a.mesh->vertices, b.mesh->vertices)) {
        return {fmt::format("vertices differ ({} against {})", a.mesh->vertices.size(), b.mesh->vertices.size())};
    }
    if (!same_bits<std::uint32_t>(a.mesh->indices, b.mesh->indices)) {
        return {fmt::format("indices differ ({} against {})", a.mesh->indices.size(), b.mesh->indices.size())};
    }
    if (Diff d = compare_material(a.material, b.material)) return d;
    if (!same_bits(a.gloss, b.gloss) || !same_bits(a.metalness, b.metalness) || !same_bits(a.opacity, b.opacity)) {
        return {"finish differs"};
    }
    if (a.grid != b.grid || a.range != b.range) return {"grid or distance band differs"};
    return {};
}

Diff compare_items(std::span<const SceneItem> a, std::span<const SceneItem> b, std::string_view list) {
    if (a.size() != b.size()) return {fmt::format("{} list holds {} items against {}", list, a.size(), b.size())};
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (Diff d = compare_item(a[i], b[i])) return {fmt::format("{} item {}: {}", list, i, d.text)};
    }
    return {};
}

Diff compare_list(const std::optional<SceneList>& a, const std::optional<SceneList>& b, std::string_view list) {
    if (a.has_value() != b.has_value()) return {fmt::format("{} list present on one side only", list)};
    if (!a) return {};
    return compare_items(*a->items, *b->items, list);
}

Diff compare_samples(std::span<const RoadSample> a, std::span<const RoadSample> b, std::string_view what) {
    if (!same_bits<RoadSample>(a, b)) return {fmt::format("{} differ ({} against {} samples)", what, a.size(), b.size())};
    return {};
}

Diff compare_heights(const std::shared_ptr<const HeightGrid>& a, const std::shared_ptr<const HeightGrid>& b,
                     std::string_view what) {
    if (!a != !b) return {fmt::format("{} present on one side only", what)};
    if (!a) return {};
    if (!(grid_shape(*a) == grid_shape(*b)) || !same_bits<float>(a->data, b->data)) return {fmt::format("{} differ", what)};
    return {};
}

// Everything the caches feed. Within a stroke the terrain's lists, the profile and the
// centre lines are left out: the preview shows the terrain of the stroke so far and keeps
// the trees of before, and the panels and the view draw the last dab in the next frame.
Diff compare_apps(const App& live, const App& fresh) {
    if (Diff d = compare_items(*live.scene->track.items, *fresh.scene->track.items, "track")) return d;
    if (!live.stroke_snapshot) {
        if (Diff d = compare_list(live.terrain_items, fresh.terrain_items, "terrain")) return d;
        if (Diff d = compare_list(live.scenery_items, fresh.scenery_items, "scenery")) return d;
        if (Diff d = compare_heights(live.caches().ui.shaped_terrain, fresh.caches().ui.shaped_terrain, "shaped heights")) return d;
    }
    if (Diff d = compare_heights(live.terrain, fresh.terrain, "sculpted heights")) return d;
    if (live.issues != fresh.issues) return {"checks differ"};
    if (live.crossings != fresh.crossings) return {"crossings differ"};
    if (live.resolved_roads != fresh.resolved_roads) return {"resolved roads differ"};
    if (live.resolved_props != fresh.resolved_props) return {"resolved props differ"};
    if (live.racing_line != fresh.racing_line) return {"racing line differs"};
    if (live.dummies.size() != fresh.dummies.size()) return {"dummy count differs"};
    for (std::size_t i = 0; i < live.dummies.size(); ++i) {
        if (live.dummies[i].name != fresh.dummies[i].name || !same_bits(live.dummies[i].matrix, fresh.dummies[i].matrix)) {
            return {fmt::format("dummy {} differs", i)};
        }
    }
    if (live.stroke_snapshot) return {};  // the panels draw the dab in the next frame
    if (Diff d = compare_samples(live.profile_cache, fresh.profile_cache, "profile samples")) return d;
    // The rest of the profile stays in the panel's scratch (its samples went to the cache).
    const RoadProfile& a = live.profile_scratch.profile;
    const RoadProfile& b = fresh.profile_scratch.profile;
    if (!same_bits<float>(a.road_heights, b.road_heights) || !same_bits<float>(a.terrain_heights, b.terrain_heights) ||
        !same_bits<float>(a.grades_pct, b.grades_pct) || !same_bits<float>(a.banks_deg, b.banks_deg) ||
        a.handles != b.handles || !same_bits(a.length_m, b.length_m)) {
        return {"profile differs"};
    }
    const std::vector<std::vector<RoadSample>>& lines = live.view.centre_samples;
    if (lines.size() != fresh.view.centre_samples.size()) return {"centre line count differs"};
    for (std::size_t r = 0; r < lines.size(); ++r) {
        if (Diff d = compare_samples(lines[r], fresh.view.centre_samples[r], fmt::format("centre line {}", r))) return d;
    }
    return {};
}

// ---- The two editors ----

// Gentle hills, small enough that a shaping job after every edit costs little.
HeightGrid hills() {
    HeightGrid g;
    g.origin = Vec2{-256.0f, -256.0f};
    g.spacing = 8.0f;
    g.nx = 65;
    g.nz = 65;
    g.data.resize(g.nx * g.nz);
    for (std::uint64_t z = 0; z < g.nz; ++z) {
        for (std::uint64_t x = 0; x < g.nx; ++x) {
            const float wx = g.origin.x + g.spacing * static_cast<float>(x);
            const float wz = g.origin.y + g.spacing * static_cast<float>(z);
            g.data[z * g.nx + x] = 4.0f * std::sin(wx / 37.0f) * std::cos(wz / 53.0f) + 0.01f * wx;
        }
    }
    return g;
}

// Jobs run at once on the calling thread: their results wait in the channel for the next
// frame, as a job that finished between two frames.
std::shared_ptr<const JobServices> inline_jobs() {
    JobServices s = real_job_services();
    s.start_thread = [](JobTask task) { task(); };
    return std::make_shared<const JobServices>(std::move(s));
}

void prepare(App& app) {
    app.services = inline_jobs();
    install_height_grid(app, hills());
}

void run_frame(NullHost& host, App& app) {
    host.begin_frame();
    update(app, host);
    host.end_frame();
}

// Frames until the terrain is shaped for the document (a stroke in progress shapes nothing).
void settle(NullHost& host, App& app) {
    run_frame(host, app);
    for (int k = 0; k < 4 && !app.stroke_snapshot && (app.terrain_dirty || app.shape_rx); ++k) run_frame(host, app);
}

// The live editor's document and view settings in a new App, rebuilt and shaped from
// nothing. The stroke preview of the live editor is made here the way the frame makes it.
struct Rebuilt {
    App app;
    std::optional<SceneItem> stroke_preview;
};

Rebuilt rebuild_from_scratch(NullHost& host, const App& live) {
    Rebuilt out{create_app(host), std::nullopt};
    App& fresh = out.app;
    prepare(fresh);
    // The side panel's material thumbnails are not under test, and making them again took
    // most of a fresh App's first frame.
    fresh.thumbnails = live.thumbnails;
    fresh.layout_index = live.layout_index;
    fresh.show_racing_line = live.show_racing_line;
    fresh.show_profile = live.show_profile;
    replace_document(fresh, clone_doc(live.doc));
    fresh.selected_road = live.selected_road;
    settle(host, fresh);
    if (live.stroke_snapshot) {
        const HeightGrid& heights = live.tool != Tool::Sculpt ? shown_heights(fresh) : *fresh.terrain;
        out.stroke_preview = terrain_scene_item(heights, fresh.doc.paint.get(), fresh.doc.ground);
    }
    return out;
}

// ---- The edits ----

constexpr std::array<std::string_view, 5> kAsphalts{"asphalt_dark", "asphalt_grey", "concrete", "gravel", "dirt"};
constexpr std::array<std::string_view, 6> kModels{"gen/grandstand", "gen/billboard",   "gen/tyre_stack",
                                                  "tovrin/pylon",   "tovrin/billboard", "gen/lamp"};

struct Session {
    NullHost host;
    NullHost scratch_host;
    App app = create_app(host);
    std::mt19937_64 rng;
    test::TempDir dir;
    std::function<bool(std::size_t)> check_dab;  // compares the state after a stroke's dab

    explicit Session(std::uint64_t seed) : rng(seed) { prepare(app); }

    std::uint64_t pick(std::uint64_t n) { return n == 0 ? 0 : rng() % n; }
    float uniform(float lo, float hi) { return lo + (hi - lo) * static_cast<float>(rng() % 10001) / 10000.0f; }
    bool coin() { return rng() % 2 == 0; }
    Vec3 ground() { return Vec3{uniform(-90.0f, 90.0f), 0.0f, uniform(-90.0f, 90.0f)}; }

    bool has_road() const { return app.selected_road < app.doc.roads.size(); }
    Road& road() { return app.doc.roads[app.selected_road]; }

    // A closed main road of `n` points round an ellipse, as a first road to edit.
    void add_ring(std::size_t n) {
        commit_click_edit(app, [&](Doc& doc) {
            Road road;
            road.closed = true;
            road.profile = default_profile();
            for (std::size_t k = 0; k < n; ++k) {
                const float a = static_cast<float>(k) * 6.2831855f / static_cast<float>(n);
                road.points.push_back(CtrlPt{Vec3{55.0f * std::cos(a), 0.0f, 45.0f * std::sin(a)}, 12.0f, 0.0f, std::nullopt});
            }
            doc.roads.push_back(std::move(road));
        });
        app.selected_road = app.doc.roads.size() - 1;
    }

    // The ring with a pit lane and a shortcut, two layouts, automatic billboards, a few props
    // and a picture on a billboard: every cache has something to keep from the start.
    void start_project() {
        add_ring(8);
        add_side_road(true);
        add_side_road(false);
        commit_click_edit(app, [&](Doc& doc) {
            Layout full;
            full.name = "Full";
            Layout short_cut;
            short_cut.name = "Short";
            short_cut.shortcuts = {2};
            doc.layouts = {full, short_cut};
            doc.auto_billboards = true;  // automatic props after the own ones, moving with the main road
        });
        for (const std::string_view model : {"gen/billboard", "gen/grandstand", "tovrin/pylon"}) {
            app.prop_model = std::string(model);
            place_selected_prop(app, ground());
        }
        app.selected_prop = 0;
        add_image();
        app.selected_road = 0;
    }

    void drag_point() {
        if (!has_road() || road().points.empty()) return;
        drag(pick(road().points.size()));
    }

    // Point p of the selected road dragged over three frames.
    void drag(std::uint64_t p) {
        app.selected_point = p;
        push_undo_snapshot(app.history, clone_doc(app.doc));
        // As the viewport holds it: the rebuilds of a drag keep no generation before the
        // last, so an undo after it builds the road again.
        app.dragging_point = true;
        for (int k = 0; k < 3; ++k) {
            Vec3& pos = road().points[p].pos;
            pos += Vec3{uniform(-4.0f, 4.0f), uniform(-1.0f, 1.0f), uniform(-4.0f, 4.0f)};
            rebuild_preview_scene(app);
            run_frame(host, app);
        }
        app.dragging_point = false;
    }

    // A zig-zag of 90 points, some 5.7 km, through the ring and across the shortcut and off
    // the terrain: long enough that its parts are built in runs, and it crosses the roads.
    void add_long_road() {
        commit_click_edit(app, [&](Doc& doc) {
            Road road;
            road.profile = default_profile();
            for (int k = 0; k < 90; ++k) {
                const float side = k % 2 == 0 ? 1.0f : -1.0f;
                road.points.push_back(CtrlPt{Vec3{-2200.0f + 50.0f * static_cast<float>(k), 0.0f, side * uniform(5.0f, 30.0f)},
                                             10.0f, 0.0f, std::nullopt});
            }
            doc.roads.push_back(std::move(road));
        });
        app.selected_road = app.doc.roads.size() - 1;
    }

    // A point of the longest road dragged, most often the one whose stretch holds a sample
    // where the builders cut a road into runs (every 256th, and the 4096th).
    void drag_on_longest_road() {
        const std::vector<std::vector<RoadSample>>& lines = app.view.centre_samples;
        std::size_t longest = 0;
        for (std::size_t r = 1; r < lines.size() && r < app.doc.roads.size(); ++r) {
            if (lines[r].size() > lines[longest].size()) longest = r;
        }
        if (longest >= lines.size() || longest >= app.doc.roads.size() || lines[longest].empty()) return;
        const std::vector<RoadSample>& line = lines[longest];
        const std::uint64_t way = pick(3);
        std::size_t k = way == 0 ? 4096 : way == 1 ? 256 * pick(line.size() / 256 + 1) : pick(line.size());
        k = std::min(k, line.size() - 1);
        app.selected_road = longest;
        const std::uint64_t p = line[k].point + pick(2);
        if (p < road().points.size()) drag(p);
    }

    // The control point nearest a crossing dragged, of one of its two roads.
    void drag_near_crossing() {
        if (app.crossings.empty()) return;
        const RoadCrossing& c = app.crossings[pick(app.crossings.size())];
        const std::uint64_t r = coin() ? c.a.road : c.b.road;
        if (r >= app.doc.roads.size() || app.doc.roads[r].points.empty()) return;
        app.selected_road = r;
        std::uint64_t nearest = 0;
        float best = std::numeric_limits<float>::infinity();
        for (std::uint64_t p = 0; p < road().points.size(); ++p) {
            const Vec3 at = road().points[p].pos;
            const float d = glm::length(Vec2{at.x, at.z} - c.point);
            if (d < best) best = d, nearest = p;
        }
        drag(nearest);
    }

    // A bridge over one of the crossings, as the crossings panel adds one.
    void bridge_at_crossing() {
        if (app.crossings.empty()) return;
        const RoadCrossing c = app.crossings[pick(app.crossings.size())];
        commit_click_edit(app, [&](Doc& doc) { doc.bridges.push_back(Bridge{c.point, c.a.dir, 5.0f}); });
    }

    void section_setting() {
        if (!has_road()) return;
        const std::uint64_t which = pick(9);
        const std::uint64_t point = pick(road().points.size());
        commit_click_edit(app, [&](Doc& doc) {
            Road& r = doc.roads[app.selected_road];
            Profile& p = r.profile;
            switch (which) {
                case 0: p.kerbs = !p.kerbs; break;
                case 1: p.paint.edge_lines = !p.paint.edge_lines; break;
                case 2: p.paint.start_line = !p.paint.start_line, p.paint.grid_boxes = !p.paint.grid_boxes; break;
                case 3: p.verge_m = uniform(1.0f, 14.0f), p.wall = coin(); break;
                case 4: p.asphalt = std::string(kAsphalts[pick(kAsphalts.size())]); break;
                case 5: {
                    Style s;
                    s.left.verge = static_cast<Verge>(pick(9));
                    s.right.barrier = static_cast<Barrier>(pick(6));
                    s.kerb = static_cast<KerbStyle>(pick(4));
                    s.kerb_shape = static_cast<KerbShape>(pick(4));
                    p.style = coin() ? std::optional<Style>(s) : std::nullopt;
                    break;
                }
                case 6: p.runoff = coin() ? std::optional<Runoff>(Runoff{}) : std::nullopt; break;
                case 7:
                    if (point < r.points.size()) r.points[point].width = uniform(7.0f, 16.0f);
                    break;
                default:
                    if (point < r.points.size()) r.points[point].bank_deg = uniform(-6.0f, 6.0f);
                    break;
            }
        });
    }

    // A pit lane beside the ring's south side, or a shortcut across it from west to east.
    void add_side_road(bool pit) {
        if (app.doc.roads.empty()) return;
        const float bend = uniform(-15.0f, 15.0f);
        commit_click_edit(app, [&](Doc& doc) {
            Road road;
            road.kind = pit ? RoadKind::Pit : RoadKind::Shortcut;
            road.profile = default_profile();
            for (int k = 0; k < 4; ++k) {
                const float x = pit ? -30.0f + 20.0f * static_cast<float>(k) : -55.0f + 36.6f * static_cast<float>(k);
                const float z = pit ? -57.0f : (k == 0 || k == 3 ? 0.0f : bend);
                road.points.push_back(CtrlPt{Vec3{x, 0.0f, z}, pit ? 8.0f : 10.0f, 0.0f, std::nullopt});
            }
            doc.roads.push_back(std::move(road));
        });
        app.selected_road = app.doc.roads.size() - 1;
    }

    void layout_edit() {
        const std::uint64_t which = pick(4);
        if (which == 0) {
            const std::uint64_t count = std::max<std::uint64_t>(app.doc.layouts.size(), 1);
            app.layout_index = pick(count + 1);  // one past the end is held by the rebuild
            rebuild_preview_scene(app);
            return;
        }
        commit_click_edit(app, [&](Doc& doc) {
            if (which == 1) {
                Layout l;
                l.name = fmt::format("Layout {}", doc.layouts.size());
                for (std::uint64_t r = 0; r < doc.roads.size(); ++r) {
                    if (doc.roads[r].kind == RoadKind::Shortcut && coin()) l.shortcuts.push_back(r);
                }
                l.pits = static_cast<std::uint32_t>(1 + pick(6));
                doc.layouts.push_back(std::move(l));
            } else if (which == 2) {
                ensure_default_layout(doc, app.layout_index).start_m = uniform(0.0f, 150.0f);
            } else {
                Layout& l = ensure_default_layout(doc, app.layout_index);
                l.pit_lane = !l.pit_lane;
            }
        });
    }

    void place_prop() {
        app.prop_model = std::string(kModels[pick(kModels.size())]);
        place_selected_prop(app, ground());
    }

    void move_prop() {
        if (app.doc.props.empty()) return;
        app.selected_prop = pick(app.doc.props.size());
        for (int k = 0; k < 2; ++k) {
            GizmoTransform t = prop_gizmo_transform(app.doc.props[*app.selected_prop]);
            t.translation += glm::dvec3(uniform(-5.0f, 5.0f), 0.0, uniform(-5.0f, 5.0f));
            if (coin()) t.rotation = glm::angleAxis(static_cast<double>(uniform(0.0f, 6.0f)), glm::dvec3(0.0, 1.0, 0.0));
            if (coin()) t.scale = glm::dvec3(uniform(0.5f, 2.0f));
            apply_prop_gizmo_change(app, t);
            run_frame(host, app);
        }
    }

    void prop_setting() {
        if (app.doc.props.empty()) return;
        const std::uint64_t i = pick(app.doc.props.size());
        const bool solid = coin();
        std::optional<std::string> image;
        if (!app.doc.images.empty() && coin()) image = app.doc.images[pick(app.doc.images.size())].id;
        commit_click_edit(app, [&](Doc& doc) {
            if (solid) {
                doc.props[i].solid = !doc.props[i].solid;
            } else {
                doc.props[i].image = image;
            }
        });
    }

    // A picture file of a colour drawn from the run, added as the Scenery tab adds one
    // (the selected billboard shows it).
    void add_image() {
        const auto c = static_cast<std::uint8_t>(pick(256));
        const Result<std::vector<std::uint8_t>> png = encode_png(filled_image(8, 4, c, 255 - c, 40, 255));
        ASSERT_TRUE(png.ok());
        const std::filesystem::path path = dir.path() / fmt::format("picture{}.png", c);
        std::FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        const std::size_t written = std::fwrite(png.value().data(), 1, png.value().size(), file);
        ASSERT_EQ(std::fclose(file), 0);
        ASSERT_EQ(written, png.value().size());
        if (!app.doc.props.empty() && coin()) app.selected_prop = pick(app.doc.props.size());
        add_project_image(app, path);
    }

    void image_edit() {
        if (app.doc.images.empty()) return;
        const std::string from = app.doc.images[pick(app.doc.images.size())].id;
        if (coin()) {
            swap_image_uses(app, from, app.doc.images[pick(app.doc.images.size())].id);
        } else {
            remove_project_image(app, from);
        }
    }

    // One stroke of `tool` of a few dabs, each followed by the frame's layer check and
    // preview and compared as the frame would show them; then the stroke ends.
    void stroke(Tool tool) {
        app.tool = tool;
        app.stroke_snapshot = app.doc;
        Vec3 at = ground();
        if (has_road() && !road().points.empty() && coin()) at = road().points[pick(road().points.size())].pos;
        const bool erase = coin();
        for (std::size_t dab = 0; dab < 3; ++dab) {
            const float x = at.x + 6.0f * static_cast<float>(dab), z = at.z;
            switch (tool) {
                case Tool::Sculpt: sculpt_stroke(app, x, z, 0.1f); break;
                case Tool::PaintGround: paint_ground_stroke(app, x, z, 0.1f); break;
                default: paint_tree_density_stroke(app, x, z, erase, 0.1f); break;
            }
            host.advance(kStrokePreviewInterval);
            check_layer_changes(app);
            preview_or_start_shaping(app, host);
            if (!check_dab(dab)) break;
        }
        finish_brush_stroke(app);
        app.tool = Tool::Select;
    }

    void terrain_setting() {
        const std::uint64_t which = pick(3);
        commit_click_edit(app, [&](Doc& doc) {
            if (which == 0) {
                doc.trees.per_ha = static_cast<float>(pick(4)) * 2.0f;
                doc.trees.seed = 1 + pick(5);
            } else if (which == 1) {
                std::swap(doc.ground[pick(4)], doc.ground[pick(4)]);
            } else {
                doc.auto_billboards = !doc.auto_billboards;
                doc.furniture.corner_signs = coin();
            }
        });
    }

    void open_saved_copy() {
        const std::filesystem::path path = dir.path() / "copy.korvath";
        ASSERT_TRUE(save_doc_file(path, app.doc).ok());
        open_project(app, path);
        ASSERT_EQ(app.status, fmt::format("Opened {}", path.string()));
    }
};

struct Edit {
    std::string_view name;
    std::uint64_t weight;  // how often it is drawn, against the others
    std::function<void(Session&)> run;
};

// The edits a run draws from. Undo and redo come often, so that kept results meet the
// states they were made in again.
const std::vector<Edit>& edits() {
    static const std::vector<Edit> table = {
        {"add point", 4, [](Session& s) { append_point_to_selected_road(s.app, s.ground()); }},
        {"drag point", 5, [](Session& s) { s.drag_point(); }},
        {"delete point", 2,
         [](Session& s) {
             if (!s.has_road() || s.road().points.empty()) return;
             s.app.selected_point = s.pick(s.road().points.size());
             delete_selected_point(s.app);
         }},
        {"section setting", 7, [](Session& s) { s.section_setting(); }},
        {"side road", 2, [](Session& s) { s.add_side_road(s.coin()); }},
        {"close loop", 1, [](Session& s) { close_road_loop(s.app, s.app.selected_road); }},
        {"select road", 2, [](Session& s) { s.app.selected_road = s.pick(s.app.doc.roads.size()); }},
        {"remove road", 1,
         [](Session& s) {
             if (s.app.doc.roads.size() > 1) remove_road(s.app, 1 + s.pick(s.app.doc.roads.size() - 1));
         }},
        {"layout", 3, [](Session& s) { s.layout_edit(); }},
        {"place prop", 4, [](Session& s) { s.place_prop(); }},
        {"move prop", 3, [](Session& s) { s.move_prop(); }},
        {"prop setting", 2, [](Session& s) { s.prop_setting(); }},
        {"delete prop", 1,
         [](Session& s) {
             if (!s.app.doc.props.empty()) delete_prop(s.app, s.pick(s.app.doc.props.size()));
         }},
        {"add image", 2, [](Session& s) { s.add_image(); }},
        {"swap or remove image", 2, [](Session& s) { s.image_edit(); }},
        {"sculpt stroke", 2, [](Session& s) { s.stroke(Tool::Sculpt); }},
        {"paint stroke", 2, [](Session& s) { s.stroke(Tool::PaintGround); }},
        {"tree stroke", 1, [](Session& s) { s.stroke(Tool::PaintTrees); }},
        {"terrain setting", 2, [](Session& s) { s.terrain_setting(); }},
        {"undo", 5, [](Session& s) { undo_edit(s.app); }},
        {"redo", 3, [](Session& s) { redo_edit(s.app); }},
        {"racing line", 1,
         [](Session& s) {
             s.app.show_racing_line = !s.app.show_racing_line;
             rebuild_preview_scene(s.app);
         }},
        {"open saved copy", 1, [](Session& s) { s.open_saved_copy(); }},
        {"long road", 1, [](Session& s) { s.add_long_road(); }},
        {"drag on the longest road", 3, [](Session& s) { s.drag_on_longest_road(); }},
        {"drag near a crossing", 2, [](Session& s) { s.drag_near_crossing(); }},
        {"bridge at a crossing", 1, [](Session& s) { s.bridge_at_crossing(); }},
        {"new, then a ring", 1,
         [](Session& s) {
             new_project_from_menu(s.app);
             s.add_ring(6 + s.pick(4));
         }},
    };
    return table;
}

// Runs `steps` random edits from `seed` and compares after each (and after each dab of a
// stroke). Fails at the first difference, naming the seed, the step, the edit and the item.
void run_edits(std::uint64_t seed, int steps, bool long_road = false) {
    Session s(seed);
    std::string_view name = "the start";
    int step = 0;
    const auto check = [&](std::string_view when) {
        Rebuilt fresh = rebuild_from_scratch(s.scratch_host, s.app);
        Diff d = compare_apps(s.app, fresh.app);
        if (!d && fresh.stroke_preview) {
            const std::span<const SceneItem> shown =
                s.app.scene->terrain ? std::span<const SceneItem>(*s.app.scene->terrain->items) : std::span<const SceneItem>{};
            d = compare_items(shown, std::span<const SceneItem>(&*fresh.stroke_preview, 1), "stroke preview");
        }
        if (d) ADD_FAILURE() << "seed " << seed << ", step " << step << " (" << name << when << "): " << d.text;
        return !d;
    };
    s.check_dab = [&](std::size_t dab) { return check(fmt::format(", dab {}", dab)); };

    s.start_project();
    if (long_road) {
        s.add_long_road();
        s.bridge_at_crossing();
    }
    if (::testing::Test::HasFailure()) return;
    settle(s.host, s.app);
    if (!check("")) return;
    std::uint64_t total = 0;
    for (const Edit& e : edits()) total += e.weight;
    for (step = 1; step <= steps; ++step) {
        std::uint64_t draw = s.pick(total);
        const Edit* edit = &edits().front();
        for (const Edit& e : edits()) {
            if (draw < e.weight) {
                edit = &e;
                break;
            }
            draw -= e.weight;
        }
        name = edit->name;
        edit->run(s);
        if (::testing::Test::HasFailure()) return;
        settle(s.host, s.app);
        if (!check("")) return;
    }
}

// The sanitizer build runs the builders unoptimised, ten times slower: it walks the first
// edits of one seed, enough to run every cache's copy and compare under its checks.
#if defined(KORVATH_ADDRESS_SANITIZER)
constexpr std::uint64_t kSeeds = 1;
constexpr int kSteps = 6;
constexpr int kLongRoadSteps = 3;
#else
constexpr std::uint64_t kSeeds = 2;
constexpr int kSteps = 24;
constexpr int kLongRoadSteps = 16;
#endif

TEST(FrameCaches, EveryEditShowsWhatARebuildFromNothingShows) {
    for (std::uint64_t seed = 1; seed <= kSeeds; ++seed) run_edits(seed, kSteps);
    // A project with a long road across the others and a bridge from the start.
    run_edits(kSeeds + 1, kLongRoadSteps, true);
}

}  // namespace
}  // namespace korvath
