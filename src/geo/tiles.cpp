/*
 * Turns an area into decoded tiles: the area is checked and listed as tile ids, then a small
 * thread pool runs one cached load per tile, for elevation images or for road lines. Roads need
 * the service's index first, because every road tile's URL is built from the template it holds.
 * Failures travel up as Result values and gain the tile's position on the way. The workers of a
 * road pool share one atomic count of points, which ends the pool once an import grows too large.
 */
#include "geo/tiles.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include <nlohmann/json.hpp>

#include "image_codec.hpp"
#include "notation.hpp"

namespace korvath {
namespace {

// Reads a big-endian number, the byte order of PNG, whatever the host's own order; the caller
// makes sure that four bytes are there.
std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::string join_url(std::string_view base, std::string_view path) {
    std::string out(base);
    // The slash is added only when missing, so a base address works with or without one at its
    // end.
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(path);
    return out;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    // The search resumes behind the inserted text, so a replacement that contains the pattern is
    // not replaced again. The pattern must not be empty.
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
    }
}

}  // namespace

std::filesystem::path cache_root(const GeoSources& s) {
    return s.cache_dir.empty() ? program_cache_dir() : s.cache_dir;
}

Result<std::vector<TileId>> area_tiles(double lat, double lon, float size_m, std::uint32_t zoom,
                                       std::uint32_t max_index) {
    if (!std::isfinite(lat) || !std::isfinite(lon)) {
        return fail("The area centre {}, {} is not a valid latitude and longitude.", lat, lon);
    }
    // Written as a negation so that NaN is refused along with zero and negative sizes.
    if (!(size_m > 0.0f) || !std::isfinite(size_m)) {
        return fail("The area size must be a positive number of metres, not {}.", size_m);
    }
    // The count comes from the bounds alone, so an oversized area is refused before any list is
    // allocated for it.
    const TileRange range = tile_range_of(square_in_tile_units(lat, lon, size_m, zoom), max_index);
    const std::uint64_t count = tile_count(range);
    if (count > max_area_tiles) {
        return fail("This area needs {} tiles at zoom {}; at most {} are loaded at once. Choose a smaller area.",
                    count, zoom, max_area_tiles);
    }
    return tiles_of_range(range);
}

Result<ElevationTile> decode_elevation_image(std::span<const std::uint8_t> bytes) {
    if (image_kind(bytes) != ImageKind::Png) return fail("elevation tile is not a PNG image");
    // The size sits in the IHDR chunk, which must come first; anything else the decoder
    // itself refuses.
    if (bytes.size() >= 24 && std::equal(bytes.begin() + 12, bytes.begin() + 16, "IHDR")) {
        // After the 8-byte signature come the chunk's length (4 bytes) and type (bytes 12 to 15),
        // then width and height, hence the 24 bytes needed above.
        const std::uint32_t w = be32(bytes.data() + 16);
        const std::uint32_t h = be32(bytes.data() + 20);
        // A tiny file can declare a huge image, so the sides are bounded before the decoder makes
        // room for the pixels.
        if (w == 0 || h == 0 || w > max_elevation_image_side || h > max_elevation_image_side) {
            return fail("elevation image of {} x {} pixels; at most {} x {} are read", w, h, max_elevation_image_side,
                        max_elevation_image_side);
        }
    }
    Result<Rgba8Image> img = decode_image(bytes);
    if (!img) return std::move(img).take_error();
    ElevationTile t;
    t.width = img->width;
    t.height = img->height;
    t.rgb.resize(img->pixels.size() / 4 * 3);
    // Drops the alpha byte of each pixel: 256 x 256 pixels shrink from 262144 to 196608 bytes. The
    // loop is bounded by the output, which was sized from the whole pixels of the input.
    for (std::size_t i = 0, j = 0; j < t.rgb.size(); i += 4, j += 3) {
        t.rgb[j] = img->pixels[i];
        t.rgb[j + 1] = img->pixels[i + 1];
        t.rgb[j + 2] = img->pixels[i + 2];
    }
    return t;
}

Result<ElevationTile> load_elevation_tile_cached(std::string_view url, const std::filesystem::path& cache_path,
                                                 const HttpSettings& http) {
    return load_cached<ElevationTile>(url, cache_path, http, decode_elevation_image);
}

Result<std::vector<TileWay>> load_osm_tile_cached(std::string_view url, const std::filesystem::path& cache_path,
                                                  TileId tile, const HttpSettings& http, std::uint64_t max_points) {
    // The decoder is called with the bytes alone, so the tile and the point limit are bound into
    // it by value.
    return load_cached<std::vector<TileWay>>(url, cache_path, http, [tile, max_points](std::span<const std::uint8_t> b) {
        return decode_road_tile(b, tile, max_points);
    });
}

Result<std::string> openfreemap_tile_template(const GeoSources& s) {
    std::string url = s.roads_url;
    while (!url.empty() && url.back() == '/') url.pop_back();
    url += "/planet";
    const std::filesystem::path cache_path = cache_root(s) / "openfreemap" / "planet.json";

    // The network is asked first so that a changed template is noticed; the copy on disk keeps
    // roads available when the service cannot be reached.
    Result<Bytes> got = http_get_with_retry(url, s.http);
    Bytes bytes;
    // A failed cache write is ignored on purpose, because the downloaded bytes still serve this
    // call.
    if (got) {
        (void)write_cache_file_atomically(cache_path, *got);
        bytes = std::move(*got);
    } else if (std::optional<Bytes> cached = read_cache_file(cache_path, s.http.body_limit)) {
        bytes = std::move(*cached);
    } else {
        // Reports the download's error, not the absence of a cached copy.
        return fail("Could not reach OpenFreeMap for roads: {}", got.error());
    }

    nlohmann::json doc;
    // The parser throws on malformed text; catching it here keeps the failure inside the Result.
    try {
        doc = nlohmann::json::parse(bytes.begin(), bytes.end());
    } catch (const nlohmann::json::exception& e) {
        return Error{cut_message(e.what())};
    }
    if (doc.is_object()) {
        const auto tiles = doc.find("tiles");
        // The checks run from the outside in, because element 0 may be read only from a non-empty
        // array. Only the first template is used, even if more are listed.
        if (tiles != doc.end() && tiles->is_array() && !tiles->empty() && (*tiles)[0].is_string()) {
            return (*tiles)[0].get<std::string>();
        }
    }
    return fail("OpenFreeMap's tile index lists no tiles");
}

std::string road_tile_url(std::string_view tmpl, TileId tile) {
    std::string url(tmpl);
    // For tile (8192, 5461), "{z}/{x}/{y}.pbf" becomes "14/8192/5461.pbf".
    replace_all(url, "{z}", "14");
    replace_all(url, "{x}", std::to_string(tile.x));
    replace_all(url, "{y}", std::to_string(tile.y));
    return url;
}

Result<ElevationTile> fetch_terrarium_tile(std::uint32_t x, std::uint32_t y, std::uint32_t zoom, const GeoSources& s) {
    const std::string url = join_url(s.elevation_url, fmt::format("elevation-tiles-prod/terrarium/{}/{}/{}.png", zoom, x, y));
    const std::filesystem::path path = cache_root(s) / fmt::format("terrarium/{}/{}/{}.png", zoom, x, y);
    Result<ElevationTile> t = load_elevation_tile_cached(url, path, s.http);
    if (!t) return fail("Could not download elevation (tile {}/{}/{}): {}", zoom, x, y, t.error());
    // The decoder sees only pixels and leaves the position at 0. It must be filled in here, since
    // the pool returns tiles in completion order and their place in the list does not tell where
    // they belong.
    t->x = x;
    t->y = y;
    return t;
}

Result<std::vector<ElevationTile>> fetch_elevation_tiles(std::span<const TileId> tiles, const GeoSources& s) {
    // All or nothing: one failed tile discards the others. Capturing s by reference is fine
    // because the pool joins its threads before it returns.
    return collect_pool_outcomes(run_tile_pool<ElevationTile>(
        tiles, [&s](TileId t) { return fetch_terrarium_tile(t.x, t.y, elevation_zoom, s); }));
}

std::vector<Result<std::vector<TileWay>>> fetch_osm_tiles_parallel(std::span<const TileId> tiles,
                                                                   std::string_view tmpl,
                                                                   std::string_view version_key,
                                                                   const GeoSources& s) {
    const std::filesystem::path root = cache_root(s);
    // Checked as tiles come in, so that hostile tiles stop the pool before memory runs out.
    std::atomic<std::uint64_t> points{0};
    return run_tile_pool<std::vector<TileWay>>(tiles, [&](TileId t) -> Result<std::vector<TileWay>> {
        // The version key is part of the path, so tiles cached under one key are not read for
        // another.
        const std::filesystem::path path =
            root / "openfreemap" / std::string(version_key) / "14" / fmt::format("{}/{}.pbf", t.x, t.y);
        Result<std::vector<TileWay>> r =
            load_osm_tile_cached(road_tile_url(tmpl, t), path, t, s.http, s.max_road_points);
        if (!r) return fail("Could not download roads (tile 14/{}/{}): {}", t.x, t.y, r.error());
        std::uint64_t here = 0;
        for (const TileWay& w : *r) here += w.points.size();
        // fetch_add returns the count before this tile, so adding its own points gives the total
        // including it, without a second read that other workers could have changed. With a limit
        // of 1000, tiles of 600 and then 500 points make the second fail at 1100. Points are never
        // subtracted, so tiles finishing later with a higher total fail as well.
        const std::uint64_t total = points.fetch_add(here) + here;
        if (total > s.max_road_points) {
            return fail("This area holds too many roads to import ({} points); choose a smaller area.", total);
        }
        return r;
    });
}

}  // namespace korvath
