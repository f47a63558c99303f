/*
 * Copies text byte by byte, escaping as it goes; the unsigned cast keeps bytes from 0x80 up from
 * comparing as negative.
 */
#include "util/printable.h"

std::string printable(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte == '\\') {
            out += "\\\\";
            continue;
        }
        if (byte >= 0x20 && byte != 0x7F) {
            out += c;
            continue;
        }
        // Two, three and three bits make the digits: 0x7F becomes \177.
        out += '\\';
        out += static_cast<char>('0' + (byte >> 6));
        out += static_cast<char>('0' + ((byte >> 3) & 7));
        out += static_cast<char>('0' + (byte & 7));
    }
    return out;
}
