#include "workers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace korvath {
namespace {

TEST(Workers, EveryIndexRunsOnceWhateverThePoolSize) {
    for (const std::size_t helpers : {0u, 1u, 3u}) {
        SCOPED_TRACE(helpers);
        Workers pool(helpers);
        EXPECT_EQ(pool.helpers(), helpers);
        for (const std::size_t n : {0u, 1u, 2u, 1000u}) {
            std::vector<std::atomic<int>> hits(n);
            pool.for_each_index(n, [&](std::size_t i) { hits[i].fetch_add(1); });
            for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << i;
        }
    }
}

TEST(Workers, WithoutHelpersEverythingRunsOnTheCallerInOrder) {
    Workers pool(0);
    const std::thread::id me = std::this_thread::get_id();
    std::vector<std::size_t> order;
    pool.for_each_index(5, [&](std::size_t i) {
        EXPECT_EQ(std::this_thread::get_id(), me);
        order.push_back(i);
    });
    EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
    // A task waits for its result to be asked for, then runs on the asking thread.
    bool ran = false;
    Task<int> t = pool.start([&] {
        ran = true;
        EXPECT_EQ(std::this_thread::get_id(), me);
        return 7;
    });
    EXPECT_FALSE(ran);
    EXPECT_EQ(t.get(), 7);
    EXPECT_TRUE(ran);
}

// Batches inside batches inside tasks, more than there are threads: the callers work on
// their own batches, so nothing waits for a thread that waits for it.
TEST(Workers, NestedBatchesFinish) {
    Workers pool(2);
    std::atomic<int> leaves{0};
    std::vector<Task<void>> tasks;
    for (int t = 0; t < 4; ++t) {
        tasks.push_back(pool.start([&] {
            pool.for_each_index(6, [&](std::size_t) {
                pool.for_each_index(5, [&](std::size_t) { leaves.fetch_add(1); });
            });
        }));
    }
    for (Task<void>& t : tasks) t.get();
    EXPECT_EQ(leaves.load(), 4 * 6 * 5);
}

TEST(Workers, FailuresReachTheCallerAndThePoolGoesOn) {
    for (const std::size_t helpers : {0u, 3u}) {
        SCOPED_TRACE(helpers);
        Workers pool(helpers);
        std::atomic<int> ran{0};
        try {
            pool.for_each_index(200, [&](std::size_t i) {
                ran.fetch_add(1);
                if (i == 3) throw std::runtime_error("index 3");
            });
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "index 3");
        }
        if (helpers == 0) {
            EXPECT_EQ(ran.load(), 4);  // the rest were skipped
        }

        Task<int> bad = pool.start([]() -> int { throw std::runtime_error("task"); });
        EXPECT_THROW(bad.get(), std::runtime_error);
        std::atomic<int> after{0};
        pool.for_each_index(50, [&](std::size_t) { after.fetch_add(1); });
        EXPECT_EQ(after.load(), 50);
    }
}

TEST(Workers, TasksGiveTheirResultsInTheOrderAsked) {
    Workers pool(3);
    std::vector<Task<std::size_t>> tasks;
    for (std::size_t i = 0; i < 100; ++i) tasks.push_back(pool.start([i] { return i * i; }));
    for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ(tasks[i].get(), i * i);

    // A task dropped before it started never runs; one that started is waited for.
    Workers idle(0);
    bool ran = false;
    { Task<void> dropped = idle.start([&] { ran = true; }); }
    EXPECT_FALSE(ran);
    std::atomic<bool> started{false}, finished{false};
    {
        Task<void> slow = pool.start([&] {
            started = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            finished = true;
        });
        while (!started.load()) std::this_thread::yield();  // a helper has it
    }
    EXPECT_TRUE(finished.load());
}

// With one helper running a task, the owner asking for its result runs the task's batch
// indices: each index of two waits for the other to start, which only a second thread can
// do. A task queued behind is left to the helper, even while the owner waits.
TEST(Workers, AnOwnerWaitingForItsTaskRunsBatchIndicesButNotTasks) {
    Workers pool(1);
    const std::thread::id me = std::this_thread::get_id();
    std::atomic<int> started{0};
    std::atomic<bool> gate{false};
    bool owner_ran_one = false;
    std::atomic<bool> queued_ran_here{false}, queued_started{false};
    Task<bool> task = pool.start([&] {
        std::vector<std::thread::id> runner(2);
        pool.for_each_index(2, [&](std::size_t i) {
            runner[i] = std::this_thread::get_id();
            started.fetch_add(1);
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (started.load() < 2 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
        });
        while (!gate.load()) std::this_thread::yield();  // the owner is waiting by now
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        owner_ran_one = runner[0] == me || runner[1] == me;
        return started.load() == 2;
    });
    Task<void> queued = pool.start([&] {
        queued_started = true;
        queued_ran_here = std::this_thread::get_id() == me;
    });
    while (started.load() == 0) std::this_thread::yield();  // the helper has it
    gate = true;
    EXPECT_TRUE(task.get());
    EXPECT_TRUE(owner_ran_one);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!queued_started.load() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    queued.get();
    EXPECT_FALSE(queued_ran_here.load());
}

// Waits (at most 20 s) until `cond` holds.
template <class F>
bool eventually(F cond) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::yield();
    }
    return true;
}

// The owner of a task that a helper runs helps with the batches of the tasks that task
// started too: two indices that wait for each other, in a task started by the task waited
// for, end only when the owner takes one (the one helper has the other).
TEST(Workers, AnOwnerWaitingForItsTaskRunsTheBatchesOfTheTasksItStarted) {
    Workers pool(1);
    const std::thread::id me = std::this_thread::get_id();
    std::atomic<bool> started{false};
    std::atomic<bool> owner_ran_one{false};
    Task<bool> task = pool.start([&] {
        started = true;
        Task<bool> inner = pool.start([&] {
            std::atomic<int> in{0};
            pool.for_each_index(2, [&](std::size_t) {
                if (std::this_thread::get_id() == me) owner_ran_one = true;
                in.fetch_add(1);
                eventually([&] { return in.load() == 2; });
            });
            return in.load() == 2;
        });
        return inner.get();
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));  // the helper has it
    EXPECT_TRUE(task.get());
    EXPECT_TRUE(owner_ran_one.load());
}

// While its task runs on a helper, the owner takes no index of a batch that another thread
// started (an export's texture beside the rebuild's wait): the wait ends with the task.
TEST(Workers, AnOwnerWaitingForItsTaskLeavesOtherThreadsBatchesAlone) {
    Workers pool(1);
    const std::thread::id me = std::this_thread::get_id();
    std::atomic<bool> started{false}, finish_task{false}, release_others{false};
    std::atomic<int> others_started{0};
    std::atomic<bool> other_ran_here{false};
    Task<void> task = pool.start([&] {
        started = true;
        eventually([&] { return finish_task.load(); });
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));  // the helper has it
    // Another thread's batch of long pieces: its caller runs one, the second waits queued.
    std::thread other([&] {
        pool.for_each_index(2, [&](std::size_t) {
            if (std::this_thread::get_id() == me) other_ran_here = true;
            others_started.fetch_add(1);
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (!release_others.load() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
        });
    });
    ASSERT_TRUE(eventually([&] { return others_started.load() >= 1; }));
    std::thread finisher([&] {
        // Time for the owner to wait, then the task ends.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        finish_task = true;
    });
    task.get();
    release_others = true;
    finisher.join();
    other.join();
    EXPECT_FALSE(other_ran_here.load());
}

TEST(Workers, ABackgroundBatchGivesItsHelpersUpToWorkQueuedAfterIt) {
    Workers pool(2);
    std::atomic<bool> stop{false};
    std::atomic<int> background_runs{0};
    std::atomic<bool> every_index_ran{true};
    std::thread job([&] {
        std::vector<std::atomic<int>> hits(5000);
        pool.for_each_index_in_background(hits.size(), [&](std::size_t i) {
            hits[i].fetch_add(1);
            background_runs.fetch_add(1);
            if (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        for (const std::atomic<int>& h : hits) every_index_ran = every_index_ran && h.load() == 1;
    });
    // Both helpers and the job's own thread are on it.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (background_runs.load() < 30 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();

    // Two indices that each wait for the other: they end only when a helper takes one while
    // the background batch still has thousands of indices left.
    std::atomic<int> started{0};
    bool both_together = true;
    pool.for_each_index(2, [&](std::size_t) {
        started.fetch_add(1);
        const auto wait = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (started.load() < 2 && std::chrono::steady_clock::now() < wait) std::this_thread::yield();
        if (started.load() < 2) both_together = false;
    });
    const bool background_left = background_runs.load() < 4000;
    stop = true;
    job.join();
    EXPECT_TRUE(both_together);
    EXPECT_TRUE(background_left);
    EXPECT_TRUE(every_index_ran.load());
}

TEST(Workers, SeveralCallersShareOnePool) {
    Workers pool(3);
    std::atomic<long> sum{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < 4; ++c) {
        callers.emplace_back([&] {
            for (int round = 0; round < 20; ++round) {
                pool.for_each_index(100, [&](std::size_t i) { sum.fetch_add(static_cast<long>(i)); });
            }
        });
    }
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(sum.load(), 4L * 20 * 4950);
}

TEST(Workers, TheSharedPoolIsStartedOnce) {
    Workers& a = shared_workers();
    EXPECT_EQ(&a, &shared_workers());
    EXPECT_EQ(a.helpers(), std::min<std::size_t>(usable_processors() - 1, 15));
}

}  // namespace
}  // namespace korvath
