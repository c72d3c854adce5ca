#include "export/track_images.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "export/dds.hpp"
#include "numeric.hpp"

namespace korvath {
namespace {

constexpr float kOutlineHalfWidth = 1.5f;
constexpr std::uint32_t kMaxMapSide = 4096;

// The whole part of a non-negative pixel coordinate, as an index held to `limit`.
std::uint32_t pixel_index(float v, std::uint32_t limit) {
    const auto i = saturating_cast<std::uint64_t>(v);
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(i, limit));
}

// Extremes and mean height of the samples with a finite position; all zero without any.
struct LapBox {
    float min_x = 0.0f, max_x = 0.0f, min_z = 0.0f, max_z = 0.0f, mean_y = 0.0f;
};

bool finite(Vec3 p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }

LapBox lap_box(std::span<const RoadSample> lap) {
    LapBox box;
    bool any = false;
    double sum_y = 0.0;
    std::size_t count = 0;
    for (const RoadSample& s : lap) {
        if (!finite(s.pos)) continue;
        if (!any) {
            box.min_x = box.max_x = s.pos.x;
            box.min_z = box.max_z = s.pos.z;
            any = true;
        }
        box.min_x = std::min(box.min_x, s.pos.x);
        box.max_x = std::max(box.max_x, s.pos.x);
        box.min_z = std::min(box.min_z, s.pos.z);
        box.max_z = std::max(box.max_z, s.pos.z);
        sum_y += s.pos.y;
        ++count;
    }
    if (count > 0) box.mean_y = static_cast<float>(sum_y / static_cast<double>(count));
    return box;
}

// ---------------------------------------------------------------------------------------
// The preview camera: a right-handed look-at from the eye towards the target with world up,
// a 36 degree vertical field of view at the aspect 710 : 400.

constexpr Vec3 kEyeDirection{0.47551644f, 0.5591929f, 0.67910784f};  // 34 degrees up, south-east
constexpr float kFocalX = 1.7339061f;
constexpr float kFocalY = 3.0776834f;
constexpr float kNearShare = 0.02f;  // of the camera distance
constexpr Vec3 kLight{0.28221628f, 0.94072086f, 0.18814418f};
constexpr Vec3 kHaze{0.74f, 0.83f, 0.93f};

struct PreviewCamera {
    Vec3 eye{0.0f};
    Vec3 side{1.0f, 0.0f, 0.0f}, up{0.0f, 1.0f, 0.0f}, forward{0.0f, 0.0f, -1.0f};
    float distance = 1.0f;

    // (clip x, clip y, clip w): w is the depth along the view direction.
    Vec3 clip(Vec3 p) const {
        const Vec3 v = p - eye;
        return {kFocalX * glm::dot(side, v), kFocalY * glm::dot(up, v), glm::dot(forward, v)};
    }
};

PreviewCamera preview_camera(Vec3 target, float distance) {
    PreviewCamera c;
    c.distance = distance;
    c.eye = target + distance * kEyeDirection;
    c.forward = glm::normalize(target - c.eye);
    c.side = glm::normalize(glm::cross(c.forward, Vec3(0.0f, 1.0f, 0.0f)));
    c.up = glm::cross(c.side, c.forward);
    return c;
}

// Screen x, y (pixels of the drawn image) and clip w of each vertex, as
// ((clip x / w + 1) / 2) x width and ((1 - clip y / w) / 2) x height. Four vertices at a
// time where SSE is at hand: the same operations in the same order, so the same floats.
void project_vertices(const PreviewCamera& camera, std::span<const Vertex> vertices, float* sx, float* sy,
                      float* sw) {
    constexpr float fw = static_cast<float>(kPreviewDrawWidth), fh = static_cast<float>(kPreviewDrawHeight);
    const std::size_t n = vertices.size();
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128 ex = _mm_set1_ps(camera.eye.x), ey = _mm_set1_ps(camera.eye.y), ez = _mm_set1_ps(camera.eye.z);
    const auto dot = [&](Vec3 axis, __m128 vx, __m128 vy, __m128 vz) {
        return _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_set1_ps(axis.x), vx), _mm_mul_ps(_mm_set1_ps(axis.y), vy)),
                          _mm_mul_ps(_mm_set1_ps(axis.z), vz));
    };
    const __m128 one = _mm_set1_ps(1.0f), half = _mm_set1_ps(0.5f);
    for (; i + 4 <= n; i += 4) {
        const Vertex* v = vertices.data() + i;
        const __m128 vx = _mm_sub_ps(_mm_setr_ps(v[0].pos.x, v[1].pos.x, v[2].pos.x, v[3].pos.x), ex);
        const __m128 vy = _mm_sub_ps(_mm_setr_ps(v[0].pos.y, v[1].pos.y, v[2].pos.y, v[3].pos.y), ey);
        const __m128 vz = _mm_sub_ps(_mm_setr_ps(v[0].pos.z, v[1].pos.z, v[2].pos.z, v[3].pos.z), ez);
        const __m128 cx = _mm_mul_ps(_mm_set1_ps(kFocalX), dot(camera.side, vx, vy, vz));
        const __m128 cy = _mm_mul_ps(_mm_set1_ps(kFocalY), dot(camera.up, vx, vy, vz));
        const __m128 cw = dot(camera.forward, vx, vy, vz);
        _mm_storeu_ps(sx + i, _mm_mul_ps(_mm_mul_ps(_mm_add_ps(_mm_div_ps(cx, cw), one), half), _mm_set1_ps(fw)));
        _mm_storeu_ps(sy + i, _mm_mul_ps(_mm_mul_ps(_mm_sub_ps(one, _mm_div_ps(cy, cw)), half), _mm_set1_ps(fh)));
        _mm_storeu_ps(sw + i, cw);
    }
#endif
    for (; i < n; ++i) {
        const Vec3 c = camera.clip(vertices[i].pos);
        sx[i] = (c.x / c.z + 1.0f) * 0.5f * fw;
        sy[i] = (1.0f - c.y / c.z) * 0.5f * fh;
        sw[i] = c.z;
    }
}

}  // namespace

Rgba8Image draw_polyline_rgba(std::span<const Vec2> points, std::uint32_t width, std::uint32_t height,
                              float half_width) {
    Rgba8Image canvas = filled_image(width, height, 255, 255, 255, 0);
    if (points.size() < 2) return canvas;
    const float h = half_width;
    const float reach = h + 0.5f;
    for (std::size_t i = 0; i + 1 < points.size(); ++i) {
        const Vec2 p0 = points[i], p1 = points[i + 1];
        if (!std::isfinite(p0.x) || !std::isfinite(p0.y) || !std::isfinite(p1.x) || !std::isfinite(p1.y)) continue;
        // A line wider than the canvas (a damaged width) gives every pixel alpha 255 from this
        // segment on; drawing every further segment over the whole canvas would take segments
        // x pixels. The farthest pixel centre is no farther from the segment than from p0 (a
        // pixel of margin covers rounding).
        float farthest = 0.0f;
        for (const Vec2 corner : {Vec2{0.0f, 0.0f}, Vec2{static_cast<float>(width), 0.0f},
                                  Vec2{0.0f, static_cast<float>(height)},
                                  Vec2{static_cast<float>(width), static_cast<float>(height)}}) {
            farthest = std::max(farthest, glm::length(corner - p0));
        }
        if (farthest + 2.0f <= reach) {
            for (std::size_t k = 3; k < canvas.pixels.size(); k += 4) canvas.pixels[k] = 255;
            return canvas;
        }
        const std::uint32_t r0 = pixel_index(std::max(0.0f, std::min(p0.y, p1.y) - h - 1.0f), height);
        const std::uint32_t r1 = pixel_index(std::max(0.0f, std::max(p0.y, p1.y) + h + 1.0f), height);
        const std::uint32_t c0 = pixel_index(std::max(0.0f, std::min(p0.x, p1.x) - h - 1.0f), width);
        const std::uint32_t c1 = pixel_index(std::max(0.0f, std::max(p0.x, p1.x) + h + 1.0f), width);
        const Vec2 d = p1 - p0;
        const float length2 = glm::dot(d, d);
        for (std::uint32_t r = r0; r < r1; ++r) {
            std::uint8_t* row = canvas.pixels.data() + std::size_t{r} * width * 4;
            for (std::uint32_t c = c0; c < c1; ++c) {
                const Vec2 centre{static_cast<float>(c) + 0.5f, static_cast<float>(r) + 0.5f};
                float distance;
                if (length2 > 0.0f) {
                    const float t = clamp_lenient(glm::dot(centre - p0, d) / length2, 0.0f, 1.0f);
                    distance = glm::length(centre - (p0 + t * d));
                } else {
                    distance = glm::length(centre - p0);
                }
                const auto coverage = static_cast<std::uint8_t>(clamp_lenient(reach - distance, 0.0f, 1.0f) * 255.0f);
                std::uint8_t& alpha = row[std::size_t{c} * 4 + 3];
                alpha = std::max(alpha, coverage);
            }
        }
    }
    return canvas;
}

Rgba8Image render_map_png(std::span<const RoadSample> lap, const MapParams& params) {
    std::vector<Vec2> points;
    points.reserve(lap.size());
    float widest = 0.0f;
    for (const RoadSample& s : lap) {
        points.emplace_back((s.pos.x + params.x_offset) / params.scale, (s.pos.z + params.z_offset) / params.scale);
        // A damaged width that is not finite is passed over: an infinite one would make every
        // segment cover, and scan, the whole map.
        if (std::isfinite(s.width)) widest = std::max(widest, s.width);
    }
    const float half = std::max(0.5f * widest / params.scale, 1.0f);
    const auto side = [](float v) {
        return static_cast<std::uint32_t>(clamp_lenient<std::uint64_t>(saturating_cast<std::uint64_t>(std::ceil(v)), 1,
                                                                        kMaxMapSide));
    };
    return draw_polyline_rgba(points, side(params.width), side(params.height), half);
}

Rgba8Image render_outline_png(std::span<const RoadSample> lap) {
    const LapBox box = lap_box(lap);
    const float k = std::min(341.0f / std::max(box.max_x - box.min_x, 1.0f), 168.0f / std::max(box.max_z - box.min_z, 1.0f));
    const float cx = 0.5f * (box.min_x + box.max_x), cz = 0.5f * (box.min_z + box.max_z);
    std::vector<Vec2> points;
    points.reserve(lap.size());
    for (const RoadSample& s : lap) points.emplace_back((s.pos.x - cx) * k + 182.5f, (s.pos.z - cz) * k + 96.0f);
    return draw_polyline_rgba(points, kOutlineWidth, kOutlineHeight, kOutlineHalfWidth);
}

std::vector<Vec3> preview_sky_gradient(std::uint32_t width, std::uint32_t height, std::uint64_t first,
                                       std::uint64_t last) {
    std::vector<Vec3> out;
    if (width == 0 || height == 0 || last <= first) return out;
    out.reserve(last - first);
    for (std::uint64_t p = first; p < last; ++p) {
        const float t = static_cast<float>(p / width) / static_cast<float>(height);
        out.emplace_back(0.34f + 0.4f * t, 0.53f + 0.3f * t, 0.84f + 0.09000003f * t);
    }
    return out;
}

Rgba8Image image_from_pixels(std::uint32_t width, std::uint32_t height, std::span<const Vec3> rgb) {
    assert(rgb.size() == std::size_t{width} * height && "one colour per pixel");
    Rgba8Image image = filled_image(width, height, 0, 0, 0, 255);
    const std::size_t n = std::min(rgb.size(), std::size_t{width} * height);
    for (std::size_t i = 0; i < n; ++i) {
        for (int c = 0; c < 3; ++c) {
            image.pixels[i * 4 + static_cast<std::size_t>(c)] =
                round_to<std::uint8_t>(clamp_lenient(rgb[i][c], 0.0f, 1.0f) * 255.0f);
        }
    }
    return image;
}

std::vector<PreviewMesh> preview_mesh_colours(std::span<const Kn5Mesh> meshes, std::span<const Vec4> colours) {
    std::vector<PreviewMesh> out;
    out.reserve(meshes.size());
    for (const Kn5Mesh& m : meshes) {
        assert(m.material < colours.size() && "one colour per material");
        const Vec4 colour = m.material < colours.size() ? colours[m.material] : Vec4(1.0f);
        out.push_back({kn5_vertices(m), kn5_indices(m), colour});
    }
    return out;
}

PreviewFrame preview_frame(std::span<const RoadSample> lap) {
    // Framing: the distance that shows the lap's box from above, then refined so that the
    // box plus 30 m reaches 85 % of the view.
    const LapBox box = lap_box(lap);
    const Vec3 target{0.5f * (box.min_x + box.max_x), box.mean_y, 0.5f * (box.min_z + box.max_z)};
    const float span_x = box.max_x - box.min_x, span_z = box.max_z - box.min_z;
    float d = std::max(0.5f * std::sqrt(span_x * span_x + span_z * span_z) + 30.0f, 50.0f) / 0.309017f;
    const Vec3 corners[] = {{box.min_x - 30.0f, box.mean_y, box.min_z - 30.0f},
                            {box.max_x + 30.0f, box.mean_y, box.min_z - 30.0f},
                            {box.min_x - 30.0f, box.mean_y, box.max_z + 30.0f},
                            {box.max_x + 30.0f, box.mean_y, box.max_z + 30.0f}};
    for (int step = 0; step < 6; ++step) {
        const PreviewCamera camera = preview_camera(target, d);
        float m = 0.0f;
        for (const Vec3& p : corners) {
            const Vec3 c = camera.clip(p);
            for (float v : {std::fabs(c.x / c.z), std::fabs(c.y / c.z)}) {
                if (v > m) m = v;  // NaN passes over
            }
        }
        d *= clamp_lenient(m / 0.85f, 0.5f, 2.0f);
    }
    return {target, d};
}

PreviewLayer empty_preview_layer() {
    constexpr std::uint32_t W = kPreviewDrawWidth, H = kPreviewDrawHeight;
    PreviewLayer layer;
    layer.colour = preview_sky_gradient(W, H, 0, std::uint64_t{W} * H);
    layer.depth.assign(std::size_t{W} * H, std::numeric_limits<float>::max());
    return layer;
}

PreviewLayer draw_preview_layer(std::span<const PreviewMesh> meshes, const PreviewFrame& frame) {
    PreviewLayer layer = empty_preview_layer();
    draw_into_preview_layer(layer, meshes, frame);
    return layer;
}

void draw_into_preview_layer(PreviewLayer& layer, std::span<const PreviewMesh> meshes, const PreviewFrame& frame) {
    constexpr std::uint32_t W = kPreviewDrawWidth, H = kPreviewDrawHeight;
    constexpr float fw = static_cast<float>(W), fh = static_cast<float>(H);
    const float d = frame.distance;
    const PreviewCamera camera = preview_camera(frame.target, d);
    const float near = kNearShare * d;
    assert(layer.colour.size() == std::size_t{W} * H && layer.depth.size() == layer.colour.size() &&
           "a layer of the preview's own size");

    std::vector<Vec3>& colour = layer.colour;
    std::vector<float>& depth = layer.depth;

    // Screen position (x, y) and clip w of every vertex of a mesh, worked out once.
    std::vector<float> screen_x, screen_y, screen_w;
    for (const PreviewMesh& mesh : meshes) {
        const std::size_t nv = mesh.vertices.size();
        screen_x.resize(nv);
        screen_y.resize(nv);
        screen_w.resize(nv);
        project_vertices(camera, mesh.vertices, screen_x.data(), screen_y.data(), screen_w.data());
        const Vec3 rgb{mesh.colour};
        const std::size_t whole = mesh.indices.size() / 3 * 3;
        for (std::size_t t = 0; t < whole; t += 3) {
            const std::uint32_t i0 = mesh.indices[t], i1 = mesh.indices[t + 1], i2 = mesh.indices[t + 2];
            if (i0 >= nv || i1 >= nv || i2 >= nv) continue;
            const float aw = screen_w[i0], bw = screen_w[i1], cw = screen_w[i2];
            // At or behind the near plane (NaN included): the whole triangle is left out.
            if (!(aw > near && bw > near && cw > near)) continue;
            const Vec2 a{screen_x[i0], screen_y[i0]}, b{screen_x[i1], screen_y[i1]}, c{screen_x[i2], screen_y[i2]};
            if (!std::isfinite(a.x + a.y + b.x + b.y + c.x + c.y)) continue;
            const float min_x = std::min({a.x, b.x, c.x}), max_x = std::max({a.x, b.x, c.x});
            const float min_y = std::min({a.y, b.y, c.y}), max_y = std::max({a.y, b.y, c.y});
            if (min_x >= fw || min_y >= fh || max_x < 0.0f || max_y < 0.0f) continue;
            const float area = (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
            if (std::fabs(area) < 1e-9f) continue;

            // Flat shading by the face normal turned towards the eye, worked out at the first
            // pixel the triangle wins: most triangles of a large scene win none. Likewise the
            // reciprocal depths, at the first pixel inside it.
            bool shaded = false;
            Vec3 lit{0.0f};
            const auto shade = [&] {
                const Vec3 p0 = mesh.vertices[i0].pos, p1 = mesh.vertices[i1].pos, p2 = mesh.vertices[i2].pos;
                Vec3 n = glm::cross(p1 - p0, p2 - p0);
                const float inv = 1.0f / glm::length(n);
                n = std::isfinite(inv) && inv > 0.0f ? n * inv : Vec3(0.0f, 1.0f, 0.0f);
                if (glm::dot(n, camera.eye - p0) < 0.0f) n = -n;
                lit = rgb * (std::max(glm::dot(n, kLight), 0.0f) * 0.5f + 0.5f);
                shaded = true;
            };
            bool inside_any = false;
            float iw0 = 0.0f, iw1 = 0.0f, iw2 = 0.0f;

            // The box is finite and overlaps the image: its clamped ends lie in 0 ... side.
            const auto r0 = static_cast<std::uint32_t>(std::max(min_y, 0.0f));
            const auto r1 = static_cast<std::uint32_t>(std::min(std::ceil(max_y), fh));
            const auto c0 = static_cast<std::uint32_t>(std::max(min_x, 0.0f));
            const auto c1 = static_cast<std::uint32_t>(std::min(std::ceil(max_x), fw));
            const float inv_area = 1.0f / area;
            for (std::uint32_t r = r0; r < r1; ++r) {
                const float py = static_cast<float>(r) + 0.5f;
                for (std::uint32_t col = c0; col < c1; ++col) {
                    const float px = static_cast<float>(col) + 0.5f;
                    // Barycentric weights by the signed area: the same for either winding.
                    const float l0 = ((c.x - b.x) * (py - b.y) - (c.y - b.y) * (px - b.x)) * inv_area;
                    if (l0 < 0.0f) continue;
                    const float l1 = ((a.x - c.x) * (py - c.y) - (a.y - c.y) * (px - c.x)) * inv_area;
                    if (l1 < 0.0f) continue;
                    const float l2 = ((b.x - a.x) * (py - a.y) - (b.y - a.y) * (px - a.x)) * inv_area;
                    if (l2 < 0.0f) continue;
                    if (!inside_any) {
                        iw0 = 1.0f / aw;
                        iw1 = 1.0f / bw;
                        iw2 = 1.0f / cw;
                        inside_any = true;
                    }
                    const float z = 1.0f / (l0 * iw0 + l1 * iw1 + l2 * iw2);
                    const std::size_t at = std::size_t{r} * W + col;
                    if (!(z < depth[at])) continue;
                    depth[at] = z;
                    if (!shaded) shade();
                    const float f = clamp_lenient((z - 0.7f * d) / (2.0f * d), 0.0f, 0.6f);
                    colour[at] = (1.0f - f) * lit + f * kHaze;
                }
            }
        }
    }
}

Rgba8Image render_preview_png(std::span<const PreviewMesh> meshes, const PreviewFrame& frame,
                              const PreviewLayer* behind) {
    PreviewLayer layer = draw_preview_layer(meshes, frame);
    if (behind != nullptr) {
        assert(behind->depth.size() == layer.depth.size() && behind->colour.size() == layer.colour.size() &&
               "a layer of the preview's own size");
        // Drawn after these meshes, the layer's pixels win only where strictly nearer: the
        // depth test is a strict less, so on a tie the first drawn keeps its pixel.
        const std::size_t n = std::min(layer.depth.size(), behind->depth.size());
        for (std::size_t i = 0; i < n; ++i) {
            if (behind->depth[i] < layer.depth[i]) layer.colour[i] = behind->colour[i];
        }
    }
    return triangle_halve(image_from_pixels(kPreviewDrawWidth, kPreviewDrawHeight, layer.colour));
}

Rgba8Image render_preview_png(std::span<const PreviewMesh> meshes, std::span<const RoadSample> lap) {
    return render_preview_png(meshes, preview_frame(lap), nullptr);
}

}  // namespace korvath
