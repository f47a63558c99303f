// Repair into a temporary file of the caller's, on top of the engine.
#include "rescue/record/record_repair.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "rescue/record/record_engine.h"
#include "util/publish.h"
#include "util/rescue_file.h"

namespace {

// Puts the archive as found into the repaired copy where it changed since
// protect: its archive header (the entry count of now) and everything from
// the first changed place on. false with *problem.
bool take_changed_part(const char* archive, PublishFile* copy, uint64_t changed_from, std::string* problem)
{
    Fd in;
    uint64_t length = 0;
    if (open_regular(archive, &in, &length, problem) != OpenOutcome::ok)
        return false;
    std::vector<uint8_t> block(8u << 20);
    auto copy_range = [&](uint64_t from, uint64_t to) {
        for (uint64_t at = from; at < to; at += block.size()) {
            const uint64_t n = std::min<uint64_t>(block.size(), to - at);
            if (read_up_to_at(in.get(), block.data(), n, at) != static_cast<int64_t>(n)) {
                *problem = io_problem("read", archive, errno ? errno : EIO);
                return false;
            }
            if (!write_all_at(copy->fd(), block.data(), n, at)) {
                *problem = io_problem("write", copy->temp_path(), errno);
                return false;
            }
            copy->wrote(n);
        }
        return true;
    };
    if (!copy_range(0, std::min<uint64_t>(length, 16)) || !copy_range(std::min(changed_from, length), length))
        return false;
    if (ftruncate(copy->fd(), static_cast<off_t>(length)) != 0) {
        *problem = io_problem("write", copy->temp_path(), errno);
        return false;
    }
    return true;
}

}  // namespace

RecordRepairResult repair_with_record(const char* archive, const char* record, const char* beside,
                                      PublishFile* output, const ProgressReporter& progress, RepairSummary* out)
{
    EngineRequest request;
    request.archive = archive;
    request.record = record;
    request.output_beside = beside;
    request.output = output;
    request.repair_changed = true;
    request.progress = progress;
    EngineReport report;
    const RecordRepairResult result = check_against_record(request, &report);
    *out = report.summary;
    if ((result == RECORD_REPAIR_WHOLE || result == RECORD_REPAIR_PARTIAL) && out->change.changed &&
        !take_changed_part(archive, output, out->change.changed_from, &out->problem)) {
        output->discard();
        return RECORD_REPAIR_IO_ERROR;
    }
    return result;
}
