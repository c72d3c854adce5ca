#pragma once
// Fetching the tiles of an area: where they come from, the road-tile index, the cached
// loaders of one elevation or road tile, and the short-lived pools of at most six worker
// threads that fetch a tile list. Workers claim tiles through one atomic index and append
// outcomes under one mutex; the first failure stops further claims.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "geo/cache.hpp"
#include "geo/http.hpp"
#include "geo/mvt.hpp"
#include "geo/projection.hpp"
#include "result.hpp"

namespace korvath {

// The raster tiles of the place picker's map.
inline constexpr const char* osm_map_tile_template = "https://tile.openstreetmap.org/{z}/{x}/{y}.png";

// Where downloads go and where they are kept; tests point all of it at 127.0.0.1 and a
// temporary folder.
struct GeoSources {
    // The elevation store; the path "elevation-tiles-prod/terrarium/{z}/{x}/{y}.png" follows.
    std::string elevation_url = "https://s3.amazonaws.com/";
    // The vector-tile service; its TileJSON index is "/planet" under it.
    std::string roads_url = "https://tiles.openfreemap.org";
    // The place picker's map tiles ("{z}", "{x}", "{y}"), cached under "osm-tiles".
    std::string map_tiles_url = osm_map_tile_template;
    std::filesystem::path cache_dir;  // empty: program_cache_dir()
    HttpSettings http;
    // The most road points one import takes in (tests lower it).
    std::uint64_t max_road_points = max_road_import_points;
};

// One decoded elevation tile: 8-bit RGB, rows top to bottom (256 x 256 expected).
struct ElevationTile {
    std::uint32_t x = 0;  // column at zoom 15
    std::uint32_t y = 0;  // row at zoom 15
    std::vector<std::uint8_t> rgb;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// At most this many workers fetch at once.
inline constexpr std::size_t tile_pool_workers = 6;
// The most tiles one area request may fetch: a 3000 m square needs about 100 elevation
// tiles at 70 degrees of latitude and 300 at 80.
inline constexpr std::uint64_t max_area_tiles = 400;
// The largest elevation image side read, pixels; the decode costs width x height x 3 bytes.
inline constexpr std::uint32_t max_elevation_image_side = 1024;

// The cache folder of `s`.
std::filesystem::path cache_root(const GeoSources& s);

// The tiles of the square of side size_m around (lat, lon) at `zoom`, one tile of margin,
// clamped to [0, max_index], row by row. Fails on a non-finite centre ("The area centre {},
// {} is not a valid latitude and longitude."), a size that is not a positive number ("The
// area size must be a positive number of metres, not {}.") and more than max_area_tiles
// tiles ("This area needs {} tiles at zoom {}; at most 400 are loaded at once. Choose a
// smaller area.").
Result<std::vector<TileId>> area_tiles(double lat, double lon, float size_m, std::uint32_t zoom,
                                       std::uint32_t max_index);

// PNG bytes → 8-bit RGB of any PNG colour type and depth (x, y left 0). Other formats fail
// with "elevation tile is not a PNG image"; the size is checked before decoding: a side of
// 0 or above max_elevation_image_side fails.
Result<ElevationTile> decode_elevation_image(std::span<const std::uint8_t> bytes);

// The tile from the cache file, else downloaded and then cached (load_cached).
Result<ElevationTile> load_elevation_tile_cached(std::string_view url, const std::filesystem::path& cache_path,
                                                 const HttpSettings& http);
Result<std::vector<TileWay>> load_osm_tile_cached(std::string_view url, const std::filesystem::path& cache_path,
                                                  TileId tile, const HttpSettings& http,
                                                  std::uint64_t max_points = max_road_import_points);

// The vector-tile URL template ("{z}", "{x}", "{y}") from the service's TileJSON index,
// downloaded on every call and cached at "openfreemap/planet.json"; the cached copy serves
// only when the download fails. Fails with "Could not reach OpenFreeMap for roads: {}", the
// JSON reader's message, or "OpenFreeMap's tile index lists no tiles".
Result<std::string> openfreemap_tile_template(const GeoSources& s);

// The template with every "{z}" replaced by "14", then "{x}" and "{y}" by column and row.
std::string road_tile_url(std::string_view tmpl, TileId tile);

// One elevation tile at (x, y, zoom) through the cache; failures read "Could not download
// elevation (tile {}/{}/{}): {}" with zoom, column, row and the loader's message.
Result<ElevationTile> fetch_terrarium_tile(std::uint32_t x, std::uint32_t y, std::uint32_t zoom, const GeoSources& s);

// Runs step(TileId) → Result<T> for every tile on min(tile_pool_workers, n) threads and
// returns the outcomes in completion order. After the first failure no further tile is
// claimed; tiles in progress still finish. A step that throws becomes a failure; a worker
// that cannot be started stops the pool and puts "failed to spawn thread" first.
template <class T, class Step>
std::vector<Result<T>> run_tile_pool(std::span<const TileId> tiles, Step&& step);

// The first failure of a pool's outcomes, else all successes in their order.
template <class T>
Result<std::vector<T>> collect_pool_outcomes(std::vector<Result<T>> outcomes);

// The elevation pool: every tile at zoom 15, or the first failure in completion order.
Result<std::vector<ElevationTile>> fetch_elevation_tiles(std::span<const TileId> tiles, const GeoSources& s);

// The road pool: each tile of zoom 14 from `tmpl`, cached under "openfreemap/{version_key}/14/";
// failures read "Could not download roads (tile 14/{}/{}): {}". Outcomes in completion order.
// Once the points of the tiles in so far pass s.max_road_points, the tile that passed it
// fails with "This area holds too many roads to import ({} points); choose a smaller area."
// (the count so far), which stops the pool; no tile may hold more than that either.
std::vector<Result<std::vector<TileWay>>> fetch_osm_tiles_parallel(std::span<const TileId> tiles,
                                                                   std::string_view tmpl,
                                                                   std::string_view version_key,
                                                                   const GeoSources& s);

// ---- templates ----

template <class T, class Step>
std::vector<Result<T>> run_tile_pool(std::span<const TileId> tiles, Step&& step) {
    const std::size_t n = tiles.size();
    std::vector<Result<T>> results;
    results.reserve(n);
    std::mutex results_mutex;
    std::atomic<std::size_t> next{0};

    auto worker = [&] {
        for (;;) {
            const std::size_t i = next.fetch_add(1);
            if (i >= n) return;
            Result<T> outcome = Error{"interrupted"};
            try {
                outcome = step(tiles[i]);
            } catch (const std::exception& e) {
                outcome = fail("{}", e.what());
            } catch (...) {
                outcome = fail("unknown failure");
            }
            const bool failed = !outcome.ok();
            {
                std::lock_guard lock(results_mutex);
                results.push_back(std::move(outcome));
            }
            if (failed) next.store(n);
        }
    };

    bool spawn_failed = false;
    {
        std::vector<std::jthread> threads;
        const std::size_t count = std::min(tile_pool_workers, n);
        threads.reserve(count);
        for (std::size_t k = 0; k < count; ++k) {
            try {
                threads.emplace_back(worker);
            } catch (...) {
                spawn_failed = true;
                next.store(n);
                break;
            }
        }
    }  // joins every started worker
    if (spawn_failed) results.insert(results.begin(), Result<T>(Error{"failed to spawn thread"}));
    return results;
}

template <class T>
Result<std::vector<T>> collect_pool_outcomes(std::vector<Result<T>> outcomes) {
    std::vector<T> out;
    out.reserve(outcomes.size());
    for (Result<T>& r : outcomes) {
        if (!r) return std::move(r).take_error();
        out.push_back(std::move(*r));
    }
    return out;
}

}  // namespace korvath
