// Register, modify, remove and state of one group. The three changing
// calls send the same record: the id, the transport, the address counts
// and one zero-filled 40-byte slot per address (local ones first), in a
// buffer of 144 + 40 x addresses bytes. Addresses that do not fit a slot
// with their terminator are refused before the device is opened, so a
// truncated address never reaches the driver.

#include "hbrm_internal.h"

#include <plat_dev.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace hbrm {

namespace {

// The pieces of a comma-separated text, empty ones skipped; none for NULL.
std::vector<std::string> addresses(const char *text)
{
    // Each pass takes the piece from pos to the next comma, or to the end of the text. "a,,b"
    // gives "a" and "b": at pos 2 the comma is also at 2, so nothing is pushed. The last piece
    // sets pos to size + 1, which ends the loop.
    std::vector<std::string> out;
    if (text == nullptr)
        return out;
    std::string s = text;
    for (size_t pos = 0; pos <= s.size();) {
        size_t comma = s.find(',', pos);
        if (comma == std::string::npos)
            comma = s.size();
        if (comma > pos)
            out.push_back(s.substr(pos, comma - pos));
        pos = comma + 1;
    }
    return out;
}

} // namespace

bool usable_id(const char *fn, const char *id)
{
    // The search is bounded by the field length, so an unterminated id is not read past its end.
    // The strlen and strcpy calls on ids further down rely on this check having passed.
    if (id != nullptr && memchr(id, '\0', HBRM_SRG_ID_LEN) != nullptr)
        return true;
    HBRM_LOG("%s: srg id is missing or not terminated within %d bytes\n", fn, HBRM_SRG_ID_LEN);
    return false;
}

namespace {

// Issues the command: 0, or -1 with errno (the caller logs the failure).
int issue(int fd, uint32_t cmd, hbrm_iocdata_t &io)
{
    // The version is stamped here for each command sent through this function. io is passed by
    // reference so that the caller can log hbrm_error after a failure.
    io.hbrm_version = HBRM_IOC_VERSION;
    return plat_ioctl(fd, static_cast<int>(cmd), reinterpret_cast<intptr_t>(&io)) < 0 ? -1 : 0;
}

// Expects a non-null hb with a terminated id, both checked by send_heartbeat.
int send(const char *fn, uint32_t cmd, const hbrm_srg_hb_t *hb)
{
    // Splitting the lists is the step that can throw bad_alloc. It comes before the open, so an
    // exception leaves no descriptor behind.
    std::vector<std::string> local = addresses(hb->local_ips), remote = addresses(hb->remote_ips);
    HBRM_LOG("%s: lip_cnt: %d, rip_cnt: %d\n", fn, (int)local.size(), (int)remote.size());
    for (const auto *list : {&local, &remote})
        for (const std::string &a : *list)
            if (a.size() >= HBRM_IP_SLOT_LEN) {
                HBRM_LOG("%s: address %.64s is too long for its %d-byte slot\n", fn, a.c_str(), HBRM_IP_SLOT_LEN);
                return -1;
            }

    int fd = -1;
    // While the device is busy this can block for about a minute, 200 pauses of 300 ms.
    if (int rc = open_driver(0, &fd); rc != 0) {
        HBRM_LOG("%s:openHbrm failed, cmd: %xh, ret: %xh", fn, cmd, rc);
        return rc;
    }
    // Two local addresses and one remote give 144 + 40 x 3 = 264 bytes. The sum is kept in 64 bits
    // so that it can be compared with UINT32_MAX before it is narrowed to the 32-bit
    // hbrm_ibuf_size.
    uint64_t size = HBRM_SRG_HB_OP_SIZE(0) + uint64_t{HBRM_IP_SLOT_LEN} * (local.size() + remote.size());
    auto *op = size <= UINT32_MAX ? static_cast<hbrm_srg_hb_op_t *>(calloc(1, size)) : nullptr;
    if (op == nullptr) {
        HBRM_LOG("%s: Failed to allocate %d bytes of memory for cmd: %xh\n", fn, (int)size, cmd);
        plat_close(fd);
        return HBRM_E_NOMEM;
    }
    // The terminator is not copied; the zeroes from calloc supply it, here and in the address
    // slots.
    memcpy(op->srg_id, hb->srg_id, strlen(hb->srg_id));
    op->trans_type = hb->trans_type;
    op->local_ip_count = static_cast<uint32_t>(local.size());
    op->remote_ip_count = static_cast<uint32_t>(remote.size());
    // The slot index runs on across both lists: after two local addresses the first remote one
    // lands in slot 2. The order must match local_ip_count and remote_ip_count, as the slots
    // themselves carry no mark of their side.
    size_t slot = 0;
    for (const auto *list : {&local, &remote})
        for (const std::string &a : *list)
            memcpy(op->ip_slots[slot++], a.data(), a.size());

    hbrm_iocdata_t io{};
    io.hbrm_ibuf_size = static_cast<uint32_t>(size);
    io.hbrm_ibuf = reinterpret_cast<uintptr_t>(op);
    // The failure is logged before free and plat_close, which could change errno.
    int ret = issue(fd, cmd, io);
    if (ret != 0)
        HBRM_LOG("%s: cmd: %xh failed, ret: %d, errno: %d, hbrm_error: %xh\n", fn, cmd, ret, errno, io.hbrm_error);
    free(op);
    plat_close(fd);
    HBRM_LOG("%s: cmd: %xh, ret: %d", fn, cmd, ret);
    return ret;
}

} // namespace

int send_heartbeat(const char *fn, uint32_t cmd, const hbrm_srg_hb_t *hb)
{
    if (hb == nullptr) {
        HBRM_LOG("%s: no heartbeat given\n", fn);
        return -1;
    }
    if (!usable_id(fn, hb->srg_id))
        return -1;
    // The exported callers have C linkage, so running out of memory is turned into a return code
    // here instead of leaving the library as an exception.
    try {
        return send(fn, cmd, hb);
    } catch (const std::bad_alloc &) {
        HBRM_LOG("%s: out of memory for cmd: %xh\n", fn, cmd);
        return HBRM_E_NOMEM;
    }
}

} // namespace hbrm

extern "C" {

int hbrm_register_srg_hb(const hbrm_srg_hb_t *hb)
{
    return hbrm::send_heartbeat(__func__, HBRM_CMD_REGISTER, hb);
}

int hbrm_modify_registered_srg_hb(const hbrm_srg_hb_t *hb)
{
    return hbrm::send_heartbeat(__func__, HBRM_CMD_MODIFY, hb);
}

int hbrm_deregister_srg_hb(srgUniqueID_t *id)
{
    if (!hbrm::usable_id(__func__, id != nullptr ? *id : nullptr))
        return -1;
    // With both address texts null, the counts are zero and the record is the bare 144 bytes.
    hbrm_srg_hb_t hb{};
    strcpy(hb.srg_id, *id);
    return hbrm::send_heartbeat(__func__, HBRM_CMD_DEREGISTER, &hb);
}

int hbrm_get_srg_hb_status(srgUniqueID_t *id, boolean_t *active)
{
    const uint32_t cmd = HBRM_CMD_STATUS;
    // Tested before the id, so a call with both arguments null returns HBRM_E_NO_OUTPUT, not -1.
    if (active == nullptr) {
        HBRM_LOG("%s: cmd: %xh, ret: %xh", __func__, cmd, HBRM_E_NO_OUTPUT);
        return HBRM_E_NO_OUTPUT;
    }
    if (!hbrm::usable_id(__func__, id != nullptr ? *id : nullptr))
        return -1;
    int fd = -1;
    if (int rc = hbrm::open_driver(0, &fd); rc != 0) {
        HBRM_LOG("%s:openHbrm failed, cmd: %xh, ret: %xh", __func__, cmd, rc);
        return rc;
    }
    // The request is a whole record without address slots, in which only the id at the front is
    // filled in.
    unsigned char input[HBRM_SRG_HB_OP_SIZE(0)] = {};
    memcpy(input, *id, strlen(*id));
    hbrm_iocdata_t io{};
    io.hbrm_ibuf_size = sizeof(input);
    io.hbrm_ibuf = reinterpret_cast<uintptr_t>(input);
    io.hbrm_obuf_size = sizeof(*active);
    // The driver's answer goes straight into the caller's variable, with no copy in between.
    io.hbrm_obuf = reinterpret_cast<uintptr_t>(active);
    int ret = hbrm::issue(fd, cmd, io);
    if (ret != 0)
        HBRM_LOG("%s: failed to get hb status, ret: %d, errno: %d, hbrm_error: %xh\n", __func__, ret, errno,
                 io.hbrm_error);
    plat_close(fd);
    HBRM_LOG("%s: cmd: %xh, ret: %d", __func__, cmd, ret);
    return ret;
}

} // extern "C"
