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
// waits on them); tasks queue behind each other. Background batches (a background job's
// loops) queue behind everything and give way to whatever is queued after them.
//
// A thread that asks for the result of a task a helper is running does not wait idle
// either: until the task ends it runs indices of the queued batches that task started
// (itself, or through the batches and tasks it started in turn), one at a time (with one
// helper, the batches of the very task it waits for would otherwise run on that helper
// alone). It takes nothing else: neither a queued task, which may be long, nor an index of
// someone else's batch (an export's texture, a tree cell of every layout), which its own
// task does not need and could outlast it by far. So the wait ends at most one of its own
// task's indices after the task does. Since those indices run on the asking thread's stack,
// a result must not be asked for while holding a lock that batch bodies take.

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

class Workers;

namespace detail {

// Whose work a thread is doing: a task queued on a pool with helpers has a lineage of its
// own, which leads up to the lineage of the work that started it. A batch's indices run in
// the lineage their caller was in, so everything a task sets going, however deep, leads
// back to it. The nodes hold nothing else, so a node outliving its task costs nothing.
struct Lineage {
    std::shared_ptr<const Lineage> up;  // null: started by a thread outside any task
};
using LineagePtr = std::shared_ptr<const Lineage>;

// The lineage of what this thread is doing now; null outside every task.
const LineagePtr& current_lineage();

// While it lives, this thread works in `lineage` (which must outlive it).
class WorkingIn {
public:
    explicit WorkingIn(const LineagePtr& lineage);
    ~WorkingIn();
    WorkingIn(const WorkingIn&) = delete;
    WorkingIn& operator=(const WorkingIn&) = delete;

private:
    const LineagePtr* before_;
};

// An entry of the pool's queue. run() never throws; it may find its work already taken.
struct PoolJob {
    virtual ~PoolJob() = default;
    virtual void run() = 0;
    // Whether a thread waiting for a task may run a piece of this job (batches only).
    virtual bool has_spare_piece() const { return false; }
    // Runs one such piece; whether there was one left. Never throws.
    virtual bool run_spare_piece() { return false; }
    // Whether this job is work of the task of `lineage` (a batch it started, or one that
    // work it started started).
    virtual bool serves(const Lineage&) const { return false; }
    // A background batch: it gives way to anything else queued.
    virtual bool background() const { return false; }
};

template <class T>
using TaskValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// What every task has besides its body and result: who runs it, and the waiting.
struct TaskCore : PoolJob {
    enum : int { kWaiting = 0, kRunning = 1, kDone = 2 };
    std::atomic<int> stage{kWaiting};
    std::mutex mutex;
    std::condition_variable finished;
    // The pool whose queue holds the task, when it was queued; it outlives the task's run.
    Workers* pool = nullptr;
    // The task's own lineage, when it was queued; else the one it was started in (it then
    // runs on the thread that asks for it, as part of that thread's work).
    LineagePtr lineage;
    // Set while the owner waits for the task by helping with the pool's batches.
    std::atomic<bool> helped{false};

    bool claim() {
        int expected = kWaiting;
        return stage.compare_exchange_strong(expected, kRunning);
    }
    bool done() const { return stage.load() == kDone; }
    void finish();  // wakes the waiters, the helping one included
    void wait() {
        std::unique_lock lock(mutex);
        finished.wait(lock, [&] { return stage.load() == kDone; });
    }
};

// A task's body and result. Exactly one thread claims it (a helper or the owner) and runs
// it; the others wait for it to finish.
template <class T>
struct TaskState : TaskCore {
    std::optional<TaskValue<T>> value;
    std::exception_ptr error;

    // Runs the body once claimed, and drops it: a queue entry that outlives its task holds
    // nothing.
    virtual void execute() = 0;
    void run() final {
        if (claim()) execute();
    }
};

// Waits for a claimed task, running spare indices of its own batches meanwhile.
void await_task(TaskCore& task);

template <class T, class F>
struct TaskOf final : TaskState<T> {
    std::optional<F> body;
    explicit TaskOf(F f) : body(std::move(f)) {}
    void execute() override {
        const WorkingIn in(this->lineage);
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
// body on the calling thread when no helper has started it yet, and running indices of the
// batches the task started while a helper runs it. A Task dropped unfinished cancels its body
// if it has not started, and otherwise waits for it, so a body never outlives what its
// owner lent it. The pool must outlive asking for the result of its tasks.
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
        if (!run_if_unstarted()) detail::await_task(*state_);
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
        each_index(n, body, false);
    }

    // The same for work nobody waits on at once (a background job's loops): its helpers go
    // back to the queue after each index whenever other work waits there, so batches and
    // tasks queued meanwhile (the UI thread's rebuild) wait at most one index of it; a
    // thread waiting for a task takes its indices only when that task started it. The
    // calling thread keeps working on it throughout, so it always ends.
    template <class F>
    void for_each_index_in_background(std::size_t n, F&& body) {
        each_index(n, body, true);
    }

    // Starts `body` (a callable taking no arguments, moved into the task) on a helper. With
    // no helpers it runs when its result is asked for.
    template <class F>
    auto start(F&& body) -> Task<std::invoke_result_t<std::decay_t<F>&>> {
        using T = std::invoke_result_t<std::decay_t<F>&>;
        auto state = std::make_shared<detail::TaskOf<T, std::decay_t<F>>>(std::forward<F>(body));
        if (threads_.empty()) {
            state->lineage = detail::current_lineage();
        } else {
            state->lineage = std::make_shared<const detail::Lineage>(detail::Lineage{detail::current_lineage()});
            state->pool = this;
            push(state, 1, false);
        }
        return Task<T>(std::move(state));
    }

private:
    friend struct detail::TaskCore;
    friend void detail::await_task(detail::TaskCore& task);

    using BatchCall = void (*)(void*, std::size_t);
    void run_batch(std::size_t n, BatchCall call, void* ctx, bool background = false);
    template <class Body>
    void each_index(std::size_t n, Body& body, bool background) {
        if (n == 0) return;
        if (n == 1 || threads_.empty()) {
            for (std::size_t i = 0; i < n; ++i) body(i);
            return;
        }
        Body* f = std::addressof(body);
        run_batch(n, [](void* ctx, std::size_t i) { (*static_cast<Body*>(ctx))(i); },
                  const_cast<void*>(static_cast<const void*>(f)), background);
    }
    // Queues `copies` entries of `job` in one step: out of memory, none (and it throws).
    void push(const std::shared_ptr<detail::PoolJob>& job, std::size_t copies, bool urgent);
    void run_helper();
    // Whether the queue holds anything besides background batches.
    bool foreground_waiting() const { return foreground_queued_.load(std::memory_order_relaxed) > 0; }

    std::mutex mutex_;
    std::condition_variable wake_;
    // Owners waiting for their tasks by helping: woken by a batch's arrival and by the end
    // of the task they wait for.
    std::condition_variable helping_;
    std::size_t helping_count_ = 0;
    std::deque<std::shared_ptr<detail::PoolJob>> queue_;
    // Entries of queue_ that are not background batches; changed under mutex_ only.
    std::atomic<std::size_t> foreground_queued_{0};
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// The processors this process may run on (its affinity mask, as `taskset` sets it); at
// least 1.
std::size_t usable_processors();

// The program's pool, started on first use: one helper fewer than the usable processors
// (the caller works too), at most 15. It lives until the process ends.
Workers& shared_workers();

// Runs body(i) for every i < n on `workers`, or in order on this thread without them.
template <class F>
void for_each_on(Workers* workers, std::size_t n, F&& body) {
    if (workers != nullptr) {
        workers->for_each_index(n, body);
    } else {
        for (std::size_t i = 0; i < n; ++i) body(i);
    }
}

// The lists that parallel work made apart (a cell's, a run's), moved into one in their order.
template <class T>
std::vector<T> join_in_order(std::vector<std::vector<T>>& parts) {
    std::size_t total = 0;
    for (const std::vector<T>& part : parts) total += part.size();
    std::vector<T> out;
    out.reserve(total);
    for (std::vector<T>& part : parts) {
        for (T& item : part) out.push_back(std::move(item));
    }
    return out;
}

}  // namespace korvath
