/*
 * nas_host: a host harness for the NAS plug-in. Loads the plug-in as the
 * hypervisor host does, starts it with three log callbacks, runs one
 * command and prints what every call gave (tests/support/nas_harness.h).
 * Exit 0 when every call gave VIX_OK, 1 otherwise, 2 on usage or load
 * errors.
 */
#include <stdio.h>

#include "nas_harness.h"

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    nas_harness::options o;
    std::string why;
    if (!nas_harness::parse(args, o, why) || o.plugin.empty()) {
        fprintf(stderr, "nas_host: %s\n%s", why.empty() ? "--plugin is required" : why.c_str(),
                nas_harness::usage);
        return 2;
    }
    VixDiskLibPlugin **entries = nas_harness::load(o.plugin, why);
    if (entries == nullptr) {
        fprintf(stderr, "nas_host: %s\n", why.c_str());
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    return nas_harness::run(o, entries, [](const std::string &line) { printf("%s\n", line.c_str()); });
}
