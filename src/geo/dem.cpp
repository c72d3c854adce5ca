#include "geo/dem.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>

#include "numeric.hpp"

namespace korvath {
namespace {

// Lower pixel of the pair around p (clamped to [0, n - 1] or NaN): min(floor(p), n - 2),
// 0 on a one-pixel axis; NaN gives 0.
std::uint64_t lower_pixel(double p, std::uint64_t n) {
    if (n < 2) return 0;
    return std::min(saturating_cast<std::uint64_t>(std::floor(p)), n - 2);
}

}  // namespace

float elevation_at_latlon(const ElevationMosaic& mosaic, double lat, double lon) {
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    const std::uint64_t w = mosaic.width;
    const std::uint64_t h = mosaic.height;
    if (w == 0 || h == 0 || mosaic.heights.size() / w < h) return kNaN;

    const double scale = std::ldexp(256.0, mosaic.zoom);
    const double phi = lat * std::numbers::pi / 180.0;
    double py = (1.0 - std::log(std::tan(phi) + 1.0 / std::cos(phi)) / std::numbers::pi) / 2.0 * scale -
                static_cast<double>(mosaic.origin_y) * 256.0 - 0.5;
    double px = (lon + 180.0) / 360.0 * scale - static_cast<double>(mosaic.origin_x) * 256.0 - 0.5;
    // Comparisons, so that NaN stays NaN and ends as NaN below.
    const double px_max = static_cast<double>(w - 1);
    const double py_max = static_cast<double>(h - 1);
    if (px < 0.0) px = 0.0;
    if (px > px_max) px = px_max;
    if (py < 0.0) py = 0.0;
    if (py > py_max) py = py_max;

    const std::uint64_t ix = lower_pixel(px, w);
    const std::uint64_t iy = lower_pixel(py, h);
    const std::uint64_t ix1 = std::min(ix + 1, w - 1);
    const std::uint64_t iy1 = std::min(iy + 1, h - 1);
    const double fx = px - static_cast<double>(ix);
    const double fy = py - static_cast<double>(iy);

    const float* d = mosaic.heights.data();
    const std::array<float, 4> values{d[iy * w + ix], d[iy * w + ix1], d[iy1 * w + ix], d[iy1 * w + ix1]};
    const std::array<double, 4> weights{(1.0 - fx) * (1.0 - fy), fx * (1.0 - fy), (1.0 - fx) * fy, fx * fy};
    double sum = 0.0;
    double weight = 0.0;
    for (int k = 0; k < 4; ++k) {
        if (!std::isfinite(values[k])) continue;
        sum += weights[k] * static_cast<double>(values[k]);
        weight += weights[k];
    }
    if (!(weight > 0.0)) return kNaN;
    return static_cast<float>(sum / weight);
}

}  // namespace korvath
