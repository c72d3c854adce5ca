#pragma once
// Mapbox Vector Tiles (vector-tile specification 2.1) read over protozero, and the road
// pieces of one tile. The reader checks everything against the bytes present: tag indices
// against the layer's keys and values, command counts against the parameters left, extent
// 0 refused; a fault is a message, never a crash. Polylines are clipped to the tile's square
// by the parametric segment clipping of Liang and Barsky.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <protozero/data_view.hpp>

#include "geo/projection.hpp"
#include "result.hpp"
#include "vec.hpp"

namespace korvath {

enum class MvtGeomType : std::uint8_t { Unknown = 0, Point = 1, LineString = 2, Polygon = 3 };

// A property value; sint64 values come as int64. Strings view the tile's bytes.
using MvtValue = std::variant<std::string_view, float, double, std::int64_t, std::uint64_t, bool>;

struct MvtFeature {
    std::uint64_t id = 0;
    MvtGeomType type = MvtGeomType::Unknown;
    std::vector<std::uint32_t> tags;  // key and value indices in pairs, all in range
    protozero::data_view geometry;    // packed commands, decoded by decode_mvt_geometry
};

// One layer; views into the tile's bytes, valid while they live.
struct MvtLayer {
    std::string_view name;
    std::uint32_t version = 1;
    std::uint32_t extent = 4096;  // > 0
    std::vector<std::string_view> keys;
    std::vector<MvtValue> values;
    std::vector<MvtFeature> features;
};

// A layer not yet read: its name and its bytes.
struct MvtLayerRef {
    std::string_view name;
    protozero::data_view data;
};

struct MvtTile {
    std::vector<MvtLayer> layers;
};

// One road piece of one tile: a class of road_classes and at least 2 points in zoom-14
// world pixels. (`road_class`, as `class` is a C++ keyword.)
struct TileWay {
    std::string road_class;
    std::vector<TilePoint> points;
    bool operator==(const TileWay&) const = default;
};

// The road classes kept from a tile; any other "class" value is ignored.
inline constexpr std::string_view road_classes[] = {"motorway", "trunk", "primary", "secondary", "tertiary",
                                                    "minor",    "service", "track", "raceway"};

// The layers of a tile, in order, without reading their features. Fails on bytes that are
// not a vector tile or a layer without a name.
Result<std::vector<MvtLayerRef>> list_mvt_layers(std::span<const std::uint8_t> bytes);

// One layer in full: version 1 or 2, extent > 0 (4096 when absent), every feature's tags
// in range and its geometry type known.
Result<MvtLayer> read_mvt_layer(const MvtLayerRef& ref);

// Every layer of a tile in full.
Result<MvtTile> read_mvt(std::span<const std::uint8_t> bytes);

// The feature's value for `key`, or null when it has none.
const MvtValue* mvt_property(const MvtLayer& layer, const MvtFeature& f, std::string_view key);

// The feature's geometry in tile coordinates: all points as one part for points, one part
// per line, one part per ring (without a repeated first point) for polygons; nothing for
// the Unknown type. Fails on commands that do not fit the type or the parameters left.
Result<std::vector<std::vector<Vec2>>> decode_mvt_geometry(const MvtFeature& f);

// The pieces of `line` inside the closed square [-c, c]^2 (a point exactly on the edge is
// inside), each of at least 2 points: consecutive inside segments continue one piece, a
// line that leaves and comes back starts a new one, a segment that only touches the square
// in one point adds nothing.
std::vector<std::vector<Vec2>> clip_polyline_to_square(std::span<const Vec2> line, float c);

// The most road points one area import takes in, and so one tile too: far above any real
// place (a dense city's square of 3 km holds some 100,000), far below what hostile tiles
// of 10 MiB each can spell (millions of points per tile).
inline constexpr std::uint64_t max_road_import_points = 2'000'000;

// The road pieces of a tile at zoom 14 (column, row): the lines of the first layer named
// "transportation" whose features carry a "class" string of road_classes, each line moved
// so that the tile's centre is (0, 0), clipped to the tile's square and placed in world
// pixels; listed by feature, line, piece. No such layer gives an empty list. Bytes in gzip
// (a server that packs its tiles without saying so) are unpacked first, within
// http_body_limit bytes ("unreadable road tile: gzip: ..." otherwise). A damaged tile
// fails with "unreadable road tile: {}", one whose pieces hold more than `max_points`
// points with "unreadable road tile: more than {} road points".
Result<std::vector<TileWay>> decode_road_tile(std::span<const std::uint8_t> bytes, TileId tile,
                                              std::uint64_t max_points = max_road_import_points);

}  // namespace korvath
