#pragma once
// The place picker's slippy map: Web-Mercator raster tiles of 256 points drawn with ImGui,
// dragged to pan and zoomed a level per wheel notch about its centre. Tiles come from a
// MapTileSource, which fetches the visible ones on threads of its own (a few tiles at once,
// one per thread, so that a tile that hangs holds back no other) through the disk cache; the
// UI thread only uploads finished tiles and draws. Where a tile is missing the
// map is grey.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <imgui.h>

#include "doc.hpp"
#include "geo/http.hpp"
#include "geo/tiles.hpp"
#include "host.hpp"
#include "image_codec.hpp"

namespace korvath {

inline constexpr int kMapMinZoom = 2;
inline constexpr int kMapMaxZoom = 19;
inline constexpr int kMapTileSide = 256;
inline constexpr const char* kOsmTileTemplate = osm_map_tile_template;

// The map's view between frames: the centre it shows, its zoom level, and whether it still
// follows the point its caller gives (until the user drags it).
struct MapView {
    LatLon centre{45.6156, 9.2811};
    int zoom = 14;
    bool following = true;
};

// Makes the view follow `point` again, centred on it.
void recenter(MapView& view, LatLon point);

// One raster tile of the pyramid.
struct MapTileKey {
    int z = 0;
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    auto operator<=>(const MapTileKey&) const = default;
};

// The tiles' URL with "{z}", "{x}" and "{y}" replaced by the key's numbers.
std::string map_tile_url(std::string_view url_template, MapTileKey key);

// Where a tile is cached under `root`: root/z/x/y.png, built from the numbers alone.
std::filesystem::path map_tile_cache_path(const std::filesystem::path& root, MapTileKey key);

// A tile's PNG decoded; anything but a PNG of 256 x 256 is refused before decoding.
Result<Rgba8Image> decode_map_tile(std::span<const std::uint8_t> bytes);

class MapTileSource {
public:
    // Tiles from `url_template`, cached under `cache_root`. `user_agent` is what the
    // requests say (the HTTP layer's own, "korvath/0.1", today). Each tile that comes in
    // asks `repaint` (when given) for a frame, so that the map shows it while the user keeps
    // still.
    MapTileSource(std::filesystem::path cache_root, std::string user_agent,
                  std::string url_template = kOsmTileTemplate, HttpSettings http = {},
                  std::shared_ptr<RepaintSignal> repaint = nullptr);
    // Stops the fetching threads, giving up the downloads in progress (within about a
    // second, however slow the server), and waits for it; the GUI textures are left to the
    // host.
    ~MapTileSource();
    MapTileSource(const MapTileSource&) = delete;
    MapTileSource& operator=(const MapTileSource&) = delete;

    // UI thread, once per frame before drawing: uploads the tiles finished since the last
    // frame and forgets the wanted list.
    void begin_frame(Host& host);
    // UI thread: the texture of a tile, or null while it is missing; a missing tile not
    // failed within the last 30 s joins the wanted list.
    ImTextureID tile(Host& host, MapTileKey key);
    // UI thread, after drawing: hands the wanted list to the fetchers (replacing the tiles
    // they had not started), so that only tiles still visible are fetched.
    void end_frame();

    // Tiles that came in (from disk or the network) and that failed, for tests.
    int tiles_loaded() const;
    int tiles_failed() const;
    // Whether the fetchers have nothing left to do.
    bool idle() const;

private:
    struct Held {
        ImTextureID texture = nullptr;
        std::uint64_t last_used = 0;
    };
    struct Done {
        MapTileKey key;
        std::optional<Rgba8Image> image;  // none: failed
    };

    void run();
    void evict(Host& host);

    std::filesystem::path cache_root_;
    std::string user_agent_;
    std::string url_template_;
    std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
    HttpSettings http_;  // with cancel_ as its cancel flag
    std::shared_ptr<RepaintSignal> repaint_;

    // UI thread only.
    std::map<MapTileKey, Held> held_;
    std::map<MapTileKey, HostClock::time_point> failed_at_;
    std::vector<MapTileKey> wanted_;
    std::uint64_t frame_ = 0;

    // Shared with the fetchers.
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<MapTileKey> queue_;
    std::vector<MapTileKey> in_flight_;
    std::vector<Done> done_;
    bool stop_ = false;
    int loaded_ = 0;
    int failed_ = 0;
    std::vector<std::thread> fetchers_;
};

// Makes the map's tile source: OpenStreetMap's tiles unless told otherwise.
std::unique_ptr<MapTileSource> make_map_tile_source(std::filesystem::path folder, std::string user_agent,
                                                    std::string url_template = kOsmTileTemplate,
                                                    HttpSettings http = {},
                                                    std::shared_ptr<RepaintSignal> repaint = nullptr);

// What show_map_view drew this frame: its rectangle and the view, for points on the map.
struct MapFrame {
    ImVec2 min{0.0f, 0.0f};
    ImVec2 size{0.0f, 0.0f};
    LatLon centre;
    int zoom = 14;
};

// Screen point of a latitude and longitude on the map drawn, and the reverse.
ImVec2 map_latlon_to_screen(const MapFrame& frame, LatLon p);
LatLon map_screen_to_latlon(const MapFrame& frame, ImVec2 p);

// The map in an area of `size` points at the cursor: follows `follow` while the view does,
// a drag pans it (and stops the following), the wheel zooms by a level per notch (held to
// 2 .. 19) about the centre; missing tiles grey.
MapFrame show_map_view(Host& host, MapView& view, MapTileSource& tiles, LatLon follow, ImVec2 size);

}  // namespace korvath
