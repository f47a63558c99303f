// The usage text. It is printed with one formatted write, so every '%' in it
// is a conversion: exactly seven "%s", each filled with the program name.
#include <cstddef>
#include <cstdio>

#include "cli/program.h"
#include "util/alloc.h"

namespace {

// Adjacent literals join into one string, held as a constexpr array so that the check below can
// read it at compile time. The program name goes into the first line and the six examples, which
// makes the seven conversions. The figures are plain text that nothing here ties to the code: the
// default -e 4 repeats the initial bch_level in CommandLine, and the exit codes repeat those in
// program.h, so a change there must be made here too. The poly range is written in hex: 0052 is 5
// * 16 + 2 = 82, and 003a is 3 * 16 + 10 = 58.
constexpr char USAGE_FORMAT[] =
    "Usage: %s -c|-d|-l|-t|-a|-i|-tr [options] <input> [output] [selectors...]\n"
    "\n"
    "  ulvar is orvane plus Reed-Solomon: the same archive pipeline\n"
    "  (lzip compress -> BCH -> RS encode) and the same modes, but\n"
    "  the ULVR v1 format (magic \"ULVR\", version 1). An orvane v4\n"
    "  archive is NOT an ulvar archive and is rejected, and an\n"
    "  .ulvr archive is rejected by orvane.\n"
    "\n"
    "  -c            compress a file or directory into one .ulvr archive\n"
    "  -a            append files/dirs to an archive (creates it if\n"
    "                missing): -a <archive.ulvr> <file|dir> [...]\n"
    "                New entries use the same -e / -r / poly=\n"
    "                options as -c. A stored path that already exists\n"
    "                is replaced (exactly one entry per path remains).\n"
    "                Without duplicates the append is incremental\n"
    "                (no rewrite of the existing archive).\n"
    "  -d            decompress an archive (extracts into [output] dir, default .)\n"
    "                With selectors after the dest dir, extracts only\n"
    "                matching entries: -d <arc> <dest> <selector> [...]\n"
    "  -l            list the contents of an archive (selectors filter it)\n"
    "  -t            test an archive (decode and verify, write nothing)\n"
    "                Selectors go right after the archive: -t <arc> <selector> [...]\n"
    "  -i            inspect an archive: path, type, permissions,\n"
    "                mtime, sizes, level, and error correction for every\n"
    "                entry, from the headers only \xE2\x80\x94" " no data is read,\n"
    "                nothing is decompressed. Selectors filter it.\n"
    "  -tr           print an archive as a tree, like the Linux\n"
    "                `tree` command, with a directory/file count.\n"
    "                Selectors filter it.\n"
    "  -             as the archive: -c <input> - writes it to standard\n"
    "                output (refused on a terminal); -d, -t, -l, -i and\n"
    "                -tr read it from standard input. Not with -a.\n"
    "  -datestart <date>  only entries with mtime on or after this date\n"
    "  -dateend <date>    only entries with mtime on or before this date\n"
    "                Dates are YYYY-MM-DD (whole day, inclusive) or\n"
    "                YYYY-MM-DDTHH:MM:SS (exact). Filters -d, -i, -tr\n"
    "                (and -t, -l); they AND with each other and with\n"
    "                any path selector.\n"
    "  -year <YYYY>  only entries whose mtime falls in that year\n"
    "                (same as that year Jan 1 - Dec 31). Combines\n"
    "                with -datestart / -dateend; both must match.\n"
    "  -0 .. -9      compression level, like lzip (default -6). -0\n"
    "                stores entries uncompressed; BCH and RS still apply.\n"
    "                Without -0, an entry whose compressed blob would\n"
    "                be no smaller than the original is stored\n"
    "                uncompressed automatically (level 0).\n"
    "  -e <0..7>     BCH correction level t: 0 = none, 1 -> t=1,\n"
    "                2 -> t=2, 3 -> t=4, 4 -> t=8, 5 -> t=16,\n"
    "                6 -> t=32, 7 -> t=32 (default -e 4, t=8).\n"
    "                -e 0 writes no BCH error correction.\n"
    "  -r <0..4>     RS level: 0 = no RS parity, 1 -> 8 parity\n"
    "                symbols per 255-byte block (corrects 4 byte\n"
    "                errors per block), 2 -> 16 (corrects 8),\n"
    "                3 -> 24 (corrects 12), 4 -> 32 (corrects 16).\n"
    "                Default -r 2. RS is the outer layer: it\n"
    "                corrects whole-byte and burst errors; BCH\n"
    "                still handles scattered bit errors.\n"
    "  poly=NN       pin one BCH polynomial by id, hex (poly=003a)\n"
    "                or decimal (poly=58); overrides -e. The id must\n"
    "                be one of the 82 embedded polys (0001..0052).\n"
    "                Without poly=, the most efficient poly for each\n"
    "                file blob length is picked automatically.\n"
    "  -y            overwrite without asking\n"
    "  -n            never overwrite (skip existing files)\n"
    "  --ask         ask before overwriting (default). -a used to mean\n"
    "                this; it is now the append mode.\n"
    "  -h, --help    this help\n"
    "  --version     print the version\n"
    "\n"
    "Selectors: a selector matches an entry if it equals the stored\n"
    "path of the entry exactly, or is a prefix of it and the next\n"
    "character is a slash (so photos matches photos/a.jpg but not\n"
    "photos2/a.jpg). A selector ending in a slash matches everything\n"
    "under it. For -d the dest dir must be given explicitly when\n"
    "selectors are used. A selector matching nothing prints a message\n"
    "and exits 0.\n"
    "\n"
    "Examples:\n"
    "  %s -c photos/                 photos/ -> photos.ulvr\n"
    "  %s -c -9 -e 5 -r 4 docs/ backup.ulvr\n"
    "  %s -c -r 0 docs/ no-rs.ulvr   no RS parity, like plain orvane\n"
    "  %s -d backup.ulvr             extract into .\n"
    "  %s -t backup.ulvr             test (decode and verify)\n"
    "  %s -i backup.ulvr             inspect: headers only, no decompress\n"
    "\n"
    "Exit codes: 0 ok, 1 usage, 2 I/O error, 3 corrupt/unrecoverable.\n";

// Counts the '%' conversions and rejects any that is not "%s", so that an
// edit of the text cannot slip in a conversion without an argument.
constexpr int count_name_conversions(const char* text)
{
    int count = 0;
    // Looking one character ahead stays within the string, because the body runs only while
    // text[i] is not the terminator.
    for (std::size_t i = 0; text[i] != '\0'; ++i) {
        if (text[i] != '%')
            continue;
        // A '%' at the very end sees the terminator here and is refused, and so are "%d", "%5s"
        // and "%%", which means the text cannot hold a literal percent sign. Since -1 is no
        // possible count, one bad conversion fails the assertion however many good ones came
        // before it.
        if (text[i + 1] != 's')
            return -1;
        ++count;
        // Steps onto the 's', and the loop's own increment then steps past it: in "a%sb" the '%'
        // is at 1, i becomes 2 here, and the next character examined is the 'b' at 3.
        ++i;
    }
    return count;
}

// The number must agree with the arguments in print_usage, which this check does not see. An
// example line added with its own %s needs the number raised here and one more name passed there;
// raising only the number would make fprintf read an argument that was not passed, which is
// undefined behaviour.
static_assert(count_name_conversions(USAGE_FORMAT) == 7, "usage text must hold exactly seven %s");

}  // namespace

// The caller picks the stream and the exit status: dispatch_mode passes stderr and returns 1. The
// result of the write is not looked at here; for standard output, check_standard_output flushes
// and tests the stream at the end of the run and turns a failed write into a status of at least 2.
void print_usage(std::FILE* stream)
{
    // Needs program_name in place, which is why run_program calls set_program_name before it
    // parses anything.
    const char* name = program_name;
    std::fprintf(stream, USAGE_FORMAT, name, name, name, name, name, name, name);
}
