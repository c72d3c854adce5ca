#include "billboards.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "dressing.hpp"
#include "furniture.hpp"
#include "numeric.hpp"

namespace korvath {
namespace {

constexpr float kClearance = 0.5f;           // m beyond a sample's reach that must stay free
constexpr float kBillboardBeyond = 4.0f;      // m beyond the main road's reach
constexpr float kBillboardHalfSpan = 3.2f;    // m
constexpr float kLampBeyond = 1.5f;           // m
constexpr float kSunk = 0.1f;                 // m below the sample
constexpr float kMinLampSpacing = 10.0f;      // m
constexpr float kBillboardSpacing = 50.0f;    // m
constexpr float kBillboardFirst = 20.0f;      // m into the straight
constexpr float kBeforeBrakingZone = 200.0f;  // m
constexpr std::size_t kRun = 16;  // points per run and runs per group of the clearance index

struct Spot {
    std::size_t sample = 0;
    float side = 1.0f;
};

struct MainRoad {
    std::span<const RoadSample> samples;
    std::span<const float> reach;
    bool closed = false;
    std::int64_t n_u = 0;
    float length = 0.0f;  // s(n_u - 1)

    std::size_t at(std::int64_t i) const { return static_cast<std::size_t>(wrap_index(i, n_u)); }
    std::size_t nearest(float s) const { return at(round_to<std::int64_t>(s)); }
};

std::vector<Spot> billboard_spots(const MainRoad& road, std::span<const Corner> corners) {
    Straight longest{0.0f, road.length};
    for (std::size_t j = 0; j < corners.size(); ++j) {
        const Straight s = straight_before_corner(road.samples, road.closed, corners, j);
        if (j == 0 || s.length_m >= longest.length_m) longest = s;
    }
    std::vector<Spot> spots;
    const std::int64_t count =
        std::max<std::int64_t>(saturating_cast<std::int64_t>(std::floor((longest.length_m - 40.0f) / 50.0f)), 0);
    for (std::int64_t k = 0; k <= count; ++k) {
        const float s = longest.start_m + kBillboardFirst + kBillboardSpacing * static_cast<float>(k);
        spots.push_back({road.nearest(s), k % 2 == 0 ? 1.0f : -1.0f});
    }
    for (std::size_t k = 0; k < corners.size(); ++k) {
        if (!corner_needs_braking_boards(road.samples, road.closed, corners, k)) continue;
        const float s = road.samples[road.at(corners[k].first)].s - kBeforeBrakingZone;
        spots.push_back({road.nearest(s), corners[k].outside == 0 ? 1.0f : -1.0f});
    }
    return spots;
}

void place_billboards(const MainRoad& road, std::span<const Corner> corners, const RoadClearanceIndex& clear,
                      std::span<const PackedImage> images, std::vector<Prop>& out) {
    std::size_t accepted = 0;
    for (const Spot& spot : billboard_spots(road, corners)) {
        const RoadSample& s = road.samples[spot.sample];
        const Vec3 d = horizontal_unit_or(s.left, Vec3{0.0f, 0.0f, 1.0f}) * spot.side;
        const Vec3 t = horizontal_unit_or(s.tangent, Vec3{0.0f, 0.0f, 1.0f});
        const Vec3 c = s.pos + d * (road.reach[spot.sample] + kBillboardBeyond);
        // Looking back along the road toward the approaching cars, turned 40 degrees in.
        const Vec3 facing = glm::normalize(-0.76604444f * t - 0.6427876f * d);
        const Vec3 h = kBillboardHalfSpan * glm::normalize(Vec3{-facing.z, 0.0f, facing.x});
        if (!is_finite(c) || !is_finite(h)) continue;
        if (clear.blocks(c) || clear.blocks(c + h) || clear.blocks(c - h)) continue;
        Prop prop;
        prop.model = "gen/billboard";
        prop.pos = Vec3{c.x, s.pos.y - kSunk, c.z};
        prop.rot = shortest_arc_rotation(Vec3{0.0f, 0.0f, 1.0f}, facing);
        prop.scale = Vec3{1.0f};
        prop.solid = true;
        if (!images.empty()) prop.image = images[accepted % images.size()].id;
        out.push_back(std::move(prop));
        ++accepted;
    }
}

void place_lamps(const MainRoad& road, const RoadClearanceIndex& clear, float every_m, std::vector<Prop>& out) {
    const float spacing = every_m >= kMinLampSpacing ? every_m : kMinLampSpacing;  // NaN too
    const std::int64_t count = std::max<std::int64_t>(saturating_cast<std::int64_t>(std::floor(road.length / spacing)), 0);
    for (std::int64_t j = 0; j < count; ++j) {
        const std::size_t i = road.nearest((static_cast<float>(j) + 0.5f) * spacing);
        const RoadSample& s = road.samples[i];
        const Vec3 v = horizontal_unit_or(s.left, Vec3{0.0f, 0.0f, 1.0f});
        const float g = j % 2 == 0 ? 1.0f : -1.0f;
        const Vec3 p = s.pos + v * g * (road.reach[i] + kLampBeyond);
        if (!is_finite(p) || clear.blocks(p)) continue;
        Prop prop;
        prop.model = "gen/lamp";
        prop.pos = Vec3{p.x, s.pos.y - kSunk, p.z};
        prop.rot = shortest_arc_rotation(Vec3{0.0f, 0.0f, 1.0f}, -g * v);
        prop.scale = Vec3{1.0f};
        prop.solid = true;
        out.push_back(std::move(prop));
    }
}

std::vector<Prop> place_on(const Doc& doc, std::size_t main, const std::vector<std::vector<RoadSample>>& lists) {
    std::vector<Prop> out;
    if (main >= lists.size() || main >= doc.roads.size() || lists[main].size() <= 2) return out;
    const Road& road = doc.roads[main];
    // The main road's corners serve both its run-off and the billboards.
    std::vector<Corner> corners;
    if (doc.auto_billboards || road_gets_runoff(road)) corners = detect_corners(lists[main], road.closed);
    std::vector<std::vector<float>> reaches(std::min(doc.roads.size(), lists.size()));
    for (std::size_t r = 0; r < reaches.size(); ++r) {
        reaches[r] = r == main ? road_outer_half_widths(road, lists[r], corners)
                               : road_outer_half_widths(doc.roads[r], lists[r]);
    }
    MainRoad m{lists[main], reaches[main], road.closed, 0, 0.0f};
    m.n_u = static_cast<std::int64_t>(m.samples.size()) - (road.closed ? 1 : 0);
    m.length = m.samples[static_cast<std::size_t>(m.n_u - 1)].s;
    const RoadClearanceIndex clear(lists, reaches);
    if (doc.auto_billboards) {
        sort_corners_by_start(corners, m.samples, m.closed);
        place_billboards(m, corners, clear, doc.images, out);
    }
    if (doc.night) place_lamps(m, clear, doc.night->every_m, out);
    return out;
}

}  // namespace

RoadClearanceIndex::RoadClearanceIndex(std::span<const std::vector<RoadSample>> lists,
                                       std::span<const std::vector<float>> reaches) {
    std::size_t total = 0;
    for (const auto& list : lists) total += list.size();
    points_.reserve(total);
    for (std::size_t r = 0; r < std::min(lists.size(), reaches.size()); ++r) {
        for (std::size_t j = 0; j < std::min(lists[r].size(), reaches[r].size()); ++j) {
            const Vec3 p = lists[r][j].pos;
            const float radius = reaches[r][j] + kClearance;
            if (std::isfinite(p.x) && std::isfinite(p.z) && !std::isnan(radius)) points_.push_back({p.x, p.z, radius});
        }
    }
    const auto bound = [](auto first, auto last, auto&& of) {
        Bounds b = of(*first);
        for (auto it = first; it != last; ++it) {
            const Bounds c = of(*it);
            b.x0 = std::min(b.x0, c.x0), b.x1 = std::max(b.x1, c.x1);
            b.z0 = std::min(b.z0, c.z0), b.z1 = std::max(b.z1, c.z1);
            b.radius = std::max(b.radius, c.radius);
        }
        return b;
    };
    const auto of_point = [](const Point& q) { return Bounds{q.x, q.x, q.z, q.z, q.radius}; };
    const auto of_bounds = [](const Bounds& b) { return b; };
    for (std::size_t i = 0; i < points_.size(); i += kRun) {
        runs_.push_back(bound(points_.begin() + i, points_.begin() + std::min(points_.size(), i + kRun), of_point));
    }
    for (std::size_t i = 0; i < runs_.size(); i += kRun) {
        groups_.push_back(bound(runs_.begin() + i, runs_.begin() + std::min(runs_.size(), i + kRun), of_bounds));
    }
}

bool RoadClearanceIndex::blocks(Vec3 p) const {
    // No point of a box lies nearer than its gap (float subtraction keeps the order), so a
    // box whose gap exceeds its largest radius holds nothing that blocks.
    const auto out_of_reach = [p](const Bounds& b) {
        const float gx = std::max({b.x0 - p.x, p.x - b.x1, 0.0f});
        const float gz = std::max({b.z0 - p.z, p.z - b.z1, 0.0f});
        return std::sqrt(gx * gx + gz * gz) > b.radius;
    };
    for (std::size_t g = 0; g < groups_.size(); ++g) {
        if (out_of_reach(groups_[g])) continue;
        for (std::size_t r = g * kRun; r < std::min(runs_.size(), (g + 1) * kRun); ++r) {
            if (out_of_reach(runs_[r])) continue;
            for (std::size_t i = r * kRun; i < std::min(points_.size(), (r + 1) * kRun); ++i) {
                const Point& q = points_[i];
                const float dx = q.x - p.x, dz = q.z - p.z;
                if (std::sqrt(dx * dx + dz * dz) <= q.radius) return true;
            }
        }
    }
    return false;
}

Straight straight_before_corner(std::span<const RoadSample> samples, bool closed, std::span<const Corner> corners,
                                std::size_t j) {
    const std::int64_t n_u = static_cast<std::int64_t>(samples.size()) - (closed ? 1 : 0);
    if (n_u <= 0 || j >= corners.size()) return {};
    const auto s_at = [&](std::int64_t i) { return samples[static_cast<std::size_t>(wrap_index(i, n_u))].s; };
    const Corner* prev = j > 0 ? &corners[j - 1] : closed ? &corners.back() : nullptr;
    const float start = prev ? s_at(prev->last) : 0.0f;
    return {start, forward_distance(start, s_at(corners[j].first), s_at(n_u - 1))};
}

std::vector<Prop> place_auto_billboards(const Doc& doc) {
    return place_auto_billboards(doc, doc.roads.size(), {});
}

std::vector<Prop> place_auto_billboards(const Doc& doc, std::size_t known, std::vector<RoadSample> known_samples) {
    if (!doc.auto_billboards && !doc.night) return {};
    const std::optional<std::size_t> main = lap_main_road(doc.roads);
    if (!main) return {};
    // The other roads serve only the clearance test, which reads where they run and how far
    // they reach: they are sampled without frames unless their reach needs their corners.
    std::vector<bool> course_only(doc.roads.size());
    for (std::size_t r = 0; r < doc.roads.size(); ++r) course_only[r] = r != *main && !road_gets_runoff(doc.roads[r]);
    return place_on(doc, *main, sample_all_roads_1m(doc.roads, known, std::move(known_samples), course_only));
}

}  // namespace korvath
