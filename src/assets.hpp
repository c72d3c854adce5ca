#pragma once
// The material library and its textures: the 37 built-in materials named everywhere by
// text ("asphalt_dark", "grass", ...), the resolved material a scene item carries, and the
// process-wide texture cache that turns a material name into pixels, from a compiled-in
// image or from one of the generators (kerbs, run-off paint, ground variation, crowd,
// astroturf, blank billboard).
//
// Every lookup is read-only, never fails and may be called from any thread. A name that
// neither the library nor a generator knows resolves to a 4 x 4 magenta placeholder.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "image_codec.hpp"
#include "noise.hpp"
#include "vec.hpp"

namespace korvath {

// ---- Records ----

enum class MaterialCategory : std::uint8_t {
    Pavement = 0,
    Ground = 1,
    Structure = 2,
    Bark = 3,
    Foliage = 4,
    Kerbing = 5,
    RunoffArea = 6,
};

// One row of the library. Names compare byte for byte (case matters, no trimming).
struct MaterialEntry {
    std::span<const std::uint8_t> albedo;  // compiled-in colour image file; empty: generated
    std::span<const std::uint8_t> normal;  // compiled-in normal image (JPEG); empty: none
    std::string_view name;
    std::string_view label;  // shown in the material pickers
    float tile_m = 1.0f;     // metres of surface per texture repeat
    MaterialCategory category = MaterialCategory::Structure;
    bool alpha = false;  // drawn with alpha testing
};

// A named texture. One name always stands for the same pixels (GPU textures, kn5 texture
// files and average colours are keyed by it). `shared`: the name identifies the pixels for
// the whole run, so encoded DDS bytes may be cached; false for user images and paint masks.
struct TextureRef {
    std::string name;
    SharedImage image;
    bool shared = true;
};

// One colour texture, an optional normal map and alpha testing: every library material.
struct SingleMaterial {
    TextureRef colour;
    std::optional<TextureRef> normal;
    bool alpha_test = false;
};

// The terrain's material: a base colour texture, a splat mask whose R, G, B, A channels
// weigh four detail layers, and how often each detail texture repeats across the mask.
struct MultilayerMaterial {
    TextureRef diffuse;
    TextureRef mask;
    std::array<TextureRef, 4> detail;
    std::array<float, 4> mult{1.0f, 1.0f, 1.0f, 1.0f};
};

// A material resolved for use; copying it shares the pixels.
using MaterialRef = std::variant<SingleMaterial, MultilayerMaterial>;

// The one key by which materials are told apart, by the furniture's buckets and by the
// kn5 export alike: a single material's colour texture name, then "_nm" when it has a
// normal map and "_at" when it is alpha-tested (asphalt_dark with its normal map gives
// asphalt_dark_nm); a multilayer material "ml_" and its mask's name. Pixels take no part:
// one texture name always stands for one picture.
std::string material_key(const MaterialRef& material);

// ---- Material library ----

// The 37 rows in their fixed order (lookups take the first match; pickers list in order).
std::span<const MaterialEntry> material_library();

// The first row named `name`, or none. (Returns the row itself, not its index.)
std::optional<MaterialEntry> material_index_by_name(std::string_view name);

// The row's metres per texture repeat, or none for a name outside the library (callers
// pick their own default).
std::optional<float> material_tile_m(std::string_view name);

// Metres per texture repeat of a material name: the library's tile_m, 3.0 for a name the
// library does not know.
inline float tile_or_default(std::string_view material) { return material_tile_m(material).value_or(3.0f); }

// The row's label, or `name` itself when no row matches.
std::string material_label(std::string_view name);

// Rows of the given categories for a picker: category by category in the order given,
// within one category in table order.
std::vector<MaterialEntry> materials_in_categories(std::span<const MaterialCategory> categories);

// Always a SingleMaterial: the colour texture named `name` (texture_by_name), the normal
// map named "{name}_nm" when normal_map_by_name has one, and the row's alpha flag (false
// outside the library). Nothing is cached here; the pixels come from the texture cache.
MaterialRef material_by_name(std::string_view name);

// Physics surface class: "SAND" for sand, gravel, gravel_grey; "ROAD" for concrete,
// asphalt_dark, asphalt_grey; "GRASS" for every other name, listed or not.
std::string_view surface_class_of_material(std::string_view name);

// ---- Textures ----

// 4 x 4 pixels of (255, 0, 255, 255): what unknown names and undecodable images give.
Rgba8Image magenta_placeholder();

// The colour texture of a material: the library's decoded image, else a generated one,
// else the placeholder. Cached process-wide under "{name}#c"; the cache lock is held only
// for the lookup and the insert, so generators may call this recursively.
SharedImage texture_by_name(std::string_view name);

// The pictures of the library's generated textures (kerbs, run-off, ground variation and
// the rest), painted by the build (generated_texture_pixel_pack) so that the first use in a
// session copies them rather than painting them. The pack: u32 count, then per picture a
// u16 name length, the name, u32 width, u32 height and width x height RGBA pixels, all
// little-endian. Its bytes must live as long as the process (a compiled-in array); it
// replaces any installed before. A pack that does not read back whole leaves none
// installed, and the pictures are painted as without it. Whether it was taken.
bool install_generated_texture_pixels(std::span<const std::uint8_t> pack);

// The pack of every generated library picture, each as texture_by_name gives it.
std::vector<std::uint8_t> generated_texture_pixel_pack();

// A generated library texture painted afresh (not cached, nothing installed consulted; the
// pictures it is painted over come from texture_by_name); the placeholder for other names.
Rgba8Image paint_generated_texture(std::string_view name);

// The normal map of a material, or null. "kerb_*" borrow concrete's, "runoff_*"
// asphalt_dark's and astroturf grass's normal image; the cache entry is keyed by the
// owning name ("{owner}#n"), so borrowers share one image with their owner.
SharedImage normal_map_by_name(std::string_view name);

// A compiled-in JPEG or PNG file decoded to RGBA; bytes that do not decode give the
// placeholder.
Rgba8Image decode_embedded_image(std::span<const std::uint8_t> bytes);

// A 4 x 4 texture of one colour (channels 0..1, clamped, NaN as 0) named
// "solid_rrggbbaa" in lowercase hex; equal colours give equal names. Not cached.
TextureRef solid_colour_texture(Vec4 colour);

// Sides rounded down to multiples of 4 (at least 4) so the image can be block-compressed;
// a copy when both already are, else resampled with a triangle filter, each channel on its
// own (never weighted by alpha: a ground mask's four channels are independent weights). An
// image with a zero side, a side beyond max_image_side or a pixel count not matching its
// sides gives the placeholder.
Rgba8Image resize_to_multiple_of_4(const Rgba8Image& image);

}  // namespace korvath
