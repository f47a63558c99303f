// Paths as printed: a name read from an archive or found on disk may hold
// any byte, and printed raw a control byte could clear the screen, retitle
// the terminal or forge whole lines of output.
#pragma once

#include <string>
#include <string_view>

// The text with every byte 0x00..0x1F and 0x7F written as a backslash and
// three octal digits (a newline reads \012), and a backslash doubled, so
// that a name holding a real newline and one holding the four characters
// \012 print differently; every other byte, UTF-8 included, as it is. Text
// without control bytes or backslashes is unchanged.
std::string printable(std::string_view text);
