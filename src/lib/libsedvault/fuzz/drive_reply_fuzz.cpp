// libFuzzer target for the decoders of what a drive answers: Level 0
// discovery, the method-status rule, the session-number walk of a
// SyncSession reply, the MSID and active-key reply callbacks, and the
// fixed-payload family's reply rules for every command. The first
// byte picks the decoder; the rest is the reply (a discovery reply of any
// length up to 512 bytes, the others in a 512-byte buffer as the transport
// hands them over). None may crash, leak or read past the reply.

#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "fixed_payload.h"
#include "opal_methods.h"
#include "opal_packet.h"
#include "tcg_discovery.h"

namespace {

slice_t *reply_of(const uint8_t *p, size_t n)
{
    slice_t *s = slice_create(OPAL_PACKET_SIZE, SET_LENGTH_TO_SIZE);
    memcpy(slice_data(s), p, n < OPAL_PACKET_SIZE ? n : OPAL_PACKET_SIZE);
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    uint8_t which = data[0] % 6;
    const uint8_t *p = data + 1;
    size_t n = size - 1;
    tcg_drv_data_t drv = {};
    if (which == 0 || which == 5) {
        // An exact-size copy, so reading past the reply is caught.
        std::vector<uint8_t> reply(p, p + (n < 512 ? n : 512));
        if (which == 0) {
            process_discovery(&drv, reply.data(), (uint32_t)reply.size());
        } else {
            tcg_cmd_response_t resp;
            for (int cmd = TCGCMD_NONE; cmd <= TCGCMD_RESET_SESSION; cmd++)
                decipher_tcg_response(reply.data(), reply.size(), (tcg_cmd_t)cmd, &resp);
        }
        return 0;
    }
    slice_t *reply = reply_of(p, n);
    opal_v2_packet_t packet = {};
    packet.op_drv_data = &drv;
    int status = 0;
    const char *text = nullptr;
    switch (which) {
    case 1:
        check_return_status(reply, &status, &text);
        reply_sz(reply);
        break;
    case 2:
        common_open_session_cb(&packet, reply);
        break;
    case 3:
        cb_msid(&packet, reply);
        if (drv.odd_msid != nullptr && slice_len(drv.odd_msid) > OPAL_PACKET_SIZE)
            abort();
        break;
    default:
        cb_retrieve_locking_uid(&packet, reply);
        break;
    }
    tcg_drop(&drv.odd_msid);
    tcg_drop(&drv.odd_locking_uid);
    slice_destroy(reply);
    return 0;
}
