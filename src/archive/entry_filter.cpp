/*
 * Parses filter dates to UTC seconds and decides whether an entry's stored path and mtime pass a
 * filter. parse_filter_date checks the text's shape and ranges with read_fields, then converts to
 * seconds and back to catch impossible days. entry_matches needs both a matching selector and a
 * matching date; an unset part of the filter lets everything through.
 */
#include "archive/entry_filter.h"

#include <cstring>
#include <ctime>

namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Decimal value of text[first..first+count-1], all digits; -1 otherwise.
int digits_at(const char* text, int first, int count)
{
    // The callers ask for at most 4 digits, so the value stays below 10000 and cannot overflow.
    int value = 0;
    for (int i = first; i < first + count; ++i) {
        if (!is_digit(text[i]))
            return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

constexpr std::size_t DATE_LENGTH = 10;       // YYYY-MM-DD
constexpr std::size_t DATE_TIME_LENGTH = 19;  // YYYY-MM-DDTHH:MM:SS
constexpr int64_t LAST_SECOND_OF_DAY = 86399;

// The six calendar fields at their fixed positions, or false when a separator
// or a digit is out of place.
bool read_fields(const char* text, std::size_t length, std::tm* fields)
{
    if (text[4] != '-' || text[7] != '-')
        return false;
    // A non-digit makes digits_at return -1, which the range checks below refuse. The caller has
    // made sure that length is 10 or 19, which keeps the indexes inside the text.
    int year = digits_at(text, 0, 4), month = digits_at(text, 5, 2), day = digits_at(text, 8, 2);
    int hour = 0, minute = 0, second = 0;
    if (length == DATE_TIME_LENGTH) {
        if ((text[10] != 'T' && text[10] != ' ') || text[13] != ':' || text[16] != ':')
            return false;
        hour = digits_at(text, 11, 2);
        minute = digits_at(text, 14, 2);
        second = digits_at(text, 17, 2);
    }
    if (year < 1970 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31)
        return false;
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
        return false;
    *fields = std::tm{};
    // std::tm counts years from 1900 and months from 0: 2024-03-05 becomes 124, 2 and 5.
    fields->tm_year = year - 1900;
    fields->tm_mon = month - 1;
    fields->tm_mday = day;
    fields->tm_hour = hour;
    fields->tm_min = minute;
    fields->tm_sec = second;
    return true;
}

// Compares just the six parsed fields, as gmtime_r also fills in the weekday and the day of the
// year, which read_fields leaves at 0.
bool same_fields(const std::tm& a, const std::tm& b)
{
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday &&
           a.tm_hour == b.tm_hour && a.tm_min == b.tm_min && a.tm_sec == b.tm_sec;
}

bool any_selector_matches(const EntryFilter& filter, std::string_view stored_path)
{
    if (filter.selectors.empty())
        return true;
    for (const auto& selector : filter.selectors) {
        if (selector_matches(selector, stored_path))
            return true;
    }
    return false;
}

bool date_matches(const EntryFilter& filter, int64_t mtime)
{
    // Both bounds are inclusive, and 0 is a real bound (the epoch), not an unset one.
    if (filter.date_start >= 0 && mtime < filter.date_start)
        return false;
    if (filter.date_end >= 0 && mtime > filter.date_end)
        return false;
    if (filter.year != 0) {
        std::time_t time = static_cast<std::time_t>(mtime);
        std::tm calendar;
        if (gmtime_r(&time, &calendar) == nullptr)
            return false;
        if (static_cast<int64_t>(calendar.tm_year) + 1900 != filter.year)
            return false;
    }
    return true;
}

}  // namespace

bool parse_filter_date(const char* text, bool is_end, int64_t* seconds)
{
    if (text == nullptr)
        return false;
    std::size_t length = std::strlen(text);
    if (length != DATE_LENGTH && length != DATE_TIME_LENGTH)
        return false;
    std::tm fields;
    if (!read_fields(text, length, &fields))
        return false;
    // timegm and gmtime_r work in UTC; the local zone never enters.
    std::tm input = fields;
    // timegm may normalise the struct it is given, so it works on a copy and fields keeps what was
    // typed.
    std::time_t time = timegm(&input);
    if (time == static_cast<std::time_t>(-1))
        return false;
    // Converting back exposes days that do not exist (2023-02-29 would have
    // rolled over into March).
    std::tm back;
    if (gmtime_r(&time, &back) == nullptr || !same_fields(back, fields))
        return false;
    int64_t result = static_cast<int64_t>(time);
    // 1970-01-02 as an end date gives 86400 + 86399 = 172799, the last second of that day.
    if (is_end && length == DATE_LENGTH)
        result += LAST_SECOND_OF_DAY;
    *seconds = result;
    return true;
}

bool selector_matches(std::string_view selector, std::string_view stored_path)
{
    std::size_t length = selector.size();
    while (length > 0 && selector[length - 1] == '/')
        --length;
    // An empty selector, or one made of slashes only, selects everything.
    if (length == 0)
        return true;
    if (stored_path.size() < length || stored_path.compare(0, length, selector.substr(0, length)) != 0)
        return false;
    // The prefix must end at a component boundary: "docs/" is cut to "docs" and matches "docs" and
    // "docs/a", but not "docs2".
    return stored_path.size() == length || stored_path[length] == '/';
}

bool entry_matches(const EntryFilter& filter, std::string_view stored_path, int64_t mtime)
{
    return any_selector_matches(filter, stored_path) && date_matches(filter, mtime);
}

bool date_filter_active(const EntryFilter& filter)
{
    return filter.date_start >= 0 || filter.date_end >= 0 || filter.year != 0;
}
