/*
 * Decoders of the disks plug-in: the SAS protocol-specific port log page
 * (page 0x18) into log parameters and phys, the NVMe Identify data, host
 * identifier and reservation report into the NVMe properties, and the
 * texts of the codes both carry. The bytes come from the drives, so every
 * decoder reads only inside the length it is given; where a count or length
 * field claims more than the bytes hold, decoding stops at their end with
 * the error it reports. Multi-byte fields of the log page are big-endian,
 * those of NVMe data little-endian.
 *
 * Problems are handed to a reporter, which the plug-in turns into snapshot
 * errors; texts carry no line end unless shown.
 */
#ifndef DISK_DECODE_H
#define DISK_DECODE_H

#include <hmond.h>
#include <jansson.h>

#include <errno.h>
#include <stddef.h>
#include <stdint.h>

/* Where the decoders' problems and debug lines go. */
typedef struct disk_reporter {
    void (*error)(void *ctx, info_level_t level, int code, const char *text);
    void (*debug)(void *ctx, const char *text); /* may be null */
    void *ctx;
} disk_reporter_t;

void disk_report(const disk_reporter_t *r, info_level_t level, int code, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void disk_debug(const disk_reporter_t *r, const char *format, ...) __attribute__((format(printf, 2, 3)));

/* Fixed sizes of the page's parts. */
#define LOG_PAGE_HEADER_SIZE 4
#define PSP_PARAMETER_HEADER_SIZE 8
#define PHY_DESCRIPTOR_FIXED_SIZE 52
#define PHY_EVENT_DESCRIPTOR_SIZE 12

/*
 * The log parameters of page 0x18 (len bytes from page, header included;
 * bytes past 4 + the header's page length are not read), at most
 * target_ports of them; NULL after the error when an object fails.
 */
json_t *psp_log_json(const uint8_t *page, size_t len, int target_ports, const disk_reporter_t *r);
/* One log parameter; end is the end of the page. NULL on failure. */
json_t *psp_log_parameter_json(const uint8_t *param, const uint8_t *end, const disk_reporter_t *r);
/* One phy whose 52 fixed bytes lie before end; its events end at the descriptor's end or at end. */
json_t *phy_descriptor_json(const uint8_t *phy, const uint8_t *end, const disk_reporter_t *r);
/* One phy event (12 bytes), or NULL for source 0. */
json_t *phy_event_json(const uint8_t *event);

json_t *sas_attached_device_type_json(uint8_t type);
json_t *sas_reason_json(uint8_t reason);
json_t *sas_link_rate_json(uint8_t rate);

/* The reservation status conversions: a key (8 bytes, most significant first), a type, a scope. */
json_t *scsi3_resv_key_json(const uint8_t *key);
json_t *scsi3_resv_type_json(uint8_t type);
json_t *scsi3_resv_scope_json(uint8_t scope);

/* NVMe conversions: "%d.%d", a host identifier (byte 0 least significant), a key (byte 0 most significant). */
json_t *nvme_version_json(uint16_t major, uint16_t minor);
json_t *nvme_hostid_json(const uint8_t *id);
json_t *nvme_resv_key_json(const uint8_t *key);
json_t *nvme_resv_type_json(uint8_t type);
json_t *nvme_resv_caps_json(uint8_t caps);

/* Whether a version lies below 1.1. */
int nvme_version_below_1_1(uint16_t major, uint16_t minor);

/*
 * The NVMe properties object from the version, the 4096 bytes of each
 * Identify, the 8-byte host identifier, "reservationStatus" null; NULL when
 * out of memory.
 */
json_t *nvme_properties_object(uint16_t major, uint16_t minor, const uint8_t *ctrl, const uint8_t *ns,
                               const uint8_t *hostid);

/*
 * Sets "reservationStatus" of the namespace properties from a report of len
 * bytes (a 24-byte header and 24-byte entries), with as many entries as the
 * header reports and the bytes hold. 0, or -1 after the error.
 */
int nvme_reservation_status_set(json_t *ns_props, const uint8_t *report, size_t len, const disk_reporter_t *r);

#endif
