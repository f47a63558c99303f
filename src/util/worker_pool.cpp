/*
 * Runs a batch of numbered items on a fixed set of threads plus the calling one. run publishes the
 * batch under the mutex and raises generation_, which wakes the workers; they and the caller then
 * claim indexes from next_ until none is left. There is one set of batch fields, so a run must
 * return before the next begins, and a body must not call run on its own pool.
 */
#include "util/worker_pool.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

int configured_thread_count()
{
    if (const char* text = std::getenv("ULVAR_THREADS")) {
        char* end = nullptr;
        long value = std::strtol(text, &end, 10);
        // "8" is accepted; "8x", "0" and "2000" fall through to the core count.
        if (end != text && *end == '\0' && value >= 1 && value <= 1024)
            return static_cast<int>(value);
    }
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    return cores >= 1 ? static_cast<int>(cores) : 1;
}

WorkerPool::WorkerPool(int threads)
{
    // Counting from 1 leaves a place for the caller: 4 threads means 3 workers, and 1 means none.
    for (int i = 1; i < threads; ++i)
        workers_.emplace_back([this] { work_loop(); });
}

WorkerPool::~WorkerPool()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the lock so that a worker about to sleep cannot miss it.
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& worker : workers_)
        worker.join();
}

// Takes items one at a time under the lock: a body is thousands of times
// longer than the lock, so finer schemes would gain nothing.
void WorkerPool::take_items()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (next_ < count_) {
        std::size_t item = next_++;
        const std::function<void(std::size_t)>* body = body_;
        // The index is already claimed, so bodies can run side by side without two threads sharing
        // an item.
        lock.unlock();
        (*body)(item);
        lock.lock();
        if (++finished_ == count_)
            done_.notify_all();
    }
}

void WorkerPool::work_loop()
{
    unsigned long seen = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
            if (stopping_)
                return;
            seen = generation_;
            // Counted under the same lock that saw the new generation, so run cannot return while
            // this worker may still use its body.
            ++busy_;
        }
        take_items();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (--busy_ == 0)
                done_.notify_all();
        }
    }
}

void WorkerPool::run(std::size_t count, const std::function<void(std::size_t)>& body)
{
    if (count == 0)
        return;
    if (workers_.empty() || count == 1) {
        for (std::size_t i = 0; i < count; ++i)
            body(i);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        body_ = &body;
        count_ = count;
        next_ = 0;
        finished_ = 0;
        ++generation_;
    }
    wake_.notify_all();
    take_items();
    std::unique_lock<std::mutex> lock(mutex_);
    // Every item done, and no worker still inside take_items with a
    // pointer to this body.
    done_.wait(lock, [&] { return finished_ == count_ && busy_ == 0; });
    body_ = nullptr;
    // A worker that wakes only after this point finds 0 < 0 false and never touches the cleared
    // body_.
    count_ = 0;
    next_ = 0;
}
