// sedvaultctl: dispatches to one sub-command; prints the usage lines for a
// bad command line. Options come before the arguments.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libsedvault.h"
#include "sedvaultctl.h"

namespace {

// Maps each sub-command name to its argument limits, option letters, handler and usage text. main
// finds the row by exact name, parse fills an invocation from the remaining words, and the
// handler's return value becomes the exit status. Handlers index args without checking, relying on
// min_args here, so lowering a minimum means changing the handler too. The print functions below
// turn a result into both the output line and the exit status.
const sedvaultctl_command commands[] = {
    {"status", 1, 1, "", cmd_status, "<ctd>"},
    {"status-ext", 1, 1, "", cmd_status_ext, "<ctd>"},
    {"supported", 1, 1, "", cmd_supported, "<ctd>"},
    {"text", 1, 1, "", cmd_text, "<code>"},
    {"initialized", 0, 0, "", cmd_initialized, ""},
    {"create-keyfile", 0, 0, "", cmd_create_keyfile, ""},
    {"status-all", 0, 0, "", cmd_status_all, ""},
    {"cache-exists", 0, 0, "", cmd_cache_exists, ""},
    {"cache-create", 0, 0, "", cmd_cache_create, ""},
    {"cache-refresh", 0, 0, "", cmd_cache_refresh, ""},
    {"enable", 1, -1, "", cmd_enable, "<ctd>..."},
    {"disable", 1, -1, "", cmd_disable, "<ctd>..."},
    {"lock", 1, 1, "p", cmd_lock, "[-p] <ctd>"},
    {"unlock", 1, 1, "p", cmd_unlock, "[-p] <ctd>"},
    {"unlock-all", 0, 0, "p", cmd_unlock_all, "[-p]"},
    {"revert", 1, 1, "", cmd_revert, "<ctd>   (the PSID on standard input)"},
    {"reset", 1, 1, "", cmd_reset, "<ctd>"},
    {"sanitize", 1, -1, "", cmd_sanitize, "<ctd>..."},
    {"sanitize-all", 0, 0, "", cmd_sanitize_all, ""},
    {"pool-state", 1, 2, "", cmd_pool_state, "<pool> [<configuration file>]"},
    {"change-keys", 0, 0, "", cmd_change_keys, ""},
    {"passcode-status", 0, 0, "", cmd_passcode_status, ""},
    {"passcode-enable", 0, 0, "p", cmd_passcode_enable, "-p"},
    {"passcode-disable", 0, 0, "pf", cmd_passcode_disable, "[-p] [-f]"},
    {"passcode-change", 0, 0, "", cmd_passcode_change, "   (old and new passcode lines on standard input)"},
    {"export-key", 1, 1, "p", cmd_export_key, "[-p] <file>"},
    {"import-key", 1, 1, "pa", cmd_import_key, "[-p] [-a] <file>"},
    {"key-valid", 1, -1, "pa", cmd_key_valid, "[-p] [-a] <file> [<ctd>...]"},
    {"import-required", 0, 0, "", cmd_import_required, ""},
};

int usage()
{
    for (const auto &c : commands)
        fprintf(stderr, "Usage: sedvaultctl %s %s\n", c.name, c.usage);
    return 2;
}

// Options, then the arguments; false for a bad command line.
bool parse(const sedvaultctl_command &c, int argc, char **argv, invocation &inv)
{
    int i = 0;
    // Stops at the first word that isn't an option. A lone "-" counts as an argument, and an
    // option placed after an argument is taken as an argument too.
    for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; i++) {
        // Letters can't be joined: "-pa" is refused, "-p -a" is accepted. "--" fails as well,
        // since no row lists '-' as an option.
        if (argv[i][2] != '\0' || strchr(c.options, argv[i][1]) == nullptr)
            return false;
        // The last branch takes whatever is neither p nor a, which is right only while f is the
        // sole other letter in the table. A new letter needs its own branch.
        bool &opt = argv[i][1] == 'p' ? inv.p : argv[i][1] == 'a' ? inv.a : inv.f;
        opt = true;
    }
    // args points into argv, so nothing is copied or freed.
    inv.args = argv + i;
    inv.nargs = argc - i;
    return inv.nargs >= c.min_args && (c.max_args < 0 || inv.nargs <= c.max_args);
}

} // namespace

int print_status(int status)
{
    // -1 is printed as a bare number with no status text, and exits 1.
    if (status == -1)
        return print_number(status);
    printf("%d %s\n", status, libsedvault_tcg_status_string(status));
    return status == 0 ? 0 : 1;
}

int print_number(int value)
{
    printf("%d\n", value);
    return value == 0 ? 0 : 1;
}

int print_bool(int value)
{
    printf("%s\n", value ? "true" : "false");
    return value ? 0 : 1;
}

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    for (const auto &c : commands)
        if (strcmp(argv[1], c.name) == 0) {
            invocation inv{nullptr, 0};
            return parse(c, argc - 2, argv + 2, inv) ? c.run(inv) : usage();
        }
    return usage();
}
