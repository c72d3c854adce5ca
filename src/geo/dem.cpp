#include "geo/dem.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>

#include "grid.hpp"

namespace korvath {

float elevation_at_latlon(const ElevationMosaic& mosaic, double lat, double lon) {
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    const std::uint64_t w = mosaic.width;
    const std::uint64_t h = mosaic.height;
    if (w == 0 || h == 0 || mosaic.heights.size() / w < h) return kNaN;

    const double scale = std::ldexp(256.0, mosaic.zoom);
    const double phi = lat * std::numbers::pi / 180.0;
    const double py = (1.0 - std::log(std::tan(phi) + 1.0 / std::cos(phi)) / std::numbers::pi) / 2.0 * scale -
                      static_cast<double>(mosaic.origin_y) * 256.0 - 0.5;
    const double px = (lon + 180.0) / 360.0 * scale - static_cast<double>(mosaic.origin_x) * 256.0 - 0.5;
    const AxisCell<double> cx = axis_cell(px, w);
    const AxisCell<double> cy = axis_cell(py, h);
    const double fx = cx.frac;
    const double fy = cy.frac;
    const float* d = mosaic.heights.data();
    const std::array<float, 4> values{d[cy.lo * w + cx.lo], d[cy.lo * w + cx.hi], d[cy.hi * w + cx.lo],
                                    d[cy.hi * w + cx.hi]};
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
