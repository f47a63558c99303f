// The report lines verify and repair share.
#pragma once

#include <string>

#include "rescue/record/record_engine.h"

// "  <archive>: damaged: 8 of 1152 sectors of 4096 bytes[, 1024 bytes missing at the end]"
void print_archive_damage(const std::string& archive, const RepairSummary& s);
// What is wrong with a damaged record: "3 of 100 sectors" that do not check
// out, "3000 bytes too many at the end" when junk follows a record whose
// sectors all sit in place, both joined by ", ", or "all 100 sectors intact
// but out of place, 5 bytes too many" when bytes were inserted or lost
// between sectors. after_count follows "3 of 100 sectors" (" were damaged").
std::string record_damage(const EngineReport& report, const char* after_count = "");
// "  <record>: intact" or "  <record>: damaged: <record_damage>"
void print_record_state(const std::string& record, const EngineReport& report);
// Prints the problem of a failed engine run with "ulvar-rescue: " and
// returns its exit status (2 for I/O, 3 otherwise).
int report_engine_failure(RecordRepairResult result, const RepairSummary& s);
// For RECORD_REPAIR_STALE with RepairSummary::change set (else 0): prints
// the problem and the damage seen in the part before the change, both with
// "ulvar-rescue: ", and how salvage gets the entries back when for_repair;
// returns 3.
//   ulvar-rescue: A is also damaged before the change: 2 entry headers do
//   not check out (at offsets 16, 3000); 3 of 40 sectors of 512 bytes
//   differ from the record
int report_changed(const std::string& archive, RecordRepairResult result, const RepairSummary& s,
                   bool for_repair);
// For a record of the first kind: "<record>: a record of the old kind: ..."
void print_record_kind(const std::string& archive, const std::string& record, const EngineReport& report);
