// One queue of jobs under one lock. A job is a number of items; any thread
// claims the next unclaimed item of the job at the front, so a job with many
// items spreads over every idle thread while a task is a job of one item.
// The workers are started on first use and live until the process ends
// (they are detached then, never joined).
#include "util/thread_pool.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

struct PoolJob {
    std::function<void(uint64_t)> fn;
    uint64_t count = 0;
    uint64_t next = 0;      // first unclaimed item (under the pool lock)
    uint64_t finished = 0;  // items that have returned (under the pool lock)
};

namespace {

constexpr int MAX_THREADS = 1024;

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

    void push(const TaskHandle& job)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            drop_exhausted();
            queue_.push_back(job);
        }
        changed_.notify_all();
    }

    // Runs the job's unclaimed items here, then sleeps until the items
    // other threads claimed have returned too.
    void help_until_done(PoolJob* job)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (job->finished < job->count) {
            if (!run_item_of(job, lock))
                changed_.wait(lock);
        }
    }

    // Runs an unstarted one-item job here; false when a thread has it.
    bool try_run(PoolJob* job)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return run_item_of(job, lock);
    }

    bool done(PoolJob* job)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return job->finished == job->count;
    }

    // Marks an unstarted job as done without running it.
    bool cancel(PoolJob* job)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (job->next != 0)
            return false;
        job->next = job->count;
        job->finished = job->count;
        return true;
    }

private:
    void work()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (!run_front_item(lock))
                changed_.wait(lock);
        }
    }

    // Claims the next item of the first job that has one and runs it with
    // the lock released. False when no job has an item left.
    bool run_front_item(std::unique_lock<std::mutex>& lock)
    {
        drop_exhausted();
        if (queue_.empty())
            return false;
        TaskHandle job = queue_.front();
        run_claimed(job.get(), lock);
        return true;
    }

    // Jobs whose items are all claimed (run here or cancelled) leave the
    // queue; without workers nothing else would ever take them out.
    void drop_exhausted()
    {
        while (!queue_.empty() && queue_.front()->next >= queue_.front()->count)
            queue_.pop_front();
    }

    bool run_item_of(PoolJob* job, std::unique_lock<std::mutex>& lock)
    {
        if (job->next >= job->count)
            return false;
        run_claimed(job, lock);
        return true;
    }

    void run_claimed(PoolJob* job, std::unique_lock<std::mutex>& lock)
    {
        uint64_t item = job->next++;
        lock.unlock();
        job->fn(item);
        lock.lock();
        if (++job->finished == job->count)
            changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;  // work queued, or a job finished
    std::deque<TaskHandle> queue_;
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
    workers.push(job);
    workers.help_until_done(job.get());
}

TaskHandle start_task(std::function<void()> fn)
{
    auto job = std::make_shared<PoolJob>();
    job->fn = [body = std::move(fn)](uint64_t) { body(); };
    job->count = 1;
    pool().push(job);
    return job;
}

void wait_task(const TaskHandle& task)
{
    pool().help_until_done(task.get());
}

bool try_run_task(const TaskHandle& task)
{
    return pool().try_run(task.get());
}

bool task_done(const TaskHandle& task)
{
    return pool().done(task.get());
}

bool cancel_or_wait_task(const TaskHandle& task)
{
    if (pool().cancel(task.get()))
        return true;
    wait_task(task);
    return false;
}
