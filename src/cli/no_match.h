// The line the reading modes print when their filter selected nothing.
#pragma once

#include "archive/entry_filter.h"

// Prints the no-match line on standard output when one applies; returns
// whether it printed one.
bool report_no_match(const EntryFilter& filter);
