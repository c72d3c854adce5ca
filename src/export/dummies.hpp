#pragma once
// The named empty nodes ("dummies") by which the game finds a layout's start, timing, grid
// and pit positions.

#include <array>
#include <string>

namespace korvath {

// One dummy node. `matrix` is row-major, rows: side (x, y, z, 0), up (x, y, z, 0),
// forward (x, y, z, 0), position (x, y, z, 1); the kn5 writer stores the 16 floats in this
// order.
struct AcDummy {
    std::string name;
    std::array<float, 16> matrix{};
};

}  // namespace korvath
