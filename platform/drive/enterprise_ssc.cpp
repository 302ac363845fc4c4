// The Enterprise SSC model: the Admin SP and the Enterprise Locking SP.
// Sessions open as Anybody; an authority proves itself with Authenticate
// inside the session (a boolean result). Columns are named by text.
//
//   Admin SP           C_PIN_MSID: Get of "PIN" by anyone
//   Locking SP         ThisSP: Authenticate of BandMaster0 and EraseMaster
//                      C_PIN_BandMaster0: Set of "PIN" (BandMaster0)
//                      Band0 (the global range): Get of every column, Set
//                      of the lock columns (BandMaster0); Erase (EraseMaster):
//                      a new media key, locking back to its defaults and
//                      BandMaster0's PIN back to the MSID; EraseMaster keeps
//                      the MSID as its credential.
//
// The replies put the values where a fixed-payload host reads them: a Get
// result is three lists deep, so C_PIN_MSID's PIN starts at byte 66; Band0's
// columns come in table order with RangeStart and RangeLength written as a
// tiny atom when zero (else as an 8-byte atom), which puts RangeStart's
// value at 127, RangeLength's at 142 and the two lock-enabled values at
// 161 + k and 182 + k (k = 0 for the global band).

#include "security_command.h"
#include "tcg_uids.h"

namespace drive_sim {

namespace {

using namespace uids;

bool locking(const session &s)
{
    return s.sp == "EnterpriseLocking";
}

bool proven(const session &s, const char *who)
{
    for (const auto &a : s.authenticated)
        if (a == who)
            return true;
    return false;
}

// The authority an Authenticate or StartSession names, in the Locking SP.
const char *authority_name(const uid &u)
{
    return u == band_master0 ? "BandMaster0" : u == erase_master ? "EraseMaster" : nullptr;
}

uint8_t ent_authenticate_method(command_ctx &c, session &s, const method_call &call, token_writer &w)
{
    const auto &p = call.params;
    uid who;
    bytes challenge;
    if (!locking(s) || call.invoking != this_sp || p.size() != 2 || !p[0].as_uid(who) ||
        p[1].kind != value::named || !p[1].name().is_text("Challenge") || !p[1].val().as_bytes(challenge))
        return ST_INVALID_PARAMETER;
    const char *name = authority_name(who);
    if (name == nullptr)
        return ST_INVALID_PARAMETER;
    uint8_t st = check_credential(c, name, challenge);
    if (st == ST_AUTHORITY_LOCKED_OUT)
        return st;
    if (st == ST_SUCCESS && !proven(s, name))
        s.authenticated.push_back(name);
    c.note("authority", json_string(name));
    w.boolean(st == ST_SUCCESS);
    return ST_SUCCESS;
}

void named_text(token_writer &w, const char *name, const char *v)
{
    w.control(TOK_START_NAME).text(name).text(v).control(TOK_END_NAME);
}

void named_uint(token_writer &w, const char *name, uint64_t v)
{
    w.control(TOK_START_NAME).text(name);
    if (v == 0)
        w.uint(0);
    else
        w.uint(v, 8);
    w.control(TOK_END_NAME);
}

void named_bool(token_writer &w, const char *name, bool v)
{
    w.control(TOK_START_NAME).text(name).boolean(v).control(TOK_END_NAME);
}

// A Get's column range by name; an empty Cellblock is every column.
bool get_range(const method_call &call, bool &pin_only)
{
    pin_only = false;
    if (call.params.size() != 1 || call.params[0].kind != value::list)
        return false;
    for (const auto &v : call.params[0].items) {
        if (v.kind != value::named || !(v.name().is_text("startColumn") || v.name().is_text("endColumn")))
            return false;
        if (!v.val().is_text("PIN"))
            return false;
        pin_only = true;
    }
    return true;
}

uint8_t ent_get_method(command_ctx &c, session &s, const method_call &call, token_writer &w)
{
    bool pin_only;
    if (!get_range(call, pin_only))
        return ST_INVALID_PARAMETER;
    w.control(TOK_START_LIST).control(TOK_START_LIST);
    if (call.invoking == c_pin_msid && !locking(s)) {
        w.control(TOK_START_NAME).text("PIN").bytes(c.s().cpin["MSID"]).control(TOK_END_NAME);
    } else if (call.invoking == locking_global_range && locking(s) && !pin_only) {
        if (!proven(s, "BandMaster0"))
            return ST_NOT_AUTHORIZED;
        const range_state &r = c.s().range;
        w.control(TOK_START_NAME).text("UID").uid8(locking_global_range).control(TOK_END_NAME);
        named_text(w, "Name", "Band0");
        named_text(w, "CommonName", "Locking Band 0");
        named_uint(w, "RangeStart", 0);
        named_uint(w, "RangeLength", 0);
        named_bool(w, "ReadLockEnabled", r.read_lock_enabled);
        named_bool(w, "WriteLockEnabled", r.write_lock_enabled);
        named_bool(w, "ReadLocked", r.read_locked);
        named_bool(w, "WriteLocked", r.write_locked);
        w.control(TOK_START_NAME).text("LockOnReset").control(TOK_START_LIST);
        for (uint32_t t : r.lock_on_reset)
            w.uint(t);
        w.control(TOK_END_LIST).control(TOK_END_NAME);
    } else {
        return ST_INVALID_PARAMETER;
    }
    w.control(TOK_END_LIST).control(TOK_END_LIST);
    return ST_SUCCESS;
}

// Set's parameters: [ [], [ [ "column" = value, ... ] ] ].
bool set_values(const method_call &call, const std::vector<value> *&cols)
{
    const auto &p = call.params;
    if (p.size() != 2 || p[0].kind != value::list || !p[0].items.empty() || p[1].kind != value::list ||
        p[1].items.size() != 1 || p[1].items[0].kind != value::list)
        return false;
    cols = &p[1].items[0].items;
    for (const auto &v : *cols)
        if (v.kind != value::named || v.name().kind != value::atom || !v.name().is_bytes)
            return false;
    return true;
}

uint8_t ent_set_method(command_ctx &c, session &s, const method_call &call)
{
    const std::vector<value> *cols;
    if (!locking(s) || !set_values(call, cols) || cols->empty())
        return ST_INVALID_PARAMETER;
    if (!s.write || !proven(s, "BandMaster0"))
        return ST_NOT_AUTHORIZED;
    if (call.invoking == c_pin_band_master0) {
        bytes pin;
        if (cols->size() != 1 || !(*cols)[0].name().is_text("PIN") || !(*cols)[0].val().as_bytes(pin) ||
            pin.size() > 32)
            return ST_INVALID_PARAMETER;
        c.s().cpin["BandMaster0"] = pin;
        return ST_SUCCESS;
    }
    if (call.invoking != locking_global_range)
        return ST_INVALID_PARAMETER;
    range_state r = c.s().range;
    for (const auto &v : *cols) {
        uint64_t b;
        if (!v.val().as_uint(b) || b > 1)
            return ST_INVALID_PARAMETER;
        if (v.name().is_text("ReadLockEnabled"))
            r.read_lock_enabled = b == 1;
        else if (v.name().is_text("WriteLockEnabled"))
            r.write_lock_enabled = b == 1;
        else if (v.name().is_text("ReadLocked"))
            r.read_locked = b == 1;
        else if (v.name().is_text("WriteLocked"))
            r.write_locked = b == 1;
        else
            return ST_INVALID_PARAMETER;
    }
    c.s().range = r;
    return ST_SUCCESS;
}

uint8_t ent_erase_method(command_ctx &c, session &s, const method_call &call)
{
    if (!locking(s) || call.invoking != locking_global_range || !call.params.empty())
        return ST_INVALID_PARAMETER;
    if (!s.write || !proven(s, "EraseMaster"))
        return ST_NOT_AUTHORIZED;
    c.s().key_generation++;
    c.s().range = range_state();
    c.s().cpin["BandMaster0"] = c.s().cpin["MSID"];
    c.s().tries["BandMaster0"] = 0;
    return ST_SUCCESS;
}

} // namespace

uint8_t enterprise_start_session(command_ctx &c, const start_request &r, session &out)
{
    uint8_t busy = session_room(c, r.comid);
    if (busy != ST_SUCCESS)
        return busy;
    if (r.sp == admin_sp)
        out.sp = "Admin";
    else if (r.sp == enterprise_locking_sp)
        out.sp = "EnterpriseLocking";
    else
        return ST_INVALID_PARAMETER;
    out.authority = "Anybody";
    out.write = r.write;
    if (r.has_authority && r.authority != anybody) {
        const char *name = out.sp == "EnterpriseLocking" ? authority_name(r.authority) : nullptr;
        if (name == nullptr)
            return ST_INVALID_PARAMETER;
        if (!r.has_challenge)
            return ST_NOT_AUTHORIZED;
        uint8_t st = check_credential(c, name, r.challenge);
        if (st != ST_SUCCESS)
            return st;
        out.authority = name;
        out.authenticated.push_back(name);
    }
    c.note("sp", json_string(out.sp.c_str()));
    return ST_SUCCESS;
}

void enterprise_method(command_ctx &c, session &s, const method_call &call, method_reply &reply)
{
    token_writer w(c.compact());
    if (call.method == ent_authenticate)
        reply.status = ent_authenticate_method(c, s, call, w);
    else if (call.method == ent_get)
        reply.status = ent_get_method(c, s, call, w);
    else if (call.method == ent_set)
        reply.status = ent_set_method(c, s, call);
    else if (call.method == ent_erase)
        reply.status = ent_erase_method(c, s, call);
    else
        reply.status = ST_INVALID_PARAMETER;
    if (reply.status == ST_SUCCESS)
        reply.results = w.out();
}

} // namespace drive_sim
