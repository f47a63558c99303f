// How much memory the work in flight may take, and a ledger that keeps a
// run inside it.
//
// The budget is half the physical memory, or half the limit of the control
// group the process runs in when that is lower: whatever a run holds at once
// (buffers of entries being coded, encoders, spools in memory) is admitted
// against it, so a run never needs more than that however many files,
// threads or bytes it meets.
#pragma once

#include <cstdint>
#include <mutex>

// Physical memory in bytes (the cgroup limit when lower); 0 when unknown.
uint64_t physical_memory();

// Half of physical_memory(), at least 64 MiB; read once.
uint64_t memory_budget();

// Bytes admitted against a fixed capacity. A request larger than the whole
// capacity is admitted alone (capped at the capacity), so one huge piece of
// work still runs, with nothing beside it.
class MemoryLedger {
public:
    explicit MemoryLedger(uint64_t capacity) : capacity_(capacity) {}

    // Admits the request when it fits beside what is in use and returns the
    // amount taken (the request, or the capacity for a larger one); 0 when
    // it does not fit now.
    uint64_t try_take(uint64_t bytes);
    void give_back(uint64_t taken);

    uint64_t capacity() const { return capacity_; }
    uint64_t in_use() const;

private:
    uint64_t capacity_;
    mutable std::mutex mutex_;
    uint64_t in_use_ = 0;
};

// Bytes taken from a ledger, given back when the owner goes (or at
// give_back()), on every path. The ledger must outlive it.
class MemoryReservation {
public:
    MemoryReservation() = default;
    // ledger.try_take(bytes) held: empty (false) when it does not fit now.
    static MemoryReservation try_take(MemoryLedger& ledger, uint64_t bytes);
    MemoryReservation(const MemoryReservation&) = delete;
    MemoryReservation& operator=(const MemoryReservation&) = delete;
    MemoryReservation(MemoryReservation&& other) noexcept;
    MemoryReservation& operator=(MemoryReservation&& other) noexcept;
    ~MemoryReservation() { give_back(); }

    explicit operator bool() const { return taken_ != 0; }
    void give_back();

private:
    MemoryLedger* ledger_ = nullptr;
    uint64_t taken_ = 0;
};
