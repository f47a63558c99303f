// A reporter for the file-system front end that records what it is told,
// in order, instead of printing it: the events with their path and errno
// value, and the overwrite questions with the answers it was set to give.
#pragma once

#include <cerrno>
#include <deque>
#include <string>
#include <vector>

#include "fs/fs_report.h"

struct RecordedEvent {
    FsEvent event;
    std::string path;
    int error = 0;
    bool operator==(const RecordedEvent&) const = default;
};

struct RecordingReporter {
    std::vector<RecordedEvent> events;
    std::vector<std::string> asked;  // the paths asked about
    std::deque<Overwrite> answers;   // given in turn; none left: no_answer

    FsReporter reporter()
    {
        FsReporter to;
        to.context = this;
        to.tell = [](void* context, const FsReport& report) {
            auto* self = static_cast<RecordingReporter*>(context);
            self->events.push_back({report.event, std::string(report.path), report.error});
        };
        to.ask = [](void* context, const char* path) {
            auto* self = static_cast<RecordingReporter*>(context);
            self->asked.push_back(path);
            if (self->answers.empty())
                return Overwrite::no_answer;
            const Overwrite answer = self->answers.front();
            self->answers.pop_front();
            return answer;
        };
        return to;
    }
};
