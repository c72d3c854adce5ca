#include "brush_tools.hpp"

#include <algorithm>
#include <utility>

#include "grid.hpp"
#include "ground.hpp"
#include "jobs.hpp"
#include "numeric.hpp"
#include "picking.hpp"
#include "terrain.hpp"
#include "trees.hpp"
#include "workers.hpp"

namespace korvath {

namespace {

constexpr float kFullTreeDensityPerHa = 250.0f;

// The same origin, spacing and node counts (floats compared exactly), and one value per
// node, so a layer that matches can be indexed with the terrain's shape.
template <class T>
bool layer_matches(const Grid<T>& layer, const HeightGrid& terrain) {
    return grid_shape(layer) == grid_shape(terrain) && layer.data.size() == terrain.data.size();
}

template <class T>
Grid<T> zero_layer_like(const HeightGrid& terrain) {
    Grid<T> g;
    g.origin = terrain.origin;
    g.spacing = terrain.spacing;
    g.nx = terrain.nx;
    g.nz = terrain.nz;
    g.data.assign(terrain.data.size(), T{});
    return g;
}

PaintDab dab_of(const App& app, float x, float z, float dt) {
    return PaintDab{x, z, dt, app.brush_radius_m, static_cast<int>(std::min<std::uint32_t>(app.paint_channel, 3)),
                    app.brush_strength};
}

// One dab on the paint layer, which is there; a layer of another shape than the terrain is
// resampled first.
void apply_paint_dab(App& app, const PaintDab& dab) {
    const HeightGrid& terrain = *app.terrain;
    Layer<std::array<std::uint8_t, 4>>& layer = app.doc.paint;
    if (!layer_matches(*layer, terrain)) layer = make_layer(ground_paint_for_terrain(terrain, layer.get()));
    edit_layer(layer, [&](PaintGrid& g) {
        paint_ground_brush(g, dab.x, dab.z, dab.radius_m, dab.channel, dab.strength, dab.dt);
    });
    app.export_error.reset();
}

// Shapes the ground a new paint layer is seeded from on the workers; the stroke's dabs wait
// in app.paint_seed. False when the pool has no helper, which would leave the work to
// whoever asks for it: the UI thread.
bool start_paint_seed(App& app) {
    Workers& pool = app.workers ? *app.workers : shared_workers();
    if (pool.helpers() == 0) return false;
    PaintSeed seed;
    seed.from = app.terrain;
    seed.roads = app.resolved_roads;
    seed.heights = pool.start([&pool, terrain = seed.from, roads = seed.roads] {
        return conform_terrain_to_roads(*terrain, roads, pool);
    });
    app.paint_seed = std::move(seed);
    return true;
}

}  // namespace

bool is_brush_tool(Tool tool) {
    return tool == Tool::Sculpt || tool == Tool::PaintGround || tool == Tool::PaintTrees;
}

std::optional<Vec3> brush_point(const App& app, const ViewFrame& frame) {
    const ViewResponse& r = frame.response;
    if (!r.hovered || !r.pointer) return std::nullopt;
    return ground_hit_under_pointer(app, frame, *r.pointer);
}

SculptBrush sculpt_brush_of(const App& app) {
    return SculptBrush{app.brush_radius_m, app.brush_strength, app.brush_target, app.sculpt_mode};
}

void finish_brush_stroke(App& app) {
    if (!app.stroke_snapshot) return;
    // The dabs still waiting for their seed belong to this stroke's undo step. Only a stroke
    // shorter than the shaping waits here, and only for the rest of it.
    settle_paint_seed(app, true);
    Doc snapshot = std::move(*app.stroke_snapshot);
    app.stroke_snapshot.reset();
    push_undo_if_changed(app.history, std::move(snapshot), app.doc);
}

void handle_brush_tool(App& app, const ViewFrame& frame) {
    const ViewResponse& r = frame.response;
    const std::optional<Vec3> hit = brush_point(app, frame);
    // Dabs whose stroke something else ended (its snapshot dropped) are not painted later.
    if (app.paint_seed && !app.stroke_snapshot) app.paint_seed.reset();
    if (app.paint_seed) settle_paint_seed(app, false);

    if (r.started(Button::Primary) && r.held(Button::Primary)) {
        app.stroke_snapshot = app.doc;
        // Flatten levels to where the stroke began; from the sky, to 0 m.
        if (app.tool == Tool::Sculpt) app.brush_target = hit ? hit->y : 0.0f;
    }

    if (r.dragging(Button::Primary) && r.held(Button::Primary) && app.stroke_snapshot && hit) {
        const float dt = clamp_lenient(r.dt, 0.0f, kMaxBrushStep);
        switch (app.tool) {
            case Tool::Sculpt: sculpt_stroke(app, hit->x, hit->z, dt); break;
            case Tool::PaintGround: paint_ground_dab(app, hit->x, hit->z, dt); break;
            case Tool::PaintTrees: paint_tree_density_stroke(app, hit->x, hit->z, r.shift, dt); break;
            default: break;
        }
        if (app.repaint) app.repaint->request();
    }

    // The stop, or any frame without the primary drag (a stop this view never saw).
    if (r.stopped(Button::Primary) || !r.dragging(Button::Primary)) finish_brush_stroke(app);
}

void sculpt_stroke(App& app, float x, float z, float dt) {
    if (!app.base_terrain) return;
    const HeightGrid& base = *app.base_terrain;
    Layer<float>& layer = empty_sculpt_layer(app.doc.sculpt, base);
    if (!layer_matches(*layer, base)) layer = make_layer(grid_filled_with(base, 0.0f));
    const SculptBrush brush = sculpt_brush_of(app);
    edit_layer(layer, [&](SculptGrid& g) { apply_sculpt_brush(g, base, x, z, brush, dt); });
    app.export_error.reset();
}

void paint_ground_stroke(App& app, float x, float z, float dt) {
    if (!app.terrain) return;
    // The layer is seeded with the automatic paint of the ground the roads shape, their
    // embankments and cuts included, so that a first stroke changes the ground only where it
    // paints: the sculpted heights alone would turn every steep embankment's rock to grass.
    // The seed stays in the document, so it follows the roads and heights as they are now,
    // not a shaping still running or made before the last edit.
    if (!app.doc.paint) default_ground_paint_layer(app.doc.paint, current_shaped_ground(app));
    apply_paint_dab(app, dab_of(app, x, z, dt));
}

void paint_ground_dab(App& app, float x, float z, float dt) {
    if (!app.terrain) return;
    // Shaping a 5 km track's ground takes a quarter of a second: the seed's shaping goes to
    // the workers and the dabs wait for it, so the frame goes on.
    if (!app.paint_seed && !app.doc.paint && !shaped_ground_is_current(app)) start_paint_seed(app);
    if (!app.paint_seed) {
        paint_ground_stroke(app, x, z, dt);
        return;
    }
    app.paint_seed->dabs.push_back(dab_of(app, x, z, dt));
    settle_paint_seed(app, false);
}

bool settle_paint_seed(App& app, bool wait) {
    if (!app.paint_seed) return true;
    if (!wait && !app.paint_seed->heights.ready()) return false;
    PaintSeed seed = std::move(*app.paint_seed);
    app.paint_seed.reset();
    std::vector<float> heights = seed.heights.get();
    // Shaped from the heights and roads as they still are: those are the shaped heights now.
    // Otherwise (new heights came in meanwhile) the seed follows the ground as it is now.
    if (seed.from == app.terrain && seed.roads == app.resolved_roads) {
        adopt_shaped_ground(app, std::move(heights), seed.from, std::move(seed.roads));
    }
    if (!seed.dabs.empty()) {
        if (!app.doc.paint) default_ground_paint_layer(app.doc.paint, current_shaped_ground(app));
        for (const PaintDab& dab : seed.dabs) apply_paint_dab(app, dab);
    }
    return true;
}

void paint_tree_density_stroke(App& app, float x, float z, bool erase, float dt) {
    if (!app.terrain) return;
    const HeightGrid& terrain = *app.terrain;
    Layer<std::uint8_t>& layer = app.doc.tree_density;
    if (!layer || !layer_matches(*layer, terrain)) layer = make_layer(zero_layer_like<std::uint8_t>(terrain));
    const std::uint8_t target = tree_paint_target(app.paint_trees_per_ha, erase);
    edit_layer(layer, [&](DensityGrid& g) {
        paint_tree_density(g, x, z, app.brush_radius_m, target, app.brush_strength, dt);
    });
}

std::uint8_t tree_paint_target(float per_ha, bool erase) {
    if (erase) return 0;
    return static_cast<std::uint8_t>(clamp_lenient(round_to<int>(per_ha / kFullTreeDensityPerHa * 255.0f), 0, 255));
}

void brush_circle_points(const App& app, const ViewFrame& frame, std::vector<Vec2>& out) {
    out.clear();
    if (!is_brush_tool(app.tool) || !frame.terrain) return;
    const std::optional<Vec3> hit = brush_point(app, frame);
    if (!hit) return;
    brush_circle_screen_points(Vec2{hit->x, hit->z}, app.brush_radius_m, *frame.terrain, app.camera, frame.aspect,
                               frame.rect, out);
}

void draw_brush_circle(ImDrawList& draw, App& app, const ViewFrame& frame) {
    std::vector<Vec2>& points = app.view.screen;
    brush_circle_points(app, frame, points);
    if (points.size() < 2) return;
    std::vector<ImVec2>& line = app.view.line;
    line.clear();
    for (const Vec2 p : points) line.emplace_back(p.x, p.y);
    draw.PushClipRect(ImVec2(frame.rect.min.x, frame.rect.min.y), ImVec2(frame.rect.max.x, frame.rect.max.y), true);
    draw.AddPolyline(line.data(), static_cast<int>(line.size()), kBrushCircleColour, 0, kBrushCircleWidth);
    draw.PopClipRect();
}

}  // namespace korvath
