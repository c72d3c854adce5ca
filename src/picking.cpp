/*
 * Turns world positions into screen points, finds the nearest one under the pointer, and builds
 * small lists and layers for callers. The list projections of samples, points, props and control
 * points share project_each, which builds the camera matrix once, projects each item and lets an
 * emit function decide what a point behind the eye leaves in the list. Both nearest searches come
 * in two steps: one function finds the first candidate in reach, and a second continues over the
 * candidates after it. Nothing is kept between calls; state lives in the lists and slots the
 * caller passes in.
 */
#include "picking.hpp"

#include <algorithm>
#include <cmath>

#include "actions.hpp"
#include "ground.hpp"
#include "props.hpp"

namespace korvath {

std::optional<Vec2> project_to_screen(const Mat4& vp, Vec3 p, const ScreenRect& rect) {
    const Vec4 clip = vp * Vec4{p, 1.0f};
    // Written as a negated "greater than" so that a NaN w also gives none; w <= kBehindEyeW would
    // let it through to the division.
    if (!(clip.w > kBehindEyeW)) return std::nullopt;
    const float nx = clip.x / clip.w;
    const float ny = clip.y / clip.w;
    // Screen y grows downwards while ndc y grows upwards, hence 1 - ny. In a rectangle from (0, 0)
    // to (800, 600), ndc (0.5, 0.5) lands at x = 1.5 * 0.5 * 800 = 600 and y = 0.5 * 0.5 * 600 =
    // 150.
    return Vec2{rect.min.x + (nx + 1.0f) * 0.5f * (rect.max.x - rect.min.x),
                rect.min.y + (1.0f - ny) * 0.5f * (rect.max.y - rect.min.y)};
}

namespace {

// Fills `out` with one projection per item: `emit(out, projected-or-none)` decides what a
// point behind the eye becomes.
template <class Item, class Position, class Out, class Emit>
void project_each(std::span<const Item> items, Position&& position, const OrbitCamera& camera, float aspect,
                  const ScreenRect& rect, std::vector<Out>& out, Emit&& emit) {
    const Mat4 vp = camera_view_projection(camera, aspect);
    // Clearing drops the old points but keeps the list's memory, so a list passed again need not
    // allocate while the count stays similar.
    out.clear();
    for (const Item& item : items) emit(out, project_to_screen(vp, position(item), rect));
}

// Pushes exactly one entry per item, so an index picked from the list is also the index of the
// prop or control point.
void emit_or_off_screen(std::vector<Vec2>& out, std::optional<Vec2> p) { out.push_back(p.value_or(kOffScreen)); }

// Leaves hidden points out, so the list can be shorter than its input and the neighbours of a
// dropped point become adjacent.
void emit_visible(std::vector<Vec2>& out, std::optional<Vec2> p) {
    if (p) out.push_back(*p);
}

// The returning form of a projection that fills a list.
template <class T, class Fill>
std::vector<T> filled(Fill&& fill) {
    std::vector<T> out;
    fill(out);
    return out;
}

float distance(Vec2 a, Vec2 b) {
    const float dx = a.x - b.x;
    const float dy = a.y - b.y;
    return std::sqrt(dx * dx + dy * dy);
}

}  // namespace

void project_road_samples_to_screen(std::span<const RoadSample> samples, const OrbitCamera& camera, float aspect,
                                    const ScreenRect& rect, std::vector<ProjectedSample>& out) {
    // A sample behind the eye still gets an entry, with visible false, so entry i belongs to
    // sample i and a gap in the road can be seen from the list.
    project_each(
        samples, [](const RoadSample& s) { return s.pos; }, camera, aspect, rect, out,
        [](std::vector<ProjectedSample>& o, std::optional<Vec2> p) {
            o.push_back(p ? ProjectedSample{true, *p} : ProjectedSample{});
        });
}

std::vector<ProjectedSample> project_road_samples_to_screen(std::span<const RoadSample> samples,
                                                            const OrbitCamera& camera, float aspect,
                                                            const ScreenRect& rect) {
    return filled<ProjectedSample>(
        [&](std::vector<ProjectedSample>& out) { project_road_samples_to_screen(samples, camera, aspect, rect, out); });
}

void project_points_to_screen(std::span<const Vec3> points, const OrbitCamera& camera, float aspect,
                              const ScreenRect& rect, std::vector<Vec2>& out) {
    project_each(points, [](Vec3 p) { return p; }, camera, aspect, rect, out, emit_visible);
}

std::vector<Vec2> project_points_to_screen(std::span<const Vec3> points, const OrbitCamera& camera, float aspect,
                                           const ScreenRect& rect) {
    return filled<Vec2>(
        [&](std::vector<Vec2>& out) { project_points_to_screen(points, camera, aspect, rect, out); });
}

void project_props_to_screen(std::span<const Prop> props, const OrbitCamera& camera, float aspect,
                             const ScreenRect& rect, std::vector<Vec2>& out) {
    project_each(props, [](const Prop& p) { return p.pos; }, camera, aspect, rect, out, emit_or_off_screen);
}

std::vector<Vec2> project_props_to_screen(std::span<const Prop> props, const OrbitCamera& camera, float aspect,
                                          const ScreenRect& rect) {
    return filled<Vec2>(
        [&](std::vector<Vec2>& out) { project_props_to_screen(props, camera, aspect, rect, out); });
}

void project_control_points_to_screen(std::span<const CtrlPt> points, const OrbitCamera& camera, float aspect,
                                      const ScreenRect& rect, std::vector<Vec2>& out) {
    project_each(points, [](const CtrlPt& p) { return p.pos; }, camera, aspect, rect, out, emit_or_off_screen);
}

std::vector<Vec2> project_control_points_to_screen(std::span<const CtrlPt> points, const OrbitCamera& camera,
                                                   float aspect, const ScreenRect& rect) {
    return filled<Vec2>(
        [&](std::vector<Vec2>& out) { project_control_points_to_screen(points, camera, aspect, rect, out); });
}

void brush_circle_screen_points(Vec2 centre, float radius, const HeightGrid& terrain, const OrbitCamera& camera,
                                float aspect, const ScreenRect& rect, std::vector<Vec2>& out) {
    const Mat4 vp = camera_view_projection(camera, aspect);
    out.clear();
    for (int i = 0; i < kBrushCirclePoints; ++i) {
        // Dividing by 64 rather than 65 makes the last point a full turn: i = 16 gives a quarter
        // turn, i = 64 gives 2 pi, back at the first point.
        const float a = static_cast<float>(i) / static_cast<float>(kBrushCirclePoints - 1) * 6.2831855f;
        const float x = centre.x + radius * std::cos(a);
        // The centre is a ground position, so its y member holds the world z.
        const float z = centre.y + radius * std::sin(a);
        // The height is read again under each point, so the outline follows slopes instead of
        // lying flat at the centre's height.
        emit_visible(out, project_to_screen(vp, Vec3{x, grid_height_at(terrain, x, z) + 0.3f, z}, rect));
    }
}

std::vector<Vec2> brush_circle_screen_points(Vec2 centre, float radius, const HeightGrid& terrain,
                                             const OrbitCamera& camera, float aspect, const ScreenRect& rect) {
    return filled<Vec2>([&](std::vector<Vec2>& out) {
        brush_circle_screen_points(centre, radius, terrain, camera, aspect, rect, out);
    });
}

std::optional<std::size_t> pick_nearest_screen_point(std::span<const Vec2> points, Vec2 pointer, float radius) {
    for (std::size_t i = 0; i < points.size(); ++i) {
        const float d = distance(points[i], pointer);
        // The first point in reach seeds the rest of the search. With distances 9, 5, 3, 3 and
        // radius 6, index 1 is the first hit; the rest starts at offset 2, index 2 wins with 3,
        // and index 3 only ties and loses. A NaN distance fails the test and is passed over.
        if (d <= radius) return nearest_vec2_within_radius(points.subspan(i + 1), i + 1, pointer, radius, d, i);
    }
    return std::nullopt;
}

std::size_t nearest_vec2_within_radius(std::span<const Vec2> rest, std::size_t offset, Vec2 target, float radius,
                                       float best_distance, std::size_t best_index) {
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const float d = distance(rest[i], target);
        // The strict comparison keeps the earlier of two equal points. The radius test only
        // matters when the caller passes a best_distance beyond the radius.
        if (d <= radius && d < best_distance) {
            best_distance = d;
            best_index = offset + i;
        }
    }
    return best_index;
}

float point_segment_distance(Vec2 p, Vec2 a, Vec2 b) {
    const Vec2 ab = b - a;
    const float len2 = ab.x * ab.x + ab.y * ab.y;
    float t = 0.0f;
    // A segment of zero length keeps t = 0, which avoids dividing by zero and measures to a. The
    // clamp makes ends count as points: for a = (0, 0), b = (10, 0), p = (13, 4), t = 1.3 is held
    // to 1 and the distance is 5.
    if (len2 > 0.0f) t = std::clamp(((p.x - a.x) * ab.x + (p.y - a.y) * ab.y) / len2, 0.0f, 1.0f);
    // A NaN t (a NaN coordinate) stays NaN and so does the distance; callers pass it over.
    return distance(p, a + ab * t);
}

float polyline_set_distance(std::span<const ScreenPolyline> candidate, Vec2 p) {
    // Starting from infinity means a candidate without any points can never come within the pick
    // radius.
    float best = std::numeric_limits<float>::infinity();
    auto keep = [&](float d) {
        if (d < best) best = d;  // NaN never wins
    };
    for (const ScreenPolyline& line : candidate) {
        // A single point has no segment, so the loop below would skip it; it is measured as a
        // point here.
        if (line.size() == 1) keep(distance(p, line[0]));
        for (std::size_t k = 1; k < line.size(); ++k) keep(point_segment_distance(p, line[k - 1], line[k]));
    }
    return best;
}

std::optional<PolylineHit> polyline_set_distances(std::span<const std::vector<ScreenPolyline>> candidates,
                                                  Vec2 pointer) {
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const float d = polyline_set_distance(candidates[i], pointer);
        // Stops at the first candidate in reach, which need not be the nearest;
        // nearest_polyline_set_within settles that from the candidates after it.
        if (d <= kRoadPickRadius) return PolylineHit{i, d};
    }
    return std::nullopt;
}

std::size_t nearest_polyline_set_within(std::span<const std::vector<ScreenPolyline>> rest, PolylineHit first,
                                        Vec2 pointer) {
    PolylineHit best = first;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const float d = polyline_set_distance(rest[i], pointer);
        // The index counts from first, not from best, because best moves during the loop while
        // rest stays anchored after the first hit. With a first hit at 2, rest[0] is candidate 3.
        if (d <= kRoadPickRadius && d < best.distance) best = {first.index + 1 + i, d};
    }
    return best.index;
}

std::vector<std::string> collect_custom_prop_models(std::span<const Prop> props) {
    std::vector<std::string> out;
    for (const Prop& p : props) {
        if (!is_builtin_prop_id(p.model)) out.push_back(p.model);
    }
    return out;
}

std::vector<Vec2> collect_profile_points_in_window(std::span<const Vec3> points, float low, float high) {
    std::vector<Vec2> out;
    for (const Vec3& p : points) {
        // The third coordinate is only the key being tested and does not reach the result; both
        // ends of the window are included.
        if (low <= p.z && p.z <= high) out.emplace_back(p.x, p.y);
    }
    return out;
}

std::vector<std::uint64_t> collect_shortcut_indices(std::span<const Road> roads, std::uint64_t first,
                                                    std::uint64_t end) {
    std::vector<std::uint64_t> out;
    // Holding end to the list size lets a caller ask for a fixed block past the last road; a first
    // beyond the list gives an empty result.
    for (std::uint64_t i = first; i < std::min<std::uint64_t>(end, roads.size()); ++i) {
        if (roads[i].kind == RoadKind::Shortcut) out.push_back(i);
    }
    return out;
}

std::vector<std::string> collect_layout_names(const Doc& doc, std::uint64_t first, std::uint64_t end) {
    std::vector<std::string> out;
    collect_layout_names(doc, first, end, out);
    return out;
}

void collect_layout_names(const Doc& doc, std::uint64_t first, std::uint64_t end, std::vector<std::string>& out) {
    // The guard is needed because the indices are unsigned: end - first would wrap to a huge size
    // when end is below first. Resizing without clearing keeps the existing strings, whose buffers
    // the loop then writes over.
    out.resize(end > first ? end - first : 0);
    // Names are stored relative to first: a range of 3 to 5 fills out[0] and out[1].
    for (std::uint64_t i = first; i < end; ++i) assign_layout_display_name(doc, i, out[i - first]);
}

std::vector<CtrlPt> positions_to_control_points(std::span<const Vec3> positions, RoadKind kind) {
    std::vector<CtrlPt> out;
    out.reserve(positions.size());
    for (const Vec3& p : positions) {
        // Members not set below keep the defaults of CtrlPt.
        CtrlPt c;
        c.pos = p;
        c.width = kind == RoadKind::Pit ? 8.0f : 12.0f;
        c.bank_deg = 0.0f;
        out.push_back(c);
    }
    return out;
}

std::vector<std::vector<Vec2>> picked_road_pieces(std::span<const std::uint64_t> picked_roads,
                                                  std::span<const AreaRoad> area_roads) {
    std::vector<std::vector<Vec2>> out;
    for (const std::uint64_t i : picked_roads) {
        // A pick past the offered roads is skipped without a placeholder, so positions in the
        // result need not match positions in the picks.
        if (i < area_roads.size()) out.push_back(area_roads[i].inside);
    }
    return out;
}

Layer<std::array<std::uint8_t, 4>>& default_ground_paint_layer(Layer<std::array<std::uint8_t, 4>>& slot,
                                                               const HeightGrid& terrain) {
    // The paint is made only while the slot is empty, so later strokes keep what was painted. The
    // returned reference is the slot itself, so a change made through it changes the caller's
    // layer.
    if (!slot) slot = make_layer(ground_paint_for_terrain(terrain, nullptr));
    return slot;
}

Layer<float>& empty_sculpt_layer(Layer<float>& slot, const HeightGrid& terrain) {
    // Same rule as the paint layer: filled once, then left alone, or each stroke would wipe the
    // sculpting before it.
    if (!slot) slot = make_layer(grid_filled_with(terrain, 0.0f));
    return slot;
}

}  // namespace korvath
