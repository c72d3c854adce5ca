#pragma once
// The nearest-ids grid of an AI line file as the writer first searched it, kept for the
// tests as a reference of the bytes: the points in 50 m buckets split into chunks of
// consecutive ids, each cell seeded with the ten ids of the cell before it and walking the
// buckets nearest box first, with 4 x 4 blocks of cells sharing a list of candidate buckets.
// Its cells are the ten nearest by (squared distance, id), so a faster writer must give the
// same bytes.

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "export/ai.hpp"
#include "numeric.hpp"

namespace korvath::test {
namespace ai_reference {

constexpr float kBucket_m = 50.0f;
constexpr std::uint32_t kChunkPoints = 8;
constexpr std::uint64_t kBlockCells = 4;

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

}  // namespace ai_reference

// The columns of the grid (each: i32 nz, then nz cells of i32 k and k ids) as the first
// writer gave them, over the extent it worked out in double.
inline std::vector<std::uint8_t> reference_ai_grid(std::span<const AiPoint> points) {
    using namespace ai_reference;
    const std::size_t n = points.size();
    constexpr double kMax = std::numeric_limits<float>::max();
    double x0 = kMax, z0 = kMax, x1 = -kMax, z1 = -kMax;
    for (const AiPoint& p : points) {
        if (std::isnan(p.pos.x) || std::isnan(p.pos.z)) continue;
        x0 = std::min(x0, double{p.pos.x});
        x1 = std::max(x1, double{p.pos.x});
        z0 = std::min(z0, double{p.pos.z});
        z1 = std::max(z1, double{p.pos.z});
    }
    if (n > 0) {
        x0 -= kAiGridMargin_m;
        z0 -= kAiGridMargin_m;
        x1 += kAiGridMargin_m;
        z1 += kAiGridMargin_m;
    }
    const auto nx = saturating_cast<std::uint64_t>(std::floor((x1 - x0) / kAiGridCell_m));
    const auto nz = saturating_cast<std::uint64_t>(std::floor((z1 - z0) / kAiGridCell_m));
    const std::uint32_t k = static_cast<std::uint32_t>(std::min<std::size_t>(n, kAiIdsPerCell));
    std::vector<std::uint8_t> out;
    if (nx == 0 || nx > kAiGridMaxCells || nz > kAiGridMaxCells) return out;
    const auto put = [&](std::int32_t v) {
        std::uint8_t b[4];
        std::memcpy(b, &v, 4);
        out.insert(out.end(), b, b + 4);
    };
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
        put(static_cast<std::int32_t>(nz));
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
            for (std::uint32_t q = 0; q <= k; ++q) put(cell[q]);
        }
        std::swap(before, current);
    }
    return out;
}

}  // namespace korvath::test
