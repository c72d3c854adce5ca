// Crossings are found through a hash of 10 m cells holding the 1 m road segments by their
// midpoints: two segments that intersect have their midpoints in neighbouring cells, so a
// walk of the 3 x 3 cells around each segment misses none, and the work grows with the
// road length rather than with its square.
#include "bridge.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cmath>
#include <limits>
#include <optional>
#include <tuple>
#include <utility>

#include "assets.hpp"
#include "dressing.hpp"
#include "loft.hpp"
#include "numeric.hpp"
#include "section.hpp"
#include "workers.hpp"

namespace korvath {
namespace {

constexpr float kCrossingCell = 10.0f;
constexpr float kMinSameRoadGap = 30.0f;    // m along one road between two crossing stretches
constexpr float kMinEndDistance = 30.0f;    // m from an open road's end
constexpr float kMergeDistance = 20.0f;     // m between two crossings kept apart
constexpr float kBridgeReach = 40.0f;       // m from a crossing to its bridge
constexpr float kDeckStructureDepth = 1.2f;  // m from the road surface to the slab's underside
constexpr float kAbutmentLength = 1.5f;
constexpr float kPierLength = 1.2f;
constexpr float kFoundationDepth = 3.0f;  // m below the lower road

std::uint64_t pack_cell(std::int64_t cx, std::int64_t cz) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(cx)) << 32) |
           static_cast<std::uint32_t>(cz);
}

bool fits_32_bits(std::int64_t c) { return c >= INT32_MIN && c <= INT32_MAX; }

// Whole cell's entries; empty for a cell that holds nothing.
std::span<const SegmentRef> cell_entries(const CrossingSegmentHash& hash, CrossingCell cell) {
    if (!fits_32_bits(cell.cx) || !fits_32_bits(cell.cz)) return {};
    const std::optional<std::uint32_t> number = hash.cell_numbers.find(pack_cell(cell.cx, cell.cz));
    if (!number) return {};
    const std::uint32_t begin = hash.cell_begin[*number], end = hash.cell_begin[*number + 1];
    return std::span<const SegmentRef>(hash.entries).subspan(begin, end - begin);
}

// The entries after (road, segment + 1); a cell's entries ascend in (road, segment).
std::span<const SegmentRef> entries_after(std::span<const SegmentRef> entries, std::uint64_t road,
                                          std::uint64_t segment) {
    const auto first = std::partition_point(entries.begin(), entries.end(), [&](const SegmentRef& e) {
        return !(e.road > road || (e.road == road && e.segment > segment + 1));
    });
    return entries.subspan(static_cast<std::size_t>(first - entries.begin()));
}

// Ground cells of side `cell` holding indices of points, looked up by a hashed key: two
// cells may share a key, so every user tests the exact distance of what it finds.
class PointCells {
public:
    explicit PointCells(float cell) : cell_(cell) {}

    static std::uint64_t key(std::int64_t cx, std::int64_t cz) {
        return static_cast<std::uint64_t>(cx) * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint64_t>(cz);
    }

    void add(Vec2 p, std::uint32_t index) { cells_[key_of(p)].push_back(index); }

    void remove(Vec2 p, std::uint32_t index) {
        const auto it = cells_.find(key_of(p));
        if (it == cells_.end()) return;
        std::erase(it->second, index);
    }

    // Calls f(index) for every point whose cell lies within two cells of p's: every point
    // within one cell side of p (rounding included) is among them.
    template <class F>
    void near(Vec2 p, F&& f) const {
        const std::int64_t cx = cell_index(p.x, cell_), cz = cell_index(p.y, cell_);
        for (std::int64_t dz = -2; dz <= 2; ++dz) {
            for (std::int64_t dx = -2; dx <= 2; ++dx) {
                std::int64_t x = 0, z = 0;
                if (__builtin_add_overflow(cx, dx, &x) || __builtin_add_overflow(cz, dz, &z)) continue;
                const auto it = cells_.find(key(x, z));
                if (it == cells_.end()) continue;
                for (const std::uint32_t i : it->second) f(i);
            }
        }
    }

private:
    std::uint64_t key_of(Vec2 p) const { return key(cell_index(p.x, cell_), cell_index(p.y, cell_)); }

    float cell_;
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> cells_;
};

bool finite(Vec2 p) { return std::isfinite(p.x) && std::isfinite(p.y); }

// Segment pairs one crossing search may test.
std::uint64_t crossing_pair_budget(std::uint64_t segments) {
    std::uint64_t pairs = 0;
    if (!checked_mul(segments, 64, pairs)) return UINT64_MAX;
    return pairs > UINT64_MAX - 1'000'000 ? UINT64_MAX : pairs + 1'000'000;
}

// The crossings found so far, with the merge test of a new point.
class CrossingList {
public:
    // Whether a crossing at p is kept: none found so far lies within 20 m of it, or at a
    // distance that is not a number.
    bool keeps(Vec2 p) const {
        const auto too_close = [&](const RoadCrossing& c) {
            const float d = glm::length(c.point - p);
            return !(d > kMergeDistance);
        };
        if (!finite(p)) return std::none_of(list_.begin(), list_.end(), too_close);
        bool kept = std::none_of(odd_.begin(), odd_.end(), [&](std::uint32_t i) { return too_close(list_[i]); });
        if (kept) cells_.near(p, [&](std::uint32_t i) { kept = kept && !too_close(list_[i]); });
        return kept;
    }

    void add(RoadCrossing c) {
        const auto index = static_cast<std::uint32_t>(list_.size());
        if (finite(c.point)) {
            cells_.add(c.point, index);
        } else {
            odd_.push_back(index);
        }
        list_.push_back(c);
    }

    std::vector<RoadCrossing> take() { return std::move(list_); }

private:
    std::vector<RoadCrossing> list_;
    std::vector<std::uint32_t> odd_;  // crossings at a point that is not finite
    PointCells cells_{kMergeDistance};
};

// The running choice of the bridge nearest a point: within 40 m, the smaller distance, and
// of equally near bridges the earlier in the list whatever order they are offered in.
struct NearestBridge {
    std::optional<std::size_t> best;
    float best_d = 0.0f;
    void offer(std::size_t i, float d) {
        if (!(d <= kBridgeReach)) return;
        if (!best || d < best_d || (d == best_d && i < *best)) {
            best = i;
            best_d = d;
        }
    }
};

// The document's bridges by their ground cell, for the nearest bridge within 40 m of a
// crossing. Bridges whose `at` is not finite can never be within reach and are left out.
class BridgeCells {
public:
    explicit BridgeCells(std::span<const Bridge> bridges) : bridges_(bridges) {
        assert(bridges.size() < UINT32_MAX && "bridge lists are far smaller than 2^32");
        for (std::size_t i = 0; i < bridges.size(); ++i) {
            if (finite(bridges[i].at)) cells_.add(bridges[i].at, static_cast<std::uint32_t>(i));
        }
    }

    // nearest_bridge over the bridges in the cells around p.
    std::optional<std::size_t> nearest(Vec2 p) const {
        NearestBridge choice;
        cells_.near(p, [&](std::uint32_t i) { choice.offer(i, glm::length(bridges_[i].at - p)); });
        return choice.best;
    }

    // Calls f(index) for every bridge that nearest() could choose for p, and more.
    template <class F>
    void near(Vec2 p, F&& f) const {
        cells_.near(p, std::forward<F>(f));
    }

    // Bridge i, at its `at`, is no longer offered.
    void take(std::size_t i) {
        if (finite(bridges_[i].at)) cells_.remove(bridges_[i].at, static_cast<std::uint32_t>(i));
    }

private:
    std::span<const Bridge> bridges_;
    PointCells cells_{kBridgeReach};
};

float sampled_length(std::span<const RoadSample> samples) { return samples.empty() ? 0.0f : samples.back().s; }

// Sample lists wherever they are kept, one view per road: the crossing search reads them so.
using SampleLists = std::span<const std::span<const RoadSample>>;

std::vector<std::span<const RoadSample>> sample_views(std::span<const std::vector<RoadSample>> lists) {
    return {lists.begin(), lists.end()};
}

// The hash of the segments of `lists` whose cell `wanted` takes.
template <class Lists, class Wanted>
CrossingSegmentHash build_segment_hash(const Lists& lists, const Wanted& wanted) {
    assert(lists.size() < UINT32_MAX && "road lists are far smaller than 2^32");
    CrossingSegmentHash hash;
    std::vector<std::uint32_t> cell_of_segment;
    std::vector<std::uint32_t> counts;
    std::optional<std::uint64_t> last_key;  // consecutive segments mostly share their cell
    std::uint32_t last_cell = 0;
    constexpr std::uint32_t kLeftOut = UINT32_MAX;
    for (const auto& list : lists) {
        for (std::size_t k = 0; k + 1 < list.size(); ++k) {
            const CrossingCell c = crossing_segment_cell(list[k], list[k + 1]);
            const std::uint64_t key = pack_cell(c.cx, c.cz);
            if (last_key != key) {
                last_key = key;
                last_cell = kLeftOut;
                if (wanted(key)) {
                    const auto [number, added] = hash.cell_numbers.try_emplace(key, static_cast<std::uint32_t>(counts.size()));
                    if (added) counts.push_back(0);
                    last_cell = number;
                }
            }
            if (last_cell != kLeftOut) ++counts[last_cell];
            cell_of_segment.push_back(last_cell);
        }
    }
    hash.cell_begin.assign(counts.size() + 1, 0);
    for (std::size_t c = 0; c < counts.size(); ++c) hash.cell_begin[c + 1] = hash.cell_begin[c] + counts[c];
    hash.entries.resize(hash.cell_begin.back());
    std::vector<std::uint32_t> fill(hash.cell_begin.begin(), hash.cell_begin.end() - 1);
    std::size_t next = 0;
    for (std::size_t r = 0; r < lists.size(); ++r) {
        for (std::size_t k = 0; k + 1 < lists[r].size(); ++k) {
            const std::uint32_t cell = cell_of_segment[next++];
            if (cell != kLeftOut) hash.entries[fill[cell]++] = {static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(k)};
        }
    }
    return hash;
}

template <class Lists>
CrossingSegmentHash build_segment_hash(const Lists& lists) {
    return build_segment_hash(lists, [](std::uint64_t) { return true; });
}

}  // namespace

std::size_t CellNumbers::slot_of(std::uint64_t key) const {
    const std::uint64_t mixed = (key ^ (key >> 29)) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(mixed >> 32) & (keys_.size() - 1);
}

std::pair<std::uint32_t, bool> CellNumbers::try_emplace(std::uint64_t key, std::uint32_t number) {
    if (2 * (count_ + 1) > keys_.size()) {  // at most half full
        std::vector<std::uint64_t> keys = std::move(keys_);
        std::vector<std::uint32_t> numbers = std::move(numbers_);
        keys_.assign(std::max<std::size_t>(64, 2 * keys.size()), 0);
        numbers_.assign(keys_.size(), kEmpty);
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (numbers[i] == kEmpty) continue;
            std::size_t k = slot_of(keys[i]);
            while (numbers_[k] != kEmpty) k = (k + 1) & (keys_.size() - 1);
            keys_[k] = keys[i], numbers_[k] = numbers[i];
        }
    }
    for (std::size_t k = slot_of(key);; k = (k + 1) & (keys_.size() - 1)) {
        if (numbers_[k] == kEmpty) {
            keys_[k] = key, numbers_[k] = number;
            ++count_;
            return {number, true};
        }
        if (keys_[k] == key) return {numbers_[k], false};
    }
}

std::optional<std::uint32_t> CellNumbers::find(std::uint64_t key) const {
    if (keys_.empty()) return std::nullopt;
    for (std::size_t k = slot_of(key);; k = (k + 1) & (keys_.size() - 1)) {
        if (numbers_[k] == kEmpty) return std::nullopt;
        if (keys_[k] == key) return numbers_[k];
    }
}

// ---------------------------------------------------------------------------------------
// Crossings

std::optional<std::size_t> nearest_bridge(std::span<const Bridge> bridges, Vec2 point) {
    NearestBridge choice;
    for (std::size_t i = 0; i < bridges.size(); ++i) choice.offer(i, glm::length(bridges[i].at - point));
    return choice.best;
}

bool upper_is_a(const RoadCrossing& c, Vec2 over) {
    const float pa = std::fabs(glm::dot(c.a.dir, over)), pb = std::fabs(glm::dot(c.b.dir, over));
    if (std::isnan(pa) || std::isnan(pb)) return false;
    return pa >= pb;
}

std::int32_t crossing_cell_coordinate(float c) {
    // saturating_cast<int32_t>(std::floor(c / 10)) without a library call: every segment of
    // every search takes two, and the floor was a fifth of a search.
    const float x = c / kCrossingCell;
    if (x != x) return 0;
    if (x >= 2147483648.0f) return INT32_MAX;
    if (x <= -2147483648.0f) return INT32_MIN;
    const auto i = static_cast<std::int32_t>(x);  // toward zero; exact where x is integral
    return static_cast<float>(i) > x ? i - 1 : i;
}

CrossingCell crossing_segment_cell(const RoadSample& a, const RoadSample& b) {
    return {crossing_cell_coordinate((a.pos.x + b.pos.x) * 0.5f), crossing_cell_coordinate((a.pos.z + b.pos.z) * 0.5f)};
}

CrossingSegmentHash build_crossing_segment_hash(std::span<const std::vector<RoadSample>> lists) {
    return build_segment_hash(lists);
}

std::array<CrossingCell, 9> crossing_neighbour_cells(CrossingCell centre) {
    std::array<CrossingCell, 9> cells;
    std::size_t n = 0;
    for (std::int64_t dz = -1; dz <= 1; ++dz) {
        for (std::int64_t dx = -1; dx <= 1; ++dx) cells[n++] = {centre.cx + dx, centre.cz + dz};
    }
    return cells;
}

std::span<const SegmentRef> visit_crossing_hash_cell(const CrossingSegmentHash& hash, CrossingCell cell,
                                                     std::uint64_t road, std::uint64_t segment) {
    return entries_after(cell_entries(hash, cell), road, segment);
}

std::vector<RoadCrossing> find_road_crossings(std::span<const Road> roads) {
    return find_road_crossings(roads, sample_all_roads_1m(roads));
}

namespace {

// Whether segment j of road rb crosses segment i of road ra (the search's pair, (rb, j)
// after (ra, i + 1)), and where: the tests of the search in its order, on the floats it
// uses. The reach of the ends is looked up when the crossing is kept.
std::optional<RoadCrossing> crossing_of_pair(std::span<const Road> roads, SampleLists samples, std::size_t ra,
                                             std::size_t i, std::size_t rb, std::size_t j) {
    const std::span<const RoadSample> sa = samples[ra];
    const std::span<const RoadSample> sb = samples[rb];
    const float length_a = sampled_length(sa);
    const bool closed_a = roads[ra].closed;
    const RoadSample& p = sa[i];
    const RoadSample& p2 = sa[i + 1];
    const RoadSample& q = sb[j];
    const RoadSample& q2 = sb[j + 1];
    if (rb == ra) {
        const float gap = distance_along(q.s, p.s, length_a, closed_a);
        if (gap < kMinSameRoadGap) return std::nullopt;
    }
    const Vec2 d1{p2.pos.x - p.pos.x, p2.pos.z - p.pos.z};
    const Vec2 d2{q2.pos.x - q.pos.x, q2.pos.z - q.pos.z};
    const float det = d1.x * d2.y - d1.y * d2.x;
    if (std::fabs(det) < 1e-9f) return std::nullopt;
    const float qx = q.pos.x - p.pos.x, qz = q.pos.z - p.pos.z;
    const float t = (qx * d2.y - qz * d2.x) / det;
    if (!(t >= 0.0f && t <= 1.0f)) return std::nullopt;
    const float u = (d1.y * qx - d1.x * qz) / det;
    if (!(u >= 0.0f && u <= 1.0f)) return std::nullopt;
    const float s_a = p.s + t * (p2.s - p.s);
    const float s_b = q.s + u * (q2.s - q.s);
    if (!closed_a && (s_a < kMinEndDistance || s_a > length_a - kMinEndDistance)) return std::nullopt;
    const float length_b = sampled_length(sb);
    if (!roads[rb].closed && (s_b < kMinEndDistance || s_b > length_b - kMinEndDistance)) return std::nullopt;
    const Vec2 point{p.pos.x + t * d1.x, p.pos.z + t * d1.y};
    return RoadCrossing{
        CrossingEnd{ra, glm::normalize(d1), s_a, p.pos.y + t * (p2.pos.y - p.pos.y), 0.0f},
        CrossingEnd{rb, glm::normalize(d2), s_b, q.pos.y + u * (q2.pos.y - q.pos.y), 0.0f},
        point,
    };
}

// The search over segments [first, last) of road `ra`, in discovery order: pair(...) before
// every segment pair tested (false stops the search, and then so does this, with false),
// hit(...) for every crossing found, before the merge test. Starting anywhere along a road
// gives the same pairs and hits as the run from its start does there, as long as the road's
// s never falls and is finite: the candidates of a cell only shrink from the front as i
// grows, by a test that once true stays true.
template <class OnPair, class OnHit>
bool search_crossings(std::span<const Road> roads, SampleLists samples, const CrossingSegmentHash& hash,
                      std::size_t ra, std::size_t first, std::size_t last, OnPair&& pair, OnHit&& hit) {
    const std::span<const RoadSample> sa = samples[ra];
    std::array<std::span<const SegmentRef>, 9> around;
    std::optional<CrossingCell> around_cell;
    for (std::size_t i = first; i < last && i + 1 < sa.size(); ++i) {
        const RoadSample& p = sa[i];
        const CrossingCell cell = crossing_segment_cell(p, sa[i + 1]);
        if (around_cell != cell) {
            const std::array<CrossingCell, 9> cells = crossing_neighbour_cells(cell);
            for (std::size_t c = 0; c < 9; ++c) around[c] = visit_crossing_hash_cell(hash, cells[c], ra, i);
            around_cell = cell;
        }
        // Consecutive segments mostly share their cell, so the candidates of segment i are
        // those of segment i - 1 less the ones no longer after it. Segments of this road
        // less than 30 m further along are passed over here for good: they only come
        // nearer as i grows, and the pair's own test would pass them over. (Those a closed
        // road brings near from behind its start are skipped one by one by that test.)
        for (std::span<const SegmentRef>& entries : around) {
            while (!entries.empty() && entries.front().road == ra &&
                   (entries.front().segment <= i + 1 || sa[entries.front().segment].s - p.s < kMinSameRoadGap)) {
                entries = entries.subspan(1);
            }
        }
        for (std::size_t c = 0; c < 9; ++c) {
            for (const SegmentRef& e : around[c]) {
                if (!pair()) return false;
                if (const std::optional<RoadCrossing> x = crossing_of_pair(roads, samples, ra, i, e.road, e.segment)) {
                    hit(CrossingHit{*x, static_cast<std::uint32_t>(i), e.segment, static_cast<std::uint8_t>(c)});
                }
            }
        }
    }
    return true;
}

// Whether hit x comes before hit y in the search's order: by the first segment, then the
// cell around it, then the cell's order (road, then segment).
bool found_before(const CrossingHit& x, const CrossingHit& y) {
    const auto key = [](const CrossingHit& h) {
        return std::tuple(h.crossing.a.road, h.segment_a, h.cell, h.crossing.b.road, h.segment_b);
    };
    return key(x) < key(y);
}

// The found crossings with the merge test, and the outer half widths of the roads that take
// part in one, worked out when first needed.
class CrossingMerge {
public:
    CrossingMerge(std::span<const Road> roads, SampleLists samples)
        : roads_(roads), samples_(samples), reach_(samples.size()), reach_known_(samples.size(), false) {}

    void offer(CrossingHit h) {
        if (!found_.keeps(h.crossing.point)) return;
        h.crossing.a.reach = reach_at(h.crossing.a.road, h.segment_a);
        h.crossing.b.reach = reach_at(h.crossing.b.road, h.segment_b);
        found_.add(h.crossing);
    }

    std::vector<RoadCrossing> take() { return found_.take(); }

private:
    float reach_at(std::size_t road, std::size_t sample) {
        if (!reach_known_[road]) {
            reach_[road] = road_outer_half_widths(roads_[road], samples_[road]);
            reach_known_[road] = true;
        }
        return sample < reach_[road].size() ? reach_[road][sample] : 0.0f;
    }

    std::span<const Road> roads_;
    SampleLists samples_;
    std::vector<std::vector<float>> reach_;
    std::vector<bool> reach_known_;
    CrossingList found_;
};

// Whether every road's s is finite and never falls: then the search may start anywhere.
bool searchable_from_anywhere(SampleLists samples) {
    for (const std::span<const RoadSample> list : samples) {
        for (std::size_t k = 0; k < list.size(); ++k) {
            if (!std::isfinite(list[k].s) || (k > 0 && !(list[k].s >= list[k - 1].s))) return false;
        }
    }
    return true;
}

constexpr std::size_t kCrossingStretch = 512;  // segments searched as one piece on a pool

}  // namespace

namespace {

std::vector<RoadCrossing> crossings_in_order(std::span<const Road> roads, SampleLists samples) {
    const std::size_t count = std::min(roads.size(), samples.size());
    samples = samples.first(count);
    const CrossingSegmentHash hash = build_segment_hash(samples);
    std::uint64_t budget = crossing_pair_budget(hash.entries.size());
    CrossingMerge merge(roads, samples);
    const auto pair = [&] { return budget-- != 0; };
    const auto hit = [&](const CrossingHit& h) { merge.offer(h); };
    for (std::size_t ra = 0; ra < count; ++ra) {
        if (!search_crossings(roads, samples, hash, ra, 0, samples[ra].size(), pair, hit)) break;
    }
    return merge.take();
}

CrossingSearch search_on(std::span<const Road> roads, SampleLists samples, Workers& workers) {
    const std::size_t count = std::min(roads.size(), samples.size());
    samples = samples.first(count);
    CrossingSearch out;
    if (!searchable_from_anywhere(samples)) {
        out.crossings = crossings_in_order(roads, samples);
        return out;
    }
    const CrossingSegmentHash hash = build_segment_hash(samples);
    const std::uint64_t budget = crossing_pair_budget(hash.entries.size());

    // Stretches of every road are searched side by side, each keeping its hits, and the
    // hits go through the merge test in the order of the search from the start. That is
    // the search's own outcome when it tests no more pairs than its budget; a search that
    // tests more (roads piled onto each other) stops early and is run again in order, so
    // the budget still bounds the work.
    struct Stretch {
        std::size_t road, first, last;
        std::vector<CrossingHit> hits;
    };
    std::vector<Stretch> stretches;
    for (std::size_t r = 0; r < count; ++r) {
        for (std::size_t k = 0; k + 1 < samples[r].size(); k += kCrossingStretch) {
            stretches.push_back({r, k, std::min(samples[r].size(), k + kCrossingStretch), {}});
        }
    }
    std::atomic<std::uint64_t> pairs{0};
    std::atomic<bool> over{false};
    workers.for_each_index(stretches.size(), [&](std::size_t k) {
        Stretch& st = stretches[k];
        std::uint64_t counted = 0;  // pairs not yet added to the shared count
        const auto pair = [&] {
            if (++counted < 1024) return true;
            counted = 0;
            if (pairs.fetch_add(1024) + 1024 > budget) over = true;
            return !over.load(std::memory_order_relaxed);
        };
        const auto hit = [&](const CrossingHit& h) { st.hits.push_back(h); };
        if (!over.load()) search_crossings(roads, samples, hash, st.road, st.first, st.last, pair, hit);
        if (pairs.fetch_add(counted) + counted > budget) over = true;
    });
    if (over.load()) {
        out.crossings = crossings_in_order(roads, samples);
        return out;
    }
    for (Stretch& st : stretches) out.hits.insert(out.hits.end(), st.hits.begin(), st.hits.end());
    CrossingMerge merge(roads, samples);
    for (const CrossingHit& h : out.hits) merge.offer(h);
    out.crossings = merge.take();
    out.pairs = pairs.load();  // every stretch ran to its end: the count of pairs tested
    out.roads = count;
    out.complete = true;
    return out;
}

std::vector<RoadCrossing> crossings_on(std::span<const Road> roads, SampleLists samples, Workers& workers) {
    return search_on(roads, samples, workers).crossings;
}

// The hits of the pairs with a segment of a changed road, in no particular order, and the
// pairs a search tests among them, read off a hash of the segments in the nine cells around
// a changed segment alone: a search of the changed roads finds the pairs whose lower
// segment is theirs, and a walk of their segments' cells the pairs below them, whose lower
// segment lies on an unchanged road.
struct ChangedHits {
    std::vector<CrossingHit> hits;
    std::uint64_t pairs = 0;
};

ChangedHits hits_of_changed(std::span<const Road> roads, SampleLists samples, std::span<const std::uint8_t> changed,
                            Workers& workers) {
    // Every segment of a changed road, with the cell it lies in: `f(road, segment, cell)`.
    const auto each_changed_segment = [&](const auto& f) {
        for (std::size_t r = 0; r < samples.size(); ++r) {
            if (!changed[r]) continue;
            for (std::size_t k = 0; k + 1 < samples[r].size(); ++k) f(r, k, crossing_segment_cell(samples[r][k], samples[r][k + 1]));
        }
    };
    std::vector<std::uint64_t> near;  // the packed cells around changed segments, sorted
    bool any = false;
    CrossingCell last;
    each_changed_segment([&](std::size_t, std::size_t, CrossingCell cell) {
        if (any && last == cell) return;
        any = true;
        last = cell;
        for (const CrossingCell c : crossing_neighbour_cells(cell)) {
            if (fits_32_bits(c.cx) && fits_32_bits(c.cz)) near.push_back(pack_cell(c.cx, c.cz));
        }
    });
    std::sort(near.begin(), near.end());
    near.erase(std::unique(near.begin(), near.end()), near.end());
    const CrossingSegmentHash hash =
        build_segment_hash(samples, [&](std::uint64_t key) { return std::binary_search(near.begin(), near.end(), key); });

    // Stretches of the changed roads are searched side by side, each keeping its hits and
    // its count of pairs; the hits are put together in the order of the walk along the
    // changed roads that one thread would make, so that they are sorted from the same list.
    struct Stretch {
        std::size_t road, first, last;
        std::vector<CrossingHit> own, below;
        std::uint64_t pairs = 0;
    };
    std::vector<Stretch> stretches;
    for (std::size_t r = 0; r < samples.size(); ++r) {
        if (!changed[r]) continue;
        for (std::size_t k = 0; k + 1 < samples[r].size(); k += kCrossingStretch) {
            stretches.push_back({r, k, std::min(samples[r].size(), k + kCrossingStretch), {}, {}, 0});
        }
    }
    workers.for_each_index(stretches.size(), [&](std::size_t k) {
        Stretch& st = stretches[k];
        const auto pair = [&] {
            ++st.pairs;
            return true;
        };
        search_crossings(roads, samples, hash, st.road, st.first, st.last, pair,
                         [&](const CrossingHit& h) { st.own.push_back(h); });
        // A pair whose lower segment lies on an unchanged road (a lower road index): that
        // segment's search meets it in the cell of the changed segment, among the nine around
        // its own.
        const std::span<const RoadSample> sy = samples[st.road];
        std::array<std::span<const SegmentRef>, 9> around;
        std::array<CrossingCell, 9> cells{};
        std::optional<CrossingCell> around_cell;
        for (std::size_t y = st.first; y < st.last && y + 1 < sy.size(); ++y) {
            const CrossingCell cy = crossing_segment_cell(sy[y], sy[y + 1]);
            if (around_cell != cy) {
                cells = crossing_neighbour_cells(cy);
                for (std::size_t c = 0; c < 9; ++c) around[c] = cell_entries(hash, cells[c]);
                around_cell = cy;
            }
            for (std::size_t c = 0; c < 9; ++c) {
                for (const SegmentRef& e : around[c]) {
                    if (e.road >= st.road) break;  // a cell's entries ascend by road
                    if (changed[e.road]) continue;
                    ++st.pairs;
                    const std::optional<RoadCrossing> x = crossing_of_pair(roads, samples, e.road, e.segment, st.road, y);
                    if (!x) continue;
                    // The changed segment's cell as seen from the lower one's.
                    const auto cell = static_cast<std::uint8_t>((cy.cz - cells[c].cz + 1) * 3 + (cy.cx - cells[c].cx + 1));
                    st.below.push_back(CrossingHit{*x, e.segment, static_cast<std::uint32_t>(y), cell});
                }
            }
        }
    });
    ChangedHits out;
    for (const Stretch& st : stretches) {
        out.hits.insert(out.hits.end(), st.own.begin(), st.own.end());
        out.pairs += st.pairs;
    }
    for (const Stretch& st : stretches) out.hits.insert(out.hits.end(), st.below.begin(), st.below.end());
    return out;
}

}  // namespace

std::vector<RoadCrossing> find_road_crossings(std::span<const Road> roads,
                                              std::span<const std::vector<RoadSample>> samples) {
    return crossings_in_order(roads, sample_views(samples));
}

std::vector<RoadCrossing> find_road_crossings(std::span<const Road> roads,
                                              std::span<const std::vector<RoadSample>> samples, Workers& workers) {
    return crossings_on(roads, sample_views(samples), workers);
}

std::vector<RoadCrossing> find_road_crossings(std::span<const Road> roads,
                                              std::span<const std::span<const RoadSample>> samples, Workers& workers) {
    return crossings_on(roads, samples, workers);
}

CrossingSearch search_road_crossings(std::span<const Road> roads, std::span<const std::span<const RoadSample>> samples,
                                     Workers& workers) {
    return search_on(roads, samples, workers);
}

CrossingSearch search_road_crossings_again(const CrossingSearch& before, std::span<const Road> roads,
                                           std::span<const std::span<const RoadSample>> samples,
                                           std::span<const std::uint8_t> changed, Workers& workers) {
    const std::size_t count = std::min(roads.size(), samples.size());
    samples = samples.first(count);
    if (!before.complete || before.roads != count || changed.size() < count || !searchable_from_anywhere(samples)) {
        return search_on(roads, samples, workers);
    }
    std::uint64_t segments = 0, changed_segments = 0;
    for (std::size_t r = 0; r < count; ++r) {
        const std::uint64_t here = samples[r].size() > 1 ? samples[r].size() - 1 : 0;
        segments += here;
        changed_segments += changed[r] ? here : 0;
    }
    // With most segments changed, the whole search is done sooner: it walks each segment's
    // cells once, where this walks the changed ones' twice.
    if (2 * changed_segments > segments) return search_on(roads, samples, workers);
    ChangedHits again = hits_of_changed(roads, samples, changed, workers);
    // The whole search would test the pairs of unchanged roads that `before` tested and
    // those counted here: within its budget, it tests every pair, and its hits are those
    // below in order.
    const std::uint64_t budget = crossing_pair_budget(segments);
    if (before.pairs > budget || again.pairs > budget - before.pairs) return search_on(roads, samples, workers);
    CrossingSearch out;
    out.hits = std::move(again.hits);
    for (const CrossingHit& h : before.hits) {
        if (!changed[h.crossing.a.road] && !changed[h.crossing.b.road]) out.hits.push_back(h);
    }
    std::sort(out.hits.begin(), out.hits.end(), found_before);
    CrossingMerge merge(roads, samples);
    for (const CrossingHit& h : out.hits) merge.offer(h);
    out.crossings = merge.take();
    // At most what the whole search tests (the pairs among the changed roads that `before`
    // counted are counted again), so a chain of searches again falls back to a whole one
    // before the true count could pass the budget.
    out.pairs = before.pairs + again.pairs;
    out.roads = count;
    out.complete = true;
    return out;
}

std::vector<RoadCrossing> find_road_crossings_again(const CrossingSearch& before, std::span<const Road> roads,
                                                    std::span<const std::span<const RoadSample>> samples,
                                                    std::span<const std::uint8_t> changed, Workers& workers) {
    return search_road_crossings_again(before, roads, samples, changed, workers).crossings;
}

void reanchor_bridges_to_crossings(Doc& doc) {
    if (doc.bridges.empty()) return;
    // The main road is sampled once for the joins and the search: joining changes pit lanes only.
    const std::optional<std::size_t> main = pit_join_main_road(doc.roads);
    std::vector<RoadSample> main_samples =
        main ? sample_road_by_arc_length(doc.roads[*main], 1.0f) : std::vector<RoadSample>{};
    const std::vector<Road> roads = join_pit_lanes_to_track(doc.roads, main_samples);
    reanchor_bridges_to_crossings(
        doc, find_road_crossings(roads, sample_all_roads_1m(roads, main.value_or(roads.size()), std::move(main_samples)),
                                 shared_workers()));
}

void reanchor_bridges_to_crossings(Doc& doc, std::span<const RoadCrossing> crossings) {
    if (doc.bridges.empty()) return;
    // The `over` a bridge takes on crossing c: the direction of the end more nearly parallel
    // to its own, turned to keep its sense. The bridge stands there already when neither
    // `at` nor `over` would move beyond the tolerances.
    const auto anchored_over = [](const RoadCrossing& c, const Bridge& bridge) {
        const Vec2 dir = upper_is_a(c, bridge.over) ? c.a.dir : c.b.dir;
        return glm::dot(dir, bridge.over) < 0.0f ? -dir : dir;
    };
    const auto stands_on = [](const RoadCrossing& c, const Bridge& bridge, Vec2 over) {
        return !(glm::length(bridge.at - c.point) > 0.01f || glm::length(bridge.over - over) > 0.001f);
    };
    // A bridge that stands on a crossing keeps it, and a crossing takes at most one bridge,
    // which then belongs to it. Handing a bridge on from crossing to crossing (two crossings
    // within reach of one bridge) left a crossing whose bridge had gone, which the next
    // rebuild filled with another bridge: re-anchoring the result moved bridges again, and
    // an Undo no longer gave back the document of the state it returned to. So re-anchoring
    // a document it made changes nothing.
    BridgeCells cells(doc.bridges);
    std::vector<std::uint8_t> held(crossings.size(), 0);
    std::vector<std::size_t> standing;
    for (std::size_t k = 0; k < crossings.size(); ++k) {
        const RoadCrossing& c = crossings[k];
        cells.near(c.point, [&](std::uint32_t i) {
            const Bridge& bridge = doc.bridges[i];
            if (stands_on(c, bridge, anchored_over(c, bridge))) {
                held[k] = 1;
                standing.push_back(i);
            }
        });
    }
    for (const std::size_t i : standing) cells.take(i);
    for (std::size_t k = 0; k < crossings.size(); ++k) {
        if (held[k] != 0) continue;
        const RoadCrossing& c = crossings[k];
        const std::optional<std::size_t> i = cells.nearest(c.point);
        if (!i) continue;
        Bridge& bridge = doc.bridges[*i];
        const Vec2 over = anchored_over(c, bridge);
        cells.take(*i);
        if (!stands_on(c, bridge, over)) {
            bridge.at = c.point;
            bridge.over = over;
        }
    }
}

// ---------------------------------------------------------------------------------------
// Lifts

std::vector<float> sampled_road_lengths(std::span<const Road> roads) {
    const std::vector<std::vector<RoadSample>> samples = sample_all_roads_1m(roads);
    std::vector<float> lengths;
    lengths.reserve(samples.size());
    for (const auto& list : samples) lengths.push_back(sampled_length(list));
    return lengths;
}

void raise_roads_over_bridges(std::vector<Road>& roads, std::span<const Bridge> bridges) {
    if (bridges.empty()) return;
    // One sampling serves both the lengths and the crossings.
    raise_roads_over_bridges(roads, bridges, sample_all_roads_1m(roads));
}

void raise_roads_over_bridges(std::vector<Road>& roads, std::span<const Bridge> bridges,
                              std::span<const std::vector<RoadSample>> samples) {
    if (bridges.empty()) return;
    const std::vector<std::span<const RoadSample>> views = sample_views(samples);
    raise_roads_over_bridges(roads, bridges, views, find_road_crossings(roads, views, shared_workers()));
}

void raise_roads_over_bridges(std::vector<Road>& roads, std::span<const Bridge> bridges,
                              std::span<const std::span<const RoadSample>> samples,
                              std::span<const RoadCrossing> crossings) {
    if (bridges.empty()) return;
    samples = samples.first(std::min(samples.size(), roads.size()));
    const BridgeCells cells(bridges);
    for (const RoadCrossing& c : crossings) {
        const std::optional<std::size_t> i = cells.nearest(c.point);
        if (!i) continue;
        const Bridge& bridge = bridges[*i];
        const bool a_up = upper_is_a(c, bridge.over);
        const CrossingEnd& upper = a_up ? c.a : c.b;
        const CrossingEnd& lower = a_up ? c.b : c.a;
        Road& road = roads[upper.road];
        if (road.profile.bridge_lifts.size() >= kMaxBridgeLiftsPerRoad) continue;

        const float lift = std::max(0.0f, lower.height + bridge.clearance_m + 1.2f - upper.height);
        const float sin_angle = std::fabs(lower.dir.y * upper.dir.x - lower.dir.x * upper.dir.y);
        float half_deck = std::min((lower.reach + 13.0f) / std::max(sin_angle, 0.2f), 60.0f);
        float ramp = std::max(1.5f * lift / 0.12f, 80.0f);
        if (!road.closed) {
            const float length = sampled_length(samples[upper.road]);
            const float e = std::min(upper.s, length - upper.s);
            if (half_deck + ramp > e) {
                half_deck = std::max(0.0f, std::min(half_deck, e - 1.0f));
                ramp = std::max(e - half_deck, 1.0f);
            }
        }
        road.profile.bridge_lifts.push_back(BridgeLift{upper.s, lift, half_deck, ramp, lower.height});
    }
}

// ---------------------------------------------------------------------------------------
// Structure

namespace {

// A vector's ground direction, (0, 0, 1) when it has no horizontal length.
Vec3 ground_unit(Vec3 v) {
    const Vec3 g{v.x, 0.0f, v.z};
    const float len = glm::length(g);
    return len > 0.0f && std::isfinite(len) ? g / len : Vec3{0.0f, 0.0f, 1.0f};
}

// A run of consecutive deck samples: element e is sample (first + e) mod `period`.
struct DeckRun {
    std::size_t first = 0;
    std::size_t count = 0;
};

// The runs of flagged samples. An open road walks its samples in order; a closed one walks
// its distinct samples (the last repeats the first) cyclically from its first sample off
// the deck, so a deck across the start forms one run.
std::vector<DeckRun> deck_runs(std::span<const std::uint8_t> flags, bool closed, std::size_t& period) {
    period = closed ? flags.size() - 1 : flags.size();
    std::size_t start = 0;
    if (closed) {
        while (start < period && flags[start]) ++start;
        if (start == period) start = 0;
    }
    std::vector<DeckRun> runs;
    bool in_run = false;
    for (std::size_t k = 0; k < period; ++k) {
        const std::size_t i = (start + k) % period;
        if (flags[i] && in_run) {
            ++runs.back().count;
        } else if (flags[i]) {
            runs.push_back({i, 1});
        }
        in_run = flags[i] != 0;
    }
    return runs;
}

// Every road's samples as ground circles of their outer half width + 2.1 m with their
// heights, and per road the ground box its circles cover, so that a pier test passes over
// the roads that cannot reach the pier.
struct PierClearance {
    struct RoadBox {
        Vec2 lo{std::numeric_limits<float>::infinity()};
        Vec2 hi{-std::numeric_limits<float>::infinity()};
        std::size_t begin = 0, end = 0;  // its circles
    };
    std::vector<RoadBox> roads;
    std::vector<Vec4> circles;  // x, z, height, radius
};

PierClearance pier_clearance(std::span<const std::vector<RoadSample>> samples,
                             const std::vector<std::vector<float>>& widths) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    PierClearance out;
    out.roads.resize(samples.size());
    for (std::size_t r = 0; r < samples.size(); ++r) {
        PierClearance::RoadBox& box = out.roads[r];
        box.begin = out.circles.size();
        const std::size_t n = std::min(samples[r].size(), r < widths.size() ? widths[r].size() : 0);
        for (std::size_t k = 0; k < n; ++k) {
            const Vec3 p = samples[r][k].pos;
            const float radius = widths[r][k] + 1.5f + 0.6f;
            out.circles.push_back({p.x, p.z, p.y, radius});
            const Vec2 lo{p.x - radius, p.z - radius}, hi{p.x + radius, p.z + radius};
            if (std::isnan(lo.x) || std::isnan(lo.y) || std::isnan(hi.x) || std::isnan(hi.y)) {
                box.lo = Vec2{-inf};  // a circle without a box: the road is always tested
                box.hi = Vec2{inf};
            }
            box.lo = glm::min(box.lo, lo);
            box.hi = glm::max(box.hi, hi);
        }
        box.end = out.circles.size();
    }
    return out;
}

// Whether a road passes under the pier: a sample more than 1 m below its top whose circle
// (outer half width + 2.1 m) holds one of the nine points.
bool pier_blocked(const PierClearance& clearance, const std::array<Vec2, 9>& points, float top) {
    Vec2 lo = points[0], hi = points[0];
    for (const Vec2 p : points) {
        lo = glm::min(lo, p);
        hi = glm::max(hi, p);
    }
    for (const PierClearance::RoadBox& road : clearance.roads) {
        if (road.hi.x < lo.x || road.lo.x > hi.x || road.hi.y < lo.y || road.lo.y > hi.y) continue;
        for (std::size_t k = road.begin; k < road.end; ++k) {
            const Vec4 s = clearance.circles[k];
            if (!(s.z < top - 1.0f)) continue;
            for (const Vec2 p : points) {
                if (glm::length(Vec2{s.x, s.y} - p) <= s.w) return true;
            }
        }
    }
    return false;
}

void push_abutment(MeshData& mesh, const RoadSample& sample, float sign, float base) {
    const Vec3 t = ground_unit(sample.tangent), l = ground_unit(sample.left);
    const Vec3 foot{sample.pos.x + 0.75f * sign * t.x, base, sample.pos.z + 0.75f * sign * t.z};
    push_box(mesh, foot, t, l, {kAbutmentLength, sample.width + 2.6f, sample.pos.y - 0.05f - base});
}

}  // namespace

std::vector<std::uint8_t> bridge_segment_mask(std::span<const std::uint8_t> flags, std::size_t first,
                                              std::size_t last) {
    std::vector<std::uint8_t> mask;
    if (last <= first) return mask;
    mask.reserve(std::min(last - first, flags.size()));
    for (std::size_t k = first; k < last; ++k) {
        const bool both = k + 1 < flags.size() && flags[k] && flags[k + 1];
        mask.push_back(both ? 1 : 0);
    }
    return mask;
}

std::array<Vec2, 9> pier_cross_points(const RoadSample& sample, Vec2 dir, float half) {
    std::array<Vec2, 9> points;
    for (int i = 0; i < 9; ++i) {
        const float f = half * (-1.0f + 0.25f * static_cast<float>(i));
        points[static_cast<std::size_t>(i)] = Vec2{sample.pos.x, sample.pos.z} + dir * f;
    }
    return points;
}

std::vector<SceneMesh> build_bridge_meshes(std::span<const Road> roads,
                                           std::span<const std::vector<RoadSample>> samples) {
    const std::size_t count = std::min(roads.size(), samples.size());
    roads = roads.first(count);
    samples = samples.first(count);
    if (std::none_of(roads.begin(), roads.end(), [](const Road& r) { return !r.profile.bridge_lifts.empty(); })) {
        return {};
    }
    const std::vector<std::vector<float>> widths = outer_half_widths_for_roads(roads, samples);
    const PierClearance clearance = pier_clearance(samples, widths);

    MeshData mesh;
    for (std::size_t r = 0; r < count; ++r) {
        const Road& road = roads[r];
        const std::vector<RoadSample>& list = samples[r];
        if (road.profile.bridge_lifts.empty() || list.size() < 2) continue;
        const std::size_t n = list.size();
        const float length = list.back().s;
        std::vector<RoadSample> shut;  // a closed road's samples with the seam shut, once
        for (const BridgeLift& lift : road.profile.bridge_lifts) {
            std::vector<std::uint8_t> flags(n);
            for (std::size_t k = 0; k < n; ++k) {
                flags[k] = distance_along(list[k].s, lift.s, length, road.closed) <= lift.half_deck;
            }
            // A deck across a loop's start closes on the first sample's place, as its road does.
            if (road.closed && shut.empty()) shut = samples_with_seam_shut(list, true);
            append_mesh(mesh, loft_profiles_bridge(road.closed ? std::span<const RoadSample>(shut) : list,
                                                   bridge_segment_mask(flags, 0, n - 1), 2.5f, 2.5f));

            const float base = lift.lower_height - kFoundationDepth;
            std::size_t period = 0;
            for (const DeckRun& run : deck_runs(flags, road.closed, period)) {
                const auto at = [&](std::size_t e) -> const RoadSample& { return list[(run.first + e) % period]; };
                push_abutment(mesh, at(0), -1.0f, base);
                push_abutment(mesh, at(run.count - 1), 1.0f, base);

                const std::size_t piers = (run.count - 1) / 20;
                for (std::size_t m = 1; m < piers; ++m) {
                    const RoadSample& w = at(m * (run.count - 1) / piers);
                    const Vec3 t = ground_unit(w.tangent), l = ground_unit(w.left);
                    const float top = w.pos.y - kDeckStructureDepth;
                    const std::array<Vec2, 9> points = pier_cross_points(w, {l.x, l.z}, w.width / 2.0f + 0.3f);
                    if (pier_blocked(clearance, points, top)) continue;
                    push_box(mesh, {w.pos.x, base, w.pos.z}, t, l, {kPierLength, w.width + 0.6f, top - base});
                }
            }
        }
    }
    if (mesh.indices.empty()) return {};
    std::vector<SceneMesh> out;
    out.push_back(SceneMesh{std::move(mesh), material_by_name("concrete"), "bridge", std::string("WALL")});
    return out;
}

}  // namespace korvath
