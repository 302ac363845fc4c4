// The command line (option string ":hp:d:qvw:fl:c:eam:"). Numbers are whole
// texts in any base (decimal, octal with 0, hexadecimal with 0x).

#include "xecd_internal.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

// Turns the daemon's command line into the fields of an options structure; two settings go
// straight into the daemon state instead, the run flag (-e) and the maximum message size (-m).
// xecd_parse_options walks argv with getopt and returns 0 to go on or 1 to refuse; a malformed
// number, an unknown option or a missing argument also prints the usage lines. The final output
// level is chosen after the loop, so the order of -d, -v and -q does not change it.
const char *const usage_lines[] = {
    "Usage: xecd [options]\n",
    "Options:\n",
    "\t[-h]\t\t\tDisplay help message\n",
    "\t[-p <pid-file>]\t\tUse the specified PID file\n",
    "\t[-d <mask>]\t\tEnable debugging output\n",
    "\t[-q]\t\t\tMinimal informational output\n",
    "\t[-v]\t\t\tVerbose informational output\n",
    "\t[-w <workers>]\t\tSpecify the number of worker threads\n",
    "\t[-l <log-file>]\t\tLog to <log-file>\n",
    "\t[-c <config-file>]\tRead configuration from <config-file>\n",
    "\t[-f]\t\t\tRun in the foreground\n",
    "\t[-e]\t\t\tExit immediately after initialisation\n",
    "\t[-a]\t\t\tAbort on exit\n",
    "\t[-m <size>]\t\tSet maximum message size to <size> bytes\n",
};

void print_usage()
{
    for (const char *line : usage_lines)
        print_info(INFO_ERROR, "%s", line);
}

// strtol with base 0 picks the base from the prefix: "16", "020" and "0x10" all give 16. Empty
// text leaves end at the start, "12k" leaves it at 'k', and a value too large for long sets errno,
// which is why errno is cleared first. On failure *value has still been written and must not be
// used.
bool whole_number(const char *text, long *value)
{
    char *end;
    errno = 0;
    *value = strtol(text, &end, 0);
    return end != text && *end == '\0' && errno == 0;
}

int usage_failure()
{
    print_usage();
    return 1;
}

} // namespace

void xecd_print_help(void)
{
    print_info(INFO_ERROR, "Solvane command execution daemon (xecd) %d.%d\n", XECD_VERSION_MAJOR, XECD_VERSION_MINOR);
    print_info(INFO_ERROR, "Built by the Solvane appliance software team\n");
    print_usage();
}

int xecd_parse_options(int argc, char **argv, xecd_options &opts, xecd_state_t *x)
{
    int c;
    long n;
    // Keeps getopt from printing its own messages. Together with the leading ':' of the option
    // string, which makes a missing argument come back as ':' instead of '?', this leaves both
    // errors to the cases below.
    opterr = 0;
    while ((c = getopt(argc, argv, ":hp:d:qvw:fl:c:eam:")) != -1) {
        switch (c) {
        case 'h':
            opts.help = true;
            break;
        case 'p':
            opts.pid_file = optarg;
            break;
        case 'd':
            opts.debug = true;
            if (set_debug_masks_from_string(optarg, B_FALSE) == 0) {
                // Raised at once, because the next message is written at Info and the level for
                // the whole run is set only after the loop.
                set_info_level(INFO_DEBUG);
                INFO_MSG(INFO_INFO, "Setting debug mask to %s\n", debug_masks2str());
            }
            break;
        case 'q':
            opts.quiet = true;
            break;
        case 'v':
            opts.verbose = true;
            break;
        case 'w':
            if (!whole_number(optarg, &n))
                return usage_failure();
            if (n < XECD_MIN_WORKERS || n > XECD_MAX_WORKERS) {
                // Written at Error, not Info, so that the refusal is seen.
                INFO_MSG(INFO_ERROR, "Number of workers must be in range %d - %d.", XECD_MIN_WORKERS,
                         XECD_MAX_WORKERS);
                return 1;
            }
            opts.workers = (int)n;
            break;
        case 'f':
            opts.foreground = true;
            break;
        case 'l':
            opts.log_file = optarg;
            break;
        case 'c':
            opts.config_file = optarg;
            break;
        case 'e':
            x->run = B_FALSE;
            break;
        case 'a':
            opts.abort_on_exit = true;
            break;
        case 'm':
            if (!whole_number(optarg, &n) || n > INT32_MAX)
                return usage_failure();
            // Every negative size means unlimited and is stored as -1, so "-m -20" and "-m -1"
            // have the same effect.
            if (n < 0) {
                x->max_msgsz = -1;
                INFO_MSG(INFO_INFO, "Setting the maximum message size to unlimited\n");
            } else if (n < XECD_MIN_MAX_MSGSZ) {
                INFO_MSG(INFO_ERROR, "The maximum message size must be at least %d bytes\n", XECD_MIN_MAX_MSGSZ);
                return 1;
            } else {
                x->max_msgsz = (int32_t)n;
                INFO_MSG(INFO_INFO, "Setting the maximum message size to %d bytes\n", (int)n);
            }
            break;
        case ':':
            print_info(INFO_ERROR, "Error: option '-%c' requires an argument\n", optopt);
            return usage_failure();
        default:
            print_info(INFO_ERROR, "Error: invalid option '-%c\n", optopt);
            return usage_failure();
        }
    }
    // When several are given, debug wins over verbose and verbose over quiet. With none of them
    // the level stays as it was.
    if (opts.debug)
        set_info_level(INFO_DEBUG);
    else if (opts.verbose)
        set_info_level(INFO_INFO);
    else if (opts.quiet)
        set_info_level(INFO_ERROR);
    set_abort_on_error(opts.abort_on_exit ? B_TRUE : B_FALSE);
    return 0;
}
