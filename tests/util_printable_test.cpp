// The printed form of names: control bytes escaped as three octal digits,
// every other byte as it is.
#include <string>

#include <gtest/gtest.h>

#include "util/printable.h"

namespace {

TEST(Printable, ControlBytesOnly)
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
        {"back\\slash \xe2\x9c\x93 \xff", "back\\slash \xe2\x9c\x93 \xff"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(printable(c.text), c.shown) << c.shown;
}

}  // namespace
