// Repair into a temporary file of the caller's, on top of the engine.
#include "rescue/record_repair.h"

#include "rescue/record_engine.h"

int repair_with_record(const char* archive, const char* record, const char* beside, PublishFile* output,
                       RepairSummary* out)
{
    EngineRequest request;
    request.archive = archive;
    request.record = record;
    request.output_beside = beside;
    request.output = output;
    EngineReport report;
    const int result = check_against_record(request, &report);
    *out = report.summary;
    return result;
}
