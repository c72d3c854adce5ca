#include "billboards.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include "dressing.hpp"
#include "furniture.hpp"
#include "numeric.hpp"
#include "workers.hpp"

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
constexpr std::size_t kRun = 16;  // entries per box at each level of the clearance index

// One road's part of the clearance test: its samples with their reach, indexed, and how
// many samples it has.
struct RoadClearance {
    std::optional<RoadClearanceIndex> index;
    std::size_t count = 0;
};

// The clearance test: the main road's samples and those of every other road kept.
struct Clearance {
    const RoadClearanceIndex& main;
    std::span<const RoadClearance> others;
    bool blocks(Vec3 p) const {
        if (main.blocks(p)) return true;
        for (const RoadClearance& road : others) {
            if (road.index && road.index->blocks(p)) return true;
        }
        return false;
    }
};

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

// A billboard that may stand: its centre and the offset to either end (both finite), and
// which way it looks.
struct BillboardSite {
    std::size_t sample = 0;
    Vec3 c{0.0f}, ends[2]{Vec3{0.0f}, Vec3{0.0f}}, facing{0.0f};
};

std::vector<BillboardSite> billboard_sites(const MainRoad& road, std::span<const Corner> corners) {
    std::vector<BillboardSite> out;
    for (const Spot& spot : billboard_spots(road, corners)) {
        const RoadSample& s = road.samples[spot.sample];
        const Vec3 d = horizontal_unit_or(s.left, Vec3{0.0f, 0.0f, 1.0f}) * spot.side;
        const Vec3 t = horizontal_unit_or(s.tangent, Vec3{0.0f, 0.0f, 1.0f});
        const Vec3 c = s.pos + d * (road.reach[spot.sample] + kBillboardBeyond);
        // Looking back along the road toward the approaching cars, turned 40 degrees in.
        const Vec3 facing = glm::normalize(-0.76604444f * t - 0.6427876f * d);
        const Vec3 h = kBillboardHalfSpan * glm::normalize(Vec3{-facing.z, 0.0f, facing.x});
        if (!is_finite(c) || !is_finite(h)) continue;
        out.push_back({spot.sample, c, {c + h, c - h}, facing});
    }
    return out;
}

void place_billboards(const MainRoad& road, std::span<const BillboardSite> sites, const Clearance& clear,
                      std::span<const PackedImage> images, std::vector<Prop>& out) {
    std::size_t accepted = 0;
    for (const BillboardSite& site : sites) {
        if (clear.blocks(site.c) || clear.blocks(site.ends[0]) || clear.blocks(site.ends[1])) continue;
        Prop prop;
        prop.model = "gen/billboard";
        prop.pos = Vec3{site.c.x, road.samples[site.sample].pos.y - kSunk, site.c.z};
        prop.rot = shortest_arc_rotation(Vec3{0.0f, 0.0f, 1.0f}, site.facing);
        prop.scale = Vec3{1.0f};
        prop.solid = true;
        if (!images.empty()) prop.image = images[accepted % images.size()].id;
        out.push_back(std::move(prop));
        ++accepted;
    }
}

// A lamp that may stand (its position finite), facing the road along -g v.
struct LampSite {
    std::size_t sample = 0;
    Vec3 p{0.0f}, v{0.0f};
    float g = 1.0f;
};

std::vector<LampSite> lamp_sites(const MainRoad& road, float every_m) {
    const float spacing = every_m >= kMinLampSpacing ? every_m : kMinLampSpacing;  // NaN too
    const std::int64_t count = std::max<std::int64_t>(saturating_cast<std::int64_t>(std::floor(road.length / spacing)), 0);
    std::vector<LampSite> out;
    for (std::int64_t j = 0; j < count; ++j) {
        const std::size_t i = road.nearest((static_cast<float>(j) + 0.5f) * spacing);
        const RoadSample& s = road.samples[i];
        const Vec3 v = horizontal_unit_or(s.left, Vec3{0.0f, 0.0f, 1.0f});
        const float g = j % 2 == 0 ? 1.0f : -1.0f;
        const Vec3 p = s.pos + v * g * (road.reach[i] + kLampBeyond);
        if (is_finite(p)) out.push_back({i, p, v, g});
    }
    return out;
}

void place_lamps(const MainRoad& road, std::span<const LampSite> sites, const Clearance& clear, std::vector<Prop>& out) {
    for (const LampSite& site : sites) {
        if (clear.blocks(site.p)) continue;
        Prop prop;
        prop.model = "gen/lamp";
        prop.pos = Vec3{site.p.x, road.samples[site.sample].pos.y - kSunk, site.p.z};
        prop.rot = shortest_arc_rotation(Vec3{0.0f, 0.0f, 1.0f}, -site.g * site.v);
        prop.scale = Vec3{1.0f};
        prop.solid = true;
        out.push_back(std::move(prop));
    }
}

// The ground cells (squares of at least 8 m, at most 512 a side) that hold a point the
// clearance test will be asked about: a stretch of another road whose reach covers none of
// them cannot refuse any prop, and need not be sampled.
class TestedCells {
public:
    explicit TestedCells(std::span<const Vec3> points) {
        if (points.empty()) return;
        double x0 = points[0].x, x1 = x0, z0 = points[0].z, z1 = z0;
        for (const Vec3& p : points) {
            x0 = std::min<double>(x0, p.x), x1 = std::max<double>(x1, p.x);
            z0 = std::min<double>(z0, p.z), z1 = std::max<double>(z1, p.z);
        }
        x0_ = x0, z0_ = z0;
        // Points and boxes find their cells by one product: the same for both, and it never
        // decreases, so a box finds the cell of every point within it.
        per_m_ = 1.0 / std::max({8.0, (x1 - x0) / 511.0, (z1 - z0) / 511.0});
        nx_ = static_cast<std::size_t>((x1 - x0) * per_m_) + 1;
        nz_ = static_cast<std::size_t>((z1 - z0) * per_m_) + 1;
        words_ = (nx_ + 63) / 64;
        bits_.assign(words_ * nz_, 0);
        for (const Vec3& p : points) {
            const auto cx = static_cast<std::size_t>((p.x - x0_) * per_m_), cz = static_cast<std::size_t>((p.z - z0_) * per_m_);
            bits_[cz * words_ + cx / 64] |= std::uint64_t{1} << (cx % 64);
        }
    }

    // Whether a tested point may lie within the box [x0, x1] x [z0, z1] (true where a bound
    // is not a number).
    bool any_within(double x0, double x1, double z0, double z1) const {
        if (std::isnan(x0) || std::isnan(x1) || std::isnan(z0) || std::isnan(z1)) return true;
        if (bits_.empty()) return false;
        const double last_x = static_cast<double>(nx_ - 1), last_z = static_cast<double>(nz_ - 1);
        const double ax = std::max(std::floor((x0 - x0_) * per_m_), 0.0), bx = std::min(std::floor((x1 - x0_) * per_m_), last_x);
        const double az = std::max(std::floor((z0 - z0_) * per_m_), 0.0), bz = std::min(std::floor((z1 - z0_) * per_m_), last_z);
        if (!(ax <= bx) || !(az <= bz)) return false;
        const auto cx0 = static_cast<std::size_t>(ax), cx1 = static_cast<std::size_t>(bx);
        for (auto cz = static_cast<std::size_t>(az); cz <= static_cast<std::size_t>(bz); ++cz) {
            const std::uint64_t* row = &bits_[cz * words_];
            for (std::size_t w = cx0 / 64; w <= cx1 / 64; ++w) {
                std::uint64_t mask = ~std::uint64_t{0};
                if (w == cx0 / 64) mask &= ~std::uint64_t{0} << (cx0 % 64);
                if (w == cx1 / 64 && cx1 % 64 != 63) mask &= (std::uint64_t{1} << (cx1 % 64 + 1)) - 1;
                if (row[w] & mask) return true;
            }
        }
        return false;
    }

private:
    double x0_ = 0.0, z0_ = 0.0, per_m_ = 1.0;  // cells per metre
    std::size_t nx_ = 0, nz_ = 0, words_ = 0;
    std::vector<std::uint64_t> bits_;
};

// A road other than the main one as the clearance test sees it, from its 1 m samples
// (`samples`, or sampled here when that is empty). They serve only the clearance test,
// which reads where the road runs and how far it reaches, so the road is sampled without
// frames unless its reach needs its corners, and then only along the pieces whose reach
// may cover a tested cell.
RoadClearance road_clearance(const Road& road, std::vector<RoadSample> samples, const TestedCells& tested) {
    std::vector<float> reach;
    std::size_t count = 0;
    if (!samples.empty() || road_gets_runoff(road)) {
        if (samples.empty()) samples = sample_road_by_arc_length(road, 1.0f);
        reach = road_outer_half_widths(road, samples);
        count = samples.size();
    } else {
        // Float rounding of a sample's reach and of the distance test is far inside the
        // allowance added here.
        const double beyond = static_cast<double>(road_reach_beyond_half_width(road)) + kClearance + 0.01;
        PartialCourse course = sample_road_course_where(road, 1.0f, [&](const CoursePiece& piece) {
            const double r = (piece.width * 0.5 + beyond) * (1.0 + 1e-5);
            return tested.any_within(piece.x0 - r, piece.x1 + r, piece.z0 - r, piece.z1 + r);
        });
        samples = std::move(course.samples);
        reach = road_outer_half_widths_of_some(road, samples, course.length);
        count = course.count;
    }
    return {RoadClearanceIndex(std::span<const std::vector<RoadSample>>(&samples, 1),
                               std::span<const std::vector<float>>(&reach, 1)),
            count};
}

constexpr std::size_t kLanes = 4;
constexpr float kInf = std::numeric_limits<float>::infinity();

// Bounds of each `kRun` consecutive entries of the columns (numbers, infinities at most),
// one box per run.
void bound_runs(std::span<const float> x0, std::span<const float> x1, std::span<const float> z0,
                std::span<const float> z1, std::span<const float> radius, RoadClearanceIndex::Boxes& out) {
    const std::size_t runs = radius.size() / kRun;
    for (auto* column : {&out.x0, &out.x1, &out.z0, &out.z1, &out.radius}) column->resize(runs);
#if defined(__SSE2__)
    const auto least = [](const float* v) {
        __m128 m = _mm_min_ps(_mm_min_ps(_mm_loadu_ps(v), _mm_loadu_ps(v + 4)),
                              _mm_min_ps(_mm_loadu_ps(v + 8), _mm_loadu_ps(v + 12)));
        m = _mm_min_ps(m, _mm_shuffle_ps(m, m, _MM_SHUFFLE(1, 0, 3, 2)));
        return _mm_cvtss_f32(_mm_min_ps(m, _mm_shuffle_ps(m, m, _MM_SHUFFLE(2, 3, 0, 1))));
    };
    const auto most = [](const float* v) {
        __m128 m = _mm_max_ps(_mm_max_ps(_mm_loadu_ps(v), _mm_loadu_ps(v + 4)),
                              _mm_max_ps(_mm_loadu_ps(v + 8), _mm_loadu_ps(v + 12)));
        m = _mm_max_ps(m, _mm_shuffle_ps(m, m, _MM_SHUFFLE(1, 0, 3, 2)));
        return _mm_cvtss_f32(_mm_max_ps(m, _mm_shuffle_ps(m, m, _MM_SHUFFLE(2, 3, 0, 1))));
    };
#else
    const auto least = [](const float* v) { return *std::min_element(v, v + kRun); };
    const auto most = [](const float* v) { return *std::max_element(v, v + kRun); };
#endif
    for (std::size_t k = 0; k < runs; ++k) {
        const std::size_t i = k * kRun;
        out.x0[k] = least(&x0[i]), out.x1[k] = most(&x1[i]);
        out.z0[k] = least(&z0[i]), out.z1[k] = most(&z1[i]);
        out.radius[k] = most(&radius[i]);
    }
}

std::size_t round_up(std::size_t n, std::size_t multiple) { return (n + multiple - 1) / multiple * multiple; }

void pad_boxes(RoadClearanceIndex::Boxes& boxes, std::size_t multiple) {
    boxes.live = round_up(boxes.radius.size(), kLanes);
    const std::size_t n = (boxes.radius.size() + multiple - 1) / multiple * multiple;
    boxes.x0.resize(n, kInf), boxes.x1.resize(n, -kInf);
    boxes.z0.resize(n, kInf), boxes.z1.resize(n, -kInf);
    boxes.radius.resize(n, -kInf);
    // Rounded twice, the product still lies above radius^2 (1 + 1e-6 - 3e-7): a squared gap
    // above it has a root above the radius. NaN stays NaN (never passed over), as it does
    // in the radius it comes from.
    boxes.reach_sq.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        const float r = boxes.radius[k];
        boxes.reach_sq[k] = r < 0.0f ? -1.0f : r * r * 1.000001f;
    }
}

// Bit k set for each of the four boxes from `first` that p may lie within reach of: no
// point of a box lies nearer than its gap (float subtraction, squares and sums keep the
// order), so a box whose squared gap exceeds its reach_sq holds nothing that blocks.
unsigned reachable_boxes(const RoadClearanceIndex::Boxes& b, std::size_t first, float px, float pz) {
#if defined(__SSE2__)
    const __m128 x = _mm_set1_ps(px), z = _mm_set1_ps(pz), zero = _mm_setzero_ps();
    const __m128 gx = _mm_max_ps(_mm_max_ps(_mm_sub_ps(_mm_loadu_ps(&b.x0[first]), x),
                                            _mm_sub_ps(x, _mm_loadu_ps(&b.x1[first]))), zero);
    const __m128 gz = _mm_max_ps(_mm_max_ps(_mm_sub_ps(_mm_loadu_ps(&b.z0[first]), z),
                                            _mm_sub_ps(z, _mm_loadu_ps(&b.z1[first]))), zero);
    const __m128 gap_sq = _mm_add_ps(_mm_mul_ps(gx, gx), _mm_mul_ps(gz, gz));
    return static_cast<unsigned>(_mm_movemask_ps(_mm_cmpngt_ps(gap_sq, _mm_loadu_ps(&b.reach_sq[first]))));
#else
    unsigned bits = 0;
    for (std::size_t k = 0; k < kLanes; ++k) {
        const std::size_t i = first + k;
        const float gx = std::max(std::max(b.x0[i] - px, px - b.x1[i]), 0.0f);
        const float gz = std::max(std::max(b.z0[i] - pz, pz - b.z1[i]), 0.0f);
        if (!(gx * gx + gz * gz > b.reach_sq[i])) bits |= 1u << k;
    }
    return bits;
#endif
}

}  // namespace

RoadClearanceIndex::RoadClearanceIndex(std::span<const std::vector<RoadSample>> lists,
                                       std::span<const std::vector<float>> reaches) {
    std::size_t total = 0;
    for (std::size_t r = 0; r < std::min(lists.size(), reaches.size()); ++r) {
        total += std::min(lists[r].size(), reaches[r].size());
    }
    const std::size_t padded = (total + kRun - 1) / kRun * kRun;
    x_.resize(padded), z_.resize(padded), radius_.resize(padded);
    std::size_t n = 0;
    float* const xs = x_.data();
    float* const zs = z_.data();
    float* const radii = radius_.data();
    for (std::size_t r = 0; r < std::min(lists.size(), reaches.size()); ++r) {
        const RoadSample* const samples = lists[r].data();
        const float* const reach = reaches[r].data();
        for (std::size_t j = 0; j < std::min(lists[r].size(), reaches[r].size()); ++j) {
            const float x = samples[j].pos.x, z = samples[j].pos.z;
            const float radius = reach[j] + kClearance;
            xs[n] = x, zs[n] = z, radii[n] = radius;
            // Kept when all three are numbers (an infinite radius too): the next one goes
            // over it otherwise.
            n += std::isfinite(x) && std::isfinite(z) && !std::isnan(radius) ? 1 : 0;
        }
    }
    finish(n);
}

RoadClearanceIndex::RoadClearanceIndex(std::span<const float> x, std::span<const float> z, std::span<const float> reach) {
    const std::size_t total = std::min({x.size(), z.size(), reach.size()});
    x_.resize((total + kRun - 1) / kRun * kRun), z_.resize(x_.size()), radius_.resize(x_.size());
    std::size_t n = 0;
    float* const xs = x_.data();
    float* const zs = z_.data();
    float* const radii = radius_.data();
    std::size_t j = 0;
#if defined(__SSE2__)
    // Four at a time while all four are kept; from the first that is not, one by one as below.
    const __m128 zero = _mm_setzero_ps(), clearance = _mm_set1_ps(kClearance);
    for (; j + 4 <= total; j += 4) {
        const __m128 vx = _mm_loadu_ps(&x[j]), vz = _mm_loadu_ps(&z[j]);
        const __m128 vr = _mm_add_ps(_mm_loadu_ps(&reach[j]), clearance);
        // x - x is 0 exactly for a finite x, NaN otherwise.
        const __m128 kept = _mm_and_ps(_mm_and_ps(_mm_cmpeq_ps(_mm_sub_ps(vx, vx), zero), _mm_cmpeq_ps(_mm_sub_ps(vz, vz), zero)),
                                       _mm_cmpord_ps(vr, vr));
        if (_mm_movemask_ps(kept) != 0xF) break;
        _mm_storeu_ps(xs + n, vx), _mm_storeu_ps(zs + n, vz), _mm_storeu_ps(radii + n, vr);
        n += 4;
    }
#endif
    for (; j < total; ++j) {
        const float radius = reach[j] + kClearance;
        xs[n] = x[j], zs[n] = z[j], radii[n] = radius;
        n += std::isfinite(x[j]) && std::isfinite(z[j]) && !std::isnan(radius) ? 1 : 0;
    }
    finish(n);
}

void RoadClearanceIndex::finish(std::size_t n) {
    // The last run is filled with copies of the last sample that reach nowhere: they keep
    // the run's box as it is and never block.
    const std::size_t whole = (n + kRun - 1) / kRun * kRun;
    x_.resize(whole), z_.resize(whole), radius_.resize(whole);
    if (n > 0) {
        std::fill(x_.begin() + static_cast<std::ptrdiff_t>(n), x_.end(), x_[n - 1]);
        std::fill(z_.begin() + static_cast<std::ptrdiff_t>(n), z_.end(), z_[n - 1]);
    }
    std::fill(radius_.begin() + static_cast<std::ptrdiff_t>(n), radius_.end(), -kInf);
    live_ = round_up(n, kLanes);
    bound_runs(x_, x_, z_, z_, radius_, runs_);
    pad_boxes(runs_, kRun);
    bound_runs(runs_.x0, runs_.x1, runs_.z0, runs_.z1, runs_.radius, groups_);
    pad_boxes(groups_, kRun);
    bound_runs(groups_.x0, groups_.x1, groups_.z0, groups_.z1, groups_.radius, stretches_);
    pad_boxes(stretches_, kLanes);
}

bool RoadClearanceIndex::blocks(Vec3 p) const {
    // Four samples at a time: a sample blocks when sqrt(dx^2 + dz^2) <= its radius.
    const auto any_within = [&](std::size_t first) {
#if defined(__SSE2__)
        const __m128 dx = _mm_sub_ps(_mm_loadu_ps(&x_[first]), _mm_set1_ps(p.x));
        const __m128 dz = _mm_sub_ps(_mm_loadu_ps(&z_[first]), _mm_set1_ps(p.z));
        const __m128 d = _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dz, dz)));
        return _mm_movemask_ps(_mm_cmple_ps(d, _mm_loadu_ps(&radius_[first]))) != 0;
#else
        for (std::size_t i = first; i < first + kLanes; ++i) {
            const float dx = x_[i] - p.x, dz = z_[i] - p.z;
            if (std::sqrt(dx * dx + dz * dz) <= radius_[i]) return true;
        }
        return false;
#endif
    };
    // Down the levels: four boxes at a time, into those p may be within reach of.
    // The boxes after the last live one are empty: they are not looked at.
    const auto within = [&](const Boxes& boxes, std::size_t first, std::size_t count, auto&& inner) {
        for (std::size_t four = first; four < std::min(first + count, boxes.live); four += kLanes) {
            for (unsigned live = reachable_boxes(boxes, four, p.x, p.z); live != 0; live &= live - 1) {
                if (inner(four + static_cast<std::size_t>(std::countr_zero(live)))) return true;
            }
        }
        return false;
    };
    const auto in_run = [&](std::size_t r) {
        for (std::size_t i = r * kRun; i < std::min((r + 1) * kRun, live_); i += kLanes) {
            if (any_within(i)) return true;
        }
        return false;
    };
    const auto in_group = [&](std::size_t g) { return within(runs_, g * kRun, kRun, in_run); };
    const auto in_stretch = [&](std::size_t t) { return within(groups_, t * kRun, kRun, in_group); };
    return within(stretches_, 0, stretches_.radius.size(), in_stretch);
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

namespace {

// Metres of other roads (along their control points, which the spline is at least as long
// as) from which they go to the shared workers. Below it, waking the workers costs about
// as much as it saves on a busy machine: the other roads of a track take well under a
// millisecond.
constexpr float kSharedFrom_m = 20000.0f;

Workers& workers_for(const Doc& doc) {
    static Workers on_the_caller(0);
    const std::optional<std::size_t> main = lap_main_road(doc.roads);
    float length = 0.0f;
    for (std::size_t r = 0; r < doc.roads.size(); ++r) {
        const std::vector<CtrlPt>& points = doc.roads[r].points;
        for (std::size_t i = 1; r != main && i < points.size(); ++i) {
            const float d = glm::length(points[i].pos - points[i - 1].pos);
            if (std::isfinite(d)) length += d;
        }
    }
    return length >= kSharedFrom_m ? shared_workers() : on_the_caller;
}

}  // namespace

std::vector<Prop> place_auto_billboards(const Doc& doc) {
    return place_auto_billboards(doc, doc.roads.size(), {}, workers_for(doc));
}

std::vector<Prop> place_auto_billboards(const Doc& doc, std::size_t known, std::vector<RoadSample> known_samples) {
    return place_auto_billboards(doc, known, std::move(known_samples), workers_for(doc));
}

std::vector<Prop> place_auto_billboards(const Doc& doc, std::size_t known, std::vector<RoadSample> known_samples,
                                        Workers& workers) {
    if (!doc.auto_billboards && !doc.night) return {};
    const std::optional<std::size_t> main = lap_main_road(doc.roads);
    if (!main) return {};
    const Road& road = doc.roads[*main];
    std::vector<RoadSample> samples;
    if (known == *main) {
        samples = std::move(known_samples);
    } else {
        samples = sample_road_by_arc_length(road, 1.0f);
    }
    if (samples.size() <= 2) return {};

    // The main road's corners serve both its run-off and the billboards.
    MeasuredRoad measured = measure_road(road, samples, doc.auto_billboards);
    std::vector<Corner>& corners = measured.corners;
    const ScratchFloats& reach = measured.reach;
    const RoadClearanceIndex main_index(measured.x, measured.z, reach);
    if (doc.auto_billboards) sort_corners_by_start(corners, samples, road.closed);
    MainRoad m{samples, reach, road.closed, 0, 0.0f};
    m.n_u = static_cast<std::int64_t>(m.samples.size()) - (road.closed ? 1 : 0);
    m.length = m.samples[static_cast<std::size_t>(m.n_u - 1)].s;
    std::vector<BillboardSite> billboards;
    if (doc.auto_billboards) billboards = billboard_sites(m, corners);
    std::vector<LampSite> lamps;
    if (doc.night) lamps = lamp_sites(m, doc.night->every_m);
    std::vector<Vec3> tested_points;
    tested_points.reserve(3 * billboards.size() + lamps.size());
    for (const BillboardSite& site : billboards) tested_points.insert(tested_points.end(), {site.c, site.ends[0], site.ends[1]});
    for (const LampSite& site : lamps) tested_points.push_back(site.p);
    const TestedCells tested(tested_points);

    // The other roads are sampled, measured and indexed one by one, on the workers. Each
    // road takes its share of the bound on all roads' samples; those that would pass it are
    // left to the walk below, which keeps the roads sample_all_roads_1m keeps.
    std::vector<std::size_t> others;
    for (std::size_t r = 0; r < doc.roads.size(); ++r) {
        if (r != *main) others.push_back(r);
    }
    std::vector<RoadClearance> parts(doc.roads.size());
    std::vector<RoadSample> known_other = known == *main ? std::vector<RoadSample>{} : std::move(known_samples);
    std::atomic<std::uint64_t> taken{samples.size()};
    workers.for_each_index(others.size(), [&](std::size_t k) {
        const std::size_t r = others[k];
        if (taken.load(std::memory_order_relaxed) >= kMaxTotalRoadSamples) return;
        RoadClearance part =
            road_clearance(doc.roads[r], r == known ? std::move(known_other) : std::vector<RoadSample>{}, tested);
        if (taken.fetch_add(part.count, std::memory_order_relaxed) + part.count <= kMaxTotalRoadSamples) {
            parts[r] = std::move(part);
        }
    });
    std::uint64_t total = 0;
    for (std::size_t r = 0; r < doc.roads.size(); ++r) {
        // Past the bound the main road has no samples, and so no props.
        if (total >= kMaxTotalRoadSamples) {
            if (r == *main) return {};
            parts[r] = {};
            continue;
        }
        if (r != *main && !parts[r].index) parts[r] = road_clearance(doc.roads[r], {}, tested);
        const std::size_t count = r == *main ? samples.size() : parts[r].count;
        if (count > kMaxTotalRoadSamples - total) {
            if (r == *main) return {};
            parts[r] = {};
            total = kMaxTotalRoadSamples;  // this road and all later ones count for nothing
        } else {
            total += count;
        }
    }

    const Clearance clear{main_index, parts};
    std::vector<Prop> out;
    out.reserve(billboards.size() + lamps.size());
    place_billboards(m, billboards, clear, doc.images, out);
    place_lamps(m, lamps, clear, out);
    return out;
}

}  // namespace korvath
