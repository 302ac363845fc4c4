// The fixed-payload family: one command's exchange and the chains of
// commands (the templates and reply rules are in fixed_templates.cpp).
//
// A chain opens a session, runs its commands until one fails, and always
// ends the session; its result is the open's failure, else the end's, else
// the first failing command's.

#include "fixed_payload.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <functional>

#include "opal_packet.h"
#include "tcg_debug.h"
#include "tcg_runtime.h"
#include "tcg_tokens.h"
#include "tcg_transport.h"

namespace {

using namespace tcg;

// Runs commands on a drive in short sessions. A public operation hands run_chain a body; run_chain
// opens the session, keeps the drive's session number in the chain, lets the body send its
// commands through chain::run, then ends the session and wipes the buffers. Each command passes
// through tcg_execute_cmd, which sends the payload, fetches the reply and has it deciphered into
// the chain's shared response. Operations that need the MSID read it in an Admin SP session that
// has ended before the Locking SP session opens.
uint32_t be32(const uint8_t *p)
{
    // The casts matter: a uint8_t promotes to int, and a first byte of 0x80 or more shifted by 24
    // would not fit one. Bytes 80 00 00 01 give 0x80000001.
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// Commands whose payload holds a PIN or MSID, which tcg_execute_cmd keeps out of the debug dump. A
// new command that sends a credential has to be added here.
bool carries_credential(tcg_cmd_t cmd)
{
    return cmd == TCGCMD_AUTHENTICATE_BANDMASTER || cmd == TCGCMD_SET_KEY || cmd == TCGCMD_AUTHENTICATE_SID ||
           cmd == TCGCMD_AUTHENTICATE_ERASEMASTER0;
}

// One session of a chain.
struct chain {
    tcg_drv_data_t *drv = nullptr;
    // Owned by run_chain, which allocates and frees it; each command's builder overwrites it.
    uint8_t *payload = nullptr;
    // Stays 0 until the open's reply supplies the drive's number; the later payloads carry it.
    uint32_t tsn = 0;
    uint32_t hsn = 0;
    // Has no initializer, so run_chain zeroes it. A body must copy out what it needs, because it
    // is wiped when the chain finishes.
    tcg_cmd_response_t resp;

    // One command built by init from the payload; its status.
    int run(tcg_cmd_t cmd, const std::function<void(uint8_t *)> &init)
    {
        if (tcg_signal_pending())
            return TCGSTATUS_FAIL; // a signal ends the operation; the session is still ended
        init(payload);
        return tcg_execute_cmd(drv, cmd, payload, &resp);
    }
};

// Open, the body's commands, end: the chain's result.
int run_chain(tcg_drv_data_t *drv, bool locking_sp, const std::function<int(chain &)> &body)
{
    void *buf = nullptr;
    // posix_memalign returns its error instead of setting errno; on failure nothing has been sent
    // and there is nothing to free.
    if (posix_memalign(&buf, 4096, TCG_PAYLOAD_SIZE) != 0)
        return TCGSTATUS_NO_MEMORY;
    chain c;
    c.drv = drv;
    c.payload = static_cast<uint8_t *>(buf);
    memset(&c.resp, 0, sizeof(c.resp));
    // Must agree with the host number that the open's builder picks from the same flag, since the
    // end is sent under it.
    c.hsn = locking_sp ? TCG_LOCKING_SP_SESSION_ID : TCG_ADMIN_SP_SESSION_ID;
    int ret = c.run(TCGCMD_OPEN_SESSION, [&](uint8_t *p) { tcg_open_session_payload_init(p, locking_sp ? B_TRUE : B_FALSE); });
    // When the open fails there is no session, so neither the body nor the end is sent.
    if (ret == 0) {
        c.tsn = be32(c.resp.tcr_open_session_resp.tosr_device_session_id);
        int body_ret = body(c);
        tcg_close_session_payload_init(c.payload, c.tsn, c.hsn);
        // Sent directly and not through run, which would refuse it while a signal is pending and
        // leave the session open on the drive.
        int end = tcg_execute_cmd(drv, TCGCMD_END_SESSION, c.payload, &c.resp);
        // A body that got 1 followed by an end that got 63 gives 63. Outputs the body has filled
        // stay filled, so callers must go by the result.
        ret = end != 0 ? end : body_ret;
    }
    // OPENSSL_cleanse is used because a plain memset just before free may be optimized away.
    OPENSSL_cleanse(buf, TCG_PAYLOAD_SIZE);
    OPENSSL_cleanse(&c.resp, sizeof(c.resp));
    free(buf);
    return ret;
}

int authenticate(chain &c, tcg_cmd_t cmd, const uint8_t *credential)
{
    return c.run(cmd, [&](uint8_t *p) {
        tcg_authenticate_payload_init(p, c.tsn, cmd == TCGCMD_AUTHENTICATE_ERASEMASTER0 ? B_TRUE : B_FALSE, credential);
    });
}

} // namespace

int tcg_execute_cmd(tcg_drv_data_t *drv, tcg_cmd_t cmd, uint8_t *payload, tcg_cmd_response_t *resp)
{
    int status = TCGSTATUS_FAIL;
    // Only a session open that finds no free session comes round again, so the worst case is three
    // sends with two pauses of 2 seconds. Every other outcome leaves at the break below.
    for (int attempt = 1; attempt <= 3; attempt++) {
        tcg_debug_printf("[] ---- %s ---- []\n", tcg_cmd_text(cmd));
        struct uscsi_cmd out, in;
        if (scsi_tcg_in_cmd_init(&out, payload, cmd) != 0 || scsi_tcg_response_cmd_init(&in, cmd) != 0) {
            status = TCGSTATUS_NO_MEMORY;
            break;
        }
        if (tcg_debug_output != 0) {
            if (carries_credential(cmd)) {
                tcg_debug_printf("    ---- Send (%s, with a credential: not shown) ----\n", tcg_cmd_text(cmd));
            } else {
                tcg_debug_printf("    ---- Send ----\n");
                tcg_dump_memory(payload, TCG_PAYLOAD_SIZE, "    ");
            }
        }
        const auto *reply = reinterpret_cast<const uint8_t *>(in.uscsi_bufaddr);
        // A transport failure is reported as TCGSTATUS_FAIL, and the reply is not deciphered.
        if (tcg_send_uscsi_cmd(drv, &out, &in) != 0) {
            status = TCGSTATUS_FAIL;
        } else if (in.uscsi_resid == in.uscsi_buflen) {
            tcg_debug_printf("No Response data\n");
            status = TCGSTATUS_FAIL;
        } else {
            status = decipher_tcg_response(reply, in.uscsi_buflen, cmd, resp);
            if (tcg_debug_output != 0) {
                if (status != 0)
                    tcg_debug_printf("    ---- Error Response (%s) ----\n", code_to_str(status));
                else
                    tcg_debug_printf("    ---- Response ----\n");
                // The MSID is itself a credential on a factory-state drive, so its reply is not
                // dumped.
                if (cmd != TCGCMD_GET_MSID)
                    tcg_dump_memory(reply, (uint32_t)in.uscsi_buflen, "    ");
            }
        }
        // The reply may hold the MSID, so it is wiped while the command still describes the
        // buffer; the values needed are already in resp.
        OPENSSL_cleanse(in.uscsi_bufaddr, in.uscsi_buflen);
        scsi_tcg_response_cmd_fini(&in);
        if (cmd == TCGCMD_OPEN_SESSION && status == TCGSTATUS_NO_SESSIONS_AVAILABLE && attempt < 3 &&
            !tcg_signal_pending()) {
            tcg_pause_ms(2000);
            continue;
        }
        break;
    }
    tcg_debug_printf("tcg_execute_cmd() uscsi command 0x%x, ret %d\n", (unsigned)cmd, status);
    return status;
}

int tcg_do_get_msid(tcg_drv_data_t *drv, uint8_t *msid_out)
{
    return run_chain(drv, false, [&](chain &c) {
        int ret = c.run(TCGCMD_GET_MSID, [&](uint8_t *p) { tcg_get_MSID_payload_init(p, c.tsn); });
        if (ret == 0)
            memcpy(msid_out, c.resp.tcr_get_msid_resp.tgmr_msid, 32);
        return ret;
    });
}

int tcg_check_auth_status(tcg_drv_data_t *drv, const uint8_t *credential, boolean_t *enabled)
{
    return run_chain(drv, true, [&](chain &c) {
        int ret = authenticate(c, TCGCMD_AUTHENTICATE_BANDMASTER, credential);
        if (ret == 0)
            ret = c.run(TCGCMD_GET_GLOBAL_LOCK_SETTING, [&](uint8_t *p) { tcg_get_lock_setting_payload_init(p, c.tsn); });
        // enabled is written only when both commands succeed; the reply rules make it true only if
        // the read and write locks are both enabled.
        if (ret == 0)
            *enabled = c.resp.tcr_lock_setting_resp.tlsr_is_auth_enabled;
        return ret;
    });
}

int tcg_v1_do_authenticate(tcg_drv_data_t *drv, uint8_t *pin)
{
    // The session does nothing but test the PIN; the authentication ends with it.
    return run_chain(drv, true, [&](chain &c) {
        int ret = authenticate(c, TCGCMD_AUTHENTICATE_BANDMASTER, pin);
        if (ret != 0)
            tcg_debug_printf("tcg_do_authenticate() %s, op %d failed w/status %d\n", drv->odd_ctd_name,
                             (int)TCGCMD_AUTHENTICATE_BANDMASTER, ret);
        return ret;
    });
}

// Signals are held from the query to the end of the session, so that the
// key and the locking state it goes with change together.
int tcg_v1_do_change_key(tcg_drv_data_t *drv, uint8_t *old_pin, uint8_t *new_pin, boolean_t enable_locking)
{
    tcg_signal_hold hold;
    if (hold.interrupted())
        return TCGSTATUS_FAIL;
    boolean_t sup = B_FALSE, en = B_FALSE, lk = B_FALSE;
    // Not forced, so a cache entry that agrees with discovery can supply en without asking the
    // drive.
    int ret = tcg_get_authorization_status_with_retries(drv, B_FALSE, &sup, &en, &lk, B_FALSE);
    if (ret != 0 || !sup)
        return ret;
    return run_chain(drv, true, [&](chain &c) {
        // One authentication with the old PIN covers the whole session; none is sent with the new
        // one.
        int r = authenticate(c, TCGCMD_AUTHENTICATE_BANDMASTER, old_pin);
        if (r == 0)
            r = c.run(TCGCMD_SET_KEY, [&](uint8_t *p) { tcg_set_key_payload_init(p, c.tsn, new_pin); });
        // The locks are set only if they differ. Going from the MSID to a PIN on a factory drive
        // compares 1 with 0 and sends the command; replacing one PIN by another with locks on
        // compares 1 with 1 and skips it. If this step fails the key has already changed, and a
        // later status query that asks the drive completes the pair.
        if (r == 0 && (enable_locking ? 1 : 0) != (en ? 1 : 0))
            r = c.run(TCGCMD_SET_LOCKING_STATUS,
                      [&](uint8_t *p) { tcg_set_locking_status_payload_init(p, c.tsn, enable_locking); });
        return r;
    });
}

int tcg_v1_set_locking(tcg_drv_data_t *drv, const uint8_t *pin, boolean_t enable)
{
    tcg_signal_hold hold;
    if (hold.interrupted())
        return TCGSTATUS_FAIL;
    return run_chain(drv, true, [&](chain &c) {
        int r = authenticate(c, TCGCMD_AUTHENTICATE_BANDMASTER, pin);
        // The payload also clears ReadLocked and WriteLocked, so either value of enable leaves the
        // band unlocked.
        if (r == 0)
            r = c.run(TCGCMD_SET_LOCKING_STATUS, [&](uint8_t *p) { tcg_set_locking_status_payload_init(p, c.tsn, enable); });
        return r;
    });
}

int tcg_v1_unlock_disk(tcg_drv_data_t *drv, uint8_t *pin)
{
    return run_chain(drv, true, [&](chain &c) {
        int r = authenticate(c, TCGCMD_AUTHENTICATE_BANDMASTER, pin);
        // Clears the locked flags but keeps the lock enables on, so a power cycle locks the drive
        // again.
        if (r == 0)
            r = c.run(TCGCMD_UNLOCK_DISK, [&](uint8_t *p) { tcg_unlock_disk_payload_init(p, c.tsn); });
        return r;
    });
}

int tcg_v1_sanitize_disk(tcg_drv_data_t *drv)
{
    uint8_t msid[32];
    int ret = tcg_do_get_msid(drv, msid);
    if (ret == 0)
        ret = run_chain(drv, true, [&](chain &c) {
            // The MSID serves here because a key change sets only BandMaster0's PIN, not
            // EraseMaster's; no PIN of the caller is needed.
            int r = authenticate(c, TCGCMD_AUTHENTICATE_ERASEMASTER0, msid);
            if (r == 0)
                r = c.run(TCGCMD_ERASE_DISK, [&](uint8_t *p) { tcg_erase_disk_payload_init(p, c.tsn); });
            return r;
        });
    OPENSSL_cleanse(msid, sizeof(msid));
    return ret;
}

int tcg_v1_get_msid(tcg_drv_data_t *drv, uint8_t *msid_out)
{
    return tcg_do_get_msid(drv, msid_out);
}

namespace {

// A key change between the drive's MSID and a PIN, either way.
int change_with_msid(tcg_drv_data_t *drv, uint8_t *pin, bool to_pin)
{
    uint8_t msid[32];
    int ret = tcg_do_get_msid(drv, msid);
    if (ret == 0)
        ret = to_pin ? tcg_v1_do_change_key(drv, msid, pin, B_TRUE) : tcg_v1_do_change_key(drv, pin, msid, B_FALSE);
    OPENSSL_cleanse(msid, sizeof(msid));
    return ret;
}

} // namespace

int tcg_v1_enable_auth(tcg_drv_data_t *drv, uint8_t *pin)
{
    // A null PIN is refused before any command, with -1 here but TCGSTATUS_FAIL in the disable.
    return pin == nullptr ? -1 : change_with_msid(drv, pin, true);
}

int tcg_v1_disable_auth(tcg_drv_data_t *drv, uint8_t *pin)
{
    return pin == nullptr ? TCGSTATUS_FAIL : change_with_msid(drv, pin, false);
}

int tcg_v1_lock_disk(tcg_drv_data_t *, uint8_t *)
{
    return TCGSTATUS_FAIL;
}

int tcg_v1_revert_disk(tcg_drv_data_t *, const char *)
{
    return TCGSTATUS_FAIL;
}

int tcg_v1_reset_disk(tcg_drv_data_t *drv)
{
    tcg_debug_printf("tcg_reset_disk: 1 full_diskname=%s\n", drv->odd_dev_fullpath);
    uint8_t payload[TCG_PAYLOAD_SIZE];
    tcg_cmd_response_t resp;
    memset(&resp, 0, sizeof(resp));
    tcg_reset_session_payload_init(payload);
    // Sent outside any chain, as a reset needs no session number. The status query uses it before
    // its fourth and last try.
    int status = tcg_execute_cmd(drv, TCGCMD_RESET_SESSION, payload, &resp);
    tcg_debug_printf("tcg_reset_disk: status=%d\n", status);
    return status;
}
