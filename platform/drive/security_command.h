/*
 * One security command on a simulated drive: the drive's description, its
 * state locked for the command, and the transcript line that records it.
 * The protocol handlers (Level 0 discovery, ComID management, ComPackets
 * with the session manager and each family's methods) work on this.
 */
#ifndef SECURITY_COMMAND_H
#define SECURITY_COMMAND_H

#include <cstdint>
#include <string>
#include <vector>

#include <jansson.h>

#include "drive_desc.h"
#include "drive_state.h"
#include "tcg_stream.h"

namespace drive_sim {

struct command_ctx {
    const drive_desc &desc;
    locked_state &state;
    json_t *line; /* the transcript line, borrowed */

    drive_state &s() { return state.get(); }
    bool compact() const { return desc.faults.compact_atoms; }
    /* Whether ComID c is one of the drive's. */
    bool valid_comid(uint32_t c) const { return c >= desc.comid_base && c < (uint32_t)desc.comid_base + desc.comid_count; }
    /* Whether the comIdBusy switch's stale session still holds the base ComID. */
    bool stale_session();
    /* The open session on a ComID, or null. */
    session *session_on(uint16_t comid);
    void note(const char *key, json_t *value) { json_object_set_new(line, key, value); }
};

/* TCG method status codes. */
constexpr uint8_t ST_SUCCESS = 0x00;
constexpr uint8_t ST_NOT_AUTHORIZED = 0x01;
constexpr uint8_t ST_SP_BUSY = 0x03;
constexpr uint8_t ST_NO_SESSIONS_AVAILABLE = 0x07;
constexpr uint8_t ST_INVALID_PARAMETER = 0x0C;
constexpr uint8_t ST_AUTHORITY_LOCKED_OUT = 0x12;

/* A session open asked of the session manager (StartSession's parameters). */
struct start_request {
    uint16_t comid = 0;
    uint64_t hsn = 0;
    uid sp{};
    bool write = false;
    bool has_challenge = false;
    bytes challenge;
    bool has_authority = false;
    uid authority{};
};

/* What a method call answers: its status, its results (between the list tokens), and whether the session ends. */
struct method_reply {
    uint8_t status = ST_SUCCESS;
    std::vector<uint8_t> results;
    bool end_session = false;
};

/*
 * Checks a credential against the authority's C_PIN: 0 accepted, 1 refused
 * (a failed try counted), 18 when the tries are used up (tryLimit).
 */
uint8_t check_credential(command_ctx &c, const std::string &authority, const bytes &challenge);

/*
 * Whether a session may open on a ComID: SP_BUSY or NO_SESSIONS_AVAILABLE
 * while the drive's fault switches say so (each open uses one up), or while
 * a session (a stale one included) holds the ComID; else 0.
 */
uint8_t session_room(command_ctx &c, uint16_t comid);

/* The families' session opens (status; the new session in out) and methods. */
uint8_t opal_start_session(command_ctx &c, const start_request &r, session &out);
void opal_method(command_ctx &c, session &s, const method_call &call, method_reply &reply);
uint8_t enterprise_start_session(command_ctx &c, const start_request &r, session &out);
void enterprise_method(command_ctx &c, session &s, const method_call &call, method_reply &reply);

/* Level 0 discovery data into buf (n bytes). */
void level0_discovery(command_ctx &c, uint8_t *buf, size_t n);

/* Protocol 2 (ComID management): an OUT's request and an IN's reply. */
void comid_request(command_ctx &c, uint16_t comid, const uint8_t *buf, size_t n);
void comid_reply(command_ctx &c, uint16_t comid, uint8_t *buf, size_t n);

/* Protocol 1 ComPackets on a ComID: an OUT and the IN that fetches its reply. */
void compacket_out(command_ctx &c, uint16_t comid, const uint8_t *buf, size_t n);
void compacket_in(command_ctx &c, uint16_t comid, uint8_t *buf, size_t n);

} // namespace drive_sim

#endif
