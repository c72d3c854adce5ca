// Builds the eight compiled-in models as binary glTF: six catalogue props (a concrete
// barrier wall, a red barrier, a billboard with a painted banner, a grandstand, a cone, a
// tent) and two trees, each one node with one mesh, one primitive per flat-coloured
// material (KHR_materials_unlit), flat-shaded faces with normals.
//
//   korvath_prop_models <output folder>
//
// Geometry is laid out in the catalogue's metres and then fitted exactly to the catalogue
// extent; the file stores it at one eighth of that, as the program enlarges compiled-in
// models eight times on loading. The output is the same on every run and machine.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <glm/glm.hpp>
#include <tiny_gltf.h>

#include "image_codec.hpp"

namespace {

using glm::vec2;
using glm::vec3;

constexpr float pi = 3.14159265358979f;

// ---- Flat-shaded triangle lists ----

struct Part {
    std::string material;
    vec3 colour{1.0f};
    bool textured = false;  // carries TEXCOORD_0 and the banner image
    // `pos`, `normal` and `uv` run in parallel, one entry per vertex; `write_model` reads all
    // three with the same index, so add to them together.
    std::vector<vec3> pos;
    std::vector<vec3> normal;
    // Filled with zeros for untextured parts to keep the arrays equally long; written to the file
    // only when `textured` is set.
    std::vector<vec2> uv;
    // Three per triangle. At 16 bits they can address 65536 vertices, which is the ceiling for a
    // single part.
    std::vector<std::uint16_t> indices;

    // A planar polygon, corners counter-clockwise seen from the side it faces.
    void polygon(const std::vector<vec3>& corners, const std::vector<vec2>& uvs = {}) {
        // The first three corners alone decide the normal, so they must not coincide or lie on a
        // line: the cross product would be zero and normalising it gives NaN. Listing the corners
        // the other way round turns the face over.
        const vec3 n = glm::normalize(glm::cross(corners[1] - corners[0], corners[2] - corners[0]));
        // Each face adds its own vertices even where it touches another. Sharing them would mean
        // sharing normals, and the hard edges would be lost.
        const auto base = static_cast<std::uint16_t>(pos.size());
        for (std::size_t k = 0; k < corners.size(); ++k) {
            pos.push_back(corners[k]);
            normal.push_back(n);
            // When `uvs` is given it needs an entry for each corner.
            uv.push_back(uvs.empty() ? vec2(0.0f) : uvs[k]);
        }
        // Triangles fan out from the first corner, n - 2 of them. A second quad in a part has base
        // 4 and yields (4, 5, 6) and (4, 6, 7).
        for (std::size_t k = 1; k + 1 < corners.size(); ++k) {
            indices.insert(indices.end(), {base, static_cast<std::uint16_t>(base + k), static_cast<std::uint16_t>(base + k + 1)});
        }
    }

    void quad(vec3 a, vec3 b, vec3 c, vec3 d) { polygon({a, b, c, d}); }

    // Needs lo below hi on each axis; swapping the two on one axis would turn the faces inward.
    // p[0..3] go round the low z side and p[4..7] repeat them at high z, giving 24 vertices in
    // all.
    void box(vec3 lo, vec3 hi) {
        const vec3 p[8] = {{lo.x, lo.y, lo.z}, {hi.x, lo.y, lo.z}, {hi.x, hi.y, lo.z}, {lo.x, hi.y, lo.z},
                           {lo.x, lo.y, hi.z}, {hi.x, lo.y, hi.z}, {hi.x, hi.y, hi.z}, {lo.x, hi.y, hi.z}};
        quad(p[4], p[5], p[6], p[7]);  // +z
        quad(p[1], p[0], p[3], p[2]);  // -z
        quad(p[5], p[1], p[2], p[6]);  // +x
        quad(p[0], p[4], p[7], p[3]);  // -x
        quad(p[7], p[6], p[2], p[3]);  // +y
        quad(p[0], p[1], p[5], p[4]);  // -y
    }

    // A box between two points, `half` wide across each way: posts and braces.
    void beam(vec3 a, vec3 b, float half) {
        const vec3 d = glm::normalize(b - a);
        // The helper only has to be clearly non-parallel to the beam. For a near-vertical beam the
        // y axis would make the cross product vanish, so x takes over from |d.y| = 0.9. The two
        // points must differ, or d itself is undefined.
        const vec3 helper = std::fabs(d.y) < 0.9f ? vec3(0, 1, 0) : vec3(1, 0, 0);
        const vec3 s = glm::normalize(glm::cross(d, helper)) * half;
        const vec3 t = glm::normalize(glm::cross(d, s)) * half;  // (s, t, d) right-handed: faces outward
        // Corners of the square section, counter-clockwise when looking back from b towards a. A
        // `half` of 0.1 gives a beam 0.2 m wide. The ends are cut square to the axis, so a sloping
        // beam reaches slightly past the heights of a and b.
        const vec3 r[4] = {-s - t, s - t, s + t, -s + t};
        for (int k = 0; k < 4; ++k) quad(a + r[k], a + r[(k + 1) % 4], b + r[(k + 1) % 4], b + r[k]);
        polygon({b + r[0], b + r[1], b + r[2], b + r[3]});
        // Reversed relative to the cap at b, because this end faces the opposite way.
        polygon({a + r[3], a + r[2], a + r[1], a + r[0]});
    }

    // A cone frustum around the y axis at (x, z): radius r0 at y0 to r1 at y1, n sides,
    // capped at both ends (a point top when r1 is 0).
    void frustum(vec2 at, float y0, float r0, float y1, float r1, int n, float turn = 0.0f) {
        std::vector<vec3> bottom, top;
        for (int k = 0; k < n; ++k) {
            const float a = turn + 2.0f * pi * float(k) / float(n);
            // Subtracting the sine makes the ring run counter-clockwise seen from above, which the
            // side faces and the top cap rely on to face outward.
            bottom.push_back({at.x + r0 * std::cos(a), y0, at.y - r0 * std::sin(a)});
            top.push_back({at.x + r1 * std::cos(a), y1, at.y - r1 * std::sin(a)});
        }
        for (int k = 0; k < n; ++k) {
            const int j = (k + 1) % n;
            // With r1 zero the top points all coincide: each side becomes a triangle, and the top
            // cap is left out because it would have no area to take a normal from.
            if (r1 > 0.0f) {
                quad(bottom[k], bottom[j], top[j], top[k]);
            } else {
                polygon({bottom[k], bottom[j], top[k]});
            }
        }
        // The ring faces up as built, so the bottom cap takes it in reverse to face down.
        std::vector<vec3> cap(bottom.rbegin(), bottom.rend());
        polygon(cap);
        if (r1 > 0.0f) polygon(top);
    }

    // A prism of a convex (y, z) profile, listed counter-clockwise seen from +x, along x.
    void prism(const std::vector<vec2>& profile, float x0, float x1, bool caps) {
        const std::size_t n = profile.size();
        for (std::size_t k = 0; k < n; ++k) {
            const vec2 a = profile[k], b = profile[(k + 1) % n];
            quad({x0, a.x, a.y}, {x0, b.x, b.y}, {x1, b.x, b.y}, {x1, a.x, a.y});
        }
        if (!caps) return;
        std::vector<vec3> end1, end0;
        for (const vec2& p : profile) end1.push_back({x1, p.x, p.y});
        // Reversed so that the end at x0 faces -x.
        for (auto it = profile.rbegin(); it != profile.rend(); ++it) end0.push_back({x0, it->x, it->y});
        polygon(end1);
        polygon(end0);
    }

    // A faceted ball: an icosahedron split once, pushed onto the sphere.
    void ball(vec3 centre, float radius) {
        // The golden ratio, which makes the twelve corners below those of a regular icosahedron.
        // Their length does not matter, as `on` normalises it away.
        const float t = (1.0f + std::sqrt(5.0f)) / 2.0f;
        std::vector<vec3> v = {{-1, t, 0}, {1, t, 0}, {-1, -t, 0}, {1, -t, 0}, {0, -1, t}, {0, 1, t},
                               {0, -1, -t}, {0, 1, -t}, {t, 0, -1}, {t, 0, 1}, {-t, 0, -1}, {-t, 0, 1}};
        const int f[20][3] = {{0, 11, 5}, {0, 5, 1},  {0, 1, 7},   {0, 7, 10}, {0, 10, 11}, {1, 5, 9}, {5, 11, 4},
                              {11, 10, 2}, {10, 7, 6}, {7, 1, 8},  {3, 9, 4},  {3, 4, 2},   {3, 2, 6}, {3, 6, 8},
                              {3, 8, 9},  {4, 9, 5},  {2, 4, 11}, {6, 2, 10}, {8, 6, 7},   {9, 8, 1}};
        auto on = [&](vec3 p) { return centre + glm::normalize(p) * radius; };
        for (const auto& tri : f) {
            const vec3 a = v[tri[0]], b = v[tri[1]], c = v[tri[2]];
            // Edge midpoints lie inside the sphere until `on` pushes them out. Two faces sharing
            // an edge compute the same midpoint, so no cracks open between them. The 20 faces
            // become 80 triangles with 240 vertices.
            const vec3 ab = (a + b) * 0.5f, bc = (b + c) * 0.5f, ca = (c + a) * 0.5f;
            polygon({on(a), on(ab), on(ca)});
            polygon({on(ab), on(b), on(bc)});
            polygon({on(ca), on(bc), on(c)});
            polygon({on(ab), on(bc), on(ca)});
        }
    }
};

Part part(std::string material, vec3 colour, bool textured = false) {
    Part p;
    p.material = std::move(material);
    p.colour = colour;
    p.textured = textured;
    return p;
}

// A builder fills `parts` in rough metres; `size` is what `fit_to_size` then makes of it, so small
// overshoots in the layout do not reach the file.
struct Model {
    std::string name;  // file name without ".glb"
    vec3 size;         // the catalogue extent, m
    std::vector<Part> parts;
};

// Scales every part about the footprint centre and ground so the model spans `size`.
void fit_to_size(Model& m) {
    vec3 lo(std::numeric_limits<float>::max()), hi(-std::numeric_limits<float>::max());
    for (const Part& p : m.parts) {
        for (const vec3& q : p.pos) {
            lo = glm::min(lo, q);
            hi = glm::max(hi, q);
        }
    }
    const vec3 k = m.size / (hi - lo);
    // x and z are centred but y starts from the lowest vertex, so the model ends up standing on y
    // = 0.
    const vec3 mid((lo.x + hi.x) / 2.0f, lo.y, (lo.z + hi.z) / 2.0f);
    for (Part& p : m.parts) {
        for (vec3& q : p.pos) q = (q - mid) * k;
        // Normals of a stretched surface: scaled by the inverse.
        for (vec3& n : p.normal) n = glm::normalize(n / k);
    }
}

// ---- The models (metres) ----

const vec3 grey(0.945098f, 0.949020f, 0.964706f);
const vec3 red(0.909804f, 0.333333f, 0.325490f);
const vec3 bark(0.831373f, 0.654902f, 0.423529f);
const vec3 road(0.266667f, 0.266667f, 0.266667f);
// Also the banner's colour: glTF multiplies the base colour with the texture, so white leaves the
// picture unchanged.
const vec3 white(1.0f, 1.0f, 1.0f);
const vec3 pylon_orange(0.960784f, 0.725490f, 0.258824f);
const vec3 leaves(0.301961f, 0.560784f, 0.431373f);

// The section of a concrete safety barrier, (y, z), 0.984 m at the foot and 1.05 m tall.
// Counter-clockwise seen from +x (where +z lies to the left).
const std::vector<vec2> barrier_profile = {{0.0f, -0.492f}, {0.075f, -0.492f}, {0.33f, -0.23f}, {1.05f, -0.12f},
                                           {1.05f, 0.12f},  {0.33f, 0.23f},    {0.075f, 0.492f}, {0.0f, 0.492f}};

Model barrier_wall() {
    // Four 2 m elements, each grey with red ends, as a run of interlocked barriers.
    Model m{"barrierWall", {8.0f, 1.05f, 0.984f}, {part("grey", grey), part("red", red)}};
    for (int k = 0; k < 4; ++k) {
        const float x = -4.0f + 2.0f * float(k);
        // Only the first and last pieces of the run get caps; the joints between pieces are
        // hidden. Neighbouring elements meet red to red, so a 0.6 m red band appears at each inner
        // joint.
        m.parts[1].prism(barrier_profile, x, x + 0.3f, k == 0);
        m.parts[0].prism(barrier_profile, x + 0.3f, x + 1.7f, false);
        m.parts[1].prism(barrier_profile, x + 1.7f, x + 2.0f, k == 3);
    }
    return m;
}

Model barrier_red() {
    Model m{"barrierRed", {2.0f, 1.05f, 0.984f}, {part("red", red)}};
    m.parts[0].prism(barrier_profile, -1.0f, 1.0f, true);
    return m;
}

// The banner's picture, 256 x 128: a bold chequered-flag advert on a blue field.
korvath::Rgba8Image banner_picture() {
    korvath::Rgba8Image img;
    img.width = 256;
    img.height = 128;
    img.pixels.resize(256 * 128 * 4);
    for (int y = 0; y < 128; ++y) {
        for (int x = 0; x < 256; ++x) {
            // Sampled at pixel centres, so u and v never reach exactly 0 or 1.
            const float u = (float(x) + 0.5f) / 256.0f, v = (float(y) + 0.5f) / 128.0f;
            vec3 c = glm::mix(vec3(0.05f, 0.18f, 0.55f), vec3(0.10f, 0.40f, 0.85f), v);
            // A yellow sweep across the field.
            const float sweep = v - (0.75f - 0.5f * u * u);
            // The band is 0.16 high around a curve that climbs from v = 0.75 at the left edge to
            // 0.25 at the right.
            if (std::fabs(sweep) < 0.08f) c = vec3(1.0f, 0.82f, 0.1f);
            // A chequered flag at the left.
            if (u > 0.06f && u < 0.32f && v > 0.18f && v < 0.62f) {
                // Splits the flag into 6 columns and 5 rows. At u = 0.2, v = 0.4 the cell is
                // column 3, row 2; the sum 5 is odd, so it is dark.
                const int cx = int((u - 0.06f) / 0.26f * 6.0f), cy = int((v - 0.18f) / 0.44f * 5.0f);
                c = (cx + cy) % 2 ? vec3(0.02f) : vec3(0.98f);
            }
            // A white disc with a red ring at the right.
            const float dx = (u - 0.76f) * 2.0f, dy = v - 0.42f, r = std::sqrt(dx * dx + dy * dy);
            // dx was doubled because the picture is twice as wide as it is high; without that the
            // disc would be an ellipse. Red covers r from 0.22 to 0.30, and the next line adds a
            // red centre.
            if (r < 0.30f) c = r > 0.22f ? vec3(0.85f, 0.08f, 0.08f) : vec3(0.97f);
            if (r < 0.12f) c = vec3(0.85f, 0.08f, 0.08f);
            // A white frame line.
            if (x < 4 || x > 251 || y < 4 || y > 123) c = vec3(0.97f);
            std::uint8_t* px = &img.pixels[(std::size_t(y) * 256 + std::size_t(x)) * 4];
            for (int k = 0; k < 3; ++k) px[k] = static_cast<std::uint8_t>(std::lround(std::clamp(c[k], 0.0f, 1.0f) * 255.0f));
            px[3] = 255;
        }
    }
    return img;
}

Model billboard() {
    Model m{"billboard", {8.0f, 8.0f, 3.81f}, {part("bark", bark), part("road", road), part("banner", white, true), part("grey", grey)}};
    // These references point into `m.parts`, so no part may be added while they are in use.
    Part& posts = m.parts[0];
    Part& walk = m.parts[1];
    Part& banner = m.parts[2];
    Part& frame = m.parts[3];
    for (const float x : {-2.6f, 2.6f}) {
        posts.box({x - 0.15f, 0.0f, -0.45f}, {x + 0.15f, 7.6f, -0.15f});
        // A brace from the ground behind the board up to the post, then a horizontal tie between
        // the two at 2.2 m.
        posts.beam({x, 0.0f, -3.21f}, {x, 5.2f, -0.3f}, 0.1f);
        posts.beam({x, 2.2f, -1.95f}, {x, 2.2f, -0.3f}, 0.08f);
    }
    // A catwalk along the foot of the board.
    walk.box({-3.9f, 3.5f, -0.15f}, {3.9f, 3.6f, 0.6f});
    walk.box({-3.9f, 3.6f, 0.55f}, {3.9f, 3.65f, 0.6f});
    // The frame behind and around the picture.
    frame.box({-4.0f, 3.6f, -0.15f}, {4.0f, 8.0f, -0.05f});
    frame.box({-4.0f, 3.6f, -0.05f}, {-3.8f, 8.0f, 0.05f});
    frame.box({3.8f, 3.6f, -0.05f}, {4.0f, 8.0f, 0.05f});
    frame.box({-3.8f, 3.6f, -0.05f}, {3.8f, 3.8f, 0.05f});
    frame.box({-3.8f, 7.8f, -0.05f}, {3.8f, 8.0f, 0.05f});
    // 7.6 by 3.8 m, the same 2:1 shape as the picture. The lower corners get v = 1 because glTF
    // puts v = 0 at the top of an image.
    banner.polygon({{-3.8f, 3.8f, 0.0f}, {3.8f, 3.8f, 0.0f}, {3.8f, 7.6f, 0.0f}, {-3.8f, 7.6f, 0.0f}},
                   {{0.0f, 1.0f}, {1.0f, 1.0f}, {1.0f, 0.0f}, {0.0f, 0.0f}});
    return m;
}

Model grandstand() {
    Model m{"grandStand", {8.0f, 7.17f, 8.0f}, {part("grey", grey), part("_defaultMat", white), part("red", red), part("road", road)}};
    Part& steps = m.parts[0];
    Part& seats = m.parts[1];
    Part& roof = m.parts[2];
    Part& back = m.parts[3];
    constexpr int rows = 7;
    for (int i = 0; i < rows; ++i) {
        // Rows go backwards and upwards from the front edge at z = 4: row 0 has its top at 0.55 m,
        // row 6 at 3.85 m with its back at z = -3, where the rear wall begins.
        const float z1 = 4.0f - float(i), top = 0.55f * float(i + 1);
        // Every step is a solid block down to the ground, so the stand has closed sides without
        // further walls.
        steps.box({-4.0f, 0.0f, z1 - 1.0f}, {4.0f, top, z1});
        seats.box({-3.7f, top, z1 - 0.75f}, {3.7f, top + 0.38f, z1 - 0.4f});
    }
    back.box({-4.0f, 0.0f, -3.3f}, {4.0f, 6.9f, -3.0f});
    // Roof posts go into the `steps` part only to share its grey material. They start at the
    // ground, with their lower ends buried in the rows.
    for (const float x : {-3.6f, 0.0f, 3.6f}) steps.box({x - 0.12f, 0.0f, 1.9f}, {x + 0.12f, 6.9f, 2.14f});
    // The roof's rear edge at z = -4 and the front step at z = 4 together span the 8 m depth.
    roof.box({-4.0f, 6.9f, -4.0f}, {4.0f, 7.17f, 2.6f});
    return m;
}

Model pylon() {
    Model m{"pylon", {0.96f, 1.056f, 0.96f}, {part("pylon", pylon_orange)}};
    m.parts[0].box({-0.48f, 0.0f, -0.48f}, {0.48f, 0.05f, 0.48f});
    // Starts at 0.05, on top of the square base plate. The tip keeps a radius of 0.035, so it is a
    // small flat cap and not a point.
    m.parts[0].frustum({0.0f, 0.0f}, 0.05f, 0.33f, 1.056f, 0.035f, 16);
    return m;
}

Model tent() {
    Model m{"tent", {8.0f, 5.6f, 8.0f}, {part("red", red), part("grey", grey)}};
    Part& cloth = m.parts[0];
    Part& poles = m.parts[1];
    const vec3 apex(0.0f, 5.6f, 0.0f);
    // Eaves corners, counter-clockwise seen from above, so each roof triangle built from a
    // neighbouring pair faces up and outward.
    const vec3 c[4] = {{-4.0f, 4.0f, 4.0f}, {4.0f, 4.0f, 4.0f}, {4.0f, 4.0f, -4.0f}, {-4.0f, 4.0f, -4.0f}};
    for (int k = 0; k < 4; ++k) {
        const vec3 a = c[k], b = c[(k + 1) % 4];
        cloth.polygon({a, b, apex});
        // The valance hanging from the eaves, both faces.
        const vec3 drop(0.0f, -0.45f, 0.0f);
        // The materials are left single-sided, so one quad would vanish when seen from behind; the
        // second one has the opposite winding.
        cloth.quad(a + drop, b + drop, b, a);
        cloth.quad(b + drop, a + drop, a, b);
    }
    for (const vec3& p : c) {
        // Pulled in to 3.88 m, so that a pole of radius 0.06 stays within the 4 m eaves and does
        // not widen the footprint that `fit_to_size` measures.
        const vec3 foot(p.x * 0.97f, 0.0f, p.z * 0.97f);
        poles.frustum({foot.x, foot.z}, 0.0f, 0.06f, 4.0f, 0.06f, 8);
    }
    // Stops 0.1 m below the apex to keep its flat top from poking through the cloth.
    poles.frustum({0.0f, 0.0f}, 0.0f, 0.07f, 5.5f, 0.07f, 8);
    return m;
}

Model tree_small() {
    Model m{"treeSmall", {2.026f, 8.559f, 2.34f}, {part("grass", leaves), part("bark", bark)}};
    m.parts[1].frustum({0.0f, 0.0f}, 0.0f, 0.16f, 3.2f, 0.1f, 7);
    // Three cones overlap, each starting below the tip of the one beneath it. The differing turns
    // keep their nine facets from lining up.
    m.parts[0].frustum({0.0f, 0.05f}, 1.6f, 1.0f, 5.2f, 0.0f, 9, 0.2f);
    m.parts[0].frustum({0.05f, -0.05f}, 3.6f, 0.82f, 7.0f, 0.0f, 9, 0.5f);
    m.parts[0].frustum({-0.03f, 0.1f}, 5.4f, 0.6f, 8.559f, 0.0f, 9, 0.9f);
    return m;
}

Model tree_large() {
    Model m{"treeLarge", {2.854f, 12.054f, 3.295f}, {part("grass", leaves), part("bark", bark)}};
    m.parts[1].frustum({0.0f, 0.0f}, 0.0f, 0.3f, 7.0f, 0.16f, 8);
    // The branches start on the trunk's axis, so their square ends are hidden inside it.
    m.parts[1].beam({0.0f, 5.0f, 0.0f}, {0.6f, 7.2f, 0.5f}, 0.07f);
    m.parts[1].beam({0.0f, 5.6f, 0.0f}, {-0.55f, 7.8f, -0.45f}, 0.06f);
    // The crown is laid out wider than the catalogue extent: 3.6 m across x, from -1.7 to 1.9, is
    // fitted to 2.854. That range is centred on 0.1, so after fitting the trunk stands about 0.08
    // m off the origin.
    m.parts[0].ball({0.0f, 6.6f, 0.0f}, 1.5f);
    m.parts[0].ball({0.6f, 8.0f, 0.6f}, 1.3f);
    m.parts[0].ball({-0.5f, 8.6f, -0.6f}, 1.2f);
    m.parts[0].ball({0.1f, 10.4f, 0.05f}, 1.2f);
    return m;
}

// ---- Writing ----

void append(std::vector<unsigned char>& buf, const void* data, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    // Zeros then fill up to a multiple of four, so the next view starts aligned for floats: 9
    // indices take 18 bytes and are padded to 20.
    buf.insert(buf.end(), p, p + n);
    while (buf.size() % 4 != 0) buf.push_back(0);
}

// Returns the new view's index. `doc.buffers[0]` must already exist.
int add_view(tinygltf::Model& doc, const void* data, std::size_t n, int target) {
    tinygltf::BufferView view;
    view.buffer = 0;
    // Must be read before `append` makes the buffer longer. `byteLength` stays at n, without the
    // padding.
    view.byteOffset = doc.buffers[0].data.size();
    view.byteLength = n;
    view.target = target;
    append(doc.buffers[0].data, data, n);
    doc.bufferViews.push_back(view);
    return int(doc.bufferViews.size()) - 1;
}

// Returns the new accessor's index. `count` is in elements, not bytes or floats. glTF demands min
// and max for positions; other callers leave them empty.
int add_accessor(tinygltf::Model& doc, int view, int component, int type, std::size_t count,
                 std::vector<double> min = {}, std::vector<double> max = {}) {
    tinygltf::Accessor a;
    a.bufferView = view;
    a.componentType = component;
    a.type = type;
    a.count = count;
    a.minValues = std::move(min);
    a.maxValues = std::move(max);
    doc.accessors.push_back(a);
    return int(doc.accessors.size()) - 1;
}

// Takes the model by value because fitting changes it. False means a message went to stderr and
// the model was not written completely.
bool write_model(Model m, const std::string& folder) {
    fit_to_size(m);
    tinygltf::Model doc;
    doc.asset.version = "2.0";
    doc.asset.generator = "korvath prop_models";
    doc.extensionsUsed.push_back("KHR_materials_unlit");
    // The single buffer behind every view, including the PNG; `add_view` relies on it being there.
    doc.buffers.emplace_back();
    tinygltf::Mesh mesh;
    mesh.name = m.name;
    for (const Part& p : m.parts) {
        // Stored at one eighth of the catalogue size.
        std::vector<float> pos, nrm, uv;
        // Measured on the scaled floats that are stored, so the accessor's bounds match its data
        // exactly.
        vec3 lo(std::numeric_limits<float>::max()), hi(-std::numeric_limits<float>::max());
        for (std::size_t i = 0; i < p.pos.size(); ++i) {
            const vec3 q = p.pos[i] / 8.0f;
            lo = glm::min(lo, q);
            hi = glm::max(hi, q);
            pos.insert(pos.end(), {q.x, q.y, q.z});
            nrm.insert(nrm.end(), {p.normal[i].x, p.normal[i].y, p.normal[i].z});
            uv.insert(uv.end(), {p.uv[i].x, p.uv[i].y});
        }
        tinygltf::Primitive prim;
        prim.mode = TINYGLTF_MODE_TRIANGLES;
        prim.attributes["POSITION"] =
            add_accessor(doc, add_view(doc, pos.data(), pos.size() * 4, TINYGLTF_TARGET_ARRAY_BUFFER),
                         TINYGLTF_COMPONENT_TYPE_FLOAT, TINYGLTF_TYPE_VEC3, p.pos.size(), {lo.x, lo.y, lo.z},
                         {hi.x, hi.y, hi.z});
        prim.attributes["NORMAL"] =
            add_accessor(doc, add_view(doc, nrm.data(), nrm.size() * 4, TINYGLTF_TARGET_ARRAY_BUFFER),
                         TINYGLTF_COMPONENT_TYPE_FLOAT, TINYGLTF_TYPE_VEC3, p.pos.size());
        if (p.textured) {
            prim.attributes["TEXCOORD_0"] =
                add_accessor(doc, add_view(doc, uv.data(), uv.size() * 4, TINYGLTF_TARGET_ARRAY_BUFFER),
                             TINYGLTF_COMPONENT_TYPE_FLOAT, TINYGLTF_TYPE_VEC2, p.pos.size());
        }
        // Indices count from the part's own first vertex, which fits because each primitive has
        // its own vertex accessors.
        prim.indices = add_accessor(
            doc, add_view(doc, p.indices.data(), p.indices.size() * 2, TINYGLTF_TARGET_ELEMENT_ARRAY_BUFFER),
            TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT, TINYGLTF_TYPE_SCALAR, p.indices.size());

        tinygltf::Material mat;
        mat.name = p.material;
        mat.pbrMetallicRoughness.baseColorFactor = {p.colour.r, p.colour.g, p.colour.b, 1.0};
        // Non-metallic and fully rough, a plain matte look for readers that ignore the unlit
        // extension; it is listed as used, not as required.
        mat.pbrMetallicRoughness.metallicFactor = 0.0;
        mat.pbrMetallicRoughness.roughnessFactor = 1.0;
        mat.extensions["KHR_materials_unlit"] = tinygltf::Value(tinygltf::Value::Object());
        if (p.textured) {
            korvath::Result<std::vector<std::uint8_t>> png = korvath::encode_png(banner_picture());
            if (!png) {
                std::fprintf(stderr, "prop_models: %s\n", png.error().c_str());
                return false;
            }
            tinygltf::Image image;
            image.name = "banner";
            image.mimeType = "image/png";
            // The PNG is embedded in the same buffer. Target 0 means none, as image bytes are
            // neither vertex nor index data.
            image.bufferView = add_view(doc, png->data(), png->size(), 0);
            doc.images.push_back(image);
            tinygltf::Sampler sampler;
            sampler.magFilter = TINYGLTF_TEXTURE_FILTER_LINEAR;
            sampler.minFilter = TINYGLTF_TEXTURE_FILTER_LINEAR_MIPMAP_LINEAR;
            doc.samplers.push_back(sampler);
            tinygltf::Texture texture;
            texture.source = int(doc.images.size()) - 1;
            texture.sampler = int(doc.samplers.size()) - 1;
            doc.textures.push_back(texture);
            mat.pbrMetallicRoughness.baseColorTexture.index = int(doc.textures.size()) - 1;
        }
        doc.materials.push_back(mat);
        prim.material = int(doc.materials.size()) - 1;
        mesh.primitives.push_back(prim);
    }
    doc.meshes.push_back(mesh);
    tinygltf::Node node;
    node.name = m.name;
    node.mesh = 0;
    doc.nodes.push_back(node);
    tinygltf::Scene scene;
    scene.nodes = {0};
    doc.scenes.push_back(scene);
    doc.defaultScene = 0;

    std::ostringstream out;
    tinygltf::TinyGLTF writer;
    // The last two arguments turn off pretty printing and select the binary form. Serialising to
    // memory first means a failure here leaves an existing file untouched.
    if (!writer.WriteGltfSceneToStream(&doc, out, false, true)) {
        std::fprintf(stderr, "prop_models: could not write %s\n", m.name.c_str());
        return false;
    }
    const std::string path = folder + "/" + m.name + ".glb";
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    const std::string bytes = out.str();
    file.write(bytes.data(), std::streamsize(bytes.size()));
    // Closing flushes what is still buffered, so the check that follows also catches a disk that
    // fills up at the very end. The folder must already exist; otherwise the open fails and ends
    // up in the same check.
    file.close();
    if (!file) {
        std::fprintf(stderr, "prop_models: could not write %s\n", path.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: korvath_prop_models <output folder>\n");
        return 2;
    }
    const std::string folder = argv[1];
    bool ok = true;
    for (const Model& m : {barrier_wall(), barrier_red(), billboard(), grandstand(), pylon(), tent(), tree_small(),
                           tree_large()}) {
        // The call stands before `&& ok` so that it runs even after a failure: the remaining
        // models are still written, and the exit code reports 1.
        ok = write_model(m, folder) && ok;
    }
    return ok ? 0 : 1;
}
