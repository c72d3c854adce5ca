#include "workers.hpp"

#include <algorithm>
#include <cassert>
#include <new>
#include <system_error>
#include <utility>

#include <sched.h>

namespace korvath {
namespace {

const detail::LineagePtr kNoLineage;
thread_local const detail::LineagePtr* t_lineage = &kNoLineage;

// A batch of indices. The queue holds it once per helper it may use; every holder claims
// indices from the shared counter until none are left, so the entries that come late
// find nothing to do.
struct Batch final : detail::PoolJob {
    Batch(std::size_t count, void (*fn)(void*, std::size_t), void* context, bool in_background)
        : n(count), call(fn), ctx(context), is_background(in_background), origin(detail::current_lineage()) {}

    const std::size_t n;
    void (*const call)(void*, std::size_t);
    void* const ctx;  // valid until `done` reaches n: the caller waits for that
    const bool is_background;
    const detail::LineagePtr origin;  // the caller's: its indices are that work's
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    std::atomic<bool> failed{false};
    std::mutex mutex;
    std::condition_variable finished;
    std::exception_ptr error;

    void run() override {
        while (run_spare_piece()) {
        }
    }

    bool background() const override { return is_background; }

    bool has_spare_piece() const override { return next.load(std::memory_order_relaxed) < n; }

    bool serves(const detail::Lineage& task) const override {
        for (const detail::Lineage* at = origin.get(); at != nullptr; at = at->up.get()) {
            if (at == &task) return true;
        }
        return false;
    }

    bool run_spare_piece() override {
        const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
        if (i >= n) return false;
        if (!failed.load(std::memory_order_relaxed)) {
            const detail::WorkingIn in(origin);
            try {
                call(ctx, i);
            } catch (...) {
                std::lock_guard lock(mutex);
                if (!error) error = std::current_exception();
                failed.store(true);
            }
        }
        if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == n) {
            std::lock_guard lock(mutex);
            finished.notify_all();
        }
        return true;
    }

    void wait() {
        std::unique_lock lock(mutex);
        finished.wait(lock, [&] { return done.load(std::memory_order_acquire) == n; });
    }
};

}  // namespace

namespace detail {

const LineagePtr& current_lineage() { return *t_lineage; }

WorkingIn::WorkingIn(const LineagePtr& lineage) : before_(std::exchange(t_lineage, &lineage)) {}

WorkingIn::~WorkingIn() { t_lineage = before_; }

void TaskCore::finish() {
    {
        std::lock_guard lock(mutex);
        stage.store(kDone);
    }
    finished.notify_all();
    // Only an owner waiting in await_task sets `helped`, and then a helper runs the task:
    // the pool is alive. Taking its lock orders this wake-up after the owner's last look.
    if (helped.load()) {
        { std::lock_guard lock(pool->mutex_); }
        pool->helping_.notify_all();
    }
}

void await_task(TaskCore& task) {
    Workers* const pool = task.pool;
    if (pool == nullptr) {
        task.wait();
        return;
    }
    assert(task.lineage && "a queued task has a lineage of its own");
    const Lineage& own = *task.lineage;
    task.helped.store(true);
    std::unique_lock lock(pool->mutex_);
    ++pool->helping_count_;
    while (!task.done()) {
        std::shared_ptr<PoolJob> piece;
        for (const std::shared_ptr<PoolJob>& job : pool->queue_) {
            // Only the task's own work: another's piece could hold this wait up far beyond
            // the task's end (a frame waiting out an export's texture).
            if (job->has_spare_piece() && job->serves(own)) {
                piece = job;
                break;
            }
        }
        if (!piece) {
            pool->helping_.wait(lock);
            continue;
        }
        lock.unlock();
        piece->run_spare_piece();
        piece.reset();
        lock.lock();
    }
    --pool->helping_count_;
    lock.unlock();
    task.helped.store(false);
}

}  // namespace detail

Workers::Workers(std::size_t helpers) {
    threads_.reserve(helpers);
    for (std::size_t i = 0; i < helpers; ++i) {
        try {
            threads_.emplace_back([this] { run_helper(); });
        } catch (const std::system_error&) {
            break;  // fewer helpers: callers still do all the work that is left
        }
    }
}

Workers::~Workers() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
}

void Workers::push(const std::shared_ptr<detail::PoolJob>& job, std::size_t copies, bool urgent) {
    bool helpers_waiting = false;
    {
        std::lock_guard lock(mutex_);
        // One insertion, which queues every copy or, out of memory, none: copies left behind
        // by a throw would run a batch whose caller has unwound, with its context gone.
        queue_.insert(urgent ? queue_.begin() : queue_.end(), copies, job);
        if (!job->background()) foreground_queued_.fetch_add(copies, std::memory_order_relaxed);
        helpers_waiting = helping_count_ > 0 && job->has_spare_piece();
    }
    // One helper woken per entry: waking them all for a batch of a few pieces sends most
    // of them back to sleep through the pool's lock.
    if (copies >= threads_.size()) {
        wake_.notify_all();
    } else {
        for (std::size_t k = 0; k < copies; ++k) wake_.notify_one();
    }
    if (helpers_waiting) helping_.notify_all();
}

void Workers::run_helper() {
    for (;;) {
        std::shared_ptr<detail::PoolJob> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;  // stopping, and nothing left
            job = std::move(queue_.front());
            queue_.pop_front();
            if (!job->background()) foreground_queued_.fetch_sub(1, std::memory_order_relaxed);
        }
        if (!job->background()) {
            job->run();
            continue;
        }
        // One index at a time; once other work waits, the batch goes back behind it.
        while (job->run_spare_piece()) {
            if (foreground_waiting() && job->has_spare_piece()) {
                try {
                    push(job, 1, false);
                } catch (const std::bad_alloc&) {
                    continue;  // no room to queue it again: this helper sees it through
                }
                break;
            }
        }
    }
}

void Workers::run_batch(std::size_t n, BatchCall call, void* ctx, bool background) {
    const auto batch = std::make_shared<Batch>(n, call, ctx, background);
    // A background batch queues behind what is there; others jump the queue.
    push(batch, std::min(n - 1, threads_.size()), !background);
    batch->run();
    batch->wait();
    // Taken out, so that a helper dropping the batch later never touches the exception.
    std::exception_ptr error;
    {
        std::lock_guard lock(batch->mutex);
        error = std::move(batch->error);
    }
    if (error) std::rethrow_exception(error);
}

std::size_t usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<std::size_t>(n);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

Workers& shared_workers() {
    // Never destroyed: helpers may still be waiting for work while the process ends.
    static Workers* const pool = new Workers(std::min<std::size_t>(usable_processors() - 1, 15));
    return *pool;
}

}  // namespace korvath
