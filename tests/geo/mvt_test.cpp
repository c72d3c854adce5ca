/*
 * Checks the road tile decoder on tiles built in memory, tiles damaged on purpose, gzip-packed
 * tiles and a folder of published fixtures. decode_road_tile takes the bytes and the tile's
 * address and gives one TileWay for each line piece, in world units of 256 per tile. The fixture
 * test also calls read_mvt and decode_mvt_geometry, the steps that parse a tile and turn one
 * feature's commands into lines. road_layer supplies shared keys and values, so tests name their
 * tags by index. The damage tables compare whole messages, so rewording an error in the decoder
 * breaks them.
 */
#include "geo/mvt.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <zlib.h>

#include "geo/mvt_builder.hpp"

namespace korvath {
namespace {

using test::bytes_of;
using test::command;
using test::encode_tile;
using test::lines_geometry;
using test::TestFeature;
using test::TestLayer;
using test::zz;

using Line = std::vector<Vec2>;

// keys: 0 "class", 1 "name"; values: 0 "primary", 1 "footway", 2 the number 7, 3 "track".
TestLayer road_layer() {
    TestLayer l;
    l.keys = {"class", "name"};
    l.values = {std::string("primary"), std::string("footway"), std::int64_t{7}, std::string("track")};
    return l;
}

TEST(RoadTile, KeepsLinesOfTheNineClassesOnly) {
    TestLayer water;
    water.name = "water";
    water.keys = {"class"};
    water.values = {std::string("primary")};
    // This line's class is "primary" too, so a decoder that went by class and ignored the layer
    // name would wrongly keep it.
    water.features.push_back({2, {0, 0}, lines_geometry({{{0, 0}, {10, 10}}})});

    TestLayer roads = road_layer();
    // Tags come as key and value indexes: {1, 1, 0, 0} reads name = footway, class = primary, so
    // the search must go past the first pair. The feature of type 3 is a polygon whose class is
    // primary; it is dropped for its geometry type alone.
    roads.features = {
        {2, {1, 1, 0, 0}, lines_geometry({{{1024, 2048}, {3072, 2048}}})},          // primary, class second
        {2, {0, 1}, lines_geometry({{{0, 0}, {100, 100}}})},                        // footway: not a road class
        {2, {0, 2}, lines_geometry({{{0, 0}, {100, 100}}})},                        // class is a number
        {2, {1, 3}, lines_geometry({{{0, 0}, {100, 100}}})},                        // "track" under another key
        {3, {0, 0}, {command(1, 1), zz(0), zz(0), command(2, 2), zz(10), zz(0), zz(0), zz(10), command(7, 1)}},
        {2, {0, 3}, lines_geometry({{{0, 0}, {0, 4096}}, {{4096, 0}, {4096, 4096}}})},  // track, two lines
    };
    const auto bytes = bytes_of(encode_tile({water, roads}));
    Result<std::vector<TileWay>> r = decode_road_tile(bytes, TileId{100, 200});
    ASSERT_TRUE(r.ok()) << r.error();
    // Two of the six features survive, but the track holds two separate lines and each becomes a
    // TileWay of its own.
    ASSERT_EQ(r->size(), 3u);
    // Tile column 100 starts at 100 * 256 = 25600. An x of 1024 is a quarter of the extent 4096,
    // so 64 units, giving 25664; a y of 2048 is half, so 128 units below the tile's top edge.
    EXPECT_EQ((*r)[0], (TileWay{"primary", {{100 * 256 + 64.0, 200 * 256 + 128.0}, {100 * 256 + 192.0, 200 * 256 + 128.0}}}));
    EXPECT_EQ((*r)[1], (TileWay{"track", {{100 * 256 + 0.0, 200 * 256 + 0.0}, {100 * 256 + 0.0, 201 * 256 + 0.0}}}));
    // An x of 4096 is the full extent, which lies on the tile's east edge at 101 * 256 = 25856. A
    // line running along the edge counts as inside and is kept.
    EXPECT_EQ((*r)[2], (TileWay{"track", {{101 * 256 + 0.0, 200 * 256 + 0.0}, {101 * 256 + 0.0, 201 * 256 + 0.0}}}));
}

TEST(RoadTile, TilesWithoutRoadsGiveNothing) {
    TestLayer water;
    water.name = "water";
    water.keys = {"class"};
    water.values = {std::string("primary")};
    water.features.push_back({2, {0, 0}, lines_geometry({{{0, 0}, {10, 10}}})});
    TestLayer others = road_layer();
    // The right layer but value 1, "footway", so the feature is filtered out by its class.
    others.features.push_back({2, {0, 1}, lines_geometry({{{0, 0}, {10, 10}}})});
    for (const auto& [name, layers] :
         std::vector<std::pair<const char*, std::vector<TestLayer>>>{{"no layers", {}},
                                                                     {"no transportation layer", {water}},
                                                                     {"other classes only", {others}}}) {
        SCOPED_TRACE(name);
        Result<std::vector<TileWay>> r = decode_road_tile(bytes_of(encode_tile(layers)), TileId{0, 0});
        // Finding no roads is a success with an empty list, not an error.
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_TRUE(r->empty());
    }
}

TEST(ClipPolyline, CutsToTheClosedSquare) {
    struct Row {
        const char* name;
        Line line;
        std::vector<Line> pieces;
    };
    // The square reaches from -2 to 2 on both axes. In the second row the line leaves at (2, 0)
    // and comes back at (2, 1), so the stretch at x = 4 splits it in two. The line from (1, 3) to
    // (3, 1) meets the square only at (2, 2); a piece without length is dropped, and so is a line
    // of one point.
    const Row rows[] = {
        {"inside stays whole", {{-1, -1}, {0, 1}, {1, 0}}, {{{-1, -1}, {0, 1}, {1, 0}}}},
        {"out and back in gives two pieces",
         {{0, 0}, {4, 0}, {4, 1}, {0, 1}},
         {{{0, 0}, {2, 0}}, {{2, 1}, {0, 1}}}},
        {"along the edge stays whole", {{-2, 2}, {0, 2}, {2, 2}}, {{{-2, 2}, {0, 2}, {2, 2}}}},
        {"touching a corner adds nothing", {{1, 3}, {3, 1}}, {}},
        {"wholly outside", {{3, 3}, {5, 5}}, {}},
        {"through the square", {{-4, 0}, {4, 0}}, {{{-2, 0}, {2, 0}}}},
        {"a single point", {{0, 0}}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The second argument is half the side of the square, which is centred on the origin.
        EXPECT_EQ(clip_polyline_to_square(row.line, 2.0f), row.pieces);
    }
}

// Features reach into the tile buffer; both tiles cut them at their common edge.
TEST(RoadTile, PiecesOfNeighbouringTilesMeetAtTheSameWorldPoint) {
    struct Row {
        const char* name;
        test::IPoint a0, a1;  // in tile (100, 200)
    };
    for (const Row& row : {Row{"straight", {3000, 2048}, {4296, 2048}}, Row{"slanted", {4000, 1000}, {4196, 1100}}}) {
        SCOPED_TRACE(row.name);
        TestLayer west = road_layer();
        west.features.push_back({2, {0, 0}, lines_geometry({{row.a0, row.a1}})});
        TestLayer east = road_layer();  // the same line in the tile to the east
        // Taking off the extent of 4096 expresses the line in the east tile's own coordinates:
        // 3000 to 4296 becomes -1096 to 200, so it enters across the west edge.
        east.features.push_back(
            {2, {0, 0}, lines_geometry({{{row.a0.first - 4096, row.a0.second}, {row.a1.first - 4096, row.a1.second}}})});
        Result<std::vector<TileWay>> w = decode_road_tile(bytes_of(encode_tile({west})), TileId{100, 200});
        Result<std::vector<TileWay>> e = decode_road_tile(bytes_of(encode_tile({east})), TileId{101, 200});
        ASSERT_TRUE(w.ok() && e.ok());
        ASSERT_EQ(w->size(), 1u);
        ASSERT_EQ(e->size(), 1u);
        // The comparison is exact, with no tolerance. The slanted line crosses the edge at y =
        // 1000 + 100 * 96 / 196, about 1048.98 tile units, so both tiles have to arrive at the
        // same rounded value from different inputs.
        EXPECT_EQ(w->front().points.back(), e->front().points.front());
        EXPECT_EQ(w->front().points.back().x, 101.0 * 256);
    }
}

TEST(RoadTile, DamagedTilesFailWithTheDecodersMessage) {
    // Starts from a tile with one good line and lets change spoil it before encoding, so each
    // message can be traced to a single defect.
    auto with = [](auto change) {
        TestLayer l = road_layer();
        l.features.push_back({2, {0, 0}, lines_geometry({{{0, 0}, {10, 10}}})});
        change(l);
        return bytes_of(encode_tile({l}));
    };
    struct Row {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* message;
    };
    // The messages give an index counted from zero and then the size of the list, so "key 2 of 2"
    // is one past the end. The count 536870911 is 2^29 - 1, the largest that fits above the three
    // command bits. At two values a point it needs 1073741822, and the decoder has to compare that
    // with the values left before it reads or reserves anything.
    const Row rows[] = {
        {"truncated layer", {0x1a, 0x05, 0x0a}, "unreadable road tile: end of buffer exception"},
        {"extent 0", with([](TestLayer& l) { l.extent = 0; }), "unreadable road tile: layer extent is 0"},
        {"version 3", with([](TestLayer& l) { l.version = 3; }), "unreadable road tile: layer version 3 is not 1 or 2"},
        {"key index past the keys", with([](TestLayer& l) { l.features[0].tags = {2, 0}; }),
         "unreadable road tile: a feature tag names key 2 of 2"},
        {"value index past the values", with([](TestLayer& l) { l.features[0].tags = {0, 9}; }),
         "unreadable road tile: a feature tag names value 9 of 4"},
        {"odd tags", with([](TestLayer& l) { l.features[0].tags = {0}; }),
         "unreadable road tile: feature tags come in pairs, 1 given"},
        {"huge LineTo count", with([](TestLayer& l) { l.features[0].geometry = {command(1, 1), 0, 0, command(2, 536870911), 2, 2}; }),
         "unreadable road tile: geometry command 2 with count 536870911 needs 1073741822 values, 2 are left"},
        {"LineTo first", with([](TestLayer& l) { l.features[0].geometry = {command(2, 1), 2, 2}; }),
         "unreadable road tile: geometry starts with command 2 instead of MoveTo"},
        {"ClosePath in a line", with([](TestLayer& l) { l.features[0].geometry.push_back(command(7, 1)); }),
         "unreadable road tile: ClosePath in a geometry that is not a polygon"},
        {"unknown geometry type", with([](TestLayer& l) { l.features[0].type = 9; }),
         "unreadable road tile: unknown geometry type 9"},
        // A value whose bool field is the tile's last byte: the bool has no bytes left.
        {"bool tag as the last byte",
         {0x1a, 0x15, 0x78, 0x02, 0x0a, 0x0e, 't', 'r', 'a', 'n', 's', 'p', 'o', 'r', 't', 'a', 't', 'i', 'o', 'n',
          0x22, 0x01, 0x38},
         "unreadable road tile: end of buffer exception"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Result<std::vector<TileWay>> r = decode_road_tile(row.bytes, TileId{0, 0});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), row.message);
    }
    // The tile's one piece holds 2 points.
    const auto fine = with([](TestLayer&) {});
    // The point limit is inclusive: 2 points pass a limit of 2 and fail a limit of 1.
    EXPECT_TRUE(decode_road_tile(fine, TileId{0, 0}, 2).ok());
    Result<std::vector<TileWay>> too_many = decode_road_tile(fine, TileId{0, 0}, 1);
    ASSERT_FALSE(too_many.ok());
    EXPECT_EQ(too_many.error(), "unreadable road tile: more than 1 road points");
}

std::vector<std::uint8_t> gzipped(std::span<const std::uint8_t> plain) {
    z_stream z{};
    // Adding 16 to MAX_WBITS makes zlib write a gzip header and trailer instead of its own
    // wrapper.
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound gives the largest size the output can reach, so the single deflate call with
    // Z_FINISH can complete without growing the buffer.
    std::vector<std::uint8_t> out(deflateBound(&z, plain.size()));
    // zlib's next_in is not a pointer to const by default, though deflate only reads through it.
    z.next_in = const_cast<Bytef*>(plain.data());
    z.avail_in = static_cast<uInt>(plain.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // The buffer was sized for the worst case; total_out is what was really written.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

TEST(RoadTile, AGzippedTileIsUnpackedFirst) {
    // Served packed without a Content-Encoding header, as some servers do with stored tiles.
    TestLayer l = road_layer();
    l.features.push_back({2, {0, 0}, lines_geometry({{{0, 0}, {4096, 4096}}})});
    const auto plain = bytes_of(encode_tile({l}));
    // The unpacked tile's result is the reference that the packed one has to equal.
    const Result<std::vector<TileWay>> want = decode_road_tile(plain, TileId{3, 4});
    ASSERT_TRUE(want.ok()) << want.error();
    ASSERT_EQ(want->size(), 1u);
    const std::vector<std::uint8_t> packed = gzipped(plain);
    const Result<std::vector<TileWay>> got = decode_road_tile(packed, TileId{3, 4});
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, *want);

    struct Row {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* message;
    };
    // One byte over the limit once unpacked. Zeros pack to a tiny fraction of that size, so the
    // packed length gives no warning and the limit has to be applied to the output.
    const std::vector<std::uint8_t> zeros(10485761, 0);
    // A gzip stream ends in an 8-byte trailer with a checksum and a length. Removing 6 bytes
    // leaves the compressed data whole but the trailer incomplete, which must still count as
    // damage.
    const Row rows[] = {
        {"cut short", {packed.begin(), packed.end() - 6}, "unreadable road tile: gzip: the data is damaged or cut short"},
        {"the magic alone", {0x1f, 0x8b}, "unreadable road tile: gzip: the data is damaged or cut short"},
        {"unpacks past the download limit", gzipped(zeros), "unreadable road tile: gzip: more than 10485760 bytes unpacked"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Result<std::vector<TileWay>> r = decode_road_tile(row.bytes, TileId{3, 4});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), row.message);
    }
}

TEST(RoadTile, EveryPrefixFailsOrDecodes) {
    TestLayer l = road_layer();
    for (int i = 0; i < 20; ++i) {
        // Even rows take value 3, "track", and odd rows value 0, "primary". The points at x = -300
        // and y = 5000 lie outside the tile, so the clipping runs as well as the parsing.
        l.features.push_back({2, {0, static_cast<std::uint32_t>(i % 2 ? 0 : 3)},
                              lines_geometry({{{i, 0}, {i * 100, 5000}, {-300, i * 7}}})});
    }
    const auto bytes = bytes_of(encode_tile({l}));
    std::size_t decoded = 0;
    // Both ends are included: n = 0 is a tile without layers and n = size is the whole tile. In
    // between, a cut may fall anywhere, and any failure must carry the decoder's own prefix.
    for (std::size_t n = 0; n <= bytes.size(); ++n) {
        Result<std::vector<TileWay>> r = decode_road_tile(std::span(bytes.data(), n), TileId{5, 5});
        if (r.ok()) {
            ++decoded;
        } else {
            EXPECT_EQ(r.error().rfind("unreadable road tile: ", 0), 0u);
        }
    }
    EXPECT_GT(decoded, 0u);
}

// ---- the outside check: @mapbox/mvt-fixtures, installed by the test set-up ----

std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
    // A file that cannot be opened gives an empty vector and no error. The fixture loop relies on
    // this to pass over entries without a tile.mvt.
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

TEST(MvtFixtures, NoCrashOnAnyAndValidLinesDecode) {
    const char* dir = std::getenv("KORVATH_MVT_FIXTURES");
    // The null check comes first because a path cannot be built from a null pointer. A missing
    // package skips the test, so the rest of the suite can run without it.
    if (dir == nullptr || !std::filesystem::is_directory(dir)) {
        GTEST_SKIP() << "the npm package @mapbox/mvt-fixtures is not installed (run scripts/test.sh, which "
                        "installs it with npm); set KORVATH_MVT_FIXTURES to its fixtures folder";
    }
    std::size_t seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const auto bytes = read_file(entry.path() / "tile.mvt");
        if (bytes.empty()) continue;
        ++seen;
        SCOPED_TRACE(entry.path().filename().string());
        // Whatever the fixture holds: a message or a result, never a crash.
        Result<MvtTile> tile = read_mvt(bytes);
        if (tile) {
            for (const MvtLayer& layer : tile->layers) {
                for (const MvtFeature& f : layer.features) (void)decode_mvt_geometry(f);
            }
        }
        (void)decode_road_tile(bytes, TileId{1, 1});
    }
    // Guards against a wrong or nearly empty folder, where the loop above would pass without
    // checking anything.
    EXPECT_GT(seen, 50u);

    // The valid line fixtures: a line, two lines, and coordinates past 32 bits.
    struct Row {
        const char* fixture;
        std::vector<Line> lines;
    };
    // As floats, 2147483647 and 2147483648 are the same number, 2^31. Row 049 therefore shows that
    // the cursor went past the 32-bit range without wrapping round to a negative value; row 050
    // does the same on the negative side.
    const Row rows[] = {
        {"018", {{{2, 2}, {2, 10}, {10, 10}}}},
        {"021", {{{2, 2}, {2, 10}, {10, 10}}, {{1, 1}, {3, 5}}}},
        {"049", {{{2147483647.0f, 0}, {2147483648.0f, 1}}}},
        {"050", {{{0, -2147483648.0f}, {-1, -2147483649.0f}}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.fixture);
        const auto bytes = read_file(std::filesystem::path(dir) / row.fixture / "tile.mvt");  // the tile views it
        Result<MvtTile> tile = read_mvt(bytes);
        ASSERT_TRUE(tile.ok()) << tile.error();
        ASSERT_EQ(tile->layers.size(), 1u);
        ASSERT_EQ(tile->layers[0].features.size(), 1u);
        const MvtFeature& f = tile->layers[0].features[0];
        EXPECT_EQ(f.type, MvtGeomType::LineString);
        Result<std::vector<Line>> lines = decode_mvt_geometry(f);
        ASSERT_TRUE(lines.ok()) << lines.error();
        EXPECT_EQ(*lines, row.lines);
    }
    // Every fixture the package marks valid for version 2 reads. 057's single point claims a
    // MoveTo of 536870911 points over two values: the tile reads, its geometry fails
    // without reserving for the claimed count.
    for (const char* valid : {"001", "002", "009", "016", "017", "019", "020", "022", "025", "027", "032", "038",
                              "039", "043", "053", "057", "059"}) {
        SCOPED_TRACE(valid);
        const auto bytes = read_file(std::filesystem::path(dir) / valid / "tile.mvt");
        Result<MvtTile> tile = read_mvt(bytes);
        ASSERT_TRUE(tile.ok()) << tile.error();
        for (const MvtLayer& layer : tile->layers) {
            for (const MvtFeature& f : layer.features) {
                Result<std::vector<Line>> g = decode_mvt_geometry(f);
                // The string_view makes this a comparison of text; == on two char pointers would
                // compare addresses.
                if (std::string_view(valid) == "057") {
                    ASSERT_FALSE(g.ok());
                    // The prefix "unreadable road tile: " seen in the errors of decode_road_tile
                    // is absent at this lower level.
                    EXPECT_EQ(g.error(), "geometry command 1 with count 536870911 needs 1073741822 values, 2 are left");
                } else {
                    EXPECT_TRUE(g.ok()) << g.error();
                }
            }
        }
    }
}

}  // namespace
}  // namespace korvath
