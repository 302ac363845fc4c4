/*
 * The steps of the drive walk (drive_steps.cpp, drive_topology.cpp): each
 * fills its members of the record from one source and returns 0 or the
 * step's OV_DSK_ERR_ code.
 */
#ifndef OVDSK_DRIVE_WALK_H
#define OVDSK_DRIVE_WALK_H

#include <string>

#include <libdiskmgt.h>
#include <libtopo.h>

#include "libovdsk.h"

namespace ovdsk {

/* One drive on its way through the steps. */
struct drive {
    dm_descriptor_t desc;
    ov_dsk_info_t *info;
    std::string opath; /* "opath" whole, as dsk_path may cut it */
};

int read_alias(drive &d);
int read_ksname(drive &d);
int read_controllers(drive &d);
int read_attributes(drive &d);
int read_media(drive &d);
int read_error_counters(drive &d);

/* Bay, chassis id, serial number and LED state from the topology held by thp; never fails. */
void read_topology(topo_hdl_t *thp, drive &d);

/* Copies src into a text member of size bytes, cut to fit and terminated. */
void copy_text(char *dst, size_t size, const char *src);

} // namespace ovdsk

#endif
