// Placeholder bodies of calls into parts of the editor that are not built yet: each shows or
// does nothing. Whoever builds the real body deletes its placeholder here in the same change.

#include "checks.hpp"
#include "map_widget.hpp"
#include "panels.hpp"
#include "place_picker.hpp"
#include "prop_tools.hpp"

namespace korvath {

std::vector<TrackIssue> run_track_checks(const Doc&, ModelTable&) { return {}; }

void place_selected_prop(App&, Vec3) {}

bool gizmo_owns_pointer(const App&, const ViewFrame&) { return false; }

void show_prop_gizmo(App&, const ViewFrame&) {}

void draw_prop_marks(ImDrawList&, const App&, std::span<const Vec2>) {}

void show_terrain_tab(App&, Host&) {}

std::optional<LatLon> show_place_picker(Host&, MapView&, LatLon&, std::string&, bool&, float&, MapTileSource&) {
    return std::nullopt;
}

std::unique_ptr<MapTileSource> make_map_tile_source(std::filesystem::path, std::string) {
    return std::make_unique<MapTileSource>();
}

}  // namespace korvath
