// Real-world import: the elevation pool over cached tiles, road-tile decoding.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>

#include "geo/dem.hpp"
#include "geo/geo_fixtures.hpp"
#include "geo/mvt.hpp"
#include "geo/mvt_builder.hpp"
#include "geo/osm.hpp"
#include "geo/tiles.hpp"

namespace korvath {
namespace {

// 49 elevation tiles (7 x 7), all in the cache: no request is made, the pool only reads
// and decodes.
void BM_ElevationPoolCached49(benchmark::State& state) {
    test::TempDir cache;
    GeoSources s;
    s.elevation_url = "http://127.0.0.1:9/";  // never reached
    s.cache_dir = cache.path();
    std::vector<TileId> tiles;
    // Each tile's file goes under the folder that the sources name as their cache, at zoom 15 and
    // with the same column and row as its id. If the id and the path differed, the tile would not
    // be found there.
    for (std::uint32_t y = 0; y < 7; ++y) {
        for (std::uint32_t x = 0; x < 7; ++x) {
            tiles.push_back({17000 + x, 11000 + y});
            // One sloping plane runs through the whole block, because pixels are counted from the
            // first tile's corner: in the top row, column 255 of the first tile is 100 + 255 *
            // 0.25 = 163.75 and column 0 of its neighbour is 164.
            const auto png = test::terrarium_tile([&](std::uint32_t px, std::uint32_t py) {
                return 100.0f + static_cast<float>(px + x * 256) * 0.25f + static_cast<float>(py + y * 256) * 0.125f;
            });
            (void)write_cache_file_atomically(cache.path() / fmt::format("terrarium/15/{}/{}.png", 17000 + x, 11000 + y), png);
        }
    }
    for (auto _ : state) {
        Result<std::vector<ElevationTile>> r = fetch_elevation_tiles(tiles, s);
        if (!r) state.SkipWithError(r.error().c_str());
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_ElevationPoolCached49)->Unit(benchmark::kMillisecond);

// A 513 x 513 grid (3000 m) sampled from a 7 x 7-tile mosaic.
void BM_SampleElevationGrid513(benchmark::State& state) {
    std::vector<ElevationTile> tiles;
    for (std::uint32_t y = 0; y < 7; ++y) {
        for (std::uint32_t x = 0; x < 7; ++x) {
            ElevationTile t{17000 + x, 11000 + y, std::vector<std::uint8_t>(256 * 256 * 3), 256, 256};
            // A pixel takes three bytes, so i steps by 3, and i % 997 keeps the heights within 0
            // to 996. They depend on i alone, so the tiles are all alike.
            for (std::size_t i = 0; i < t.rgb.size(); i += 3) test::terrarium_rgb(static_cast<float>(i % 997), &t.rgb[i]);
            tiles.push_back(std::move(t));
        }
    }
    const ElevationMosaic mosaic = build_elevation_mosaic(tiles).value();
    // The number of tiles across the world at zoom 15, 2^15.
    const double n = 32768.0;
    // The inverse Web Mercator projection of the middle of the mosaic: columns 17000 to 17006 have
    // their centre at 17003.5, which gives about 6.8 degrees east and, by the next line, 50.8
    // degrees north. A tile is some 770 m wide there, so seven span about 5.4 km, more than the
    // grid's 3000 m.
    const double lon = 17003.5 / n * 360.0 - 180.0;
    const double lat = std::atan(std::sinh(M_PI * (1.0 - 2.0 * 11003.5 / n))) * 180.0 / M_PI;
    const GeoOrigin origin = geo_origin(lat, lon);
    for (auto _ : state) {
        HeightGrid g = sample_elevation_grid(3000.0f, mosaic, origin);
        benchmark::DoNotOptimize(g.data.data());
    }
}
BENCHMARK(BM_SampleElevationGrid513)->Unit(benchmark::kMillisecond);

// A dense road tile: 5,000 line features of 50 points, some reaching into the buffer.
void BM_DecodeDenseRoadTile(benchmark::State& state) {
    test::TestLayer layer;
    layer.keys = {"class", "name", "brunnel"};
    layer.values = {std::string("primary"), std::string("minor"), std::string("service"), std::string("x"),
                    std::string("bridge")};
    std::mt19937 rng(7);
    // Starts lie up to 200 units outside a tile of the usual 4096 units. The walk is not clamped,
    // so a line can stray further, by up to 60 units a step on each axis.
    std::uniform_int_distribution<int> pos(-200, 4296), step(-60, 60);
    for (int f = 0; f < 5000; ++f) {
        std::vector<test::IPoint> line;
        int x = pos(rng), y = pos(rng);
        for (int i = 0; i < 50; ++i) {
            line.push_back({x, y});
            x += step(rng);
            y += step(rng);
        }
        // Type 2 is a line. The tags are pairs of key and value indices: 1, 3 is name "x", 0, f %
        // 3 picks the class, and 2, 4 is brunnel "bridge". Feature 4 thus has class "minor".
        layer.features.push_back({2, {1, 3, 0, static_cast<std::uint32_t>(f % 3), 2, 4}, test::lines_geometry({line})});
    }
    const auto bytes = test::bytes_of(test::encode_tile({layer}));
    std::size_t ways = 0;
    for (auto _ : state) {
        Result<std::vector<TileWay>> r = decode_road_tile(bytes, TileId{8700, 5800});
        if (!r) state.SkipWithError(r.error().c_str());
        ways = r ? r->size() : 0;
        benchmark::DoNotOptimize(r);
    }
    state.counters["ways"] = static_cast<double>(ways);
}
BENCHMARK(BM_DecodeDenseRoadTile)->Unit(benchmark::kMillisecond);

// A dense city: a 71 x 71 grid of 80 m blocks, every street between two junctions split in
// the middle into two ways of 6 points (20,448 ways), in shuffled order. Junctions hold four
// ends and stop the merge; the middles join.
void BM_MergeDenseCity(benchmark::State& state) {
    std::vector<OsmRoad> ways;
    const int blocks = 71;
    auto street = [&](Vec2 a, Vec2 b) {
        const Vec2 mid = (a + b) * 0.5f;
        for (const auto& [p, q] : {std::pair{a, mid}, std::pair{mid, b}}) {
            OsmRoad w{"minor", {}};
            // k / 5 runs from 0 to 1 inclusive, giving six points. The coordinates of the ends are
            // multiples of 40, exact in a float, so both halves meet in exactly the same middle
            // point.
            for (int k = 0; k <= 5; ++k) w.points.push_back(p + (q - p) * (static_cast<float>(k) / 5.0f));
            ways.push_back(std::move(w));
        }
    };
    // 71 blocks need 72 street lines each way, hence j <= blocks: 72 * 71 * 2 = 10,224 streets,
    // two ways each. On the border only three ends meet at a junction, and two at the four
    // corners.
    for (int j = 0; j <= blocks; ++j) {
        for (int i = 0; i < blocks; ++i) {
            const float o = -2840.0f;
            street({o + 80.0f * i, o + 80.0f * j}, {o + 80.0f * (i + 1), o + 80.0f * j});
            street({o + 80.0f * j, o + 80.0f * i}, {o + 80.0f * j, o + 80.0f * (i + 1)});
        }
    }
    // The fixed seed gives the same order on each call, so runs stay comparable.
    std::shuffle(ways.begin(), ways.end(), std::mt19937(3));
    std::size_t roads = 0;
    for (auto _ : state) {
        std::vector<OsmRoad> r = merge_osm_ways(ways);
        roads = r.size();
        benchmark::DoNotOptimize(r.data());
    }
    state.counters["ways"] = static_cast<double>(ways.size());
    state.counters["roads"] = static_cast<double>(roads);
}
BENCHMARK(BM_MergeDenseCity)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvath
