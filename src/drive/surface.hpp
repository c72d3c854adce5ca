#pragma once
// The physics surfaces the test-drive car tells apart, named after the physics prefixes of
// the track meshes ("ROAD", "KERB", "GRASS", "SAND").

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvath {

enum class SurfaceClass : std::uint8_t { ROAD = 0, KERB = 1, GRASS = 2, SAND = 3 };

// The drivable class of a mesh's physics prefix: "ROAD", "KERB", "GRASS" or "SAND"; none
// for anything else ("WALL" and unknown prefixes are not ground).
inline std::optional<SurfaceClass> ground_class_of_prefix(std::string_view prefix) {
    if (prefix == "ROAD") return SurfaceClass::ROAD;
    if (prefix == "KERB") return SurfaceClass::KERB;
    if (prefix == "GRASS") return SurfaceClass::GRASS;
    if (prefix == "SAND") return SurfaceClass::SAND;
    return std::nullopt;
}

// The class of a ground paint layer from its material's surface name
// (surface_class_of_material): "ROAD", "KERB" and "SAND" as named, anything else GRASS.
inline SurfaceClass layer_class_of_surface(std::string_view surface) {
    const auto c = ground_class_of_prefix(surface);
    return c ? *c : SurfaceClass::GRASS;
}

}  // namespace korvath
