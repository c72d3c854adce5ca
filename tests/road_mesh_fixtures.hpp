#pragma once
// Hand-made sample lists and roads for the road section tests: straight roads and circular
// bends sampled 1 m apart, and a look at where an item's vertices lie across the road.

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <array>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "doc.hpp"
#include "mesh.hpp"
#include "road.hpp"

namespace korvath::test {

// A straight road of `length` m from `origin` along the horizontal unit `dir`, one sample per
// metre (length + 1 samples), unbanked.
inline std::vector<RoadSample> straight_samples(int length, float width, Vec3 origin = Vec3{0.0f},
                                                Vec3 dir = Vec3{0.0f, 0.0f, 1.0f}) {
    const RoadFrame f = road_frame(dir, 0.0f);
    std::vector<RoadSample> out;
    for (int i = 0; i <= length; ++i) {
        RoadSample s;
        s.pos = origin + dir * static_cast<float>(i);
        s.tangent = f.tangent, s.left = f.left, s.up = f.up;
        s.width = width;
        s.s = static_cast<float>(i);
        out.push_back(s);
    }
    return out;
}

// A circular bend of `radius` m starting at the origin heading +z (left = +x), `length` m
// long at 1 m spacing. A left turn's centre is (radius, 0, 0), a right turn's (-radius, 0, 0).
inline std::vector<RoadSample> arc_samples(float radius, int length, float width, bool left_turn) {
    std::vector<RoadSample> out;
    const float side = left_turn ? 1.0f : -1.0f;
    for (int i = 0; i <= length; ++i) {
        const float a = static_cast<float>(i) / radius;
        RoadSample s;
        s.pos = Vec3{side * (radius - radius * std::cos(a)), 0.0f, radius * std::sin(a)};
        const RoadFrame f = road_frame(Vec3{side * std::sin(a), 0.0f, std::cos(a)}, 0.0f);
        s.tangent = f.tangent, s.left = f.left, s.up = f.up;
        s.width = width;
        s.s = static_cast<float>(i);
        out.push_back(s);
    }
    return out;
}

// Samples about 1 m apart along the straight legs of a polyline (each leg split into whole
// steps), unbanked, each leg's samples facing along it: a hand-drawn lap or road.
inline std::vector<RoadSample> polyline_samples(std::span<const Vec3> points, float width) {
    std::vector<RoadSample> out;
    float s = 0.0f;
    for (std::size_t k = 0; k + 1 < points.size(); ++k) {
        const Vec3 a = points[k], b = points[k + 1];
        const float length = glm::length(b - a);
        const int steps = std::max(1, static_cast<int>(std::ceil(length)));
        const RoadFrame f = road_frame(b - a, 0.0f);
        for (int i = k == 0 ? 0 : 1; i <= steps; ++i) {
            const float u = static_cast<float>(i) / static_cast<float>(steps);
            RoadSample smp;
            smp.pos = a + (b - a) * u;
            smp.tangent = f.tangent, smp.left = f.left, smp.up = f.up;
            smp.width = width;
            smp.s = s + length * u;
            out.push_back(smp);
        }
        s += length;
    }
    return out;
}

// A closed lap of two straights `straight` m long joined by two half circles of `radius`
// m, sampled about 1 m apart (the spacing is the length over a whole number of steps),
// unbanked, its last sample repeating the first. It starts at the origin heading +z and
// turns left (toward +x) at z = straight, so the straights lie at x = 0 and x = 2 radius.
inline std::vector<RoadSample> stadium_lap(float straight, float radius, float width) {
    const float pi = 3.14159265f;
    const float arc = pi * radius;
    const double total = 2.0 * (double(straight) + double(arc));
    const auto steps = static_cast<int>(std::ceil(total));
    const double ds = total / steps;
    std::vector<RoadSample> out;
    for (int i = 0; i <= steps; ++i) {
        double d = i == steps ? 0.0 : ds * i;
        Vec3 pos, dir;
        const auto on_arc = [&](double t, Vec3 centre, float start_angle) {
            const float a = start_angle - static_cast<float>(t / radius);
            pos = centre + Vec3{radius * std::cos(a), 0.0f, radius * std::sin(a)};
            dir = Vec3{std::sin(a), 0.0f, -std::cos(a)};
        };
        if (d < straight) {
            pos = Vec3{0.0f, 0.0f, static_cast<float>(d)}, dir = Vec3{0.0f, 0.0f, 1.0f};
        } else if ((d -= straight) < arc) {
            on_arc(d, Vec3{radius, 0.0f, straight}, pi);
        } else if ((d -= arc) < straight) {
            pos = Vec3{2.0f * radius, 0.0f, straight - static_cast<float>(d)}, dir = Vec3{0.0f, 0.0f, -1.0f};
        } else {
            on_arc(d - straight, Vec3{radius, 0.0f, 0.0f}, 0.0f);
        }
        const RoadFrame f = road_frame(dir, 0.0f);
        RoadSample s;
        s.pos = pos;
        s.tangent = f.tangent, s.left = f.left, s.up = f.up;
        s.width = width;
        s.s = static_cast<float>(ds * i);
        out.push_back(s);
    }
    return out;
}

// A road of `kind` through `points`, with the default profile.
inline Road road_of(RoadKind kind, std::vector<CtrlPt> points, bool closed = false) {
    Road r;
    r.kind = kind;
    r.closed = closed;
    r.points = std::move(points);
    r.profile = default_profile();
    return r;
}

// A road without control points (so every sample takes the road's own style), with the
// given profile switches.
inline Road plain_road(RoadKind kind = RoadKind::Main, bool kerbs = false, bool edge_lines = false) {
    Road road;
    road.kind = kind;
    road.profile = default_profile();
    road.profile.kerbs = kerbs;
    road.profile.paint.edge_lines = edge_lines;
    return road;
}

// Both sides of a style alike.
inline Style both_sides(Side side) {
    Style st;
    st.left = side;
    st.right = side;
    return st;
}

// A style of the given sides, kerb colours and kerb shape.
inline Style style_of(Side left, Side right, KerbStyle kerb = KerbStyle::RedWhite, KerbShape shape = KerbShape::Flat,
                      bool kerb_raised = false) {
    Style st;
    st.left = left;
    st.right = right;
    st.kerb = kerb;
    st.kerb_shape = shape;
    st.kerb_raised = kerb_raised;
    return st;
}

// The sample `metres` along the 5 km track, on the track drawn at `scale`.
inline std::size_t at_scale(std::size_t metres, float scale) {
    return static_cast<std::size_t>(static_cast<float>(metres) * scale);
}

// A 5 km fully dressed track: a closed lobed main loop r = 700 + 190 sin(5 a) with a control
// point every 7.5 degrees, dressed stretch by stretch with every verge, barrier, kerb style
// and kerb shape (tyre walls on two short stretches, as at the ends of run-off areas),
// run-off on its corners; and a pit road following 600 m of it 25 m to its right. `scale`
// draws the same track smaller (0.4: some 2 km, the pit road 240 m long), every stretch
// where it was, the widths and the pit road's offset as they were.
inline std::vector<Road> five_km_track(float scale = 1.0f) {
    const Side grass_armco{Verge::Grass, 8.0f, Barrier::Armco, 3.0f};
    const Side grass_concrete{Verge::Grass, 8.0f, Barrier::Concrete, 3.0f};
    const struct {
        int point;
        Style style;
    } stretches[] = {
        {0, style_of({Verge::Grass, 8.0f, Barrier::WallAndFence, 3.0f}, grass_armco)},
        {6, style_of({Verge::Gravel, 6.0f, Barrier::Armco, 3.0f}, grass_concrete, KerbStyle::RedWhite,
                     KerbShape::Sausage)},
        {10, style_of({Verge::Grass, 8.0f, Barrier::Tyres, 3.0f}, {Verge::Sand, 5.0f, Barrier::Fence, 3.0f},
                      KerbStyle::RedWhite, KerbShape::Sausage)},
        {12, style_of({Verge::Dirt, 3.0f, Barrier::Concrete, 3.0f}, {Verge::AsphaltGravel, 10.0f, Barrier::Armco, 3.0f},
                      KerbStyle::BlueWhite, KerbShape::Raised)},
        {20, style_of({Verge::PaintedRed, 5.0f, Barrier::Armco, 3.0f},
                      {Verge::PaintedGreen, 5.0f, Barrier::Concrete, 3.0f}, KerbStyle::YellowBlack,
                      KerbShape::Baguette)},
        {28, style_of({Verge::Astroturf, 4.0f, Barrier::Fence, 3.0f}, {Verge::Runoff, 6.0f, Barrier::Tyres, 3.0f},
                      KerbStyle::YellowBlack, KerbShape::Baguette)},
        {30, style_of(grass_armco, grass_armco, KerbStyle::GreenWhite)},
        {40, style_of(grass_concrete, grass_concrete, KerbStyle::RedWhite, KerbShape::Sausage)},
    };
    Road main;
    main.closed = true;
    main.profile = default_profile();
    main.profile.runoff = Runoff{Verge::Gravel, 1.0f, 3.0f};
    for (int k = 0; k < 48; ++k) {
        const float a = static_cast<float>(k) * 6.2831855f / 48.0f;
        const float r = scale * (700.0f + 190.0f * std::sin(5.0f * a));
        main.points.push_back(CtrlPt{Vec3{r * std::cos(a), 0.0f, r * std::sin(a)}, 12.0f, 0.0f, std::nullopt});
    }
    for (const auto& st : stretches) main.points[static_cast<std::size_t>(st.point)].style = st.style;
    const std::vector<RoadSample> along = sample_road_by_arc_length(main, 1.0f);
    Road pit;
    pit.kind = RoadKind::Pit;
    pit.profile = default_profile();
    for (std::size_t i = 200; i <= 800; i += 50) {
        const RoadSample& s = along[at_scale(i, scale)];
        pit.points.push_back(CtrlPt{s.pos - s.left * 25.0f, 8.0f, 0.0f, std::nullopt});
    }
    return {main, pit};
}

// The 5 km track as a project: its main road and pit road, a shortcut across the second
// lobe, and two layouts, the whole lap (0) and the lap taking the shortcut (1); every
// furniture switch on. Resolve it (resolve_doc) as the callers do. `scale` as for the track.
inline Doc five_km_doc(float scale = 1.0f) {
    Doc doc = default_doc();
    doc.roads = five_km_track(scale);
    const std::vector<RoadSample> along = sample_road_by_arc_length(doc.roads[0], 1.0f);
    Road shortcut;
    shortcut.kind = RoadKind::Shortcut;
    shortcut.profile = default_profile();
    const Vec3 a = along[at_scale(1300, scale)].pos, b = along[at_scale(1900, scale)].pos;
    for (const Vec3 p : {a, (a * 2.0f + b) / 3.0f * 0.9f, (a + b * 2.0f) / 3.0f * 0.9f, b}) {
        shortcut.points.push_back(CtrlPt{p, 10.0f, 0.0f, std::nullopt});
    }
    doc.roads.push_back(shortcut);
    doc.layouts = {Layout{"Full", {}, 0.0f, 8, true}, Layout{"Short", {2}, 0.0f, 8, true}};
    return doc;
}

// A small town: `rows` x `columns` short dressed streets of `length` m on a 60 m grid,
// east-west ones bending gently and running 40 m from the next, north-south ones crossing
// them, some with kerbs, walls and edge lines, one closed block; every street has
// neighbours within the junction search.
inline std::vector<Road> short_road_grid(int rows, int columns, float length) {
    std::vector<Road> roads;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            const int k = r * columns + c;
            Road road;
            road.kind = k % 7 == 3 ? RoadKind::Pit : RoadKind::Main;
            road.profile = default_profile();
            road.profile.kerbs = k % 2 == 0;
            road.profile.wall = k % 3 == 0;
            road.profile.paint.edge_lines = k % 4 != 1;
            road.profile.verge_m = 2.0f + static_cast<float>(k % 5);
            const Vec3 o{static_cast<float>(c) * 60.0f, 0.0f, static_cast<float>(r) * 40.0f};
            const bool across = k % 2 == 1;
            for (int p = 0; p <= 4; ++p) {
                const float t = static_cast<float>(p) / 4.0f * length;
                const float bend = 6.0f * std::sin(static_cast<float>(p + k));
                const Vec3 at = across ? Vec3{bend, 0.0f, t - length / 2.0f} : Vec3{t, 0.0f, bend};
                road.points.push_back(CtrlPt{o + at, 7.0f + static_cast<float>(k % 3), 0.0f, std::nullopt});
            }
            roads.push_back(road);
        }
    }
    Road block;
    block.closed = true;
    block.profile = default_profile();
    block.profile.kerbs = true;
    for (const Vec3& p : {Vec3{20, 0, 20}, Vec3{50, 0, 22}, Vec3{52, 0, 60}, Vec3{18, 0, 58}}) {
        block.points.push_back(CtrlPt{p, 6.0f, 0.0f, std::nullopt});
    }
    roads.push_back(block);
    Road lone;  // a single point: no samples, no items
    lone.points.push_back(CtrlPt{Vec3{0, 0, -30}, 8.0f, 0.0f, std::nullopt});
    roads.push_back(lone);
    return roads;
}

inline const SceneMesh* find_item(std::span<const SceneMesh> items, const std::string& object,
                                  const std::string& material) {
    for (const SceneMesh& m : items) {
        const auto* single = std::get_if<SingleMaterial>(&m.material);
        if (m.object == object && single && single->colour.name == material) return &m;
    }
    return nullptr;
}

// The range of an item's vertices across a straight road along +z from x = 0 (x is the
// offset to the left), and up.
struct Extent {
    float x0 = std::numeric_limits<float>::infinity(), x1 = -std::numeric_limits<float>::infinity();
    float y0 = std::numeric_limits<float>::infinity(), y1 = -std::numeric_limits<float>::infinity();
};
inline Extent extent_of(const MeshData& mesh, bool left_only = false, bool right_only = false) {
    Extent e;
    for (std::uint32_t i : mesh.indices) {
        const Vec3 p = mesh.vertices[i].pos;
        if ((left_only && p.x < 0.0f) || (right_only && p.x > 0.0f)) continue;
        e.x0 = std::min(e.x0, p.x), e.x1 = std::max(e.x1, p.x);
        e.y0 = std::min(e.y0, p.y), e.y1 = std::max(e.y1, p.y);
    }
    return e;
}

// A circuit of about 1.6 km, 12 m wide: its start straight runs towards +z along x = 0,
// a pit road beside it at x = -20 (joined to the track, its entry taper from z = -70, its
// exit taper to z = 370), then the top, the far straight back along x = 210 and the bottom.
// "Full" drives it all; "Short" leaves the bottom for a shortcut across the infield that
// rejoins the start straight at z = 200, so its lap leaves the pit entry behind; "Inner"
// cuts off the far straight and passes the whole pit road.
//
//   z  480   .----------.
//            |  |  Inner |
//      200 p |..'        |     (Short's shortcut rejoins at z = 200)
//          i |   .       |
//          t |    '.     |
//     -180   '-------'---'
//           x=0     150  210
inline Doc pit_shortcut_doc() {
    Doc doc = default_doc();
    doc.meta.name = "Pit shortcut";
    const auto road = [](RoadKind kind, std::initializer_list<Vec3> points, float width) {
        Road r;
        r.kind = kind;
        r.closed = kind == RoadKind::Main;
        r.profile = default_profile();
        for (const Vec3& p : points) r.points.push_back(CtrlPt{p, width, 0.0f, std::nullopt});
        return r;
    };
    doc.roads = {road(RoadKind::Main,
                      {{0, 0, -120}, {0, 0, 150}, {0, 0, 420}, {60, 0, 480}, {150, 0, 480}, {210, 0, 420},
                       {210, 0, 150}, {210, 0, -120}, {150, 0, -180}, {60, 0, -180}},
                      12.0f),
                 road(RoadKind::Pit, {{-20, 0, 0}, {-20, 0, 150}, {-20, 0, 300}}, 8.0f),
                 road(RoadKind::Shortcut, {{150, 0, -180}, {90, 0, -60}, {40, 0, 100}, {0, 0, 200}}, 12.0f),
                 road(RoadKind::Shortcut, {{150, 0, 480}, {160, 0, 300}, {160, 0, 0}, {150, 0, -180}}, 12.0f)};
    doc.layouts = {Layout{"Full", {}, 0.0f, 8, true}, Layout{"Short", {2}, 0.0f, 8, true},
                   Layout{"Inner", {3}, 0.0f, 8, true}};
    return doc;
}

// The bits of a vertex's position and normal, for comparing places exactly.
using VertexBits = std::array<std::uint32_t, 6>;
inline VertexBits bits_of(const Vertex& v) {
    VertexBits b;
    const float f[6] = {v.pos.x, v.pos.y, v.pos.z, v.normal.x, v.normal.y, v.normal.z};
    std::memcpy(b.data(), f, sizeof f);
    return b;
}

// The vertices of an item in the plane of a closed road's start (within 1 mm of it and
// 40 m of the first sample), sorted: those lofted at the first sample (texture v 0) and
// those lofted at the last (v the length over a divisor).
inline std::array<std::vector<VertexBits>, 2> seam_vertices(const MeshData& mesh, const RoadSample& start) {
    std::array<std::vector<VertexBits>, 2> out;
    for (const Vertex& v : mesh.vertices) {
        const Vec3 d = v.pos - start.pos;
        if (std::fabs(glm::dot(d, start.tangent)) > 0.001f || glm::length(d) > 40.0f) continue;
        out[v.uv.y == 0.0f ? 0 : 1].push_back(bits_of(v));
    }
    for (auto& side : out) std::sort(side.begin(), side.end());
    return out;
}

}  // namespace korvath::test
