// What must be undone when a signal ends the program part way through a
// write: temporary files to remove, and files to cut back to what they were.
//
// install_interrupt_cleanup() sets one handler for SIGINT, SIGTERM, SIGHUP
// and SIGPIPE (a signal the process inherited as ignored stays ignored).
// When one arrives, the handler runs every registered cleanup, with
// async-signal-safe calls only, then ends the process by the same signal
// with its default action, so a parent sees why the program ended.
//
// A registration copies everything its cleanup needs into a fixed table, so
// the handler never touches memory the program may be freeing; registering
// and cancelling are lock-free and may be called from any thread. A ticket
// is cancelled once the work it guards has completed or has been undone by
// the normal path. Cancelling a ticket whose cleanup the handler is running
// on another thread waits for the process to end rather than return.
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>

// Idempotent; call once early, before any thread is started.
void install_interrupt_cleanup();

// Tickets are small non-negative numbers; -1 means the table was full and
// nothing was registered.
// Room for two batches of restored files waiting for their renames (one
// being published while the next fills), and the files written ahead.
constexpr int INTERRUPT_TABLE_SIZE = 8192;

// On interruption: unlinkat(dir_fd, name, 0). dir_fd must stay open until the
// ticket is cancelled; name (at most 255 bytes: one component) is copied.
int on_interrupt_unlink(int dir_fd, const char* name);

// On interruption: the file open as fd is cut to length bytes, each patch is
// written at its offset, and the file is synced. fd must stay open until the
// ticket is cancelled; the patch bytes are copied.
struct InterruptPatch {
    uint64_t offset = 0;
    const uint8_t* bytes = nullptr;
    std::size_t count = 0;  // at most 16
};
int on_interrupt_restore(int fd, uint64_t length, const InterruptPatch* patches,
                         std::size_t patch_count);  // at most 2 patches

// As on_interrupt_restore, and once the file is cut, patched and synced,
// unlinkat(dir_fd, name, 0) and an fsync of dir_fd: a record that says how
// to undo the change is removed only after the change has been undone.
// dir_fd (opened for reading) must stay open until the ticket is
// cancelled; name (at most 63 bytes) is copied.
int on_interrupt_restore_then_unlink(int fd, uint64_t length, const InterruptPatch* patches,
                                     std::size_t patch_count, int dir_fd, const char* name);

// Withdraws a registration; a ticket of -1 is ignored.
void cancel_interrupt_cleanup(int ticket);

// Holds off, for its lifetime on this thread, the signals whose handler
// runs the cleanups, so that a file is never on disk without being
// registered for removal: create and register under one.
class SignalsHeld {
public:
    SignalsHeld();
    ~SignalsHeld();
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t old_;
};
