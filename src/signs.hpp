#pragma once
// Signs of the trackside furniture: the pictures the program paints itself (a coloured
// panel with a frame and a short text in a 5 x 7 dot font, and the start lights) and the
// geometry that shows them (a face, and a face on a metal panel with posts).
//
// Every picture is a TextureRef whose name identifies it ("sign_board_150",
// "sign_corner_3", "sign_speed_60", "sign_pit_in", "start_lights"): the same name always
// carries the same pixels, so caches keyed by name stay right, and `shared` is true. Each
// is painted once per process and then shared by every lap (its lock is held only for the
// lookup and the insert).
// Every face and post reaches the caller's list through append_mesh_to_material_bucket
// (furniture.hpp), so all faces of one picture and object share one item.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "assets.hpp"
#include "image_codec.hpp"
#include "mesh.hpp"
#include "vec.hpp"

namespace korvath {

// The 5 x 7 font: glyph slots for the code points '0' (48) to 'U' (85), seven tables of
// one byte per slot, top row first. Bit 4 (16) is a row's leftmost dot, bit 0 its
// rightmost. Only the digits and I, N, O, P, T, U hold dots; the other slots are blank.
inline constexpr std::size_t kSignFontSlots = 38;
extern const std::array<std::array<std::uint8_t, kSignFontSlots>, 7> sign_font;

// Row `row` (0 .. 6, top first) of the glyph of code point c; 0 (blank) outside '0' .. 'U'.
std::uint8_t sign_glyph_row(char32_t c, int row);

// Draws `text` (UTF-8) in the font at scale k (each dot k x k pixels) centred on (cx, cy):
// the first glyph's top-left at x0 = cx - k (6n - 1) / 2, y0 = cy - 7k / 2 (whole-number
// divisions toward zero) for n code points; every character, blank or not, advances 6k.
// Dots are clipped at the image's edges for any scale, centre and length (64-bit signed
// arithmetic, saturating); k < 1 or an empty text draws nothing. An invalid UTF-8 byte
// counts as one blank character.
void draw_sign_text(Rgba8Image& image, std::string_view text, std::int64_t cx, std::int64_t cy, std::int64_t k,
                    std::array<std::uint8_t, 3> rgb);

// The braking board showing `distance` ("sign_board_{}"): 192 x 144, a light panel in an
// 8-pixel dark frame, the distance in dark dots at scale 153 / (6n - 1) clamped to 1 .. 12.
TextureRef braking_board_texture(int distance);

// The corner-number sign ("sign_corner_{}"): 128 x 128, a blue panel in a 6-pixel white
// frame, the number in white at scale 102 / (6n - 1) clamped to 1 .. 10.
TextureRef corner_number_texture(std::uint64_t number);

// The speed-limit sign ("sign_speed_{}"): 128 x 128, a red ring (46 < d <= 60 pixels from
// the centre (63.5, 63.5)) on white, the limit in dark dots at scale 7.
TextureRef speed_limit_texture(int limit);

// A text sign ("sign_" and the text with ASCII letters lower-cased and spaces as "_", so
// "PIT IN" is sign_pit_in): 256 x 128, a blue panel in a 6-pixel white frame, the text in
// white at scale 204 / (6n - 1) clamped to 1 .. 10.
TextureRef make_text_sign_texture(std::string_view text);

// The start lights, width x height: a lamp every 64 pixels (centres at x = 64 j + 32,
// y = 40), lit red-white inside 20 pixels, a dark red rim out to 24, the dark housing
// elsewhere. At 320 x 80 five lamps, (255, 200, 160) at their centres.
Rgba8Image start_light_texture(std::uint32_t width, std::uint32_t height);

// The gantry's start lights: start_light_texture(320, 80) named "start_lights".
TextureRef start_lights_texture();

// One sign face of width x height m centred on `centre`, upright, facing the horizontal
// part of `facing` (the picture is upright and not mirrored for a viewer it faces), with
// the unlit material of `texture`, into the bucket (no physics, `object`). A facing without
// a horizontal direction, or a centre or size that is not finite, adds nothing.
void push_sign_face(std::vector<SceneMesh>& buckets, std::string_view object, const TextureRef& texture, Vec3 centre,
                    Vec3 facing, float width, float height);

// A sign standing on ground point p and facing (fx, fz) ((0, 1) when that has no
// direction): `posts` metal posts 0.07 m square behind the panel (one on the centre line;
// two at +-0.35 width), 0.9 height + bottom tall; a metal back panel 0.04 m thick,
// width + 0.04 wide and height + 0.04 tall from `bottom`; and the face, width x height from
// `bottom` up, 5 mm in front of the panel. Everything under `object`, without physics.
// A point or size that is not finite adds nothing.
void build_sign_post(std::vector<SceneMesh>& buckets, std::string_view object, const TextureRef& texture, Vec3 p,
                     float fx, float fz, float width, float height, float bottom, int posts);

}  // namespace korvath
