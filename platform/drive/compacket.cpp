// ComPackets on a drive's ComIDs (TCG Core, packet layout): an OUT carries
// one ComPacket with one Packet and one data SubPacket; the reply waits in
// the drive's state until an IN on the same ComID fetches it.
//
//   ComPacket header  0-19   ComID at 4, Length at 16
//   Packet header    20-43   TSN at 20, HSN at 24, SeqNumber at 28, Length at 40
//   SubPacket header 44-55   Length at 52 (token bytes, unpadded)
//   tokens           56-
//
// A Packet addressed to TSN 0 and HSN 0 goes to the session manager
// (StartSession); any other to the session it names on that ComID, and a
// Packet for a session that does not exist is dropped without reply, as a
// TPer does. The families answer the methods (opal_ssc.cpp,
// enterprise_ssc.cpp).

#include <cstring>

#include "security_command.h"
#include "tcg_uids.h"

namespace drive_sim {

namespace {

// Each byte is widened to 32 bits before its shift; a byte of 0x80 or more promoted to int and
// shifted by 24 would run into the sign bit.
uint32_t be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

void put32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

// The lengths stand in the order ComPacket, Packet, SubPacket, from the outermost inwards. parse
// relies on that order when it checks one against the next, and compacket_out notes them in it.
struct compacket {
    uint16_t comid = 0;
    uint32_t tsn = 0, hsn = 0;
    uint32_t lengths[3] = {0, 0, 0};
    std::vector<token> tokens;
};

// Checks the three lengths against each other and the buffer.
bool parse(const uint8_t *b, size_t n, compacket &out, const char *&why)
{
    why = "malformed ComPacket";
    if (n < 56)
        return false;
    out.comid = (uint16_t)(b[4] << 8 | b[5]);
    out.lengths[0] = be32(b + 16);
    out.tsn = be32(b + 20);
    out.hsn = be32(b + 24);
    out.lengths[1] = be32(b + 40);
    out.lengths[2] = be32(b + 52);
    // Each length must leave room for the headers inside it: 36 is the Packet header (24) plus the
    // SubPacket header (12). The order of the tests matters because the arithmetic is unsigned: n
    // is at least 56 here, and the lower bounds come before the subtractions of 24 and 12, so none
    // of them wraps. With n = 512 the ComPacket length may reach 492, the Packet length 468 and
    // the token length 456.
    if (out.lengths[0] < 36 || out.lengths[0] > n - 20 || out.lengths[1] < 12 || out.lengths[1] > out.lengths[0] - 24 ||
        out.lengths[2] > out.lengths[1] - 12)
        return false;
    if (!read_tokens(b + 56, out.lengths[2], out.tokens)) {
        why = "malformed token stream";
        return false;
    }
    return true;
}

bytes build(uint16_t comid, uint32_t tsn, uint32_t hsn, const std::vector<uint8_t> &tokens)
{
    // Tokens are padded with zeros to a multiple of four. The outer two lengths count the padding,
    // the SubPacket length does not: 5 token bytes pad to 8, which gives a buffer of 64 bytes and
    // the lengths 44, 20 and 5. The token list must not be empty, since out[56] has to exist for
    // the copy.
    size_t padded = (tokens.size() + 3) / 4 * 4;
    bytes out(56 + padded, 0);
    out[4] = (uint8_t)(comid >> 8);
    out[5] = (uint8_t)comid;
    put32(&out[16], (uint32_t)(24 + 12 + padded));
    put32(&out[20], tsn);
    put32(&out[24], hsn);
    put32(&out[40], (uint32_t)(12 + padded));
    put32(&out[52], (uint32_t)tokens.size());
    memcpy(&out[56], tokens.data(), tokens.size());
    return out;
}

json_t *uid_json(const uid &u)
{
    return json_string(uid_hex(u).c_str());
}

// StartSession's parameters: HSN, SPID, Write, then named HostChallenge (0)
// and HostSigningAuthority (3); other named parameters are accepted and
// ignored.
bool start_params(const method_call &call, start_request &r)
{
    const auto &p = call.params;
    // The HSN must fit 32 bits because session_manager narrows it for the session and for the
    // SyncSession reply. On false, r may be filled in part, and session_manager then starts
    // nothing with it.
    if (p.size() < 3 || !p[0].as_uint(r.hsn) || r.hsn > 0xffffffffULL || !p[1].as_uid(r.sp))
        return false;
    uint64_t w;
    if (!p[2].as_uint(w) || w > 1)
        return false;
    r.write = w == 1;
    for (size_t i = 3; i < p.size(); i++) {
        uint64_t name;
        if (p[i].kind != value::named || !p[i].name().as_uint(name))
            return false;
        if (name == 0) {
            if (!p[i].val().as_bytes(r.challenge))
                return false;
            r.has_challenge = true;
        } else if (name == 3) {
            if (!p[i].val().as_uid(r.authority))
                return false;
            r.has_authority = true;
        }
    }
    return true;
}

// The session manager: StartSession answered with SyncSession.
bytes session_manager(command_ctx &c, const compacket &cp)
{
    method_call call;
    token_writer w(c.compact());
    // Stays in force unless a family's start function replaces it, so a call that is no
    // StartSession, or one with bad parameters, is still answered with a SyncSession carrying this
    // status and an empty parameter list.
    uint8_t status = ST_INVALID_PARAMETER;
    session opened;
    start_request r;
    r.comid = cp.comid;
    bool is_start = read_call(cp.tokens, call) && call.invoking == uids::session_manager &&
                    call.method == uids::start_session;
    c.note("object", uid_json(uids::session_manager));
    c.note("method", json_string(is_start ? "StartSession" : uids::method_name(call.method)));
    if (is_start && start_params(call, r)) {
        if (c.desc.fam == family::opal2)
            status = opal_start_session(c, r, opened);
        else if (c.desc.fam == family::enterprise)
            status = enterprise_start_session(c, r, opened);
    }
    w.control(TOK_CALL).uid8(uids::session_manager).uid8(uids::sync_session).control(TOK_START_LIST);
    if (status == ST_SUCCESS) {
        opened.comid = cp.comid;
        opened.hsn = (uint32_t)r.hsn;
        // The number comes from a counter in the drive's state that advances with each opened
        // session: at 5, a drive with compact atoms hands out 5, another one 0x1005.
        opened.tsn = c.compact() ? c.s().next_tsn : 0x1000 + c.s().next_tsn;
        c.s().next_tsn++;
        c.s().sessions.push_back(opened);
        w.uint(opened.hsn, 4).uint(opened.tsn, 4);
        c.note("newTsn", json_integer(opened.tsn));
    }
    w.control(TOK_END_LIST).status_list(status);
    c.note("status", json_integer(status));
    // SyncSession itself travels under TSN 0 and HSN 0, as the request did; the host learns the
    // new numbers from the tokens.
    return build(cp.comid, 0, 0, w.out());
}

// Removes the one session that matches ComID and TSN; nothing happens when there is none. Erasing
// moves the later sessions down, so references into the list no longer name the same session
// afterwards.
void end_session(command_ctx &c, const session &s)
{
    auto &v = c.s().sessions;
    for (auto it = v.begin(); it != v.end(); ++it)
        if (it->comid == s.comid && it->tsn == s.tsn) {
            v.erase(it);
            return;
        }
}

// A Packet of an open session: end of session, or one method call.
bytes in_session(command_ctx &c, session &s, const compacket &cp)
{
    if (!cp.tokens.empty() && cp.tokens[0].is_control && cp.tokens[0].control == TOK_END_OF_SESSION) {
        c.note("method", json_string("EndOfSession"));
        c.note("status", json_integer(0));
        // s is an element of the session list that end_session erases; the reply still needs its
        // TSN and HSN, hence the copy.
        session copy = s;
        end_session(c, copy);
        return build(cp.comid, copy.tsn, copy.hsn, token_writer(false).control(TOK_END_OF_SESSION).out());
    }
    method_call call;
    method_reply reply;
    if (!read_call(cp.tokens, call)) {
        reply.status = ST_INVALID_PARAMETER;
        c.note("error", json_string("not a method call"));
    } else {
        c.note("object", uid_json(call.invoking));
        c.note("method", json_string(uids::method_name(call.method)));
        if (c.desc.fam == family::opal2)
            opal_method(c, s, call, reply);
        else
            enterprise_method(c, s, call, reply);
    }
    c.note("status", json_integer(reply.status));
    token_writer w(c.compact());
    w.control(TOK_START_LIST);
    // The reply is joined from three pieces because the family delivers its results already
    // encoded: start of list, the result bytes, then end of list and status.
    std::vector<uint8_t> tokens = w.out();
    tokens.insert(tokens.end(), reply.results.begin(), reply.results.end());
    token_writer tail(c.compact());
    tail.control(TOK_END_LIST).status_list(reply.status);
    tokens.insert(tokens.end(), tail.out().begin(), tail.out().end());
    session copy = s;
    // The session goes only after the method has run, and the reply still bears its numbers, taken
    // from the copy.
    if (reply.end_session)
        end_session(c, copy);
    return build(cp.comid, copy.tsn, copy.hsn, tokens);
}

} // namespace

bool command_ctx::stale_session()
{
    // With the comIdBusy switch on, the drive acts as if a forgotten session held its ComID. That
    // lasts until stack_reset in comid_mgmt.cpp sets the counter for the base ComID; callers
    // therefore pair this test with comid_base.
    return desc.faults.comid_busy && s().faults_used["comIdBusy"] == 0;
}

// The pointer leads into the session vector, so it must not be kept across anything that opens or
// ends a session.
session *command_ctx::session_on(uint16_t comid)
{
    for (auto &se : s().sessions)
        if (se.comid == comid)
            return &se;
    return nullptr;
}

void compacket_out(command_ctx &c, uint16_t comid, const uint8_t *buf, size_t n)
{
    compacket cp;
    const char *why;
    // A new OUT discards a reply nobody fetched, even if the new packet then proves malformed. An
    // IN after such a packet finds no reply instead of an outdated one.
    c.s().responses.erase(comid);
    if (!parse(buf, n, cp, why) || cp.comid != comid) {
        c.note("error", json_string(cp.comid != comid ? "ComID of the ComPacket differs from the CDB's" : why));
        return;
    }
    c.note("lengths", json_pack("[I,I,I]", (json_int_t)cp.lengths[0], (json_int_t)cp.lengths[1],
                                (json_int_t)cp.lengths[2]));
    c.note("tsn", json_integer(cp.tsn));
    c.note("hsn", json_integer(cp.hsn));
    if (c.desc.fam != family::opal2 && c.desc.fam != family::enterprise) {
        c.note("error", json_string("no session manager"));
        return;
    }
    if (cp.tsn == 0 && cp.hsn == 0) {
        c.s().responses[comid] = session_manager(c, cp);
        return;
    }
    // All three of ComID, TSN and HSN must match. The return right after in_session is needed: it
    // may have erased an element of the vector this loop walks.
    for (auto &s : c.s().sessions)
        if (s.comid == comid && s.tsn == cp.tsn && s.hsn == cp.hsn) {
            c.s().responses[comid] = in_session(c, s, cp);
            return;
        }
    c.note("error", json_string("no such session"));
}

void compacket_in(command_ctx &c, uint16_t comid, uint8_t *buf, size_t n)
{
    // With no reply waiting, the host gets a ComPacket header with its ComID and all lengths zero.
    memset(buf, 0, n);
    if (n >= 6) {
        buf[4] = (uint8_t)(comid >> 8);
        buf[5] = (uint8_t)comid;
    }
    auto it = c.s().responses.find(comid);
    if (it == c.s().responses.end()) {
        c.note("lengths", json_pack("[i,i,i]", 0, 0, 0));
        return;
    }
    const bytes &r = it->second;
    // The reply stays stored, so the host can ask again with a larger buffer. A reply of 600 bytes
    // meeting a buffer of 512 puts 600 into both fields and leaves the lengths zero.
    if (r.size() > n) {
        // Too small a buffer: say how much is waiting (OutstandingData, MinTransfer).
        if (n >= 20) {
            put32(buf + 8, (uint32_t)r.size());
            put32(buf + 12, (uint32_t)r.size());
        }
        c.note("outstanding", json_integer((json_int_t)r.size()));
        return;
    }
    memcpy(buf, r.data(), r.size());
    c.note("lengths", json_pack("[I,I,I]", (json_int_t)be32(&r[16]), (json_int_t)be32(&r[40]),
                                (json_int_t)be32(&r[52])));
    c.note("tsn", json_integer(be32(&r[20])));
    c.note("hsn", json_integer(be32(&r[24])));
    // A reply is delivered once. r refers into this entry, so the erase has to come after the last
    // note that reads it.
    c.s().responses.erase(it);
}

// Tells whether a session may start on the ComID. The fault switches are asked before the real
// state, spBusy first, so it wins when both would fire.
uint8_t session_room(command_ctx &c, uint16_t comid)
{
    if (c.state.use_fault("spBusy", c.desc.faults.sp_busy))
        return ST_SP_BUSY;
    if (c.state.use_fault("noSessions", c.desc.faults.no_sessions))
        return ST_NO_SESSIONS_AVAILABLE;
    if (c.session_on(comid) != nullptr || (comid == c.desc.comid_base && c.stale_session()))
        return ST_NO_SESSIONS_AVAILABLE;
    return ST_SUCCESS;
}

uint8_t check_credential(command_ctx &c, const std::string &authority, const bytes &challenge)
{
    uint32_t limit = c.desc.faults.try_limit;
    uint32_t &tries = c.s().tries[authority];
    // The limit is tested before the PIN: with a limit of 3, three wrong attempts answer not
    // authorized and the fourth is locked out even with the right PIN. A limit of 0 turns this
    // off. A success below the limit sets the count back to 0, and an authority without a stored
    // PIN counts as a wrong attempt.
    if (limit != 0 && tries >= limit)
        return ST_AUTHORITY_LOCKED_OUT;
    auto pin = c.s().cpin.find(authority);
    if (pin != c.s().cpin.end() && pin->second == challenge) {
        tries = 0;
        return ST_SUCCESS;
    }
    tries++;
    return ST_NOT_AUTHORIZED;
}

} // namespace drive_sim
