// The export's peak heap against its number of layouts. Its own program: it replaces the
// global operator new to count the bytes in use and their high-water mark.
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "export/ring_project.hpp"
#include "export/track.hpp"
#include "temp_dir.hpp"

namespace {

std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};

// Set while a block's size is asked for: tcmalloc makes its extension object with operator
// new on the first such question, and that one block (kept for good) goes uncounted.
thread_local bool t_sizing = false;

void* counted_or_null(void* p) noexcept {
    if (!p) return nullptr;
    if (t_sizing) return p;
    t_sizing = true;
    const auto size = static_cast<long long>(malloc_usable_size(p));
    t_sizing = false;
    const long long now = g_live.fetch_add(size) + size;
    long long peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
    return p;
}

void* counted(void* p) {
    if (!p) throw std::bad_alloc();
    return counted_or_null(p);
}

void uncounted(void* p) noexcept {
    if (!p) return;
    g_live.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
    std::free(p);
}

std::size_t aligned_size(std::size_t size, std::align_val_t align) {
    const auto a = static_cast<std::size_t>(align);
    return (size + a - 1) / a * a;
}

}  // namespace

// The replacements pair malloc with free; GCC cannot tell they belong together.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) { return counted(std::malloc(size == 0 ? 1 : size)); }
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, std::align_val_t align) {
    return counted(std::aligned_alloc(static_cast<std::size_t>(align), aligned_size(size == 0 ? 1 : size, align)));
}
void* operator new[](std::size_t size, std::align_val_t align) { return ::operator new(size, align); }
// The forms that answer null (the library's temporary buffers take them).
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return counted_or_null(std::malloc(size == 0 ? 1 : size));
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return counted_or_null(
        std::aligned_alloc(static_cast<std::size_t>(align), aligned_size(size == 0 ? 1 : size, align)));
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t& tag) noexcept {
    return ::operator new(size, align, tag);
}
void operator delete(void* p, const std::nothrow_t&) noexcept { uncounted(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { uncounted(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { uncounted(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { uncounted(p); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }
void operator delete(void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { uncounted(p); }

namespace korvath {
namespace {

namespace fs = std::filesystem;

// A 1 km ring with `layouts` layouts of its whole lap, on 512 m of flat terrain.
Doc ring_with_layouts(int layouts) {
    Doc doc = default_doc();
    doc.meta.name = "Memory Ring";
    doc.roads = {test::ring_road(160.0f, 24)};
    for (int i = 0; i < layouts; ++i) doc.layouts.push_back(Layout{fmt::format("Layout {}", i), {}, 0.0f, 8, true});
    return doc;
}

// The heap the export of `doc` needs at its peak beyond what was in use before it.
long long export_peak(const Doc& doc, const fs::path& destination, bool zip) {
    const HeightGrid terrain = test::small_terrain();
    const long long before = g_live.load();
    g_peak.store(before);
    const Result<fs::path> r = zip ? export_track_zip(doc, terrain, destination / "t.zip")
                                   : export_track_folder(doc, terrain, destination);
    EXPECT_TRUE(r) << r.error();
    return g_peak.load() - before;
}

// The folder and the zip are cases of their own, which the program's two shards run side by
// side: each exports 26 layouts, and together they were one of the slowest sanitizer runs.
using ExportMemory = ::testing::TestWithParam<bool>;

TEST_P(ExportMemory, PeakDoesNotGrowWithTheNumberOfLayouts) {
    const bool zip = GetParam();
    const test::TempDir dir;
    (void)export_peak(ring_with_layouts(2), dir.path(), zip);  // the process's caches fill
    const long long few = export_peak(ring_with_layouts(4), dir.path(), zip);
    const long long many = export_peak(ring_with_layouts(20), dir.path(), zip);
    // Five times the layouts, held at once, would take some four times the heap. While
    // one layout is written the next ones are being made, so twenty may briefly hold one
    // layout more than four do (a loaded machine's timing showed 47 against 37 MiB).
    EXPECT_LT(static_cast<double>(many), 1.5 * static_cast<double>(few))
        << "4 layouts: " << few / 1048576 << " MiB, 20 layouts: " << many / 1048576 << " MiB";
    EXPECT_GT(few, 0);
}

INSTANTIATE_TEST_SUITE_P(Export, ExportMemory, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& row) { return row.param ? "Zip" : "Folder"; });

TEST(ExportLayoutMemory, HoldsOneLayoutSceneAtATime) {
    const test::TempDir one, four;
    (void)export_peak(ring_with_layouts(2), one.path(), false);  // the process's caches fill
    const long long single = export_peak(ring_with_layouts(1), one.path(), false);
    const long long several = export_peak(ring_with_layouts(4), four.path(), false);
    // A layout's kn5 is its scene's meshes, written: what each further layout held at once
    // would add to the peak.
    const auto scene = static_cast<double>(fs::file_size(four.path() / "memory_ring" / "memory_ring_layout_0.kn5"));
    // With one layout, its scene holds the shared part too; with four, the shared scene goes
    // before the first layout scene comes, and each layout scene before the next, so the
    // four need at most the single one's peak and the section meshes kept for the others.
    EXPECT_LT(static_cast<double>(several), static_cast<double>(single) + 2.0 * scene)
        << "1 layout: " << single / 1024 << " KiB, 4 layouts: " << several / 1024 << " KiB, a layout's kn5: "
        << static_cast<long long>(scene) / 1024 << " KiB";
}

}  // namespace
}  // namespace korvath
