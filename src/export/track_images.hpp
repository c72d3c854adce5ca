#pragma once
// The three images of an exported layout, drawn in memory without the GPU:
//   map.png         the lap as a white line on a transparent canvas, at the scale and
//                   offsets data/map.ini announces;
//   ui/outline.png  the same line fitted into a 365 x 192 frame;
//   ui/preview.png  a small 3D view of the track from above and the south-east, drawn by a
//                   software rasteriser from the kn5 meshes in the average colours of their
//                   materials (710 x 400, then halved).
//
// Line canvases start white and fully transparent; drawing raises only the alpha. Points
// are in pixels, x to the right and y down, pixel (c, r) centred at (c + 0.5, r + 0.5).

#include <cstdint>
#include <span>
#include <vector>

#include "export/extras.hpp"
#include "export/kn5.hpp"
#include "image_codec.hpp"
#include "mesh.hpp"
#include "road.hpp"
#include "vec.hpp"

namespace korvath {

inline constexpr std::uint32_t kOutlineWidth = 365;
inline constexpr std::uint32_t kOutlineHeight = 192;
inline constexpr std::uint32_t kPreviewWidth = 355;   // the preview as written
inline constexpr std::uint32_t kPreviewHeight = 200;
inline constexpr std::uint32_t kPreviewDrawWidth = 710;  // drawn at twice that
inline constexpr std::uint32_t kPreviewDrawHeight = 400;

// One mesh of the preview: its vertices (only the positions are read), triangle indices
// and colour (RGBA; the alpha is ignored). Refers to the scene it came from.
struct PreviewMesh {
    std::span<const Vertex> vertices;
    std::span<const std::uint32_t> indices;
    Vec4 colour{1.0f};
};

// A width x height canvas with the polyline drawn `half_width` px to each side of its
// segments (never from the last point back to the first): alpha 255 up to half_width - 0.5
// from the line, falling linearly to 0 at half_width + 0.5, overlaps taking the larger
// alpha. Each segment visits only the pixels of its box, and a line that covers the whole
// canvas ends the drawing; a segment with an end that is not finite is left out. Fewer than
// two points draw nothing.
Rgba8Image draw_polyline_rgba(std::span<const Vec2> points, std::uint32_t width, std::uint32_t height,
                              float half_width);

// map.png: each sample at ((x + x_offset) / scale, (z + z_offset) / scale), half width
// max(w / scale, 1) with w half the widest finite sample width, on a canvas of
// the params' width and height rounded up (held to 1 ... 4096 px, NaN as 1).
Rgba8Image render_map_png(std::span<const RoadSample> lap, const MapParams& params);

// outline.png: the samples' box (finite positions only) centred in 365 x 192 at the
// scale min(341 / x span, 168 / z span) with spans at least 1 m, half width 1.5 px.
Rgba8Image render_outline_png(std::span<const RoadSample> lap);

// preview.png's pixels, 355 x 200 with alpha 255: the sky, then every whole triangle of
// `meshes` in order with a depth buffer, shaded by one light and faded towards the haze
// with distance. The camera looks at the centre of the lap's box (finite positions; the
// origin without any) from 34 degrees above the horizon, its distance refined six times
// so that the box plus 30 m fills 85 % of the view. A triangle with a vertex at or behind
// the near plane is left out whole (no clipping), as is one with a coordinate that is not
// finite. The same input gives the same pixels on every run.
Rgba8Image render_preview_png(std::span<const PreviewMesh> meshes, std::span<const RoadSample> lap);

// Where render_preview_png's camera looks from for a lap: the target and the refined
// distance. A few floats, so that a caller can keep it instead of the lap.
struct PreviewFrame {
    Vec3 target{0.0f};
    float distance = 0.0f;
};
PreviewFrame preview_frame(std::span<const RoadSample> lap);

// What a group of meshes alone draws in the preview, before the halving: the colour and
// the depth (float max where nothing is drawn, the sky's colour there) of each of the
// kPreviewDrawWidth x kPreviewDrawHeight pixels, row-major.
struct PreviewLayer {
    std::vector<Vec3> colour;
    std::vector<float> depth;
};
PreviewLayer draw_preview_layer(std::span<const PreviewMesh> meshes, const PreviewFrame& frame);

// The layer of no meshes: the sky's colours at float max depth.
PreviewLayer empty_preview_layer();

// Draws `meshes` into `layer` (of the preview's size) after what it holds, as if they came
// after its meshes in one list: draw_preview_layer of a list is empty_preview_layer with the
// list drawn in, in any number of parts in order.
void draw_into_preview_layer(PreviewLayer& layer, std::span<const PreviewMesh> meshes, const PreviewFrame& frame);

// The preview of `meshes` followed by the meshes that drew `behind` (for the same frame;
// none: `meshes` alone): the same pixels as render_preview_png of the two lists joined,
// without holding the second list's meshes. A layer's pixel wins where it lies strictly
// nearer, as a later triangle does in the depth test.
Rgba8Image render_preview_png(std::span<const PreviewMesh> meshes, const PreviewFrame& frame,
                              const PreviewLayer* behind);

// The sky colour of pixels first ... last - 1 of a width x height image (row-major): from
// (0.34, 0.53, 0.84) at the top row towards (0.74, 0.83, 0.93) at the bottom.
std::vector<Vec3> preview_sky_gradient(std::uint32_t width, std::uint32_t height, std::uint64_t first,
                                       std::uint64_t last);

// 8-bit pixels of RGB floats: each channel clamp(v, 0, 1) x 255 rounded half away from
// zero (NaN as 0), alpha 255. `rgb` holds width x height entries.
Rgba8Image image_from_pixels(std::uint32_t width, std::uint32_t height, std::span<const Vec3> rgb);

// One PreviewMesh per kn5 mesh, in order, in the colour of its material. Every material
// index must lie inside `colours` (the scene builder appends one colour per material).
std::vector<PreviewMesh> preview_mesh_colours(std::span<const Kn5Mesh> meshes, std::span<const Vec4> colours);

}  // namespace korvath
