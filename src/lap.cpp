#include "lap.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "numeric.hpp"

namespace korvath {
namespace {

// The first control point whose position is not finite (which the sampler cannot place).
std::optional<std::uint64_t> first_unplaced_point(const Road& road) {
    for (std::uint64_t i = 0; i < road.points.size(); ++i) {
        const Vec3& p = road.points[i].pos;
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) return i;
    }
    return std::nullopt;
}

// Whether some control point has a width the sampler can build with (a finite positive
// number); a road without one samples to nothing.
bool has_usable_width(const Road& road) {
    return std::any_of(road.points.begin(), road.points.end(), [](const CtrlPt& p) {
        return p.width > 0.0f && p.width <= std::numeric_limits<float>::max();
    });
}

// Whether the road's points span more than a road can be sampled over at 1 m: such a
// road samples to nothing (coordinates from a damaged or generated file), which alone would
// read as a road never drawn. Summed in doubles, so that far points do not overflow.
bool too_long_to_sample(const Road& road) {
    double length = 0.0;
    for (std::size_t i = 1; i < road.points.size(); ++i) {
        length += glm::distance(glm::dvec3(road.points[i].pos), glm::dvec3(road.points[i - 1].pos));
    }
    return !(length < static_cast<double>(kMaxRoadSamples - 1));
}

std::string layout_label(const Layout& layout) {
    return layout.name.empty() ? std::string("this layout") : fmt::format("layout \"{}\"", layout.name);
}

// One taken shortcut: its road, where it leaves the main road (W) and where it rejoins (A).
struct TakenShortcut {
    std::uint64_t road = 0;
    std::uint64_t leave = 0;
    std::uint64_t rejoin = 0;
};

// One entry of the walk before resampling.
struct WalkEntry {
    Vec3 pos;
    float width;
    float left_y;
    std::uint64_t point;
    LapSource source;
};

// Appends the entry of sample `index` of `road`, written field by field in its place: an
// entry made aside and copied in was read back as 16-byte words over its narrower fields
// just stored, a stall per entry.
void push_walk_entry(std::vector<WalkEntry>& walk, const RoadSample& s, std::uint64_t road, std::uint64_t index) {
    WalkEntry& e = walk.emplace_back();
    e.pos = s.pos;
    e.width = s.width;
    e.left_y = s.left.y;
    e.point = s.point;
    e.source = {road, index};
}

// Main-road sample among the first n nearest to p (squared 3D distance); the lower index
// wins ties, and a NaN distance never wins.
std::uint64_t nearest_main_sample(std::span<const RoadSample> main, std::uint64_t n, Vec3 p) {
    return nearest_sample_index(main.first(static_cast<std::size_t>(n)), p);
}

// Whether main sample x lies strictly between the shortcut's ends in driving order (its
// skipped stretch, `length` samples after the leave sample less one).
bool in_stretch(const TakenShortcut& t, std::uint64_t length, std::uint64_t n, std::uint64_t x) {
    const std::uint64_t offset = (x + n - t.leave) % n;
    return offset >= 1 && offset < length;
}

std::uint64_t stretch_length(const TakenShortcut& t, std::uint64_t n, bool closed) {
    return closed ? (t.rejoin + n - t.leave) % n : t.rejoin - t.leave;
}

}  // namespace

std::vector<std::uint64_t> cyclic_index_range(std::uint64_t start, std::uint64_t from, std::uint64_t to, std::uint64_t n) {
    assert(n != 0 && "a cyclic range needs a non-empty cycle");
    std::vector<std::uint64_t> out;
    for (std::uint64_t i = from; i < to; ++i) out.push_back((start % n + i % n) % n);
    return out;
}

std::vector<RoadSpan> list_unused_shortcut_spans(std::span<const Road> roads,
                                                 std::span<const std::vector<RoadSample>> samples,
                                                 std::span<const std::uint64_t> excluded) {
    std::vector<std::uint64_t> sorted(excluded.begin(), excluded.end());
    std::sort(sorted.begin(), sorted.end());
    std::vector<RoadSpan> out;
    for (std::uint64_t r = 0; r < roads.size() && r < samples.size(); ++r) {
        if (roads[r].kind != RoadKind::Shortcut || samples[r].size() < 2) continue;
        if (std::binary_search(sorted.begin(), sorted.end(), r)) continue;
        out.push_back({r, 0, samples[r].size() - 1});
    }
    return out;
}

namespace {

// lap_sample_at's position and frame, written into `out` in its place: a sample made aside
// and copied in was read back as 16-byte words over the narrower fields just stored, a
// stall per sample of every lap.
void set_lap_sample(RoadSample& out, std::span<const Vec3> points, std::size_t i, bool closed, float left_y) {
    assert(i < points.size() && "a sample of the list");
    out.pos = points[i];
    const std::size_t last = points.size() - 1;
    Vec3 d{0.0f};
    if (last >= 1) {
        if (closed && (i == 0 || i == last)) {
            d = points[1] - points[last - 1];
        } else if (i == 0) {
            d = points[1] - points[0];
        } else if (i == last) {
            d = points[last] - points[last - 1];
        } else {
            d = points[i + 1] - points[i - 1];
        }
    }
    // NaN passes the clamp and leaves the side vector level.
    const float b = left_y < -1.0f ? -1.0f : (left_y > 1.0f ? 1.0f : left_y);
    const RoadFrame f = road_frame(d, std::asin(b));
    out.tangent = f.tangent;
    out.left = f.left;
    out.up = f.up;
}

}  // namespace

RoadSample lap_sample_at(std::span<const Vec3> points, std::size_t i, bool closed, float left_y) {
    RoadSample out;
    set_lap_sample(out, points, i, closed, left_y);
    return out;
}

bool lap_leaves_out(const Lap& lap, std::uint64_t road) {
    return std::any_of(lap.unused.begin(), lap.unused.end(), [&](const RoadSpan& r) { return r.road == road; });
}

std::vector<PitEndOffLap> pit_ends_off_lap(const Lap& lap, std::uint64_t main_road, std::span<const RoadSample> main,
                                           bool main_closed, std::span<const RoadSample> pit) {
    std::vector<PitEndOffLap> out;
    if (pit.empty() || main.empty() || !lap_leaves_out(lap, main_road)) return out;
    const std::size_t distinct = main_closed && main.size() > 1 ? main.size() - 1 : main.size();
    const auto left_out = [&](std::uint64_t k) {
        return std::any_of(lap.unused.begin(), lap.unused.end(),
                           [&](const RoadSpan& r) { return r.road == main_road && r.first <= k && k <= r.last; });
    };
    for (const bool exit : {false, true}) {
        const Vec3 end = exit ? pit.back().pos : pit.front().pos;
        if (!left_out(nearest_sample_index(main.first(distinct), end))) continue;
        float least = std::numeric_limits<float>::infinity();
        for (const RoadSample& s : lap.samples) {
            const float d = glm::length(end - s.pos) - s.width * 0.5f;
            if (d < least) least = d;  // NaN passes over
        }
        if (least > kPitEndReach_m && std::isfinite(least)) out.push_back({exit, end, least});
    }
    return out;
}

Result<Lap> build_layout_lap(const Doc& doc, std::span<const std::vector<RoadSample>> samples, const Layout& layout) {
    assert(samples.size() == doc.roads.size() && "one sample list per road");
    const auto list = [&](std::uint64_t r) -> std::span<const RoadSample> {
        return r < samples.size() ? std::span<const RoadSample>(samples[r]) : std::span<const RoadSample>();
    };
    const std::string label = layout_label(layout);

    const std::optional<std::uint64_t> found = lap_main_road(doc.roads);
    if (!found) return fail("Draw a road first (at least 3 points).");
    if (list(*found).size() < 3) {
        // Only a damaged project file holds such a point; with 3 drawn points or more,
        // "draw a road" would send the author looking for the wrong fault.
        if (const std::optional<std::uint64_t> bad = first_unplaced_point(doc.roads[*found])) {
            return fail("Point {} of the main road has no valid position (the project file is damaged there).",
                        *bad + 1);
        }
        if (!has_usable_width(doc.roads[*found])) {
            return fail("No point of the main road has a valid width (the project file is damaged there).");
        }
        if (too_long_to_sample(doc.roads[*found])) {
            return fail("Draw a road first (at least 3 points). The main road runs more than {} km, too far to "
                        "build.",
                        kMaxRoadSamples / 1000);
        }
        return fail("Draw a road first (at least 3 points).");
    }
    const std::uint64_t main_road = *found;
    const std::span<const RoadSample> main = list(main_road);
    const bool closed = doc.roads[main_road].closed;
    const std::uint64_t n = closed ? main.size() - 1 : main.size();

    Lap lap;
    lap.closed = closed;
    if (layout.shortcuts.empty() && (layout.start_m == 0.0f || !closed)) {
        lap.samples.assign(main.begin(), main.end());
        for (std::uint64_t i = 0; i < main.size(); ++i) lap.sources.push_back({main_road, i % n});
        lap.unused = list_unused_shortcut_spans(doc.roads, samples, {});
        return lap;
    }

    // Each listed shortcut must exist and meet the main road with both ends, in driving
    // order on an open road. The nearest samples depend on the road only: a road listed
    // many times is measured once.
    std::vector<std::optional<std::pair<std::uint64_t, std::uint64_t>>> ends_of(doc.roads.size());
    std::vector<TakenShortcut> taken;
    for (const std::uint64_t r : layout.shortcuts) {
        if (r >= doc.roads.size() || doc.roads[r].kind != RoadKind::Shortcut || list(r).size() < 2) {
            return fail("The shortcut {} takes is missing; pick its shortcuts again.", label);
        }
        const std::span<const RoadSample> sc = list(r);
        if (!ends_of[r]) ends_of[r] = {nearest_main_sample(main, n, sc.front().pos), nearest_main_sample(main, n, sc.back().pos)};
        const auto [leave, rejoin] = *ends_of[r];
        // A NaN distance or width does not reach.
        const auto reaches = [&](const RoadSample& end, const RoadSample& on) {
            return glm::length(end.pos - on.pos) <= on.width * 0.5f + end.width * 0.5f;
        };
        if (!reaches(sc.front(), main[leave])) {
            return fail("A shortcut of {} doesn't reach the main road at its {}; move that end onto the road.", label, "start");
        }
        if (!reaches(sc.back(), main[rejoin])) {
            return fail("A shortcut of {} doesn't reach the main road at its {}; move that end onto the road.", label, "end");
        }
        if (!closed && !(leave < rejoin)) return fail("A shortcut of {} runs against the road; reverse it.", label);
        taken.push_back({r, leave, rejoin});
    }
    for (std::size_t t = 0; t < taken.size(); ++t) {
        const std::uint64_t length = stretch_length(taken[t], n, closed);
        if (length <= 1) return fail("A shortcut of {} leaves and rejoins the road at the same place.", label);
        for (std::size_t o = 0; o < taken.size(); ++o) {
            if (o == t) continue;
            const bool same = taken[o].leave == taken[t].leave && taken[o].rejoin == taken[t].rejoin;
            if (same || in_stretch(taken[t], length, n, taken[o].leave) || in_stretch(taken[t], length, n, taken[o].rejoin)) {
                return fail("The shortcuts of {} overlap.", label);
            }
        }
    }

    // Walk the main road, detouring through each shortcut where it leaves.
    std::vector<std::int64_t> leaves_at(n, -1);
    for (std::size_t t = taken.size(); t-- > 0;) leaves_at[taken[t].leave] = static_cast<std::int64_t>(t);
    std::uint64_t start = 0;
    for (const TakenShortcut& t : taken) {
        if (closed && in_stretch(t, stretch_length(t, n, closed), n, 0)) {
            start = t.rejoin;
            break;
        }
    }
    std::vector<WalkEntry> walk;
    {
        std::size_t most = n + 2;
        for (const TakenShortcut& t : taken) most += list(t.road).size();
        walk.reserve(most);
    }
    std::uint64_t y = start;
    for (std::uint64_t step = 0; step < taken.size() + n + 1; ++step) {
        push_walk_entry(walk, main[y], main_road, y);
        if (const std::int64_t t = leaves_at[y]; t >= 0) {
            const std::span<const RoadSample> sc = list(taken[t].road);
            for (std::uint64_t k = 1; k + 1 < sc.size(); ++k) push_walk_entry(walk, sc[k], taken[t].road, k);
            y = taken[t].rejoin;
            if (closed && y == start) break;
            continue;
        }
        if (closed) {
            y = (y + 1) % n;
            if (y == start) break;
        } else if (++y == n) {
            break;
        }
    }
    if (closed) walk.push_back(walk.front());
    // At least main samples 0 and n - 1 of an open road, or one round of a closed one.
    assert(walk.size() >= 2 && "the walk covers the main road");
    if (walk.size() < 2) return fail("Draw a road first (at least 3 points).");

    // Resample at equal spacing of at most 1 m.
    std::vector<float> c(walk.size(), 0.0f);
    float length = 0.0f;
    for (std::size_t k = 1; k < walk.size(); ++k) {
        length = length + glm::length(walk[k].pos - walk[k - 1].pos);
        c[k] = length;
    }
    const std::uint64_t m = std::max<std::uint64_t>(saturating_cast<std::uint64_t>(std::ceil(length)), 1);
    if (m >= kMaxLapSamples) return fail("The lap of {} is too long; check the positions and widths of its roads.", label);

    std::vector<Vec3> points(m + 1);
    std::vector<float> widths(m + 1), banks(m + 1), ss(m + 1);
    std::vector<std::size_t> nearer(m + 1);  // index of the nearer walk entry
    const float m_float = static_cast<float>(m);
    std::size_t j = 0;  // first index whose cumulative distance is not below s
    for (std::uint64_t i = 0; i <= m; ++i) {
        const float s = (static_cast<float>(i) * length) / m_float;
        while (j < c.size() && c[j] < s) ++j;
        const std::size_t at = std::clamp<std::size_t>(j, 1, walk.size() - 1);
        const WalkEntry& a = walk[at - 1];
        const WalkEntry& b = walk[at];
        const float gap = c[at] - c[at - 1];
        const float f = clamp_lenient((s - c[at - 1]) / (gap >= 0.000001f ? gap : 0.000001f), 0.0f, 1.0f);
        points[i] = a.pos * (1.0f - f) + b.pos * f;
        widths[i] = a.width + (b.width - a.width) * f;
        banks[i] = a.left_y + (b.left_y - a.left_y) * f;
        ss[i] = s;
        nearer[i] = f < 0.5f ? at - 1 : at;
    }
    // Each sample made in its place as it is appended, not all made first and written over.
    lap.samples.reserve(m + 1);
    lap.sources.reserve(m + 1);
    for (std::uint64_t i = 0; i <= m; ++i) {
        RoadSample& out = lap.samples.emplace_back();
        set_lap_sample(out, points, i, closed, banks[i]);
        out.width = widths[i];
        out.s = ss[i];
        out.point = walk[nearer[i]].point;
        lap.sources.push_back(walk[nearer[i]].source);
    }

    // A closed lap starts at the sample nearest start_m metres along it.
    if (closed && layout.start_m != 0.0f) {
        const float lap_length = lap.samples.back().s;
        const float spacing = lap_length / m_float;
        float r = std::fmod(layout.start_m, lap_length);
        if (r < 0.0f) r += std::fabs(lap_length);
        const std::int64_t rounded = round_to<std::int64_t>(r / spacing);
        const std::uint64_t k = rounded > 0 ? static_cast<std::uint64_t>(rounded) % m : 0;
        // Rotated by copying into new lists: std::rotate swaps element by element, and a
        // 64-byte sample's swap was a quarter of the lap's build.
        const auto start_at_k = [k](auto& items) {
            std::remove_cvref_t<decltype(items)> out;
            out.reserve(items.size());
            const auto first = items.begin() + static_cast<std::ptrdiff_t>(k);
            out.insert(out.end(), first, items.end() - 1);
            out.insert(out.end(), items.begin(), first);
            out.push_back(out.front());
            items = std::move(out);
        };
        start_at_k(lap.samples);
        start_at_k(lap.sources);
        for (std::uint64_t i = 0; i <= m; ++i) lap.samples[i].s = static_cast<float>(i) * spacing;
    }

    lap.unused = list_unused_shortcut_spans(doc.roads, samples, layout.shortcuts);
    for (const TakenShortcut& t : taken) {
        const std::uint64_t length_t = stretch_length(t, n, closed);
        const std::uint64_t first = (t.leave + 1) % n;
        const std::uint64_t last = (t.leave + length_t - 1) % n;
        if (first <= last) {
            lap.unused.push_back({main_road, first, last});
        } else {
            lap.unused.push_back({main_road, first, n - 1});
            lap.unused.push_back({main_road, 0, last});
        }
    }
    return lap;
}

}  // namespace korvath
