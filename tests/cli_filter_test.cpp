// Entry filters: date parsing to exact UTC seconds, selector matching, the
// combined test and the no-match lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "archive/entry_filter.h"
#include "cli/no_match.h"

namespace {

// Midnights in UTC. 2024 is a leap year, so the first and last constants lie 366 * 86400 =
// 31622400 seconds apart; January 31 is 30 * 86400 after January 1.
constexpr int64_t JAN_1_2024 = 1704067200;
constexpr int64_t JAN_31_2024 = 1706659200;
constexpr int64_t JUN_1_2024 = 1717200000;
constexpr int64_t JAN_1_2025 = 1735689600;

// One call of parse_filter_date. is_end matters for the date-only form, where it selects the last
// second of the day instead of the first. For refused texts, seconds is not looked at.
struct DateCase {
    const char* text;
    bool is_end;
    bool accepted;
    int64_t seconds;  // when accepted
};

// 86399 is the last second of a day, and 45000 is 12:30:00 (43200 + 1800). Accepted dates run from
// 1970-01-01 to the end of 9999. The leap-year rows cover the century rule: February 29 exists in
// 2000 but not in 1900.
const DateCase DATE_CASES[] = {
    {"2024-01-01", false, true, JAN_1_2024},
    {"2024-01-01", true, true, JAN_1_2024 + 86399},
    {"2024-02-29", false, true, 1709164800},
    {"2000-02-29", false, true, 951782400},
    {"1970-01-01", false, true, 0},
    {"1970-01-01", true, true, 86399},
    {"9999-12-31", false, true, 253402214400},
    {"9999-12-31", true, true, 253402300799},
    {"2024-01-01T12:30:00", false, true, JAN_1_2024 + 45000},
    {"2024-01-01 12:30:00", false, true, JAN_1_2024 + 45000},
    // The date-time form is exact even as an end date.
    {"2024-01-01T12:30:00", true, true, JAN_1_2024 + 45000},
    {"2024-01-31T00:00:00", true, true, JAN_31_2024},
    {"2024-12-31T23:59:59", false, true, JAN_1_2025 - 1},
    {"1970-01-01T00:00:00", false, true, 0},
    // Days that do not exist must not roll over into the next month.
    {"2023-02-29", false, false, 0},
    {"1900-02-29", false, false, 0},
    {"2024-04-31", false, false, 0},
    {"2024-02-30", true, false, 0},
    {"2024-13-01", false, false, 0},
    {"2024-00-10", false, false, 0},
    {"2024-01-00", false, false, 0},
    {"2024-01-32", false, false, 0},
    {"1969-12-31", false, false, 0},
    {"1969-12-31T23:59:59", false, false, 0},
    {"0000-01-01", false, false, 0},
    // Shape: length, separators, digits.
    {"", false, false, 0},
    {"2024-1-01", false, false, 0},
    {"2024-01-011", false, false, 0},
    {"2024/01/01", false, false, 0},
    {"2024-01/01", false, false, 0},
    {"20a4-01-01", false, false, 0},
    {"2024-0a-01", false, false, 0},
    {"2024-01-0a", false, false, 0},
    {"+024-01-01", false, false, 0},
    {" 2024-01-1", false, false, 0},
    {"2024-01-01t12:30:00", false, false, 0},
    {"2024-01-01_12:30:00", false, false, 0},
    {"2024-01-01T12-30:00", false, false, 0},
    {"2024-01-01T12:30-00", false, false, 0},
    {"2024-01-01T1a:30:00", false, false, 0},
    {"2024-01-01T12:3a:00", false, false, 0},
    {"2024-01-01T12:30:0a", false, false, 0},
    {"2024-01-01T24:00:00", false, false, 0},
    {"2024-01-01T12:60:00", false, false, 0},
    {"2024-01-01T12:30:60", false, false, 0},
    {"2024-01-01T12:30", false, false, 0},
    {"2024-01-01T12:30:00Z", false, false, 0},
};

TEST(ParseFilterDate, AcceptsAndRefusesExactly)
{
    for (const auto& c : DATE_CASES) {
        // The starting value matches no expected result, so a refused parse that still writes
        // through the pointer is noticed.
        int64_t seconds = -12345;
        bool ok = parse_filter_date(c.text, c.is_end, &seconds);
        EXPECT_EQ(ok, c.accepted) << "'" << c.text << "' end=" << c.is_end;
        if (c.accepted && ok) {
            EXPECT_EQ(seconds, c.seconds) << "'" << c.text << "' end=" << c.is_end;
        }
        if (!c.accepted) {
            EXPECT_EQ(seconds, -12345) << "refused date wrote a result: " << c.text;
        }
    }
}

TEST(ParseFilterDate, IgnoresTheLocalTimeZone)
{
    // getenv returns a pointer into the environment that setenv may invalidate, so the text is
    // copied first. The pointer itself is later used just to tell an unset variable from an empty
    // one.
    const char* saved = std::getenv("TZ");
    std::string saved_value = saved ? saved : "";
    // Five hours east of UTC, with summer time: a local-zone conversion would
    // be off by hours.
    setenv("TZ", "XXX-5YYY-6,M3.5.0,M10.5.0", 1);
    // Makes the C library take up the new TZ value, so that any local-time conversion would really
    // use the shifted zone.
    tzset();
    int64_t seconds = 0;
    EXPECT_TRUE(parse_filter_date("2024-01-01", false, &seconds));
    EXPECT_EQ(seconds, JAN_1_2024);
    // A July time falls in the zone's summer period, so a conversion that applied daylight saving
    // would be off by a different amount than in January.
    EXPECT_TRUE(parse_filter_date("2024-07-01T06:00:00", false, &seconds));
    EXPECT_EQ(seconds, 1719813600);
    EntryFilter filter;
    filter.year = 2024;
    // In the zone set above, the last UTC second of 2023 is already 2024. Refusing it shows that
    // the year is taken in UTC.
    EXPECT_FALSE(entry_matches(filter, "a", JAN_1_2024 - 1));
    EXPECT_TRUE(entry_matches(filter, "a", JAN_1_2024));
    EXPECT_TRUE(entry_matches(filter, "a", JAN_1_2025 - 1));
    EXPECT_FALSE(entry_matches(filter, "a", JAN_1_2025));
    // TZ belongs to the whole process, so later tests would inherit the change. The checks above
    // are EXPECT and not ASSERT, so a failed one does not skip this step.
    if (saved)
        setenv("TZ", saved_value.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

struct SelectorCase {
    const char* selector;
    const char* path;
    bool matches;
};

// A selector covers the path it names and everything below it, by whole components: "photos" is a
// prefix of "photos2/a.jpg", but the next character is '2' and not '/'. Trailing slashes are
// ignored, so "/" and "///" shrink to the empty selector, which matches every path. Case counts,
// and a leading "./" is not removed.
const SelectorCase SELECTOR_CASES[] = {
    {"photos", "photos", true},
    {"photos", "photos/", true},
    {"photos", "photos/a.jpg", true},
    {"photos", "photos/sub/deep/b.jpg", true},
    {"photos", "photos2/a.jpg", false},
    {"photos", "photos2", false},
    {"photos", "photo", false},
    {"photos/", "photos/", true},
    {"photos/", "photos/a.jpg", true},
    {"photos/", "photos", true},
    {"photos//", "photos/a.jpg", true},
    {"photos//", "photos/", true},
    {"photos//", "photos2/a.jpg", false},
    {"photo", "photos", false},
    {"photo", "photos/a.jpg", false},
    {"", "anything/at/all", true},
    {"", "", true},
    {"/", "photos/a.jpg", true},
    {"///", "x", true},
    {"photos/sub", "photos/sub/", true},
    {"photos/sub/", "photos/sub/", true},
    {"photos/sub", "photos/sub/c.txt", true},
    {"photos/sub", "photos/", false},
    {"photos/a.jpg", "photos/", false},
    {"photos/a.jpg", "photos/a.jpg", true},
    {"photos/a.jpg", "photos/a.jpg.bak", false},
    {"Photos", "photos/a.jpg", false},
    {"./photos", "photos/a.jpg", false},
    {"photos/a.jpg/", "photos/a.jpg", true},
};

TEST(SelectorMatches, Table)
{
    for (const auto& c : SELECTOR_CASES)
        EXPECT_EQ(selector_matches(c.selector, c.path), c.matches)
            << "selector '" << c.selector << "' path '" << c.path << "'";
}

TEST(SelectorMatches, ComparesBytesPastEmbeddedNul)
{
    // The explicit lengths keep the NUL inside the strings; built from a plain C string, both
    // sides would end after "a". The second path differs from the selector only behind the NUL, so
    // a comparison that stopped there would wrongly match.
    std::string selector("a\0b", 3);
    EXPECT_TRUE(selector_matches(selector, std::string("a\0b/c", 5)));
    EXPECT_FALSE(selector_matches(selector, std::string("a\0c/c", 5)));
}

TEST(EntryMatches, SelectorsAnyOfThem)
{
    EntryFilter filter;
    // With no selectors there is no restriction on the path. Once some are given, matching one of
    // them is enough.
    EXPECT_TRUE(entry_matches(filter, "whatever", 0));
    filter.selectors = {"docs", "photos/a.jpg"};
    EXPECT_TRUE(entry_matches(filter, "docs/x", 0));
    EXPECT_TRUE(entry_matches(filter, "photos/a.jpg", 0));
    EXPECT_FALSE(entry_matches(filter, "photos/b.jpg", 0));
    // Selecting a file does not select the directory that contains it.
    EXPECT_FALSE(entry_matches(filter, "photos/", 0));
}

TEST(EntryMatches, DateWindowBoundsAreInclusive)
{
    EntryFilter filter;
    // The parser writes straight into the filter. As an end date, January 31 becomes its last
    // second, 23:59:59, so midnight of February 1 is the first time outside.
    ASSERT_TRUE(parse_filter_date("2024-01-31", true, &filter.date_end));
    EXPECT_TRUE(entry_matches(filter, "f", JAN_31_2024 + 86399));
    EXPECT_FALSE(entry_matches(filter, "f", JAN_31_2024 + 86400));
    EXPECT_TRUE(entry_matches(filter, "f", -5));  // no start date set

    // Overwrites the end with an exact time. Midnight itself still matches, and one second later
    // does not.
    ASSERT_TRUE(parse_filter_date("2024-01-31T00:00:00", true, &filter.date_end));
    EXPECT_TRUE(entry_matches(filter, "f", JAN_31_2024));
    EXPECT_FALSE(entry_matches(filter, "f", JAN_31_2024 + 1));

    EntryFilter start;
    start.date_start = JAN_31_2024;
    EXPECT_TRUE(entry_matches(start, "f", JAN_31_2024));
    EXPECT_FALSE(entry_matches(start, "f", JAN_31_2024 - 1));
    start.date_start = JAN_31_2024 + 1;
    EXPECT_FALSE(entry_matches(start, "f", JAN_31_2024));
}

TEST(EntryMatches, StartAtEpochIsASetValue)
{
    EntryFilter filter;
    ASSERT_TRUE(parse_filter_date("1970-01-01", false, &filter.date_start));
    // Unset dates are negative, so 0 is a genuine start. Testing the field for non-zero would lose
    // this filter and let the time -1 through.
    EXPECT_EQ(filter.date_start, 0);
    EXPECT_TRUE(date_filter_active(filter));
    EXPECT_TRUE(entry_matches(filter, "f", 0));
    EXPECT_FALSE(entry_matches(filter, "f", -1));
}

TEST(EntryMatches, YearWithStartDate)
{
    EntryFilter filter;
    // Both limits apply together: the start date raises the lower bound to June 1, while the year
    // still sets the upper bound at the end of 2024.
    filter.year = 2024;
    ASSERT_TRUE(parse_filter_date("2024-06-01", false, &filter.date_start));
    EXPECT_FALSE(entry_matches(filter, "f", JAN_1_2024));
    EXPECT_FALSE(entry_matches(filter, "f", JUN_1_2024 - 1));
    EXPECT_TRUE(entry_matches(filter, "f", JUN_1_2024));
    EXPECT_TRUE(entry_matches(filter, "f", JAN_1_2025 - 1));
    EXPECT_FALSE(entry_matches(filter, "f", JAN_1_2025));
}

TEST(EntryMatches, YearAlone)
{
    EntryFilter filter;
    filter.year = 1970;
    EXPECT_TRUE(entry_matches(filter, "f", 0));
    EXPECT_FALSE(entry_matches(filter, "f", -1));  // 1969
    filter.year = 2024;
    EXPECT_FALSE(entry_matches(filter, "f", JAN_1_2024 - 1));
    EXPECT_TRUE(entry_matches(filter, "f", JAN_1_2024));
    // An mtime whose calendar year cannot be represented counts as no match.
    EXPECT_FALSE(entry_matches(filter, "f", INT64_MAX));
    EXPECT_FALSE(entry_matches(filter, "f", INT64_MIN));
}

TEST(EntryMatches, StartAfterEndMatchesNothing)
{
    EntryFilter filter;
    // The bounds are not swapped when reversed. They lie one second apart here, so each time
    // tested misses at least one of them, including the two bound values themselves.
    filter.date_start = JAN_31_2024 + 1;
    filter.date_end = JAN_31_2024;
    for (int64_t m : {int64_t{0}, JAN_31_2024 - 1, JAN_31_2024, JAN_31_2024 + 1, JAN_1_2025})
        EXPECT_FALSE(entry_matches(filter, "f", m)) << m;
}

TEST(EntryMatches, SelectorAndDatesMustBothHold)
{
    EntryFilter filter;
    filter.selectors = {"photos"};
    filter.date_start = JAN_1_2024;
    EXPECT_TRUE(entry_matches(filter, "photos/a.jpg", JAN_1_2024));
    EXPECT_FALSE(entry_matches(filter, "photos/a.jpg", JAN_1_2024 - 1));
    EXPECT_FALSE(entry_matches(filter, "docs/a.txt", JAN_1_2024));
}

TEST(DateFilterActive, EachField)
{
    EntryFilter filter;
    EXPECT_FALSE(date_filter_active(filter));
    // Any negative value counts as unset, not just the default of -1.
    filter.date_start = -7;
    filter.date_end = -2;
    EXPECT_FALSE(date_filter_active(filter));
    EntryFilter end;
    end.date_end = 0;
    EXPECT_TRUE(date_filter_active(end));
    EntryFilter year;
    year.year = 2024;
    EXPECT_TRUE(date_filter_active(year));
    EntryFilter selectors_only;
    // Selectors are left out of this test, which covers the date fields alone.
    selectors_only.selectors = {"x"};
    EXPECT_FALSE(date_filter_active(selectors_only));
}

// Runs report_no_match with stdout redirected and returns the captured text. Its return value goes
// out through `printed`, so a test can check that the flag and the text agree.
std::string no_match_output(const EntryFilter& filter, bool* printed)
{
    testing::internal::CaptureStdout();
    *printed = report_no_match(filter);
    // Pushes text still held in the stdio buffer into the capture before it is read.
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

TEST(ReportNoMatch, ThreeLinesAndNothing)
{
    bool printed = false;
    EntryFilter none;
    EXPECT_EQ(no_match_output(none, &printed), "");
    EXPECT_FALSE(printed);

    EntryFilter selectors;
    selectors.selectors = {"photos"};
    EXPECT_EQ(no_match_output(selectors, &printed), "no entries match the given selector(s)\n");
    EXPECT_TRUE(printed);

    EntryFilter dates;
    dates.year = 2024;
    EXPECT_EQ(no_match_output(dates, &printed), "no entries match the given date filter(s)\n");
    EXPECT_TRUE(printed);

    EntryFilter both;
    // An empty selector matches every path, yet it still counts as a given selector in the
    // message. Likewise a start of 0 counts as a given date.
    both.selectors = {""};
    both.date_start = 0;
    EXPECT_EQ(no_match_output(both, &printed),
              "no entries match the given selector(s) and date filter(s)\n");
    EXPECT_TRUE(printed);
}

}  // namespace
