/*
 * Exercises the on-disk cache helpers: turning names into keys, writing and reading files, and
 * choosing the program's cache folder. Tests that touch the disk work in their own TempDir, and
 * the read test first stores its input with the writer, so a broken writer shows up there too. The
 * folder test replaces environment variables for each row of its table.
 */
#include "geo/cache.hpp"

#include <cstdlib>
#include <optional>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "file_size_limit.hpp"
#include "geo/geo_fixtures.hpp"
#include "scoped_env.hpp"

namespace korvath {
namespace {

namespace fs = std::filesystem;
using test::read_bytes;
using test::TempDir;

// Unwanted bytes are dropped, not replaced, so two names can share a key: "v1.2-beta 3" and
// "v12beta3" give the same one. Bytes beyond ASCII go as well, and an empty key is a possible
// result.
TEST(CacheKey, KeepsLettersDigitsAndUnderscores) {
    struct Row {
        const char* in;
        const char* out;
    };
    const Row rows[] = {
        {"20250101_001001_pt", "20250101_001001_pt"},
        {"v1.2-beta 3", "v12beta3"},
        {"caf\xc3\xa9_\xe5\x9c\xb0\xe5\x9b\xbe", "caf_"},
        {"../../etc", "etc"},
        {"", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.in);
        EXPECT_EQ(sanitize_cache_key(row.in), row.out);
    }
    EXPECT_EQ(sanitize_cache_key(std::string(100000, 'k')), std::string(cache_key_max_length, 'k'));
}

TEST(CacheWrite, CreatesFoldersAndReplacesTheTarget) {
    TempDir dir;
    const fs::path target = dir.path() / "terrarium" / "15" / "17000" / "11000.png";
    // The second content is shorter than the first, so bytes left over from an overwrite in place
    // would show up in the comparison.
    const std::vector<std::uint8_t> first{1, 2, 3}, second{9};
    ASSERT_TRUE(write_cache_file_atomically(target, first).ok());
    EXPECT_EQ(read_bytes(target), first);
    ASSERT_TRUE(write_cache_file_atomically(target, second).ok());
    EXPECT_EQ(read_bytes(target), second);
    // Only the target is left: the temporary files were renamed onto it.
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(target.parent_path())) {
        ++files;
        EXPECT_EQ(e.path().filename(), "11000.png");
    }
    EXPECT_EQ(files, 1u);
}

TEST(CacheWrite, FailuresCarryTheSystemsMessage) {
    TempDir dir;
    const fs::path file = dir.path() / "plain-file";
    ASSERT_TRUE(write_cache_file_atomically(file, std::vector<std::uint8_t>{0}).ok());

    // A bare file name has an empty parent_path(), and that is reported as an error of its own
    // instead of a system message.
    Status no_parent = write_cache_file_atomically("planet.json", std::vector<std::uint8_t>{0});
    ASSERT_FALSE(no_parent.ok());
    EXPECT_EQ(no_parent.error(), "cache path has no parent");

    Status under_file = write_cache_file_atomically(file / "sub" / "x.png", std::vector<std::uint8_t>{0});
    ASSERT_FALSE(under_file.ok());
    EXPECT_EQ(under_file.error(), "creating " + (file / "sub").string() + ": Not a directory");

    // A write that runs out of room leaves no temporary file behind.
    const fs::path full = dir.path() / "full" / "t.pbf";
    fs::create_directories(full.parent_path());
    // The lambda ends the limit's lifetime before the checks below run, while the result is built
    // with the limit still in place: 1000 bytes against 100.
    const Status too_large = [&] {
        const test::FileSizeLimit limit(100);
        return write_cache_file_atomically(full, std::vector<std::uint8_t>(1000, 1));
    }();
    ASSERT_FALSE(too_large.ok());
    // Only the two ends of the temporary name are checked. The file has to lie in the target's own
    // folder, because a rename cannot cross file systems.
    EXPECT_TRUE(too_large.error().starts_with("writing " + full.parent_path().string() + "/.")) << too_large.error();
    EXPECT_TRUE(too_large.error().ends_with(".tmp: File too large")) << too_large.error();
    EXPECT_TRUE(fs::is_empty(full.parent_path()));
}

TEST(CacheRead, MissingOversizedAndFolderGiveNothing) {
    TempDir dir;
    const fs::path file = dir.path() / "t.pbf";
    ASSERT_TRUE(write_cache_file_atomically(file, std::vector<std::uint8_t>(100, 7)).ok());
    EXPECT_EQ(read_cache_file(file, 100), std::vector<std::uint8_t>(100, 7));
    // The limit is inclusive, and a file over it gives nothing at all instead of its first 99
    // bytes.
    EXPECT_EQ(read_cache_file(file, 99), std::nullopt);
    EXPECT_EQ(read_cache_file(dir.path() / "missing"), std::nullopt);
    EXPECT_EQ(read_cache_file(dir.path()), std::nullopt);
    // A named pipe nobody writes to: opening it for reading would wait for a writer.
    ASSERT_EQ(::mkfifo((dir.path() / "pipe.pbf").c_str(), 0600), 0);
    EXPECT_EQ(read_cache_file(dir.path() / "pipe.pbf"), std::nullopt);
}

TEST(CacheDir, FollowsXdgThenHomeThenTheTemporaryFolder) {
    struct Row {
        const char* xdg;
        const char* home;
        const char* tmpdir;
        const char* expected;
    };
    const Row rows[] = {
        {"/data/cache", "/home/a", nullptr, "/data/cache/korvath"},
        {"relative/cache", "/home/a", nullptr, "/home/a/.cache/korvath"},
        {nullptr, "/home/a", nullptr, "/home/a/.cache/korvath"},
        {"", nullptr, "/var/tmp", "/var/tmp/korvath"},
        {nullptr, nullptr, "/var/tmp", "/var/tmp/korvath"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expected);
        // All three variables are overridden for each row, otherwise a value from the surrounding
        // environment could win over the one being tested. A relative or empty XDG_CACHE_HOME is
        // passed over in favour of the next choice.
        test::ScopedEnv xdg("XDG_CACHE_HOME", row.xdg);
        test::ScopedEnv home("HOME", row.home);
        test::ScopedEnv tmp("TMPDIR", row.tmpdir);
        EXPECT_EQ(program_cache_dir(), fs::path(row.expected));
    }
}

}  // namespace
}  // namespace korvath
