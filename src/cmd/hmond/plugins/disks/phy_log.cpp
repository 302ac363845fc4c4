// Reading the SAS protocol-specific port log page (0x18) with LOG SENSE
// through libscsi: one command for the 4-byte header, which gives the
// page's length, then one for the whole page. Each command must move
// exactly the bytes asked for. The page is decoded by psp_log_json().

#include "disks_plugin.h"

#include <libscsi.h>

#include <errno.h>
#include <stdlib.h>

namespace {

// Fetches one SCSI log page from a device and adds its decoded form to the disk's JSON object.
// phy_log_json() opens a libscsi session and calls log_sense(), which runs do_log_sense() twice:
// once to learn the size, once to fill a buffer of that size. The finished page goes to the
// decoder and is freed afterwards. Holders release the session and each action on every return, so
// the error paths only report and leave.
const uint8_t psp_page_code = 0x18;

// The target is closed before the handle is finished, because libscsi_close() still needs the
// handle. Either may be null when opening stopped halfway.
struct scsi_session {
    libscsi_hdl_t *hdl = nullptr;
    libscsi_target_t *target = nullptr;
    ~scsi_session()
    {
        if (target != nullptr)
            libscsi_close(hdl, target);
        if (hdl != nullptr)
            libscsi_fini(hdl);
    }
};

// Each command has its own action, freed when do_log_sense() returns; the data stays in the
// caller's buffer.
struct action_holder {
    libscsi_action_t *a;
    ~action_holder()
    {
        if (a != nullptr)
            libscsi_action_free(a);
    }
};

int do_log_sense(libscsi_hdl_t *hdl, libscsi_target_t *target, int sp, int ppc, uint8_t page_code, int pc,
                 uint8_t *buf, size_t size, hmond_error_stack_t *stack)
{
    action_holder action{libscsi_action_alloc(hdl, SPC3_CMD_LOG_SENSE,
                                              LIBSCSI_AF_READ | LIBSCSI_AF_DIAGNOSE | LIBSCSI_AF_RQSENSE, buf, size)};
    if (action.a == nullptr) {
        snapshot_plugin_error(plugin, INFO_ERROR, stack, ENOMEM, "Failed to allocate SCSI action buffer");
        return -1;
    }
    uint8_t *cdb = libscsi_action_get_cdb(action.a);
    // sp goes in bit 0 and ppc in bit 1; the next byte holds the page code in its low six bits and
    // pc in the top two. Page 0x18 with pc 0 gives 0x18, with pc 1 it would give 0x58.
    cdb[1] = (uint8_t)((sp & 1) | (ppc & 1) << 1);
    cdb[2] = (uint8_t)((page_code & 0x3f) | (pc & 3) << 6);
    // The allocation length is big-endian: 516 bytes is 0x0204, stored as 2 and 4.
    cdb[7] = (uint8_t)(size >> 8);
    cdb[8] = (uint8_t)size;
    DISK_DEBUG("Allocated %d bytes for log sense response\n", cdb[7] << 8 | cdb[8]);
    if (libscsi_exec(action.a, target) != 0) {
        snapshot_plugin_error(plugin, INFO_ERROR, stack, EIO, "Failed to execute log sense");
        return -1;
    }
    // A successful libscsi_exec() only means the command was carried out; the device's own verdict
    // is in the status.
    sam4_status_t status = libscsi_action_get_status(action.a);
    if (status != SAM4_STATUS_GOOD) {
        uint64_t key, asc, ascq;
        // Sense data is looked at only after a check condition. For other statuses, or when the
        // sense cannot be parsed, the raw status number is reported instead.
        if (status == SAM4_STATUS_CHECK_CONDITION &&
            libscsi_action_parse_sense(action.a, &key, &asc, &ascq, nullptr) == 0)
            snapshot_plugin_error(plugin, INFO_ERROR, stack, EIO, "log sense failed: %s - %s",
                                  libscsi_sense_key_name(key), libscsi_sense_code_name(asc, ascq));
        else
            snapshot_plugin_error(plugin, INFO_ERROR, stack, EIO, "log sense failed: 0x%x", (unsigned)status);
        return -1;
    }
    size_t valid = 0;
    if (libscsi_action_get_buffer(action.a, nullptr, nullptr, &valid) != 0) {
        snapshot_plugin_error(plugin, INFO_ERROR, stack, EIO, "unable to read returned buffer size");
        return -1;
    }
    // The caller treats all size bytes as page data, so a short transfer has to fail here.
    if (valid != size) {
        snapshot_plugin_error(plugin, INFO_ERROR, stack, EIO, "buffer size mismatch (expected %zu, got %zu)", size,
                              valid);
        return -1;
    }
    return 0;
}

// The whole page into a new buffer of *size bytes; 0 or -1.
int log_sense(libscsi_hdl_t *hdl, libscsi_target_t *target, int sp, int ppc, uint8_t page_code, int pc,
              uint8_t **out, size_t *size, hmond_error_stack_t *stack)
{
    uint8_t header[LOG_PAGE_HEADER_SIZE] = {0};
    *out = nullptr;
    if (do_log_sense(hdl, target, sp, ppc, page_code, pc, header, sizeof(header), stack) != 0)
        return -1;
    // The length field does not count the header itself: bytes 2 and 3 holding 0x02 0x00 mean 512
    // bytes, so 516 are allocated and requested.
    size_t n = (size_t)(header[2] << 8 | header[3]) + LOG_PAGE_HEADER_SIZE;
    auto *page = static_cast<uint8_t *>(calloc(1, n));
    if (page == nullptr) {
        snapshot_plugin_error(plugin, INFO_ERROR, stack, ENOMEM, "Failed to allocate log sense response buffer");
        return -1;
    }
    if (do_log_sense(hdl, target, sp, ppc, page_code, pc, page, n, stack) != 0) {
        free(page);
        return -1;
    }
    *out = page;
    *size = n;
    return 0;
}

} // namespace

int phy_log_json(json_t *disk, const char *device, int target_ports, hmond_error_stack_t *stack)
{
    if (device == nullptr)
        return -1;
    DISK_DEBUG("Obtaining SAS PSP for %s\n", device);
    scsi_session s;
    libscsi_errno_t err = ESCSI_NONE;
    s.hdl = libscsi_init(LIBSCSI_VERSION, &err);
    if (s.hdl == nullptr) {
        snapshot_plugin_error(plugin, INFO_ERROR, stack, EIO, "Failed to initialise libscsi: %s",
                              libscsi_strerror(err));
        return -1;
    }
    s.target = libscsi_open(s.hdl, nullptr, device);
    if (s.target == nullptr) {
        snapshot_plugin_error(plugin, INFO_ERROR, stack, EIO, "Failed to open libscsi for %s: %s", device,
                              libscsi_strerror(libscsi_errno(s.hdl)));
        return -1;
    }
    uint8_t *page = nullptr;
    size_t size = 0;
    int rc = log_sense(s.hdl, s.target, 0, 0, psp_page_code, 0, &page, &size, stack);
    // rc tells only whether the page was read. Failing to build or attach the JSON is reported,
    // but the function still returns 0.
    if (rc == 0) {
        disk_reporter_t r = disk_reporter(stack);
        json_t *params = psp_log_json(page, size, target_ports, &r);
        if (params == nullptr)
            snapshot_plugin_error(plugin, INFO_ERROR, stack, ENOMEM, "Failed to create PSP log");
        else if (json_object_set_new(disk, "logParameters", params) != 0)
            snapshot_plugin_error(plugin, INFO_ERROR, stack, ENOMEM, "Failed to add PSP log");
    }
    // log_sense() leaves page null on failure, which free() accepts.
    free(page);
    return rc;
}
