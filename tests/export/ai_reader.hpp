#pragma once
// A small reader of AI line files for tests: parses a whole file and checks what every
// file must hold: version 7, ids 0 ... n - 1, distances that add up the steps between the
// points, n extra records, the grid's fixed fields, its extremes and cell counts worked out
// in double from the points, min(n, 10) distinct ids in range per cell, and nothing after
// the last cell. Also the brute-force nearest-ten search the grid is checked against.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "result.hpp"
#include "vec.hpp"

namespace korvath::test {

struct ReadAiPoint {
    Vec3 pos{0.0f};
    float distance = 0.0f;
    std::array<float, 18> extra{};  // speed, gas, brake, lateral g, radius, side left,
                                    // side right, camber, turn, normal xyz, step,
                                    // forward xyz, 0, grade
    float speed() const { return extra[0]; }
    float gas() const { return extra[1]; }
    float brake() const { return extra[2]; }
    float side_left() const { return extra[5]; }
    float side_right() const { return extra[6]; }
    float step() const { return extra[12]; }
    Vec3 forward() const { return {extra[13], extra[14], extra[15]}; }
};

struct ReadAi {
    std::vector<ReadAiPoint> points;
    float x1 = 0.0f, z1 = 0.0f, x0 = 0.0f, z0 = 0.0f;
    std::uint32_t nx = 0, nz = 0;
    std::vector<std::vector<std::int32_t>> cells;  // column by column: cells[c * nz + r]

    const std::vector<std::int32_t>& cell(std::uint32_t c, std::uint32_t r) const { return cells[c * nz + r]; }
    // Centre of cell (c, r) in the ground plane, in double as the writer places it.
    double centre_x(std::uint32_t c) const { return double{x0} + (c + 0.5) * 10.0; }
    double centre_z(std::uint32_t r) const { return double{z0} + (r + 0.5) * 10.0; }
};

// The k ids nearest to (x, z) in the ground plane by measuring every point, ordered by
// (squared distance, id); points with a NaN coordinate come last.
inline std::vector<std::int32_t> brute_force_nearest(std::span<const Vec3> points, double x, double z,
                                                     std::size_t k) {
    thread_local std::vector<std::pair<double, std::int32_t>> all;  // kept: called once per cell
    all.resize(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        const double dx = points[i].x - x, dz = points[i].z - z;
        double d = dx * dx + dz * dz;
        if (std::isnan(d)) d = std::numeric_limits<double>::infinity();
        all[i] = {d, static_cast<std::int32_t>(i)};
    }
    k = std::min(k, all.size());
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k), all.end());
    std::vector<std::int32_t> ids(k);
    for (std::size_t i = 0; i < k; ++i) ids[i] = all[i].second;
    return ids;
}

namespace ai_detail {

class Cursor {
public:
    explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    template <class T>
    bool get(T& out, const char* what) {
        if (!error.empty()) return false;
        if (sizeof(T) > bytes_.size() - at) {
            error = fmt::format("ai file ends at byte {} while reading {}", bytes_.size(), what);
            return false;
        }
        std::memcpy(&out, bytes_.data() + at, sizeof(T));
        at += sizeof(T);
        return true;
    }
    std::size_t left() const { return bytes_.size() - at; }
    std::size_t at = 0;
    std::string error;

private:
    std::span<const std::uint8_t> bytes_;
};

}  // namespace ai_detail

inline Result<ReadAi> read_ai(std::span<const std::uint8_t> bytes) {
    ai_detail::Cursor in(bytes);
    ReadAi out;
    const auto bad = [&](std::string what) -> Result<ReadAi> {
        return Error{in.error.empty() ? std::move(what) : in.error};
    };
    std::int32_t head[4];
    for (auto& v : head) in.get(v, "the header");
    if (!in.error.empty()) return bad("");
    if (head[0] != 7) return bad(fmt::format("version {}", head[0]));
    if (head[1] < 0 || head[2] != 0 || head[3] != 0) return bad("header fields");
    const auto n = static_cast<std::uint32_t>(head[1]);
    if (std::uint64_t{n} * 92 > in.left()) return bad(fmt::format("{} points do not fit", n));
    out.points.resize(n);
    double distance = 0.0;
    for (std::uint32_t i = 0; i < n; ++i) {
        ReadAiPoint& p = out.points[i];
        std::int32_t id = -1;
        in.get(p.pos.x, "a point");
        in.get(p.pos.y, "a point");
        in.get(p.pos.z, "a point");
        in.get(p.distance, "a point");
        in.get(id, "a point");
        if (id != static_cast<std::int32_t>(i)) return bad(fmt::format("point {} has id {}", i, id));
        if (i > 0) distance += glm::length(p.pos - out.points[i - 1].pos);
        const bool both_nan = std::isnan(distance) && std::isnan(p.distance);
        if (!both_nan && !(std::fabs(p.distance - distance) <= 1e-3 + 1e-6 * std::fabs(distance))) {
            return bad(fmt::format("point {} at distance {} instead of {}", i, p.distance, distance));
        }
    }
    std::int32_t extras = -1;
    in.get(extras, "the extras count");
    if (extras != static_cast<std::int32_t>(n)) return bad(fmt::format("{} extras for {} points", extras, n));
    for (ReadAiPoint& p : out.points) {
        for (float& v : p.extra) in.get(v, "the extras");
    }

    std::int32_t one = 0, per_cell = 0, nx = 0;
    float y1 = 1.0f, y0 = 1.0f, cell = 0.0f;
    in.get(one, "the grid");
    in.get(out.x1, "the grid");
    in.get(y1, "the grid");
    in.get(out.z1, "the grid");
    in.get(out.x0, "the grid");
    in.get(y0, "the grid");
    in.get(out.z0, "the grid");
    in.get(per_cell, "the grid");
    in.get(cell, "the grid");
    in.get(nx, "the grid");
    if (!in.error.empty()) return bad("");
    if (one != 1 || y1 != 0.0f || y0 != 0.0f || per_cell != 10 || cell != 10.0f) return bad("grid header fields");

    // The extremes and counts the writer must have found, in double.
    double lo_x = std::numeric_limits<float>::max(), lo_z = lo_x, hi_x = -lo_x, hi_z = -lo_x;
    std::vector<Vec3> positions;
    for (const ReadAiPoint& p : out.points) {
        positions.push_back(p.pos);
        if (std::isnan(p.pos.x) || std::isnan(p.pos.z)) continue;
        lo_x = std::min(lo_x, double{p.pos.x});
        hi_x = std::max(hi_x, double{p.pos.x});
        lo_z = std::min(lo_z, double{p.pos.z});
        hi_z = std::max(hi_z, double{p.pos.z});
    }
    if (n > 0) {
        lo_x -= 350.0;
        lo_z -= 350.0;
        hi_x += 350.0;
        hi_z += 350.0;
    }
    if (out.x1 != static_cast<float>(hi_x) || out.x0 != static_cast<float>(lo_x) ||
        out.z1 != static_cast<float>(hi_z) || out.z0 != static_cast<float>(lo_z)) {
        return bad("grid extremes");
    }
    const auto cells_of = [](double span) { return span > 0.0 ? static_cast<std::uint32_t>(std::floor(span / 10.0)) : 0u; };
    if (nx < 0 || static_cast<std::uint32_t>(nx) != cells_of(hi_x - lo_x)) return bad(fmt::format("grid nx {}", nx));
    out.nx = static_cast<std::uint32_t>(nx);
    out.nz = out.nx == 0 ? 0 : cells_of(hi_z - lo_z);
    const std::uint32_t k = std::min<std::uint32_t>(n, 10);
    out.cells.reserve(std::uint64_t{out.nx} * out.nz);
    for (std::uint32_t c = 0; c < out.nx; ++c) {
        std::int32_t nz = -1;
        in.get(nz, "a column");
        if (nz != static_cast<std::int32_t>(out.nz)) return bad(fmt::format("column {} has {} rows", c, nz));
        for (std::uint32_t r = 0; r < out.nz; ++r) {
            std::int32_t count = -1;
            in.get(count, "a cell");
            if (count != static_cast<std::int32_t>(k)) return bad(fmt::format("cell {} {} lists {}", c, r, count));
            std::vector<std::int32_t> ids(k);
            for (auto& id : ids) {
                in.get(id, "a cell");
                if (id < 0 || id >= static_cast<std::int32_t>(n)) return bad(fmt::format("cell {} {} lists id {}", c, r, id));
            }
            std::vector<std::int32_t> sorted = ids;
            std::sort(sorted.begin(), sorted.end());
            if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return bad("an id twice in a cell");
            out.cells.push_back(std::move(ids));
        }
    }
    if (!in.error.empty()) return bad("");
    if (in.left() != 0) return bad(fmt::format("{} bytes after the last cell", in.left()));
    return out;
}

}  // namespace korvath::test
