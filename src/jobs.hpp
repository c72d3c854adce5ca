#pragma once
// The editor's background jobs and what they hand back.

#include <string>
#include <vector>

#include "vec.hpp"

namespace korvath {

// One real-world road piece offered for picking.
struct AreaRoad {
    std::string road_class;     // the imported road's class ("primary", "track", ...)
    std::vector<Vec2> points;   // the whole imported road, (x, z) local metres
    std::vector<Vec2> inside;   // one piece of it inside the area square
};

}  // namespace korvath
