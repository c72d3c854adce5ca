// Builds the test drive's compiled-in car as binary glTF: a two-seat coupé with a lofted
// body, a cabin whose side, front and rear panes are glass (KHR_materials_transmission),
// an interior with seats, a dash and a steering wheel (node "SteeringWheel"), lights, and
// four wheel nodes WheelFrontL, WheelFrontR, WheelRearL, WheelRearR, each with its tyre,
// rim and brake disc (which spin) and its brake pad (which does not) as children.
//
//   korvath_car_model <output file>
//
// The car faces +z with +x on its left and stands on y = 0; the wheel centres lie 0.33 m
// up, 2.6 m apart along z and 1.6 m apart across. Smooth surfaces carry averaged normals.
// The output is the same on every run and machine.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <glm/glm.hpp>
#include <tiny_gltf.h>

namespace {

using glm::vec2;
using glm::vec3;

constexpr float pi = 3.14159265358979f;

// ---- Meshes ----

struct Mesh {
    std::vector<vec3> pos;
    std::vector<vec3> normal;
    std::vector<std::uint32_t> indices;

    std::uint32_t vertex(vec3 p, vec3 n) {
        pos.push_back(p);
        normal.push_back(glm::normalize(n));
        return static_cast<std::uint32_t>(pos.size() - 1);
    }

    // A flat planar polygon, corners counter-clockwise seen from the side it faces.
    void polygon(const std::vector<vec3>& c) {
        const vec3 n = glm::cross(c[1] - c[0], c[2] - c[0]);
        const std::uint32_t base = static_cast<std::uint32_t>(pos.size());
        for (const vec3& p : c) vertex(p, n);
        for (std::uint32_t k = 1; k + 1 < c.size(); ++k) indices.insert(indices.end(), {base, base + k, base + k + 1});
    }

    void box(vec3 lo, vec3 hi) {
        const vec3 p[8] = {{lo.x, lo.y, lo.z}, {hi.x, lo.y, lo.z}, {hi.x, hi.y, lo.z}, {lo.x, hi.y, lo.z},
                           {lo.x, lo.y, hi.z}, {hi.x, lo.y, hi.z}, {hi.x, hi.y, hi.z}, {lo.x, hi.y, hi.z}};
        polygon({p[4], p[5], p[6], p[7]});
        polygon({p[1], p[0], p[3], p[2]});
        polygon({p[5], p[1], p[2], p[6]});
        polygon({p[0], p[4], p[7], p[3]});
        polygon({p[7], p[6], p[2], p[3]});
        polygon({p[0], p[1], p[5], p[4]});
    }

    // A grid of rows x cols points (rows along the first index), joined by quads with
    // normals averaged over the grid; `wrap` closes each row into a ring. Quads whose
    // (row, col) `keep` rejects are left out.
    template <class Keep>
    void surface(const std::vector<std::vector<vec3>>& grid, bool wrap, bool outward_ccw, Keep keep) {
        const std::size_t rows = grid.size(), cols = grid[0].size();
        const std::size_t quads_across = wrap ? cols : cols - 1;
        std::vector<vec3> n(rows * cols, vec3(0.0f));
        auto face = [&](std::size_t r, std::size_t c) {
            const vec3 a = grid[r][c], b = grid[r + 1][c], d = grid[r][(c + 1) % cols];
            const vec3 f = glm::cross(b - a, d - a);
            return outward_ccw ? f : -f;
        };
        for (std::size_t r = 0; r + 1 < rows; ++r) {
            for (std::size_t c = 0; c < quads_across; ++c) {
                const vec3 f = face(r, c);
                for (const auto& [rr, cc] : {std::pair{r, c}, {r + 1, c}, {r, (c + 1) % cols}, {r + 1, (c + 1) % cols}}) {
                    n[rr * cols + cc] += f;
                }
            }
        }
        for (std::size_t r = 0; r + 1 < rows; ++r) {
            for (std::size_t c = 0; c < quads_across; ++c) {
                if (!keep(r, c)) continue;
                const std::size_t c1 = (c + 1) % cols;
                const std::uint32_t a = vertex(grid[r][c], n[r * cols + c]);
                const std::uint32_t b = vertex(grid[r + 1][c], n[(r + 1) * cols + c]);
                const std::uint32_t cc = vertex(grid[r + 1][c1], n[(r + 1) * cols + c1]);
                const std::uint32_t d = vertex(grid[r][c1], n[r * cols + c1]);
                if (outward_ccw) {
                    indices.insert(indices.end(), {a, b, cc, a, cc, d});
                } else {
                    indices.insert(indices.end(), {a, cc, b, a, d, cc});
                }
            }
        }
    }

    // A profile of (radius, x) points revolved about the x axis, `sides` steps.
    void revolve_x(const std::vector<vec2>& profile, int sides, bool outward_ccw) {
        std::vector<std::vector<vec3>> grid;
        for (const vec2& p : profile) {
            std::vector<vec3> ring;
            for (int k = 0; k < sides; ++k) {
                const float a = 2.0f * pi * float(k) / float(sides);
                ring.push_back({p.y, p.x * std::cos(a), p.x * std::sin(a)});
            }
            grid.push_back(ring);
        }
        surface(grid, true, outward_ccw, [](std::size_t, std::size_t) { return true; });
    }
};

// ---- The car ----

// Half width, bottom and top of the body's section at z: a rounded box whose top falls
// toward the nose and the tail.
struct Section {
    float z, half_width, bottom, top;
};

std::vector<vec3> section_ring(const Section& s, int steps) {
    // A superellipse |x / w|^4 + |(y - mid) / h|^4 = 1: flat sides, rounded edges.
    std::vector<vec3> ring;
    const float mid = (s.bottom + s.top) / 2.0f, h = (s.top - s.bottom) / 2.0f;
    for (int k = 0; k < steps; ++k) {
        const float a = 2.0f * pi * float(k) / float(steps);
        const float c = std::cos(a), sn = std::sin(a);
        const float x = s.half_width * std::copysign(std::sqrt(std::fabs(c)), c);
        const float y = mid + h * std::copysign(std::sqrt(std::fabs(sn)), sn);
        ring.push_back({x, y, s.z});
    }
    return ring;
}

Mesh lofted(const std::vector<Section>& sections, int steps) {
    std::vector<std::vector<vec3>> grid;
    for (const Section& s : sections) grid.push_back(section_ring(s, steps));
    Mesh m;
    // Rows run from tail to nose; ring points counter-clockwise seen from +z: quads face out.
    m.surface(grid, true, false, [](std::size_t, std::size_t) { return true; });
    std::vector<vec3> tail(grid.front().rbegin(), grid.front().rend());
    m.polygon(tail);
    m.polygon(grid.back());
    return m;
}

Mesh body() {
    return lofted({{-2.2f, 0.80f, 0.30f, 0.82f},
                   {-2.1f, 0.88f, 0.22f, 0.92f},
                   {-1.7f, 0.92f, 0.18f, 0.96f},
                   {-1.0f, 0.92f, 0.18f, 0.98f},
                   {0.0f, 0.93f, 0.18f, 0.98f},
                   {1.0f, 0.92f, 0.18f, 0.90f},
                   {1.7f, 0.90f, 0.18f, 0.80f},
                   {2.1f, 0.84f, 0.22f, 0.70f},
                   {2.25f, 0.72f, 0.30f, 0.62f}},
                  48);
}

// The cabin above the beltline: its roof is opaque, every other face is glass.
void cabin(Mesh& roof, Mesh& glass) {
    const std::vector<Section> sections = {{-1.05f, 0.74f, 0.90f, 1.00f}, {-0.60f, 0.72f, 0.90f, 1.30f},
                                           {0.10f, 0.70f, 0.90f, 1.32f},  {0.80f, 0.76f, 0.90f, 0.98f}};
    const int steps = 24;
    std::vector<std::vector<vec3>> grid;
    for (const Section& s : sections) {
        std::vector<vec3> ring = section_ring(s, steps);
        for (vec3& p : ring) p.y = std::max(p.y, s.bottom);  // the lower half sits on the body
        grid.push_back(ring);
    }
    // Ring steps 3..9 are the upper arc (angles 45 to 135 degrees); between the second and
    // third sections that is the roof.
    auto is_roof = [](std::size_t row, std::size_t col) { return row == 1 && col >= 3 && col < 9; };
    roof.surface(grid, true, false, is_roof);
    glass.surface(grid, true, false, [&](std::size_t r, std::size_t c) { return !is_roof(r, c) && c < 12; });
}

Mesh interior() {
    Mesh m;
    for (const float x : {0.36f, -0.36f}) {
        m.box({x - 0.25f, 0.30f, -0.75f}, {x + 0.25f, 0.45f, -0.20f});   // cushion
        m.box({x - 0.25f, 0.45f, -0.80f}, {x + 0.25f, 1.05f, -0.66f});   // backrest
    }
    m.box({-0.85f, 0.65f, 0.55f}, {0.85f, 0.90f, 0.80f});  // dash
    return m;
}

Mesh steering_wheel() {
    // A rim of radius 0.18 facing the driver, tilted back 20 degrees, and three spokes.
    Mesh m;
    const vec3 centre(0.36f, 0.95f, 0.40f);
    const float tilt = 20.0f * pi / 180.0f;
    const vec3 ax(1.0f, 0.0f, 0.0f), ay(0.0f, std::cos(tilt), -std::sin(tilt));
    std::vector<std::vector<vec3>> grid;
    const int around = 32, tube = 8;
    for (int i = 0; i <= around; ++i) {
        const float a = 2.0f * pi * float(i) / float(around);
        const vec3 radial = ax * std::cos(a) + ay * std::sin(a);
        const vec3 axis = glm::cross(ax, ay);
        std::vector<vec3> ring;
        for (int k = 0; k < tube; ++k) {
            const float b = 2.0f * pi * float(k) / float(tube);
            ring.push_back(centre + radial * (0.18f + 0.018f * std::cos(b)) + axis * (0.018f * std::sin(b)));
        }
        grid.push_back(ring);
    }
    m.surface(grid, true, true, [](std::size_t, std::size_t) { return true; });
    m.box(centre - vec3(0.04f, 0.04f, 0.03f), centre + vec3(0.04f, 0.04f, 0.03f));
    return m;
}

Mesh lights(bool front) {
    Mesh m;
    for (const float x : {0.62f, -0.62f}) {
        if (front) {
            m.box({x - 0.16f, 0.56f, 2.17f}, {x + 0.16f, 0.64f, 2.23f});
        } else {
            m.box({x - 0.18f, 0.66f, -2.24f}, {x + 0.18f, 0.74f, -2.18f});
        }
    }
    return m;
}

// Wheel parts about the wheel centre, the axle along x; `outer` is +1 on the left.
Mesh tyre() {
    Mesh m;
    m.revolve_x({{0.22f, -0.12f}, {0.29f, -0.125f}, {0.325f, -0.105f}, {0.33f, -0.06f}, {0.33f, 0.06f},
                 {0.325f, 0.105f}, {0.29f, 0.125f}, {0.22f, 0.12f}},
                40, true);
    return m;
}

Mesh rim(float outer) {
    Mesh m;
    // A shallow dish from the hub out to the tyre's bead, on the outer side.
    std::vector<vec2> profile = {{0.22f, 0.10f * outer}, {0.20f, 0.09f * outer}, {0.08f, 0.05f * outer},
                                 {0.03f, 0.06f * outer}, {0.0f, 0.06f * outer}};
    m.revolve_x(profile, 30, outer < 0.0f);
    // The barrel inside the tyre.
    m.revolve_x({{0.215f, 0.11f}, {0.215f, -0.11f}}, 30, false);
    return m;
}

Mesh brake_disc(float outer) {
    Mesh m;
    const float x0 = -0.02f * outer, x1 = 0.01f * outer;
    m.revolve_x({{0.06f, x0}, {0.17f, x0}, {0.17f, x1}, {0.06f, x1}}, 30, outer > 0.0f);
    return m;
}

Mesh brake_pad(float outer) {
    Mesh m;
    m.box({std::min(-0.05f * outer, 0.03f * outer), 0.08f, -0.16f}, {std::max(-0.05f * outer, 0.03f * outer), 0.16f, -0.06f});
    return m;
}

// ---- glTF writing ----

struct Material {
    std::string name;
    std::array<double, 4> colour;
    double metallic, roughness;
    double transmission = 0.0;
};

const Material paint{"paint", {0.72, 0.05, 0.04, 1.0}, 0.6, 0.25};
const Material trim{"trim", {0.04, 0.04, 0.045, 1.0}, 0.1, 0.5};
const Material glass_m{"glass", {0.10, 0.12, 0.14, 0.35}, 0.0, 0.05, 0.9};
const Material cloth{"interior", {0.12, 0.12, 0.13, 1.0}, 0.0, 0.85};
const Material rubber{"tyre", {0.05, 0.05, 0.05, 1.0}, 0.0, 0.9};
const Material alloy{"rim", {0.78, 0.78, 0.80, 1.0}, 1.0, 0.3};
const Material iron{"brake_disc", {0.42, 0.42, 0.44, 1.0}, 1.0, 0.5};
const Material caliper{"brake_pad", {0.85, 0.72, 0.10, 1.0}, 0.2, 0.4};
const Material lamp{"headlight", {0.95, 0.95, 0.90, 1.0}, 0.0, 0.1};
const Material tail{"taillight", {0.80, 0.02, 0.02, 1.0}, 0.0, 0.2};

class Writer {
public:
    Writer() { doc_.buffers.emplace_back(); }

    // A node with a mesh of one primitive, or none when mesh is null.
    int node(const std::string& name, const Mesh* mesh, const Material* material, vec3 at = vec3(0.0f)) {
        tinygltf::Node n;
        n.name = name;
        if (at != vec3(0.0f)) n.translation = {at.x, at.y, at.z};
        if (mesh != nullptr) n.mesh = add_mesh(name, *mesh, *material);
        doc_.nodes.push_back(n);
        return int(doc_.nodes.size()) - 1;
    }

    void child(int parent, int c) { doc_.nodes[std::size_t(parent)].children.push_back(c); }

    bool write(const std::string& path, int root) {
        tinygltf::Scene scene;
        scene.name = "Car";
        scene.nodes = {root};
        doc_.scenes.push_back(scene);
        doc_.defaultScene = 0;
        doc_.asset.version = "2.0";
        doc_.asset.generator = "korvath car_model";
        doc_.extensionsUsed = {"KHR_materials_transmission"};
        std::ostringstream out;
        tinygltf::TinyGLTF writer;
        if (!writer.WriteGltfSceneToStream(&doc_, out, false, true)) return false;
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        const std::string bytes = out.str();
        file.write(bytes.data(), std::streamsize(bytes.size()));
        file.close();
        return bool(file);
    }

private:
    int view(const void* data, std::size_t bytes, int target) {
        std::vector<unsigned char>& buf = doc_.buffers[0].data;
        while (buf.size() % 4 != 0) buf.push_back(0);
        tinygltf::BufferView v;
        v.buffer = 0;
        v.byteOffset = buf.size();
        v.byteLength = bytes;
        v.target = target;
        const auto* b = static_cast<const unsigned char*>(data);
        buf.insert(buf.end(), b, b + bytes);
        doc_.bufferViews.push_back(v);
        return int(doc_.bufferViews.size()) - 1;
    }

    int accessor(int view_index, int component, int type, std::size_t count) {
        tinygltf::Accessor a;
        a.bufferView = view_index;
        a.componentType = component;
        a.type = type;
        a.count = count;
        doc_.accessors.push_back(a);
        return int(doc_.accessors.size()) - 1;
    }

    int material(const Material& m) {
        const auto found = materials_.find(m.name);
        if (found != materials_.end()) return found->second;
        tinygltf::Material mat;
        mat.name = m.name;
        mat.pbrMetallicRoughness.baseColorFactor = {m.colour[0], m.colour[1], m.colour[2], m.colour[3]};
        mat.pbrMetallicRoughness.metallicFactor = m.metallic;
        mat.pbrMetallicRoughness.roughnessFactor = m.roughness;
        if (m.colour[3] < 1.0) mat.alphaMode = "BLEND";
        if (m.transmission > 0.0) {
            tinygltf::Value::Object ext;
            ext["transmissionFactor"] = tinygltf::Value(m.transmission);
            mat.extensions["KHR_materials_transmission"] = tinygltf::Value(ext);
        }
        doc_.materials.push_back(mat);
        materials_[m.name] = int(doc_.materials.size()) - 1;
        return materials_[m.name];
    }

    int add_mesh(const std::string& name, const Mesh& m, const Material& mat) {
        tinygltf::Primitive prim;
        prim.mode = TINYGLTF_MODE_TRIANGLES;
        const int pos = accessor(view(m.pos.data(), m.pos.size() * sizeof(vec3), TINYGLTF_TARGET_ARRAY_BUFFER),
                                 TINYGLTF_COMPONENT_TYPE_FLOAT, TINYGLTF_TYPE_VEC3, m.pos.size());
        vec3 lo(std::numeric_limits<float>::max()), hi(-std::numeric_limits<float>::max());
        for (const vec3& p : m.pos) lo = glm::min(lo, p), hi = glm::max(hi, p);
        doc_.accessors[std::size_t(pos)].minValues = {lo.x, lo.y, lo.z};
        doc_.accessors[std::size_t(pos)].maxValues = {hi.x, hi.y, hi.z};
        prim.attributes["POSITION"] = pos;
        prim.attributes["NORMAL"] =
            accessor(view(m.normal.data(), m.normal.size() * sizeof(vec3), TINYGLTF_TARGET_ARRAY_BUFFER),
                     TINYGLTF_COMPONENT_TYPE_FLOAT, TINYGLTF_TYPE_VEC3, m.normal.size());
        if (m.pos.size() <= 65535) {
            std::vector<std::uint16_t> small(m.indices.begin(), m.indices.end());
            prim.indices = accessor(view(small.data(), small.size() * 2, TINYGLTF_TARGET_ELEMENT_ARRAY_BUFFER),
                                    TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT, TINYGLTF_TYPE_SCALAR, small.size());
        } else {
            prim.indices = accessor(view(m.indices.data(), m.indices.size() * 4, TINYGLTF_TARGET_ELEMENT_ARRAY_BUFFER),
                                    TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT, TINYGLTF_TYPE_SCALAR, m.indices.size());
        }
        prim.material = material(mat);
        tinygltf::Mesh mesh;
        mesh.name = name;
        mesh.primitives.push_back(prim);
        doc_.meshes.push_back(mesh);
        return int(doc_.meshes.size()) - 1;
    }

    tinygltf::Model doc_;
    std::map<std::string, int> materials_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: korvath_car_model <output file>\n");
        return 2;
    }
    Writer w;
    const int root = w.node("CarConcept", nullptr, nullptr);
    const Mesh shell = body();
    Mesh roof, panes;
    cabin(roof, panes);
    const Mesh seats = interior(), wheel = steering_wheel(), front = lights(true), rear = lights(false);
    w.child(root, w.node("Body", &shell, &paint));
    w.child(root, w.node("Cabin", &roof, &trim));
    w.child(root, w.node("Glass", &panes, &glass_m));
    w.child(root, w.node("Interior", &seats, &cloth));
    w.child(root, w.node("SteeringWheel", &wheel, &trim));
    w.child(root, w.node("Headlights", &front, &lamp));
    w.child(root, w.node("Taillights", &rear, &tail));
    const Mesh tyre_mesh = tyre();
    struct Corner {
        const char* name;
        vec3 at;
    };
    for (const Corner& c : {Corner{"WheelFrontL", {0.8f, 0.33f, 1.3f}}, Corner{"WheelFrontR", {-0.8f, 0.33f, 1.3f}},
                            Corner{"WheelRearL", {0.8f, 0.33f, -1.3f}}, Corner{"WheelRearR", {-0.8f, 0.33f, -1.3f}}}) {
        const float outer = c.at.x > 0.0f ? 1.0f : -1.0f;
        const int node = w.node(c.name, nullptr, nullptr, c.at);
        const Mesh r = rim(outer), d = brake_disc(outer), p = brake_pad(outer);
        const std::string name = c.name;
        w.child(node, w.node(name + "_Tyre", &tyre_mesh, &rubber));
        w.child(node, w.node(name + "_Rim", &r, &alloy));
        w.child(node, w.node(name + "_BrakeDisc", &d, &iron));
        w.child(node, w.node(name + "_BrakePad", &p, &caliper));
        w.child(root, node);
    }
    if (!w.write(argv[1], root)) {
        std::fprintf(stderr, "car_model: could not write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
