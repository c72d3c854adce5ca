#include "loft.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "workers.hpp"

namespace korvath {
namespace {

// One profile segment placed at one sample: its two vertices' positions and u, and the
// normal they share.
struct PlacedSegment {
    Vec3 a{0.0f}, b{0.0f};
    Vec3 normal{0.0f};
    float ua = 0.0f, ub = 0.0f;
};

// Segment i of a sample's profile: `p` and `u` point at its point i and that point's u
// (its distance along the profile over u_div).
inline PlacedSegment place_segment(const RoadSample& s, const Vec2* pts, const float* u) {
    const Vec2 p = pts[0], q = pts[1];
    PlacedSegment out;
    out.a = s.pos + p.x * s.left + p.y * s.up;
    out.b = s.pos + q.x * s.left + q.y * s.up;
    const Vec2 d = q - p;
    const Vec3 n = d.y * s.left - d.x * s.up;
    const float inv = 1.0f / glm::length(n);
    out.normal = std::isfinite(inv) && inv > 0.0f ? n * inv : s.up;
    out.ua = u[0];
    out.ub = u[1];
    return out;
}

[[gnu::always_inline]] inline bool has_area(Vec3 a, Vec3 b, Vec3 c) {
    const Vec3 x = glm::cross(b - a, c - a);
    return glm::dot(x, x) > 1e-10f;
}

// How a quad's vertices reach their list: stored (kQuads), or streamed past the caches where
// a long loft writes far more than they hold (a main road's barriers, some 100 MB): a plain
// store first reads every line it writes, half the memory traffic of the loft. kQuads and
// kStreamedQuads write a quad as eleven 16-byte stores (streamed: to a 16-byte boundary),
// kStreamed float by float. Streamed stores are seen by other threads only after an sfence
// (end_streaming).
enum class Store { kStreamed, kStreamedQuads, kQuads };

template <Store kStore>
inline void store_vertex(Vertex* at, const Vertex& v) {
#if defined(__SSE2__)
    if constexpr (kStore == Store::kStreamed) {
        const auto put = [](float* to, float x) { _mm_stream_si32(reinterpret_cast<int*>(to), std::bit_cast<int>(x)); };
        put(&at->pos.x, v.pos.x), put(&at->pos.y, v.pos.y), put(&at->pos.z, v.pos.z);
        put(&at->normal.x, v.normal.x), put(&at->normal.y, v.normal.y), put(&at->normal.z, v.normal.z);
        put(&at->uv.x, v.uv.x), put(&at->uv.y, v.uv.y);
        put(&at->tangent.x, v.tangent.x), put(&at->tangent.y, v.tangent.y), put(&at->tangent.z, v.tangent.z);
        return;
    }
#endif
    *at = v;
}

// A quad's four vertices, 176 bytes, as eleven 16-byte stores to `at` (streamed: at a
// 16-byte boundary): a quarter of the stores of writing them float by float, and no round
// trip of each value through the stack.
template <bool kStreamed>
inline void put_quad_vertices(Vertex* at, const Vertex& a, const Vertex& b, const Vertex& c, const Vertex& d) {
#if defined(__SSE2__)
    float* const f = &at->pos.x;
    const auto put = [f](int k, float x, float y, float z, float w) {
        if constexpr (kStreamed) {
            _mm_stream_ps(f + 4 * k, _mm_setr_ps(x, y, z, w));
        } else {
            _mm_storeu_ps(f + 4 * k, _mm_setr_ps(x, y, z, w));
        }
    };
    put(0, a.pos.x, a.pos.y, a.pos.z, a.normal.x);
    put(1, a.normal.y, a.normal.z, a.uv.x, a.uv.y);
    put(2, a.tangent.x, a.tangent.y, a.tangent.z, b.pos.x);
    put(3, b.pos.y, b.pos.z, b.normal.x, b.normal.y);
    put(4, b.normal.z, b.uv.x, b.uv.y, b.tangent.x);
    put(5, b.tangent.y, b.tangent.z, c.pos.x, c.pos.y);
    put(6, c.pos.z, c.normal.x, c.normal.y, c.normal.z);
    put(7, c.uv.x, c.uv.y, c.tangent.x, c.tangent.y);
    put(8, c.tangent.z, d.pos.x, d.pos.y, d.pos.z);
    put(9, d.normal.x, d.normal.y, d.normal.z, d.uv.x);
    put(10, d.uv.y, d.tangent.x, d.tangent.y, d.tangent.z);
#else
    at[0] = a, at[1] = b, at[2] = c, at[3] = d;
#endif
}

inline void end_streaming() {
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

// The quad between two placed segments: its four corners at q, raised by `steps` (kLifted:
// it has any), first vertex c, and the triangles that have area (as placed), written at t;
// returns past the last index written.
template <bool kLifted, Store kStore>
inline std::uint32_t* put_quad(Vertex* q, std::uint32_t* t, std::uint32_t c, const PlacedSegment& here,
                               const PlacedSegment& next, const RoadSample& s0, const RoadSample& s1, float v0,
                               float v1, [[maybe_unused]] const HeightSteps& steps) {
    // Raised before they are stored: raising the stored vertices read back each height just
    // stored beside its x, a stall of the store's forwarding per vertex that was most of a
    // lifted loft's time.
    const auto raised = [&](Vec3 p) {
        if constexpr (kLifted) return steps.applied(p);
        return p;
    };
    if constexpr (kStore == Store::kStreamedQuads || kStore == Store::kQuads) {
        put_quad_vertices<kStore == Store::kStreamedQuads>(q, Vertex{raised(here.a), here.normal, {here.ua, v0}, s0.tangent},
                                                           Vertex{raised(here.b), here.normal, {here.ub, v0}, s0.tangent},
                                                           Vertex{raised(next.a), next.normal, {next.ua, v1}, s1.tangent},
                                                           Vertex{raised(next.b), next.normal, {next.ub, v1}, s1.tangent});
    } else {
        store_vertex<kStore>(q + 0, Vertex{raised(here.a), here.normal, {here.ua, v0}, s0.tangent});
        store_vertex<kStore>(q + 1, Vertex{raised(here.b), here.normal, {here.ub, v0}, s0.tangent});
        store_vertex<kStore>(q + 2, Vertex{raised(next.a), next.normal, {next.ua, v1}, s1.tangent});
        store_vertex<kStore>(q + 3, Vertex{raised(next.b), next.normal, {next.ub, v1}, s1.tangent});
    }
    if (has_area(here.a, here.b, next.a)) {
        t[0] = c, t[1] = c + 1, t[2] = c + 2;
        t += 3;
    }
    if (has_area(here.b, next.b, next.a)) {
        t[0] = c + 1, t[1] = c + 3, t[2] = c + 2;
        t += 3;
    }
    return t;
}

template <std::size_t P, class F>
MeshData loft_fixed(std::span<const RoadSample> samples, std::span<const std::uint8_t> mask, F&& profile, float u_div,
                    float v_div) {
    return loft_profiles(samples, mask,
                         build_profile_table(samples, [&](std::size_t, const RoadSample& s) -> std::array<Vec2, P> {
                             return profile(s.width);
                         }),
                         u_div, v_div);
}

// The pit profiles of the left side, or their mirror for the right side.
template <std::size_t P>
std::array<Vec2, P> pit_side(std::array<Vec2, P> left, bool right_side) {
    if (right_side) mirror_profile_in_place(left);
    return left;
}

}  // namespace

void for_each_loft_run(Workers* workers, std::size_t n, std::size_t run, LoftRunBody body, void* context) {
    const std::size_t runs = (n + run - 1) / run;
    if (workers == nullptr || workers->helpers() == 0 || runs < 2) {
        body(context, 0, n);
        return;
    }
    workers->for_each_index(runs, [&](std::size_t r) { body(context, r * run, std::min(n, (r + 1) * run)); });
}

std::vector<Vec2> mirror_profile(std::span<const Vec2> points, bool mirrored) {
    std::vector<Vec2> out(points.begin(), points.end());
    if (mirrored) mirror_profile_in_place(out);
    return out;
}

MeshData loft_profiles(std::span<const RoadSample> samples, std::span<const std::uint8_t> mask,
                       const ProfileTable& profiles, float u_div, float v_div, MeshData onto, Workers* workers,
                       const HeightSteps& steps) {
    if (profiles.points < 2) return onto;
    assert(profiles.xy.size() >= samples.size() * profiles.points && "one profile per sample");
    const std::size_t n = std::min(samples.size(), profiles.xy.size() / profiles.points);
    return loft_profile_points(samples.first(n), mask, profiles.xy.data(), profiles.points, u_div, v_div,
                               std::move(onto), workers, steps);
}

MeshData loft_profile_points(std::span<const RoadSample> samples, std::span<const std::uint8_t> mask, const Vec2* xy,
                             std::size_t pts, float u_div, float v_div, MeshData onto, Workers* workers,
                             const HeightSteps& steps) {
    MeshData mesh = std::move(onto);
    if (pts < 2) return mesh;
    const std::size_t n = samples.size();
    if (n < 2) return mesh;
    const std::size_t stretches = std::min(n - 1, mask.size());
    const std::size_t run = loft_run_stretches(pts);
    const bool lifted = steps.count != 0;

    // Per point of each sample's profile its u, the distance along the profile from its
    // first point over u_div, and per sample its v: worked out once, though every point
    // but the ends serves two segments and every sample all of them; only at the ends of
    // set stretches, the only samples read (the others are left unwritten).
    const std::unique_ptr<float[]> uv = std::make_unique_for_overwrite<float[]>(n * (pts + 1));
    float* const u = uv.get();
    float* const v = u + n * pts;
    const auto set = [&](std::size_t j) { return j < stretches && mask[j] != 0; };
    for_each_loft_run(workers, n, run, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t j = lo; j < hi; ++j) {
            if (!set(j) && !(j > 0 && set(j - 1))) continue;
            const Vec2* p = &xy[j * pts];
            float* uj = &u[j * pts];
            float dist = 0.0f;
            uj[0] = dist / u_div;
            for (std::size_t k = 1; k < pts; ++k) {
                dist = dist + glm::length(p[k] - p[k - 1]);
                uj[k] = dist / u_div;
            }
            v[j] = samples[j].s / v_div;
        }
    });

    std::size_t lofted = 0;
    for (std::size_t j = 0; j < stretches; ++j) lofted += mask[j] != 0;

    // A long loft on a pool: runs of stretches lofted side by side, their vertices straight
    // into the places the loop below would append them at (a segment's block holds its
    // stretches in order), their indices into one list of room for all, each run and
    // segment in its own part of it, put together after. A quad reads only its two samples,
    // so where the runs are cut changes no byte.
    const std::size_t runs = (stretches + run - 1) / run;
    if (workers != nullptr && workers->helpers() > 0 && runs >= 2) {
        std::vector<std::size_t> before(runs + 1, 0);  // set stretches before each run
        for (std::size_t r = 0; r < runs; ++r) {
            std::size_t count = 0;
            for (std::size_t j = r * run; j < std::min(stretches, (r + 1) * run); ++j) count += mask[j] != 0;
            before[r + 1] = before[r] + count;
        }
        const std::size_t segments = pts - 1;
        const std::size_t base = mesh.vertices.size();
        mesh.vertices.resize(base + 4 * segments * lofted);  // left unfilled (VertexList): every quad is written below
        Vertex* const out = mesh.vertices.data();
        // Run r's indices for segment i start at 6 (segments before[r] + i (before[r + 1] -
        // before[r])), its most; `ends` says where each one stops.
        const std::unique_ptr<std::uint32_t[]> room = std::make_unique_for_overwrite<std::uint32_t[]>(6 * segments * lofted);
        std::vector<std::size_t> ends(runs * segments, 0);
        // Every quad starts 176 bytes after the one before it: all are aligned as the first.
        const bool aligned = reinterpret_cast<std::uintptr_t>(out + base) % 16 == 0;
        const auto loft_run = [&]<bool kLifted, Store kStore>(std::size_t r) {
            const std::size_t set_here = before[r + 1] - before[r];
            const std::size_t j0 = r * run, j1 = std::min(stretches, (r + 1) * run);
            for (std::size_t i = 0; i < segments; ++i) {
                std::uint32_t* const first = room.get() + 6 * (segments * before[r] + i * set_here);
                std::uint32_t* t = first;
                std::size_t c = base + 4 * (i * lofted + before[r]);
                PlacedSegment here;
                std::size_t here_at = n;
                for (std::size_t j = j0; j < j1; ++j) {
                    if (mask[j] == 0) continue;
                    if (here_at != j) here = place_segment(samples[j], &xy[j * pts + i], &u[j * pts + i]);
                    const PlacedSegment next = place_segment(samples[j + 1], &xy[(j + 1) * pts + i], &u[(j + 1) * pts + i]);
                    t = put_quad<kLifted, kStore>(out + c, t, static_cast<std::uint32_t>(c), here, next, samples[j],
                                                  samples[j + 1], v[j], v[j + 1], steps);
                    c += 4;
                    here = next;
                    here_at = j + 1;
                }
                ends[r * segments + i] = static_cast<std::size_t>(t - first);
            }
            end_streaming();
        };
        workers->for_each_index(runs, [&](std::size_t r) {
            if (lifted) {
                aligned ? loft_run.operator()<true, Store::kStreamedQuads>(r) : loft_run.operator()<true, Store::kStreamed>(r);
            } else {
                aligned ? loft_run.operator()<false, Store::kStreamedQuads>(r) : loft_run.operator()<false, Store::kStreamed>(r);
            }
        });
        std::size_t indices = 0;
        for (const std::size_t e : ends) indices += e;
        mesh.indices.reserve(mesh.indices.size() + indices);
        for (std::size_t i = 0; i < segments; ++i) {
            for (std::size_t r = 0; r < runs; ++r) {
                const std::uint32_t* const first = room.get() + 6 * (segments * before[r] + i * (before[r + 1] - before[r]));
                mesh.indices.insert(mesh.indices.end(), first, first + ends[r * segments + i]);
            }
        }
        return mesh;
    }
    // The vertices written straight into their places (the list is left unfilled: every quad
    // is written), the indices appended in blocks through a small buffer: element-wise
    // appends or a zero-filled resize cost more than the geometry, and this loop is the main
    // cost of every road rebuild.
    const std::size_t base = mesh.vertices.size();
    mesh.vertices.reserve(base + 4 * (pts - 1) * lofted);  // exactly: a resize alone may double the room
    mesh.vertices.resize(base + 4 * (pts - 1) * lofted);
    Vertex* const out = mesh.vertices.data();
    mesh.indices.reserve(mesh.indices.size() + 6 * (pts - 1) * lofted);
    constexpr std::size_t kBlockQuads = 64;
    std::array<std::uint32_t, 6 * kBlockQuads> ibuf;
    std::size_t in = 0;
    const auto flush = [&] {
        mesh.indices.insert(mesh.indices.end(), ibuf.begin(), ibuf.begin() + static_cast<std::ptrdiff_t>(in));
        in = 0;
    };
    const auto loft_all = [&]<bool kLifted>() {
        std::size_t c = base;
        for (std::size_t i = 0; i + 1 < pts; ++i) {
            // Consecutive stretches share a sample: its placed segment is carried over.
            PlacedSegment here;
            std::size_t here_at = n;  // the sample `here` was placed at; n: none yet
            for (std::size_t j = 0; j < stretches; ++j) {
                if (mask[j] == 0) continue;
                if (here_at != j) here = place_segment(samples[j], &xy[j * pts + i], &u[j * pts + i]);
                const PlacedSegment next = place_segment(samples[j + 1], &xy[(j + 1) * pts + i], &u[(j + 1) * pts + i]);
                if (in + 6 > ibuf.size()) flush();
                const std::uint32_t* t = put_quad<kLifted, Store::kQuads>(out + c, &ibuf[in], static_cast<std::uint32_t>(c),
                                                                          here, next, samples[j], samples[j + 1], v[j],
                                                                          v[j + 1], steps);
                c += 4;
                in = static_cast<std::size_t>(t - ibuf.data());
                here = next;
                here_at = j + 1;
            }
        }
    };
    lifted ? loft_all.operator()<true>() : loft_all.operator()<false>();
    flush();
    return mesh;
}

MeshData loft_profiles_preview(std::span<const RoadSample> samples, std::span<const std::uint8_t> mask, float u_div,
                               float v_div) {
    return loft_fixed<2>(samples, mask, [](float w) {
        return std::array<Vec2, 2>{Vec2{w / 2.0f, 0.08f}, Vec2{-w / 2.0f, 0.08f}};
    }, u_div, v_div);
}

MeshData loft_profiles_bridge(std::span<const RoadSample> samples, std::span<const std::uint8_t> mask, float u_div,
                              float v_div) {
    return loft_fixed<4>(samples, mask, [](float w) {
        const float x = w * 0.5f + 1.0f + 0.3f;
        return std::array<Vec2, 4>{Vec2{-x, -0.05f}, Vec2{-x, -1.2f}, Vec2{x, -1.2f}, Vec2{x, -0.05f}};
    }, u_div, v_div);
}

MeshData loft_profiles_pit_strip(std::span<const RoadSample> samples, std::span<const std::uint8_t> mask,
                                 bool right_side, float u_div, float v_div) {
    return loft_fixed<2>(samples, mask, [right_side](float w) {
        const float edge = w * 0.5f;
        return pit_side<2>({Vec2{edge + 1.4f, 0.012f}, Vec2{edge, 0.012f}}, right_side);
    }, u_div, v_div);
}

MeshData loft_profiles_pit_wall(std::span<const RoadSample> samples, std::span<const std::uint8_t> mask,
                                bool right_side, float u_div, float v_div) {
    return loft_fixed<4>(samples, mask, [right_side](float w) {
        const float inner = w * 0.5f + 1.4f;
        const float outer = inner + 0.4f;
        return pit_side<4>({Vec2{outer, -0.3f}, Vec2{outer, 1.1f}, Vec2{inner, 1.1f}, Vec2{inner, -0.3f}},
                           right_side);
    }, u_div, v_div);
}

MeshData loft_profiles_pit_fence(std::span<const RoadSample> samples, std::span<const std::uint8_t> mask,
                                 bool right_side, float u_div, float v_div) {
    return loft_fixed<4>(samples, mask, [right_side](float w) {
        const float inner = w * 0.5f + 1.4f + 0.2f;
        const float outer = inner + 0.03f;
        return pit_side<4>({Vec2{outer, 1.1f}, Vec2{outer, 3.5f}, Vec2{inner, 3.5f}, Vec2{inner, 1.1f}},
                           right_side);
    }, u_div, v_div);
}

}  // namespace korvath
