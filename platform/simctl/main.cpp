// simctl: the simulated machine's control tool. Dispatches to one
// sub-command; with none, or an unknown one, prints every usage line.

#include <cstdio>
#include <cstring>

#include "simctl.h"

namespace {

const simctl_command commands[] = {
    {"sysevent", simctl_sysevent, "[-p publisher] [-t hrtime] [-s seq] <class> <subclass>"},
    {"drive", simctl_drive, "nodes | power-cycle <ctd>|all"},
    {"zpool", simctl_zpool, "pack <file>"},
    {"nvlist", simctl_nvlist, "pack <json> <file> | unpack <file>"},
    {"ioctl", simctl_ioctl, "[-t] [-x] [-3] <node> [<step> [<json argument>]]..."},
};

void usage()
{
    for (const auto &c : commands)
        fprintf(stderr, "Usage: simctl %s %s\n", c.name, c.usage);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 2)
        for (const auto &c : commands)
            if (strcmp(argv[1], c.name) == 0)
                return c.run(argc - 1, argv + 1);
    usage();
    return 2;
}
