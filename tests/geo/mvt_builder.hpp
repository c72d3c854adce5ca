/*
 * Turns plain structs into the bytes of an encoded tile. A test fills TestLayer and TestFeature,
 * makes the geometry with lines_geometry or by hand from command and zz, and passes the layers to
 * encode_tile. Nothing is checked on the way, so bad tag indexes, versions or geometry are written
 * as given, which is how the tests build damaged tiles.
 */
#pragma once
// Hand-built Mapbox Vector Tiles for the decoder tests, written with protozero's writer.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <protozero/pbf_writer.hpp>

namespace korvath::test {

struct TestFeature {
    std::uint32_t type = 2;  // LineString
    // Pairs of indexes into the layer's keys and values: {0, 2} gives key 0 the value 2.
    std::vector<std::uint32_t> tags;
    std::vector<std::uint32_t> geometry;
};

struct TestLayer {
    std::string name = "transportation";
    std::uint32_t version = 2;
    std::uint32_t extent = 4096;
    std::vector<std::string> keys;
    std::vector<std::variant<std::string, std::int64_t>> values;
    std::vector<TestFeature> features;
};

// The low three bits hold the command and the rest its count: command(2, 3) is 2 | 24 = 26.
inline std::uint32_t command(std::uint32_t id, std::uint32_t count) { return id | (count << 3); }
// Zigzag coding keeps small negative numbers small: 0, -1, 1, -2 become 0, 1, 2, 3. For a negative
// v the shift by 31 gives all ones, which flips the doubled value.
inline std::uint32_t zz(std::int32_t v) {
    return (static_cast<std::uint32_t>(v) << 1) ^ static_cast<std::uint32_t>(v >> 31);
}

using IPoint = std::pair<std::int32_t, std::int32_t>;

// MoveTo and LineTo commands for each line, with the cursor carried between lines.
inline std::vector<std::uint32_t> lines_geometry(const std::vector<std::vector<IPoint>>& lines) {
    std::vector<std::uint32_t> g;
    std::int32_t cx = 0, cy = 0;
    for (const auto& line : lines) {
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (i == 0) g.push_back(command(1, 1));
            // One LineTo covers every point after the first, so its count is the size less one.
            if (i == 1) g.push_back(command(2, static_cast<std::uint32_t>(line.size() - 1)));
            g.push_back(zz(line[i].first - cx));
            g.push_back(zz(line[i].second - cy));
            cx = line[i].first;
            cy = line[i].second;
        }
    }
    return g;
}

inline std::string encode_tile(const std::vector<TestLayer>& layers) {
    std::string data;
    protozero::pbf_writer tile(data);
    for (const TestLayer& l : layers) {
        // A nested writer fills in its length when it is destroyed, so each one must leave its
        // scope before its parent is written to again.
        protozero::pbf_writer layer(tile, 3);
        layer.add_uint32(15, l.version);
        layer.add_string(1, l.name);
        for (const TestFeature& f : l.features) {
            protozero::pbf_writer fw(layer, 2);
            if (!f.tags.empty()) fw.add_packed_uint32(2, f.tags.begin(), f.tags.end());
            fw.add_enum(3, static_cast<std::int32_t>(f.type));
            fw.add_packed_uint32(4, f.geometry.begin(), f.geometry.end());
        }
        for (const std::string& k : l.keys) layer.add_string(3, k);
        for (const auto& v : l.values) {
            protozero::pbf_writer vw(layer, 4);
            if (const auto* s = std::get_if<std::string>(&v)) {
                vw.add_string(1, *s);
            } else {
                vw.add_int64(4, std::get<std::int64_t>(v));
            }
        }
        layer.add_uint32(5, l.extent);
    }
    return data;
}

inline std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace korvath::test
