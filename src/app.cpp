/*
 * Builds the editor's starting state and answers two lookups on it: whether two terrain sources
 * match, and which model belongs to a prop id. Start-up fills the document and both terrains
 * before the first preview rebuild, and applies the command line to the finished state. Model
 * lookups try the rebuild's cache first, then the table handed to the next rebuild.
 */
#include "app.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <variant>

#include <fmt/format.h>

#include "doc_actions.hpp"
#include "preview.hpp"
#include "render/renderer.hpp"
#include "terrain.hpp"

namespace korvath {

namespace {

// Exactly equal, or the same NaN bit for bit.
template <class F, class Bits>
bool same_value(F a, F b) {
    // NaN never equals itself under ==, so its bits are compared instead; `Bits` must be an
    // unsigned integer as wide as `F` for bit_cast to compile.
    return a == b || (std::isnan(a) && std::bit_cast<Bits>(a) == std::bit_cast<Bits>(b));
}

}  // namespace

bool terrain_sources_equal(const TerrainSrc& a, const TerrainSrc& b) {
    const auto* ra = std::get_if<TerrainReal>(&a);
    const auto* rb = std::get_if<TerrainReal>(&b);
    // Unless both are real, the kind alone decides: flat equals flat, and flat never equals real.
    if (!ra || !rb) return a.index() == b.index();
    return same_value<float, std::uint32_t>(ra->size_m, rb->size_m) &&
           same_value<double, std::uint64_t>(ra->center.lat, rb->center.lat) &&
           same_value<double, std::uint64_t>(ra->center.lon, rb->center.lon);
}

Result<PropModel> prop_model_for(App& app, std::string_view id) {
    if (const auto it = app.caches().props.models.find(id); it != app.caches().props.models.end()) return it->second;
    // Works on the pending request's table and not on the cache, which only the rebuild may write.
    return model_by_id(app.rebuild_request.models, id);
}

bool prop_model_has_face_mesh(App& app, std::string_view id) { return has_face_mesh(prop_model_for(app, id)); }

App create_app(Host& host, std::span<const std::string> args) {
    create_renderer(host);
    App app;
    app.repaint = host.repaint_signal();
    app.dialogs = host.dialogs();
    app.doc = default_doc();
    app.history = {};
    app.scene = std::make_shared<const SceneSnapshot>();
    // Two grids, not one shared: the sculpted terrain is replaced on its own.
    app.base_terrain = std::make_shared<const HeightGrid>(flat_terrain());
    app.terrain = std::make_shared<const HeightGrid>(flat_terrain());
    app.last_preview = host.now();
    app.picker_map = MapView{};
    app.picker_center = LatLon{45.6156, 9.2811};
    app.picker_text = fmt::format("{}, {}", app.picker_center.lat, app.picker_center.lon);
    app.picker_size_m = 1500.0f;
    app.prop_model = "gen/grandstand";
    app.name_edit = app.doc.meta.name;
    // Comes after the document and terrains are set, since a new App holds null terrain pointers.
    rebuild_preview_scene(app);
    apply_command_line(app, args);
    return app;
}

}  // namespace korvath
