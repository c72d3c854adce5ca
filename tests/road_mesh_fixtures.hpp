#pragma once
// Hand-made sample lists and roads for the road section tests: straight roads and circular
// bends sampled 1 m apart, and a look at where an item's vertices lie across the road.

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <string>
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

}  // namespace korvath::test
