// The client's command line: options, their checks, the banner and usage.
//
// Parsing stops at the first argument that is not an option (the leading
// "+" of the option string; glibc would otherwise permute), so options
// written after the command are its parameters. Numbers are read with the
// error indicator cleared first and must be whole and in range.

#include "hmonc.h"

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>

namespace {

// The colon after the plus makes getopt return ':' for a missing argument and '?' for an unknown
// letter, so apply_option() can report the two differently. A letter followed by a colon takes an
// argument, the others are plain flags.
constexpr const char *OPTION_STRING = "+:hs:t:c:po:qf:d:vji:I:aS";

// A whole integer in the usual notation (decimal, 0x hex, 0 octal) from min to INT_MAX.
bool parse_int(const char *text, long min, int *value)
{
    char *end = nullptr;
    // strtol reports overflow only through errno and does not clear it on success, so a stale
    // value would reject a good number.
    errno = 0;
    long v = strtol(text, &end, 0);
    // An empty text leaves end at text, and trailing characters leave it short of the terminator:
    // "0x10" gives 16 and "010" gives 8, but "5s" is refused at the 's'. The range is checked
    // while v is still a long, before the cast could cut it, and *value keeps its old content on
    // failure.
    if (errno != 0 || end == text || *end != '\0' || v < min || v > INT_MAX)
        return false;
    *value = (int)v;
    return true;
}

// One option; 0, or 1 after logging the error and the usage.
int apply_option(int c, const char *arg, hmonc_cmdline *cmdline)
{
    switch (c) {
    case 'h': cmdline->help = true; break;
    case 's':
        // Option texts are kept as pointers into argv, not copied, so argv must outlive cmdline.
        cmdline->server.server = arg;
        // The authority must change together with the server. authority_for_server() reuses one
        // static string, so a new call may invalidate the pointer stored earlier, which this
        // assignment replaces.
        cmdline->server.authority = authority_for_server(arg);
        break;
    case 't':
        // The lower bound admits the default, so "-t -1" is accepted and "-t -2" is refused.
        if (!parse_int(arg, -1, &cmdline->server.timeout)) {
            INFO_MSG(INFO_INFO, "Invalid timeout '%s'\n", arg);
            usage();
            return 1;
        }
        break;
    case 'c': cmdline->server.compression = arg; break;
    // -p and -j set the same field and the last one wins: "-p -j" selects JSON, and
    // check_cmdline() then refuses -f.
    case 'p': cmdline->print.type = HMONC_OUTPUT_PARSABLE; break;
    case 'j': cmdline->print.type = HMONC_OUTPUT_JSON; break;
    case 'f': cmdline->print.print_fields_str = arg; break;
    case 'I':
        // Any int passes here; a negative width such as -3 is left to check_cmdline(), which has
        // its own message for it.
        if (!parse_int(arg, INT_MIN, &cmdline->print.indent_width)) {
            INFO_MSG(INFO_INFO, "Invalid indent width '%s'\n", arg);
            usage();
            return 1;
        }
        break;
    case 'o': cmdline->out_file_name = arg; break;
    case 'i': cmdline->in_file_name = arg; break;
    case 'd':
        if (set_debug_masks_from_string(arg, B_TRUE) != 0) {
            usage();
            return 1;
        }
        cmdline->debug = true;
        break;
    case 'v': cmdline->verbose = true; break;
    case 'q': cmdline->quiet = true; break;
    case 'a': cmdline->abort_on_exit = true; break;
    case 'S': cmdline->subscribe = true; break;
    case ':':
        INFO_MSG(INFO_ERROR, "Error: option '-%c' requires an argument\n", optopt);
        usage();
        return 1;
    default:
        INFO_MSG(INFO_ERROR, "Error: invalid option '-%c'\n", optopt);
        usage();
        return 1;
    }
    return 0;
}

void apply_info_level(const hmonc_cmdline *cmdline)
{
    // The order of the tests sets the precedence, not the order of the options: "-v -q" and "-q
    // -v" both give the Info level. The quiet flag itself stays set, so dispatch() still picks the
    // summary callback for a subscription.
    if (cmdline->debug)
        set_info_level(INFO_DEBUG);
    else if (cmdline->verbose)
        set_info_level(INFO_INFO);
    else if (cmdline->quiet)
        set_info_level(INFO_ERROR);
    else
        set_info_level(INFO_WARN);
}

// The checks across options; 0, or 1 after logging the error and the usage.
int check_cmdline(const hmonc_cmdline *cmdline)
{
    // This can only be judged once all options are read, so that "-f a -p" and "-p -f a" are both
    // accepted.
    if (cmdline->print.print_fields_str != nullptr && cmdline->print.type != HMONC_OUTPUT_PARSABLE) {
        INFO_MSG(INFO_ERROR, "Error: output fields may only be specified for parsable output\n");
        usage();
        return 1;
    }
    if (cmdline->print.indent_width < 0) {
        INFO_MSG(INFO_ERROR, "Error: invalid indent width specified\n");
        usage();
        return 1;
    }
    return 0;
}

} // namespace

// Must run before hmonc_parse_cmdline(), which writes only the fields whose options are given and
// leaves the rest at these values.
void hmonc_default_cmdline(hmonc_cmdline *cmdline)
{
    *cmdline = hmonc_cmdline{};
    cmdline->server.server = HMONC_DEFAULT_SERVER;
    cmdline->server.compression = "none";
    cmdline->server.timeout = -1;
    cmdline->server.authority = authority_for_server(HMONC_DEFAULT_SERVER);
    cmdline->print.type = HMONC_OUTPUT_PRETTY;
    // main() compares out_file with stdout to decide whether it has a file to close.
    cmdline->print.out_file = stdout;
    cmdline->print.indent_width = 4;
    cmdline->print.print_fields_str = nullptr;
}

int hmonc_parse_cmdline(int argc, char **argv, hmonc_cmdline *cmdline)
{
    int c;
    // Silences getopt's own messages, since apply_option() logs the errors itself.
    opterr = 0;
    while ((c = getopt(argc, argv, OPTION_STRING)) != -1) {
        if (apply_option(c, optarg, cmdline) != 0)
            return 1;
    }
    // dispatch() tests help first, so without this check -S would be silently ignored next to -h.
    if (cmdline->subscribe && cmdline->help) {
        INFO_MSG(INFO_ERROR, "Only one of -S and -h may be specified\n");
        usage();
        return 1;
    }
    // The level depends on the whole set of flags, so it waits for the end of the loop; it comes
    // before the message below so that the chosen level applies to it.
    apply_info_level(cmdline);
    if (cmdline->abort_on_exit) {
        set_abort_on_error(B_TRUE);
        INFO_MSG(INFO_INFO, "hmonc will abort on exit\n");
    }
    if (check_cmdline(cmdline) != 0)
        return 1;
    // getopt leaves optind at the first argument that is not an option. For "hmonc -p getInfo a
    // b", argc is 5 and optind 2, so n_args is 3 and args[0] is "getInfo". Without a command
    // n_args is 0, which do_cmd() checks before it reads args[0].
    cmdline->n_args = argc - optind;
    cmdline->args = argv + optind;
    return 0;
}

#ifndef HMON_BUILD_TAG
// A build that defines its own tag must make it a quoted string, because version() prints it with
// %s.
#define HMON_BUILD_TAG "unknown"
#endif

void version(void)
{
    INFO_MSG(INFO_ERROR, "Solvane diagnostic service client (hmonc) %d.%d (%s)\n", HMONC_VERSION_MAJOR,
             HMONC_VERSION_MINOR, HMON_BUILD_TAG);
}

// Logged at the Error level, the strictest one apply_info_level() sets, so -q does not hide it. It
// only prints and returns; the callers turn the failure into their own return value.
void usage(void)
{
    INFO_MSG(INFO_ERROR, "Usage: hmonc [options] <command> [<parameters>]\n");
    INFO_MSG(INFO_ERROR, "Options:\n");
    INFO_MSG(INFO_ERROR, "\t[-h]\t\t\tDisplay this message.\n");
    INFO_MSG(INFO_ERROR, "\t[-s <server-address>]\tConnect to specific server. If no\n");
    INFO_MSG(INFO_ERROR, "\t\t\t\tsever is specified '%s' is used.\n", HMONC_DEFAULT_SERVER);
    INFO_MSG(INFO_ERROR, "\t[-t <timeout>]\t\tConnection timeout (microseconds).\n");
    INFO_MSG(INFO_ERROR, "\t[-c none|deflate]\tSet compression type.\n");
    INFO_MSG(INFO_ERROR, "\t[-o <out-file>]\t\tWrite output to <out-file>.\n");
    INFO_MSG(INFO_ERROR, "\t[-i <in-file>]\t\tRead input from <in-file>.\n");
    INFO_MSG(INFO_ERROR, "\t[-p]\t\t\tOutput data in parsable format.\n");
    INFO_MSG(INFO_ERROR, "\t[-f <output-fields>]\tFilter parsable output using a comma\n");
    INFO_MSG(INFO_ERROR, "\t\t\t\tseparated list of keys to print. Where a \n");
    INFO_MSG(INFO_ERROR, "\t\t\t\tkey references a compound object keys\n");
    INFO_MSG(INFO_ERROR, "\t\t\t\twithin that object may be specified\n");
    INFO_MSG(INFO_ERROR, "\t\t\t\tby enclosing a comma separated list in\n");
    INFO_MSG(INFO_ERROR, "\t\t\t\tbrackets after the key. Multiple levels\n");
    INFO_MSG(INFO_ERROR, "\t\t\t\tof filter may be embedded here.\n");
    INFO_MSG(INFO_ERROR, "\t[-j]\t\t\tOutput data in JSON format.\n");
    INFO_MSG(INFO_ERROR, "\t[-I <width>]\t\tIndent width for non-parsable output.\n");
    INFO_MSG(INFO_ERROR, "\t[-d <mask>]\t\tEnable debugging output.\n");
    INFO_MSG(INFO_ERROR, "\t[-q]\t\t\tMinimal informational output.\n");
    INFO_MSG(INFO_ERROR, "\t[-v]\t\t\tVerbose informational output.\n");
    INFO_MSG(INFO_ERROR, "\t[-a]\t\t\tAbort on exit\n");
}
