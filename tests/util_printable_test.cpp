// The printed form of names: control bytes escaped as three octal digits,
// backslashes doubled, every other byte as it is.
#include <string>

#include <gtest/gtest.h>

#include "util/printable.h"

namespace {

TEST(Printable, ControlBytesAndBackslashes)
{
    struct Case {
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"plain name.txt", "plain name.txt"},
        {"", ""},
        {"new\nline", "new\\012line"},
        {std::string("nul\0byte", 8), "nul\\000byte"},
        {"\x01\x1f\x20\x7e\x7f", "\\001\\037 ~\\177"},
        {"esc\x1b[31m", "esc\\033[31m"},
        // A backslash is doubled, so that an escape and the same text stored
        // as it is never print alike.
        {"back\\slash \xe2\x9c\x93 \xff", "back\\\\slash \xe2\x9c\x93 \xff"},
        {"\\012", "\\\\012"},
        {"\n", "\\012"},
        {"\\\n\\", "\\\\\\012\\\\"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(printable(c.text), c.shown) << c.shown;
}

}  // namespace
