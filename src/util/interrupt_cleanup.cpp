#include "util/interrupt_cleanup.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "util/open_file.h"

namespace {

enum SlotState : int { FREE, FILLING, ARMED, RUNNING };
enum class Kind { unlink_file, restore_file };

constexpr std::size_t NAME_MAX_BYTES = 256;  // a whole component and its NUL
constexpr std::size_t MAX_PATCHES = 2;
constexpr std::size_t PATCH_MAX_BYTES = 16;

struct Slot {
    std::atomic<int> state{FREE};
    Kind kind = Kind::unlink_file;
    int fd = -1;
    int dir_fd = -1;  // restore_file: the directory of name, unlinked after the restore
    char name[NAME_MAX_BYTES] = {};
    uint64_t length = 0;
    std::size_t patch_count = 0;
    uint64_t patch_offset[MAX_PATCHES] = {};
    std::size_t patch_size[MAX_PATCHES] = {};
    uint8_t patch_bytes[MAX_PATCHES][PATCH_MAX_BYTES] = {};
};

static_assert(std::atomic<int>::is_always_lock_free, "the handler needs lock-free slots");

Slot slots[INTERRUPT_TABLE_SIZE];

constexpr int HANDLED_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

void run_cleanup(const Slot& slot)
{
    if (slot.kind == Kind::unlink_file) {
        unlinkat(slot.fd, slot.name, 0);
        return;
    }
    if (ftruncate(slot.fd, static_cast<off_t>(slot.length)) != 0)
        return;
    // The record that undoes the change is removed only once the file is
    // whole again and synced; otherwise the next run still finds it.
    for (std::size_t i = 0; i < slot.patch_count; ++i)
        if (!write_all_at(slot.fd, slot.patch_bytes[i], slot.patch_size[i], slot.patch_offset[i]))
            return;
    if (fsync(slot.fd) == 0 && slot.dir_fd >= 0 && unlinkat(slot.dir_fd, slot.name, 0) == 0)
        fsync(slot.dir_fd);
}

extern "C" void on_fatal_signal(int signal_number)
{
    for (Slot& slot : slots) {
        int expected = ARMED;
        if (slot.state.compare_exchange_strong(expected, RUNNING))
            run_cleanup(slot);
    }
    // End by the same signal: default action, then let it through.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    raise(signal_number);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    _exit(128 + signal_number);  // not reached unless the signal is blocked elsewhere
}

// A slot of that kind and fd, in FILLING state for the caller to complete
// and arm, with its ticket; null when the table is full.
Slot* claim_slot(Kind kind, int fd, int* ticket)
{
    // From where the last claim ended: slots are mostly freed in the order
    // they were taken, so a free one is usually found at once.
    static std::atomic<int> hint{0};
    const int start = hint.load(std::memory_order_relaxed);
    for (int k = 0; k < INTERRUPT_TABLE_SIZE; ++k) {
        const int i = (start + k) % INTERRUPT_TABLE_SIZE;
        int expected = FREE;
        if (slots[i].state.compare_exchange_strong(expected, FILLING)) {
            slots[i].kind = kind;
            slots[i].fd = fd;
            *ticket = i;
            hint.store((i + 1) % INTERRUPT_TABLE_SIZE, std::memory_order_relaxed);
            return &slots[i];
        }
    }
    return nullptr;
}

}  // namespace

void install_interrupt_cleanup()
{
    static std::atomic<bool> installed{false};
    if (installed.exchange(true))
        return;
    for (int signal_number : HANDLED_SIGNALS) {
        struct sigaction current {};
        if (sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler == SIG_IGN)
            continue;
        struct sigaction action {};
        action.sa_handler = on_fatal_signal;
        sigfillset(&action.sa_mask);
        sigaction(signal_number, &action, nullptr);
    }
}

int on_interrupt_unlink(int dir_fd, const char* name)
{
    std::size_t length = std::strlen(name);
    if (length >= NAME_MAX_BYTES)
        return -1;
    int ticket = -1;
    Slot* slot = claim_slot(Kind::unlink_file, dir_fd, &ticket);
    if (slot == nullptr)
        return -1;
    std::memcpy(slot->name, name, length + 1);
    slot->state.store(ARMED);
    return ticket;
}

int on_interrupt_restore(int fd, uint64_t length, const InterruptPatch* patches,
                         std::size_t patch_count)
{
    return on_interrupt_restore_then_unlink(fd, length, patches, patch_count, -1, "");
}

int on_interrupt_restore_then_unlink(int fd, uint64_t length, const InterruptPatch* patches,
                                     std::size_t patch_count, int dir_fd, const char* name)
{
    const std::size_t name_length = std::strlen(name);
    if (patch_count > MAX_PATCHES || name_length >= NAME_MAX_BYTES)
        return -1;
    for (std::size_t i = 0; i < patch_count; ++i)
        if (patches[i].count > PATCH_MAX_BYTES)
            return -1;
    int ticket = -1;
    Slot* slot = claim_slot(Kind::restore_file, fd, &ticket);
    if (slot == nullptr)
        return -1;
    slot->length = length;
    slot->dir_fd = dir_fd;
    std::memcpy(slot->name, name, name_length + 1);
    slot->patch_count = patch_count;
    for (std::size_t i = 0; i < patch_count; ++i) {
        slot->patch_offset[i] = patches[i].offset;
        slot->patch_size[i] = patches[i].count;
        std::memcpy(slot->patch_bytes[i], patches[i].bytes, patches[i].count);
    }
    slot->state.store(ARMED);
    return ticket;
}

void cancel_interrupt_cleanup(int ticket)
{
    if (ticket < 0 || ticket >= INTERRUPT_TABLE_SIZE)
        return;
    int expected = ARMED;
    if (slots[ticket].state.compare_exchange_strong(expected, FREE) || expected != RUNNING)
        return;
    // The handler is running this cleanup on another thread and is about to
    // end the process: returning now could let the caller close the fd it uses.
    for (;;)
        pause();
}

SignalsHeld::SignalsHeld()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number : HANDLED_SIGNALS)
        sigaddset(&set, signal_number);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
}

SignalsHeld::~SignalsHeld()
{
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}
