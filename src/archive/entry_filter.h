// Which entries a reading mode acts on: path selectors AND a date window AND
// a calendar year, all in UTC.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct EntryFilter {
    std::vector<std::string> selectors;
    int64_t date_start = -1;  // negative: unset
    int64_t date_end = -1;    // negative: unset
    int year = 0;             // 0: unset
};

// YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS (T or space), UTC. An end date in the
// 10-character form covers the whole day. False for anything else, including
// dates that do not exist.
bool parse_filter_date(const char* text, bool is_end, int64_t* seconds);

bool selector_matches(std::string_view selector, std::string_view stored_path);
bool entry_matches(const EntryFilter& filter, std::string_view stored_path, int64_t mtime);
bool date_filter_active(const EntryFilter& filter);
