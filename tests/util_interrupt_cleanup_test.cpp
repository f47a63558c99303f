// The cleanups run when a signal ends the program, with real signals sent
// to a child process: a file cut back and patched to what it was, a file
// removed, and registrations that were cancelled left alone.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "signalled_child.h"
#include "test_support.h"
#include "util/interrupt_cleanup.h"

namespace {

TEST(InterruptCleanup, RestoreCutsBackAndPatchesTheFile)
{
    TempDir dir;
    const std::string path = dir / "archive";
    write_file(path, "HEADERxxxxbodyEM");
    int status = signalled_child(SIGTERM, [&] {
        int fd = open(path.c_str(), O_RDWR);
        static const uint8_t header[] = {'H', 'E', 'A', 'D', 'E', 'R'};
        static const uint8_t marker[] = {'E', 'M'};
        const InterruptPatch patches[] = {{14, marker, 2}, {0, header, 6}};
        if (fd < 0 || on_interrupt_restore(fd, 16, patches, 2) < 0)
            return false;
        // What an append part way through looks like: the header and the
        // old end marker overwritten, the file grown.
        return pwrite(fd, "NEWHDR", 6, 0) == 6 && pwrite(fd, "ne", 2, 14) == 2 &&
               pwrite(fd, "appended entries", 16, 16) == 16;
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_EQ(read_file(path), "HEADERxxxxbodyEM");
}

TEST(InterruptCleanup, UnlinkRemovesTheFileAndCancelledTicketsAreLeft)
{
    TempDir dir;
    write_file(dir / "temporary", "t");
    write_file(dir / "kept", "k");
    int status = signalled_child(SIGINT, [&] {
        int dir_fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
        if (dir_fd < 0)
            return false;
        int removed = on_interrupt_unlink(dir_fd, "temporary");
        int cancelled = on_interrupt_unlink(dir_fd, "kept");
        cancel_interrupt_cleanup(cancelled);
        cancel_interrupt_cleanup(-1);  // ignored
        return removed >= 0 && cancelled >= 0;
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    EXPECT_FALSE(path_exists(dir / "temporary"));
    EXPECT_EQ(read_file(dir / "kept"), "k");
}

TEST(InterruptCleanup, RefusesWhatDoesNotFitTheTable)
{
    const uint8_t bytes[17] = {};
    const InterruptPatch too_long[] = {{0, bytes, 17}};
    EXPECT_EQ(on_interrupt_restore(0, 0, too_long, 1), -1);
    const InterruptPatch three[] = {{0, bytes, 1}, {1, bytes, 1}, {2, bytes, 1}};
    EXPECT_EQ(on_interrupt_restore(0, 0, three, 3), -1);
    // A name longer than one component may be cannot be registered.
    EXPECT_EQ(on_interrupt_unlink(AT_FDCWD, std::string(256, 'n').c_str()), -1);
    const int longest = on_interrupt_unlink(AT_FDCWD, std::string(255, 'n').c_str());
    EXPECT_GE(longest, 0);
    cancel_interrupt_cleanup(longest);
    // A full table refuses, and frees up again when tickets are cancelled.
    int tickets[INTERRUPT_TABLE_SIZE];
    int taken = 0;
    for (; taken < INTERRUPT_TABLE_SIZE; ++taken) {
        tickets[taken] = on_interrupt_unlink(AT_FDCWD, "unused-name");
        if (tickets[taken] < 0)
            break;
    }
    EXPECT_EQ(taken, INTERRUPT_TABLE_SIZE);
    EXPECT_EQ(on_interrupt_unlink(AT_FDCWD, "one-more"), -1);
    for (int i = 0; i < taken; ++i)
        cancel_interrupt_cleanup(tickets[i]);
    int again = on_interrupt_unlink(AT_FDCWD, "unused-name");
    EXPECT_GE(again, 0);
    cancel_interrupt_cleanup(again);
}

}  // namespace
