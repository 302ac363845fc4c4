// simctl drive: the simulated self-encrypting drives.
//   simctl drive nodes                 make the device nodes of every drive
//   simctl drive power-cycle <ctd>|all power-cycle drives

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "drive_model.h"
#include "simctl.h"

int simctl_drive(int argc, char **argv)
{
    std::string why;
    if (argc == 2 && strcmp(argv[1], "nodes") == 0) {
        std::vector<std::string> made;
        if (!drive_sim::make_nodes(&made, why)) {
            fprintf(stderr, "simctl drive nodes: %s\n", why.c_str());
            return 1;
        }
        for (const auto &p : made)
            printf("%s\n", p.c_str());
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "power-cycle") == 0) {
        if (!drive_sim::power_cycle_drives(argv[2], why)) {
            fprintf(stderr, "simctl drive power-cycle: %s\n", why.c_str());
            return 1;
        }
        return 0;
    }
    fprintf(stderr, "Usage: simctl drive nodes | simctl drive power-cycle <ctd>|all\n");
    return 2;
}
