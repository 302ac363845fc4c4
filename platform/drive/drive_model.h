/*
 * Control of the simulated drives from outside a device open (simctl):
 * making their device nodes and power-cycling them. docs/drives.md
 * describes the nodes.
 */
#ifndef DRIVE_MODEL_H
#define DRIVE_MODEL_H

#include <string>
#include <vector>

namespace drive_sim {

/*
 * Makes the nodes of every drive of the drives file: /dev/rdsk/<ctd>p0 a
 * node for a SCSI drive; for an NVMe drive the raw node and the
 * controller's ":devctl" node under /devices, with /dev/rdsk/<ctd>p0 a
 * relative symbolic link to the raw node. The paths made go to made (may be
 * null). False with why on the first failure.
 */
bool make_nodes(std::vector<std::string> *made, std::string &why);

/*
 * Power-cycles the drive named ctd, or every drive for "all". False with
 * why for an unknown drive or a state that cannot be read or written.
 */
bool power_cycle_drives(const std::string &which, std::string &why);

/* The machine paths of an NVMe drive's controller node and raw node (index: its place among the NVMe drives). */
std::string nvme_controller_path(unsigned index);
std::string nvme_raw_node_path(unsigned index, uint64_t wwn);
/* Its namespace's node: the controller's minor named after the WWN. */
std::string nvme_namespace_node_path(unsigned index, uint64_t wwn);

} // namespace drive_sim

#endif
