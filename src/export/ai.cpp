#include "export/ai.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cmath>
#include <limits>

#include "export/byte_writer.hpp"
#include "numeric.hpp"
#include "racing.hpp"

namespace korvath {
namespace {

constexpr std::int32_t kAiVersion = 7;
constexpr float kBucket_m = 50.0f;
// Points per chunk of a bucket: consecutive ids, so along a line a chunk is a short stretch
// whose box is tight, and most of a bucket is passed over by its chunks' boxes.
constexpr std::uint32_t kChunkPoints = 8;
// Cells per side of a block that shares one list of candidate buckets.
constexpr std::uint64_t kBlockCells = 4;
// A join longer than this many metres (only a damaged file asks for one) gets no more
// points than this.
constexpr std::uint64_t kMaxJoinSteps = 65536;
constexpr float kJoinDistance_m = 40.0f;
constexpr float kPitZoneShare = 0.95f;
constexpr float kGasHold = 0.35f;

struct PointRecord {
    float x, y, z, distance;
    std::int32_t id;
};
static_assert(sizeof(PointRecord) == 20);

struct GridHeader {
    std::int32_t one;
    float x1, y1, z1;
    float x0, y0, z0;
    std::int32_t ids_per_cell;
    float cell;
    std::int32_t nx;
};
static_assert(sizeof(GridHeader) == 40);

Vec3 unit_or(Vec3 d, Vec3 fallback) {
    const float inv = 1.0f / glm::length(d);
    if (!(std::isfinite(inv) && inv > 0.0f)) return fallback;
    return d * inv;
}

float half_width(float width) { return std::isnan(width) ? 0.0f : width * 0.5f; }

// A level sample gives +0 whichever way its left points, so a road reads the same in both
// directions.
float camber_of(const RoadSample& s) {
    if (std::isnan(s.left.y) || s.left.y == 0.0f) return 0.0f;
    return std::asin(clamp_lenient(s.left.y, -1.0f, 1.0f));
}

// A closed lap as it is built ends on a copy of its first sample, which is not a point of
// its own; a list without that copy is taken whole.
std::size_t distinct_count(std::span<const RoadSample> lap, bool closed) {
    if (closed && lap.size() > 1 && lap.back().pos == lap.front().pos) return lap.size() - 1;
    return lap.size();
}

// ---------------------------------------------------------------------------------------
// The nearest-ids grid
//
// The points go into 50 m buckets, each split into chunks of consecutive ids with boxes of
// their own. A cell's search starts from the ten ids of the cell before it (which bound
// the tenth distance from above), then walks the buckets that can still hold a nearer
// point, nearest box first, stopping once the next box lies beyond the tenth; within a
// bucket, chunks whose box lies beyond the tenth are passed over. The buckets a cell may
// look at come from its block of 4 x 4 cells: those within the block's bound (below).
// Candidates are ordered by (squared distance, id), so the result is the ten nearest with
// ties going to the lower id, whatever order the search met them in.

constexpr double kInfinity = std::numeric_limits<double>::infinity();

struct Box {
    double x0 = kInfinity, z0 = kInfinity;
    double x1 = -kInfinity, z1 = -kInfinity;

    void add(double x, double z) {
        x0 = std::min(x0, x);
        x1 = std::max(x1, x);
        z0 = std::min(z0, z);
        z1 = std::max(z1, z);
    }
    // Squared distance from (x, z): 0 inside.
    double distance2(double x, double z) const {
        const double dx = std::max(std::max(x0 - x, x - x1), 0.0);
        const double dz = std::max(std::max(z0 - z, z - z1), 0.0);
        return dx * dx + dz * dz;
    }
    // Squared distance from the rectangle [rx0, rx1] x [rz0, rz1]: 0 where they overlap.
    double distance2(double rx0, double rx1, double rz0, double rz1) const {
        const double dx = std::max(std::max(x0 - rx1, rx0 - x1), 0.0);
        const double dz = std::max(std::max(z0 - rz1, rz0 - z1), 0.0);
        return dx * dx + dz * dz;
    }
};

struct Chunk {
    Box box;
    std::uint32_t begin = 0;  // kChunkPoints entries of the grid's point arrays
};

// Where the padding of a chunk stands: its squared distance is infinite.
constexpr double kFarAway = 1e300;

struct Bucket {
    Box box;
    std::uint32_t chunk_begin = 0, chunk_end = 0;
};

class NearestGrid {
public:
    NearestGrid(std::span<const AiPoint> points, std::uint32_t k) : k_(k) {
        struct Key {
            std::int32_t bz, bx;
            bool operator==(const Key&) const = default;
        };
        std::vector<Key> keys(points.size());
        std::vector<std::uint32_t> order;
        by_id_x_.resize(points.size());
        by_id_z_.resize(points.size());
        stamp_.assign(points.size(), 0);
        for (std::uint32_t i = 0; i < points.size(); ++i) {
            const Vec3 p = points[i].pos;
            by_id_x_[i] = p.x;
            by_id_z_[i] = p.z;
            if (std::isnan(p.x) || std::isnan(p.z)) {
                far_.push_back(i);
                continue;
            }
            keys[i] = {saturating_cast<std::int32_t>(std::floor(p.z / kBucket_m)),
                       saturating_cast<std::int32_t>(std::floor(p.x / kBucket_m))};
            order.push_back(i);
        }
        finite_ = order.size();
        std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
            if (keys[a].bz != keys[b].bz) return keys[a].bz < keys[b].bz;
            if (keys[a].bx != keys[b].bx) return keys[a].bx < keys[b].bx;
            return a < b;
        });
        x_.reserve(order.size());
        z_.reserve(order.size());
        id_.reserve(order.size());
        for (std::size_t i = 0; i < order.size();) {
            std::size_t j = i;
            while (j < order.size() && keys[order[j]] == keys[order[i]]) ++j;
            Bucket bucket;
            bucket.chunk_begin = static_cast<std::uint32_t>(chunks_.size());
            for (std::size_t c = i; c < j; c += kChunkPoints) {
                Chunk chunk;
                chunk.begin = static_cast<std::uint32_t>(x_.size());
                for (std::size_t q = c; q < std::min(j, c + kChunkPoints); ++q) {
                    const Vec3 p = points[order[q]].pos;
                    x_.push_back(p.x);
                    z_.push_back(p.z);
                    id_.push_back(order[q]);
                    chunk.box.add(p.x, p.z);
                }
                // Padded to a whole chunk with points that are never near: the search
                // measures whole chunks at once.
                while ((x_.size() - chunk.begin) < kChunkPoints) {
                    x_.push_back(kFarAway);
                    z_.push_back(kFarAway);
                    id_.push_back(0);
                }
                bucket.box.add(chunk.box.x0, chunk.box.z0);
                bucket.box.add(chunk.box.x1, chunk.box.z1);
                chunks_.push_back(chunk);
            }
            bucket.chunk_end = static_cast<std::uint32_t>(chunks_.size());
            buckets_.push_back(bucket);
            i = j;
        }
    }

    // Whether the ten ids of any cell are among the points with a number for a position;
    // else every cell lists those (nearest first) and then the others by id.
    bool searches() const { return finite_ >= k_; }

    // The buckets that can hold one of the k nearest points of a position within the
    // rectangle [x0, x1] x [z0, z1], given k points `seeds` (none: every bucket). With M
    // the rectangle's centre and rho its half diagonal, the k-th nearest distance of any
    // position C in it is at most U + rho, U the seeds' farthest distance from M; a bucket
    // whose box lies farther than that from the whole rectangle cannot contribute.
    void candidates_for(double x0, double x1, double z0, double z1, std::span<const std::int32_t> seeds,
                        std::vector<std::uint32_t>& out) const {
        out.clear();
        double bound2 = kInfinity;
        if (!seeds.empty()) {
            const double mx = 0.5 * (x0 + x1), mz = 0.5 * (z0 + z1);
            double u = 0.0;
            for (std::int32_t id : seeds) {
                const double dx = by_id_x_[static_cast<std::uint32_t>(id)] - mx;
                const double dz = by_id_z_[static_cast<std::uint32_t>(id)] - mz;
                u = std::max(u, std::sqrt(dx * dx + dz * dz));
            }
            const double bound = u + 0.5 * std::sqrt((x1 - x0) * (x1 - x0) + (z1 - z0) * (z1 - z0));
            // A little over, so that rounding never drops a bucket right at the bound.
            bound2 = bound * bound * (1.0 + 1e-9) + 1e-9;
        }
        for (std::uint32_t i = 0; i < buckets_.size(); ++i) {
            if (buckets_[i].box.distance2(x0, x1, z0, z1) <= bound2) out.push_back(i);
        }
    }

    // Writes the k ids nearest to (x, z), nearest first, searching `candidates` after the
    // points `seeds` (any k points, or none).
    void nearest(double x, double z, std::span<const std::uint32_t> candidates, std::span<const std::int32_t> seeds,
                 std::int32_t* ids) {
        if (!searches()) {
            list_all(x, z, ids);
            return;
        }
        ++serial_;
        m_ = 0;
        for (std::int32_t s : seeds) {
            const auto i = static_cast<std::uint32_t>(s);
            const double dx = by_id_x_[i] - x, dz = by_id_z_[i] - z;
            offer(dx * dx + dz * dz, i);
            stamp_[i] = serial_;
        }
        order_.clear();
        for (std::uint32_t b : candidates) {
            const double d2 = buckets_[b].box.distance2(x, z);
            if (m_ < k_ || d2 <= d2_[m_ - 1]) order_.emplace_back(d2, b);
        }
        // Few buckets pass: an insertion sort.
        for (std::size_t i = 1; i < order_.size(); ++i) {
            const auto v = order_[i];
            std::size_t j = i;
            for (; j > 0 && v.first < order_[j - 1].first; --j) order_[j] = order_[j - 1];
            order_[j] = v;
        }
        for (const auto& [box_d2, b] : order_) {
            if (m_ == k_ && box_d2 > d2_[m_ - 1]) break;
            const Bucket& bucket = buckets_[b];
            for (std::uint32_t c = bucket.chunk_begin; c < bucket.chunk_end; ++c) {
                const Chunk& chunk = chunks_[c];
                if (m_ == k_ && chunk.box.distance2(x, z) > d2_[m_ - 1]) continue;
                const double* cx = x_.data() + chunk.begin;
                const double* cz = z_.data() + chunk.begin;
                double d2[kChunkPoints];
                for (std::uint32_t p = 0; p < kChunkPoints; ++p) {
                    const double dx = cx[p] - x, dz = cz[p] - z;
                    d2[p] = dx * dx + dz * dz;
                }
                // The padding's infinite distance never passes.
                const double limit = m_ == k_ ? d2_[m_ - 1] : std::numeric_limits<double>::max();
                unsigned near = 0;
                for (std::uint32_t p = 0; p < kChunkPoints; ++p) near |= unsigned{d2[p] <= limit} << p;
                while (near != 0) {
                    const auto p = static_cast<std::uint32_t>(std::countr_zero(near));
                    near &= near - 1;
                    const std::uint32_t i = id_[chunk.begin + p];
                    if (stamp_[i] == serial_) continue;  // a seed, offered already
                    offer(d2[p], i);
                }
            }
        }
        assert(m_ == k_ && "every cell lists k ids");
        for (std::uint32_t i = 0; i < m_; ++i) ids[i] = static_cast<std::int32_t>(id_of_[i]);
    }

private:
    // Keeps (d2, id) among the k best so far, ordered.
    void offer(double d2, std::uint32_t id) {
        if (m_ == k_) {
            if (d2 > d2_[m_ - 1] || (d2 == d2_[m_ - 1] && id > id_of_[m_ - 1])) return;
            --m_;  // the k-th drops out
        }
        std::uint32_t at = m_;
        for (; at > 0 && (d2 < d2_[at - 1] || (d2 == d2_[at - 1] && id < id_of_[at - 1])); --at) {
            d2_[at] = d2_[at - 1];
            id_of_[at] = id_of_[at - 1];
        }
        d2_[at] = d2;
        id_of_[at] = id;
        ++m_;
    }

    // Fewer points with a position than ids per cell: all of them, then the NaN ones.
    void list_all(double x, double z, std::int32_t* ids) {
        m_ = 0;
        for (std::size_t p = 0; p < x_.size(); ++p) {
            if (x_[p] == kFarAway) continue;
            const double dx = x_[p] - x, dz = z_[p] - z;
            offer(dx * dx + dz * dz, id_[p]);
        }
        std::uint32_t n = 0;
        for (std::uint32_t i = 0; i < m_; ++i) ids[n++] = static_cast<std::int32_t>(id_of_[i]);
        for (std::size_t f = 0; n < k_ && f < far_.size(); ++f) ids[n++] = static_cast<std::int32_t>(far_[f]);
        assert(n == k_ && "every cell lists k ids");
    }

    std::uint32_t k_;
    std::size_t finite_ = 0;          // points with a number for x and z
    std::vector<double> x_, z_;          // bucket by bucket, chunk by chunk
    std::vector<std::uint32_t> id_;
    std::vector<double> by_id_x_, by_id_z_;
    std::vector<Chunk> chunks_;
    std::vector<Bucket> buckets_;
    std::vector<std::uint32_t> far_;     // ids with a NaN coordinate
    std::vector<std::uint32_t> stamp_;   // per id: the search that offered it as a seed
    std::uint32_t serial_ = 0;
    std::vector<std::pair<double, std::uint32_t>> order_;
    std::array<double, kAiIdsPerCell> d2_{};
    std::array<std::uint32_t, kAiIdsPerCell> id_of_{};
    std::uint32_t m_ = 0;
};

}  // namespace

Result<std::vector<std::uint8_t>> write_ai_file(std::span<const AiPoint> points, bool closed) {
    const std::size_t n = points.size();
    assert(n <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) && "point count beyond 32 bits");

    // The grid first: it may refuse the line.
    constexpr double kMax = std::numeric_limits<float>::max();
    double x0 = kMax, z0 = kMax, x1 = -kMax, z1 = -kMax;
    for (const AiPoint& p : points) {
        // A point at infinity stretches the grid past its bound; only NaN is passed over.
        if (std::isnan(p.pos.x) || std::isnan(p.pos.z)) continue;
        x0 = std::min(x0, double{p.pos.x});
        x1 = std::max(x1, double{p.pos.x});
        z0 = std::min(z0, double{p.pos.z});
        z1 = std::max(z1, double{p.pos.z});
    }
    if (n > 0) {
        // With points but all of them NaN the extremes stay crossed: no cells, as with none.
        x0 -= kAiGridMargin_m;
        z0 -= kAiGridMargin_m;
        x1 += kAiGridMargin_m;
        z1 += kAiGridMargin_m;
    }
    const auto nx = saturating_cast<std::uint64_t>(std::floor((x1 - x0) / kAiGridCell_m));
    const auto nz = saturating_cast<std::uint64_t>(std::floor((z1 - z0) / kAiGridCell_m));
    if (nx > kAiGridMaxCells || nz > kAiGridMaxCells) {
        return fail("The track is too large to export ({:.0f} m across).", std::max(x1 - x0, z1 - z0));
    }
    const std::uint32_t k = static_cast<std::uint32_t>(std::min<std::size_t>(n, kAiIdsPerCell));

    ByteWriter w;
    w.reserve(60 + 92 * n + nx * 4 + nx * nz * (4 + 4 * std::uint64_t{k}));
    for (std::int32_t v : {kAiVersion, static_cast<std::int32_t>(n), 0, 0}) w.u32(static_cast<std::uint32_t>(v));

    double distance = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) distance += glm::length(points[i].pos - points[i - 1].pos);
        const Vec3 p = points[i].pos;
        w.record(PointRecord{p.x, p.y, p.z, static_cast<float>(distance), static_cast<std::int32_t>(i)});
    }
    w.count(n);

    for (std::size_t i = 0; i < n; ++i) {
        const auto next_of = [&](std::size_t j) { return closed ? (j + 1) % n : std::min(j + 1, n - 1); };
        const std::size_t next = next_of(i), next2 = next_of(next);
        const AiPoint& a = points[i];
        const Vec3 to_next = points[next].pos - a.pos;
        const Vec3 forward = unit_or(to_next, {0.0f, 0.0f, 1.0f});
        const Vec3 f2 = unit_or(points[next2].pos - points[next].pos, forward);
        const float step = glm::length(to_next);

        const float v = a.speed, vn = points[next].speed;
        float gas = kGasHold, brake = 0.0f;
        if (vn > v + 0.001f) {
            gas = 1.0f;
        } else if (vn < v - 0.001f) {
            gas = 0.0f;
            const float d = step > 0.001f ? step : 0.001f;
            brake = clamp_lenient((v * v - vn * vn) / (2.0f * d) / 10.0f, 0.0f, 1.0f);
        }
        const float lateral_g = a.radius > 0.0f ? v * v / a.radius / 9.81f : 0.0f;
        const float turn = forward.z * f2.x - forward.x * f2.z >= 0.0f ? 1.0f : -1.0f;
        const std::array<float, 18> extra = {v,         gas,         brake,       lateral_g,  a.radius, a.side_left,
                                             a.side_right, a.camber, turn,        a.normal.x, a.normal.y, a.normal.z,
                                             step,      forward.x,   forward.y,   forward.z,  0.0f,      forward.y};
        w.records(std::span<const float>(extra));
    }

    w.record(GridHeader{1, static_cast<float>(x1), 0.0f, static_cast<float>(z1), static_cast<float>(x0), 0.0f,
                        static_cast<float>(z0), static_cast<std::int32_t>(kAiIdsPerCell), kAiGridCell_m,
                        static_cast<std::int32_t>(nx)});
    if (nx == 0) return std::move(w).take();

    NearestGrid grid(points, k);
    const std::uint64_t blocks_z = (nz + kBlockCells - 1) / kBlockCells;
    std::vector<std::vector<std::uint32_t>> candidates(blocks_z);
    // The ids of the column before and of this one, k per cell: the seeds of the searches.
    std::vector<std::int32_t> before(nz * k), current(nz * k);
    std::array<std::int32_t, 1 + kAiIdsPerCell> cell{};
    const auto centre = [](double origin, std::uint64_t i) {
        return origin + (static_cast<double>(i) + 0.5) * kAiGridCell_m;
    };
    for (std::uint64_t c = 0; c < nx; ++c) {
        if (c % kBlockCells == 0) {
            const std::uint64_t c_last = std::min(c + kBlockCells, nx) - 1;
            for (std::uint64_t b = 0; b < blocks_z; ++b) {
                const std::uint64_t r0 = b * kBlockCells, r_last = std::min(r0 + kBlockCells, nz) - 1;
                const std::span<const std::int32_t> seeds =
                    c == 0 ? std::span<const std::int32_t>() : std::span(before).subspan(r0 * k, k);
                grid.candidates_for(centre(x0, c), centre(x0, c_last), centre(z0, r0), centre(z0, r_last), seeds,
                                    candidates[b]);
            }
        }
        w.u32(static_cast<std::uint32_t>(nz));
        const double cx = centre(x0, c);
        for (std::uint64_t r = 0; r < nz; ++r) {
            std::span<const std::int32_t> seeds;
            if (r > 0) {
                seeds = std::span(current).subspan((r - 1) * k, k);
            } else if (c > 0) {
                seeds = std::span(before).subspan(0, k);
            }
            std::int32_t* ids = current.data() + r * k;
            grid.nearest(cx, centre(z0, r), candidates[r / kBlockCells], seeds, ids);
            cell[0] = static_cast<std::int32_t>(k);
            std::copy(ids, ids + k, cell.begin() + 1);
            w.records(std::span<const std::int32_t>(cell.data(), 1 + k));
        }
        std::swap(before, current);
    }
    return std::move(w).take();
}

std::vector<RoadSample> reverse_road_samples(std::span<const RoadSample> samples) {
    std::vector<RoadSample> out(samples.rbegin(), samples.rend());
    const float length = samples.empty() ? 0.0f : samples.back().s;
    for (RoadSample& s : out) {
        s.tangent = -s.tangent;
        s.left = -s.left;
        s.s = length - s.s;
    }
    return out;
}

Result<std::vector<std::uint8_t>> build_fast_lane_ai(std::span<const RoadSample> lap, bool closed) {
    const std::size_t m = distinct_count(lap, closed);
    const RacingLine line = optimise_racing_line(lap, m, closed);
    std::vector<AiPoint> points(m);
    for (std::size_t i = 0; i < m; ++i) {
        const RoadSample& s = lap[i];
        const float half = half_width(s.width);
        points[i] = {half - line.offsets[i], half + line.offsets[i], line.points[i], line.speeds[i], line.radii[i],
                     s.up, camber_of(s)};
    }
    return write_ai_file(points, closed);
}

namespace {

// Index of the point nearest to p in the ground plane: the first of equally near ones.
std::size_t nearest_in_ground(std::span<const Vec3> points, Vec3 p) {
    std::size_t best = 0;
    float best_d = std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < points.size(); ++i) {
        const float dx = points[i].x - p.x, dz = points[i].z - p.z;
        const float d = dx * dx + dz * dz;
        if (d < best_d) {
            best = i;
            best_d = d;
        }
    }
    return best;
}

}  // namespace

Result<std::vector<std::uint8_t>> build_pit_lane_ai(std::span<const RoadSample> lap, bool lap_closed,
                                                    std::span<const RoadSample> pit_samples) {
    const std::size_t n = distinct_count(lap, lap_closed);
    const std::size_t b = pit_samples.size();
    if (n < 3 || b < 2) return write_ai_file({}, false);

    const RacingLine line = optimise_racing_line(lap, n, lap_closed);

    // The pit road runs the way the lap does.
    std::vector<RoadSample> reversed;
    std::span<const RoadSample> pit = pit_samples;
    {
        const RoadSample& mid = pit[b / 2];
        const std::size_t q = nearest_in_ground(line.points, mid.pos);
        if (glm::dot(mid.tangent, lap[q].tangent) < 0.0f) {
            reversed = reverse_road_samples(pit);
            pit = reversed;
        }
    }

    const float spacing = lap[1].s - lap[0].s;
    const auto w = round_to<std::uint64_t>(kJoinDistance_m / (spacing > 0.1f ? spacing : 0.1f));
    const std::size_t h = nearest_in_ground(line.points, pit.front().pos);
    const std::size_t o = nearest_in_ground(line.points, pit.back().pos);

    std::vector<AiPoint> points;
    std::vector<float> caps;
    const auto add = [&](const AiPoint& p) {
        points.push_back(p);
        caps.push_back(p.speed);
    };
    const auto lap_point = [&](std::size_t j) {
        const RoadSample& s = lap[j];
        const float half = half_width(s.width);
        add({half - line.offsets[j], half + line.offsets[j], line.points[j], kRacingMaxSpeed, 0.0f, s.up, camber_of(s)});
    };
    // Points strictly between the last point so far and `to`, eased in and out.
    const auto join = [&](Vec3 to, float width, Vec3 normal) {
        const Vec3 from = points.back().pos;
        const std::uint64_t steps =
            std::min(saturating_cast<std::uint64_t>(std::ceil(glm::length(to - from))), kMaxJoinSteps);
        const float half = half_width(width);
        for (std::uint64_t q = 1; q < steps; ++q) {
            const float e = smoothstep01(static_cast<float>(q) / static_cast<float>(steps));
            add({half, half, (1.0f - e) * from + e * to, kRacingMaxSpeed, 0.0f, normal, 0.0f});
        }
    };
    const auto pit_points = [&] {
        float widest = 0.0f;
        for (const RoadSample& s : pit) widest = std::max(widest, s.width);  // NaN widths pass over
        const float zone = kPitZoneShare * widest;
        float s_in = 0.0f, s_out = 0.0f;
        bool found = false;
        for (const RoadSample& s : pit) {
            if (s.width >= zone) {
                if (!found) s_in = s.s;
                s_out = s.s;
                found = true;
            }
        }
        if (!found) s_out = s_in;
        for (const RoadSample& s : pit) {
            const float half = half_width(s.width);
            const float speed = s.s >= s_in && s.s <= s_out ? kPitSpeed : kRacingMaxSpeed;
            add({half, half, s.pos, speed, 0.0f, s.up, camber_of(s)});
        }
    };

    if (lap_closed) {
        const std::size_t start = o + w;
        const std::size_t u = h < o ? h + n : h;
        const std::size_t end = std::max(u >= w ? u - w : 0, start);
        for (std::size_t i = start; i <= end; ++i) lap_point(i % n);
        join(pit.front().pos, pit.front().width, pit.front().up);
        pit_points();
        const std::size_t back = start % n;
        join(line.points[back], lap[back].width, lap[back].up);
        lap_point(back);
    } else {
        // The lap from its start to before the entry, the pit road, and the lap from after
        // the exit to its end: never back across the infield to where the line began.
        const std::size_t entry = h >= w ? h - w : 0;
        const std::size_t back = std::max(std::min(o + w, n - 1), entry);
        for (std::size_t i = 0; i <= entry; ++i) lap_point(i);
        join(pit.front().pos, pit.front().width, pit.front().up);
        pit_points();
        join(line.points[back], lap[back].width, lap[back].up);
        for (std::size_t i = back; i < n; ++i) lap_point(i);
    }

    std::vector<Vec3> positions(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) positions[i] = points[i].pos;
    const std::vector<float> radii = turn_radii_from_points(positions, false, 4);
    const std::vector<float> speeds = speed_profile_from_radius(positions, radii, false, caps);
    for (std::size_t i = 0; i < points.size(); ++i) {
        points[i].radius = radii[i];
        points[i].speed = speeds[i];
    }
    return write_ai_file(points, false);
}

}  // namespace korvath
