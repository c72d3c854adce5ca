#pragma once
// Hostile picture files for the decoders' callers, made on the spot from small valid ones.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>
#include <turbojpeg.h>

namespace korvath::test {

// A progressive JPEG of w x h grey pixels whose last scan is repeated until the file holds
// `scans` of them: each repeat adds nothing to the picture and costs the decoder a pass over
// every block, which is how a 132 KB file of 16384 x 4096 pixels kept it busy for minutes.
inline std::vector<std::uint8_t> jpeg_scan_bomb(int w, int h, int scans) {
    std::vector<std::uint8_t> pixels(std::size_t(w) * std::size_t(h) * 3, 128);
    tjhandle tj = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const int failed = tjCompress2(tj, pixels.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_444, 90, TJFLAG_PROGRESSIVE);
    std::vector<std::uint8_t> jpg;
    if (failed == 0) jpg.assign(out, out + size);
    tjFree(out);
    tjDestroy(tj);
    EXPECT_EQ(failed, 0) << "progressive JPEG not written";

    // Markers from the SOI on: a segment's length follows its marker; a scan's entropy-coded
    // data runs to the next marker that is neither a stuffed 0xFF00 nor a restart.
    std::size_t last_scan = 0, last_scan_end = 0, have = 0;
    std::size_t i = 2;
    while (i + 4 <= jpg.size() && jpg[i] == 0xff && jpg[i + 1] != 0xd9) {
        const std::size_t length = std::size_t(jpg[i + 2]) << 8 | jpg[i + 3];
        const bool sos = jpg[i + 1] == 0xda;
        const std::size_t start = i;
        i += 2 + length;
        if (!sos) continue;
        while (i + 1 < jpg.size() && !(jpg[i] == 0xff && jpg[i + 1] != 0 && (jpg[i + 1] < 0xd0 || jpg[i + 1] > 0xd7))) ++i;
        last_scan = start;
        last_scan_end = i;
        ++have;
    }
    EXPECT_TRUE(have > 0 && i + 2 == jpg.size()) << "no scans or no EOI where expected";
    std::vector<std::uint8_t> bomb(jpg.begin(), jpg.begin() + std::ptrdiff_t(i));
    for (int k = int(have); k < scans; ++k) {
        bomb.insert(bomb.end(), jpg.begin() + std::ptrdiff_t(last_scan), jpg.begin() + std::ptrdiff_t(last_scan_end));
    }
    bomb.push_back(0xff);
    bomb.push_back(0xd9);
    return bomb;
}

}  // namespace korvath::test
