// The AI lane files must be the same bytes on one thread and on several, whichever vectors
// the grid's search takes. The bytes make a lap (a sampled road through control points, or
// samples given one by one), damage it (odd widths, positions that are not numbers, points
// piled onto one spot, far moves, doubled samples) and add a pit road either side or against
// the lap. Any difference, crash or undefined behaviour halts the run.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <span>
#include <vector>

#include "doc.hpp"
#include "export/ai.hpp"
#include "fuzz_entry_points.hpp"
#include "result.hpp"
#include "road.hpp"
#include "workers.hpp"

namespace {

using namespace korvath;

// Reads the input front to back; past its end every read gives 0.
class Bytes {
public:
    Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    std::uint8_t u8() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint16_t u16() { return std::uint16_t(u8() | (u8() << 8)); }
    std::int16_t i16() { return std::int16_t(u16()); }
    template <class T, std::size_t N>
    T pick(const std::array<T, N>& table) { return table[u8() % N]; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

constexpr std::array<float, 16> kWidths = {12.0f, 8.0f, 20.0f, 0.0f,   -0.0f,   kNaN,   -kNaN,   kInf,
                                           -kInf, -6.0f, 1e-30f, 1e-3f, 1e6f, 3.4e38f, 0.5f, 60.0f};
constexpr std::array<float, 10> kRadii = {400.0f, 150.0f, 40.0f, 8.0f, 1.0f, 0.01f, 900.0f, 1600.0f, 3000.0f, 250.0f};
// Where the lap sits: at home, or far out, where floats are coarse.
constexpr std::array<float, 10> kCentres = {0.0f, 0.0f, 0.0f, 1e3f, -2.5e4f, 1e5f, 1e6f, -5e6f, 3e7f, 1e9f};
constexpr std::array<float, 12> kOffsets = {15.0f, -15.0f, 6.0f, -6.0f, 0.0f, 30.0f, -30.0f, 0.3f, 1e3f, kNaN, 200.0f, -2.0f};

// A closed or open road through control points around a ring, sampled every metre.
std::vector<RoadSample> sampled_lap(Bytes& in, bool closed) {
    const std::size_t count = 3 + in.u8() % 120;
    const float radius = in.pick(kRadii);
    const float wobble = radius * float(in.u8()) / 512.0f;
    const float cx = in.pick(kCentres);
    const float cz = in.pick(kCentres);
    const float width = in.pick(kWidths);
    const float arc = closed ? 1.0f : float(64 + in.u8()) / 320.0f;
    Road road;
    road.closed = closed;
    std::uint32_t lcg = in.u16() * 2654435761u + 1u;
    for (std::size_t i = 0; i < count; ++i) {
        lcg = lcg * 1664525u + 1013904223u;
        const float dr = wobble * (float(lcg >> 24) / 128.0f - 1.0f);
        const float dy = float(std::int8_t(lcg >> 16)) / 16.0f;
        const float a = 6.2831855f * arc * float(i) / float(count);
        const float r = radius + dr;
        road.points.push_back(CtrlPt{{cx + r * std::cos(a), dy, cz + r * std::sin(a)}, width, float(std::int8_t(lcg >> 8)) / 8.0f,
                                     std::nullopt});
    }
    std::vector<RoadSample> samples = sample_road_by_arc_length(road, 1.0f);
    // The racing line's cost grows with the lap; a longer one adds nothing a short one lacks.
    if (samples.size() > 3000) samples.resize(3000);
    return samples;
}

// Samples given one by one on a coarse lattice: tiny counts, repeats, zig-zags.
std::vector<RoadSample> raw_lap(Bytes& in) {
    const std::size_t count = in.u8() % 64;
    const float step = std::array<float, 6>{1.0f, 0.25f, 4.0f, 1e-3f, 40.0f, 0.0f}[in.u8() % 6];
    const float cx = in.pick(kCentres);
    std::vector<RoadSample> samples(count);
    float s = 0.0f;
    for (std::size_t i = 0; i < count; ++i) {
        RoadSample& r = samples[i];
        r.point = i;
        r.pos = {cx + step * float(in.i16() % 512), float(std::int8_t(in.u8())) * 0.1f, step * float(in.i16() % 512)};
        r.width = in.pick(kWidths);
        if (i > 0) {
            const Vec3 d = r.pos - samples[i - 1].pos;
            const float len = glm::length(d);
            s += len;
            if (len > 0.0f) r.tangent = d / len;
            r.left = {-r.tangent.z, 0.0f, r.tangent.x};
        }
        r.s = s;
    }
    return samples;
}

// Damage in place: what a damaged project or an odd drawing can hand the export.
void damage(Bytes& in, std::vector<RoadSample>& samples, int edits) {
    for (int e = 0; e < edits && !in.empty() && !samples.empty(); ++e) {
        const std::uint8_t op = in.u8();
        const std::size_t at = in.u16() % samples.size();
        const std::size_t len = std::min<std::size_t>(1 + in.u8() * (op >> 4), samples.size() - at);
        switch (op % 9) {
        case 0:  // odd widths over a stretch
        {
            const float w = in.pick(kWidths);
            for (std::size_t i = at; i < at + len; ++i) samples[i].width = w;
            break;
        }
        case 1:  // a stretch piled onto one spot
            for (std::size_t i = at + 1; i < at + len; ++i) samples[i].pos = samples[at].pos;
            break;
        case 2:  // a position that is not a number
        {
            const int axis = in.u8() % 3;
            samples[at].pos[axis] = (in.u8() & 1) ? kNaN : kInf;
            break;
        }
        case 3:  // a stretch moved far away
        {
            const float by = in.pick(kCentres) + float(in.i16());
            for (std::size_t i = at; i < at + len; ++i) samples[i].pos.x += by;
            break;
        }
        case 4:  // a sample doubled
            if (samples.size() < 20000) samples.insert(samples.begin() + std::ptrdiff_t(at), samples[at]);
            break;
        case 5:  // frames that are not unit
            samples[at].left = (in.u8() & 1) ? Vec3{0.0f} : Vec3{kNaN, 0.0f, kNaN};
            samples[at].tangent = Vec3{0.0f};
            break;
        case 6:  // a stretch nudged sideways by a little
        {
            const float by = float(in.i16()) / 4096.0f;
            for (std::size_t i = at; i < at + len; ++i) samples[i].pos += by * samples[i].left;
            break;
        }
        case 7:  // lengths along the road that go back or are not numbers
            samples[at].s = (in.u8() & 1) ? kNaN : -samples[at].s;
            break;
        default:  // cut short
            samples.resize(at + 1);
            break;
        }
    }
}

std::vector<RoadSample> pit_road(Bytes& in, const std::vector<RoadSample>& lap) {
    if (lap.empty()) return {};
    const std::uint8_t how = in.u8();
    std::vector<RoadSample> pit;
    if ((how & 7) == 7) {
        // A few samples of their own.
        pit = raw_lap(in);
    } else {
        const std::size_t from = in.u16() % lap.size();
        std::size_t to = from + in.u16() % 2000;
        const float by = in.pick(kOffsets);
        const float width = in.pick(kWidths);
        for (std::size_t i = from; i < to && pit.size() < 4000; ++i) {
            RoadSample s = lap[i % lap.size()];
            s.pos += by * s.left;
            if (how & 8) s.width = width;
            pit.push_back(s);
        }
    }
    if (how & 16) pit = reverse_road_samples(pit);
    damage(in, pit, (how >> 5) & 3);
    return pit;
}

bool same(const Result<std::vector<std::uint8_t>>& a, const Result<std::vector<std::uint8_t>>& b, const char* what) {
    if (bool(a) != bool(b) || (!a && a.error() != b.error()) || (a && *a != *b)) {
        if (a && b) {
            const auto d = std::mismatch(a->begin(), a->end(), b->begin(), b->end());
            std::fprintf(stderr, "%s: %zu and %zu bytes, differing from byte %td\n", what, a->size(), b->size(),
                         d.first - a->begin());
        } else {
            std::fprintf(stderr, "%s: one failed and the other not, or with another message\n", what);
        }
        return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Workers none(0);
    static Workers several(3);
    Bytes in(data, size);
    const std::uint8_t flags = in.u8();
    const bool closed = flags & 1;
    const bool pit_lane = flags & 2;
    std::vector<RoadSample> lap = (flags & 4) ? raw_lap(in) : sampled_lap(in, closed);
    damage(in, lap, in.u8() % 8);
    const std::vector<RoadSample> pit = pit_lane ? pit_road(in, lap) : std::vector<RoadSample>{};

    const unsigned bits = std::array<unsigned, 4>{512, 512, 256, 128}[(flags >> 4) & 3];
    set_ai_grid_vector_bits(bits);

    const auto build = [&](Workers& w) {
        return pit_lane ? build_pit_lane_ai(lap, closed, pit, w) : build_fast_lane_ai(lap, closed, w);
    };
    const bool ok = same(build(none), build(several), "one thread and several");
    static const bool verbose = std::getenv("KORVATH_FUZZ_VERBOSE") != nullptr;
    if (!ok || verbose) {
        std::fprintf(stderr, "lap %zu samples (%s), pit %zu, bits %u\n", lap.size(), closed ? "closed" : "open", pit.size(),
                     bits);
        if (!ok) std::abort();
    }
    return 0;
}
