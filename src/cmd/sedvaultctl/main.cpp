// sedvaultctl: dispatches to one sub-command; prints the usage lines for a
// bad command line.

#include <cstdio>
#include <cstring>

#include "libsedvault.h"
#include "sedvaultctl.h"

namespace {

const sedvaultctl_command commands[] = {
    {"status", 1, cmd_status, "<ctd>"},
    {"status-ext", 1, cmd_status_ext, "<ctd>"},
    {"supported", 1, cmd_supported, "<ctd>"},
    {"text", 1, cmd_text, "<code>"},
    {"initialized", 0, cmd_initialized, ""},
    {"create-keyfile", 0, cmd_create_keyfile, ""},
    {"status-all", 0, cmd_status_all, ""},
    {"cache-exists", 0, cmd_cache_exists, ""},
    {"cache-create", 0, cmd_cache_create, ""},
    {"cache-refresh", 0, cmd_cache_refresh, ""},
};

int usage()
{
    for (const auto &c : commands)
        fprintf(stderr, "Usage: sedvaultctl %s %s\n", c.name, c.usage);
    return 2;
}

} // namespace

int print_status(int status)
{
    printf("%d %s\n", status, libsedvault_tcg_status_string(status));
    return status == 0 ? 0 : 1;
}

int print_number(int value)
{
    printf("%d\n", value);
    return value == 0 ? 0 : 1;
}

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    for (const auto &c : commands)
        if (strcmp(argv[1], c.name) == 0)
            return argc - 2 == c.nargs ? c.run(argv + 2) : usage();
    return usage();
}
