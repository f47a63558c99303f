/*
 * Checks that a pool's run calls the callback exactly once per index and blocks until every call
 * has finished, and that the default thread count follows an environment variable when its value
 * is accepted.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "util/worker_pool.h"

namespace {

TEST(WorkerPool, RunsEveryItemOnceForEveryThreadCount)
{
    for (int threads : {1, 2, 3, 8, 33}) {
        WorkerPool pool(threads);
        EXPECT_EQ(pool.threads(), threads);
        // Covers an empty run and counts below the thread count, such as 2 items on 33 threads.
        for (std::size_t count : {0, 1, 2, 7, 1000}) {
            std::vector<std::atomic<int>> hits(count);
            pool.run(count, [&](std::size_t i) { hits[i].fetch_add(1); });
            for (std::size_t i = 0; i < count; ++i)
                ASSERT_EQ(hits[i].load(), 1) << threads << " threads, item " << i;
        }
    }
}

TEST(WorkerPool, UsesSeveralThreadsAndReturnsOnlyWhenAllAreDone)
{
    WorkerPool pool(4);
    std::mutex mutex;
    std::set<std::thread::id> ids;
    std::atomic<int> done{0};
    pool.run(64, [&](std::size_t) {
        // The sleep keeps one thread from draining all 64 items before others start.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        {
            std::lock_guard<std::mutex> lock(mutex);
            ids.insert(std::this_thread::get_id());
        }
        // Counted last, so an early return from run would likely leave done below 64.
        done.fetch_add(1);
    });
    EXPECT_EQ(done.load(), 64);
    EXPECT_GT(ids.size(), 1u);
}

TEST(WorkerPool, ThreadCountFromTheEnvironment)
{
    const struct {
        const char* value;
        int expect;  // 0: the online cores
    } cases[] = {{"3", 3}, {"1", 1}, {"1024", 1024}, {"0", 0}, {"-2", 0}, {"4x", 0}, {"", 0}, {"1025", 0}};
    // May be 0 when unknown; got is then compared with itself and passes.
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    for (const auto& c : cases) {
        setenv("ULVAR_THREADS", c.value, 1);
        const int got = configured_thread_count();
        if (c.expect != 0)
            EXPECT_EQ(got, c.expect) << c.value;
        else
            EXPECT_EQ(got, cores > 0 ? cores : got) << c.value;
    }
    unsetenv("ULVAR_THREADS");
    EXPECT_GE(configured_thread_count(), 1);
}

}  // namespace
