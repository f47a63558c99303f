// The process's worker threads and the two ways work reaches them.
//
// thread_count() threads do the work, the calling thread included: the pool
// starts thread_count() - 1 workers on first use. ULVAR_THREADS, a decimal
// count from 1 up, sets that number; unset or anything else, it is the
// number of online cores.
//
// Nothing here decides what a result looks like: callers give every item its
// own input and its own output slot, so the bytes produced are the same for
// every thread count and every schedule.
//
// Waiting never deadlocks when calls nest: a thread that waits for a job
// runs that job's unclaimed items itself and otherwise sleeps. It never
// picks up unrelated work while it waits, since that work could in turn
// wait for something sitting below it on the waiting thread's own stack.
// With a single thread everything runs in order on the callers.
//
// A hand-off is cheap but not free (a lock, and a wake-up of one sleeping
// thread for each item that can use one): callers hand over work of at
// least tens of microseconds per item, batching small pieces themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

// ULVAR_THREADS, or the online cores; at least 1, read once.
int thread_count();

// Parses a ULVAR_THREADS value: a decimal count 1..1024, else 0 (unset or
// invalid, meaning "use the default").
int parse_thread_count(const char* text);

// Runs fn(i) for every i in [0, count) and returns when all have returned.
// The caller runs items of this call while any are left.
void parallel_for(uint64_t count, const std::function<void(uint64_t)>& fn);

struct PoolJob;
using TaskHandle = std::shared_ptr<PoolJob>;

// Queues fn to run on some thread; collect it with wait_task.
TaskHandle start_task(std::function<void()> fn);

// As start_task, but ahead of everything queued: for a task that the work
// queued behind it waits on (the writer of what the queued encoders make),
// which would otherwise reach a thread only after that work.
TaskHandle start_task_first(std::function<void()> fn);

// Returns once the task has run; runs it here when no thread has started it.
void wait_task(const TaskHandle& task);

// Runs the task here when no thread has started it and returns true;
// false (at once) when some thread has.
bool try_run_task(const TaskHandle& task);

bool task_done(const TaskHandle& task);

// Drops the task if no thread has started it yet (it will never run) and
// returns true; otherwise waits for it like wait_task and returns false.
bool cancel_or_wait_task(const TaskHandle& task);

// How many items a reader that hands work to the threads keeps queued ahead
// of the one it is handling: READ_AHEAD_PER_THREAD tasks of items_per_task
// items for every thread. That keeps each thread supplied while the reader
// deals with one item at its turn, and bounds what waits in the queue (the
// memory the items' work holds is bounded apart, by a MemoryLedger).
constexpr std::size_t READ_AHEAD_PER_THREAD = 4;
std::size_t read_ahead_limit(std::size_t items_per_task = 1);
