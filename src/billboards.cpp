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
constexpr std::size_t kRun = 16;  // samples offered to the tested points at a time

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

// `free(k)` tells whether point k of the sites' centres and ends (three per site, in order)
// is clear of every road.
template <class Free>
void place_billboards(const MainRoad& road, std::span<const BillboardSite> sites, Free&& free,
                      std::span<const PackedImage> images, std::vector<Prop>& out) {
    std::size_t accepted = 0;
    for (std::size_t k = 0; k < sites.size(); ++k) {
        const BillboardSite& site = sites[k];
        if (!free(3 * k) || !free(3 * k + 1) || !free(3 * k + 2)) continue;
        Prop& prop = out.emplace_back();
        prop.model = "gen/billboard";
        prop.pos = Vec3{site.c.x, road.samples[site.sample].pos.y - kSunk, site.c.z};
        prop.rot = shortest_arc_rotation(Vec3{0.0f, 0.0f, 1.0f}, site.facing);
        prop.scale = Vec3{1.0f};
        prop.solid = true;
        if (!images.empty()) prop.image = images[accepted % images.size()].id;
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

// `free(k)` tells whether lamp k's position is clear of every road.
template <class Free>
void place_lamps(const MainRoad& road, std::span<const LampSite> sites, Free&& free, std::vector<Prop>& out) {
    for (std::size_t k = 0; k < sites.size(); ++k) {
        const LampSite& site = sites[k];
        if (!free(k)) continue;
        Prop& prop = out.emplace_back();
        prop.model = "gen/lamp";
        prop.pos = Vec3{site.p.x, road.samples[site.sample].pos.y - kSunk, site.p.z};
        prop.rot = shortest_arc_rotation(Vec3{0.0f, 0.0f, 1.0f}, -site.g * site.v);
        prop.scale = Vec3{1.0f};
        prop.solid = true;
    }
}

constexpr std::size_t kLanes = 4;
constexpr float kInf = std::numeric_limits<float>::infinity();

// One road other than the main one as the clearance test sees it: its 1 m samples
// (`samples`, or sampled here when that is empty) with their reaches, and how many samples
// it has. They serve only the clearance test, which reads where the road runs and how far
// it reaches, so the road is sampled without frames unless its reach needs its corners,
// and then only along the pieces whose reach may cover a tested point.
struct RoadClearance {
    std::vector<RoadSample> samples;
    std::vector<float> reach;
    std::size_t count = 0;
    bool counted = false;  // within the bound on all roads' samples
};

RoadClearance road_clearance(const Road& road, std::vector<RoadSample> samples, const TestedPoints& tested) {
    RoadClearance out;
    if (!samples.empty() || road_gets_runoff(road)) {
        if (samples.empty()) samples = sample_road_by_arc_length(road, 1.0f);
        out.reach = road_outer_half_widths(road, samples);
        out.count = samples.size();
    } else {
        // Float rounding of a sample's reach and of the distance test is far inside the
        // allowance added here.
        const double beyond = static_cast<double>(road_reach_beyond_half_width(road)) + kClearance + 0.01;
        PartialCourse course = sample_road_course_where(road, 1.0f, [&](const CoursePiece& piece) {
            const double r = (piece.width * 0.5 + beyond) * (1.0 + 1e-5);
            return tested.any_within(piece.x0 - r, piece.x1 + r, piece.z0 - r, piece.z1 + r);
        });
        samples = std::move(course.samples);
        out.reach = road_outer_half_widths_of_some(road, samples, course.length);
        out.count = course.count;
    }
    out.samples = std::move(samples);
    out.counted = true;
    return out;
}


}  // namespace

TestedPoints::TestedPoints(std::span<const Vec3> points) : reached_(points.size(), 0) {
    constexpr double kNone = std::numeric_limits<double>::infinity();
    double x0 = kNone, x1 = -kNone, z0 = kNone, z1 = -kNone;
    for (const Vec3& p : points) {
        if (!std::isfinite(p.x) || !std::isfinite(p.z)) continue;
        x0 = std::min<double>(x0, p.x), x1 = std::max<double>(x1, p.x);
        z0 = std::min<double>(z0, p.z), z1 = std::max<double>(z1, p.z);
    }
    if (!(x0 <= x1)) x0 = x1 = z0 = z1 = 0.0;
    // A few points far from the rest (from a reach that is not sensible) would make every
    // cell huge and every point near every run: where the points lie that sparsely, the
    // grid spans those between the 1st and the 99th hundredth, widened by a tenth and
    // 100 m, and the others lie in its edge cells.
    const double n = static_cast<double>(points.size());
    if ((x1 - x0) * (z1 - z0) > 1e7 * n || (x1 - x0) + (z1 - z0) > 1e4 * n) {
        std::vector<double> xs, zs;
        for (const Vec3& p : points) {
            if (std::isfinite(p.x) && std::isfinite(p.z)) xs.push_back(p.x), zs.push_back(p.z);
        }
        const auto spread = [](std::vector<double>& v, double& lo, double& hi) {
            const auto at = [&](double f) {
                const auto k = static_cast<std::ptrdiff_t>(f * static_cast<double>(v.size() - 1));
                std::nth_element(v.begin(), v.begin() + k, v.end());
                return v[static_cast<std::size_t>(k)];
            };
            const double a = at(0.01), b = at(0.99), margin = 0.1 * (b - a) + 100.0;
            lo = std::max(lo, a - margin), hi = std::min(hi, b + margin);
        };
        spread(xs, x0, x1), spread(zs, z0, z1);
    }
    x0_ = x0, z0_ = z0;
    // Cells of at least 16 m, no more of them than a few per point (at most 1024 a side).
    const double cells = std::max(64.0, 4.0 * static_cast<double>(points.size()));
    const double side = std::max({16.0, std::sqrt((x1 - x0) * (z1 - z0) / cells), (x1 - x0) / 1023.0, (z1 - z0) / 1023.0});
    per_m_ = 1.0 / side;
    nx_ = cell_of(x1 - x0, 1024) + 1;
    nz_ = cell_of(z1 - z0, 1024) + 1;
    start_.assign(nx_ * nz_ + 1, 0);
    std::vector<std::uint32_t> cell(points.size());
    for (std::size_t k = 0; k < points.size(); ++k) {
        cell[k] = static_cast<std::uint32_t>(cell_of(points[k].z - z0_, nz_) * nx_ + cell_of(points[k].x - x0_, nx_));
        ++start_[cell[k] + 1];
    }
    for (std::size_t c = 1; c < start_.size(); ++c) start_[c] += start_[c - 1];
    x_.resize(points.size()), z_.resize(points.size()), id_.resize(points.size());
    std::vector<std::uint32_t> next(start_.begin(), start_.end() - 1);
    for (std::size_t k = 0; k < points.size(); ++k) {
        const std::uint32_t at = next[cell[k]]++;
        x_[at] = points[k].x, z_[at] = points[k].z, id_[at] = static_cast<std::uint32_t>(k);
    }
}

// A coordinate's cell (of a grid n cells wide), clamped to the grid, 0 for NaN: it never
// decreases with the coordinate, so a box finds the cell of every point within it.
std::size_t TestedPoints::cell_of(double c, std::size_t n) const {
    const double t = c * per_m_;
    if (!(t >= 1.0)) return 0;
    return t < static_cast<double>(n) ? static_cast<std::size_t>(static_cast<std::int64_t>(t)) : n - 1;
}

// visit(at) for each point of the cells the box covers, until it returns true.
template <class Visit>
void TestedPoints::each_in_cells(double x0, double x1, double z0, double z1, Visit&& visit) const {
    const std::size_t ax = cell_of(x0 - x0_, nx_), bx = cell_of(x1 - x0_, nx_);
    const std::size_t az = cell_of(z0 - z0_, nz_), bz = cell_of(z1 - z0_, nz_);
    for (std::size_t cz = az; cz <= bz; ++cz) {
        const std::uint32_t end = start_[cz * nx_ + bx + 1];
        for (std::uint32_t at = start_[cz * nx_ + ax]; at < end; ++at) {
            if (visit(at)) return;
        }
    }
}

bool TestedPoints::any_within(double x0, double x1, double z0, double z1) const {
    if (std::isnan(x0) || std::isnan(x1) || std::isnan(z0) || std::isnan(z1)) return true;
    bool found = false;
    each_in_cells(x0, x1, z0, z1, [&](std::size_t at) {
        found = x0 <= x_[at] && x_[at] <= x1 && z0 <= z_[at] && z_[at] <= z1;
        return found;
    });
    return found;
}

// Runs of 16 samples: `run(first, count, x, z, reach)` gives samples first .. first +
// count - 1 (count at most 16) as 16 ground positions and reaches, either in the road's
// own columns or written to the three buffers it is handed, padded past count with NaN.
// Four runs are looked up at a time: the points near their common box are tested against
// the boxes of all four at once, and against the samples of those they may lie within.
template <class Run>
void TestedPoints::add_runs(std::size_t n, Run&& run) {
    if (x_.empty()) return;
    alignas(16) float bx[kLanes][kRun], bz[kLanes][kRun], breach[kLanes][kRun], radius[kLanes][kRun];
    alignas(16) float box_x0[kLanes], box_x1[kLanes], box_z0[kLanes], box_z1[kLanes], reach_sq[kLanes];
    const float* xs[kLanes];
    const float* zs[kLanes];
    for (std::size_t block = 0; block < n; block += kLanes * kRun) {
        float most = -kInf;
        for (std::size_t q = 0; q < kLanes; ++q) {
            const std::size_t first = block + q * kRun;
            if (first >= n) {
                box_x0[q] = box_z0[q] = kInf, box_x1[q] = box_z1[q] = -kInf, reach_sq[q] = -1.0f;
                continue;
            }
            const auto [x_in, z_in, reach] = run(first, std::min(kRun, n - first), bx[q], bz[q], breach[q]);
            const float* x = x_in;
            const float* z = z_in;
            float* const rq = radius[q];
#if defined(__SSE2__)
            // A sample whose position or radius is not a number (an infinite position too)
            // reaches nothing: its lane is set to reach nowhere, and the bounds pass over it.
            const __m128 zero = _mm_setzero_ps(), inf = _mm_set1_ps(kInf), no_inf = _mm_set1_ps(-kInf);
            const __m128 clearance = _mm_set1_ps(kClearance);
            __m128 lo_x = inf, hi_x = no_inf, lo_z = inf, hi_z = no_inf, far = no_inf;
            for (std::size_t l = 0; l < kRun; l += kLanes) {
                __m128 vx = _mm_loadu_ps(x + l), vz = _mm_loadu_ps(z + l);
                __m128 vr = _mm_add_ps(_mm_loadu_ps(reach + l), clearance);
                // x - x is 0 exactly for a finite x, NaN otherwise.
                const __m128 kept = _mm_and_ps(
                    _mm_and_ps(_mm_cmpeq_ps(_mm_sub_ps(vx, vx), zero), _mm_cmpeq_ps(_mm_sub_ps(vz, vz), zero)), _mm_cmpord_ps(vr, vr));
                if (_mm_movemask_ps(kept) != 0xF) {
                    if (x != bx[q]) {  // from here on the run is read from the buffers
                        std::copy_n(x, kRun, bx[q]), std::copy_n(z, kRun, bz[q]);
                        x = bx[q], z = bz[q];
                    }
                    vx = _mm_and_ps(kept, vx), vz = _mm_and_ps(kept, vz);
                    vr = _mm_or_ps(_mm_and_ps(kept, vr), _mm_andnot_ps(kept, no_inf));
                    _mm_store_ps(bx[q] + l, vx), _mm_store_ps(bz[q] + l, vz);
                    lo_x = _mm_min_ps(lo_x, _mm_or_ps(vx, _mm_andnot_ps(kept, inf)));
                    hi_x = _mm_max_ps(hi_x, _mm_or_ps(vx, _mm_andnot_ps(kept, no_inf)));
                    lo_z = _mm_min_ps(lo_z, _mm_or_ps(vz, _mm_andnot_ps(kept, inf)));
                    hi_z = _mm_max_ps(hi_z, _mm_or_ps(vz, _mm_andnot_ps(kept, no_inf)));
                } else {
                    lo_x = _mm_min_ps(lo_x, vx), hi_x = _mm_max_ps(hi_x, vx);
                    lo_z = _mm_min_ps(lo_z, vz), hi_z = _mm_max_ps(hi_z, vz);
                }
                _mm_store_ps(rq + l, vr);
                far = _mm_max_ps(far, vr);
            }
            const auto least_of = [](__m128 m) {
                m = _mm_min_ps(m, _mm_shuffle_ps(m, m, _MM_SHUFFLE(1, 0, 3, 2)));
                return _mm_cvtss_f32(_mm_min_ps(m, _mm_shuffle_ps(m, m, _MM_SHUFFLE(2, 3, 0, 1))));
            };
            const auto most_of = [](__m128 m) {
                m = _mm_max_ps(m, _mm_shuffle_ps(m, m, _MM_SHUFFLE(1, 0, 3, 2)));
                return _mm_cvtss_f32(_mm_max_ps(m, _mm_shuffle_ps(m, m, _MM_SHUFFLE(2, 3, 0, 1))));
            };
            box_x0[q] = least_of(lo_x), box_x1[q] = most_of(hi_x), box_z0[q] = least_of(lo_z), box_z1[q] = most_of(hi_z);
            const float r = most_of(far);
#else
            float x0 = kInf, x1 = -kInf, z0 = kInf, z1 = -kInf, r = -kInf;
            if (x != bx[q]) {
                std::copy_n(x, kRun, bx[q]), std::copy_n(z, kRun, bz[q]);
                x = bx[q], z = bz[q];
            }
            for (std::size_t l = 0; l < kRun; ++l) {
                rq[l] = reach[l] + kClearance;
                if (!std::isfinite(bx[q][l]) || !std::isfinite(bz[q][l]) || std::isnan(rq[l])) {
                    bx[q][l] = bz[q][l] = 0.0f, rq[l] = -kInf;
                    continue;
                }
                x0 = std::min(x0, bx[q][l]), x1 = std::max(x1, bx[q][l]), z0 = std::min(z0, bz[q][l]), z1 = std::max(z1, bz[q][l]);
                r = std::max(r, rq[l]);
            }
            box_x0[q] = x0, box_x1[q] = x1, box_z0[q] = z0, box_z1[q] = z1;
#endif
            xs[q] = x, zs[q] = z;
            // Rounded twice, the product still lies above r^2 (1 + 1e-6 - 3e-7): a point whose
            // squared gap to the box is above it lies beyond every radius of the run; -1 where
            // no sample reaches as far as its own place (or none is kept).
            reach_sq[q] = r >= 0.0f ? r * r * 1.000001f : -1.0f;
            if (r >= 0.0f) most = std::max(most, r);
        }
        if (!(most >= 0.0f)) continue;
        float x0 = kInf, x1 = -kInf, z0 = kInf, z1 = -kInf;
        for (std::size_t q = 0; q < kLanes; ++q) {
            if (!(reach_sq[q] >= 0.0f)) continue;
            x0 = std::min(x0, box_x0[q]), x1 = std::max(x1, box_x1[q]), z0 = std::min(z0, box_z0[q]), z1 = std::max(z1, box_z1[q]);
        }
        // Every point such a gap lets through lies within r (1 + 1e-6) of the box.
        const double around = static_cast<double>(most) * (1.0 + 1e-5) + 1e-3;
        each_in_cells(x0 - around, x1 + around, z0 - around, z1 + around, [&](std::size_t at) {
            std::uint8_t& reached = reached_[id_[at]];
            if (reached) return false;
            const float px = x_[at], pz = z_[at];
#if defined(__SSE2__)
            const __m128 vpx = _mm_set1_ps(px), vpz = _mm_set1_ps(pz), zero = _mm_setzero_ps();
            const __m128 gx = _mm_max_ps(_mm_max_ps(_mm_sub_ps(_mm_load_ps(box_x0), vpx), _mm_sub_ps(vpx, _mm_load_ps(box_x1))), zero);
            const __m128 gz = _mm_max_ps(_mm_max_ps(_mm_sub_ps(_mm_load_ps(box_z0), vpz), _mm_sub_ps(vpz, _mm_load_ps(box_z1))), zero);
            const __m128 gap_sq = _mm_add_ps(_mm_mul_ps(gx, gx), _mm_mul_ps(gz, gz));
            auto near = static_cast<unsigned>(_mm_movemask_ps(_mm_cmpngt_ps(gap_sq, _mm_load_ps(reach_sq))));
            for (; near != 0 && !reached; near &= near - 1) {
                const auto q = static_cast<std::size_t>(std::countr_zero(near));
                for (std::size_t l = 0; l < kRun; l += kLanes) {
                    const __m128 dx = _mm_sub_ps(_mm_loadu_ps(xs[q] + l), vpx);
                    const __m128 dz = _mm_sub_ps(_mm_loadu_ps(zs[q] + l), vpz);
                    const __m128 d = _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dz, dz)));
                    if (_mm_movemask_ps(_mm_cmple_ps(d, _mm_load_ps(radius[q] + l))) != 0) {
                        reached = 1;
                        break;
                    }
                }
            }
#else
            for (std::size_t q = 0; q < kLanes && !reached; ++q) {
                const float gx = std::max(std::max(box_x0[q] - px, px - box_x1[q]), 0.0f);
                const float gz = std::max(std::max(box_z0[q] - pz, pz - box_z1[q]), 0.0f);
                if (gx * gx + gz * gz > reach_sq[q]) continue;
                for (std::size_t l = 0; l < kRun; ++l) {
                    const float dx = xs[q][l] - px, dz = zs[q][l] - pz;
                    if (std::sqrt(dx * dx + dz * dz) <= radius[q][l]) reached = 1;
                }
            }
#endif
            return false;
        });
    }
}

namespace {

struct RunColumns {
    const float* x;
    const float* z;
    const float* reach;
};

void pad_run(std::size_t count, float* x, float* z, float* reach) {
    std::fill(x + count, x + kRun, std::numeric_limits<float>::quiet_NaN());
    std::fill(z + count, z + kRun, std::numeric_limits<float>::quiet_NaN());
    std::fill(reach + count, reach + kRun, std::numeric_limits<float>::quiet_NaN());
}

}  // namespace

void TestedPoints::add_road(std::span<const float> x, std::span<const float> z, std::span<const float> reach) {
    add_runs(std::min({x.size(), z.size(), reach.size()}), [&](std::size_t first, std::size_t count, float* bx, float* bz, float* breach) {
        if (count == kRun) return RunColumns{&x[first], &z[first], &reach[first]};
        std::copy_n(&x[first], count, bx), std::copy_n(&z[first], count, bz), std::copy_n(&reach[first], count, breach);
        pad_run(count, bx, bz, breach);
        return RunColumns{bx, bz, breach};
    });
}

void TestedPoints::add_road(std::span<const RoadSample> samples, std::span<const float> reach) {
    add_runs(std::min(samples.size(), reach.size()), [&](std::size_t first, std::size_t count, float* bx, float* bz, float* breach) {
        for (std::size_t l = 0; l < count; ++l) {
            bx[l] = samples[first + l].pos.x, bz[l] = samples[first + l].pos.z, breach[l] = reach[first + l];
        }
        pad_run(count, bx, bz, breach);
        return RunColumns{bx, bz, breach};
    });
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
    TestedPoints tested(tested_points);
    tested.add_road(measured.x, measured.z, reach);

    // The other roads are sampled and measured one by one, on the workers. Each road takes
    // its share of the bound on all roads' samples; those that would pass it are left to
    // the walk below, which keeps the roads sample_all_roads_1m keeps.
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
        if (r != *main && !parts[r].counted) parts[r] = road_clearance(doc.roads[r], {}, tested);
        const std::size_t count = r == *main ? samples.size() : parts[r].count;
        if (count > kMaxTotalRoadSamples - total) {
            if (r == *main) return {};
            parts[r] = {};
            total = kMaxTotalRoadSamples;  // this road and all later ones count for nothing
        } else {
            total += count;
        }
    }
    for (const RoadClearance& part : parts) tested.add_road(part.samples, part.reach);

    std::vector<Prop> out;
    out.reserve(billboards.size() + lamps.size());
    place_billboards(m, billboards, [&](std::size_t k) { return !tested.reached(k); }, doc.images, out);
    place_lamps(m, lamps, [&](std::size_t k) { return !tested.reached(3 * billboards.size() + k); }, out);
    return out;
}

}  // namespace korvath
