// The Opal SSC 2.0 model: the Admin SP and the Locking SP with the objects
// and access control that the host's operations touch.
//
//   Admin SP    C_PIN_MSID (anyone reads its PIN), C_PIN_SID (SID sets it),
//               the Locking SP object (SID activates it: Admin1 gets SID's
//               PIN) and the Admin SP object (SID or PSID revert the TPer).
//   Locking SP  C_PIN_Admin1, C_PIN_User1, Authority User1 (Enabled),
//               ACE_DataStore_Get_All / _Set_All (BooleanExpr), the DataStore
//               table, Locking_GlobalRange (columns 0 to 10) and its media
//               key (GenKey), ThisSP (RevertSP); Admin1 may use all of them,
//               User1 its own PIN and the DataStore as the ACEs allow.
//
// A refused credential or access answers NOT_AUTHORIZED; an object or
// method the model does not have, or malformed parameters, answer
// INVALID_PARAMETER. Every erase (GenKey, a RevertSP that does not keep the
// key, a Revert) bumps the key generation.

#include <algorithm>

#include "security_command.h"
#include "tcg_uids.h"

namespace drive_sim {

namespace {

using namespace uids;

// Columns of the tables used.
enum : uint64_t {
    // A column number has a meaning only together with the object it is used on: 3 is the PIN of a
    // C_PIN, the BooleanExpr of an ACE and the start of a range, and 5 is Enabled for an authority
    // but ReadLockEnabled for a range.
    COL_UID = 0,
    COL_NAME = 1,
    COL_PIN = 3,        // C_PIN
    COL_ENABLED = 5,    // Authority
    COL_BOOLEAN_EXPR = 3, // ACE
    COL_RANGE_START = 3,
    COL_RANGE_LENGTH = 4,
    COL_READ_LOCK_ENABLED = 5,
    COL_WRITE_LOCK_ENABLED = 6,
    COL_READ_LOCKED = 7,
    COL_WRITE_LOCKED = 8,
    COL_LOCK_ON_RESET = 9,
    COL_ACTIVE_KEY = 10,
};

// Cellblock names of Get.
enum : uint64_t { CB_START_ROW = 1, CB_END_ROW = 2, CB_START_COLUMN = 3, CB_END_COLUMN = 4 };

// The SP and authority of a session are plain strings that opal_start_session fills in; these
// tests, the ACE lists and the keys of cpin must all use the same spelling.
bool is_admin_sp(const session &s) { return s.sp == "Admin"; }
bool is_locking_sp(const session &s) { return s.sp == "Locking"; }
bool is_admin1(const session &s) { return is_locking_sp(s) && s.authority == "Admin1"; }

// Whether the session's authority is one of an ACE's ("Admins" holds Admin1).
bool ace_allows(const session &s, const std::vector<std::string> &ace)
{
    for (const auto &a : ace)
        if (a == s.authority || (a == "Admins" && s.authority == "Admin1"))
            return true;
    // An empty ACE ends here for every session, Admin1's included.
    return false;
}

// The Locking SP back to its original factory state (Manufactured-Inactive).
void reset_locking_sp(drive_state &st, bool keep_key)
{
    // SID's PIN and the counts in tries are not touched here; opal_revert resets those itself
    // after this call.
    st.locking_active = false;
    st.cpin["Admin1"] = bytes();
    st.cpin["User1"] = bytes();
    st.user1_enabled = false;
    st.range = range_state();
    st.data_store.assign(data_store_size, 0);
    // With only Admins listed, User1 has no access to the DataStore until Admin1 sets the ACEs
    // again.
    st.data_store_get_ace = {"Admins"};
    st.data_store_set_ace = {"Admins"};
    // The key generation is a counter, so an erase shows as a step up and is not undone by the
    // reset of the other fields.
    if (!keep_key)
        st.key_generation++;
}

// A named value list of a Set: [ column = value, ... ] under Values (1).
bool set_values(const method_call &call, const value *&values, const value *&where)
{
    // Both results point into the call's own parameters and must not outlive it. They are cleared
    // first so that a null where afterwards means that the host sent no Where.
    values = where = nullptr;
    for (const auto &p : call.params) {
        uint64_t name;
        if (p.kind != value::named || !p.name().as_uint(name))
            return false;
        if (name == 0)
            where = &p.val();
        else if (name == 1)
            values = &p.val();
        else
            return false;
    }
    // Where may be absent, Values may not.
    return values != nullptr;
}

// The (column, value) pairs of a row's Values list.
bool columns(const value &values, std::vector<std::pair<uint64_t, const value *>> &out)
{
    // The pairs point into the given list and keep its order and its duplicates. An empty list
    // succeeds with no pairs, so a caller that needs a column must check for that itself.
    if (values.kind != value::list)
        return false;
    for (const auto &v : values.items) {
        uint64_t col;
        if (v.kind != value::named || !v.name().as_uint(col))
            return false;
        out.emplace_back(col, &v.val());
    }
    return true;
}

bool boolean_of(const value &v, bool &out)
{
    // Only the integers 0 and 1 pass; a 2 is refused rather than taken as true, and out is left as
    // it was.
    uint64_t n;
    if (!v.as_uint(n) || n > 1)
        return false;
    out = n == 1;
    return true;
}

// A C_PIN's new PIN: a byte string of up to 32 bytes.
uint8_t set_pin(command_ctx &c, const std::vector<std::pair<uint64_t, const value *>> &cols, const char *who)
{
    // The PIN is collected in a local and stored after every column has passed, so a refused Set
    // leaves the old PIN in force.
    bytes pin;
    for (const auto &[col, v] : cols)
        if (col != COL_PIN || !v->as_bytes(pin) || pin.size() > 32)
            return ST_INVALID_PARAMETER;
    // Without this test an empty list would skip the loop and store the empty local as the new
    // PIN.
    if (cols.empty())
        return ST_INVALID_PARAMETER;
    c.s().cpin[who] = pin;
    // The count of tries belongs to the old PIN, so it starts again from zero with the new one.
    c.s().tries[who] = 0;
    return ST_SUCCESS;
}

// The authorities of a BooleanExpr: [ Authority_object_ref = <uid>, ... ].
bool ace_authorities(const value &expr, std::vector<std::string> &out)
{
    // Authorities are appended to out, so the caller passes an empty list. For example, User1,
    // Admin1 and an Or operator give {"User1", "Admin1"}; an empty expression succeeds and gives a
    // list that admits nobody.
    if (expr.kind != value::list)
        return false;
    for (const auto &v : expr.items) {
        bytes half;
        uid who;
        // The name is a four-byte half UID telling an operator from an authority reference. The
        // length must be checked before the comparisons below, which read as many bytes of the
        // constant as half holds.
        if (v.kind != value::named || !v.name().as_bytes(half) || half.size() != 4)
            return false;
        if (std::equal(half.begin(), half.end(), boolean_ace))
            continue; // And / Or: every listed authority is allowed
        if (!std::equal(half.begin(), half.end(), authority_object_ref) || !v.val().as_uid(who))
            return false;
        if (who == admins)
            out.push_back("Admins");
        else if (who == admin1)
            out.push_back("Admin1");
        else if (who == user1)
            out.push_back("User1");
        else if (who == anybody)
            out.push_back("Anybody");
        else
            return false;
    }
    return true;
}

// Sets columns 5 to 9 of the global range, all or none: the changes go to a copy that replaces the
// stored range after the last column has passed. With ReadLocked = 1 followed by a LockOnReset of
// [4], the 4 is refused and ReadLocked keeps its old value.
uint8_t set_range(command_ctx &c, const std::vector<std::pair<uint64_t, const value *>> &cols)
{
    range_state r = c.s().range;
    for (const auto &[col, v] : cols) {
        bool b = false;
        switch (col) {
        case COL_READ_LOCK_ENABLED:
        case COL_WRITE_LOCK_ENABLED:
        case COL_READ_LOCKED:
        case COL_WRITE_LOCKED:
            if (!boolean_of(*v, b))
                return ST_INVALID_PARAMETER;
            (col == COL_READ_LOCK_ENABLED    ? r.read_lock_enabled
             : col == COL_WRITE_LOCK_ENABLED ? r.write_lock_enabled
             : col == COL_READ_LOCKED        ? r.read_locked
                                             : r.write_locked) = b;
            break;
        case COL_LOCK_ON_RESET:
            if (v->kind != value::list)
                return ST_INVALID_PARAMETER;
            // The new list replaces the old one instead of adding to it, so an empty list leaves
            // no reset types.
            r.lock_on_reset.clear();
            for (const auto &t : v->items) {
                uint64_t n;
                if (!t.as_uint(n) || n > 3)
                    return ST_INVALID_PARAMETER;
                r.lock_on_reset.push_back((uint32_t)n);
            }
            break;
        // The range's start, length and active key can be read through range_columns but not set,
        // so they end here with the unknown columns.
        default:
            return ST_INVALID_PARAMETER;
        }
    }
    c.s().range = r;
    return ST_SUCCESS;
}

// Handles Set for every object. The order of the checks decides the answer: a read-only session is
// refused before its parameters are looked at, and malformed parameters are reported before the
// object or the authority is.
uint8_t opal_set(command_ctx &c, session &s, const method_call &call)
{
    const value *values, *where;
    std::vector<std::pair<uint64_t, const value *>> cols;
    if (!s.write)
        return ST_NOT_AUTHORIZED;
    if (!set_values(call, values, where))
        return ST_INVALID_PARAMETER;
    const uid &obj = call.invoking;
    // The DataStore must be handled before columns() is called, because its Values is a byte
    // string and not a list, and its Where is a byte offset, 0 when absent.
    if (obj == data_store) {
        uint64_t at = 0;
        bytes data;
        if (!is_locking_sp(s))
            return ST_INVALID_PARAMETER;
        if (!ace_allows(s, c.s().data_store_set_ace))
            return ST_NOT_AUTHORIZED;
        // The offset is compared with the size first so that the unsigned subtraction cannot wrap.
        // At two bytes before the end, 2 bytes fit and 3 are refused; nothing is written in part.
        if ((where != nullptr && !where->as_uint(at)) || !values->as_bytes(data) || at > data_store_size ||
            data.size() > data_store_size - at)
            return ST_INVALID_PARAMETER;
        std::copy(data.begin(), data.end(), c.s().data_store.begin() + (long)at);
        return ST_SUCCESS;
    }
    // Only the DataStore takes a Where; the other objects are single rows named by their UID.
    if (where != nullptr || !columns(*values, cols))
        return ST_INVALID_PARAMETER;
    if (obj == c_pin_sid && is_admin_sp(s))
        return s.authority == "SID" ? set_pin(c, cols, "SID") : ST_NOT_AUTHORIZED;
    // C_PIN_SID is the one object that can be set in the Admin SP, so whatever else was asked for
    // there ends here.
    if (!is_locking_sp(s))
        return ST_INVALID_PARAMETER;
    if (obj == c_pin_admin1)
        return is_admin1(s) ? set_pin(c, cols, "Admin1") : ST_NOT_AUTHORIZED;
    if (obj == c_pin_user1)
        return is_admin1(s) || s.authority == "User1" ? set_pin(c, cols, "User1") : ST_NOT_AUTHORIZED;
    // Anyone but Admin1 stops here, with NOT_AUTHORIZED for an object that Admin1 could set and
    // INVALID_PARAMETER for one the model lacks. The branches below rely on this and do not check
    // the authority again; a new object there must be added to this list too.
    if (!is_admin1(s))
        return obj == user1 || obj == ace_data_store_get_all || obj == ace_data_store_set_all ||
                       obj == locking_global_range
                   ? ST_NOT_AUTHORIZED
                   : ST_INVALID_PARAMETER;
    if (obj == user1) {
        bool enabled;
        if (cols.size() != 1 || cols[0].first != COL_ENABLED || !boolean_of(*cols[0].second, enabled))
            return ST_INVALID_PARAMETER;
        c.s().user1_enabled = enabled;
        return ST_SUCCESS;
    }
    // The new list replaces the whole ACE. This right hangs on being Admin1 and not on the ACE
    // itself, so Admin1 can still repair an ACE that shuts it out of the DataStore.
    if (obj == ace_data_store_get_all || obj == ace_data_store_set_all) {
        std::vector<std::string> who;
        if (cols.size() != 1 || cols[0].first != COL_BOOLEAN_EXPR || !ace_authorities(*cols[0].second, who))
            return ST_INVALID_PARAMETER;
        (obj == ace_data_store_get_all ? c.s().data_store_get_ace : c.s().data_store_set_ace) = who;
        return ST_SUCCESS;
    }
    if (obj == locking_global_range)
        return set_range(c, cols);
    return ST_INVALID_PARAMETER;
}

// The Cellblock of a Get: the column range, and the row range for a byte table.
bool cellblock(const method_call &call, uint64_t &first, uint64_t &last, uint64_t &row0, uint64_t &row1)
{
    // Bounds that the host leaves out stay wide open, so an empty Cellblock selects everything,
    // while StartColumn = 3 with EndColumn = 3 selects column 3 alone. A repeated name takes its
    // last value.
    first = row0 = 0;
    last = row1 = UINT64_MAX;
    if (call.params.size() != 1 || call.params[0].kind != value::list)
        return false;
    for (const auto &v : call.params[0].items) {
        uint64_t name, n;
        if (v.kind != value::named || !v.name().as_uint(name) || !v.val().as_uint(n))
            return false;
        if (name == CB_START_COLUMN)
            first = n;
        else if (name == CB_END_COLUMN)
            last = n;
        else if (name == CB_START_ROW)
            row0 = n;
        else if (name == CB_END_ROW)
            row1 = n;
        else
            return false;
    }
    // Only the columns are checked for order here; opal_get checks the rows, which matter for the
    // DataStore alone.
    return first <= last;
}

void named_uint(token_writer &w, uint64_t col, uint64_t v)
{
    w.control(TOK_START_NAME).uint(col).uint(v).control(TOK_END_NAME);
}

void named_bytes(token_writer &w, uint64_t col, const bytes &b)
{
    w.control(TOK_START_NAME).uint(col).bytes(b).control(TOK_END_NAME);
}

void named_uid(token_writer &w, uint64_t col, const uid &u)
{
    w.control(TOK_START_NAME).uint(col).uid8(u).control(TOK_END_NAME);
}

void named_text(token_writer &w, uint64_t col, const char *t)
{
    w.control(TOK_START_NAME).uint(col).text(t).control(TOK_END_NAME);
}

// Writes the selected columns in ascending order, with both bounds included; the caller writes the
// list tokens around them.
void range_columns(command_ctx &c, token_writer &w, uint64_t first, uint64_t last)
{
    const range_state &r = c.s().range;
    auto in = [&](uint64_t col) { return col >= first && col <= last; };
    if (in(COL_UID))
        named_uid(w, COL_UID, locking_global_range);
    if (in(COL_NAME))
        named_text(w, COL_NAME, "GlobalRange");
    // Start and length are fixed at 0, since range_state is not consulted for them and set_range
    // refuses them.
    if (in(COL_RANGE_START))
        named_uint(w, COL_RANGE_START, 0);
    if (in(COL_RANGE_LENGTH))
        named_uint(w, COL_RANGE_LENGTH, 0);
    if (in(COL_READ_LOCK_ENABLED))
        named_uint(w, COL_READ_LOCK_ENABLED, r.read_lock_enabled);
    if (in(COL_WRITE_LOCK_ENABLED))
        named_uint(w, COL_WRITE_LOCK_ENABLED, r.write_lock_enabled);
    if (in(COL_READ_LOCKED))
        named_uint(w, COL_READ_LOCKED, r.read_locked);
    if (in(COL_WRITE_LOCKED))
        named_uint(w, COL_WRITE_LOCKED, r.write_locked);
    if (in(COL_LOCK_ON_RESET)) {
        w.control(TOK_START_NAME).uint(COL_LOCK_ON_RESET).control(TOK_START_LIST);
        for (uint32_t t : r.lock_on_reset)
            w.uint(t);
        w.control(TOK_END_LIST).control(TOK_END_NAME);
    }
    // This is the UID of the key object, the one that opal_gen_key must be invoked on, not key
    // material.
    if (in(COL_ACTIVE_KEY))
        named_uid(w, COL_ACTIVE_KEY, k_aes_256_global_range);
}

// Tokens may already be in w when this refuses; that is harmless because opal_method takes them
// over only on success.
uint8_t opal_get(command_ctx &c, session &s, const method_call &call, token_writer &w)
{
    uint64_t first, last, row0, row1;
    if (!cellblock(call, first, last, row0, row1))
        return ST_INVALID_PARAMETER;
    const uid &obj = call.invoking;
    auto in = [&](uint64_t col) { return col >= first && col <= last; };
    if (obj == data_store && is_locking_sp(s)) {
        if (!ace_allows(s, c.s().data_store_get_ace))
            return ST_NOT_AUTHORIZED;
        // UINT64_MAX is cellblock's mark for a missing EndRow and means up to the last byte.
        if (row1 == UINT64_MAX)
            row1 = data_store_size - 1;
        if (row0 > row1 || row1 >= data_store_size)
            return ST_INVALID_PARAMETER;
        // Both rows are included, so rows 0 to 9 give 10 bytes. The bytes go out as one string,
        // without the list tokens that the other objects get.
        w.bytes(c.s().data_store.data() + row0, (size_t)(row1 - row0 + 1));
        return ST_SUCCESS;
    }
    w.control(TOK_START_LIST);
    // No authority is checked, so an Anybody session can read the MSID's PIN; the SP must still be
    // the Admin SP.
    if (obj == c_pin_msid && is_admin_sp(s)) {
        if (in(COL_UID))
            named_uid(w, COL_UID, c_pin_msid);
        if (in(COL_NAME))
            named_text(w, COL_NAME, "C_PIN_MSID");
        if (in(COL_PIN))
            named_bytes(w, COL_PIN, c.s().cpin["MSID"]);
    } else if ((obj == c_pin_sid && is_admin_sp(s)) ||
               ((obj == c_pin_admin1 || obj == c_pin_user1) && is_locking_sp(s))) {
        return ST_NOT_AUTHORIZED; // a PIN other than the MSID is never readable
    } else if (obj == locking_global_range && is_locking_sp(s)) {
        if (!is_admin1(s))
            return ST_NOT_AUTHORIZED;
        range_columns(c, w, first, last);
    } else if (obj == user1 && is_locking_sp(s)) {
        if (!is_admin1(s))
            return ST_NOT_AUTHORIZED;
        if (in(COL_UID))
            named_uid(w, COL_UID, user1);
        if (in(COL_ENABLED))
            named_uint(w, COL_ENABLED, c.s().user1_enabled);
    } else {
        return ST_INVALID_PARAMETER;
    }
    w.control(TOK_END_LIST);
    return ST_SUCCESS;
}

// Activate of the Locking SP: Admin1 takes SID's PIN.
uint8_t opal_activate(command_ctx &c, session &s, const method_call &call)
{
    if (!is_admin_sp(s) || call.invoking != locking_sp || !call.params.empty())
        return ST_INVALID_PARAMETER;
    if (s.authority != "SID" || !s.write)
        return ST_NOT_AUTHORIZED;
    // Activating an active SP succeeds and changes nothing, so a repeated call does not overwrite
    // Admin1's PIN or the DataStore.
    if (!c.s().locking_active) {
        reset_locking_sp(c.s(), true);
        c.s().locking_active = true;
        // This must follow the reset, which empties Admin1's PIN. It is a copy: a later change of
        // SID's PIN does not reach Admin1.
        c.s().cpin["Admin1"] = c.s().cpin["SID"];
    }
    return ST_SUCCESS;
}

// RevertSP of the Locking SP by Admin1: back to Manufactured-Inactive.
uint8_t opal_revert_sp(command_ctx &c, session &s, const method_call &call, method_reply &reply)
{
    // A host that leaves the parameter out gets the erase.
    bool keep = false;
    if (!is_locking_sp(s) || call.invoking != this_sp)
        return ST_INVALID_PARAMETER;
    for (const auto &p : call.params) {
        uint64_t name;
        if (p.kind != value::named || !p.name().as_uint(name) || name != keep_global_range_key ||
            !boolean_of(p.val(), keep))
            return ST_INVALID_PARAMETER;
    }
    if (!is_admin1(s) || !s.write)
        return ST_NOT_AUTHORIZED;
    reset_locking_sp(c.s(), keep);
    c.note("keepGlobalRangeKey", json_boolean(keep));
    // The SP this session runs in is now inactive, and opal_start_session refuses it until the
    // next Activate.
    reply.end_session = true;
    return ST_SUCCESS;
}

// Revert of the Admin SP by SID or PSID: the whole TPer to its factory state.
uint8_t opal_revert(command_ctx &c, session &s, const method_call &call, method_reply &reply)
{
    if (!is_admin_sp(s) || call.invoking != admin_sp || !call.params.empty())
        return ST_INVALID_PARAMETER;
    if ((s.authority != "SID" && s.authority != "PSID") || !s.write)
        return ST_NOT_AUTHORIZED;
    reset_locking_sp(c.s(), false);
    // The reset covers the Locking SP only, so SID's PIN goes back to the MSID's here, and the
    // counts of tries are dropped for every authority.
    c.s().cpin["SID"] = c.s().cpin["MSID"];
    c.s().tries.clear();
    reply.end_session = true;
    return ST_SUCCESS;
}

uint8_t opal_gen_key(command_ctx &c, session &s, const method_call &call)
{
    if (!is_locking_sp(s) || call.invoking != k_aes_256_global_range || !call.params.empty())
        return ST_INVALID_PARAMETER;
    if (!is_admin1(s) || !s.write)
        return ST_NOT_AUTHORIZED;
    // Only the generation moves; the PINs, the DataStore and the range's lock settings stay as
    // they are.
    c.s().key_generation++;
    return ST_SUCCESS;
}

} // namespace

// Chooses the SP and the authority, checks the credential and fills out only when everything has
// passed. Later methods rely on the strings stored here for their access checks.
uint8_t opal_start_session(command_ctx &c, const start_request &r, session &out)
{
    uint8_t busy = session_room(c, r.comid);
    if (busy != ST_SUCCESS)
        return busy;
    std::string sp, who = "Anybody";
    // The Locking SP can be opened only while it is active; before that it gets the same answer as
    // an unknown SP.
    if (r.sp == admin_sp)
        sp = "Admin";
    else if (r.sp == locking_sp && c.s().locking_active)
        sp = "Locking";
    else
        return ST_INVALID_PARAMETER;
    // With no authority, or with Anybody named outright, the session starts as Anybody and a
    // challenge is not looked at.
    if (r.has_authority && r.authority != anybody) {
        if (sp == "Admin" && r.authority == uids::sid)
            who = "SID";
        else if (sp == "Admin" && r.authority == uids::psid)
            who = "PSID";
        else if (sp == "Locking" && r.authority == admin1)
            who = "Admin1";
        else if (sp == "Locking" && r.authority == user1)
            who = "User1";
        else
            return ST_INVALID_PARAMETER;
        // A missing challenge or a disabled User1 is refused before check_credential is called, so
        // the PIN is not compared at all.
        if (!r.has_challenge || (who == "User1" && !c.s().user1_enabled))
            return ST_NOT_AUTHORIZED;
        uint8_t st = check_credential(c, who, r.challenge);
        if (st != ST_SUCCESS)
            return st;
    }
    out.sp = sp;
    out.authority = who;
    out.write = r.write;
    c.note("sp", json_string(sp.c_str()));
    c.note("authority", json_string(who.c_str()));
    return ST_SUCCESS;
}

// Runs one method of an open session. Each handler checks the SP, the object and the authority
// itself, so this only dispatches on the method's UID.
void opal_method(command_ctx &c, session &s, const method_call &call, method_reply &reply)
{
    token_writer w(c.compact());
    if (call.method == get)
        reply.status = opal_get(c, s, call, w);
    else if (call.method == set)
        reply.status = opal_set(c, s, call);
    else if (call.method == activate)
        reply.status = opal_activate(c, s, call);
    else if (call.method == revert_sp)
        reply.status = opal_revert_sp(c, s, call, reply);
    else if (call.method == revert)
        reply.status = opal_revert(c, s, call, reply);
    else if (call.method == gen_key)
        reply.status = opal_gen_key(c, s, call);
    else
        reply.status = ST_INVALID_PARAMETER;
    // Results are handed over on success alone, which drops whatever a refused Get had written,
    // and a refused method leaves the session open.
    if (reply.status == ST_SUCCESS)
        reply.results = w.out();
    else
        reply.end_session = false;
}

} // namespace drive_sim
