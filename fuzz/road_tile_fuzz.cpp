// Any bytes through the road-tile decoder: road pieces or "unreadable road tile: ...",
// never a crash, a read past the bytes or unbounded memory. Every piece it returns has a
// road class and at least 2 finite points.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "geo/mvt.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const korvath::Result<std::vector<korvath::TileWay>> ways =
        korvath::decode_road_tile(std::span(data, size), korvath::TileId{8514, 5816});
    if (!ways) {
        if (ways.error().rfind("unreadable road tile: ", 0) != 0) __builtin_trap();
        return 0;
    }
    for (const korvath::TileWay& w : *ways) {
        if (w.road_class.empty() || w.points.size() < 2) __builtin_trap();
        for (const korvath::TilePoint& p : w.points) {
            if (!std::isfinite(p.x) || !std::isfinite(p.y)) __builtin_trap();
        }
    }
    return 0;
}
