/*
 * Passes bytes between two threads through a pointer to the pusher's own buffer, copied out by the
 * reader under the mutex. One condition variable serves both directions, so each wait rechecks its
 * own condition. There is room for one piece, hence one pusher at a time.
 */
#include "util/byte_channel.h"

#include <cstring>

bool ByteChannel::push(const uint8_t* bytes, uint64_t count)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (aborted_ || reader_gone_)
        return false;
    if (count == 0)
        return true;
    piece_ = bytes;
    left_ = count;
    changed_.notify_all();
    changed_.wait(lock, [this] { return left_ == 0 || reader_gone_ || aborted_; });
    // Read before left_ is cleared: a piece fully taken counts as delivered even if an abort
    // follows.
    const bool taken = left_ == 0;
    piece_ = nullptr;
    left_ = 0;
    return taken;
}

void ByteChannel::close()
{
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

void ByteChannel::abort()
{
    std::lock_guard<std::mutex> lock(mutex_);
    aborted_ = true;
    changed_.notify_all();
}

bool ByteChannel::pull(uint8_t* out, uint64_t count, uint64_t* got)
{
    *got = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    while (*got < count) {
        changed_.wait(lock, [this] { return left_ > 0 || closed_ || aborted_; });
        if (aborted_)
            return false;
        if (left_ == 0)
            return true;  // closed, nothing more
        // A piece of 10 bytes met by pulls of 4 goes out as 4, 4 and 2, the last pull then waiting
        // for more.
        const uint64_t n = left_ < count - *got ? left_ : count - *got;
        std::memcpy(out + *got, piece_, n);
        piece_ += n;
        left_ -= n;
        *got += n;
        if (left_ == 0)
            changed_.notify_all();
    }
    return true;
}

void ByteChannel::reader_done()
{
    std::lock_guard<std::mutex> lock(mutex_);
    reader_gone_ = true;
    changed_.notify_all();
}
