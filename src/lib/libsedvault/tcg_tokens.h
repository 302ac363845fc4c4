/*
 * Building and reading TCG token streams (TCG Core data encoding), and the
 * UIDs of the TCG Core, Opal SSC 2.0 and Enterprise SSC objects and
 * methods the library addresses. Shared by the Opal method calls and the
 * fixed-payload templates, and by the readers of both families' replies.
 */
#ifndef TCG_TOKENS_H
#define TCG_TOKENS_H

#include <cstdint>
#include <cstring>
#include <vector>

namespace tcg {

using uid = uint8_t[8];

// Session manager.
inline const uid SMUID = {0, 0, 0, 0, 0, 0, 0, 0xFF};
inline const uid START_SESSION = {0, 0, 0, 0, 0, 0, 0xFF, 0x02};
// Security providers.
inline const uid THIS_SP = {0, 0, 0, 0, 0, 0, 0, 0x01};
inline const uid ADMIN_SP = {0, 0, 0x02, 0x05, 0, 0, 0, 0x01};
inline const uid LOCKING_SP = {0, 0, 0x02, 0x05, 0, 0, 0, 0x02};
inline const uid ENTERPRISE_LOCKING_SP = {0, 0, 0x02, 0x05, 0, 0x01, 0, 0x01};
// Authorities.
inline const uid SID_AUTHORITY = {0, 0, 0, 0x09, 0, 0, 0, 0x06};
inline const uid PSID_AUTHORITY = {0, 0, 0, 0x09, 0, 0x01, 0xFF, 0x01};
inline const uid ADMIN1_AUTHORITY = {0, 0, 0, 0x09, 0, 0x01, 0, 0x01};
inline const uid USER1_AUTHORITY = {0, 0, 0, 0x09, 0, 0x03, 0, 0x01};
inline const uid BANDMASTER0_AUTHORITY = {0, 0, 0, 0x09, 0, 0, 0x80, 0x01};
inline const uid ERASEMASTER_AUTHORITY = {0, 0, 0, 0x09, 0, 0, 0x84, 0x01};
// C_PIN rows.
inline const uid C_PIN_MSID = {0, 0, 0, 0x0B, 0, 0, 0x84, 0x02};
inline const uid C_PIN_SID = {0, 0, 0, 0x0B, 0, 0, 0, 0x01};
inline const uid C_PIN_ADMIN1 = {0, 0, 0, 0x0B, 0, 0x01, 0, 0x01};
inline const uid C_PIN_USER1 = {0, 0, 0, 0x0B, 0, 0x03, 0, 0x01};
inline const uid C_PIN_BANDMASTER0 = {0, 0, 0, 0x0B, 0, 0, 0x80, 0x01};
// Locking objects (the Enterprise SSC's Band0 is the global range).
inline const uid ACE_DATASTORE_GET_ALL = {0, 0, 0, 0x08, 0, 0x03, 0xFC, 0x00};
inline const uid ACE_DATASTORE_SET_ALL = {0, 0, 0, 0x08, 0, 0x03, 0xFC, 0x01};
inline const uid LOCKING_GLOBAL_RANGE = {0, 0, 0x08, 0x02, 0, 0, 0, 0x01};
inline const uid DATASTORE_TABLE = {0, 0, 0x10, 0x01, 0, 0, 0, 0};
// Methods: Opal (Core 2.0 numbering) and Enterprise (Core 1.0 numbering).
inline const uid GET = {0, 0, 0, 0x06, 0, 0, 0, 0x16};
inline const uid SET = {0, 0, 0, 0x06, 0, 0, 0, 0x17};
inline const uid GENKEY = {0, 0, 0, 0x06, 0, 0, 0, 0x10};
inline const uid REVERT_SP = {0, 0, 0, 0x06, 0, 0, 0, 0x11};
inline const uid REVERT = {0, 0, 0, 0x06, 0, 0, 0x02, 0x02};
inline const uid ACTIVATE = {0, 0, 0, 0x06, 0, 0, 0x02, 0x03};
inline const uid ENT_GET = {0, 0, 0, 0x06, 0, 0, 0, 0x06};
inline const uid ENT_SET = {0, 0, 0, 0x06, 0, 0, 0, 0x07};
inline const uid ENT_AUTHENTICATE = {0, 0, 0, 0x06, 0, 0, 0, 0x0C};
inline const uid ENT_ERASE = {0, 0, 0, 0x06, 0, 0, 0x08, 0x03};
// Half-UID of an ACE's BooleanExpr.
inline const uint8_t AUTHORITY_OBJECT_REF[4] = {0, 0, 0x0C, 0x05};

enum : uint8_t {
    CALL = 0xF8,
    START_LIST = 0xF0,
    END_LIST = 0xF1,
    START_NAME = 0xF2,
    END_NAME = 0xF3,
    END_OF_DATA = 0xF9,
    END_OF_SESSION = 0xFA,
};

/* A token stream under construction. */
struct tokens {
    std::vector<uint8_t> b;

    tokens &op(uint8_t t)
    {
        b.push_back(t);
        return *this;
    }
    /* A byte string: a short atom up to 15 bytes, else a medium one. */
    tokens &bytes(const void *p, size_t n)
    {
        if (n < 16) {
            b.push_back((uint8_t)(0xA0 | n));
        } else {
            b.push_back((uint8_t)(0xD0 | (n >> 8)));
            b.push_back((uint8_t)n);
        }
        const auto *q = static_cast<const uint8_t *>(p);
        b.insert(b.end(), q, q + n);
        return *this;
    }
    tokens &text(const char *s) { return bytes(s, strlen(s)); }
    tokens &id(const uid u) { return bytes(u, 8); }
    tokens &uint4(uint32_t v)
    {
        b.push_back(0x84);
        for (int i = 3; i >= 0; i--)
            b.push_back((uint8_t)(v >> (8 * i)));
        return *this;
    }
    /* name = v, a tiny value under a tiny name. */
    tokens &pair(uint8_t name, uint8_t v) { return op(START_NAME).op(name).op(v).op(END_NAME); }
    /* "name" = v, a tiny value under a text name (Enterprise columns). */
    tokens &named(const char *name, uint8_t v) { return op(START_NAME).text(name).op(v).op(END_NAME); }
    /* call, object, method, start of the parameter list. */
    tokens &call(const uid object, const uid method) { return op(CALL).id(object).id(method).op(START_LIST); }
    /* end of the parameter list, end of data, the empty status list. */
    tokens &end_call() { return op(END_LIST).op(END_OF_DATA).op(START_LIST).op(0).op(0).op(0).op(END_LIST); }
    const uint8_t *data() const { return b.data(); }
    uint32_t size() const { return (uint32_t)b.size(); }
};

/* One token of a reply: an atom's header and the bytes it holds, or a control token. */
struct token_read {
    uint8_t head = 0;
    const uint8_t *data = nullptr; /* a tiny atom is its own value */
    uint32_t len = 0;
    bool control = false;
};

/*
 * Reads the token at pos of the n bytes at p and moves pos past it; false
 * at the end, or for an atom that runs past the n bytes.
 */
bool read_token(const uint8_t *p, uint32_t n, uint32_t &pos, token_read &out);
/* The value of an unsigned integer atom of at most 4 bytes; false for anything else. */
bool token_uint(const token_read &t, uint32_t &out);

/*
 * The one rule for a method's reply in both families: its n token bytes
 * end with end of data and the status list (F9 F0 <status> <reserved>
 * <reserved> F1, each an integer). True with the status; false for tokens
 * that hold no such ending (an empty reply, zeros, an end of session).
 */
bool reply_status(const uint8_t *tokens, uint32_t n, uint32_t &status);
/* Whether the n token bytes of a reply are the end-of-session token alone: the answer to an end of session. */
bool reply_ends_session(const uint8_t *tokens, uint32_t n);

} // namespace tcg

#endif
