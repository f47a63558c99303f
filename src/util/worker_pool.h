// A fixed set of worker threads that run the iterations of one loop at a
// time, and the thread count the programs use.
//
// run(count, body) calls body(i) once for every i < count, spread over the
// workers and the calling thread, and returns when all calls are done. Which
// thread runs which i is left to chance, so a body that wants the same
// result for every thread count writes only to places owned by its i.
// Bodies must not throw.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// ULVAR_THREADS when it is a whole number from 1 to 1024; otherwise the
// number of online cores (at least 1).
int configured_thread_count();

class WorkerPool {
public:
    // threads >= 1 in all: the caller and threads - 1 workers.
    explicit WorkerPool(int threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    int threads() const { return static_cast<int>(workers_.size()) + 1; }
    void run(std::size_t count, const std::function<void(std::size_t)>& body);

private:
    void work_loop();
    void take_items();

    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    const std::function<void(std::size_t)>* body_ = nullptr;
    std::size_t count_ = 0;
    std::size_t next_ = 0;
    std::size_t finished_ = 0;
    unsigned long generation_ = 0;
    int busy_ = 0;
    bool stopping_ = false;
};
