#pragma once
// The program's one pool of worker threads, started once and shared by everything that
// spreads work over the cores: the road section meshes of a rebuild, the DDS textures of an
// export, the pieces of a zip.
//
// Work goes in as a batch of indices (for_each_index) or as single tasks (start) whose
// results are taken in the order the caller chooses. The thread that hands work over takes
// part in it: it runs indices of its own batch, or a task no helper has started yet, rather
// than wait idle. So a batch started from inside a worker (the parts of one road inside the
// roads of a rebuild) never waits on a thread that waits on it, and a pool without helpers
// runs everything on the caller, in order: the sequential build.
//
// The pool decides only where work runs, never what it computes: every index and every
// task writes its own result, which callers combine in a fixed order, so results do not
// depend on the number of threads. Batches jump the queue (they are short and someone
// waits on them); tasks queue behind each other.

#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace korvath {

namespace detail {

// An entry of the pool's queue. run() never throws; it may find its work already taken.
struct PoolJob {
    virtual ~PoolJob() = default;
    virtual void run() = 0;
};

template <class T>
using TaskValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// A task's body and result. Exactly one thread claims it (a helper or the owner) and runs
// it; the others wait for it to finish.
template <class T>
struct TaskState : PoolJob {
    enum : int { kWaiting = 0, kRunning = 1, kDone = 2 };
    std::atomic<int> stage{kWaiting};
    std::optional<TaskValue<T>> value;
    std::exception_ptr error;
    std::mutex mutex;
    std::condition_variable finished;

    bool claim() {
        int expected = kWaiting;
        return stage.compare_exchange_strong(expected, kRunning);
    }
    void finish() {
        {
            std::lock_guard lock(mutex);
            stage.store(kDone);
        }
        finished.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex);
        finished.wait(lock, [&] { return stage.load() == kDone; });
    }
    // Runs the body once claimed, and drops it: a queue entry that outlives its task holds
    // nothing.
    virtual void execute() = 0;
    void run() final {
        if (claim()) execute();
    }
};

template <class T, class F>
struct TaskOf final : TaskState<T> {
    std::optional<F> body;
    explicit TaskOf(F f) : body(std::move(f)) {}
    void execute() override {
        try {
            if constexpr (std::is_void_v<T>) {
                (*body)();
                this->value.emplace();
            } else {
                this->value.emplace((*body)());
            }
        } catch (...) {
            this->error = std::current_exception();
        }
        body.reset();
        this->finish();
    }
};

}  // namespace detail

// A started task. get() returns its result (rethrowing what the body threw), running the
// body on the calling thread when no helper has started it yet. A Task dropped unfinished
// cancels its body if it has not started, and otherwise waits for it, so a body never
// outlives what its owner lent it.
template <class T>
class Task {
public:
    Task() = default;
    explicit Task(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}
    Task(Task&&) noexcept = default;
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            settle();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Task() { settle(); }

    bool valid() const { return state_ != nullptr; }
    bool ready() const { return state_ && state_->stage.load() == detail::TaskState<T>::kDone; }

    // Runs the body here when nobody has started it; whether it did.
    bool run_if_unstarted() {
        assert(state_ && "run_if_unstarted of an empty Task");
        if (!state_->claim()) return false;
        state_->execute();
        return true;
    }

    // The result; once per task.
    T get() {
        assert(state_ && "get of an empty Task");
        if (!run_if_unstarted()) state_->wait();
        const std::shared_ptr<detail::TaskState<T>> s = std::move(state_);
        if (std::exception_ptr error = std::move(s->error)) std::rethrow_exception(error);
        if constexpr (!std::is_void_v<T>) return std::move(*s->value);
    }

private:
    void settle() {
        if (!state_) return;
        if (state_->claim()) {
            state_->finish();  // cancelled: the body never runs
        } else {
            state_->wait();
        }
        state_.reset();
    }

    std::shared_ptr<detail::TaskState<T>> state_;
};

class Workers {
public:
    // A pool of `helpers` threads besides the callers; 0 runs everything on the calling
    // thread. A thread that cannot be started leaves the pool smaller.
    explicit Workers(std::size_t helpers);
    // Lets the helpers finish what is queued, then joins them.
    ~Workers();
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // Helper threads running (not counting the callers).
    std::size_t helpers() const { return threads_.size(); }

    // Runs body(i) for every i in [0, n) on the helpers and the calling thread, and returns
    // when all have ended. After a body throws, indices not yet started are skipped and the
    // first exception is rethrown here once every started body has ended. Bodies may start
    // batches and tasks of their own.
    template <class F>
    void for_each_index(std::size_t n, F&& body) {
        if (n == 0) return;
        if (n == 1 || threads_.empty()) {
            for (std::size_t i = 0; i < n; ++i) body(i);
            return;
        }
        using Body = std::remove_reference_t<F>;
        Body* f = std::addressof(body);
        run_batch(n, [](void* ctx, std::size_t i) { (*static_cast<Body*>(ctx))(i); },
                  const_cast<void*>(static_cast<const void*>(f)));
    }

    // Starts `body` (a callable taking no arguments, moved into the task) on a helper. With
    // no helpers it runs when its result is asked for.
    template <class F>
    auto start(F&& body) -> Task<std::invoke_result_t<std::decay_t<F>&>> {
        using T = std::invoke_result_t<std::decay_t<F>&>;
        auto state = std::make_shared<detail::TaskOf<T, std::decay_t<F>>>(std::forward<F>(body));
        if (!threads_.empty()) push(state, 1, false);
        return Task<T>(std::move(state));
    }

private:
    using BatchCall = void (*)(void*, std::size_t);
    void run_batch(std::size_t n, BatchCall call, void* ctx);
    void push(const std::shared_ptr<detail::PoolJob>& job, std::size_t copies, bool urgent);
    void run_helper();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<detail::PoolJob>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// The processors this process may run on (its affinity mask, as `taskset` sets it); at
// least 1.
std::size_t usable_processors();

// The program's pool, started on first use: one helper fewer than the usable processors
// (the caller works too), at most 15. It lives until the process ends.
Workers& shared_workers();

}  // namespace korvath
