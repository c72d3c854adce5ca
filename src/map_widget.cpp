/*
 * Draws a pannable, zoomable web map out of raster tiles and fetches those tiles in the
 * background. Each frame show_map_view applies the input to the view, then brackets its drawing
 * with begin_frame and end_frame, asking tile() for every visible square in between. Squares
 * without a texture gather in a wanted list that becomes the fetchers' queue; their decoded images
 * come back through a done list, which the next begin_frame uploads. The queue, in-flight and done
 * lists are shared under one mutex, while the textures, failure times and wanted list belong to
 * the UI thread and take no lock.
 */
#include "map_widget.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "geo/cache.hpp"
#include "geo/projection.hpp"
#include "geo/tiles.hpp"
#include "input.hpp"

namespace korvath {

namespace {

constexpr std::chrono::seconds kRetryAfter{30};
// 256 tiles cover 16 x 16 squares, or 4096 x 4096 points. A view needing more would evict tiles it
// still shows and fetch them again.
constexpr std::size_t kMaxHeldTiles = 256;
// Tiles fetched at once, each by a thread of its own.
constexpr std::size_t kFetchers = 6;
constexpr ImU32 kMissingTile = IM_COL32(128, 128, 128, 255);

// A position in pixels of the whole world map at one zoom. Doubles are needed: at zoom 19 the
// world is 2^19 * 256 = 134217728 pixels wide, past the 2^24 up to which a float holds every
// integer.
struct WorldPoint {
    double x = 0.0, y = 0.0;
};

WorldPoint world_of(LatLon p, int zoom) {
    const TilePoint t = latlon_to_tile_units(p.lat, p.lon, static_cast<std::uint32_t>(zoom));
    return {t.x * kMapTileSide, t.y * kMapTileSide};
}

// The inverse Web-Mercator projection. At zoom 2 the world is n = 1024 pixels wide, so (512, 512)
// gives longitude 0 and latitude atan(sinh(0)) = 0, while y = 0 gives about 85.05 degrees, the top
// edge.
LatLon latlon_of(WorldPoint w, int zoom) {
    const double n = std::exp2(zoom) * kMapTileSide;
    const double lon = w.x / n * 360.0 - 180.0;
    const double lat = std::atan(std::sinh(std::numbers::pi * (1.0 - 2.0 * w.y / n))) * 180.0 / std::numbers::pi;
    return LatLon{lat, lon};
}

// Latitudes the Web-Mercator pyramid shows.
constexpr double kMaxMercatorLat = 85.05112878;

// Non-finite input is caught first because std::clamp would let a NaN through. Longitude wraps
// into -180 .. 180, so 190 becomes -170, whereas latitude stops at the edge.
LatLon held_on_map(LatLon p) {
    if (!std::isfinite(p.lat) || !std::isfinite(p.lon)) return LatLon{0.0, 0.0};
    p.lat = std::clamp(p.lat, -kMaxMercatorLat, kMaxMercatorLat);
    p.lon = std::remainder(p.lon, 360.0);
    return p;
}

// Reads b[at] to b[at + 3] unchecked; the caller must have made sure of the length.
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

}  // namespace

// With following set, the next show_map_view overwrites the centre with its own `follow`, so
// `point` lasts only if the caller passes the same place there.
void recenter(MapView& view, LatLon point) {
    view.centre = point;
    view.following = true;
}

std::string map_tile_url(std::string_view url_template, MapTileKey key) {
    std::string url(url_template);
    const auto replace = [&url](std::string_view token, std::string value) {
        // The search resumes after the inserted value, so replaced text is not scanned again and
        // the loop ends.
        for (std::size_t at = url.find(token); at != std::string::npos; at = url.find(token, at + value.size())) {
            url.replace(at, token.size(), value);
        }
    };
    replace("{z}", std::to_string(key.z));
    replace("{x}", std::to_string(key.x));
    replace("{y}", std::to_string(key.y));
    return url;
}

std::filesystem::path map_tile_cache_path(const std::filesystem::path& root, MapTileKey key) {
    return root / std::to_string(key.z) / std::to_string(key.x) / (std::to_string(key.y) + ".png");
}

Result<Rgba8Image> decode_map_tile(std::span<const std::uint8_t> bytes) {
    static constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // 24 bytes reach just past the height: 8 of signature, 4 of chunk length, 4 of "IHDR", 4 of
    // width and 4 of height. The length test comes first so that the later reads stay in bounds.
    if (bytes.size() < 24 || !std::equal(std::begin(kPngSignature), std::end(kPngSignature), bytes.begin()) ||
        !std::equal(bytes.begin() + 12, bytes.begin() + 16, "IHDR")) {
        return fail("map tile: not a PNG");
    }
    const std::uint32_t w = be32(bytes, 16), h = be32(bytes, 20);
    if (w != kMapTileSide || h != kMapTileSide) return fail("map tile: {} x {} pixels, expected 256 x 256", w, h);
    Result<Rgba8Image> image = decode_image(bytes, kMapTileSide);
    if (!image) return image;
    if (image->width != kMapTileSide || image->height != kMapTileSide) return fail("map tile: wrong size");
    return image;
}

// ---- The tile source ----

MapTileSource::MapTileSource(std::filesystem::path cache_root, std::string user_agent, std::string url_template,
                             HttpSettings http, std::shared_ptr<RepaintSignal> repaint)
    : cache_root_(std::move(cache_root)),
      user_agent_(std::move(user_agent)),
      url_template_(std::move(url_template)),
      http_(std::move(http)),
      repaint_(std::move(repaint)) {
    // Set before any thread starts, since the fetchers read http_ without the lock.
    http_.cancel = cancel_;
    // An exception leaving the constructor would destroy threads already started while still
    // joinable, which ends the process.
    try {
        for (std::size_t i = 0; i < kFetchers; ++i) fetchers_.emplace_back([this] { run(); });
    } catch (...) {
        // With fewer fetchers the map fills more slowly, without any it stays grey; the rest
        // of the window works.
    }
}

MapTileSource::~MapTileSource() {
    {
        // Set under the mutex so that a fetcher between testing its condition and falling asleep
        // cannot miss the wake-up.
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    cancel_->store(true);
    wake_.notify_all();
    for (std::thread& t : fetchers_) t.join();
}

void MapTileSource::run() {
    for (;;) {
        MapTileKey key;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            // Stopping wins over a queue that still has tiles, so what was not started is dropped.
            if (stop_) return;
            key = queue_.front();
            queue_.erase(queue_.begin());
            // Moved from queue to in-flight under one lock, so end_frame cannot find the key in
            // neither list and queue it twice.
            in_flight_.push_back(key);
        }
        // One tile at a time per fetcher, so a tile that hangs holds back only itself.
        Result<Rgba8Image> image =
            load_cached<Rgba8Image>(map_tile_url(url_template_, key), map_tile_cache_path(cache_root_, key), http_,
                                    decode_map_tile);
        {
            std::lock_guard lock(mutex_);
            (image ? loaded_ : failed_) += 1;
            // Entering done_ and leaving in_flight_ also share one lock, for the same reason.
            done_.push_back(Done{key, image ? std::optional<Rgba8Image>(std::move(*image)) : std::nullopt});
            in_flight_.erase(std::find(in_flight_.begin(), in_flight_.end(), key));
        }
        // Nothing else may come to draw it: the window sleeps while the user keeps still.
        if (repaint_) repaint_->request();
    }
}

void MapTileSource::begin_frame(Host& host) {
    ++frame_;
    wanted_.clear();
    std::vector<Done> done;
    {
        std::lock_guard lock(mutex_);
        // Swapped out so that the uploads run without holding up the fetchers.
        done.swap(done_);
    }
    for (Done& d : done) {
        if (!d.image) {
            // The retry delay counts from when the UI thread collects the failure, not from when
            // the download failed.
            failed_at_[d.key] = host.now();
            continue;
        }
        const ImTextureID texture = host.upload_gui_texture(*d.image);
        if (!texture) {
            failed_at_[d.key] = host.now();
            continue;
        }
        Held& held = held_[d.key];
        if (held.texture) host.release_gui_texture(held.texture);
        held = Held{texture, frame_};
        failed_at_.erase(d.key);
    }
    // Evicting here, before this frame's tile() calls, means no texture already handed out for
    // this frame's drawing is released.
    evict(host);
}

void MapTileSource::evict(Host& host) {
    while (held_.size() > kMaxHeldTiles) {
        auto oldest = std::min_element(held_.begin(), held_.end(),
                                       [](const auto& a, const auto& b) { return a.second.last_used < b.second.last_used; });
        host.release_gui_texture(oldest->second.texture);
        held_.erase(oldest);
    }
}

ImTextureID MapTileSource::tile(Host& host, MapTileKey key) {
    if (auto it = held_.find(key); it != held_.end()) {
        it->second.last_used = frame_;
        return it->second.texture;
    }
    if (auto f = failed_at_.find(key); f != failed_at_.end() && host.now() - f->second < kRetryAfter) return nullptr;
    // A map wider than the world asks for the same tile more than once in a frame; it is wanted
    // once.
    if (std::find(wanted_.begin(), wanted_.end(), key) == wanted_.end()) wanted_.push_back(key);
    return nullptr;
}

void MapTileSource::end_frame() {
    {
        std::lock_guard lock(mutex_);
        queue_.clear();
        for (const MapTileKey& k : wanted_) {
            // A tile that finished after begin_frame waits in done_ until the next frame, and
            // without the second test it would be fetched again.
            const bool busy = std::find(in_flight_.begin(), in_flight_.end(), k) != in_flight_.end() ||
                              std::any_of(done_.begin(), done_.end(), [&](const Done& d) { return d.key == k; });
            if (!busy) queue_.push_back(k);
        }
    }
    wake_.notify_all();
}

int MapTileSource::tiles_loaded() const {
    std::lock_guard lock(mutex_);
    return loaded_;
}

int MapTileSource::tiles_failed() const {
    std::lock_guard lock(mutex_);
    return failed_;
}

bool MapTileSource::idle() const {
    std::lock_guard lock(mutex_);
    // Finished tiles may still be waiting in done_ for their upload when this is true.
    return queue_.empty() && in_flight_.empty();
}

std::unique_ptr<MapTileSource> make_map_tile_source(std::filesystem::path folder, std::string user_agent,
                                                    std::string url_template, HttpSettings http,
                                                    std::shared_ptr<RepaintSignal> repaint) {
    return std::make_unique<MapTileSource>(std::move(folder), std::move(user_agent), std::move(url_template),
                                           std::move(http), std::move(repaint));
}

// ---- The view ----

ImVec2 map_latlon_to_screen(const MapFrame& frame, LatLon p) {
    // The centre lands in the middle of the rectangle: with min (100, 50) and size 400 x 300, at
    // (300, 200). The subtraction is done in doubles, before narrowing to float.
    const WorldPoint c = world_of(frame.centre, frame.zoom), w = world_of(p, frame.zoom);
    return ImVec2{frame.min.x + frame.size.x * 0.5f + static_cast<float>(w.x - c.x),
                  frame.min.y + frame.size.y * 0.5f + static_cast<float>(w.y - c.y)};
}

LatLon map_screen_to_latlon(const MapFrame& frame, ImVec2 p) {
    const WorldPoint c = world_of(frame.centre, frame.zoom);
    return latlon_of(WorldPoint{c.x + (p.x - frame.min.x - frame.size.x * 0.5f),
                                c.y + (p.y - frame.min.y - frame.size.y * 0.5f)},
                     frame.zoom);
}

MapFrame show_map_view(Host& host, MapView& view, MapTileSource& tiles, LatLon follow, ImVec2 size) {
    // Clamped before use, as the zoom is a shift count and an exponent below.
    view.zoom = std::clamp(view.zoom, kMapMinZoom, kMapMaxZoom);
    if (view.following) view.centre = follow;
    view.centre = held_on_map(view.centre);

    const ImVec2 min = ImGui::GetCursorScreenPos();
    ImGui::InvisibleButton("##map", size);
    const ImGuiIO& io = ImGui::GetIO();
    // A press without movement does not count, so a plain click leaves the view following.
    if (ImGui::IsItemActive() && (io.MouseDelta.x != 0.0f || io.MouseDelta.y != 0.0f) &&
        ImGui::IsMouseDragging(ImGuiMouseButton_Left, 0.0f)) {
        const WorldPoint c = world_of(view.centre, view.zoom);
        // The centre moves against the mouse so that the map moves with it: a drag 10 points right
        // moves the centre 10 pixels west.
        view.centre = held_on_map(latlon_of(WorldPoint{c.x - io.MouseDelta.x, c.y - io.MouseDelta.y}, view.zoom));
        view.following = false;
    }
    if (ImGui::IsItemHovered() && io.MouseWheel != 0.0f) {
        // Only the wheel's direction counts, so a frame changes the zoom by at most one level.
        const int notches = io.MouseWheel > 0.0f ? 1 : -1;
        view.zoom = std::clamp(view.zoom + notches, kMapMinZoom, kMapMaxZoom);
    }

    const MapFrame frame{min, size, view.centre, view.zoom};
    ImDrawList& dl = *ImGui::GetWindowDrawList();
    dl.PushClipRect(min, ImVec2{min.x + size.x, min.y + size.y}, true);
    dl.AddRectFilled(min, ImVec2{min.x + size.x, min.y + size.y}, kMissingTile);

    tiles.begin_frame(host);
    const WorldPoint c = world_of(view.centre, view.zoom);
    const double left = c.x - size.x * 0.5, top = c.y - size.y * 0.5;
    const std::int64_t count = std::int64_t{1} << view.zoom;
    // Columns are left unclamped because the world repeats sideways; rows are clamped because it
    // does not repeat vertically. At zoom 2, centred on x = 512 in a map 1600 wide, left is -288
    // and the columns run from -2 to 5.
    const std::int64_t x0 = static_cast<std::int64_t>(std::floor(left / kMapTileSide));
    const std::int64_t x1 = static_cast<std::int64_t>(std::floor((left + size.x) / kMapTileSide));
    const std::int64_t y0 = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor(top / kMapTileSide)));
    const std::int64_t y1 =
        std::min<std::int64_t>(count - 1, static_cast<std::int64_t>(std::floor((top + size.y) / kMapTileSide)));
    for (std::int64_t ty = y0; ty <= y1; ++ty) {
        for (std::int64_t tx = x0; tx <= x1; ++tx) {
            // C++'s remainder keeps the sign, hence the added count: with 4 columns, -1 gives -1,
            // then 3.
            const std::int64_t wrapped = ((tx % count) + count) % count;
            const MapTileKey key{view.zoom, static_cast<std::uint32_t>(wrapped), static_cast<std::uint32_t>(ty)};
            // Placed by the unwrapped column, so each repeat of the world gets its own position.
            const ImVec2 a{min.x + static_cast<float>(static_cast<double>(tx * kMapTileSide) - left),
                           min.y + static_cast<float>(static_cast<double>(ty * kMapTileSide) - top)};
            const ImVec2 b{a.x + kMapTileSide, a.y + kMapTileSide};
            if (const ImTextureID texture = tiles.tile(host, key)) dl.AddImage(texture, a, b);
        }
    }
    tiles.end_frame();
    dl.PopClipRect();
    return frame;
}

}  // namespace korvath
