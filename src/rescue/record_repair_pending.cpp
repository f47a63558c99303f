// Placeholder body until record repair is built: reports the record as
// unusable and writes nothing.
#include "rescue/record_repair.h"

int repair_with_record(const char*, const char*, const char*, RepairSummary* out)
{
    *out = RepairSummary{};
    out->problem = "repair from a recovery record is not built yet";
    return RECORD_REPAIR_UNUSABLE;
}
