/*
 * Turns the machine's page count and the cgroup limit into a budget, and charges work against a
 * fixed capacity under a mutex. try_take never waits: it returns the amount charged, or 0, and
 * that same amount must come back through give_back. MemoryReservation keeps ledger and amount
 * together, so a move hands over the duty to return them.
 */
#include "util/memory_budget.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace {

constexpr uint64_t MIN_BUDGET = uint64_t{64} << 20;

// The memory.max of the cgroup v2 the process belongs to ("max" or missing
// means no limit: UINT64_MAX).
uint64_t cgroup_limit()
{
    std::FILE* file = std::fopen("/sys/fs/cgroup/memory.max", "r");
    if (file == nullptr)
        return UINT64_MAX;
    char text[64] = {};
    bool read = std::fgets(text, sizeof text, file) != nullptr;
    std::fclose(file);
    if (!read || text[0] < '0' || text[0] > '9')
        return UINT64_MAX;
    return std::strtoull(text, nullptr, 10);
}

}  // namespace

uint64_t physical_memory()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    uint64_t bytes = 0;
    if (pages > 0 && page_size > 0)
        bytes = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
    const uint64_t limit = cgroup_limit();
    // A limit of 0 is ignored. With no page count and no limit, bytes becomes UINT64_MAX, which
    // the return turns into 0, and memory_budget() then settles on its minimum.
    if (limit != 0 && (bytes == 0 || limit < bytes))
        bytes = limit;
    return bytes == UINT64_MAX ? 0 : bytes;
}

uint64_t memory_budget()
{
    static const uint64_t budget = [] {
        const uint64_t half = physical_memory() / 2;
        return half > MIN_BUDGET ? half : MIN_BUDGET;
    }();
    return budget;
}

uint64_t MemoryLedger::try_take(uint64_t bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (bytes > capacity_)
        bytes = capacity_;
    // 0 means refused, so an empty request is charged one byte.
    if (bytes == 0)
        bytes = 1;
    // With capacity 100 and 60 in use, 40 fits and 41 is refused; an empty ledger admits whatever
    // is left after the cap.
    if (in_use_ + bytes > capacity_ && in_use_ != 0)
        return 0;
    in_use_ += bytes;
    return bytes;
}

void MemoryLedger::give_back(uint64_t taken)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Stops at 0 instead of wrapping round to a huge amount in use.
    in_use_ = taken < in_use_ ? in_use_ - taken : 0;
}

uint64_t MemoryLedger::in_use() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return in_use_;
}

MemoryReservation MemoryReservation::try_take(MemoryLedger& ledger, uint64_t bytes)
{
    MemoryReservation reservation;
    reservation.taken_ = ledger.try_take(bytes);
    if (reservation.taken_ != 0)
        reservation.ledger_ = &ledger;
    return reservation;
}

MemoryReservation::MemoryReservation(MemoryReservation&& other) noexcept
    : ledger_(std::exchange(other.ledger_, nullptr)), taken_(std::exchange(other.taken_, 0))
{
}

MemoryReservation& MemoryReservation::operator=(MemoryReservation&& other) noexcept
{
    if (this != &other) {
        // The old charge goes back first, or overwriting the members would lose it.
        give_back();
        ledger_ = std::exchange(other.ledger_, nullptr);
        taken_ = std::exchange(other.taken_, 0);
    }
    return *this;
}

void MemoryReservation::give_back()
{
    if (ledger_ != nullptr)
        ledger_->give_back(taken_);
    ledger_ = nullptr;
    taken_ = 0;
}
