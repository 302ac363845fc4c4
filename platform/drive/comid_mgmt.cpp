// ComID management (TCG Core, protocol 2). An IN with ComID 0 is GET_COMID
// and answers the drive's base ComID. An OUT on one of the drive's ComIDs
// carries a request (bytes 0-1 ComID, 2-3 extension, 4-7 request code)
// whose reply the next IN on that ComID fetches: bytes 10-11 the length of
// the data from byte 12 on.
//
//   1 VERIFY_COMID_VALID  state (12-15): 2 issued, 3 associated with a session
//   2 STACK_RESET         success word (12-15): 0; every session on the
//                         ComID ends and replies waiting on it are dropped

#include <cstring>

#include "security_command.h"

namespace drive_sim {

namespace {

enum : uint32_t { REQ_VERIFY_COMID_VALID = 1, REQ_STACK_RESET = 2 };
enum : uint32_t { COMID_ISSUED = 2, COMID_ASSOCIATED = 3 };

void put32(bytes &b, size_t at, uint32_t v)
{
    b[at] = (uint8_t)(v >> 24);
    b[at + 1] = (uint8_t)(v >> 16);
    b[at + 2] = (uint8_t)(v >> 8);
    b[at + 3] = (uint8_t)v;
}

bytes reply_head(uint16_t comid, uint32_t code, uint16_t avail)
{
    bytes r(12 + avail, 0);
    r[0] = (uint8_t)(comid >> 8);
    r[1] = (uint8_t)comid;
    put32(r, 4, code);
    r[10] = (uint8_t)(avail >> 8);
    r[11] = (uint8_t)avail;
    return r;
}

void stack_reset(command_ctx &c, uint16_t comid)
{
    auto &v = c.s().sessions;
    for (auto it = v.begin(); it != v.end();)
        it = it->comid == comid ? v.erase(it) : it + 1;
    c.s().responses.erase(comid);
    if (comid == c.desc.comid_base)
        c.s().faults_used["comIdBusy"] = 1;
}

} // namespace

void comid_request(command_ctx &c, uint16_t comid, const uint8_t *buf, size_t n)
{
    c.s().p2_responses.erase(comid);
    if (n < 8 || !c.valid_comid(comid) || (uint16_t)(buf[0] << 8 | buf[1]) != comid) {
        c.note("error", json_string("no request for one of the drive's ComIDs"));
        return;
    }
    uint32_t code = (uint32_t)buf[4] << 24 | (uint32_t)buf[5] << 16 | (uint32_t)buf[6] << 8 | buf[7];
    if (code == REQ_VERIFY_COMID_VALID) {
        bool busy = c.session_on(comid) != nullptr || (comid == c.desc.comid_base && c.stale_session());
        bytes r = reply_head(comid, code, 0x22);
        put32(r, 12, busy ? COMID_ASSOCIATED : COMID_ISSUED);
        c.s().p2_responses[comid] = r;
        c.note("request", json_string("VERIFY_COMID_VALID"));
        c.note("comIdState", json_integer(busy ? COMID_ASSOCIATED : COMID_ISSUED));
    } else if (code == REQ_STACK_RESET) {
        stack_reset(c, comid);
        c.s().p2_responses[comid] = reply_head(comid, code, 4);
        c.note("request", json_string("STACK_RESET"));
    } else {
        c.s().p2_responses[comid] = reply_head(comid, code, 0);
        c.note("request", json_integer(code));
    }
}

void comid_reply(command_ctx &c, uint16_t comid, uint8_t *buf, size_t n)
{
    memset(buf, 0, n);
    if (comid == 0) {
        if (n >= 4) {
            buf[0] = (uint8_t)(c.desc.comid_base >> 8);
            buf[1] = (uint8_t)c.desc.comid_base;
        }
        c.note("request", json_string("GET_COMID"));
        return;
    }
    if (n >= 2) {
        buf[0] = (uint8_t)(comid >> 8);
        buf[1] = (uint8_t)comid;
    }
    auto it = c.s().p2_responses.find(comid);
    if (it == c.s().p2_responses.end())
        return;
    memcpy(buf, it->second.data(), std::min(n, it->second.size()));
    c.s().p2_responses.erase(it);
}

} // namespace drive_sim
