#pragma once
// Prop models: the record of a loaded model shared by everything that places props, the
// file-stem rule that names model files, and the builders of the catalogue's models: the
// twelve procedural "gen/" models made of boxes and upright quads, the eight compiled-in
// "tovrin/" glTF models (normalised to their catalogue size), and any other id read as the
// path of a glTF file.
//
// Model space: metres, y up; the origin is the point a prop's position places. Procedural
// models stand on y = 0, centred on x = 0, their fronts (image faces, crowd strips, the pit
// building's doors) facing +z and their stands rising towards -z.
//
// Every face of a procedural model has four vertices of its own and the triangles
// (n, n + 1, n + 2), (n, n + 2, n + 3), counter-clockwise seen from outside.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assets.hpp"
#include "mesh.hpp"
#include "result.hpp"
#include "vec.hpp"

namespace korvath {

// One part of a model with one material. "face" marks the part on which a prop shows its
// own picture; glTF parts are named after their glTF material.
struct ModelMesh {
    std::string name;
    MeshData mesh;  // model space
    MaterialRef material;
};

// A loaded model: its parts in the builder's order (callers address a part by its index).
struct PropModelData {
    std::vector<ModelMesh> meshes;
};

// Never changed once built, so any thread may read it; copies share it.
using PropModel = std::shared_ptr<const PropModelData>;

// The short name of a model file: the last component of `path` (both "/" and "\" separate;
// trailing separators are ignored) without its last extension, except that a name whose
// only dot is its first character stays whole (".hidden"). None when the last component is
// "..", a drive ("C:") or a root alone, or there is none; a "." component is skipped.
// Invalid UTF-8 comes back with U+FFFD in its place. "C:\models\arch.glb" gives "arch",
// "barn.old.gltf" gives "barn.old".
std::optional<std::string> file_stem(std::string_view path);

// ---- Builders ----

// The model of a catalogue id: the procedural "gen/" models (never fail), the compiled-in
// "tovrin/" models (normalised; a model the reader rejects fails with the reader's text
// alone) and, for any other id, the glTF file at that path as loaded, with the messages of
// load_gltf_model ("Could not load model {}: {}").
Result<PropModel> build_catalogue_model(std::string_view id);

// A grandstand `length_m` long (along x) with `rows` rows 0.85 m deep and 0.45 m high each,
// rising towards -z: "steps" (the rows and a back wall), "seats", "roof", "posts" every
// length / ceil(length / 10) m, "crowd". The catalogue uses (40, 10) and (20, 6).
PropModel build_grandstand_model(float length_m, int rows);

// The 22 m floodlight tower: "mast" and eight lamps in "glass".
PropModel build_floodlight_model();

// The 3 m x 1 m fence banner: "frame" and the image "face".
PropModel build_fence_banner_model();

// The marshal post, a cabin on four legs: "legs", "cabin", "roof". The trackside furniture
// places it too.
PropModel build_marshal_post_model();

// Appends the axis-aligned box lo .. hi (per axis lo <= hi) with six faces in the order +x,
// -x, +y, -y, +z, -z: 24 vertices, 12 triangles. UVs are model metres over `tile_m` (the
// material's metres per texture repeat): u along the face's u axis, v against its v axis.
void push_box_between(MeshData& mesh, Vec3 lo, Vec3 hi, float tile_m);

// Appends one upright quad x0 .. x1, y0 .. y1 in the plane z facing +z (or -z when `back`),
// the whole texture once across it, upright and unmirrored seen from its front.
void push_wall_quad(MeshData& mesh, float x0, float x1, float y0, float y1, float z, bool back);

// Appends an upright strip 1 m tall from (x0, y, z) to (x1, y + 1, z) facing +z, its
// texture repeating every 4 m along x and shifted by `u_offset` repeats.
void push_crowd_strip(MeshData& mesh, float x0, float x1, float y, float z, float u_offset);

// A compiled-in model brought to catalogue size: centred on its footprint in x and z,
// standing on y = 0, eight times larger. Normals, tangents and uvs are kept; a model
// without vertices is left as it is.
void normalise_builtin_model(std::vector<ModelMesh>& meshes);

}  // namespace korvath
