// Repair into a file of the caller's choosing, on top of the engine.
#include "rescue/record_repair.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "rescue/record_engine.h"
#include "rescue/rescue_file.h"

int repair_with_record(const char* archive, const char* record, const char* output_path,
                       RepairSummary* out)
{
    EngineRequest request;
    request.archive = archive;
    request.record = record;
    request.output_beside = output_path;
    struct stat status;
    request.output_mode = stat(archive, &status) == 0 ? (status.st_mode & 0777) : default_file_mode();
    EngineReport report;
    const int result = check_against_record(request, &report);
    *out = report.summary;
    if (result != RECORD_REPAIR_WHOLE && result != RECORD_REPAIR_PARTIAL)
        return result;
    if (std::rename(report.temp_path.c_str(), output_path) != 0) {
        out->problem = io_problem("rename the repaired archive to", output_path, errno);
        unlink(report.temp_path.c_str());
        return RECORD_REPAIR_IO_ERROR;
    }
    return result;
}
