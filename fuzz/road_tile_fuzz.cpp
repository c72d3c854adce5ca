// Any bytes through the road-tile decoder: road pieces or "unreadable road tile: ...",
// never a crash, a read past the bytes or unbounded memory. Every piece it returns has a
// road class and at least 2 finite points. The same bytes packed in gzip (as a server may
// send them without saying so), in one member or two, decode to the same pieces or fail
// with the same message.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

#include <zlib.h>

#include "fuzz_entry_points.hpp"
#include "geo/mvt.hpp"

namespace {

// `plain` as one gzip member.
void append_gzip_member(std::span<const std::uint8_t> plain, std::vector<std::uint8_t>& out) {
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) __builtin_trap();
    const std::size_t start = out.size();
    out.resize(start + deflateBound(&z, plain.size()));
    z.next_in = const_cast<Bytef*>(plain.data());
    z.avail_in = static_cast<uInt>(plain.size());
    z.next_out = out.data() + start;
    z.avail_out = static_cast<uInt>(out.size() - start);
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) __builtin_trap();
    out.resize(start + z.total_out);
    deflateEnd(&z);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const korvath::TileId tile{8514, 5816};
    const std::span<const std::uint8_t> bytes(data, size);
    const korvath::Result<std::vector<korvath::TileWay>> ways = korvath::decode_road_tile(bytes, tile);
    if (!ways) {
        if (ways.error().rfind("unreadable road tile: ", 0) != 0) __builtin_trap();
    } else {
        for (const korvath::TileWay& w : *ways) {
            if (w.road_class.empty() || w.points.size() < 2) __builtin_trap();
            for (const korvath::TilePoint& p : w.points) {
                if (!std::isfinite(p.x) || !std::isfinite(p.y)) __builtin_trap();
            }
        }
    }
    if (size >= 2 && data[0] == 0x1f && data[1] == 0x8b) return 0;  // packed already

    std::vector<std::uint8_t> packed;
    const std::size_t cut = size / 3;
    append_gzip_member(bytes.first(cut), packed);
    append_gzip_member(bytes.subspan(cut), packed);
    const korvath::Result<std::vector<korvath::TileWay>> unpacked = korvath::decode_road_tile(packed, tile);
    const bool same = ways ? unpacked && *unpacked == *ways : !unpacked && unpacked.error() == ways.error();
    if (!same) {
        std::fprintf(stderr, "plain: %s\npacked: %s\n", ways ? "decoded" : ways.error().c_str(),
                     unpacked ? "decoded" : unpacked.error().c_str());
        __builtin_trap();
    }
    return 0;
}
