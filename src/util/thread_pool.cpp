// One queue of jobs; a job is a number of items claimed one at a time by an
// atomic counter, so a job with many items spreads over every idle thread
// while a task is a job of one item. The queue's lock is taken only to add a
// job, to find the next one and to go to sleep: the items of a job are
// claimed, run and counted without it. A job added wakes as many sleeping
// workers as it has items for (one for a task), never all of them, and the
// end of a job wakes only the threads waiting for that job. The workers are
// started on first use and live until the process ends (they are detached
// then, never joined).
#include "util/thread_pool.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

struct PoolJob {
    std::function<void(uint64_t)> fn;
    uint64_t count = 0;
    std::atomic<uint64_t> next{0};      // items claimed; may pass count (the claim then fails)
    std::atomic<uint64_t> finished{0};  // items that have returned, or all of them once cancelled
    std::atomic<uint32_t> done{0};      // 1 once finished == count; waited on with atomic wait
};

namespace {

constexpr int MAX_THREADS = 1024;

// Claims the next item of the job: its index, or false when none is left.
bool claim(PoolJob* job, uint64_t* item)
{
    if (job->next.load(std::memory_order_relaxed) >= job->count)
        return false;
    *item = job->next.fetch_add(1, std::memory_order_relaxed);
    return *item < job->count;
}

void mark_finished(PoolJob* job, uint64_t items)
{
    if (job->finished.fetch_add(items, std::memory_order_acq_rel) + items == job->count) {
        job->done.store(1, std::memory_order_release);
        job->done.notify_all();
    }
}

// Runs claimed items of the job until none is left unclaimed.
void run_items(PoolJob* job)
{
    uint64_t item = 0;
    while (claim(job, &item)) {
        job->fn(item);
        mark_finished(job, 1);
    }
}

class Pool {
public:
    explicit Pool(int workers)
    {
        // Workers start with every signal blocked, so that a signal sent to
        // the process is handled by the main thread, which alone decides
        // what an interrupted run leaves behind; a handler on a worker could
        // undo a write the main thread is still making.
        sigset_t all, previous;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &previous);
        for (int i = 0; i < workers; ++i)
            std::thread([this] { work(); }).detach();
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        workers_ = workers;
    }

    bool has_workers() const { return workers_ > 0; }

    // Queues the job (at the front when first) and wakes up to `helpers`
    // sleeping workers for it.
    void push(const TaskHandle& job, uint64_t helpers, bool first = false)
    {
        uint64_t wake = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            drop_exhausted();
            if (first)
                queue_.push_front(job);
            else
                queue_.push_back(job);
            // A sleeper already woken for an earlier job will find this one
            // too when that is taken: only the others are woken.
            wake = std::min<uint64_t>(helpers, sleepers_ - std::min(sleepers_, woken_));
            woken_ += wake;
        }
        for (uint64_t i = 0; i < wake; ++i)
            work_added_.notify_one();
    }

    // Runs the job's unclaimed items here, then sleeps until the items
    // other threads claimed have returned too.
    static void help_until_done(PoolJob* job)
    {
        run_items(job);
        while (job->done.load(std::memory_order_acquire) == 0)
            job->done.wait(0, std::memory_order_acquire);
    }

    // Runs an unstarted one-item job here; false when a thread has it.
    static bool try_run(PoolJob* job)
    {
        uint64_t item = 0;
        if (!claim(job, &item))
            return false;
        job->fn(item);
        mark_finished(job, 1);
        return true;
    }

    static bool done(PoolJob* job) { return job->done.load(std::memory_order_acquire) != 0; }

    // Marks an unstarted job as done without running it.
    static bool cancel(PoolJob* job)
    {
        uint64_t unclaimed = 0;
        if (!job->next.compare_exchange_strong(unclaimed, job->count, std::memory_order_relaxed))
            return false;
        mark_finished(job, job->count);
        return true;
    }

private:
    void work()
    {
        for (;;) {
            TaskHandle job = next_job();
            run_items(job.get());
        }
    }

    // The first job with an unclaimed item, sleeping until there is one.
    TaskHandle next_job()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            drop_exhausted();
            if (!queue_.empty())
                return queue_.front();
            ++sleepers_;
            work_added_.wait(lock);
            --sleepers_;
            if (woken_ > 0)
                --woken_;
        }
    }

    // Jobs whose items are all claimed (run elsewhere or cancelled) leave
    // the queue; without workers nothing else would ever take them out.
    void drop_exhausted()
    {
        while (!queue_.empty() && queue_.front()->next.load(std::memory_order_relaxed) >= queue_.front()->count)
            queue_.pop_front();
    }

    std::mutex mutex_;
    std::condition_variable work_added_;
    std::deque<TaskHandle> queue_;
    uint64_t sleepers_ = 0;  // workers waiting on work_added_ (under the lock)
    uint64_t woken_ = 0;     // of those, woken and not yet awake (under the lock)
    int workers_ = 0;
};

// Never destroyed: the workers sleep in the queue until the process ends,
// and tearing down a condition variable they wait on would block the exit.
Pool& pool()
{
    static Pool* instance = new Pool(thread_count() - 1);
    return *instance;
}

}  // namespace

int parse_thread_count(const char* text)
{
    if (text == nullptr || *text == '\0')
        return 0;
    long value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return 0;
        value = value * 10 + (*p - '0');
        if (value > MAX_THREADS)
            return 0;
    }
    return static_cast<int>(value);
}

int thread_count()
{
    static const int count = [] {
        int configured = parse_thread_count(std::getenv("ULVAR_THREADS"));
        if (configured > 0)
            return configured;
        long online = sysconf(_SC_NPROCESSORS_ONLN);
        if (online < 1)
            return 1;
        return static_cast<int>(online < MAX_THREADS ? online : MAX_THREADS);
    }();
    return count;
}

void parallel_for(uint64_t count, const std::function<void(uint64_t)>& fn)
{
    if (count == 0)
        return;
    Pool& workers = pool();
    if (count == 1 || !workers.has_workers()) {
        for (uint64_t i = 0; i < count; ++i)
            fn(i);
        return;
    }
    auto job = std::make_shared<PoolJob>();
    job->fn = fn;
    job->count = count;
    workers.push(job, count - 1);  // the caller takes items too
    Pool::help_until_done(job.get());
}

namespace {

TaskHandle queue_task(std::function<void()> fn, bool first)
{
    auto job = std::make_shared<PoolJob>();
    job->fn = [body = std::move(fn)](uint64_t) { body(); };
    job->count = 1;
    Pool& workers = pool();
    if (workers.has_workers())
        workers.push(job, 1, first);
    return job;
}

}  // namespace

TaskHandle start_task(std::function<void()> fn)
{
    return queue_task(std::move(fn), false);
}

TaskHandle start_task_first(std::function<void()> fn)
{
    return queue_task(std::move(fn), true);
}

void wait_task(const TaskHandle& task)
{
    Pool::help_until_done(task.get());
}

bool try_run_task(const TaskHandle& task)
{
    return Pool::try_run(task.get());
}

bool task_done(const TaskHandle& task)
{
    return Pool::done(task.get());
}

bool cancel_or_wait_task(const TaskHandle& task)
{
    if (Pool::cancel(task.get()))
        return true;
    wait_task(task);
    return false;
}

std::size_t read_ahead_limit(std::size_t items_per_task)
{
    return READ_AHEAD_PER_THREAD * items_per_task * static_cast<std::size_t>(thread_count());
}
