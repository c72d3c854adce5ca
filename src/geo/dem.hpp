#pragma once
// The elevation tiles of one area as one image of heights, and the height at a latitude and
// longitude read from it.

#include <cstdint>
#include <vector>

namespace korvath {

// Mosaic pixel (px, py) is world pixel (origin_x * 256 + px, origin_y * 256 + py) of the
// Web-Mercator pyramid at `zoom`. A well-formed mosaic holds exactly width * height heights.
struct ElevationMosaic {
    std::vector<float> heights;  // metres, rows north to south, west to east; NaN = no data
    std::uint32_t width = 0;     // pixels, a multiple of 256
    std::uint32_t height = 0;
    std::uint32_t origin_x = 0;  // column and row of the top-left tile
    std::uint32_t origin_y = 0;
    std::uint8_t zoom = 15;
};

// Height in metres at (lat, lon) in degrees: the point's Web-Mercator pixel position, pixel
// centres on whole numbers, clamped into the image, blended bilinearly from the four
// surrounding pixels, leaving out those that are not finite and dividing by the remaining
// weight. NaN when none of the four is finite, for a NaN coordinate, and for a mosaic whose
// heights do not fill width * height (never read then).
float elevation_at_latlon(const ElevationMosaic& mosaic, double lat, double lon);

}  // namespace korvath
