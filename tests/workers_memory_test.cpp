// The worker pool when memory runs out while work is queued. This program replaces the
// global operator new so that a thread can make its n-th allocation from now fail.
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "workers.hpp"

namespace {

// Allocations this thread may still make before one fails; negative: none fails.
thread_local long t_allocations_left = -1;

void* allocate(std::size_t size) {
    if (t_allocations_left == 0) {
        t_allocations_left = -1;
        throw std::bad_alloc();
    }
    if (t_allocations_left > 0) --t_allocations_left;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace korvath {
namespace {

// A batch for more helpers than one block of the queue holds entries, so that queueing its
// copies allocates, made to fail at each of its allocations in turn. A batch whose queueing
// failed must never run, not even later on a helper (its caller has unwound), and the pool
// must go on as before.
TEST(WorkersMemory, ABatchWhoseQueueingRanOutOfMemoryNeverRuns) {
    constexpr std::size_t kHelpers = 40;
    int failures = 0;
    bool queued = false;
    for (long k = 0; k < 64 && !queued; ++k) {
        SCOPED_TRACE(k);
        std::atomic<int> calls{0};
        const auto body = [&](std::size_t) { calls.fetch_add(1); };
        bool failed = false;
        {
            Workers pool(kHelpers);
            ASSERT_EQ(pool.helpers(), kHelpers);
            t_allocations_left = k;
            try {
                pool.for_each_index(kHelpers + 2, body);
                queued = true;
            } catch (const std::bad_alloc&) {
                failed = true;
            }
            t_allocations_left = -1;
            if (queued) {
                EXPECT_EQ(calls.load(), static_cast<int>(kHelpers + 2));
            }

            Task<int> task = pool.start([] { return 7; });
            EXPECT_EQ(task.get(), 7);
            std::atomic<int> next{0};
            pool.for_each_index(100, [&](std::size_t) { next.fetch_add(1); });
            EXPECT_EQ(next.load(), 100);
        }  // the helpers run whatever is still queued, then end
        if (failed) {
            ++failures;
            EXPECT_EQ(calls.load(), 0) << "copies of the failed batch were left queued";
        }
    }
    EXPECT_TRUE(queued);
    EXPECT_GE(failures, 2) << "the batch's own allocation, then the queue's";
}

}  // namespace
}  // namespace korvath
