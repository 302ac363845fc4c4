// Level 0 discovery and ComID management.
//
// Discovery is one OUT and one IN on protocol 1, ComID 1. Its reply is a
// 48-byte header whose first word is the length of the data after it, then
// feature descriptors (code, length of the data after their 4-byte head),
// handled in the order the drive lists them, so a later family feature
// overrides an earlier one. Nothing past the reply or past a descriptor's
// own data is read.
//
// What the drive is decides how its failures count. A drive that answers
// that it has no SECURITY PROTOCOL OUT, or whose well-formed discovery
// shows no family the library drives, is no self-encrypting drive (69). A
// discovery that fails otherwise (a transport error, a malformed reply) is
// a general failure (63): the drive may be self-encrypting and owned.
//
// ComID management (protocol 2) obtains the ComID, verifies it and resets
// the drive's security protocol stack.

#include "tcg_discovery.h"

#include <cerrno>
#include <cstring>

#include "tcg_debug.h"
#include "tcg_errno.h"
#include "tcg_runtime.h"
#include "tcg_transport.h"

namespace {

constexpr uint32_t discovery_size = 512;
constexpr uint32_t header_size = 48;
constexpr int eagain_repeats = 5;

// A provisional answer: a later Opal V2 or Ruby descriptor replaces it, so V1 remains only when no
// such descriptor follows.
void set_tper(tcg_drv_data_t *drv, const uint8_t *, uint32_t)
{
    drv->odd_type = TCG_DEVICE_OPALV1;
}

// One byte holds all four flags. For example, 0x0B sets supported, enabled and media encryption
// and leaves the drive unlocked. An empty descriptor leaves the fields as they were.
void set_locking(tcg_drv_data_t *drv, const uint8_t *d, uint32_t n)
{
    if (n < 1)
        return;
    drv->odd_locking_supported = (d[0] & 0x01) ? B_TRUE : B_FALSE;
    drv->odd_locking_enabled = (d[0] & 0x02) ? B_TRUE : B_FALSE;
    drv->odd_is_locked = (d[0] & 0x04) ? B_TRUE : B_FALSE;
    drv->odd_mediaenc_enabled = (d[0] & 0x08) ? B_TRUE : B_FALSE;
}

// The type is set even when the descriptor is too short for the ComID fields; the count then keeps
// its earlier value, which update_comid() and stack_reset_session() go by.
void set_opal_v2(tcg_drv_data_t *drv, const uint8_t *d, uint32_t n)
{
    drv->odd_type = TCG_DEVICE_OPALV2;
    if (n >= 4) {
        drv->odd_base_commid = (uint16_t)data_to_uint(d, 0, 2);
        drv->odd_num_commids = (uint16_t)data_to_uint(d, 2, 2);
    }
}

void set_ruby(tcg_drv_data_t *drv, const uint8_t *, uint32_t)
{
    drv->odd_type = TCG_DEVICE_RUBY;
}

struct feature_code_pair_t {
    int fc_code;
    const char *fc_description;
    // Null for a feature that is only written to the debug output.
    void (*fc_func)(tcg_drv_data_t *, const uint8_t *data, uint32_t len); /* descriptor data after its head */
};

// The entry with code -1 ends the table. Codes from a drive are two bytes wide, 0 to 65535, so
// none can equal it.
const feature_code_pair_t feature_code_table[] = {
    {0x0001, "TPer", set_tper},
    {0x0002, "Locking", set_locking},
    {0x0003, "Geometry", nullptr},
    {0x0201, "Opal Single User", nullptr},
    {0x0202, "Additional Data Store", nullptr},
    {0x0203, "Opal V2 Device", set_opal_v2},
    {0x0304, "Ruby", set_ruby},
    {0x0402, "Set Block SID", nullptr},
    {0x0403, "Configure Namespace", nullptr},
    {-1, nullptr, nullptr},
};

// A code that is not in the table is passed over silently, so an unknown feature does not make
// discovery fail.
void process_descriptor(tcg_drv_data_t *drv, int code, const uint8_t *data, uint32_t len)
{
    for (const feature_code_pair_t *f = feature_code_table; f->fc_code != -1; f++) {
        if (f->fc_code != code)
            continue;
        // The length is tested before the flags are printed, because a descriptor may carry no
        // data byte at all.
        if (code == 0x0002 && len >= 1)
            tcg_debug_printf("    Feature Code: %s (%s%s%s%s)\n", f->fc_description, (data[0] & 0x08) ? "MeE " : "",
                             (data[0] & 0x04) ? "Lkd " : "", (data[0] & 0x02) ? "LEn " : "",
                             (data[0] & 0x01) ? "LSup" : "");
        else
            tcg_debug_printf("    Feature Code: %s\n", f->fc_description);
        if (f->fc_func != nullptr)
            f->fc_func(drv, data, len);
    }
}

// The verify's state, with its retries while another session holds the ComID.
int verify_with_retries(tcg_drv_data_t *drv)
{
    int ret = verify_comid_valid(drv);
    // At most five repeats after pauses of 60, 120, 180, 240 and 300 ms, 900 ms in total. A caller
    // that allows busy gets the first busy answer at once, and a pending signal ends the waiting.
    for (int i = 0; ret == TCGSTATUS_RESOURCE_BUSY && !drv->odd_allow_busy && i < 5 && !tcg_signal_pending(); i++) {
        tcg_pause_ms(60 * (uint32_t)(i + 1));
        tcg_debug_printf("Retry ComID status, %d\n", i);
        ret = verify_comid_valid(drv);
    }
    return ret;
}

} // namespace

int process_discovery(tcg_drv_data_t *drv, const uint8_t *reply, uint32_t len)
{
    if (len < header_size) {
        tcg_debug_printf("Invalid Discovery header\n");
        return TCGSTATUS_FAIL;
    }
    uint32_t param_len = data_to_uint(reply, 0, 4);
    if (param_len == 0) {
        tcg_debug_printf("Invalid parameter len in discovery header\n");
        return TCGSTATUS_FAIL;
    }
    // The length word does not count its own 4 bytes: 108 means the data ends at 112. Comparing
    // with len - 4 before adding keeps a huge value from wrapping round, and limits it to the
    // buffer.
    uint32_t end = param_len > len - 4 ? len : param_len + 4;
    for (uint32_t pos = header_size; pos + 4 <= end;) {
        int code = (int)data_to_uint(reply, pos, 2);
        // The descriptor's length is its fourth byte; the third is not used.
        uint32_t dlen = reply[pos + 3];
        uint32_t avail = end - (pos + 4);
        // A descriptor that claims more than the reply holds is cut. With end at 120, one at 108
        // claiming 16 bytes passes on 8, and the next position, 128, ends the loop.
        process_descriptor(drv, code, reply + pos + 4, dlen < avail ? dlen : avail);
        // Moves on by the claimed length, not the cut one. The step is at least 4 even for an
        // empty descriptor, so the loop always ends.
        pos += 4 + dlen;
    }
    // Success means only that the reply was well formed. If no family was found the type is left
    // as it was, and it is update_comid() that answers TCGSTATUS_NOT_SUPPORTED for a type it does
    // not know.
    return 0;
}

int run_discovery(tcg_drv_data_t *drv)
{
    tcg_debug_printf("[] ---- Run Discovery ---- []\n");
    uint8_t buf[discovery_size];
    memset(buf, 0, sizeof(buf));
    // In both commands 0x80 in byte 4 makes the length count in 512-byte units, so the 1 in byte 9
    // means 512 bytes, the size of buf. The two must change together.
    const uint8_t out_cdb[12] = {0xb5, 0x01, 0x00, 0x01, 0x80, 0, 0, 0, 0, 0x01, 0, 0};
    const uint8_t in_cdb[12] = {0xa2, 0x01, 0x00, 0x01, 0x80, 0, 0, 0, 0, 0x01, 0, 0};
    int ret = 0;
    for (int repeat = 0;; repeat++) {
        boolean_t no_such_command = B_FALSE;
        if (send_uscsi_sensed(drv->odd_fd, out_cdb, 12, buf, sizeof(buf), 0, &no_such_command))
            break;
        // Up to six sends in all, with pauses of 1, 2, 3, 4 and 5 seconds between them, so a drive
        // that stays unready costs 15 seconds. The test relies on errno as the failed send left
        // it.
        if (errno == SV_EAGAIN && repeat < eagain_repeats && !tcg_signal_pending()) {
            tcg_pause_ms(1000 * (uint32_t)(repeat + 1));
            continue;
        }
        // The missing command is tested before errno, because it alone says that the drive is not
        // self-encrypting; the other results leave that open.
        ret = no_such_command        ? TCGSTATUS_NOT_SUPPORTED
              : errno == SV_EACCES ? TCGSTATUS_RESV_CONFLICT
              : errno == SV_EAGAIN ? TCGSTATUS_DEVICE_NOT_READY
                                   : TCGSTATUS_FAIL;
        if (no_such_command)
            tcg_debug_printf("run_discovery: the drive has no SECURITY PROTOCOL OUT: no TCG drive\n");
        tcg_debug_printf("run_discovery: ret = %d\n", ret);
        return ret;
    }
    // Cleared so that bytes the drive does not deliver read as zero; a reply without any data then
    // fails on its zero length word.
    memset(buf, 0, sizeof(buf));
    // Not repeated: a drive that is not ready at this point is reported at once.
    if (!send_uscsi(drv->odd_fd, in_cdb, 12, buf, sizeof(buf), 0)) {
        ret = errno == SV_EACCES ? TCGSTATUS_RESV_CONFLICT
              : errno == SV_EAGAIN ? TCGSTATUS_DEVICE_NOT_READY
                                   : TCGSTATUS_FAIL;
        tcg_debug_printf("run_discovery: ret = %d\n", ret);
        return ret;
    }
    if (tcg_debug_output != 0) {
        tcg_debug_printf("  ---- Response ----\n");
        tcg_dump_memory(buf, sizeof(buf), "    ");
    }
    ret = process_discovery(drv, buf, sizeof(buf));
    tcg_debug_printf("run_discovery: ret = %d\n", ret);
    return ret;
}

int update_comid(tcg_drv_data_t *drv)
{
    tcg_debug_printf("[] ---- Update COMID ---- []\n");
    int ret;
    switch (drv->odd_type) {
    case TCG_DEVICE_OPALV2:
        ret = update_comidv2(drv);
        if (ret != 0)
            break;
        // With a single ComID, or none counted, there is no other to turn to, so a busy one is
        // waited for.
        if (drv->odd_num_commids == 0 || drv->odd_num_commids == 1) {
            ret = verify_with_retries(drv);
        } else if (drv->odd_num_commids == 2) {
            // With two ComIDs each node takes its own: if the drive gives 0x1000, node id 1 uses
            // 0x1001. No wait for a busy one follows.
            drv->odd_comm_id = (uint16_t)(drv->odd_comm_id + getNodeId());
            ret = verify_comid_valid(drv);
        } else {
            ret = verify_comid_valid(drv);
        }
        break;
    case TCG_DEVICE_OPALV1:
        // A V1 drive is not asked; this fixed ComID is used without being verified.
        drv->odd_comm_id = 0x07FE;
        ret = 0;
        break;
    case TCG_DEVICE_RUBY:
        tcg_debug_printf("Failed to get comid from Ruby device\n");
        ret = TCGSTATUS_NOT_SUPPORTED;
        break;
    default:
        tcg_debug_printf("Invalid device type found: type=%d\n", drv->odd_type);
        ret = TCGSTATUS_NOT_SUPPORTED;
        break;
    }
    tcg_debug_printf("    COM ID: 0x%x\n", drv->odd_comm_id);
    tcg_debug_printf("update_comid: ret = %d\n", ret);
    return ret;
}

int update_comidv2(tcg_drv_data_t *drv)
{
    uint8_t buf[512];
    uint8_t cdb[12];
    memset(buf, 0, sizeof(buf));
    tcg_security_cdb(cdb, 0xA2, 2, 0);
    if (!send_uscsi(drv->odd_fd, cdb, 12, buf, sizeof(buf), 0))
        return TCGSTATUS_FAIL;
    // The ComID is the big-endian word at the start of the reply. It overwrites the earlier value,
    // so update_comid() adds the node id to a fresh number each time.
    drv->odd_comm_id = (uint16_t)data_to_uint(buf, 0, 2);
    if (tcg_debug_output != 0) {
        tcg_debug_printf("  ---- Response ----\n");
        tcg_dump_memory(buf, sizeof(buf), "    ");
    }
    return 0;
}

// The caller's buf must hold at least 512 bytes; it carries the request out and, on a return of 0,
// holds the reply.
int send_p2_two_way(tcg_drv_data_t *drv, uint8_t *buf, uint32_t request_code, uint16_t comid,
                    const char *description)
{
    uint8_t out_cdb[12], in_cdb[12];
    tcg_security_cdb(out_cdb, 0xB5, 2, comid);
    tcg_security_cdb(in_cdb, 0xA2, 2, comid);
    memset(buf, 0, 512);
    ushort_at(buf, comid, 0);
    uint_at(buf, request_code, 4);
    tcg_debug_printf("[] ---- %s ---- []\n", description);
    if (tcg_debug_output != 0)
        tcg_dump_memory(buf, 512, "    ");
    if (!send_uscsi(drv->odd_fd, out_cdb, 12, buf, 512, 0))
        return TCGSTATUS_FAIL;
    // The same buffer takes the reply, so the request is cleared first; otherwise a short reply
    // would leave the request's bytes to be read as an answer.
    memset(buf, 0, 512);
    if (!send_uscsi(drv->odd_fd, in_cdb, 12, buf, 512, 0))
        return TCGSTATUS_FAIL;
    if (tcg_debug_output != 0) {
        tcg_debug_printf("  ---- Response ----\n");
        tcg_dump_memory(buf, 512, "    ");
    }
    return 0;
}

int verify_comid_valid(tcg_drv_data_t *drv)
{
    uint8_t buf[512];
    if (send_p2_two_way(drv, buf, 1, drv->odd_comm_id, "Verify ComID Valid") != 0)
        return TCGSTATUS_FAIL;
    // A reply whose length field is 0 carries no state and passes as valid. Of the states that are
    // given, only 3 is turned into an error.
    if (data_to_uint(buf, 10, 2) != 0) {
        uint32_t state = data_to_uint(buf, 12, 4);
        tcg_debug_printf("    ComID 0x%04x state %d\n", drv->odd_comm_id, (int)state);
        if (state == 3)
            return TCGSTATUS_RESOURCE_BUSY;
    }
    return 0;
}

namespace {

int reset_one(tcg_drv_data_t *drv, uint16_t comid)
{
    uint8_t buf[512];
    if (send_p2_two_way(drv, buf, 2, comid, "Stack Reset") != 0)
        return TCGSTATUS_FAIL;
    // The status word needs 4 bytes, so a length of 3 or less is a failure, even though
    // verify_comid_valid() accepts a length of 0. A status other than 0 fails as well.
    if (data_to_uint(buf, 10, 2) <= 3 || data_to_uint(buf, 12, 4) != 0)
        return TCGSTATUS_FAIL;
    return 0;
}

} // namespace

int stack_reset_session(tcg_drv_data_t *drv)
{
    int ret = reset_one(drv, drv->odd_comm_id);
    if (drv->odd_num_commids == 2) {
        // The two ComIDs of a pair differ in the lowest bit, so 0x1000 gives 0x1001 and the
        // reverse. The second reset runs even if the first failed, and the first failure is the
        // one returned.
        int other = reset_one(drv, (uint16_t)(drv->odd_comm_id ^ 1));
        if (ret == 0)
            ret = other;
    }
    return ret;
}
