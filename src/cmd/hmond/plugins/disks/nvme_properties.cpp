// The NVMe properties of a drive: on the controller's node the version,
// the Identify Controller and Identify Namespace data and the host
// identifier; on the namespace's node the reservation report (two entries).
// Each read that fails ends the work with its warning; both nodes are
// closed and every buffer freed on every path.

#include "disks_plugin.h"

#include <plat/nvme_ioctl.h>
#include <plat_dev.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

// Gathers a drive's NVMe data through ioctls and hangs it on the disk's JSON object.
// nvme_properties_json() opens both nodes, then calls the readers, which go through nvme_read() to
// nvme_ioctl(), where the reply buffer is allocated. Ownership of that buffer passes up to a
// holder in the calling function. The reservation report comes last because it fills in an object
// that must already be part of the properties.
int open_nvme_for_blkdev(const char *path, bool ns, int flags);

namespace {

// Used both as the ioctl argument and to size the buffer, so the room announced and the room
// allocated agree.
const uint64_t report_entries = 2;
const size_t report_size = 24 + 24 * report_entries;

// The value -1 means nothing was opened, so a holder left unset, as ns is when the controller
// fails to open, closes nothing.
struct fd_holder {
    int fd = -1;
    ~fd_holder()
    {
        if (fd >= 0)
            plat_close(fd);
    }
};

// free() ignores null, so a holder whose read failed or never ran needs no test.
struct buffer {
    void *p = nullptr;
    ~buffer() { free(p); }
    const uint8_t *bytes() const { return static_cast<const uint8_t *>(p); }
};

} // namespace

// With a non-zero *size and a null *buf, a zeroed buffer is allocated and on success belongs to
// the caller, to be released with free(). On failure *size and *buf keep their values and a buffer
// allocated here is freed; one supplied by the caller is left alone. A null size means no data is
// transferred.
int nvme_ioctl(int fd, int code, size_t *size, void **buf, uint64_t arg, uint64_t *result, hmond_error_stack_t *stack)
{
    size_t n = size != nullptr ? *size : 0;
    if (n != 0 && buf == nullptr) {
        snapshot_plugin_error(plugin, INFO_WARN, stack, ENOMEM, "Invalid buffer for NVMe ioctl\n");
        return -1;
    }
    void *data = buf != nullptr ? *buf : nullptr;
    bool allocated = false;
    if (n != 0 && data == nullptr) {
        data = calloc(1, n);
        if (data == nullptr) {
            snapshot_plugin_error(plugin, INFO_WARN, stack, ENOMEM, "Failed to allocate buffer for NVMe ioctl\n");
            return -1;
        }
        allocated = true;
    }
    nvme_ioctl_t io = {n, reinterpret_cast<uintptr_t>(data), arg};
    int rc = plat_ioctl(fd, code, reinterpret_cast<intptr_t>(&io));
    // Copied before rc is tested, so *result is written on failure too.
    if (result != nullptr)
        *result = io.n_arg;
    if (rc != 0) {
        // errno is read before free() and before anything else that could change it.
        DISK_DEBUG("NVMe ioctl failed: %s\n", strerror(errno));
        if (allocated)
            free(data);
        return -1;
    }
    if (size != nullptr)
        *size = io.n_len;
    if (buf != nullptr)
        *buf = data;
    return 0;
}

namespace {

// One read into a new buffer of size bytes, or null after the warning.
void *nvme_read(int fd, int code, size_t size, uint64_t arg, const char *failure, hmond_error_stack_t *stack)
{
    void *buf = nullptr;
    size_t n = size;
    if (nvme_ioctl(fd, code, &n, &buf, arg, nullptr, stack) != 0) {
        snapshot_plugin_error(plugin, INFO_WARN, stack, EIO, "%s", failure);
        return nullptr;
    }
    return buf;
}

} // namespace

void *nvme_version(int fd, hmond_error_stack_t *stack)
{
    return nvme_read(fd, NVME_IOC_VERSION, sizeof(nvme_version_t), 0, "Failed to read NVMe version\n", stack);
}

void *nvme_identify_ctrl(int fd, hmond_error_stack_t *stack)
{
    return nvme_read(fd, NVME_IOC_IDENTIFY_CTRL, NVME_IDENTIFY_BUFSIZE, 0, "Failed to read NVMe identify controller\n",
                     stack);
}

void *nvme_identify_nsid(int fd, hmond_error_stack_t *stack)
{
    return nvme_read(fd, NVME_IOC_IDENTIFY_NSID, NVME_IDENTIFY_BUFSIZE, 0, "Failed to read NVMe identify namespace\n",
                     stack);
}

// The feature number goes in the upper 32 bits of the argument, and the cast widens it first,
// since shifting a 32-bit value by 32 is undefined.
void *nvme_hostid(int fd, hmond_error_stack_t *stack)
{
    return nvme_read(fd, NVME_IOC_GET_FEATURES, 8, (uint64_t)NVME_FEAT_HOST_ID << 32, "Failed to read NVMe hostid\n",
                     stack);
}

// For two entries the buffer is 24 + 24 * 2 = 72 bytes.
void *nvme_get_resv(int fd, uint64_t entries, hmond_error_stack_t *stack)
{
    return nvme_read(fd, NVME_IOC_RESV_REPORT, 24 + 24 * entries, entries, "Failed to read NVMe reservations\n",
                     stack);
}

// A failed read has already been warned about in nvme_read(), so the status is simply left as it
// was.
void nvme_reservation_status_json(json_t *ns_props, int fd, uint64_t entries, hmond_error_stack_t *stack)
{
    buffer report;
    report.p = nvme_get_resv(fd, entries, stack);
    if (report.p == nullptr)
        return;
    disk_reporter_t r = disk_reporter(stack);
    nvme_reservation_status_set(ns_props, report.bytes(), 24 + 24 * entries, &r);
}

int nvme_properties_json(json_t *disk, const char *device, hmond_error_stack_t *stack)
{
    fd_holder ctl, ns;
    ctl.fd = open_nvme_for_blkdev(device, false, O_RDONLY | O_NDELAY);
    if (ctl.fd < 0) {
        snapshot_plugin_error(plugin, INFO_WARN, stack, EIO, "Unable to open controller device for %s\n", device);
        return -1;
    }
    ns.fd = open_nvme_for_blkdev(device, true, O_RDONLY | O_NDELAY);
    if (ns.fd < 0) {
        snapshot_plugin_error(plugin, INFO_WARN, stack, EIO, "Unable to open namespace device for %s\n", device);
        return -1;
    }
    buffer version, ctrl, nsid, hostid;
    // The || chain stops at the first null, so later reads are not issued after a failure; the
    // holders release what was already read.
    if ((version.p = nvme_version(ctl.fd, stack)) == nullptr || (ctrl.p = nvme_identify_ctrl(ctl.fd, stack)) == nullptr ||
        (nsid.p = nvme_identify_nsid(ctl.fd, stack)) == nullptr || (hostid.p = nvme_hostid(ctl.fd, stack)) == nullptr)
        return -1;
    const auto *v = static_cast<const nvme_version_t *>(version.p);
    json_t *props = nvme_properties_object(v->v_major, v->v_minor, ctrl.bytes(), nsid.bytes(), hostid.bytes());
    if (props == nullptr || json_object_set_new(disk, "nvmeProperties", props) != 0) {
        snapshot_plugin_error(plugin, INFO_ERROR, stack, ENOMEM, "Failed to create NVME Proeprties object");
        return -1;
    }
    // json_object_set_new() took over the reference, so props is now borrowed from disk and must
    // not be released here. A failed reservation read does not change the return value of 0.
    nvme_reservation_status_json(json_object_get(props, "namespaceProperties"), ns.fd, report_entries, stack);
    return 0;
}
