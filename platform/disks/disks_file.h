/*
 * The disks of the simulated machine as <root>/platform/disks.json
 * describes them (docs/disks.md): each drive's descriptors for the disk
 * manager, its statistics names, the SCSI log pages and persistent
 * reservations its node answers, its NVMe data and its fault switches.
 *
 * The file is read whole and checked at once; every reader (libdiskmgt,
 * libdevinfo, the drive model behind the nodes) reads it afresh when it
 * starts a walk or opens a node, so a test may change the machine between
 * two walks. A malformed file is refused with a message naming the file and
 * the place in it.
 */
#ifndef DISKS_FILE_H
#define DISKS_FILE_H

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <plat/machine_file.h>

namespace disks_sim {

using bytes = std::vector<uint8_t>;

/* A descriptor: its name (none when absent) and its typed attribute list (null when absent). */
struct descriptor {
    std::optional<std::string> name;
    plat::json_ptr attributes; /* the member array, checked to make a name-value list */
};

struct reservation {
    uint64_t key = 0;
    uint8_t type = 0;
    uint8_t scope = 0;
    uint32_t scope_specific_address = 0;
};

/* What MHIOCGRP_INKEYS and MHIOCGRP_INRESV answer. */
struct reservations {
    uint32_t key_generation = 0;
    std::vector<uint64_t> keys;
    uint32_t reservation_generation = 0;
    std::vector<reservation> held;
    std::optional<uint32_t> keys_reported;         /* listlen claimed, whatever the keys */
    std::optional<uint32_t> reservations_reported; /* the same for the reservations */
};

/* What the NVMe ioctls answer, and how the device tree finds the drive. */
struct nvme_data {
    uint16_t major = 1, minor = 3;  /* NVME_IOC_VERSION */
    bytes identify_controller;      /* up to 4096 bytes, zero-padded */
    bytes identify_namespace;
    bytes host_id;                  /* 8 bytes: the host identifier feature */
    bytes reservation_report;       /* the report as the driver gives it */
    std::string unit_address;       /* of the blkdev node; empty: "w<WWN>,0" */
    std::string namespace_minor;    /* the controller's namespace minor; empty: from the unit address */
    std::optional<std::pair<uint32_t, uint32_t>> device; /* the blkdev minor's device number in the tree */
};

/* A multipath path of a drive's "sd" node (di_path_*). */
struct sd_path {
    uint32_t state = 3;                     /* DI_PATH_STATE_: 3 online */
    std::optional<std::string> sas_address; /* its "ses-sas-address" property */
};

/* Where the device tree holds a drive (libdevinfo). */
struct devinfo_data {
    std::string path;                       /* the "sd" node's device path; empty: no such node */
    std::vector<sd_path> paths;             /* its multipath paths */
    std::optional<std::string> target_port; /* its "target-port" property */
    std::vector<std::string> minors = {"a", "a,raw"}; /* its minor nodes */
    std::optional<std::vector<int32_t>> reg; /* NVMe: "reg" of the controller's PCI parent */
};

struct disk_faults {
    int associated = 0;  /* errno of dm_get_associated_descriptors */
    int statistics = 0;  /* errno of dm_get_stats */
    /* errno of one step of a drive's description: */
    int alias = 0;       /* its DM_ALIAS association */
    int ksname = 0;      /* dm_get_ksname */
    int controllers = 0; /* its DM_CONTROLLER association */
    int controller_attributes = 0; /* dm_get_attributes of a controller */
    int attributes = 0;  /* dm_get_attributes of the drive */
    int media = 0;       /* its DM_MEDIA association */
    int open = 0;        /* errno of a node open */
    std::map<uint32_t, int> ioctls; /* ioctl code -> errno */
    std::optional<uint8_t> scsi_status;           /* every LOG SENSE ends with this status, no sense data */
    std::optional<std::vector<uint8_t>> check;    /* CHECK CONDITION with sense key, ASC, ASCQ */
    int64_t transfer = 0; /* bytes a LOG SENSE reports beyond (or below) what it moved */
};

struct disk {
    std::string name;               /* the drive's name: its ctd */
    descriptor drive;               /* the drive descriptor's attributes */
    std::vector<descriptor> controllers, paths, media, aliases;
    std::string statistics;         /* kstat name of its I/O statistics ("sd3"), empty for none */
    plat::json_ptr temperature;     /* typed list of the temperature statistics, or null */
    std::map<uint8_t, bytes> log_pages; /* page code -> the page, header included */
    std::optional<reservations> resv;
    std::optional<nvme_data> nvme;
    uint32_t rpm = 0;               /* rotation rate (DKIOCGMEDIAINFOEXT); 1 non-rotating, 0 unknown */
    std::optional<devinfo_data> devinfo;
    disk_faults faults;
};

struct disks_file {
    int descriptors_fault = 0; /* errno of dm_get_descriptors */
    std::vector<disk> drives;  /* in the file's order */
};

/*
 * Whether p is a device path below /devices without minor name: "/" and
 * then names, none empty, "." or "..".
 */
bool is_device_path(const std::string &p);

/* The file's host path. */
std::string disks_file_path();

/*
 * Reads the file into out. Returns 1 when read, 0 when the machine has no
 * such file, -1 with a message naming the file in why.
 */
int load_disks(disks_file &out, std::string &why);

/* The disk named name, or null. */
const disk *find_disk(const disks_file &file, const std::string &name);

} // namespace disks_sim

#endif
