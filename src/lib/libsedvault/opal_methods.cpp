// The Opal v2 method calls. Each builds its token stream from the UIDs of
// the TCG Storage Architecture Core Specification and the Opal SSC 2.0:
//
//   call, invoking UID, method UID, [ parameters ], end of data, [0 0 0]
//
// A call with a credential sends its tokens up to the credential, the
// credential itself (framed by common_cmd_request) and the tail after it.

#include "opal_methods.h"

#include <cstring>
#include <vector>

#include "opal_packet.h"
#include "tcg_debug.h"
#include "tcg_tokens.h"

namespace {

using namespace tcg;

// Sends a stream that carries no credential: the whole call is in t, so the credential and tail
// arguments stay empty.
int normal(tcg_drv_data_t *drv, const char *description, const tokens &t, opal_reply_cb_t cb = nullptr)
{
    return common_cmd_request(drv, description, t.data(), t.size(), nullptr, nullptr, 0, TCG_OP_TYPE_NORMAL, cb);
}

// The token stream is split around one value known at run time: head ends exactly where that value
// belongs and tail resumes right after it, so neither part is a complete call by itself.
int with_credential(tcg_drv_data_t *drv, const char *description, const tokens &head, const slice_t *credential,
                    const tokens &tail, tcg_op_type_t type, opal_reply_cb_t cb = nullptr)
{
    return common_cmd_request(drv, description, head.data(), head.size(), credential, tail.data(), tail.size(), type,
                              cb);
}

// StartSession: HSN, SP, Write = TRUE, and for an authenticated open
// HostChallenge (0) and HostSigningAuthority (3).
tokens start_session(tcg_drv_data_t *drv, const uid sp)
{
    tokens t;
    t.call(SMUID, START_SESSION).uint4(drv->odd_hsn).id(sp).op(1);
    return t;
}

int open_session(tcg_drv_data_t *drv, const char *description, const uid sp, const uid authority,
                 const slice_t *credential)
{
    tokens head = start_session(drv, sp);
    // Without an authority the session is opened unauthenticated: the parameter list closes after
    // Write and no credential is sent.
    if (authority == nullptr) {
        head.end_call();
        return common_cmd_request(drv, description, head.data(), head.size(), nullptr, nullptr, 0,
                                  TCG_OP_TYPE_OPEN, common_open_session_cb);
    }
    // Name 0 is left open at the end of head so that the credential becomes its value. The tail
    // must therefore begin with END_NAME before it starts name 3, the authority that the
    // credential belongs to.
    head.op(START_NAME).op(0);
    tokens tail;
    tail.op(END_NAME).op(START_NAME).op(3).id(authority).op(END_NAME).end_call();
    return with_credential(drv, description, head, credential, tail, TCG_OP_TYPE_OPEN, common_open_session_cb);
}

// Set of a C_PIN's PIN column to a credential.
int set_pin(tcg_drv_data_t *drv, const uid cpin, const slice_t *credential, const char *description)
{
    tokens head, tail;
    // Nests two named values: parameter 1 (Values) holds a list, and column 3 (PIN) in it takes
    // the credential. The tail closes them in reverse order; a missing END token would leave the
    // call malformed.
    head.call(cpin, SET).op(START_NAME).op(1).op(START_LIST).op(START_NAME).op(3);
    tail.op(END_NAME).op(END_LIST).op(END_NAME).end_call();
    return with_credential(drv, description, head, credential, tail, TCG_OP_TYPE_NORMAL);
}

// Set of named boolean columns of a row.
int set_columns(tcg_drv_data_t *drv, const uid object, std::initializer_list<std::pair<uint8_t, uint8_t>> cols,
                const char *description)
{
    tokens t;
    t.call(object, SET).op(START_NAME).op(1).op(START_LIST);
    for (const auto &[col, v] : cols)
        t.pair(col, v);
    t.op(END_LIST).op(END_NAME).end_call();
    return normal(drv, description, t);
}

// Set of an ACE's BooleanExpr (3) to User1.
int set_ace_user1(tcg_drv_data_t *drv, const uid ace, const char *description)
{
    tokens t;
    t.call(ace, SET).op(START_NAME).op(1).op(START_LIST).op(START_NAME).op(3).op(START_LIST).op(START_NAME);
    // The expression has a single term, a named value whose name is the 4-byte reference type and
    // whose value is User1's UID. The Set replaces the ACE's former expression rather than adding
    // to it.
    t.bytes(AUTHORITY_OBJECT_REF, 4).id(USER1_AUTHORITY).op(END_NAME).op(END_LIST).op(END_NAME).op(END_LIST).op(END_NAME).end_call();
    return normal(drv, description, t);
}

// Get of columns first to last: Cellblock [ startColumn (3) = first, endColumn (4) = last ].
int get_columns(tcg_drv_data_t *drv, const uid object, uint8_t first, uint8_t last, const char *description,
                opal_reply_cb_t cb)
{
    tokens t;
    t.call(object, GET).op(START_LIST).pair(3, first).pair(4, last).op(END_LIST).end_call();
    return normal(drv, description, t, cb);
}

// A range whose first and last column are the same, so the reply holds one named value.
int get_column(tcg_drv_data_t *drv, const uid object, uint8_t col, const char *description, opal_reply_cb_t cb)
{
    return get_columns(drv, object, col, col, description, cb);
}

// A call without parameters; trailing 0x00 after the status list where the stream carries one.
int no_params(tcg_drv_data_t *drv, const uid object, const uid method, const char *description, bool trailing_zero,
              opal_reply_cb_t cb = nullptr)
{
    tokens t;
    t.call(object, method).end_call();
    if (trailing_zero)
        t.op(0);
    return normal(drv, description, t, cb);
}

// Revert and RevertSP: the drive ends the session after their reply, so there is none left to close.
int cb_session_ended(opal_v2_packet_t *packet, slice_t *)
{
    packet->op_drv_data->odd_session_id = 0;
    return 0;
}

} // namespace

int open_admin_session(tcg_drv_data_t *drv)
{
    return open_session(drv, "Open Admin Session", ADMIN_SP, nullptr, nullptr);
}

// The session goes to the Admin SP, as SID. odd_msid must already hold the MSID that cb_msid
// stored from an earlier reply.
int open_msid_locking_session(tcg_drv_data_t *drv)
{
    return open_session(drv, "Open MSID Locking Session", ADMIN_SP, SID_AUTHORITY, drv->odd_msid);
}

// odd_psid is filled by tcg_v2_revert_disk just before its machine runs and dropped after it, so
// this open works only within such a run.
int open_psid_locking_session(tcg_drv_data_t *drv)
{
    return open_session(drv, "Open PSID Locking Session", ADMIN_SP, PSID_AUTHORITY, drv->odd_psid);
}

// Authenticates as SID with whatever credential run_with_master placed in odd_master. That may be
// a key of ours or the MSID padded to 32 bytes, as when tcg_v2_check_msid_auth tries it.
int open_master_admin_locking_session(tcg_drv_data_t *drv)
{
    return open_session(drv, "Open Master Key Session", ADMIN_SP, SID_AUTHORITY, drv->odd_master);
}

// Uses odd_msid as User1's credential, the same value that change_user1_password sets, so the two
// must stay in step.
int open_user1_locking_session(tcg_drv_data_t *drv)
{
    return open_session(drv, "Open User1 Locking Session", LOCKING_SP, USER1_AUTHORITY, drv->odd_msid);
}

// Admin1 belongs to the Locking SP and has a PIN separate from SID's, which is why a key change
// has to set both.
int open_sp_locking_common(tcg_drv_data_t *drv, const slice_t *credential, const char *description)
{
    return open_session(drv, description, LOCKING_SP, ADMIN1_AUTHORITY, credential);
}

int open_sp_locking_session(tcg_drv_data_t *drv)
{
    return open_sp_locking_common(drv, drv->odd_master, "Open SP Locking Session");
}

int get_msid(tcg_drv_data_t *drv)
{
    return get_column(drv, C_PIN_MSID, 3, "Get MSID", cb_msid);
}

int set_sid(tcg_drv_data_t *drv, const slice_t *credential, const char *description)
{
    return set_pin(drv, C_PIN_SID, credential, description);
}

int set_sid_from_master(tcg_drv_data_t *drv)
{
    return set_sid(drv, drv->odd_master, "Set PIN using Master key");
}

// During a key change odd_master still holds the old credential and odd_new_key the new one;
// run_with_change fills both and drops them when the machine ends.
int set_sid_from_new(tcg_drv_data_t *drv)
{
    return set_sid(drv, drv->odd_new_key, "Set PIN using new key");
}

int set_admin1_password(tcg_drv_data_t *drv)
{
    return set_pin(drv, C_PIN_ADMIN1, drv->odd_master, "Set Admin1 Password");
}

int set_admin1_to_new(tcg_drv_data_t *drv)
{
    return set_pin(drv, C_PIN_ADMIN1, drv->odd_new_key, "Set Admin1 Password");
}

// Column 5 of an authority row is Enabled; until it is set, User1 cannot authenticate, whatever
// its PIN is.
int enable_user1_password(tcg_drv_data_t *drv)
{
    return set_columns(drv, USER1_AUTHORITY, {{5, 1}}, "Enable User1 Password");
}

int change_user1_password(tcg_drv_data_t *drv)
{
    return set_pin(drv, C_PIN_USER1, drv->odd_msid, "Change User1 Password");
}

int set_data_store_write(tcg_drv_data_t *drv)
{
    return set_ace_user1(drv, ACE_DATASTORE_SET_ALL, "Set Data Store Write");
}

int set_data_store_read(tcg_drv_data_t *drv)
{
    return set_ace_user1(drv, ACE_DATASTORE_GET_ALL, "Set Data Store Read");
}

// Sets ReadLockEnabled (5) and WriteLockEnabled (6) and leaves the present lock state in columns 7
// and 8 as it is.
int enable_global_rwlock(tcg_drv_data_t *drv)
{
    return set_columns(drv, LOCKING_GLOBAL_RANGE, {{5, 1}, {6, 1}}, "Enable Range0 RW Lock");
}

// Enables both locks and clears ReadLocked (7) and WriteLocked (8) in one Set. Done as two calls,
// a range whose locked columns were already 1 would become unreadable between them.
int enable_global_rwlock_unlocked(tcg_drv_data_t *drv)
{
    return set_columns(drv, LOCKING_GLOBAL_RANGE, {{5, 1}, {6, 1}, {7, 0}, {8, 0}}, "Enable Range0 RW Lock Unlocked");
}

int get_global_rwlock_enabled(tcg_drv_data_t *drv)
{
    return get_columns(drv, LOCKING_GLOBAL_RANGE, 5, 6, "Get Range0 RW Lock Enabled", cb_rwlock_enabled);
}

// ReadLocked (7) and WriteLocked (8) take effect only while the matching enable columns 5 and 6
// are set.
int lock_global(tcg_drv_data_t *drv)
{
    return set_columns(drv, LOCKING_GLOBAL_RANGE, {{7, 1}, {8, 1}}, "Lock Range1");
}

int unlock_global(tcg_drv_data_t *drv)
{
    return set_columns(drv, LOCKING_GLOBAL_RANGE, {{7, 0}, {8, 0}}, "Unock Range1");
}

// Writes odd_master into the DataStore table starting at row 0: name 0 (Where) gives the start and
// name 1 (Values) takes the bytes.
int set_data_store(tcg_drv_data_t *drv)
{
    tokens head, tail;
    head.call(DATASTORE_TABLE, SET).pair(0, 0).op(START_NAME).op(1);
    tail.op(END_NAME).end_call();
    return with_credential(drv, "Set Data Store", head, drv->odd_master, tail, TCG_OP_TYPE_NORMAL);
}

// Column 10 is ActiveKey, the UID of the key that encrypts the range. It has to be fetched before
// erase_with_locking_uid, which invokes GenKey on that key.
int retrieve_locking_uid(tcg_drv_data_t *drv)
{
    return get_column(drv, LOCKING_GLOBAL_RANGE, 10, "Get Global Locking UID", cb_retrieve_locking_uid);
}

int erase_with_locking_uid(tcg_drv_data_t *drv)
{
    // The active key's UID is the invoking object, framed where a credential goes.
    tokens head, tail;
    // The usual call() helper would write the invoking UID itself, so CALL, the method and
    // START_LIST are placed by hand around the UID sent in the credential's position.
    head.op(CALL);
    tail.id(GENKEY).op(START_LIST).end_call();
    return with_credential(drv, "Erase with locking UID", head, drv->odd_locking_uid, tail, TCG_OP_TYPE_NORMAL);
}

int revert_tper(tcg_drv_data_t *drv)
{
    return no_params(drv, ADMIN_SP, REVERT, "Revert TP", false, cb_session_ended);
}

// Activate gives Admin1 the SID PIN in force at that moment, so SID has to be on the new key first
// for both to end up on the same one.
int active_locking_request(tcg_drv_data_t *drv)
{
    return no_params(drv, LOCKING_SP, ACTIVATE, "Active Locking Enable", true);
}

int disable_locking_request(tcg_drv_data_t *drv)
{
    // KeepGlobalRangeKey, its name written as a 3-byte integer atom, = TRUE
    tokens t;
    // 0x83 announces a 3-byte integer, making the name 0x060000, and the 1 after it is TRUE. The
    // range's key survives the revert, so its data stays readable.
    t.call(THIS_SP, REVERT_SP).op(START_NAME).op(0x83).op(0x06).op(0).op(0).op(1).op(END_NAME).end_call().op(0);
    return normal(drv, "Active Locking Disable", t, cb_session_ended);
}

// The same RevertSP without the keep parameter: the global range's key is replaced and the data
// under it is lost.
int disable_locking_with_erase(tcg_drv_data_t *drv)
{
    return no_params(drv, THIS_SP, REVERT_SP, "Active Locking Disable W/Erase", true, cb_session_ended);
}

int cb_msid(opal_v2_packet_t *packet, slice_t *reply)
{
    tcg_drv_data_t *drv = packet->op_drv_data;
    // The old value goes first, so a reply without an MSID cannot leave an earlier one in the
    // handle.
    tcg_drop(&drv->odd_msid);
    const uint8_t *p = slice_data(reply);
    uint32_t n = slice_len(reply), sz = reply_sz(reply);
    // The payload starts at offset 56 and ends at the smaller of its stated size and the bytes
    // received. With n = 100, sz = 40 gives 96 and sz = 60 gives 100. A reply under 56 bytes gives
    // 56, so the loop never starts. Comparing with n - 56 avoids an overflow of 56 + sz.
    uint32_t end = n < 56 ? 56 : (sz < n - 56 ? 56 + sz : n);
    const uint8_t *found = nullptr;
    uint32_t len = 0;
    for (uint32_t i = 56; sz > 3 && i + 2 < end; i++) {
        if (p[i] != 0xF2 || p[i + 1] != 0x03)
            continue;
        // A short atom keeps its length in the low 4 bits, a medium atom in 11 bits over two
        // bytes: D0 20 means 0x020, that is 32 bytes starting at i + 4.
        uint8_t h = p[i + 2];
        if (h >= 0x80 && h <= 0xBF) {
            len = h & 0x0F;
            found = p + i + 3;
        } else if (h >= 0xC0 && h <= 0xDF && i + 3 < end) {
            len = (uint32_t)(h & 0x07) << 8 | p[i + 3];
            found = p + i + 4;
        }
        if (found != nullptr && found + len > p + end)
            found = nullptr; // an atom running past the reply holds no MSID
        // The first name 3 settles the search, even if its value has neither atom form; later
        // matches could be bytes inside other data.
        break;
    }
    if (found != nullptr) {
        drv->odd_msid = slice_create(len, SET_LENGTH_TO_ZERO);
        if (drv->odd_msid == nullptr || !slice_append(drv->odd_msid, found, len)) {
            tcg_drop(&drv->odd_msid);
            return TCGSTATUS_NO_MEMORY;
        }
    }
    if (drv->odd_msid == nullptr)
        tcg_debug_printf("    MSID: <No Value>\n");
    else
        tcg_debug_printf("    MSID: %u bytes\n", (unsigned)len);
    // A missing MSID is an error, so callers do not go on to authenticate with an empty value.
    return drv->odd_msid == nullptr ? TCGSTATUS_NO_DATA_IN_REPLY : 0;
}

int cb_retrieve_locking_uid(opal_v2_packet_t *packet, slice_t *reply)
{
    tcg_drv_data_t *drv = packet->op_drv_data;
    const uint8_t *p = slice_data(reply);
    tcg_drop(&drv->odd_locking_uid);
    // In the expected reply F0 F0 F2 0A fills offsets 56 to 59, then A8 at 60 announces 8 bytes.
    // The UID takes 61 to 68, hence the minimum of 69.
    if (slice_len(reply) >= 69 && p[60] == 0xA8) {
        drv->odd_locking_uid = slice_create(8, SET_LENGTH_TO_ZERO);
        if (drv->odd_locking_uid == nullptr || !slice_append(drv->odd_locking_uid, p + 61, 8)) {
            tcg_drop(&drv->odd_locking_uid);
            return TCGSTATUS_NO_MEMORY;
        }
    }
    return 0;
}

int cb_rwlock_enabled(opal_v2_packet_t *packet, slice_t *reply)
{
    tcg_drv_data_t *drv = packet->op_drv_data;
    // Cleared before parsing, so a reply that cannot be read leaves the range counted as not
    // enabled.
    drv->odd_range_lock_enabled = B_FALSE;
    uint32_t n = slice_len(reply), sz = reply_sz(reply);
    const uint8_t *p = slice_data(reply) + 56;
    // Zero for a reply shorter than the header, so the loop below reads nothing through p, which
    // would then point past the data.
    uint32_t len = n < 56 ? 0 : (sz < n - 56 ? sz : n - 56);
    // The named values ReadLockEnabled (5) and WriteLockEnabled (6) among the results.
    int value[2] = {-1, -1};
    uint32_t pos = 0;
    token_read t;
    while (read_token(p, len, pos, t)) {
        uint32_t name = 0, v = 0;
        token_read a, b, end;
        if (!t.control || t.head != START_NAME)
            continue;
        // A value counts only as a complete name, integer, END_NAME group. F2 05 01 F3 F2 06 00 F3
        // gives value {1, 0}; names other than 5 and 6 are passed over, which also keeps the index
        // within 0 and 1.
        if (read_token(p, len, pos, a) && token_uint(a, name) && read_token(p, len, pos, b) && token_uint(b, v) &&
            read_token(p, len, pos, end) && end.control && end.head == END_NAME && (name == 5 || name == 6))
            value[name - 5] = (int)v;
    }
    if (value[0] < 0 || value[1] < 0)
        return TCGSTATUS_NO_DATA_IN_REPLY;
    // Both locks must be on: {1, 0} counts as not enabled, and finish_owned then has the enable
    // completed.
    drv->odd_range_lock_enabled = value[0] == 1 && value[1] == 1 ? B_TRUE : B_FALSE;
    tcg_debug_printf("    Range0 ReadLockEnabled %d WriteLockEnabled %d\n", value[0], value[1]);
    return 0;
}
