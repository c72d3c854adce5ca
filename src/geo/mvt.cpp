/*
 * Decodes Mapbox vector tiles, which are protobuf messages, and extracts the roads of one tile.
 * list_mvt_layers locates the layers, read_mvt_layer decodes one of them, and decode_mvt_geometry
 * turns a feature's commands into points on request; decode_road_tile runs these in that order,
 * after unpacking gzip, and clips the lines to the tile. Names, string values and geometries are
 * views into the input, so those bytes must outlive any layer read from them. protozero throws on
 * malformed data, and the functions that start a parse catch this and return a failed Result.
 */
#include "geo/mvt.hpp"

#include <algorithm>
#include <iterator>

#include <protozero/pbf_reader.hpp>
#include <zlib.h>

#include "geo/http.hpp"

namespace korvath {
namespace {

using protozero::pbf_reader;
using protozero::pbf_wire_type;
using protozero::tag_and_type;

// A command integer holds the id in its low 3 bits and a repeat count above them: 9 is one MoveTo,
// 26 is three LineTo.
constexpr std::uint32_t cmd_move_to = 1;
constexpr std::uint32_t cmd_line_to = 2;
constexpr std::uint32_t cmd_close_path = 7;

std::string_view view_of(const protozero::data_view& v) { return {v.data(), v.size()}; }

// Reads one entry of a layer's value table. If several known fields are present the last one wins;
// the initial false is never returned on its own, because `found` guards it.
Result<MvtValue> read_value(protozero::data_view data) {
    pbf_reader m(data);
    bool found = false;
    MvtValue v = false;
    while (m.next()) {
        // Field number and wire type are matched together, so the default branch can tell a known
        // field of the wrong type, which fails, from an unknown field, which is skipped.
        switch (m.tag_and_type()) {
        case tag_and_type(1, pbf_wire_type::length_delimited): v = view_of(m.get_view()); break;
        case tag_and_type(2, pbf_wire_type::fixed32): v = m.get_float(); break;
        case tag_and_type(3, pbf_wire_type::fixed64): v = m.get_double(); break;
        case tag_and_type(4, pbf_wire_type::varint): v = m.get_int64(); break;
        case tag_and_type(5, pbf_wire_type::varint): v = m.get_uint64(); break;
        case tag_and_type(6, pbf_wire_type::varint): v = m.get_sint64(); break;
        // Not get_bool: it reads the byte before checking the end, one past a tile whose
        // last byte is the bool's tag.
        case tag_and_type(7, pbf_wire_type::varint): v = m.get_uint64() != 0; break;
        default:
            if (m.tag() >= 1 && m.tag() <= 7) return fail("value field {} has the wrong type", m.tag());
            m.skip();
            continue;
        }
        found = true;
    }
    if (!found) return fail("a layer value holds no known type");
    return v;
}

// The table sizes are needed to check the tag indices, so the caller must have read all keys and
// values of the layer first.
Result<MvtFeature> read_feature(protozero::data_view data, std::size_t n_keys, std::size_t n_values) {
    pbf_reader m(data);
    MvtFeature f;
    bool has_geometry = false;
    while (m.next()) {
        switch (m.tag_and_type()) {
        case tag_and_type(1, pbf_wire_type::varint): f.id = m.get_uint64(); break;
        case tag_and_type(2, pbf_wire_type::length_delimited): {
            const auto range = m.get_packed_uint32();
            // A packed field may arrive in several pieces; they are joined in order, and so the
            // pairs are checked only after the loop.
            f.tags.insert(f.tags.end(), range.begin(), range.end());
            break;
        }
        case tag_and_type(3, pbf_wire_type::varint): {
            const std::uint32_t t = m.get_enum();
            if (t > 3) return fail("unknown geometry type {}", t);
            f.type = static_cast<MvtGeomType>(t);
            break;
        }
        case tag_and_type(4, pbf_wire_type::length_delimited):
            if (has_geometry) return fail("a feature with two geometries");
            has_geometry = true;
            // Kept undecoded, so a feature that is filtered out later costs no geometry work.
            f.geometry = m.get_view();
            break;
        default:
            if (m.tag() >= 1 && m.tag() <= 4) return fail("feature field {} has the wrong type", m.tag());
            m.skip();
        }
    }
    if (f.tags.size() % 2 != 0) return fail("feature tags come in pairs, {} given", f.tags.size());
    // Even positions index the keys, odd ones the values. decode_road_tile indexes its tables with
    // these numbers unchecked and depends on this loop.
    for (std::size_t i = 0; i < f.tags.size(); i += 2) {
        if (f.tags[i] >= n_keys) return fail("a feature tag names key {} of {}", f.tags[i], n_keys);
        if (f.tags[i + 1] >= n_values) return fail("a feature tag names value {} of {}", f.tags[i + 1], n_values);
    }
    return f;
}

// Undoes the coding that keeps small negative numbers short: the lowest bit is the sign, so 4
// gives 2 and 5 gives 2 with all bits flipped, which is -3.
std::int32_t zigzag(std::uint32_t v) {
    return static_cast<std::int32_t>((v >> 1) ^ (~(v & 1) + 1));
}

}  // namespace

// Finds the layers and their names without decoding features, so a caller can pick one layer and
// leave the others unread.
Result<std::vector<MvtLayerRef>> list_mvt_layers(std::span<const std::uint8_t> bytes) {
    try {
        std::vector<MvtLayerRef> out;
        pbf_reader tile(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        while (tile.next()) {
            if (tile.tag() != 3) {
                tile.skip();
                continue;
            }
            if (tile.wire_type() != pbf_wire_type::length_delimited) return fail("tile field 3 has the wrong type");
            MvtLayerRef ref;
            ref.data = tile.get_view();
            bool named = false;
            pbf_reader layer(ref.data);
            // The name may stand anywhere in the layer, so the scan runs to the end; with a
            // repeated name the last one counts, as it does in read_mvt_layer.
            while (layer.next()) {
                if (layer.tag_and_type() == tag_and_type(1, pbf_wire_type::length_delimited)) {
                    ref.name = view_of(layer.get_view());
                    named = true;
                } else {
                    layer.skip();
                }
            }
            if (!named) return fail("a layer without a name");
            out.push_back(ref);
        }
        return out;
    } catch (const std::exception& e) {
        return fail("{}", e.what());
    }
}

Result<MvtLayer> read_mvt_layer(const MvtLayerRef& ref) {
    try {
        MvtLayer out;
        out.name = ref.name;
        // Features are set aside until the loop ends, because keys and values may follow them in
        // the data and read_feature needs the final table sizes.
        std::vector<protozero::data_view> features;
        pbf_reader m(ref.data);
        while (m.next()) {
            switch (m.tag_and_type()) {
            case tag_and_type(1, pbf_wire_type::length_delimited): out.name = view_of(m.get_view()); break;
            case tag_and_type(2, pbf_wire_type::length_delimited): features.push_back(m.get_view()); break;
            case tag_and_type(3, pbf_wire_type::length_delimited): out.keys.push_back(view_of(m.get_view())); break;
            case tag_and_type(4, pbf_wire_type::length_delimited): {
                Result<MvtValue> v = read_value(m.get_view());
                if (!v) return std::move(v).take_error();
                out.values.push_back(*v);
                break;
            }
            case tag_and_type(5, pbf_wire_type::varint): out.extent = m.get_uint32(); break;
            case tag_and_type(15, pbf_wire_type::varint): out.version = m.get_uint32(); break;
            default:
                if ((m.tag() >= 1 && m.tag() <= 5) || m.tag() == 15) {
                    return fail("layer field {} has the wrong type", m.tag());
                }
                m.skip();
            }
        }
        // These fields may also come last, so they are judged only now, before any feature is
        // decoded.
        if (out.version != 1 && out.version != 2) return fail("layer version {} is not 1 or 2", out.version);
        if (out.extent == 0) return fail("layer extent is 0");
        out.features.reserve(features.size());
        for (const protozero::data_view& fv : features) {
            Result<MvtFeature> f = read_feature(fv, out.keys.size(), out.values.size());
            if (!f) return std::move(f).take_error();
            out.features.push_back(std::move(*f));
        }
        return out;
    } catch (const std::exception& e) {
        return fail("{}", e.what());
    }
}

// Reads every layer; a single bad one fails the whole tile, whereas decode_road_tile decodes just
// the layer it needs.
Result<MvtTile> read_mvt(std::span<const std::uint8_t> bytes) {
    Result<std::vector<MvtLayerRef>> refs = list_mvt_layers(bytes);
    if (!refs) return std::move(refs).take_error();
    MvtTile tile;
    for (const MvtLayerRef& ref : *refs) {
        Result<MvtLayer> layer = read_mvt_layer(ref);
        if (!layer) return std::move(layer).take_error();
        tile.layers.push_back(std::move(*layer));
    }
    return tile;
}

// Returns the value of the first tag with this key, or null. The pointer leads into layer.values,
// so it is good only while that vector lives unchanged.
const MvtValue* mvt_property(const MvtLayer& layer, const MvtFeature& f, std::string_view key) {
    for (std::size_t i = 0; i + 1 < f.tags.size(); i += 2) {
        if (f.tags[i] < layer.keys.size() && layer.keys[f.tags[i]] == key && f.tags[i + 1] < layer.values.size()) {
            return &layer.values[f.tags[i + 1]];
        }
    }
    return nullptr;
}

// Each MoveTo of a line or polygon starts a part; points share a single one. The integers 9 6 8 18
// 10 0 3 4 read as MoveTo (3, 4), then two LineTo steps of (5, 0) and (-2, 2), giving (3, 4), (8,
// 4), (6, 6).
Result<std::vector<std::vector<Vec2>>> decode_mvt_geometry(const MvtFeature& f) {
    std::vector<std::vector<Vec2>> parts;
    if (f.type == MvtGeomType::Unknown) return parts;
    try {
        const auto begin = protozero::const_varint_iterator<std::uint32_t>(f.geometry.data(),
                                                                           f.geometry.data() + f.geometry.size());
        const auto end = protozero::const_varint_iterator<std::uint32_t>(f.geometry.data() + f.geometry.size(),
                                                                         f.geometry.data() + f.geometry.size());
        // Counts integers, not bytes, since one integer may take several bytes. The loop keeps
        // `left` in step with `it`, so each read is known to have a value.
        std::size_t left = static_cast<std::size_t>(std::distance(begin, end));
        auto it = begin;
        // Steps are relative to the previous point, and the position carries over from part to
        // part. 64 bits hold the sum of many 32-bit steps.
        std::int64_t x = 0;
        std::int64_t y = 0;
        bool first = true;
        while (left > 0) {
            const std::uint32_t c = *it++;
            --left;
            const std::uint32_t id = c & 7;
            const std::uint32_t count = c >> 3;
            if (first && id != cmd_move_to) return fail("geometry starts with command {} instead of MoveTo", id);
            first = false;
            if (id == cmd_close_path) {
                if (f.type != MvtGeomType::Polygon) return fail("ClosePath in a geometry that is not a polygon");
                if (count != 1) return fail("ClosePath with count {}", count);
                if (parts.empty() || parts.back().empty()) return fail("ClosePath before MoveTo");
                // Closing adds no point and leaves the position alone, so the first corner is not
                // repeated at the end of a ring.
                continue;
            }
            if (id != cmd_move_to && id != cmd_line_to) return fail("unknown geometry command {}", id);
            if (count == 0) return fail("geometry command {} with count 0", id);
            // Each repeat needs two values. Halving `left` avoids overflow in count * 2, and
            // checking here keeps a false count from reserving memory.
            if (count > left / 2) {
                return fail("geometry command {} with count {} needs {} values, {} are left", id, count,
                            std::uint64_t{count} * 2, left);
            }
            if (id == cmd_move_to) {
                if (f.type != MvtGeomType::Point) {
                    if (count != 1) return fail("MoveTo with count {} in a line or polygon", count);
                    parts.emplace_back();
                } else if (parts.empty()) {
                    parts.emplace_back();
                }
            } else {
                if (f.type == MvtGeomType::Point) return fail("LineTo in a point geometry");
                if (parts.empty()) return fail("LineTo before MoveTo");
            }
            std::vector<Vec2>& part = parts.back();
            part.reserve(part.size() + count);  // bounded above by the values present
            for (std::uint32_t k = 0; k < count; ++k) {
                x += zigzag(*it++);
                y += zigzag(*it++);
                part.push_back({static_cast<float>(x), static_cast<float>(y)});
            }
            left -= std::size_t{count} * 2;
        }
        return parts;
    } catch (const std::exception& e) {
        return fail("{}", e.what());
    }
}

// Cuts a line to the square from -c to c on both axes. A line that leaves and comes back yields
// several pieces, and fewer than two points yield none.
std::vector<std::vector<Vec2>> clip_polyline_to_square(std::span<const Vec2> line, float c) {
    std::vector<std::vector<Vec2>> out;
    std::vector<Vec2> piece;
    bool open = false;
    auto close = [&] {
        if (open) out.push_back(std::move(piece));
        // A moved-from vector has unspecified content, so it is emptied before it is used again.
        piece.clear();
        open = false;
    };
    for (std::size_t i = 0; i + 1 < line.size(); ++i) {
        const Vec2 p = line[i];
        const Vec2 q = line[i + 1];
        const Vec2 d = q - p;
        float t_in = 0.0f;
        float t_out = 1.0f;
        bool outside = false;
        for (int axis = 0; axis < 2; ++axis) {
            if (d[axis] != 0.0f) {
                // a and b are the fractions of the segment at which it meets the two borders of
                // this axis. From (-10, 0) to (10, 0) with c = 4 they are 0.3 and 0.7, so the part
                // from x = -4 to x = 4 stays.
                const float a = (-c - p[axis]) / d[axis];
                const float b = (c - p[axis]) / d[axis];
                t_in = std::max(t_in, std::min(a, b));
                t_out = std::min(t_out, std::max(a, b));
            } else if (p[axis] < -c || p[axis] > c) {
                outside = true;
            }
        }
        // The strict comparison drops a segment that only touches a corner, where both fractions
        // are equal.
        if (outside || !(t_out > t_in)) {
            close();
            continue;
        }
        // Uncut ends are copied rather than recomputed, because rounding would spoil the exact
        // comparison that joins neighbouring segments.
        const Vec2 entry = t_in == 0.0f ? p : p + t_in * d;
        const Vec2 exit = t_out == 1.0f ? q : p + t_out * d;
        // The previous segment was cut before its end, so this one begins a new piece.
        if (open && (piece.back().x != entry.x || piece.back().y != entry.y)) close();
        if (!open) {
            piece.push_back(entry);
            open = true;
        }
        piece.push_back(exit);
    }
    close();
    std::erase_if(out, [](const std::vector<Vec2>& v) { return v.size() < 2; });
    return out;
}

namespace {

// Some tile servers hand out their stored, gzip-compressed tiles without saying so in a
// Content-Encoding header, so the download arrives packed. A vector tile never starts with
// the gzip magic (0x1f is field 3 with wire type 7, which does not exist).
bool looks_gzipped(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= 2 && bytes[0] == 0x1f && bytes[1] == 0x8b;
}

// The gzip stream unpacked, at most `limit` bytes of it (a download's own limit counts
// the unpacked bytes too); concatenated members are read in turn.
Result<std::vector<std::uint8_t>> gunzip(std::span<const std::uint8_t> packed, std::uint64_t limit) {
    z_stream z{};
    // Adding 16 makes zlib expect a gzip wrapper instead of its own format.
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return fail("gzip: out of memory");
    std::vector<std::uint8_t> out;
    std::uint8_t chunk[16384];
    z.next_in = const_cast<Bytef*>(packed.data());
    z.avail_in = static_cast<uInt>(std::min<std::size_t>(packed.size(), 0xffffffffu));
    int rc = Z_OK;
    while (true) {
        z.next_out = chunk;
        z.avail_out = sizeof chunk;
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) break;
        const std::size_t got = sizeof chunk - z.avail_out;
        // Tested before appending, so a small input that unpacks to a huge one never takes more
        // than the limit in `out`.
        if (out.size() + got > limit) {
            // zlib's state is released by hand, so this early return needs its own call.
            inflateEnd(&z);
            return fail("gzip: more than {} bytes unpacked", limit);
        }
        out.insert(out.end(), chunk, chunk + got);
        // The end of a member ends the data only if no input remains; leftover bytes that are not
        // a further member make the next inflate fail.
        if (rc == Z_STREAM_END) {
            if (z.avail_in == 0) break;
            if (inflateReset(&z) != Z_OK) break;  // a further member follows
        }
    }
    inflateEnd(&z);
    // Input that runs out early stops inflate with another code, so only a properly finished
    // stream passes.
    if (rc != Z_STREAM_END) return fail("gzip: the data is damaged or cut short");
    return out;
}

}  // namespace

Result<std::vector<TileWay>> decode_road_tile(std::span<const std::uint8_t> bytes, TileId tile,
                                              std::uint64_t max_points) {
    // Declared at function level because `bytes`, and with it the names and geometries of the
    // layer, may point into it until the end.
    std::vector<std::uint8_t> unpacked;
    if (looks_gzipped(bytes)) {
        Result<std::vector<std::uint8_t>> inflated = gunzip(bytes, http_body_limit);
        if (!inflated) return fail("unreadable road tile: {}", inflated.error());
        unpacked = std::move(inflated).value();
        bytes = unpacked;
    }
    Result<std::vector<MvtLayerRef>> refs = list_mvt_layers(bytes);
    if (!refs) return fail("unreadable road tile: {}", refs.error());
    const auto ref = std::find_if(refs->begin(), refs->end(),
                                  [](const MvtLayerRef& r) { return r.name == "transportation"; });
    std::vector<TileWay> out;
    // A tile without this layer simply has no roads, which is an empty result and not a failure.
    if (ref == refs->end()) return out;
    Result<MvtLayer> layer = read_mvt_layer(*ref);
    if (!layer) return fail("unreadable road tile: {}", layer.error());

    // The class of each value index (-1: not a road class), so a feature costs no string
    // comparisons beyond its tag keys.
    std::vector<int> value_class(layer->values.size(), -1);
    for (std::size_t i = 0; i < layer->values.size(); ++i) {
        if (const auto* s = std::get_if<std::string_view>(&layer->values[i])) {
            const auto* hit = std::find(std::begin(road_classes), std::end(road_classes), *s);
            if (hit != std::end(road_classes)) value_class[i] = static_cast<int>(hit - std::begin(road_classes));
        }
    }
    std::vector<char> is_class_key(layer->keys.size());
    // Compares each key once, so the feature loop needs only a table lookup per tag.
    for (std::size_t i = 0; i < layer->keys.size(); ++i) is_class_key[i] = layer->keys[i] == "class";

    // Moves the origin to the tile's centre: with an extent of 4096, coordinates 0 to 4096 become
    // -2048 to 2048, the square that the clipping expects.
    const float half = static_cast<float>(layer->extent) * 0.5f;
    std::vector<Vec2> shifted;
    std::uint64_t points = 0;
    for (const MvtFeature& f : layer->features) {
        if (f.type != MvtGeomType::LineString) continue;
        int cls = -1;
        for (std::size_t i = 0; i + 1 < f.tags.size(); i += 2) {
            if (is_class_key[f.tags[i]]) {
                cls = value_class[f.tags[i + 1]];
                // The first class tag settles the matter; if its value is no road class, the
                // feature is dropped.
                break;
            }
        }
        if (cls < 0) continue;
        // Decoded only now, so features that are not roads cost no geometry work.
        Result<std::vector<std::vector<Vec2>>> lines = decode_mvt_geometry(f);
        if (!lines) return fail("unreadable road tile: {}", lines.error());
        for (const std::vector<Vec2>& line : *lines) {
            shifted.clear();
            for (const Vec2& p : line) shifted.push_back({p.x - half, p.y - half});
            // Lines may reach past the tile's edge; those parts are cut away, and each remaining
            // piece becomes a way of its own.
            for (const std::vector<Vec2>& piece : clip_polyline_to_square(shifted, half)) {
                // The total runs over the whole tile and counts points after clipping, cut ends
                // included. Passing the limit fails the tile instead of returning some of its
                // roads.
                points += piece.size();
                if (points > max_points) return fail("unreadable road tile: more than {} road points", max_points);
                out.push_back(TileWay{std::string(road_classes[cls]), tile_points_to_world_pixels(piece, tile, half)});
            }
        }
    }
    return out;
}

}  // namespace korvath
