/*
 * Exercises the thread pool, the memory ledger and the spool that keeps bytes in memory or in a
 * temporary file. The pool tests count how often each item or task ran, using atomics or a mutex
 * because several threads report at once, and they allow for a pool of one thread, where the
 * caller must run the tasks itself. The ledger tests follow the bytes in use through grants,
 * refusals and moves. The spool tests point TMPDIR at a directory of their own before the spool is
 * made, since that is where its file goes.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_support.h"
#include "util/memory_budget.h"
#include "util/spool.h"
#include "util/thread_pool.h"

namespace {

TEST(ThreadCount, ParsesOnlyPositiveDecimalCounts)
{
    struct Case {
        const char* text;
        int expected;
    };
    // Valid counts run from 1 to 1024, and 0 stands for any text that is refused. Leading zeros
    // are fine, but signs, spaces and trailing letters are not. The twenty-digit number exceeds 64
    // bits and must be refused, not wrapped into range.
    const Case cases[] = {
        {"1", 1}, {"15", 15}, {"1024", 1024}, {"007", 7}, {nullptr, 0}, {"", 0}, {"0", 0},
        {"-3", 0}, {"4x", 0}, {" 4", 0}, {"1025", 0}, {"99999999999999999999", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_thread_count(c.text), c.expected) << (c.text ? c.text : "(null)");
    EXPECT_GE(thread_count(), 1);
}

TEST(ParallelFor, RunsEveryItemExactlyOnceAlsoWhenNested)
{
    constexpr uint64_t OUTER = 37, INNER = 101;
    // One counter for each pair: i * 101 + j differs for every i and j, so a skipped or repeated
    // item shows up as a count other than 1 among the 3737. The nested call also has to finish
    // while outer items occupy the threads.
    std::vector<std::atomic<int>> hits(OUTER * INNER);
    parallel_for(OUTER, [&](uint64_t i) {
        parallel_for(INNER, [&](uint64_t j) { hits[i * INNER + j].fetch_add(1); });
    });
    for (const auto& hit : hits)
        ASSERT_EQ(hit.load(), 1);
    int calls = 0;
    parallel_for(0, [&](uint64_t) { ++calls; });
    EXPECT_EQ(calls, 0);
}

TEST(Tasks, RunOnceEachAndCanBeCancelledBeforeTheyStart)
{
    std::atomic<int> runs{0};
    std::vector<TaskHandle> tasks;
    for (int i = 0; i < 64; ++i)
        tasks.push_back(start_task([&runs] {
            // A task may itself fan out and wait.
            parallel_for(8, [&runs](uint64_t) { runs.fetch_add(1); });
        }));
    for (const TaskHandle& task : tasks) {
        wait_task(task);
        EXPECT_TRUE(task_done(task));
    }
    EXPECT_EQ(runs.load(), 64 * 8);

    // A task another thread already runs is waited for, not dropped.
    std::atomic<bool> started{false}, release{false};
    // Spins until told to stop, which keeps the task in its running state for as long as the
    // checks need.
    TaskHandle busy = start_task([&] {
        started = true;
        while (!release)
            std::this_thread::yield();
    });
    // With a single thread nobody else would ever start the task, so waiting for started would
    // never end.
    if (thread_count() > 1) {
        while (!started)
            std::this_thread::yield();
        EXPECT_FALSE(try_run_task(busy));
        // Has to be set before the call below, which waits for the running task to finish and
        // returns false because nothing was cancelled.
        release = true;
        EXPECT_FALSE(cancel_or_wait_task(busy));
    } else {
        // Set first because try_run_task runs the task on this very thread, where its loop could
        // not otherwise end.
        release = true;
        EXPECT_TRUE(try_run_task(busy));
    }
    EXPECT_TRUE(started);

    // An unstarted task that is cancelled never runs; with workers it may
    // have been claimed first, and then it ran.
    std::atomic<int> late{0};
    TaskHandle dropped = start_task([&late] { late = 1; });
    // Either outcome is valid; what must hold is that the result agrees with whether the task ran,
    // and that the task counts as done both ways.
    bool cancelled = cancel_or_wait_task(dropped);
    EXPECT_EQ(late.load(), cancelled ? 0 : 1);
    EXPECT_TRUE(task_done(dropped));
}

// A task started first is the next one a free thread takes, ahead of every
// task queued before it: every worker is held busy, tasks are queued, one
// more is started first, and a single worker is let go.
TEST(Tasks, OneStartedFirstIsTakenAheadOfTheQueuedOnes)
{
    std::mutex mutex;
    std::vector<int> order;
    auto record = [&](int id) {
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(id);
    };
    // thread_count includes the calling thread, so the pool has one worker fewer.
    const int workers = thread_count() - 1;
    if (workers == 0) {
        TaskHandle alone = start_task_first([&] { record(-1); });
        wait_task(alone);
        EXPECT_EQ(order, std::vector<int>{-1});
        return;
    }
    std::atomic<int> started{0};
    // One flag for each blocker, so that a single worker can be let go while the others stay busy.
    std::vector<std::atomic<bool>> release(static_cast<std::size_t>(workers));
    std::vector<TaskHandle> blockers;
    for (int w = 0; w < workers; ++w)
        blockers.push_back(start_task([&, w] {
            started.fetch_add(1);
            while (!release[static_cast<std::size_t>(w)])
                std::this_thread::yield();
        }));
    // Until every worker is inside a blocker, a free one could take a queued task early and spoil
    // the order.
    while (started.load() < workers)
        std::this_thread::yield();
    std::vector<TaskHandle> queued;
    for (int i = 0; i < 20; ++i)
        queued.push_back(start_task([&, i] { record(i); }));
    TaskHandle first = start_task_first([&] { record(-1); });
    release[0] = true;
    // Watches the record instead of calling wait_task, since a waiting thread may run the task
    // itself; the first entry should come from the freed worker.
    for (;;) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!order.empty())
            break;
    }
    for (auto& flag : release)
        flag = true;
    for (const TaskHandle& task : blockers)
        wait_task(task);
    wait_task(first);
    for (const TaskHandle& task : queued)
        wait_task(task);
    ASSERT_EQ(order.size(), 21u);
    EXPECT_EQ(order.front(), -1);
    // With all workers released the other tasks may finish in any order, so only their
    // completeness is checked.
    std::vector<int> rest(order.begin() + 1, order.end());
    std::sort(rest.begin(), rest.end());
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(rest[static_cast<std::size_t>(i)], i);
}

// Claims, cancels and completions race from several submitting threads at
// once: every task runs exactly once unless its cancel won, and every wait
// returns.
TEST(Tasks, RacingCancelsAndWaitsFromManyThreadsLoseNothing)
{
    constexpr int SUBMITTERS = 4, TASKS = 500;
    std::vector<std::atomic<int>> runs(SUBMITTERS * TASKS);
    std::vector<std::atomic<int>> cancelled(SUBMITTERS * TASKS);
    std::vector<std::thread> submitters;
    for (int s = 0; s < SUBMITTERS; ++s) {
        submitters.emplace_back([&, s] {
            std::vector<TaskHandle> tasks;
            for (int i = 0; i < TASKS; ++i) {
                // Gives each submitter its own range of slots: submitter 2 with i = 3 uses 1003.
                // No two threads write the same cancelled entry.
                const int index = s * TASKS + i;
                tasks.push_back(start_task([&runs, index] { runs[index].fetch_add(1); }));
                // Only odd tasks are cancelled, right after they are started, when a worker may be
                // claiming them. A false result means the task ran.
                if (i % 2 == 1 && cancel_or_wait_task(tasks.back()))
                    cancelled[index] = 1;
            }
            // Waiting again on a task already cancelled or finished must return at once.
            for (const TaskHandle& task : tasks) {
                wait_task(task);
                EXPECT_TRUE(task_done(task));
            }
        });
    }
    for (std::thread& submitter : submitters)
        submitter.join();
    for (int i = 0; i < SUBMITTERS * TASKS; ++i)
        ASSERT_EQ(runs[i].load(), cancelled[i].load() ? 0 : 1) << i;
}

TEST(MemoryLedger, AdmitsWhatFitsAndOneOversizedRequestAlone)
{
    EXPECT_GT(physical_memory(), 0u);
    EXPECT_GE(memory_budget(), uint64_t{64} << 20);
    // The added 64 MiB leaves room for the lower bound on small machines: with 100 MiB of memory
    // the limit is 114 MiB.
    EXPECT_LE(memory_budget(), physical_memory() / 2 + (uint64_t{64} << 20));

    MemoryLedger ledger(1000);
    // try_take returns the bytes granted, or 0 when refused: 600 + 500 passes 1000, while 600 +
    // 400 fills it exactly.
    EXPECT_EQ(ledger.try_take(600), 600u);
    EXPECT_EQ(ledger.try_take(500), 0u);
    EXPECT_EQ(ledger.try_take(400), 400u);
    EXPECT_EQ(ledger.in_use(), 1000u);
    ledger.give_back(600);
    ledger.give_back(400);
    EXPECT_EQ(ledger.try_take(5000), 1000u);  // alone, capped at the capacity
    EXPECT_EQ(ledger.try_take(1), 0u);
    // What goes back is the 1000 granted, not the 5000 asked for.
    ledger.give_back(1000);
    EXPECT_EQ(ledger.in_use(), 0u);
}

// A reservation gives its bytes back exactly once, whichever way it goes:
// destroyed, given back early, replaced by another, or moved from (the
// moved-to owner gives them back). A refused one holds nothing.
TEST(MemoryLedger, ReservationsGiveBackOnEveryPath)
{
    MemoryLedger ledger(1000);
    {
        MemoryReservation a = MemoryReservation::try_take(ledger, 600);
        EXPECT_TRUE(a);
        MemoryReservation refused = MemoryReservation::try_take(ledger, 500);
        EXPECT_FALSE(refused);
        EXPECT_EQ(ledger.in_use(), 600u);
        MemoryReservation b = std::move(a);
        EXPECT_FALSE(a);
        a.give_back();  // nothing left in it
        EXPECT_EQ(ledger.in_use(), 600u);
        // The right side runs before the assignment, so 900 bytes are briefly in use, which still
        // fits; the old 600 then go back and leave 300.
        b = MemoryReservation::try_take(ledger, 300);  // taken beside the 600, which then go back
        EXPECT_EQ(ledger.in_use(), 300u);
        b.give_back();
        // A second call must change nothing, or the ledger would count bytes returned that were
        // never taken.
        b.give_back();
        EXPECT_EQ(ledger.in_use(), 0u);
        // A moved-from reservation can be filled again; its 700 bytes go back at the end of the
        // scope.
        a = MemoryReservation::try_take(ledger, 700);
        EXPECT_EQ(ledger.in_use(), 700u);
    }
    EXPECT_EQ(ledger.in_use(), 0u);
}

int entries_in(const std::string& dir)
{
    DIR* d = opendir(dir.c_str());
    // Returning -1 keeps an unreadable directory from passing for an empty one.
    if (d == nullptr)
        return -1;
    int count = 0;
    while (dirent* e = readdir(d))
        count += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
    closedir(d);
    return count;
}

// Sets TMPDIR for one scope.
class ScopedTmpdir {
public:
    explicit ScopedTmpdir(const std::string& dir)
    {
        // The old value is copied because setenv may invalidate the pointer getenv returned. had_
        // tells an unset variable from one set to an empty string, so the destructor restores
        // either state.
        const char* old = std::getenv("TMPDIR");
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        setenv("TMPDIR", dir.c_str(), 1);
    }
    ~ScopedTmpdir()
    {
        if (had_)
            setenv("TMPDIR", old_.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }

private:
    bool had_ = false;
    std::string old_;
};

TEST(Spool, KeepsBytesInMemoryUpToTheBoundThenInAnUnlinkedFile)
{
    TempDir dir;
    // Declared after dir, so TMPDIR is restored before the directory is removed.
    ScopedTmpdir tmpdir(dir.path());
    const std::vector<uint8_t> bytes = random_bytes(300000, 9);
    // All 300000 bytes fit under the first bound of 1 MiB. Under the second, 14 pieces of 7001
    // make 98014 bytes and the 15th brings 105015, so the move to a file happens part way through
    // the appends.
    for (uint64_t bound : {uint64_t{1} << 20, uint64_t{100000}}) {
        Spool spool(bound);
        for (uint64_t at = 0; at < bytes.size(); at += 7001)
            ASSERT_TRUE(spool.append(bytes.data() + at, std::min<uint64_t>(7001, bytes.size() - at)));
        EXPECT_EQ(spool.size(), bytes.size());
        EXPECT_EQ(spool.in_file(), bound < bytes.size());
        EXPECT_EQ(spool.memory() == nullptr, bound < bytes.size());
        // The file has no name: nothing appears in TMPDIR.
        EXPECT_EQ(entries_in(dir.path()), 0);

        std::vector<uint8_t> back(bytes.size());
        ASSERT_TRUE(spool.read(0, back.data(), back.size()));
        EXPECT_EQ(back, bytes);
        uint8_t patch[3] = {1, 2, 3};
        // Overwrites exactly the last three bytes. The four read back from 299996 are then one
        // untouched byte followed by 1, 2, 3.
        ASSERT_TRUE(spool.write_at(299997, patch, 3));
        uint8_t tail[4] = {};
        ASSERT_TRUE(spool.read(299996, tail, 4));
        EXPECT_EQ(tail[0], bytes[299996]);
        EXPECT_EQ(tail[3], 3);
        // Nothing past the end is readable or writable.
        EXPECT_FALSE(spool.read(299998, tail, 3));
        // Offset 300000 is just past the last byte: write_at changes existing bytes and does not
        // extend the spool.
        EXPECT_FALSE(spool.write_at(300000, patch, 1));
        spool.clear();
        EXPECT_EQ(spool.size(), 0u);
    }
}

TEST(Spool, FailsWithTheSystemErrorWhenTmpdirIsUnusable)
{
    TempDir dir;
    ScopedTmpdir tmpdir(dir / "missing");
    // The first 10 bytes fill the bound exactly and need no file. The next append passes it, and
    // creating the file in a missing directory gives ENOENT.
    Spool spool(10);
    const uint8_t bytes[20] = {};
    EXPECT_TRUE(spool.append(bytes, 10));
    EXPECT_FALSE(spool.append(bytes, 10));
    EXPECT_EQ(spool.error(), ENOENT);
    EXPECT_FALSE(spool.append(bytes, 1));  // stays failed
}

}  // namespace
