/*
 * Parses a zip held in memory from its end: the 22-byte end record gives the entry count and the
 * place of the central directory, whose records are walked in order, each leading to its local
 * header and data. Two running positions, one in the directory and one among the local records,
 * must finish exactly where the next part begins. Mismatches are recorded with EXPECT, which lets
 * the walk go on, while a header field read past the end throws from `at()`.
 */
#pragma once
// A strict reader for tests of the zips the export writes, checking each record against the
// other and inflating every entry with zlib; failures are reported as test failures.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

namespace korvath::test {

inline std::uint32_t le16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint32_t>(b.at(at) | (b.at(at + 1) << 8));
}
// Built from two le16 results, so the shift by 16 happens in unsigned arithmetic; bytes 50 4B 01
// 02 give 0x02014B50.
inline std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) { return le16(b, at) | (le16(b, at + 2) << 16); }

// Header values come from the central directory; the local copy is only compared with them.
struct ZipEntry {
    std::string name;
    std::uint32_t method = 0;
    std::uint32_t crc = 0;
    std::uint32_t stored_size = 0;
    std::uint32_t size = 0;
    std::uint32_t offset = 0;
    std::vector<std::uint8_t> data;  // inflated
};

inline std::vector<std::uint8_t> inflate_raw(const std::uint8_t* in, std::size_t n, std::size_t size) {
    std::vector<std::uint8_t> out(size);
    z_stream z{};
    // Negative window bits select raw deflate, the form zip entries use, with no zlib header or
    // trailer.
    EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = static_cast<uInt>(n);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    // The output buffer has exactly the declared size, so one Z_FINISH call must reach the end of
    // the stream; leftover input or a short result fails the checks below.
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    EXPECT_EQ(z.avail_in, 0u);
    EXPECT_EQ(z.total_out, size);
    inflateEnd(&z);
    return out;
}

// A strict reader of exactly the records the writer makes: every field that is fixed is
// checked, local and central headers must agree, and nothing may lie between the records.
inline std::vector<ZipEntry> read_zip(const std::vector<std::uint8_t>& zip) {
    std::vector<ZipEntry> entries;
    EXPECT_GE(zip.size(), 22u);
    // EXPECT does not stop the function, so this return keeps the subtraction below from wrapping.
    if (zip.size() < 22) return entries;
    const std::size_t end = zip.size() - 22;
    EXPECT_EQ(le32(zip, end), 0x06054B50u);
    EXPECT_EQ(le16(zip, end + 4), 0u);
    EXPECT_EQ(le16(zip, end + 6), 0u);
    const std::uint32_t count = le16(zip, end + 8);
    EXPECT_EQ(le16(zip, end + 10), count);
    const std::uint32_t cd_size = le32(zip, end + 12);
    const std::uint32_t cd_offset = le32(zip, end + 16);
    EXPECT_EQ(le16(zip, end + 20), 0u);
    EXPECT_EQ(cd_offset + cd_size, end);

    std::size_t at = cd_offset;
    std::size_t local_at = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        ZipEntry e;
        EXPECT_EQ(le32(zip, at), 0x02014B50u);
        EXPECT_EQ(le16(zip, at + 4), 20u);
        EXPECT_EQ(le16(zip, at + 6), 20u);
        EXPECT_EQ(le16(zip, at + 8), 0x0800u);
        e.method = le16(zip, at + 10);
        EXPECT_EQ(le16(zip, at + 12), 0u);
        EXPECT_EQ(le16(zip, at + 14), 33u);
        e.crc = le32(zip, at + 16);
        e.stored_size = le32(zip, at + 20);
        e.size = le32(zip, at + 24);
        const std::uint32_t name_len = le16(zip, at + 28);
        // The extra field and comment lengths are among these, and their being zero makes 46 +
        // name_len the whole record.
        for (std::size_t k : {30, 32, 34, 36}) EXPECT_EQ(le16(zip, at + k), 0u);
        EXPECT_EQ(le32(zip, at + 38), 0u);
        e.offset = le32(zip, at + 42);
        e.name.assign(zip.begin() + static_cast<std::ptrdiff_t>(at + 46),
                      zip.begin() + static_cast<std::ptrdiff_t>(at + 46 + name_len));
        at += 46 + name_len;

        // The local header sits right after the previous entry's data and repeats the fields.
        EXPECT_EQ(e.offset, local_at);
        const std::size_t l = e.offset;
        EXPECT_EQ(le32(zip, l), 0x04034B50u);
        EXPECT_EQ(le16(zip, l + 4), 20u);
        EXPECT_EQ(le16(zip, l + 6), 0x0800u);
        EXPECT_EQ(le16(zip, l + 8), e.method);
        EXPECT_EQ(le16(zip, l + 10), 0u);
        EXPECT_EQ(le16(zip, l + 12), 33u);
        EXPECT_EQ(le32(zip, l + 14), e.crc);
        EXPECT_EQ(le32(zip, l + 18), e.stored_size);
        EXPECT_EQ(le32(zip, l + 22), e.size);
        EXPECT_EQ(le16(zip, l + 26), name_len);
        EXPECT_EQ(le16(zip, l + 28), 0u);
        EXPECT_EQ(std::string(zip.begin() + static_cast<std::ptrdiff_t>(l + 30),
                              zip.begin() + static_cast<std::ptrdiff_t>(l + 30 + name_len)),
                  e.name);
        const std::uint8_t* data = zip.data() + l + 30 + name_len;
        if (e.method == 8) {
            // Deflate is accepted only where it saves space; an entry that would not shrink must
            // be stored.
            EXPECT_LT(e.stored_size, e.size);
            e.data = inflate_raw(data, e.stored_size, e.size);
        } else {
            EXPECT_EQ(e.method, 0u);
            EXPECT_EQ(e.stored_size, e.size);
            e.data.assign(data, data + e.size);
        }
        EXPECT_EQ(crc32_z(0, e.data.data(), e.data.size()), e.crc);
        // With a 5-byte name and 10 stored bytes at offset 0, the next local header must start at
        // 45.
        local_at = l + 30 + name_len + e.stored_size;
        entries.push_back(std::move(e));
    }
    // For an empty archive both sides are 0, so the directory must start the file.
    EXPECT_EQ(local_at, cd_offset);
    EXPECT_EQ(at, end);
    return entries;
}

}  // namespace korvath::test
