// The allocator as the editor sets it up (tcmalloc, or glibc's heap in the sanitizer-free
// builds without it): freed heap serves every thread, and warmed heap is resident. They run
// without AddressSanitizer, whose allocator holds freed blocks back on purpose.
#include "process.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sanitizers.hpp"

namespace korvath {
namespace {

#ifdef KORVATH_ADDRESS_SANITIZER
constexpr bool kOwnAllocator = true;
#else
constexpr bool kOwnAllocator = false;
#endif

// Pages of [p, p + bytes) the system holds in memory, of those wholly inside it.
std::size_t resident_pages(const void* p, std::size_t bytes, std::size_t& pages) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto first = (reinterpret_cast<std::uintptr_t>(p) + page - 1) / page * page;
    const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) / page * page;
    pages = (end - first) / page;
    std::vector<unsigned char> in(pages);
    if (::mincore(reinterpret_cast<void*>(first), end - first, in.data()) != 0) return 0;
    std::size_t resident = 0;
    for (const unsigned char c : in) resident += c & 1u;
    return resident;
}

// The pool's threads build an edit's meshes in no fixed share; what one of them freed must be
// there for another, or the frame after a change of that share faults in fresh pages.
TEST(Allocator, BlockFreedOnOneThreadServesAnother) {
    if (kOwnAllocator) GTEST_SKIP() << "the sanitizer's allocator";
    tune_allocator_for_rebuilds();
    constexpr std::size_t kBytes = std::size_t{8} << 20;
    std::uintptr_t freed = 0;
    std::thread([&] {
        void* p = std::malloc(kBytes);
        ASSERT_NE(p, nullptr);
        static_cast<volatile char*>(p)[0] = 1;
        freed = reinterpret_cast<std::uintptr_t>(p);
        std::free(p);
    }).join();
    void* again = std::malloc(kBytes);
    ASSERT_NE(again, nullptr);
    const auto at = reinterpret_cast<std::uintptr_t>(again);
    std::free(again);
    // Where that block was, give or take the thread's own small bookkeeping beside it.
    EXPECT_LT(at > freed ? at - freed : freed - at, std::uintptr_t{1} << 20);
}

TEST(Allocator, WarmedHeapIsResidentForTheNextBlocks) {
    if (kOwnAllocator) GTEST_SKIP() << "the sanitizer's allocator";
    tune_allocator_for_rebuilds();
    constexpr std::size_t kBytes = std::size_t{48} << 20;
    struct Case {
        const char* name;
        std::size_t warmed;
        bool resident;
    };
    const Case cases[] = {
        {"cold after a release", 0, false},
        // The free chunks inside the heap count as resident; this test's are under a MiB.
        {"warmed a MiB more", kBytes + (std::size_t{1} << 20), true},
        {"warmed twice as much", 2 * kBytes, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        release_free_memory();
        warm_free_heap(c.warmed);
        void* p = std::malloc(kBytes);
        ASSERT_NE(p, nullptr);
        std::size_t pages = 0;
        const std::size_t resident = resident_pages(p, kBytes, pages);
        std::free(p);
        ASSERT_GT(pages, 0u);
        if (c.resident) {
            EXPECT_EQ(resident, pages);
        } else {
            EXPECT_LT(resident, pages / 2);
        }
    }
}

}  // namespace
}  // namespace korvath
