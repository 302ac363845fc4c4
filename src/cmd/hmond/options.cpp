// The daemon's command line, version banner and usage text.

#include "daemon.h"

#include <unistd.h>

#include <cstdlib>

namespace {

// Each entry carries its own line end, as hmond_print_usage adds none. The table is separate from
// the option string in hmond_parse_options, so a new option has to be entered in both.
const char *usage_lines[] = {
    "Usage: hmond [options]\n",
    "Options:\n",
    "\t[-h]\t\t\tDisplay help message\n",
    "\t[-p <pid-file>]\t\tUse the specified PID file\n",
    "\t[-P <plugin-dir>]\tUse the specified plugin directory\n",
    "\t[-d <mask>]\t\tEnable debugging output\n",
    "\t[-q]\t\t\tMinimal informational output\n",
    "\t[-v]\t\t\tVerbose informational output\n",
    "\t[-w <workers>]\t\tSpecify the number of worker threads\n",
    "\t[-l <log-file>]\t\tLog to <log-file>\n",
    "\t[-c <config-file>]\tRead configuration from <config-file>\n",
    "\t[-s <snapshot-dir>]\tUse <snapshot-dir> for snapshots\n",
    "\t[-f]\t\t\tRun in the foreground\n",
    "\t[-e]\t\t\tExit immediately after initialisation\n",
    "\t[-a]\t\t\tAbort on exit\n",
    "\t[-m <size>]\t\tSet maximum message size to <size> bytes\n",
};

// "-d": applied at once, quietly; a name only a plug-in registers waits for the plug-ins.
void apply_debug_option(hmond_options &opts, const char *mask)
{
    // Recorded before the attempt, so the mask text is still at hand when the names in it are not
    // known yet and mask_pending is set.
    opts.debug = true;
    opts.debug_mask = mask;
    if (set_debug_masks_from_string(mask, B_FALSE) == 0) {
        set_info_level(INFO_DEBUG);
        INFO_MSG(INFO_INFO, "Setting debug mask to %s\n", debug_masks2str());
        opts.mask_pending = false;
    } else {
        opts.mask_pending = true;
    }
}

// Any negative size means unlimited and is stored as -1. Sizes from 0 up to the minimum are
// refused, and text that does not start with a number counts as 0. Sizes above the 32-bit range
// are capped, so 5000000000 becomes 2147483647.
int apply_max_msgsz(const char *arg)
{
    long size = strtol(arg, nullptr, 10);
    if (size < 0) {
        hmond.max_msgsz = -1;
        INFO_MSG(INFO_INFO, "Setting the maximum message size to unlimited\n");
    } else if (size < HMOND_MIN_MAX_MSGSZ) {
        INFO_MSG(INFO_ERROR, "The maximum message size must be at least %d bytes\n", HMOND_MIN_MAX_MSGSZ);
        return -1;
    } else {
        hmond.max_msgsz = size > INT32_MAX ? INT32_MAX : (int32_t)size;
        INFO_MSG(INFO_INFO, "Setting the maximum message size to %d bytes\n", hmond.max_msgsz);
    }
    return 0;
}

// Never fails: a number above the maximum is cut to it, while zero, negative numbers and text
// without a leading number all give 0.
int clamp_workers(const char *arg)
{
    long n = strtol(arg, nullptr, 10);
    if (n > HMOND_MAX_WORKERS)
        return HMOND_MAX_WORKERS;
    return n < 1 ? 0 : (int)n;
}

} // namespace

void hmond_print_banner(void)
{
    INFO_MSG(INFO_ERROR, "Solvane diagnostic service daemon (hmond) %d.%d (%s)\n", HMOND_VERSION_MAJOR,
             HMOND_VERSION_MINOR, hmond_build_tag);
    INFO_MSG(INFO_ERROR, "Collects, keeps and serves hardware snapshots of this controller\n");
}

// The lines are passed as arguments to "%s", so a percent sign in one would print as it is.
void hmond_print_usage(void)
{
    for (const char *line : usage_lines)
        INFO_MSG(INFO_ERROR, "%s", line);
}

// Returns 0 to go on and -1 for a bad command line. Most settings land in opts, but -e and -m
// write to the global hmond at once, and they keep their effect even if a later option is refused.
int hmond_parse_options(int argc, char **argv, hmond_options &opts)
{
    int c;
    // Silences getopt's own messages. Together with the leading colon in the option string, which
    // makes a missing argument come back as ':', this leaves the reporting to the cases below.
    opterr = 0;
    while ((c = getopt(argc, argv, ":hp:P:u:d:qvw:fl:c:s:em:ax")) != -1) {
        switch (c) {
        // Stops at once, so options after -h are neither applied nor checked.
        case 'h':
            opts.help = true;
            return 0;
        case 'p': opts.pid_file = optarg; break;
        case 'P': opts.plugin_dir = optarg; break;
        // Its argument is consumed and dropped, which keeps it from being read as an operand.
        case 'u': break;
        case 'd': apply_debug_option(opts, optarg); break;
        case 'q': opts.quiet = true; break;
        case 'v': opts.verbose = true; break;
        case 'w': opts.workers = clamp_workers(optarg); break;
        case 'f': opts.foreground = true; break;
        case 'l': opts.log_file = optarg; break;
        case 'c': opts.config_file = optarg; break;
        case 's': opts.snapshot_dir = optarg; break;
        case 'e': hmond.run = B_FALSE; break;
        case 'm':
            if (apply_max_msgsz(optarg) != 0)
                return -1;
            break;
        case 'a': opts.abort_on_exit = true; break;
        case 'x': opts.no_publisher = true; break;
        case ':':
            INFO_MSG(INFO_ERROR, "Error: option '-%c' requires an argument\n", optopt);
            hmond_print_usage();
            return -1;
        default:
            INFO_MSG(INFO_ERROR, "Error: invalid option '-%c\n", optopt);
            hmond_print_usage();
            return -1;
        }
    }
    return 0;
}
