#pragma once
// Screen-space helpers of the 3D view and the panels: world points projected into the
// view's rectangle, the nearest point, prop or real-world road under the pointer, the
// panels' small lists, and the layers a first brush stroke needs. Nothing keeps state.
//
// Projection: M = camera_view_projection(camera, aspect); (x, y, z, w) = M (p, 1); a point
// is behind the eye when w <= 1e-6; otherwise, with ndc = (x / w, y / w), the screen point
// is (min.x + (ndc.x + 1) / 2 (max.x - min.x), min.y + (1 - ndc.y) / 2 (max.y - min.y)).
// Nothing is clipped to the rectangle. Every projection also comes in a form that fills
// the caller's list (cleared first), so the view reuses its lists frame after frame.

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "camera.hpp"
#include "doc.hpp"
#include "grid.hpp"
#include "jobs.hpp"
#include "road.hpp"
#include "terrain.hpp"
#include "vec.hpp"

namespace korvath {

// ---- Projection ----

inline constexpr float kBehindEyeW = 1e-6f;
inline constexpr Vec2 kOffScreen{std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity()};

// The screen point of p under the view-projection `vp`, or none behind the eye.
std::optional<Vec2> project_to_screen(const Mat4& vp, Vec3 p, const ScreenRect& rect);

struct ProjectedSample {
    bool visible = false;  // false behind the eye; `pos` then means nothing
    Vec2 pos{0.0f};
};

// One entry per sample, in order.
std::vector<ProjectedSample> project_road_samples_to_screen(std::span<const RoadSample> samples,
                                                            const OrbitCamera& camera, float aspect,
                                                            const ScreenRect& rect);
void project_road_samples_to_screen(std::span<const RoadSample> samples, const OrbitCamera& camera, float aspect,
                                    const ScreenRect& rect, std::vector<ProjectedSample>& out);

// The points in front of the eye only, in order (so indices do not correspond).
std::vector<Vec2> project_points_to_screen(std::span<const Vec3> points, const OrbitCamera& camera, float aspect,
                                           const ScreenRect& rect);
void project_points_to_screen(std::span<const Vec3> points, const OrbitCamera& camera, float aspect,
                              const ScreenRect& rect, std::vector<Vec2>& out);

// One point per prop (its position) or control point, in order; kOffScreen behind the eye.
std::vector<Vec2> project_props_to_screen(std::span<const Prop> props, const OrbitCamera& camera, float aspect,
                                          const ScreenRect& rect);
void project_props_to_screen(std::span<const Prop> props, const OrbitCamera& camera, float aspect,
                             const ScreenRect& rect, std::vector<Vec2>& out);
std::vector<Vec2> project_control_points_to_screen(std::span<const CtrlPt> points, const OrbitCamera& camera,
                                                   float aspect, const ScreenRect& rect);
void project_control_points_to_screen(std::span<const CtrlPt> points, const OrbitCamera& camera, float aspect,
                                      const ScreenRect& rect, std::vector<Vec2>& out);

// The brush outline: for i = 0 .. 64 the point at angle i / 64 x 2 pi and `radius` m
// around the ground centre (x, z), at the terrain's height + 0.3 m; the points in front of
// the eye, in order (the last falls on the first and closes the circle).
inline constexpr int kBrushCirclePoints = 65;
std::vector<Vec2> brush_circle_screen_points(Vec2 centre, float radius, const HeightGrid& terrain,
                                             const OrbitCamera& camera, float aspect, const ScreenRect& rect);
void brush_circle_screen_points(Vec2 centre, float radius, const HeightGrid& terrain, const OrbitCamera& camera,
                                float aspect, const ScreenRect& rect, std::vector<Vec2>& out);

// ---- Picking ----

// The index of the point nearest to `pointer` among those at most `radius` pixels away
// (Euclidean); the earlier of equally near points. None for an empty list or no point in
// reach; kOffScreen points are never in reach of a finite radius.
std::optional<std::size_t> pick_nearest_screen_point(std::span<const Vec2> points, Vec2 pointer, float radius);

// Continues a nearest-point search whose first hit (best_index at best_distance) the caller
// found: `rest` are the points after it, the first of them at index `offset`. A later point
// within the radius replaces the best only when strictly nearer. Returns the best index.
std::size_t nearest_vec2_within_radius(std::span<const Vec2> rest, std::size_t offset, Vec2 target, float radius,
                                       float best_distance, std::size_t best_index);

// Candidates of the road pick: per candidate (one per real-world road) its screen polylines.
inline constexpr float kRoadPickRadius = 8.0f;  // pixels

// Distance from p to segment a-b: t = ((p - a) . (b - a)) / |b - a|^2 held to [0, 1] (0
// when |b - a|^2 is not above 0), then |p - (a + t (b - a))|.
float point_segment_distance(Vec2 p, Vec2 a, Vec2 b);

// Distance from p to a candidate: the least over its polylines, each +inf without points,
// the point distance with one, else the least over its segments. NaN distances are passed
// over.
float polyline_set_distance(std::span<const ScreenPolyline> candidate, Vec2 p);

struct PolylineHit {
    std::size_t index = 0;
    float distance = 0.0f;
};

// The first candidate whose distance to `pointer` is at most 8 pixels, or none.
std::optional<PolylineHit> polyline_set_distances(std::span<const std::vector<ScreenPolyline>> candidates,
                                                  Vec2 pointer);

// Continues from the first hit: `rest` are the candidates after it (the first of them at
// first.index + 1). The index of the nearest within 8 pixels; a later candidate replaces the
// best only when strictly nearer.
std::size_t nearest_polyline_set_within(std::span<const std::vector<ScreenPolyline>> rest, PolylineHit first,
                                        Vec2 pointer);

// ---- Lists for the panels ----

// The model id of every prop whose model is not a catalogue id, in prop order, repeats
// included (the caller sorts and removes them).
std::vector<std::string> collect_custom_prop_models(std::span<const Prop> props);

// The (x, y) of the triples (x, y, key) whose key lies in [low, high] (a NaN key never does).
std::vector<Vec2> collect_profile_points_in_window(std::span<const Vec3> points, float low, float high);

// Indices in [first, end) of the Shortcut roads, ascending; the range is held to the list.
std::vector<std::uint64_t> collect_shortcut_indices(std::span<const Road> roads, std::uint64_t first,
                                                    std::uint64_t end);

// layout_display_name of every index in [first, end); empty when end <= first.
std::vector<std::string> collect_layout_names(const Doc& doc, std::uint64_t first, std::uint64_t end);

// The same into `out`, whose strings keep their memory from one call to the next.
void collect_layout_names(const Doc& doc, std::uint64_t first, std::uint64_t end, std::vector<std::string>& out);

// One control point per position: 8 m wide for a Pit road, 12 m otherwise, no banking, no
// style.
std::vector<CtrlPt> positions_to_control_points(std::span<const Vec3> positions, RoadKind kind);

// For each pick in pick order, a copy of that road's piece inside the area (picks past the
// offered roads are passed over).
std::vector<std::vector<Vec2>> picked_road_pieces(std::span<const std::uint64_t> picked_roads,
                                                  std::span<const AreaRoad> area_roads);

// ---- Layers a first stroke needs ----

// An empty ground-paint slot gets the automatic paint of the terrain
// (ground_paint_for_terrain without a layer); a present layer is left as it is.
Layer<std::array<std::uint8_t, 4>>& default_ground_paint_layer(Layer<std::array<std::uint8_t, 4>>& slot,
                                                               const HeightGrid& terrain);

// An empty sculpt slot gets zeros in the terrain's shape; a present layer is left as it is.
Layer<float>& empty_sculpt_layer(Layer<float>& slot, const HeightGrid& terrain);

}  // namespace korvath
