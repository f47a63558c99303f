// A child process ended by a real signal while the interrupt cleanup is
// installed, for the tests of what that cleanup undoes.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "util/interrupt_cleanup.h"

// Runs body() in a child with signal_number at its default action and the
// handler installed. Once body has returned true (the child then waits),
// runs while_waiting() here, to look at what the child left in place before
// the signal, and sends the signal. Returns the child's wait status. Each
// step that cannot be done fails the test; a status that shows no signal
// is returned when the child could not be run at all.
template <typename Body, typename WhileWaiting>
int signalled_child(int signal_number, Body body, WhileWaiting while_waiting)
{
    int ready[2];
    if (pipe(ready) != 0) {
        ADD_FAILURE() << "pipe failed";
        return 0;
    }
    pid_t child = fork();
    if (child < 0) {
        ADD_FAILURE() << "fork failed";
        close(ready[0]);
        close(ready[1]);
        return 0;
    }
    if (child == 0) {
        close(ready[0]);
        signal(signal_number, SIG_DFL);
        install_interrupt_cleanup();
        if (!body())
            _exit(1);
        if (write(ready[1], "r", 1) != 1)
            _exit(1);
        for (;;)
            pause();
    }
    close(ready[1]);
    char byte = 0;
    const bool is_ready = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    EXPECT_TRUE(is_ready) << "the child failed before it was ready";
    if (is_ready) {
        while_waiting();
        if (kill(child, signal_number) != 0) {
            ADD_FAILURE() << "kill failed";
            kill(child, SIGKILL);
        }
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) {
        ADD_FAILURE() << "waitpid failed";
        return 0;
    }
    return status;
}

template <typename Body>
int signalled_child(int signal_number, Body body)
{
    return signalled_child(signal_number, body, [] {});
}
