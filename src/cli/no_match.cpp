/*
 * Chooses the wording by which kinds of filter are in force, selectors, dates or both; with
 * neither it prints nothing and returns false, leaving the caller to report.
 */
#include "cli/no_match.h"

#include <cstdio>

bool report_no_match(const EntryFilter& filter)
{
    bool selectors = !filter.selectors.empty();
    bool dates = date_filter_active(filter);
    const char* line = nullptr;
    if (selectors && dates)
        line = "no entries match the given selector(s) and date filter(s)";
    else if (selectors)
        line = "no entries match the given selector(s)";
    else if (dates)
        line = "no entries match the given date filter(s)";
    if (line == nullptr)
        return false;
    std::puts(line);
    return true;
}
