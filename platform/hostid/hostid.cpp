// The host identifier of the simulated machine: "hostid" of the drives
// file (an integer or a hexadecimal text such as "0x8a3f1c02"), else the
// host's own. A drives file that cannot be read, or names no identifier,
// leaves the host's.

#include "plat_hostid.h"

#include <unistd.h>

#include <string>

#include "drive_desc.h"

extern "C" long plat_gethostid(void)
{
    drive_sim::drives_file f;
    std::string why;
    if (drive_sim::load_drives_file(f, why) && f.hostid)
        return (long)*f.hostid;
    return gethostid() & 0xffffffffL;
}
