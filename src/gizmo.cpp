/*
 * Projects a set of transform handles around a target, finds the one under the pointer and turns
 * pointer movement into a new transform. Each call builds a Frame from the camera and a transform,
 * and hit testing, dragging and drawing all take their geometry from it, so what is drawn is also
 * what is tested. Between calls only GizmoState persists: start_drag fills it on the press, and
 * drag must run after that because it computes from the stored start transform and grab point. The
 * incoming target is never modified; manipulate hands a new transform back in its result.
 */
#include "gizmo.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_access.hpp>
#include <glm/matrix.hpp>
#include <imgui.h>

namespace korvath {

namespace {

using glm::dvec2;
using glm::dvec3;
using glm::dvec4;

// Where the handles lie, in arrow lengths (L) from the centre.
constexpr double kArrowStart = 0.2;
// In arrow lengths: with a 75 point gizmo and both axes facing the screen, the square runs from
// 22.5 to 37.5 points along each axis.
constexpr double kPlaneNear = 0.3, kPlaneFar = 0.5;  // translate squares span this along both axes
constexpr double kScaleAxisAt = 0.65;                // scale squares on each local axis
constexpr double kScalePlaneAt = 0.7;                // scale squares between two local axes
constexpr double kRingRadius = 1.2;                  // rotate rings about the world axes
// Screen rings and discs, in gizmo sizes (points).
constexpr double kCentreRadius = 0.12;
// With the default size and stroke the view ring lies at 105 points and the uniform ring at 120.
// Each is touchable within 6 points, so the two bands stay 3 points apart.
constexpr double kViewRing = 1.4;
constexpr double kUniformRing = 1.6;
constexpr double kBallRadius = 0.9;
constexpr double kSquareHalf = 6.0;  // points
// The number of points must be enough for the chords to pass as a circle: at a radius of 90
// points, 64 segments stray from the true arc by about 0.11 points.
constexpr int kRingSegments = 64;

bool handle_on(const GizmoConfig& config, GizmoHandle h) { return (config.modes & gizmo_mode(h)) != 0; }

// Maps a handle to an index into the axis arrays; for a plane handle that is the axis normal to
// it, so TranslateYZ gives 0. The default covers the Z and XY handles, but also those without an
// axis, such as TranslateView, which callers must deal with before asking.
int axis_of(GizmoHandle h) {
    switch (h) {
        case GizmoHandle::TranslateX: case GizmoHandle::RotateX: case GizmoHandle::ScaleX: case GizmoHandle::TranslateYZ:
        case GizmoHandle::ScaleYZ: return 0;
        case GizmoHandle::TranslateY: case GizmoHandle::RotateY: case GizmoHandle::ScaleY: case GizmoHandle::TranslateZX:
        case GizmoHandle::ScaleZX: return 1;
        default: return 2;
    }
}

bool finite(const glm::dmat4& m) {
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            if (!std::isfinite(m[c][r])) return false;
        }
    }
    return true;
}

// A single NaN or infinity spreads through later products, so make_frame tests its input and its
// derived axes with these two overloads.
bool finite(dvec3 v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// The frame's projection and the gizmo's placement on screen.
struct Frame {
    glm::dmat4 view_proj{1.0};
    glm::dmat4 inverse{1.0};
    dvec2 vmin{0.0}, vsize{1.0};
    dvec3 centre{0.0};      // world
    dvec2 centre_px{0.0};   // screen
    double length = 1.0;    // world metres of one arrow (look.size points at the centre)
    double size = 75.0;     // points
    dvec3 eye{0.0};
    // Rotation part of the view matrix, world to view. The free rotation uses its transpose to
    // bring an arcball axis back to world space.
    glm::dmat3 view_rot{1.0};
    std::array<dvec3, 3> world_axes{dvec3{1, 0, 0}, dvec3{0, 1, 0}, dvec3{0, 0, 1}};
    // Unit vectors of the target's own rotation. Scale handles follow these, while arrows,
    // translate squares and rings use world_axes.
    std::array<dvec3, 3> local_axes{dvec3{1, 0, 0}, dvec3{0, 1, 0}, dvec3{0, 0, 1}};

    // Maps a world point to screen points, or none when it is at or behind the eye. The negated
    // comparison also rejects a NaN w. Normalised y points up and screen y down, hence the flip:
    // (0, 0) lands in the middle of the viewport and (-1, 1) on vmin.
    std::optional<dvec2> project(dvec3 p) const {
        const dvec4 clip = view_proj * dvec4(p, 1.0);
        if (!(clip.w > 0.000001)) return std::nullopt;
        const dvec2 ndc{clip.x / clip.w, clip.y / clip.w};
        return vmin + dvec2{(ndc.x + 1.0) * 0.5, (1.0 - ndc.y) * 0.5} * vsize;
    }

    // The ray from the eye through a screen point: origin, unit direction.
    std::pair<dvec3, dvec3> ray(dvec2 px) const {
        // The inverse of the mapping in project. The pixel is unprojected at depth 0 and depth 1,
        // and the direction runs from the first to the second, so the origin lies on the depth 0
        // plane and distances along the ray count from there.
        const dvec2 ndc{(px.x - vmin.x) / vsize.x * 2.0 - 1.0, 1.0 - (px.y - vmin.y) / vsize.y * 2.0};
        const dvec4 n = inverse * dvec4(ndc, 0.0, 1.0);
        const dvec4 f = inverse * dvec4(ndc, 1.0, 1.0);
        const dvec3 a = dvec3(n) / n.w, b = dvec3(f) / f.w;
        return {a, glm::normalize(b - a)};
    }
};

// Gathers everything the other helpers need, or returns none when the gizmo can't be placed:
// non-finite input, a centre behind the eye, or no usable scale on screen. Callers then skip both
// hit testing and drawing.
std::optional<Frame> make_frame(const GizmoConfig& config, const GizmoTransform& target) {
    Frame f;
    f.view_proj = config.projection * config.view;
    if (!finite(f.view_proj) || !finite(target.translation)) return std::nullopt;
    f.inverse = glm::inverse(f.view_proj);
    f.vmin = config.viewport_min;
    // At least one point in each direction, because ray divides by this size.
    f.vsize = glm::max(config.viewport_max - config.viewport_min, dvec2{1.0});
    f.centre = target.translation;
    f.size = config.look.size;
    const std::optional<dvec2> c = f.project(f.centre);
    if (!c) return std::nullopt;
    f.centre_px = *c;
    // The camera's right in world space is the view matrix's first row.
    const dvec3 right = glm::normalize(dvec3(glm::row(config.view, 0)));
    // One metre along the camera's right keeps the same view depth as the centre, so the projected
    // distance gives the scale there without foreshortening. If the metre covers 150 points, a
    // size of 75 makes an arrow 0.5 m long.
    const std::optional<dvec2> r = f.project(f.centre + right);
    if (!r) return std::nullopt;
    const double px_per_m = glm::length(*r - *c);
    // Guards the division below; the negated comparison also catches NaN.
    if (!(px_per_m > 1e-12) || !std::isfinite(px_per_m)) return std::nullopt;
    f.length = f.size / px_per_m;
    f.eye = dvec3(glm::inverse(config.view)[3]);
    f.view_rot = glm::dmat3(config.view);
    const glm::dquat q = glm::length(target.rotation) > 0.0 ? glm::normalize(target.rotation) : glm::dquat{};
    for (int i = 0; i < 3; ++i) f.local_axes[i] = q * f.world_axes[i];
    // An infinite rotation component gives NaN axes after normalising. Falling back to the world
    // axes keeps the scale handles in place instead of spreading NaN into the projection.
    if (!finite(f.local_axes[0]) || !finite(f.local_axes[1]) || !finite(f.local_axes[2])) f.local_axes = f.world_axes;
    return f;
}

double segment_distance(dvec2 p, dvec2 a, dvec2 b) {
    const dvec2 ab = b - a;
    const double len2 = glm::dot(ab, ab);
    // The clamp keeps the nearest point within the segment, and a zero-length segment is treated
    // as the point a. For p (3, 4) and a segment from (0, 0) to (10, 0), t is 0.3 and the distance
    // 4.
    const double t = len2 > 0.0 ? std::clamp(glm::dot(p - a, ab) / len2, 0.0, 1.0) : 0.0;
    return glm::length(p - (a + ab * t));
}

// Works for convex quads with the corners in order around the outline. Either winding must pass
// because a translate square flips on screen when it is seen from behind.
bool inside_quad(dvec2 p, const std::array<dvec2, 4>& q) {
    // Same side of every edge, either winding.
    int sign = 0;
    for (int i = 0; i < 4; ++i) {
        const dvec2 e = q[(i + 1) % 4] - q[i], v = p - q[i];
        const double c = e.x * v.y - e.y * v.x;
        const int s = c > 0.0 ? 1 : (c < 0.0 ? -1 : 0);
        // A point exactly on an edge line counts as outside, so a square that has collapsed to a
        // line, seen edge on, can't be hit.
        if (s == 0) return false;
        if (sign == 0) sign = s;
        if (s != sign) return false;
    }
    return true;
}

// The two axes of a plane handle (the ones other than its normal axis).
std::pair<int, int> plane_axes(int normal) { return {(normal + 1) % 3, (normal + 2) % 3}; }

std::optional<std::array<dvec2, 4>> plane_square(const Frame& f, int normal) {
    const auto [a, b] = plane_axes(normal);
    const dvec3 ua = f.world_axes[a] * f.length, ub = f.world_axes[b] * f.length;
    std::array<dvec2, 4> q;
    // The corners go around the square, as both inside_quad and the filled quad need; swapping two
    // of them would make the outline cross itself.
    const double at[4][2] = {{kPlaneNear, kPlaneNear}, {kPlaneFar, kPlaneNear}, {kPlaneFar, kPlaneFar},
                             {kPlaneNear, kPlaneFar}};
    for (int i = 0; i < 4; ++i) {
        const std::optional<dvec2> p = f.project(f.centre + ua * at[i][0] + ub * at[i][1]);
        // One corner behind the eye drops the whole handle, since a partial square has no
        // meaningful outline.
        if (!p) return std::nullopt;
        q[i] = *p;
    }
    return q;
}

std::optional<dvec2> scale_axis_point(const Frame& f, int axis) {
    return f.project(f.centre + f.local_axes[axis] * (f.length * kScaleAxisAt));
}

std::optional<dvec2> scale_plane_point(const Frame& f, int normal) {
    const auto [a, b] = plane_axes(normal);
    // Both axes take the full 0.7, so the point is about 0.99 arrow lengths from the centre along
    // the diagonal.
    return f.project(f.centre + (f.local_axes[a] + f.local_axes[b]) * (f.length * kScalePlaneAt));
}

// The ring about world axis `axis`, projected; false when part of it is behind the eye.
bool ring_points(const Frame& f, int axis, std::array<dvec2, kRingSegments>& out) {
    const auto [a, b] = plane_axes(axis);
    for (int i = 0; i < kRingSegments; ++i) {
        // The last point stops one step short of a full turn; users of the ring join it back to
        // the first themselves.
        const double t = 2.0 * std::numbers::pi * i / kRingSegments;
        const std::optional<dvec2> p =
            f.project(f.centre + (f.world_axes[a] * std::cos(t) + f.world_axes[b] * std::sin(t)) * (f.length * kRingRadius));
        if (!p) return false;
        out[static_cast<std::size_t>(i)] = *p;
    }
    return true;
}

// Tests a box of 12 by 12 points whatever the gizmo's size, matching the square that is drawn. A
// point that could not be projected is never near.
bool near_square(dvec2 p, std::optional<dvec2> at) {
    return at && std::fabs(p.x - at->x) <= kSquareHalf && std::fabs(p.y - at->y) <= kSquareHalf;
}

std::optional<GizmoHandle> hit(const GizmoConfig& config, const Frame& f, dvec2 p) {
    // Half the stroke plus 4 points of slack, so thin lines can still be grabbed: a stroke of 4
    // gives 6 points on either side.
    const double touch = std::max<double>(config.look.stroke_width, 1.0) * 0.5 + 4.0;
    const auto on = [&](GizmoHandle h) { return handle_on(config, h); };
    for (int i = 0; i < 3; ++i) {
        // These casts rely on the X, Y, Z and YZ, ZX, XY handles standing next to each other in
        // the enum, in axis order. Reordering the enum would pair handles with the wrong axes here
        // and in draw_gizmo.
        const auto h = static_cast<GizmoHandle>(static_cast<int>(GizmoHandle::ScaleX) + i);
        if (on(h) && near_square(p, scale_axis_point(f, i))) return h;
    }
    for (int i = 0; i < 3; ++i) {
        const auto h = static_cast<GizmoHandle>(static_cast<int>(GizmoHandle::ScaleYZ) + i);
        if (on(h) && near_square(p, scale_plane_point(f, i))) return h;
    }
    for (int i = 0; i < 3; ++i) {
        const auto h = static_cast<GizmoHandle>(static_cast<int>(GizmoHandle::TranslateYZ) + i);
        if (!on(h)) continue;
        if (const auto q = plane_square(f, i); q && inside_quad(p, *q)) return h;
    }
    const double from_centre = glm::length(p - f.centre_px);
    if (on(GizmoHandle::TranslateView) && from_centre <= kCentreRadius * f.size) return GizmoHandle::TranslateView;
    for (int i = 0; i < 3; ++i) {
        const auto h = static_cast<GizmoHandle>(static_cast<int>(GizmoHandle::TranslateX) + i);
        if (!on(h)) continue;
        const auto a = f.project(f.centre + f.world_axes[i] * (f.length * kArrowStart));
        const auto b = f.project(f.centre + f.world_axes[i] * f.length);
        if (a && b && segment_distance(p, *a, *b) <= touch) return h;
    }
    if (on(GizmoHandle::ScaleUniform) && std::fabs(from_centre - kUniformRing * f.size) <= touch) {
        return GizmoHandle::ScaleUniform;
    }
    if (on(GizmoHandle::RotateView) && std::fabs(from_centre - kViewRing * f.size) <= touch) return GizmoHandle::RotateView;
    std::array<dvec2, kRingSegments> ring;
    for (int i = 0; i < 3; ++i) {
        const auto h = static_cast<GizmoHandle>(static_cast<int>(GizmoHandle::RotateX) + i);
        if (!on(h) || !ring_points(f, i, ring)) continue;
        for (int k = 0; k < kRingSegments; ++k) {
            if (segment_distance(p, ring[k], ring[(k + 1) % kRingSegments]) <= touch) return h;
        }
    }
    // Has to come last: the ball is a filled disc reaching 0.9 of the size, and tested earlier it
    // would swallow the arrows and squares lying over it.
    if (on(GizmoHandle::RotateFree) && from_centre <= kBallRadius * f.size) return GizmoHandle::RotateFree;
    return std::nullopt;
}

std::optional<dvec3> ray_plane(std::pair<dvec3, dvec3> ray, dvec3 point, dvec3 normal) {
    const double d = glm::dot(ray.second, normal);
    // For unit vectors this is the cosine between the ray and the normal; near zero the ray runs
    // along the plane and the hit point would be unbounded.
    if (std::fabs(d) < 1e-9) return std::nullopt;
    const double t = glm::dot(point - ray.first, normal) / d;
    // Only hits ahead of the ray's origin count.
    if (!(t > 0.0) || !std::isfinite(t)) return std::nullopt;
    return ray.first + ray.second * t;
}

// The parameter along the line point + axis t (unit axis) closest to the ray.
std::optional<double> closest_on_axis(std::pair<dvec3, dvec3> ray, dvec3 point, dvec3 axis) {
    const dvec3 w = point - ray.first;
    const double b = glm::dot(axis, ray.second);
    // The squared sine of the angle between the axis and the ray, both unit vectors. Near zero
    // they are parallel and no single closest point exists.
    const double denom = 1.0 - b * b;
    if (denom < 1e-9) return std::nullopt;
    // Solves for the point where the shortest link between the two lines is perpendicular to both.
    // With a ray from (3, 0, 5) along (0, 0, -1) and the x axis through the origin, w is (-3, 0,
    // -5), b is 0 and the result is 3.
    return (b * glm::dot(ray.second, w) - glm::dot(axis, w)) / denom;
}

// The plane a ring handle turns in: its axis (world, or towards the eye for the view ring).
dvec3 ring_axis(const Frame& f, GizmoHandle h) {
    if (h == GizmoHandle::RotateView) return glm::normalize(f.eye - f.centre);
    return f.world_axes[axis_of(h)];
}

bool plane_seen_edge_on(const Frame& f, dvec3 axis) {
    // The value is the cosine between the axis and the direction to the eye; below 0.1 the ring's
    // plane is within about 6 degrees of edge on, where a small pointer move would shift the ray's
    // hit a long way.
    return std::fabs(glm::dot(glm::normalize(f.eye - f.centre), axis)) < 0.1;
}

// In radians. Because screen y points down, the angle grows clockwise as seen by the user.
double screen_angle(const Frame& f, dvec2 p) { return std::atan2(p.y - f.centre_px.y, p.x - f.centre_px.x); }

// A point of the arcball: screen offset over the ball's radius, y up, on the sphere or its rim.
dvec3 ball_point(const Frame& f, dvec2 p) {
    dvec2 v = (p - f.centre_px) / (kBallRadius * f.size);
    v.y = -v.y;
    const double r2 = glm::dot(v, v);
    // Inside the ball the point is lifted towards the viewer: half a radius to the right gives
    // (0.5, 0, 0.866). Outside, it is pulled back to the rim, so the result has unit length either
    // way.
    if (r2 <= 1.0) return {v, std::sqrt(1.0 - r2)};
    return {v / std::sqrt(r2), 0.0};
}

void start_drag(GizmoState& s, const Frame& f, GizmoHandle h, const GizmoTransform& target, dvec2 p) {
    s.active = h;
    s.start = target;
    s.press = p;
    // The default when the ray misses the line or plane, and the value kept by free rotation and
    // scaling, which work from press alone.
    s.grab = f.centre;
    s.grab_angle = screen_angle(f, p);
    const auto ray = f.ray(p);
    switch (h) {
        case GizmoHandle::TranslateX: case GizmoHandle::TranslateY: case GizmoHandle::TranslateZ: {
            const dvec3 axis = f.world_axes[axis_of(h)];
            if (const auto t = closest_on_axis(ray, f.centre, axis)) s.grab = f.centre + axis * *t;
            break;
        }
        case GizmoHandle::TranslateYZ: case GizmoHandle::TranslateZX: case GizmoHandle::TranslateXY:
            if (const auto q = ray_plane(ray, f.centre, f.world_axes[axis_of(h)])) s.grab = *q;
            break;
        case GizmoHandle::TranslateView:
            if (const auto q = ray_plane(ray, f.centre, glm::normalize(f.eye - f.centre))) s.grab = *q;
            break;
        case GizmoHandle::RotateX: case GizmoHandle::RotateY: case GizmoHandle::RotateZ: case GizmoHandle::RotateView:
            if (const auto q = ray_plane(ray, f.centre, ring_axis(f, h))) s.grab = *q;
            break;
        default: break;
    }
}

// The distance ratio of a scale drag: along the screen direction `u` for one axis, from the
// centre otherwise. A press on the centre itself scales by the pointer's travel over the size.
double scale_ratio(const Frame& f, const GizmoState& s, dvec2 p, std::optional<dvec2> u) {
    if (u) {
        const double from = glm::dot(s.press - f.centre_px, *u);
        // A press less than one point from the centre would make the quotient explode, hence the
        // second formula. Pressed at 50 points and now at 75, the ratio is 1.5. The projections
        // are signed, so moving past the centre makes it negative.
        if (std::fabs(from) >= 1.0) return glm::dot(p - f.centre_px, *u) / from;
        return 1.0 + glm::dot(p - s.press, *u) / f.size;
    }
    const double from = glm::length(s.press - f.centre_px);
    if (from >= 1.0) return glm::length(p - f.centre_px) / from;
    // For a size of 75, moving 15 points further out gives 1.2.
    return 1.0 + (glm::length(p - f.centre_px) - from) / f.size;
}

// Needs s.active to be set and f to be built from s.start. Each call starts again from the start
// transform, so rounding doesn't build up over a long drag, and a case that finds no valid
// geometry returns the start transform.
GizmoTransform drag(const GizmoState& s, const Frame& f, dvec2 p) {
    GizmoTransform t = s.start;
    const GizmoHandle h = *s.active;
    const auto ray = f.ray(p);
    switch (h) {
        case GizmoHandle::TranslateX: case GizmoHandle::TranslateY: case GizmoHandle::TranslateZ: {
            const dvec3 axis = f.world_axes[axis_of(h)];
            if (const auto at = closest_on_axis(ray, s.start.translation, axis)) {
                // The grabbed point is rarely the centre itself; subtracting its offset keeps the
                // target from jumping to the pointer. Grabbed at 0.6 and now at 1.0, the target
                // moves by 0.4.
                const double from = glm::dot(s.grab - s.start.translation, axis);
                t.translation = s.start.translation + axis * (*at - from);
            }
            break;
        }
        case GizmoHandle::TranslateYZ: case GizmoHandle::TranslateZX: case GizmoHandle::TranslateXY:
        case GizmoHandle::TranslateView: {
            const dvec3 normal = h == GizmoHandle::TranslateView ? glm::normalize(f.eye - s.start.translation)
                                                                 : f.world_axes[axis_of(h)];
            if (const auto q = ray_plane(ray, s.start.translation, normal)) t.translation = s.start.translation + (*q - s.grab);
            break;
        }
        case GizmoHandle::RotateX: case GizmoHandle::RotateY: case GizmoHandle::RotateZ: case GizmoHandle::RotateView: {
            const dvec3 axis = ring_axis(f, h);
            double angle = 0.0;
            const auto q = ray_plane(ray, f.centre, axis);
            if (q && !plane_seen_edge_on(f, axis)) {
                const dvec3 v0 = s.grab - f.centre, v1 = *q - f.centre;
                // Signed angle about the axis; the vectors need no normalising because their
                // lengths scale both arguments alike. For the z axis, from (1, 0, 0) to (0, 1, 0)
                // gives atan2(1, 0), a quarter turn.
                angle = std::atan2(glm::dot(glm::cross(v0, v1), axis), glm::dot(v0, v1));
            } else {
                // Seen edge on: the pointer's turn about the centre on screen, whose y points down.
                const double turned = screen_angle(f, p) - s.grab_angle;
                // A positive turn about an axis facing the eye looks anticlockwise, while
                // screen_angle grows clockwise, so the sign flips. This branch also serves a ray
                // that misses the plane.
                angle = glm::dot(axis, f.eye - f.centre) > 0.0 ? -turned : turned;
            }
            // Multiplying on the left applies the turn in world space, after the start rotation.
            t.rotation = glm::angleAxis(angle, axis) * s.start.rotation;
            break;
        }
        case GizmoHandle::RotateFree: {
            const dvec3 v0 = ball_point(f, s.press), v1 = ball_point(f, p);
            const dvec3 cross = glm::cross(v0, v1);
            const double sin_a = glm::length(cross);
            // Equal or opposite ball points define no axis, and normalising a zero cross product
            // would give NaN.
            if (sin_a > 1e-12) {
                // View space to world: the view matrix's rotation is orthonormal.
                const dvec3 axis = glm::normalize(glm::transpose(f.view_rot) * cross);
                const double angle = std::atan2(sin_a, glm::dot(v0, v1));
                t.rotation = glm::angleAxis(angle, axis) * s.start.rotation;
            }
            break;
        }
        case GizmoHandle::ScaleX: case GizmoHandle::ScaleY: case GizmoHandle::ScaleZ: {
            const int i = axis_of(h);
            const auto tip = f.project(f.centre + f.local_axes[i] * f.length);
            std::optional<dvec2> u;
            // An axis pointing at the eye projects its tip onto the centre and leaves no screen
            // direction to drag along; the scale then stays as it was at the press.
            if (tip && glm::length(*tip - f.centre_px) > 1e-6) u = glm::normalize(*tip - f.centre_px);
            if (u) t.scale[i] = s.start.scale[i] * scale_ratio(f, s, p, u);
            break;
        }
        case GizmoHandle::ScaleYZ: case GizmoHandle::ScaleZX: case GizmoHandle::ScaleXY: {
            const auto [a, b] = plane_axes(axis_of(h));
            // One ratio for both axes keeps their proportion to each other.
            const double r = scale_ratio(f, s, p, std::nullopt);
            t.scale[a] = s.start.scale[a] * r;
            t.scale[b] = s.start.scale[b] * r;
            break;
        }
        case GizmoHandle::ScaleUniform: t.scale = s.start.scale * scale_ratio(f, s, p, std::nullopt); break;
    }
    return t;
}

// ---- Drawing ----

ImU32 with_alpha(std::uint32_t colour, float alpha) {
    // Clamping first keeps the value within one byte, and adding 0.5 rounds: 0.5 becomes 128.
    const auto a = static_cast<std::uint32_t>(std::clamp(alpha, 0.0f, 1.0f) * 255.0f + 0.5f);
    return (colour & 0x00FFFFFFu) | (a << 24);
}

ImVec2 im(dvec2 p) { return ImVec2(static_cast<float>(p.x), static_cast<float>(p.y)); }

void draw_gizmo(ImDrawList& draw, const GizmoConfig& config, const Frame& f, std::optional<GizmoHandle> lit) {
    const GizmoLook& look = config.look;
    const std::uint32_t axis_colour[3] = {look.x_colour, look.y_colour, look.z_colour};
    const auto colour = [&](GizmoHandle h, std::uint32_t base, float scale = 1.0f) {
        // An empty lit equals no handle, so everything then gets the inactive opacity. The extra
        // factor dims large shapes, such as the ball at 0.7 * 0.3 = 0.21.
        return with_alpha(base, (lit == h ? look.highlight_alpha : look.inactive_alpha) * scale);
    };
    const auto on = [&](GizmoHandle h) { return handle_on(config, h); };
    const float stroke = look.stroke_width;

    // Later shapes cover earlier ones, so the large ball and rings go first and the small squares
    // and the centre disc end up on top.
    if (on(GizmoHandle::RotateFree)) {
        draw.AddCircle(im(f.centre_px), static_cast<float>(kBallRadius * f.size),
                       colour(GizmoHandle::RotateFree, look.uniform_colour, 0.3f), kRingSegments, 1.0f);
    }
    std::array<dvec2, kRingSegments> ring;
    for (int i = 0; i < 3; ++i) {
        const auto h = static_cast<GizmoHandle>(static_cast<int>(GizmoHandle::RotateX) + i);
        if (!on(h) || !ring_points(f, i, ring)) continue;
        std::array<ImVec2, kRingSegments> pts;
        for (int k = 0; k < kRingSegments; ++k) pts[static_cast<std::size_t>(k)] = im(ring[static_cast<std::size_t>(k)]);
        draw.AddPolyline(pts.data(), kRingSegments, colour(h, axis_colour[i]), ImDrawFlags_Closed, stroke);
    }
    if (on(GizmoHandle::RotateView)) {
        draw.AddCircle(im(f.centre_px), static_cast<float>(kViewRing * f.size),
                       colour(GizmoHandle::RotateView, look.uniform_colour, 0.8f), kRingSegments, stroke);
    }
    if (on(GizmoHandle::ScaleUniform)) {
        draw.AddCircle(im(f.centre_px), static_cast<float>(kUniformRing * f.size),
                       colour(GizmoHandle::ScaleUniform, look.uniform_colour), kRingSegments, stroke);
    }
    for (int i = 0; i < 3; ++i) {
        const auto h = static_cast<GizmoHandle>(static_cast<int>(GizmoHandle::TranslateX) + i);
        if (!on(h)) continue;
        const auto a = f.project(f.centre + f.world_axes[i] * (f.length * kArrowStart));
        const auto b = f.project(f.centre + f.world_axes[i] * f.length);
        if (!a || !b) continue;
        const ImU32 c = colour(h, axis_colour[i]);
        draw.AddLine(im(*a), im(*b), c, stroke);
        const dvec2 d = *b - *a;
        const double len = glm::length(d);
        if (len > 1e-6) {
            const dvec2 u = d / len, n{-u.y, u.x};
            // The head starts at the arrow's tip and reaches 3 strokes beyond it: 12 points long
            // and 14.4 wide at a stroke of 4. An arrow pointing at the eye has no screen direction
            // and gets none.
            const double head = 3.0 * stroke;
            draw.AddTriangleFilled(im(*b + u * head), im(*b + n * head * 0.6), im(*b - n * head * 0.6), c);
        }
    }
    for (int i = 0; i < 3; ++i) {
        const auto h = static_cast<GizmoHandle>(static_cast<int>(GizmoHandle::TranslateYZ) + i);
        if (!on(h)) continue;
        if (const auto q = plane_square(f, i)) {
            draw.AddQuadFilled(im((*q)[0]), im((*q)[1]), im((*q)[2]), im((*q)[3]), colour(h, axis_colour[i], 0.6f));
        }
    }
    const auto square = [&](std::optional<dvec2> at, ImU32 c) {
        if (!at) return;
        draw.AddRectFilled(im(*at - dvec2{kSquareHalf}), im(*at + dvec2{kSquareHalf}), c);
    };
    for (int i = 0; i < 3; ++i) {
        const auto h = static_cast<GizmoHandle>(static_cast<int>(GizmoHandle::ScaleX) + i);
        if (on(h)) square(scale_axis_point(f, i), colour(h, axis_colour[i]));
        const auto hp = static_cast<GizmoHandle>(static_cast<int>(GizmoHandle::ScaleYZ) + i);
        if (on(hp)) square(scale_plane_point(f, i), colour(hp, axis_colour[i], 0.8f));
    }
    if (on(GizmoHandle::TranslateView)) {
        draw.AddCircleFilled(im(f.centre_px), static_cast<float>(kCentreRadius * f.size),
                             colour(GizmoHandle::TranslateView, look.uniform_colour), 24);
    }
}

}  // namespace

std::optional<GizmoHandle> gizmo_hit_test(const GizmoConfig& config, const GizmoTransform& target, dvec2 pointer) {
    const std::optional<Frame> f = make_frame(config, target);
    if (!f || !std::isfinite(pointer.x) || !std::isfinite(pointer.y)) return std::nullopt;
    return hit(config, *f, pointer);
}

GizmoResult manipulate(GizmoState& state, const GizmoConfig& config, const GizmoInput& input,
                       const GizmoTransform& target, ImDrawList* draw) {
    GizmoResult result;
    const std::optional<Frame> shown = make_frame(config, target);
    // Comes first so that a frame with the button up can't continue the old drag, even without a
    // pointer.
    if (!input.down) state.active.reset();
    const bool pointer_ok = input.pointer && std::isfinite(input.pointer->x) && std::isfinite(input.pointer->y);
    std::optional<GizmoHandle> under;
    if (shown && pointer_ok) under = hit(config, *shown, *input.pointer);
    result.hovered = under.has_value();

    // Requiring the press edge stops a button already held from grabbing a handle it slides onto.
    // A set under implies a valid frame and pointer, so the dereferences hold.
    if (input.pressed && input.down && !state.active && under) start_drag(state, *shown, under.value(), target, *input.pointer);
    // Without a usable pointer the drag stays active but reports no change, and resumes when the
    // pointer returns.
    if (state.active && pointer_ok) {
        // Measured from the press: the centre, the axes and the arrow length as they were
        // then, so ratios and angles keep one centre while the prop moves.
        if (const std::optional<Frame> pressed = make_frame(config, state.start)) {
            const GizmoTransform moved = drag(state, *pressed, *input.pointer);
            // An exact comparison: once the caller has stored the last result, a pointer at rest
            // reports nothing.
            if (!(moved == target)) result.changed = moved;
        }
    }
    result.in_use = state.active.has_value();
    // Drawn from the incoming target, so a change reported now shows once the caller passes it
    // back in. The dragged handle stays lit even when the pointer is over another.
    if (draw && shown) draw_gizmo(*draw, config, *shown, state.active ? state.active : under);
    return result;
}

}  // namespace korvath
