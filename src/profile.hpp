#pragma once
// The elevation-profile panel's data: its drag state kept between frames.

#include <cstdint>

namespace korvath {

enum class ProfileDragMode : std::uint8_t { None, Height, Banking, Smoothing };

// The panel's drag in progress.
struct ProfileDrag {
    ProfileDragMode mode = ProfileDragMode::None;
    float start_s = 0.0f;     // m along the road where a smoothing drag began
    std::uint64_t point = 0;  // the dragged control point (handle modes)
    bool frozen = false;      // the height range is held while dragging
    float frozen_lo = 0.0f;
    float frozen_hi = 0.0f;
};

}  // namespace korvath
