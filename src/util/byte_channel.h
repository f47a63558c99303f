// Bytes handed from a thread that pushes them to a thread that pulls them,
// in order, with nothing held but the piece being handed over.
//
// push blocks until the reader has taken every byte of its piece (so the
// pusher's buffer may be reused as soon as it returns); pull blocks until it
// has the bytes asked for, or the channel is closed. Either side can end it
// early: abort (the pusher gives up: the reader's pull fails) or reader_done
// (the reader gives up: every push fails at once, so a pusher never waits
// for a reader that is gone).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

class ByteChannel {
public:
    // False when the reader is gone or the channel was aborted.
    bool push(const uint8_t* bytes, uint64_t count);
    // No more bytes: a pull gets what is left, then short counts.
    void close();
    // The pusher gives up: pulls fail from now on.
    void abort();
    // Fills out with count bytes, fewer only once the channel is closed, and
    // sets *got; false when it was aborted.
    bool pull(uint8_t* out, uint64_t count, uint64_t* got);
    // The reader gives up: pushes fail from now on.
    void reader_done();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    const uint8_t* piece_ = nullptr;
    uint64_t left_ = 0;  // bytes of piece_ not taken yet
    bool closed_ = false, aborted_ = false, reader_gone_ = false;
};
