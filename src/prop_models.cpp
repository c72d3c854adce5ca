/*
 * Turns a catalogue id into a model: boxes and textured quads put together in code for the "gen/"
 * ids, and glTF data from the built-in resources or from a path for the others.
 * build_catalogue_model makes that choice. The generated models go through ModelBuilder, which
 * opens a named part with its material, fills that part's mesh and finally gives the parts away as
 * one immutable shared model. Shapes have y up, stand on y = 0 and turn their front to +z.
 * Built-in glTF models are recentred and enlarged before use; those loaded from a path are
 * returned as the loader gives them. file_stem stands apart and works on path text alone.
 */
#include "prop_models.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <span>
#include <utility>

#include "dressing.hpp"
#include "export/track.hpp"
#include "gltf.hpp"
#include "resources.hpp"

namespace korvath {
namespace {

// The compiled-in models, by id; their files are "models/{name}.glb".
constexpr std::array<std::string_view, 8> kBuiltinModels = {
    "tovrin/barrierWall", "tovrin/barrierRed", "tovrin/billboard", "tovrin/grandStand",
    "tovrin/pylon",       "tovrin/tent",       "tovrin/treeSmall", "tovrin/treeLarge",
};
// Each entry of kBuiltinModels must start with this, since build_builtin_model cuts it off by
// length without comparing.
constexpr std::string_view kBuiltinPrefix = "tovrin/";

// Both kinds count on every platform, so a path written on Windows splits the same way elsewhere.
bool is_separator(char c) { return c == '/' || c == '\\'; }

// Looks at the first two characters only, so "C:arch.glb" matches as well as "C:"; the size test
// must come before the indexing.
bool is_drive(std::string_view part) {
    return part.size() >= 2 && part[1] == ':' && ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'));
}

// A model being built: its parts in order, each with the tile length of its material.
class ModelBuilder {
public:
    // The returned reference points into parts_ and dies when the next part() call makes the
    // vector grow, so fill the mesh before opening another part. Materials without a tile length
    // of their own get 2 m.
    MeshData& part(std::string name, std::string_view material) {
        parts_.push_back(ModelMesh{std::move(name), MeshData{}, material_by_name(material)});
        tile_ = material_tile_m(material).value_or(2.0f);
        return parts_.back().mesh;
    }
    // A box of the current part.
    void box(Vec3 lo, Vec3 hi) { push_box_between(parts_.back().mesh, lo, hi, tile_); }
    // Moves the parts out, so it must be the last call on a builder.
    PropModel done() { return std::make_shared<const PropModelData>(PropModelData{std::move(parts_)}); }

private:
    std::vector<ModelMesh> parts_;
    float tile_ = 2.0f;
};

PropModel build_lamp_model() {
    ModelBuilder m;
    m.part("post", "metal");
    m.box({-0.1f, 0.0f, -0.1f}, {0.1f, 9.0f, 0.1f});
    m.box({-0.06f, 8.9f, -0.06f}, {0.06f, 9.02f, 2.3f});
    m.box({-0.25f, 8.85f, 1.9f}, {0.25f, 9.0f, 2.5f});
    m.part("glass", "lamp_glass");
    // The glass hangs under the lamp head: its top, 8.85, is the underside of the head box.
    m.box({-0.2f, 8.78f, 1.95f}, {0.2f, 8.85f, 2.45f});
    return m.done();
}

PropModel build_crowd_model() {
    ModelBuilder m;
    m.part("steps", "concrete");
    m.box({-6.0f, 0.0f, -1.4f}, {6.0f, 0.3f, -0.8f});
    m.box({-6.0f, 0.0f, -2.0f}, {6.0f, 0.6f, -1.4f});
    m.part("hoarding", "paint_white");
    m.box({-6.0f, 0.0f, 0.0f}, {6.0f, 1.1f, 0.1f});
    MeshData& crowd = m.part("crowd", "crowd");
    // Each strip starts 0.75 above the surface it stands on: 0.75 over the ground, 1.05 over the
    // 0.3 step and 1.35 over the 0.6 step. The depths -0.5, -1.1 and -1.7 put the last two strips
    // in the middle of their steps.
    for (int j = 0; j < 3; ++j) {
        push_crowd_strip(crowd, -6.0f, 6.0f, 0.75f + 0.3f * float(j), -0.5f - 0.6f * float(j), 0.37f * float(j));
    }
    return m.done();
}

PropModel build_billboard_model() {
    ModelBuilder m;
    m.part("frame", "metal");
    m.box({-3.1f, 1.9f, -0.12f}, {3.1f, 5.1f, -0.02f});
    m.box({-2.1f, 0.0f, -0.32f}, {-1.9f, 5.0f, -0.12f});
    m.box({1.9f, 0.0f, -0.32f}, {2.1f, 5.0f, -0.12f});
    // The face lies at z = 0, 2 cm before the front of the frame at -0.02, so the two surfaces
    // don't flicker against each other. The frame shows 0.1 around it on all sides.
    push_wall_quad(m.part("face", "billboard_blank"), -3.0f, 3.0f, 2.0f, 5.0f, 0.0f, false);
    return m.done();
}

PropModel build_banner_bridge_model() {
    ModelBuilder m;
    m.part("frame", "metal");
    m.box({-9.25f, 0.0f, -0.25f}, {-8.75f, 6.5f, 0.25f});
    m.box({8.75f, 0.0f, -0.25f}, {9.25f, 6.5f, 0.25f});
    m.box({-9.0f, 6.2f, -0.15f}, {9.0f, 6.5f, 0.15f});
    MeshData& face = m.part("face", "billboard_blank");
    push_wall_quad(face, -8.0f, 8.0f, 4.6f, 6.2f, 0.06f, false);
    // A quad is one-sided, so the banner needs a second one facing -z; with back set its picture
    // isn't mirrored.
    push_wall_quad(face, -8.0f, 8.0f, 4.6f, 6.2f, -0.06f, true);
    return m.done();
}

PropModel build_tyre_banner_model() {
    ModelBuilder m;
    m.part("frame", "rubber");
    m.box({-2.0f, 0.1f, -0.03f}, {2.0f, 1.0f, -0.01f});
    push_wall_quad(m.part("face", "billboard_blank"), -2.0f, 2.0f, 0.1f, 1.0f, 0.0f, false);
    return m.done();
}

PropModel build_tyre_stack_model() {
    ModelBuilder m;
    push_cylinder(m.part("tyres", "rubber"), Vec3(0.0f));
    return m.done();
}

PropModel build_pit_building_model() {
    ModelBuilder m;
    m.part("walls", "concrete_beige");
    m.box({-24.0f, 0.0f, -12.0f}, {24.0f, 5.5f, 0.0f});
    m.part("doors", "steel_corrugated");
    for (int k = 0; k < 8; ++k) {
        // Eight bays of 6 m fill the 48 m front: the centres run from -21 (k = 0) to 21 (k = 7),
        // and 4.8 m doors leave 1.2 m of wall between neighbours. The doors stand 8 cm proud of
        // the wall face at z = 0.
        const float cx = 6.0f * (float(k) + 0.5f) - 24.0f;
        m.box({cx - 2.4f, 0.0f, -0.02f}, {cx + 2.4f, 4.0f, 0.08f});
    }
    m.part("roof", "concrete");
    m.box({-24.3f, 5.5f, -12.3f}, {24.3f, 5.9f, 2.5f});
    return m.done();
}

// The id must begin with kBuiltinPrefix: "tovrin/pylon" reads "models/pylon.glb". The loaded model
// is shared and const, so its data is copied before normalise_builtin_model moves the vertices.
Result<PropModel> build_builtin_model(std::string_view id) {
    const std::string file = fmt::format("models/{}.glb", id.substr(kBuiltinPrefix.size()));
    Result<PropModel> loaded = load_gltf_model(GltfSource(resource_bytes(file)), id);
    if (!loaded) return loaded;
    PropModelData data = **loaded;
    normalise_builtin_model(data.meshes);
    return PropModel(std::make_shared<const PropModelData>(std::move(data)));
}

}  // namespace

// Takes the last component and cuts at its last dot: "a\b/arch.v2.glb" gives "arch.v2", "props/"
// gives "props" and ".glb" stays whole. An empty path, ".", one ending in ".." and a bare drive
// give nothing.
std::optional<std::string> file_stem(std::string_view path) {
    // The components, separators of both kinds dropped.
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && is_separator(path[i])) ++i;
        const std::size_t begin = i;
        while (i < path.size() && !is_separator(path[i])) ++i;
        // The part is empty only after trailing separators, which must not add a component.
        if (i > begin) parts.push_back(path.substr(begin, i - begin));
    }
    while (!parts.empty() && parts.back() == ".") parts.pop_back();
    if (parts.empty()) return std::nullopt;
    std::string_view name = parts.back();
    if (name == "..") return std::nullopt;
    // A drive comes first only: "C:" alone is no name, "C:arch.glb" names arch.glb.
    if (parts.size() == 1 && is_drive(name)) name.remove_prefix(2);
    if (name.empty()) return std::nullopt;
    const std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && dot != 0) name = name.substr(0, dot);
    return lossy_utf8(name);
}

// Fixed ids are compared first, so a file whose path equals one of them can't be reached by that
// path. Any other id, even an unknown one starting with "gen/", is taken as a file path, and
// failure is then up to the loader.
Result<PropModel> build_catalogue_model(std::string_view id) {
    if (id == "gen/lamp") return build_lamp_model();
    if (id == "gen/crowd") return build_crowd_model();
    if (id == "gen/billboard") return build_billboard_model();
    if (id == "gen/banner_bridge") return build_banner_bridge_model();
    if (id == "gen/banner_tyres") return build_tyre_banner_model();
    if (id == "gen/tyre_stack") return build_tyre_stack_model();
    if (id == "gen/pit_building") return build_pit_building_model();
    if (id == "gen/grandstand") return build_grandstand_model(40.0f, 10);
    if (id == "gen/grandstand_small") return build_grandstand_model(20.0f, 6);
    if (id == "gen/floodlight") return build_floodlight_model();
    if (id == "gen/banner_fence") return build_fence_banner_model();
    if (id == "gen/marshal_post") return build_marshal_post_model();
    if (std::find(kBuiltinModels.begin(), kBuiltinModels.end(), id) != kBuiltinModels.end()) {
        return build_builtin_model(id);
    }
    return load_gltf_model(GltfSource(std::filesystem::path(std::string(id))), id);
}

// Row i is a step 0.85 deep and 0.45 higher than the one before, rising towards -z. For 40 m and
// 10 rows the depth is 8.5, the top step 4.5 high and the underside of the roof at 7.5.
PropModel build_grandstand_model(float length_m, int rows) {
    const float a = length_m / 2.0f;
    const float depth = 0.85f * float(rows);
    const float top = 0.45f * float(rows);
    const float roof = top + 3.0f;
    ModelBuilder m;
    m.part("steps", "concrete");
    for (int i = 0; i < rows; ++i) {
        const float z0 = -0.85f * float(i + 1);
        // Every step is solid down to the ground, so no gaps show from the sides.
        m.box({-a, 0.0f, z0}, {a, 0.45f * float(i + 1), z0 + 0.85f});
    }
    m.box({-a, 0.0f, -depth - 0.3f}, {a, top + 1.2f, -depth});
    m.part("seats", "paint_white");
    for (int i = 0; i < rows; ++i) {
        // Three quarters of the way back on the step, which leaves foot room in front of the seat.
        const float z = -0.85f * (float(i) + 0.75f);
        const float y = 0.45f * float(i + 1);
        m.box({0.5f - a, y, z - 0.18f}, {a - 0.5f, y + 0.42f, z + 0.18f});
    }
    m.part("roof", "steel_corrugated");
    m.box({-a - 0.5f, roof, -0.5f - depth}, {a + 0.5f, roof + 0.25f, 1.0f});
    m.part("posts", "metal");
    // ceil(L / 10) posts' gaps; a negative or absurd count gives none.
    const float gaps = std::ceil(length_m / 10.0f);
    // The range test comes before the cast because converting a NaN or an oversized float to int
    // is undefined; NaN fails both comparisons. 25 m gives 3 gaps.
    const int n = gaps >= 1.0f && gaps <= 10000.0f ? static_cast<int>(gaps) : 0;
    // n gaps need n + 1 posts, hence k <= n: 40 m gives five, at x = -20, -10, 0, 10 and 20. The n
    // > 0 test also guards the division by n.
    for (int k = 0; n > 0 && k <= n; ++k) {
        const float x = float(k) * length_m / float(n) - a;
        m.box({x - 0.15f, top, -0.25f - depth}, {x + 0.15f, roof, 0.05f - depth});
    }
    MeshData& crowd = m.part("crowd", "crowd");
    for (int i = 0; i < rows; ++i) {
        // The strip starts 0.2 above the step and stands inside the 0.42 high seat box, so the
        // seat hides its lower edge.
        push_crowd_strip(crowd, 0.5f - a, a - 0.5f, 0.45f * float(i + 1) + 0.2f, -0.85f * (float(i) + 0.75f) - 0.1f,
                         0.37f * float(i));
    }
    return m.done();
}

PropModel build_floodlight_model() {
    ModelBuilder m;
    m.part("mast", "metal");
    m.box({-0.25f, 0.0f, -0.25f}, {0.25f, 21.0f, 0.25f});
    m.box({-2.4f, 21.0f, -0.3f}, {2.4f, 23.2f, 0.2f});
    m.part("glass", "lamp_glass");
    // Four columns 1 m wide with 0.2 m gaps, mirrored about x = 0; with two rows each they make
    // eight lamps on the front of the head.
    constexpr std::array<std::pair<float, float>, 4> columns = {{{-2.3f, -1.3f}, {-1.1f, -0.1f}, {0.1f, 1.1f}, {1.3f, 2.3f}}};
    for (const auto& [x0, x1] : columns) {
        m.box({x0, 21.2f, 0.2f}, {x1, 22.0f, 0.3f});
        m.box({x0, 22.2f, 0.2f}, {x1, 23.0f, 0.3f});
    }
    return m.done();
}

PropModel build_fence_banner_model() {
    ModelBuilder m;
    m.part("frame", "paint_white");
    m.box({-1.5f, 0.2f, -0.03f}, {1.5f, 1.2f, -0.01f});
    push_wall_quad(m.part("face", "billboard_blank"), -1.5f, 1.5f, 0.2f, 1.2f, 0.0f, false);
    return m.done();
}

PropModel build_marshal_post_model() {
    ModelBuilder m;
    m.part("legs", "metal");
    for (const float z : {-1.0f, 1.0f}) {
        for (const float x : {-1.0f, 1.0f}) m.box({x - 0.06f, 0.0f, z - 0.06f}, {x + 0.06f, 1.5f, z + 0.06f});
    }
    m.part("cabin", "paint_white");
    m.box({-1.1f, 1.5f, -1.1f}, {1.1f, 1.65f, 1.1f});
    m.box({-1.1f, 1.65f, -1.1f}, {1.1f, 2.6f, -0.98f});
    m.box({-1.1f, 1.65f, -1.1f}, {-0.98f, 2.6f, 1.1f});
    m.box({0.98f, 1.65f, -1.1f}, {1.1f, 2.6f, 1.1f});
    // The front wall stops at 2.1 while the other three reach 2.6, which leaves the opening to
    // look out of. The roof rests on four corner posts from 2.6 to 3.2.
    m.box({-1.1f, 1.65f, 0.98f}, {1.1f, 2.1f, 1.1f});
    m.part("roof", "steel_corrugated");
    m.box({-1.3f, 3.2f, -1.3f}, {1.3f, 3.3f, 1.4f});
    m.box({-1.1f, 2.6f, -1.1f}, {-1.0f, 3.2f, -1.0f});
    m.box({1.0f, 2.6f, -1.1f}, {1.1f, 3.2f, -1.0f});
    m.box({-1.1f, 2.6f, 1.0f}, {-1.0f, 3.2f, 1.1f});
    m.box({1.0f, 2.6f, 1.0f}, {1.1f, 3.2f, 1.1f});
    return m.done();
}

// Texture coordinates come from the position in the model, not from the box, so boxes of one
// material that touch continue the same pattern. lo must not exceed hi on any axis, or normals
// would point inwards.
void push_box_between(MeshData& mesh, Vec3 lo, Vec3 hi, float tile_m) {
    struct Face {
        Vec3 n, u, v;
    };
    // In each row u x v = n, which makes the corners below run counter-clockwise seen from
    // outside. Keep this when changing a row.
    static constexpr std::array<Face, 6> faces = {{
        {{1, 0, 0}, {0, 0, -1}, {0, 1, 0}},
        {{-1, 0, 0}, {0, 0, 1}, {0, 1, 0}},
        {{0, 1, 0}, {1, 0, 0}, {0, 0, -1}},
        {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}},
        {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}},
        {{0, 0, -1}, {-1, 0, 0}, {0, 1, 0}},
    }};
    const Vec3 c = (lo + hi) * 0.5f;
    const Vec3 h = (hi - lo) * 0.5f;
    for (const Face& face : faces) {
        const Vec3 f = c + face.n * h;
        // The dot product with the absolute axis picks the half extent along it: for the +x face,
        // u = (0, 0, -1) gives h.z.
        const Vec3 U = face.u * glm::dot(glm::abs(face.u), h);
        const Vec3 V = face.v * glm::dot(glm::abs(face.v), h);
        const std::array<Vec3, 4> corners = {f - U - V, f + U - V, f + U + V, f - U + V};
        std::array<Vec2, 4> uv;
        for (std::size_t k = 0; k < 4; ++k) {
            // v is negated so that it falls as the surface rises: with a 2 m tile, y = 0 to 5
            // gives v = 0 to -2.5.
            uv[k] = {glm::dot(corners[k], face.u) / tile_m, -glm::dot(corners[k], face.v) / tile_m};
        }
        push_quad_vertices(mesh, corners, face.n, uv, face.u);
    }
}

// Shows the whole texture once, upright. For the back, left and right swap along with the normal
// and tangent, so the winding stays counter-clockwise and the picture reads correctly from -z.
void push_wall_quad(MeshData& mesh, float x0, float x1, float y0, float y1, float z, bool back) {
    const float s = back ? -1.0f : 1.0f;
    const float left = back ? x1 : x0;
    const float right = back ? x0 : x1;
    push_quad_vertices(mesh, {Vec3(left, y0, z), Vec3(right, y0, z), Vec3(right, y1, z), Vec3(left, y1, z)},
                       Vec3(0.0f, 0.0f, s), {Vec2(0, 1), Vec2(1, 1), Vec2(1, 0), Vec2(0, 0)}, Vec3(s, 0.0f, 0.0f));
}

void push_crowd_strip(MeshData& mesh, float x0, float x1, float y, float z, float u_offset) {
    // One repeat per 4 m: x from -6 to 6 gives u from -1.5 to 1.5, so the texture has to wrap.
    // Callers shift each row by 0.37 so that the same figures don't line up.
    const float u0 = 0.25f * x0 + u_offset, u1 = 0.25f * x1 + u_offset;
    push_quad_vertices(mesh, {Vec3(x0, y, z), Vec3(x1, y, z), Vec3(x1, y + 1.0f, z), Vec3(x0, y + 1.0f, z)},
                       Vec3(0.0f, 0.0f, 1.0f), {Vec2(u0, 1), Vec2(u1, 1), Vec2(u1, 0), Vec2(u0, 0)},
                       Vec3(1.0f, 0.0f, 0.0f));
}

// Centres the model on x and z, puts its lowest point at y = 0 and enlarges it 8 times. One box
// spans all meshes, so the parts keep their places relative to each other. Run it once per model,
// as a second pass would scale by 8 again.
void normalise_builtin_model(std::vector<ModelMesh>& meshes) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    Vec3 lo(inf), hi(-inf);
    bool any = false;
    for (const ModelMesh& m : meshes) {
        for (const Vertex& v : m.mesh.vertices) {
            lo = glm::min(lo, v.pos);
            hi = glm::max(hi, v.pos);
            any = true;
        }
    }
    // Without vertices the bounds are still infinite and give no usable shift.
    if (!any) return;
    const Vec3 shift((lo.x + hi.x) / 2.0f, lo.y, (lo.z + hi.z) / 2.0f);
    for (ModelMesh& m : meshes) {
        for (Vertex& v : m.mesh.vertices) v.pos = 8.0f * (v.pos - shift);
    }
}

}  // namespace korvath
